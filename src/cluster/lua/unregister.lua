-- ARGV: user, node, stamp, presence-remove.
local user, node = ARGV[1], ARGV[2]
local key = 'relay:user:' .. user
local cur = redis.call('GET', key)
if cur == node .. ':' .. ARGV[3] then
  redis.call('DEL', key)
  redis.call('SREM', 'relay:node:' .. node .. ':users', user)
  toOthers(node, ARGV[4])
  return 'removed'
end
if cur then
  local at = nodeOf(cur)
  if at ~= node and alive(at) then return 'held' end
end
toOthers(node, ARGV[4])
return 'absent'
