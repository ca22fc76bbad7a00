-- ARGV: deadline, dead node. Once its grace is over (every live node has swept it by then), its
-- registrations and its entry go.
if late() then return tooLate() end
local n = ARGV[2]
if alive(n) or redis.call('EXISTS', 'relay:node:' .. n .. ':grace') == 1 then return 0 end
if redis.call('SISMEMBER', 'relay:nodes', n) == 0 then return 0 end
local set = 'relay:node:' .. n .. ':users'
for _, user in ipairs(redis.call('SMEMBERS', set)) do
  local key = 'relay:user:' .. user
  if redis.call('TYPE', key).ok == 'hash' then
    redis.call('HDEL', key, n)
    if redis.call('EXISTS', key) == 0 then redis.call('DEL', holdersKey(user)) end
  else
    local cur = entryOf(user)
    if cur and nodeOf(cur) == n then redis.call('DEL', key, holdersKey(user)) end
  end
end
redis.call('SREM', 'relay:nodes', n)
redis.call('DEL', set, 'relay:node:' .. n .. ':dead')
return 1
