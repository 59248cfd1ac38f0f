// The screens' field table and the settings reader agree, field by field:
// the default a field shows is what parse_settings gives for an empty file,
// and for the number kinds the minimum and the maximum are taken and one
// step past either is refused by both. The sections that the settings keep
// whole for the voice worker (memory, voice.stt) hold what was written.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "admin/settings_edit.hpp"
#include "admin/settings_fields.hpp"
#include "core/settings.hpp"

namespace halvik::admin {
namespace {

using base::Json;
using core::Settings;

// An id becomes decimal text, so same() compares it exactly through Json equality and not as a
// double; an unset id becomes null rather than an empty text.
Json id_or_null(const std::optional<core::DiscordId>& id) {
  return id ? Json(std::to_string(*id)) : Json(nullptr);
}

// A template, so the set or list type behind call.designated and the one behind
// pcControl.allowedUsers need not match. The texts come out in the container's own iteration
// order.
template <class Ids>
Json id_list(const Ids& ids) {
  // Starting from an explicit array matters for an empty container: a default Json is null, and
  // null would not equal the [] of an empty list.
  Json list = Json::array();
  for (auto id : ids) list.push_back(std::to_string(id));
  return list;
}

// Turns the mode back into the word the settings file uses, so that the four pcControl readings
// can be compared with the text a field shows.
const char* access(core::AccessMode mode) {
  switch (mode) {
    case core::AccessMode::kAuto:
      return "auto";
    case core::AccessMode::kAsk:
      return "ask";
    case core::AccessMode::kNever:
      return "never";
  }
  // Reached only by a value outside the three enumerators. The switch has no default label, so a
  // compiler that warns about switches can point out an enumerator added later.
  return "?";
}

// What parse_settings made of a field, in the field's JSON form; empty for
// the fields of the sections kept whole for the voice worker.
using Reading = std::function<std::optional<Json>(const Settings&)>;

// A member of a section kept whole, as written; none when the file has none.
Reading kept(const Json Settings::*section, std::string key) {
  // The member pointer and the key are captured by value because the reading is stored in the
  // static table and outlives this call.
  return [section, key](const Settings& s) -> std::optional<Json> {
    const Json& whole = s.*section;
    // The section may be something other than an object, so its type is tested first. The key test
    // must come before the lookup below, since a const Json cannot have a missing key added to it.
    if (!whole.is_object() || !whole.contains(key)) return std::nullopt;
    // A member written as null comes back as an optional that holds a null Json, which differs
    // from the nullopt of a missing member.
    return whole[key];
  };
}
// Does for voice.stt what kept() does for a direct member of Settings. It is separate because stt
// sits one level down, inside voice, where a pointer to a member of Settings cannot reach.
Reading kept_stt(std::string key) {
  return [key](const Settings& s) -> std::optional<Json> {
    if (!s.voice.stt.is_object() || !s.voice.stt.contains(key)) return std::nullopt;
    return s.voice.stt[key];
  };
}

// The closing dots keep the match to the members of the two sections, so voice.tts.speed and
// voice.record count as settings read here, not as kept whole.
bool kept_whole(const SettingField& field) {
  return field.path.starts_with("memory.") || field.path.starts_with("voice.stt.");
}

// Built once on the first call and handed out by reference, keyed by the dotted path of the field.
// A path entered twice would keep only one entry, and the size check in EveryFieldHasItsReading
// would then come up short. A new field in the screens' table needs a reading here.
const std::map<std::string, Reading>& readings() {
  static const std::map<std::string, Reading> table = {
      {"discord.commandName", [](const Settings& s) { return Json(s.discord.command_name); }},
      {"discord.ephemeralReplies",
       [](const Settings& s) { return Json(s.discord.ephemeral_replies); }},
      {"discord.guildId", [](const Settings& s) { return id_or_null(s.discord.guild_id); }},
      {"discord.voiceChannelId",
       [](const Settings& s) { return id_or_null(s.discord.voice_channel_id); }},
      {"voice.maxSpeakers", [](const Settings& s) { return Json(s.voice.max_speakers); }},
      {"voice.listenToBots", [](const Settings& s) { return Json(s.voice.listen_to_bots); }},
      {"voice.wakeWords", [](const Settings& s) { return Json(s.voice.wake_words); }},
      {"call.mode",
       [](const Settings& s) {
         // Indexed by the numeric value of the enumerator, so the names must stay in the enum's
         // order: value 0 reads as "wakeWord", value 2 as "everything".
         const char* names[] = {"wakeWord", "addressed", "everything"};
         return Json(names[static_cast<int>(s.call.mode)]);
       }},
      {"call.similarity", [](const Settings& s) { return Json(s.call.similarity); }},
      {"call.designated", [](const Settings& s) { return id_list(s.call.designated); }},
      {"call.designatedOnly", [](const Settings& s) { return Json(s.call.designated_only); }},
      {"call.designatedNoWakeWord",
       [](const Settings& s) { return Json(s.call.designated_no_wake_word); }},
      {"call.stopWords", [](const Settings& s) { return Json(s.call.stop_words); }},
      {"call.followUpMs", [](const Settings& s) { return Json(s.call.follow_up.count()); }},
      {"call.earcon", [](const Settings& s) { return Json(s.call.earcon); }},
      {"response.policy",
       [](const Settings& s) {
         // The same indexing as for call.mode: value 1 must be the in-order policy, or the reading
         // gives the wrong word.
         const char* names[] = {"first", "inOrder", "latest", "important"};
         return Json(names[static_cast<int>(s.response.policy)]);
       }},
      {"response.queueMax", [](const Settings& s) { return Json(s.response.queue_max); }},
      {"response.collectMs", [](const Settings& s) { return Json(s.response.collect.count()); }},
      {"response.settleMs", [](const Settings& s) { return Json(s.response.settle.count()); }},
      {"response.priorities",
       [](const Settings& s) {
         // An explicit object makes an empty priority map read as {} and not null. The ids turn
         // into text because JSON keys are strings.
         Json map = Json::object();
         for (auto [id, n] : s.response.priorities) map[std::to_string(id)] = n;
         return map;
       }},
      {"response.interrupt", [](const Settings& s) { return Json(s.response.interrupt); }},
      {"voice.joinNotice", [](const Settings& s) { return Json(s.voice.join_notice); }},
      {"chatChannels",
       [](const Settings& s) {
         // The entries are not rebuilt, as this reading is only needed against an empty default. A
         // list with entries gives a text, which can't equal an array and so fails the comparison.
         return s.chat_channels.empty() ? Json::array() : Json("not empty");
       }},
      {"call.chatWakeWords",
       [](const Settings& s) {
         // An unset list reads as null and an empty one as [], so the two states stay apart in the
         // comparison.
         return s.chat_wake_words ? Json(*s.chat_wake_words) : Json(nullptr);
       }},
      {"memory.chat", kept(&Settings::memory, "chat")},
      {"memory.others", kept(&Settings::memory, "others")},
      {"memory.off", kept(&Settings::memory, "off")},
      {"memory.since_days", kept(&Settings::memory, "since_days")},
      {"memory.recent_minutes", kept(&Settings::memory, "recent_minutes")},
      {"memory.recent_records", kept(&Settings::memory, "recent_records")},
      {"memory.matches", kept(&Settings::memory, "matches")},
      {"memory.budget_tokens", kept(&Settings::memory, "budget_tokens")},
      {"voice.record", [](const Settings& s) { return Json(s.voice.record); }},
      {"voice.stt.end_silence_ms", kept_stt("end_silence_ms")},
      {"voice.stt.partials", kept_stt("partials")},
      {"voice.stt.partial_interval_ms", kept_stt("partial_interval_ms")},
      {"voice.stt.final_beam", kept_stt("final_beam")},
      {"voice.stt.language", kept_stt("language")},
      {"voice.tts.speed", [](const Settings& s) { return Json(s.voice.tts_speed); }},
      {"llm.context", [](const Settings& s) { return Json(s.llm.context); }},
      {"brain.location", [](const Settings& s) { return Json(s.brain_location.value_or("")); }},
      {"llm.port", [](const Settings& s) { return Json(s.llm.port); }},
      {"features.weather", [](const Settings& s) { return Json(s.features.weather); }},
      {"features.webSearch", [](const Settings& s) { return Json(s.features.web_search); }},
      {"features.meals", [](const Settings& s) { return Json(s.features.meals); }},
      {"features.collect", [](const Settings& s) { return Json(s.features.collect); }},
      {"features.browser", [](const Settings& s) { return Json(s.features.browser); }},
      {"features.browserShare", [](const Settings& s) { return Json(s.features.browser_share); }},
      {"features.schedule", [](const Settings& s) { return Json(s.features.schedule); }},
      {"features.notes", [](const Settings& s) { return Json(s.features.notes); }},
      {"features.screen", [](const Settings& s) { return Json(s.features.screen); }},
      {"mcpServers",
       [](const Settings& s) { return s.mcp_servers.empty() ? Json::array() : Json("not empty"); }},
      {"collect.targets",
       [](const Settings& s) {
         // As for chatChannels, only emptiness is told; targets that were parsed show up as a
         // mismatch.
         return s.collect.targets.empty() ? Json::array() : Json("not empty");
       }},
      {"collect.keepDays", [](const Settings& s) { return Json(s.collect.keep_days); }},
      {"collect.notifyChannel",
       [](const Settings& s) { return id_or_null(s.collect.notify_channel); }},
      {"collect.digestHour", [](const Settings& s) { return Json(s.collect.digest_hour); }},
      {"schedule.chatChannel",
       [](const Settings& s) { return id_or_null(s.schedule_chat_channel); }},
      {"pcControl.allowedUsers",
       [](const Settings& s) { return id_list(s.pc_control.allowed_users); }},
      {"pcControl.view", [](const Settings& s) { return Json(access(s.pc_control.view)); }},
      {"pcControl.click", [](const Settings& s) { return Json(access(s.pc_control.click)); }},
      {"pcControl.type", [](const Settings& s) { return Json(access(s.pc_control.type)); }},
      {"pcControl.run", [](const Settings& s) { return Json(access(s.pc_control.run)); }},
      {"pcControl.screenExclude",
       [](const Settings& s) { return Json(s.pc_control.screen_exclude); }},
      {"game.detect", [](const Settings& s) { return Json(s.game.detect); }},
      {"game.games", [](const Settings& s) { return Json(s.game.games); }},
      {"game.otherRoomGb", [](const Settings& s) { return Json(s.game.other_room_gb); }},
      {"game.reserveGb", [](const Settings& s) { return Json(s.game.reserve_gb); }},
      {"game.revertSeconds", [](const Settings& s) { return Json(s.game.revert_seconds); }},
      {"game.pauseInGame", [](const Settings& s) { return Json(s.game.pause_in_game); }},
      {"game.notGames", [](const Settings& s) { return Json(s.game.not_games); }},
      {"app.closeButton",
       [](const Settings& s) { return Json(s.close_to_tray ? "tray" : "quit"); }},
  };
  return table;
}

// A settings object holding `value` at the field's dotted path.
Json file_with(const SettingField& field, const Json& value) {
  // For "voice.tts.speed" and 1.2 the result is {"voice":{"tts":{"speed":1.2}}}; a path without
  // dots puts the value straight into the root.
  Json object = Json::object();
  Json* at = &object;
  // Indexing by a missing segment adds a null member, which becomes an object when the next
  // segment indexes it. The pointer steps down into the member just added, and the last one
  // receives the value.
  for (const std::string& segment : split_setting_path(field.path)) at = &(*at)[segment];
  *at = value;
  return object;
}

// Numbers compare by value (the table writes 30 where the record holds 30.0).
bool same(const Json& a, const Json& b) {
  // Only two bare numbers take this route. Numbers inside a list or an object, and a number
  // against a text, are left to Json's own equality.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

// Both checks are needed: the count finds a reading whose field is gone, and the lookup finds a
// field whose path is missing or misspelled in the readings.
TEST(SettingsAgreement, EveryFieldHasItsReading) {
  EXPECT_EQ(readings().size(), kSettingFieldCount);
  for (const SettingField& field : setting_field_table()) {
    EXPECT_TRUE(readings().count(std::string(field.path))) << field.path;
  }
}

TEST(SettingsAgreement, TheDefaultShownIsWhatAnEmptyFileGives) {
  // An empty object stands for an empty file; this one result serves the whole loop, and without
  // it there is nothing to compare, so a failure ends the test.
  auto parsed = core::parse_settings(Json::object());
  ASSERT_TRUE(parsed) << parsed.error();
  for (const SettingField& field : setting_field_table()) {
    SCOPED_TRACE(std::string(field.path));
    auto found = readings().find(std::string(field.path));
    // Ends the test instead of going on, because the next line dereferences the iterator.
    ASSERT_NE(found, readings().end());
    std::optional<Json> read = found->second(*parsed);
    // The sections kept whole have the voice worker's defaults, not ours.
    EXPECT_EQ(read.has_value(), !kept_whole(field));
    if (read) {
      EXPECT_TRUE(same(*read, field.default_value))
          << "shown " << field.default_value.dump() << ", read " << read->dump();
    }
    // Saving the default is saving nothing: the file reads the same.
    auto with_default = core::parse_settings(file_with(field, field.default_value));
    // Fields of the kept sections are covered here as well: writing their default must at least
    // leave the settings readable.
    ASSERT_TRUE(with_default) << with_default.error();
    if (read) {
      // The same reading is applied to both results. This equality is what lets the editor drop a
      // key that holds its default instead of writing it.
      std::optional<Json> again = found->second(*with_default);
      ASSERT_TRUE(again);
      EXPECT_TRUE(same(*again, *read)) << again->dump();
    }
  }
}

// A value the field's kind takes and parse_settings reads back as written;
// for a field of a section kept whole, that it is kept.
void expect_taken(const SettingField& field, const Json& value) {
  // The trace names the field and the value on a failure, as the callers go through many fields.
  // The assertions below leave only this function, so the caller's loop carries on with the next
  // value.
  SCOPED_TRACE(std::string(field.path) + " = " + value.dump());
  EXPECT_TRUE(field_accepts(field, value)) << "the field refuses it";
  auto parsed = core::parse_settings(file_with(field, value));
  ASSERT_TRUE(parsed) << "the settings refuse it: " << parsed.error();
  // The value goes to the parser as Json and not through text, so a double one step from a limit
  // arrives with its exact bits.
  std::optional<Json> read = readings().at(std::string(field.path))(*parsed);
  // Here even a kept section must give a reading, because the value has just been written into it.
  ASSERT_TRUE(read);
  EXPECT_TRUE(same(*read, value)) << "read back as " << read->dump();
}

// The counterpart of expect_taken: the screen's check and the parser are each given the value, so
// a limit loosened on one side alone is reported for that side.
void expect_refused(const SettingField& field, const Json& value) {
  SCOPED_TRACE(std::string(field.path) + " = " + value.dump());
  EXPECT_FALSE(field_accepts(field, value)) << "the field takes it";
  // A section kept whole is the voice worker's to check.
  if (!kept_whole(field)) {
    EXPECT_FALSE(core::parse_settings(file_with(field, value))) << "the settings take it";
  }
}

// Walks the table and picks out the three number kinds; fields of other kinds pass through
// untouched. For voice.maxSpeakers, whose maximum is 10, this means that 10 is taken and 11
// refused.
TEST(SettingsAgreement, NumberLimitsAreTheSameOnBothSides) {
  int checked = 0;
  for (const SettingField& field : setting_field_table()) {
    if (const auto* k = std::get_if<IntKind>(&field.kind)) {
      ++checked;
      expect_taken(field, Json(k->min));
      expect_taken(field, Json(k->max));
      // Whole numbers step by one, which needs limits that are not at the very ends of their
      // integer type, or the step would overflow.
      expect_refused(field, Json(k->min - 1));
      expect_refused(field, Json(k->max + 1));
    } else if (const auto* n = std::get_if<NumberKind>(&field.kind)) {
      ++checked;
      expect_taken(field, Json(n->min));
      expect_taken(field, Json(n->max));
      // nextafter gives the closest double beyond the limit, so even a bound that is off by one
      // rounding step is noticed. Aiming at an infinity makes the step go outward whatever the
      // sign of the limit.
      expect_refused(field, Json(std::nextafter(n->min, -std::numeric_limits<double>::infinity())));
      expect_refused(field, Json(std::nextafter(n->max, std::numeric_limits<double>::infinity())));
    } else if (const auto* m = std::get_if<NullableNumberKind>(&field.kind)) {
      ++checked;
      // Null is a value of this kind and has to read back as null, not as some number.
      expect_taken(field, Json(nullptr));
      // The bound itself is not allowed, so the smallest accepted value is the next double above
      // it. Aiming at 1.0 steps upward only while the bound is below 1.0.
      expect_taken(field, Json(std::nextafter(m->min_exclusive, 1.0)));
      expect_refused(field, Json(m->min_exclusive));
    }
  }
  // Pins how many fields went through the branches, so a field that changes to another kind can't
  // quietly drop out of the test. Adding a number field means raising this count.
  EXPECT_EQ(checked, 22);
}

}  // namespace
}  // namespace halvik::admin
