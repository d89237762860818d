// What the request handler asks of the sessions, one step per request, and
// two places that answer: the relay's own memory (Store, with its journal)
// and a store shared by several relays (Redis, in relay/redis/). Each step
// is one atomic operation on one session, so that relays sharing a store
// never see half of another's work.
//
// Every step answers through a completion. The memory store calls it before
// returning; a shared store calls it later, on the same thread. A step that
// could not reach its store answers Unavailable, and then nothing is to be
// reported as done: it may or may not have happened.
#pragma once

#include "logic/answer.hpp"
#include "logic/slides.hpp"
#include "logic/store.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace relay {


// A session as a request sees it.
struct SessionState {
    std::string id;
    std::uint64_t expires_at = 0;
    std::uint64_t queued = 0;     // the last command's number
    std::uint64_t delivered = 0;  // every command up to this one is settled
    std::uint64_t dropped = 0;    // the last command dropped for its age; 0: none
    // The companion's last poll; the present while one is waiting.
    std::optional<std::uint64_t> companion_seen_at;
    std::size_t phones = 0;  // phones on the session (see Store::phones())
};

struct Created {
    std::expected<NewSession, CreateError> session;
    std::string evicted;  // a session ended to make room; empty: none
};

// A companion's poll: nothing when the session or the token is wrong.
struct Polled {
    std::uint64_t expires_at = 0;
    std::optional<std::string> command;  // the next command, handed out once
    std::uint64_t settled_before = 0;    // `delivered` before this poll
    std::uint64_t delivered = 0;         // and after it
    bool share = false;                  // phone pages' messages wait in the session's share inbox
};

struct Queued {
    std::expected<std::uint64_t, EnqueueError> seq;
    std::uint64_t expires_at = 0;
};

struct Paired {
    std::expected<std::string, PairError> session_id;
    std::uint32_t pairings = 0;        // phones paired with the code, this one included
    std::uint64_t pairing_resumes_at = 0;  // with PairError::paused
};

class Sessions {
public:
    virtual ~Sessions() = default;

    virtual const StoreLimits& limits() const = 0;

    // `client` is the creator's client key (see client_key()).
    virtual void create(std::string client, std::uint64_t now, Answer<Created> done) = 0;
    // The companion's poll: notes it seen and takes the oldest command that
    // is not too old (older ones are dropped). `hold_ms`: when nothing is
    // taken, the poll will wait this long, and the companion counts as present while it does.
    virtual void poll(std::string id, std::string token, std::uint64_t now, std::uint64_t hold_ms,
                      Answer<std::optional<Polled>> done) = 0;
    // A held poll ends: the companion is seen, and unless `take` is false the
    // next command is taken. Nothing when the session has ended meanwhile.
    virtual void finish_poll(std::string id, bool take, std::uint64_t now, Answer<std::optional<Polled>> done) = 0;
    // A held poll whose client went away.
    virtual void abandon_poll(std::string id, std::uint64_t now) = 0;
    // A phone's command: nothing when the session or the token is wrong.
    virtual void enqueue(std::string id, std::string token, std::string action, std::uint64_t now,
                         Answer<std::optional<Queued>> done) = 0;
    // A phone's status request; `phone` (may be empty) names the asking page.
    // A phone token that the code handed out counts as that phone's, the
    // remote link's pages count by their names.
    virtual void status(std::string id, std::string token, std::string phone, std::uint64_t now,
                        Answer<std::optional<SessionState>> done) = 0;
    // A live session by id, for a request that is already authorised and waited.
    virtual void state(std::string id, std::uint64_t now, Answer<std::optional<SessionState>> done) = 0;
    // Pairing by code: the session and the phone token it hands out.
    virtual void pair(std::string typed, std::string client, std::uint64_t now, Answer<Paired> done) = 0;

    // The token of pairing `pairing` of session `id` (see phone_token_for()).
    virtual std::string phone_token(const std::string& id, std::uint32_t pairing) const = 0;
    // Sessions ended since the last sweep (for the log); a shared store ends
    // them by itself and reports none.
    virtual std::vector<std::string> sweep(std::uint64_t now) = 0;
};

// The relay's own memory: Store behind the steps above, answering at once.
class MemorySessions final : public Sessions {
public:
    // `slides`, when given, tells a poll whether phone pages' messages wait.
    explicit MemorySessions(Store& store, const MemorySlides* slides = nullptr) : store_(store), slides_(slides) {}

    const StoreLimits& limits() const override { return store_.limits(); }
    void create(std::string client, std::uint64_t now, Answer<Created> done) override;
    void poll(std::string id, std::string token, std::uint64_t now, std::uint64_t hold_ms,
              Answer<std::optional<Polled>> done) override;
    void finish_poll(std::string id, bool take, std::uint64_t now, Answer<std::optional<Polled>> done) override;
    void abandon_poll(std::string id, std::uint64_t now) override;
    void enqueue(std::string id, std::string token, std::string action, std::uint64_t now,
                 Answer<std::optional<Queued>> done) override;
    void status(std::string id, std::string token, std::string phone, std::uint64_t now,
                Answer<std::optional<SessionState>> done) override;
    void state(std::string id, std::uint64_t now, Answer<std::optional<SessionState>> done) override;
    void pair(std::string typed, std::string client, std::uint64_t now, Answer<Paired> done) override;
    std::string phone_token(const std::string& id, std::uint32_t pairing) const override;
    std::vector<std::string> sweep(std::uint64_t now) override { return store_.sweep(now); }

    Store& store() { return store_; }

private:
    Store& store_;
    const MemorySlides* slides_;
};

// What sessions kept outside this relay report as it happens, on the
// thread that serves requests: another relay queued a command for a
// session, or settled commands up to a number; a link to the store (`what`,
// as the log names it) went down or came back.
class SessionEvents {
public:
    virtual void wake(const std::string& session_id) = 0;
    virtual void delivered(const std::string& session_id, std::uint64_t delivered) = 0;
    // The companion put message `n` into the slot of page `phone`.
    virtual void frame(const std::string& session_id, const std::string& phone, std::uint64_t n) = 0;
    virtual void link(std::string_view what, bool up, const std::string& why) = 0;
    // Something the store's operator should know that changes no request's
    // answer by itself, for the log.
    virtual void note(std::string_view line) = 0;

protected:
    ~SessionEvents() = default;
};

// Where the sessions are kept, with whatever it holds open for them.
class SessionHome {
public:
    virtual ~SessionHome() = default;
    virtual Sessions& sessions() = 0;
    virtual Slides& slides() = 0;
    // Connects the store, waiting until it answers or `limit` has passed,
    // and reports to `events` from then on (which must outlive this).
    // Nothing to do for the relay's own memory.
    virtual std::expected<void, std::string> open(SessionEvents& events, std::chrono::milliseconds limit) = 0;
    // Closes those connections, before the loop they run on ends.
    virtual void close() {}
};

// The relay's own memory (and its state folder).
class MemoryHome final : public SessionHome {
public:
    MemoryHome(const StoreLimits& limits, const std::filesystem::path& state_dir, const SlideLimits& slide_limits = {})
        : store_(limits, state_dir), slides_(store_, slide_limits), sessions_(store_, &slides_) {}
    Sessions& sessions() override { return sessions_; }
    Slides& slides() override { return slides_; }
    std::expected<void, std::string> open(SessionEvents&, std::chrono::milliseconds) override { return {}; }
    const Store& store() const { return store_; }

private:
    Store store_;
    MemorySlides slides_;
    MemorySessions sessions_;
};

}  // namespace relay
