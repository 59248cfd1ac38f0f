#include "conversation/export_voice.hpp"

#include <zip.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <deque>
#include <memory>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "base/time.hpp"
#include "conversation/export_common.hpp"
#include "platform/fs.hpp"

namespace halvik::conversation {

namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr zip_uint16_t kDosTime = 0;                        // 00:00:00
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::string_view kNoVoice = "저장된 목소리가 없습니다.\n";

int64_t total_order_key(double d) {
  auto bits = std::bit_cast<int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

std::string speaker_label(const Json& line) {
  if (text_of(line, "kind") == "spoke") {
    return true_of(line, "cancelled") ? "할비크 (중간에 멈춤)" : "할비크";
  }
  std::string name = text_of(line, "name");
  std::string who = text_of(line, "who");
  if (!name.empty() && name != who) return name + "(" + who + ")";
  return who;
}

// The lines of index.jsonl as JSON values, in time order (stable).
std::vector<Json> index_values(const std::string& text) {
  std::vector<Json> values;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end == std::string::npos ? text.size() : end + 1;
    base::JsonReadOptions options;
    options.skip_bom = false;
    auto value = base::parse_json(line, options);
    if (value) values.push_back(std::move(*value));
  }
  std::stable_sort(values.begin(), values.end(), [](const Json& a, const Json& b) {
    return total_order_key(number_of(a, "at")) < total_order_key(number_of(b, "at"));
  });
  return values;
}

// The text of index.jsonl, or none when it cannot be read or is not UTF-8.
std::optional<std::string> read_index(const fs::path& day) {
  auto text = platform::read_file(day / "index.jsonl");
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string zip_error_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// A zip archive being written; discarded unless closed.
class ZipWriter {
 public:
  static Result<std::unique_ptr<ZipWriter>> create(const fs::path& path) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (za == nullptr) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      return Error(text);
    }
    return std::unique_ptr<ZipWriter>(new ZipWriter(za));
  }
  ~ZipWriter() {
    if (za_) zip_discard(za_);
  }

  // Adds a file's content, stored, read when the archive is closed.
  Result<void> add_file(const std::string& name, const fs::path& file) {
    // The file must be readable now; its bytes are copied at close.
    if (Result<void> readable = platform::check_readable(file); !readable) {
      return Error(platform::path_text(file) + ": " + readable.error());
    }
    zip_source_t* source = zip_source_file_create(file.c_str(), 0, -1, zip_get_error(za_));
    if (source == nullptr) return Error(zip_error_text(za_));
    return add(name, source, ZIP_CM_STORE);
  }

  // Adds a text, deflated.
  Result<void> add_text(const std::string& name, std::string text) {
    texts_.push_back(std::move(text));
    const std::string& kept = texts_.back();
    zip_source_t* source = zip_source_buffer(za_, kept.data(), kept.size(), 0);
    if (source == nullptr) return Error(zip_error_text(za_));
    return add(name, source, ZIP_CM_DEFLATE);
  }

  // Writes the central directory and closes the file.
  Result<void> close() {
    if (zip_close(za_) != 0) return Error(zip_error_text(za_));
    za_ = nullptr;
    return Ok();
  }

 private:
  explicit ZipWriter(zip_t* za) : za_(za) {}

  Result<void> add(const std::string& name, zip_source_t* source, zip_int32_t method) {
    zip_int64_t index = zip_file_add(za_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return Error(zip_error_text(za_));
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za_, i, method, 0) != 0 ||
        zip_file_set_dostime(za_, i, kDosTime, kDosDate, 0) != 0) {
      return Error(zip_error_text(za_));
    }
    return Ok();
  }

  zip_t* za_;
  std::deque<std::string> texts_;  // kept until the archive is closed
};

Result<uint64_t> write_archive(
    const std::vector<std::pair<std::chrono::local_days, fs::path>>& days, const fs::path& path,
    const date::time_zone* zone) {
  HALVIK_TRY_ASSIGN(auto zip, ZipWriter::create(path));
  std::string transcript;
  uint64_t files = 0;
  for (const auto& [day, folder] : days) {
    std::string date_text = base::format_date(day);
    std::optional<std::string> index = read_index(folder);
    if (index) {
      for (const Json& line : index_values(*index)) {
        transcript += recording_transcript_line(date_text, line, zone);
      }
    }
    std::vector<fs::path> sounds;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return Error(platform::path_text(folder) + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".wav") sounds.push_back(it->path());
    }
    if (ec) return Error(platform::path_text(folder) + ": " + ec.message());
    std::sort(sounds.begin(), sounds.end());
    for (const fs::path& sound : sounds) {
      std::string name = date_text + "/" + base::to_valid_utf8(sound.filename().native());
      HALVIK_TRY(zip->add_file(name, sound));
      ++files;
    }
    if (index && !index->empty()) HALVIK_TRY(zip->add_text(date_text + "/index.jsonl", *index));
  }
  HALVIK_TRY(zip->add_text("index.txt", transcript.empty() ? std::string(kNoVoice) : transcript));
  HALVIK_TRY(zip->close());
  return files;
}

}  // namespace

std::optional<std::pair<std::chrono::local_days, fs::path>> recording_day_in_range(
    const fs::directory_entry& entry, std::chrono::local_days from, std::chrono::local_days to) {
  std::string name = base::to_valid_utf8(entry.path().filename().native());
  auto ymd = base::parse_date(name);
  if (!ymd) return std::nullopt;
  std::chrono::local_days day{*ymd};
  if (day < from || day > to) return std::nullopt;
  std::error_code ec;
  if (!entry.is_directory(ec) || ec) return std::nullopt;
  return std::make_pair(day, entry.path());
}

std::string recording_transcript_line(const std::string& day, const Json& line,
                                      const date::time_zone* zone) {
  std::string text = text_of(line, "text");
  if (base::trim_white_space(text).empty()) text = "(받아 적은 글 없음)";
  return day + " " + export_local_clock_millis(seconds_to_millis(number_of(line, "at")), zone) +
         " · " + seconds_one_decimal(number_of(line, "ms")) + "초 · " + day + "/" +
         text_of(line, "file") + " · " + speaker_label(line) + ": " + text + "\n";
}

Result<uint64_t> export_voice_transcript(const fs::path& recordings, std::chrono::local_days from,
                                         std::chrono::local_days to, const fs::path& archive,
                                         const date::time_zone* zone) {
  std::vector<std::pair<std::chrono::local_days, fs::path>> days;
  std::error_code ec;
  fs::directory_iterator it(recordings, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (auto day = recording_day_in_range(*it, from, to)) days.push_back(std::move(*day));
    }
  }
  std::stable_sort(days.begin(), days.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
  uint64_t files = 0;
  HALVIK_TRY(replace_export_file(archive, [&](const fs::path& tmp) -> Result<void> {
    HALVIK_TRY_ASSIGN(files, write_archive(days, tmp, zone));
    return Ok();
  }));
  return files;
}

}  // namespace halvik::conversation
