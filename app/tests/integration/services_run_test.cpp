// Whole runs of the services through AdminApi::call against the fake
// Discord, the fake voice server, the fake voice worker and the fake engine:
// a start that ends Running, the stop's order, a restart, the cancels and
// every way a start can fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "run_fixture.hpp"
#include "testing/files.hpp"

namespace halvik::integration {
namespace {

using halvik::testing::write_text;
using worker::testing::eventually;
using worker::testing::LogCapture;

// Matches only at the start of a line, because what follows the prefix (an error's own text, say)
// varies from run to run. The fixture's logged() compares whole lines instead, so use that one
// where the full text is known.
bool has_line_starting(const LogCapture& log, const std::string& start) {
  for (const auto& l : log.lines()) {
    if (l.rfind(start, 0) == 0) return true;
  }
  return false;
}

// Watches the worker process while a stop runs, for what it cannot stamp
// itself: when it was last seen alive and when it was first seen gone. (The
// real end lies between the two; a late look moves only the second.)
class StopWatch {
 public:
  // The watching begins as soon as the object exists, so build it before the stop is asked for.
  // Otherwise the worker could be gone before the first look, and the last-alive time would stay
  // 0.
  explicit StopWatch(int worker_pid)
      : thread_([this, worker_pid] {
          while (!done_.load()) {
            // The clock is read before the process is looked at. If the look then finds the worker
            // alive, it was alive at this time too, however long the thread was paused in between,
            // so the last-alive time is never too late.
            const uint64_t now = monotonic_ns();
            // Zero means "not seen gone yet". Once the time is set, the thread makes no more looks
            // and only idles until finish(), so the first sighting is kept, even if the system
            // gave the process id to another process.
            if (!worker_dead_) {
              if (process_alive(worker_pid)) {
                worker_last_alive_ = now;
              } else {
                worker_dead_ = now;
              }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~StopWatch() { finish(); }
  // Ends the thread and waits for it. The joinable() test lets it run twice, once from the test
  // and again from the destructor, which also covers a test that leaves early through a failed
  // ASSERT.
  void finish() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Read this and worker_dead() only after finish(): the thread writes both fields without a lock,
  // and the join is what makes its last writes visible here. Either value is 0 if the thread never
  // made that sighting.
  uint64_t worker_last_alive() const { return worker_last_alive_; }
  uint64_t worker_dead() const { return worker_dead_; }

 private:
  std::atomic<bool> done_{false};
  uint64_t worker_last_alive_ = 0;
  uint64_t worker_dead_ = 0;
  // Declared last on purpose: members are initialised in the order of their declaration, and the
  // thread uses the flag and both times as soon as it starts. Moved above them, it could run
  // before they have their values.
  std::thread thread_;
};

// Turns a peer's time stamp into nanoseconds since the clock's epoch, so that it can be compared
// with monotonic_ns() and with the stamps of the fake programs. This rests on steady_clock reading
// CLOCK_MONOTONIC, as the standard libraries on Linux do.
uint64_t ns_of(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

class ServicesRun : public RunFixture {};

// The start call answers before the run is up, so the test polls in two steps: first until the
// state leaves "starting", then until the events of the run have reached the dashboard. The stop
// is then judged by time stamps taken by Discord's side, the worker, the engine's command and the
// watch.
TEST_F(ServicesRun, StartEndsRunningWithTheBotItsChannelAndACaptionAndStopTakesItDownInOrder) {
  write_settings();
  LogCapture log;
  auto begun = call("service_start");
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(*begun, (Json{{"ok", true}}));
  Json d = started();
  ASSERT_EQ(d["state"], "running") << d.dump();

  // "running" does not yet mean that the caption, the worker link and the channel's members have
  // arrived, so all three are awaited together. The object check comes before the look inside,
  // since the worker is null on the dashboard when no run is up. On a timeout the last dashboard
  // is returned and the checks below show what is missing.
  d = dashboard_until([](const Json& d) {
    return !d["captions"].empty() && d["worker"].is_object() && d["worker"]["connected"] == true &&
           !d["voiceMembers"].empty();
  });
  EXPECT_EQ(d["discord"], "halvik");
  EXPECT_EQ(d["voiceChannel"], std::to_string(kRunChannel));
  EXPECT_EQ(d["captions"], Json::array({{{"speaker", std::to_string(kRunSpeaker)},
                                         {"name", "스피커"},
                                         {"text", "할비크 오늘 날씨 알려 줘"},
                                         {"final", false}}}));
  EXPECT_EQ(d["worker"], (Json{{"connected", true},
                               {"sttReady", true},
                               {"ttsReady", true},
                               {"restarts", 0},
                               {"problem", nullptr}}));
  EXPECT_EQ(d["voiceMembers"],
            Json::array({{{"id", std::to_string(kRunSpeaker)}, {"name", "스피커"}}}));
  EXPECT_EQ(d["error"], nullptr);
  EXPECT_EQ(d["browser"], (Json{{"state", "off"}, {"note", nullptr}}));
  EXPECT_EQ(d["llm"]["state"], "ready");
  EXPECT_EQ(d["performance"]["stage"], "normal");
  EXPECT_EQ(d["missed"], Json::array());
  EXPECT_TRUE(logged(log, "INFO services started"));

  // The worker was started as the settings name it, with the run's files.
  const auto starts = fake_worker.records_of("start");
  ASSERT_EQ(starts.size(), 1u);
  const Json& env = starts[0]["env"];
  EXPECT_EQ(env["HALVIK_CONFIG_PATH"], (data / "config" / "brain.json").string());
  EXPECT_EQ(env["HALVIK_MCP_ENV"], "{}");
  EXPECT_EQ(env["HALVIK_COLLECT_PATH"], (data / "config" / "collect.json").string());
  EXPECT_FALSE(env.contains("HALVIK_BROWSER_CDP"));
  EXPECT_TRUE(fs::exists(data / "config" / "brain.json"));
  // The bot logged in with the saved token and registered its command.
  ASSERT_FALSE(discord.received_op(2).empty());
  // Opcode 2 is Discord's Identify, the login message that carries the token.
  EXPECT_EQ(discord.received_op(2)[0].d["token"], kRunToken);
  bool registered = false;
  bool asked_gateway = false;
  for (const auto& r : discord.requests()) {
    // The method alone is enough to recognise the registration: the guild's command list is the
    // one PUT the fixture prepares an answer for.
    registered = registered || r.method == "PUT";
    asked_gateway = asked_gateway || (r.method == "GET" && r.path == "/gateway/bot");
  }
  EXPECT_TRUE(registered);
  EXPECT_TRUE(asked_gateway) << "the bot connected without asking for the gateway's address";

  // The stop, watched from the peers.
  const int worker_pid = starts[0]["pid"].get<int>();
  // Counted before the stop, so that the later check can ask for exactly one further command
  // without knowing how many the start gave.
  const size_t engine_before = engine_commands().size();
  StopWatch watch(worker_pid);
  // The watch is finished right after this call, and a sighting of the worker's end is required
  // below. The test therefore holds the call to answering only when the worker process is gone.
  auto stopped = call("service_stop");
  watch.finish();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (Json{{"ok", true}}));

  // Discord: the voice channel left, then the gateway closed (its close
  // frame arrived).
  uint64_t left = 0;
  // Opcode 4 is the bot's voice state request; a null channel in it means leaving, while a join
  // names the channel. The loop keeps the last such time, and 0 stays as the sign that no leave
  // was sent.
  for (const auto& p : discord.received_op(4)) {
    if (p.d.is_object() && p.d["channel_id"].is_null()) left = ns_of(p.at);
  }
  ASSERT_NE(left, 0u) << "the bot never left the voice channel";
  const auto closed_at = discord.client_closed_at();
  ASSERT_TRUE(closed_at) << "the bot never closed the gateway";
  const uint64_t gateway_closed = ns_of(*closed_at);
  EXPECT_LT(left, gateway_closed);
  // The worker link said goodbye before the worker process was ended, when
  // the close frame made it there before the end.
  for (const auto& end : fake_worker.records_of("end")) {
    // No record at all is accepted, and the loop then checks nothing. A record without a time
    // counts as 0 and fails the next check, because the time of leaving is known to be above 0
    // here.
    const uint64_t at = end.value("ns", uint64_t{0});
    EXPECT_GT(at, left);
    EXPECT_LE(at, watch.worker_dead());
  }
  // The worker process before the engine, and the engine last.
  const auto commands = engine_commands();
  ASSERT_EQ(commands.size(), engine_before + 1);
  EXPECT_EQ(commands.back().first, "stop");
  ASSERT_NE(watch.worker_dead(), 0u);
  EXPECT_LT(gateway_closed, watch.worker_dead());
  // (The engine stop is a program of its own that stamps its start once it
  // runs: the worker was not seen alive after that.)
  EXPECT_LT(watch.worker_last_alive(), commands.back().second);
  EXPECT_TRUE(logged(log, "INFO services stopped"));

  Json after = dashboard();
  EXPECT_EQ(after["state"], "stopped");
  EXPECT_EQ(after["discord"], nullptr);
  EXPECT_EQ(after["voiceChannel"], nullptr);
  EXPECT_EQ(after["captions"], Json::array());
  EXPECT_EQ(after["worker"], nullptr);
  EXPECT_EQ(after["voiceMembers"], Json::array());
  EXPECT_EQ(after["llm"]["state"], "off");
  // Run after the call has answered; it still allows child processes a few seconds to vanish,
  // while a live worker or engine server fails it at once.
  expect_nothing_left("after the stop");
  EXPECT_FALSE(discord.connected());
}

// 0.48 s of a stereo tone, as the worker streams synthesized speech.
std::string tone_hex() {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // 48000 * 48 / 100 gives 23040 frames. Each has two channels of two bytes, written as two hex
  // digits a byte, so a frame adds 8 characters and the whole string has 184320.
  for (int i = 0; i < 48000 * 48 / 100; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
    for (int channel = 0; channel < 2; ++channel) {
      // Made unsigned before it is split, so that negative samples yield their two's complement
      // bytes: -1 becomes 0xffff and is written as "ffff".
      const auto u = static_cast<uint16_t>(v);
      // Low byte first. Frame 1, for example, has the sample 460 = 0x01cc, so each channel is
      // written "cc01" and the frame "cc01cc01".
      for (uint8_t b : {static_cast<uint8_t>(u & 0xff), static_cast<uint8_t>(u >> 8)}) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
      }
    }
  }
  return out;
}

// Builds the steps of one synthesized utterance: a single audio chunk, then the message that ends
// it. The count of 1 in "tts_done" has to agree with the one "speech" step, and both steps carry
// the same id text, so change them together.
Json spoken(const std::string& hex) {
  return Json::array({{{"speech", {{"id", "$id"}, {"chunk", 0}, {"hex", hex}}}},
                      {{"json",
                        {{"type", "tts_done"},
                         {"id", "$id"},
                         {"chunks", 1},
                         {"cancelled", false},
                         {"failed", false}}}}});
}

// Follows one question through: the voice join brings a final transcript, the request for a reply
// brings the text and its speech, and once the answer has been spoken its timings appear on the
// dashboard.
TEST_F(ServicesRun, ASpokenAnswerReachesTheDashboardsTimings) {
  const std::string hex = tone_hex();
  Json reply = Json::array(
      {{{"json",
         {{"type", "reply_text"}, {"id", "$id"}, {"text", "오늘은 맑아요"}, {"failed", false}}}}});
  // The steps are added one by one to keep the script a flat list; pushing the array that spoken()
  // returns would nest it as a single step.
  for (const auto& step : spoken(hex)) reply.push_back(step);
  const Json final_transcript = {{"json",
                                  {{"type", "final"},
                                   {"speaker", std::to_string(kRunSpeaker)},
                                   {"utt", 1},
                                   {"text", "할비크, 오늘 날씨 알려줘"},
                                   {"end_reason", "silence"},
                                   {"audio_ms", 800},
                                   {"wait_ms", 0},
                                   {"stt_ms", 120}}}};
  // Replaces the script that SetUp installed, which sends only a partial transcript and so gives
  // nothing to answer. It must be in place before the start, as the worker plays it when the bot
  // joins the channel.
  fake_worker.set_connections(
      Json::array({{{"on",
                     {{"voice_join", Json::array({speech_start(1), final_transcript})},
                      {"tts", spoken(hex)},
                      {"reply", reply}}}}}),
      {{"stamp_records", true}});
  write_settings();
  ASSERT_TRUE(call("service_start"));
  ASSERT_EQ(started()["state"], "running");
  Json d = dashboard_until([](const Json& d) { return !d["latency"]["answers"].empty(); }, 30s);
  ASSERT_EQ(d["latency"]["answers"].size(), 1u) << d.dump();
  const Json& t = d["latency"]["answers"][0];
  // A time that was not measured would not be an unsigned number, so this loop also shows that the
  // two values compared next can be read as such.
  for (const char* member : {"finalMs", "brainMs", "voiceMs", "totalMs"}) {
    EXPECT_TRUE(t[member].is_number_unsigned()) << member << " in " << t.dump();
  }
  EXPECT_GE(t["totalMs"].get<uint64_t>(), t["voiceMs"].get<uint64_t>());
  // With a single answer recorded, the median is that answer itself.
  EXPECT_EQ(d["latency"]["median"], t);
  EXPECT_EQ(d["captions"], Json::array({{{"speaker", std::to_string(kRunSpeaker)},
                                         {"name", "스피커"},
                                         {"text", "할비크, 오늘 날씨 알려줘"},
                                         {"final", true}}}));
  ASSERT_TRUE(call("service_stop"));
  expect_nothing_left("after the answered run");
}

TEST_F(ServicesRun, RestartStopsTheRunAndStartsAFreshOne) {
  write_settings();
  EXPECT_EQ(call("service_restart").error(), "cannot restart while Stopped");
  ASSERT_TRUE(call("service_start"));
  ASSERT_EQ(started()["state"], "running");
  // The caption comes from the first worker's script, so waiting for it makes sure that worker is
  // up before its process id is read below.
  ASSERT_EQ(
      dashboard_until([](const Json& d) { return !d["captions"].empty(); })["captions"].size(), 1u);
  EXPECT_EQ(call("service_start").error(), "cannot start while Running");
  const int first = worker_pids().at(0);

  auto restarted = call("service_restart");
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(*restarted, (Json{{"ok", true}}));
  Json d = started();
  ASSERT_EQ(d["state"], "running") << d.dump();
  d = dashboard_until([](const Json& d) { return !d["captions"].empty(); });
  EXPECT_EQ(d["captions"].size(), 1u) << "the new run's record starts empty";
  EXPECT_EQ(d["discord"], "halvik");

  ASSERT_EQ(worker_pids().size(), 2u);
  EXPECT_FALSE(process_alive(first));
  EXPECT_TRUE(process_alive(worker_pids()[1]));
  EXPECT_EQ(discord.received_op(2).size(), 2u);
  const auto names = engine_command_names();
  ASSERT_GE(names.size(), 4u);
  // The first run's engine stop comes between the two launches.
  auto first_launch = std::find(names.begin(), names.end(), "launch");
  // base() of a reverse iterator points one past the element found, hence the minus 1. For launch,
  // stop, launch the search from the end gives index 2, and the range from 0 up to 2 holds the
  // stop. With a single launch the range is empty and the check fails.
  auto last_launch = std::find(names.rbegin(), names.rend(), "launch").base() - 1;
  EXPECT_NE(std::find(first_launch, last_launch, "stop"), last_launch);

  ASSERT_TRUE(call("service_stop"));
  EXPECT_EQ(call("service_stop").error(), "cannot stop while Stopped");
  expect_nothing_left("after the restart's stop");
}

TEST_F(ServicesRun, StopWhileTheEngineLaunchesEndsStoppedWithStartCancelled) {
  write_settings();
  // Keeps the launch command busy for 30 s, so the stop is sure to meet the start in this phase
  // once "launch waiting" is reported.
  engine_install.set_control({{"launch_delay_ms", 30000}});
  LogCapture log;
  ASSERT_TRUE(call("service_start"));
  // The launch command runs, its server up.
  ASSERT_TRUE(eventually([&] { return engine_install.reported("launch waiting"); }, 60000ms));
  EXPECT_EQ(call("service_start").error(), "cannot start while Starting");
  auto stopped = call("service_stop");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (Json{{"ok", true}}));

  // The limit is shorter than the 30 s launch delay: a start that merely sat the delay out after
  // the stop was accepted would still be "starting" when the polling gives up.
  Json d = at_rest(20000ms);
  EXPECT_EQ(d["state"], "stopped") << d.dump();
  EXPECT_EQ(d["error"], nullptr);
  EXPECT_EQ(d["llm"]["state"], "off");
  EXPECT_TRUE(logged(log, "INFO start cancelled"));
  // Nothing after the engine began.
  EXPECT_EQ(worker_pids(), std::vector<int>{});
  // The engine is the first part to be started, so a cancel during its launch must leave Discord
  // untouched, by gateway and by REST alike.
  EXPECT_EQ(discord.connections(), 0);
  EXPECT_TRUE(discord.requests().empty());
  expect_nothing_left("after the cancel");
}

TEST_F(ServicesRun, StopEverythingWaitsForACancelledStartToComeToRest) {
  write_settings();
  engine_install.set_control({{"launch_delay_ms", 30000}});
  ASSERT_TRUE(call("service_start"));
  // The launch command runs, its server up.
  ASSERT_TRUE(eventually([&] { return engine_install.reported("launch waiting"); }, 60000ms));
  // The state is read once afterwards, with no polling: stop_everything itself has to wait until
  // the cancelled start has come to rest.
  auto rest = io.run(api->stop_everything(), std::chrono::seconds(60));
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(dashboard()["state"], "stopped");
  expect_nothing_left("after stop-everything");
}

TEST_F(ServicesRun, StopEverythingStopsARunningRun) {
  write_settings();
  ASSERT_TRUE(call("service_start"));
  ASSERT_EQ(started()["state"], "running");
  auto rest = io.run(api->stop_everything(), std::chrono::seconds(60));
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(dashboard()["state"], "stopped");
  EXPECT_EQ(engine_command_names().back(), "stop");
  expect_nothing_left("after stop-everything");
}

TEST_F(ServicesRun, StopDuringTheDiscordLoginEndsTheWaitAtOnce) {
  write_settings();
  send_guild = false;
  // Leaves the bot's next login request unanswered, so the start stays in its wait for the login.
  // Set before the start, since the request may come at any time after it.
  discord.hold_next_identify();
  LogCapture log;
  ASSERT_TRUE(call("service_start"));
  // The Identify has arrived, so the start is now waiting for the login and the stop below meets
  // exactly that phase.
  ASSERT_TRUE(discord.wait_for_op(2, 1, 60s));
  ASSERT_EQ(dashboard()["state"], "starting");
  ASSERT_TRUE(call("service_stop"));

  // Well before the login's own limit of a minute.
  Json d = at_rest(20000ms);
  EXPECT_EQ(d["state"], "stopped") << d.dump();
  EXPECT_EQ(d["error"], nullptr);
  EXPECT_TRUE(logged(log, "INFO start cancelled"));
  EXPECT_EQ(engine_command_names().back(), "stop");
  // Polled, because the fake Discord may notice the closed connection a little after the services
  // report that they have stopped.
  EXPECT_TRUE(eventually([&] { return !discord.connected(); }, 5000ms));
  expect_nothing_left("after the cancelled login");
}

TEST_F(ServicesRun, StopAfterTheLoginLetsTheStartFinishAndThenStopsTheRun) {
  write_settings();
  hold_voice = true;  // the auto-join waits until its own time limit
  LogCapture log;
  ASSERT_TRUE(call("service_start"));
  // The voice join is requested only after the login, so its arrival shows that the login is over.
  // The fixture leaves joins unanswered here but still answers a leave, which the later stop
  // needs.
  ASSERT_TRUE(discord.wait_for_op(4, 1, 60s));
  ASSERT_TRUE(call("service_stop"));
  EXPECT_EQ(dashboard()["state"], "starting");
  // at_rest() would also return on "running", so the check for "stopped" is what shows that the
  // stop asked for earlier was carried out once the start had ended.
  Json d = at_rest();
  EXPECT_EQ(d["state"], "stopped") << d.dump();
  EXPECT_EQ(d["error"], nullptr);
  EXPECT_TRUE(logged(log, "INFO services started"));
  EXPECT_TRUE(logged(log, "INFO start cancelled"));
  EXPECT_TRUE(has_line_starting(log, "ERROR auto-join " + std::to_string(kRunChannel)));
  EXPECT_EQ(engine_command_names().back(), "stop");
  EXPECT_TRUE(eventually([&] { return !discord.connected(); }, 5000ms));
  expect_nothing_left("after the run that a stop met after the login");
}

class ShortLogin : public RunFixture {
 protected:
  // Set in the constructor because SetUp copies the limit into the options when it builds the
  // interface. A change made in the test body would have no effect unless build_api() ran again.
  ShortLogin() { login_limit = std::chrono::seconds(1); }
};

TEST_F(ShortLogin, ALoginThatNeverComesTimesOutAndUndoesTheRun) {
  write_settings();
  send_guild = false;
  discord.hold_next_identify();
  LogCapture log;
  ASSERT_TRUE(call("service_start"));
  Json d = started();
  EXPECT_EQ(d["state"], "failed");
  EXPECT_EQ(d["error"], "could not log in: timed out");
  EXPECT_TRUE(logged(log, "ERROR the services did not start: could not log in: timed out"));
  // Counted from the supervisor's log and not from the worker's own records, because a run this
  // short may end the process before the program has written its start.
  ASSERT_EQ(supervised_worker_pids(log).size(), 1u);
  EXPECT_EQ(engine_command_names().back(), "stop");
  EXPECT_TRUE(eventually([&] { return !discord.connected(); }, 5000ms));
  expect_nothing_left("after the timed-out login");
  // A failed run is a resting state: the next start is accepted.
  ASSERT_TRUE(call("service_start"));
  // The hold applied to one Identify only, so this login is answered. The guild is still not sent,
  // which shows that a start reaches "running" without it. TearDown stops this run.
  d = started();
  EXPECT_EQ(d["state"], "running") << d.dump();
  EXPECT_EQ(d["error"], nullptr);
}

// A start that fails, what it leaves of the run and what it undoes.
struct FailureCase {
  const char* name;
  // Runs after the settings are written and before the start, so a row may damage the settings
  // file but gains nothing by changing the fixture's settings object.
  std::function<void(RunFixture&)> arrange;
  std::string error;         // the dashboard's error holds it
  bool engine_launched;      // the engine was started (and then stopped)
  bool worker_started;       // the worker process was started (and then ended)
  // Counts connections over the whole test, not those open at the end. It stays 0 wherever the
  // start fails before the gateway, as in the rows where the token check fails.
  int gateway_connections;   // connections to the fake Discord's gateway
  const char* engine_state;  // the engine status afterwards
  const char* absent = "";   // a text the error must not hold
};

// GoogleTest finds this by its name and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// RunFixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in Test a second time.
class StartFailure : public RunFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailure, UndoesWhatHadStarted) {
  const FailureCase& c = GetParam();
  write_settings();
  c.arrange(*this);
  LogCapture log;
  ASSERT_TRUE(call("service_start"));
  Json d = started();
  EXPECT_EQ(d["state"], "failed") << d.dump();
  ASSERT_TRUE(d["error"].is_string()) << d.dump();
  const std::string error = d["error"].get<std::string>();
  EXPECT_NE(error.find(c.error), std::string::npos) << error;
  EXPECT_TRUE(logged(log, "ERROR the services did not start: " + error));
  EXPECT_EQ(error.find(kRunToken), std::string::npos);
  if (*c.absent) {
    EXPECT_EQ(error.find(c.absent), std::string::npos) << error;
  }
  // Each part of the text is said once.
  for (const std::string prefix :
       {"could not reach Discord: ", "Discord refused the bot token: "}) {
    // The second search starts one character after the first match, so it finds a prefix that was
    // put in front of the text twice while the error was passed on.
    const auto first = error.find(prefix);
    if (first != std::string::npos) {
      EXPECT_EQ(error.find(prefix, first + 1), std::string::npos) << error;
    }
  }

  const auto names = engine_command_names();
  const bool launched = std::find(names.begin(), names.end(), "launch") != names.end();
  // A launch that was tried and failed counts as launched as well, and it too must be followed by
  // a stop.
  EXPECT_EQ(launched, c.engine_launched) << ::testing::PrintToString(names);
  if (c.engine_launched) {
    EXPECT_EQ(names.back(), "stop");
  }
  const auto workers = supervised_worker_pids(log);
  EXPECT_EQ(workers.size(), c.worker_started ? 1u : 0u);
  for (int pid : workers) EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(discord.connections(), c.gateway_connections);
  EXPECT_TRUE(eventually([&] { return !discord.connected(); }, 5000ms));
  // These checks read the dashboard that first showed "failed", not a fresh one. The undoing must
  // therefore be complete before that state is shown.
  EXPECT_EQ(d["llm"]["state"], c.engine_state);
  EXPECT_EQ(d["worker"], nullptr);
  EXPECT_EQ(d["discord"], nullptr);
  expect_nothing_left(c.name);
  // The failed run is cleared by stop-everything and a new start is allowed.
  EXPECT_TRUE(io.run(api->stop_everything(), std::chrono::seconds(60)));
  EXPECT_EQ(dashboard()["state"], "stopped");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartFailure,
    ::testing::Values(
        FailureCase{"SettingsThatAreNotJson",
                    [](RunFixture& f) { write_text(core::settings_path(f.data), "{\"llm\": "); },
                    " is not valid JSON: ", false, false, 0, "off"},
        FailureCase{"NoBotToken",
                    [](RunFixture& f) {
                      // A failed ASSERT in here leaves only this lambda, not the test. SetUp has
                      // cleared HALVIK_DISCORD_TOKEN, so without the stored secret there is no
                      // other source for a token.
                      ASSERT_TRUE(core::delete_secret(
                          core::secret_store(core::secrets_path(f.data)), "discordToken"));
                    },
                    "no bot token: set it in the app or HALVIK_DISCORD_TOKEN", false, false, 0,
                    "off"},
        FailureCase{"EngineThatDoesNotLaunch",
                    [](RunFixture& f) {
                      f.engine_install.set_control(
                          {{"launch_exit", 3}, {"launch_error", "the model file is missing"}});
                    },
                    "", true, false, 0, "failed"},
        FailureCase{"BrainSettingsThatCannotBeWritten",
                    [](RunFixture& f) {
                      // A folder with something in it stands where the file belongs, so the file
                      // can be neither opened for writing nor moved into place. The row also fixes
                      // the order: the engine is already launched, the worker not yet started.
                      fs::create_directories(f.data / "config" / "brain.json" / "in-the-way");
                    },
                    "could not write the brain settings: ", true, false, 0, "off"},
        FailureCase{"CollectionSettingsThatCannotBeWritten",
                    [](RunFixture& f) {
                      fs::create_directories(f.data / "config" / "collect.json" / "in-the-way");
                    },
                    "could not write the collection settings: ", true, false, 0, "off"},
        FailureCase{"DiscordRefusingTheToken",
                    [](RunFixture& f) {
                      // Takes the place of the reply SetUp gave for this route. The token check
                      // comes after the worker's start and before the gateway, hence a started
                      // worker and no connection in this row.
                      f.discord.set_rest_reply(
                          "GET", "/oauth2/applications/@me",
                          {401, {{"message", "401: Unauthorized"}, {"code", 0}}});
                    },
                    "Discord refused the bot token: Discord answered 401 to GET "
                    "/oauth2/applications/@me: 401: Unauthorized",
                    true, true, 0, "off", "could not reach"},
        FailureCase{"DiscordThatCannotBeReached",
                    [](RunFixture& f) {
                      // Nothing listens on a port held by a socket that never listens.
                      static engine::testing::ReservedPort closed;
                      // Builds the interface anew with a REST address that refuses connections;
                      // the data folder chosen in SetUp is found again. The port is static because
                      // the connection is tried at the start, after this function has returned,
                      // and the port must still be held then.
                      f.build_api("http://127.0.0.1:" + std::to_string(closed.port()) + "/api/v10");
                    },
                    "could not reach Discord: ", true, true, 0, "off"},
        FailureCase{"DiscordUnavailable",
                    [](RunFixture& f) {
                      // Discord did answer here, so the error must neither blame the token, as for
                      // a 401, nor claim that Discord could not be reached.
                      f.discord.set_rest_reply("GET", "/oauth2/applications/@me",
                                               {503, {{"message", "upstream connect error"}}});
                    },
                    "Discord did not accept the token check: Discord answered 503 to GET "
                    "/oauth2/applications/@me: upstream connect error",
                    true, true, 0, "off", "could not reach"},
        FailureCase{"DiscordRefusingTheLogin",
                    [](RunFixture& f) {
                      f.send_guild = false;
                      // 4004 is the gateway's close code for a failed authentication. The single
                      // connection expected in this row means that the bot does not try again with
                      // the same token.
                      f.discord.reject_next_identify(4004, "Authentication failed.");
                    },
                    "could not log in: ", true, true, 1, "off"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Trouble that a start logs and goes on past.
struct GoesOnCase {
  const char* name;
  std::function<void(RunFixture&)> arrange;
  std::string log_line;  // a line that starts so is logged
  std::function<void(const Json&)> check;
  // False for a row whose worker cannot run; the test would otherwise wait 20 s for a link that
  // never comes and then fail.
  bool worker_connects = true;
  // What the dashboard shows once the events of the start have reached it
  // (the conversation task hands them on after the start has ended).
  std::function<bool(const Json&)> settled = [](const Json&) { return true; };
};

void PrintTo(const GoesOnCase& c, std::ostream* os) { *os << c.name; }

class StartGoesOn : public RunFixture, public ::testing::WithParamInterface<GoesOnCase> {};

TEST_P(StartGoesOn, EndsRunningAndLogsTheTrouble) {
  const GoesOnCase& c = GetParam();
  // Unlike in the failure rows, this runs before the settings are written, so a row changes the
  // fixture's settings object and the file then follows from it.
  c.arrange(*this);
  write_settings();
  LogCapture log;
  ASSERT_TRUE(call("service_start"));
  Json d = started();
  ASSERT_EQ(d["state"], "running") << d.dump();
  // The bot's name reaches the dashboard through events that may come after "running", so it is
  // awaited along with whatever the row itself needs to have settled.
  d = dashboard_until([&](const Json& d) { return d["discord"] == "halvik" && c.settled(d); });
  EXPECT_EQ(d["discord"], "halvik");
  EXPECT_TRUE(has_line_starting(log, c.log_line)) << ::testing::PrintToString(log.lines());
  c.check(d);
  if (c.worker_connects) {
    d = dashboard_until([](const Json& d) { return d["worker"]["connected"] == true; }, 20000ms);
    EXPECT_EQ(d["worker"]["connected"], true) << d.dump();
  }
  ASSERT_TRUE(call("service_stop"));
  expect_nothing_left(c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartGoesOn,
    ::testing::Values(
        GoesOnCase{"VoiceChannelMissing",
                   [](RunFixture& f) {
                     f.discord.set_rest_reply(
                         "GET", "/channels/" + std::to_string(kRunChannel),
                         {404, {{"message", "Unknown Channel"}, {"code", 10003}}});
                   },
                   "ERROR auto-join " + std::to_string(kRunChannel) + " failed: ",
                   [](const Json& d) { EXPECT_EQ(d["voiceChannel"], nullptr); }},
        GoesOnCase{"WorkerThatCannotStart",
                   [](RunFixture& f) {
                     // Names a program inside the test's own temporary folder, where nothing
                     // creates it, so starting the worker fails on any machine.
                     f.settings["voiceWorker"]["python"] = (f.tmp / "no-such-python").string();
                   },
                   "ERROR ",
                   [](const Json& d) {
                     EXPECT_EQ(d["worker"]["connected"], false);
                     EXPECT_EQ(d["worker"]["sttReady"], nullptr);
                     // Joining the channel does not depend on the worker. The row's last function
                     // waits for this value, since it arrives by an event after the start.
                     EXPECT_EQ(d["voiceChannel"], std::to_string(kRunChannel));
                   },
                   false, [](const Json& d) { return !d["voiceChannel"].is_null(); }},
        GoesOnCase{"NoServerSet", [](RunFixture& f) { f.settings["discord"].erase("guildId"); },
                   "ERROR discord.guildId is not set; the slash command is not registered",
                   [](const Json& d) { EXPECT_EQ(d["discordNote"], nullptr); }},
        GoesOnCase{"MessageContentOff",
                   [](RunFixture& f) {
                     // The fixture's application reply has flags 0, so no intent is granted. That
                     // becomes trouble only when a chat channel is to be read: the row before has
                     // the same flags but no such channel, and expects no note.
                     f.settings["chatChannels"] = Json::array({{{"id", "1200000000000000015"},
                                                                {"name", "잡담"},
                                                                {"read", true},
                                                                {"syncDiscord", false},
                                                                {"answer", "wakeWord"}}});
                   },
                   "ERROR Message Content Intent is off for this bot; chat channels cannot be "
                   "read.",
                   [](const Json& d) {
                     EXPECT_EQ(d["discordNote"],
                               "Message Content Intent가 꺼져 있어 채팅 채널의 메시지를 읽지 "
                               "못합니다. Discord Developer Portal의 Bot > Privileged Gateway "
                               "Intents에서 켜 주세요");
                   }}),
    [](const ::testing::TestParamInfo<GoesOnCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik::integration
