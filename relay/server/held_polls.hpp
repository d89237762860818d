// The polls that the relay holds open, at most one per session. A held poll
// waits on its waiter's timer, which is cancelled when a command arrives for
// its session, a newer poll of the session replaces it, or its client goes
// away; otherwise it runs out at the end of the hold time. Used from the
// server's one io_context thread only.
#pragma once

#include "handler.hpp"
#include "transport.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace relay {

class HeldPolls {
public:
    struct Waiter {
        explicit Waiter(const Executor& executor) : timer(executor) {}
        Timer timer;
        bool superseded = false;
        bool abandoned = false;
        bool ended = false;  // the hold is over; its connection may be gone
    };
    enum class End { answer, superseded, abandoned };

    // Makes `poll` its session's waiting poll (an older one of the session is
    // answered now, empty) and starts its hold time. Wait on the waiter's
    // timer, then call end().
    std::shared_ptr<Waiter> start(const HeldPoll& poll, Socket& socket);
    // Why the hold ended; the socket is no longer watched.
    End end(const HeldPoll& poll, Waiter& waiter, Socket& socket);
    // A command was queued for the session: its waiting poll, if any, ends now.
    void wake(const std::string& session_id);

    std::size_t size() const { return waiting_.size(); }
    void clear() { waiting_.clear(); }

private:
    static void watch_for_leaving(const std::shared_ptr<Waiter>& waiter, Socket& socket);

    std::unordered_map<std::string, std::shared_ptr<Waiter>> waiting_;
};

}  // namespace relay
