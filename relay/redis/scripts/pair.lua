-- A phone pairing with a typed code: wrong codes are counted per client and
-- for everyone together. Replies {'ok', session id, pairings so far},
-- {'paused', ms until pairing resumes}, {'limited'} or {'not_found'}.
local budget = KEYS[1] -- vz:pb, wrong codes from everyone this hour
local client_failed = KEYS[2] -- vz:rp:<client>, the client's own window (window() picks it or the overflow one)
local now = tonumber(ARGV[1]) -- ms since the epoch
local code_tag = ARGV[2] -- the keyed tag of the typed code (hex); '' for one that cannot be a code
local failures_budget = tonumber(ARGV[3]) -- wrong codes from everyone in a budget window
local failures_per_minute = tonumber(ARGV[4]) -- wrong codes from one client in its window
local phones_per_code = tonumber(ARGV[5]) -- phones one code may pair
local client = ARGV[6] -- who asks (its address)
local max_tracked_clients = tonumber(ARGV[7]) -- clients with a window of their own
local client_window_ms = tonumber(ARGV[8]) -- the length of a client's window
local budget_window_ms = tonumber(ARGV[9]) -- the length of the budget's window

-- A spent budget refuses even the right code: a hit now would be a guess that got through.
if tonumber(redis.call('GET', budget) or '0') >= failures_budget then
  return {'paused', redis.call('PTTL', budget)}
end
local failures = window('vz:rp:', client, now, max_tracked_clients)
if tonumber(redis.call('GET', failures) or '0') >= failures_per_minute then return {'limited'} end
if code_tag ~= '' then
  -- The code index's bucket (see create.lua).
  local bucket = 'vz:c:' .. string.sub(code_tag, 1, 2)
  local id = redis.call('HGET', bucket, code_tag)
  if not id then
    -- A session made by a relay of the version before the buckets, which
    -- kept each code's entry as a key of its own (it ends with its session).
    id = redis.call('GET', 'vz:c:' .. code_tag)
    bucket = nil
  end
  if id then
    local s = 'vz:s:' .. id
    local f = redis.call('HMGET', s, 'exp', 'pr')
    if not f[1] then
      if bucket then redis.call('HDEL', bucket, code_tag) end
    elseif now < tonumber(f[1]) and tonumber(f[2]) < phones_per_code then
      return {'ok', id, redis.call('HINCRBY', s, 'pr', 1)}
    end
  end
end
if redis.call('INCR', budget) == 1 then redis.call('PEXPIRE', budget, budget_window_ms) end
count('vz:rp:', failures, client, now, client_window_ms)
return {'not_found'}
