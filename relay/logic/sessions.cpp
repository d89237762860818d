/*
 * Answers the session steps from the in-process Store: a step finds its session by id, with or
 * without a token, works on it in place and calls `done` before it returns. An empty optional in
 * an answer means that the lookup failed. poll() and finish_poll() share take(), and together with
 * abandon_poll() they keep `polls_waiting`, which state_of() reads to report the companion as
 * present. A poll that poll() counted as waiting has to be followed by one finish_poll() or
 * abandon_poll(), or the companion would go on looking present.
 */
#include "logic/sessions.hpp"

namespace relay {
namespace {

SessionState state_of(const Store& store, const Session& s, std::uint64_t now) {
    // A poll waiting right now is as good as one that just arrived.
    const auto seen = s.polls_waiting > 0 ? std::optional{now} : s.companion_seen_at;
    // Filled by position, so the order has to follow SessionState's members; several are
    // std::uint64_t, and swapping two of those would still compile.
    return {s.id, s.expires_at, s.queued, s.delivered, s.dropped, seen, store.phones(s, now)};
}

Polled take(Store& store, const MemorySlides* slides, Session& s, bool take_next, std::uint64_t now) {
    s.companion_seen_at = now;
    Polled p;
    p.share = slides != nullptr && slides->waiting(s.id);
    p.expires_at = s.expires_at;
    // Read before store.take(), which may move `delivered`: if it goes from 4 to 5, the caller
    // gets 4 here and 5 below. Without a take both are equal.
    p.settled_before = s.delivered;
    if (take_next) p.command = store.take(s, now);
    p.delivered = s.delivered;
    return p;
}

}  // namespace

void MemorySessions::create(std::string client, std::uint64_t now, Answer<Created> done) {
    Created c;
    c.session = store_.create(client, now, &c.evicted);
    done(std::move(c));
}

void MemorySessions::poll(std::string id, std::string token, std::uint64_t now, std::uint64_t hold_ms,
                          Answer<std::optional<Polled>> done) {
    Session* s = store_.for_companion(id, token, now);
    if (s == nullptr) return done(std::optional<Polled>{});
    auto p = take(store_, slides_, *s, true, now);
    // Counted only when there is nothing to bring back and the poll may wait; a command or a
    // waiting share is answered at once.
    if (!p.command && !p.share && hold_ms > 0) ++s->polls_waiting;
    done(std::optional{std::move(p)});
}

void MemorySessions::finish_poll(std::string id, bool take_next, std::uint64_t now,
                                 Answer<std::optional<Polled>> done) {
    // Looked up by id alone: poll() checked the token before the poll was held.
    Session* s = store_.live(id, now);
    if (s == nullptr) return done(std::optional<Polled>{});
    if (s->polls_waiting > 0) --s->polls_waiting;
    done(std::optional{take(store_, slides_, *s, take_next, now)});
}

void MemorySessions::abandon_poll(std::string id, std::uint64_t now) {
    if (Session* s = store_.live(id, now); s != nullptr && s->polls_waiting > 0) --s->polls_waiting;
}

void MemorySessions::enqueue(std::string id, std::string token, std::string action, std::uint64_t now,
                             Answer<std::optional<Queued>> done) {
    std::uint32_t pairing = 0;
    Session* s = store_.for_phone(id, token, now, &pairing);
    if (s == nullptr) return done(std::optional<Queued>{});
    store_.pairing_used(*s, pairing);
    // The outer optional says only that the token was accepted; a refused command still arrives as
    // a Queued, with the EnqueueError in `seq`.
    done(std::optional{Queued{store_.enqueue(*s, std::move(action), now), s->expires_at}});
}

void MemorySessions::status(std::string id, std::string token, std::string phone, std::uint64_t now,
                            Answer<std::optional<SessionState>> done) {
    std::uint32_t pairing = 0;
    Session* s = store_.for_phone(id, token, now, &pairing);
    if (s == nullptr) return done(std::optional<SessionState>{});
    // A phone the code paired counts by its token; the remote link's pages,
    // which share one, by the ids they give themselves.
    if (pairing != 0) store_.pairing_used(*s, pairing);
    else if (!phone.empty()) store_.phone_seen(*s, phone, now);
    done(std::optional{state_of(store_, *s, now)});
}

void MemorySessions::state(std::string id, std::uint64_t now, Answer<std::optional<SessionState>> done) {
    Session* s = store_.live(id, now);
    if (s == nullptr) return done(std::optional<SessionState>{});
    done(std::optional{state_of(store_, *s, now)});
}

void MemorySessions::pair(std::string typed, std::string client, std::uint64_t now, Answer<Paired> done) {
    const auto found = store_.pair(typed, client, now);
    Paired p;
    if (!found) {
        p.session_id = std::unexpected(found.error());
        p.pairing_resumes_at = store_.pairing_resumes_at();
    } else {
        p.session_id = (*found)->id;
        p.pairings = (*found)->pairings;
    }
    done(std::move(p));
}

std::string MemorySessions::phone_token(const std::string& id, std::uint32_t pairing) const {
    // No lookup: a blank session carries the id to the store, so anything but the id is at its
    // default there.
    Session s;
    s.id = id;
    return store_.phone_token(s, pairing);
}

}  // namespace relay
