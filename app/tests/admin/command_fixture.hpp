/*
 * Builds an administration core over a temporary folder, so that a test can call commands by name
 * and read their JSON answers or error texts. SetUp makes the clock, the logger and the two fakes,
 * lets a derived fixture alter the dependencies, creates the core and then chooses the data folder
 * through the core's own command. Tests steer the fakes beforehand and read afterwards what was
 * recorded; a mutex in each fake guards those records.
 */
#pragma once

// A core with a chosen data folder, a fake clock in Seoul's zone and test
// doubles of the services controller and the chat-channel sync, for the
// tests of the administration commands.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "admin/admin_api.hpp"
#include "admin/channel_sync_port.hpp"
#include "admin/services_port.hpp"
#include "base/clock.hpp"
#include "base/time.hpp"
#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "core/secrets.hpp"
#include "testing/files.hpp"
#include "testing/run_sync.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::admin::test {

using base::Json;
using halvik::testing::read_text;
using halvik::testing::write_text;

// Starts and stops nothing: the run state is whatever the test last set, and the speeds asked for
// are kept in order.
class FakeServices : public ServicesControl {
 public:
  ServiceRunState run_state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::optional<double> started_at() const override {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // The speed is recorded even when the answer is false, so a test can tell a refused call from
  // one that was never made.
  bool set_tts_speed(double speed) override {
    std::lock_guard lock(mutex_);
    speeds_.push_back(speed);
    return state_ == ServiceRunState::kRunning;
  }
  Result<void> start_services() override { return Error("not started in these tests"); }
  boost::asio::awaitable<Result<void>> stop_services() override { co_return Ok(); }
  boost::asio::awaitable<Json> dashboard_status() override { co_return Json::object(); }
  boost::asio::awaitable<Result<void>> clear_failed_run() override { co_return Ok(); }
  std::optional<std::string> last_error() const override { return std::nullopt; }

  // Leaving out the start time clears an earlier one, so it has to be passed again with each state
  // that needs it.
  void set_state(ServiceRunState state, std::optional<double> started = std::nullopt) {
    std::lock_guard lock(mutex_);
    state_ = state;
    started_ = started;
  }
  std::vector<double> speeds() const {
    std::lock_guard lock(mutex_);
    return speeds_;
  }

 private:
  mutable std::mutex mutex_;
  ServiceRunState state_ = ServiceRunState::kStopped;
  std::optional<double> started_;
  std::vector<double> speeds_;
};

// Records every push and answers the states queued for it (applied with the
// entry's name when none is queued).
class FakeChannelSync : public ChannelSyncHandle {
 public:
  // new_in_list is true when the entry's id was not in the old list given with the same push.
  struct Push {
    core::ChatChannelEntry entry;
    bool new_in_list;
  };

  std::shared_ptr<ChannelApi> api() override { return api_; }
  std::map<uint64_t, SyncState> sync_status() override {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // Each entry uses up one queued state, in order. With one state queued and two entries pushed,
  // the first gets the queued state and the second gets SyncApplied with its own name. The body
  // never suspends, so the lock is not held across a wait.
  boost::asio::awaitable<std::vector<std::pair<uint64_t, SyncState>>> sync_channels(
      std::vector<core::ChatChannelEntry> entries,
      std::vector<core::ChatChannelEntry> old) override {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<uint64_t, SyncState>> out;
    for (auto& entry : entries) {
      bool new_in_list = true;
      // One match in the old list turns this false for good; an empty old list leaves it true.
      for (const auto& o : old) new_in_list = new_in_list && o.id != entry.id;
      SyncState state = SyncApplied{entry.name};
      if (!queued_.empty()) {
        state = queued_.front();
        queued_.pop_front();
      }
      states_[entry.id] = state;
      out.emplace_back(entry.id, state);
      // The entry is moved only here, after its id and name have been read for the state and the
      // answer.
      pushes_.push_back({std::move(entry), new_in_list});
    }
    co_return out;
  }

  void queue(SyncState state) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(state));
  }
  std::vector<Push> pushes() const {
    std::lock_guard lock(mutex_);
    return pushes_;
  }
  // Neither this nor api() takes the mutex, so set the api before running a command that may read
  // it.
  void set_api(std::shared_ptr<ChannelApi> api) { api_ = std::move(api); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ChannelApi> api_;
  std::deque<SyncState> queued_;
  std::map<uint64_t, SyncState> states_;
  std::vector<Push> pushes_;
};

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", (tmp_ / "appdata").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "appdata").c_str(), 1);
    ::unsetenv("HALVIK_DATA_DIR");
    // The zone is nine hours ahead of UTC, so the wall time set next is 03:34:56 UTC and still the
    // same date in both.
    ASSERT_TRUE(clock_.set_zone("Asia/Seoul"));
    // 2025-03-07 12:34:56 in Seoul.
    clock_.set_wall(base::from_unix_millis(1741318496000));
    logger_ = core::new_logger(std::nullopt, clock_);
    services_ = std::make_shared<FakeServices>();
    channel_sync_ = std::make_shared<FakeChannelSync>();
    AdminDependencies deps;
    // Both factories read the fixture's members when the core calls them, not when they are set up
    // here.
    deps.services = [this](const std::filesystem::path&) { return services_; };
    deps.channel_sync = [this](const std::filesystem::path& secrets,
                               const std::filesystem::path& settings, const std::string&) {
      // Only the paths of the latest call are kept, the secrets file first and the settings file
      // second.
      sync_paths_ = {secrets, settings};
      return channel_sync_;
    };
    // The hook runs after the fakes are in place, so an override can replace them, and before the
    // dependencies are moved into the core, after which changes would have no effect.
    add_dependencies(deps);
    api_ =
        new_admin_api(tmp_ / "appdata" / "HalvikBot" / "location.json", logger_, std::move(deps));
    // A failed choice ends SetUp here, with the command's own error text in the message.
    if (choose_folder_) {
      auto chosen = run("folder_choose", {{"path", data_.string()}});
      ASSERT_TRUE(chosen) << chosen.error();
    }
  }
  void TearDown() override {
    ::unsetenv("APPDATA");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // What a fixture of its own gives the core besides the fakes above.
  virtual void add_dependencies(AdminDependencies&) {}

  Result<Json> run(std::string command, Json args = Json::object()) {
    return halvik::testing::run_sync(api_->call(std::move(command), std::move(args)));
  }
  // The error text of a command that must fail.
  std::string error_of(std::string command, Json args = Json::object()) {
    // The command is copied, not moved, because the failure message below still needs its name.
    auto r = run(command, std::move(args));
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  std::filesystem::path settings_file() const { return core::settings_path(data_); }
  std::filesystem::path secrets_file() const { return core::secrets_path(data_); }
  core::SecretStore secrets() const { return core::secret_store(secrets_file()); }
  // The outer result is dereferenced unchecked, so the secrets must be readable; a name that is
  // not stored gives nullopt.
  std::optional<std::string> secret(std::string_view name) const {
    return *core::get_secret(secrets(), name);
  }

  // A fresh core over the same files with no data folder chosen.
  std::shared_ptr<AdminApi> api_without_folder(AdminDependencies deps = {}) {
    ::setenv("HALVIK_DATA_DIR", "", 1);
    // This location file is not the one SetUp uses, so the folder chosen there does not carry
    // over. The logger is the fixture's own, shared by both cores.
    auto api = new_admin_api(tmp_ / "nowhere" / "location.json", logger_, std::move(deps));
    ::unsetenv("HALVIK_DATA_DIR");
    return api;
  }
  // For a second core beside api_, such as the one api_without_folder makes.
  static Result<Json> run_on(AdminApi& api, std::string command, Json args = Json::object()) {
    return halvik::testing::run_sync(api.call(std::move(command), std::move(args)));
  }

  // Read once, in SetUp: a fixture that wants no folder must clear it before then, for example in
  // its constructor.
  bool choose_folder_ = true;
  // Must stay declared before data_, whose initializer uses it.
  halvik::testing::TempDir tmp_;
  std::filesystem::path data_ = tmp_ / "data";
  base::FakeClock clock_;
  std::shared_ptr<core::Logger> logger_;
  std::shared_ptr<AdminApi> api_;
  std::shared_ptr<FakeServices> services_;
  std::shared_ptr<FakeChannelSync> channel_sync_;
  std::pair<std::filesystem::path, std::filesystem::path> sync_paths_;
};

}  // namespace halvik::admin::test
