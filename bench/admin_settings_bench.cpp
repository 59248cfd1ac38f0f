// The settings screens read the flat view on every visit and save one field
// at a time: settings_view and a one-field settings_apply through the
// administration command must each take under 5 ms (median), on a full
// settings.json.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "admin/admin_api.hpp"
#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "core/settings_fixture.hpp"
#include "testing/run_sync.hpp"

namespace {

namespace fs = std::filesystem;
using halvik::base::Json;

class SettingsCore {
 public:
  SettingsCore() {
    std::string pattern = (fs::temp_directory_path() / "halvik-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", (root_ / "appdata").c_str(), 1);
    ::setenv("HALVIK_DATA_DIR", (root_ / "data").c_str(), 1);
    fs::create_directories(root_ / "data" / "config");
    std::ofstream(halvik::core::settings_path(root_ / "data"), std::ios::binary)
        << halvik::core::fixture::kFullSettingsJson;
    api_ = halvik::admin::new_admin_api(root_ / "location.json",
                                        halvik::core::new_logger(std::nullopt));
  }
  ~SettingsCore() {
    ::unsetenv("HALVIK_DATA_DIR");
    fs::remove_all(root_);
  }
  halvik::Result<Json> call(std::string command, Json args) {
    return halvik::testing::run_sync(api_->call(std::move(command), std::move(args)));
  }

 private:
  fs::path root_;
  std::shared_ptr<halvik::admin::AdminApi> api_;
};

void BM_SettingsView(benchmark::State& state) {
  SettingsCore core;
  for (auto _ : state) {
    auto view = core.call("settings_view", Json::object());
    if (!view) {
      state.SkipWithError(view.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(view);
  }
}

void BM_SettingsApplyOneField(benchmark::State& state) {
  SettingsCore core;
  bool earcon = false;
  for (auto _ : state) {
    earcon = !earcon;
    auto saved = core.call("settings_apply", {{"changes", {{"call.earcon", earcon}}}});
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(saved);
  }
}

BENCHMARK(BM_SettingsView)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SettingsApplyOneField)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
