// download_file against curl's own rate, and sha256_file against
// `openssl dgst -sha256`, side by side on the same loopback server and file.
// Goals: download_file at no less than 80% of curl's rate into /dev/null;
// sha256_file at no less than 90% of openssl's.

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
#include <string>
#include <vector>

#include "install/download.hpp"

namespace fs = std::filesystem;
using namespace halvik::install;

namespace {

constexpr uint64_t kSize = uint64_t{1} << 30;
constexpr uint64_t kPeriod = uint64_t{1} << 20;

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

// The digest of the server's generated content of kSize bytes.
const std::string& generated_digest() {
  static const std::string digest = [] {
    std::vector<char> period(kPeriod);
    for (uint64_t i = 0; i < kPeriod; ++i)
      period[i] = static_cast<char>((i * 31 + (i >> 12)) & 0xff);
    const fs::path file = fs::temp_directory_path() / "halvik-bench-gen.bin";
    {
      std::ofstream out(file, std::ios::binary);
      for (uint64_t done = 0; done < kSize; done += kPeriod) out.write(period.data(), kPeriod);
    }
    std::string d = *sha256_file(file);
    return d;
  }();
  return digest;
}

fs::path hash_file() {
  (void)generated_digest();
  return fs::temp_directory_path() / "halvik-bench-gen.bin";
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
  const fs::path dest = fs::temp_directory_path() / "halvik-bench-download.bin";
  boost::asio::io_context io;
  for (auto _ : state) {
    fs::remove(dest);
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

BENCHMARK(BM_CurlToDevNull)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256File)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
