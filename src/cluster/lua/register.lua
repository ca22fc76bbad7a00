-- ARGV: deadline, user, node, presence-add, replaced message without its stamp, then the user's
-- friend IDs: only their nodes hear of the user.
if late() then return tooLate() end
local user, node = ARGV[2], ARGV[3]
local stamp = nextStamp()
local key = 'relay:user:' .. user
local old = entryOf(user)
redis.call('SET', key, node .. ':' .. string.format('%.0f', stamp))
redis.call('SADD', 'relay:node:' .. node .. ':users', user)
if old then
  local was = nodeOf(old)
  if was ~= node then
    redis.call('SREM', 'relay:node:' .. was .. ':users', user)
    if alive(was) then
      redis.call('PUBLISH', 'relay:inbox:' .. was, ARGV[5] .. stampField(stamp))
      -- Its lists keep the user, now as one of this node's.
      addHolder(user, was)
    end
  end
end
toFriendsNodes(node, user, ARGV[4], 6)
return stamp
