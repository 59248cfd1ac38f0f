// download_file against curl's own rate, and sha256_file against
// `openssl dgst -sha256`, side by side on the same loopback server and file.
// Goals: download_file at no less than 80% of curl's rate into /dev/null;
// sha256_file at no less than 90% of openssl's.
//
// download_file receives, writes and hashes at once, so its pace is that of
// the slowest of the three; SHA-256 of the same bytes in memory (one
// thread, as a digest must be) is measured beside it as that ceiling. The
// download's destination folder is on tmpfs (/dev/shm) when there is one,
// so that the disk's own write rate is out of the comparison; the program
// says where it wrote. The files it makes are removed at its end. Each case runs several times and
// the medians are compared at the end.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "install/download.hpp"

namespace fs = std::filesystem;
using namespace halvik::install;

namespace {

constexpr uint64_t kSize = uint64_t{1} << 30;
constexpr uint64_t kPeriod = uint64_t{1} << 20;
constexpr int kRuns = 5;

// The loopback download server, started once for the program.
struct Server {
  pid_t pid = -1;
  int in = -1;
  int port = 0;
  Server() {
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) std::abort();
    const fs::path program =
        fs::read_symlink("/proc/self/exe").parent_path() / "fake_download_server";
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      execl(program.c_str(), program.c_str(), "--root", "/tmp", nullptr);
      _exit(127);
    }
    close(a[0]);
    close(b[1]);
    in = a[1];
    FILE* f = fdopen(b[0], "r");
    if (std::fscanf(f, "port %d", &port) != 1) std::abort();
    std::fclose(f);
  }
  ~Server() {
    close(in);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/gen/" + std::to_string(kSize);
  }
};

Server& server() {
  static Server s;
  return s;
}

// The server's generated content of kSize bytes, in memory.
const std::string& generated() {
  static const std::string bytes = [] {
    std::string out(kSize, '\0');
    for (uint64_t i = 0; i < kSize; ++i)
      out[i] = static_cast<char>(((i % kPeriod) * 31 + ((i % kPeriod) >> 12)) & 0xff);
    return out;
  }();
  return bytes;
}

const std::string& generated_digest() {
  static const std::string digest = sha256_hex(generated());
  return digest;
}

// Where download_file writes: tmpfs when there is one.
fs::path download_folder() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

// The same content as a file, for the two file digests (beside the
// download, so that the disk's read rate is out of the comparison too).
fs::path hash_file() {
  static const fs::path file = [] {
    const fs::path f = download_folder() / "halvik-bench-gen.bin";
    std::ofstream out(f, std::ios::binary);
    out.write(generated().data(), static_cast<std::streamsize>(generated().size()));
    return f;
  }();
  return file;
}

void BM_CurlToDevNull(benchmark::State& state) {
  const std::string cmd = "curl -s -o /dev/null '" + server().url() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_DownloadFile(benchmark::State& state) {
  const std::string digest = generated_digest();
  const fs::path dest = download_folder() / "halvik-bench-download.bin";
  boost::asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto f = boost::asio::co_spawn(io,
                                   download_file(server().url(), dest, digest, cancel,
                                                 [](uint64_t, std::optional<uint64_t>) {}),
                                   boost::asio::use_future);
    io.restart();
    io.run();
    if (!f.get()) state.SkipWithError("download failed");
  }
  fs::remove(dest);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.SetLabel("into " + download_folder().string());
}

// The hash alone: SHA-256 of the same bytes already in memory.
void BM_Sha256InMemory(benchmark::State& state) {
  const std::string& bytes = generated();
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The write alone: the same bytes from memory into a new file in the
// download's folder, in writes of the download's chunk size.
void BM_WriteAlone(benchmark::State& state) {
  const std::string& bytes = generated();
  const fs::path dest = download_folder() / "halvik-bench-write.bin";
  constexpr size_t kBlock = size_t{2} << 20;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
    std::FILE* f = std::fopen(dest.c_str(), "wb");
    if (!f) {
      state.SkipWithError("could not open the file");
      break;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);
    for (size_t at = 0; at < bytes.size(); at += kBlock) {
      if (std::fwrite(bytes.data() + at, 1, kBlock, f) != kBlock) state.SkipWithError("write");
    }
    std::fclose(f);
  }
  fs::remove(dest);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.SetLabel("into " + download_folder().string());
}

void BM_OpensslDgst(benchmark::State& state) {
  const std::string cmd = "openssl dgst -sha256 '" + hash_file().string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Sha256File(benchmark::State& state) {
  const fs::path file = hash_file();
  for (auto _ : state) benchmark::DoNotOptimize(sha256_file(file));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

#define HALVIK_RUNS(b)             \
  BENCHMARK(b)                     \
      ->Iterations(1)              \
      ->Repetitions(kRuns)         \
      ->ReportAggregatesOnly(true) \
      ->UseRealTime()              \
      ->Unit(benchmark::kMillisecond)
HALVIK_RUNS(BM_CurlToDevNull);
HALVIK_RUNS(BM_DownloadFile);
HALVIK_RUNS(BM_Sha256InMemory);
HALVIK_RUNS(BM_WriteAlone);
HALVIK_RUNS(BM_OpensslDgst);
HALVIK_RUNS(BM_Sha256File);

// The console's report, keeping each case's median rate for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name != "median") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.run_name.function_name;
      medians[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

void print_summary(const std::map<std::string, double>& m) {
  auto rate = [&](const char* name) {
    auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second;
  };
  const double curl = rate("BM_CurlToDevNull"), download = rate("BM_DownloadFile");
  const double hash = rate("BM_Sha256InMemory"), write = rate("BM_WriteAlone");
  const double openssl = rate("BM_OpensslDgst"), file = rate("BM_Sha256File");
  auto mb = [](double r) { return r / 1e6; };
  std::printf("\nMedians of %d runs (MB/s); download_file writes into %s\n", kRuns,
              download_folder().c_str());
  if (curl > 0) {
    std::printf("download_file %.0f, curl %.0f: %.0f%% of curl (goal 80%%)\n", mb(download),
                mb(curl), 100.0 * download / curl);
    std::printf("SHA-256 alone in memory %.0f: %.0f%% of curl%s; download_file at %.0f%% of it\n",
                mb(hash), 100.0 * hash / curl,
                hash < 0.8 * curl ? " (the hash alone is below the goal here)" : "",
                hash > 0 ? 100.0 * download / hash : 0.0);
    if (write > 0) {
      std::printf("writing alone into %s %.0f: %.0f%% of curl\n", download_folder().c_str(),
                  mb(write), 100.0 * write / curl);
    }
  }
  if (openssl > 0) {
    std::printf("sha256_file %.0f, openssl dgst %.0f: %.0f%% of openssl (goal 90%%)\n", mb(file),
                mb(openssl), 100.0 * file / openssl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter.medians);
  std::error_code ec;
  fs::remove(download_folder() / "halvik-bench-gen.bin", ec);
  benchmark::Shutdown();
  return 0;
}
