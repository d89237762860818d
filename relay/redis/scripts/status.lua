-- A session's state, as a phone page or the relay sees it. Replies {expires
-- at, queued, delivered, dropped, the companion's last poll or -1, phones},
-- or false for a session that is gone. The phones are noted in the session's
-- own hash: the remote link's pages seen lately ('@<page>' = when; they share
-- one token and name themselves) and the phones the code paired whose tokens
-- have been used ('=<pairing>').
local session = KEYS[1] -- vz:s:<id>
local now = tonumber(ARGV[1]) -- ms since the epoch
local phone = ARGV[2] -- the asking page of the remote link, its id hashed; '' for none
local phone_recent_ms = tonumber(ARGV[3]) -- a page seen this recently is open
local phones_kept = tonumber(ARGV[4]) -- pages a session remembers
local pairing = ARGV[5] -- the code's pairing whose token asks; '0': none

local f = redis.call('HMGET', session, 'exp', 'q', 'd', 'dr', 'seen', 'wu')
if not f[1] then return false end
if now >= tonumber(f[1]) then return false end
if pairing ~= '0' then
  redis.call('HSETNX', session, '=' .. pairing, 1)
elseif phone ~= '' then
  redis.call('HSET', session, '@' .. phone, now)
end
local all = redis.call('HGETALL', session)
local open, pages = 0, 0
local oldest, at = nil, nil
for i = 1, #all, 2 do
  local first = string.sub(all[i], 1, 1)
  if first == '=' then
    open = open + 1
  elseif first == '@' then
    pages = pages + 1
    local t = tonumber(all[i + 1])
    if now < t or now - t <= phone_recent_ms then open = open + 1 end
    if not at or t < at then oldest, at = all[i], t end
  end
end
if pages > phones_kept then
  -- The page seen longest ago is forgotten.
  redis.call('HDEL', session, oldest)
  if now < at or now - at <= phone_recent_ms then open = open - 1 end
end
local seen = -1
if f[5] then seen = tonumber(f[5]) end
-- A poll waiting right now is as good as one that just arrived.
if f[6] and tonumber(f[6]) > now then seen = now end
return {tonumber(f[1]), tonumber(f[2]), tonumber(f[3]), tonumber(f[4]), seen, open}
