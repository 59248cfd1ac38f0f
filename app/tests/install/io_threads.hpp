#pragma once

// The install tests' io threads, their Logger and its capture.

#include "testing/core/log_capture.hpp"
#include "testing/io_threads.hpp"

namespace halvik::install::testing {

using ::halvik::testing::eventually;
using ::halvik::testing::IoThreads;
using ::halvik::testing::LogCapture;
using ::halvik::testing::test_logger;

}  // namespace halvik::install::testing
