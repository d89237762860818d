-- The companion replaces the message in a phone page's slot; fetches waiting
-- for it, on any relay, hear of it on vz:frame. The slots of a session are
-- counted in its hash ('sl'); the bytes of every slot together in vz:fb,
-- with each slot's size and end in vz:fz and vz:fx, so that the bytes of
-- slots that ended with their session are counted out at the next put.
-- Replies {the slot's new number}; {-1}: too large, {-2}: too many phones,
-- {-3}: the relay keeps too many bytes; or false for a session that is gone.
local session = KEYS[1] -- vz:s:<id>
local slot = KEYS[2] -- vz:f:<id>:<phone>
local total = KEYS[3] -- vz:fb
local sizes = KEYS[4] -- vz:fz: slot -> its bytes
local ends = KEYS[5] -- vz:fx: slots by the end of their session
local now = tonumber(ARGV[1]) -- ms since the epoch
local bytes = ARGV[2] -- the message
local phones = tonumber(ARGV[3]) -- slots one session may have
local frame_bytes = tonumber(ARGV[4]) -- the largest message
local frames_bytes = tonumber(ARGV[5]) -- every slot's bytes together, at most
local id = ARGV[6] -- the session's id
local phone = ARGV[7] -- the page's id

local f = redis.call('HMGET', session, 'exp', 'sl')
if not f[1] then return false end
local exp = tonumber(f[1])
if now >= exp then return false end
if #bytes > frame_bytes then return {-1} end
local new = redis.call('EXISTS', slot) == 0
if new and tonumber(f[2] or '0') >= phones then return {-2} end

-- Slots whose session's time is over are gone: their bytes no longer count.
for _, gone in ipairs(redis.call('ZRANGEBYSCORE', ends, '-inf', now)) do
  redis.call('DECRBY', total, tonumber(redis.call('HGET', sizes, gone) or '0'))
  redis.call('HDEL', sizes, gone)
  redis.call('ZREM', ends, gone)
end
local old = 0
if not new then old = redis.call('HSTRLEN', slot, 'b') end
local kept = tonumber(redis.call('GET', total) or '0')
if kept - old + #bytes > frames_bytes then return {-3} end

local n = redis.call('HINCRBY', slot, 'n', 1)
redis.call('HSET', slot, 'b', bytes)
redis.call('PEXPIREAT', slot, exp)
if new then redis.call('HINCRBY', session, 'sl', 1) end
redis.call('INCRBY', total, #bytes - old)
redis.call('HSET', sizes, slot, #bytes)
redis.call('ZADD', ends, exp, slot)
-- The relay-wide keys end with the last slot: every byte counted is gone by then.
for _, key in ipairs({total, sizes, ends}) do
  if redis.call('PEXPIRETIME', key) < exp then redis.call('PEXPIREAT', key, exp) end
end
redis.call('PUBLISH', 'vz:frame', id .. ' ' .. phone .. ' ' .. n)
return {n}
