#pragma once

// The fixed table of the settings that the settings screens edit: for each
// one its dotted key in config/settings.json, the screen that shows it, its
// editor kind with the kind's limits, its default and its Korean label.
//
// The screens are built from this table (settings_fields), the flat view of
// current values follows it (setting_values) and a save refuses any key that
// is not in it or whose value its kind does not accept (apply_setting_changes).
// Keys of settings.json outside the table (llm.url, voiceWorker, ...) are
// never edited from the screens.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace halvik::admin {

// The settings screens, in their order of declaration.
enum class SettingsScreen {
  kBot,
  kChannels,
  kChat,
  kMemory,
  kModel,
  kFeatures,
  kCollect,
  kGame,
  kSchedule,
  kPcControl,
  kApp,
};

// "bot", "channels", ..., "pcControl", "app".
std::string_view screen_name(SettingsScreen screen);

// The editor kinds with their limits, in their order of declaration.
struct BoolKind {};
struct IntKind {
  int64_t min = 0;
  int64_t max = 0;
};
struct NumberKind {
  double min = 0;
  double max = 0;
};
struct NullableNumberKind {
  double min_exclusive = 0;
};
struct TextKind {
  uint64_t max = 0;  // characters (Unicode scalar values) after trimming
  bool non_empty = false;
};
struct TextListKind {
  uint64_t max_items = 0;
  bool nullable = false;
};
struct ChoiceKind {
  std::vector<std::string_view> values;
};
struct LanguageCodeKind {};
struct IdKind {};
struct IdListKind {};
struct IdNumberMapKind {};
struct ChatChannelsKind {};
struct McpServersKind {};
struct CollectTargetsKind {};

using FieldKind =
    std::variant<BoolKind, IntKind, NumberKind, NullableNumberKind, TextKind, TextListKind,
                 ChoiceKind, LanguageCodeKind, IdKind, IdListKind, IdNumberMapKind,
                 ChatChannelsKind, McpServersKind, CollectTargetsKind>;

// The kind's "type" text: "bool", "int", "number", "nullableNumber", "text",
// "textList", "choice", "languageCode", "id", "idList", "idNumberMap",
// "chatChannels", "mcpServers", "collectTargets".
std::string_view kind_type_name(const FieldKind& kind);

struct SettingField {
  std::string_view path;  // dotted key, e.g. "voice.stt.end_silence_ms"
  SettingsScreen screen;
  FieldKind kind;
  base::Json default_value;
  std::string_view label;
};

// Number of entries of the table.
inline constexpr size_t kSettingFieldCount = 71;

// The table in its fixed order (screens bot, channels, chat, memory, model,
// features, collect, schedule, pcControl, game, app). Each call gives a list
// of its own.
std::vector<SettingField> setting_fields();

// The same entries without a copy, for the editor's hot paths.
const std::vector<SettingField>& setting_field_table();

// The entry whose path equals `path` byte for byte, or null.
const SettingField* find_setting_field(std::string_view path);

// Whether the field's kind accepts `value`. The three list kinds
// (chatChannels, mcpServers, collectTargets) accept any array here: their
// items are checked when the whole file is validated.
bool field_accepts(const SettingField& field, const base::Json& value);

// The JSON form sent to the screens: {"default", "label", "path", "screen",
// "type"} and the kind's limits ("min"/"max", "min_exclusive", "max"/
// "non_empty", "max_items"/"nullable", "values").
base::Json setting_field_json(const SettingField& field);

}  // namespace halvik::admin
