#pragma once

// The tests' io thread, a wait for a condition and the tests' temporary
// folder.

#include <atomic>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/testing/eventually.hpp"
#include "base/testing/io_thread.hpp"
#include "base/testing/temp_dir.hpp"

namespace halvik::net::testing {

using base::testing::eventually;
using base::testing::IoThread;
using base::testing::TempDir;

}  // namespace halvik::net::testing
