#pragma once

// The settings editor behind the settings screens. It works on the JSON text
// of config/settings.json rather than on the typed Settings record, so that
// keys it does not know survive an edit untouched and a setting saved equal
// to its default disappears from the file.
//
// apply_setting_changes holds the process-wide settings-file lock
// (core/settings_lock.hpp) from its read to the end of its write, so that it
// never loses a change that another writer of the file made meanwhile.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/settings.hpp"

namespace halvik::admin {

// The settings object of the file: an empty object when the file is missing.
// Errors: "could not read {}: {}", "{} is not valid JSON: {}",
// "{} is not a JSON object" (with the path). Leading U+FEFF are skipped.
Result<base::Json> read_settings_object(const std::filesystem::path& path);

// The value at the dotted path, or null when the path leads nowhere. A member
// holding JSON null is found (a pointer to that null).
const base::Json* lookup_setting_path(const base::Json& object, std::string_view path);

// Removes the member named by the segments and every parent object that this
// leaves empty. A path that leads to no member changes nothing.
void remove_setting_path(base::Json& object, std::span<const std::string> segments);

// The path split at every ".".
std::vector<std::string> split_setting_path(std::string_view path);

// The flat view: one member per field of the table, the stored value or the
// field's default. Stored values are shown as they are, whatever their kind.
Result<base::Json> setting_values(const std::filesystem::path& path);
// The flat view of a settings object already read.
base::Json setting_values_of(const base::Json& object);

// Applies a change object {"<field path>": value, ...} (members in ascending
// byte order) to the file. Nothing is written unless every member names a
// field whose kind accepts the value, every parent on its path is an object
// and the whole edited object validates as settings. Errors:
//   "{} is not a setting the screens edit" (member name)
//   "{} has a value it cannot take" (field path)
//   "{} in the file is not an object" (segment name)
//   the validator's message
//   "could not write {}: {}" (path, system error)
//   and those of read_settings_object.
Result<void> apply_setting_changes(const std::filesystem::path& path, const base::Json& changes);

// The settings of one save: as the file held them before (when asked for)
// and as written.
struct SettingsSaved {
  std::optional<core::Settings> before;
  core::Settings after;
};
// apply_setting_changes reading the file once: with `want_before` the file
// as read must validate too (its message is the error), and both readings
// come back.
Result<SettingsSaved> save_setting_changes(const std::filesystem::path& path,
                                           const base::Json& changes, bool want_before);

// Picks a change object from the flat view, or nothing to change.
using SettingsChoice = std::function<std::optional<base::Json>(const base::Json& values)>;

// A change that depends on what the file holds: reads the file, lets
// `choose` pick the changes from its flat view and applies them as
// apply_setting_changes does, all under the settings-file lock, so that no
// other writer's change lands between the read and the write. Answers
// whether anything was written; the errors are those of
// apply_setting_changes.
Result<bool> edit_setting_values(const std::filesystem::path& path, const SettingsChoice& choose);

// The edited object as the file holds it: pretty JSON with two-space
// indentation, members in ascending byte order, and a final "\n".
std::string settings_file_text(const base::Json& object);

}  // namespace halvik::admin
