/*
 * Pins the table of setting fields from three sides: its exact JSON text, its lookup and order,
 * and the values its fields take or refuse. A test gets a field with find_setting_field, sees what
 * a screen would receive through setting_field_json, and asks field_accepts for a verdict on a
 * parsed value. The golden file and the table have to change together, because they are compared
 * by position and by exact text.
 */
#include "admin/settings_fields.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace halvik::admin {
namespace {

using base::Json;

// Drops the bracket lines and the trailing comma, so that what remains of each line is the text
// write_json gives for one field. A file that cannot be opened gives an empty list, which the
// caller's size check then reports.
std::vector<std::string> golden_lines() {
  std::ifstream in(std::string(HALVIK_SOURCE_DIR) + "/app/tests/admin/data/settings_fields.json");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "[" || line == "]") continue;
    if (!line.empty() && line.back() == ',') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The whole table, field by field, in the compact form the screens receive.
TEST(SettingFields, TableAsJsonIsExact) {
  auto fields = setting_fields();
  auto golden = golden_lines();
  // Both sizes are settled before the loop, which indexes golden by the position in fields.
  ASSERT_EQ(golden.size(), kSettingFieldCount);
  ASSERT_EQ(fields.size(), kSettingFieldCount);
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(base::write_json(setting_field_json(fields[i])), golden[i]) << "field " << i + 1;
  }
}

// Whether a number is written as a float is part of the contract: a whole limit such as 8 goes out
// as 8.0 for a fractional field, while an integer field shows 4000 with no decimal point.
TEST(SettingFields, FloatingPointLimitsAndIntegerDefaults) {
  Json reserve = setting_field_json(*find_setting_field("game.reserveGb"));
  EXPECT_TRUE(reserve["min"].is_number_float());
  EXPECT_TRUE(reserve["max"].is_number_float());
  EXPECT_TRUE(reserve["default"].is_number_float());
  EXPECT_EQ(base::write_json(reserve["default"]), "8.0");
  Json budget = setting_field_json(*find_setting_field("memory.budget_tokens"));
  EXPECT_FALSE(budget["default"].is_number_float());
  EXPECT_EQ(base::write_json(budget["default"]), "4000");
  Json speakers = setting_field_json(*find_setting_field("voice.maxSpeakers"));
  EXPECT_FALSE(speakers["min"].is_number_float());
}

// A path matches only as a whole and byte for byte: another case, a trailing space or the bare
// prefix "call" finds nothing.
TEST(SettingFields, LookupIsExact) {
  EXPECT_NE(find_setting_field("call.mode"), nullptr);
  EXPECT_EQ(find_setting_field("Call.mode"), nullptr);
  EXPECT_EQ(find_setting_field("call.mode "), nullptr);
  EXPECT_EQ(find_setting_field("call"), nullptr);
  EXPECT_EQ(find_setting_field("llm.url"), nullptr);
  EXPECT_EQ(find_setting_field("voiceWorker"), nullptr);
}

// The index only moves forward, so a field whose screen was already passed runs it to the end, 11,
// and the assertion names that field. With fields on kBot, kBot, kChat it goes 0, 0, 2; a later
// kChannels, at 1, would fail. A screen without fields is simply stepped over.
TEST(SettingFields, ScreensFollowEachOtherInTableOrder) {
  const SettingsScreen order[] = {
      SettingsScreen::kBot,     SettingsScreen::kChannels, SettingsScreen::kChat,
      SettingsScreen::kMemory,  SettingsScreen::kModel,    SettingsScreen::kFeatures,
      SettingsScreen::kCollect, SettingsScreen::kSchedule, SettingsScreen::kPcControl,
      SettingsScreen::kGame,    SettingsScreen::kApp};
  size_t next = 0;
  for (const auto& field : setting_field_table()) {
    while (next < std::size(order) && order[next] != field.screen) ++next;
    ASSERT_LT(next, std::size(order)) << field.path;
  }
}

TEST(SettingFields, Acceptance) {
  struct Case {
    const char* path;
    const char* value;  // JSON text
    bool accepted;
  };
  // The letter takes three bytes in UTF-8, so 32 of them are 96 bytes: the name limit has to count
  // characters.
  std::string name32;
  for (int i = 0; i < 32; ++i) name32 += "할";
  std::string name33 = name32 + "할";
  std::string item65(65, 'a');
  std::string list21 = "[";
  // The items are one letter long, so their length cannot be what gets the list refused.
  for (int i = 0; i < 21; ++i) list21 += std::string(i ? "," : "") + "\"w\"";
  list21 += "]";
  // Two spaces on each side make 36 characters, yet the name is accepted: the limit applies after
  // trimming. These strings must outlive the cases, which keep only pointers into them.
  const std::string cmd32 = "\"  " + name32 + "  \"";
  const std::string cmd33 = "\"" + name33 + "\"";
  const std::string long_item = "[\"" + item65 + "\"]";
  // The rows sit close to the edges. An integer field refuses 10.0 although its value is within
  // range, 9223372036854775808 is one above the largest signed 64-bit number, and a Discord ID is
  // refused with 16 digits, accepted with 17 and refused with 21.
  const Case cases[] = {
      {"voice.maxSpeakers", "10", true},
      {"voice.maxSpeakers", "1", true},
      {"voice.maxSpeakers", "11", false},
      {"voice.maxSpeakers", "0", false},
      {"voice.maxSpeakers", "10.0", false},
      {"voice.maxSpeakers", "\"10\"", false},
      {"call.similarity", "0", true},
      {"call.similarity", "0.5", true},
      {"call.similarity", "0.51", false},
      {"call.similarity", "-0.01", false},
      {"llm.port", "9223372036854775808", false},
      {"llm.port", "-9223372036854775809", false},
      {"response.priorities", "{\"123456789012345678\": 9223372036854775807}", true},
      {"memory.since_days", "null", true},
      {"memory.since_days", "0.5", true},
      {"memory.since_days", "1e9", true},
      {"memory.since_days", "0", false},
      {"memory.since_days", "-1", false},
      {"discord.commandName", "\"   \"", false},
      {"discord.commandName", cmd33.c_str(), false},
      {"discord.commandName", cmd32.c_str(), true},
      {"brain.location", "\"\"", true},
      {"brain.location", "null", false},
      {"voice.wakeWords", "null", false},
      {"voice.wakeWords", list21.c_str(), false},
      {"voice.wakeWords", "[\"  \"]", false},
      {"voice.wakeWords", "[]", true},
      {"voice.wakeWords", "[3]", false},
      {"voice.wakeWords", long_item.c_str(), false},
      {"call.chatWakeWords", "null", true},
      {"call.chatWakeWords", long_item.c_str(), false},
      {"call.mode", "\"wakeWord\"", true},
      {"call.mode", "\"wakeword\"", false},
      {"call.mode", "\"WakeWord\"", false},
      {"voice.stt.language", "null", true},
      {"voice.stt.language", "\"ko\"", true},
      {"voice.stt.language", "\"zh-Hant\"", true},
      {"voice.stt.language", "\"\"", false},
      {"voice.stt.language", "\"k\"", false},
      {"voice.stt.language", "\"ko_KR\"", false},
      {"voice.stt.language", "\"abcdefghi\"", false},
      {"discord.guildId", "\"1234567890123456\"", false},
      {"discord.guildId", "12345678901234567", false},
      {"discord.guildId", "\"\"", false},
      {"discord.guildId", "\"12345678901234567\"", true},
      {"discord.guildId", "null", true},
      {"call.designated", "[]", true},
      {"call.designated", "[\"12345678901234567\", \"123456789012345678901\"]", false},
      {"response.priorities", "{}", true},
      {"response.priorities", "{\"123456789012345678\": -3}", true},
      {"response.priorities", "{\"123456789012345678\": 1.5}", false},
      {"response.priorities", "{\"12345678901234567a\": 1}", false},
      {"response.priorities", "[]", false},
      {"chatChannels", "[1, 2]", true},
      {"chatChannels", "{}", false},
      {"mcpServers", "[]", true},
      {"collect.targets", "null", false},
      {"app.closeButton", "\"tray\"", true},
      {"features.weather", "1", false},
  };
  for (const auto& c : cases) {
    const SettingField* field = find_setting_field(c.path);
    ASSERT_NE(field, nullptr) << c.path;
    auto value = base::parse_json(c.value);
    // Even the values outside the 64-bit range must parse, so that a refusal comes from
    // field_accepts and not from the JSON reader.
    ASSERT_TRUE(value) << c.value;
    EXPECT_EQ(field_accepts(*field, *value), c.accepted) << c.path << " = " << c.value;
  }
}

}  // namespace
}  // namespace halvik::admin
