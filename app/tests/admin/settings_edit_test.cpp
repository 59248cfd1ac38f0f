/*
 * Checks the editing layer directly on a settings file in a temporary folder: reading it, finding
 * and removing dotted paths, building the flat view and applying changes. An apply reads the file,
 * sets or removes the changed keys, checks the result and writes it back in one fixed form. A
 * value strictly equal to its default is stored by removing its key, so much of the expected text
 * here depends on what the defaults are. A refusal at any stage tested must leave the bytes of the
 * file as they were.
 */
#include "admin/settings_edit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "admin/settings_fields.hpp"
#include "core/data_dir.hpp"
#include "core/settings_lock.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::admin {
namespace {

using base::Json;
using halvik::testing::read_text;
using halvik::testing::write_text;
using testing::TempDir;

// Holds one file path per test and two shortcuts. Both dereference the parse result unchecked, so
// they are meant for text that is known to be valid JSON.
class SettingsEdit : public ::testing::Test {
 protected:
  Json file_json() { return *base::parse_json(read_text(path_)); }
  Result<void> apply(const char* changes) {
    return apply_setting_changes(path_, *base::parse_json(changes));
  }

  TempDir tmp_;
  // Must be declared after tmp_, because members are initialized in declaration order and this
  // path is built from that folder.
  std::filesystem::path path_ = tmp_ / "config" / "settings.json";
};

// A missing file is not an error and reads as an empty object. Broken JSON, a root that is not an
// object and a path that can't be read each have a message of their own.
TEST_F(SettingsEdit, ReadErrors) {
  EXPECT_EQ(*read_settings_object(path_), Json::object());
  write_text(path_, "{\"a\":");
  auto bad = read_settings_object(path_);
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix; the rest of the message is the parser's own wording
  // and is left open.
  EXPECT_EQ(bad.error().rfind(path_.string() + " is not valid JSON: ", 0), 0u) << bad.error();
  write_text(path_, "[1]");
  EXPECT_EQ(read_settings_object(path_).error(), path_.string() + " is not a JSON object");
  std::filesystem::remove(path_);
  // A folder in the file's place exists but cannot be read as a file, which tells this case from
  // the missing one. The file had to be removed first to free the name.
  std::filesystem::create_directories(path_);
  auto dir = read_settings_object(path_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().rfind("could not read " + path_.string() + ": ", 0), 0u) << dir.error();
}

TEST_F(SettingsEdit, LookupAndRemove) {
  Json o = *base::parse_json(R"({"a":{"b":null,"c":{"d":1}},"e":2})");
  // A stored null yields a pointer to a null value, while a missing member yields nullptr, so
  // callers can tell the two apart.
  ASSERT_NE(lookup_setting_path(o, "a.b"), nullptr);
  EXPECT_TRUE(lookup_setting_path(o, "a.b")->is_null());
  // Going on below a null or a number finds nothing and is not an error.
  EXPECT_EQ(lookup_setting_path(o, "a.b.x"), nullptr);
  EXPECT_EQ(lookup_setting_path(o, "e.x"), nullptr);
  EXPECT_EQ(*lookup_setting_path(o, "a.c.d"), 1);
  // Removing below a number changes nothing; the 2 is not replaced by an object.
  remove_setting_path(o, split_setting_path("e.x"));
  EXPECT_EQ(o["e"], 2);
  // Taking out d empties c, so c goes as well, but a stays because b is still in it: a null member
  // counts as content.
  remove_setting_path(o, split_setting_path("a.c.d"));
  EXPECT_EQ(base::write_json(o), R"({"a":{"b":null},"e":2})");
  remove_setting_path(o, split_setting_path("a.b"));
  EXPECT_EQ(base::write_json(o), R"({"e":2})");
  Json v = *base::parse_json(R"({"voice":{"stt":{"language":"en"}}})");
  // The pruning climbs more than one level: language, then stt, then voice, down to an empty root.
  remove_setting_path(v, split_setting_path("voice.stt.language"));
  EXPECT_EQ(v, Json::object());
}

TEST_F(SettingsEdit, FlatViewOfMissingFileIsTheDefaults) {
  auto view = setting_values(path_);
  ASSERT_TRUE(view) << view.error();
  ASSERT_EQ(view->size(), kSettingFieldCount);
  for (const auto& field : setting_field_table()) {
    // Strict equality also tells a whole number from a floating one, so the view must show a
    // default in the very form the table has it.
    EXPECT_TRUE(base::json_strict_equal((*view)[std::string(field.path)], field.default_value))
        << field.path;
  }
}

// The view does not check or repair: a text where a number belongs is shown as stored, and a
// stored null is not replaced by the default. Only call.mode, absent from the file, gets its
// default.
TEST_F(SettingsEdit, FlatViewShowsStoredValuesAsTheyAre) {
  write_text(path_, R"({"call":{"similarity":"much"},"voice":{"stt":{"language":null}}})");
  auto view = setting_values(path_);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["call.similarity"], "much");
  EXPECT_TRUE((*view)["voice.stt.language"].is_null());
  EXPECT_EQ((*view)["call.mode"], "wakeWord");
}

// Applying nothing still rewrites the file, with sorted keys, an indent of two spaces and a final
// newline. llm.url is not one of the fields, yet it is kept.
TEST_F(SettingsEdit, EmptyChangeRewritesInFileForm) {
  write_text(path_, "{\"llm\": {\"url\": \"http://x\"}, \"app\":{\"closeButton\":\"tray\"}}");
  ASSERT_TRUE(apply("{}"));
  EXPECT_EQ(read_text(path_),
            "{\n  \"app\": {\n    \"closeButton\": \"tray\"\n  },\n  \"llm\": {\n    \"url\": "
            "\"http://x\"\n  }\n}\n");
}

// 10 is the default, so the first save writes no key. The 5 is stored, and going back to 10
// removes the key and then the emptied voice object.
TEST_F(SettingsEdit, DefaultsRemoveKeysAndTheirEmptyParents) {
  ASSERT_TRUE(apply(R"({"voice.maxSpeakers": 10})"));
  EXPECT_EQ(read_text(path_), "{}\n");
  ASSERT_TRUE(apply(R"({"voice.maxSpeakers": 5})"));
  EXPECT_EQ(file_json(), *base::parse_json(R"({"voice":{"maxSpeakers":5}})"));
  ASSERT_TRUE(apply(R"({"voice.maxSpeakers": 10})"));
  EXPECT_EQ(file_json(), Json::object());
}

// The default is 8.0, so the whole number 8 is a different value and is written, while 8.0 removes
// the key again. The speed 1.5 equals its default exactly and is left out from the start.
TEST_F(SettingsEdit, StrictEqualityWithTheDefault) {
  ASSERT_TRUE(apply(R"({"game.reserveGb": 8, "voice.tts.speed": 1.5})"));
  Json saved = file_json();
  EXPECT_EQ(base::write_json(saved), R"({"game":{"reserveGb":8}})");
  ASSERT_TRUE(apply(R"({"game.reserveGb": 8.0})"));
  EXPECT_EQ(file_json(), Json::object());
}

TEST_F(SettingsEdit, KeysOutsideTheTableSurvive) {
  write_text(path_,
             R"({"llm":{"url":"http://127.0.0.1:1"},"voiceWorker":{"python":"py"},"zzz":[1]})");
  // Setting a port goes into the existing llm object next to url; replacing that object would lose
  // the url.
  ASSERT_TRUE(apply(R"({"llm.port": 9000})"));
  EXPECT_EQ(
      file_json(),
      *base::parse_json(
          R"({"llm":{"port":9000,"url":"http://127.0.0.1:1"},"voiceWorker":{"python":"py"},"zzz":[1]})"));
}

// Even two marks in a row are skipped when reading, and the rewrite leaves none at the start of
// the file.
TEST_F(SettingsEdit, ByteOrderMarksAreDropped) {
  write_text(path_, "\xEF\xBB\xBF\xEF\xBB\xBF{\"call\":{\"earcon\":false}}");
  auto view = setting_values(path_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["call.earcon"], false);
  ASSERT_TRUE(apply("{}"));
  EXPECT_EQ(read_text(path_), "{\n  \"call\": {\n    \"earcon\": false\n  }\n}\n");
}

TEST_F(SettingsEdit, RefusalsWriteNothing) {
  const std::string odd = R"({"voice":"loud","call":{"earcon":false}})";
  const std::string good = R"({"call":{"earcon":false}})";
  struct Case {
    // A reference to one of the two texts above, which outlive the case list.
    const std::string& before;
    const char* changes;
    std::string error;
  };
  // The first three cases pair a valid change with one that is refused, so they also show that the
  // valid half is not saved alone.
  const Case cases[] = {
      {good, R"({"call.earcon": true, "zzz.unknown": 1})",
       "zzz.unknown is not a setting the screens edit"},
      {good, R"({"call.earcon": true, "voice.maxSpeakers": 11})",
       "voice.maxSpeakers has a value it cannot take"},
      {odd, R"({"call.earcon": true, "voice.maxSpeakers": 5})",
       "voice in the file is not an object"},
      // A default below a non-object leaves it, and the whole-file check refuses it.
      {odd, R"({"voice.maxSpeakers": 10})", "voice must be an object"},
      {good, R"({"chatChannels": [1]})", "chatChannels[0] must be an object"},
  };
  for (const auto& c : cases) {
    const std::string& before = c.before;
    write_text(path_, before);
    auto r = apply(c.changes);
    ASSERT_FALSE(r) << c.changes;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_text(path_), before);
  }
}

TEST_F(SettingsEdit, WriteFailureLeavesTheFile) {
  write_text(path_, R"({"call":{"earcon":false}})");
  // A folder that others may write into is refused for the write.
  std::filesystem::permissions(path_.parent_path(), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  // The folder's permission bits were widened, not taken away, so the system itself would let the
  // owner write; the refusal comes from the writer's own check of the folder.
  auto r = apply(R"({"call.earcon": true})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("could not write " + path_.string() + ": ", 0), 0u) << r.error();
  EXPECT_EQ(read_text(path_), R"({"call":{"earcon":false}})");
}

// Writers of different keys at the same time, and a writer of the file
// outside the editor that takes the same lock: no change is lost.
TEST_F(SettingsEdit, ConcurrentWritersLoseNothing) {
  const char* fields[] = {"call.earcon", "memory.chat", "features.weather", "voice.record"};
  // The final value of each key. They have to differ from the defaults, because a default would be
  // removed from the file and the lookups at the end would find null.
  const bool values[] = {false, false, false, true};
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Alternating between the two values makes a key come and go in the file, so its parent
        // object is added and pruned while the other threads save.
        Json changes = {{fields[t], (i % 2 == 0) ? values[t] : !values[t]}};
        // Makes the last round store the final value whatever the parity of kRounds; with 25
        // rounds the last index, 24, is even and gives it already.
        if (i == kRounds - 1) changes = {{fields[t], values[t]}};
        // Failures are counted in an atomic and checked after the threads have ended.
        if (!apply_setting_changes(path_, changes)) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The lock is held from the read to the write. Without that, a save by another thread in
      // between would be overwritten with the older content.
      std::lock_guard lock(core::settings_file_lock());
      Json o = *read_settings_object(path_);
      o["llm"]["url"] = "http://127.0.0.1:" + std::to_string(1000 + i);
      ASSERT_TRUE(core::write_atomic(path_, settings_file_text(o)));
    }
  });
  // All threads must have finished before the file is read for the final comparison.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  Json o = file_json();
  EXPECT_EQ(o["call"]["earcon"], false);
  EXPECT_EQ(o["memory"]["chat"], false);
  EXPECT_EQ(o["features"]["weather"], false);
  EXPECT_EQ(o["voice"]["record"], true);
  // Only one thread writes this key, so its last round decides: 1000 + 24 gives port 1024.
  EXPECT_EQ(o["llm"]["url"], "http://127.0.0.1:" + std::to_string(1000 + kRounds - 1));
}

}  // namespace
}  // namespace halvik::admin
