-- Per-client windows, as the relay's memory keeps them: a window opens with a
-- client's first event and lasts a minute; at most `max` clients have one of
-- their own (listed in <prefix>#clients by the window's end), and every
-- further client is counted in one shared overflow window, so that a flood
-- from more addresses than that is limited as one client, never not at all.
-- Sent before the scripts that count clients.
local function window(prefix, client, now, max)
  local index = prefix .. '#clients'
  redis.call('ZREMRANGEBYSCORE', index, '-inf', now)
  if redis.call('ZSCORE', index, client) or redis.call('ZCARD', index) < max then return prefix .. client end
  return prefix .. '#overflow'
end
local function count(prefix, key, client, now, window_ms)
  if redis.call('INCR', key) == 1 then
    redis.call('PEXPIRE', key, window_ms)
    if key == prefix .. client then
      redis.call('ZADD', prefix .. '#clients', now + window_ms, client)
      redis.call('PEXPIRE', prefix .. '#clients', window_ms)
    end
  end
end
