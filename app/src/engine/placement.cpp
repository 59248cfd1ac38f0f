#include "engine/placement.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/blocking.hpp"
#include "base/text.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "engine/engine_http.hpp"
#include "install/runtime_layout.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace halvik::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPlacementTag = "llm";
constexpr auto kMeasureRequestTimeout = 60s;

std::optional<int64_t> parse_signed(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole standard output of a program, whatever its exit status; none
// when it cannot be started.
std::optional<std::string> program_output(const std::string& program,
                                          const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = platform::child_environment();
  auto run = platform::run_program(spec);
  if (!run) return std::nullopt;
  return std::move(run->out);
}

// floor(x * 10) / 10.
double floor_tenth(double x) { return std::floor(x * 10) / 10; }

int64_t round_mib(double gib) { return static_cast<int64_t>(std::llround(gib * 1024)); }

template <class T>
std::optional<T> fitting_integer(const base::Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
    if (std::is_unsigned_v<T> && i < 0) return std::nullopt;
    return static_cast<T>(i);
  }
  return std::nullopt;
}

std::optional<Probe> probe_from_values(const base::Json& context, const base::Json& parallel,
                                       const base::Json& gpu, const base::Json& model_mib,
                                       const base::Json& staging_gib) {
  auto c = fitting_integer<uint32_t>(context);
  auto p = fitting_integer<uint32_t>(parallel);
  auto m = fitting_integer<int64_t>(model_mib);
  if (!c || !p || !m || !gpu.is_string() || !staging_gib.is_number()) return std::nullopt;
  return Probe{*c, *p, gpu.get<std::string>(), *m, staging_gib.get<double>()};
}

base::Json read_probe_map(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return base::Json::object();
  auto parsed = base::parse_json(*text);
  if (!parsed || !parsed->is_object()) return base::Json::object();
  return std::move(*parsed);
}

std::optional<std::string> first_model_id(const std::string& body) {
  auto parsed = base::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_array() || data->empty()) return std::nullopt;
  const auto& first = (*data)[0];
  if (!first.is_object()) return std::nullopt;
  auto id = first.find("id");
  if (id == first.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// One question to the freshly launched model; the error says why it failed.
Result<void> ask_model(const std::string& base_url) {
  HALVIK_TRY_ASSIGN(HttpClient client, HttpClient::make(kMeasureRequestTimeout));
  base::Json model = nullptr;
  HttpOutcome models = client.get(base_url + "/models");
  if (auto* reply = std::get_if<HttpReply>(&models)) {
    if (auto id = first_model_id(reply->body)) model = *id;
  }
  base::Json message = base::Json::object();
  message["content"] = "안녕";
  message["role"] = "user";
  base::Json body = base::Json::object();
  body["max_tokens"] = 8;
  body["messages"] = base::Json::array({message});
  body["model"] = model;
  HttpOutcome outcome = client.post_json(base_url + "/chat/completions", base::write_json(body));
  if (auto* failure = std::get_if<HttpFailure>(&outcome)) return Error(failure->text);
  const auto& reply = std::get<HttpReply>(outcome);
  if (reply.status < 200 || reply.status > 299) {
    return Error("the model answered " + status_with_reason(reply.status));
  }
  HALVIK_TRY_ASSIGN(base::Json answer, base::parse_json(reply.body));
  if (answer.is_object()) {
    auto choices = answer.find("choices");
    if (choices != answer.end() && choices->is_array() && !choices->empty()) {
      const auto& first = (*choices)[0];
      if (first.is_object()) {
        auto msg = first.find("message");
        if (msg != first.end() && msg->is_object()) return Ok();
      }
    }
  }
  return Error("the model gave no answer");
}

}  // namespace

std::optional<GpuMemory> parse_gpu_memory(std::string_view output) {
  const std::string text = base::to_valid_utf8(output);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t comma = line.find(',', start);
    pieces.push_back(base::trim_white_space(line.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  auto used = parse_signed(pieces[1]);
  auto total = parse_signed(pieces[2]);
  if (!used || !total) return std::nullopt;
  return GpuMemory{pieces[0], *used, *total};
}

std::optional<GpuMemory> gpu_memory() {
  auto out = program_output(
      "nvidia-smi", {"--query-gpu=uuid,memory.used,memory.total", "--format=csv,noheader,nounits"});
  if (!out) return std::nullopt;
  return parse_gpu_memory(*out);
}

asio::awaitable<std::optional<GpuMemory>> gpu_memory_async(LlmEngineRef engine) {
  std::shared_ptr<GpuReader> reader = engine->gpu_reader;
  if (!reader || !*reader) co_return std::nullopt;
  auto read = [reader]() -> std::optional<GpuMemory> {
    try {
      return (*reader)();
    } catch (...) {
      return std::nullopt;
    }
  };
  std::optional<GpuMemory> memory = co_await base::run_blocking(std::move(read));
  co_return memory;
}

fs::path probe_path(const fs::path& data_dir) { return data_dir / "config" / "llm-probe.json"; }

base::Json probe_json(const Probe& probe) {
  base::Json j = base::Json::object();
  j["context"] = probe.context;
  j["parallel"] = probe.parallel;
  j["gpu"] = probe.gpu;
  j["modelMib"] = probe.model_mib;
  j["stagingGib"] = probe.staging_gib;
  return j;
}

std::optional<Probe> probe_from_json(const base::Json& entry) {
  if (entry.is_array()) {
    if (entry.size() != 5) return std::nullopt;
    return probe_from_values(entry[0], entry[1], entry[2], entry[3], entry[4]);
  }
  if (!entry.is_object()) return std::nullopt;
  for (const char* key : {"context", "parallel", "gpu", "modelMib", "stagingGib"}) {
    if (!entry.contains(key)) return std::nullopt;
  }
  return probe_from_values(entry["context"], entry["parallel"], entry["gpu"], entry["modelMib"],
                           entry["stagingGib"]);
}

double parse_staging_gib(std::string_view log) {
  constexpr std::string_view kMarker = " GiB staging";
  size_t end = log.size();
  for (;;) {
    const size_t start = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
    const size_t line_start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = log.substr(line_start, end - line_start);
    const size_t at = line.find(kMarker);
    if (at != std::string_view::npos) {
      size_t from = at;
      while (from > 0 &&
             ((line[from - 1] >= '0' && line[from - 1] <= '9') || line[from - 1] == '.')) {
        --from;
      }
      std::string_view run = line.substr(from, at - from);
      double v = 0;
      auto [stop, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
      if (!run.empty() && ec == std::errc() && stop == run.data() + run.size()) return v;
    }
    if (line_start == 0) return kDefaultStagingGib;
    end = line_start - 1;
  }
}

Placement placement_for(int64_t total_mib, int64_t held_mib, const Probe& probe,
                        int64_t reserve_mib) {
  const int64_t free = total_mib - (held_mib + probe.model_mib) - kSafetyMarginMib;
  if (free - reserve_mib > 0) {
    const double x =
        floor_tenth((static_cast<double>(free - reserve_mib) + 1024 * probe.staging_gib) / 1024);
    if (x >= kExpertMinimumGib) return {x, reserve_mib, false};
  }
  const auto need =
      static_cast<int64_t>(std::max((kExpertMinimumGib - probe.staging_gib) * 1024, 0.0));
  if (free - need > 0) return {kExpertMinimumGib, free - need, false};
  return {0, std::max<int64_t>(free, 0), free <= 0};
}

asio::awaitable<Result<PlacementResult>> start_with_placement(LlmEngineRef engine,
                                                              core::Settings settings,
                                                              install::StepContext job,
                                                              std::string base_url,
                                                              PerformanceStage stage) {
  const LaunchProfile profile = launch_profile(settings, stage);
  const std::string label = profile_label(profile);
  engine->game_room_mib.set(std::nullopt);

  auto without_experts = [&engine, stage] {
    std::vector<std::string> extra = expert_settings(0);
    pool_workers_setting(stage, *engine, extra);
    return extra;
  };

  if (!engine->gpu_reader || !*engine->gpu_reader) {
    std::vector<std::string> extra;
    pool_workers_setting(stage, *engine, extra);
    co_return PlacementResult(std::move(extra));
  }

  Result<void> cleared = co_await stop_engine_server(engine, settings.llm.port);
  if (!cleared) {
    core::log(core::LogLevel::warn, kPlacementTag,
              fmt::format("Warning: a server left on the port did not stop ({}); starting "
                          "without experts on the card",
                          cleared.error()));
    co_return PlacementResult(without_experts());
  }

  const std::optional<GpuMemory> before = co_await gpu_memory_async(engine);
  if (!before) co_return PlacementResult(std::vector<std::string>{});

  const int64_t held = std::max<int64_t>(
      before->used_mib - (engine->worker_ready.load() ? kWorkerAllowanceMib : 0), 0);
  if (stage != PerformanceStage::gaming && !engine->game_running.load()) {
    engine->normal_baseline_mib.set(held);
  }
  const std::optional<int64_t> baseline = engine->normal_baseline_mib.get();

  const fs::path probe_file = probe_path(engine->context.data_dir);
  base::Json map = read_probe_map(probe_file);
  std::optional<Probe> probe;
  if (auto it = map.find(label); it != map.end()) {
    auto stored = probe_from_json(*it);
    if (stored && stored->gpu == before->uuid) probe = std::move(stored);
  }

  if (!probe) {
    core::log(core::LogLevel::info, kPlacementTag,
              fmt::format("measuring the model without experts once (context {}, {} at once)",
                          profile.context, profile.parallel));
    std::vector<std::string> measure_settings = expert_settings(0);
    HALVIK_CO_TRY(
        co_await launch_engine(engine, settings, job, base_url, profile, measure_settings));

    auto ask = [url = base_url] { return ask_model(url); };
    Result<void> asked = co_await base::run_blocking(std::move(ask));
    const std::optional<GpuMemory> after = co_await gpu_memory_async(engine);
    const int64_t model_mib =
        after && after->uuid == before->uuid ? after->used_mib - before->used_mib : 0;
    if (!asked || model_mib <= 0) {
      const std::string reason = asked ? "the card's memory could not be read" : asked.error();
      core::log(core::LogLevel::warn, kPlacementTag,
                fmt::format("Warning: the measurement failed ({}); starting without experts on "
                            "the card",
                            reason));
      co_return PlacementResult(without_experts());
    }
    const double staging =
        parse_staging_gib(read_engine_log_tail(install::orvane_dir(engine->context.data_dir)));
    probe = Probe{profile.context, profile.parallel, before->uuid, model_mib, staging};
    map[label] = probe_json(*probe);
    Result<void> written = core::write_atomic(probe_file, base::write_json(map));
    if (!written) {
      co_return Error(fmt::format("배치 측정값을 저장하지 못했습니다: {}", written.error()));
    }
  }

  double experts = 0;
  int64_t held_by_others = held;
  if (stage == PerformanceStage::gaming && baseline) {
    const int64_t reserve = std::max(round_mib(settings.game.reserve_gb), held - *baseline);
    const Placement p = placement_for(before->total_mib, *baseline, *probe, reserve);
    if (p.no_room) {
      core::log(core::LogLevel::info, kPlacementTag,
                "placement: no room for a game beside the model; paused while the game runs");
      co_return PlacementResult(NoRoom{});
    }
    engine->game_room_mib.set(p.game_room_mib);
    experts = p.experts_gib;
    held_by_others = *baseline;
  } else {
    const int64_t free = before->total_mib - held - probe->model_mib -
                         round_mib(settings.game.other_room_gb) - kSafetyMarginMib;
    experts =
        free > 0 ? floor_tenth((static_cast<double>(free) + probe->staging_gib * 1024) / 1024) : 0;
  }
  core::log(core::LogLevel::info, kPlacementTag,
            fmt::format("placement ({}): experts {} GiB (card {} MiB, held by others {} MiB, "
                        "model without experts {} MiB)",
                        stage_name(stage), base::shortest_number(experts), before->total_mib,
                        held_by_others, probe->model_mib));
  std::vector<std::string> extra = expert_settings(experts);
  pool_workers_setting(stage, *engine, extra);
  co_return PlacementResult(std::move(extra));
}

}  // namespace halvik::engine
