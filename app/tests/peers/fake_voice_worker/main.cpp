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
//   {"event":"binary","conn":C,"hex":"<bytes>"}     (or "size" with record_binary false)
//   {"event":"refused","conn":C,"code":4401}
//   {"event":"end","conn":C,"why":"...","code":N}   (code: the client's close code, if any)
// DIR/starts counts the starts, so that each start can follow its own entry
// of "runs" (the last entry repeats). A run:
//   {"stdout":[lines],"stdout_hex":[lines as hex],"stderr":[lines],"ready":true,"ready_line":"READY
//   1",
//    "exit":code,                 exit after the output (and the ready line)
//    "listen_in_child":true,      a forked child owns the listening socket
//    "ignore_bind_failure":true,  go on (and print the ready line) unbound
//    "record_binary":true,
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

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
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

using Ws = websocket::stream<tcp::socket>;

enum class Flow { go_on, end_connection };

Flow run_steps(Ws& ws, const Json& steps, const Trigger& id) {
  if (!steps.is_array()) return Flow::go_on;
  beast::error_code ec;
  for (const Json& step : steps) {
    if (step.contains("text")) {
      ws.text(true);
      ws.write(asio::buffer(substitute(step["text"].get<std::string>(), id)), ec);
    } else if (step.contains("json")) {
      ws.text(true);
      ws.write(asio::buffer(substitute_json(step["json"], id).dump()), ec);
    } else if (step.contains("speech")) {
      const Json& s = step["speech"];
      std::string frame = speech_frame(substitute(s.value("id", std::string()), id),
                                       s.value("chunk", 0u), unhex(s.value("hex", "")));
      ws.binary(true);
      ws.write(asio::buffer(frame), ec);
    } else if (step.contains("speech_stamp")) {
      const Json& s = step["speech_stamp"];
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
      std::string payload(8, '\0');
      for (int i = 0; i < 8; ++i) payload[i] = static_cast<char>((ns >> (8 * i)) & 0xFF);
      std::string frame =
          speech_frame(substitute(s.value("id", std::string()), id), s.value("chunk", 0u), payload);
      ws.binary(true);
      ws.write(asio::buffer(frame), ec);
    } else if (step.contains("binary_hex")) {
      ws.binary(true);
      ws.write(asio::buffer(unhex(step["binary_hex"].get<std::string>())), ec);
    } else if (step.contains("close")) {
      ws.close(websocket::close_reason(static_cast<websocket::close_code>(step["close"].get<int>()),
                                       step.value("reason", std::string())),
               ec);
      return Flow::end_connection;
    } else if (step.contains("close_nocode")) {
      ws.close(websocket::close_reason(), ec);
      return Flow::end_connection;
    } else if (step.contains("drop")) {
      beast::get_lowest_layer(ws).close(ec);
      return Flow::end_connection;
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("exit")) {
      std::fflush(nullptr);
      std::_Exit(step["exit"].get<int>());
    } else if (step.contains("ping")) {
      ws.ping({}, ec);
    }
    if (ec) return Flow::end_connection;
  }
  return Flow::go_on;
}

void end_record(int conn, const std::string& why, Ws& ws) {
  Json line = {{"event", "end"}, {"conn", conn}, {"why", why}};
  if (ws.reason().code != websocket::close_code::none) {
    line["code"] = static_cast<int>(ws.reason().code);
    line["reason"] = std::string(ws.reason().reason.c_str());
  }
  record(line);
}

void serve_connection(tcp::socket socket, int conn, const Json& script, const std::string& token) {
  record({{"event", "connect"}, {"conn", conn}});
  Ws ws(std::move(socket));
  beast::error_code ec;
  ws.accept(ec);
  if (ec) {
    record({{"event", "end"}, {"conn", conn}, {"why", "upgrade: " + ec.message()}});
    return;
  }
  beast::flat_buffer buffer;
  ws.read(buffer, ec);
  if (ec) {
    end_record(conn, "read: " + ec.message(), ws);
    return;
  }
  std::string hello = beast::buffers_to_string(buffer.data());
  buffer.consume(buffer.size());
  record({{"event", "text"}, {"conn", conn}, {"data", hello}});

  Json parsed = Json::parse(hello, nullptr, false);
  if (!ws.got_text() || !parsed.is_object() || parsed.value("type", "") != "hello") {
    record({{"event", "refused"}, {"conn", conn}, {"code", 4400}});
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4400), "bad hello"), ec);
    return;
  }
  if (!parsed.contains("token") || !parsed["token"].is_string() ||
      parsed["token"].get<std::string>() != token || token.empty()) {
    record({{"event", "refused"}, {"conn", conn}, {"code", 4401}});
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4401), "bad token"), ec);
    return;
  }

  if (run_steps(ws, script.value("before_hello_ok", Json::array()), {}) == Flow::end_connection) {
    end_record(conn, "script", ws);
    return;
  }
  std::string handshake = script.value("handshake", "ok");
  if (handshake == "ok") {
    Json ok = script.value("hello_ok", Json{{"stt_ready", true}, {"tts_ready", true}});
    ok["type"] = "hello_ok";
    ws.text(true);
    ws.write(asio::buffer(ok.dump()), ec);
  } else if (handshake == "drop") {
    beast::get_lowest_layer(ws).close(ec);
    end_record(conn, "script", ws);
    return;
  } else if (handshake.rfind("close:", 0) == 0) {
    auto rest = handshake.substr(6);
    auto colon = rest.find(':');
    int code = std::stoi(rest.substr(0, colon));
    std::string reason = colon == std::string::npos ? "" : rest.substr(colon + 1);
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
    end_record(conn, "script", ws);
    return;
  } else if (handshake.rfind("text:", 0) == 0) {
    ws.text(true);
    ws.write(asio::buffer(handshake.substr(5)), ec);
  }
  // "silent": answer nothing, only read.
  if (run_steps(ws, script.value("after_hello_ok", Json::array()), {}) == Flow::end_connection) {
    end_record(conn, "script", ws);
    return;
  }

  const Json on = script.value("on", Json::object());
  const Json on_each = script.value("on_each", Json::object());
  std::map<std::string, size_t> seen;
  for (;;) {
    ws.read(buffer, ec);
    if (ec) {
      end_record(conn, ec == websocket::error::closed ? "closed" : "read: " + ec.message(), ws);
      return;
    }
    std::string data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    std::string key;
    Trigger id;
    if (ws.got_text()) {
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
    if (on.contains(key) && run_steps(ws, on[key], id) == Flow::end_connection) {
      end_record(conn, "script", ws);
      return;
    }
    if (on_each.contains(key)) {
      const size_t n = seen[key]++;
      const Json& lists = on_each[key];
      if (lists.is_array() && n < lists.size() &&
          run_steps(ws, lists[n], id) == Flow::end_connection) {
        end_record(conn, "script", ws);
        return;
      }
    }
  }
}

void serve(tcp::acceptor& acceptor, const Json& run, const std::string& token) {
  const Json connections = run.value("connections", Json::array());
  for (int conn = 0;; ++conn) {
    beast::error_code ec;
    tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket, ec);
    if (ec) return;
    serve_connection(std::move(socket), conn, pick(connections, conn), token);
  }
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

  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.open(tcp::v4(), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(tcp::endpoint(asio::ip::make_address(host), static_cast<uint16_t>(port)), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec && !run.value("ignore_bind_failure", false)) {
    std::cerr << "fake_voice_worker: cannot listen on " << host << ":" << port << ": "
              << ec.message() << std::endl;
    return 3;
  }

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
  if (run.contains("exit")) {
    std::fflush(nullptr);
    return run["exit"].get<int>();
  }

  if (run.value("listen_in_child", false)) {
    pid_t child = fork();
    if (child == 0) {
      serve(acceptor, run, token);
      std::_Exit(0);
    }
    acceptor.close(ec);
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
  }
  if (!acceptor.is_open() || ec) {
    for (;;) pause();
  }
  serve(acceptor, run, token);
  return 0;
}
