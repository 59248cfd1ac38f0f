/*
 * Drives the window app against a fake host that writes down what it is asked, so that quitting,
 * closing, the tray and admin commands can be checked as lists of calls, events and exit codes.
 * Work the app starts is queued on the fixture's io_context and usually runs only when a test
 * drains it, which lets a test look at the state before and after the stop. An app has to be
 * closed and drained before it is destroyed. The last tests check the content security policy, the
 * icon and the embedded page files.
 */
#include "admin/window_app.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>

#include "admin/admin_api.hpp"
#include "base/embedded_file.hpp"
#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "testing/temp_dir.hpp"

// Declared at global scope on purpose: inside namespace halvik these would name different
// functions.
const halvik::EmbeddedFile* halvik_ui_files();
unsigned long halvik_ui_count();

namespace halvik::admin {
namespace {

using base::Json;

// Records what the window app asks of the framework.
class FakeHost : public platform::WindowHost {
 public:
  // One text per call with its arguments, so a test compares a whole sequence, order included, in
  // one step.
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<int> exits;
  bool tray_fails = false;
  bool window = false;

  Result<void> create_window(const platform::WindowSpec& spec) override {
    calls.push_back("create_window " + spec.label + " " + spec.title + " " +
                    std::to_string(spec.width) + "x" + std::to_string(spec.height) + " min " +
                    std::to_string(spec.min_width) + "x" + std::to_string(spec.min_height));
    window = true;
    return Ok();
  }
  Result<void> create_tray(const platform::TraySpec& spec) override {
    std::string items;
    for (auto& i : spec.menu) items += " " + i.id + "=" + i.text;
    calls.push_back("create_tray " + spec.tooltip + items);
    // The call is recorded before it fails, so an attempt at a tray shows in the list either way.
    if (tray_fails) return Error("no session bus");
    return Ok();
  }
  // False until create_window has run, which is how a test gets an app without a window.
  bool has_window(const std::string& label) const override { return window && label == "main"; }
  void unminimize(const std::string& l) override { calls.push_back("unminimize " + l); }
  void show(const std::string& l) override { calls.push_back("show " + l); }
  void focus(const std::string& l) override { calls.push_back("focus " + l); }
  void hide(const std::string& l) override { calls.push_back("hide " + l); }
  void emit(const std::string& e, const std::string& payload) override {
    events.emplace_back(e, payload);
  }
  // Only notes the code; the test goes on and can check that an exit came once, or not yet.
  void request_exit(int code) override { exits.push_back(code); }
  // Runs the function at once on the caller's thread, so whatever the app posts has taken effect
  // when post returns.
  void post(std::function<void()> fn) override { fn(); }
  int run() override { return 0; }
};

class WindowAppTest : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again by hand, so it first clears what the last case left
  // and closes its app. The environment points into the temporary folder, and HALVIK_DATA_DIR is
  // removed so that a value from the outside cannot reach the code under test. tray_fails is not
  // reset here; setup() sets it each time.
  void SetUp() override {
    ::setenv("APPDATA", (tmp_ / "appdata").c_str(), 1);
    ::unsetenv("HALVIK_DATA_DIR");
    host_.calls.clear();
    host_.events.clear();
    host_.exits.clear();
    host_.window = false;
    stops_ = 0;
    stop_error_.reset();
    close_app();
    logger_ = core::new_logger(std::nullopt);
    core_ = new_admin_api(tmp_ / "appdata" / "location.json", logger_);
    app_ = std::make_unique<WindowApp>(core_, io_.get_executor());
    app_->attach(&host_);
    // The fixture's counters outlive the app, whose tasks end in close_app.
    app_->set_stop_routine(
        [stops = &stops_, error = &stop_error_]() -> boost::asio::awaitable<Result<void>> {
          ++*stops;
          // The error is looked up when the stop runs, so a test may set it long after SetUp.
          if (*error) co_return Error(**error);
          co_return Ok();
        });
  }
  void TearDown() override {
    close_app();
    ::unsetenv("APPDATA");
  }

  // Ends what the app started (its tasks belong to it) before it goes.
  void close_app() {
    // There is no app at the first SetUp, and nothing to close.
    if (!app_) return;
    bool closed = false;
    // The handler gets the exception close() ended with, if there was one. The flag therefore
    // stays false both when close() threw and when it never finished.
    boost::asio::co_spawn(io_, app_->close(), [&closed](std::exception_ptr e) { closed = !e; });
    drain();
    EXPECT_TRUE(closed);
    app_.reset();
  }

  // Clears the recorded calls at the end, so a test sees only what came after the setup. Without a
  // tray the host reports an error, and the setup must succeed all the same.
  void setup(bool tray = true) {
    host_.tray_fails = !tray;
    ASSERT_TRUE(app_->setup_window_and_tray(tmp_ / "webview"));
    host_.calls.clear();
  }

  void drain() {
    // Once run() has returned for lack of work the context counts as stopped, and without
    // restart() the next run() would return at once and leave the queued tasks undone.
    io_.restart();
    io_.run();
  }

  void choose_folder_with_close_button(const char* value) {
    auto data = tmp_ / "data";
    core_->set_chosen_folder(data);
    std::filesystem::create_directories(data / "config");
    // The stream is a temporary that closes at the end of the statement, so the whole file is on
    // disk before the app reads it. For "tray" it holds {"app":{"closeButton":"tray"}}.
    std::ofstream(core::settings_path(data))
        << std::string(R"({"app":{"closeButton":")") + value + "\"}}";
  }

  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    logger_->inspect([&](const core::Logger::View& view) {
      for (const auto& e : view.ring) out.push_back(e.text);
    });
    return out;
  }

  // Members go in reverse order, so host_ and the stop counters would be gone before app_, which
  // points to them. TearDown prevents that by ending the app first.
  testing::TempDir tmp_;
  boost::asio::io_context io_;
  std::shared_ptr<core::Logger> logger_;
  std::shared_ptr<AdminApi> core_;
  std::unique_ptr<WindowApp> app_;
  FakeHost host_;
  int stops_ = 0;
  std::optional<std::string> stop_error_;
};

TEST_F(WindowAppTest, SetupBuildsTheWindowAndTheTray) {
  // Called directly, because setup() would clear the very calls this test compares.
  ASSERT_TRUE(app_->setup_window_and_tray(tmp_ / "webview"));
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"create_window main Halvik 관리 1200x820 min 900x600",
                                      "create_tray Halvik open=열기 quit=완전 종료"}));
}

TEST_F(WindowAppTest, QuitShowsTheWindowEmitsClosingAndExitsAfterTheStop) {
  setup();
  app_->on_tray_menu("quit");
  // The state, the window calls and the event are there before anything is drained: quit() does
  // them itself and leaves only the stop to a task.
  EXPECT_EQ(app_->quit_state(), kQuitting);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  ASSERT_EQ(host_.events.size(), 1u);
  EXPECT_EQ(host_.events[0], (std::pair<std::string, std::string>{"closing", "null"}));
  EXPECT_TRUE(host_.exits.empty());  // not before the stop ran
  drain();
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(host_.exits, std::vector<int>{0});
}

TEST_F(WindowAppTest, SecondQuitWhileStoppingDoesNothing) {
  setup();
  app_->quit();
  app_->quit();
  // One closing event, not two: the second call finds the app already quitting.
  EXPECT_EQ(host_.events.size(), 1u);
  drain();
  EXPECT_EQ(stops_, 1);
  // Closing while quitting keeps the window and starts nothing.
  EXPECT_TRUE(app_->on_close_requested("main"));
  EXPECT_EQ(stops_, 1);
}

TEST_F(WindowAppTest, FailedStopReportsAndTheNextQuitOrCloseEndsAtOnce) {
  setup();
  stop_error_ = "서비스가 아직 멈추지 않았습니다";
  app_->quit();
  drain();
  EXPECT_EQ(app_->quit_state(), kStopFailed);
  // A failed stop must not end the program, or nobody would see the message.
  EXPECT_TRUE(host_.exits.empty());
  ASSERT_EQ(host_.events.size(), 2u);
  EXPECT_EQ(host_.events[1].first, "close-failed");
  // The payload is JSON text, so the message arrives with its quotes.
  EXPECT_EQ(host_.events[1].second, "\"서비스가 아직 멈추지 않았습니다\"");

  // The close button now lets the window close.
  EXPECT_FALSE(app_->on_close_requested("main"));
  // And quit exits at once without another stop.
  app_->quit();
  // The earlier failure is enough: this exit comes before any task runs, and the stop count below
  // stays at 1.
  EXPECT_EQ(host_.exits, std::vector<int>{0});
  drain();
  EXPECT_EQ(stops_, 1);
  auto logs = log_texts();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "window closed again: quitting although the stop was not confirmed"),
            logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "quitting again: quitting although the stop was not confirmed"),
            logs.end());
}

TEST_F(WindowAppTest, CloseButtonHidesToTheTrayOrQuits) {
  struct Case {
    const char* close_button;  // nullptr: no data folder
    bool tray_available;
    bool hides;
  };
  const Case cases[] = {
      {"tray", true, true},
      {"quit", true, false},
      {nullptr, true, false},
      // Hiding without a tray icon would leave nothing to bring it back.
      {"tray", false, false},
  };
  for (const auto& c : cases) {
    // Gives the case a new app, core and log and an empty host, so nothing from the previous case
    // can satisfy its checks.
    SetUp();
    setup(c.tray_available);
    if (c.close_button) choose_folder_with_close_button(c.close_button);
    // True means the app keeps the window from closing. That holds for both outcomes, since it is
    // either hidden or needed to show the quitting.
    EXPECT_TRUE(app_->on_close_requested("main"));
    if (c.hides) {
      EXPECT_EQ(host_.calls, std::vector<std::string>{"hide main"});
      EXPECT_EQ(app_->quit_state(), kIdle);
      auto logs = log_texts();
      EXPECT_NE(std::find(logs.begin(), logs.end(), "window hidden to the tray"), logs.end());
      // "열기" brings it back, unminimized and focused.
      host_.calls.clear();
      app_->on_tray_menu("open");
      EXPECT_EQ(host_.calls,
                (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
    } else {
      EXPECT_EQ(app_->quit_state(), kQuitting);
    }
  }
}

TEST_F(WindowAppTest, UnreadableSettingsMeanQuit) {
  setup();
  choose_folder_with_close_button("tray");
  // Replaces a valid file that asked for the tray. Only the broken JSON can therefore be what
  // turns hiding into quitting.
  std::ofstream(core::settings_path(tmp_ / "data")) << "{broken";
  EXPECT_TRUE(app_->on_close_requested("main"));
  EXPECT_EQ(app_->quit_state(), kQuitting);
}

TEST_F(WindowAppTest, SecondInstanceAndTrayClickShowTheWindow) {
  setup();
  app_->on_second_instance();
  app_->on_tray_click();
  app_->on_tray_menu("other");
  // Two requests with three calls each make six; the unknown menu item adds none.
  EXPECT_EQ(host_.calls.size(), 6u);
  EXPECT_EQ(app_->quit_state(), kIdle);
}

TEST_F(WindowAppTest, ShowWithoutWindowDoesNothing) {
  // setup() was not called, so the host has no window to show.
  app_->show_main_window();
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(WindowAppTest, LoopEndWhileIdleRunsTheStopOtherwiseNot) {
  // The stop runs on another thread while the loop's thread blocks.
  std::thread runner([this] {
    // Keeps run_for from returning while nothing is queued yet. The five seconds bound the wait
    // should the stop never finish.
    auto guard = boost::asio::make_work_guard(io_);
    io_.run_for(std::chrono::seconds(5));
  });
  app_->on_exit_requested();
  EXPECT_EQ(stops_, 1);
  // The guard would otherwise hold the runner until its time is up. The thread must be joined
  // before drain() is used again, because restart() may not be called while another run is still
  // active.
  io_.stop();
  runner.join();

  setup();
  app_->quit();
  app_->on_exit_requested();  // quitting: the quit task does the stop
  drain();
  // One stop came from the idle loop end and one from quit(); the loop end during quitting added
  // none.
  EXPECT_EQ(stops_, 2);
}

TEST_F(WindowAppTest, AdminCommandRepliesAndHonoursExit) {
  struct Case {
    Json value;
    bool exits;
  };
  const Case cases[] = {
      {Json{{"exit", true}}, true}, {Json{{"exit", false}}, false}, {Json{{"exit", "true"}}, false},
      {Json{{"exit", 1}}, false},   {Json::array({1, 2}), false},   {Json{{"ok", true}}, false},
  };
  for (const auto& c : cases) {
    SetUp();
    // Stands in for the core and returns the case's value whatever the command, so only the
    // handling of the reply is tested.
    app_->set_command_runner(
        [v = c.value](std::string, Json) -> boost::asio::awaitable<Result<Json>> { co_return v; });
    std::optional<Result<std::string>> reply;
    app_->admin_command("admin", R"({"command":"x","args":{}})",
                        [&](Result<std::string> r) { reply.emplace(std::move(r)); });
    drain();
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(reply->value(), base::write_json(c.value));
    // Only a JSON true under exit ends the program. The text "true", the number 1 and a reply that
    // is an array are passed on like other values.
    EXPECT_EQ(host_.exits.size(), c.exits ? 1u : 0u) << c.value.dump();
    EXPECT_EQ(app_->quit_state(), c.exits ? kQuitting : kIdle);
    // An exit asked for by a reply goes straight to the host, without the stop routine that quit()
    // runs.
    EXPECT_EQ(stops_, 0);
  }
}

TEST_F(WindowAppTest, AdminCommandRoundTripsThroughTheCore) {
  std::optional<Result<std::string>> reply;
  // No command runner is set here, so the request reaches the real core.
  app_->admin_command("admin", R"({"command":"app_status","args":{}})",
                      [&](Result<std::string> r) { reply.emplace(std::move(r)); });
  drain();
  ASSERT_TRUE(reply && *reply);
  auto value = base::parse_json(reply->value());
  ASSERT_TRUE(value);
  // This text has to be raised together with the program's version.
  EXPECT_EQ((*value)["version"], "0.1.21");

  // Errors of the core come back unchanged.
  reply.reset();
  app_->admin_command("admin", R"({"command":"nope","args":{}})",
                      [&](Result<std::string> r) { reply.emplace(std::move(r)); });
  drain();
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error(), "알 수 없는 명령: nope");
}

// The page offers the tray (its hint, the close-button choice) only where
// this window shows one: app_status says whether it does.
TEST_F(WindowAppTest, AppStatusSaysWhetherTheWindowHasATray) {
  for (bool tray : {true, false}) {
    SCOPED_TRACE(tray);
    setup(tray);
    std::optional<Result<std::string>> reply;
    app_->admin_command("admin", R"({"command":"app_status","args":{}})",
                        [&](Result<std::string> r) { reply.emplace(std::move(r)); });
    drain();
    ASSERT_TRUE(reply && *reply);
    auto value = base::parse_json(reply->value());
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["tray"], tray);
    // Only the app is replaced while the core stays, so the second round also shows that the
    // answer follows the new app and is not left over from the first.
    close_app();
    app_ = std::make_unique<WindowApp>(core_, io_.get_executor());
    app_->attach(&host_);
  }
}

TEST_F(WindowAppTest, MalformedInvocationsAreRefused) {
  // In turn: no command, a command that is not text, no args, an array in place of the object, and
  // text that is not JSON.
  const char* bad[] = {R"({"args":{}})", R"({"command":5,"args":{}})", R"({"command":"x"})", "[]",
                       "not json"};
  for (const char* args : bad) {
    std::optional<Result<std::string>> reply;
    app_->admin_command("admin", args, [&](Result<std::string> r) { reply.emplace(std::move(r)); });
    // Nothing is drained before this check: a refusal has to arrive before admin_command returns.
    ASSERT_TRUE(reply && !*reply) << args;
  }
  std::optional<Result<std::string>> reply;
  // The arguments are valid here, so the refusal is due to the name "other" alone.
  app_->admin_command("other", R"({"command":"app_status","args":{}})",
                      [&](Result<std::string> r) { reply.emplace(std::move(r)); });
  ASSERT_TRUE(reply && !*reply);
}

TEST(ContentSecurityPolicy, OnlyOwnOrigin) {
  auto csp = content_security_policy();
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_NE(csp.find("img-src 'self' data:"), std::string::npos);
  // No asterisk may appear anywhere, so no source can be opened to every host by a wildcard.
  EXPECT_EQ(csp.find("*"), std::string::npos);
}

TEST(AppIcon, EmbeddedPng) {
  auto png = app_icon_png();
  ASSERT_GT(png.size(), 8u);
  // A PNG starts with an eight-byte signature whose first byte is not a letter, so the readable
  // name sits at bytes 1 to 3.
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

}  // namespace
}  // namespace halvik::admin

// The page files are served from the root of the application's origin.
namespace halvik {
namespace {
TEST(EmbeddedUi, PageFilesAtTheRoot) {
  std::vector<std::string> paths;
  const EmbeddedFile* files = halvik_ui_files();
  for (unsigned long i = 0; i < halvik_ui_count(); ++i) paths.push_back(files[i].path);
  // The files are searched for by path, so their order and additional files do not matter, but
  // each path must start with the slash of the root.
  for (const char* want : {"/index.html", "/app.js", "/talk.js", "/style.css"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
  }
  EXPECT_EQ(mime_type_for("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("/index.html"), "text/html; charset=utf-8");
}
}  // namespace
}  // namespace halvik
