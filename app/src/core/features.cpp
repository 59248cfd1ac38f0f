#include "core/features.hpp"

#include <algorithm>
#include <set>

namespace halvik::core {
namespace {

using base::Json;

}  // namespace

std::span<const BuiltinToolRow> builtin_tool_table() {
  static const BuiltinToolRow kTable[] = {
      {"weather", {"getWeather"}},
      {"webSearch", {"webSearch", "fetchWebPage"}},
      {"meals", {"logMeal", "fetchMeals", "deleteMeal"}},
      {"browser", {"botBrowser"}},
      {"schedule", {"schedule"}},
      {"notes", {"personalNotes"}},
      {"collect", {"collectedNews"}},
  };
  return kTable;
}

bool tool_disabled(const FeatureSwitches& switches, const BuiltinToolRow& row) {
  bool on = switches.meals;
  if (row.feature == "notes") {
    on = switches.notes;
  } else if (row.feature == "weather") {
    on = switches.weather;
  } else if (row.feature == "browser") {
    on = switches.browser;
  } else if (row.feature == "collect") {
    on = switches.collect;
  } else if (row.feature == "schedule") {
    on = switches.schedule;
  } else if (row.feature == "webSearch") {
    on = switches.web_search;
  }
  return !on;
}

std::vector<std::string> disabled_builtin_tools(const Settings& settings) {
  std::vector<std::string> hidden;
  for (const BuiltinToolRow& row : builtin_tool_table()) {
    if (!tool_disabled(settings.features, row)) continue;
    for (std::string_view tool : row.tools) hidden.emplace_back(tool);
  }
  if (!settings.features.screen || settings.pc_control.allowed_users.empty() ||
      settings.pc_control.view == AccessMode::kNever) {
    hidden.emplace_back("screenView");
  }
  return hidden;
}

Json mcp_servers_json(const std::vector<McpServer>& servers) {
  Json out = Json::object();
  for (const McpServer& server : servers) {
    if (!server.enabled) continue;
    Json entry = Json::object();
    entry["transport"] = "stdio";
    entry["command"] = server.command;
    entry["args"] = Json::array();
    for (const std::string& arg : server.args) entry["args"].push_back(arg);
    out[server.name] = std::move(entry);
  }
  return out;
}

std::string mcp_secret_name(std::string_view server, std::string_view variable) {
  std::string name;
  name.reserve(5 + server.size() + variable.size());
  name.append("mcp:").append(server).append(":").append(variable);
  return name;
}

std::vector<std::string> mcp_secret_names(const std::vector<McpServer>& servers) {
  std::vector<std::string> names;
  for (const McpServer& server : servers) {
    for (const std::string& var : server.env) names.push_back(mcp_secret_name(server.name, var));
  }
  return names;
}

Result<Json> mcp_env_values(const SecretStore& store, const std::vector<McpServer>& servers) {
  Json out = Json::object();
  for (const McpServer& server : servers) {
    if (!server.enabled) continue;
    Json inner = Json::object();
    for (const std::string& var : server.env) {
      HALVIK_TRY_ASSIGN(auto value, get_secret(store, mcp_secret_name(server.name, var)));
      if (value) inner[var] = std::move(*value);
    }
    if (!inner.empty()) out[server.name] = std::move(inner);
  }
  return out;
}

Result<Json> mcp_env_status_reply(const SecretStore& store, const std::vector<McpServer>& servers) {
  HALVIK_TRY_ASSIGN(auto names, secret_names(store));
  std::set<std::string, std::less<>> stored(names.begin(), names.end());
  Json out = Json::object();
  for (const McpServer& server : servers) {
    Json inner = Json::object();
    for (const std::string& var : server.env) {
      inner[var] = stored.contains(mcp_secret_name(server.name, var));
    }
    out[server.name] = std::move(inner);
  }
  return out;
}

Result<void> prune_mcp_secrets(const SecretStore& store, const std::vector<McpServer>& servers) {
  std::vector<std::string> wanted_list = mcp_secret_names(servers);
  std::set<std::string, std::less<>> wanted(wanted_list.begin(), wanted_list.end());
  HALVIK_TRY_ASSIGN(auto names, secret_names(store));
  for (const std::string& name : names) {
    if (!name.starts_with("mcp:") || wanted.contains(name)) continue;
    HALVIK_TRY(delete_secret(store, name));
  }
  return Ok();
}

}  // namespace halvik::core
