// The requests that the relay holds open: the companion's polls, at most one
// per session, the phone's requests that wait for a delivery, and the phone's
// fetches that wait for a newer message in their slot (how many of them a
// session keeps is bounded by the connections it may hold: ConnectionTable). A held request waits on its waiter's timer, which is cancelled
// when what it waits for happens (a command or a share message for the
// session's poll; the companion taking the awaited command for a phone's
// request; a message numbered above the one the fetch has), a newer poll of
// the session replaces it, or its client goes away; otherwise it runs out at
// the end of its hold time. Used from the server's one io_context thread only.
#pragma once

#include "logic/handler.hpp"
#include "server/transport.hpp"

#include <cstddef>
#include <cstdint>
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
        std::uint64_t awaited_seq = 0;  // a phone's request: the command it waits for
        std::uint64_t frame_after = 0;  // a fetch: the number of the message it has
    };
    enum class End { answer, superseded, abandoned };

    // Makes `poll` its session's waiting poll (an older one of the session is
    // answered now, empty), or, for a phone's request, one more waiting for
    // its command; starts its hold time. Wait on the waiter's timer, then
    // call end().
    std::shared_ptr<Waiter> start(const HeldPoll& poll, Socket& socket);
    // Why the hold ended; the socket is no longer watched.
    End end(const HeldPoll& poll, Waiter& waiter, Socket& socket);
    // A command was queued for the session: its waiting poll, if any, ends now.
    void wake(const std::string& session_id);
    // The companion took commands up to `delivery.delivered`: the phone's
    // requests waiting for any of them end now.
    void wake_watchers(const Delivery& delivery);
    // The companion put a message into a slot: the fetches waiting for it end now.
    void wake_fetches(const FrameNews& news);

    // Every held request ends now (its store went away).
    void wake_all();

    std::size_t size() const { return waiting_.size(); }
    // Phone requests held: waiting for a delivery or for a slot's message.
    std::size_t phone_requests() const { return watching_.size() + fetching_.size(); }
    void clear() {
        waiting_.clear();
        watching_.clear();
        fetching_.clear();
    }

private:
    static void watch_for_leaving(const std::shared_ptr<Waiter>& waiter, Socket& socket);

    std::unordered_map<std::string, std::shared_ptr<Waiter>> waiting_;
    std::unordered_multimap<std::string, std::shared_ptr<Waiter>> watching_;
    // By "<session> <phone>".
    std::unordered_multimap<std::string, std::shared_ptr<Waiter>> fetching_;
};

}  // namespace relay
