#pragma once

// Small helpers of the data folder, Logger and activity tests: a temporary
// folder, a scoped environment variable and whole-file reads.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "testing/files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::core::testing {

using TempFolder = halvik::testing::TempDir;

using halvik::testing::ScopedEnv;

using halvik::testing::names_in;
using halvik::testing::read_text;
using halvik::testing::write_text;

// A wall time from a local reading in a zone of known fixed offset.
inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0,
                                                 int mm = 0, int ss = 0, int ms = 0) {
  auto day = std::chrono::sys_days{std::chrono::year{y} / m / d};
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      day + std::chrono::hours{hh} + std::chrono::minutes{mm} + std::chrono::seconds{ss} +
      std::chrono::milliseconds{ms});
}

inline std::chrono::local_days day(int y, unsigned m, unsigned d) {
  return std::chrono::local_days{std::chrono::year{y} / m / d};
}

}  // namespace halvik::core::testing
