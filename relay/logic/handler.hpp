// The relay's HTTP requests as a function from request to reply. No sockets
// and no clocks here: the server loop reads a request, calls handle(), and
// writes the reply it is handed (or holds a poll open and later calls
// finish_poll()). A reply that needs the sessions comes once they have
// answered: at once from the relay's memory, later from a shared store.
#pragma once

#include "logic/audit.hpp"
#include "logic/sessions.hpp"
#include "logic/slides.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

struct HandlerConfig {
    std::string public_origin;  // scheme://host[:port], no trailing slash
    std::uint64_t hold_ms = 20000;
    // How long a phone's status request may wait for its command to be taken
    // (never longer than hold_ms): short enough that a page which lost its
    // network notices soon.
    std::uint64_t status_hold_ms = 10000;
    // How long a phone's command may wait to be answered with its delivery:
    // a moment when the computer is there, this long when it is not.
    std::uint64_t command_hold_ms = 2000;
};

struct RequestContext {
    std::string client;  // the client's address, for rate limits (see client_key()) and the log
    std::uint64_t now = 0;
};

// A poll that found nothing queued and may wait for a command; or, when
// `awaited_seq` is set, a phone's request that waits until the companion has
// taken that command: a status request, or the command itself (`command`);
// or, when `frame` is set, a phone's fetch that waits for a message in its
// slot numbered above `frame_after`.
struct HeldPoll {
    std::string session_id;
    std::uint64_t expires_at = 0;
    std::uint64_t wait_ms = 0;
    std::uint64_t awaited_seq = 0;
    bool command = false;
    unsigned version = 11;
    bool keep_alive = true;
    bool frame = false;
    std::string phone = {};  // the fetching page's id
    std::uint64_t frame_after = 0;
};

// The companion of a session has taken commands up to `delivered`.
struct Delivery {
    std::string session_id;
    std::uint64_t delivered = 0;
};

// The companion put message `n` into the slot of page `phone`.
struct FrameNews {
    std::string session_id;
    std::string phone;
    std::uint64_t n = 0;
};

struct HandlerReply {
    Response response;             // to be sent unless `hold` is set
    std::optional<HeldPoll> hold;  // wait, then answer with finish_poll()
    std::optional<std::string> wake;  // a session whose waiting poll has news now (a command, a share message)
    std::optional<Delivery> delivered;  // wakes the phone requests waiting for it
    std::optional<std::string> log;   // one line for the log; never a secret
    std::optional<FrameNews> frame;   // wakes the phone's fetches waiting for it
};

using Respond = std::move_only_function<void(HandlerReply)>;

class Handler {
public:
    Handler(Sessions& sessions, Slides& slides, HandlerConfig config);

    void set_public_origin(std::string origin) { config_.public_origin = std::move(origin); }

    // Answers `request` through `respond`, on the caller's thread, before
    // returning or later. Nothing of the request is used after the call returns.
    void handle(const Request& request, const RequestContext& context, Respond respond);
    // Answers a held poll once it was woken, timed out, or was replaced by a
    // newer poll of the same session (`superseded`: answered without a command).
    // A phone's held status request is answered with the session's status,
    // its held command with whether the companion has taken it, its held
    // frame fetch with the slot's message or 204.
    void finish_poll(const HeldPoll& poll, bool superseded, std::uint64_t now, Respond respond);
    // Forgets a held poll whose client went away before it was answered.
    void abandon_poll(const HeldPoll& poll, std::uint64_t now);
    // For a phone's request that was just held: calls `settled` if the
    // command it waits for was taken (or the message it waits for came) meanwhile. Sessions shared with other
    // relays may announce that taking before the request is held, and
    // nothing would announce it again.
    void check_settled(const HeldPoll& poll, std::uint64_t now, std::move_only_function<void()> settled);

    // The same for sessions that answer at once (the relay's own memory):
    // the reply itself. Throws std::logic_error for sessions that do not.
    HandlerReply handle(const Request& request, const RequestContext& context);
    HandlerReply finish_poll(const HeldPoll& poll, bool superseded, std::uint64_t now);

    // A reply for a request that could not be read whole (too large, malformed).
    static Response error(http::status status, std::string_view message, unsigned version = 11);

private:
    struct Credentials {
        std::string id;
        std::string token;
    };
    // The session that the request names (its "session" parameter) and the
    // token it carries; nothing when either is missing.
    static std::optional<Credentials> credentials(const Request& request);

    void create_session(const Request& request, const RequestContext& context, Respond respond);
    void poll(const Request& request, const RequestContext& context, Respond respond);
    void command(const Request& request, const RequestContext& context, Respond respond);
    void status(const Request& request, const RequestContext& context, Respond respond);
    void pair(const Request& request, const RequestContext& context, Respond respond);
    HandlerReply asset(const Request& request, std::string_view name);
    // The slide on the phone (slide_routes.cpp).
    void share(const Request& request, const RequestContext& context, Respond respond);
    void take_shares(const Request& request, const RequestContext& context, Respond respond);
    void put_frame(const Request& request, const RequestContext& context, Respond respond);
    void fetch_frame(const Request& request, const RequestContext& context, Respond respond);
    void finish_fetch(const HeldPoll& fetch, std::uint64_t now, Respond respond);
    // A refusal for a request that changes state from another site's page,
    // or that says its JSON body is something else; nothing when it may go on.
    std::optional<HandlerReply> refuse_cross_site(const Request& request, const RequestContext& context);
    // The same for any body: only the page's origin.
    std::optional<HandlerReply> refuse_other_site(const Request& request, const RequestContext& context);
    // `reply` with a line for the log about its refusal, when one is due.
    HandlerReply audited(HandlerReply reply, std::string_view kind, const RequestContext& context);
    HandlerReply unauthorised(unsigned version, const RequestContext& context);
    // A 503 for sessions that could not be reached.
    HandlerReply unavailable(unsigned version, const Unavailable& why, const RequestContext& context);

    Sessions& sessions_;
    Slides& slides_;
    HandlerConfig config_;
    AuditLog audit_;
    // Sessions created: as many addresses as a busy relay's new presenters in
    // a minute are written one by one.
    AuditLog creations_log_{60'000, 256};
};

// The client's address: the peer's, or, when the peer is a trusted reverse
// proxy (`peer_is_proxy`), the last address that proxy appended to X-Forwarded-For.
std::string client_address(const Request& request, std::string_view peer, bool peer_is_proxy);

// The value of one query parameter of a request target, percent-decoded.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

// The token of an "Authorization: Bearer <token>" header, if that is what it holds.
std::optional<std::string_view> bearer_token(const Request& request);

// Whether `request` may carry a body of up to SlideLimits::frame_bytes
// (a frame for a phone's slot) rather than the usual small one; decided
// from its request line alone.
bool takes_frame_body(const Request& request);

}  // namespace relay
