#include "admin/application.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "admin/window_app.hpp"
#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "core/data_dir.hpp"
#include "platform/single_instance.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the fake host saw, kept apart from the host so that it can be read
// after the host has gone.
struct HostLog {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> posted;
  bool destroying = false;
  size_t posts_while_destroying = 0;
  // What a copy started while the host was being destroyed got.
  std::optional<Result<bool>> late_copy_was_first;

  void add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
};

class FakeHost : public platform::WindowHost {
 public:
  FakeHost(std::shared_ptr<HostLog> log, fs::path socket) : log_(std::move(log)), socket_(socket) {}
  // A later copy starts exactly while the first one's host goes.
  ~FakeHost() override {
    {
      std::lock_guard lock(log_->mu);
      log_->destroying = true;
      log_->changed.notify_all();
    }
    auto late = platform::SingleInstance::acquire(socket_, {"halvik", "late"}, "/");
    Result<bool> first =
        late ? Result<bool>(!late->handed_over) : Result<bool>(Error(late.error()));
    std::unique_lock lock(log_->mu);
    // A copy handed over to a listener that is (wrongly) still running makes
    // it post to this host: wait for that post, so that the count shows it.
    // A copy that became the first reached no listener: nothing will post.
    if (late && late->handed_over) {
      log_->changed.wait_for(lock, 10s, [&] { return log_->posts_while_destroying > 0; });
    }
    log_->late_copy_was_first.emplace(std::move(first));
  }

  Result<void> create_window(const platform::WindowSpec& spec) override {
    log_->add("create_window " + spec.label);
    return Ok();
  }
  Result<void> create_tray(const platform::TraySpec&) override { return Ok(); }
  bool has_window(const std::string& label) const override { return label == "main"; }
  void unminimize(const std::string& l) override { log_->add("unminimize " + l); }
  void show(const std::string& l) override { log_->add("show " + l); }
  void focus(const std::string& l) override { log_->add("focus " + l); }
  void hide(const std::string& l) override { log_->add("hide " + l); }
  void emit(const std::string&, const std::string&) override {}
  void request_exit(int) override {}
  void post(std::function<void()> fn) override {
    std::lock_guard lock(log_->mu);
    if (log_->destroying) ++log_->posts_while_destroying;
    log_->posted.push_back(std::move(fn));
    log_->changed.notify_all();
  }
  int run() override { return 7; }

 private:
  std::shared_ptr<HostLog> log_;
  fs::path socket_;
};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", (tmp_ / "appdata").c_str(), 1);
    ::unsetenv("HALVIK_DATA_DIR");
  }
  void TearDown() override { ::unsetenv("APPDATA"); }

  // Builds every part in the declared order, over a fake window host.
  void build(Application& app) {
    app.start_logger(tmp_ / "appdata" / "location.json");
    app.start_runtime(2);
    fs::create_directories(tmp_ / "temp");
    app.start_core(tmp_ / "temp");
    auto first = app.claim_instance(socket_, {"halvik"}, "/");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    auto opened = app.open_window_host(
        [this](
            platform::WindowHostOptions options) -> Result<std::unique_ptr<platform::WindowHost>> {
          EXPECT_TRUE(options.handlers.setup);
          EXPECT_FALSE(options.content_security_policy.empty());
          return std::unique_ptr<platform::WindowHost>(std::make_unique<FakeHost>(log_, socket_));
        },
        {});
    ASSERT_TRUE(opened) << opened.error();
    app.listen_for_later_copies();
  }

  testing::TempDir tmp_;
  fs::path socket_ = tmp_ / "app.sock";
  std::shared_ptr<HostLog> log_ = std::make_shared<HostLog>();
};

TEST_F(ApplicationTest, LaterCopyWhileRunningShowsTheWindow) {
  {
    Application app;
    build(app);
    ASSERT_TRUE(app.window_app()->setup_window_and_tray(tmp_ / "webview"));
    EXPECT_TRUE(app.runtime()->running());

    auto later = platform::SingleInstance::acquire(socket_, {"halvik", "again"}, "/");
    ASSERT_TRUE(later) << later.error();
    EXPECT_TRUE(later->handed_over);
    // The listener posts to the window's loop, which shows the window.
    std::function<void()> fn;
    {
      std::unique_lock lock(log_->mu);
      ASSERT_TRUE(log_->changed.wait_for(lock, 10s, [&] { return !log_->posted.empty(); }));
      fn = std::move(log_->posted.front());
    }
    fn();
    EXPECT_EQ(app.run(), 7);
  }
  std::lock_guard lock(log_->mu);
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"create_window main", "unminimize main",
                                                   "show main", "focus main"}));
}

TEST_F(ApplicationTest, LaterCopyWhileTheHostGoesStartsAsTheFirstAndReachesNoHost) {
  // The listener has ended before the window host goes: a copy started in
  // that moment finds no running copy (it becomes the first one itself)
  // instead of posting to a host that is being destroyed.
  {
    Application app;
    build(app);
    EXPECT_EQ(app.run(), 7);
  }
  std::lock_guard lock(log_->mu);
  ASSERT_TRUE(log_->late_copy_was_first);
  ASSERT_TRUE(*log_->late_copy_was_first) << log_->late_copy_was_first->error();
  EXPECT_TRUE(**log_->late_copy_was_first);
  EXPECT_EQ(log_->posts_while_destroying, 0u);
}

TEST_F(ApplicationTest, TheCoresTasksEndBeforeTheWindowHostGoes) {
  // An admin command still running when the loop has ended answers the page
  // through the host: it must be done (or ended) before the host goes.
  {
    Application app;
    build(app);
    auto log = log_;
    app.window_app()->set_command_runner(
        [log](std::string, base::Json) -> boost::asio::awaitable<Result<base::Json>> {
          // Blocking work cannot be cancelled: the command ends when it
          // returns, which is when the host begins to go or after a while.
          auto step = [log] {
            std::unique_lock lock(log->mu);
            log->changed.wait_for(lock, 300ms, [&] { return log->destroying; });
          };
          co_await base::run_blocking(std::move(step));
          co_return base::Json{{"ok", true}};
        });
    platform::WindowHost* host = app.window_host();
    app.window_app()->admin_command("admin", R"({"command":"x","args":{}})",
                                    [host](Result<std::string>) { host->post([] {}); });
    EXPECT_EQ(app.run(), 7);
  }
  std::lock_guard lock(log_->mu);
  EXPECT_EQ(log_->posted.size(), 1u);  // the answer reached the host
  EXPECT_EQ(log_->posts_while_destroying, 0u);
}

TEST_F(ApplicationTest, TearsDownWhatWasBuiltWhenTheStartEndsEarly) {
  // A hand-over ends the start after the claim: what was built goes, in
  // order, and the copy that runs is untouched.
  auto running = platform::SingleInstance::acquire(socket_, {"halvik"}, "/");
  ASSERT_TRUE(running && running->primary);
  std::atomic<int> handed = 0;
  running->primary->listen([&handed](platform::SecondInstance) { ++handed; });
  {
    Application app;
    app.start_logger(tmp_ / "appdata" / "location.json");
    app.start_runtime(2);
    app.start_core(tmp_ / "temp");
    auto first = app.claim_instance(socket_, {"halvik", "second"}, "/");
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(*first);
  }
  for (int i = 0; i < 3000 && handed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handed, 1);
  // An application that built nothing goes quietly too.
  { Application nothing; }
}

// Without a data folder the web view works in a temporary folder claimed
// for this run; one whose claim fails (here: held by someone else) is never
// used, a fresh private one takes its place.
TEST_F(ApplicationTest, AWebviewFolderThatCannotBeClaimedIsNotUsed) {
  Application app;
  app.start_logger(tmp_ / "appdata" / "location.json");
  app.start_runtime(2);
  fs::create_directories(tmp_ / "temp");
  app.start_core(tmp_ / "temp");
  const fs::path usual = app.webview_dir();
  ASSERT_EQ(usual.parent_path(), tmp_ / "temp");
  Result<platform::FileLock> theirs = core::claim_webview_dir(usual);
  ASSERT_TRUE(theirs) << theirs.error();

  auto first = app.claim_instance(socket_, {"halvik"}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_NE(app.webview_dir(), usual);
  EXPECT_EQ(app.webview_dir().parent_path(), tmp_ / "temp");
  EXPECT_TRUE(app.webview_dir().filename().native().starts_with(usual.filename().native() + "-"));
  struct stat st {};
  ASSERT_EQ(::lstat(app.webview_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // This run holds its own folder: another copy's clean-up leaves it.
  core::remove_stale_webview_dirs(tmp_ / "temp");
  EXPECT_TRUE(fs::is_directory(app.webview_dir()));
}

}  // namespace
}  // namespace halvik::admin
