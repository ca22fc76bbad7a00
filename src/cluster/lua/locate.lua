-- ARGV: deadline, own channel, fence, node, user IDs... Returns, per ID, the other live node
-- it is on (with several devices per user: one of them) or nil. The caller may hold each one
-- found from now on: it hears of its departure.
if late() then return tooLate() end
redis.call('PUBLISH', ARGV[2], ARGV[3])
local out = {}
for i = 5, #ARGV do
  local found = false
  for _, at in ipairs(placesOf(ARGV[i])) do
    if at ~= ARGV[4] and alive(at) then
      found = at
      addHolder(ARGV[i], ARGV[4])
      break
    end
  end
  out[i - 4] = found
end
return out
