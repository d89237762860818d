// The requests that carry the slide to the phone: phone pages' messages for
// the companion (the share inbox) and the companion's messages for each page
// (its frame slot). The relay checks who asks and how much they send; what
// they send is sealed between the two ends and passed on as it came.
#include "logic/handler.hpp"
#include "logic/handler_parts.hpp"
#include "logic/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>

namespace relay {

using namespace parts;

namespace {

constexpr std::string_view frame_route = "frame";
constexpr std::string_view octet_stream = "application/octet-stream";

// Base64url without padding: only lengths that some bytes encode to.
bool is_base64url(std::string_view text) {
    // A base64url character carries 6 bits, so one left over after groups of four cannot hold a
    // byte: 22 characters (22 % 4 = 2) encode 16 bytes, while 21 (21 % 4 = 1) fit no number of
    // bytes. The cast is needed because std::isalnum is undefined for a negative char.
    return !text.empty() && text.size() % 4 != 1 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
           });
}

// {"commit":B}, {"offer":B} or {"sealed":B}: one of them, and nothing else.
std::optional<std::pair<ShareKind, std::string>> share_message(const json& body) {
    // With exactly one member, the loop below can match one kind at most, so the order of `kinds`
    // does not matter.
    if (body.size() != 1) return std::nullopt;
    constexpr std::array kinds{ShareKind::commit, ShareKind::offer, ShareKind::sealed};
    for (const auto kind : kinds) {
        const auto it = body.find(share_key(kind));
        // An unknown key or a value that is not a string matches no kind and ends at the final
        // nullopt, the same refusal as a bad text.
        if (it == body.end() || !it->is_string()) continue;
        const auto& text = it->get_ref<const std::string&>();
        if (text.size() > share_chars || !is_base64url(text)) return std::nullopt;
        return std::pair{kind, text};
    }
    return std::nullopt;
}

Response frame_response(const Frame& frame, unsigned version, bool keep_alive) {
    Response res{http::status::ok, version};
    res.set(http::field::content_type, bsv(octet_stream));
    res.set(http::field::cache_control, "no-store");
    // The message's number travels in a header so that the body stays the bytes alone; the page
    // sends this number back as "after" to ask for something newer.
    res.set("X-Frame", std::to_string(frame.n));
    add_common_headers(res);
    res.body() = frame.bytes;
    // Has to come after the body is set, since Content-Length is worked out from it.
    res.prepare_payload();
    res.keep_alive(keep_alive);
    return res;
}

// Nothing newer came within the hold.
Response no_frame(unsigned version, bool keep_alive) {
    // A 204 has no body, and without an X-Frame header the page's number stays what it was, so it
    // can ask again with the same "after".
    Response res{http::status::no_content, version};
    res.set(http::field::cache_control, "no-store");
    add_common_headers(res);
    res.prepare_payload();
    res.keep_alive(keep_alive);
    return res;
}

// The request's "phone" parameter: a page's own id.
std::optional<std::string> phone_of(const Request& req) {
    std::string decoded;
    const auto phone = query_value(ssv(req.target()), "phone", decoded);
    if (!phone || !is_id(*phone)) return std::nullopt;
    // Copied into a string of its own, so that the result depends neither on `decoded`, which ends
    // here, nor on the request.
    return std::string(*phone);
}

}  // namespace

bool takes_frame_body(const Request& req) {
    const auto path = path_of(ssv(req.target()));
    // The prefix test must stay ahead of substr(), which throws when the path is shorter than the
    // prefix. The rest has to equal the route exactly, so "frame/x" does not count.
    return req.method() == http::verb::put && path.starts_with(api_prefix) &&
           path.substr(api_prefix.size()) == frame_route;
}

// Checks the form of the request first and leaves the token to the slide store, so a malformed
// phone or body gets 400 even if the token would turn out wrong. Nothing is stored until all three
// parts have been read.
void Handler::share(const Request& req, const RequestContext& ctx, Respond respond) {
    auto asked = credentials(req);
    if (!asked) return respond(unauthorised(req.version(), ctx));
    auto phone = phone_of(req);
    if (!phone) return respond(error_reply(req, http::status::bad_request, "Malformed phone"));
    const auto body = json_object(req);
    if (!body) return respond(error_reply(req, http::status::bad_request, "Malformed request body"));
    auto message = share_message(*body);
    if (!message) return respond(error_reply(req, http::status::bad_request, "Malformed share message"));

    const unsigned version = req.version();
    // Copied before asked->id is moved into the call below, because the completion needs the id
    // for `wake`. The version is copied too: a shared store answers later, when the request may be
    // gone.
    std::string id = asked->id;
    slides_.share(std::move(asked->id), std::move(asked->token),
                  ShareMessage{std::move(*phone), message->first, std::move(message->second)}, ctx.now,
                  [this, id = std::move(id), version, ctx, respond = std::move(respond)](
                      std::expected<std::optional<ShareResult>, Unavailable> shared) mutable {
        // Acknowledged only once stored.
        if (!shared) return respond(unavailable(version, shared.error(), ctx));
        // The answer is nested: no expected value means the store was not reached, an empty outer
        // optional that the session or token was not accepted, an empty inner one that the inbox
        // has no room.
        if (!*shared) return respond(unauthorised(version, ctx));
        if (!**shared) return respond(too_many(version, "Too many messages waiting for the computer", "1"));
        // 202 and not 200, since the message is stored but the companion has yet to fetch it;
        // `wake` names the session that now has something waiting.
        auto r = reply(json_response(http::status::accepted, std::string("{}"), version));
        r.wake = std::move(id);
        respond(std::move(r));
    });
}

void Handler::take_shares(const Request& req, const RequestContext& ctx, Respond respond) {
    auto asked = credentials(req);
    if (!asked) return respond(unauthorised(req.version(), ctx));
    const unsigned version = req.version();
    slides_.take_shares(std::move(asked->id), std::move(asked->token), ctx.now,
                        [this, version, ctx, respond = std::move(respond)](
                            std::expected<std::optional<std::vector<ShareMessage>>, Unavailable> taken) mutable {
        if (!taken) return respond(unavailable(version, taken.error(), ctx));
        if (!*taken) return respond(unauthorised(version, ctx));
        ordered_json messages = ordered_json::array();
        for (auto& m : **taken) {
            // Puts the kind back as the member's name, as share_message() found it: an offer B
            // from page P becomes {"phone":P,"offer":B}. With no messages the answer is still 200,
            // with an empty array.
            messages.push_back(ordered_json{{"phone", std::move(m.phone)}, {share_key(m.kind), std::move(m.data)}});
        }
        respond(reply(json_response(http::status::ok, ordered_json{{"messages", std::move(messages)}}, version)));
    });
}

void Handler::put_frame(const Request& req, const RequestContext& ctx, Respond respond) {
    // The site and content type are checked before the credentials are even read, so these
    // refusals do not depend on who asks.
    if (auto refused = refuse_other_site(req, ctx)) return respond(std::move(*refused));
    if (!content_type_is(req, octet_stream)) {
        return respond(audited(error_reply(req, http::status::unsupported_media_type,
                                           "Body must be application/octet-stream"),
                               "refused: body not declared as octet-stream", ctx));
    }
    auto asked = credentials(req);
    if (!asked) return respond(unauthorised(req.version(), ctx));
    auto phone = phone_of(req);
    if (!phone) return respond(error_reply(req, http::status::bad_request, "Malformed phone"));
    const auto& limits = slides_.limits();
    // Spares the store a body that is too big; one of exactly `frame_bytes` passes. The store can
    // still answer too_large by itself, and the completion gives that the same reply.
    if (req.body().size() > limits.frame_bytes) {
        return respond(error_reply(req, http::status::payload_too_large, "Request body too large"));
    }

    const unsigned version = req.version();
    // The session id and page are both moved into the call, yet the completion has to name them in
    // FrameNews, hence the copies.
    std::string id = asked->id;
    std::string page = *phone;
    slides_.put_frame(std::move(asked->id), std::move(asked->token), std::move(*phone), req.body(), ctx.now,
                      [this, id = std::move(id), page = std::move(page), version, ctx, respond = std::move(respond)](
                          std::expected<std::optional<FrameResult>, Unavailable> put) mutable {
        if (!put) return respond(unavailable(version, put.error(), ctx));
        if (!*put) return respond(unauthorised(version, ctx));
        const auto& result = **put;
        if (!result) {
            switch (result.error()) {
            case FrameError::too_large:
                return respond(error_reply_for(version, http::status::payload_too_large, "Request body too large"));
            case FrameError::too_many_phones:
                return respond(too_many(version, "Too many phones for this session", "60"));
            case FrameError::relay_full:
                // Leaves the switch for the 507 reply below, while the other cases return. A new
                // FrameError without a case of its own would end up there as well.
                break;
            }
            auto res = Handler::error(http::status::insufficient_storage, "The relay keeps too many slides now", version);
            res.set(http::field::retry_after, "30");
            // The operator wants to know: --frames-bytes may be too small for the relay's audience.
            return respond(audited(reply(std::move(res)),
                                   "refused: the relay keeps its maximum of " +
                                       std::to_string(slides_.limits().frames_bytes) + " bytes of slides",
                                   ctx));
        }
        auto r = reply(json_response(http::status::ok, ordered_json{{"n", *result}}, version));
        // Session, page and number are also what a held fetch is kept under (`session_id`,
        // `phone`, `frame_after`), so the news can be matched to the fetches it concerns.
        r.frame = FrameNews{std::move(id), std::move(page), *result};
        respond(std::move(r));
    });
}

// Answers at once when the page's slot holds something newer than `after`; otherwise the request
// becomes a HeldPoll, and finish_fetch() looks again when the hold ends.
void Handler::fetch_frame(const Request& req, const RequestContext& ctx, Respond respond) {
    auto asked = credentials(req);
    if (!asked) return respond(unauthorised(req.version(), ctx));
    auto phone = phone_of(req);
    if (!phone) return respond(error_reply(req, http::status::bad_request, "Malformed phone"));
    // "after=N": the number of the last message the page has; none: it has none.
    std::uint64_t after = 0;
    std::string after_text;
    if (const auto given = query_value(ssv(req.target()), "after", after_text)) {
        const auto n = parse_number<std::uint64_t>(*given, 0, UINT64_MAX);
        // A number that cannot be parsed is refused and not taken as 0, which would stand for a
        // page that has no message yet.
        if (!n) return respond(error_reply(req, http::status::bad_request, "Malformed after"));
        after = *n;
    }

    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    std::string id = asked->id;
    std::string page = *phone;
    slides_.fetch_frame(std::move(asked->id), std::move(asked->token), std::move(*phone), after, ctx.now,
                        [this, id = std::move(id), page = std::move(page), after, version, keep_alive, ctx,
                         respond = std::move(respond)](std::expected<std::optional<FrameLook>, Unavailable> look) mutable {
        if (!look) return respond(unavailable(version, look.error(), ctx));
        if (!*look) return respond(unauthorised(version, ctx));
        const auto& l = **look;
        if (l.frame) return respond(reply(frame_response(*l.frame, version, keep_alive)));
        // The shortest of the three wins, so a hold never outlasts the session: with limits of
        // 20000 and 25000 ms and a session that ends in 3000 ms, the wait is 3000 ms. The
        // subtraction is unsigned and relies on `expires_at` not lying before ctx.now.
        const auto hold_ms = std::min({config_.status_hold_ms, config_.hold_ms, l.expires_at - ctx.now});
        // With no time to wait, whether by the configuration or because the session ends now, the
        // page gets its 204 directly.
        if (hold_ms == 0) return respond(reply(no_frame(version, keep_alive)));
        // Carries all that finish_fetch() needs, since the request itself is not kept: the version
        // and keep-alive shape the later response, and `after` makes the second look ask the same
        // question as the first.
        respond(held_reply(HeldPoll{.session_id = std::move(id),
                                    .expires_at = l.expires_at,
                                    .wait_ms = hold_ms,
                                    .version = version,
                                    .keep_alive = keep_alive,
                                    .frame = true,
                                    .phone = std::move(page),
                                    .frame_after = after}));
    });
}

// Ends a held fetch whatever the reason: the second look alone decides between a frame and a 204.
// It goes by session id without a token, because fetch_frame() had the token checked before
// holding.
void Handler::finish_fetch(const HeldPoll& fetch, std::uint64_t now, Respond respond) {
    slides_.frame(fetch.session_id, fetch.phone, fetch.frame_after, now,
                  [this, fetch, now, respond = std::move(respond)](
                      std::expected<std::optional<FrameLook>, Unavailable> look) mutable {
        // HeldPoll keeps no RequestContext, so one is built here with nothing but the time filled
        // in.
        if (!look) return respond(unavailable(fetch.version, look.error(), RequestContext{{}, now}));
        if (!*look) {
            auto res = Handler::error(http::status::unauthorized, not_authorised, fetch.version);
            // Set by hand from the held request, so that a refusal treats the connection as the
            // other answers here do.
            res.keep_alive(fetch.keep_alive);
            return respond(reply(std::move(res)));
        }
        const auto& l = **look;
        respond(reply(l.frame ? frame_response(*l.frame, fetch.version, fetch.keep_alive)
                              : no_frame(fetch.version, fetch.keep_alive)));
    });
}

}  // namespace relay
