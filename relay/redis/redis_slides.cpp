/*
 * Passes messages from a session's phones to its companion, and frames from the companion back to
 * a phone, through keys in Redis. Each public step that takes a token checks it here first,
 * against the key alone, then runs one script that gets the session's key, the time and any limits
 * it needs, and turns the reply into an answer. The answers have layers: an outer error when the
 * script run failed, an empty optional when the token is wrong or the script replies that there is
 * no session, and in share() and put_frame() an inner error when a limit refused the request.
 * Nothing is remembered here between calls, so the relays sharing one Redis see the same inbox and
 * slots.
 */
#include "redis/redis_slides.hpp"

#include "logic/session_rules.hpp"
#include "logic/store.hpp"
#include "redis/script_run.hpp"
#include "redis/scripts.hpp"

#include <utility>

namespace relay::redis {
namespace {

std::string session_key(std::string_view id) { return "vz:s:" + std::string(id); }
std::string inbox_key(std::string_view id) { return "vz:i:" + std::string(id); }
// One slot for each pair of session and phone, so a frame put for one phone does not replace
// another's.
std::string slot_key(std::string_view id, std::string_view phone) {
    return "vz:f:" + std::string(id) + ":" + std::string(phone);
}

// "<phone> <kind> <base64url>", as share.lua keeps it; nothing for anything else.
std::optional<ShareMessage> share_message(std::string_view text) {
    // For "p7 k QUJD", first is 2 and second is 4: the phone is "p7", the kind "k" and the data
    // "QUJD".
    const auto first = text.find(' ');
    const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    // A text without a first space leaves second at npos too, so this one test covers both missing
    // spaces.
    if (second == std::string_view::npos) return std::nullopt;
    ShareMessage m;
    m.phone = std::string(text.substr(0, first));
    const auto kind = text.substr(first + 1, second - first - 1);
    if (kind == share_key(ShareKind::commit)) m.kind = ShareKind::commit;
    else if (kind == share_key(ShareKind::offer)) m.kind = ShareKind::offer;
    else if (kind == share_key(ShareKind::sealed)) m.kind = ShareKind::sealed;
    else return std::nullopt;
    // Takes all that follows the second space, so further spaces would stay in the data.
    m.data = std::string(text.substr(second + 1));
    return m;
}

// What fetch_frame.lua replies: nothing for a session that is gone.
std::optional<FrameLook> frame_look(const RedisReply& r) {
    if (r.kind != RedisReply::Kind::array || r.items.empty()) return std::nullopt;
    FrameLook l{as_u64(r.items[0]), std::nullopt};
    // The first item comes with or without a frame; a frame adds two more, its number and its
    // bytes. With any other count the look is answered without a frame.
    if (r.items.size() == 3) l.frame = Frame{as_u64(r.items[1]), r.items[2].text};
    return l;
}

}  // namespace

RedisSlides::RedisSlides(Client& client, SessionKey key, SlideLimits limits, std::uint32_t phones_per_code)
    : client_(client), key_(std::move(key)), limits_(limits), phones_per_code_(phones_per_code) {}

bool RedisSlides::phone_authorised(const std::string& id, const std::string& token) const {
    // Any phone the session paired, by its link or by its code.
    return pairing_of(key_, id, token, phones_per_code_).has_value();
}

bool RedisSlides::companion_authorised(const std::string& id, const std::string& token) const {
    // The expected token is derived again from the key and the id, so no stored copy is needed. A
    // match does not show that the session still exists; the script's reply settles that.
    return same_digest(digest(token), digest(key_.token(rules::companion_purpose, id)));
}

void RedisSlides::share(std::string id, std::string token, ShareMessage message, std::uint64_t now,
                        Answer<std::optional<ShareResult>> done) {
    if (!phone_authorised(id, token)) return done(std::optional<ShareResult>{});
    // The phone and kind must hold no space, since share_message() splits the text at its first
    // two. The id is copied into the call because the keys are built from it as well.
    scripts::ShareCall call{.session = session_key(id),
                            .inbox = inbox_key(id),
                            .now = number(now),
                            .message = message.phone + ' ' + std::string(share_key(message.kind)) + ' ' + message.data,
                            .messages_waiting = number(limits_.messages_waiting),
                            .id = id};
    // The callback holds done but not this: whatever it needs from the limits is already in the
    // call.
    run(client_, scripts::share, std::move(call), [done = std::move(done)](Result result) mutable {
        auto r = checked(std::move(result));
        if (!r) return done(std::unexpected(r.error()));
        if (r->kind != RedisReply::Kind::array || r->items.empty()) return done(std::optional<ShareResult>{});
        // A negative first item means the inbox is full; the test for an empty array has to come
        // before it.
        if (r->items[0].integer < 0) return done(std::optional<ShareResult>{std::unexpected(ShareError::inbox_full)});
        done(std::optional<ShareResult>{ShareResult{}});
    });
}

void RedisSlides::take_shares(std::string id, std::string token, std::uint64_t now,
                              Answer<std::optional<std::vector<ShareMessage>>> done) {
    if (!companion_authorised(id, token)) return done(std::optional<std::vector<ShareMessage>>{});
    scripts::TakeSharesCall call{.session = session_key(id), .inbox = inbox_key(id), .now = number(now)};
    run(client_, scripts::take_shares, std::move(call), [done = std::move(done)](Result result) mutable {
        auto r = checked(std::move(result));
        if (!r) return done(std::unexpected(r.error()));
        // An empty array is not the same as no session: it goes on to give an empty list.
        if (r->kind != RedisReply::Kind::array) return done(std::optional<std::vector<ShareMessage>>{});
        std::vector<ShareMessage> taken;
        for (const auto& item : r->items) {
            // An entry that cannot be read is skipped, so it does not cost the companion the
            // others in the same reply.
            if (auto m = share_message(item.text)) taken.push_back(std::move(*m));
        }
        done(std::optional{std::move(taken)});
    });
}

void RedisSlides::put_frame(std::string id, std::string token, std::string phone, std::string bytes,
                            std::uint64_t now, Answer<std::optional<FrameResult>> done) {
    if (!companion_authorised(id, token)) return done(std::optional<FrameResult>{});
    // The total, sizes and ends keys carry no session id: they are the same for every session and
    // relay, unlike the slot, which belongs to one phone.
    scripts::PutFrameCall call{.session = session_key(id),
                               .slot = slot_key(id, phone),
                               .total = "vz:fb",
                               .sizes = "vz:fz",
                               .ends = "vz:fx",
                               .now = number(now),
                               .bytes = std::move(bytes),
                               .phones = number(limits_.phones),
                               .frame_bytes = number(limits_.frame_bytes),
                               .frames_bytes = number(limits_.frames_bytes),
                               .id = id,
                               .phone = phone};
    run(client_, scripts::put_frame, std::move(call), [done = std::move(done)](Result result) mutable {
        auto r = checked(std::move(result));
        if (!r) return done(std::unexpected(r.error()));
        if (r->kind != RedisReply::Kind::array || r->items.empty()) return done(std::optional<FrameResult>{});
        const auto n = r->items[0].integer;
        // Borrows done by reference, which is sound because it is called before this callback
        // returns.
        const auto refuse = [&done](FrameError e) { done(std::optional<FrameResult>{std::unexpected(e)}); };
        if (n == -1) return refuse(FrameError::too_large);
        if (n == -2) return refuse(FrameError::too_many_phones);
        // Comes after the two named codes, so that -3 or any other negative reply counts as a full
        // relay. From zero up the reply is the result itself: 7 is answered as 7.
        if (n < 0) return refuse(FrameError::relay_full);
        done(std::optional<FrameResult>{static_cast<std::uint64_t>(n)});
    });
}

void RedisSlides::fetch_frame(std::string id, std::string token, std::string phone, std::uint64_t after,
                              std::uint64_t now, Answer<std::optional<FrameLook>> done) {
    if (!phone_authorised(id, token)) return done(std::optional<FrameLook>{});
    frame(std::move(id), std::move(phone), after, now, std::move(done));
}

// Checks no token, unlike fetch_frame(), which does so before it calls this. Any other caller must
// have settled beforehand that the frame may be shown.
void RedisSlides::frame(std::string id, std::string phone, std::uint64_t after, std::uint64_t now,
                        Answer<std::optional<FrameLook>> done) {
    scripts::FetchFrameCall call{
        .session = session_key(id), .slot = slot_key(id, phone), .now = number(now), .after = number(after)};
    run(client_, scripts::fetch_frame, std::move(call), [done = std::move(done)](Result result) mutable {
        auto r = checked(std::move(result));
        if (!r) return done(std::unexpected(r.error()));
        done(frame_look(*r));
    });
}

}  // namespace relay::redis
