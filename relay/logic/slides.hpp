// What the relay keeps for a session that shows its slide on the phone: the
// share inbox (short messages from phone pages to the companion, taken all
// at once) and the frame slots (the latest message from the companion to
// each phone page, replaced by the next). The relay reads none of it: the
// two ends seal what they send. Like Sessions, each step is one atomic
// operation answering through a completion, kept in this relay's memory
// (MemorySlides) or in Redis (relay/redis/); what a session keeps here ends
// with it. A session that never shares has neither.
#pragma once

#include "logic/answer.hpp"
#include "logic/store.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

struct SlideLimits {
    std::size_t messages_waiting = 8;   // in one session's inbox
    std::size_t phones = 4;             // frame slots of one session
    std::size_t frame_bytes = 131072;   // one slot's message
    std::uint64_t frames_bytes = 67108864;  // every slot on the relay together
};

// The largest share message: base64url characters.
inline constexpr std::size_t share_chars = 1024;

enum class ShareKind { commit, offer, sealed };
std::string_view share_key(ShareKind kind);  // its key in the JSON that carries it

struct ShareMessage {
    std::string phone;  // the sending page's own id
    ShareKind kind = ShareKind::commit;
    std::string data;   // base64url, as the page sent it
};

enum class ShareError { inbox_full };
enum class FrameError { too_large, too_many_phones, relay_full };

using ShareResult = std::expected<void, ShareError>;
using FrameResult = std::expected<std::uint64_t, FrameError>;  // the slot's new number

struct Frame {
    std::uint64_t n = 0;  // the slot's number: 1 for its first message, one more for each
    std::string bytes;
};

// Whether a slot's message numbered `n` is news to a page that has read the
// one numbered `after`: a newer one, or any one when the page's number is
// above the slot's. A relay that kept its slots in its memory forgets them
// when it restarts while its sessions go on; the new slot's numbers begin
// at 1 again, and a page waiting for more than its old number would never
// see another slide.
constexpr bool slot_is_news(std::uint64_t n, std::uint64_t after) { return n != after; }

// A phone's look at its slot: the session's end, and the message when it is
// newer than the one asked after.
struct FrameLook {
    std::uint64_t expires_at = 0;
    std::optional<Frame> frame;
};

class Slides {
public:
    virtual ~Slides() = default;

    virtual const SlideLimits& limits() const = 0;

    // Each step answers nothing when the session or its token is wrong.
    // A phone's message for the companion.
    virtual void share(std::string id, std::string token, ShareMessage message, std::uint64_t now,
                       Answer<std::optional<ShareResult>> done) = 0;
    // The companion takes every waiting message, oldest first.
    virtual void take_shares(std::string id, std::string token, std::uint64_t now,
                             Answer<std::optional<std::vector<ShareMessage>>> done) = 0;
    // The companion replaces the message for `phone`.
    virtual void put_frame(std::string id, std::string token, std::string phone, std::string bytes,
                           std::uint64_t now, Answer<std::optional<FrameResult>> done) = 0;
    // A phone asks for its slot's message if its number is above `after`.
    virtual void fetch_frame(std::string id, std::string token, std::string phone, std::uint64_t after,
                             std::uint64_t now, Answer<std::optional<FrameLook>> done) = 0;
    // The same for a fetch already authorised and waited.
    virtual void frame(std::string id, std::string phone, std::uint64_t after, std::uint64_t now,
                       Answer<std::optional<FrameLook>> done) = 0;
    // Forgets what ended sessions kept; a shared store lets it expire by itself.
    virtual void sweep(std::uint64_t now) = 0;
};

// In this relay's memory, beside the Store whose sessions it belongs to.
class MemorySlides final : public Slides {
public:
    MemorySlides(Store& store, SlideLimits limits) : store_(store), limits_(limits) {}

    const SlideLimits& limits() const override { return limits_; }
    void share(std::string id, std::string token, ShareMessage message, std::uint64_t now,
               Answer<std::optional<ShareResult>> done) override;
    void take_shares(std::string id, std::string token, std::uint64_t now,
                     Answer<std::optional<std::vector<ShareMessage>>> done) override;
    void put_frame(std::string id, std::string token, std::string phone, std::string bytes, std::uint64_t now,
                   Answer<std::optional<FrameResult>> done) override;
    void fetch_frame(std::string id, std::string token, std::string phone, std::uint64_t after, std::uint64_t now,
                     Answer<std::optional<FrameLook>> done) override;
    void frame(std::string id, std::string phone, std::uint64_t after, std::uint64_t now,
               Answer<std::optional<FrameLook>> done) override;
    void sweep(std::uint64_t now) override;

    // Whether session `id` has messages waiting for its companion.
    bool waiting(const std::string& id) const;
    // Bytes held in every slot together.
    std::uint64_t total() const { return total_; }
    // Sessions that keep anything here.
    std::size_t size() const { return kept_.size(); }

private:
    struct Slot {
        std::string phone;
        Frame frame;
    };
    struct Kept {
        std::vector<ShareMessage> inbox;
        std::vector<Slot> slots;  // a handful at most
    };
    FrameLook look(const Session& session, const std::string& phone, std::uint64_t after) const;
    void forget(std::unordered_map<std::string, Kept>::iterator it);

    Store& store_;
    SlideLimits limits_;
    std::unordered_map<std::string, Kept> kept_;
    std::uint64_t total_ = 0;
};

}  // namespace relay
