-- ARGV: deadline, own channel, fence, node, user IDs... Returns, per ID, the other live node
-- it is on or nil. The caller may hold each one found from now on: it hears of its departure.
if late() then return tooLate() end
redis.call('PUBLISH', ARGV[2], ARGV[3])
local out = {}
for i = 5, #ARGV do
  local cur = entryOf(ARGV[i])
  local found = false
  if cur then
    local at = nodeOf(cur)
    if at ~= ARGV[4] and alive(at) then
      found = at
      addHolder(ARGV[i], ARGV[4])
    end
  end
  out[i - 4] = found
end
return out
