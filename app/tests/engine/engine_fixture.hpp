#pragma once

// The engine against the fake engine and the fake nvidia-smi: a data folder
// with the fake engine installed at the engine's command path, nvidia-smi
// first on PATH, a free loopback port, and a fake clock that runs fifty
// times faster than real time while the test runs (the engine's waits are
// minutes long; the fake programs answer in real time).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "core/settings.hpp"
#include "engine/orvane.hpp"
#include "install/io_threads.hpp"
#include "install/runtime_layout.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::engine::testing {

namespace fs = std::filesystem;

using ::halvik::testing::read_text;
using ::halvik::testing::write_text;

// A loopback port held for as long as this lives, on which nothing listens
// until a fake engine does. The engine is told a port number rather than
// given a socket, so the port cannot be closed and picked again (another
// program, or an outgoing connection, could be given it in between): a
// socket bound to it, never listening, keeps it out of the kernel's hands,
// and the fake engine binds beside it with SO_REUSEPORT, as this one does.
class ReservedPort {
 public:
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port_ = ntohs(addr.sin_port);
      }
    }
    EXPECT_NE(port_, 0) << "no loopback port could be reserved";
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Advances a fake clock by `step` every millisecond of real time.
class TimeWarp {
 public:
  TimeWarp(base::FakeClock& clock, std::chrono::milliseconds step)
      : thread_([this, &clock, step] {
          while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            clock.advance(step);
          }
        }) {}
  ~TimeWarp() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One installation of the fake engine, its control file and command log.
class FakeInstall {
 public:
  explicit FakeInstall(const fs::path& data) : data_(data) {
    const fs::path cmd = install::orvane_cmd_path(data);
    fs::create_directories(cmd.parent_path());
    fs::copy_file(std::string(HALVIK_BIN_DIR) + "/fake_engine", cmd,
                  fs::copy_options::overwrite_existing);
    bin_ = cmd.parent_path();
  }
  ~FakeInstall() { kill_servers(); }

  const fs::path& bin() const { return bin_; }

  void set_control(const base::Json& control) {
    write_text(bin_ / "fake-engine.json", control.dump());
  }

  // The arguments of every command the engine ran, in order.
  std::vector<std::vector<std::string>> commands() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_text(bin_ / "commands.jsonl"));
    for (std::string line; std::getline(in, line);) {
      out.push_back(base::Json::parse(line)["args"].get<std::vector<std::string>>());
    }
    return out;
  }
  base::Json last_command_record() const {
    std::istringstream in(read_text(bin_ / "commands.jsonl"));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return base::Json::parse(last);
  }
  // What the fake engine reported it reached, in order ("launch waiting").
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(bin_ / "reports.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto report = base::Json::parse(line, nullptr, false);  // a line being written is skipped
      if (report.is_object()) out.push_back(report.value("report", ""));
    }
    return out;
  }
  bool reported(const std::string& report) const {
    auto all = reports();
    return std::find(all.begin(), all.end(), report) != all.end();
  }
  std::vector<std::string> chat_requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(bin_ / "chat-requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  void kill_servers() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bin_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("server-", 0) != 0) continue;
      const int pid = std::atoi(read_text(e.path()).c_str());
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

 private:
  fs::path data_;
  fs::path bin_;
};

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    install::testing::test_logger();
    data = tmp / "data";
    fs::create_directories(data);
    tools = tmp / "tools";
    fs::create_directories(tools);
    fs::copy_file(std::string(HALVIK_BIN_DIR) + "/fake_nvidia_smi", tools / "nvidia-smi");
    const char* path = std::getenv("PATH");
    old_path = path != nullptr ? path : "";
    ::setenv("PATH", (tools.string() + ":" + old_path).c_str(), 1);
    set_gpu(2000, 24576);

    settings.llm.port = port;
    fake.emplace(data);
    fake->set_control(base::Json{{"gpu_state", gpu_state_path().string()}});

    engine = new_llm_engine(data);
    engine->clock = &clock;
    engine->logical_processors = [] { return 8u; };
  }
  ~EngineFixture() override {
    ::setenv("PATH", old_path.c_str(), 1);
    fake.reset();
  }

  fs::path gpu_state_path() const { return tools / "gpu-state.json"; }

  void set_gpu(int64_t used, int64_t total, std::string uuid = "GPU-1") {
    base::Json gpu{{"uuid", uuid},
                   {"name", "NVIDIA GeForce RTX 4090"},
                   {"util", 10},
                   {"usedMib", used},
                   {"totalMib", total}};
    write_text(gpu_state_path(), base::Json{{"gpus", {gpu}}, {"driver", "581.15"}}.dump());
  }
  int64_t gpu_used() const {
    return base::Json::parse(read_text(gpu_state_path()))["gpus"][0]["usedMib"].get<int64_t>();
  }
  void add_gpu_use(int64_t mib) {
    auto state = base::Json::parse(read_text(gpu_state_path()));
    state["gpus"][0]["usedMib"] = state["gpus"][0]["usedMib"].get<int64_t>() + mib;
    write_text(gpu_state_path(), state.dump());
  }

  // The control file with `extra` merged over the GPU state path.
  void control(base::Json extra) {
    base::Json c{{"gpu_state", gpu_state_path().string()}};
    c.update(extra);
    fake->set_control(c);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return io.run_task(std::move(a), std::chrono::seconds(120));
  }

  halvik::testing::TempDir tmp;
  fs::path data;
  fs::path tools;
  std::string old_path;
  ReservedPort reserved_port;
  uint16_t port = reserved_port.port();
  core::Settings settings;
  std::optional<FakeInstall> fake;
  base::FakeClock clock;
  LlmEngineRef engine;
  install::testing::IoThreads io{3};
  TimeWarp warp{clock, std::chrono::milliseconds(50)};
};

}  // namespace halvik::engine::testing
