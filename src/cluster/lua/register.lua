-- ARGV: deadline, user, node, presence-add, replaced message without its stamp. The stamp is
-- appended as one more `replaced` field holding only `stamp` (field 2): a protobuf parser merges
-- the two occurrences into one message, so the script needs no encoder beyond a varint.
if late() then return tooLate() end
local function stampField(n)
  local v = ''
  while n >= 128 do
    v = v .. string.char(n % 128 + 128)
    n = math.floor(n / 128)
  end
  v = v .. string.char(n)
  return string.char(42, #v + 1, 16) .. v
end
local user, node = ARGV[2], ARGV[3]
local stamp = nextStamp()
local key = 'relay:user:' .. user
local old = entryOf(user)
redis.call('SET', key, node .. ':' .. string.format('%.0f', stamp))
redis.call('SADD', 'relay:node:' .. node .. ':users', user)
if old then
  local was = nodeOf(old)
  if was ~= node then
    redis.call('SREM', 'relay:node:' .. was .. ':users', user)
    if alive(was) then redis.call('PUBLISH', 'relay:inbox:' .. was, ARGV[5] .. stampField(stamp)) end
  end
end
toOthers(node, ARGV[4])
return stamp
