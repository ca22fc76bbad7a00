-- ARGV: own channel, fence, node, grace (ms). Returns the nodes whose lease is gone; the first
-- sweep to see one starts its grace, after which it may be reaped.
redis.call('PUBLISH', ARGV[1], ARGV[2])
local dead = {}
for _, n in ipairs(redis.call('SMEMBERS', 'relay:nodes')) do
  if n ~= ARGV[3] and not alive(n) then
    if redis.call('SET', 'relay:node:' .. n .. ':dead', '1', 'NX') then
      redis.call('SET', 'relay:node:' .. n .. ':grace', '1', 'PX', ARGV[4])
    end
    dead[#dead + 1] = n
  end
end
return dead
