-- ARGV: deadline, own channel, fence, node, grace (ms). Returns the nodes whose lease is gone;
-- the first sweep to see one starts its grace, after which it may be reaped.
if late() then return tooLate() end
redis.call('PUBLISH', ARGV[2], ARGV[3])
local dead = {}
for _, n in ipairs(redis.call('SMEMBERS', 'relay:nodes')) do
  if n ~= ARGV[4] and not alive(n) then
    if redis.call('SET', 'relay:node:' .. n .. ':dead', '1', 'NX') then
      redis.call('SET', 'relay:node:' .. n .. ':grace', '1', 'PX', ARGV[5])
    end
    dead[#dead + 1] = n
  end
end
return dead
