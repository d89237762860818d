-- A phone page looks at its slot. Replies {expires at, number, message} when
-- the slot's number is not the one the page has (above it, or below it: the
-- slot was made again after the page read it), {expires at} when it is (or
-- there is no slot), or false for a session that is gone.
local session = KEYS[1] -- vz:s:<id>
local slot = KEYS[2] -- vz:f:<id>:<phone>
local now = tonumber(ARGV[1]) -- ms since the epoch
local after = tonumber(ARGV[2]) -- the number of the message the page has

local exp = redis.call('HGET', session, 'exp')
if not exp then return false end
exp = tonumber(exp)
if now >= exp then return false end
local f = redis.call('HMGET', slot, 'n', 'b')
if f[1] and tonumber(f[1]) ~= after then return {exp, tonumber(f[1]), f[2]} end
return {exp}
