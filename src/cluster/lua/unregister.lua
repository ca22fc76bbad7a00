-- ARGV: deadline, user, node, stamp, presence-remove.
if late() then return tooLate() end
local user, node = ARGV[2], ARGV[3]
local key = 'relay:user:' .. user
local cur = entryOf(user)
if cur == node .. ':' .. ARGV[4] then
  redis.call('DEL', key)
  redis.call('SREM', 'relay:node:' .. node .. ':users', user)
  toHolders(node, user, ARGV[5])
  return 'removed'
end
if cur then
  local at = nodeOf(cur)
  if at ~= node and alive(at) then
    -- The lists here keep the user, now as one of another node's: its departure comes here.
    addHolder(user, node)
    return 'held'
  end
end
toHolders(node, user, ARGV[5])
return 'absent'
