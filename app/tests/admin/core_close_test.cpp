// The core's close(): the install tasks of every data folder it has had end
// and are awaited, and no installer is made afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "base/block_on.hpp"
#include "command_fixture.hpp"
#include "install/installer.hpp"

namespace halvik::admin::test {
namespace {

namespace asio = boost::asio;

// How many runs of the step began and how many ended by their cancel.
struct Runs {
  std::atomic<int> begun{0};
  std::atomic<int> cancelled{0};
};

// A step that works until it is cancelled.
class EndlessStep : public install::Component {
 public:
  explicit EndlessStep(std::shared_ptr<Runs> runs) : runs_(std::move(runs)) {}
  std::string id() const override { return "endless"; }
  std::string label() const override { return "endless"; }
  std::string size_hint() const override { return ""; }
  std::string fingerprint(const std::filesystem::path&,
                          const std::filesystem::path&) const override {
    return "1";
  }
  asio::awaitable<Result<void>> install(install::StepContext context) const override {
    const std::shared_ptr<Runs> runs = runs_;
    ++runs->begun;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!context.cancel->load()) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::use_awaitable);
    }
    ++runs->cancelled;
    co_return Error(std::string("cancelled"));
  }

 private:
  std::shared_ptr<Runs> runs_;
};

class CoreCloseTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    thread_ = std::thread([this] { io_.run(); });
  }
  void add_dependencies(AdminDependencies& deps) override {
    auto runs = runs_;
    deps.install_components = [runs] {
      return std::vector<std::shared_ptr<const install::Component>>{
          std::make_shared<EndlessStep>(runs)};
    };
  }
  void TearDown() override {
    // What the core did not end would keep the context running: it stops.
    guard_.reset();
    io_.stop();
    thread_.join();
    // The core, and the installers that keep the executors of the commands
    // that made them, go before the context those executors belong to.
    api_.reset();
    CommandFixture::TearDown();
  }
  // A command run on the long-lived context, where its tasks go on.
  Result<Json> call(std::string command) {
    AdminApi* api = api_.get();
    return base::block_on(io_.get_executor(), [api, command] {
      Json args = Json::object();
      return api->call(command, std::move(args));
    });
  }
  bool begun(int n) {
    for (int i = 0; i < 2000 && runs_->begun.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return runs_->begun.load() >= n;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
};

TEST_F(CoreCloseTest, EndsTheInstallsOfEveryFolderItHadAndMakesNoMoreInstallers) {
  ASSERT_TRUE(call("install_start"));
  ASSERT_TRUE(begun(1));
  // The folder's handles are forgotten while the install runs; the next
  // start makes a new installer beside the one still running.
  api_->forget_folder_handles();
  ASSERT_TRUE(call("install_start"));
  ASSERT_TRUE(begun(2));

  AdminApi* api = api_.get();
  base::block_on(io_.get_executor(), [api] { return api->close(); });
  EXPECT_EQ(runs_->cancelled.load(), 2);
  auto status = call("install_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE((*status)["running"].get<bool>());
  EXPECT_FALSE(call("install_start"));

  api_->forget_folder_handles();
  EXPECT_EQ(call("install_status").error(), "the application is closing");
  EXPECT_EQ(call("update_status").error(), "the application is closing");
}

}  // namespace
}  // namespace halvik::admin::test
