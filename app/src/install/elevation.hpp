#pragma once

// Starting a program with administrator rights (the downloaded application
// installer). Windows asks the user through its elevation prompt; this
// system has no such prompt, so its launcher refuses with a clear text.
// Tests use a launcher of their own (one that starts, one that declines).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace halvik::install {

struct ElevatedStart {
  enum class Outcome { started, declined, failed } outcome = Outcome::failed;
  uint32_t system_code = 0;  // the system's error number when failed
  std::string text;          // a text of its own when failed without a number
};

// Starts `program` with `parameters` elevated, without waiting for it.
using ElevatedLauncher =
    std::function<ElevatedStart(const std::filesystem::path& program, std::string_view parameters)>;

// The launcher of this system.
ElevatedStart system_elevated_start(const std::filesystem::path& program,
                                    std::string_view parameters);

inline constexpr std::string_view kNoElevationText =
    "이 시스템에서는 관리자 권한으로 프로그램을 실행할 수 없습니다";

}  // namespace halvik::install
