-- ARGV: deadline, node, then (user, stamp, presence-remove) triples: the node's registrations
-- leave the registry in one call (the node is draining), each departure told to the nodes that
-- may hold the user, as unregister tells it. Returns how many registrations it removed.
if late() then return tooLate() end
local node = ARGV[2]
local removed = 0
for i = 3, #ARGV, 3 do
  local user, stamp, remove = ARGV[i], ARGV[i + 1], ARGV[i + 2]
  local cur = entryOf(user)
  if cur == node .. ':' .. stamp then
    redis.call('DEL', 'relay:user:' .. user)
    redis.call('SREM', 'relay:node:' .. node .. ':users', user)
    toHolders(node, user, remove)
    removed = removed + 1
  elseif not cur or (nodeOf(cur) ~= node and not alive(nodeOf(cur))) then
    -- Gone from the registry already, or left to a dead node: the holders still hear of it.
    toHolders(node, user, remove)
  end
  -- Otherwise the user is registered anew, on another live node or again here, and that
  -- registration's own end tells its departure.
end
return removed
