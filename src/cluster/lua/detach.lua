-- Several devices per user. ARGV: deadline, user, node, presence-remove, then the stamps of the
-- node's connections that ended (none: every one of the node's). When no live node holds a
-- connection of the user any more, the nodes that may hold the user hear of its departure →
-- `removed`; else → `held`.
if late() then return tooLate() end
local user, node = ARGV[2], ARGV[3]
local devices = devicesOf(user)
local mine = devices[node] or {}
if #ARGV >= 5 then
  local ended = {}
  for i = 5, #ARGV do ended[tonumber(ARGV[i])] = true end
  local kept = {}
  for _, s in ipairs(mine) do
    if not ended[s] then kept[#kept + 1] = s end
  end
  mine = kept
else
  mine = {}
end
devices[node] = mine
if #mine == 0 then redis.call('SREM', 'relay:node:' .. node .. ':users', user) end
if #mine > 0 or liveElsewhere(devices, node) then
  writeDevices(user, devices)
  -- The lists here keep the user, as one of another node's once its last connection here went.
  if #mine == 0 then addHolder(user, node) end
  return 'held'
end
redis.call('DEL', 'relay:user:' .. user)
toHolders(node, user, ARGV[4])
return 'removed'
