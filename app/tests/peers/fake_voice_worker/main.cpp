// A stand-in for the voice worker, started exactly as the application starts
// the real one:
//   fake_voice_worker -m voice_worker --host 127.0.0.1 --port N --fake-dir DIR
// with the run token in HALVIK_VOICE_TOKEN. It speaks the worker's side of
// the protocol: it checks the hello and its token, answers hello_ok or closes
// with 4400 (bad hello) or 4401 (wrong token), records everything it receives
// and plays the script in DIR/script.json.
//
// DIR/record.jsonl gets one JSON object per line:
//   {"event":"start","run":R,"pid":P,"args":[...],"env":{...},"cwd":"..."}
//   {"event":"connect","conn":C}
//   {"event":"text","conn":C,"data":"<raw text>"}
//   {"event":"binary","conn":C,"hex":"<bytes>"}     (none with record_binary false)
//   {"event":"refused","conn":C,"code":4401}
//   {"event":"end","conn":C,"why":"...","code":N}   (code: the client's close code, if any)
// DIR/starts counts the starts, so that each start can follow its own entry
// of "runs" (the last entry repeats). A run:
//   {"stdout":[lines],"stdout_hex":[lines as hex],"stderr":[lines],"ready":true,"ready_line":"READY
//   1",
//    "exit":code,                 exit after the output (and the ready line), unbound
//    "listen_in_child":true,      a forked child owns the listening socket
//    "ignore_bind_failure":true,  go on (and print the ready line) unbound
//    "record_binary":true,        false: audio frames leave no record line
//    "stamp_records":true,        every record line gets "ns": CLOCK_MONOTONIC nanoseconds
//    "connections":[conn...]}     one per accepted connection, the last repeats
// A connection script:
//   {"handshake":"ok"|"silent"|"drop"|"close:CODE:REASON"|"text:RAW",
//    "hello_ok":{...} (default {"stt_ready":true,"tts_ready":true}),
//    "before_hello_ok":[steps], "after_hello_ok":[steps],
//    "on":{"<type>"|"binary":[steps]},
//    "on_each":{"<type>"|"binary":[[steps],[steps],...]}}   the n-th such message runs the
//                                                         n-th list (after "on"; none past the end)
// Steps: {"text":RAW} {"json":OBJ} {"speech":{"id":..,"chunk":N,"hex":..}}
//   {"speech_stamp":{"id":..,"chunk":N}} (payload: 8 bytes, CLOCK_MONOTONIC ns)
//   {"binary_hex":HEX} {"close":CODE,"reason":TEXT} {"close_nocode":true}
//   {"drop":true} {"sleep_ms":N} {"exit":CODE} {"ping":true}
// In steps run by "on" and "on_each", the texts "$id" and "$speaker" stand for
// the id and the speaker of the message that set them off.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/timer.hpp"
#include "net/test_server.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using halvik::net::FrameKind;
using halvik::net::kNoStatusCode;
using halvik::net::testing::TestConnection;
using halvik::net::testing::TestServer;
using Json = nlohmann::json;

std::filesystem::path g_dir;
FILE* g_record = nullptr;
bool g_record_binary = true;
bool g_stamp_records = false;

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

void record(Json line) {
  if (g_record == nullptr) return;
  if (g_stamp_records) line["ns"] = monotonic_ns();
  std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), g_record);
  std::fflush(g_record);
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Json read_json_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return Json::object();
  return Json::parse(in, nullptr, false);
}

int next_run() {
  auto p = g_dir / "starts";
  int n = 0;
  {
    std::ifstream in(p);
    in >> n;
  }
  std::ofstream(p) << (n + 1);
  return n;
}

// A run's output lines and, unless it is not ready, its ready line.
void print_output(const Json& run, int port) {
  for (const auto& line : run.value("stdout", Json::array())) {
    std::cout << line.get<std::string>() << "\n";
  }
  for (const auto& line : run.value("stdout_hex", Json::array())) {
    std::cout << unhex(line.get<std::string>()) << "\n";
  }
  std::cout.flush();
  for (const auto& line : run.value("stderr", Json::array())) {
    std::cerr << line.get<std::string>() << "\n";
  }
  std::cerr.flush();
  if (run.value("ready", true)) {
    std::cout << run.value("ready_line", "READY " + std::to_string(port)) << std::endl;
  }
}

const Json& pick(const Json& list, size_t index) {
  static const Json empty = Json::object();
  if (!list.is_array() || list.empty()) return empty;
  return list[std::min(index, list.size() - 1)];
}

// What "$id" and "$speaker" stand for in the steps a message sets off.
struct Trigger {
  std::string id;
  std::string speaker;
};

std::string replace_all(std::string text, const std::string& name, const std::string& value) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
    text.replace(at, name.size(), value);
    at += value.size();
  }
  return text;
}

std::string substitute(std::string text, const Trigger& t) {
  return replace_all(replace_all(std::move(text), "$speaker", t.speaker), "$id", t.id);
}

Json substitute_json(const Json& v, const Trigger& t) {
  if (v.is_string()) return substitute(v.get<std::string>(), t);
  if (v.is_object() || v.is_array()) {
    Json out = v;
    for (auto it = out.begin(); it != out.end(); ++it) *it = substitute_json(*it, t);
    return out;
  }
  return v;
}

std::string speech_frame(const std::string& id, uint32_t chunk, std::string_view payload) {
  std::string f;
  f.push_back(0x02);
  f.push_back(static_cast<char>(id.size()));
  f += id;
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((chunk >> (8 * i)) & 0xFF));
  f += payload;
  return f;
}

enum class Flow { go_on, end_connection };

asio::awaitable<Flow> run_steps(TestConnection& ws, const Json& steps, const Trigger& id) {
  if (!steps.is_array()) co_return Flow::go_on;
  for (const Json& step : steps) {
    if (step.contains("text")) {
      std::string text = substitute(step["text"].get<std::string>(), id);
      auto sent = co_await ws.write(std::move(text), false);
      if (!sent) co_return Flow::end_connection;
    } else if (step.contains("json")) {
      std::string text = substitute_json(step["json"], id).dump();
      auto sent = co_await ws.write(std::move(text), false);
      if (!sent) co_return Flow::end_connection;
    } else if (step.contains("speech")) {
      const Json& sp = step["speech"];
      std::string frame = speech_frame(substitute(sp.value("id", std::string()), id),
                                       sp.value("chunk", 0u), unhex(sp.value("hex", "")));
      auto sent = co_await ws.write(std::move(frame), true);
      if (!sent) co_return Flow::end_connection;
    } else if (step.contains("speech_stamp")) {
      const Json& sp = step["speech_stamp"];
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
      std::string payload(8, '\0');
      for (int i = 0; i < 8; ++i) payload[i] = static_cast<char>((ns >> (8 * i)) & 0xFF);
      std::string frame = speech_frame(substitute(sp.value("id", std::string()), id),
                                       sp.value("chunk", 0u), payload);
      auto sent = co_await ws.write(std::move(frame), true);
      if (!sent) co_return Flow::end_connection;
    } else if (step.contains("binary_hex")) {
      std::string bytes = unhex(step["binary_hex"].get<std::string>());
      auto sent = co_await ws.write(std::move(bytes), true);
      if (!sent) co_return Flow::end_connection;
    } else if (step.contains("close")) {
      const auto code = static_cast<std::uint16_t>(step["close"].get<int>());
      std::string reason = step.value("reason", std::string());
      auto closed = co_await ws.close(code, std::move(reason));
      (void)closed;
      co_return Flow::end_connection;
    } else if (step.contains("close_nocode")) {
      auto closed = co_await ws.close();
      (void)closed;
      co_return Flow::end_connection;
    } else if (step.contains("drop")) {
      ws.drop();
      co_return Flow::end_connection;
    } else if (step.contains("sleep_ms")) {
      const std::chrono::milliseconds pause(step["sleep_ms"].get<int>());
      co_await halvik::base::sleep_for(halvik::base::system_clock(), pause);
    } else if (step.contains("exit")) {
      std::fflush(nullptr);
      std::_Exit(step["exit"].get<int>());
    } else if (step.contains("ping")) {
      auto pinged = co_await ws.ping();
      if (!pinged) co_return Flow::end_connection;
    }
  }
  co_return Flow::go_on;
}

void end_record(int conn, const std::string& why, const TestConnection& ws) {
  Json line = {{"event", "end"}, {"conn", conn}, {"why", why}};
  if (auto close = ws.peer_close(); close && close->close_code != kNoStatusCode) {
    line["code"] = static_cast<int>(close->close_code);
    line["reason"] = close->data;
  }
  record(line);
}

asio::awaitable<void> serve_connection(std::shared_ptr<TestConnection> ws, int conn,
                                       const Json& script, const std::string& token) {
  record({{"event", "connect"}, {"conn", conn}});
  auto req = co_await ws->read_request();
  if (!req) {
    record({{"event", "end"}, {"conn", conn}, {"why", "upgrade: " + req.error().cause}});
    co_return;
  }
  auto accepted = co_await ws->accept_websocket(*req);
  if (!accepted) {
    record({{"event", "end"}, {"conn", conn}, {"why", "upgrade: " + accepted.error().cause}});
    co_return;
  }
  auto first = co_await ws->read();
  if (!first || first->kind == FrameKind::close) {
    end_record(conn, "read: " + (first ? std::string("closed") : first.error().cause), *ws);
    co_return;
  }
  std::string hello = first->data;
  record({{"event", "text"}, {"conn", conn}, {"data", hello}});

  Json parsed = Json::parse(hello, nullptr, false);
  if (first->kind != FrameKind::text || !parsed.is_object() ||
      parsed.value("type", "") != "hello") {
    record({{"event", "refused"}, {"conn", conn}, {"code", 4400}});
    std::string why = "bad hello";
    auto closed = co_await ws->close(4400, std::move(why));
    (void)closed;
    co_return;
  }
  if (!parsed.contains("token") || !parsed["token"].is_string() ||
      parsed["token"].get<std::string>() != token || token.empty()) {
    record({{"event", "refused"}, {"conn", conn}, {"code", 4401}});
    std::string why = "bad token";
    auto closed = co_await ws->close(4401, std::move(why));
    (void)closed;
    co_return;
  }

  const Json before_steps = script.value("before_hello_ok", Json::array());
  const Trigger none;
  auto before = co_await run_steps(*ws, before_steps, none);
  if (before == Flow::end_connection) {
    end_record(conn, "script", *ws);
    co_return;
  }
  std::string handshake = script.value("handshake", "ok");
  if (handshake == "ok") {
    Json ok = script.value("hello_ok", Json{{"stt_ready", true}, {"tts_ready", true}});
    ok["type"] = "hello_ok";
    std::string text = ok.dump();
    auto sent = co_await ws->write(std::move(text), false);
    (void)sent;
  } else if (handshake == "drop") {
    ws->drop();
    end_record(conn, "script", *ws);
    co_return;
  } else if (handshake.rfind("close:", 0) == 0) {
    auto rest = handshake.substr(6);
    auto colon = rest.find(':');
    int code = std::stoi(rest.substr(0, colon));
    std::string reason = colon == std::string::npos ? "" : rest.substr(colon + 1);
    auto closed = co_await ws->close(static_cast<std::uint16_t>(code), reason);
    (void)closed;
    end_record(conn, "script", *ws);
    co_return;
  } else if (handshake.rfind("text:", 0) == 0) {
    std::string text = handshake.substr(5);
    auto sent = co_await ws->write(std::move(text), false);
    (void)sent;
  }
  // "silent": answer nothing, only read.
  const Json after_steps = script.value("after_hello_ok", Json::array());
  auto after = co_await run_steps(*ws, after_steps, none);
  if (after == Flow::end_connection) {
    end_record(conn, "script", *ws);
    co_return;
  }

  const Json on = script.value("on", Json::object());
  const Json on_each = script.value("on_each", Json::object());
  std::map<std::string, size_t> seen;
  for (;;) {
    auto frame = co_await ws->read();
    if (!frame) {
      end_record(conn, "read: " + frame.error().cause, *ws);
      co_return;
    }
    if (frame->kind == FrameKind::close) {
      end_record(conn, "closed", *ws);
      co_return;
    }
    const std::string& data = frame->data;
    std::string key;
    Trigger id;
    if (frame->kind == FrameKind::text) {
      record({{"event", "text"}, {"conn", conn}, {"data", data}});
      Json msg = Json::parse(data, nullptr, false);
      if (msg.is_object()) {
        key = msg.value("type", "");
        if (msg.contains("id") && msg["id"].is_string()) id.id = msg["id"].get<std::string>();
        if (msg.contains("speaker") && msg["speaker"].is_string()) {
          id.speaker = msg["speaker"].get<std::string>();
        }
      }
    } else {
      if (g_record_binary) {
        record({{"event", "binary"}, {"conn", conn}, {"hex", hex(data)}});
      }
      key = "binary";
      if (data.size() >= 2 && data.size() >= 2u + static_cast<uint8_t>(data[1])) {
        id.id = data.substr(2, static_cast<uint8_t>(data[1]));
      }
    }
    if (on.contains(key)) {
      auto flow = co_await run_steps(*ws, on[key], id);
      if (flow == Flow::end_connection) {
        end_record(conn, "script", *ws);
        co_return;
      }
    }
    if (on_each.contains(key)) {
      const size_t n = seen[key]++;
      const Json& lists = on_each[key];
      if (lists.is_array() && n < lists.size()) {
        auto flow = co_await run_steps(*ws, lists[n], id);
        if (flow == Flow::end_connection) {
          end_record(conn, "script", *ws);
          co_return;
        }
      }
    }
  }
}

// Serves one connection after another, each with its entry of the run's
// "connections" (the last repeats), until the listener fails.
void serve(TestServer& server, const Json& run, const std::string& token) {
  auto connections = std::make_shared<Json>(run.value("connections", Json::array()));
  auto next = std::make_shared<int>(0);
  server.serve(
      [connections, next, token](std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
        const int conn = (*next)++;
        auto served = serve_connection(std::move(c), conn, pick(*connections, conn), token);
        co_await std::move(served);
      },
      /*one_at_a_time=*/true);
  server.wait();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string host = "127.0.0.1";
  int port = 0;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
    if (args[i] == "--host") host = args[i + 1];
    if (args[i] == "--fake-dir") g_dir = args[i + 1];
  }
  if (g_dir.empty()) {
    std::cerr << "fake_voice_worker: --fake-dir is required" << std::endl;
    return 2;
  }
  g_record = std::fopen((g_dir / "record.jsonl").c_str(), "a");
  const int run_index = next_run();
  const Json script = read_json_file(g_dir / "script.json");
  const Json run = pick(script.value("runs", Json::array()), run_index);
  g_record_binary = run.value("record_binary", true);
  g_stamp_records = run.value("stamp_records", false);

  Json env = Json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  record({{"event", "start"},
          {"run", run_index},
          {"pid", static_cast<int>(getpid())},
          {"args", args},
          {"env", env},
          {"cwd", std::filesystem::current_path().string()}});

  const char* token_env = std::getenv("HALVIK_VOICE_TOKEN");
  const std::string token = token_env ? token_env : "";

  // A run that exits after its output serves nobody, so it binds no port:
  // by a restart another program may have been given the last start's port.
  if (run.contains("exit")) {
    print_output(run, port);
    std::fflush(nullptr);
    return run["exit"].get<int>();
  }

  TestServer::Options options;
  options.host = host;
  options.port = static_cast<uint16_t>(port);
  auto listening = TestServer::listen(options);
  if (!listening && !run.value("ignore_bind_failure", false)) {
    std::cerr << "fake_voice_worker: " << listening.error().text << std::endl;
    return 3;
  }
  print_output(run, port);
  if (!listening) {
    for (;;) pause();
  }
  std::unique_ptr<TestServer> server = std::move(*listening);

  if (run.value("listen_in_child", false)) {
    server->notify_fork(TestServer::Fork::prepare);
    pid_t child = fork();
    if (child == 0) {
      server->notify_fork(TestServer::Fork::child);
      serve(*server, run, token);
      std::_Exit(0);
    }
    server->notify_fork(TestServer::Fork::parent);
    server.reset();  // the listening socket is the child's alone
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
  }
  serve(*server, run, token);
  return 0;
}
