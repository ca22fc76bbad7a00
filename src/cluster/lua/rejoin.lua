-- ARGV: deadline, old node, new node, then (user, stamp) pairs. Per user: the new stamp, or nil
-- when a registration on another live node has taken the user meanwhile.
if late() then return tooLate() end
local old, new = ARGV[2], ARGV[3]
local out = {}
for i = 4, #ARGV, 2 do
  local user = ARGV[i]
  local key = 'relay:user:' .. user
  local cur = entryOf(user)
  local mine = true
  if cur and cur ~= old .. ':' .. ARGV[i + 1] then
    local at = nodeOf(cur)
    if at ~= old and alive(at) then mine = false end
  end
  if mine then
    local stamp = nextStamp()
    redis.call('SET', key, new .. ':' .. string.format('%.0f', stamp))
    redis.call('SADD', 'relay:node:' .. new .. ':users', user)
    redis.call('SREM', 'relay:node:' .. old .. ':users', user)
    out[#out + 1] = stamp
  else
    out[#out + 1] = false
  end
end
return out
