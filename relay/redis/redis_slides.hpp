// The slides kept in Redis, beside the sessions (redis_sessions.hpp), with
// the same key and the same rule: one Lua script per step. Kept:
//   vz:i:<id>            a session's share inbox ("<phone> <kind> <base64url>")
//   vz:f:<id>:<phone>    a phone page's slot: its number `n` and message `b`
//   vz:fb                the bytes of every slot together
//   vz:fz, vz:fx         each slot's bytes, and the slots by the end of their
//                        session, so that ended slots are counted out of vz:fb
// The inbox and the slots expire with their session. A session ended early
// (given up to make room for a new one) leaves its slots counted until the
// time it would have ended. A new slot message publishes
// "<id> <phone> <n>" on vz:frame, for the relays holding fetches.
#pragma once

#include "logic/secrets.hpp"
#include "logic/slides.hpp"
#include "redis/client.hpp"

#include <string>
#include <string_view>

namespace relay::redis {

inline constexpr std::string_view frame_channel = "vz:frame";

class RedisSlides final : public Slides {
public:
    // `client` must outlive this.
    // `phones_per_code`: the sessions' limit, which bounds the phone tokens.
    RedisSlides(Client& client, SessionKey key, SlideLimits limits, std::uint32_t phones_per_code);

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
    void sweep(std::uint64_t) override {}

private:
    bool phone_authorised(const std::string& id, const std::string& token) const;
    bool companion_authorised(const std::string& id, const std::string& token) const;

    Client& client_;
    SessionKey key_;
    SlideLimits limits_;
    std::uint32_t phones_per_code_;
};

}  // namespace relay::redis
