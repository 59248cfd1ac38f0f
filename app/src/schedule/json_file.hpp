#pragma once

// What the store files (notes, schedules) share: reading a file that may be
// missing, the strict reader, typed member reading whose messages name the
// member and its line and column, and the pretty-printed form they are
// written in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::schedule {

// The file's bytes; none when it does not exist; else the system's error text.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

// Two-space indentation, every member and element on its own line, ": " after
// each name, "[]" for an empty list, non-ASCII text written as it is.
std::string pretty_json(const nlohmann::ordered_json& value);

// A store file's text: valid UTF-8 holding exactly one JSON value in which no
// object names a member twice.
Result<base::Json> parse_store_text(std::string_view text);

// Line and column (1-based, columns in bytes) of the last character of the
// value that `path` (member names and list indexes) leads to; none when the
// text holds no such value. `text` must be valid JSON.
struct TextPlace {
  size_t line = 1;
  size_t column = 1;
  bool operator==(const TextPlace&) const = default;
};
std::optional<TextPlace> value_end_place(std::string_view text,
                                         const std::vector<std::string>& path);

// One object of a parsed store file, with the way to it, for typed reading.
// A missing required member gives "missing field `{}` at line {} column {}"
// (the place of the object's end); a value of the wrong kind gives
// "invalid type: {}, expected {} at line {} column {}" (the value's place).
// Optional members read a missing or null value as none.
class ObjectReader {
 public:
  // `text` is the whole file text that `object` was parsed from; both must
  // outlive the reader.
  ObjectReader(std::string_view text, const base::Json& object, std::vector<std::string> path);

  // The reader of the top value, or the invalid-type error when it is no object.
  static Result<ObjectReader> top(std::string_view text, const base::Json& value);

  Result<uint64_t> u64(std::string_view name) const;
  Result<int64_t> i64(std::string_view name) const;
  Result<std::string> text(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<std::optional<uint64_t>> optional_u64(std::string_view name) const;
  Result<std::optional<int64_t>> optional_i64(std::string_view name) const;
  Result<std::optional<std::string>> optional_text(std::string_view name) const;
  // A member that must be a list / may be an object.
  Result<const base::Json*> list(std::string_view name) const;
  Result<std::optional<ObjectReader>> optional_object(std::string_view name) const;
  // Element `index` of the list member `name`, which must be an object.
  Result<ObjectReader> element(std::string_view name, size_t index) const;

  bool has(std::string_view name) const;

 private:
  const base::Json* find(std::string_view name) const;
  std::vector<std::string> path_to(std::string_view name) const;
  std::string place(const std::vector<std::string>& path) const;
  Error missing(std::string_view name) const;
  Error invalid(const base::Json& value, const std::vector<std::string>& path,
                std::string_view expected) const;

  std::string_view text_;
  const base::Json* object_;
  std::vector<std::string> path_;
};

}  // namespace halvik::schedule
