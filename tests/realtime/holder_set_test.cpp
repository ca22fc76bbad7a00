// The holder set against std::set, as an array and past it as an open-addressed set.

#include "realtime/holder_set.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <vector>

namespace {

using realtime::HolderSet;

std::set<int*> Members(const HolderSet<int>& s) { return {s.begin(), s.end()}; }

TEST(HolderSet, AgreesWithAnOrderedSetInBothForms) {
  std::array<int, 64> pool{};
  // One candidate keeps the set's member inline, five and twelve keep it an array throughout
  // (grown past the inline one), 64 take it into the large form.
  for (const std::size_t candidates :
       {std::size_t{1}, std::size_t{5}, std::size_t{12}, pool.size()}) {
    std::mt19937 rng(7);
    HolderSet<int> set;
    std::set<int*> model;
    // Phases that fill and drain, so that each form sees inserts and erases of members and
    // strangers, and the large one the members the array handed over.
    for (const int bias : {80, 20, 90, 10, 50}) {
      for (int step = 0; step < 400; ++step) {
        int* p = &pool[rng() % candidates];
        if (static_cast<int>(rng() % 100) < bias) {
          ASSERT_EQ(set.insert(p), model.insert(p).second);
        } else {
          ASSERT_EQ(set.erase(p), model.erase(p) == 1);
        }
        ASSERT_EQ(set.size(), model.size());
        ASSERT_EQ(set.contains(p), model.contains(p));
      }
      EXPECT_EQ(Members(set), model) << candidates << " candidates, bias " << bias;
    }
  }
}

TEST(HolderSet, AMovedFromSetIsEmpty) {
  std::array<int, 40> pool{};
  for (const std::size_t n : {std::size_t{1}, std::size_t{3}, HolderSet<int>::kLargeFrom + 5}) {
    HolderSet<int> from;
    for (std::size_t i = 0; i < n; ++i) from.insert(&pool[i]);
    HolderSet<int> to = std::move(from);
    EXPECT_TRUE(from.empty()) << n;
    EXPECT_FALSE(from.contains(&pool[0])) << n;
    EXPECT_EQ(to.size(), n);
    HolderSet<int> again;
    again.insert(&pool[39]);
    again = std::move(to);
    EXPECT_TRUE(to.empty()) << n;
    EXPECT_EQ(again.size(), n);
    EXPECT_FALSE(again.contains(&pool[39])) << n;
    EXPECT_TRUE(again.erase(&pool[n - 1])) << n;
    // And a moved-from set takes members again.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(from.insert(&pool[i])) << n;
    EXPECT_EQ(Members(from),
              (std::set<int*>{&pool[0], &pool[1], &pool[2], &pool[3], &pool[4], &pool[5]}));
  }
}

}  // namespace
