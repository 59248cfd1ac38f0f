// The file work of the schedule runner's passes, the notes of a reply request
// and the news notices runs inline on the shared runtime, so each step must
// stay short: a runner pass over a full schedules file, the notes of one
// person, the repeat rules after a long pause, and reading a target's newest
// collected items (bounded by the limit, however many lines the target holds).
// A runner pass over 200 schedules with one due runs side by side with its
// anchor (bench/side_by_side.hpp prints the ratio): the same file read,
// parsed and dumped by nlohmann-json, written, flushed and renamed (goal:
// ratio 1.3).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.hpp"
#include "schedule/collect.hpp"
#include "schedule/notes.hpp"
#include "schedule/schedule.hpp"
#include "schedule/schedule_runner.hpp"
#include "side_by_side.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halvik;

constexpr int64_t kNow = 1'773'100'000;  // 2026-03-10

base::FakeClock& berlin_clock() {
  static base::FakeClock* clock = [] {
    auto* c = new base::FakeClock();
    if (!c->set_zone("Europe/Berlin")) std::abort();
    c->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    return c;
  }();
  return *clock;
}

// A schedules file of 50 pending schedules for each of `people` persons.
void write_schedules(const schedule::ScheduleStore& store, int people) {
  schedule::SchedulesFile file;
  for (int p = 0; p < people; ++p) {
    for (int i = 0; i < 50; ++i) {
      schedule::Schedule s;
      s.id = ++file.next_id;
      s.user = 1000 + p;
      s.name = "사람";
      s.kind = "remind";
      s.text = "물 마시기 알림입니다";
      s.repeat = i % 2 ? "daily" : "weekdays";
      s.next = kNow + 3600 + i;
      s.via = "voice";
      s.created = kNow - 86400;
      file.items.push_back(s);
    }
  }
  if (!schedule::write_schedules_file(store, file)) std::abort();
}

void BM_RunnerPassNothingDue(benchmark::State& state) {
  halvik::testing::TempDir dir;
  schedule::ScheduleStore store{schedule::schedules_path(dir.path())};
  write_schedules(store, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto due = schedule::take_due_schedules(store, kNow, berlin_clock());
    benchmark::DoNotOptimize(due);
  }
  state.SetLabel(std::to_string(state.range(0) * 50) + " schedules");
}
BENCHMARK(BM_RunnerPassNothingDue)->Arg(1)->Arg(20);

// The anchor: the file parsed, dumped in the file's form, written to a
// sibling, flushed and renamed over it.
bool raw_rewrite(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || j["items"].size() != 200) return false;
  j["items"][0]["next"] = j["items"][0]["next"].get<int64_t>() + 86400;
  std::string out = j.dump(2) + "\n";
  fs::path temporary = path;
  temporary += ".raw";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return std::rename(temporary.c_str(), path.c_str()) == 0 && ok;
}

void BM_RunnerPassOneDueVsRewrite(benchmark::State& state) {
  halvik::testing::TempDir dir;
  schedule::ScheduleStore store{schedule::schedules_path(dir.path())};
  // 200 schedules; the first is due at every pass (a daily one, the pass run
  // at its next time), the others far ahead.
  schedule::SchedulesFile file;
  for (int i = 0; i < 200; ++i) {
    schedule::Schedule s;
    s.id = ++file.next_id;
    s.user = 1000 + i % 4;
    s.name = "사람";
    s.kind = "remind";
    s.text = "물 마시기 알림입니다";
    s.repeat = i % 2 ? "daily" : "weekdays";
    s.next = i == 0 ? kNow : kNow + 1000 * 86400 + i;
    s.repeat = i == 0 ? "daily" : s.repeat;
    s.via = "voice";
    s.created = kNow - 86400;
    file.items.push_back(s);
  }
  if (!schedule::write_schedules_file(store, file)) std::abort();
  halvik::testing::TempDir other;
  const fs::path copy = other.path() / "schedules.json";
  fs::copy_file(store.path, copy);
  int64_t now = kNow;
  halvik::bench::side_by_side(
      state, [&] { return raw_rewrite(copy); },
      [&] {
        auto due = schedule::take_due_schedules(store, now, berlin_clock());
        if (!due || due->size() != 1 || !due->front().schedule.next) return false;
        now = *due->front().schedule.next;  // its next time, the next pass's now
        return true;
      });
}
BENCHMARK(BM_RunnerPassOneDueVsRewrite)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_NotesForUser(benchmark::State& state) {
  halvik::testing::TempDir dir;
  const fs::path path = schedule::notes_path(dir.path());
  schedule::NotesFile file;
  for (uint64_t p = 0; p < 100; ++p) {
    for (int i = 0; i < 20; ++i) {
      file.items.push_back(schedule::Note{++file.next_id, p, "사람", "매운 음식은 못 먹음", kNow});
    }
  }
  if (!schedule::write_notes_file(path, file)) std::abort();
  for (auto _ : state) {
    auto notes = schedule::notes_for_user(path, 50);
    benchmark::DoNotOptimize(notes);
  }
  state.SetLabel("2000 notes of 100 people");
}
BENCHMARK(BM_NotesForUser);

void BM_FirstOccurrenceAfterLongPause(benchmark::State& state) {
  const int64_t start = kNow - state.range(0) * 86400;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        schedule::first_occurrence_after(start, "weekdays", kNow, berlin_clock()));
  }
  state.SetLabel(std::to_string(state.range(0)) + " days late");
}
BENCHMARK(BM_FirstOccurrenceAfterLongPause)->Arg(3)->Arg(365)->Arg(36500);

void BM_ReadNewestCollected(benchmark::State& state) {
  halvik::testing::TempDir dir;
  const fs::path folder = dir.path() / "collect" / "news";
  fs::create_directories(folder);
  for (int day = 1; day <= 28; ++day) {
    char name[32];
    std::snprintf(name, sizeof name, "2026-02-%02d.jsonl", day);
    std::ofstream out(folder / name, std::ios::binary);
    for (int i = 0; i < state.range(0); ++i) {
      out << "{\"at\":\"2026-02-" << name[8] << name[9] << "T10:" << (i % 60)
          << ":00+09:00\",\"title\":\"기사 제목\",\"url\":\"https://example.com/" << i
          << "\",\"text\":\"본문 요약 한 줄\"}\n";
    }
  }
  for (auto _ : state) {
    auto items = schedule::read_collect_results(dir.path(), "news", 500);
    benchmark::DoNotOptimize(items);
  }
  state.SetLabel(std::to_string(state.range(0) * 28) + " lines, limit 500");
}
BENCHMARK(BM_ReadNewestCollected)->Arg(100)->Arg(2000);

}  // namespace
