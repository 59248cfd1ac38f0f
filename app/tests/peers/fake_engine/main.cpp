// A stand-in for the Orvane engine's command-line tool, installed where the
// application expects the engine's command (a copy of this program) and run
// by the application exactly as the real one:
//
//   <cmd> launch --family F --model M --data-dir D --context N --vision V --parallel P
//         --access local --port N --no-api-key --restart --yes --no-tui [--set K=V]...
//   <cmd> launch --stop
//
// A launch replaces a server of its own that still listens on the port
// (--restart), starts a detached server there (its own session, its output
// on the null device), prints its progress lines (the last one is the
// launch's last output line) and returns. The server answers GET /v1/models and POST
// /v1/chat/completions, writes an engine log (<ORVANE_DATA_DIR, else the working folder>/logs/
// server-<pid>.engine.log) with the CPU-thread and staging lines, and, while
// it runs, adds its memory (model plus expert-vram) to the fake nvidia-smi's
// state file. A stop ends every server of this installation and waits for
// them to go.
//
// Everything lives in the folder of the program:
//   fake-engine.json   the control file (every member optional):
//     "model": "qwen36-ud-q4_k_xl"   model id of GET /v1/models
//     "ready_delay_ms": 0            /v1/models answers 503 until then
//     "not_ready": false             /v1/models answers 503 {"error":...} for ever
//     "progress": ["Downloading 45%", "got 1.5 of 3 GB"]   launch output lines
//     "launch_delay_ms": 0           the launch stays this long after the server is up
//     "launch_exit": 0               a launch exiting otherwise starts no server,
//     "launch_error": "..."          after printing this on standard error
//     "stop_exit": 0                 exit code of a stop
//     "hang_on_stop": false          a stop waits for ever and stops nothing
//     "answer_after_stop": false     a stop leaves the servers running
//     "chat_status": 200, "chat_body": "..."   the answer of POST /v1/chat/completions
//     "model_mib": 6000              card memory of the model without experts
//     "gpu_state": "<path>"          the fake nvidia-smi's state file
//     "cpu_threads": 12, "staging_gib": "1.1"   the engine log's values
//   commands.jsonl     one line per command: {"args": [...], "cwd": "...",
//                      "env": {the ORVANE_* variables}, "ns": CLOCK_MONOTONIC nanoseconds}
//   chat-requests.jsonl  the body of every chat request, one per line
//   reports.jsonl      what the fake has reached, for tests to wait on, one per
//                      line: {"report": "launch waiting", "port": N} once a
//                      launch has its server up and its lines printed and
//                      begins its launch_delay_ms
//   server-<port>.pid  the pid of the server on that port

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_status.hpp"
#include "base/json.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

volatile std::sig_atomic_t g_stop = 0;

fs::path self_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json control(const fs::path& dir) {
  const std::string text = read_text(dir / "fake-engine.json");
  if (text.empty()) return Json::object();
  Json j = Json::parse(text, nullptr, false);
  return j.is_object() ? j : Json::object();
}

template <class T>
T opt(const Json& c, const char* key, T fallback) {
  auto it = c.find(key);
  if (it == c.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (...) {
    return fallback;
  }
}

void append_line(const fs::path& p, const std::string& line) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

void log_command(const fs::path& dir, const std::vector<std::string>& args) {
  Json env = Json::object();
  for (const char* name : {"ORVANE_DATA_DIR", "ORVANE_HOME", "ORVANE_COMPONENTS_DIR",
                           "ORVANE_NO_PATH", "TMP", "APPDATA", "LOCALAPPDATA"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  std::error_code ec;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + now.tv_nsec;
  Json line{{"args", args}, {"cwd", fs::current_path(ec).string()}, {"env", env}, {"ns", ns}};
  append_line(dir / "commands.jsonl", line.dump());
}

bool process_alive(int pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return !(paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

void end_server(int pid) {
  ::kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (process_alive(pid) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  if (!process_alive(pid)) return;
  ::kill(pid, SIGKILL);
  while (process_alive(pid)) std::this_thread::sleep_for(5ms);
}

// Whether a server answers connections on the loopback port.
bool someone_listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// Adds `mib` to the first card's used memory in the fake nvidia-smi's state.
void add_gpu_memory(const std::string& state_path, long long mib) {
  if (state_path.empty() || mib == 0) return;
  const std::string lock_path = state_path + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return;
  ::flock(lock, LOCK_EX);
  Json state = Json::parse(read_text(state_path), nullptr, false);
  if (state.is_object() && state.contains("gpus") && state["gpus"].is_array() &&
      !state["gpus"].empty()) {
    auto& gpu = state["gpus"][0];
    gpu["usedMib"] = gpu.value("usedMib", 0LL) + mib;
    const std::string tmp = state_path + ".tmp";
    std::ofstream(tmp) << state.dump();
    std::rename(tmp.c_str(), state_path.c_str());
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
}

// "N Reason" for a status line; the reason is empty for a code without one.
std::string status_line(int status) {
  return std::to_string(status) + " " + std::string(halvik::base::http_reason_phrase(status));
}

void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void respond(int fd, int status, const std::string& body) {
  std::string head =
      "HTTP/1.1 " + status_line(status) +
      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\nconnection: close\r\n\r\n";
  send_all(fd, head + body);
}

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

bool read_request(int fd, Request& req) {
  std::string data;
  char buf[4096];
  size_t header_end = std::string::npos;
  size_t length = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      std::string head = data.substr(0, header_end);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto cl = head.find("content-length:");
      if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
    }
  }
  std::istringstream first(data.substr(0, data.find("\r\n")));
  first >> req.method >> req.path;
  req.body = data.substr(header_end + 4, length);
  return true;
}

void on_term(int) { g_stop = 1; }

struct ServerSetup {
  fs::path dir;
  int port = 0;
  double expert_gib = 0;
  std::vector<std::string> args;
};

// Runs in the detached server process; `report` gets "ok" or why not.
int serve(const ServerSetup& setup, int report) {
  const Json c = control(setup.dir);
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  // The test holds the port with a bound socket of its own, so that nothing
  // else is given it meanwhile; binding beside that socket needs
  // SO_REUSEPORT on both. A server that still listens there makes the port
  // as taken as it would be for a server without the option.
  if (someone_listens(setup.port)) {
    std::string why = "port " + std::to_string(setup.port) + " is in use: a server listens there";
    (void)!::write(report, why.data(), why.size());
    return 1;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(setup.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    std::string why = "port " + std::to_string(setup.port) + " is in use: " + std::strerror(errno);
    (void)!::write(report, why.data(), why.size());
    return 1;
  }
  const fs::path pid_file = setup.dir / ("server-" + std::to_string(setup.port) + ".pid");
  std::ofstream(pid_file) << ::getpid();

  const char* data_dir = std::getenv("ORVANE_DATA_DIR");
  std::error_code ec;
  const fs::path logs = fs::path(data_dir != nullptr ? data_dir : fs::current_path(ec)) / "logs";
  fs::create_directories(logs, ec);
  {
    std::ofstream log(logs / ("server-" + std::to_string(::getpid()) + ".engine.log"));
    log << "fake engine on port " << setup.port << "\n";
    log << "backend: using " << opt<int>(c, "cpu_threads", 12) << " CPU threads\n";
    log << "allocated " << opt<std::string>(c, "staging_gib", "1.1") << " GiB staging buffer\n";
    log << "expert-vram " << setup.expert_gib << "\n";
  }
  const std::string gpu_state = opt<std::string>(c, "gpu_state", "");
  const long long mib = opt<long long>(c, "model_mib", 6000) +
                        static_cast<long long>(std::llround(setup.expert_gib * 1024));
  add_gpu_memory(gpu_state, mib);

  // Detached: the launch's output pipes are not held, so the launch's
  // reader ends with the launch.
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  if (null > 2) ::close(null);
  (void)!::write(report, "ok", 2);
  ::close(report);

  const auto started = std::chrono::steady_clock::now();
  const auto ready_at = started + std::chrono::milliseconds(opt<int>(c, "ready_delay_ms", 0));
  const bool never_ready = opt<bool>(c, "not_ready", false);
  const std::string model = opt<std::string>(c, "model", "qwen36-ud-q4_k_xl");
  const int chat_status = opt<int>(c, "chat_status", 200);
  const std::string chat_body = opt<std::string>(
      c, "chat_body",
      R"({"choices":[{"index":0,"message":{"content":"안녕하세요","role":"assistant"}}]})");
  int idle_checks = 0;
  while (!g_stop) {
    // A safety net for tests that end without a stop: the server goes with
    // its folder, and after ten minutes in any case.
    if (++idle_checks % 10 == 0 &&
        (!fs::exists(setup.dir, ec) || std::chrono::steady_clock::now() - started > 600s)) {
      break;
    }
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Request req;
    if (read_request(conn, req)) {
      const bool ready = !never_ready && std::chrono::steady_clock::now() >= ready_at;
      if (req.method == "GET" && req.path == "/v1/models") {
        if (ready) {
          Json body{{"object", "list"},
                    {"data", Json::array({{{"id", model}, {"object", "model"}}})}};
          respond(conn, 200, body.dump());
        } else {
          respond(conn, 503, R"({"error":{"message":"loading model"}})");
        }
      } else if (req.method == "POST" && req.path == "/v1/chat/completions") {
        append_line(setup.dir / "chat-requests.jsonl", req.body);
        if (ready) {
          respond(conn, chat_status, chat_body);
        } else {
          respond(conn, 503, R"({"error":{"message":"loading model"}})");
        }
      } else {
        respond(conn, 404, R"({"error":{"message":"not found"}})");
      }
    }
    ::close(conn);
  }
  ::close(listener);
  add_gpu_memory(gpu_state, -mib);
  if (read_text(pid_file) == std::to_string(::getpid())) fs::remove(pid_file, ec);
  return 0;
}

int stop(const fs::path& dir) {
  const Json c = control(dir);
  std::cout << "stopping the engine" << std::endl;
  if (opt<bool>(c, "hang_on_stop", false)) {
    for (;;) std::this_thread::sleep_for(1s);
  }
  if (!opt<bool>(c, "answer_after_stop", false)) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("server-", 0) != 0 || entry.path().extension() != ".pid") continue;
      const int pid = std::atoi(read_text(entry.path()).c_str());
      if (pid > 0) end_server(pid);
      fs::remove(entry.path(), ec);
    }
  }
  std::cout << "stopped" << std::endl;
  return opt<int>(c, "stop_exit", 0);
}

int launch(const fs::path& dir, const std::vector<std::string>& args) {
  const Json c = control(dir);
  ServerSetup setup;
  setup.dir = dir;
  setup.args = args;
  bool restart = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) setup.port = std::atoi(args[++i].c_str());
    if (args[i] == "--restart") restart = true;
    if (args[i] == "--set" && i + 1 < args.size()) {
      const std::string& kv = args[++i];
      if (kv.rfind("expert-vram=", 0) == 0) setup.expert_gib = std::atof(kv.c_str() + 12);
    }
  }
  const auto progress =
      opt<std::vector<std::string>>(c, "progress", {"Downloading 45%", "got 1.5 of 3 GB"});
  const int exit_code = opt<int>(c, "launch_exit", 0);
  if (exit_code != 0) {
    std::cerr << opt<std::string>(c, "launch_error", "launch failed") << std::endl;
    return exit_code;
  }
  if (setup.port <= 0) {
    std::cerr << "no port given" << std::endl;
    return 2;
  }
  const fs::path pid_file = dir / ("server-" + std::to_string(setup.port) + ".pid");
  if (restart && fs::exists(pid_file)) {
    const int pid = std::atoi(read_text(pid_file).c_str());
    if (pid > 0) end_server(pid);
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 3;
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    if (::fork() == 0) {
      ::close(report[0]);
      std::_Exit(serve(setup, report[1]));
    }
    std::_Exit(0);
  }
  ::close(report[1]);
  int status = 0;
  ::waitpid(middle, &status, 0);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
  ::close(report[0]);
  if (answer != "ok") {
    std::cerr << (answer.empty() ? "the server did not start" : answer) << std::endl;
    return 1;
  }
  std::cout << "server listening on 127.0.0.1:" << setup.port << std::endl;
  for (const auto& line : progress) std::cout << line << std::endl;
  append_line(dir / "reports.jsonl",
              Json{{"report", "launch waiting"}, {"port", setup.port}}.dump());
  std::this_thread::sleep_for(std::chrono::milliseconds(opt<int>(c, "launch_delay_ms", 0)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const fs::path dir = self_dir();
  log_command(dir, args);
  if (args.empty() || args[0] != "launch") {
    std::cerr << "usage: launch ... | launch --stop" << std::endl;
    return 2;
  }
  if (args.size() >= 2 && args[1] == "--stop") return stop(dir);
  return launch(dir, args);
}
