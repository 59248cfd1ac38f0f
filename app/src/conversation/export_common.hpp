#pragma once

// Helpers shared by the conversation exports: local times of stored
// instants, the one-decimal seconds they print, and the replacement of an
// export file that never destroys the previous file of that name, and the
// lenient reading of a stored record's members.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace date {
class time_zone;
}

namespace halvik::conversation {

// Unix seconds as whole milliseconds, cut towards zero; values beyond the
// 64-bit range are held at its ends and NaN counts as 0.
int64_t seconds_to_millis(double seconds);

// The local reading of an instant in `zone` (null: UTC) as "%Y-%m-%d %H:%M:%S"
// (with_date) or "%H:%M:%S.mmm"; empty when the instant lies too far from the
// present to have a calendar date.
std::string export_local_time(int64_t millis, const date::time_zone* zone);
std::string export_local_clock_millis(int64_t millis, const date::time_zone* zone);

// A member of a stored record, read leniently: null when `object` is not an
// object or has no such member; "", 0 and false when it is missing or holds
// another type.
const base::Json* member(const base::Json& object, std::string_view name);
std::string text_of(const base::Json& object, std::string_view name);
double number_of(const base::Json& object, std::string_view name);
bool true_of(const base::Json& object, std::string_view name);

// Milliseconds as seconds with exactly one decimal: 2345 -> "2.3".
std::string seconds_one_decimal(double millis);

// Writes an export file through a temporary file: `write` fills the
// temporary path, which then replaces `target`. The path lies in a fresh
// private folder beside `target`, named as write_atomic's temporary sibling
// with random letters, so that no file or link planted beforehand is
// written through. Afterwards that folder is removed; when `write` or the
// rename fails `target` keeps its old content. The error is `write`'s own,
// or the system's text of the failed step (making the folder, the rename).
Result<void> replace_export_file(
    const std::filesystem::path& target,
    const std::function<Result<void>(const std::filesystem::path&)>& write);

}  // namespace halvik::conversation
