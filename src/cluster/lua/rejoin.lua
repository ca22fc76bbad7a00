-- ARGV: deadline, old node, new node, mode, then pairs. Mode `single`: (user, stamp) pairs; per
-- user the new stamp, or nil when a registration on another live node has taken the user
-- meanwhile. Mode `devices`: (user, count) pairs; per user the new stamps of its `count`
-- connections, blank-separated, moved from the old node's field to the new one's.
if late() then return tooLate() end
local old, new = ARGV[2], ARGV[3]
local out = {}
for i = 5, #ARGV, 2 do
  local user = ARGV[i]
  local key = 'relay:user:' .. user
  if ARGV[4] == 'devices' then
    local devices = devicesOf(user)
    devices[old] = nil
    local stamps, text = {}, {}
    for j = 1, tonumber(ARGV[i + 1]) do
      stamps[j] = nextStamp()
      text[j] = string.format('%.0f', stamps[j])
    end
    devices[new] = stamps
    writeDevices(user, devices)
    redis.call('SADD', 'relay:node:' .. new .. ':users', user)
    redis.call('SREM', 'relay:node:' .. old .. ':users', user)
    out[#out + 1] = table.concat(text, ' ')
  else
    local cur = entryOf(user)
    local mine = true
    if cur and cur ~= old .. ':' .. ARGV[i + 1] then
      local at = nodeOf(cur)
      if at ~= old and alive(at) then mine = false end
    end
    if mine then
      local stamp = nextStamp()
      redis.call('SET', key, new .. ':' .. string.format('%.0f', stamp))
      redis.call('SADD', 'relay:node:' .. new .. ':users', user)
      redis.call('SREM', 'relay:node:' .. old .. ':users', user)
      out[#out + 1] = stamp
    else
      out[#out + 1] = false
    end
  end
end
return out
