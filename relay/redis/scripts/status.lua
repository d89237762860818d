-- A session's state, as a phone page or the relay sees it; a page that asks
-- is remembered as seen now. Replies {expires at, queued, delivered, dropped,
-- the companion's last poll or -1, phone pages open}, or false for a session
-- that is gone.
local session = KEYS[1] -- vz:s:<id>
local phones = KEYS[2] -- vz:p:<id>
local now = tonumber(ARGV[1]) -- ms since the epoch
local phone = ARGV[2] -- the asking page's id, hashed; '' for none
local phone_recent_ms = tonumber(ARGV[3]) -- a page seen this recently is open
local phones_kept = tonumber(ARGV[4]) -- pages a session remembers

local f = redis.call('HMGET', session, 'exp', 'q', 'd', 'dr', 'seen', 'wu')
if not f[1] then return false end
if now >= tonumber(f[1]) then return false end
if phone ~= '' then
  redis.call('HSET', phones, phone, now)
  redis.call('PEXPIREAT', phones, redis.call('PEXPIRETIME', session))
  if redis.call('HLEN', phones) > phones_kept then
    -- The page seen longest ago is forgotten.
    local all = redis.call('HGETALL', phones)
    local oldest, at = nil, nil
    for i = 1, #all, 2 do
      local t = tonumber(all[i + 1])
      if not at or t < at then oldest, at = all[i], t end
    end
    redis.call('HDEL', phones, oldest)
  end
end
local open = 0
for _, v in ipairs(redis.call('HVALS', phones)) do
  local t = tonumber(v)
  if now < t or now - t <= phone_recent_ms then open = open + 1 end
end
local seen = -1
if f[5] then seen = tonumber(f[5]) end
-- A poll waiting right now is as good as one that just arrived.
if f[6] and tonumber(f[6]) > now then seen = now end
return {tonumber(f[1]), tonumber(f[2]), tonumber(f[3]), tonumber(f[4]), seen, open}
