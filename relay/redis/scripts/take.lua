-- A poll of the companion, or its end: the first poll lets the session live
-- its whole time; the next command is taken (commands sent too long ago are
-- dropped on the way), and a poll that waits leaves its end in the session.
-- A poll does not wait while phone pages' messages wait in the share inbox:
-- the companion comes for them at once.
-- Replies {expires at, the command as queued ("<sent> <word> <seal>", checked
-- by the relay) or false, delivered before, delivered now,
-- 1 when the share inbox holds a message else 0}, or false for a session
-- that is gone.
local session = KEYS[1] -- vz:s:<id>
local queue = KEYS[2] -- vz:q:<id>
local inbox = KEYS[3] -- vz:i:<id>
local now = tonumber(ARGV[1]) -- ms since the epoch
local command_max_age_ms = tonumber(ARGV[2]) -- a command older than this is dropped
local take_next = ARGV[3] == '1' -- '1': take the next command
local holds = ARGV[4] == '1' -- '1': the poll waits for one
local id = ARGV[5] -- the session's id
local held_until = ARGV[6] -- when a waiting poll ends (ms since the epoch)

local f = redis.call('HMGET', session, 'exp', 'fp', 'd', 'cl')
if not f[1] then return false end
local exp = tonumber(f[1])
if now >= exp then return false end
if f[2] == '1' then
  -- The first poll: the session now lives its whole time.
  redis.call('HSET', session, 'fp', 0)
  redis.call('PEXPIREAT', session, exp)
  redis.call('ZADD', 'vz:live', exp, id)
  redis.call('ZADD', 'vz:h:' .. f[4], exp, id)
  redis.call('ZADD', 'vz:held_until', 'GT', exp, f[4])
end
local before = tonumber(f[3])
local d = before
local cmd = false
if take_next then
  while true do
    local e = redis.call('LPOP', queue)
    if not e then break end
    d = d + 1
    local sp = string.find(e, ' ', 1, true)
    local sent = sp and tonumber(string.sub(e, 1, sp - 1))
    -- A tap the presenter made long ago would turn a slide they no longer
    -- expect (and an entry no relay wrote is dropped like one).
    if not sent or (now >= sent and now - sent > command_max_age_ms) then
      redis.call('HSET', session, 'dr', d)
    else
      cmd = e
      break
    end
  end
  if d ~= before then
    redis.call('HSET', session, 'd', d)
    redis.call('PUBLISH', 'vz:delivered', id .. ' ' .. d)
  end
end
local share = redis.call('EXISTS', inbox)
-- When the companion was last there, and while a poll waits, when it ends:
-- a full relay looks for the one idle longest (create.lua).
if holds and not cmd and share == 0 then
  redis.call('HSET', session, 'seen', now, 'wu', held_until)
else
  redis.call('HSET', session, 'seen', now)
  redis.call('HDEL', session, 'wu')
end
return {exp, cmd, before, d, share}
