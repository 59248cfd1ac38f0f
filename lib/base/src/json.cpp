/*
 * Reads JSON under rules stricter than the library's own, writes it, and compares and names
 * values. parse_json checks the raw text first, then runs nlohmann's SAX reader with a handler
 * that passes events on to the library's DOM builder and stops at the first broken rule. The
 * handler keeps the reason, which parse_json returns as its Error.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace halvik::base {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Text of a reader exception without its "[json.exception...] " prefix.
std::string reader_message(const nlohmann::detail::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Builds the value with nlohmann's own DOM builder and adds the checks of
// JsonReadOptions on the way.
class StrictSax {
 public:
  // The `false` turns off the builder's own exceptions. The options are held by reference and must
  // outlive this object.
  StrictSax(Json& root, const JsonReadOptions& options) : dom_(root, false), options_(options) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    // One set of names per open object, so a name may recur at another level: {"a":{"a":1}}
    // passes, while {"a":1,"a":2} stops at the second "a".
    if (options_.refuse_duplicate_names) names_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    if (options_.refuse_duplicate_names && !names_.back().insert(k).second) {
      error_ = "duplicate member name \"" + k + "\"";
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    if (options_.refuse_duplicate_names) names_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = reader_message(e);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Objects and arrays share one count. With max_depth 2, [[1]] passes and [[[1]]] is refused at
  // its third bracket, before the builder sees it.
  bool enter() {
    if (++depth_ > options_.max_depth) {
      error_ = "nesting deeper than " + std::to_string(options_.max_depth) + " levels";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const JsonReadOptions& options_;
  int depth_ = 0;
  std::vector<std::set<std::string, std::less<>>> names_;
  std::string error_;
};

bool whole_number(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

// Both values must be whole numbers. The library stores them as signed or unsigned, and reading
// one as the wrong type could change its value.
bool whole_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned())
    return a.get<uint64_t>() == b.get<uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned())
    return a.get<int64_t>() == b.get<int64_t>();
  // One unsigned, one signed: equal only when the signed one is not negative.
  const Json& u = a.is_number_unsigned() ? a : b;
  const Json& s = a.is_number_unsigned() ? b : a;
  int64_t sv = s.get<int64_t>();
  // The sign test must come before the cast: -1 would turn into 18446744073709551615 and equal
  // that unsigned number.
  return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
}

}  // namespace

Result<Json> parse_json(std::string_view text, const JsonReadOptions& options) {
  // Skipping removes repeated marks too, not just the first; without it a single mark is an error.
  if (options.skip_bom) {
    while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  } else if (text.substr(0, kBom.size()) == kBom) {
    return Error("byte order mark before the value");
  }
  // The reader would take a NUL byte for the end of the input; raw NUL is
  // never valid JSON text.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Error("NUL byte at offset " + std::to_string(nul));
  }
  Json root;
  StrictSax sax(root, options);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  // `error_` is filled both by the reader's parse errors and by the handler's own refusals; the
  // fixed text covers a stop that left no reason.
  if (!ok) return Error(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return root;
}

std::string write_json(const Json& value) {
  // An indent of -1 writes everything on one line. Invalid UTF-8 inside strings comes out as
  // U+FFFD, where the default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool json_strict_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    bool aw = whole_number(a), bw = whole_number(b);
    if (aw != bw) return false;
    if (aw) return whole_equal(a, b);
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_strict_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.begin();
    auto ib = b.begin();
    // The sizes match, so one end test serves both iterators.
    for (; ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !json_strict_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

// Writes the fewest digits that read back as the same double, without an exponent: 1e21 becomes
// "1000000000000000000000". The names for NaN and the infinities are not valid JSON.
std::string shortest_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Fixed notation gets long near zero: -5e-324 takes a sign, "0." and 324 digits, 327 characters
  // in all. That fits, so the error code in `res` is not consulted.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // Binary values land here, and so would a discarded one.
    default:
      return "binary";
  }
}

}  // namespace halvik::base

// The instantiations that base/json.hpp declares extern.
template class nlohmann::basic_json<>;
template class nlohmann::detail::serializer<nlohmann::json>;
