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

local all = redis.call('HGETALL', session)
local h = {}
for i = 1, #all, 2 do h[all[i]] = all[i + 1] end
if not h.exp then return false end
local expires = tonumber(h.exp)
if now >= expires then return false end
-- The asking phone is noted, in the hash and in what was read of it.
if pairing ~= '0' then
  local key = '=' .. pairing
  if not h[key] then
    redis.call('HSET', session, key, 1)
    h[key] = '1'
  end
elseif phone ~= '' then
  redis.call('HSET', session, '@' .. phone, now)
  h['@' .. phone] = tostring(now)
end
local open, pages = 0, 0
local oldest, at = nil, nil
for field, value in pairs(h) do
  local first = string.sub(field, 1, 1)
  if first == '=' then
    open = open + 1
  elseif first == '@' then
    pages = pages + 1
    local t = tonumber(value)
    if now < t or now - t <= phone_recent_ms then open = open + 1 end
    if not at or t < at then oldest, at = field, t end
  end
end
if pages > phones_kept then
  -- The page seen longest ago is forgotten.
  redis.call('HDEL', session, oldest)
  if now < at or now - at <= phone_recent_ms then open = open - 1 end
end
local seen = -1
if h.seen then seen = tonumber(h.seen) end
-- A poll waiting right now is as good as one that just arrived.
if h.wu and tonumber(h.wu) > now then seen = now end
return {expires, tonumber(h.q), tonumber(h.d), tonumber(h.dr), seen, open}
