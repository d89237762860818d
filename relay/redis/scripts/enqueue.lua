-- A phone's command, queued for the companion, whose waiting polls are woken.
-- Replies {number of commands queued so far, expires at}, {-1, expires at}
-- when the queue is full, or false for a session that is gone.
local session = KEYS[1] -- vz:s:<id>
local queue = KEYS[2] -- vz:q:<id>
local now = ARGV[1] -- ms since the epoch, kept with the command as sent
local action = ARGV[2] -- the command: its word and its seal
local queue_length = tonumber(ARGV[3]) -- commands a queue holds at most
local id = ARGV[4] -- the session's id, published on vz:wake
local pairing = ARGV[5] -- the code's pairing whose token sent it; '0': the remote link's

local exp = redis.call('HGET', session, 'exp')
if not exp then return false end
exp = tonumber(exp)
if tonumber(now) >= exp then return false end
-- A phone the code paired is noted as used (see status.lua).
if pairing ~= '0' then redis.call('HSETNX', session, '=' .. pairing, 1) end
if redis.call('LLEN', queue) >= queue_length then return {-1, exp} end
redis.call('RPUSH', queue, now .. ' ' .. action)
redis.call('PEXPIREAT', queue, redis.call('PEXPIRETIME', session))
local seq = redis.call('HINCRBY', session, 'q', 1)
redis.call('PUBLISH', 'vz:wake', id)
return {seq, exp}
