// The engine's pure parts: launch profile and command line, the pool-worker
// count, the engine log readers, progress, status and its JSON, placement
// arithmetic, probe entries and the brain settings file.

#include "engine/orvane.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.hpp"
#include "core/features.hpp"
#include "engine/engine_fixture.hpp"
#include "engine/placement.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::engine {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Settings under which screen viewing is possible: the feature keeps its default and one user id
// is allowed. Without an allowed user, launch_profile answers "off" for vision whatever the stage,
// so cases about the other rules start from here.
core::Settings screen_allowed() {
  core::Settings s;
  s.pc_control.allowed_users = {42};
  return s;
}

TEST(LaunchProfile, ByStage) {
  struct Case {
    std::string name;
    core::Settings settings;
    PerformanceStage stage;
    LaunchProfile profile;
  };
  // The two contexts sit on either side of the gaming cap of 16384. 32768 is cut down to the cap,
  // while 8192 shows that the cap is an upper bound and does not raise a smaller setting.
  core::Settings big = screen_allowed();
  big.llm.context = 32768;
  core::Settings small = screen_allowed();
  small.llm.context = 8192;
  core::Settings nobody;  // screen viewing on, nobody allowed
  // This and screen_off each break one condition for vision and keep the allowed user, so an "off"
  // result can come only from the condition that was changed.
  core::Settings never = screen_allowed();
  never.pc_control.view = core::AccessMode::kNever;
  core::Settings screen_off = screen_allowed();
  screen_off.features.screen = false;
  core::Settings everything = screen_allowed();
  // The first entry keeps its default answer mode and only the second answers everything. One such
  // channel among several is therefore enough for two parallel requests, and it need not be the
  // first.
  everything.chat_channels.push_back(core::ChatChannelEntry{});
  everything.chat_channels.push_back(core::ChatChannelEntry{});
  everything.chat_channels.back().answer = core::AnswerMode::kEverything;
  // Profiles read as vision device, context, parallel count. Gaming moves vision from gpu to cpu,
  // caps the context and forces one request at a time; paused gives the same profile as normal. A
  // vision of "off" outranks the stage, yet the gaming cap still applies to the context.
  const std::vector<Case> cases = {
      {"normal", big, PerformanceStage::normal, {"gpu", 32768, 1}},
      {"gaming caps the context", big, PerformanceStage::gaming, {"cpu", 16384, 1}},
      {"gaming keeps a small context", small, PerformanceStage::gaming, {"cpu", 8192, 1}},
      {"paused", big, PerformanceStage::paused, {"gpu", 32768, 1}},
      {"nobody allowed, normal", nobody, PerformanceStage::normal, {"off", 32768, 1}},
      {"nobody allowed, gaming", nobody, PerformanceStage::gaming, {"off", 16384, 1}},
      {"nobody allowed, paused", nobody, PerformanceStage::paused, {"off", 32768, 1}},
      {"view never", never, PerformanceStage::normal, {"off", 32768, 1}},
      {"screen off", screen_off, PerformanceStage::normal, {"off", 32768, 1}},
      {"a channel answers everything", everything, PerformanceStage::normal, {"gpu", 32768, 2}},
      {"gaming runs one at a time", everything, PerformanceStage::gaming, {"cpu", 16384, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch_profile(c.settings, c.stage), c.profile) << c.name;
  }
  // The suffix "/vision" appears only when vision runs on the gpu. The cpu and off profiles share
  // the plain "context/parallel" form, so a label alone cannot tell those two apart.
  EXPECT_EQ(profile_label({"gpu", 32768, 2}), "32768/2/vision");
  EXPECT_EQ(profile_label({"cpu", 16384, 1}), "16384/1");
  EXPECT_EQ(profile_label({"off", 8192, 2}), "8192/2");
}

TEST(LaunchArgs, FixedPartThenTheExtraSettings) {
  auto engine = new_llm_engine("/data/halvik");
  core::Settings settings;
  // The port comes from the settings, while context, vision and parallel count come from the
  // profile argument. A port set here by hand shows up in the expected list as "8123".
  settings.llm.port = 8123;
  const std::vector<std::string> fixed = {"launch",
                                          "--family",
                                          "qwen36",
                                          "--model",
                                          "ud-q4_k_xl",
                                          "--data-dir",
                                          "/data/halvik/models/llm",
                                          "--context",
                                          "16384",
                                          "--vision",
                                          "cpu",
                                          "--parallel",
                                          "1",
                                          "--access",
                                          "local",
                                          "--port",
                                          "8123",
                                          "--no-api-key",
                                          "--restart",
                                          "--yes",
                                          "--no-tui"};
  // With no extra settings the list ends at "--no-tui" and holds no "--set" at all. The comparison
  // covers the order of the arguments as well as their values.
  EXPECT_EQ(launch_args(*engine, settings, {"cpu", 16384, 1}, {}), fixed);
  auto with = fixed;
  // Each extra setting becomes its own "--set" and value pair, appended after the fixed part in
  // the order given, so three settings add six arguments.
  for (auto s : {"expert-vram=3.5", "prefill=2048", "pool-workers=8"}) {
    with.push_back("--set");
    with.push_back(s);
  }
  EXPECT_EQ(launch_args(*engine, settings, {"cpu", 16384, 1},
                        {"expert-vram=3.5", "prefill=2048", "pool-workers=8"}),
            with);
  // The command path is fixed when the engine is created and derives from the data folder alone;
  // no launch is needed to fill it in.
  EXPECT_EQ(engine->command_path,
            fs::path("/data/halvik/runtime/orvane/terminal/current/bin/orvane"));
}

// The number is written without trailing zeros: 2 gives "expert-vram=2", not "2.0", and 12.8 shows
// no binary rounding digits. The prefill setting follows with the same value in these cases, also
// when the expert memory is 0.
TEST(ExpertSettings, ShortestNumber) {
  const std::vector<std::pair<double, std::string>> cases = {{0, "expert-vram=0"},
                                                             {2, "expert-vram=2"},
                                                             {2.5, "expert-vram=2.5"},
                                                             {5.8, "expert-vram=5.8"},
                                                             {12.8, "expert-vram=12.8"}};
  for (const auto& [gib, text] : cases) {
    EXPECT_EQ(expert_settings(gib), (std::vector<std::string>{text, "prefill=2048"}));
  }
}

TEST(PoolWorkers, GamingOnly) {
  struct Case {
    std::optional<uint32_t> threads;
    unsigned processors;
    std::string setting;
  };
  // A known thread count is halved, and the processor count is then ignored: 12 threads give 6
  // although 4 processors alone would give 1. Without a thread count, a quarter of the logical
  // processors is used, so 16 gives 4. Both ways stop at a minimum of 1, which covers 1 thread, 2
  // processors and a processor count of 0.
  const std::vector<Case> cases = {
      {12, 4, "pool-workers=6"},
      {1, 4, "pool-workers=1"},
      {std::nullopt, 4, "pool-workers=1"},
      {std::nullopt, 2, "pool-workers=1"},
      {std::nullopt, 16, "pool-workers=4"},
      {std::nullopt, 0, "pool-workers=1"},
  };
  for (const auto& c : cases) {
    auto engine = new_llm_engine("/d");
    engine->cpu_threads.set(c.threads);
    // The count is copied into the lambda, so the stored function does not refer back to the
    // loop's case.
    engine->logical_processors = [n = c.processors] { return n; };
    // The list starts with an entry to show that the setting is appended and that what was there
    // before stays in front.
    std::vector<std::string> list = {"x"};
    pool_workers_setting(PerformanceStage::gaming, *engine, list);
    EXPECT_EQ(list, (std::vector<std::string>{"x", c.setting}));
    std::vector<std::string> normal, paused;
    pool_workers_setting(PerformanceStage::normal, *engine, normal);
    pool_workers_setting(PerformanceStage::paused, *engine, paused);
    EXPECT_TRUE(normal.empty());
    EXPECT_TRUE(paused.empty());
  }
}

TEST(EngineLog, CpuThreads) {
  // The last line with a readable number wins, so 12 replaces 16. A later line whose word before
  // "CPU threads" is missing or is not a number, such as "x12", does not erase the earlier 16. A
  // leading plus is accepted, both line endings work, and the final line needs none. 99999999999
  // does not fit in 32 bits and counts as unreadable instead of being cut down.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"using 16 CPU threads\nmore\nnow 12 CPU threads\nend\n", 12},
      {"using 16 CPU threads\r\nnow 12 CPU threads\r\n", 12},
      {"using 16 CPU threads\n CPU threads\n", 16},
      {"using 16 CPU threads\nnow  CPU threads\n", 16},
      {"using 16 CPU threads\nnow x12 CPU threads\n", 16},
      {"using +8 CPU threads", 8},
      {"using 99999999999 CPU threads", std::nullopt},
      {"12 CPU threads", 12},
      {"no such line", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [log, threads] : cases) EXPECT_EQ(parse_cpu_threads(log), threads) << log;
}

TEST(EngineLog, StagingGib) {
  // The last readable value wins here too, and 1.1 is the fallback when there is none. The word
  // must be a number as a whole: "1.2.3" is not read as 1.2 but leaves the fallback in place.
  const std::vector<std::pair<std::string, double>> cases = {
      {"allocated 1.5 GiB staging buffer\n", 1.5},
      {"a 0.75 GiB staging\nb 2 GiB staging\n", 2},
      {"a 0.75 GiB staging\nb x GiB staging\n", 0.75},
      {"a 1.2.3 GiB staging\n", 1.1},
      {"nothing here", 1.1},
      {"", 1.1},
  };
  for (const auto& [log, gib] : cases) EXPECT_DOUBLE_EQ(parse_staging_gib(log), gib) << log;
}

TEST(EngineLog, NewestLogFileWithinFiveLevels) {
  halvik::testing::TempDir tmp;
  const fs::path root = tmp / "orvane";
  EXPECT_EQ(read_engine_log_tail(root), "");  // no folder at all
  write_text(root / "a" / "old.engine.log", "old");
  // This file is newer than old.engine.log once that one is dated back, so the next read proves
  // that the name must end in ".engine.log" and that age alone does not decide.
  write_text(root / "b" / "other.log", "not an engine log");
  const auto now = fs::file_time_type::clock::now();
  // Times are set explicitly because files written moments apart may carry equal or nearly equal
  // times, which would make "newest" uncertain.
  fs::last_write_time(root / "a" / "old.engine.log", now - std::chrono::hours(2));
  EXPECT_EQ(read_engine_log_tail(root), "old");

  const fs::path five = root / "1" / "2" / "3" / "4" / "5";
  write_text(five / "deep.engine.log", "five levels");
  // One hour old beats two hours old, so the result changes only if the search really reaches the
  // fifth folder level.
  fs::last_write_time(five / "deep.engine.log", now - std::chrono::hours(1));
  EXPECT_EQ(read_engine_log_tail(root), "five levels");

  // This file has just been written and is the newest so far. It would win if the search went down
  // to a sixth level.
  write_text(five / "6" / "deeper.engine.log", "too deep");
  EXPECT_EQ(read_engine_log_tail(root), "five levels");

  // A linked folder is not entered.
  write_text(tmp / "elsewhere" / "linked.engine.log", "linked");
  // The linked log is also newer than the expected one, so following the link would change the
  // result.
  fs::create_directory_symlink(tmp / "elsewhere", root / "link");
  EXPECT_EQ(read_engine_log_tail(root), "five levels");
}

TEST(EngineLog, OnlyTheLastBytesOfALargeLog) {
  halvik::testing::TempDir tmp;
  // 1 MB whose last 400000 bytes begin with the last byte of a three-byte "가".
  std::string text(1000000 - 400002, 'a');
  text += "가";
  text += std::string(400000 - 1, 'b');
  ASSERT_EQ(text.size(), 1000000u);
  write_text(tmp / "x.engine.log", text);
  const std::string tail = read_engine_log_tail(tmp.path());
  // The stray continuation byte is replaced by U+FFFD, three bytes in UTF-8, so the text returned
  // is valid UTF-8 and two bytes longer than the part read from the file.
  EXPECT_EQ(tail, "\xEF\xBF\xBD" + std::string(400000 - 1, 'b'));
}

TEST(Progress, PercentFromALine) {
  // A percent sign takes precedence over an amount: "2 of 3 GB 50% 9 of 9" gives 50. Values over
  // 100 are passed over, so "150% 20%" gives 20. Otherwise an amount in MB or GB is turned into a
  // percentage with one decimal, the last one winning: 1 of 3 gives 33.3, not the 66.7 of an
  // earlier "2 of 3 MB". A zero total, a part larger than its total, or KB gives nothing. Tabs and
  // the wide space U+3000 separate words, but "of3" stays one word.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"Downloading 45% done, 50.5%", 50.5},
      {"150% 20%", 20},
      {"150%", std::nullopt},
      {"version 1.2.3%", std::nullopt},
      {"100%", 100},
      {"0%", 0},
      {"%", std::nullopt},
      {"got 1.5 of 3 GB", 50},
      {"1 of 3 MB).", 33.3},
      {"2 of 3 MB, 1 of 3 GB", 33.3},
      {"2 of 1 GB", std::nullopt},
      {"1 of 0 MB", std::nullopt},
      {"1 of 3 KB", std::nullopt},
      {"1 from 3 GB", std::nullopt},
      {"2 of 3 GB 50% 9 of 9", 50},
      {"1\tof\u3000 3 GB", 33.3},
      {"1 of3 GB", std::nullopt},
      {"1\tof 3\u3000GB", 33.3},
      {"", std::nullopt},
  };
  for (const auto& [line, percent] : cases) {
    auto got = parse_progress_percent(line);
    // This has to be an ASSERT: when only the parser returns a value, going on would dereference
    // an empty expected percent.
    ASSERT_EQ(got.has_value(), percent.has_value()) << line;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *percent) << line;
    }
  }
}

TEST(Status, NoteRulesAndTheLaunchJob) {
  auto engine = new_llm_engine("/d");
  set_llm_state(*engine, LlmState::failed, "broken");
  // Entering the starting state leaves the stored note alone: "dropped" is ignored and "broken"
  // from the failure stays visible. Setting off with no note then clears it.
  set_llm_state(*engine, LlmState::starting, "dropped");
  EXPECT_EQ(llm_status(*engine).note, "broken");
  EXPECT_EQ(llm_status(*engine).state, LlmState::starting);
  set_llm_state(*engine, LlmState::off, std::nullopt);
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::off, false, std::nullopt, std::nullopt}));

  // While a launch job runs its note and percent show; a job without output
  // shows neither.
  auto job = install::single_step_job(engine->context, "llm", engine->cancel);
  engine->job.set(job);
  set_llm_state(*engine, LlmState::starting, std::nullopt);
  EXPECT_EQ(llm_status(*engine),
            (LlmStatus{LlmState::starting, false, std::nullopt, std::nullopt}));
  // The percent is not stored anywhere by this step. llm_status reads it out of the job's note,
  // here 1.5 of 3, which is 50.
  job.steps->update(0, [](install::StepStatus& s) { s.note = "got 1.5 of 3 GB"; });
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::starting, false, 50.0, "got 1.5 of 3 GB"}));
  // A note without a figure makes the percent disappear; the earlier 50 is not carried over.
  job.steps->update(0, [](install::StepStatus& s) { s.note = "loading"; });
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::starting, false, std::nullopt, "loading"}));
  // Removing the job takes its note away at once, because job notes are not copied into the stored
  // status. The state itself stays at starting.
  engine->job.set(std::nullopt);
  EXPECT_EQ(llm_status(*engine),
            (LlmStatus{LlmState::starting, false, std::nullopt, std::nullopt}));
}

TEST(Status, Json) {
  // Keys come out in alphabetical order and absent values are written as null, not left out, so a
  // reader finds the same four keys in each state.
  EXPECT_EQ(base::write_json(llm_status_json({LlmState::off, false, std::nullopt, std::nullopt})),
            R"({"managed":false,"note":null,"percent":null,"state":"off"})");
  EXPECT_EQ(base::write_json(llm_status_json({LlmState::starting, true, 50.5, "got 1 of 2 GB"})),
            R"({"managed":true,"note":"got 1 of 2 GB","percent":50.5,"state":"starting"})");
  // A whole percent keeps its decimal point, "50.0", so it is still written as a floating-point
  // number.
  EXPECT_EQ(base::write_json(llm_status_json({LlmState::starting, true, 50.0, "x"})),
            R"({"managed":true,"note":"x","percent":50.0,"state":"starting"})");
  EXPECT_EQ(base::write_json(llm_status_json({LlmState::ready, true, std::nullopt, std::nullopt})),
            R"({"managed":true,"note":null,"percent":null,"state":"ready"})");
  EXPECT_EQ(base::write_json(llm_status_json({LlmState::failed, true, std::nullopt, "오류"})),
            R"({"managed":true,"note":"오류","percent":null,"state":"failed"})");

  auto engine = new_llm_engine("/d");
  EXPECT_EQ(base::write_json(performance_status_json(*engine)),
            R"({"gameRoomMib":null,"stage":"normal"})");
  // The stage and the game room are set as one value, so a status never pairs a new stage with the
  // previous room.
  engine->performance.set({PerformanceStage::gaming, 8192});
  EXPECT_EQ(base::write_json(performance_status_json(*engine)),
            R"({"gameRoomMib":8192,"stage":"gaming"})");
  engine->performance.set({PerformanceStage::paused, std::nullopt});
  EXPECT_EQ(base::write_json(performance_status_json(*engine)),
            R"({"gameRoomMib":null,"stage":"paused"})");
}

TEST(NewEngine, EverythingOffAndEmpty) {
  auto engine = new_llm_engine("/d");
  EXPECT_EQ(engine->context.data_dir, fs::path("/d"));
  EXPECT_FALSE(engine->context.python_src);
  EXPECT_EQ(engine->command_limit, std::chrono::seconds(120));
  EXPECT_FALSE(engine->cancel->load());
  EXPECT_EQ(engine->status.get(), LlmStatus{});
  EXPECT_FALSE(engine->job.get());
  // Two checks in one: the reader's holder exists, and the function inside it is set. The second
  // matters because calling an empty function would fail.
  EXPECT_TRUE(engine->gpu_reader && *engine->gpu_reader);
  EXPECT_FALSE(engine->normal_baseline_mib.get());
  EXPECT_FALSE(engine->game_room_mib.get());
  EXPECT_EQ(engine->performance.get(), (PerformanceStatus{PerformanceStage::normal, std::nullopt}));
  EXPECT_EQ(engine->port.get(), 0);
  EXPECT_FALSE(engine->cpu_threads.get());
  EXPECT_FALSE(engine->game_running.load());
  EXPECT_FALSE(engine->worker_ready.load());
  // A cancel request stays set until clear_cancel is called; reading the flag does not reset it.
  cancel(*engine);
  EXPECT_TRUE(engine->cancel->load());
  clear_cancel(*engine);
  EXPECT_FALSE(engine->cancel->load());
  set_game_running(*engine, true);
  EXPECT_TRUE(engine->game_running.load());
}

TEST(Placement, Arithmetic) {
  struct Case {
    int64_t total, held;
    Probe probe;
    int64_t reserve;
    Placement placement;
  };
  // Held by most cases: a 6000 MiB model and a 1.1 GiB staging buffer. The buffer size matters
  // below, because it counts towards the memory given to the experts.
  const Probe p{32768, 1, "GPU-1", 6000, 1.1};
  // The rows fit free = total - held - model - 3508, in MiB. First row: 24576 - 2000 - 6000 - 3508
  // = 13068; less the reserve of 8192 leaves 4876, or 4.76 GiB, and with 1.1 for staging that is
  // 5.86, cut down to 5.8. Second row: 780 is free, but the 2 GiB minimum needs 921 beyond
  // staging, so the experts get 0 and the game gets 780. Fourth row: 6492 is free, the reserve
  // would leave only 1.87 GiB, so the minimum is used and 6492 - 921 = 5571 remains.
  const std::vector<Case> cases = {
      {24576, 2000, p, 8192, {5.8, 8192, false}},
      {12288, 2000, p, 8192, {0, 780, false}},
      {12288, 6000, p, 0, {0, 0, true}},
      // Not 2 GiB beyond the reserve, but the minimum fits: the game gets the rest.
      {18000, 2000, p, 5700, {2.0, 5571, false}},
      // Free exactly zero: no room.
      {11508, 2000, p, 0, {0, 0, true}},
      // A large staging buffer needs nothing more for the minimum.
      {12000, 2000, Probe{32768, 1, "GPU-1", 6000, 2.5}, 8192, {2.0, 492, false}},
  };
  for (const auto& c : cases) {
    const Placement got = placement_for(c.total, c.held, c.probe, c.reserve);
    // Fields are compared one by one so that the GiB value gets a floating-point tolerance while
    // the MiB values must match exactly.
    EXPECT_DOUBLE_EQ(got.experts_gib, c.placement.experts_gib) << c.total << "/" << c.held;
    EXPECT_EQ(got.game_room_mib, c.placement.game_room_mib) << c.total << "/" << c.held;
    EXPECT_EQ(got.no_room, c.placement.no_room) << c.total << "/" << c.held;
  }
}

TEST(Probe, EntriesThatConvert) {
  const Probe p{32768, 2, "GPU-1", 6000, 1.1};
  // Object keys are written alphabetically and do not follow the field order of Probe, which puts
  // the parallel count second.
  EXPECT_EQ(base::write_json(probe_json(p)),
            R"({"context":32768,"gpu":"GPU-1","modelMib":6000,"parallel":2,"stagingGib":1.1})");
  struct Case {
    std::string json;
    std::optional<Probe> probe;
  };
  // Objects may carry unknown keys but must have all five known ones. An array is read by position
  // in the field order of Probe. Whole numbers are accepted for the staging size, and a negative
  // model size passes because that field is signed. The context must be a whole number that fits
  // in 32 unsigned bits, so -1, 1.5 and 4294967296 are refused. Strings and numbers are not
  // converted into each other.
  const std::vector<Case> cases = {
      {R"({"context":32768,"gpu":"GPU-1","modelMib":6000,"parallel":2,"stagingGib":1.1})", p},
      {R"({"context":32768,"gpu":"GPU-1","modelMib":6000,"parallel":2,"stagingGib":1.1,"x":0})", p},
      {R"([32768,2,"GPU-1",6000,1.1])", p},
      {R"({"context":32768,"gpu":"GPU-1","modelMib":6000,"parallel":2,"stagingGib":2})",
       Probe{32768, 2, "GPU-1", 6000, 2.0}},
      {R"({"context":32768,"gpu":"GPU-1","modelMib":-5,"parallel":2,"stagingGib":1})",
       Probe{32768, 2, "GPU-1", -5, 1.0}},
      {R"({"context":32768,"gpu":"GPU-1","parallel":2,"stagingGib":1.1})", std::nullopt},
      {R"({"context":4294967296,"gpu":"GPU-1","modelMib":6000,"parallel":2,"stagingGib":1.1})",
       std::nullopt},
      {R"({"context":-1,"gpu":"GPU-1","modelMib":6000,"parallel":2,"stagingGib":1.1})",
       std::nullopt},
      {R"({"context":1.5,"gpu":"GPU-1","modelMib":6000,"parallel":2,"stagingGib":1.1})",
       std::nullopt},
      {R"({"context":32768,"gpu":7,"modelMib":6000,"parallel":2,"stagingGib":1.1})", std::nullopt},
      {R"({"context":32768,"gpu":"GPU-1","modelMib":6000,"parallel":2,"stagingGib":"1.1"})",
       std::nullopt},
      {R"([32768,2,"GPU-1",6000])", std::nullopt},
      {R"("32768/2")", std::nullopt},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each case has to be well-formed JSON,
    // including those whose entry must be refused.
    EXPECT_EQ(probe_from_json(*base::parse_json(c.json)), c.probe) << c.json;
  }
  EXPECT_EQ(probe_path("/d"), fs::path("/d/config/llm-probe.json"));
}

TEST(GpuMemory, FirstLineOfNvidiaSmi) {
  // Only the first line counts, so a second GPU is ignored. Fields are split at commas and
  // trimmed, a plus or minus sign is accepted, and fields after the third are ignored. A number
  // followed by a unit is refused, so the query has to ask for plain figures. An error message in
  // place of the figures gives no value.
  const std::vector<std::pair<std::string, std::optional<GpuMemory>>> cases = {
      {"GPU-abc, 2000, 24576\n", GpuMemory{"GPU-abc", 2000, 24576}},
      {"GPU-abc, 2000, 24576\r\nGPU-def, 1, 2\r\n", GpuMemory{"GPU-abc", 2000, 24576}},
      {" GPU-abc ,+5,-3, extra", GpuMemory{"GPU-abc", 5, -3}},
      {"GPU-abc, 2000\n", std::nullopt},
      {"GPU-abc, 2000 MiB, 24576 MiB\n", std::nullopt},
      {"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [out, memory] : cases) EXPECT_EQ(parse_gpu_memory(out), memory) << out;
}

TEST(BrainSettings, ByteExact) {
  halvik::testing::TempDir tmp;
  core::Settings s;
  s.features.weather = false;
  // The servers are added in reverse alphabetical order, with a disabled one last. The file must
  // list alpha before zeta and leave "off" out.
  s.mcp_servers.push_back({"zeta", "npx", {"-y", "server-z"}, {}, true});
  // "KEY" must not turn up in the file: the expected entry for alpha has only args, command and
  // transport.
  s.mcp_servers.push_back({"alpha", "uvx", {"mcp-a"}, {"KEY"}, true});
  s.mcp_servers.push_back({"off", "x", {}, {}, false});
  auto written = write_brain_settings(tmp.path(), "http://127.0.0.1:8080/v1", "qwen36", s);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, tmp / "config" / "brain.json");
  std::string expected_tools;
  // The tool names come from the same function the settings belong to, so this test pins down
  // their order and layout in the file, not which tools the weather feature covers. At least one
  // must be disabled, since an empty list is written as "[]" on one line.
  for (const auto& t : core::disabled_builtin_tools(s)) {
    expected_tools += (expected_tools.empty() ? "\n    \"" : ",\n    \"") + t + "\"";
  }
  const std::string db = (tmp / "memory" / "halvik.db").string();
  // The whole text is compared: two-space indentation, sorted keys, unescaped Korean and one
  // closing newline. "_config_version" comes first because an underscore sorts before lowercase
  // letters. The place name was not set above, so it is the default of the settings.
  EXPECT_EQ(read_text(*written),
            "{\n"
            "  \"_config_version\": 1,\n"
            "  \"db_path\": \"" +
                db +
                "\",\n"
                "  \"disabled_tools\": [" +
                expected_tools +
                "\n  ],\n"
                "  \"location_name\": \"대한민국\",\n"
                "  \"mcps\": {\n"
                "    \"alpha\": {\n"
                "      \"args\": [\n"
                "        \"mcp-a\"\n"
                "      ],\n"
                "      \"command\": \"uvx\",\n"
                "      \"transport\": \"stdio\"\n"
                "    },\n"
                "    \"zeta\": {\n"
                "      \"args\": [\n"
                "        \"-y\",\n"
                "        \"server-z\"\n"
                "      ],\n"
                "      \"command\": \"npx\",\n"
                "      \"transport\": \"stdio\"\n"
                "    }\n"
                "  },\n"
                "  \"ollama_base_url\": \"http://127.0.0.1:8080/v1\",\n"
                "  \"ollama_chat_model\": \"qwen36\"\n"
                "}\n");
}

TEST(BrainSettings, EmptyListsNullPlaceAndAnOutsideAddress) {
  halvik::testing::TempDir tmp;
  core::Settings s;
  s.pc_control.allowed_users = {1};  // every feature on, screen viewing allowed
  // An unset place must be written as null, which differs both from the default name and from a
  // missing key.
  s.brain_location.reset();
  const std::string url = "http://192.168.0.7:11434/v1";
  auto written = write_brain_settings(tmp.path(), url, "llama", s);
  ASSERT_TRUE(written) << written.error();
  // Empty lists and objects stay on one line as [] and {}. The address is written exactly as
  // passed in, also when it is not a loopback one.
  EXPECT_EQ(read_text(*written),
            "{\n"
            "  \"_config_version\": 1,\n"
            "  \"db_path\": \"" +
                (tmp / "memory" / "halvik.db").string() +
                "\",\n"
                "  \"disabled_tools\": [],\n"
                "  \"location_name\": null,\n"
                "  \"mcps\": {},\n"
                "  \"ollama_base_url\": \"" +
                url +
                "\",\n"
                "  \"ollama_chat_model\": \"llama\"\n"
                "}\n");
}

TEST(BrainSettings, AWriteErrorIsItsText) {
  halvik::testing::TempDir tmp;
  // A plain file under the name "config" makes it impossible to create the folder or write into
  // it, which forces a failure without relying on file permissions.
  write_text(tmp / "config", "a file where the folder should be");
  auto written = write_brain_settings(tmp.path(), "u", "m", core::Settings{});
  ASSERT_FALSE(written);
  // Only the presence of a text is checked, because the wording of system errors differs between
  // platforms.
  EXPECT_FALSE(written.error().empty());
}

}  // namespace
}  // namespace halvik::engine
