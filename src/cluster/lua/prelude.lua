-- Helpers every script starts with. A registration is "<node>:<stamp>" under relay:user:<id>;
-- it counts while the node's lease relay:node:<node> lives.
local function alive(node) return redis.call('EXISTS', 'relay:node:' .. node) == 1 end
local function nodeOf(entry)
  local at = string.find(entry, ':', 1, true)
  if not at then return entry end
  return string.sub(entry, 1, at - 1)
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
-- The nodes a user's registration names, whatever their lease: one for a single registration
-- (a string), one per node holding devices of the user (a hash, field per node).
local function placesOf(user)
  local key = 'relay:user:' .. user
  local kind = redis.call('TYPE', key).ok
  if kind == 'string' then return {nodeOf(redis.call('GET', key))} end
  if kind == 'hash' then return redis.call('HKEYS', key) end
  return {}
end
-- relay:holders:<user>: the nodes whose lists may hold the user, so that its departure is told
-- to them alone. A node joins it when told of the user's arrival and when its fetch finds the
-- user; the set goes with the user's last registration.
local function holdersKey(user) return 'relay:holders:' .. user end
-- A holders key of another kind (written by something else) is written over. A Redis out of
-- memory leaves the set as it is rather than fail the caller: a fetch still finds the friends.
local function addHolder(user, node)
  local key = holdersKey(user)
  local r = redis.pcall('SADD', key, node)
  if type(r) == 'table' and r.err and redis.call('TYPE', key).ok ~= 'set' then
    redis.call('DEL', key)
    redis.pcall('SADD', key, node)
  end
end
-- Publishes `payload` to the live nodes, other than `self`, that hold registrations of the users
-- ARGV[first..]; each such node now may hold `user`.
local function toFriendsNodes(self, user, payload, first)
  local told = {}
  for i = first, #ARGV do
    for _, n in ipairs(placesOf(ARGV[i])) do
      if n ~= self and not told[n] and alive(n) then
        told[n] = true
        redis.call('PUBLISH', 'relay:inbox:' .. n, payload)
        addHolder(user, n)
      end
    end
  end
end
-- Publishes `payload` to the live nodes other than `self` that may hold `user`, and forgets them.
local function toHolders(self, user, payload)
  local key = holdersKey(user)
  local nodes = redis.pcall('SMEMBERS', key)
  if nodes.err then nodes = {} end
  for _, n in ipairs(nodes) do
    if n ~= self and alive(n) then redis.call('PUBLISH', 'relay:inbox:' .. n, payload) end
  end
  redis.call('DEL', key)
end
-- A `replaced` message's stamp, to append to its payload: one more `replaced` field holding only
-- `stamp` (field 2), which a protobuf parser merges into the first, so that no encoder beyond a
-- varint is needed here.
local function stampField(n)
  local v = ''
  while n >= 128 do
    v = v .. string.char(n % 128 + 128)
    n = math.floor(n / 128)
  end
  v = v .. string.char(n)
  return string.char(42, #v + 1, 16) .. v
end
-- Several devices per user: relay:user:<id> is a hash, field <node> -> the stamps of that node's
-- connections of the user, oldest first, blank-separated. A single registration (a string)
-- reads as one connection; a key of any other kind as none.
local function devicesOf(user)
  local key = 'relay:user:' .. user
  local kind = redis.call('TYPE', key).ok
  local out = {}
  if kind == 'hash' then
    local flat = redis.call('HGETALL', key)
    for i = 1, #flat, 2 do
      local stamps = {}
      for s in string.gmatch(flat[i + 1], '%d+') do stamps[#stamps + 1] = tonumber(s) end
      out[flat[i]] = stamps
    end
  elseif kind == 'string' then
    local v = redis.call('GET', key)
    local at = string.find(v, ':', 1, true)
    if at then out[string.sub(v, 1, at - 1)] = {tonumber(string.sub(v, at + 1)) or 0} end
  end
  return out
end
-- Writes `devices` (as devicesOf reads them) back; a user with none left has no key.
local function writeDevices(user, devices)
  local key = 'relay:user:' .. user
  redis.call('DEL', key)
  for n, stamps in pairs(devices) do
    if #stamps > 0 then
      local text = {}
      for i, s in ipairs(stamps) do text[i] = string.format('%.0f', s) end
      redis.call('HSET', key, n, table.concat(text, ' '))
    end
  end
end
-- True when a node other than `except` whose lease lives holds a connection of the user.
local function liveElsewhere(devices, except)
  for n, stamps in pairs(devices) do
    if n ~= except and #stamps > 0 and alive(n) then return true end
  end
  return false
end
