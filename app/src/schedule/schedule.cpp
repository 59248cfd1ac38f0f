#include "schedule/schedule.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/clock.hpp"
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
using std::chrono::seconds;

namespace {

constexpr std::string_view kReadError = "예약 파일을 읽을 수 없습니다: {}";
constexpr std::string_view kWriteError = "예약 파일을 쓸 수 없습니다: {}";
constexpr int64_t kDay = 86400;

Result<Outcome> read_outcome(const ObjectReader& r) {
  Outcome o;
  HALVIK_TRY_ASSIGN(o.at, r.i64("at"));
  HALVIK_TRY_ASSIGN(o.ok, r.boolean("ok"));
  HALVIK_TRY_ASSIGN(o.note, r.optional_text("note"));
  return o;
}

Result<Schedule> read_schedule(const ObjectReader& r) {
  Schedule s;
  HALVIK_TRY_ASSIGN(s.id, r.u64("id"));
  HALVIK_TRY_ASSIGN(s.user, r.u64("user"));
  HALVIK_TRY_ASSIGN(s.name, r.text("name"));
  HALVIK_TRY_ASSIGN(s.kind, r.text("kind"));
  HALVIK_TRY_ASSIGN(s.text, r.text("text"));
  HALVIK_TRY_ASSIGN(s.repeat, r.text("repeat"));
  HALVIK_TRY_ASSIGN(s.next, r.optional_i64("next"));
  HALVIK_TRY_ASSIGN(s.via, r.text("via"));
  HALVIK_TRY_ASSIGN(s.channel, r.optional_u64("channel"));
  HALVIK_TRY_ASSIGN(s.created, r.i64("created"));
  HALVIK_TRY_ASSIGN(std::optional<ObjectReader> last, r.optional_object("last"));
  if (last) {
    HALVIK_TRY_ASSIGN(s.last, read_outcome(*last));
  }
  if (r.has("firing")) {
    HALVIK_TRY_ASSIGN(s.firing, r.boolean("firing"));
  }
  return s;
}

// --- local time -------------------------------------------------------------

// Instants whose local reading the calendar arithmetic can hold: about
// 30000 years either side of 1970.
constexpr int64_t kRepresentableSeconds = int64_t{10'950'000} * kDay;

bool representable(int64_t t) { return t >= -kRepresentableSeconds && t <= kRepresentableSeconds; }

date::local_seconds to_local(int64_t t, const date::time_zone* zone) {
  const date::sys_seconds sys{seconds(t)};
  if (zone == nullptr) return date::local_seconds(sys.time_since_epoch());
  return zone->to_local(sys);
}

enum class Reading { kOnce, kTwice, kNever };

// The instant of a local reading; for one that occurs twice the earlier one.
std::pair<Reading, int64_t> resolve(date::local_seconds local, const date::time_zone* zone) {
  if (zone == nullptr) return {Reading::kOnce, local.time_since_epoch().count()};
  const date::local_info info = zone->get_info(local);
  const int64_t first = (local.time_since_epoch() - info.first.offset).count();
  switch (info.result) {
    case date::local_info::unique:
      return {Reading::kOnce, first};
    case date::local_info::ambiguous:
      // The first offset is the one before the clocks went back: the earlier instant.
      return {Reading::kTwice, first};
    default:
      return {Reading::kNever, 0};
  }
}

const date::time_zone* zone_of(const base::Clock& clock) { return clock.zone(); }

// The first day after the one of `from`, and not after `until`, on which the
// local reading of that day at `time_of_day` does not exist because the
// clocks went forward over it; none when there is no such day. Walks the
// zone's changes of offset from `from` on.
std::optional<date::local_days> first_skipped_day(int64_t from, date::local_days until,
                                                  seconds time_of_day,
                                                  const date::time_zone* zone) {
  if (zone == nullptr) return std::nullopt;
  const date::local_days from_day = date::floor<date::days>(to_local(from, zone));
  // Offsets are less than a day, so no change after this instant can skip a
  // reading on or before `until`.
  const date::sys_seconds past_until{(until + date::days(2)).time_since_epoch()};
  date::sys_info info = zone->get_info(date::sys_seconds{seconds(from)});
  while (info.end <= past_until) {
    const date::sys_info after = zone->get_info(info.end);
    if (after.offset > info.offset) {
      // The readings from `end + offset before` up to `end + offset after` are skipped.
      const date::local_seconds gap_begin{info.end.time_since_epoch() + info.offset};
      const date::local_seconds gap_end{info.end.time_since_epoch() + after.offset};
      const date::local_days day = date::ceil<date::days>(gap_begin - time_of_day);
      if (day + time_of_day < gap_end && day > from_day) {
        if (day > until) return std::nullopt;
        return day;
      }
    }
    info = after;
  }
  return std::nullopt;
}

// `start` moved on along its repeat to two to three weeks before `now`, when
// it lies further behind than that; else `start`. As long as every reading on
// the way keeps the start's local time of day, the repeat rules give the
// same occurrences after a move by whole weeks as after `start`, so those are
// skipped; a day whose reading the clocks skip (where the rules move the time
// of day on) is passed one occurrence at a time, exactly as stepping would.
// The result is `start` or an occurrence after it, never later than `now`.
int64_t skip_whole_weeks(int64_t start, int64_t now, std::string_view repeat,
                         const base::Clock& clock) {
  const date::time_zone* zone = zone_of(clock);
  for (;;) {
    if (!representable(start) || !representable(now) || now - start <= 30 * kDay) return start;
    const date::local_seconds local = to_local(start, zone);
    const date::local_days day = date::floor<date::days>(local);
    const seconds time_of_day = local - day;
    const int64_t weeks = (now - start) / kDay / 7 - 2;
    const date::local_days target = day + date::days(weeks * 7);
    const std::optional<date::local_days> skipped =
        first_skipped_day(start, target, time_of_day, zone);
    // The last whole week before the skipped day, or the target.
    const int64_t move = skipped ? ((*skipped - day).count() - 1) / 7 : weeks;
    if (move > 0) {
      auto [reading, instant] = resolve(day + date::days(move * 7) + time_of_day, zone);
      if (reading == Reading::kNever || instant <= start || instant > now) return start;
      start = instant;
    }
    if (!skipped) return start;
    while (date::floor<date::days>(to_local(start, zone)) <= *skipped) {
      const int64_t following = next_occurrence(start, repeat, clock);
      if (following > now) return start;
      start = following;
    }
  }
}

// --- the file's text -----------------------------------------------------------

// The file is written directly in the form pretty_json gives the records'
// JSON (schedule_json): two-space indentation, one member per line, text as
// UTF-8 with only the quotation mark, the backslash and the control
// characters escaped. A pass rewrites the whole file, so building and
// dumping a JSON tree on the way would be work done for nothing.

template <class Number>
void append_number(std::string& out, Number n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

void append_quoted(std::string& out, std::string_view s) {
  if (!base::is_valid_utf8(s)) {
    // Broken text (never read from a file, which must be valid UTF-8) is
    // written with the JSON library's replacement of the broken bytes.
    out += OrderedJson(std::string(s)).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  size_t plain_from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  }
  out.append(s.data() + plain_from, s.size() - plain_from);
  out.push_back('"');
}

// The members of one object at `indent`, each on its own line.
class MemberWriter {
 public:
  MemberWriter(std::string& out, std::string_view indent) : out_(out), indent_(indent) {
    out_ += "{\n";
  }
  std::string& member(std::string_view name) {
    if (!first_) out_ += ",\n";
    first_ = false;
    out_ += indent_;
    out_ += "  \"";
    out_ += name;
    out_ += "\": ";
    return out_;
  }
  void text(std::string_view name, std::string_view value) { append_quoted(member(name), value); }
  template <class Number>
  void number(std::string_view name, Number value) {
    append_number(member(name), value);
  }
  void boolean(std::string_view name, bool value) { member(name) += value ? "true" : "false"; }
  void end() {
    out_ += "\n";
    out_ += indent_;
    out_ += "}";
  }

 private:
  std::string& out_;
  std::string_view indent_;
  bool first_ = true;
};

// One record of the items list, as schedule_json gives it.
void append_schedule(std::string& out, const Schedule& s) {
  MemberWriter w(out, "    ");
  w.number("id", s.id);
  w.number("user", s.user);
  w.text("name", s.name);
  w.text("kind", s.kind);
  w.text("text", s.text);
  w.text("repeat", s.repeat);
  if (s.next) {
    w.number("next", *s.next);
  } else {
    w.member("next") += "null";
  }
  w.text("via", s.via);
  if (s.channel) w.number("channel", *s.channel);
  w.number("created", s.created);
  if (s.last) {
    MemberWriter last(w.member("last"), "      ");
    last.number("at", s.last->at);
    last.boolean("ok", s.last->ok);
    if (s.last->note) last.text("note", *s.last->note);
    last.end();
  }
  if (s.firing) w.boolean("firing", true);
  w.end();
}

// Reads a file of the form the file is written in (members in any order and
// layout) straight into the records, without a JSON tree. It takes only
// files that the strict reader reads to the same records: any member it does
// not know, a member named twice, a value of another type or range, a
// missing member or any fault of the text gives none, and the strict reader
// then reads the file and names the fault. Invalid UTF-8 never gets through:
// the JSON reader refuses it inside text, and outside text any byte above
// ASCII is a syntax error.
class PlainFileReader {
 public:
  std::optional<SchedulesFile> read(std::string_view text) {
    // A NUL byte would end the reader's input early; a byte order mark is
    // skipped by the strict reader only.
    if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
      return std::nullopt;
    }
    bool ok = false;
    try {
      ok = Json::sax_parse(text.data(), text.data() + text.size(), this,
                           nlohmann::detail::input_format_t::json, /*strict=*/true,
                           /*ignore_comments=*/false);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!ok || level_ != Level::kDone) return std::nullopt;
    return std::move(file_);
  }

  // The reader's events; false ends the reading.
  bool null() {
    switch (take()) {
      case Field::kNext:
      case Field::kChannel:
      case Field::kLast:
      case Field::kNote:
        return true;  // none, as they already are
      default:
        return false;
    }
  }
  bool boolean(bool v) {
    switch (take()) {
      case Field::kFiring:
        item_.firing = v;
        return true;
      case Field::kOk:
        outcome_.ok = v;
        return true;
      default:
        return false;
    }
  }
  bool number_integer(Json::number_integer_t v) { return signed_number(v); }
  bool number_unsigned(Json::number_unsigned_t v) {
    const Field field = take();
    switch (field) {
      case Field::kNextId:
        file_.next_id = v;
        return true;
      case Field::kId:
        item_.id = v;
        return true;
      case Field::kUser:
        item_.user = v;
        return true;
      case Field::kChannel:
        item_.channel = v;
        return true;
      default:
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        want_ = field;
        return signed_number(static_cast<int64_t>(v));
    }
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return false; }
  bool string(Json::string_t& v) {
    switch (take()) {
      case Field::kName:
        item_.name = std::move(v);
        return true;
      case Field::kKind:
        item_.kind = std::move(v);
        return true;
      case Field::kText:
        item_.text = std::move(v);
        return true;
      case Field::kRepeat:
        item_.repeat = std::move(v);
        return true;
      case Field::kVia:
        item_.via = std::move(v);
        return true;
      case Field::kNote:
        outcome_.note = std::move(v);
        return true;
      default:
        return false;
    }
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (level_ == Level::kStart) {
      level_ = Level::kTop;
      return true;
    }
    if (level_ == Level::kItems) {
      item_ = Schedule{};
      seen_ = 0;
      level_ = Level::kItem;
      return true;
    }
    if (take() == Field::kLast) {
      outcome_ = Outcome{};
      item_seen_ = seen_;
      seen_ = 0;
      level_ = Level::kLast;
      return true;
    }
    return false;
  }
  bool key(Json::string_t& name) {
    const Field field = field_named(name);
    if (field == Field::kNone) return false;
    const uint32_t bit = uint32_t{1} << static_cast<int>(field);
    if (seen_ & bit) return false;
    seen_ |= bit;
    want_ = field;
    return true;
  }
  bool end_object() {
    switch (level_) {
      case Level::kTop:
        if (!has_all(Field::kNextId, Field::kItems)) return false;
        level_ = Level::kDone;
        return true;
      case Level::kItem:
        if (!has_all(Field::kId, Field::kUser, Field::kName, Field::kKind, Field::kText,
                     Field::kRepeat, Field::kVia, Field::kCreated)) {
          return false;
        }
        file_.items.push_back(std::move(item_));
        seen_ = top_seen_;
        level_ = Level::kItems;
        return true;
      case Level::kLast:
        if (!has_all(Field::kAt, Field::kOk)) return false;
        item_.last = std::move(outcome_);
        seen_ = item_seen_;
        level_ = Level::kItem;
        return true;
      default:
        return false;
    }
  }
  bool start_array(std::size_t) {
    if (take() != Field::kItems) return false;
    top_seen_ = seen_;
    level_ = Level::kItems;
    return true;
  }
  bool end_array() {
    if (level_ != Level::kItems) return false;
    seen_ = top_seen_;
    level_ = Level::kTop;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Level { kStart, kTop, kItems, kItem, kLast, kDone };
  // The members known at each level; a bit each in seen_.
  enum class Field {
    kNextId,
    kItems,
    kId,
    kUser,
    kName,
    kKind,
    kText,
    kRepeat,
    kNext,
    kVia,
    kChannel,
    kCreated,
    kLast,
    kFiring,
    kAt,
    kOk,
    kNote,
    kNone,
  };

  Field field_named(std::string_view name) const {
    struct Name {
      std::string_view text;
      Field field;
    };
    static constexpr Name kTop[] = {{"nextId", Field::kNextId}, {"items", Field::kItems}};
    static constexpr Name kItem[] = {
        {"id", Field::kId},           {"user", Field::kUser}, {"name", Field::kName},
        {"kind", Field::kKind},       {"text", Field::kText}, {"repeat", Field::kRepeat},
        {"next", Field::kNext},       {"via", Field::kVia},   {"channel", Field::kChannel},
        {"created", Field::kCreated}, {"last", Field::kLast}, {"firing", Field::kFiring}};
    static constexpr Name kLast[] = {
        {"at", Field::kAt}, {"ok", Field::kOk}, {"note", Field::kNote}};
    auto find = [&](const auto& names) {
      for (const Name& n : names) {
        if (n.text == name) return n.field;
      }
      return Field::kNone;
    };
    switch (level_) {
      case Level::kTop:
        return find(kTop);
      case Level::kItem:
        return find(kItem);
      case Level::kLast:
        return find(kLast);
      default:
        return Field::kNone;
    }
  }

  // The member whose value this is; none for a value that no key announced.
  Field take() { return std::exchange(want_, Field::kNone); }

  bool signed_number(int64_t v) {
    switch (take()) {
      case Field::kNext:
        item_.next = v;
        return true;
      case Field::kCreated:
        item_.created = v;
        return true;
      case Field::kAt:
        outcome_.at = v;
        return true;
      default:
        return false;
    }
  }

  template <class... Fields>
  bool has_all(Fields... fields) const {
    return ((seen_ & (uint32_t{1} << static_cast<int>(fields))) && ...);
  }

  Level level_ = Level::kStart;
  Field want_ = Field::kNone;
  uint32_t seen_ = 0;       // the members of the object being read
  uint32_t top_seen_ = 0;   // those of the top object while the items are read
  uint32_t item_seen_ = 0;  // those of the item while its last outcome is read
  SchedulesFile file_;
  Schedule item_;
  Outcome outcome_;
};

std::optional<SchedulesFile> read_plain_schedules_file(std::string_view text) {
  return PlainFileReader().read(text);
}

}  // namespace

// --- the file ---------------------------------------------------------------

std::mutex& schedules_lock() {
  static std::mutex lock;
  return lock;
}

fs::path schedules_path(const fs::path& data) { return data / "config" / "schedules.json"; }

OrderedJson schedule_json(const Schedule& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.id;
  j["user"] = s.user;
  j["name"] = s.name;
  j["kind"] = s.kind;
  j["text"] = s.text;
  j["repeat"] = s.repeat;
  j["next"] = s.next ? OrderedJson(*s.next) : OrderedJson(nullptr);
  j["via"] = s.via;
  if (s.channel) j["channel"] = *s.channel;
  j["created"] = s.created;
  if (s.last) {
    OrderedJson last = OrderedJson::object();
    last["at"] = s.last->at;
    last["ok"] = s.last->ok;
    if (s.last->note) last["note"] = *s.last->note;
    j["last"] = std::move(last);
  }
  if (s.firing) j["firing"] = true;
  return j;
}

std::string schedules_file_text(const SchedulesFile& file) {
  std::string out;
  out.reserve(64 + file.items.size() * 320);
  out += "{\n  \"nextId\": ";
  append_number(out, file.next_id);
  out += ",\n  \"items\": ";
  if (file.items.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < file.items.size(); ++i) {
      if (i > 0) out += ",\n";
      out += "    ";
      append_schedule(out, file.items[i]);
    }
    out += "\n  ]";
  }
  out += "\n}\n";
  return out;
}

Result<SchedulesFile> parse_schedules_file(std::string_view text) {
  if (std::optional<SchedulesFile> plain = read_plain_schedules_file(text)) {
    return std::move(*plain);
  }
  HALVIK_TRY_ASSIGN(Json value, parse_store_text(text));
  HALVIK_TRY_ASSIGN(ObjectReader top, ObjectReader::top(text, value));
  SchedulesFile file;
  HALVIK_TRY_ASSIGN(file.next_id, top.u64("nextId"));
  HALVIK_TRY_ASSIGN(const Json* items, top.list("items"));
  file.items.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    HALVIK_TRY_ASSIGN(ObjectReader item, top.element("items", i));
    HALVIK_TRY_ASSIGN(Schedule s, read_schedule(item));
    file.items.push_back(std::move(s));
  }
  return file;
}

Result<SchedulesFile> read_schedules_file(const ScheduleStore& store) {
  Result<std::optional<std::string>> bytes = read_store_file(store.path);
  if (!bytes) return Error(fmt::format(kReadError, bytes.error()));
  if (!*bytes) return SchedulesFile{};
  Result<SchedulesFile> file = parse_schedules_file(**bytes);
  if (!file) return Error(fmt::format(kReadError, file.error()));
  return file;
}

Result<void> write_schedules_file(const ScheduleStore& store, const SchedulesFile& file) {
  Result<void> written = core::write_atomic(store.path, schedules_file_text(file));
  if (!written) return Error(fmt::format(kWriteError, written.error()));
  return Ok();
}

void sort_in_list_order(std::vector<Schedule>& schedules) {
  std::stable_sort(schedules.begin(), schedules.end(), [](const Schedule& a, const Schedule& b) {
    if (a.next.has_value() != b.next.has_value()) return a.next.has_value();
    if (a.next && *a.next != *b.next) return *a.next < *b.next;
    return a.id < b.id;
  });
}

Result<std::vector<Schedule>> list_schedules(const ScheduleStore& store) {
  std::lock_guard lock(schedules_lock());
  HALVIK_TRY_ASSIGN(SchedulesFile file, read_schedules_file(store));
  sort_in_list_order(file.items);
  return std::move(file.items);
}

// --- repeat rules -----------------------------------------------------------

int64_t next_occurrence(int64_t previous, std::string_view repeat, const base::Clock& clock) {
  const date::time_zone* zone = zone_of(clock);
  const date::local_seconds local =
      representable(previous)
          ? to_local(previous, zone)
          : to_local(date::floor<seconds>(clock.wall_now()).time_since_epoch().count(), zone);
  const date::local_days day = date::floor<date::days>(local);
  const seconds time_of_day = local - day;

  int step = 1;
  if (repeat == "weekly") {
    step = 7;
  } else if (repeat == "weekdays") {
    const unsigned wd = date::weekday(day).c_encoding();  // 0 = Sunday
    step = wd == 5 ? 3 : wd == 6 ? 2 : 1;
  }
  const date::local_seconds wanted = day + date::days(step) + time_of_day;

  int64_t result;
  auto [reading, instant] = resolve(wanted, zone);
  if (reading != Reading::kNever) {
    result = instant;
  } else {
    auto [later, later_instant] = resolve(wanted + std::chrono::hours(1), zone);
    result = later != Reading::kNever ? later_instant : previous + kDay;
  }
  // Never step backwards, whatever a zone's rules say.
  if (result <= previous && representable(previous)) result = previous + kDay;
  return result;
}

int64_t first_occurrence_after(int64_t start, std::string_view repeat, int64_t now,
                               const base::Clock& clock) {
  if (repeat == "none") return start;
  if (repeat == "weekdays" && representable(start)) {
    const date::local_days day = date::floor<date::days>(to_local(start, zone_of(clock)));
    const unsigned wd = date::weekday(day).c_encoding();
    if (wd == 0 || wd == 6) start = next_occurrence(start, repeat, clock);
  }
  start = skip_whole_weeks(start, now, repeat, clock);
  while (start <= now) start = next_occurrence(start, repeat, clock);
  return start;
}

int64_t last_occurrence_not_after(int64_t start, std::string_view repeat, int64_t now,
                                  const base::Clock& clock) {
  start = skip_whole_weeks(start, now, repeat, clock);
  for (;;) {
    const int64_t following = next_occurrence(start, repeat, clock);
    if (following > now) return start;
    start = following;
  }
}

Json schedule_item_json(const Schedule& s) {
  Json j = Json::object();
  j["id"] = std::to_string(s.id);
  j["kind"] = s.kind;
  j["next"] = s.next ? Json(static_cast<double>(*s.next)) : Json(nullptr);
  j["repeat"] = s.repeat;
  j["text"] = s.text;
  return j;
}

// --- actions ----------------------------------------------------------------

Result<Schedule> add_schedule(const ScheduleStore& store, const NewSchedule& fields) {
  std::lock_guard lock(schedules_lock());
  HALVIK_TRY_ASSIGN(SchedulesFile file, read_schedules_file(store));
  const auto pending = std::count_if(file.items.begin(), file.items.end(), [&](const Schedule& s) {
    return s.user == fields.user && s.next.has_value();
  });
  if (static_cast<size_t>(pending) >= kPendingSchedulesPerPerson) {
    return Error(fmt::format("at most {} schedules per person; delete one first",
                             kPendingSchedulesPerPerson));
  }
  if (file.next_id == std::numeric_limits<uint64_t>::max()) return Error("no schedule id is left");
  file.next_id += 1;
  Schedule s;
  s.id = file.next_id;
  s.user = fields.user;
  s.name = fields.name;
  s.kind = fields.kind;
  s.text = fields.text;
  s.repeat = fields.repeat;
  s.next = fields.next;
  s.via = fields.via;
  s.channel = fields.channel;
  s.created = fields.created;
  file.items.push_back(s);
  HALVIK_TRY(write_schedules_file(store, file));
  return s;
}

Result<Schedule> validate_new_schedule(const ScheduleStore& store, uint64_t user,
                                       std::string_view name, std::string_view kind,
                                       std::string_view text, int64_t at, std::string_view repeat,
                                       std::string_view via, std::optional<uint64_t> channel,
                                       int64_t now, const base::Clock& clock) {
  std::string collapsed = collapse_white_space(text);
  const size_t chars = base::count_scalars(collapsed);
  if (chars == 0 || chars > kScheduleTextMaxChars) {
    return Error(fmt::format("text must be 1-{} characters", kScheduleTextMaxChars));
  }
  if (kind != "remind" && kind != "task") return Error("kind must be remind or task");
  if (repeat != "none" && repeat != "daily" && repeat != "weekly" && repeat != "weekdays") {
    return Error("repeat must be none, daily, weekdays or weekly");
  }
  if (via == "chat") {
    if (!channel) return Error("a chat schedule needs the channel it was asked in");
  } else if (via == "voice") {
    channel.reset();
  } else {
    return Error("via must be voice or chat");
  }
  if (repeat == "none" && at <= now) return Error("that time has already passed");

  NewSchedule fields;
  fields.user = user;
  fields.name = std::string(name);
  fields.kind = std::string(kind);
  fields.text = std::move(collapsed);
  fields.repeat = std::string(repeat);
  fields.next = first_occurrence_after(at, repeat, now, clock);
  fields.via = std::string(via);
  fields.channel = channel;
  fields.created = now;
  return add_schedule(store, fields);
}

Result<Schedule> delete_schedule(const ScheduleStore& store, uint64_t id,
                                 std::optional<uint64_t> user) {
  std::lock_guard lock(schedules_lock());
  HALVIK_TRY_ASSIGN(SchedulesFile file, read_schedules_file(store));
  auto it = std::find_if(file.items.begin(), file.items.end(), [&](const Schedule& s) {
    return s.id == id && (!user || s.user == *user);
  });
  if (it == file.items.end()) return Error("no such schedule of this person");
  Schedule removed = std::move(*it);
  file.items.erase(it);
  HALVIK_TRY(write_schedules_file(store, file));
  return removed;
}

std::optional<int64_t> whole_seconds(double at) {
  if (!std::isfinite(at)) return std::nullopt;
  const double r = std::round(at);
  // 2^63 is exact as a double; the largest int64 is not.
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

Result<Json> handle_schedule_action(const ScheduleStore& store,
                                    const worker::ScheduleAction& action, std::string_view name,
                                    int64_t now, const base::Clock& clock) {
  const std::optional<uint64_t> user = base::parse_u64(action.user);
  if (!user) return Error("bad user id");
  Json answer = Json::object();
  if (action.action == "add") {
    const std::optional<int64_t> at = action.at ? whole_seconds(*action.at) : std::nullopt;
    if (!at) return Error("add needs at");
    std::optional<uint64_t> channel;
    if (action.channel) channel = base::parse_u64(*action.channel);
    const std::string kind = action.kind.value_or("remind");
    const std::string repeat = action.repeat.value_or("none");
    HALVIK_TRY_ASSIGN(Schedule s,
                      validate_new_schedule(store, *user, name, kind, action.text.value_or(""), *at,
                                            repeat, action.via, channel, now, clock));
    core::log(core::LogLevel::info, "schedule",
              fmt::format("schedule {} added: {} {} by {}", s.id, s.kind, s.repeat, *user));
    answer["item"] = schedule_item_json(s);
    return answer;
  }
  if (action.action == "delete") {
    std::optional<uint64_t> id;
    if (action.schedule) id = base::parse_u64(base::trim_white_space(*action.schedule));
    if (!id) return Error("delete needs the schedule's id");
    HALVIK_TRY_ASSIGN(Schedule s, delete_schedule(store, *id, *user));
    answer["item"] = schedule_item_json(s);
    return answer;
  }
  if (action.action == "list") {
    HALVIK_TRY_ASSIGN(std::vector<Schedule> all, list_schedules(store));
    Json items = Json::array();
    for (const Schedule& s : all) {
      if (s.user == *user) items.push_back(schedule_item_json(s));
    }
    answer["items"] = std::move(items);
    return answer;
  }
  return Error(fmt::format("unknown schedule action {}", action.action));
}

Result<Json> handle_schedule_action(const ScheduleStore& store,
                                    const worker::ScheduleAction& action, std::string_view name,
                                    int64_t now) {
  return handle_schedule_action(store, action, name, now, base::system_clock());
}

}  // namespace halvik::schedule
