// Hidden built-in tools, the MCP JSON forms and the pruning of MCP secrets.

#include "core/features.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/secrets.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::core {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Protection that keeps the text as it is (the store's logic is under test).
class PlainProtection : public platform::DataProtection {
 public:
  Result<std::string> protect(std::string_view plain) const override { return std::string(plain); }
  Result<std::string> unprotect(std::string_view blob) const override { return std::string(blob); }
};

Settings allowed_settings() {
  Settings s;
  s.pc_control.allowed_users = {123456789012345678u};
  s.pc_control.view = AccessMode::kAuto;
  return s;
}

TEST(Features, BuiltinToolTable) {
  Strings features;
  for (const BuiltinToolRow& row : builtin_tool_table()) features.emplace_back(row.feature);
  EXPECT_EQ(features,
            (Strings{"weather", "webSearch", "meals", "browser", "schedule", "notes", "collect"}));
}

TEST(Features, DisabledBuiltinTools) {
  struct Case {
    const char* what;
    void (*change)(Settings&);
    Strings hidden;
  };
  const Case cases[] = {
      {"all on, someone allowed", [](Settings&) {}, {}},
      {"view ask", [](Settings& s) { s.pc_control.view = AccessMode::kAsk; }, {}},
      {"view never", [](Settings& s) { s.pc_control.view = AccessMode::kNever; }, {"screenView"}},
      {"nobody allowed", [](Settings& s) { s.pc_control.allowed_users.clear(); }, {"screenView"}},
      {"screen off", [](Settings& s) { s.features.screen = false; }, {"screenView"}},
      {"meals off",
       [](Settings& s) { s.features.meals = false; },
       {"logMeal", "fetchMeals", "deleteMeal"}},
      {"web search off",
       [](Settings& s) { s.features.web_search = false; },
       {"webSearch", "fetchWebPage"}},
      {"browser share off", [](Settings& s) { s.features.browser_share = false; }, {}},
      {"browser share on", [](Settings& s) { s.features.browser_share = true; }, {}},
      {"notes and weather off, nobody allowed",
       [](Settings& s) {
         s.features.notes = false;
         s.features.weather = false;
         s.pc_control.allowed_users.clear();
       },
       {"getWeather", "personalNotes", "screenView"}},
      {"everything off",
       [](Settings& s) {
         s.features =
             FeatureSwitches{false, false, false, false, false, false, false, false, false};
       },
       {"getWeather", "webSearch", "fetchWebPage", "logMeal", "fetchMeals", "deleteMeal",
        "botBrowser", "schedule", "personalNotes", "collectedNews", "screenView"}},
      {"collect, schedule, browser off",
       [](Settings& s) {
         s.features.collect = false;
         s.features.schedule = false;
         s.features.browser = false;
       },
       {"botBrowser", "schedule", "collectedNews"}},
  };
  for (const Case& c : cases) {
    Settings s = allowed_settings();
    c.change(s);
    EXPECT_EQ(disabled_builtin_tools(s), c.hidden) << c.what;
  }
  // The default settings allow nobody, so screen viewing is hidden.
  EXPECT_EQ(disabled_builtin_tools(Settings{}), Strings{"screenView"});
}

TEST(Features, UnknownFeatureFollowsTheMealsSwitch) {
  FeatureSwitches f;
  BuiltinToolRow row{"somethingElse", {"x"}};
  EXPECT_FALSE(tool_disabled(f, row));
  f.meals = false;
  EXPECT_TRUE(tool_disabled(f, row));
}

std::vector<McpServer> servers() {
  return {
      {"a", "npx", {"-y", " pkg ", ""}, {"API_KEY", "ROOT"}, true},
      {"B", "uvx", {}, {}, true},
      {"off", "run", {"x"}, {"TOKEN"}, false},
  };
}

TEST(Features, McpServersJson) {
  EXPECT_EQ(base::write_json(mcp_servers_json(servers())),
            R"({"B":{"args":[],"command":"uvx","transport":"stdio"},)"
            R"("a":{"args":["-y"," pkg ",""],"command":"npx","transport":"stdio"}})");
  EXPECT_EQ(base::write_json(mcp_servers_json({})), "{}");
  EXPECT_EQ(base::write_json(mcp_servers_json({{"off", "x", {}, {}, false}})), "{}");
}

TEST(Features, McpSecretNames) {
  EXPECT_EQ(mcp_secret_name("files", "API_KEY"), "mcp:files:API_KEY");
  EXPECT_EQ(mcp_secret_names(servers()), (Strings{"mcp:a:API_KEY", "mcp:a:ROOT", "mcp:off:TOKEN"}));
}

class McpSecretsTest : public ::testing::Test {
 protected:
  SecretStore store() const {
    return secret_store(root_ / "config" / "secrets.dat", std::make_shared<PlainProtection>());
  }
  void set(std::string_view name, std::string_view value) {
    ASSERT_TRUE(set_secret(store(), name, value));
  }
  void write_raw(std::string_view text) {
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "config" / "secrets.dat", std::ios::binary) << text;
  }

  halvik::testing::TempDir tmp_;
  fs::path root_ = tmp_.path();
};

TEST_F(McpSecretsTest, EnvValues) {
  set("mcp:a:API_KEY", "k-1");
  set("mcp:off:TOKEN", "t-1");
  set("mcp:B:UNUSED", "u");
  set("discordToken", "d");
  auto values = mcp_env_values(store(), servers());
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(base::write_json(*values), R"({"a":{"API_KEY":"k-1"}})");
}

TEST_F(McpSecretsTest, EnvStatusListsEveryServer) {
  set("mcp:a:ROOT", "r");
  set("mcp:off:TOKEN", "t-1");
  auto status = mcp_env_status_reply(store(), servers());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(base::write_json(*status),
            R"({"B":{},"a":{"API_KEY":false,"ROOT":true},"off":{"TOKEN":true}})");
}

TEST_F(McpSecretsTest, NonStringValuesCountAsStoredForStatusOnly) {
  write_raw(R"({"mcp:a:API_KEY":5})");
  EXPECT_EQ(base::write_json(*mcp_env_values(store(), servers())), "{}");
  EXPECT_EQ(base::write_json(*mcp_env_status_reply(store(), servers())),
            R"({"B":{},"a":{"API_KEY":true,"ROOT":false},"off":{"TOKEN":false}})");
}

TEST_F(McpSecretsTest, PruneKeepsWhatServersStillName) {
  set("discordToken", "d");
  set("mcp:a:API_KEY", "keep");
  set("mcp:off:TOKEN", "kept although disabled");
  set("mcp:old:API_KEY", "gone");
  set("mcp:a:OLD", "gone");
  set("mcp:", "gone");
  set("MCP:x:Y", "not ours");
  set("mcpx", "not ours");
  ASSERT_TRUE(prune_mcp_secrets(store(), servers()));
  EXPECT_EQ(*secret_names(store()),
            (Strings{"MCP:x:Y", "discordToken", "mcp:a:API_KEY", "mcp:off:TOKEN", "mcpx"}));
}

TEST_F(McpSecretsTest, RenamedServerLosesItsOldValues) {
  set("mcp:files:API_KEY", "v-old");
  set("mcp:docs:API_KEY", "v-new");
  std::vector<McpServer> renamed = {{"docs", "npx", {}, {"API_KEY"}, true}};
  ASSERT_TRUE(prune_mcp_secrets(store(), renamed));
  EXPECT_EQ(*secret_names(store()), Strings{"mcp:docs:API_KEY"});
}

TEST_F(McpSecretsTest, StoreErrorsArePassedOn) {
  write_raw("[]");
  EXPECT_EQ(mcp_env_values(store(), servers()).error(), "the secrets file is damaged");
  EXPECT_EQ(mcp_env_status_reply(store(), servers()).error(), "the secrets file is damaged");
  EXPECT_EQ(prune_mcp_secrets(store(), servers()).error(), "the secrets file is damaged");
  // No enabled server with variables: nothing is read, so nothing fails.
  EXPECT_TRUE(mcp_env_values(store(), {{"B", "uvx", {}, {}, true}}));
}

}  // namespace
}  // namespace halvik::core
