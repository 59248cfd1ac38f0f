// The conversation exports: a stored item as the talk export renders it and
// as the voice transcript reads an index line (first line, JSON), the talk
// export of a time range (second line, [since, until] in seconds from the
// fixture's first row) over a small history database made at start, and the
// voice archive of a recorded day whose index.jsonl is the rest.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "admin/history_commands.hpp"
#include "base/json.hpp"
#include "conversation/export_talk.hpp"
#include "conversation/export_voice.hpp"
#include "fuzz_input.hpp"
#include "history_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using halvik::base::Json;

constexpr double kFirst = 1741318496.0;  // 2025-03-07 03:34:56 UTC

struct Fixture {
  fs::path root;
  fs::path database;
  fs::path recordings;
  fs::path day;
  std::map<std::string, std::string> labels{{"777", "잡담 (채팅)"}};
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    std::string pattern = (fs::temp_directory_path() / "halvik-fuzz-exports-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) halvik::fuzz::fail();
    made->root = pattern;
    made->database = made->root / "memory" / "history.sqlite";
    halvik::fuzz::make_history_database(made->database);
    made->recordings = made->root / "recordings";
    made->day = made->recordings / "2025-03-07";
    fs::create_directories(made->day);
    fs::create_directories(made->recordings / "2025-03-08");
    fs::create_directories(made->recordings / "not-a-day");
    std::ofstream(made->day / "0001.wav", std::ios::binary) << "RIFF\0\0\0\0WAVE";
    std::ofstream(made->recordings / "2025-03-08" / "index.jsonl")
        << R"({"at":1741400000,"user":"민수","text":"둘째 날","wav":"0001.wav"})"
        << "\n";
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(f->root, ec);
    });
    return made;
  }();
  return *f;
}

double number_in(const Json& range, std::size_t i, double fallback) {
  if (!range.is_array() || range.size() <= i || !range[i].is_number()) return fallback;
  return range[i].get<double>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvik;
  Fixture& f = fixture();
  fuzz::Input in(data, size);

  auto item = base::parse_json(in.line());
  if (item) {
    (void)conversation::render_history_item(*item, f.labels, nullptr);
    (void)conversation::recording_transcript_line("2025-03-07", *item, nullptr);
    (void)conversation::person_label(*item);
    (void)conversation::text_list(*item, "steps");
  }

  auto range = base::parse_json(in.line());
  Json bounds = range ? *range : Json();
  const double since = kFirst + number_in(bounds, 0, -10.0);
  const double until = kFirst + number_in(bounds, 1, 10.0);
  const std::optional<std::string> bot = std::string("999");
  auto talk = admin::export_traces_text(f.database, bot, since, until, f.labels, nullptr);
  if (talk && talk->items > 0 && talk->body.empty()) fuzz::fail();

  {
    std::ofstream index(f.day / "index.jsonl", std::ios::binary | std::ios::trunc);
    index << in.rest_view();
  }
  using std::chrono::local_days;
  const local_days from{std::chrono::year{2025} / 3 / 7};
  const local_days to{std::chrono::year{2025} / 3 / 8};
  const fs::path archive = f.root / "export" / "voice.zip";
  fs::create_directories(archive.parent_path());
  auto files = conversation::export_voice_transcript(f.recordings, from, to, archive, nullptr);
  if (files && *files != 1) fuzz::fail();
  return 0;
}
