-- ARGV: deadline, node, user, presence-add, then the user's friend IDs: their nodes hear of it.
if late() then return tooLate() end
toFriendsNodes(ARGV[2], ARGV[3], ARGV[4], 5)
return 1
