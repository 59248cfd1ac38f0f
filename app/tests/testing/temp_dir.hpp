#pragma once

// The tests' temporary folder (one for every layer's tests).

#include "base/testing/temp_dir.hpp"

namespace halvik::testing {

using base::testing::TempDir;

}  // namespace halvik::testing
