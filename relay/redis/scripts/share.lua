-- A phone page's message for the companion, put into the session's share
-- inbox; the companion's waiting polls are woken. Replies {messages waiting}
-- with this one, {-1} when the inbox is full, or false for a session that is
-- gone.
local session = KEYS[1] -- vz:s:<id>
local inbox = KEYS[2] -- vz:i:<id>
local now = tonumber(ARGV[1]) -- ms since the epoch
local message = ARGV[2] -- "<phone> <kind> <base64url>"
local messages_waiting = tonumber(ARGV[3]) -- an inbox holds at most this many
local id = ARGV[4] -- the session's id, published on vz:wake

local exp = redis.call('HGET', session, 'exp')
if not exp then return false end
if now >= tonumber(exp) then return false end
if redis.call('LLEN', inbox) >= messages_waiting then return {-1} end
local n = redis.call('RPUSH', inbox, message)
redis.call('PEXPIREAT', inbox, exp)
redis.call('PUBLISH', 'vz:wake', id)
return {n}
