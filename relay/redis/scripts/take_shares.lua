-- The companion takes every message waiting in its session's share inbox,
-- oldest first. Replies the messages ("<phone> <kind> <base64url>"), or false
-- for a session that is gone.
local session = KEYS[1] -- vz:s:<id>
local inbox = KEYS[2] -- vz:i:<id>
local now = tonumber(ARGV[1]) -- ms since the epoch

local exp = redis.call('HGET', session, 'exp')
if not exp then return false end
if now >= tonumber(exp) then return false end
local messages = redis.call('LRANGE', inbox, 0, -1)
redis.call('DEL', inbox)
return messages
