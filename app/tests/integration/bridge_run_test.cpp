// A whole run from outside: the UI bridge program (the real administration
// core behind its HTTP API) against the fake Discord, the fake voice server,
// the fake voice worker and the fake engine: start, the dashboard shows the
// run, stop, and nothing stays behind when the bridge ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

#include "install/download.hpp"
#include "install/peer_server.hpp"
#include "install/runtime_layout.hpp"
#include "install/tar_gz.hpp"
#include "run_fixture.hpp"

namespace halvik::integration {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using worker::testing::eventually;

// The bridge program, its address and its token.
class Bridge {
 public:
  // Starts the program with its standard output on a pipe and waits for its first line. If the
  // pipe, the start or the line fails, port_ and token_ stay unset and ready() is false, so tests
  // ask ready() before their first call.
  explicit Bridge(const std::vector<std::string>& args,
                  std::string program = std::string(HALVIK_BIN_DIR) + "/halvik-ui-bridge") {
    int out[2];
    // With O_CLOEXEC both pipe ends vanish from the child at exec. Only the copy that dup2 makes
    // on standard output stays open, since dup2 does not pass the flag on.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      // execv wants a list of plain pointers that ends with a null pointer. The strings behind
      // them belong to program and args, which outlive the call.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The first line: http://127.0.0.1:PORT/#token=TOKEN
    std::string line;
    // Reads byte by byte up to the newline. The parent has closed its write end, so a program that
    // dies early ends the loop at end of file and does not block it for good.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    // The read end stays open for the bridge's whole life; closing it here would make later writes
    // of the program to its output fail.
    out_ = out[0];
    const auto colon = line.rfind(':');
    const auto slash = line.find('/', colon);
    const auto token = line.find("#token=");
    if (colon == std::string::npos || slash == std::string::npos || token == std::string::npos) {
      return;
    }
    port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1, slash - colon - 1)));
    token_ = line.substr(token + 7);
  }
  ~Bridge() {
    // After terminate has collected the exit status the pid may belong to another process, so it
    // must not be signalled again.
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool ready() const { return port_ != 0 && !token_.empty(); }

  // {ok, value, error} of one command.
  Json call(const std::string& command, const Json& args = Json::object()) {
    // Each call opens its own connection and blocks until the answer has been read. The operations
    // are synchronous, so the io_context is never run.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    // A transport failure takes the same shape as a failed command, so a test that checks "ok" can
    // print the reason.
    if (ec) return {{"ok", false}, {"error", "connect: " + ec.message()}};
    http::request<http::string_body> req{http::verb::post, "/api/" + command, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set("x-admin-token", token_);
    req.set(http::field::content_type, "application/json");
    req.body() = args.dump();
    req.prepare_payload();
    http::write(socket, req, ec);
    if (ec) return {{"ok", false}, {"error", "write: " + ec.message()}};
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res, ec);
    if (ec) return {{"ok", false}, {"error", "read: " + ec.message()}};
    // Parsing does not throw: a body that is not JSON gives a discarded value.
    return Json::parse(res.body(), nullptr, false);
  }

  // Asks the bridge to end and waits (at most `limit`) for its exit status.
  std::optional<int> terminate(std::chrono::milliseconds limit) {
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // WNOHANG makes this a poll, so the time limit holds even if the program never ends.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        // An end by a signal is given as 128 plus its number, as shells do: SIGKILL (9) gives 137.
        // A result of 0 therefore means a normal exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    // ended_ is still false here, so the destructor kills and collects the program.
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::string token_;
  bool ended_ = false;
};

class BridgeRun : public RunFixture {
 public:
  bool with_api() const override { return false; }
};

TEST_F(BridgeRun, StartsShowsTheRunAndStopsOverTheHttpApi) {
  // The settings must be on disk before the bridge is told to use the folder.
  write_settings();
  Bridge bridge({"--location", location().string(), "--discord-api", discord.rest_url(),
                 "--discord-gateway", discord.gateway_url()});
  ASSERT_TRUE(bridge.ready());
  Json chosen = bridge.call("folder_choose", {{"path", data.string()}});
  ASSERT_EQ(chosen["ok"], true) << chosen.dump();
  EXPECT_EQ(bridge.call("dashboard")["value"]["state"], "stopped");

  Json begun = bridge.call("service_start");
  // The outer "ok" belongs to the HTTP call and the inner one to the command's own result.
  ASSERT_EQ(begun, (Json{{"ok", true}, {"value", {{"ok", true}}}}));
  Json d;
  // The start goes on after its reply, so the dashboard is polled until it has left "starting" and
  // a first caption has come in.
  ASSERT_TRUE(eventually(
      [&] {
        d = bridge.call("dashboard")["value"];
        return d.value("state", "") != "starting" && !d["captions"].empty();
      },
      60000ms))
      << d.dump();
  EXPECT_EQ(d["state"], "running");
  EXPECT_EQ(d["discord"], "halvik");
  EXPECT_EQ(d["voiceChannel"], std::to_string(kRunChannel));
  EXPECT_EQ(d["captions"][0]["text"], "할비크 오늘 날씨 알려 줘");
  // Noted while the worker runs, so that the end of this very process can be checked after the
  // stop.
  const std::vector<int> pids = worker_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(process_alive(pids[0]));

  Json stopped = bridge.call("service_stop");
  EXPECT_EQ(stopped, (Json{{"ok", true}, {"value", {{"ok", true}}}}));
  EXPECT_EQ(bridge.call("dashboard")["value"]["state"], "stopped");
  // Checked without waiting: the worker must already be gone when service_stop answers.
  EXPECT_FALSE(process_alive(pids[0]));
  EXPECT_EQ(engine_command_names().back(), "stop");

  // Started again and left running: the bridge's own end stops the run.
  ASSERT_EQ(bridge.call("service_start")["ok"], true);
  ASSERT_TRUE(eventually(
      [&] { return bridge.call("dashboard")["value"].value("state", "") == "running"; }, 60000ms));
  // Worker pids add up over the runs, so the second run shows as two entries although the first
  // process has ended.
  ASSERT_TRUE(eventually([&] { return worker_pids().size() == 2; }, 20000ms));
  EXPECT_EQ(bridge.terminate(60000ms), std::optional<int>(0));
  expect_nothing_left("after the bridge ended");
  EXPECT_EQ(engine_command_names().back(), "stop");
}

// The first run on a fresh data folder: the application's own install task
// and components fetch this system's forms from a loopback release host that
// serves them with the digests posted beside them; only the outside programs
// are ours (uv, whose venvs get a Python that starts the fake voice worker,
// and an engine install script that lays out the fake engine). A wrong
// posted digest stops the install at its component, which a restarted
// application resumes; the installed runtime then runs.
class FirstRun : public BridgeRun {
 protected:
  // The base fixture comes first, because its temporary folder, fake Discord and fake worker are
  // used below. The settings are written last, after every change to them.
  void SetUp() override {
    BridgeRun::SetUp();
    // The program with the voice worker's source beside it.
    app_ = tmp / "app";
    const fs::path src = app_ / "python-src" / "voice_worker";
    fs::create_directories(src);
    for (const char* f : {"requirements.txt", "requirements-brain.txt", "melo_child.py"}) {
      std::ofstream(src / f) << "# " << f << "\n";
    }
    fs::copy_file(std::string(HALVIK_BIN_DIR) + "/halvik-ui-bridge", app_ / "halvik-ui-bridge");
    // The release host.
    const fs::path root = tmp / "release";
    uv_archive_ =
        root / "astral-sh/uv/releases/download/0.11.20/uv-x86_64-unknown-linux-gnu.tar.gz";
    // The archive holds the folder entry and one executable named uv, whose bytes are those of
    // fake_runtime_tool.
    install::testing::make_tar_gz(
        uv_archive_,
        {{"uv-x86_64-unknown-linux-gnu/", "", 0755, '5'},
         {"uv-x86_64-unknown-linux-gnu/uv",
          engine::testing::read_text(std::string(HALVIK_BIN_DIR) + "/fake_runtime_tool"), 0755}});
    post_digest(uv_archive_);
    const fs::path script = root / "orvane-ai/orvane/releases/download/v1.0.0/install.sh";
    // The script puts the fake engine where orvane_cmd_path expects the command, provided that
    // ORVANE_DATA_DIR is the folder of orvane_dir. "set -e" makes a failing step fail the whole
    // script.
    engine::testing::write_text(script,
                                "set -e\n"
                                "bin=\"$ORVANE_DATA_DIR/terminal/current/bin\"\n"
                                "mkdir -p \"$bin\"\n"
                                "cp '" +
                                    std::string(HALVIK_BIN_DIR) +
                                    "/fake_engine' \"$bin/orvane\"\n");
    post_digest(script);
    server_.emplace(root);
    // What uv puts in a new environment as its Python.
    const fs::path python = tmp / "python-stand-in";
    // Called with "-m" the script becomes the fake worker, and any other call just prints a line.
    // exec keeps the process id, so the process that the application started is the worker itself.
    engine::testing::write_text(python, "#!/bin/sh\nif [ \"$1\" = \"-m\" ]; then exec '" +
                                            worker::testing::FakeWorker::program() +
                                            "' \"$@\" --fake-dir '" + fake_worker.dir().string() +
                                            "'; fi\necho python ok\n");
    fs::permissions(python, fs::perms::owner_all, fs::perm_options::add);
    ::setenv("HALVIK_INSTALL_SOURCE", (server_->base() + "/files").c_str(), 1);
    ::setenv("FAKE_TOOL_PYTHON", python.c_str(), 1);
    ::unsetenv("FAKE_TOOL_LOG");
    // Nothing of the engine is there before the install lays it out.
    fs::remove_all(install::orvane_dir(data));
    // Everything but the voice worker, which the install's last step writes,
    // and a chat channel the bot answers in.
    settings.erase("voiceWorker");
    settings["chatChannels"] = Json::array({{{"id", std::to_string(kChat)}, {"name", "잡담"}}});
    discord.set_rest_reply("GET", "/oauth2/applications/@me",
                           {200, {{"id", "2000"}, {"flags", 1 << 19}}});
    discord.set_rest_reply(
        "POST", "/channels/" + std::to_string(kChat) + "/messages",
        {200,
         {{"id", "1310000000000000001"},
          {"channel_id", std::to_string(kChat)},
          {"author",
           {{"id", std::to_string(kRunBot)}, {"username", "halvik"}, {"discriminator", "0"}}},
          {"content", "오늘은 산책이 좋겠어요"},
          {"timestamp", "2025-03-07T07:26:41.000000+00:00"}}});
    // After joining, this worker reports speech and a partial text, which become the caption. It
    // answers a reply request with the sentence that the test later expects in the chat channel.
    fake_worker.set_connections(
        Json::array({{{"on",
                       {{"voice_join", Json::array({speech_start(1), partial(1)})},
                        {"reply", Json::array({{{"json",
                                                 {{"type", "reply_text"},
                                                  {"id", "$id"},
                                                  {"text", "오늘은 산책이 좋겠어요"},
                                                  {"failed", false}}}}})}}}}}),
        {{"stamp_records", true}});
    write_settings();
  }
  // These variables belong to the whole test process and would reach later tests if they stayed
  // set.
  void TearDown() override {
    ::unsetenv("HALVIK_INSTALL_SOURCE");
    ::unsetenv("FAKE_TOOL_PYTHON");
    BridgeRun::TearDown();
  }

  static void post_digest(const fs::path& file) {
    // Writes the digest, two spaces and the file name beside the file. It must run after the file
    // has its final content.
    engine::testing::write_text(file.string() + ".sha256", *install::sha256_file(file) + "  " +
                                                               file.filename().string() + "\n");
  }

  // Starts the copy of the bridge that lies beside python-src. The program inherits the
  // environment of the test process, so the variables from SetUp must be set before this.
  std::unique_ptr<Bridge> start_app() {
    auto bridge = std::make_unique<Bridge>(
        std::vector<std::string>{"--location", location().string(), "--discord-api",
                                 discord.rest_url(), "--discord-gateway", discord.gateway_url()},
        (app_ / "halvik-ui-bridge").string());
    EXPECT_TRUE(bridge->ready());
    return bridge;
  }

  // The install status once the run has ended.
  static Json installed(Bridge& bridge) {
    Json s;
    EXPECT_TRUE(eventually(
        [&] {
          // The status must be an object before "running" is read, so an answer without a value
          // counts as not finished.
          s = bridge.call("install_status")["value"];
          return s.is_object() && s["running"] == false;
        },
        120000ms))
        << s.dump();
    return s;
  }
  static std::string states(const Json& status) {
    std::string out;
    // One letter for each step in its order, taken from the start of its state: "fpppppdp" has an
    // f first and a d in seventh place. Two states with the same first letter would look alike.
    for (const auto& st : status["steps"]) out += st["state"].get<std::string>().substr(0, 1);
    return out;
  }

  static constexpr uint64_t kChat = 1200000000000000077ull;
  fs::path app_, uv_archive_;
  std::optional<install::testing::DownloadServer> server_;
};

TEST_F(FirstRun, InstallsFromTheReleaseHostResumesAfterAWrongDigestAndRuns) {
  // Taken before the posted digest is overwritten, because the error text must name the digest
  // that was really received.
  const std::string good = *install::sha256_file(uv_archive_);
  // 64 digits are well formed, so the comparison fails here and not the reading of the checksum
  // file.
  engine::testing::write_text(uv_archive_.string() + ".sha256",
                              std::string(64, 'b') + "  uv-x86_64-unknown-linux-gnu.tar.gz\n");
  {
    // This bridge lives in its own block, so the first application is gone before the second one
    // starts on the same folder.
    auto bridge = start_app();
    ASSERT_EQ(bridge->call("folder_choose", {{"path", data.string()}})["ok"], true);
    Json before = bridge->call("install_status")["value"];
    // The system's chromium counts as the bot browser from the start.
    EXPECT_EQ(states(before), "ppppppdp") << before.dump();
    ASSERT_EQ(bridge->call("install_start")["ok"], true);
    Json s = installed(*bridge);
    // Only the first step failed, and the steps after it were not tried.
    EXPECT_EQ(states(s), "fpppppdp") << s.dump();
    EXPECT_EQ(s["steps"][0]["note"],
              "받은 uv-x86_64-unknown-linux-gnu.tar.gz의 체크섬이 게시된 값과 다릅니다 (받은 값 " +
                  good + ", 게시된 값 " + std::string(64, 'b') + ")");
    EXPECT_FALSE(fs::exists(data / "runtime" / "uv"));
    // The refused archive is deleted too, so the next attempt has to fetch it again.
    EXPECT_FALSE(fs::exists(data / "cache/downloads/uv-x86_64-unknown-linux-gnu.tar.gz"));
    EXPECT_EQ(bridge->terminate(60000ms), std::optional<int>(0));
  }
  // Posts the right digest again; the archive itself was never changed.
  post_digest(uv_archive_);
  // The failure does not outlast the program: after the restart the first step reads "p" again,
  // not "f".
  auto bridge = start_app();
  // The restarted application finds the folder and resumes with uv.
  EXPECT_EQ(states(bridge->call("install_status")["value"]), "ppppppdp");
  ASSERT_EQ(bridge->call("install_start")["ok"], true);
  Json s = installed(*bridge);
  ASSERT_EQ(states(s), "dddddddd") << s.dump();
  EXPECT_TRUE(fs::exists(data / "runtime/uv/uv"));
  EXPECT_TRUE(fs::exists(data / "runtime/venvs/worker/bin/python"));
  EXPECT_TRUE(fs::exists(install::orvane_cmd_path(data)));
  const Json written = Json::parse(engine::testing::read_text(core::settings_path(data)));
  // SetUp removed the voiceWorker settings, so what is read here was written by the install. The
  // Python is that of the new environment, and the folder is the one beside the program.
  EXPECT_EQ(written["voiceWorker"]["python"], (data / "runtime/venvs/worker/bin/python").string());
  EXPECT_EQ(written["voiceWorker"]["cwd"], (app_ / "python-src").string());
  engine_install.set_control(Json::object());

  ASSERT_EQ(bridge->call("service_start")["ok"], true);
  Json d;
  ASSERT_TRUE(eventually(
      [&] {
        d = bridge->call("dashboard")["value"];
        return d.value("state", "") != "starting" && !d["captions"].empty();
      },
      60000ms))
      << d.dump();
  EXPECT_EQ(d["state"], "running");
  EXPECT_EQ(d["worker"]["connected"], true);
  EXPECT_EQ(d["captions"][0]["text"], "할비크 오늘 날씨 알려 줘");
  // The worker was started from the installed environment, in the source
  // folder, with the runtime's environment.
  const auto starts = fake_worker.records_of("start");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0]["cwd"], (app_ / "python-src").string());
  // One variable is enough to show that the runtime's environment reached the worker.
  EXPECT_EQ(starts[0]["env"].value("UV_CACHE_DIR", ""), (data / "cache/uv").string());

  // A chat question is answered in its channel.
  discord.dispatch("MESSAGE_CREATE",
                   {{"id", "1300000000000000077"},
                    {"channel_id", std::to_string(kChat)},
                    {"guild_id", std::to_string(kRunGuild)},
                    {"author", {{"id", std::to_string(kRunSpeaker)}, {"username", "hana"}}},
                    {"content", "할비크 오늘 뭐 할까"},
                    {"timestamp", "2025-03-07T07:26:40.000000+00:00"}});
  const std::string posts = "/channels/" + std::to_string(kChat) + "/messages";
  Json answer;
  ASSERT_TRUE(eventually(
      [&] {
        // Goes through all recorded requests at each poll. A body that does not parse leaves a
        // discarded value, which is no object, so the wait goes on.
        for (const auto& r : discord.requests()) {
          if (r.method == "POST" && r.path == posts) answer = Json::parse(r.body, nullptr, false);
        }
        return answer.is_object();
      },
      30000ms));
  EXPECT_EQ(answer["content"], "오늘은 산책이 좋겠어요");
  // The answer must refer to the question by its message id, not merely land in the same channel.
  EXPECT_EQ(answer["message_reference"]["message_id"], "1300000000000000077");
  EXPECT_EQ(bridge->call("service_stop")["ok"], true);
  EXPECT_EQ(bridge->terminate(60000ms), std::optional<int>(0));
}

// A voice worker that cannot be started: the dashboard's worker card says
// why, with the system's reason, instead of a worker that merely is not
// connected.
TEST_F(BridgeRun, AWorkerThatCannotStartShowsWhyOnTheDashboard) {
  const std::string missing = (tmp / "no-such-python").string();
  // Must be changed before write_settings, since the bridge reads the file and not this object.
  settings["voiceWorker"]["python"] = missing;
  write_settings();
  Bridge bridge({"--location", location().string(), "--discord-api", discord.rest_url(),
                 "--discord-gateway", discord.gateway_url()});
  ASSERT_TRUE(bridge.ready());
  ASSERT_EQ(bridge.call("folder_choose", {{"path", data.string()}})["ok"], true);
  ASSERT_EQ(bridge.call("service_start")["ok"], true);
  Json d;
  ASSERT_TRUE(eventually(
      [&] {
        d = bridge.call("dashboard")["value"];
        // The problem is no string until the start has failed, so the type alone tells when to
        // stop waiting.
        return d["worker"]["problem"].is_string();
      },
      60000ms))
      << d.dump();
  const std::string problem = d["worker"]["problem"];
  const std::string prefix = "음성 워커를 시작하지 못했습니다 (" + missing + "): ";
  EXPECT_EQ(problem.rfind(prefix, 0), 0u) << problem;
  // The rest after the prefix must be exactly the system's text for a file that does not exist.
  EXPECT_EQ(problem.substr(prefix.size()), std::strerror(ENOENT)) << problem;
  EXPECT_EQ(d["worker"]["connected"], false);
  // The run itself was up without its worker, so it still stops in the usual way.
  EXPECT_EQ(bridge.call("service_stop")["ok"], true);
  EXPECT_EQ(bridge.terminate(60000ms), std::optional<int>(0));
}

// Every log line of the data folder's log files that contains `part`.
std::vector<std::string> log_lines_with(const fs::path& data, const std::string& part) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code a missing log folder gives an empty result and no exception, which lets
  // callers poll before the first log is written.
  for (const auto& e : fs::directory_iterator(data / "logs", ec)) {
    std::istringstream in(engine::testing::read_text(e.path()));
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
  }
  return out;
}

TEST_F(BridgeRun, AnEngineKilledDuringTheRunShowsFailedAndARestartLaunchesItAgain) {
  write_settings();
  Bridge bridge({"--location", location().string(), "--discord-api", discord.rest_url(),
                 "--discord-gateway", discord.gateway_url()});
  ASSERT_TRUE(bridge.ready());
  ASSERT_EQ(bridge.call("folder_choose", {{"path", data.string()}})["ok"], true);
  ASSERT_EQ(bridge.call("service_start")["ok"], true);
  Json d;
  // Waits for the run, the engine and the worker together. The worker must be connected before the
  // kill, or it could not be told of the failure.
  ASSERT_TRUE(eventually(
      [&] {
        d = bridge.call("dashboard")["value"];
        return d.value("state", "") == "running" && d["llm"]["state"] == "ready" &&
               d["worker"]["connected"] == true;
      },
      60000ms))
      << d.dump();
  // Kept for the comparison after the restart.
  const std::vector<int> servers = engine_servers();
  ASSERT_EQ(servers.size(), 1u);

  ::kill(servers[0], SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        d = bridge.call("dashboard")["value"];
        return d["llm"]["state"] == "failed";
      },
      10000ms))
      << d.dump();
  EXPECT_EQ(d["llm"]["note"], "대화 모델이 예기치 않게 종료되었습니다");
  // Losing the engine does not end the run: only the model's card shows the failure.
  EXPECT_EQ(d["state"], "running");
  // The log line may reach the file later than the dashboard shows the failure, so it is polled
  // for as well.
  EXPECT_TRUE(eventually(
      [&] { return !log_lines_with(data, "the engine server ended by itself").empty(); }, 10000ms));
  // Read once more because the wait above keeps only whether there were lines, not the lines.
  const auto lines = log_lines_with(data, "the engine server ended by itself");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  // The worker hears of it as of any other change of the engine.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& r : fake_worker.records_of("text")) {
          // Each record carries the message as JSON text. The object check must come before
          // value(), which throws on other types.
          const Json m = Json::parse(r.value("data", ""), nullptr, false);
          if (m.is_object() && m.value("type", "") == "llm" && m.value("state", "") == "failed") {
            return true;
          }
        }
        return false;
      },
      10000ms));

  // A restart launches the engine again.
  ASSERT_EQ(bridge.call("service_restart")["ok"], true);
  ASSERT_TRUE(eventually(
      [&] {
        d = bridge.call("dashboard")["value"];
        return d.value("state", "") == "running" && d["llm"]["state"] == "ready";
      },
      60000ms))
      << d.dump();
  const std::vector<int> again = engine_servers();
  ASSERT_EQ(again.size(), 1u);
  // A different process id proves a new launch, and the size check above proves that only one
  // engine server is running.
  EXPECT_NE(again[0], servers[0]);
  // This ends the bridge while the run is still up, so the bridge has to stop the worker and the
  // new engine by itself.
  EXPECT_EQ(bridge.terminate(60000ms), std::optional<int>(0));
  expect_nothing_left("after the bridge ended");
}

}  // namespace
}  // namespace halvik::integration
