-- A new session for a client, within the relay's and the client's limits; a
-- full relay gives up an old one first. Replies {'ok', expires at, the evicted
-- session's id or ''}, or one of {'client_limit'}, {'client_sessions'},
-- {'store_full'}, {'clash'} (the id or the code is in use already).
local live = KEYS[1] -- vz:live
local client_held = KEYS[2] -- vz:h:<client>
local client_made = KEYS[3] -- vz:rc:<client>, the client's own window (window() picks it or the overflow one)
local session = KEYS[4] -- vz:s:<new id>
local code = KEYS[5] -- vz:c:<the first two hex digits of the code's tag>
local now = tonumber(ARGV[1]) -- ms since the epoch
local session_ttl_ms = tonumber(ARGV[2]) -- how long a polled session lives
local first_poll_ms = tonumber(ARGV[3]) -- how long a session lives until its first poll
local max_sessions = tonumber(ARGV[4]) -- live sessions in the whole relay
local sessions_per_minute = tonumber(ARGV[5]) -- sessions one client may make in its window
local open_per_client = tonumber(ARGV[6]) -- live sessions one client may hold
local new_id = ARGV[7] -- the new session's id
local code_tag = ARGV[8] -- the keyed tag of its pairing code (hex)
local client = ARGV[9] -- who asks (its address)
local max_tracked_clients = tonumber(ARGV[10]) -- clients with a window of their own
local unpolled_grace_ms = tonumber(ARGV[11]) -- how long an unpolled session is safe from eviction
local client_window_ms = tonumber(ARGV[12]) -- the length of a client's window
local idle_companion_ms = tonumber(ARGV[13]) -- a companion this long without a poll is gone

-- A creator's count of sessions, after its ended ones left its index; one
-- that holds none is no holder any more.
local function recount(holder)
  local held = 'vz:h:' .. holder
  redis.call('ZREMRANGEBYSCORE', held, '-inf', now)
  local n = redis.call('ZCARD', held)
  if n == 0 then
    redis.call('ZREM', 'vz:holders', holder)
    redis.call('ZREM', 'vz:held_until', holder)
  else
    redis.call('ZADD', 'vz:holders', n, holder)
  end
  return n
end
local function released(holder, id)
  redis.call('ZREM', 'vz:h:' .. holder, id)
  if tonumber(redis.call('ZINCRBY', 'vz:holders', -1, holder)) <= 0 then recount(holder) end
end

-- Creators whose last session has ended hold nothing: each leaves the
-- holders once, at the first creation after its end.
for _, gone in ipairs(redis.call('ZRANGEBYSCORE', 'vz:held_until', '-inf', now)) do
  redis.call('ZREM', 'vz:holders', gone)
  redis.call('DEL', 'vz:h:' .. gone)
end
redis.call('ZREMRANGEBYSCORE', 'vz:held_until', '-inf', now)
local made = window('vz:rc:', client, now, max_tracked_clients)
if tonumber(redis.call('GET', made) or '0') >= sessions_per_minute then return {'client_limit'} end
if recount(client) >= open_per_client then return {'client_sessions'} end
redis.call('ZREMRANGEBYSCORE', live, '-inf', now)
local evicted = ''
if redis.call('ZCARD', live) >= max_sessions then
  -- Full: the client holding the most sessions gives up its oldest (one
  -- never polled first) to a client that holds fewer than it would keep.
  local own = redis.call('ZCARD', client_held)
  local victim = nil
  for _ = 1, 16 do
    local top = redis.call('ZREVRANGE', 'vz:holders', 0, 0, 'WITHSCORES')
    if #top == 0 then break end
    local holder = top[1]
    local n = recount(holder)
    if n == tonumber(top[2]) then
      if n > own + 1 then
        local ids = redis.call('ZRANGE', 'vz:h:' .. holder, 0, -1)
        victim = ids[1]
        for _, id in ipairs(ids) do
          if redis.call('HGET', 'vz:s:' .. id, 'fp') == '1' then victim = id break end
        end
        released(holder, victim)
      end
      break
    end
  end
  if not victim then
    -- Nobody holds more than the newcomer would: the oldest session that has
    -- gone its grace without a first poll gives way (its index score is the
    -- end of its first-poll window until it is polled).
    local grace = math.min(unpolled_grace_ms, first_poll_ms)
    local old = redis.call('ZRANGEBYSCORE', live, '-inf', now + first_poll_ms - grace, 'LIMIT', 0, 16)
    for _, id in ipairs(old) do
      local f = redis.call('HMGET', 'vz:s:' .. id, 'fp', 'cl')
      if f[1] == '1' then
        victim = id
        if f[2] then released(f[2], id) end
        break
      end
    end
  end
  if not victim then
    -- Nor that: the session whose companion has been idle longest (no poll
    -- waiting, and none for idle_companion_ms; a waiting poll's session keeps
    -- its end in 'wu'), among a few samples of 64 live sessions: all of them
    -- in a relay of up to 64, and in a larger one the idle longest of 64 to
    -- 256, as Redis's own eviction picks, instead of an index that every
    -- poll would have to update.
    local best, best_at, best_client = nil, nil, nil
    for _ = 1, 4 do
      for _, id in ipairs(redis.call('ZRANDMEMBER', live, 64)) do
        local f = redis.call('HMGET', 'vz:s:' .. id, 'cl', 'fp', 'seen', 'wu')
        if f[1] and f[2] ~= '1' and f[3] then
          local at = math.max(tonumber(f[3]), tonumber(f[4] or '0'))
          if at <= now - idle_companion_ms and (not best_at or at < best_at) then
            best, best_at, best_client = id, at, f[1]
          end
        end
      end
      if best then break end
    end
    if best then
      victim = best
      released(best_client, best)
    end
  end
  if not victim then return {'store_full'} end
  local ct = redis.call('HGET', 'vz:s:' .. victim, 'ct')
  if ct then redis.call('HDEL', 'vz:c:' .. string.sub(ct, 1, 2), ct) end
  redis.call('DEL', 'vz:s:' .. victim, 'vz:q:' .. victim)
  redis.call('ZREM', live, victim)
  evicted = victim
end
-- The code index is kept in buckets by the tag's first two hex digits, each
-- a small hash that Redis keeps compact; an entry whose session has ended
-- leaves when a session is added to its bucket, and a bucket ends a session's
-- lifetime after the last one added.
local entries = redis.call('HGETALL', code)
for i = 1, #entries, 2 do
  if redis.call('EXISTS', 'vz:s:' .. entries[i + 1]) == 0 then redis.call('HDEL', code, entries[i]) end
end
if redis.call('EXISTS', session) > 0 or redis.call('HEXISTS', code, code_tag) == 1 then return {'clash'} end
count('vz:rc:', made, client, now, client_window_ms)
redis.call('ZINCRBY', 'vz:holders', 1, client)
redis.call('PEXPIRE', 'vz:holders', session_ttl_ms)
local exp = now + session_ttl_ms
-- Until its companion polls, a session lives only a short while.
local first = math.min(exp, now + first_poll_ms)
redis.call('HSET', session, 'ct', code_tag, 'exp', exp, 'cl', client, 'fp', 1, 'pr', 0, 'q', 0, 'd', 0, 'dr', 0)
redis.call('PEXPIREAT', session, first)
redis.call('HSET', code, code_tag, new_id)
redis.call('PEXPIRE', code, session_ttl_ms)
redis.call('ZADD', live, first, new_id)
redis.call('ZADD', client_held, first, new_id)
-- When the creator's last session ends, as far as is known now (a first
-- poll moves it on).
redis.call('ZADD', 'vz:held_until', 'GT', first, client)
-- The indexes end with the last session they hold.
redis.call('PEXPIRE', live, session_ttl_ms)
redis.call('PEXPIRE', client_held, session_ttl_ms)
redis.call('PEXPIRE', 'vz:held_until', session_ttl_ms)
return {'ok', exp, evicted}
