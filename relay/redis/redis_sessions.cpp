/*
 * Keeps sessions in Redis and turns its channel messages into events. A RedisSessions method that
 * takes a token checks it locally, then runs a script with all its arguments as text, reads the
 * reply by its shape and passes the result to `done`. Unavailable stands for trouble with Redis,
 * an empty optional for a wrong token or an unexpected shape. A new tap and a command just taken
 * also wait in replicated(). RedisHome owns the links, and open() must set events_ before any of
 * them starts.
 */
#include "redis/redis_sessions.hpp"

#include "logic/session_rules.hpp"
#include "logic/store.hpp"
#include "logic/text.hpp"
#include "redis/script_run.hpp"
#include "redis/scripts.hpp"

#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

namespace relay::redis {
namespace {

// Redis knows a loaded script by the lower-case hex SHA-1 of its text, so this has to give the
// same 40 characters.
std::string sha1_hex(std::string_view text) {
    std::array<unsigned char, SHA_DIGEST_LENGTH> d{};
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
    std::string hex;
    for (auto b : d) {
        // Two digits and the terminating zero that snprintf writes.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

using rules::client_window_ms;
using rules::code_purpose;
using rules::command_clock_skew_ms;
using rules::command_purpose;
using rules::companion_purpose;
using rules::id_bytes;
using rules::pair_budget_window_ms;
using rules::phone_recent_ms;
using rules::phones_kept;

// Pads to 16 digits, so 255 becomes 00000000000000ff. The fixed width matters because
// create_attempt() uses the first two characters as part of a key.
std::string tag_hex(std::uint64_t tag) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
    return hex;
}

// The methods below all build their session, queue and inbox names through these three helpers; a
// prefix changed here loses sight of what is already stored under the old one.
std::string session_key(std::string_view id) { return "vz:s:" + std::string(id); }
std::string queue_key(std::string_view id) { return "vz:q:" + std::string(id); }
std::string inbox_key(std::string_view id) { return "vz:i:" + std::string(id); }

// What a command's seal covers: the session, the send time and the word.
std::string command_sealed_part(std::string_view id, std::string_view sent, std::string_view action) {
    // enqueue() and opened_command() must build exactly the same bytes, or no seal matches. For id
    // ab, time 1000 and word go, the text is "ab 1000 go". With the id in it, an entry moved to
    // another session's queue no longer fits its seal.
    std::string part(id);
    part += ' ';
    part += sent;
    part += ' ';
    part += action;
    return part;
}

std::optional<Polled> polled(const RedisReply& r) {
    // A reply that is not an array of five gives an empty result, which the caller treats as no
    // such session.
    if (r.kind != RedisReply::Kind::array || r.items.size() != 5) return std::nullopt;
    Polled p;
    p.expires_at = as_u64(r.items[0]);
    // Only a string is a command; with nothing queued this item has another kind and p.command
    // stays empty.
    if (r.items[1].kind == RedisReply::Kind::string) p.command = r.items[1].text;
    p.settled_before = as_u64(r.items[2]);
    p.delivered = as_u64(r.items[3]);
    p.share = r.items[4].integer != 0;
    return p;
}

}  // namespace

MadeScript make_script(std::string_view prelude, std::string_view file) {
    std::string text(prelude.empty() ? std::string_view() : scripts::text(prelude));
    text += scripts::text(file);
    // Hashed from the joined text, prelude included, and before the text is moved away in the next
    // statement. The digest has to belong to the very bytes that Redis is given.
    auto sha = sha1_hex(text);
    return MadeScript{std::move(text), std::move(sha)};
}

// A configured pair_failures_per_hour of 0 does not mean no failures allowed: the budget is then
// worked out from the number of sessions and their lifetime.
RedisSessions::RedisSessions(Client& client, SessionKey key, StoreLimits limits, Replication replication)
    : client_(client), key_(std::move(key)), limits_(limits), replication_(replication),
      pair_budget_(limits.pair_failures_per_hour != 0 ? limits.pair_failures_per_hour
                                                      : pair_failure_budget(limits.max_sessions, limits.session_ttl_ms)) {}

bool RedisSessions::authorised(std::string_view purpose, const std::string& id, const std::string& token) const {
    // Tokens are derived, never stored: a token is checked here, before
    // Redis is asked anything, and a wrong one costs Redis nothing.
    return same_digest(digest(token), digest(key_.token(purpose, id)));
}

// Gives the number of the pairing a phone token belongs to, or nothing if it fits none. Number 0
// is a valid result, the link's own token made in create_attempt(), so callers must test the
// optional and not the number.
std::optional<std::uint32_t> RedisSessions::phone_pairing(const std::string& id, const std::string& token) const {
    return pairing_of(key_, id, token, limits_.phones_per_code);
}

std::string RedisSessions::phone_token(const std::string& id, std::uint32_t pairing) const {
    return phone_token_for(key_, id, pairing);
}

// Allows eight draws of id and code in all before giving up.
void RedisSessions::create(std::string client, std::uint64_t now, Answer<Created> done) {
    create_attempt(std::move(client), now, 8, std::move(done));
}

// Draws an id and a code and asks the script to store them under both. On a clash it calls itself
// with one attempt fewer and draws afresh, so nothing of the refused pair is reused.
void RedisSessions::create_attempt(std::string client, std::uint64_t now, int attempts_left, Answer<Created> done) {
    NewSession fresh;
    fresh.id = random_token(id_bytes);
    fresh.code = random_code();
    // Redis is sent this keyed tag and not the code itself. pair() has to derive it with the same
    // purpose and the same key to find the session again.
    const auto tag = tag_hex(key_.tag(code_purpose, fresh.code));
    // The first two hex digits of the tag choose one of 256 code keys: a tag starting with 3f goes
    // to vz:c:3f.
    scripts::CreateCall call{.live = "vz:live",
                             .client_held = "vz:h:" + client,
                             .client_made = "vz:rc:" + client,
                             .session = session_key(fresh.id),
                             .code = "vz:c:" + tag.substr(0, 2),
                             .now = number(now),
                             .session_ttl_ms = number(limits_.session_ttl_ms),
                             .first_poll_ms = number(limits_.first_poll_ms),
                             .max_sessions = number(limits_.max_sessions),
                             .sessions_per_minute = number(limits_.sessions_per_client_per_minute),
                             .open_per_client = number(limits_.open_sessions_per_client),
                             .new_id = fresh.id,
                             .code_tag = tag,
                             .client = client,
                             .max_tracked_clients = number(limits_.max_tracked_clients),
                             .unpolled_grace_ms = number(limits_.unpolled_grace_ms),
                             .client_window_ms = number(client_window_ms),
                             .idle_companion_ms = number(limits_.idle_companion_ms)};
    run(client_, scripts::create, std::move(call),
        [this, client = std::move(client), now, attempts_left, fresh = std::move(fresh),
         done = std::move(done)](Result result) mutable {
            auto r = checked(std::move(result));
            if (!r) return done(std::unexpected(r.error()));
            if (r->kind != RedisReply::Kind::array || r->items.empty()) {
                return done(std::unexpected(Unavailable{"Redis answered a session's creation oddly"}));
            }
            const auto& outcome = r->items[0].text;
            Created c;
            if (outcome == "ok" && r->items.size() == 3) {
                c.evicted = r->items[2].text;
                // Tokens are made only once the session is stored. They follow from the key and
                // the id, so Redis does not need to hold them, and any relay with the same key can
                // check them.
                fresh.companion_token = key_.token(companion_purpose, fresh.id);
                fresh.phone_token = phone_token_for(key_, fresh.id, 0);
                fresh.expires_at = as_u64(r->items[1]);
                c.session = std::move(fresh);
            } else if (outcome == "clash") {
                // An id or code in use already: rare; draw again.
                if (attempts_left > 1) return create_attempt(std::move(client), now, attempts_left - 1, std::move(done));
                // Reached when the eighth draw clashed too; the caller is told the store is full.
                c.session = std::unexpected(CreateError::store_full);
            } else if (outcome == "client_limit") {
                c.session = std::unexpected(CreateError::client_limit);
            } else if (outcome == "client_sessions") {
                c.session = std::unexpected(CreateError::client_sessions);
            } else {
                // An outcome without a branch of its own is reported as a full store, so a new
                // outcome in the script needs a branch here.
                c.session = std::unexpected(CreateError::store_full);
            }
            done(std::move(c));
        });
}

// The common path of poll(), finish_poll() and abandon_poll(). take_next says whether a command
// may come off the queue, and hold_ms above 0 says that the poll will stay open. With now 5000 and
// a hold of 25000, held_until is 30000; with no hold it is just now.
void RedisSessions::take(std::string id, bool take_next, std::uint64_t hold_ms, std::uint64_t now,
                         Answer<std::optional<Polled>> done) {
    scripts::TakeCall call{.session = session_key(id),
                           .queue = queue_key(id),
                           .inbox = inbox_key(id),
                           .now = number(now),
                           .command_max_age_ms = number(limits_.command_max_age_ms),
                           .take_next = take_next ? "1" : "0",
                           .holds = hold_ms > 0 ? "1" : "0",
                           .id = id,
                           .held_until = number(now + hold_ms)};
    run(client_, scripts::take, std::move(call),
        [this, id = std::move(id), now, done = std::move(done)](Result result) mutable {
            auto r = checked(std::move(result));
            if (!r) return done(std::unexpected(r.error()));
            auto p = polled(*r);
            // Swaps the raw queue entry for its word. An entry that does not pass the checks
            // becomes no command at all, while the rest of the poll's answer stands.
            if (p && p->command) p->command = opened_command(id, *p->command, now);
            // Waiting for replicas makes sense only when a command was really taken; an empty poll
            // answers straight away.
            if (!p || !p->command || replication_.replicas == 0) return done(std::move(p));
            // Taken off the queue: a replica learns that before the companion
            // gets it, so that a primary lost now leaves no copy for its
            // successor to hand out again. Unconfirmed, it is handed out all
            // the same: it is gone from this primary's queue, and a primary
            // whose replica is down must still serve (a failover made by hand
            // just now may then show it twice).
            replicated([p = std::move(p), done = std::move(done)](Kept, std::string) mutable { done(std::move(p)); });
        });
}

// Asks Redis how many replicas have the writes made so far and sorts the answer into kept,
// unconfirmed or lost. unconfirmed_since_ is shared by all taps and takes, so one failure starts
// the grace period for everyone and one success ends it.
void RedisSessions::replicated(std::move_only_function<void(Kept, std::string)> then) {
    // With no replicas configured, `then` runs before this call returns.
    if (replication_.replicas == 0) return then(Kept::kept, {});
    using Clock = std::chrono::steady_clock;
    // Without replicas for a while, the question is asked without waiting
    // (1 ms), only to notice one is back.
    const bool alone = unconfirmed_since_ && Clock::now() - *unconfirmed_since_ >= replication_.grace;
    // With the default 100 ms wait and 2000 ms grace, a write 1900 ms after the first failure
    // still waits up to 100 ms, and one at 2000 ms only 1 ms. It must not be 0, which WAIT takes
    // as no limit.
    const auto wait = alone ? std::uint64_t{1} : static_cast<std::uint64_t>(replication_.wait.count());
    // WAIT covers the writes of its own connection, so it has to go through the same client that
    // ran the script. The configured wait must stay below the link's reply timeout, or the
    // watchdog would take a patient WAIT for a dead server.
    client_.command({"WAIT", number(replication_.replicas), number(wait)}, [this, then = std::move(then)](Result r) mutable {
        auto reply = checked(std::move(r));
        // No answer at all, so nothing is known about the replicas and unconfirmed_since_ stays as
        // it was.
        if (!reply) return then(Kept::lost, std::move(reply.error().why));
        if (reply->integer >= static_cast<long long>(replication_.replicas)) {
            // Noted only when the state changes, so an outage gives one line at its start and one
            // at its end, however many taps fall into it.
            if (unconfirmed_since_ && note_) note_("Redis replicas confirm writes again");
            unconfirmed_since_.reset();
            return then(Kept::kept, {});
        }
        const auto now = Clock::now();
        // The first failure fixes the start of the outage. Later ones must not move it, or the
        // grace period would never run out.
        if (!unconfirmed_since_) {
            unconfirmed_since_ = now;
            if (note_) {
                note_("Redis replicas did not confirm a write within " + std::to_string(replication_.wait.count()) +
                      " ms (" + std::to_string(reply->integer) + " of " + std::to_string(replication_.replicas) +
                      "); taps are refused for " + std::to_string(replication_.grace.count()) +
                      " ms, then acknowledged by the primary alone until replicas confirm again");
            }
        }
        // With a grace of 2000 ms, the failure that starts the outage counts as unconfirmed, and
        // one 2100 ms after it as kept, on the primary's word alone.
        then(now - *unconfirmed_since_ >= replication_.grace ? Kept::kept : Kept::unconfirmed, {});
    });
}

// Returns the word of a queue entry if the entry is whole, sealed by this key for this session, a
// known action and not dated too far ahead; otherwise nothing. It leaves the queue alone, since
// the script has already removed the entry.
std::optional<std::string> RedisSessions::opened_command(const std::string& id, std::string_view entry,
                                                         std::uint64_t now) const {
    // "<sent> <word> <seal>", as enqueue() had it queued.
    const auto first = entry.find(' ');
    // A missing first space is passed on as npos, so the one test below covers both.
    const auto second = first == std::string_view::npos ? first : entry.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto sent = entry.substr(0, first);
    const auto action = entry.substr(first + 1, second - first - 1);
    // Takes everything after the second space, so neither the time nor the word may contain a
    // space.
    const auto seal = entry.substr(second + 1);
    const auto expected = key_.token(command_purpose, command_sealed_part(id, sent, action));
    if (!same_digest(digest(seal), digest(expected))) return std::nullopt;
    // Checked even though the seal fits, so a word this relay does not know is not handed to the
    // companion.
    if (!is_action(action)) return std::nullopt;
    // The age limit is the script's; a send time ahead of every relay's clock
    // would escape it.
    std::uint64_t sent_at = 0;
    // The whole text must be a number: with 12x the parse stops before the end, and the entry is
    // refused.
    const auto parsed = std::from_chars(sent.data(), sent.data() + sent.size(), sent_at);
    if (parsed.ec != std::errc() || parsed.ptr != sent.data() + sent.size()) return std::nullopt;
    // A little ahead is accepted, because the tap may have been stamped by another relay whose
    // clock runs faster.
    if (sent_at > now + command_clock_skew_ms) return std::nullopt;
    return std::string(action);
}

void RedisSessions::poll(std::string id, std::string token, std::uint64_t now, std::uint64_t hold_ms,
                         Answer<std::optional<Polled>> done) {
    // A wrong token gets the same empty answer as a session that is not there. `done` then runs
    // before poll() returns, so callers must be ready for that.
    if (!authorised(companion_purpose, id, token)) return done(std::optional<Polled>{});
    take(std::move(id), true, hold_ms, now, std::move(done));
}

// Looks once more without holding. No token is checked here, so it is only for an id whose poll()
// was let in.
void RedisSessions::finish_poll(std::string id, bool take_next, std::uint64_t now, Answer<std::optional<Polled>> done) {
    take(std::move(id), take_next, 0, now, std::move(done));
}

void RedisSessions::abandon_poll(std::string id, std::uint64_t now) {
    // Runs the script with neither a take nor a hold, so no command is removed for a companion
    // that has gone. Nobody waits for the outcome, and a failure is dropped.
    take(std::move(id), false, 0, now, [](std::expected<std::optional<Polled>, Unavailable>) {});
}

void RedisSessions::enqueue(std::string id, std::string token, std::string action, std::uint64_t now,
                            Answer<std::optional<Queued>> done) {
    // The number is sent along to the script, so the tap can be tied to the phone that made it.
    const auto pairing = phone_pairing(id, token);
    if (!pairing) return done(std::optional<Queued>{});
    // Queued as word and seal; the send time ends up in front of them, as opened_command() reads
    // it. The seal covers that time, so the script must be given the same `now` that is sealed
    // here.
    auto sealed = action + ' ' + key_.token(command_purpose, command_sealed_part(id, number(now), action));
    scripts::EnqueueCall call{.session = session_key(id),
                              .queue = queue_key(id),
                              .now = number(now),
                              .action = std::move(sealed),
                              .queue_length = number(limits_.queue_length),
                              .id = id,
                              .pairing = number(*pairing)};
    run(client_, scripts::enqueue, std::move(call), [this, done = std::move(done)](Result result) mutable {
        auto r = checked(std::move(result));
        if (!r) return done(std::unexpected(r.error()));
        // Another shape means there is no session to queue for. The caller gets the same empty
        // answer as for a wrong token.
        if (r->kind != RedisReply::Kind::array || r->items.size() != 2) return done(std::optional<Queued>{});
        Queued q;
        q.expires_at = as_u64(r->items[1]);
        // A number below zero in place of the sequence number says the queue is full. Nothing was
        // written, so the replicas are not asked.
        if (r->items[0].integer < 0) {
            q.seq = std::unexpected(EnqueueError::queue_full);
            return done(std::optional{std::move(q)});
        }
        q.seq = as_u64(r->items[0]);
        // Acknowledged once a replica has it too. Unconfirmed, or with the
        // connection lost before that, it is a failure: the phone is not
        // told "stored" for a tap that may be only on a primary that just
        // went away or is about to be demoted.
        replicated([q = std::move(q), done = std::move(done)](Kept kept, std::string why) mutable {
            if (kept == Kept::lost) return done(std::unexpected(Unavailable{std::move(why)}));
            if (kept == Kept::unconfirmed) return done(std::unexpected(Unavailable{"no Redis replica confirmed the tap"}));
            done(std::optional{std::move(q)});
        });
    });
}

void RedisSessions::read_state(std::string id, std::string phone, std::uint32_t pairing, std::uint64_t now,
                               Answer<std::optional<SessionState>> done) {
    // The page's id is kept only as a hash, like the relay's memory keeps it.
    std::string phone_hash;
    // An empty id stays empty and is not turned into the hash of an empty text, which would look
    // like one more phone.
    if (!phone.empty()) {
        const auto d = digest(phone);
        // Nine bytes make exactly 12 base64url characters, with no padding.
        phone_hash = base64url(d.data(), 9);
    }
    scripts::StatusCall call{.session = session_key(id),
                             .now = number(now),
                             .phone = std::move(phone_hash),
                             .phone_recent_ms = number(phone_recent_ms),
                             .phones_kept = number(phones_kept),
                             .pairing = number(pairing)};
    run(client_, scripts::status, std::move(call),
        [id = std::move(id), done = std::move(done)](Result result) mutable {
            auto r = checked(std::move(result));
            if (!r) return done(std::unexpected(r.error()));
            if (r->kind != RedisReply::Kind::array || r->items.size() != 6) return done(std::optional<SessionState>{});
            SessionState s;
            s.id = std::move(id);
            s.expires_at = as_u64(r->items[0]);
            s.queued = as_u64(r->items[1]);
            s.delivered = as_u64(r->items[2]);
            s.dropped = as_u64(r->items[3]);
            // A negative time means the companion has not been seen yet, so companion_seen_at
            // stays unset and is not read as a huge unsigned number.
            if (r->items[4].integer >= 0) s.companion_seen_at = as_u64(r->items[4]);
            s.phones = static_cast<std::size_t>(as_u64(r->items[5]));
            done(std::optional{std::move(s)});
        });
}

void RedisSessions::status(std::string id, std::string token, std::string phone, std::uint64_t now,
                           Answer<std::optional<SessionState>> done) {
    const auto pairing = phone_pairing(id, token);
    if (!pairing) return done(std::optional<SessionState>{});
    // A phone the code paired counts by its token; the remote link's pages,
    // which share one, by the ids they give themselves.
    if (*pairing != 0) phone.clear();
    // Here either the pairing number is above 0 or the phone's own id may be set, not both, so one
    // phone is not counted twice.
    read_state(std::move(id), std::move(phone), *pairing, now, std::move(done));
}

void RedisSessions::state(std::string id, std::uint64_t now, Answer<std::optional<SessionState>> done) {
    // Reads without a token and names no phone, so access has to be decided by the caller.
    read_state(std::move(id), {}, 0, now, std::move(done));
}

void RedisSessions::pair(std::string typed, std::string client, std::uint64_t now, Answer<Paired> done) {
    // Brings the typed text into the form that create_attempt() tagged; without this step a
    // differently typed code would give another tag.
    const auto code = normalise_code(typed);
    // A code that cannot be one is still counted as a wrong one.
    const std::string tag = code.size() == code_length ? tag_hex(key_.tag(code_purpose, code)) : std::string();
    // The budget key has no client in it, so wrong codes from everyone draw on one budget, while
    // the vz:rp: key counts those of a single client.
    scripts::PairCall call{.budget = "vz:pb",
                           .client_failed = "vz:rp:" + client,
                           .now = number(now),
                           .code_tag = tag,
                           .failures_budget = number(pair_budget_),
                           .failures_per_minute = number(limits_.pair_failures_per_client_per_minute),
                           .phones_per_code = number(limits_.phones_per_code),
                           .client = client,
                           .max_tracked_clients = number(limits_.max_tracked_clients),
                           .client_window_ms = number(client_window_ms),
                           .budget_window_ms = number(pair_budget_window_ms)};
    run(client_, scripts::pair, std::move(call),
        [now, done = std::move(done)](Result result) mutable {
            auto r = checked(std::move(result));
            if (!r) return done(std::unexpected(r.error()));
            if (r->kind != RedisReply::Kind::array || r->items.empty()) {
                return done(std::unexpected(Unavailable{"Redis answered a pairing oddly"}));
            }
            Paired p;
            const auto& outcome = r->items[0].text;
            if (outcome == "ok" && r->items.size() == 3) {
                p.session_id = r->items[1].text;
                // This number goes into phone_token() to make the token of the phone just paired.
                p.pairings = static_cast<std::uint32_t>(as_u64(r->items[2]));
            } else if (outcome == "paused") {
                p.session_id = std::unexpected(PairError::paused);
                // If the script gives no time left, or none above zero, one second is assumed, so
                // the resume time lies after now. With now 50000, 3000 left gives 53000, and 0
                // left gives 51000.
                const auto left = r->items.size() > 1 && r->items[1].integer > 0 ? as_u64(r->items[1]) : 1000;
                p.pairing_resumes_at = now + left;
            } else if (outcome == "limited") {
                p.session_id = std::unexpected(PairError::limited);
            } else {
                // Any other outcome, a code nobody holds included, is told to the caller as not
                // found.
                p.session_id = std::unexpected(PairError::not_found);
            }
            done(std::move(p));
        });
}

// Commands and events need separate links, because a subscribed connection takes no other command.
// With sentinels, the address's host serves as the name of the primary. sessions_ copies the key
// and slides_ then moves it, and both refer to *commands_, so the members must stay declared in
// that order.
RedisHome::RedisHome(net::io_context& io, const Address& address, SessionKey key, StoreLimits limits,
                     SlideLimits slide_limits, LinkOptions link, Replication replication)
    : io_(io),
      commands_(std::make_unique<Client>(io, address, link)),
      listener_(std::make_unique<Subscriber>(
          io, address,
          std::vector<std::string>{std::string(wake_channel), std::string(delivered_channel), std::string(frame_channel)},
          link)),
      switches_(address.sentinels.empty()
                    ? nullptr
                    : std::make_unique<Subscriber>(io, address, std::vector<std::string>{"+switch-master"}, link,
                                                   LinkTo::sentinels)),
      primary_name_(address.host),
      sessions_(*commands_, key, limits, replication),
      slides_(*commands_, std::move(key), slide_limits, limits.phones_per_code) {}

// Starts the links and runs the io_context on the calling thread until both main ones are up, one
// has failed or the limit has passed. It must not be called while another thread runs that
// io_context.
std::expected<void, std::string> RedisHome::open(SessionEvents& events, std::chrono::milliseconds limit) {
    events_ = &events;
    sessions_.on_note([this](const std::string& line) { events_->note(line); });
    // Shared with the handlers, which outlive this call: until both
    // connections are up (or one failed), they report here, then as events.
    struct Opening {
        bool commands = false;
        bool events = false;
        std::optional<std::string> failed;
        // One failure ends the wait even if the other link is still trying.
        bool done() const { return failed || (commands && events); }
    };
    const auto opening = std::make_shared<Opening>();
    // Builds the state handler for one link; the member pointer picks the flag that belongs to it.
    const auto report = [this, opening](bool Opening::*flag, const char* what) {
        return [this, opening, flag, what](bool up, const std::string& why) {
            // A link's first report is taken as part of opening and is not sent on as an event. If
            // the command link comes up, its flag is set; when it goes down later, that report
            // goes to state_changed().
            if (!((*opening).*flag) && !opening->failed) {
                if (up) (*opening).*flag = true;
                else opening->failed = why;
                return;
            }
            state_changed(what, up, why);
        };
    };
    // "<name> <old host> <old port> <new host> <new port>": both connections
    // go to the new primary now rather than when the old one is missed.
    if (switches_) {
        // The state of the sentinel link is ignored and open() does not wait for it: it only
        // speeds up a switch, which the other links would also find by reconnecting.
        switches_->start([](bool, const std::string&) {}, [this](std::string, std::string payload) {
            // Sentinels announce every primary they watch. The space keeps the name main from
            // matching main2.
            if (!payload.starts_with(primary_name_ + ' ')) return;
            // Read from the end: in "main a 6379 b 6380" the last space is before 6380 and the one
            // before it stands ahead of b, which gives host b and port 6380.
            const auto port_at = payload.rfind(' ');
            const auto host_at = payload.rfind(' ', port_at - 1);
            const auto port = parse_port(std::string_view(payload).substr(port_at + 1));
            // Catches announcements that are too short: in "main b 6380" the space before b is the
            // one right after the name, so there is no old address and the line is dropped.
            if (host_at == std::string::npos || host_at <= primary_name_.size() || !port) return;
            const Endpoint primary{payload.substr(host_at + 1, port_at - host_at - 1), *port};
            const std::string why = "the sentinels made a new primary, " + primary.where();
            commands_->move_to(primary, why);
            listener_->move_to(primary, why);
        });
    }
    commands_->start(report(&Opening::commands, "Redis (commands)"));
    listener_->start(report(&Opening::events, "Redis (events)"),
                     [this](std::string channel, std::string payload) { message(channel, payload); });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!opening->done() && std::chrono::steady_clock::now() < deadline) {
        // Short slices, so the deadline is looked at again even when no handler has anything to
        // do.
        io_.run_one_for(std::chrono::milliseconds(50));
    }
    // An io_context that ran out of work counts as stopped, and a later run() would return at once
    // without this.
    io_.restart();
    if (opening->failed) return std::unexpected(*opening->failed);
    if (!opening->done()) return std::unexpected("no answer from Redis within " + std::to_string(limit.count()) + " ms");
    return {};
}

// The sentinel link goes first because its handler uses the other two. sessions_ and slides_ still
// refer to the client destroyed here, so they must not be used after this.
void RedisHome::close() {
    switches_.reset();
    listener_.reset();
    commands_.reset();
}

// Passes the change on, and when the command link is lost also renews the listening one. The link
// is recognised by the label that open() gives it, so the two texts have to be changed together.
void RedisHome::state_changed(const char* what, bool up, const std::string& why) {
    events_->link(what, up, why);
    // A stalled Redis shows on the command connection only; the listening
    // one is made again too.
    if (!up && listener_ && what == std::string_view("Redis (commands)")) listener_->reconnect(why);
}

// "<id>" on the wake channel; "<id> <delivered>" on the delivered one;
// "<id> <phone> <n>" on the frame one.
void RedisHome::message(const std::string& channel, const std::string& payload) {
    // Reads the payload by its spaces and drops one that does not fit, without a report.
    if (channel == wake_channel) {
        events_->wake(payload);
    } else if (channel == delivered_channel) {
        // "abc 7" gives session abc and 7 delivered. Zero is a valid count here.
        const auto space = payload.rfind(' ');
        if (space == std::string::npos) return;
        const auto delivered = parse_number<std::uint64_t>(std::string_view(payload).substr(space + 1), 0, UINT64_MAX);
        if (!delivered) return;
        events_->delivered(payload.substr(0, space), *delivered);
    } else if (channel == frame_channel) {
        // "abc p1 3" gives session abc, phone p1 and number 3: the phone is what lies between the
        // first and the last space.
        const auto first = payload.find(' ');
        const auto last = payload.rfind(' ');
        // With a single space both searches find the same place, so the phone or the number is
        // missing.
        if (first == std::string::npos || last == first) return;
        // Numbers start at 1 here, so a 0 is dropped like any malformed text.
        const auto n = parse_number<std::uint64_t>(std::string_view(payload).substr(last + 1), 1, UINT64_MAX);
        if (!n) return;
        events_->frame(payload.substr(0, first), payload.substr(first + 1, last - first - 1), *n);
    }
}

}  // namespace relay::redis
