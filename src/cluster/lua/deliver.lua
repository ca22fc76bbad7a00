-- ARGV: deadline, receiver, node, delivery. Returns the receiver's node, or nil.
if late() then return tooLate() end
local cur = entryOf(ARGV[2])
if not cur then return false end
local at = nodeOf(cur)
if at == ARGV[3] or not alive(at) then return false end
redis.call('PUBLISH', 'relay:inbox:' .. at, ARGV[4])
return at
