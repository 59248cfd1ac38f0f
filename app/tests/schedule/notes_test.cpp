/*
 * Pins the notes store, from text checks and file format up to the actions a worker sends.
 * Operations work on the notes file itself rather than on a cached list: a change reads the whole
 * file, edits the list and writes it back, so a broken file stops them all and an edit by hand is
 * seen by the next call. The tests reach the store both directly and through handle_note_action,
 * which adds the checks on user, action and note id and shapes the reply. Ids come from a counter
 * saved in the file, which is why many tests rely on the order of their adds.
 */
#include "schedule/notes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "schedule_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "worker/worker_records.hpp"

namespace halvik::schedule {
namespace {

using testing::LogCapture;
using testing::read_text;
using testing::write_text;

// A fixed time handed to the store, so that created can be compared exactly.
constexpr int64_t kNow = 1767225600;

// The count is in pieces, not bytes: 300 times "가" is 900 bytes of UTF-8.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The text comes before the note id, so a delete has to pass std::nullopt for the text to reach
// the id.
worker::NoteAction action(std::string act, std::string user,
                          std::optional<std::string> text = std::nullopt,
                          std::optional<std::string> note = std::nullopt) {
  worker::NoteAction a;
  a.id = "n1";
  a.action = std::move(act);
  a.user = std::move(user);
  a.text = std::move(text);
  a.note = std::move(note);
  return a;
}

class NotesTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return notes_path(dir_.path()); }
  // A failed add is reported but does not stop the test; the caller then gets a default Note. In a
  // new file the ids run 1, 2, 3 in the order of the calls, and later checks count on that.
  Note add(uint64_t user, std::string text, std::string name = "민수") {
    Result<Note> n = add_note(path(), user, name, text, kNow);
    EXPECT_TRUE(n.ok()) << n.error();
    return n ? *n : Note{};
  }
  // The acting person is the user inside the action; the name and time passed here matter when a
  // note is added.
  Result<base::Json> act(const worker::NoteAction& a) {
    return handle_note_action(path(), a, "민수", kNow);
  }

  halvik::testing::TempDir dir_;
};

TEST_F(NotesTest, FirstAddCreatesTheFileInItsExactForm) {
  EXPECT_EQ(notes_path("/d"), std::filesystem::path("/d/config/notes.json"));
  // Listing without a file gives an empty list and must not create the file; only a change does.
  Result<base::Json> listed = act(action("list", "42"));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(base::write_json(*listed), R"({"items":[]})");
  EXPECT_FALSE(std::filesystem::exists(path()));

  LogCapture log;
  Result<base::Json> added = act(action("add", "42", "  물 \n\t마시기 "));
  ASSERT_TRUE(added.ok()) << added.error();
  // The reply carries the id as text, while the file below stores it as a number.
  EXPECT_EQ(base::write_json(*added), R"({"item":{"id":"1","text":"물 마시기"}})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO [conversation] note 1 added by 42"});
  // nextId is the last id given out, not the next free one: it is 1 after the first note. The next
  // add raises it and uses the result.
  EXPECT_EQ(read_text(path()),
            "{\n"
            "  \"nextId\": 1,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"user\": 42,\n"
            "      \"name\": \"민수\",\n"
            "      \"text\": \"물 마시기\",\n"
            "      \"created\": 1767225600\n"
            "    }\n"
            "  ]\n"
            "}\n");
  Result<NotesFile> back = parse_notes_file(read_text(path()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->items, (std::vector<Note>{{1, 42, "민수", "물 마시기", kNow}}));
}

TEST_F(NotesTest, EmptyFileIsWrittenWithAnEmptyList) {
  EXPECT_EQ(notes_file_text(NotesFile{}), "{\n  \"nextId\": 0,\n  \"items\": []\n}\n");
}

TEST(NoteText, IsCollapsedAndCountedInScalarValues) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // none: refused
  };
  const std::string refused = "a note must be 1-300 characters";
  const Case cases[] = {
      {"  두 \n\t단어  ", "두 단어"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xe3\x80\x80\xc2\xa0", std::nullopt},  // ideographic and no-break spaces only
      {repeat("가", 300), repeat("가", 300)},
      {repeat("가", 301), std::nullopt},
      {" " + repeat("a", 300) + " ", repeat("a", 300)},
      {repeat("a ", 150), repeat("a ", 149) + "a"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = normalize_note_text(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error(), refused);
    }
  }
}

TEST_F(NotesTest, TwentyNotesPerPersonAndIdsAreNeverReused) {
  for (int i = 0; i < 20; ++i) add(1, "노트 " + std::to_string(i));
  // The refused add uses up no id: after ids 1 to 20 the other person's note gets 21, not 22. That
  // add also shows that the limit counts per person, not for the whole file.
  Result<Note> refused = add_note(path(), 1, "민수", "하나 더", kNow);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "at most 20 notes per person; delete one first");
  EXPECT_EQ(add(2, "다른 사람").id, 21u);

  // Deleting note 20 brings person 1 back to 19 notes and makes room for one more. The new note
  // gets 22, because ids come from the counter and not from the notes that are left.
  ASSERT_TRUE(delete_note(path(), 20, 1).ok());
  EXPECT_EQ(add(1, "이제 됨").id, 22u);
  Result<NotesFile> file = read_notes_file(path());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->next_id, 22u);
}

TEST_F(NotesTest, APersonDeletesOnlyTheirOwnNotesTheAdministrationAny) {
  add(1, "하나");
  const Note other = add(2, "둘");
  // Person 1 asks for a note of person 2. The answer is the same as for an id that does not exist,
  // as the next check with id 99 shows.
  Result<base::Json> refused = act(action("delete", "1", std::nullopt, std::to_string(other.id)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "no such note of this person");
  EXPECT_EQ(delete_note(path(), 99, std::nullopt).error(), "no such note of this person");

  // Without a person the owner is not compared, so any note can be removed by its id.
  Result<Note> removed = delete_note(path(), other.id, std::nullopt);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->text, "둘");

  // A leading plus is accepted in the user id, so "+1" is person 1 and owns the note.
  Result<base::Json> own = act(action("delete", "+1", std::nullopt, "1"));
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(base::write_json(*own), R"({"item":{"id":"1","text":"하나"}})");
  EXPECT_TRUE(read_notes_file(path())->items.empty());
}

TEST_F(NotesTest, UpdateKeepsOwnerNameAndCreationTime) {
  add(5, "옛 글", "지수");
  EXPECT_EQ(update_note(path(), 9, "새 글").error(), "no such note");
  EXPECT_EQ(update_note(path(), 1, " \n ").error(), "a note must be 1-300 characters");
  // New text goes through the same collapsing and length check as an added note, while id, user,
  // name and created stay as they were.
  Result<Note> changed = update_note(path(), 1, "  새   글 ");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, (Note{1, 5, "지수", "새 글", kNow}));
  EXPECT_EQ(read_notes_file(path())->items, std::vector<Note>{*changed});
}

TEST_F(NotesTest, ActionChecksComeInTheirOrder) {
  struct Case {
    worker::NoteAction action;
    std::string error;
  };
  // The user id is checked first, then the action name, then what the action needs. An entry with
  // two mistakes shows the order: "nope" with user "abc" reports the user. Action names are
  // case-sensitive, so "Add" is unknown.
  const Case cases[] = {
      {action("add", "-1", "x"), "bad user id"},
      {action("add", "1 2", "x"), "bad user id"},
      {action("list", "", "x"), "bad user id"},
      {action("list", "+", "x"), "bad user id"},
      {action("list", "18446744073709551616"), "bad user id"},
      {action("nope", "abc"), "bad user id"},
      {action("Add", "1", "x"), "unknown note action Add"},
      {action("add", "1"), "a note must be 1-300 characters"},
      {action("delete", "1"), "delete needs the note's id"},
      {action("delete", "1", std::nullopt, " 1"), "delete needs the note's id"},
      {action("delete", "1", std::nullopt, "-1"), "delete needs the note's id"},
      {action("delete", "1", std::nullopt, "1"), "no such note of this person"},
  };
  for (const Case& c : cases) {
    Result<base::Json> got = act(c.action);
    ASSERT_FALSE(got.ok()) << c.action.action << " " << c.action.user;
    EXPECT_EQ(got.error(), c.error) << c.action.action << " " << c.action.user;
  }
  // Not one of the refused actions may leave a file behind, not even the delete that got as far as
  // looking for its note.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(NotesTest, ListingSortsByPersonThenIdAndListActionKeepsThePerson) {
  add(9, "a");
  add(3, "b");
  add(9, "c");
  add(3, "d");
  Result<std::vector<Note>> all = list_notes(path());
  ASSERT_TRUE(all.ok());
  std::vector<std::pair<uint64_t, uint64_t>> order;
  for (const Note& n : *all) order.emplace_back(n.user, n.id);
  // The ids were given in the order of the adds, so person 3 owns 2 and 4 and person 9 owns 1 and
  // 3. Sorting by id alone would mix the two.
  EXPECT_EQ(order, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 2}, {3, 4}, {9, 1}, {9, 3}}));

  Result<base::Json> mine = act(action("list", "9"));
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(base::write_json(*mine), R"({"items":[{"id":"1","text":"a"},{"id":"3","text":"c"}]})");
}

TEST_F(NotesTest, RepliesGetTheTwentyOldestListingGetsAll) {
  NotesFile file;
  // The ids are stored from 25 down to 1, so a correct result has to come from sorting and not
  // from file order. Writing the file directly also gets past the limit of 20 that an add
  // enforces.
  for (uint64_t i = 1; i <= 25; ++i) {
    file.items.push_back(Note{26 - i, 7, "민수", "노트 " + std::to_string(26 - i), kNow});
  }
  file.items.push_back(Note{30, 8, "지수", "남의 것", kNow});
  file.next_id = 30;
  ASSERT_TRUE(write_notes_file(path(), file).ok());

  std::vector<std::string> want;
  for (int i = 1; i <= 20; ++i) want.push_back("노트 " + std::to_string(i));
  // The cut comes after the sort: ids 1 to 20 remain and 21 to 25 are left out. The note of person
  // 8 must not appear.
  EXPECT_EQ(notes_for_user(path(), 7), want);
  Result<base::Json> listed = act(action("list", "7"));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)["items"].size(), 25u);
  EXPECT_EQ((*listed)["items"][0]["id"], "1");
}

TEST_F(NotesTest, HandEditedFileWithExtraMembersReads) {
  write_text(path(), R"({"nextId": 3, "extra": [1], "items": [
    {"id": 3, "user": 1, "name": "a", "text": "b", "created": -5, "mood": {"x": 1}}]})");
  Result<NotesFile> file = read_notes_file(path());
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->items, (std::vector<Note>{{3, 1, "a", "b", -5}}));
  // The add continues from the nextId in the file, 3, and so gives 4. It also rewrites the whole
  // file from the known fields, which drops members such as "mood".
  EXPECT_EQ(add(1, "c").id, 4u);
  EXPECT_EQ(read_text(path()).find("mood"), std::string::npos);
}

TEST_F(NotesTest, ABrokenFileFailsEveryOperationAndRepliesGetNoNotes) {
  const std::string broken =
      "{\n"
      "  \"nextId\": 1,\n"
      "  \"items\": [\n"
      "    {\"id\": 1, \"user\": 7, \"name\": \"a\", \"text\": \"b\"}\n"
      "  ]\n"
      "}\n";
  write_text(path(), broken);
  const std::string message =
      "지침 파일을 읽을 수 없습니다: missing field `created` at line 4 column 50";
  EXPECT_EQ(list_notes(path()).error(), message);
  EXPECT_EQ(add_note(path(), 7, "a", "c", kNow).error(), message);
  EXPECT_EQ(delete_note(path(), 1, std::nullopt).error(), message);
  EXPECT_EQ(update_note(path(), 1, "c").error(), message);
  EXPECT_EQ(act(action("list", "7")).error(), message);

  LogCapture log;
  // Unlike the operations above, this call has no error to return: it gives an empty list and logs
  // the message as a warning, so a reply can go on without notes.
  EXPECT_TRUE(notes_for_user(path(), 7).empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN [conversation] Warning: " + message});
  // No failed operation may overwrite the file, or the notes still readable in it would be lost.
  EXPECT_EQ(read_text(path()), broken);
}

TEST_F(NotesTest, MalformedContentIsAReadError) {
  const std::string prefix = "지침 파일을 읽을 수 없습니다: ";
  // The entries fail at different stages: not JSON, wrong shape, missing or repeated members,
  // numbers of the wrong kind or range, and invalid UTF-8. The large created is 2 to the power of
  // 63, one more than a signed 64-bit integer holds.
  const char* bad[] = {
      "not json",
      "[]",
      R"({"nextId": 1})",
      R"({"items": []})",
      R"({"nextId": 1, "nextId": 2, "items": []})",
      R"({"nextId": 1, "items": [{"id": 1, "id": 1, "user": 1, "name": "", "text": "", "created": 0}]})",
      R"({"nextId": -1, "items": []})",
      R"({"nextId": 1.5, "items": []})",
      R"({"nextId": 1, "items": [{"id": "1", "user": 1, "name": "", "text": "", "created": 0}]})",
      R"({"nextId": 1, "items": [{"id": 1, "user": 1, "name": "", "text": "", "created": 9223372036854775808}]})",
      R"({"nextId": 1, "items": [7]})",
      "{\"nextId\": 1, \"items\": [{\"id\": 1, \"user\": 1, \"name\": \"\xff\", \"text\": \"\", "
      "\"created\": 0}]}",
  };
  for (const char* text : bad) {
    write_text(path(), text);
    Result<std::vector<Note>> got = list_notes(path());
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_TRUE(got.error().starts_with(prefix)) << got.error();
    // Some reason must follow the fixed prefix; its wording is left open here.
    EXPECT_GT(got.error().size(), prefix.size()) << text;
  }
}

TEST_F(NotesTest, AFailedWriteAddsNothing) {
  // "config" is a file, so notes.json can neither exist nor be made.
  write_text(dir_ / "config", "x");
  Result<Note> got = add_note(path(), 1, "a", "b", kNow);
  ASSERT_FALSE(got.ok());
  // The prefix is the one for writing: a path below a plain file reads as a missing file, so the
  // failure shows only when the note is saved.
  EXPECT_TRUE(got.error().starts_with("지침 파일을 쓸 수 없습니다: ")) << got.error();
  EXPECT_EQ(read_text(dir_ / "config"), "x");
}

TEST_F(NotesTest, ConcurrentAddsEachGetTheirOwnId) {
  std::vector<std::thread> threads;
  for (uint64_t user = 1; user <= 8; ++user) {
    // Ten notes per person stay below the limit of 20, so no add may be refused. Reading, raising
    // nextId and writing must happen as one step; otherwise two threads could read the same
    // counter and one note would be lost or share an id.
    threads.emplace_back([this, user] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(add_note(path(), user, "p", "n" + std::to_string(i), kNow).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  Result<NotesFile> file = read_notes_file(path());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->next_id, 80u);
  ASSERT_EQ(file->items.size(), 80u);
  // Checks for gaps and duplicates at once, and that new notes go at the end, so file order
  // matches id order.
  for (size_t i = 0; i < 80; ++i) EXPECT_EQ(file->items[i].id, i + 1);
}

TEST(NoteItemJson, WritesTheIdAsText) {
  // The largest 64-bit id must come out digit for digit; as text it cannot be rounded by a reader
  // that keeps numbers as doubles. This form has only id and text, while note_json gives all five
  // fields and the id as a number.
  base::Json j = note_item_json(Note{18446744073709551615u, 1, "a", "b", 0});
  EXPECT_EQ(base::write_json(j), R"({"id":"18446744073709551615","text":"b"})");
  EXPECT_EQ(note_json(Note{2, 3, "n", "t", 4}).dump(),
            R"({"id":2,"user":3,"name":"n","text":"t","created":4})");
}

}  // namespace
}  // namespace halvik::schedule
