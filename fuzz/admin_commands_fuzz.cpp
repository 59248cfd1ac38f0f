// Administration commands as the window sends them: a command name (first
// line) and its JSON arguments (the rest), run through AdminApi::call over a
// data folder in a private temporary folder.
//
// Only the commands whose whole effect stays inside that folder run. Left
// out, and why:
//   folder_choose              makes a data folder wherever its path points
//                              and rewrites the location file (done once,
//                              with the temporary folder, at start)
//   pc_check                   runs the system's probes (nvidia-smi, ...)
//   install_status/_start/_cancel
//                              download the runtime and start its installers
//   token_check, discord_guilds, discord_channels, discord_channel_info
//                              ask Discord over the network
//   service_start, service_restart
//                              start the engine, the voice worker and the
//                              bot browser
//   update_check/_status/_download/_install
//                              ask the release server and start an installer
//   display_driver_status/_install/_uninstall
//                              query and run the display-driver tool
// Every other name in the command table runs; a name not in the table runs
// too (it must give the unknown-command error).

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin_api.hpp"
#include "admin/channel_sync_port.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "core/logs.hpp"
#include "fuzz_input.hpp"
#include "history_fixture.hpp"

namespace {

using halvik::base::Json;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 18> kLeftOut = {
    "folder_choose",          "pc_check",
    "install_status",         "install_start",
    "install_cancel",         "token_check",
    "discord_guilds",         "discord_channels",
    "discord_channel_info",   "service_start",
    "service_restart",        "update_check",
    "update_status",          "update_download",
    "update_install",         "display_driver_status",
    "display_driver_install", "display_driver_uninstall",
};

// Pushes are recorded as applied; nothing reaches Discord.
class LocalChannelSync : public halvik::admin::ChannelSyncHandle {
 public:
  std::shared_ptr<halvik::admin::ChannelApi> api() override { return nullptr; }
  std::map<uint64_t, halvik::admin::SyncState> sync_status() override { return states_; }
  boost::asio::awaitable<std::vector<std::pair<uint64_t, halvik::admin::SyncState>>> sync_channels(
      std::vector<halvik::core::ChatChannelEntry> entries,
      std::vector<halvik::core::ChatChannelEntry>) override {
    std::vector<std::pair<uint64_t, halvik::admin::SyncState>> out;
    for (const auto& entry : entries) {
      halvik::admin::SyncState state = halvik::admin::SyncApplied{entry.name};
      states_[entry.id] = state;
      out.emplace_back(entry.id, state);
    }
    co_return out;
  }

 private:
  std::map<uint64_t, halvik::admin::SyncState> states_;
};

struct Core {
  fs::path root;
  halvik::base::FakeClock clock;
  std::shared_ptr<halvik::core::Logger> logger;
  std::shared_ptr<halvik::admin::AdminApi> api;
  boost::asio::io_context io;
};

std::optional<halvik::Result<Json>> run(Core& core, std::string command, Json args) {
  std::optional<halvik::Result<Json>> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      core.io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await core.api->call(std::move(command), std::move(args)));
      },
      [&](std::exception_ptr e) { error = e; });
  core.io.restart();
  core.io.run();
  if (error) std::rethrow_exception(error);
  return out;
}

Core& core() {
  static Core* c = [] {
    auto* made = new Core;
    std::string pattern = (fs::temp_directory_path() / "halvik-fuzz-admin-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) halvik::fuzz::fail();
    made->root = pattern;
    ::setenv("APPDATA", (made->root / "appdata").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (made->root / "appdata").c_str(), 1);
    ::unsetenv("HALVIK_DATA_DIR");
    made->clock.set_wall(halvik::base::from_unix_millis(1741318496000));
    made->clock.set_auto_advance(true);
    made->logger = halvik::core::new_logger(std::nullopt, made->clock);
    halvik::admin::AdminDependencies deps;
    deps.clock = &made->clock;
    auto sync = std::make_shared<LocalChannelSync>();
    deps.channel_sync = [sync](const fs::path&, const fs::path&, const std::string&) {
      return std::shared_ptr<halvik::admin::ChannelSyncHandle>(sync);
    };
    // Nothing listens there: a command that was let in by mistake and asks
    // Discord fails at once instead of reaching the network.
    deps.discord_api_base = "http://127.0.0.1:9/api/v10";
    deps.discord_gateway_url = "ws://127.0.0.1:9";
    made->api = halvik::admin::new_admin_api(made->root / "appdata" / "HalvikBot" / "location.json",
                                             made->logger, std::move(deps));
    Json choose = {{"path", (made->root / "data").string()}};
    auto chosen = run(*made, "folder_choose", std::move(choose));
    if (!chosen || !*chosen) halvik::fuzz::fail();
    // A history to browse and export, and one recorded day.
    const fs::path folder = made->root / "data";
    halvik::fuzz::make_history_database(folder / "memory" / "history.sqlite");
    fs::create_directories(folder / "recordings" / "2025-03-07");
    std::ofstream(folder / "recordings" / "2025-03-07" / "0001.wav", std::ios::binary) << "RIFF";
    std::ofstream(folder / "recordings" / "2025-03-07" / "index.jsonl")
        << R"({"at":1741318496.5,"user":"민수","text":"안녕","wav":"0001.wav"})"
        << "\n";
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(c->root, ec);
    });
    return made;
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Core& c = core();
  halvik::fuzz::Input in(data, size);
  std::string command(in.line());
  if (std::find(kLeftOut.begin(), kLeftOut.end(), command) != kLeftOut.end()) return 0;
  const auto& names = halvik::admin::admin_command_names();
  const bool known = std::find(names.begin(), names.end(), command) != names.end();
  auto args = halvik::base::parse_json(in.rest_view());
  Json value = args ? std::move(*args) : Json(in.rest());
  auto answer = run(c, command, std::move(value));
  if (!answer) halvik::fuzz::fail();
  if (!known && *answer) halvik::fuzz::fail();
  if (*answer && answer->value().is_discarded()) halvik::fuzz::fail();
  return 0;
}
