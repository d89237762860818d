/*
 * Holds, in process memory, the messages phones send to a session's companion and the latest frame
 * the companion sends to each phone. Calls that carry a token first have the Store check it, and a
 * refusal answers with an empty optional before kept_ is touched. Both directions share one kept_
 * entry per session, made on first write and dropped once drained or when a sweep finds the
 * session ended. total_ must equal the bytes in all slots, so any change to a slot has to adjust
 * it. Answers go through done before the call returns.
 */
#include "logic/slides.hpp"

#include <algorithm>

namespace relay {

std::string_view share_key(ShareKind kind) {
    switch (kind) {
    case ShareKind::commit: return "commit";
    case ShareKind::offer: return "offer";
    case ShareKind::sealed: return "sealed";
    }
    return "sealed";
}

void MemorySlides::share(std::string id, std::string token, ShareMessage message, std::uint64_t now,
                         Answer<std::optional<ShareResult>> done) {
    if (store_.for_phone(id, token, now) == nullptr) return done(std::optional<ShareResult>{});
    auto& inbox = kept_[id].inbox;
    if (inbox.size() >= limits_.messages_waiting) {
        return done(std::optional<ShareResult>{std::unexpected(ShareError::inbox_full)});
    }
    inbox.push_back(std::move(message));
    done(std::optional<ShareResult>{ShareResult{}});
}

void MemorySlides::take_shares(std::string id, std::string token, std::uint64_t now,
                               Answer<std::optional<std::vector<ShareMessage>>> done) {
    if (store_.for_companion(id, token, now) == nullptr) return done(std::optional<std::vector<ShareMessage>>{});
    std::vector<ShareMessage> taken;
    if (const auto it = kept_.find(id); it != kept_.end()) {
        taken.swap(it->second.inbox);
        // An entry without slots holds no counted bytes, so dropping it leaves total_ unchanged;
        // with slots it must stay, or the phones would lose their frames.
        if (it->second.slots.empty()) forget(it);
    }
    done(std::optional{std::move(taken)});
}

void MemorySlides::put_frame(std::string id, std::string token, std::string phone, std::string bytes,
                             std::uint64_t now, Answer<std::optional<FrameResult>> done) {
    if (store_.for_companion(id, token, now) == nullptr) return done(std::optional<FrameResult>{});
    const auto refuse = [&done](FrameError e) { done(std::optional<FrameResult>{std::unexpected(e)}); };
    // Checked before kept_[id] below can create an entry, so an oversized frame leaves nothing
    // behind.
    if (bytes.size() > limits_.frame_bytes) return refuse(FrameError::too_large);

    // This reference outlives the sweep below: the session was live at the same now, and erasing
    // other entries of an unordered_map does not move this one.
    auto& slots = kept_[id].slots;
    auto slot = std::find_if(slots.begin(), slots.end(), [&phone](const Slot& s) { return s.phone == phone; });
    if (slot == slots.end() && slots.size() >= limits_.phones) return refuse(FrameError::too_many_phones);
    // A replacement is charged only for the difference: with total_ at 1000, an old frame of 300
    // and a new one of 500, the sum tested is 1200. The old size is already part of total_, so the
    // unsigned subtraction cannot wrap.
    const std::uint64_t old = slot == slots.end() ? 0 : slot->frame.bytes.size();
    // A replacement is charged only the difference: with total_ at 1000, an old frame of 300 and a
    // new one of 500, the sum tested is 1200. The old size is already in total_, so the unsigned
    // subtraction cannot wrap.
    if (total_ - old + bytes.size() > limits_.frames_bytes) {
        // Ended sessions may still hold slots; counted out only now.
        sweep(now);
        if (total_ - old + bytes.size() > limits_.frames_bytes) {
            // kept_[id] may have just created this entry; left empty, it would count in size().
            if (const auto it = kept_.find(id); it->second.slots.empty() && it->second.inbox.empty()) kept_.erase(it);
            return refuse(FrameError::relay_full);
        }
    }
    if (slot == slots.end()) {
        slots.push_back(Slot{std::move(phone), Frame{}});
        // push_back may reallocate, so the iterator is taken afresh.
        slot = slots.end() - 1;
    }
    // Must come before the move below, after which the size of bytes is unspecified.
    total_ = total_ - old + bytes.size();
    slot->frame.bytes = std::move(bytes);
    ++slot->frame.n;
    done(std::optional<FrameResult>{slot->frame.n});
}

FrameLook MemorySlides::look(const Session& session, const std::string& phone, std::uint64_t after) const {
    FrameLook l{session.expires_at, std::nullopt};
    const auto it = kept_.find(session.id);
    if (it == kept_.end()) return l;
    for (const auto& slot : it->second.slots) {
        if (slot.phone == phone && slot_is_news(slot.frame.n, after)) l.frame = slot.frame;
    }
    return l;
}

void MemorySlides::fetch_frame(std::string id, std::string token, std::string phone, std::uint64_t after,
                               std::uint64_t now, Answer<std::optional<FrameLook>> done) {
    const Session* s = store_.for_phone(id, token, now);
    if (s == nullptr) return done(std::optional<FrameLook>{});
    done(std::optional{look(*s, phone, after)});
}

void MemorySlides::frame(std::string id, std::string phone, std::uint64_t after, std::uint64_t now,
                         Answer<std::optional<FrameLook>> done) {
    // No token is checked here, only that the session still lives.
    const Session* s = store_.live(id, now);
    if (s == nullptr) return done(std::optional<FrameLook>{});
    done(std::optional{look(*s, phone, after)});
}

void MemorySlides::sweep(std::uint64_t now) {
    for (auto it = kept_.begin(); it != kept_.end();) {
        // Taken first because forget() invalidates it.
        const auto next = std::next(it);
        if (store_.live(it->first, now) == nullptr) forget(it);
        it = next;
    }
}

bool MemorySlides::waiting(const std::string& id) const {
    const auto it = kept_.find(id);
    return it != kept_.end() && !it->second.inbox.empty();
}

void MemorySlides::forget(std::unordered_map<std::string, Kept>::iterator it) {
    for (const auto& slot : it->second.slots) total_ -= slot.frame.bytes.size();
    kept_.erase(it);
}

}  // namespace relay
