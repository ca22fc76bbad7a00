-- Several devices per user. ARGV: deadline, user, node, presence-add, replaced message without
-- its stamp, the limit N, then the user's friend IDs. One more connection of the user on the
-- node; past N connections across the live nodes the oldest go: a node holding one is sent
-- `replaced` with its stamp, the caller's own are returned for it to close. Only the user's
-- first connection in the cluster is told to its friends' nodes. Returns the new stamp, 1 if it
-- was the first, then the caller's own stamps to close.
if late() then return tooLate() end
local user, node, limit = ARGV[2], ARGV[3], tonumber(ARGV[6])
local devices = devicesOf(user)
local total = 0
for n, stamps in pairs(devices) do
  if n == node or alive(n) then
    total = total + #stamps
  else
    devices[n] = nil  -- a dead node's; its sweep does the rest
  end
end
local first = total == 0
local stamp = nextStamp()
devices[node] = devices[node] or {}
table.insert(devices[node], stamp)
total = total + 1
local out = {stamp, first and 1 or 0}
while total > limit do
  local at, index, oldest = nil, nil, nil
  for n, stamps in pairs(devices) do
    for i, s in ipairs(stamps) do
      if not oldest or s < oldest then at, index, oldest = n, i, s end
    end
  end
  table.remove(devices[at], index)
  total = total - 1
  if at == node then
    out[#out + 1] = oldest
  else
    redis.call('PUBLISH', 'relay:inbox:' .. at, ARGV[5] .. stampField(oldest))
    if #devices[at] == 0 then
      redis.call('SREM', 'relay:node:' .. at .. ':users', user)
      -- Its lists keep the user, now as one of another node's.
      addHolder(user, at)
    end
  end
end
writeDevices(user, devices)
redis.call('SADD', 'relay:node:' .. node .. ':users', user)
if first then toFriendsNodes(node, user, ARGV[4], 7) end
return out
