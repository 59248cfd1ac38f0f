#include "schedule/schedule.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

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
  OrderedJson j = OrderedJson::object();
  j["nextId"] = file.next_id;
  j["items"] = OrderedJson::array();
  for (const Schedule& s : file.items) j["items"].push_back(schedule_json(s));
  return pretty_json(j) + "\n";
}

Result<SchedulesFile> parse_schedules_file(std::string_view text) {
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
