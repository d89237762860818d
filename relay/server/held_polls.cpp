#include "server/held_polls.hpp"

#include "logic/slides.hpp"

#include <chrono>

namespace relay {

using boost::system::error_code;

namespace {

std::string slot_key(const std::string& session_id, const std::string& phone) { return session_id + ' ' + phone; }

void forget(std::unordered_multimap<std::string, std::shared_ptr<HeldPolls::Waiter>>& held, const std::string& key,
            const HeldPolls::Waiter& waiter) {
    const auto [first, last] = held.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second.get() == &waiter) {
            held.erase(it);
            return;
        }
    }
}

}  // namespace

std::shared_ptr<HeldPolls::Waiter> HeldPolls::start(const HeldPoll& poll, Socket& socket) {
    auto waiter = std::make_shared<Waiter>(socket.get_executor());
    waiter->timer.expires_after(std::chrono::milliseconds(poll.wait_ms));
    // A client that asked for nothing more is closing the connection (or
    // broke it): a poll stops waiting, so that no command is handed to a poll
    // nobody will read; a phone's request stops, so that it holds nothing.
    watch_for_leaving(waiter, socket);
    if (poll.frame) {
        waiter->frame_after = poll.frame_after;
        fetching_.emplace(slot_key(poll.session_id, poll.phone), waiter);
        return waiter;
    }
    if (poll.awaited_seq != 0) {
        waiter->awaited_seq = poll.awaited_seq;
        watching_.emplace(poll.session_id, waiter);
        return waiter;
    }
    auto& slot = waiting_[poll.session_id];
    if (slot) {
        slot->superseded = true;
        slot->timer.cancel();
    }
    slot = waiter;
    return waiter;
}

HeldPolls::End HeldPolls::end(const HeldPoll& poll, Waiter& waiter, Socket& socket) {
    waiter.ended = true;
    error_code ec;
    socket.cancel(ec);
    if (poll.frame) {
        forget(fetching_, slot_key(poll.session_id, poll.phone), waiter);
    } else if (poll.awaited_seq != 0) {
        forget(watching_, poll.session_id, waiter);
    } else if (const auto it = waiting_.find(poll.session_id); it != waiting_.end() && it->second.get() == &waiter) {
        waiting_.erase(it);
    }
    if (waiter.abandoned) return End::abandoned;
    return waiter.superseded ? End::superseded : End::answer;
}

void HeldPolls::wake(const std::string& session_id) {
    if (const auto it = waiting_.find(session_id); it != waiting_.end()) it->second->timer.cancel();
}

void HeldPolls::wake_watchers(const Delivery& delivery) {
    const auto [first, last] = watching_.equal_range(delivery.session_id);
    for (auto it = first; it != last; ++it) {
        if (it->second->awaited_seq <= delivery.delivered) it->second->timer.cancel();
    }
}

void HeldPolls::wake_fetches(const FrameNews& news) {
    const auto [first, last] = fetching_.equal_range(slot_key(news.session_id, news.phone));
    for (auto it = first; it != last; ++it) {
        if (slot_is_news(news.n, it->second->frame_after)) it->second->timer.cancel();
    }
}

void HeldPolls::wake_all() {
    for (auto& [id, waiter] : waiting_) waiter->timer.cancel();
    for (auto& [id, waiter] : watching_) waiter->timer.cancel();
    for (auto& [id, waiter] : fetching_) waiter->timer.cancel();
}

// Notes when the client of a held poll sends anything or closes the
// connection. Readiness can be stale (a request read before the poll
// reported it), so the socket is looked at before the poll is given up.
void HeldPolls::watch_for_leaving(const std::shared_ptr<Waiter>& waiter, Socket& socket) {
    socket.async_wait(Socket::wait_read, [waiter, &socket](const error_code& ec) {
        if (ec == boost::asio::error::operation_aborted || waiter->ended) return;
        if (!ec) {
            char byte = 0;
            error_code peek;
            socket.receive(boost::asio::buffer(&byte, 1), Socket::message_peek, peek);
            if (peek == boost::asio::error::would_block || peek == boost::asio::error::try_again) {
                watch_for_leaving(waiter, socket);
                return;
            }
        }
        waiter->abandoned = true;
        waiter->timer.cancel();
    });
}

}  // namespace relay
