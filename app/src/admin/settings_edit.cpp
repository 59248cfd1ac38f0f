/*
 * Edits the settings file as a JSON tree and reads values out of it by dotted path. The public
 * writers share one route: take the lock, read the object, then let write_changes edit it in
 * memory, validate the whole and write it. An error on the way returns before the write, so the
 * file keeps its old content. The field table decides which paths may change, which values fit and
 * which defaults are left out.
 */
#include "admin/settings_edit.hpp"

#include <mutex>

#include "admin/settings_fields.hpp"
#include "base/text.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings_lock.hpp"
#include "platform/fs.hpp"

namespace halvik::admin {

namespace {

using base::Json;

// Stores `value` at the path, creating missing parent objects.
Result<void> store_setting_path(Json& object, std::span<const std::string> segments,
                                const Json& value) {
  Json* current = &object;
  // Stops before the last segment, which names the member itself. Written as i + 1 < size() so
  // that nothing wraps below zero. For voice.tts.speed in an empty object it creates `voice`, then
  // `tts`, and the line after the loop sets `speed`.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    auto it = current->find(segments[i]);
    if (it == current->end()) {
      current = &((*current)[segments[i]] = Json::object());
    } else if (!it->is_object()) {
      // Can only happen before the first missing parent is created, since all below a new object
      // is missing too; a refused path therefore adds nothing.
      return Error(segments[i] + " in the file is not an object");
    } else {
      current = &*it;
    }
  }
  (*current)[segments.back()] = value;
  return Ok();
}

// Applies the changes to `object` in memory; the names of the members
// changed, in order, go to `names`.
Result<void> edit_object(Json& object, const Json& changes, std::string& names) {
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const SettingField* field = find_setting_field(it.key());
    // An error partway leaves earlier changes in `object`, which is harmless to the file because
    // write_changes works on its own copy and returns.
    if (field == nullptr) return Error(it.key() + " is not a setting the screens edit");
    if (!field_accepts(*field, it.value())) {
      return Error(std::string(field->path) + " has a value it cannot take");
    }
    std::vector<std::string> segments = split_setting_path(field->path);
    // A value equal to the default is removed instead of stored: speech speed 1.5 deletes `speed`,
    // and then `tts` and `voice` if they are left empty.
    if (base::json_strict_equal(it.value(), field->default_value)) {
      remove_setting_path(object, segments);
    } else {
      HALVIK_TRY(store_setting_path(object, segments, it.value()));
    }
    if (!names.empty()) names += ", ";
    names += it.key();
  }
  return Ok();
}

}  // namespace

// Yields at least one segment, even for an empty path, which store_setting_path relies on when it
// takes the last one.
std::vector<std::string> split_setting_path(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      segments.emplace_back(path.substr(start));
      return segments;
    }
    segments.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

Result<Json> read_settings_object(const std::filesystem::path& path) {
  core::ConfigFileRead read = core::read_config_file(path);
  // Only a missing file counts as empty; a file that exists but cannot be read is an error, or the
  // next save would replace it with little more than the changes.
  if (read.status == core::ConfigFileRead::Status::kMissing) return Json::object();
  std::string shown = platform::path_text(path);
  if (read.status == core::ConfigFileRead::Status::kFailed) {
    return Error("could not read " + shown + ": " + read.error);
  }
  base::JsonReadOptions options;
  options.skip_bom = true;
  auto value = base::parse_json(read.bytes, options);
  if (!value) {
    // Checked only once parsing has failed, to choose the message that names the encoding rather
    // than the syntax.
    if (!base::is_valid_utf8(read.bytes)) {
      return Error("could not read " + shown + ": stream did not contain valid UTF-8");
    }
    return Error(shown + " is not valid JSON: " + value.error());
  }
  if (!value->is_object()) return Error(shown + " is not a JSON object");
  return std::move(*value);
}

// Walks the path in place without copying. The returned pointer refers into `object` and is good
// only as long as that stays unchanged.
const Json* lookup_setting_path(const Json& object, std::string_view path) {
  const Json* current = &object;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Also covers a scalar in the middle of the path: with {"voice": 3}, voice.tts.speed leads
    // nowhere.
    if (!current->is_object()) return nullptr;
    auto it = current->find(segment);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

void remove_setting_path(Json& object, std::span<const std::string> segments) {
  if (segments.empty() || !object.is_object()) return;
  if (segments.size() == 1) {
    object.erase(segments[0]);
    return;
  }
  auto it = object.find(segments[0]);
  if (it == object.end() || !it->is_object()) return;
  remove_setting_path(*it, segments.subspan(1));
  // Runs as the recursion returns, so parents are cleaned from the inside out. Removing
  // voice.tts.speed from {"voice":{"tts":{"speed":1.2}}} leaves {}; with voice.maxSpeakers beside
  // it, only `tts` goes.
  if (it->empty()) object.erase(it);
}

Json setting_values_of(const Json& object) {
  Json view = Json::object();
  for (const SettingField& field : setting_field_table()) {
    const Json* found = lookup_setting_path(object, field.path);
    // A stored null is found and shown as null; the default steps in only for a missing member.
    view[std::string(field.path)] = found ? *found : field.default_value;
  }
  return view;
}

Result<Json> setting_values(const std::filesystem::path& path) {
  HALVIK_TRY_ASSIGN(Json object, read_settings_object(path));
  return setting_values_of(object);
}

namespace {

// The changes applied to the file's `object` as read, validated and written;
// the caller holds the settings-file lock. Answers the settings written.
Result<core::Settings> write_changes(const std::filesystem::path& path, Json object,
                                     const Json& changes) {
  std::string names;
  if (changes.is_object()) HALVIK_TRY(edit_object(object, changes, names));
  // Validates the edited object as a whole, including parts the change did not touch, before the
  // write. The same result is returned, which spares callers a second read.
  HALVIK_TRY_ASSIGN(core::Settings settings, core::parse_settings(object));
  Result<void> written = core::write_atomic(path, settings_file_text(object));
  if (!written) {
    return Error("could not write " + platform::path_text(path) + ": " + written.error());
  }
  // Logs the names of the changed members without their values.
  core::log_debug("admin", [&] { return "settings changed: " + names; });
  return settings;
}

}  // namespace

Result<void> apply_setting_changes(const std::filesystem::path& path, const Json& changes) {
  std::lock_guard lock(core::settings_file_lock());
  HALVIK_TRY_ASSIGN(Json object, read_settings_object(path));
  HALVIK_TRY(write_changes(path, std::move(object), changes));
  return Ok();
}

Result<SettingsSaved> save_setting_changes(const std::filesystem::path& path, const Json& changes,
                                           bool want_before) {
  std::lock_guard lock(core::settings_file_lock());
  HALVIK_TRY_ASSIGN(Json object, read_settings_object(path));
  SettingsSaved saved;
  if (want_before) {
    // Parsed before the edit, because `object` is moved into write_changes below.
    HALVIK_TRY_ASSIGN(core::Settings before, core::parse_settings(object));
    saved.before = std::move(before);
  }
  HALVIK_TRY_ASSIGN(saved.after, write_changes(path, std::move(object), changes));
  return saved;
}

Result<bool> edit_setting_values(const std::filesystem::path& path, const SettingsChoice& choose) {
  std::lock_guard lock(core::settings_file_lock());
  HALVIK_TRY_ASSIGN(Json object, read_settings_object(path));
  // The choice runs with the lock held, so a slow one keeps other writers of the file waiting.
  std::optional<Json> changes = choose(setting_values_of(object));
  if (!changes) return false;
  HALVIK_TRY(write_changes(path, std::move(object), *changes));
  return true;
}

std::string settings_file_text(const Json& object) {
  // Hangul is written as it is, since escaping to ASCII is off, and invalid UTF-8 is replaced with
  // U+FFFD instead of making dump throw.
  std::string text = object.dump(2, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  return text;
}

}  // namespace halvik::admin
