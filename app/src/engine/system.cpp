#include "engine/system.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/blocking.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"

namespace halvik::engine {
namespace {

// An unsigned decimal with an optional leading "+".
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

base::Json gpu_json(const GpuInfo& gpu) {
  return base::Json{{"name", gpu.name},
                    {"usePercent", gpu.use_percent},
                    {"vramUsedMb", gpu.vram_used_mb},
                    {"vramTotalMb", gpu.vram_total_mb}};
}

std::optional<std::string> run_with_limit(const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = platform::child_environment();
  auto run = platform::run_program(spec, limit);
  if (!run || run->timed_out || run->code != 0) return std::nullopt;
  return std::move(run->out);
}

MemoryInfo parse_meminfo(std::string_view text) {
  std::optional<uint64_t> total_kb, available_kb;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto read_kb = [&](std::string_view key) -> std::optional<uint64_t> {
      if (line.rfind(key, 0) != 0) return std::nullopt;
      std::string_view rest(line);
      rest.remove_prefix(key.size());
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      auto space = rest.find(' ');
      return parse_unsigned<uint64_t>(rest.substr(0, space));
    };
    if (auto v = read_kb("MemTotal:")) total_kb = v;
    if (auto v = read_kb("MemAvailable:")) available_kb = v;
  }
  MemoryInfo info;
  if (!total_kb || !available_kb || *available_kb > *total_kb) return info;
  uint64_t total = *total_kb * 1024, available = *available_kb * 1024;
  info.ram_total_mb = total / 1048576;
  info.ram_used_mb = (total - available) / 1048576;
  return info;
}

MemoryInfo memory_info() {
  std::ifstream in("/proc/meminfo");
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_meminfo(ss.str());
}

SystemSource real_system_source() {
  SystemSource s;
  s.nvidia_smi = [](const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    return run_with_limit("nvidia-smi", args, limit);
  };
  s.memory = [] { return memory_info(); };
  s.logical_processors = [] {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0u;
  };
  return s;
}

std::vector<GpuInfo> parse_gpu_csv(std::string_view text) {
  std::vector<GpuInfo> gpus;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      size_t comma = line.find(',', start);
      pieces.push_back(base::trim_white_space(line.substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (pieces.size() != 4) continue;
    auto use = parse_unsigned<uint32_t>(pieces[1]);
    auto used = parse_unsigned<uint64_t>(pieces[2]);
    auto total = parse_unsigned<uint64_t>(pieces[3]);
    if (!use || !used || !total) continue;
    gpus.push_back(GpuInfo{pieces[0], *use, *used, *total});
  }
  return gpus;
}

boost::asio::awaitable<std::vector<GpuInfo>> query_gpus(const SystemSource& source) {
  // Named before it is awaited: g++ 12 destroys a lambda temporary written
  // inside a co_await expression twice.
  auto query = [run = source.nvidia_smi] {
    return run({"--query-gpu=name,utilization.gpu,memory.used,memory.total",
                "--format=csv,noheader,nounits"},
               std::chrono::seconds(2));
  };
  auto out = co_await base::run_blocking(std::move(query));
  if (!out) co_return std::vector<GpuInfo>{};
  co_return parse_gpu_csv(base::to_valid_utf8(*out));
}

bool leading_version_number(std::string_view version) {
  std::string_view head = version.substr(0, version.find('.'));
  if (head.empty()) return false;
  auto n = parse_unsigned<uint32_t>(head);
  return n && *n >= 580;
}

std::optional<std::string> driver_version_from_output(std::string_view output) {
  if (output.empty()) return std::nullopt;
  std::string text = base::to_valid_utf8(output);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return base::trim_white_space(line);
}

}  // namespace halvik::engine
