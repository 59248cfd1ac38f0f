#pragma once

// What is read back out of the Logger (the log viewer's query, the zip export
// of the daily files, the error report) and what feeds it from the voice
// worker's output streams.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/logs.hpp"

namespace halvik::core {

// "debug", "info", "warn", "error".
std::string_view log_level_key(LogLevel level);

// {"seq","at_ms","level","tab","text"} in that order.
nlohmann::ordered_json log_entry_json(const LogEntry& entry);

// The ring's entries, oldest first, that pass every given filter: the exact
// tab, a level at least `min_level`, a seq greater than `after`, and a text
// that contains `find` (both lower-cased). At most the newest `limit` of
// them.
std::vector<LogEntry> query_logs(Logger& logger, std::optional<std::string_view> tab,
                                 LogLevel min_level, std::optional<std::string_view> find,
                                 std::optional<uint64_t> after, size_t limit);

// Largest export archive: 10 MiB.
inline constexpr uint64_t kLogExportLimit = 10'485'760;

// Writes a zip of the daily files dated from `from` to `to` (both included),
// masked again with the current redaction list, to `output`. When the archive
// would exceed the limit the oldest lines are left out, a fifth of all lines
// at a time, and NOTE.txt says how many. Answers the number left out.
// Errors: "no log folder", the system's error text (listing the folder,
// writing the output), the zip writer's error text, "the logs do not fit in
// the zip limit".
Result<uint64_t> export_logs(Logger& logger, std::chrono::local_days from,
                             std::chrono::local_days to, const std::filesystem::path& output);
// The same with another size limit.
Result<uint64_t> export_logs(Logger& logger, std::chrono::local_days from,
                             std::chrono::local_days to, const std::filesystem::path& output,
                             uint64_t limit_bytes);

// One zip entry: name and content.
struct ZipEntry {
  std::string name;
  std::string data;
};
// A zip archive in memory: the entries in order, Deflate level 6, every
// entry dated 1980-01-01 00:00:00.
Result<std::string> build_zip(const std::vector<ZipEntry>& entries);

// "Halvik <version> | <system_summary>\n" and the file lines from up to 30
// lines before the newest ERROR line of the ring to up to 10 after it, the
// whole masked. None when the ring holds no ERROR line.
std::optional<std::string> error_report(Logger& logger, std::string_view version);

// "<os> <architecture> | <n> CPU threads | <x.y> GB RAM", for example
// "linux x86_64 | 8 CPU threads | 33.5 GB RAM" (the memory part empty when
// the system does not tell).
std::string system_summary();

// Receives the voice worker's output lines with the redaction values of the
// moment it was made.
class WorkerLineSink {
 public:
  explicit WorkerLineSink(std::vector<std::string> values);
  const std::vector<std::string>& values() const { return values_; }
  const LogMasker& masker() const { return masker_; }

 private:
  std::vector<std::string> values_;
  LogMasker masker_;
};

// A sink holding secret_values_snapshot of the installed Logger (none
// installed: an empty list).
std::shared_ptr<WorkerLineSink> worker_line_sink();

// One output line of the worker (without its line end): echoed the DEBUG way
// under the tag worker when debug_enabled, and filed with log_worker_line
// when a Logger is installed.
void on_worker_stderr_line(const WorkerLineSink& sink, std::string_view line);

// Files one worker line: "[tag] rest" goes to the stt, llm or tts file for
// those tags, everything else to the worker file, without the prefix; the
// level is ERROR for "Error"/"Traceback", WARN for "Warning", else INFO.
void log_worker_line(Logger& logger, std::string_view line,
                     const std::vector<std::string>& extra_values);

}  // namespace halvik::core
