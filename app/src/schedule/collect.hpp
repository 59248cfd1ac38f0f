#pragma once

// Background collection, the application's side: config/collect.json tells
// the voice worker what to gather (written at every service start), and the
// results it wrote under <data>/collect/<target>/<YYYY-MM-DD>.jsonl are read
// back for the administration screen and the news notices. Nothing is kept
// between calls.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::core {
struct Settings;
}

namespace halvik::schedule {

// <data>/config/collect.json.
std::filesystem::path collect_config_path(const std::filesystem::path& data);
// The results folder <data>/collect.
std::filesystem::path collect_results_dir(const std::filesystem::path& data);

// The text of collect.json: {"dir", "keepDays", "targets": [{"everyMinutes",
// "kind", "name", "value"}]} with the enabled targets in the settings' order
// (none while features.collect is off), pretty-printed, one newline after.
std::string collect_config_text(const std::filesystem::path& data, const core::Settings& settings);
// Writes collect.json through write_atomic and answers its path; the error
// is the I/O error's text.
Result<std::filesystem::path> write_collect_config(const std::filesystem::path& data,
                                                   const core::Settings& settings);

// The names of the target folders that hold result files, ascending by bytes.
// Never fails.
std::vector<std::string> collect_target_names(const std::filesystem::path& data);
// The result files of a target folder (names of 16 bytes ending ".jsonl"),
// the greatest name first. Never fails.
std::vector<std::filesystem::path> list_result_files(const std::filesystem::path& folder);

// The newest collected items (each result line's object with "target" set to
// its folder's name), newest `at` first, at most `limit`, of one target or,
// without a name, of all. At most `limit` items are read per target.
// Error: "not a collection target name: {}".
Result<std::vector<base::Json>> read_collect_results(const std::filesystem::path& data,
                                                     std::optional<std::string_view> target,
                                                     size_t limit);

}  // namespace halvik::schedule
