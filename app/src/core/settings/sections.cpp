#include "core/settings/sections.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "core/settings/value_kinds.hpp"

namespace halvik::core {
namespace {

using base::Json;

bool starts_with_http(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

bool is_ascii_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_env_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

bool is_mcp_server_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (name.find("__") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), is_ascii_name_char);
}

std::string label(std::string_view list, size_t index) {
  return std::string(list) + "[" + std::to_string(index) + "]";
}

// The source tree's folder of the voice worker's Python sources, for a
// program that runs from a build folder.
std::filesystem::path source_tree_worker_dir() {
  // This file is app/src/core/settings/sections.cpp under the source root.
  std::filesystem::path file(__FILE__);
  std::filesystem::path root =
      file.parent_path().parent_path().parent_path().parent_path().parent_path();
  return root / "python-src";
}

std::optional<std::filesystem::path> bundled_worker_dir(
    const std::optional<std::filesystem::path>& program) {
  if (!program) return std::nullopt;
  std::filesystem::path dir = program->parent_path() / "python-src";
  std::error_code ec;
  if (std::filesystem::is_directory(dir / "voice_worker", ec)) return dir;
  return std::nullopt;
}

}  // namespace

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp)) return true;
  int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

Result<CallSection> parse_call_settings(const Json& root,
                                        const std::vector<std::string>& wake_words,
                                        const CallSettings& defaults) {
  HALVIK_TRY_ASSIGN(const Json* s, read_section(root, "call"));
  CallSection out;
  CallSettings& call = out.call;
  call = defaults;
  call.wake_words = wake_words;

  HALVIK_TRY_ASSIGN(auto similarity, read_number(s, "similarity", defaults.similarity, 0.0, 0.5,
                                                 "call.similarity must be a number 0-0.5"));
  call.similarity = similarity;

  HALVIK_TRY_ASSIGN(auto mode, read_text(s, "mode", "call", "wakeWord"));
  if (find_member(s, "mode") == nullptr) {
    call.mode = defaults.mode;
  } else if (mode == "wakeWord") {
    call.mode = CallMode::kWakeWord;
  } else if (mode == "addressed") {
    call.mode = CallMode::kAddressed;
  } else if (mode == "everything") {
    call.mode = CallMode::kEverything;
  } else {
    return Error("call.mode must be wakeWord, addressed or everything");
  }

  if (const Json* chat = find_member(s, "chatWakeWords"); chat != nullptr && !chat->is_null()) {
    HALVIK_TRY_ASSIGN(auto words, read_text_list(s, "chatWakeWords", "call", {}));
    out.chat_wake_words = trim_items(std::move(words));
  }

  HALVIK_TRY_ASSIGN(auto stop, read_text_list(s, "stopWords", "call", defaults.stop_words));
  call.stop_words = trim_items(std::move(stop));

  HALVIK_TRY_ASSIGN(auto designated, read_user_ids(s, "designated", "call"));
  call.designated = std::set<DiscordId>(designated.begin(), designated.end());

  HALVIK_TRY_ASSIGN(auto only, read_bool(s, "designatedOnly", "call", defaults.designated_only));
  call.designated_only = only;

  HALVIK_TRY_ASSIGN(auto no_wake,
                    read_bool(s, "designatedNoWakeWord", "call", defaults.designated_no_wake_word));
  call.designated_no_wake_word = no_wake;

  HALVIK_TRY_ASSIGN(auto follow_up, read_millis(s, "followUpMs", "call", defaults.follow_up, 5000));
  call.follow_up = follow_up;

  HALVIK_TRY_ASSIGN(auto earcon, read_bool(s, "earcon", "call", defaults.earcon));
  call.earcon = earcon;
  return out;
}

Result<ResponseSettings> parse_response_settings(const Json& root,
                                                 const ResponseSettings& defaults) {
  HALVIK_TRY_ASSIGN(const Json* s, read_section(root, "response"));
  ResponseSettings out = defaults;

  HALVIK_TRY_ASSIGN(auto policy, read_text(s, "policy", "response", "first"));
  if (find_member(s, "policy") != nullptr) {
    if (policy == "first") {
      out.policy = ResponsePolicy::kFirst;
    } else if (policy == "inOrder") {
      out.policy = ResponsePolicy::kInOrder;
    } else if (policy == "latest") {
      out.policy = ResponsePolicy::kLatest;
    } else if (policy == "important") {
      out.policy = ResponsePolicy::kImportant;
    } else {
      return Error("response.policy must be first, inOrder, latest or important");
    }
  }

  HALVIK_TRY_ASSIGN(auto queue_max, read_integer(s, "queueMax", defaults.queue_max, 1, 20,
                                                 "response.queueMax must be an integer 1-20"));
  out.queue_max = queue_max;

  out.priorities.clear();
  if (const Json* p = find_member(s, "priorities"); p != nullptr) {
    if (!p->is_object())
      return Error("response.priorities must be an object of user ID to priority");
    // The object's members come in ascending byte order of their names.
    for (const auto& [name, value] : p->items()) {
      std::optional<std::uint64_t> id = parse_discord_id_text(name);
      if (!id) return Error("response.priorities keys must be Discord user IDs");
      std::int64_t priority = 0;
      if (value.is_number_integer() && !value.is_number_unsigned()) {
        priority = value.get<std::int64_t>();
      } else if (value.is_number_unsigned() &&
                 value.get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        priority = static_cast<std::int64_t>(value.get<std::uint64_t>());
      } else {
        return Error("response.priorities values must be integers");
      }
      out.priorities.insert_or_assign(*id, priority);
    }
  }

  HALVIK_TRY_ASSIGN(auto collect, read_millis(s, "collectMs", "response", defaults.collect, 3000));
  out.collect = collect;

  HALVIK_TRY_ASSIGN(auto settle, read_millis(s, "settleMs", "response", defaults.settle, 3000));
  out.settle = settle;

  HALVIK_TRY_ASSIGN(auto interrupt, read_bool(s, "interrupt", "response", defaults.interrupt));
  out.interrupt = interrupt;
  return out;
}

bool is_valid_target_name(std::string_view name) {
  std::u32string chars = base::to_u32(name);
  if (chars.empty() || chars.size() > 32) return false;
  for (char32_t c : chars) {
    if (c != '-' && c != '_' && !is_unicode_alphanumeric(c)) return false;
  }
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return false;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
      lower[3] >= '0' && lower[3] <= '9') {
    return false;
  }
  return true;
}

Result<CollectSettings> parse_collect_settings(const Json& root, const CollectSettings& defaults) {
  HALVIK_TRY_ASSIGN(const Json* s, read_section(root, "collect"));
  CollectSettings out = defaults;

  HALVIK_TRY_ASSIGN(auto keep, read_integer(s, "keepDays", defaults.keep_days, 1, 365,
                                            integer_range_message("collect", "keepDays", 1, 365)));
  out.keep_days = static_cast<std::uint32_t>(keep);

  HALVIK_TRY_ASSIGN(auto notify, read_id_or_null(s, "notifyChannel", "collect",
                                                 defaults.notify_channel, "a Discord channel ID"));
  out.notify_channel = notify;

  HALVIK_TRY_ASSIGN(auto digest,
                    read_integer(s, "digestHour", defaults.digest_hour, 0, 23,
                                 integer_range_message("collect", "digestHour", 0, 23)));
  out.digest_hour = static_cast<std::uint32_t>(digest);

  out.targets.clear();
  const Json* targets = find_member(s, "targets");
  if (targets == nullptr) return out;
  if (!targets->is_array()) return Error("collect.targets must be a list");
  std::vector<std::string> lowered_names;
  out.targets.reserve(targets->size());
  for (size_t i = 0; i < targets->size(); ++i) {
    const Json& item = (*targets)[i];
    std::string l = label("collect.targets", i);
    if (!item.is_object()) return Error(l + " must be an object");
    CollectTarget t;

    HALVIK_TRY_ASSIGN(auto name, read_text(&item, "name", l, ""));
    t.name = base::trim_white_space(name);
    if (!is_valid_target_name(t.name)) {
      return Error(l + ".name must be 1-32 letters, digits, - or _ (not a device name like con)");
    }
    std::string lowered = base::to_lower(t.name);
    if (std::find(lowered_names.begin(), lowered_names.end(), lowered) != lowered_names.end()) {
      return Error(l + ".name is listed twice (names that differ only in case count as the same)");
    }
    lowered_names.push_back(std::move(lowered));

    HALVIK_TRY_ASSIGN(auto kind, read_text(&item, "kind", l, ""));
    t.kind = std::move(kind);

    HALVIK_TRY_ASSIGN(auto value, read_text(&item, "value", l, ""));
    t.value = base::trim_white_space(value);

    if (t.kind != "site" && t.kind != "search" && t.kind != "rss") {
      return Error(l + ".kind must be site, search or rss");
    }
    bool value_ok = false;
    if (t.kind == "search") {
      size_t n = base::count_scalars(t.value);
      value_ok = n >= 1 && n <= 200;
    } else {
      value_ok = starts_with_http(t.value) && t.value.size() <= 2000;
    }
    if (!value_ok) {
      return Error(l +
                   ".value must be an http(s) address (site, rss) or 1-200 characters of words "
                   "(search)");
    }

    HALVIK_TRY_ASSIGN(auto every,
                      read_integer(&item, "everyMinutes", 60, 15, 10080,
                                   integer_range_message(l, "everyMinutes", 15, 10080)));
    t.every_minutes = static_cast<std::uint32_t>(every);

    HALVIK_TRY_ASSIGN(auto enabled, read_bool(&item, "enabled", l, true));
    t.enabled = enabled;

    HALVIK_TRY_ASSIGN(auto notify_mode, read_text(&item, "notify", l, "off"));
    if (notify_mode != "off" && notify_mode != "now" && notify_mode != "daily") {
      return Error(l + ".notify must be off, now or daily");
    }
    t.notify = std::move(notify_mode);
    out.targets.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<McpServer>> parse_mcp_servers(const Json& root) {
  std::vector<McpServer> servers;
  const Json* list = find_member(&root, "mcpServers");
  if (list == nullptr) return servers;
  if (!list->is_array()) return Error("mcpServers must be a list");
  servers.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    std::string l = label("mcpServers", i);
    if (!item.is_object()) return Error(l + " must be an object");
    McpServer server;

    HALVIK_TRY_ASSIGN(auto name, read_text(&item, "name", l, ""));
    server.name = base::trim_white_space(name);
    if (!is_mcp_server_name(server.name)) {
      return Error(l + ".name must be 1-32 letters, digits, - or _ (no __)");
    }
    for (const McpServer& earlier : servers) {
      if (earlier.name == server.name) return Error(l + ".name is listed twice");
    }

    HALVIK_TRY_ASSIGN(auto command, read_text(&item, "command", l, ""));
    server.command = base::trim_white_space(command);
    if (server.command.empty()) return Error(l + ".command must not be empty");

    HALVIK_TRY_ASSIGN(auto env, read_text_list(&item, "env", l, {}));
    server.env = trim_items(std::move(env));
    for (const std::string& var : server.env) {
      if (!is_env_name(var)) {
        return Error(l + ".env has a name that is not an environment variable: " + var);
      }
    }
    for (size_t a = 0; a < server.env.size(); ++a) {
      for (size_t b = 0; b < a; ++b) {
        if (server.env[a] == server.env[b]) return Error(l + ".env lists a name twice");
      }
    }

    HALVIK_TRY_ASSIGN(auto args, read_text_list(&item, "args", l, {}));
    server.args = std::move(args);

    HALVIK_TRY_ASSIGN(auto enabled, read_bool(&item, "enabled", l, true));
    server.enabled = enabled;
    servers.push_back(std::move(server));
  }
  return servers;
}

bool has_bad_program_name(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
           base::count_scalars(name) > 100;
  });
}

Result<std::vector<std::string>> parse_program_names(const Json* section, std::string_view key,
                                                     std::vector<std::string> fallback) {
  HALVIK_TRY_ASSIGN(auto list, read_text_list(section, key, "game", std::move(fallback)));
  std::vector<std::string> names = trim_items(std::move(list));
  if (names.size() > 100 || has_bad_program_name(names)) {
    return Error("game." + std::string(key) + " must be at most 100 program names (no folders)");
  }
  return names;
}

Result<GameSettings> parse_game_settings(const Json& root, const GameSettings& defaults) {
  HALVIK_TRY_ASSIGN(const Json* s, read_section(root, "game"));
  GameSettings out = defaults;

  HALVIK_TRY_ASSIGN(auto other, read_number(s, "otherRoomGb", defaults.other_room_gb, 0.0, 8.0,
                                            "game.otherRoomGb must be a number 0-8 (GB)"));
  out.other_room_gb = other;

  HALVIK_TRY_ASSIGN(auto reserve, read_number(s, "reserveGb", defaults.reserve_gb, 0.0, 32.0,
                                              "game.reserveGb must be a number 0-32 (GB)"));
  out.reserve_gb = reserve;

  HALVIK_TRY_ASSIGN(auto revert,
                    read_integer(s, "revertSeconds", defaults.revert_seconds, 0, 600,
                                 integer_range_message("game", "revertSeconds", 0, 600)));
  out.revert_seconds = static_cast<std::uint32_t>(revert);

  HALVIK_TRY_ASSIGN(auto detect, read_bool(s, "detect", "game", defaults.detect));
  out.detect = detect;

  HALVIK_TRY_ASSIGN(auto games, parse_program_names(s, "games", defaults.games));
  out.games = std::move(games);

  HALVIK_TRY_ASSIGN(auto not_games, parse_program_names(s, "notGames", defaults.not_games));
  out.not_games = std::move(not_games);

  HALVIK_TRY_ASSIGN(auto pause, read_bool(s, "pauseInGame", "game", defaults.pause_in_game));
  out.pause_in_game = pause;
  return out;
}

Result<AccessMode> parse_access_mode(const Json* section, std::string_view key,
                                     AccessMode fallback) {
  const Json* v = find_member(section, key);
  if (v == nullptr) return fallback;
  if (v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    if (text == "auto") return AccessMode::kAuto;
    if (text == "ask") return AccessMode::kAsk;
    if (text == "never") return AccessMode::kNever;
  }
  return Error("pcControl." + std::string(key) + " must be auto, ask or never");
}

Result<PcControlSettings> parse_pc_control_settings(const Json& root,
                                                    const PcControlSettings& defaults) {
  HALVIK_TRY_ASSIGN(const Json* s, read_section(root, "pcControl"));
  PcControlSettings out = defaults;

  HALVIK_TRY_ASSIGN(auto users, read_user_ids(s, "allowedUsers", "pcControl"));
  out.allowed_users = std::move(users);

  struct Mode {
    const char* key;
    AccessMode PcControlSettings::*field;
  };
  static constexpr Mode kModes[] = {{"view", &PcControlSettings::view},
                                    {"click", &PcControlSettings::click},
                                    {"type", &PcControlSettings::type},
                                    {"run", &PcControlSettings::run}};
  for (const Mode& m : kModes) {
    HALVIK_TRY_ASSIGN(auto mode, parse_access_mode(s, m.key, defaults.*m.field));
    out.*m.field = mode;
  }

  HALVIK_TRY_ASSIGN(auto exclude,
                    read_text_list(s, "screenExclude", "pcControl", defaults.screen_exclude));
  std::vector<std::string> names = trim_items(std::move(exclude));
  if (names.size() > 100 || has_bad_program_name(names)) {
    return Error("pcControl.screenExclude must be at most 100 program names (no folders)");
  }
  out.screen_exclude = std::move(names);
  return out;
}

std::filesystem::path default_worker_dir(const std::optional<std::filesystem::path>& program) {
  if (auto bundled = bundled_worker_dir(program)) return *bundled;
  return source_tree_worker_dir();
}

std::filesystem::path worker_dir(const std::optional<std::string>& configured,
                                 const std::optional<std::filesystem::path>& program) {
  if (auto bundled = bundled_worker_dir(program)) return *bundled;
  if (configured) return std::filesystem::path(*configured);
  return source_tree_worker_dir();
}

}  // namespace halvik::core
