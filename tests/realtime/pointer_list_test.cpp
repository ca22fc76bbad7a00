// The entry's online-friends list: order kept through growth and removal, room kept by clear.

#include "realtime/pointer_list.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using realtime::PointerList;

std::vector<int*> Members(const PointerList<int>& list) { return {list.begin(), list.end()}; }

TEST(PointerList, KeepsOrderThroughGrowthAndRemoval) {
  std::vector<int> pool(40);
  // Room given first or not at all, and members past it: each regrowth copies them in order.
  for (const std::size_t room : {std::size_t{0}, std::size_t{3}, std::size_t{64}}) {
    PointerList<int> list;
    list.reserve(room);
    std::vector<int*> want;
    for (auto& p : pool) {
      list.push_back(&p);
      want.push_back(&p);
    }
    EXPECT_EQ(Members(list), want) << room;
    EXPECT_EQ(list.back(), &pool.back()) << room;
    // From the front, the middle and the end: the rest close up in order.
    constexpr std::size_t kLast = ~std::size_t{0};
    for (std::size_t at : {std::size_t{0}, std::size_t{17}, kLast}) {
      if (at == kLast) at = list.size() - 1;
      list.erase(list.begin() + at);
      want.erase(want.begin() + static_cast<std::ptrdiff_t>(at));
      EXPECT_EQ(Members(list), want) << room << " " << at;
    }
    const std::size_t had = list.capacity();
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.capacity(), had);
    list.push_back(&pool[5]);
    EXPECT_EQ(Members(list), std::vector<int*>{&pool[5]});
  }
}

}  // namespace
