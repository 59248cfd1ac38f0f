/*
 * Turns the text of a JSON store file into typed values, and turns faults into messages that name
 * the member and its place in the text. The parsed tree holds no positions, so an ObjectReader
 * carries the original text and the path to its object beside the tree. When a member is missing
 * or of the wrong kind, the path is walked again over the raw text by Scanner to find line and
 * column. That second walk is made only for an error message, so normal reading does not pay for
 * it. Text must pass parse_store_text first, because the walk relies on valid JSON.
 */
#include "schedule/json_file.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "base/text.hpp"
#include "platform/fs.hpp"

namespace halvik::schedule {
namespace fs = std::filesystem;
using base::Json;

// Reading is tried first and the status asked only after a failure. symlink_status does not follow
// links, so a link whose target is gone still counts as present and gives the read error instead
// of "no file".
Result<std::optional<std::string>> read_store_file(const fs::path& path) {
  Result<std::string> bytes = platform::read_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>();
  return Error(bytes.error());
}

// With the replace handler, broken UTF-8 in a string is written as the replacement character; the
// default handler would throw.
std::string pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Json> parse_store_text(std::string_view text) {
  if (!base::is_valid_utf8(text)) return Error("the file is not valid UTF-8");
  base::JsonReadOptions options;
  options.refuse_duplicate_names = true;
  return base::parse_json(text, options);
}

namespace {

// A walk over JSON text that is known to be valid.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  // Offset of the last character of the value at `path` below the value that
  // starts at or after `i`.
  std::optional<size_t> find(size_t i, const std::vector<std::string>& path, size_t depth) {
    // In {"a": [1, 22]} the path a, 1 goes from offset 0 to the list at offset 6, passes the
    // element at 7 and reaches the value at 10. That value ends before 12, so the answer is 11.
    i = skip_ws(i);
    if (i >= t_.size()) return std::nullopt;
    if (depth == path.size()) return value_end(i) - 1;
    const std::string& want = path[depth];
    if (t_[i] == '{') {
      i = skip_ws(i + 1);
      while (i < t_.size() && t_[i] != '}') {
        const size_t key_end = string_end(i);
        const bool match = key_text(i, key_end) == want;
        i = skip_ws(key_end);  // at ':'
        if (match) return find(i + 1, path, depth + 1);
        i = skip_ws(value_end(skip_ws(i + 1)));
        if (i < t_.size() && t_[i] == ',') i = skip_ws(i + 1);
      }
      return std::nullopt;
    }
    // List steps are decimal index texts, as ObjectReader::element adds them, and are matched by
    // counting elements from 0.
    if (t_[i] == '[') {
      size_t index = 0;
      i = skip_ws(i + 1);
      while (i < t_.size() && t_[i] != ']') {
        if (std::to_string(index) == want) return find(i, path, depth + 1);
        i = skip_ws(value_end(i));
        if (i < t_.size() && t_[i] == ',') i = skip_ws(i + 1);
        ++index;
      }
    }
    // Reached when the index is past the list's end, or when steps of the path remain but the
    // value is neither object nor list.
    return std::nullopt;
  }

 private:
  size_t skip_ws(size_t i) const {
    while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t' || t_[i] == '\n' || t_[i] == '\r')) {
      ++i;
    }
    return i;
  }
  // One past the closing quotation mark of the string that starts at i.
  size_t string_end(size_t i) const {
    // Step over the opening mark; after that a backslash takes the next character with it, so an
    // escaped quotation mark does not end the string.
    ++i;
    while (i < t_.size() && t_[i] != '"') i += t_[i] == '\\' ? 2 : 1;
    return i + 1;
  }
  // The decoded text of the string t_[begin, end).
  std::string key_text(size_t begin, size_t end) const {
    try {
      return Json::parse(t_.substr(begin, end - begin)).get<std::string>();
    } catch (const std::exception&) {
      return {};
    }
  }
  // One past the end of the value that starts at i.
  size_t value_end(size_t i) const {
    if (i >= t_.size()) return i;
    const char c = t_[i];
    if (c == '"') return string_end(i);
    if (c == '{' || c == '[') {
      // One counter serves both kinds of bracket, which is enough because valid JSON nests them
      // properly.
      int depth = 0;
      while (i < t_.size()) {
        const char d = t_[i];
        // Strings are jumped over whole, so that brackets inside them are not counted.
        if (d == '"') {
          i = string_end(i);
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) return i + 1;
        }
        ++i;
      }
      return i;
    }
    // Numbers, true, false and null have no closing mark; they end at a comma, a closing bracket
    // or white space.
    while (i < t_.size() && t_[i] != ',' && t_[i] != '}' && t_[i] != ']' && t_[i] != ' ' &&
           t_[i] != '\t' && t_[i] != '\n' && t_[i] != '\r') {
      ++i;
    }
    return i;
  }

  std::string_view t_;
};

// Describes the value found for an "invalid ..." message. A string's content is left out, while
// numbers and booleans are shown.
std::string describe_value(const Json& v) {
  if (v.is_number_integer()) return fmt::format("integer {}", v.dump());
  if (v.is_number_float()) return fmt::format("number {}", v.dump());
  if (v.is_string()) return "string";
  if (v.is_boolean()) return fmt::format("boolean {}", v.get<bool>() ? "true" : "false");
  return std::string(base::json_type_name(v));
}

}  // namespace

std::optional<TextPlace> value_end_place(std::string_view text,
                                         const std::vector<std::string>& path) {
  std::optional<size_t> end = Scanner(text).find(0, path, 0);
  // The second test keeps the loop below inside the text.
  if (!end || *end >= text.size()) return std::nullopt;
  TextPlace place;
  size_t line_start = 0;
  for (size_t i = 0; i < *end; ++i) {
    if (text[i] == '\n') {
      ++place.line;
      line_start = i + 1;
    }
  }
  place.column = *end - line_start + 1;
  return place;
}

ObjectReader::ObjectReader(std::string_view text, const Json& object, std::vector<std::string> path)
    : text_(text), object_(&object), path_(std::move(path)) {}

// The reader is built before the check because invalid() needs its text; the empty path makes the
// place the end of the whole value.
Result<ObjectReader> ObjectReader::top(std::string_view text, const Json& value) {
  ObjectReader reader(text, value, {});
  if (!value.is_object()) return reader.invalid(value, {}, "an object");
  return reader;
}

// The pointer leads into the parsed tree and is good only while that tree lives unchanged. A
// member holding null is found too, so has() is true for it.
const Json* ObjectReader::find(std::string_view name) const {
  auto it = object_->find(name);
  return it == object_->end() ? nullptr : &*it;
}

bool ObjectReader::has(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> ObjectReader::path_to(std::string_view name) const {
  std::vector<std::string> p = path_;
  p.emplace_back(name);
  return p;
}

// Without a place the result is empty, and the message simply ends without a position.
std::string ObjectReader::place(const std::vector<std::string>& path) const {
  std::optional<TextPlace> at = value_end_place(text_, path);
  if (!at) return {};
  return fmt::format(" at line {} column {}", at->line, at->column);
}

// There is no value to point at, so the place is the end of the object that lacks the member.
Error ObjectReader::missing(std::string_view name) const {
  return Error(fmt::format("missing field `{}`{}", name, place(path_)));
}

Error ObjectReader::invalid(const Json& value, const std::vector<std::string>& path,
                            std::string_view expected) const {
  // A whole number out of the expected range is a bad value, anything else a bad type.
  const bool whole_expected = expected.find("integer") != std::string_view::npos;
  // Where an unsigned integer is expected, -1 gives "invalid value: integer -1", while a text
  // gives "invalid type: string".
  const char* what = whole_expected && value.is_number_integer() ? "invalid value" : "invalid type";
  return Error(
      fmt::format("{}: {}, expected {}{}", what, describe_value(value), expected, place(path)));
}

namespace {

// Both wordings must keep the word "integer": invalid() searches for it to tell a bad value from a
// bad type.
constexpr std::string_view kU64 = "an unsigned 64-bit integer";
constexpr std::string_view kI64 = "a signed 64-bit integer";

// The JSON library stores parsed whole numbers without a minus sign as unsigned, so this refuses
// negative numbers as well as fractions and 5.0.
std::optional<uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return std::nullopt;
}

std::optional<int64_t> as_i64(const Json& v) {
  // Unsigned values must be handled first, since is_number_integer is true for them too and a
  // plain conversion would turn 9223372036854775808 into a negative number.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

Result<uint64_t> ObjectReader::u64(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr) return missing(name);
  if (auto n = as_u64(*v)) return *n;
  return invalid(*v, path_to(name), kU64);
}

Result<int64_t> ObjectReader::i64(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr) return missing(name);
  if (auto n = as_i64(*v)) return *n;
  return invalid(*v, path_to(name), kI64);
}

Result<std::string> ObjectReader::text(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr) return missing(name);
  if (v->is_string()) return v->get<std::string>();
  return invalid(*v, path_to(name), "a string");
}

Result<bool> ObjectReader::boolean(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr) return missing(name);
  if (v->is_boolean()) return v->get<bool>();
  return invalid(*v, path_to(name), "a boolean");
}

Result<std::optional<uint64_t>> ObjectReader::optional_u64(std::string_view name) const {
  const Json* v = find(name);
  // Only absence and null are lenient; a value of the wrong kind is still an error.
  if (v == nullptr || v->is_null()) return std::optional<uint64_t>();
  if (auto n = as_u64(*v)) return std::optional<uint64_t>(*n);
  return invalid(*v, path_to(name), kU64);
}

Result<std::optional<int64_t>> ObjectReader::optional_i64(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  if (auto n = as_i64(*v)) return std::optional<int64_t>(*n);
  return invalid(*v, path_to(name), kI64);
}

Result<std::optional<std::string>> ObjectReader::optional_text(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (v->is_string()) return std::optional<std::string>(v->get<std::string>());
  return invalid(*v, path_to(name), "a string");
}

// The list is not copied: the pointer leads into the parsed tree, which must outlive its use.
Result<const Json*> ObjectReader::list(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr) return missing(name);
  if (v->is_array()) return v;
  return invalid(*v, path_to(name), "a list");
}

Result<std::optional<ObjectReader>> ObjectReader::optional_object(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::optional<ObjectReader>();
  if (!v->is_object()) return invalid(*v, path_to(name), "an object");
  // The child shares the text and gets the longer path, so its messages give places in the whole
  // file.
  return std::optional<ObjectReader>(ObjectReader(text_, *v, path_to(name)));
}

// `index` must be below the list's size, as at() throws for any other; callers take the bound from
// list().
Result<ObjectReader> ObjectReader::element(std::string_view name, size_t index) const {
  HALVIK_TRY_ASSIGN(const Json* items, list(name));
  std::vector<std::string> p = path_to(name);
  p.push_back(std::to_string(index));
  const Json& item = items->at(index);
  if (!item.is_object()) return invalid(item, p, "an object");
  return ObjectReader(text_, item, std::move(p));
}

}  // namespace halvik::schedule
