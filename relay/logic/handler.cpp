#include "handler.hpp"

#include "assets.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace relay {
namespace {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view api_prefix = "/api/relay/";
constexpr std::string_view remote_prefix = "/r/";
constexpr std::string_view assets_prefix = "/assets/";
constexpr std::string_view not_authorised = "Not authorised";

boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }
std::string_view ssv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Short, for the log: enough to follow one session, useless to anyone else.
std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

void add_common_headers(Response& res) {
    res.set("Content-Security-Policy", bsv(content_security_policy));
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
}

Response json_response(http::status status, std::string body, unsigned version) {
    Response res{status, version};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    add_common_headers(res);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response json_response(http::status status, const ordered_json& body, unsigned version) {
    return json_response(status, body.dump(), version);
}

// The answer to a poll, {"command":...,"expiresAt":...}, written as the JSON
// library would write it but without building a tree: polls are the bulk of
// the relay's traffic.
std::string poll_body(const std::optional<std::string>& next, std::uint64_t expires_at) {
    constexpr std::string_view command_key = R"({"command":)";
    constexpr std::string_view expires_key = R"(,"expiresAt":)";
    const std::string command = next ? json(*next).dump() : std::string("null");
    char digits[24];
    const auto [end, _] = std::to_chars(digits, digits + sizeof digits, expires_at);
    std::string body;
    body.reserve(command_key.size() + command.size() + expires_key.size() + static_cast<std::size_t>(end - digits) + 1);
    body += command_key;
    body += command;
    body += expires_key;
    body.append(digits, end);
    body += '}';
    return body;
}

// The phone's view of its session: whether the computer is there, how many
// commands it has taken, and how many were queued in all.
// "delivered" is the number up to which commands are settled, "dropped" the
// last one that was settled by dropping it for its age; "phones" how many
// phone pages asked about the session lately.
Response status_response(const Session& s, std::size_t phones, std::uint64_t now, unsigned version) {
    // A poll waiting right now is as good as one that just arrived.
    const auto seen = s.polls_waiting > 0 ? std::optional{now} : s.companion_seen_at;
    ordered_json body{
        {"companionSeenAt", seen ? json(*seen) : json(nullptr)},
        {"delivered", s.delivered},
        {"dropped", s.dropped},
        {"queued", s.queued},
        {"phones", phones},
        {"expiresAt", s.expires_at},
        {"now", now},
    };
    return json_response(http::status::ok, body, version);
}

// An accepted command: its number, whether the computer has taken it, and
// whether it was dropped for waiting too long.
Response command_response(std::uint64_t seq, bool delivered, bool dropped, unsigned version) {
    ordered_json body{{"seq", seq}, {"delivered", delivered}};
    if (dropped) body["dropped"] = true;
    return json_response(http::status::accepted, body, version);
}

// Whether the request's Content-Type names JSON (parameters such as a charset allowed).
bool json_content_type(const Request& req) {
    const auto it = req.find(http::field::content_type);
    if (it == req.end()) return false;
    std::string_view value = ssv(it->value());
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    constexpr std::string_view json_type = "application/json";
    return value.size() == json_type.size() &&
           std::equal(value.begin(), value.end(), json_type.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

bool same_origin(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A phone page's own id for itself: short, letters, digits, '-' and '_'.
bool is_phone_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

// A command's sequence number: 1 or more, decimal digits only.
std::optional<std::uint64_t> parse_seq(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

Reply reply(Response res) { return Reply{std::move(res), std::nullopt, std::nullopt, std::nullopt, std::nullopt}; }

Reply error_reply_for(unsigned version, http::status status, std::string_view message) {
    return reply(Handler::error(status, message, version));
}

Reply error_reply(const Request& req, http::status status, std::string_view message) {
    return reply(Handler::error(status, message, req.version()));
}

Reply too_many(const Request& req, std::string_view message, std::string_view retry_after) {
    auto res = Handler::error(http::status::too_many_requests, message, req.version());
    res.set(http::field::retry_after, bsv(retry_after));
    return reply(std::move(res));
}

Reply method_not_allowed(const Request& req, std::string_view allow) {
    auto res = Handler::error(http::status::method_not_allowed, "Method not allowed", req.version());
    res.set(http::field::allow, bsv(allow));
    return reply(std::move(res));
}

// The body as a JSON object; an empty body reads as an empty object.
std::optional<json> json_object(const Request& req) {
    const auto& body = req.body();
    if (std::all_of(body.begin(), body.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
        return json::object();
    }
    auto value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            if (i + 2 >= in.size()) return std::nullopt;
            const int hi = hex_value(in[i + 1]);
            const int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (in[i] == '+') {
            out += ' ';
        } else {
            out += in[i];
        }
    }
    return out;
}

bool is_session_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Like query_parameter(), but a value that needs no decoding (a session id
// always does not) is handed back as a view into the target, not a copy.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name, std::string& decoded) {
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
            auto value = percent_decode(raw);
            if (!value) return std::nullopt;
            decoded = std::move(*value);
            return std::string_view(decoded);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
    std::string decoded;
    const auto value = query_value(target, name, decoded);
    if (!value) return std::nullopt;
    return std::string(*value);
}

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

std::string client_address(const Request& req, std::string_view peer, bool trust_proxy) {
    if (!trust_proxy) return std::string(peer);
    std::string_view last;
    const auto [first, end] = req.equal_range("X-Forwarded-For");
    for (auto it = first; it != end; ++it) last = ssv(it->value());
    if (const auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    // Only an address goes into rate-limit keys and the log, never arbitrary text.
    const bool address = !last.empty() && last.size() <= 45 && std::all_of(last.begin(), last.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':';
    });
    return address ? std::string(last) : std::string(peer);
}

Response Handler::error(http::status status, std::string_view message, unsigned version) {
    return json_response(status, ordered_json{{"error", message}}, version);
}

Handler::Handler(Store& store, HandlerConfig config) : store_(store), config_(std::move(config)) {}

Reply Handler::audited(Reply r, std::string_view kind, const RequestContext& ctx) {
    auto line = audit_.note(kind, ctx.client, ctx.now);
    if (line) r.log = r.log ? *r.log + "; " + *line : std::move(*line);
    return r;
}

Reply Handler::unauthorised(const Request& req, const RequestContext& ctx) {
    return audited(error_reply(req, http::status::unauthorized, not_authorised), "refused: authentication failed", ctx);
}

std::optional<Reply> Handler::refuse_cross_site(const Request& req, const RequestContext& ctx) {
    // A browser names the page that sent a request; native clients send no
    // Origin. Another site's page may not act in its visitor's name.
    if (const auto origin = req.find(http::field::origin);
        origin != req.end() && !same_origin(ssv(origin->value()), config_.public_origin)) {
        return audited(error_reply(req, http::status::forbidden, "Cross-origin request refused"),
                       "refused: request from another site", ctx);
    }
    // A form can send text/plain across sites without asking first; JSON cannot.
    if (!json_content_type(req)) {
        return audited(error_reply(req, http::status::unsupported_media_type, "Body must be application/json"),
                       "refused: body not declared as JSON", ctx);
    }
    return std::nullopt;
}

Reply Handler::handle(const Request& req, const RequestContext& ctx) {
    const std::string_view target{req.target().data(), req.target().size()};
    const std::string_view path = path_of(target);
    const auto method = req.method();
    const bool get = method == http::verb::get || method == http::verb::head;

    if (path.starts_with(api_prefix)) {
        const auto route = path.substr(api_prefix.size());
        if (method == http::verb::post && (route == "sessions" || route == "command" || route == "pair")) {
            if (auto refused = refuse_cross_site(req, ctx)) return std::move(*refused);
        }
        if (route == "sessions") return method == http::verb::post ? create_session(req, ctx) : method_not_allowed(req, "POST");
        if (route == "poll") return method == http::verb::get ? poll(req, ctx) : method_not_allowed(req, "GET");
        if (route == "command") return method == http::verb::post ? command(req, ctx) : method_not_allowed(req, "POST");
        if (route == "status") return method == http::verb::get ? status(req, ctx) : method_not_allowed(req, "GET");
        if (route == "pair") return method == http::verb::post ? pair(req, ctx) : method_not_allowed(req, "POST");
        return error_reply(req, http::status::not_found, "Not found");
    }
    if (path == "/" || path == "/index.html") {
        return get ? asset(req, "index.html") : method_not_allowed(req, "GET, HEAD");
    }
    if (path.starts_with(remote_prefix) && is_session_id(path.substr(remote_prefix.size()))) {
        // The page is the same for every session, known or not: it asks the
        // relay itself, with the token from its fragment, whether its session lives.
        return get ? asset(req, "remote.html") : method_not_allowed(req, "GET, HEAD");
    }
    if (path.starts_with(assets_prefix)) {
        const auto name = path.substr(assets_prefix.size());
        if (name.find('.') != std::string_view::npos && !name.ends_with(".html") && find_asset(name) != nullptr) {
            return get ? asset(req, name) : method_not_allowed(req, "GET, HEAD");
        }
    }
    return error_reply(req, http::status::not_found, "Not found");
}

Reply Handler::asset(const Request& req, std::string_view name) {
    const Asset* a = find_asset(name);
    if (a == nullptr) return error_reply(req, http::status::not_found, "Not found");
    const auto inm = req.find(http::field::if_none_match);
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
    if (!fresh && req.method() == http::verb::head) res.content_length(a->body.size());
    return reply(std::move(res));
}

Session* Handler::authorise(const Request& req, Party party, std::uint64_t now) {
    std::string decoded;
    const auto id = query_value(ssv(req.target()), "session", decoded);
    const auto token = bearer_token(req);
    if (!id || !token) return nullptr;
    return party == Party::companion ? store_.for_companion(*id, *token, now) : store_.for_phone(*id, *token, now);
}

Reply Handler::create_session(const Request& req, const RequestContext& ctx) {
    if (!json_object(req)) return error_reply(req, http::status::bad_request, "Malformed request body");
    std::string evicted;
    auto created = store_.create(client_key(ctx.client), ctx.now, &evicted);
    if (!created) {
        switch (created.error()) {
        case CreateError::client_limit:
            return audited(too_many(req, "Too many sessions from this address", "60"),
                           "refused: session creation limit", ctx);
        case CreateError::client_sessions:
            return audited(too_many(req, "Too many open sessions from this address", "60"),
                           "refused: open session limit", ctx);
        case CreateError::store_full:
            break;
        }
        return audited(error_reply(req, http::status::service_unavailable, "Relay is full, try again later"),
                       "cannot create a session: the relay holds its maximum of " +
                           std::to_string(store_.limits().max_sessions) + " sessions",
                       ctx);
    }
    const auto& s = *created;
    ordered_json body{
        {"sessionId", s.id},
        {"code", s.code},
        {"companionToken", s.companion_token},
        {"expiresAt", s.expires_at},
        {"remoteUrl", config_.public_origin + std::string(remote_prefix) + s.id + "#" + s.phone_token},
    };
    auto r = reply(json_response(http::status::created, body, req.version()));
    // Creations from many addresses are logged like refusals: the first from
    // an address in each interval, the others counted.
    constexpr std::string_view created_kind = "session created";
    if (auto line = creations_log_.note(created_kind, ctx.client, ctx.now)) {
        // "session 1a2b3c4d created from <address>[; N more such events ...]"
        r.log = "session " + short_id(s.id) + " created" + line->substr(created_kind.size());
    }
    if (!evicted.empty()) {
        // Rare (the relay is full) and the operator wants each one.
        const std::string ended = "session " + short_id(evicted) + " ended to make room for a new one";
        r.log = r.log ? *r.log + "; " + ended : ended;
    }
    return r;
}

Reply Handler::poll(const Request& req, const RequestContext& ctx) {
    Session* s = authorise(req, Party::companion, ctx.now);
    if (s == nullptr) return unauthorised(req, ctx);

    s->companion_seen_at = ctx.now;
    const auto settled = s->delivered;
    auto next = store_.take(*s, ctx.now);
    // Commands dropped for their age are settled too: their phones hear of it.
    const std::optional<Delivery> delivered =
        s->delivered != settled ? std::optional{Delivery{s->id, s->delivered}} : std::nullopt;
    if (next || config_.hold_ms == 0) {
        auto r = reply(json_response(http::status::ok, poll_body(next, s->expires_at), req.version()));
        r.delivered = delivered;
        return r;
    }
    ++s->polls_waiting;
    Reply r{Response{},
            HeldPoll{s->id, s->expires_at, std::min(config_.hold_ms, s->expires_at - ctx.now), 0, false,
                     req.version(), req.keep_alive()},
            std::nullopt, delivered, std::nullopt};
    return r;
}

Reply Handler::finish_poll(const HeldPoll& held, bool superseded, std::uint64_t now) {
    Session* s = store_.live(held.session_id, now);
    if (held.command) {
        // Accepted either way; taken, or still waiting for the computer.
        const bool settled = s != nullptr && s->delivered >= held.awaited_seq;
        const bool dropped = settled && s->dropped >= held.awaited_seq;
        auto res = command_response(held.awaited_seq, settled && !dropped, dropped, held.version);
        res.keep_alive(held.keep_alive);
        return reply(std::move(res));
    }
    if (held.awaited_seq != 0) {
        if (s == nullptr) return error_reply_for(held.version, http::status::unauthorized, not_authorised);
        auto res = status_response(*s, store_.phones(*s, now), now, held.version);
        res.keep_alive(held.keep_alive);
        return reply(std::move(res));
    }
    std::optional<std::string> next;
    std::uint64_t expires_at = held.expires_at;
    std::uint64_t settled = 0;
    if (s != nullptr) {
        if (s->polls_waiting > 0) --s->polls_waiting;
        s->companion_seen_at = now;
        settled = s->delivered;
        if (!superseded) next = store_.take(*s, now);
        expires_at = s->expires_at;
    }
    auto res = json_response(http::status::ok, poll_body(next, expires_at), held.version);
    res.keep_alive(held.keep_alive);
    auto r = reply(std::move(res));
    if (s != nullptr && s->delivered != settled) r.delivered = Delivery{s->id, s->delivered};
    return r;
}

void Handler::abandon_poll(const HeldPoll& held, std::uint64_t now) {
    if (held.awaited_seq != 0) return;
    if (Session* s = store_.live(held.session_id, now); s != nullptr && s->polls_waiting > 0) --s->polls_waiting;
}

Reply Handler::command(const Request& req, const RequestContext& ctx) {
    Session* s = authorise(req, Party::phone, ctx.now);
    if (s == nullptr) return unauthorised(req, ctx);

    const auto body = json_object(req);
    if (!body) return error_reply(req, http::status::bad_request, "Malformed request body");
    const auto action = body->find("action");
    if (action == body->end() || !action->is_string()) {
        return error_reply(req, http::status::bad_request, "Missing action");
    }
    const auto& name = action->get_ref<const std::string&>();
    if (!is_action(name)) return error_reply(req, http::status::bad_request, "Unknown action");

    // "wait=1": answer once the companion has taken the command, saying so,
    // or at the end of a short hold, saying it waits for the computer.
    std::string wait_text;
    const auto wait = query_value(ssv(req.target()), "wait", wait_text);
    if (wait && *wait != "1") return error_reply(req, http::status::bad_request, "Malformed wait");

    const auto seq = store_.enqueue(*s, name, ctx.now);
    if (!seq) return too_many(req, "Too many commands waiting for the computer", "1");
    const auto hold_ms = std::min({config_.command_hold_ms, config_.hold_ms, s->expires_at - ctx.now});
    Reply r = !wait ? reply(json_response(http::status::accepted, ordered_json{{"seq", *seq}}, req.version()))
          : hold_ms == 0
              ? reply(command_response(*seq, false, false, req.version()))
              : Reply{Response{}, HeldPoll{s->id, s->expires_at, hold_ms, *seq, true, req.version(), req.keep_alive()},
                      std::nullopt, std::nullopt, std::nullopt};
    r.wake = s->id;
    return r;
}

Reply Handler::status(const Request& req, const RequestContext& ctx) {
    Session* s = authorise(req, Party::phone, ctx.now);
    if (s == nullptr) return unauthorised(req, ctx);

    // "phone=ID": the asking page's own random id, so that the pages open
    // on a session can be counted.
    std::string phone_text;
    if (const auto phone = query_value(ssv(req.target()), "phone", phone_text)) {
        if (!is_phone_id(*phone)) return error_reply(req, http::status::bad_request, "Malformed phone");
        store_.phone_seen(*s, *phone, ctx.now);
    }

    // "wait=N": answer once command N has been taken by the companion, or at
    // the end of the hold. A command not queued (yet, or any more: the relay
    // restarted) or already taken is answered at once, and so is a relay
    // that does not hold requests.
    std::string wait_text;
    if (const auto wait = query_value(ssv(req.target()), "wait", wait_text)) {
        const auto seq = parse_seq(*wait);
        if (!seq) return error_reply(req, http::status::bad_request, "Malformed wait");
        const auto hold_ms = std::min({config_.status_hold_ms, config_.hold_ms, s->expires_at - ctx.now});
        if (*seq > s->delivered && *seq <= s->queued && hold_ms > 0) {
            return Reply{Response{},
                         HeldPoll{s->id, s->expires_at, hold_ms, *seq, false, req.version(), req.keep_alive()},
                         std::nullopt, std::nullopt, std::nullopt};
        }
    }
    return reply(status_response(*s, store_.phones(*s, ctx.now), ctx.now, req.version()));
}

Reply Handler::pair(const Request& req, const RequestContext& ctx) {
    const auto body = json_object(req);
    if (!body) return error_reply(req, http::status::bad_request, "Malformed request body");
    const auto code = body->find("code");
    if (code == body->end() || !code->is_string()) return error_reply(req, http::status::bad_request, "Missing code");

    const auto found = store_.pair(code->get_ref<const std::string&>(), client_key(ctx.client), ctx.now);
    if (!found) {
        switch (found.error()) {
        case PairError::limited:
            return audited(too_many(req, "Too many attempts, wait a minute", "60"), "refused: pairing attempt limit",
                           ctx);
        case PairError::paused: {
            const auto resumes = store_.pairing_resumes_at();
            const auto wait_s = resumes > ctx.now ? (resumes - ctx.now + 999) / 1000 : 1;
            return audited(too_many(req, "Pairing by code is paused on this relay; scan the QR code instead",
                                    std::to_string(wait_s)),
                           "refused: pairing paused, the relay's budget of wrong codes is spent", ctx);
        }
        case PairError::not_found:
            break;
        }
        return audited(error_reply(req, http::status::not_found, "No session with this code"),
                       "refused: wrong pairing code", ctx);
    }
    const Session& s = **found;
    const auto url = config_.public_origin + std::string(remote_prefix) + s.id + "#" + store_.phone_token(s);
    auto r = reply(json_response(http::status::ok, ordered_json{{"remoteUrl", url}}, req.version()));
    r.log = "session " + short_id(s.id) + " paired phone " + std::to_string(s.pairings) + " of " +
            std::to_string(store_.limits().phones_per_code) + " for " + ctx.client;
    return r;
}

}  // namespace relay
