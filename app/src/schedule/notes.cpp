/*
 * Keeps the notes of all persons in one JSON file and carries out the add, delete and list
 * requests made on them. Changes go through change_notes, which holds the process-wide lock while
 * it reads the file, applies a callback to the records and writes them back. Listing takes the
 * same lock, whereas read_notes_file and write_notes_file leave locking to their caller. Nothing
 * is cached between calls, so the file is the only shared state.
 */
#include "schedule/notes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/decimal.hpp"
#include "base/text.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "schedule/json_file.hpp"
#include "schedule/text_rules.hpp"
#include "worker/worker_records.hpp"

namespace halvik::schedule {
namespace fs = std::filesystem;
using base::Json;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kNotesReadError = "지침 파일을 읽을 수 없습니다: {}";
constexpr std::string_view kNotesWriteError = "지침 파일을 쓸 수 없습니다: {}";

Error read_error(std::string_view reason) { return Error(fmt::format(kNotesReadError, reason)); }

// Fields are read in this order and the first fault ends the reading, so a message names one fault
// at a time.
Result<Note> read_note(const ObjectReader& r) {
  Note n;
  HALVIK_TRY_ASSIGN(n.id, r.u64("id"));
  HALVIK_TRY_ASSIGN(n.user, r.u64("user"));
  HALVIK_TRY_ASSIGN(n.name, r.text("name"));
  HALVIK_TRY_ASSIGN(n.text, r.text("text"));
  HALVIK_TRY_ASSIGN(n.created, r.i64("created"));
  return n;
}

// Read, change and write the file under the notes lock. `change` returns the
// note to answer, or an error that leaves the file unwritten.
template <class F>
Result<Note> change_notes(const fs::path& path, F&& change) {
  // Held from the read to the end of the write, so that two changes cannot both start from the
  // same content and lose one. The mutex is not recursive: `change` must not call list_notes or
  // another function that locks.
  std::lock_guard lock(notes_lock());
  HALVIK_TRY_ASSIGN(NotesFile file, read_notes_file(path));
  HALVIK_TRY_ASSIGN(Note answer, change(file));
  HALVIK_TRY(write_notes_file(path, file));
  return answer;
}

}  // namespace

// A function-local static is initialised once, on first use, even when several threads arrive
// together.
std::mutex& notes_lock() {
  static std::mutex lock;
  return lock;
}

fs::path notes_path(const fs::path& data) { return data / "config" / "notes.json"; }

// ordered_json keeps insertion order, so the order of these assignments is the order in the file.
OrderedJson note_json(const Note& note) {
  OrderedJson j = OrderedJson::object();
  j["id"] = note.id;
  j["user"] = note.user;
  j["name"] = note.name;
  j["text"] = note.text;
  j["created"] = note.created;
  return j;
}

std::string notes_file_text(const NotesFile& file) {
  OrderedJson j = OrderedJson::object();
  j["nextId"] = file.next_id;
  j["items"] = OrderedJson::array();
  for (const Note& n : file.items) j["items"].push_back(note_json(n));
  return pretty_json(j) + "\n";
}

Result<NotesFile> parse_notes_file(std::string_view text) {
  HALVIK_TRY_ASSIGN(Json value, parse_store_text(text));
  // The reader points into `value` and `text`, so both must stay alive until the loop is done.
  HALVIK_TRY_ASSIGN(ObjectReader top, ObjectReader::top(text, value));
  NotesFile file;
  HALVIK_TRY_ASSIGN(file.next_id, top.u64("nextId"));
  HALVIK_TRY_ASSIGN(const Json* items, top.list("items"));
  file.items.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    HALVIK_TRY_ASSIGN(ObjectReader item, top.element("items", i));
    HALVIK_TRY_ASSIGN(Note note, read_note(item));
    file.items.push_back(std::move(note));
  }
  return file;
}

Result<NotesFile> read_notes_file(const fs::path& path) {
  Result<std::optional<std::string>> bytes = read_store_file(path);
  if (!bytes) return read_error(bytes.error());
  // The empty file has next_id 0, so the first note added gets id 1. A file that exists but cannot
  // be read or parsed is an error instead, which keeps change_notes from replacing it with an
  // almost empty one.
  if (!*bytes) return NotesFile{};
  Result<NotesFile> file = parse_notes_file(**bytes);
  if (!file) return read_error(file.error());
  return file;
}

Result<void> write_notes_file(const fs::path& path, const NotesFile& file) {
  Result<void> written = core::write_atomic(path, notes_file_text(file));
  if (!written) return Error(fmt::format(kNotesWriteError, written.error()));
  return Ok();
}

Result<std::string> normalize_note_text(std::string_view text) {
  std::string normalized = collapse_white_space(text);
  // The limit applies to the collapsed text and counts Unicode scalars, not bytes: 300 Hangul
  // syllables take 900 bytes in UTF-8 and still fit. Text of nothing but white space collapses to
  // 0 characters and is refused.
  const size_t chars = base::count_scalars(normalized);
  if (chars == 0 || chars > kNoteMaxChars) {
    return Error(fmt::format("a note must be 1-{} characters", kNoteMaxChars));
  }
  return normalized;
}

Result<std::vector<Note>> list_notes(const fs::path& path) {
  std::lock_guard lock(notes_lock());
  HALVIK_TRY_ASSIGN(NotesFile file, read_notes_file(path));
  // Notes of user 2 with id 1 and of user 1 with ids 5 and 3 come out as 1/3, 1/5, 2/1. Only this
  // copy is sorted; the file keeps its order.
  std::stable_sort(file.items.begin(), file.items.end(), [](const Note& a, const Note& b) {
    return a.user != b.user ? a.user < b.user : a.id < b.id;
  });
  // The move is needed because a member of a local is not moved implicitly on return; without it
  // the list would be copied.
  return std::move(file.items);
}

Result<Note> add_note(const fs::path& path, uint64_t user, std::string_view name,
                      std::string_view text, int64_t created) {
  // Checked before the lock is taken, so a bad text is refused without touching the file.
  HALVIK_TRY_ASSIGN(std::string normalized, normalize_note_text(text));
  return change_notes(path, [&](NotesFile& file) -> Result<Note> {
    const auto own = std::count_if(file.items.begin(), file.items.end(),
                                   [&](const Note& n) { return n.user == user; });
    // With 19 notes the person may add one more; with 20 the error leaves the file unwritten.
    if (static_cast<size_t>(own) >= kNotesPerPerson) {
      return Error(fmt::format("at most {} notes per person; delete one first", kNotesPerPerson));
    }
    // Adding 1 to the largest value would wrap to 0 and start handing out used ids again.
    if (file.next_id == std::numeric_limits<uint64_t>::max()) {
      return Error("no note id is left");
    }
    // The counter is raised first and then used: from 7 the new note gets 8 and the file stores 8.
    // delete_note leaves the counter alone, so a deleted id does not come back.
    file.next_id += 1;
    Note note{file.next_id, user, std::string(name), std::move(normalized), created};
    file.items.push_back(note);
    return note;
  });
}

Result<Note> delete_note(const fs::path& path, uint64_t id, std::optional<uint64_t> user) {
  return change_notes(path, [&](NotesFile& file) -> Result<Note> {
    auto it = std::find_if(file.items.begin(), file.items.end(),
                           [&](const Note& n) { return n.id == id && (!user || n.user == *user); });
    // An unknown id and a note of someone else get the same answer.
    if (it == file.items.end()) return Error("no such note of this person");
    // Moved out before the erase, which makes the iterator invalid.
    Note removed = std::move(*it);
    file.items.erase(it);
    return removed;
  });
}

Result<Note> update_note(const fs::path& path, uint64_t id, std::string_view text) {
  HALVIK_TRY_ASSIGN(std::string normalized, normalize_note_text(text));
  return change_notes(path, [&](NotesFile& file) -> Result<Note> {
    auto it = std::find_if(file.items.begin(), file.items.end(),
                           [&](const Note& n) { return n.id == id; });
    if (it == file.items.end()) return Error("no such note");
    // Only the text changes; the id, owner, name and creation time stay.
    it->text = std::move(normalized);
    return *it;
  });
}

std::vector<std::string> notes_for_user(const fs::path& path, uint64_t user) {
  Result<std::vector<Note>> notes = list_notes(path);
  if (!notes) {
    core::log(core::LogLevel::warn, "conversation", fmt::format("Warning: {}", notes.error()));
    return {};
  }
  std::vector<std::string> texts;
  for (Note& n : *notes) {
    if (n.user != user) continue;
    texts.push_back(std::move(n.text));
    // The list is sorted by id, so stopping here keeps the lowest ids. add_note refuses a 21st
    // note, but a file edited by hand may hold more.
    if (texts.size() == kNotesPerPerson) break;
  }
  return texts;
}

Json note_item_json(const Note& note) {
  Json j = Json::object();
  // The id goes out as text, since a reader that holds numbers as doubles would round ids above
  // 2^53.
  j["id"] = std::to_string(note.id);
  j["text"] = note.text;
  return j;
}

Result<Json> handle_note_action(const fs::path& path, const worker::NoteAction& action,
                                std::string_view name, int64_t now) {
  // Parsed before the action is looked at, so a bad user id is refused for each of them.
  const std::optional<uint64_t> user = base::parse_u64(action.user);
  if (!user) return Error("bad user id");
  Json answer = Json::object();
  if (action.action == "add") {
    // A missing text becomes an empty one, which normalize_note_text refuses with the length
    // message.
    HALVIK_TRY_ASSIGN(Note note, add_note(path, *user, name, action.text.value_or(""), now));
    core::log(core::LogLevel::info, "conversation",
              fmt::format("note {} added by {}", note.id, *user));
    answer["item"] = note_item_json(note);
    return answer;
  }
  if (action.action == "delete") {
    std::optional<uint64_t> id;
    if (action.note) id = base::parse_u64(*action.note);
    // A missing id and one that is not a number both end here.
    if (!id) return Error("delete needs the note's id");
    // Passing the user limits the deletion to the person's own notes.
    HALVIK_TRY_ASSIGN(Note note, delete_note(path, *id, *user));
    answer["item"] = note_item_json(note);
    return answer;
  }
  if (action.action == "list") {
    HALVIK_TRY_ASSIGN(std::vector<Note> notes, list_notes(path));
    Json items = Json::array();
    // Keeps the ascending id order of list_notes. A person without notes gets an empty list, not
    // an error.
    for (const Note& n : notes) {
      if (n.user == *user) items.push_back(note_item_json(n));
    }
    answer["items"] = std::move(items);
    return answer;
  }
  return Error(fmt::format("unknown note action {}", action.action));
}

}  // namespace halvik::schedule
