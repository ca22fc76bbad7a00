-- Helpers every script starts with. A registration is "<node>:<stamp>" under relay:user:<id>;
-- it counts while the node's lease relay:node:<node> lives.
local function alive(node) return redis.call('EXISTS', 'relay:node:' .. node) == 1 end
local function nodeOf(entry)
  local at = string.find(entry, ':', 1, true)
  if not at then return entry end
  return string.sub(entry, 1, at - 1)
end
local function toOthers(self, payload)
  for _, n in ipairs(redis.call('SMEMBERS', 'relay:nodes')) do
    if n ~= self and alive(n) then redis.call('PUBLISH', 'relay:inbox:' .. n, payload) end
  end
end
