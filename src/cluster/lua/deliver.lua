-- ARGV: receiver, node, delivery. Returns the receiver's node, or nil.
local cur = redis.call('GET', 'relay:user:' .. ARGV[1])
if not cur then return false end
local at = nodeOf(cur)
if at == ARGV[2] or not alive(at) then return false end
redis.call('PUBLISH', 'relay:inbox:' .. at, ARGV[3])
return at
