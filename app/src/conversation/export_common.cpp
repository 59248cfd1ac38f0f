#include "conversation/export_common.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "core/data_dir.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/remove_tree.hpp"

namespace halvik::conversation {

namespace {

using Millis = std::chrono::milliseconds;

// Instants within years -32000 to 32000 have a calendar date (the range of
// the date library's years, with room for any zone offset).
constexpr int64_t kMillisPerDay = 86'400'000;
constexpr int64_t kFirstDay = -12'406'000;  // about the year -32000
constexpr int64_t kLastDay = 11'657'000;    // about the year 31900

std::optional<date::local_time<Millis>> local_reading(int64_t millis, const date::time_zone* zone) {
  int64_t day = millis / kMillisPerDay;
  if (day < kFirstDay || day > kLastDay) return std::nullopt;
  date::sys_time<Millis> instant{Millis(millis)};
  if (zone == nullptr) return date::local_time<Millis>(instant.time_since_epoch());
  try {
    return zone->to_local(instant);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int64_t seconds_to_millis(double seconds) {
  if (std::isnan(seconds)) return 0;
  double ms = std::trunc(seconds * 1000.0);
  if (ms >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

std::string export_local_time(int64_t millis, const date::time_zone* zone) {
  auto local = local_reading(millis, zone);
  if (!local) return {};
  const auto seconds = date::floor<std::chrono::seconds>(*local);
  const auto day = date::floor<date::days>(seconds);
  const date::year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  // Four-digit years are written directly (an export writes one time per
  // item); others as the date library writes them.
  if (year < 1000 || year > 9999) return date::format("%Y-%m-%d %H:%M:%S", seconds);
  const date::hh_mm_ss<std::chrono::seconds> clock{seconds - day};
  std::string out = "0000-00-00 00:00:00";
  auto two = [&out](size_t at, long v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, year / 100);
  two(2, year % 100);
  two(5, static_cast<unsigned>(ymd.month()));
  two(8, static_cast<unsigned>(ymd.day()));
  two(11, clock.hours().count());
  two(14, clock.minutes().count());
  two(17, static_cast<long>(clock.seconds().count()));
  return out;
}

std::string export_local_clock_millis(int64_t millis, const date::time_zone* zone) {
  auto local = local_reading(millis, zone);
  if (!local) return {};
  return date::format("%H:%M:%S", *local);
}

std::string seconds_one_decimal(double millis) { return fmt::format("{:.1f}", millis / 1000.0); }

Result<void> replace_export_file(
    const std::filesystem::path& target,
    const std::function<Result<void>(const std::filesystem::path&)>& write) {
  // The writer fills a file inside a folder made for this one export, under
  // write_atomic's temporary name with random letters added: the folder is
  // created exclusively and is ours alone, so nothing that another process
  // planted, under that name or inside it, is opened or followed.
  const std::filesystem::path staging =
      core::write_atomic_temp_path(target, platform::current_pid()).string() + "-" +
      platform::random_name_part();
  HALVIK_TRY(platform::create_folder(staging, platform::FilePermission::owner_only));
  const std::filesystem::path tmp = staging / target.filename();
  Result<void> written = write(tmp);
  if (written) {
    std::error_code ec;
    std::filesystem::rename(tmp, target, ec);
    if (ec) written = Error(ec.message());
  }
  (void)platform::remove_tree_no_follow(staging);
  return written;
}

const base::Json* member(const base::Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_of(const base::Json& object, std::string_view name) {
  const base::Json* v = member(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

double number_of(const base::Json& object, std::string_view name) {
  const base::Json* v = member(object, name);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

bool true_of(const base::Json& object, std::string_view name) {
  const base::Json* v = member(object, name);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace halvik::conversation
