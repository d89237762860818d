/*
 * Turns one HTTP request into one HandlerReply and hands it to a callback once the session or
 * slide store has answered. handle() picks the route by path and method; the route checks headers,
 * body and credentials, then continues in a lambda passed to the store, which carries copies of
 * what it needs from the request. A poll, command or status request with nothing to report yet
 * yields a HeldPoll instead of a response. Such a hold later goes to finish_poll(),
 * check_settled() or abandon_poll(), which tell the kinds apart by its frame, command and
 * awaited_seq fields.
 */
#include "logic/handler.hpp"

#include "logic/assets.hpp"
#include "logic/handler_parts.hpp"
#include "logic/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace relay {
// Shared with the slide routes (handler_parts.hpp).
namespace parts {

// create_session() and pair() build their remoteUrl with the same prefix that handle() matches, so
// the links given out and the route change together.
constexpr std::string_view remote_prefix = "/r/";
constexpr std::string_view assets_prefix = "/assets/";

// Beast has a string view type of its own. These two convert without copying, so the result is
// valid no longer than the text behind it.
boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }
std::string_view ssv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Short, for the log: enough to follow one session, useless to anyone else.
std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

// Called by json_response() and asset(), so errors carry the same headers as pages. set() replaces
// a field of the same name, so calling this twice does not double a header.
void add_common_headers(Response& res) {
    res.set("Content-Security-Policy", bsv(content_security_policy));
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
}

// prepare_payload() works out Content-Length from the body, so it has to come after the body is in
// place. Bodies may hold tokens and pairing codes, hence no-store. Whether the connection stays
// open is not decided here: answers to held requests set that themselves.
Response json_response(http::status status, std::string body, unsigned version) {
    Response res{status, version};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    add_common_headers(res);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// ordered_json keeps the fields in the order they were added. dump() throws on text that is not
// valid UTF-8, so the strings put into a body must be valid.
Response json_response(http::status status, const ordered_json& body, unsigned version) {
    return json_response(status, body.dump(), version);
}

// The answer to a poll, {"command":...,"expiresAt":...}, written as the JSON
// library would write it but without building a tree: polls are the bulk of
// the relay's traffic.
std::string poll_body(const std::optional<std::string>& next, std::uint64_t expires_at, bool share) {
    // With no command, an expiry of 5000 and no share the result is
    // {"command":null,"expiresAt":5000}. The comma belongs to the key that follows it, so the
    // optional share field can be left out without touching its neighbours.
    constexpr std::string_view command_key = R"({"command":)";
    constexpr std::string_view expires_key = R"(,"expiresAt":)";
    constexpr std::string_view share_field = R"(,"share":true)";
    // The library still does the quoting and escaping of the command; the null for "no command"
    // goes in without quotes.
    const std::string command = next ? json(*next).dump() : std::string("null");
    // The largest 64-bit number has 20 digits, so to_chars() cannot run out of room and its error
    // code is ignored.
    char digits[24];
    const auto [end, _] = std::to_chars(digits, digits + sizeof digits, expires_at);
    std::string body;
    // The 1 is for the closing brace. The share field is not in the sum; when it is added the
    // string grows if it must.
    body.reserve(command_key.size() + command.size() + expires_key.size() + static_cast<std::size_t>(end - digits) + 1);
    body += command_key;
    body += command;
    body += expires_key;
    body.append(digits, end);
    // Only for a session whose phone pages sent messages: any other poll is answered as it always was.
    if (share) body += share_field;
    body += '}';
    return body;
}

// The phone's view of its session: whether the computer is there, how many
// commands it has taken, and how many were queued in all.
// "delivered" is the number up to which commands are settled, "dropped" the
// last one that was settled by dropping it for its age; "phones" how many
// phones are on it: the remote link's pages that asked lately, and every
// phone the code paired that has used its token.
Response status_response(const SessionState& s, std::uint64_t now, unsigned version) {
    // companionSeenAt is null while the session holds no such time. expiresAt and now are on the
    // same clock, so a page can work out the time left without its own clock agreeing with the
    // relay's.
    ordered_json body{
        {"companionSeenAt", s.companion_seen_at ? json(*s.companion_seen_at) : json(nullptr)},
        {"delivered", s.delivered},
        {"dropped", s.dropped},
        {"queued", s.queued},
        {"phones", s.phones},
        {"expiresAt", s.expires_at},
        {"now", now},
    };
    return json_response(http::status::ok, body, version);
}

// An accepted command: its number, whether the computer has taken it, and
// whether it was dropped for waiting too long.
Response command_response(std::uint64_t seq, bool delivered, bool dropped, unsigned version) {
    // "dropped" is present just when it is true: command 7, once dropped, gives
    // {"seq":7,"delivered":false,"dropped":true}, while one still waiting gives
    // {"seq":7,"delivered":false}. The status is 202 in both cases.
    ordered_json body{{"seq", seq}, {"delivered", delivered}};
    if (dropped) body["dropped"] = true;
    return json_response(http::status::accepted, body, version);
}

// Whether the request's Content-Type is `type`, in lower case (parameters such as a charset allowed).
bool content_type_is(const Request& req, std::string_view type) {
    const auto it = req.find(http::field::content_type);
    if (it == req.end()) return false;
    std::string_view value = ssv(it->value());
    // Without a ';' find() gives npos and the whole value stays. "Application/JSON ;
    // charset=utf-8" is cut to "Application/JSON " here, loses its trailing blank in the next step
    // and then matches "application/json".
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The sizes are compared first because std::equal reads as many characters of `type` as
    // `value` has.
    return value.size() == type.size() && std::equal(value.begin(), value.end(), type.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Compares the whole text apart from letter case and normalises nothing: a trailing slash or a
// spelled-out default port makes two origins differ. The configured origin must therefore be
// written the way browsers send it. The casts are needed because tolower() is undefined for
// negative char values.
bool same_origin(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A session's id, or a phone page's own id for itself: short, letters,
// digits, '-' and '_'.
bool is_id(std::string_view id) {
    // Empty text is refused explicitly, since all_of() is true for it. '/', '%' and '?' are
    // outside the set, so an id can stand in a path or a query without encoding, and "/r/ab/c" is
    // not taken for a session page.
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}


// A reply that is just a response. Callers then fill in the optional parts they need, such as log,
// delivered, wake or hold.
HandlerReply reply(Response res) { return HandlerReply{std::move(res), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}; }

// The response inside is an empty placeholder; the real answer is built by finish_poll() when the
// hold ends.
HandlerReply held_reply(HeldPoll poll) {
    HandlerReply r = reply(Response{});
    r.hold = std::move(poll);
    return r;
}

// Takes the HTTP version instead of the request, for callbacks that carry the version along and
// not the request itself.
HandlerReply error_reply_for(unsigned version, http::status status, std::string_view message) {
    return reply(Handler::error(status, message, version));
}

HandlerReply error_reply(const Request& req, http::status status, std::string_view message) {
    return reply(Handler::error(status, message, req.version()));
}

// Callers pass `retry_after` as a number of seconds in text form. The header copies it, so a
// temporary string will do.
HandlerReply too_many(unsigned version, std::string_view message, std::string_view retry_after) {
    auto res = Handler::error(http::status::too_many_requests, message, version);
    res.set(http::field::retry_after, bsv(retry_after));
    return reply(std::move(res));
}

// HTTP requires a 405 to name the allowed methods, so `allow` has to match what the route in
// handle() really accepts.
HandlerReply method_not_allowed(const Request& req, std::string_view allow) {
    auto res = Handler::error(http::status::method_not_allowed, "Method not allowed", req.version());
    res.set(http::field::allow, bsv(allow));
    return reply(std::move(res));
}

// The body as a JSON object; an empty body reads as an empty object.
std::optional<json> json_object(const Request& req) {
    const auto& body = req.body();
    // all_of() is true for an empty range, so no body and a body of blanks both become {}. A
    // command sent without a body is thus answered "Missing action", not "Malformed request body".
    if (std::all_of(body.begin(), body.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
        return json::object();
    }
    // The false turns exceptions off: bad JSON comes back as a discarded value. Arrays, strings
    // and numbers are refused as well, so callers can look up keys in the result without checking
    // its type.
    auto value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// A target without '?' is returned whole, because substr() accepts npos as a length. The result is
// a view into the target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Like query_parameter(), but a value that needs no decoding (a session id
// always does not) is handed back as a view into the target, not a copy.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name, std::string& decoded) {
    // The result points either into `target` or into `decoded`, so both must outlive it. The first
    // match wins: "?session=ab&session=cd" gives "ab". "wait=" gives an empty value, while a bare
    // "wait" has no '=' and counts as not given. Names are compared as they stand, without
    // decoding.
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            const auto raw = pair.substr(eq + 1);
            if (raw.find_first_of("%+") == std::string_view::npos) return raw;
            auto value = percent_decode(raw, true);
            // A value that cannot be decoded reads as if the parameter were absent.
            if (!value) return std::nullopt;
            decoded = std::move(*value);
            return std::string_view(decoded);
        }
        // Without this stop, npos + 1 would wrap to 0, nothing would be removed from the query and
        // the loop would not end.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace parts

using namespace parts;

// The value may point into the local `decoded`, so it is copied before it leaves.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
    std::string decoded;
    const auto value = query_value(target, name, decoded);
    if (!value) return std::nullopt;
    return std::string(*value);
}

// The scheme may be in any letter case and more than one space may follow it: "BEARER  abc " gives
// "abc". A header with nothing but spaces after the scheme counts as no token. The result is a
// view into the request, so credentials() copies it.
std::optional<std::string_view> bearer_token(const Request& req) {
    const auto it = req.find(http::field::authorization);
    if (it == req.end()) return std::nullopt;
    std::string_view value{it->value().data(), it->value().size()};
    constexpr std::string_view scheme = "bearer ";
    if (value.size() <= scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) return std::nullopt;
    }
    value.remove_prefix(scheme.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return value;
}

// X-Forwarded-For is read just when the peer is the proxy, since any client can write that header
// itself.
std::string client_address(const Request& req, std::string_view peer, bool peer_is_proxy) {
    if (!peer_is_proxy) return std::string(peer);
    std::string_view last;
    const auto [first, end] = req.equal_range("X-Forwarded-For");
    // A proxy adds the address it saw at the end, so the last part of the last such header is the
    // one it vouches for; earlier parts may come from the client. Of "one, two" the text after the
    // last comma, "two", is used.
    for (auto it = first; it != end; ++it) last = ssv(it->value());
    if (const auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    // Only an address goes into rate-limit keys and the log, never arbitrary text.
    const bool address = !last.empty() && last.size() <= 45 && std::all_of(last.begin(), last.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':';
    });
    // The test looks at length and characters, not at full address syntax. An address in square
    // brackets fails it, for example. The fallback is the peer, so such clients share the proxy's
    // key in the rate limits.
    return address ? std::string(last) : std::string(peer);
}

// The one shape for failures, {"error":"..."}; the helpers for 405, 429 and 503 start from it and
// add their header.
Response Handler::error(http::status status, std::string_view message, unsigned version) {
    return json_response(status, ordered_json{{"error", message}}, version);
}

// The callbacks given to sessions and slides capture `this`, so the handler must live until the
// calls made through it have been answered.
Handler::Handler(Sessions& sessions, Slides& slides, HandlerConfig config)
    : sessions_(sessions), slides_(slides), config_(std::move(config)) {}

// The response passes through unchanged, whether note() gives a line or merely counts the event. A
// line already on the reply is kept and the new one joined to it with "; ". Events are told apart
// by `kind`, so its text should not vary with what a client sends.
HandlerReply Handler::audited(HandlerReply r, std::string_view kind, const RequestContext& ctx) {
    auto line = audit_.note(kind, ctx.client, ctx.now);
    if (line) r.log = r.log ? *r.log + "; " + *line : std::move(*line);
    return r;
}

// Used both for missing credentials and for ones the store did not accept, with the same answer,
// so a client cannot learn from it whether a session exists.
HandlerReply Handler::unauthorised(unsigned version, const RequestContext& ctx) {
    return audited(error_reply_for(version, http::status::unauthorized, not_authorised),
                   "refused: authentication failed", ctx);
}

// The reason goes to the log; the client gets a general message and is asked to retry after a
// second.
HandlerReply Handler::unavailable(unsigned version, const Unavailable& why, const RequestContext& ctx) {
    auto res = Handler::error(http::status::service_unavailable, "Relay storage unavailable, try again shortly", version);
    res.set(http::field::retry_after, "1");
    return audited(reply(std::move(res)), "refused: session storage unavailable (" + why.why + ")", ctx);
}

// Returns a reply when the request must stop here and nothing when it may go on. The Origin
// "null", which browsers send for sandboxed pages, differs from the configured origin and is
// refused too.
std::optional<HandlerReply> Handler::refuse_other_site(const Request& req, const RequestContext& ctx) {
    // A browser names the page that sent a request; native clients send no
    // Origin. Another site's page may not act in its visitor's name.
    if (const auto origin = req.find(http::field::origin);
        origin != req.end() && !same_origin(ssv(origin->value()), config_.public_origin)) {
        return audited(error_reply(req, http::status::forbidden, "Cross-origin request refused"),
                       "refused: request from another site", ctx);
    }
    return std::nullopt;
}

// The origin is tested first, so a form on another site gets 403 and is logged as such, whatever
// its content type.
std::optional<HandlerReply> Handler::refuse_cross_site(const Request& req, const RequestContext& ctx) {
    if (auto refused = refuse_other_site(req, ctx)) return refused;
    // A form can send text/plain across sites without asking first; JSON cannot.
    if (!content_type_is(req, "application/json")) {
        return audited(error_reply(req, http::status::unsupported_media_type, "Body must be application/json"),
                       "refused: body not declared as JSON", ctx);
    }
    return std::nullopt;
}

// `respond` is called, or handed on to a route, once on each path through here. `target` and
// `path` are views into the request, so a route that answers later must copy what it takes from
// them.
void Handler::handle(const Request& req, const RequestContext& ctx, Respond respond) {
    const std::string_view target{req.target().data(), req.target().size()};
    const std::string_view path = path_of(target);
    const auto method = req.method();
    // HEAD is accepted for pages and assets. The API routes compare with GET itself, so HEAD gets
    // a 405 there.
    const bool get = method == http::verb::get || method == http::verb::head;

    if (path.starts_with(api_prefix)) {
        const auto route = path.substr(api_prefix.size());
        // The POST routes are checked in one place, ahead of their own code, so a refused request
        // gets neither its body parsed nor a call to the sessions. A new POST route has to be
        // added to this list to be covered.
        if (method == http::verb::post && (route == "sessions" || route == "command" || route == "pair" || route == "share")) {
            if (auto refused = refuse_cross_site(req, ctx)) return respond(std::move(*refused));
        }
        if (route == "sessions") {
            if (method != http::verb::post) return respond(method_not_allowed(req, "POST"));
            return create_session(req, ctx, std::move(respond));
        }
        if (route == "poll") {
            if (method != http::verb::get) return respond(method_not_allowed(req, "GET"));
            return poll(req, ctx, std::move(respond));
        }
        if (route == "command") {
            if (method != http::verb::post) return respond(method_not_allowed(req, "POST"));
            return command(req, ctx, std::move(respond));
        }
        if (route == "status") {
            if (method != http::verb::get) return respond(method_not_allowed(req, "GET"));
            return status(req, ctx, std::move(respond));
        }
        if (route == "pair") {
            if (method != http::verb::post) return respond(method_not_allowed(req, "POST"));
            return pair(req, ctx, std::move(respond));
        }
        if (route == "share") {
            if (method == http::verb::post) return share(req, ctx, std::move(respond));
            if (method == http::verb::get) return take_shares(req, ctx, std::move(respond));
            return respond(method_not_allowed(req, "GET, POST"));
        }
        if (route == "frame") {
            if (method == http::verb::put) return put_frame(req, ctx, std::move(respond));
            if (method == http::verb::get) return fetch_frame(req, ctx, std::move(respond));
            return respond(method_not_allowed(req, "GET, PUT"));
        }
        // An unknown API route ends here and does not fall through to the pages below.
        return respond(error_reply(req, http::status::not_found, "Not found"));
    }
    if (path == "/" || path == "/index.html") {
        return respond(get ? asset(req, "index.html") : method_not_allowed(req, "GET, HEAD"));
    }
    if (path.starts_with(remote_prefix) && is_id(path.substr(remote_prefix.size()))) {
        // The page is the same for every session, known or not: it asks the
        // relay itself, with the token from its fragment, whether its session lives.
        return respond(get ? asset(req, "remote.html") : method_not_allowed(req, "GET, HEAD"));
    }
    if (path.starts_with(assets_prefix)) {
        const auto name = path.substr(assets_prefix.size());
        // HTML pages are left out because they have routes of their own above. The asset is looked
        // up before the method is tested, so a POST to an unknown name gets 404, and 405 only for
        // one that exists.
        if (name.find('.') != std::string_view::npos && !name.ends_with(".html") && find_asset(name) != nullptr) {
            return respond(get ? asset(req, name) : method_not_allowed(req, "GET, HEAD"));
        }
    }
    respond(error_reply(req, http::status::not_found, "Not found"));
}

// The callback writes into a local variable, so this form is for sessions and slides that answer
// before the call returns. If no answer is there by then, it throws rather than return an empty
// reply.
HandlerReply Handler::handle(const Request& req, const RequestContext& ctx) {
    std::optional<HandlerReply> out;
    handle(req, ctx, [&out](HandlerReply r) { out = std::move(r); });
    if (!out) throw std::logic_error("Handler::handle: the sessions did not answer at once");
    return std::move(*out);
}

// The same arrangement for ending a hold, with the same condition.
HandlerReply Handler::finish_poll(const HeldPoll& held, bool superseded, std::uint64_t now) {
    std::optional<HandlerReply> out;
    finish_poll(held, superseded, now, [&out](HandlerReply r) { out = std::move(r); });
    if (!out) throw std::logic_error("Handler::finish_poll: the sessions did not answer at once");
    return std::move(*out);
}

HandlerReply Handler::asset(const Request& req, std::string_view name) {
    const Asset* a = find_asset(name);
    if (a == nullptr) return error_reply(req, http::status::not_found, "Not found");
    const auto inm = req.find(http::field::if_none_match);
    // The header must equal the stored tag exactly. A list of tags or a weak "W/" form does not
    // match, which costs a full answer but never shows stale content.
    const bool fresh = inm != req.end() && std::string_view{inm->value().data(), inm->value().size()} == a->etag;

    Response res{fresh ? http::status::not_modified : http::status::ok, req.version()};
    res.set(http::field::content_type, bsv(a->content_type));
    res.set(http::field::etag, bsv(a->etag));
    // Files are not content-hashed by name: let the browser keep them, but
    // ask each time whether they changed (a 304 costs a few bytes).
    res.set(http::field::cache_control, "no-cache");
    add_common_headers(res);
    if (!fresh && req.method() != http::verb::head) res.body() = std::string(a->body);
    res.prepare_payload();
    // A HEAD answer has no body, so prepare_payload() counts it as 0 bytes. The length a GET would
    // have is therefore set afterwards; before that call it would be overwritten.
    if (!fresh && req.method() == http::verb::head) res.content_length(a->body.size());
    return reply(std::move(res));
}

// The id comes from the query and the token from the Authorization header; without either there
// are no credentials. Nothing is compared with a session here, that is left to Sessions. Both are
// copied, since the views end with `decoded` and the request.
std::optional<Handler::Credentials> Handler::credentials(const Request& req) {
    std::string decoded;
    const auto id = query_value(ssv(req.target()), "session", decoded);
    const auto token = bearer_token(req);
    if (!id || !token) return std::nullopt;
    return Credentials{std::string(*id), std::string(*token)};
}

void Handler::create_session(const Request& req, const RequestContext& ctx, Respond respond) {
    // Nothing in the body is used, it just has to be empty or a JSON object.
    if (!json_object(req)) return respond(error_reply(req, http::status::bad_request, "Malformed request body"));
    const unsigned version = req.version();
    sessions_.create(client_key(ctx.client), ctx.now, [this, version, ctx, respond = std::move(respond)](
                                                          std::expected<Created, Unavailable> created) mutable {
        // There are two layers of failure: the outer one means the storage could not be reached,
        // the inner one that it answered but refused a new session.
        if (!created) return respond(unavailable(version, created.error(), ctx));
        if (!created->session) {
            switch (created->session.error()) {
            case CreateError::client_limit:
                return respond(audited(too_many(version, "Too many sessions from this address", "60"),
                                       "refused: session creation limit", ctx));
            case CreateError::client_sessions:
                return respond(audited(too_many(version, "Too many open sessions from this address", "60"),
                                       "refused: open session limit", ctx));
            // The client has not gone over a limit of its own here, so it gets the 503 below the
            // switch and not a 429.
            case CreateError::store_full:
                break;
            }
            return respond(audited(error_reply_for(version, http::status::service_unavailable,
                                                   "Relay is full, try again later"),
                                   "cannot create a session: the relay holds its maximum of " +
                                       std::to_string(sessions_.limits().max_sessions) + " sessions",
                                   ctx));
        }
        const auto& s = *created->session;
        // The phone token stands behind '#'. Browsers do not send the fragment with a request, so
        // the token stays out of request lines and of the Referer header.
        ordered_json body{
            {"sessionId", s.id},
            {"code", s.code},
            {"companionToken", s.companion_token},
            {"expiresAt", s.expires_at},
            {"remoteUrl", config_.public_origin + std::string(remote_prefix) + s.id + "#" + s.phone_token},
        };
        auto r = reply(json_response(http::status::created, body, version));
        // Creations from many addresses are logged like refusals: the first
        // from an address in each interval, the others counted.
        constexpr std::string_view created_kind = "session created";
        // The cut below removes the kind from the front of the line, so it relies on note()
        // starting its line with the kind.
        if (auto line = creations_log_.note(created_kind, ctx.client, ctx.now)) {
            // "session 1a2b3c4d created from <address>[; N more such events ...]"
            r.log = "session " + short_id(s.id) + " created" + line->substr(created_kind.size());
        }
        if (!created->evicted.empty()) {
            // Rare (the relay is full) and the operator wants each one.
            const std::string ended = "session " + short_id(created->evicted) + " ended to make room for a new one";
            r.log = r.log ? *r.log + "; " + ended : ended;
        }
        respond(std::move(r));
    });
}

void Handler::poll(const Request& req, const RequestContext& ctx, Respond respond) {
    auto asked = credentials(req);
    if (!asked) return respond(unauthorised(req.version(), ctx));
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    const bool holding = config_.hold_ms > 0;
    // Copied in a statement of its own: the order in which call arguments are evaluated is
    // unspecified, so a capture that read asked->id inside the call could find it already moved
    // from.
    std::string id = asked->id;
    sessions_.poll(std::move(asked->id), std::move(asked->token), ctx.now, config_.hold_ms,
                   [this, id = std::move(id), version, keep_alive, ctx, holding, respond = std::move(respond)](
                       std::expected<std::optional<Polled>, Unavailable> polled) mutable {
        if (!polled) return respond(unavailable(version, polled.error(), ctx));
        // The storage answered, but the id and token did not lead to a session.
        if (!*polled) return respond(unauthorised(version, ctx));
        auto& p = **polled;
        // Commands dropped for their age are settled too: their phones hear of it.
        std::optional<Delivery> delivered;
        // With 4 settled before and 6 now, Delivery{id, 6} is reported; equal numbers report
        // nothing. The id is copied here because the hold below still needs it.
        if (p.delivered != p.settled_before) delivered = Delivery{id, p.delivered};
        // Messages from phone pages are news too: the companion comes for them at once.
        if (p.command || p.share || !holding) {
            auto r = reply(json_response(http::status::ok, poll_body(p.command, p.expires_at, p.share), version));
            r.delivered = std::move(delivered);
            return respond(std::move(r));
        }
        // The hold ends no later than the session: with hold_ms at 25000 and 8000 ms left, it
        // waits 8000. The subtraction is unsigned and counts on a session that has not expired at
        // ctx.now.
        const auto wait_ms = std::min(config_.hold_ms, p.expires_at - ctx.now);
        // Version and keep-alive are stored because the answer is built later without the request.
        // awaited_seq, command and frame are left unset, which makes this the last case in
        // finish_poll().
        auto r = held_reply(HeldPoll{.session_id = std::move(id),
                               .expires_at = p.expires_at,
                               .wait_ms = wait_ms,
                               .version = version,
                               .keep_alive = keep_alive});
        r.delivered = std::move(delivered);
        respond(std::move(r));
    });
}

// The order of the tests matters: a command's hold has an awaited_seq as well, so `command` must
// be looked at before the number, or it would be answered with a full status. What is left after
// the three tests is the companion's own poll.
void Handler::finish_poll(const HeldPoll& held, bool superseded, std::uint64_t now, Respond respond) {
    // A hold does not keep the client's address, so refusals logged from here are counted under an
    // empty client.
    const RequestContext ctx{{}, now};
    if (held.frame) return finish_fetch(held, now, std::move(respond));
    if (held.command) {
        // Accepted either way (it was stored before it was held); taken,
        // dropped, or still waiting for the computer. Without an answer from
        // the sessions it is reported as not taken, which is true as far as
        // anyone can tell.
        return sessions_.state(held.session_id, now, [held, respond = std::move(respond)](
                                                         std::expected<std::optional<SessionState>, Unavailable> s) mutable {
            const SessionState* state = s && *s ? &**s : nullptr;
            // Waiting for command 7: delivered 7 and dropped 5 means the computer took it,
            // delivered 7 and dropped 7 means it was dropped, delivered 6 means it still waits.
            const bool settled = state != nullptr && state->delivered >= held.awaited_seq;
            const bool dropped = settled && state->dropped >= held.awaited_seq;
            auto res = command_response(held.awaited_seq, settled && !dropped, dropped, held.version);
            // The response builders know nothing of the connection, so each held answer repeats
            // here what the request asked for.
            res.keep_alive(held.keep_alive);
            respond(reply(std::move(res)));
        });
    }
    if (held.awaited_seq != 0) {
        return sessions_.state(held.session_id, now, [this, held, ctx, respond = std::move(respond)](
                                                         std::expected<std::optional<SessionState>, Unavailable> s) mutable {
            if (!s) return respond(unavailable(held.version, s.error(), ctx));
            // The token was accepted when the hold began, so a session that is gone by now gets a
            // plain 401 without a line in the log for failed authentication.
            if (!*s) return respond(error_reply_for(held.version, http::status::unauthorized, not_authorised));
            auto res = status_response(**s, ctx.now, held.version);
            res.keep_alive(held.keep_alive);
            respond(reply(std::move(res)));
        });
    }
    sessions_.finish_poll(held.session_id, !superseded, now, [held, respond = std::move(respond)](
                                                                 std::expected<std::optional<Polled>, Unavailable> polled) mutable {
        // A session that ended, or sessions that cannot be reached: the poll
        // ends empty, reporting nothing that did not happen.
        const Polled* p = polled && *polled ? &**polled : nullptr;
        std::optional<std::string> next;
        if (p != nullptr) next = p->command;
        auto res = json_response(http::status::ok,
                                 poll_body(next, p != nullptr ? p->expires_at : held.expires_at, p != nullptr && p->share),
                                 held.version);
        res.keep_alive(held.keep_alive);
        auto r = reply(std::move(res));
        if (p != nullptr && p->delivered != p->settled_before) r.delivered = Delivery{held.session_id, p->delivered};
        respond(std::move(r));
    });
}

// Holds for a command or a status come from enqueue() and status(), not from Sessions::poll(), so
// there is no poll of theirs to give up.
void Handler::abandon_poll(const HeldPoll& held, std::uint64_t now) {
    if (held.awaited_seq != 0 || held.frame) return;
    sessions_.abandon_poll(held.session_id, now);
}

// Calls `settled` if what the hold waits for has happened and otherwise does nothing, also when
// the storage fails: the hold then simply goes on. It builds no answer; that is left to
// finish_poll().
void Handler::check_settled(const HeldPoll& held, std::uint64_t now, std::move_only_function<void()> settled) {
    if (held.frame) {
        return slides_.frame(held.session_id, held.phone, held.frame_after, now,
                             [settled = std::move(settled)](std::expected<std::optional<FrameLook>, Unavailable> l) mutable {
                                 if (l && *l && (*l)->frame) settled();
                             });
    }
    // The companion's poll waits for no particular number, so there is nothing to compare.
    if (held.awaited_seq == 0) return;
    sessions_.state(held.session_id, now, [awaited = held.awaited_seq, settled = std::move(settled)](
                                              std::expected<std::optional<SessionState>, Unavailable> s) mutable {
        // At or beyond, since several commands can be settled at once: waiting for 7 ends with
        // delivered at 9.
        if (s && *s && (*s)->delivered >= awaited) settled();
    });
}

// Credentials, body, action and wait are all checked before enqueue(), so a malformed request
// leaves nothing in the queue.
void Handler::command(const Request& req, const RequestContext& ctx, Respond respond) {
    auto asked = credentials(req);
    if (!asked) return respond(unauthorised(req.version(), ctx));

    const auto body = json_object(req);
    if (!body) return respond(error_reply(req, http::status::bad_request, "Malformed request body"));
    const auto action = body->find("action");
    if (action == body->end() || !action->is_string()) {
        return respond(error_reply(req, http::status::bad_request, "Missing action"));
    }
    const auto& name = action->get_ref<const std::string&>();
    // Text that is not a known action is stopped here and does not reach the companion.
    if (!is_action(name)) return respond(error_reply(req, http::status::bad_request, "Unknown action"));

    // "wait=1": answer once the companion has taken the command, saying so,
    // or at the end of a short hold, saying it waits for the computer.
    std::string wait_text;
    const auto wait = query_value(ssv(req.target()), "wait", wait_text);
    // Here `wait` is a switch, unlike in status(), where it is a command's number; "wait=0" and an
    // empty value are refused.
    if (wait && *wait != "1") return respond(error_reply(req, http::status::bad_request, "Malformed wait"));

    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    const bool waits = wait.has_value();
    std::string id = asked->id;
    sessions_.enqueue(std::move(asked->id), std::move(asked->token), name, ctx.now,
                      [this, id = std::move(id), version, keep_alive, waits, ctx, respond = std::move(respond)](
                          std::expected<std::optional<Queued>, Unavailable> queued) mutable {
        // Acknowledged only once stored.
        if (!queued) return respond(unavailable(version, queued.error(), ctx));
        if (!*queued) return respond(unauthorised(version, ctx));
        const auto& q = **queued;
        // The credentials were right but no number was given out: the queue is full and the
        // command was not stored.
        if (!q.seq) return respond(too_many(version, "Too many commands waiting for the computer", "1"));
        const auto seq = *q.seq;
        // The shortest of the three counts: limits of 5000 and 25000 with 3000 ms of session left
        // give 3000. A relay with hold_ms at 0 gets 0 and does not hold.
        const auto hold_ms = std::min({config_.command_hold_ms, config_.hold_ms, q.expires_at - ctx.now});
        // Three answers: without "wait" just {"seq":7}, with no word on delivery; with "wait" but
        // no time to hold, "delivered":false at once; otherwise a hold that finish_poll() answers.
        HandlerReply r = !waits ? reply(json_response(http::status::accepted, ordered_json{{"seq", seq}}, version))
                  : hold_ms == 0 ? reply(command_response(seq, false, false, version))
                                 : held_reply(HeldPoll{.session_id = id,
                                                 .expires_at = q.expires_at,
                                                 .wait_ms = hold_ms,
                                                 .awaited_seq = seq,
                                                 .command = true,
                                                 .version = version,
                                                 .keep_alive = keep_alive});
        // Set for each accepted command, held or not, so that a poll held for this session can end
        // with it instead of running out its time. The hold above took a copy of the id, so it can
        // be moved now.
        r.wake = std::move(id);
        respond(std::move(r));
    });
}

void Handler::status(const Request& req, const RequestContext& ctx, Respond respond) {
    auto asked = credentials(req);
    if (!asked) return respond(unauthorised(req.version(), ctx));

    // "phone=ID": the asking page's own random id, so that the pages open
    // on a session can be counted.
    std::string phone_text;
    std::string phone;
    if (const auto given = query_value(ssv(req.target()), "phone", phone_text)) {
        // An empty "phone=" is refused too, as is_id() does not accept empty text. Without the
        // parameter `phone` stays empty and the request goes on.
        if (!is_id(*given)) return respond(error_reply(req, http::status::bad_request, "Malformed phone"));
        phone = std::string(*given);
    }

    // "wait=N": answer once command N has been taken by the companion, or at
    // the end of the hold. A command not queued (yet, or any more: the relay
    // restarted) or already taken is answered at once, and so is a relay
    // that does not hold requests.
    std::string wait_text;
    std::optional<std::uint64_t> awaited;
    if (const auto wait = query_value(ssv(req.target()), "wait", wait_text)) {
        // 0 has to be refused: in a HeldPoll an awaited_seq of 0 marks the companion's poll, so
        // finish_poll() would answer it as one.
        awaited = parse_number<std::uint64_t>(*wait, 1, UINT64_MAX);  // a command's number: 1 or more
        if (!awaited) return respond(error_reply(req, http::status::bad_request, "Malformed wait"));
    }
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    sessions_.status(std::move(asked->id), std::move(asked->token), std::move(phone), ctx.now,
                     [this, version, keep_alive, awaited, ctx, respond = std::move(respond)](
                         std::expected<std::optional<SessionState>, Unavailable> state) mutable {
        if (!state) return respond(unavailable(version, state.error(), ctx));
        if (!*state) return respond(unauthorised(version, ctx));
        auto& s = **state;
        if (awaited) {
            const auto hold_ms = std::min({config_.status_hold_ms, config_.hold_ms, s.expires_at - ctx.now});
            // With 4 delivered and 6 queued, waiting for 5 or 6 is held, while 4 (already settled)
            // and 7 (not queued) are answered at once. The hold leaves `command` unset, so
            // finish_poll() answers it with the full status.
            if (*awaited > s.delivered && *awaited <= s.queued && hold_ms > 0) {
                return respond(held_reply(HeldPoll{.session_id = std::move(s.id),
                                             .expires_at = s.expires_at,
                                             .wait_ms = hold_ms,
                                             .awaited_seq = *awaited,
                                             .version = version,
                                             .keep_alive = keep_alive}));
            }
        }
        respond(reply(status_response(s, ctx.now, version)));
    });
}

// No token is asked for, since the code is what the phone has to show; attempts are limited by the
// client's key instead.
void Handler::pair(const Request& req, const RequestContext& ctx, Respond respond) {
    const auto body = json_object(req);
    if (!body) return respond(error_reply(req, http::status::bad_request, "Malformed request body"));
    const auto code = body->find("code");
    if (code == body->end() || !code->is_string()) {
        return respond(error_reply(req, http::status::bad_request, "Missing code"));
    }
    const unsigned version = req.version();
    sessions_.pair(code->get_ref<const std::string&>(), client_key(ctx.client), ctx.now,
                   [this, version, ctx, respond = std::move(respond)](std::expected<Paired, Unavailable> paired) mutable {
        if (!paired) return respond(unavailable(version, paired.error(), ctx));
        if (!paired->session_id) {
            switch (paired->session_id.error()) {
            case PairError::limited:
                return respond(audited(too_many(version, "Too many attempts, wait a minute", "60"),
                                       "refused: pairing attempt limit", ctx));
            case PairError::paused: {
                const auto resumes = paired->pairing_resumes_at;
                // Milliseconds are rounded up to whole seconds, so a client that obeys does not
                // come back too early: 1500 gives 2, 1000 gives 1. The comparison guards the
                // unsigned subtraction, and a moment already past gives 1.
                const auto wait_s = resumes > ctx.now ? (resumes - ctx.now + 999) / 1000 : 1;
                return respond(audited(too_many(version,
                                                "Pairing by code is paused on this relay; scan the QR code instead",
                                                std::to_string(wait_s)),
                                       "refused: pairing paused, the relay's budget of wrong codes is spent", ctx));
            }
            case PairError::not_found:
                break;
            }
            // A code that matches no session is answered 404 and logged as a wrong code.
            return respond(audited(error_reply_for(version, http::status::not_found, "No session with this code"),
                                   "refused: wrong pairing code", ctx));
        }
        const auto& id = *paired->session_id;
        // Each phone the code pairs has a token of its own: the session counts the phones that use theirs.
        const auto url = config_.public_origin + std::string(remote_prefix) + id + "#" +
                         sessions_.phone_token(id, paired->pairings);
        auto r = reply(json_response(http::status::ok, ordered_json{{"remoteUrl", url}}, version));
        // Each successful pairing is logged directly, not through note(). The line has the
        // shortened id and not the URL, which holds the phone's token.
        r.log = "session " + short_id(id) + " paired phone " + std::to_string(paired->pairings) + " of " +
                std::to_string(sessions_.limits().phones_per_code) + " for " + ctx.client;
        respond(std::move(r));
    });
}

}  // namespace relay
