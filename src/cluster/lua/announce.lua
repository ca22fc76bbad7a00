-- ARGV: deadline, node, presence-add.
if late() then return tooLate() end
toOthers(ARGV[2], ARGV[3])
return 1
