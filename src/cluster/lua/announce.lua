-- ARGV: node, presence-add.
toOthers(ARGV[1], ARGV[2])
return 1
