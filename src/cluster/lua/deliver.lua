-- ARGV: deadline, receiver, node, delivery. Returns the receiver's node (with several devices
-- per user: one of the nodes it went to), or nil.
if late() then return tooLate() end
local key = 'relay:user:' .. ARGV[2]
if redis.call('TYPE', key).ok == 'hash' then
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
local cur = entryOf(ARGV[2])
if not cur then return false end
local at = nodeOf(cur)
if at == ARGV[3] or not alive(at) then return false end
redis.call('PUBLISH', 'relay:inbox:' .. at, ARGV[4])
return at
