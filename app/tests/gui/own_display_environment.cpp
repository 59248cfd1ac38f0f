// Every window test runs on an X server of its own process (see
// testing/own_display.hpp), started before the first test and ended with the
// process; listing the tests starts none.

#include <gtest/gtest.h>

#include "testing/own_display.hpp"

namespace {

class OwnDisplay : public ::testing::Environment {
 public:
  void SetUp() override { halvik::testing::own_display(); }
};

[[maybe_unused]] ::testing::Environment* const kOwnDisplay =
    ::testing::AddGlobalTestEnvironment(new OwnDisplay);

}  // namespace
