-- ARGV: dead node, cursor. Returns the next cursor, then those of the node's users whose
-- registration is still the dead node's (with several devices per user: who have no connection
-- on another live node).
local page = redis.call('SSCAN', 'relay:node:' .. ARGV[1] .. ':users', ARGV[2], 'COUNT', 500)
local out = {page[1]}
for _, user in ipairs(page[2]) do
  if redis.call('TYPE', 'relay:user:' .. user).ok == 'hash' then
    if not liveElsewhere(devicesOf(user), ARGV[1]) then out[#out + 1] = user end
  else
    local cur = entryOf(user)
    if not cur or nodeOf(cur) == ARGV[1] then out[#out + 1] = user end
  end
end
return out
