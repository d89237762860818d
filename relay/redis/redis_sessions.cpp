#include "redis/redis_sessions.hpp"

#include "logic/session_rules.hpp"
#include "logic/text.hpp"

#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

namespace relay::redis {
namespace {

using rules::code_purpose;
using rules::companion_purpose;
using rules::id_bytes;
using rules::phone_purpose;
using rules::phone_recent_ms;
using rules::phones_kept;

// Each script checks that its session lives before it writes to it: a write
// to a key that has expired would make it again, without a time to live.

// Per-client windows, as the relay's memory keeps them: a window opens with a
// client's first event and lasts a minute; at most `max` clients have one of
// their own (listed in <prefix>#clients by the window's end), and every
// further client is counted in one shared overflow window, so that a flood
// from more addresses than that is limited as one client, never not at all.
constexpr std::string_view window_lua = R"lua(
local function window(prefix, client, now, max)
  local index = prefix .. '#clients'
  redis.call('ZREMRANGEBYSCORE', index, '-inf', now)
  if redis.call('ZSCORE', index, client) or redis.call('ZCARD', index) < max then return prefix .. client end
  return prefix .. '#overflow'
end
local function count(prefix, key, client, now, window_ms)
  if redis.call('INCR', key) == 1 then
    redis.call('PEXPIRE', key, window_ms)
    if key == prefix .. client then
      redis.call('ZADD', prefix .. '#clients', now + window_ms, client)
      redis.call('PEXPIRE', prefix .. '#clients', window_ms)
    end
  end
end
)lua";

constexpr std::string_view create_lua = R"lua(
local now = tonumber(ARGV[1])
local client = ARGV[9]
local made = window('vz:rc:', client, now, tonumber(ARGV[10]))
if tonumber(redis.call('GET', made) or '0') >= tonumber(ARGV[5]) then return {'client_limit'} end
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[6]) then return {'client_sessions'} end
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
local evicted = ''
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[4]) then
  -- Full: the client holding the most sessions gives up its oldest (one
  -- never polled first) to a client that holds fewer than it would keep.
  local own = redis.call('ZCARD', KEYS[2])
  local victim = nil
  for _ = 1, 16 do
    local top = redis.call('ZREVRANGE', 'vz:holders', 0, 0, 'WITHSCORES')
    if #top == 0 then break end
    local holder = top[1]
    local held = 'vz:h:' .. holder
    redis.call('ZREMRANGEBYSCORE', held, '-inf', now)
    local n = redis.call('ZCARD', held)
    if n == 0 then
      redis.call('ZREM', 'vz:holders', holder)
    elseif n ~= tonumber(top[2]) then
      redis.call('ZADD', 'vz:holders', n, holder)
    else
      if n > own + 1 then
        local ids = redis.call('ZRANGE', held, 0, -1)
        victim = ids[1]
        for _, id in ipairs(ids) do
          if redis.call('HGET', 'vz:s:' .. id, 'fp') == '1' then victim = id break end
        end
        redis.call('ZREM', held, victim)
        redis.call('ZINCRBY', 'vz:holders', -1, holder)
      end
      break
    end
  end
  if not victim then
    -- Nobody holds more than the newcomer would: the oldest session that has
    -- gone its grace without a first poll gives way (its index score is the
    -- end of its first-poll window until it is polled).
    local grace = math.min(tonumber(ARGV[11]), tonumber(ARGV[3]))
    local old = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', now + tonumber(ARGV[3]) - grace, 'LIMIT', 0, 16)
    for _, id in ipairs(old) do
      local f = redis.call('HMGET', 'vz:s:' .. id, 'fp', 'cl')
      if f[1] == '1' then
        victim = id
        if f[2] then
          redis.call('ZREM', 'vz:h:' .. f[2], id)
          redis.call('ZINCRBY', 'vz:holders', -1, f[2])
        end
        break
      end
    end
  end
  if not victim then return {'store_full'} end
  local ct = redis.call('HGET', 'vz:s:' .. victim, 'ct')
  if ct then redis.call('DEL', 'vz:c:' .. ct) end
  redis.call('DEL', 'vz:s:' .. victim, 'vz:q:' .. victim, 'vz:p:' .. victim)
  redis.call('ZREM', KEYS[1], victim)
  evicted = victim
end
if redis.call('EXISTS', KEYS[4], KEYS[5]) > 0 then return {'clash'} end
count('vz:rc:', made, client, now, 60000)
redis.call('ZINCRBY', 'vz:holders', 1, client)
redis.call('PEXPIRE', 'vz:holders', tonumber(ARGV[2]))
local exp = now + tonumber(ARGV[2])
-- Until its companion polls, a session lives only a short while.
local first = math.min(exp, now + tonumber(ARGV[3]))
redis.call('HSET', KEYS[4], 'ct', ARGV[8], 'exp', exp, 'cl', ARGV[9], 'fp', 1, 'pr', 0, 'q', 0, 'd', 0, 'dr', 0)
redis.call('PEXPIREAT', KEYS[4], first)
redis.call('SET', KEYS[5], ARGV[7], 'PXAT', first)
redis.call('ZADD', KEYS[1], first, ARGV[7])
redis.call('ZADD', KEYS[2], first, ARGV[7])
-- The indexes end with the last session they hold.
redis.call('PEXPIRE', KEYS[1], tonumber(ARGV[2]))
redis.call('PEXPIRE', KEYS[2], tonumber(ARGV[2]))
return {'ok', exp, evicted}
)lua";

constexpr std::string_view take_lua = R"lua(
local s = KEYS[1]
local f = redis.call('HMGET', s, 'exp', 'fp', 'd', 'ct', 'cl')
if not f[1] then return false end
local now = tonumber(ARGV[1])
local exp = tonumber(f[1])
if now >= exp then return false end
if f[2] == '1' then
  -- The first poll: the session now lives its whole time.
  redis.call('HSET', s, 'fp', 0)
  redis.call('PEXPIREAT', s, exp)
  redis.call('PEXPIREAT', 'vz:c:' .. f[4], exp)
  redis.call('ZADD', 'vz:live', exp, ARGV[6])
  redis.call('ZADD', 'vz:h:' .. f[5], exp, ARGV[6])
end
local before = tonumber(f[3])
local d = before
local cmd = false
if ARGV[4] == '1' then
  while true do
    local e = redis.call('LPOP', KEYS[2])
    if not e then break end
    d = d + 1
    local sp = string.find(e, ' ', 1, true)
    local sent = tonumber(string.sub(e, 1, sp - 1))
    -- A tap the presenter made long ago would turn a slide they no longer expect.
    if now >= sent and now - sent > tonumber(ARGV[2]) then
      redis.call('HSET', s, 'dr', d)
    else
      cmd = string.sub(e, sp + 1)
      break
    end
  end
  if d ~= before then
    redis.call('HSET', s, 'd', d)
    redis.call('PUBLISH', 'vz:delivered', ARGV[6] .. ' ' .. d)
  end
end
if ARGV[5] == '1' and not cmd then
  redis.call('HSET', s, 'seen', now, 'wu', ARGV[7])
else
  redis.call('HSET', s, 'seen', now)
  redis.call('HDEL', s, 'wu')
end
return {exp, cmd, before, d}
)lua";

constexpr std::string_view enqueue_lua = R"lua(
local exp = redis.call('HGET', KEYS[1], 'exp')
if not exp then return false end
exp = tonumber(exp)
if tonumber(ARGV[1]) >= exp then return false end
if redis.call('LLEN', KEYS[2]) >= tonumber(ARGV[3]) then return {-1, exp} end
redis.call('RPUSH', KEYS[2], ARGV[1] .. ' ' .. ARGV[2])
redis.call('PEXPIREAT', KEYS[2], redis.call('PEXPIRETIME', KEYS[1]))
local seq = redis.call('HINCRBY', KEYS[1], 'q', 1)
redis.call('PUBLISH', 'vz:wake', ARGV[4])
return {seq, exp}
)lua";

constexpr std::string_view status_lua = R"lua(
local f = redis.call('HMGET', KEYS[1], 'exp', 'q', 'd', 'dr', 'seen', 'wu')
if not f[1] then return false end
local now = tonumber(ARGV[1])
if now >= tonumber(f[1]) then return false end
if ARGV[2] ~= '' then
  redis.call('HSET', KEYS[2], ARGV[2], now)
  redis.call('PEXPIREAT', KEYS[2], redis.call('PEXPIRETIME', KEYS[1]))
  if redis.call('HLEN', KEYS[2]) > tonumber(ARGV[4]) then
    -- The page seen longest ago is forgotten.
    local all = redis.call('HGETALL', KEYS[2])
    local oldest, at = nil, nil
    for i = 1, #all, 2 do
      local t = tonumber(all[i + 1])
      if not at or t < at then oldest, at = all[i], t end
    end
    redis.call('HDEL', KEYS[2], oldest)
  end
end
local phones = 0
for _, v in ipairs(redis.call('HVALS', KEYS[2])) do
  local t = tonumber(v)
  if now < t or now - t <= tonumber(ARGV[3]) then phones = phones + 1 end
end
local seen = -1
if f[5] then seen = tonumber(f[5]) end
-- A poll waiting right now is as good as one that just arrived.
if f[6] and tonumber(f[6]) > now then seen = now end
return {tonumber(f[1]), tonumber(f[2]), tonumber(f[3]), tonumber(f[4]), seen, phones}
)lua";

constexpr std::string_view pair_lua = R"lua(
-- A spent budget refuses even the right code: a hit now would be a guess that got through.
if tonumber(redis.call('GET', KEYS[1]) or '0') >= tonumber(ARGV[3]) then
  return {'paused', redis.call('PTTL', KEYS[1])}
end
local now = tonumber(ARGV[1])
local client = ARGV[6]
local failures = window('vz:rp:', client, now, tonumber(ARGV[7]))
if tonumber(redis.call('GET', failures) or '0') >= tonumber(ARGV[4]) then return {'limited'} end
if ARGV[2] ~= '' then
  local id = redis.call('GET', 'vz:c:' .. ARGV[2])
  if id then
    local s = 'vz:s:' .. id
    local f = redis.call('HMGET', s, 'exp', 'pr')
    if f[1] and tonumber(ARGV[1]) < tonumber(f[1]) and tonumber(f[2]) < tonumber(ARGV[5]) then
      return {'ok', id, redis.call('HINCRBY', s, 'pr', 1)}
    end
  end
end
if redis.call('INCR', KEYS[1]) == 1 then redis.call('PEXPIRE', KEYS[1], 3600000) end
count('vz:rp:', failures, client, now, 60000)
return {'not_found'}
)lua";

std::string sha1_hex(std::string_view text) {
    std::array<unsigned char, SHA_DIGEST_LENGTH> d{};
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
    std::string hex;
    for (auto b : d) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

std::string number(std::uint64_t n) { return std::to_string(n); }

std::string tag_hex(std::uint64_t tag) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
    return hex;
}

std::string session_key(std::string_view id) { return "vz:s:" + std::string(id); }
std::string queue_key(std::string_view id) { return "vz:q:" + std::string(id); }
std::string phones_key(std::string_view id) { return "vz:p:" + std::string(id); }

std::uint64_t as_u64(const RedisReply& r) { return r.integer < 0 ? 0 : static_cast<std::uint64_t>(r.integer); }

// A reply that is not what a script returns: a failure, reported as such.
std::expected<RedisReply, Unavailable> checked(Result r) {
    if (!r) return std::unexpected(Unavailable{r.error()});
    if (r->is_error()) return std::unexpected(Unavailable{"Redis answered: " + r->text});
    return std::move(*r);
}

std::optional<Polled> polled(const RedisReply& r) {
    if (r.kind != RedisReply::Kind::array || r.items.size() != 4) return std::nullopt;
    Polled p;
    p.expires_at = as_u64(r.items[0]);
    if (r.items[1].kind == RedisReply::Kind::string) p.command = r.items[1].text;
    p.settled_before = as_u64(r.items[2]);
    p.delivered = as_u64(r.items[3]);
    return p;
}

}  // namespace

struct RedisSessions::Script {
    std::string text;
    std::string sha;
};

namespace {

enum class Lua { create, take, enqueue, status, pair };

const RedisSessions::Script& script(Lua which) {
    // Made once; the window functions go before the scripts that count clients.
    const auto made = [](std::string text) { return RedisSessions::Script{text, sha1_hex(text)}; };
    static const RedisSessions::Script scripts[] = {
        made(std::string(window_lua) + std::string(create_lua)),
        made(std::string(take_lua)),
        made(std::string(enqueue_lua)),
        made(std::string(status_lua)),
        made(std::string(window_lua) + std::string(pair_lua)),
    };
    return scripts[static_cast<int>(which)];
}

// Runs a script by its digest; a Redis that does not know it yet (it
// restarted, or it is a new one) is sent the whole text once.
void run(Client& client, const RedisSessions::Script& s, std::vector<std::string> keys, std::vector<std::string> args,
         Callback done) {
    auto call = [&client, &s, keys = std::move(keys), args = std::move(args)](bool by_digest, Callback then) {
        std::vector<std::string_view> argv{by_digest ? "EVALSHA" : "EVAL", by_digest ? s.sha : s.text};
        const std::string nkeys = std::to_string(keys.size());
        argv.push_back(nkeys);
        argv.insert(argv.end(), keys.begin(), keys.end());
        argv.insert(argv.end(), args.begin(), args.end());
        client.command(argv, std::move(then));
    };
    auto again = std::make_shared<decltype(call)>(std::move(call));
    (*again)(true, [again, done = std::move(done)](Result r) mutable {
        if (r && r->is_error() && r->text.starts_with("NOSCRIPT")) return (*again)(false, std::move(done));
        done(std::move(r));
    });
}

}  // namespace

RedisSessions::RedisSessions(Client& client, SessionKey key, StoreLimits limits)
    : client_(client), key_(std::move(key)), limits_(limits),
      pair_budget_(limits.pair_failures_per_hour != 0 ? limits.pair_failures_per_hour
                                                      : pair_failure_budget(limits.max_sessions, limits.session_ttl_ms)) {}

bool RedisSessions::authorised(std::string_view purpose, const std::string& id, const std::string& token) const {
    // Tokens are derived, never stored: a token is checked here, before
    // Redis is asked anything, and a wrong one costs Redis nothing.
    return same_digest(digest(token), digest(key_.token(purpose, id)));
}

std::string RedisSessions::phone_token(const std::string& id) const { return key_.token(phone_purpose, id); }

void RedisSessions::create(std::string client, std::uint64_t now, Answer<Created> done) {
    create_attempt(std::move(client), now, 8, std::move(done));
}

void RedisSessions::create_attempt(std::string client, std::uint64_t now, int attempts_left, Answer<Created> done) {
    NewSession fresh;
    fresh.id = random_token(id_bytes);
    fresh.code = random_code();
    const auto tag = tag_hex(key_.tag(code_purpose, fresh.code));
    std::vector<std::string> keys{"vz:live", "vz:h:" + client, "vz:rc:" + client, session_key(fresh.id),
                                  "vz:c:" + tag};
    std::vector<std::string> args{number(now),
                                  number(limits_.session_ttl_ms),
                                  number(limits_.first_poll_ms),
                                  number(limits_.max_sessions),
                                  number(limits_.sessions_per_client_per_minute),
                                  number(limits_.open_sessions_per_client),
                                  fresh.id,
                                  tag,
                                  client,
                                  number(limits_.max_tracked_clients),
                                  number(limits_.unpolled_grace_ms)};
    run(client_, script(Lua::create), std::move(keys), std::move(args),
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
                fresh.companion_token = key_.token(companion_purpose, fresh.id);
                fresh.phone_token = key_.token(phone_purpose, fresh.id);
                fresh.expires_at = as_u64(r->items[1]);
                c.session = std::move(fresh);
            } else if (outcome == "clash") {
                // An id or code in use already: rare; draw again.
                if (attempts_left > 1) return create_attempt(std::move(client), now, attempts_left - 1, std::move(done));
                c.session = std::unexpected(CreateError::store_full);
            } else if (outcome == "client_limit") {
                c.session = std::unexpected(CreateError::client_limit);
            } else if (outcome == "client_sessions") {
                c.session = std::unexpected(CreateError::client_sessions);
            } else {
                c.session = std::unexpected(CreateError::store_full);
            }
            done(std::move(c));
        });
}

void RedisSessions::take(std::string id, bool take_next, std::uint64_t hold_ms, std::uint64_t now,
                         Answer<std::optional<Polled>> done) {
    std::vector<std::string> keys{session_key(id), queue_key(id)};
    std::vector<std::string> args{number(now), number(limits_.command_max_age_ms), "poll", take_next ? "1" : "0",
                                  hold_ms > 0 ? "1" : "0", id, number(now + hold_ms)};
    run(client_, script(Lua::take), std::move(keys), std::move(args), [done = std::move(done)](Result result) mutable {
        auto r = checked(std::move(result));
        if (!r) return done(std::unexpected(r.error()));
        done(polled(*r));
    });
}

void RedisSessions::poll(std::string id, std::string token, std::uint64_t now, std::uint64_t hold_ms,
                         Answer<std::optional<Polled>> done) {
    if (!authorised(companion_purpose, id, token)) return done(std::optional<Polled>{});
    take(std::move(id), true, hold_ms, now, std::move(done));
}

void RedisSessions::finish_poll(std::string id, bool take_next, std::uint64_t now, Answer<std::optional<Polled>> done) {
    take(std::move(id), take_next, 0, now, std::move(done));
}

void RedisSessions::abandon_poll(std::string id, std::uint64_t now) {
    take(std::move(id), false, 0, now, [](std::expected<std::optional<Polled>, Unavailable>) {});
}

void RedisSessions::enqueue(std::string id, std::string token, std::string action, std::uint64_t now,
                            Answer<std::optional<Queued>> done) {
    if (!authorised(phone_purpose, id, token)) return done(std::optional<Queued>{});
    std::vector<std::string> keys{session_key(id), queue_key(id)};
    std::vector<std::string> args{number(now), std::move(action), number(limits_.queue_length), id};
    run(client_, script(Lua::enqueue), std::move(keys), std::move(args), [done = std::move(done)](Result result) mutable {
        auto r = checked(std::move(result));
        if (!r) return done(std::unexpected(r.error()));
        if (r->kind != RedisReply::Kind::array || r->items.size() != 2) return done(std::optional<Queued>{});
        Queued q;
        q.expires_at = as_u64(r->items[1]);
        if (r->items[0].integer < 0) {
            q.seq = std::unexpected(EnqueueError::queue_full);
        } else {
            q.seq = as_u64(r->items[0]);
        }
        done(std::optional{std::move(q)});
    });
}

void RedisSessions::read_state(std::string id, std::string phone, std::uint64_t now,
                               Answer<std::optional<SessionState>> done) {
    std::vector<std::string> keys{session_key(id), phones_key(id)};
    // The page's id is kept only as a hash, like the relay's memory keeps it.
    std::string phone_hash;
    if (!phone.empty()) {
        const auto d = digest(phone);
        phone_hash = base64url(d.data(), 9);
    }
    std::vector<std::string> args{number(now), std::move(phone_hash), number(phone_recent_ms), number(phones_kept)};
    run(client_, script(Lua::status), std::move(keys), std::move(args),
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
            if (r->items[4].integer >= 0) s.companion_seen_at = as_u64(r->items[4]);
            s.phones = static_cast<std::size_t>(as_u64(r->items[5]));
            done(std::optional{std::move(s)});
        });
}

void RedisSessions::status(std::string id, std::string token, std::string phone, std::uint64_t now,
                           Answer<std::optional<SessionState>> done) {
    if (!authorised(phone_purpose, id, token)) return done(std::optional<SessionState>{});
    read_state(std::move(id), std::move(phone), now, std::move(done));
}

void RedisSessions::state(std::string id, std::uint64_t now, Answer<std::optional<SessionState>> done) {
    read_state(std::move(id), {}, now, std::move(done));
}

void RedisSessions::pair(std::string typed, std::string client, std::uint64_t now, Answer<Paired> done) {
    const auto code = normalise_code(typed);
    // A code that cannot be one is still counted as a wrong one.
    const std::string tag = code.size() == code_length ? tag_hex(key_.tag(code_purpose, code)) : std::string();
    std::vector<std::string> keys{"vz:pb", "vz:rp:" + client};
    std::vector<std::string> args{number(now), tag, number(pair_budget_),
                                  number(limits_.pair_failures_per_client_per_minute),
                                  number(limits_.phones_per_code), client, number(limits_.max_tracked_clients)};
    run(client_, script(Lua::pair), std::move(keys), std::move(args),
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
                p.pairings = static_cast<std::uint32_t>(as_u64(r->items[2]));
            } else if (outcome == "paused") {
                p.session_id = std::unexpected(PairError::paused);
                const auto left = r->items.size() > 1 && r->items[1].integer > 0 ? as_u64(r->items[1]) : 1000;
                p.pairing_resumes_at = now + left;
            } else if (outcome == "limited") {
                p.session_id = std::unexpected(PairError::limited);
            } else {
                p.session_id = std::unexpected(PairError::not_found);
            }
            done(std::move(p));
        });
}

RedisHome::RedisHome(net::io_context& io, const Address& address, SessionKey key, StoreLimits limits,
                     LinkOptions link)
    : io_(io),
      commands_(std::make_unique<Client>(io, address, link)),
      listener_(std::make_unique<Subscriber>(
          io, address, std::vector<std::string>{std::string(wake_channel), std::string(delivered_channel)}, link)),
      sessions_(*commands_, std::move(key), limits) {}

std::expected<void, std::string> RedisHome::open(SessionEvents& events, std::chrono::milliseconds limit) {
    events_ = &events;
    // Shared with the handlers, which outlive this call: until both
    // connections are up (or one failed), they report here, then as events.
    struct Opening {
        bool commands = false;
        bool events = false;
        std::optional<std::string> failed;
        bool done() const { return failed || (commands && events); }
    };
    const auto opening = std::make_shared<Opening>();
    const auto report = [this, opening](bool Opening::*flag, const char* what) {
        return [this, opening, flag, what](bool up, const std::string& why) {
            if (!((*opening).*flag) && !opening->failed) {
                if (up) (*opening).*flag = true;
                else opening->failed = why;
                return;
            }
            state_changed(what, up, why);
        };
    };
    commands_->start(report(&Opening::commands, "Redis (commands)"));
    listener_->start(report(&Opening::events, "Redis (events)"),
                     [this](std::string channel, std::string payload) { message(channel, payload); });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!opening->done() && std::chrono::steady_clock::now() < deadline) {
        io_.run_one_for(std::chrono::milliseconds(50));
    }
    io_.restart();
    if (opening->failed) return std::unexpected(*opening->failed);
    if (!opening->done()) return std::unexpected("no answer from Redis within " + std::to_string(limit.count()) + " ms");
    return {};
}

void RedisHome::close() {
    listener_.reset();
    commands_.reset();
}

void RedisHome::state_changed(const char* what, bool up, const std::string& why) {
    events_->link(what, up, why);
    // A stalled Redis shows on the command connection only; the listening
    // one is made again too.
    if (!up && listener_ && what == std::string_view("Redis (commands)")) listener_->reconnect(why);
}

// "<id>" on the wake channel; "<id> <delivered>" on the delivered one.
void RedisHome::message(const std::string& channel, const std::string& payload) {
    if (channel == wake_channel) {
        events_->wake(payload);
    } else if (channel == delivered_channel) {
        const auto space = payload.rfind(' ');
        if (space == std::string::npos) return;
        const auto delivered = parse_number<std::uint64_t>(std::string_view(payload).substr(space + 1), 0, UINT64_MAX);
        if (!delivered) return;
        events_->delivered(payload.substr(0, space), *delivered);
    }
}

}  // namespace relay::redis
