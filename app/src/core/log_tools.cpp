#include "core/log_tools.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/data_dir.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/machine.hpp"

namespace halvik::core {
namespace fs = std::filesystem;

namespace {

// One code point at the start of `s` (length 0 when `s` does not start with
// a valid UTF-8 sequence).
std::pair<char32_t, size_t> decode_one(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() < len || !base::is_valid_utf8(s.substr(0, len))) return {0, 0};
  char32_t cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (b(i) & 0x3F);
  return {cp, len};
}

std::string_view trim_leading_white_space(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = decode_one(s);
    if (len == 0 || !base::is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  return s;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int two(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// Whether `s` (23 bytes) reads as "YYYY-MM-DD HH:MM:SS.mmm".
bool is_line_time(std::string_view s) {
  if (s.size() != 23) return false;
  if (s[10] != ' ' || s[13] != ':' || s[16] != ':' || s[19] != '.') return false;
  if (!all_digits(s.substr(11, 2)) || !all_digits(s.substr(14, 2)) ||
      !all_digits(s.substr(17, 2)) || !all_digits(s.substr(20, 3))) {
    return false;
  }
  if (!base::parse_date(s.substr(0, 10))) return false;
  return two(s, 11) <= 23 && two(s, 14) <= 59 && two(s, 17) <= 60;
}

// The sort key of an exported line: its leading time, or empty.
std::string_view line_key(std::string_view line) {
  if (line.size() < 23) return {};
  if (line.size() > 23 && (static_cast<unsigned char>(line[23]) & 0xC0) == 0x80) return {};
  std::string_view head = line.substr(0, 23);
  return is_line_time(head) ? head : std::string_view{};
}

std::vector<std::string> split_into_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

// The smallest archive there is: an end-of-central-directory record alone.
std::string empty_zip() {
  std::string z(22, '\0');
  z[0] = 'P';
  z[1] = 'K';
  z[2] = 5;
  z[3] = 6;
  return z;
}

std::string zip_error_text(zip_error_t* err) {
  const char* s = zip_error_strerror(err);
  return s != nullptr ? s : "zip error";
}

struct ExportFile {
  std::string name;
  std::chrono::local_days day;
  std::vector<std::string> lines;
};

}  // namespace

std::string_view log_level_key(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warn:
      return "warn";
    case LogLevel::error:
      return "error";
  }
  return "info";
}

nlohmann::ordered_json log_entry_json(const LogEntry& entry) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["seq"] = entry.seq;
  j["at_ms"] = entry.at_ms;
  j["level"] = log_level_key(entry.level);
  j["tab"] = entry.tab;
  j["text"] = entry.text;
  return j;
}

std::vector<LogEntry> query_logs(Logger& logger, std::optional<std::string_view> tab,
                                 LogLevel min_level, std::optional<std::string_view> find,
                                 std::optional<uint64_t> after, size_t limit) {
  std::optional<std::string> needle;
  if (find) needle = base::to_lower(*find);
  return logger.inspect([&](const Logger::View& view) {
    std::vector<const LogEntry*> taken;
    for (const LogEntry& e : view.ring) {
      if (tab && e.tab != *tab) continue;
      if (e.level < min_level) continue;
      if (after && e.seq <= *after) continue;
      if (needle && !needle->empty() && base::to_lower(e.text).find(*needle) == std::string::npos) {
        continue;
      }
      taken.push_back(&e);
    }
    size_t skip = taken.size() > limit ? taken.size() - limit : 0;
    std::vector<LogEntry> out;
    out.reserve(taken.size() - skip);
    for (size_t i = skip; i < taken.size(); ++i) out.push_back(*taken[i]);
    return out;
  });
}

Result<std::string> build_zip(const std::vector<ZipEntry>& entries) {
  if (entries.empty()) return empty_zip();
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* dest = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (dest == nullptr) {
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    return Error(text);
  }
  zip_source_keep(dest);
  auto fail_source = [&](std::string text) -> Result<std::string> {
    zip_source_free(dest);
    zip_error_fini(&err);
    return Error(std::move(text));
  };
  zip_t* archive = zip_open_from_source(dest, ZIP_TRUNCATE, &err);
  if (archive == nullptr) return fail_source(zip_error_text(&err));
  for (const ZipEntry& entry : entries) {
    zip_source_t* src = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    if (src == nullptr) {
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      return fail_source(text);
    }
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      std::string text = zip_strerror(archive);
      zip_source_free(src);
      zip_discard(archive);
      return fail_source(text);
    }
    auto i = static_cast<zip_uint64_t>(index);
    // 1980-01-01 00:00:00 in DOS form: date (0 << 9) | (1 << 5) | 1, time 0.
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive, i, 0, (1 << 5) | 1, 0) != 0) {
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      return fail_source(text);
    }
  }
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return fail_source(text);
  }
  // Read the finished archive back out of the buffer source.
  std::string out;
  if (zip_source_open(dest) != 0) return fail_source(zip_error_strerror(zip_source_error(dest)));
  zip_source_seek(dest, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(dest);
  zip_source_seek(dest, 0, SEEK_SET);
  if (size < 0) {
    zip_source_close(dest);
    return fail_source(zip_error_strerror(zip_source_error(dest)));
  }
  out.resize(static_cast<size_t>(size));
  zip_int64_t got = zip_source_read(dest, out.data(), out.size());
  zip_source_close(dest);
  if (got != size) return fail_source("could not read the archive back");
  zip_source_free(dest);
  zip_error_fini(&err);
  return out;
}

Result<uint64_t> export_logs(Logger& logger, std::chrono::local_days from,
                             std::chrono::local_days to, const fs::path& output) {
  return export_logs(logger, from, to, output, kLogExportLimit);
}

Result<uint64_t> export_logs(Logger& logger, std::chrono::local_days from,
                             std::chrono::local_days to, const fs::path& output,
                             uint64_t limit_bytes) {
  auto [values, folder] = logger.inspect([](const Logger::View& view) {
    return std::make_pair(view.redaction_list, view.logs_folder);
  });
  if (!folder) return Error("no log folder");
  const LogMasker masker(values);

  std::vector<ExportFile> files;
  {
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return Error(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return Error(ec.message());
      std::string name = base::to_valid_utf8(it->path().filename().native());
      std::optional<std::chrono::local_days> day = log_file_date(name);
      if (!day || *day < from || *day > to) continue;
      Result<std::string> text = platform::read_file(it->path());
      ExportFile file{std::move(name), *day, {}};
      if (text && base::is_valid_utf8(*text)) file.lines = split_into_lines(masker.mask(*text));
      files.push_back(std::move(file));
    }
  }
  std::sort(files.begin(), files.end(), [](const ExportFile& a, const ExportFile& b) {
    return a.day != b.day ? a.day < b.day : a.name < b.name;
  });

  // Every line in age order: by its time, then file, then position.
  struct LineRef {
    std::string_view key;
    uint32_t file;
    uint32_t line;
  };
  std::vector<LineRef> order;
  for (size_t f = 0; f < files.size(); ++f) {
    for (size_t l = 0; l < files[f].lines.size(); ++l) {
      order.push_back(
          {line_key(files[f].lines[l]), static_cast<uint32_t>(f), static_cast<uint32_t>(l)});
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const LineRef& a, const LineRef& b) { return a.key < b.key; });

  const uint64_t total = order.size();
  std::vector<std::vector<bool>> dropped(files.size());
  for (size_t f = 0; f < files.size(); ++f) dropped[f].assign(files[f].lines.size(), false);
  uint64_t left = 0;
  uint64_t marked = 0;  // how many of `order` are marked in `dropped`
  while (true) {
    for (; marked < left; ++marked) dropped[order[marked].file][order[marked].line] = true;

    std::vector<ZipEntry> entries;
    for (size_t f = 0; f < files.size(); ++f) {
      ZipEntry entry{files[f].name, {}};
      bool any = false;
      for (size_t l = 0; l < files[f].lines.size(); ++l) {
        if (dropped[f][l]) continue;
        entry.data += files[f].lines[l];
        entry.data += '\n';
        any = true;
      }
      if (any) entries.push_back(std::move(entry));
    }
    if (left > 0) {
      entries.push_back(
          {"NOTE.txt",
           fmt::format("The oldest {} lines were left out to stay under 10 MB.\n", left)});
    }
    HALVIK_TRY_ASSIGN(std::string zip, build_zip(entries));
    if (zip.size() <= limit_bytes) {
      HALVIK_TRY(write_atomic(output, zip, platform::FilePermission::owner_only));
      return left;
    }
    if (left == total) return Error("the logs do not fit in the zip limit");
    left = std::min(total, left + (total + 4) / 5);
  }
}

std::optional<std::string> error_report(Logger& logger, std::string_view version) {
  const std::string summary = system_summary();
  return logger.inspect([&](const Logger::View& view) -> std::optional<std::string> {
    const auto& ring = view.ring;
    size_t i = ring.size();
    while (i > 0 && ring[i - 1].level != LogLevel::error) --i;
    if (i == 0) return std::nullopt;
    const size_t at = i - 1;
    const size_t first = at >= 30 ? at - 30 : 0;
    const size_t last = std::min(ring.size() - 1, at + 10);
    std::string text = fmt::format("Halvik {} | {}\n", version, summary);
    for (size_t k = first; k <= last; ++k) {
      text += format_log_line(ring[k], view.zone);
      text += '\n';
    }
    return view.masker.mask(text);
  });
}

std::string system_summary() {
  std::string arch = platform::machine_architecture();
  unsigned threads = std::thread::hardware_concurrency();
  std::string memory;
  if (std::optional<uint64_t> bytes = platform::physical_memory_bytes()) {
    memory = fmt::format("{:.1f} GB RAM", static_cast<double>(*bytes) / 1e9);
  }
  return fmt::format("{} {} | {} CPU threads | {}", "linux", arch, threads, memory);
}

WorkerLineSink::WorkerLineSink(std::vector<std::string> values)
    : values_(std::move(values)), masker_(values_) {}

std::shared_ptr<WorkerLineSink> worker_line_sink() {
  std::shared_ptr<Logger> logger = installed_logger();
  return std::make_shared<WorkerLineSink>(logger ? secret_values_snapshot(*logger)
                                                 : std::vector<std::string>{});
}

void on_worker_stderr_line(const WorkerLineSink& sink, std::string_view line) {
  if (debug_enabled()) {
    std::string echo = format_echo_line(LogLevel::debug, "worker", sink.masker().mask(line));
    platform::write_stderr(echo);
  }
  if (std::shared_ptr<Logger> logger = installed_logger()) {
    log_worker_line(*logger, line, sink.values());
  }
}

void log_worker_line(Logger& logger, std::string_view line,
                     const std::vector<std::string>& extra_values) {
  std::string tag = "worker";
  std::string_view rest = line;
  if (line.starts_with('[')) {
    size_t close = line.find(']', 1);
    if (close != std::string_view::npos) {
      tag = base::trim_white_space(line.substr(1, close - 1));
      rest = trim_leading_white_space(line.substr(close + 1));
    }
  }
  std::string_view stem = log_file_stem(tag);
  if (stem != "stt" && stem != "llm" && stem != "tts") stem = "worker";
  LogLevel level = LogLevel::info;
  if (rest.find("Error") != std::string_view::npos ||
      rest.find("Traceback") != std::string_view::npos) {
    level = LogLevel::error;
  } else if (rest.find("Warning") != std::string_view::npos) {
    level = LogLevel::warn;
  }
  write_log_line(logger, logger.clock().wall_now(), level, stem, rest, extra_values);
}

}  // namespace halvik::core
