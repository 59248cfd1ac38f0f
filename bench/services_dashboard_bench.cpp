// The dashboard command's cost while a run with two speakers is active: the
// controller's dashboard object over a run record full of captions and
// timings (goal: under 1 ms median per call; the web UI calls it once a
// second).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "admin/dashboard.hpp"
#include "engine/system.hpp"
#include "services/control.hpp"

namespace {

namespace asio = boost::asio;
using halvik::base::Json;
using namespace halvik;
namespace cv = halvik::conversation;

// Answers the controller from fixed values, so no voice worker, browser or game has to run. The
// missed list is the exception: status() builds it anew and serializes it on every call.
class TwoSpeakerRun : public services::RunningServices {
 public:
  asio::awaitable<Result<void>> stop() override { co_return Ok(); }
  Json status(std::chrono::steady_clock::time_point now) override {
    std::vector<cv::MissedRequest> missed;
    for (uint64_t i = 0; i < 40; ++i) {
      // Entry i lies i seconds before now and the users alternate: i = 3 gives now - 3 s and user
      // 1001.
      missed.push_back({now - std::chrono::seconds(i), 1000 + i % 2, 12, cv::SkipReason::Busy});
    }
    return Json{
        {"worker",
         Json{{"connected", true}, {"sttReady", true}, {"ttsReady", true}, {"restarts", 0}}},
        {"voiceMembers", Json::array({Json{{"id", "1000"}, {"name", "민지"}},
                                      Json{{"id", "1001"}, {"name", "서준"}}})},
        {"missed", admin::missed_json(missed, now)},
        {"browser", Json{{"state", "off"}, {"note", nullptr}}},
        {"game", nullptr},
        {"performance", Json{{"stage", "normal"}, {"gameRoomMib", nullptr}}}};
  }
  void set_tts_speed(double) override {}
};

class Launcher : public services::ServiceLauncher {
 public:
  asio::awaitable<Result<services::StartedRun>> start() override {
    co_return services::StartedRun{std::make_shared<TwoSpeakerRun>(), services::ServiceEvents{}};
  }
  std::vector<std::string> secret_values() override { return {}; }
  void clear_cancel() override {}
  void cancel() override {}
  Json llm_status() override {
    return Json{{"state", "ready"}, {"managed", true}, {"percent", nullptr}, {"note", nullptr}};
  }
  asio::awaitable<Result<void>> cleanup() override { co_return Ok(); }
};

void BM_DashboardWithTwoSpeakers(benchmark::State& state) {
  asio::io_context io;
  services::ControllerOptions options;
  options.executor = io.get_executor();
  std::shared_ptr<services::RunRecord> record = admin::new_run_record();
  // The factory hands out the record held here, not a fresh one, so the events applied below land
  // in the same object the controller was given.
  options.new_run_record = [record] { return record; };
  auto probe = std::make_shared<engine::SystemSource>();
  // Both probes return canned values, so no nvidia-smi process is started and its run time stays
  // out of the measurement.
  probe->memory = [] { return engine::MemoryInfo{8000, 32000}; };
  probe->nvidia_smi = [](const std::vector<std::string>&, std::chrono::milliseconds) {
    return std::optional<std::string>("NVIDIA GeForce RTX 4090, 10, 2000, 24576\n");
  };
  options.system = probe;
  auto controller = services::new_services_controller(std::make_unique<Launcher>(), options);
  (void)controller->start_services();
  // Runs the queued start work on this thread until none is left. That leaves the context stopped,
  // and without restart() the next run() would return at once.
  io.run();
  io.restart();

  // Two people talking: finals, partials and answered turns.
  const auto now = std::chrono::steady_clock::now();
  record->apply(cv::BotIdentity{"halvik#0420", 9}, now);
  record->apply(cv::VoiceJoined{1, 555, 1}, now);
  // Even i speaks as user 1000 and odd i as 1001, 20 utterances each. The id, "r0" to "r39", ties
  // the queued, text and started events of one turn together.
  for (uint32_t i = 0; i < 40; ++i) {
    uint64_t user = 1000 + i % 2;
    cv::UtteranceInfo u{1, user == 1000 ? "민지" : "서준", user, i};
    record->apply(cv::Partial{u, "오늘 날씨가"}, now);
    record->apply(cv::Final{u, "오늘 날씨가 어때요 할비크", "silence"}, now);
    std::string id = "r" + std::to_string(i);
    record->apply(cv::AnswerQueued{id, cv::TurnTimes{now, now}, user}, now);
    record->apply(cv::ReplyText{id, "맑아요", false}, now);
    record->apply(cv::AnswerStarted{id}, now);
  }

  for (auto _ : state) {
    // co_spawn only queues the coroutine; run() then drives it to its end here. Calling f.get()
    // before run() would block forever, since no other thread runs io.
    auto f = asio::co_spawn(io, controller->dashboard_status(), asio::use_future);
    io.run();
    io.restart();
    benchmark::DoNotOptimize(f.get());
  }
}
// Shown in microseconds, so the 1 ms goal reads as 1000.
BENCHMARK(BM_DashboardWithTwoSpeakers)->Unit(benchmark::kMicrosecond);

}  // namespace
