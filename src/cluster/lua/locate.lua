-- ARGV: own channel, fence, node, user IDs... Returns, per ID, the other live node it is on
-- or nil.
redis.call('PUBLISH', ARGV[1], ARGV[2])
local out = {}
for i = 4, #ARGV do
  local cur = redis.call('GET', 'relay:user:' .. ARGV[i])
  local found = false
  if cur then
    local at = nodeOf(cur)
    if at ~= ARGV[3] and alive(at) then found = at end
  end
  out[i - 3] = found
end
return out
