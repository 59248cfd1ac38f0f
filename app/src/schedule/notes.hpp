#pragma once

// Per-person notes: short standing texts (how to address someone, an allergy,
// a preference) that go with each of that person's requests to the voice
// worker, kept in <data>/config/notes.json.
//
// The store is nothing but the file's path: every operation reads the file
// afresh under the one process-wide notes lock, so a hand edit takes effect
// at the next call. Errors are texts for the caller to pass on unchanged.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::worker {
struct NoteAction;
}

namespace halvik::schedule {

inline constexpr size_t kNoteMaxChars = 300;
inline constexpr size_t kNotesPerPerson = 20;

struct Note {
  uint64_t id = 0;
  uint64_t user = 0;  // Discord user ID
  std::string name;   // the display name when the note was added
  std::string text;
  int64_t created = 0;  // unix seconds
  bool operator==(const Note&) const = default;
};

struct NotesFile {
  uint64_t next_id = 0;     // the last id handed out
  std::vector<Note> items;  // in the order they were added
  bool operator==(const NotesFile&) const = default;
};

// The lock around every read-modify-write and every listing of notes.json.
std::mutex& notes_lock();

// <data>/config/notes.json.
std::filesystem::path notes_path(const std::filesystem::path& data);

// The file's text: pretty-printed, members in field order, one newline after.
std::string notes_file_text(const NotesFile& file);
// Reads the text strictly (every field present, no member twice; unknown
// members are ignored). The error is the reader's own message.
Result<NotesFile> parse_notes_file(std::string_view text);

// The file as it is on disk (a missing file is an empty one), without the
// lock. Error: "지침 파일을 읽을 수 없습니다: {}".
Result<NotesFile> read_notes_file(const std::filesystem::path& path);
// Writes through write_atomic, without the lock. Error: "지침 파일을 쓸 수 없습니다: {}".
Result<void> write_notes_file(const std::filesystem::path& path, const NotesFile& file);

// Every note, by user and then id, both ascending.
Result<std::vector<Note>> list_notes(const std::filesystem::path& path);
// Adds a note of `user` (at most 20 per person) and answers it with its id.
Result<Note> add_note(const std::filesystem::path& path, uint64_t user, std::string_view name,
                      std::string_view text, int64_t created);
// Removes the note `id` (only when it is `user`'s, when a user is given).
Result<Note> delete_note(const std::filesystem::path& path, uint64_t id,
                         std::optional<uint64_t> user);
// Replaces the text of the note `id`, whoever's it is.
Result<Note> update_note(const std::filesystem::path& path, uint64_t id, std::string_view text);
// The texts of `user`'s first 20 notes by id, for a reply request. A read
// failure gives none and one WARN line; never fails.
std::vector<std::string> notes_for_user(const std::filesystem::path& path, uint64_t user);

// White-space runs collapsed to one space and the ends trimmed; 1-300
// characters, else "a note must be 1-300 characters".
Result<std::string> normalize_note_text(std::string_view text);

// {"id": "<decimal>", "text": ...}: the form the voice worker receives.
base::Json note_item_json(const Note& note);
// The record with its fields in file order (ids as numbers).
nlohmann::ordered_json note_json(const Note& note);

// One note action of the voice worker for the person named in it: "add",
// "delete" (own notes only) or "list". `name` is the display name the Discord
// side resolved, `now` the current unix seconds. Answers {"item": ...} or
// {"items": [...]}, or the refusal text.
Result<base::Json> handle_note_action(const std::filesystem::path& path,
                                      const worker::NoteAction& action, std::string_view name,
                                      int64_t now);

}  // namespace halvik::schedule
