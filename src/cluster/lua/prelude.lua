-- Helpers every script starts with. A registration is "<node>:<stamp>" under relay:user:<id>;
-- it counts while the node's lease relay:node:<node> lives.
local function alive(node) return redis.call('EXISTS', 'relay:node:' .. node) == 1 end
local function nodeOf(entry)
  local at = string.find(entry, ':', 1, true)
  if not at then return entry end
  return string.sub(entry, 1, at - 1)
end
local function toOthers(self, payload)
  for _, n in ipairs(redis.call('SMEMBERS', 'relay:nodes')) do
    if n ~= self and alive(n) then redis.call('PUBLISH', 'relay:inbox:' .. n, payload) end
  end
end
-- ARGV[1] of every script that changes the registry or publishes: the time on Redis' clock (ms)
-- past which its caller has given up on it. A script that Redis runs later (it sat in a socket
-- buffer through a pause or a partition) must take no effect: the caller has logged and acted
-- on its failure, and later calls may have run since.
local function late()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > tonumber(ARGV[1])
end
local function tooLate() return redis.error_reply('LATE the caller has given up on this call') end
-- A user's registration, or false. A key that is not a string (written by something else) reads
-- as absent; a registration writes over it.
local function entryOf(user)
  local v = redis.pcall('GET', 'relay:user:' .. user)
  if type(v) == 'table' and v.err then return false end
  return v
end
-- The next registration stamp. A counter that is not an integer starts again above every stamp
-- it can have given out (Redis' clock in microseconds), so that newer still means larger.
local function nextStamp()
  local v = redis.pcall('INCR', 'relay:stamp')
  if type(v) == 'number' then return v end
  local t = redis.call('TIME')
  redis.call('SET', 'relay:stamp', string.format('%.0f', tonumber(t[1]) * 1000000 + tonumber(t[2])))
  return redis.call('INCR', 'relay:stamp')
end
