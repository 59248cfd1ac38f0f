// The engine handle, its command line and launch profile, its status.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "engine/orvane.hpp"
#include "engine/placement.hpp"
#include "install/runtime_layout.hpp"
#include "platform/fs.hpp"

namespace halvik::engine {

namespace fs = std::filesystem;

namespace {

// Sets up the engine handle, turns settings into the launch command's arguments, and reads the
// engine's log and progress lines back into numbers. The profile chosen for a stage goes into the
// arguments, and extra settings follow as --set pairs. The thread count found in the log tail can
// be kept in the handle, where it later sizes the worker pool for gaming. The status functions
// work on copies, and a running job's note takes precedence over the stored one.
constexpr size_t kLogTailBytes = 400000;
constexpr int kLogFolderDepth = 5;

// Takes one leading plus, which from_chars itself refuses, and then digits to the very end. "+16"
// gives 16; "-4", "16x", an empty word and a number too large for T give none.
template <class T>
std::optional<T> parse_plain_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A whole word as a decimal floating-point number.
std::optional<double> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars also reads "inf" and "nan", so finiteness is checked apart from the error code.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

bool is_digit_or_dot(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Splits at Unicode white space, not just ASCII. The decoder moves i past each character, and the
// bytes from start to i are copied as they stand. Runs of white space give no empty words.
std::vector<std::string> split_white_space(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  for (size_t i = 0; i < line.size();) {
    const size_t start = i;
    const char32_t c = base::decode_utf8_scalar(line, i);
    if (base::is_white_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(line.substr(start, i - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

std::string_view stage_key(PerformanceStage stage) {
  switch (stage) {
    case PerformanceStage::normal:
      return "normal";
    case PerformanceStage::gaming:
      return "gaming";
    case PerformanceStage::paused:
      return "paused";
  }
  // Reached only by a value outside the enumerators.
  return "normal";
}

std::string_view stage_name(PerformanceStage stage) {
  switch (stage) {
    case PerformanceStage::normal:
      return "Normal";
    case PerformanceStage::gaming:
      return "Gaming";
    case PerformanceStage::paused:
      return "Paused";
  }
  return "Normal";
}

std::string_view llm_state_key(LlmState state) {
  switch (state) {
    case LlmState::off:
      return "off";
    case LlmState::starting:
      return "starting";
    case LlmState::ready:
      return "ready";
    case LlmState::failed:
      return "failed";
  }
  return "off";
}

LlmEngineRef new_llm_engine(const fs::path& data_dir) {
  auto engine = std::make_shared<LlmEngine>();
  engine->context.data_dir = data_dir;
  engine->command_path = install::orvane_cmd_path(data_dir);
  engine->gpu_reader = std::make_shared<GpuReader>([] { return gpu_memory(); });
  engine->logical_processors = [] { return std::thread::hardware_concurrency(); };
  return engine;
}

const base::Clock& engine_clock(const LlmEngine& engine) {
  // A handle without a clock of its own runs on the system clock.
  return engine.clock != nullptr ? *engine.clock : base::system_clock();
}

// The flag stays set until clear_cancel: a start made before that ends as cancelled without
// launching anything.
void cancel(LlmEngine& engine) { engine.cancel->store(true); }
void clear_cancel(LlmEngine& engine) { engine.cancel->store(false); }
void set_game_running(LlmEngine& engine, bool running) { engine.game_running.store(running); }

LaunchProfile launch_profile(const core::Settings& settings, PerformanceStage stage) {
  const bool gaming = stage == PerformanceStage::gaming;
  LaunchProfile p;
  // Viewing needs all three: the feature switched on, at least one allowed user, and an access
  // mode other than never.
  const bool screen_viewing = settings.features.screen &&
                              !settings.pc_control.allowed_users.empty() &&
                              settings.pc_control.view != core::AccessMode::kNever;
  // Gaming keeps vision but moves it to the processor; without screen viewing it is off in either
  // case.
  p.vision = !screen_viewing ? "off" : gaming ? "cpu" : "gpu";
  p.context = gaming ? std::min(settings.llm.context, kGamingContextMax) : settings.llm.context;
  bool answers_everything = false;
  for (const auto& c : settings.chat_channels) {
    if (c.answer == core::AnswerMode::kEverything) answers_everything = true;
  }
  // Two parallel slots need a channel that answers everything, and gaming falls back to one even
  // then.
  p.parallel = !gaming && answers_everything ? 2 : 1;
  return p;
}

std::string profile_label(const LaunchProfile& profile) {
  // Only vision on the graphics card shows in the label. Context 8192 with 2 slots gives
  // "8192/2/vision" there, and "8192/2" with vision on the processor or off.
  if (profile.vision == "gpu")
    return fmt::format("{}/{}/vision", profile.context, profile.parallel);
  return fmt::format("{}/{}", profile.context, profile.parallel);
}

std::vector<std::string> launch_args(const LlmEngine& engine, const core::Settings& settings,
                                     const LaunchProfile& profile,
                                     const std::vector<std::string>& extra_settings) {
  std::vector<std::string> args = {
      "launch",
      "--family",
      "qwen36",
      "--model",
      "ud-q4_k_xl",
      "--data-dir",
      platform::path_text(engine.context.data_dir / "models" / "llm"),
      "--context",
      std::to_string(profile.context),
      "--vision",
      profile.vision,
      "--parallel",
      std::to_string(profile.parallel),
      "--access",
      "local",
      "--port",
      std::to_string(settings.llm.port),
      "--no-api-key",
      "--restart",
      "--yes",
      "--no-tui",
  };
  // Each setting becomes two arguments, so "pool-workers=4" is passed as "--set" and then
  // "pool-workers=4".
  for (const auto& s : extra_settings) {
    args.push_back("--set");
    args.push_back(s);
  }
  return args;
}

std::vector<std::string> expert_settings(double gib) {
  return {"expert-vram=" + base::shortest_number(gib), "prefill=2048"};
}

void pool_workers_setting(PerformanceStage stage, const LlmEngine& engine,
                          std::vector<std::string>& settings) {
  // Outside gaming the list is left as it came.
  if (stage != PerformanceStage::gaming) return;
  uint32_t n = 0;
  // A known thread count is halved, so 12 gives 6. Without one, a quarter of the logical
  // processors is used: 16 gives 4, and an unknown number, reported as 0, gives 1.
  if (auto threads = engine.cpu_threads.get()) {
    n = *threads / 2;
  } else {
    const unsigned processors = engine.logical_processors ? engine.logical_processors() : 0;
    n = processors > 0 ? processors / 4 : 1;
  }
  // The divisions round down, so 1 thread or 3 processors would otherwise give 0 workers.
  n = std::max<uint32_t>(n, 1);
  settings.push_back(fmt::format("pool-workers={}", n));
}

// Walks the folder for the newest engine log and returns at most its last kLogTailBytes. No
// folder, no log or a failed read gives an empty text, which parse_cpu_threads turns into none.
std::string read_engine_log_tail(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return {};
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    // An error ends the walk, but the newest log found so far is still used.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code e;
    if (entry.is_symlink(e)) {
      // Never walk into a linked folder; a linked file still counts.
      if (entry.is_directory(e)) {
        it.disable_recursion_pending();
        continue;
      }
    } else if (entry.is_directory(e)) {
      // Entries directly in the folder have depth 0. A folder at depth 5 is not entered, so files
      // at depth 5 are the deepest ones looked at.
      if (it.depth() >= kLogFolderDepth) it.disable_recursion_pending();
      continue;
    }
    const std::string name = entry.path().filename().string();
    // The length test comes first, because a shorter name would make the subtraction wrap around.
    if (name.size() < 11 || name.compare(name.size() - 11, 11, ".engine.log") != 0) continue;
    if (!entry.is_regular_file(e)) continue;
    const auto t = entry.last_write_time(e);
    if (e) continue;
    if (!newest || t > newest_time) {
      newest = entry.path();
      newest_time = t;
    }
  }
  if (!newest) return {};
  std::ifstream in(*newest, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return {};
  // A log of 1,000,000 bytes is read from byte 600,000; one within the limit is read from the
  // start.
  const std::streamoff from =
      size > static_cast<std::streamoff>(kLogTailBytes) ? size - kLogTailBytes : 0;
  in.seekg(from);
  std::string bytes(static_cast<size_t>(size - from), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank after its size was taken gives a short read, which counts as a failure.
  if (!in) return {};
  // The cut may fall inside a UTF-8 character, so the bytes are repaired before they are used as
  // text.
  return base::to_valid_utf8(bytes);
}

// Reads the lines from last to first, so the latest usable count wins. In "using 12 CPU threads"
// the word before the marker is "12".
std::optional<uint32_t> parse_cpu_threads(std::string_view log) {
  constexpr std::string_view kMarker = " CPU threads";
  size_t end = log.size();
  for (;;) {
    // Searching from end - 1 finds the break before the current line. With end at 0 the
    // subtraction would wrap and search the whole text again.
    const size_t start = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
    const size_t line_start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = log.substr(line_start, end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t at = line.find(kMarker);
    if (at != std::string_view::npos) {
      std::string_view before = line.substr(0, at);
      const size_t space = before.rfind(' ');
      std::string_view word = space == std::string_view::npos ? before : before.substr(space + 1);
      // A word that is no number does not end the search; earlier lines are tried next.
      if (auto n = parse_plain_unsigned<uint32_t>(word)) return n;
    }
    if (line_start == 0) return std::nullopt;
    // The line break itself becomes the exclusive end of the line before it.
    end = line_start - 1;
  }
}

void set_llm_state(LlmEngine& engine, LlmState state, std::optional<std::string> note) {
  engine.status.with([&](LlmStatus& s) {
    s.state = state;
    // Starting keeps the note already there; other states replace it, and an empty note clears it.
    if (state != LlmState::starting) s.note = std::move(note);
  });
}

LlmStatus llm_status(LlmEngine& engine) {
  LlmStatus s = engine.status.get();
  std::optional<install::StepContext> job = engine.job.get();
  if (job) {
    // Only the copy is changed. The percentage is worked out from the job's current note, so a job
    // without a note shows neither.
    s.note = install::step_note(*job);
    s.percent = s.note ? parse_progress_percent(*s.note) : std::nullopt;
  }
  return s;
}

base::Json llm_status_json(const LlmStatus& status) {
  base::Json j = base::Json::object();
  j["state"] = std::string(llm_state_key(status.state));
  j["managed"] = status.managed;
  j["percent"] = status.percent ? base::Json(*status.percent) : base::Json(nullptr);
  j["note"] = status.note ? base::Json(*status.note) : base::Json(nullptr);
  return j;
}

base::Json performance_status_json(LlmEngine& engine) {
  const PerformanceStatus p = engine.performance.get();
  base::Json j = base::Json::object();
  j["stage"] = std::string(stage_key(p.stage));
  j["gameRoomMib"] = p.game_room_mib ? base::Json(*p.game_room_mib) : base::Json(nullptr);
  return j;
}

std::optional<double> parse_progress_percent(std::string_view line) {
  std::optional<double> candidate;
  for (size_t at = line.find('%'); at != std::string_view::npos; at = line.find('%', at + 1)) {
    size_t start = at;
    while (start > 0 && is_digit_or_dot(line[start - 1])) --start;
    auto v = parse_float(line.substr(start, at - start));
    // The last usable percentage wins: "10% 45.5%" gives 45.5. Values above 100 and malformed
    // numbers such as "1.2.3%" leave the earlier candidate in place.
    if (v && *v >= 0 && *v <= 100) candidate = v;
  }
  if (candidate) return candidate;

  const std::vector<std::string> words = split_white_space(line);
  if (words.size() < 4) return std::nullopt;
  // Starts at the last group of four words and goes back; with exactly four words it runs once,
  // with i at 0.
  for (size_t i = words.size() - 4 + 1; i-- > 0;) {
    if (words[i + 1] != "of") continue;
    std::string_view unit = words[i + 3];
    while (!unit.empty() && (unit.back() == ',' || unit.back() == '.' || unit.back() == ')')) {
      unit.remove_suffix(1);
    }
    if (unit != "GB" && unit != "MB") continue;
    auto a = parse_float(words[i]);
    auto b = parse_float(words[i + 2]);
    // The total must be above zero and no less than the part, which rules out a division by zero
    // and results over 100.
    if (!a || !b || *a < 0 || *b <= 0 || *b < *a) continue;
    // Rounds to one decimal: "1 of 3 GB" gives 333 after rounding and then 33.3.
    return std::round(*a / *b * 1000) / 10;
  }
  return std::nullopt;
}

}  // namespace halvik::engine
