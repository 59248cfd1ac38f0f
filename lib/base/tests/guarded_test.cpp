/*
 * Checks that Guarded loses no change when four threads update one map through with(), under
 * std::mutex and std::shared_mutex alike, and that its whole-value calls build, swap and empty the
 * value as expected.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <map>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvik::base {
namespace {

// Many threads change and read the value only through the guard (the
// ThreadSanitizer pass sees any access that is not).
template <class Mutex>
void count_from_threads() {
  Guarded<std::map<std::string, int>, Mutex> counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counts, t] {
      for (int i = 0; i < 1000; ++i) {
        // Threads 0 and 2 add to "even", 1 and 3 to "odd", so each count ends at 2 * 1000 = 2000.
        counts.with([&](auto& m) { ++m[t % 2 ? "odd" : "even"]; });
        const auto& reader = counts;
        (void)reader.with([](const auto& m) { return m.size(); });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts.get(), (std::map<std::string, int>{{"even", 2000}, {"odd", 2000}}));
}

TEST(Guarded, ChangesFromManyThreadsAreNeverLost) {
  count_from_threads<std::mutex>();
  count_from_threads<std::shared_mutex>();
}

TEST(Guarded, BuildsInPlaceReturnsAndExchanges) {
  struct Fixed {
    Fixed(int a, std::string b) : n(a), s(std::move(b)) {}
    // With the copy constructor deleted there is no move either, so the value has to be built
    // inside the guard.
    Fixed(const Fixed&) = delete;
    int n;
    std::string s;
  };
  Guarded<Fixed> fixed(std::in_place, 3, "three");
  EXPECT_EQ(fixed.with([](const Fixed& f) { return f.s; }), "three");
  fixed.with([](Fixed& f) { ++f.n; });
  EXPECT_EQ(fixed.with([](const Fixed& f) { return f.n; }), 4);

  Guarded<std::vector<int>> list(std::vector<int>{1, 2});
  // exchange() returns the old list and leaves {3} behind for take().
  EXPECT_EQ(list.exchange({3}), (std::vector<int>{1, 2}));
  EXPECT_EQ(list.take(), std::vector<int>{3});
  EXPECT_TRUE(list.get().empty());
  list.set({4});
  EXPECT_EQ(list.get(), std::vector<int>{4});
}

}  // namespace
}  // namespace halvik::base
