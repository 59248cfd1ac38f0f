/*
 * Checks when a game changes the performance stage, when the stage goes back and how failed
 * switches are retried, all on made-up times. Each pass gives performance_step a time and whether
 * a game is seen, and the loop object carries the memory from one pass to the next. The step only
 * names a wanted stage; the test plays the caller, setting loop.current or reporting a failure.
 */
#include "services/performance.hpp"

#include <gtest/gtest.h>

namespace halvik::services {
namespace {

using namespace std::chrono_literals;
using S = PerformanceStage;

// The 1000 s offset keeps the test times clear of a default-constructed Instant.
Instant at(std::chrono::milliseconds ms) { return Instant{} + 1000s + ms; }

struct Pass {
  std::chrono::milliseconds t;
  bool game;
  std::optional<S> expect;  // the switch asked for
  S current_after;          // the stage the test then applies (as if switched)
};

struct Case {
  const char* name;
  bool pause_in_game;
  uint32_t revert;
  std::vector<Pass> passes;
};

// The revert time counts from the first pass without a game: gone at 1000 ms with 30 s to wait,
// nothing happens at 30999 ms and normal is asked for at 31000 ms. A game seen at 20000 ms
// restarts the count, so leaving at 40000 ms gives 70000 ms.
TEST(PerformanceStep, DecidesEachPassAsATable) {
  const std::vector<Case> cases = {
      {"no game never switches", false, 30, {{500ms, false, std::nullopt, S::normal}}},
      {"a game asks for gaming", false, 30, {{500ms, true, S::gaming, S::gaming}}},
      {"pause in game asks for paused", true, 30, {{500ms, true, S::paused, S::paused}}},
      {"the game stays until the revert time",
       false,
       30,
       {{500ms, true, S::gaming, S::gaming},
        {1000ms, false, std::nullopt, S::gaming},
        {30999ms, false, std::nullopt, S::gaming},
        {31000ms, false, S::normal, S::normal}}},
      {"a game seen again cancels the return",
       false,
       30,
       {{500ms, true, S::gaming, S::gaming},
        {1000ms, false, std::nullopt, S::gaming},
        {20000ms, true, std::nullopt, S::gaming},
        {40000ms, false, std::nullopt, S::gaming},
        {70000ms, false, S::normal, S::normal}}},
      {"revert 0 returns at the first pass without a game",
       false,
       0,
       {{500ms, true, S::gaming, S::gaming}, {1000ms, false, S::normal, S::normal}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PerformanceLoop loop;
    for (const auto& p : c.passes) {
      SCOPED_TRACE(p.t.count());
      auto wanted =
          performance_step(loop, at(p.t), p.game, c.pause_in_game, std::chrono::seconds(c.revert));
      EXPECT_EQ(wanted, p.expect);
      loop.current = p.current_after;
    }
  }
}

// With a pass every 500 ms the tries fall at 500, 60500 and 120500 ms, and none follows up to
// 400000 ms.
TEST(PerformanceStep, AFailedStageIsTriedThreeTimesAtLeastSixtySecondsApart) {
  PerformanceLoop loop;
  std::vector<std::chrono::milliseconds> tries;
  for (auto t = 500ms; t <= 400000ms; t += 500ms) {
    auto wanted = performance_step(loop, at(t), true, false, 30s);
    if (!wanted) continue;
    ASSERT_EQ(*wanted, S::gaming);
    tries.push_back(t);
    // The switch fails; the way back to normal succeeds.
    note_switch_failure(loop, *wanted, at(t), kSwitchRetryDelay);
  }
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[1] - tries[0], 60000ms);
  EXPECT_EQ(tries[2] - tries[1], 60000ms);

  // The game has gone for the revert time: normal is wanted, the memory is
  // cleared and nothing is switched because the engine is still normal.
  std::optional<S> wanted;
  // The revert time is reached at 400500 + 30000 = 430500 ms, and the loop runs one pass beyond
  // it.
  for (auto t = 400500ms; t <= 431000ms; t += 500ms) {
    wanted = performance_step(loop, at(t), false, false, 30s);
    EXPECT_FALSE(wanted);
  }
  EXPECT_EQ(loop.last_wanted, S::normal);
  EXPECT_FALSE(loop.failure.stage);
}

TEST(PerformanceStep, NoticesOfTheStages) {
  EXPECT_EQ(stage_notice(S::gaming), "잠깐만요, 게임 모드로 바꾸는 중이에요");
  EXPECT_EQ(stage_notice(S::normal), "잠깐만요, 평소 모드로 돌아가는 중이에요");
  EXPECT_EQ(stage_notice(S::paused), std::nullopt);
}

}  // namespace
}  // namespace halvik::services
