// The engine against the fake engine and the fake nvidia-smi: starts with
// their measurement and placement, the status while starting, the gaming
// and paused stages, the outcomes of a stop, failed and cancelled starts and
// an outside server.

#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "engine/engine_fixture.hpp"
#include "engine/engine_http.hpp"
#include "engine/orvane.hpp"
#include "engine/placement.hpp"
#include "platform/process.hpp"

namespace halvik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using install::testing::eventually;
using install::testing::LogCapture;
using testing::read_text;
using testing::write_text;

using Commands = std::vector<std::vector<std::string>>;

// The whole argument list is compared, so a stop with one more argument would be counted as a
// launch.
bool is_stop(const std::vector<std::string>& args) {
  return args == std::vector<std::string>{"launch", "--stop"};
}

// The "--set" values of a launch.
std::vector<std::string> sets(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Stopping one short of the end keeps args[i + 1] in range; a final "--set" without a value is
  // ignored.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--set") out.push_back(args[i + 1]);
  }
  return out;
}

// Gives the value after the first occurrence of `name`. An absent option and an option with an
// empty value both come back as an empty string.
std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

// Reduces the command log to one short text per command, so a test can compare the whole order at
// once. A launch without settings becomes "launch " with its trailing space, which the expected
// lists spell out.
std::vector<std::string> launches(const Commands& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    if (is_stop(c)) {
      out.push_back("stop");
    } else {
      std::string sets_text;
      for (const auto& s : sets(c)) sets_text += (sets_text.empty() ? "" : " ") + s;
      out.push_back("launch " + sets_text);
    }
  }
  return out;
}

// The line must match in full, level and tag included; part of a line is not enough.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Turns the engine's coroutines into blocking calls through the fixture's run(), so a test reads
// as a plain sequence. Tests that must act during a start do so from a second thread.
class EngineRun : public testing::EngineFixture {
 protected:
  Result<LlmEndpoint> start() { return run(start_llm(engine, settings)); }
  // The defaults describe a game running without a ready voice worker. A test that goes back to
  // normal has to pass game_running = false itself.
  Result<PerformanceStage> stage(PerformanceStage s, bool worker_ready = false,
                                 bool game_running = true) {
    return run(apply_stage(engine, settings, s, worker_ready, game_running));
  }
  Result<void> stop() { return run(stop_llm(engine)); }

  // Whether anything answers GET /v1/models on the port.
  bool answers() {
    // A reply of any status counts, 503 included: this asks whether a server is on the port, not
    // whether its model is ready.
    auto client = HttpClient::make(2s);
    auto outcome = client->get(base_url() + "/models");
    return std::holds_alternative<HttpReply>(outcome);
  }
};

// The first start measures the model and stores the result; the second finds it in the probe file
// and goes from the stop straight to the real launch.
TEST_F(EngineRun, FirstStartMeasuresTheSecondDoesNot) {
  LogCapture log;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (LlmEndpoint{base_url(), "qwen36-ud-q4_k_xl"}));
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::ready, true, std::nullopt, std::nullopt}));
  EXPECT_EQ(base::write_json(performance_status_json(*engine)),
            R"({"gameRoomMib":null,"stage":"normal"})");

  // A stop of whatever held the port, the measurement without experts, then
  // the real launch: card 24576, others 2000, model 6000, the other room
  // 1 GiB and the margin leave 12044 MiB, with the staging buffer 12.8 GiB.
  EXPECT_EQ(launches(fake->commands()),
            (std::vector<std::string>{"stop", "launch expert-vram=0 prefill=2048",
                                      "launch expert-vram=12.8 prefill=2048"}));
  // The key is context/parallel. The stored figures give the placement above: 12044 MiB is 11.76
  // GiB, plus 1.1 GiB of staging makes 12.86, cut down to 12.8 rather than rounded up.
  EXPECT_EQ(read_text(probe_path(data)),
            R"({"32768/1":{"context":32768,"gpu":"GPU-1","modelMib":6000,"parallel":1,)"
            R"("stagingGib":1.1}})");
  EXPECT_EQ(
      fake->chat_requests(),
      (std::vector<std::string>{R"({"max_tokens":8,"messages":[{"content":"안녕","role":"user"}],)"
                                R"("model":"qwen36-ud-q4_k_xl"})"}));
  // The last record belongs to the real launch, so this checks the folder and environment which
  // that command was given.
  const auto record = fake->last_command_record();
  EXPECT_EQ(record["cwd"], install::orvane_dir(data).string());
  EXPECT_EQ(record["env"]["ORVANE_DATA_DIR"], install::orvane_dir(data).string());
  EXPECT_EQ(record["env"]["ORVANE_NO_PATH"], "1");
  EXPECT_EQ(engine->cpu_threads.get(), 12u);
  // What others held while no game ran. The gaming stage later subtracts this from its own reading
  // to find the game's share.
  EXPECT_EQ(engine->normal_baseline_mib.get(), 2000);
  EXPECT_EQ(engine->port.get(), port);
  const auto lines = log.lines();
  EXPECT_TRUE(has_line(lines,
                       "INFO [llm] measuring the model without experts once (context 32768, 1 at "
                       "once)"));
  EXPECT_TRUE(has_line(lines,
                       "INFO [llm] placement (Normal): experts 12.8 GiB (card 24576 MiB, held by "
                       "others 2000 MiB, model without experts 6000 MiB)"));
  EXPECT_TRUE(has_line(lines, "INFO [llm] ready: " + base_url() + " model=qwen36-ud-q4_k_xl"));

  // The running server is stopped before the new placement is worked out. Had its memory still
  // been counted as held by others, the result would be below the 12.8 of the first start.
  auto again = start();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(launches(fake->commands()),
            (std::vector<std::string>{"stop", "launch expert-vram=0 prefill=2048",
                                      "launch expert-vram=12.8 prefill=2048", "stop",
                                      "launch expert-vram=12.8 prefill=2048"}));
  // The chat request is part of the measurement, so a start that uses the stored probe sends none.
  EXPECT_EQ(fake->chat_requests().size(), 1u);

  ASSERT_TRUE(stop());
  EXPECT_FALSE(answers());
  // The card is back at its first reading, so neither the measuring server nor the real one still
  // holds memory.
  EXPECT_EQ(gpu_used(), 2000);
}

TEST_F(EngineRun, StatusGoesStartingWithPercentThenReady) {
  // The delay keeps the server loading for 1.5 seconds of real time, long enough for a watcher
  // that looks every 5 ms to catch the starting state.
  control({{"ready_delay_ms", 1500}});
  engine->gpu_reader = nullptr;  // straight to the launch
  std::vector<LlmStatus> seen;
  std::atomic<bool> done{false};
  // Only this thread touches `seen` until it is joined, so the vector needs no lock; `done` is
  // shared and therefore atomic.
  std::thread watcher([&] {
    while (!done.load()) {
      seen.push_back(llm_status(*engine));
      std::this_thread::sleep_for(5ms);
    }
  });
  auto started = start();
  // The watcher is ended before the first ASSERT: leaving the test with a joinable thread would
  // call std::terminate.
  done.store(true);
  watcher.join();
  ASSERT_TRUE(started) << started.error();
  // Samples from before the progress was known may differ, so one matching sample is enough. 1.5
  // of 3 GB gives the 50 percent.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const LlmStatus& s) {
    return s == LlmStatus{LlmState::starting, true, 50.0, "got 1.5 of 3 GB"};
  }));
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::ready, true, std::nullopt, std::nullopt}));
  // No reader of the card: no measurement, no settings, and no CPU reading.
  EXPECT_EQ(launches(fake->commands()), (std::vector<std::string>{"launch "}));
  EXPECT_FALSE(engine->cpu_threads.get());
}

TEST_F(EngineRun, GamingLaunchesWithTheGamingProfile) {
  settings.pc_control.allowed_users = {7};  // screen viewing allowed: vision on the card
  ASSERT_TRUE(start());
  // commands() returns a new list each time, so the last entry has to be copied; a reference into
  // the temporary would dangle.
  const auto normal = fake->commands().back();
  EXPECT_EQ(arg_after(normal, "--vision"), "gpu");
  EXPECT_EQ(arg_after(normal, "--context"), "32768");

  add_gpu_use(7000);  // a game
  LogCapture log;
  auto applied = stage(PerformanceStage::gaming);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, PerformanceStage::gaming);
  const auto commands = fake->commands();
  const auto& gaming = commands.back();
  // The gaming profile halves the context from 32768 to 16384 and moves vision from the card to
  // the CPU, although screen viewing is still allowed.
  EXPECT_EQ(arg_after(gaming, "--context"), "16384");
  EXPECT_EQ(arg_after(gaming, "--vision"), "cpu");
  EXPECT_EQ(arg_after(gaming, "--parallel"), "1");
  // Others held 9000 against the calm 2000: the game's 7000 is below the
  // 8 GiB reserve, so the reserve counts.
  EXPECT_EQ(sets(gaming),
            (std::vector<std::string>{"expert-vram=5.8", "prefill=2048", "pool-workers=6"}));
  // The gaming profile was measured once.
  EXPECT_EQ(sets(commands[commands.size() - 2]),
            (std::vector<std::string>{"expert-vram=0", "prefill=2048"}));
  // 8192 MiB is the 8 GiB reserve, not the 7000 MiB that the game was seen to hold.
  EXPECT_EQ(base::write_json(performance_status_json(*engine)),
            R"({"gameRoomMib":8192,"stage":"gaming"})");
  EXPECT_EQ(llm_status(*engine).state, LlmState::ready);
  // The line names the calm 2000 MiB and not the 9000 in use now, because the game's share is set
  // aside separately as game room.
  EXPECT_TRUE(has_line(log.lines(),
                       "INFO [llm] placement (Gaming): experts 5.8 GiB (card 24576 MiB, held by "
                       "others 2000 MiB, model without experts 6000 MiB)"));
  auto probes = base::parse_json(read_text(probe_path(data)));
  ASSERT_TRUE(probes);
  // Vision on the card adds a suffix to the key, so the normal and the gaming profile keep
  // separate entries and neither is placed with the other's measurement.
  EXPECT_TRUE(probes->contains("32768/1/vision"));
  EXPECT_TRUE(probes->contains("16384/1"));

  // Back to normal: the game room is gone from the performance status.
  add_gpu_use(-7000);
  auto back = stage(PerformanceStage::normal, false, false);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(base::write_json(performance_status_json(*engine)),
            R"({"gameRoomMib":null,"stage":"normal"})");
}

TEST_F(EngineRun, AGpuWithNoRoomPausesTheEngine) {
  // A small card: 11000 - 2000 held by others - 6000 for the model leaves 3000 MiB. The model can
  // start without a game, but the 8192 MiB game reserve does not fit beside it.
  set_gpu(2000, 11000);
  ASSERT_TRUE(start());
  add_gpu_use(3000);
  LogCapture log;
  auto applied = stage(PerformanceStage::gaming);
  ASSERT_TRUE(applied) << applied.error();
  // Having no room is not an error: the call succeeds and returns the stage that was reached,
  // which here differs from the one asked for.
  EXPECT_EQ(*applied, PerformanceStage::paused);
  // A pause ends in `off`, like a plain stop; only the note tells the two apart.
  EXPECT_EQ(llm_status(*engine),
            (LlmStatus{LlmState::off, true, std::nullopt, std::string("게임 중 일시정지")}));
  EXPECT_EQ(base::write_json(performance_status_json(*engine)),
            R"({"gameRoomMib":null,"stage":"paused"})");
  EXPECT_TRUE(has_line(log.lines(),
                       "INFO [llm] placement: no room for a game beside the model; paused while "
                       "the game runs"));
  // The last command is the stop, so no launch was tried after the placement had failed.
  EXPECT_TRUE(is_stop(fake->commands().back()));
  EXPECT_FALSE(answers());

  // Paused on request: stopped, no launch.
  const size_t before = fake->commands().size();
  auto paused = stage(PerformanceStage::paused);
  ASSERT_TRUE(paused);
  EXPECT_EQ(*paused, PerformanceStage::paused);
  const auto after = fake->commands();
  // Exactly one command more: asking for a pause sends the stop even when the engine is paused
  // already, and launches nothing.
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_TRUE(is_stop(after.back()));
}

TEST_F(EngineRun, WithoutABaselineGamingUsesTheNormalArithmetic) {
  // With a game already running, the first reading would include the game's memory, so the start
  // must not record it as the calm baseline.
  engine->game_running.store(true);  // a game ran already at the service start
  ASSERT_TRUE(start());
  EXPECT_FALSE(engine->normal_baseline_mib.get());
  auto applied = stage(PerformanceStage::gaming);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, PerformanceStage::gaming);
  // 24576 - 2000 - 6000 - 1024 - 3508 = 12044 free, as in the normal stage.
  EXPECT_EQ(sets(fake->commands().back()),
            (std::vector<std::string>{"expert-vram=12.8", "prefill=2048", "pool-workers=6"}));
  // Without a baseline the game's share cannot be told from the rest, so no game room is reported
  // although the stage is gaming.
  EXPECT_EQ(base::write_json(performance_status_json(*engine)),
            R"({"gameRoomMib":null,"stage":"gaming"})");
}

TEST_F(EngineRun, AReadyVoiceWorkerIsNotCountedAsOthers) {
  // The fixture's 2000 MiB is lowered to 1000 here. With a ready voice worker that whole amount is
  // put down to the worker, and the baseline becomes 0 instead of 1000.
  set_gpu(1000, 24576);
  ASSERT_TRUE(start());
  auto applied = stage(PerformanceStage::normal, true, false);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(engine->normal_baseline_mib.get(), 0);
}

TEST_F(EngineRun, AProbeOfAnotherCardIsMeasuredAgain) {
  // Both entries name another card, and the second is written as an array. Only the key this start
  // needs is measured again; the other entry must come through the rewrite unchanged.
  write_text(probe_path(data),
             R"({"32768/1":{"context":32768,"gpu":"GPU-OLD","modelMib":5000,"parallel":1,)"
             R"("stagingGib":1.5},"8192/2":[8192,2,"GPU-OLD",4000,1.0]})");
  ASSERT_TRUE(start());
  // Index 0 is the stop that opens the start, so index 1 is the measuring launch.
  EXPECT_EQ(launches(fake->commands())[1], "launch expert-vram=0 prefill=2048");
  EXPECT_EQ(read_text(probe_path(data)),
            R"({"32768/1":{"context":32768,"gpu":"GPU-1","modelMib":6000,"parallel":1,)"
            R"("stagingGib":1.1},"8192/2":[8192,2,"GPU-OLD",4000,1.0]})");
}

TEST_F(EngineRun, AStoredProbeForThisCardIsUsed) {
  // The stored 4000 MiB and 2.0 GiB differ on purpose from the 6000 and 1.1 that a measurement
  // would give, so the placement below can only come from the file.
  write_text(probe_path(data),
             R"({"32768/1":{"context":32768,"gpu":"GPU-1","modelMib":4000,"parallel":1,)"
             R"("stagingGib":2.0}})");
  ASSERT_TRUE(start());
  // 24576 - 2000 - 4000 - 1024 - 3508 = 14044, plus 2 GiB of staging: 15.7.
  EXPECT_EQ(launches(fake->commands()),
            (std::vector<std::string>{"stop", "launch expert-vram=15.7 prefill=2048"}));
}

// Each case breaks the measurement at a different point: the status of the chat answer, its
// content, its syntax, or the card reading. The start must still succeed, with no experts on the
// card.
TEST_F(EngineRun, FailedMeasurementsStartWithoutExperts) {
  struct Case {
    std::string name;
    Json control;
    std::string reason;
  };
  // An empty reason means that only the warning's fixed beginning is checked, not the text inside
  // the parentheses.
  const std::vector<Case> cases = {
      {"chat error", {{"chat_status", 500}}, "the model answered 500 Internal Server Error"},
      {"no message", {{"chat_body", R"({"choices":[]})"}}, "the model gave no answer"},
      {"not JSON", {{"chat_body", "nope"}}, ""},
      {"card unchanged", {{"model_mib", 0}}, "the card's memory could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command log grows from case to case, so it is removed to let the list below hold this
    // case's commands alone.
    fs::remove(fake->bin() / "commands.jsonl");
    // control() builds the file anew from the GPU path, so nothing set by the case before remains.
    control(c.control);
    LogCapture log;
    ASSERT_TRUE(start());
    EXPECT_EQ(launches(fake->commands()),
              (std::vector<std::string>{"stop", "launch expert-vram=0 prefill=2048",
                                        "launch expert-vram=0 prefill=2048"}));
    // A failed measurement is not stored, so the next start measures again; the later cases depend
    // on that.
    EXPECT_FALSE(fs::exists(probe_path(data)));
    const auto lines = log.lines();
    const std::string prefix = "WARN [llm] Warning: the measurement failed (";
    auto warn = std::find_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    ASSERT_NE(warn, lines.end());
    if (!c.reason.empty()) {
      EXPECT_EQ(*warn, prefix + c.reason + "); starting without experts on the card");
    }
    // Frees the port and the card's memory, so the next case begins from the same state.
    ASSERT_TRUE(stop());
  }
}

TEST_F(EngineRun, AnUnreadableCardGivesNoExtraSettings) {
  // The reader is still set but finds no data. Unlike a start with no reader at all, this one
  // still sends the opening stop, and then launches without any "--set".
  fs::remove(gpu_state_path());
  ASSERT_TRUE(start());
  EXPECT_EQ(launches(fake->commands()), (std::vector<std::string>{"stop", "launch "}));
}

TEST_F(EngineRun, AProbeThatCannotBeWrittenEndsTheStart) {
  // The measurement itself works; it is the writing that fails, because a folder cannot be
  // replaced by writing a file over it.
  fs::create_directories(probe_path(data));  // a folder where the file goes
  LogCapture log;
  auto started = start();
  ASSERT_FALSE(started);
  // Only the fixed beginning is compared, since the reason after the colon is not fixed by this
  // test.
  EXPECT_EQ(started.error().rfind("배치 측정값을 저장하지 못했습니다: ", 0), 0u) << started.error();
  EXPECT_EQ(llm_status(*engine).state, LlmState::failed);
  EXPECT_EQ(llm_status(*engine).note, started.error());
  EXPECT_TRUE(has_line(log.lines(), "ERROR [llm] did not start: " + started.error()));
  // The measuring server was stopped by the clean-up.
  EXPECT_FALSE(answers());
}

TEST_F(EngineRun, NotInstalled) {
  // The missing command is noticed before anything runs, so the start fails with an instruction to
  // the user and the command log stays empty.
  fs::remove(engine->command_path);
  auto started = start();
  ASSERT_FALSE(started);
  const std::string text = "Orvane가 설치되어 있지 않습니다. 마법사의 모델 단계에서 설치해 주세요";
  EXPECT_EQ(started.error(), text);
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::failed, true, std::nullopt, text}));
  EXPECT_TRUE(fake->commands().empty());
  // Every stop succeeds at once, without a line.
  LogCapture log;
  EXPECT_TRUE(run(stop_engine_server(engine, port)));
  EXPECT_TRUE(log.lines().empty());
}

// Two questions decide the outcome: did the stop command succeed, and does the port still answer.
// A command that hangs counts as failed once its 120 seconds are over. A failed command is still a
// success when nothing answers.
TEST_F(EngineRun, TheFourOutcomesOfAStop) {
  struct Case {
    std::string name;
    Json control;
    bool start_first;
    std::string error;  // empty: success
    std::string line;
  };
  const std::string url = base_url();
  const std::string failed = "orvane이(가) 실패했습니다 (exit code: 3): stopped";
  const std::vector<Case> cases = {
      {"stopped", Json::object(), true, "", "INFO [llm] stopped"},
      {"still answers",
       {{"answer_after_stop", true}},
       true,
       "Orvane를 껐지만 " + url + "가 아직 닫히지 않았습니다",
       "ERROR [llm] Orvane를 껐지만 " + url + "가 아직 닫히지 않았습니다"},
      {"failed, nothing answers",
       {{"stop_exit", 3}},
       true,
       "",
       "WARN [llm] stop command failed but nothing answers: " + failed},
      {"failed, still answers",
       {{"stop_exit", 3}, {"answer_after_stop", true}},
       true,
       "Orvane를 끄지 못했습니다: " + failed,
       "ERROR [llm] Orvane를 끄지 못했습니다: " + failed},
      {"hangs, still answers",
       {{"hang_on_stop", true}},
       true,
       "Orvane를 끄지 못했습니다: 120초 안에 끝나지 않았습니다",
       "ERROR [llm] Orvane를 끄지 못했습니다: 120초 안에 끝나지 않았습니다"},
      {"hangs, nothing answers",
       {{"hang_on_stop", true}},
       false,
       "",
       "WARN [llm] stop command failed but nothing answers: 120초 안에 끝나지 않았습니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the last case's stop behaviour first: start() sends a stop of its own, which would
    // otherwise hang or fail before the case begins.
    control(Json::object());
    if (c.start_first) {
      ASSERT_TRUE(start());
    } else {
      // With no start, the engine has to be marked as managed and given its port by hand;
      // otherwise stop_llm() would only set the state to off and send no command.
      engine->status.with([](LlmStatus& s) { s.managed = true; });
      engine->port.set(port);
    }
    // Set only after the start, so that it affects the stop under test and nothing earlier.
    control(c.control);
    LogCapture log;
    // This is the fake clock, which gains 50 ms per real millisecond at most, so the 120 second
    // limit takes about 2.4 real seconds or a little more.
    const auto t0 = clock.now();
    auto stopped = stop();
    const auto took = clock.now() - t0;
    if (c.error.empty()) {
      EXPECT_TRUE(stopped) << stopped.error();
      // The end state is plain `off` without a note even when the command failed; that failure is
      // left to the log line checked below.
      EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::off, true, std::nullopt, std::nullopt}));
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error(), c.error);
      EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::failed, true, std::nullopt, c.error}));
    }
    EXPECT_TRUE(has_line(log.lines(), c.line)) << ::testing::PrintToString(log.lines());
    if (c.control.value("hang_on_stop", false)) {
      EXPECT_GE(took, 120s);
    }
    // A port that stays open is watched for at least 2 seconds before the stop gives up. These are
    // lower bounds, because the fake clock runs on while the call returns.
    if (c.control.value("answer_after_stop", false)) {
      EXPECT_GE(took, 2s);
    }
    // Some cases leave a server that outlives its stop. It is killed and the port watched until it
    // is silent, so that the next case does not find it there.
    fake->kill_servers();
    ASSERT_TRUE(eventually([&] { return !answers(); }));
  }
}

TEST_F(EngineRun, StopWithoutAManagedEngineOnlySetsOff) {
  // The old failure and its note must be wiped, but as no managed engine was started, no stop
  // command may be sent.
  set_llm_state(*engine, LlmState::failed, "old");
  ASSERT_TRUE(stop());
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::off, false, std::nullopt, std::nullopt}));
  EXPECT_TRUE(fake->commands().empty());
}

TEST_F(EngineRun, AFailedLaunchIsCleanedUp) {
  // Without a card reader the start sends no opening stop, so the stop found at the end of the log
  // can only come from the clean-up.
  engine->gpu_reader = nullptr;
  control({{"launch_exit", 4}, {"launch_error", "model file missing"}});
  LogCapture log;
  auto started = start();
  ASSERT_FALSE(started);
  const std::string e = "orvane이(가) 실패했습니다 (exit code: 4): model file missing";
  EXPECT_EQ(started.error(), e);
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::failed, true, std::nullopt, e}));
  EXPECT_TRUE(has_line(log.lines(), "ERROR [llm] did not start: " + e));
  EXPECT_TRUE(is_stop(fake->commands().back()));
}

TEST_F(EngineRun, AFailedLaunchWhoseCleanUpFailsShowsBoth) {
  // This first start leaves a server on the port. With answer_after_stop it survives both the stop
  // that opens the second start and the stop of the clean-up.
  ASSERT_TRUE(start());
  control(
      {{"launch_exit", 4}, {"launch_error", "model file missing"}, {"answer_after_stop", true}});
  LogCapture log;
  auto started = start();
  ASSERT_FALSE(started);
  const std::string e =
      "orvane이(가) 실패했습니다 (exit code: 4): model file missing (Orvane를 "
      "껐지만 " +
      base_url() + "가 아직 닫히지 않았습니다)";
  // The launch error comes first and the clean-up's error follows in parentheses, so the first
  // cause is not lost.
  EXPECT_EQ(started.error(), e);
  EXPECT_EQ(llm_status(*engine).note, e);
  // With an old server still holding memory, a measurement would be wrong, so the start skips it
  // and goes on without experts instead of giving up.
  EXPECT_TRUE(has_line(log.lines(),
                       "WARN [llm] Warning: a server left on the port did not stop (Orvane를 "
                       "껐지만 " +
                           base_url() +
                           "가 아직 닫히지 않았습니다); starting without experts on the card"));
}

TEST_F(EngineRun, CancelDuringTheLaunchCommandEndsOff) {
  engine->gpu_reader = nullptr;
  // The fake engine waits in real time, so 30 seconds is ample for the cancel to arrive while the
  // command is still running.
  control({{"launch_delay_ms", 30000}});
  LogCapture log;
  std::thread canceller([&] {
    // Cancelled while the launch command runs with its server up.
    eventually([&] { return fake->reported("launch waiting"); }, 60s);
    // The start is blocking the test's thread, so the cancel has to come from this one.
    cancel(*engine);
  });
  auto started = start();
  canceller.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "cancelled");
  // A cancelled start ends in `off` without a note, not in `failed`, and the log has no line about
  // a failed start.
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::off, true, std::nullopt, std::nullopt}));
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("did not start"), std::string::npos) << l;
  // The clean-up stop ended the server that the launch had started.
  EXPECT_TRUE(is_stop(fake->commands().back()));
  EXPECT_FALSE(answers());
}

TEST_F(EngineRun, CancelWhileWaitingForTheModel) {
  engine->gpu_reader = nullptr;
  // The server comes up but answers 503, which holds the start in its wait for the model once the
  // launch is done.
  control({{"not_ready", true}});
  std::thread canceller([&] {
    // answers() accepts the 503, so the cancel goes out only after the server is up.
    eventually([&] { return answers(); });
    cancel(*engine);
  });
  auto started = start();
  canceller.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "cancelled");
  EXPECT_EQ(llm_status(*engine).state, LlmState::off);
}

// When the server survives the clean-up, the stop's error takes the place of "cancelled": the
// caller has to learn that something still runs.
TEST_F(EngineRun, CancelWhoseCleanUpFailsEndsFailedWithTheStopText) {
  engine->gpu_reader = nullptr;
  control({{"not_ready", true}, {"answer_after_stop", true}});
  LogCapture log;
  std::thread canceller([&] {
    eventually([&] { return answers(); });
    cancel(*engine);
  });
  auto started = start();
  canceller.join();
  ASSERT_FALSE(started);
  const std::string s = "Orvane를 껐지만 " + base_url() + "가 아직 닫히지 않았습니다";
  EXPECT_EQ(started.error(), s);
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::failed, true, std::nullopt, s}));
  EXPECT_TRUE(has_line(log.lines(), "ERROR [llm] did not start: " + s));
}

TEST_F(EngineRun, ACancelFlagSetBeforeTheStart) {
  // A start does not clear a flag that is already set; it returns before the first command, so a
  // cancel that arrives early is not lost.
  cancel(*engine);
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "cancelled");
  EXPECT_EQ(llm_status(*engine).state, LlmState::off);
  EXPECT_TRUE(fake->commands().empty());
}

TEST_F(EngineRun, AnEngineThatNeverAnswersIsPolledUntilTheDeadline) {
  control({{"not_ready", true}});
  // Launched outside the engine: 503 without "data".
  std::vector<std::string> args =
      launch_args(*engine, settings, launch_profile(settings, PerformanceStage::normal), {});
  // The command is run directly, past start_llm(), so that the wait can be tested by itself with a
  // shorter deadline.
  platform::ProcessSpec spec{engine->command_path.string(), args, platform::current_environment(),
                             tmp.path()};
  auto child = platform::spawn_process(spec);
  ASSERT_TRUE(child);
  (*child)->wait();
  // The server must answer before the time is taken, so the 30 seconds are spent on 503 answers
  // and not on refused connections.
  ASSERT_TRUE(eventually([&] { return answers(); }));
  const auto t0 = clock.now();
  // The flag is new and nobody sets it, so the deadline is the one thing that can end this wait.
  // It is counted on the fake clock, which makes it about 0.6 real seconds.
  auto r = run(wait_for_model(base_url(), 30s, install::new_cancel_flag(), clock));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "대화 모델이 30초 안에 준비되지 않았습니다 (" + base_url() + ")");
  EXPECT_GE(clock.now() - t0, 30s);
}

// Adds a second fake installation with its own folder, command log and model name, so a test can
// tell which of the two engines was addressed.
class OutsideServer : public EngineRun {
 protected:
  OutsideServer() {
    outside_data = tmp / "outside";
    outside.emplace(outside_data);
    outside->set_control(Json{{"model", "outside-model"}});
  }
  // The reset kills the outside servers by the pid files in their folder, so it must come before
  // the base class removes the temporary folder.
  ~OutsideServer() override { outside.reset(); }

  void launch_outside() { launch_outside_on(outside_port); }
  // Waits for the launch command to end with 0. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void launch_outside_on(uint16_t on) {
    platform::ProcessSpec spec{install::orvane_cmd_path(outside_data).string(),
                               {"launch", "--port", std::to_string(on)},
                               platform::current_environment(),
                               tmp.path()};
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child);
    ASSERT_EQ((*child)->wait(), 0);
  }

  fs::path outside_data;
  std::optional<testing::FakeInstall> outside;
  testing::ReservedPort outside_reserved;
  // Must stay below outside_reserved: members are initialised in the order of their declaration,
  // and this one reads the reserved port.
  uint16_t outside_port = outside_reserved.port();
};

TEST_F(OutsideServer, IsUsedAndLeftAlone) {
  launch_outside();
  const std::string url = "http://127.0.0.1:" + std::to_string(outside_port) + "/v1";
  // A configured address makes the server an outside one: it is used, but not launched, stopped or
  // placed, and the status shows it as not managed.
  settings.llm.url = url;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  // The model name is the one the outside server gives, not the name the managed engine uses.
  EXPECT_EQ(*started, (LlmEndpoint{url, "outside-model"}));
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::ready, false, std::nullopt, std::nullopt}));
  for (auto s : {PerformanceStage::gaming, PerformanceStage::paused}) {
    auto applied = stage(s);
    ASSERT_TRUE(applied);
    // Stages do not apply to an outside server, so gaming and paused both report normal and send
    // no command.
    EXPECT_EQ(*applied, PerformanceStage::normal);
  }
  ASSERT_TRUE(stop());
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::off, false, std::nullopt, std::nullopt}));
  EXPECT_TRUE(fake->commands().empty());
  EXPECT_EQ(outside->commands().size(), 1u);  // only our own launch of it
  // The outside server still runs.
  auto client = HttpClient::make(2s);
  EXPECT_TRUE(std::holds_alternative<HttpReply>(client->get(url + "/models")));
}

// The port is reserved but has no listener. Refused connections are tried again until the 30
// seconds are over, since an outside server may still be on its way up.
TEST_F(OutsideServer, ThatDoesNotAnswerFailsAfterThirtySeconds) {
  const std::string url = "http://127.0.0.1:" + std::to_string(outside_port) + "/v1";
  settings.llm.url = url;
  const auto t0 = clock.now();
  auto started = start();
  ASSERT_FALSE(started);
  const std::string e = "대화 모델이 30초 안에 준비되지 않았습니다 (" + url + ")";
  EXPECT_EQ(started.error(), e);
  EXPECT_GE(clock.now() - t0, 30s);
  EXPECT_EQ(llm_status(*engine), (LlmStatus{LlmState::failed, false, std::nullopt, e}));
}

// The engine of another installation is, to this one, another program: it
// already listens on the managed engine's port.
TEST_F(OutsideServer, AManagedStartOntoATakenPortFailsAtOnceNamingTheSetting) {
  // The fake server can bind beside the reserved socket through SO_REUSEPORT, so the managed port
  // is taken before the start looks at it.
  launch_outside_on(port);
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), port_in_use_text(port));
  // The text must name the setting both as the user sees it and by its key, so the port can be
  // changed from either.
  EXPECT_NE(started.error().find("대화 모델 포트"), std::string::npos);
  EXPECT_NE(started.error().find("llm.port"), std::string::npos);
  // Nothing was launched, so nothing waited for the launch or its clean-up.
  EXPECT_TRUE(fake->commands().empty());
  EXPECT_EQ(llm_status(*engine),
            (LlmStatus{LlmState::failed, true, std::nullopt, started.error()}));
  // The clean-up of the failed start leaves the other program alone.
  ASSERT_TRUE(stop());
  // The stop succeeds although the port still answers, because the server there belongs to another
  // installation and is not this engine's to end.
  EXPECT_TRUE(answers());
  EXPECT_EQ(outside->commands().size(), 1u);
}

TEST_F(OutsideServer, OnlyAServerOfThisInstallationCountsAsTheEngine) {
  ASSERT_TRUE(start());
  // Returns the process id of the server on the port, compared here with the number the fake
  // engine wrote to its own pid file.
  auto ours = engine_server_on_port(*engine, port);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(
      *ours,
      std::atoi(read_text(fake->bin() / ("server-" + std::to_string(port) + ".pid")).c_str()));
  // A stage switch replaces the server of ours on the port: no port text.
  ASSERT_TRUE(stage(PerformanceStage::gaming));

  launch_outside();
  auto other = engine_server_on_port(*engine, outside_port);
  ASSERT_FALSE(other);
  // A server of the same program from another folder is refused too: what counts is the
  // installation it was started from.
  EXPECT_NE(other.error().find("Halvik이 띄운 대화 모델이 아닙니다"), std::string::npos)
      << other.error();
  testing::ReservedPort silent;
  // A port on which nothing listens is an error as well, so a value always means a server of this
  // installation.
  EXPECT_FALSE(engine_server_on_port(*engine, silent.port()));
}

TEST_F(EngineRun, AServerThatEndsUnaskedIsNoticedAndCanBeLaunchedAgain) {
  ASSERT_TRUE(start());
  // A normal start must not leave an exit marked, or the check after the kill would prove nothing.
  EXPECT_FALSE(take_server_exit(*engine));
  const int pid =
      std::atoi(read_text(fake->bin() / ("server-" + std::to_string(port) + ".pid")).c_str());
  ASSERT_GT(pid, 0);
  LogCapture log;
  ::kill(pid, SIGKILL);
  // No call is made on the engine in the meantime: it has to notice the death of its server by
  // itself and change the status.
  ASSERT_TRUE(eventually([&] { return llm_status(*engine).state == LlmState::failed; }, 20000ms));
  EXPECT_EQ(llm_status(*engine),
            (LlmStatus{LlmState::failed, true, std::nullopt, std::string(kServerExitedNote)}));
  EXPECT_TRUE(has_line(log.lines(), "WARN [llm] the engine server ended by itself (pid " +
                                        std::to_string(pid) + "); the model is gone"))
      << ::testing::PrintToString(log.lines());
  // Reading the mark also clears it, so one crash cannot lead to two relaunches.
  EXPECT_TRUE(take_server_exit(*engine));
  EXPECT_FALSE(take_server_exit(*engine));  // told once

  // Launched again; its stop is asked for and no crash.
  ASSERT_TRUE(start());
  EXPECT_EQ(llm_status(*engine).state, LlmState::ready);
  ASSERT_TRUE(stop());
  // The server ended this time as well, but on request, so no exit may be reported and the state
  // is `off` instead of `failed`.
  EXPECT_FALSE(take_server_exit(*engine));
  EXPECT_EQ(llm_status(*engine).state, LlmState::off);
}

}  // namespace
}  // namespace halvik::engine
