-- ARGV: deadline, receiver, node, delivery. Returns the receiver's node (with several devices
-- per user: one of the nodes it went to), or nil.
if late() then return tooLate() end
local key = 'relay:user:' .. ARGV[2]
-- GET first: a single registration, the common case, needs no TYPE. Only a key that is not a
-- string is asked its kind; one that is not a hash either reads as absent.
local cur = redis.pcall('GET', key)
if type(cur) == 'table' and cur.err then
  if redis.call('TYPE', key).ok ~= 'hash' then return false end
  -- One publish per node holding a connection of the receiver, however many it holds.
  local sent = false
  for _, at in ipairs(redis.call('HKEYS', key)) do
    if at ~= ARGV[3] and alive(at) then
      redis.call('PUBLISH', 'relay:inbox:' .. at, ARGV[4])
      sent = at
    end
  end
  return sent
end
if not cur then return false end
local at = nodeOf(cur)
if at == ARGV[3] or not alive(at) then return false end
redis.call('PUBLISH', 'relay:inbox:' .. at, ARGV[4])
return at
