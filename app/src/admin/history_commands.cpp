/*
 * Answers the admin screens' requests about conversation history, recordings and logs. A command
 * reads its JSON arguments, asks AdminApi for the folder or logger it needs, and returns a JSON
 * reply or an error text. The history and voice commands are coroutines that hand their file work
 * to base::run_blocking, passing paths, filters and zone as arguments so that the work does not
 * touch AdminApi; the log commands run directly. Exports go to the logs folder, which
 * export_folder must make first, and the two plain text exports are masked with the logger's
 * secret values just before they are written.
 */
#include "admin/history_commands.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "admin/admin_api.hpp"
#include "admin/command_args.hpp"
#include "admin/history_view.hpp"
#include "admin/services_port.hpp"
#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "conversation/export_voice.hpp"
#include "core/data_dir.hpp"
#include "core/log_mask.hpp"
#include "core/log_tools.hpp"
#include "core/logs.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "platform/fs.hpp"

namespace halvik::admin {

namespace {

namespace fs = std::filesystem;
using base::Json;

// Base64 without padding; `url` selects "-" and "_" for "+" and "/". Bits
// left over after the last whole byte must be zero.
std::optional<std::string> decode_base64(std::string_view text, bool url) {
  // Gives the character's 6-bit value, or -1 outside the chosen alphabet. "=" is outside both, so
  // padding must be stripped before decoding.
  auto value = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  // One character left over after groups of four carries 6 bits, too few for a byte, so a length
  // such as 5 is refused. Two or three left over give one or two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Bits already written out stay in the upper part and drift off the top; just the low `count`
    // bits still matter, at most 12 at a time.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    // "MTI" has the values 12, 19 and 8: after the second character 12 bits are held and "1" comes
    // out, after the third "2", and two zero bits remain.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // This refuses "MTJ", which would give the same bytes as "MTI" but leaves the bits 01 behind.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

// The bot user ID from the saved token; a secrets file that cannot be read
// counts as no token. The secrets file itself needs the data folder.
Result<std::optional<std::string>> saved_bot_user_id(AdminApi& api) {
  HALVIK_TRY_ASSIGN(auto secrets, api.secrets_file());
  auto token = core::get_secret(core::secret_store(secrets), "discordToken");
  if (!token || !*token) return std::optional<std::string>();
  return bot_user_id(**token);
}

// A missing member and one of another type both count as not given, so a bad bound is dropped and
// does not fail the request. Integers are accepted and become doubles.
std::optional<double> number_member(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Switches are on unless the argument is the boolean false; a number 0 or a null leaves them on.
bool switch_member(const Json& args, std::string_view key) {
  if (!args.is_object()) return true;
  auto it = args.find(key);
  return it == args.end() || !it->is_boolean() || it->get<bool>();
}

// A malformed cursor is treated like a missing one, so the query then runs without that paging
// bound.
std::optional<TalkCursor> cursor_member(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  return it == args.end() ? std::nullopt : parse_cursor(*it);
}

// Cannot fail: members that are absent or of the wrong type take their defaults. The limit is not
// capped here; query_history clamps it.
HistoryFilter read_filter(const Json& args, std::optional<double> session_start) {
  HistoryFilter f;
  f.since = number_member(args, "since");
  f.until = number_member(args, "until");
  f.said = switch_member(args, "said");
  f.answered = switch_member(args, "answered");
  f.thought = switch_member(args, "thought");
  f.via = text_arg(args, "via");
  f.person = text_arg(args, "person");
  f.channel = text_arg(args, "channel");
  f.find = text_arg(args, "find");
  f.before = cursor_member(args, "before");
  f.from = cursor_member(args, "from");
  f.limit = whole_number_member(args, "limit").value_or(200);
  const bool session = args.is_object() && args.contains("session") &&
                       args["session"].is_boolean() && args["session"].get<bool>();
  // The session narrows `since` and never widens it: since 100 with a start of 250 gives 250, and
  // since 300 stays 300. With no known start the bound is infinity, which no finite time reaches,
  // so the page is empty instead of showing older sessions.
  if (session) {
    double lower = f.since.value_or(std::numeric_limits<double>::lowest());
    double start = session_start.value_or(std::numeric_limits<double>::infinity());
    f.since = std::max(lower, start);
  }
  return f;
}

// Makes the logs folder with its parents.
Result<fs::path> export_folder(const fs::path& data) {
  fs::path logs = core::logs_dir(data);
  HALVIK_TRY(platform::create_folders(logs, platform::FilePermission::owner_only));
  return logs;
}

// Writes `text` masked with the Logger's current values, replacing the file.
Result<void> write_masked(AdminApi& api, const fs::path& path, std::string_view text) {
  std::string masked = core::redact(text, core::secret_values_snapshot(api.logger()));
  return core::write_atomic(path, masked, platform::FilePermission::owner_only);
}

// A missing, non-string or unknown level falls back to debug.
core::LogLevel log_level_number(const Json& args) {
  if (!args.is_object()) return core::LogLevel::debug;
  auto it = args.find("level");
  if (it == args.end() || !it->is_string()) return core::LogLevel::debug;
  const auto& level = it->get_ref<const std::string&>();
  if (level == "error") return core::LogLevel::error;
  if (level == "warn") return core::LogLevel::warn;
  if (level == "info") return core::LogLevel::info;
  return core::LogLevel::debug;
}

// Precondition: the text parses as a date, because the result is dereferenced unchecked. The
// callers here pass what required_date returned.
std::chrono::local_days date_member(const std::string& text) {
  return std::chrono::local_days{*base::parse_date(text)};
}

}  // namespace

fs::path history_database_path(const fs::path& data) { return data / "memory" / "history.sqlite"; }

std::optional<std::string> bot_user_id(std::string_view token) {
  std::string trimmed = base::trim_white_space(token);
  std::string_view first = trimmed;
  // Without a "." find gives npos, and substr then takes the whole token.
  first = first.substr(0, first.find('.'));
  while (!first.empty() && first.back() == '=') first.remove_suffix(1);
  // The alphabets differ just in the characters for 62 and 63, so the second attempt matters when
  // "-" or "_" made the first one fail.
  auto decoded = decode_base64(first, false);
  if (!decoded) decoded = decode_base64(first, true);
  if (!decoded || decoded->empty() || decoded->size() > 20) return std::nullopt;
  // Any base64 text decodes to some bytes, so the digit check is what keeps other text from
  // passing as an ID.
  for (char c : *decoded) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return decoded;
}

std::map<std::string, std::string> chat_channel_labels(const core::Settings& settings) {
  std::map<std::string, std::string> labels;
  // Keys are decimal text so that they compare with the channel IDs that history rows hold as
  // text. If an ID is listed twice, the later entry's name wins.
  for (const auto& entry : settings.chat_channels) {
    labels[std::to_string(entry.id)] = entry.name + " (채팅)";
  }
  return labels;
}

// Dividing by 1000.0 keeps fractions of a second; the result is in the unit of the ts columns it
// is compared with.
double local_day_start(std::chrono::local_days day, const date::time_zone* zone) {
  return static_cast<double>(base::unix_millis(base::local_day_start(day, zone))) / 1000.0;
}

Result<conversation::TalkExport> export_traces_text(
    const fs::path& database, const std::optional<std::string>& bot, double since, double until,
    const std::map<std::string, std::string>& labels, const date::time_zone* zone) {
  conversation::TalkExport out;
  // One pass fills both fields: the callback appends to out.body while rows are read, and the
  // walk's return value becomes the count. If a read fails midway, the partly filled body is
  // dropped with the error.
  HALVIK_TRY_ASSIGN(
      out.items,
      for_each_talk_item(database, bot, since, until, [&](const conversation::TalkItemView& item) {
        conversation::render_talk_item(item, labels, zone, out.body);
      }));
  return out;
}

boost::asio::awaitable<Result<Json>> history_stamp_command(AdminApi& api, const Json&) {
  HALVIK_CO_TRY_ASSIGN(auto folder, api.data_folder());
  // Opening the database can wait up to three seconds on a lock, so this goes through
  // run_blocking.
  auto stamp = co_await base::run_blocking(
      [](const fs::path& db) { return read_history_stamp(db); }, history_database_path(folder));
  HALVIK_CO_TRY(stamp);
  co_return Json{{"stamp", std::move(*stamp)}};
}

boost::asio::awaitable<Result<Json>> history_query_command(AdminApi& api, const Json& args) {
  HALVIK_CO_TRY_ASSIGN(auto folder, api.data_folder());
  // Stays empty when there is no services controller; a filter limited to the session then matches
  // no finite time.
  std::optional<double> session_start;
  if (auto services = api.existing_services_controller()) session_start = services->started_at();
  HistoryFilter filter = read_filter(args, session_start);
  // Resolved before the blocking work, since it needs AdminApi and the lambda below works on its
  // arguments alone.
  HALVIK_CO_TRY_ASSIGN(std::optional<std::string> bot, saved_bot_user_id(api));
  auto page =
      co_await base::run_blocking([](const fs::path& db, const std::optional<std::string>& id,
                                     const HistoryFilter& f) { return query_history(db, id, f); },
                                  history_database_path(folder), bot, filter);
  HALVIK_CO_TRY(page);
  Json reply = std::move(*page);
  // Settings supply nothing but channel names here. If they cannot be loaded the page is still
  // returned, with empty names.
  auto settings = core::load_settings(core::settings_path(folder));
  // query_history puts a "channels" array in each of its replies, also when the database is
  // missing, so this loop needs no check.
  for (auto& channel : reply["channels"]) {
    std::string name;
    if (settings) {
      for (const auto& entry : settings->chat_channels) {
        if (std::to_string(entry.id) == channel["id"]) name = entry.name;
      }
    }
    channel["name"] = std::move(name);
  }
  // JSON cannot carry an infinite or NaN number, so such a start is sent as null.
  reply["session"] =
      session_start && std::isfinite(*session_start) ? Json(*session_start) : Json(nullptr);
  co_return reply;
}

boost::asio::awaitable<Result<Json>> history_export_command(AdminApi& api, const Json& args) {
  HALVIK_CO_TRY_ASSIGN(std::string from, required_date(args, "from"));
  HALVIK_CO_TRY_ASSIGN(std::string to, required_date(args, "to"));
  HALVIK_CO_TRY_ASSIGN(auto folder, api.data_folder());
  std::map<std::string, std::string> labels;
  // A failed load leaves the labels empty and the export goes on.
  if (auto settings = core::load_settings(core::settings_path(folder))) {
    labels = chat_channel_labels(*settings);
  }
  HALVIK_CO_TRY_ASSIGN(std::optional<std::string> bot, saved_bot_user_id(api));
  const base::Clock& clock = api.logger().clock();
  const date::time_zone* zone = clock.zone();
  double since = local_day_start(date_member(from), zone);
  // The range is half-open, so it ends where the day after `to` begins. From and to on the same
  // date therefore cover that whole date, also when a clock change makes it 23 or 25 hours long.
  double until = local_day_start(base::add_days(date_member(to), 1), zone);
  auto body = co_await base::run_blocking(
      [](const fs::path& db, const std::optional<std::string>& id, double a, double b,
         const std::map<std::string, std::string>& names,
         const date::time_zone* z) { return export_traces_text(db, id, a, b, names, z); },
      history_database_path(folder), bot, since, until, labels, zone);
  HALVIK_CO_TRY(body);
  // Built after the body because the heading states the item count. Heading and body are then
  // masked together as one text.
  std::string text =
      fmt::format("Halvik 대화 기록 {} ~ {} · {}개 · 내보낸 때 {}\n\n{}", from, to, body->items,
                  base::format_local_seconds(clock.wall_now(), zone), body->body);
  HALVIK_CO_TRY_ASSIGN(fs::path logs, export_folder(folder));
  fs::path path = logs / fmt::format("halvik-talk-{}-{}.txt", from, to);
  HALVIK_CO_TRY(write_masked(api, path, text));
  co_return Json{{"path", platform::path_text(path)}, {"items", body->items}};
}

boost::asio::awaitable<Result<Json>> voice_export_command(AdminApi& api, const Json& args) {
  HALVIK_CO_TRY_ASSIGN(std::string from, required_date(args, "from"));
  HALVIK_CO_TRY_ASSIGN(std::string to, required_date(args, "to"));
  HALVIK_CO_TRY_ASSIGN(auto folder, api.data_folder());
  // Made before the export runs, because the archive is written straight into this folder.
  HALVIK_CO_TRY_ASSIGN(fs::path logs, export_folder(folder));
  fs::path archive = logs / fmt::format("halvik-voice-{}-{}.zip", from, to);
  const date::time_zone* zone = api.logger().clock().zone();
  // Both dates are passed as given; unlike the history export, no day is added to `to`.
  auto files = co_await base::run_blocking(
      [](const fs::path& recordings, std::chrono::local_days a, std::chrono::local_days b,
         const fs::path& out, const date::time_zone* z) {
        return conversation::export_voice_transcript(recordings, a, b, out, z);
      },
      folder / "recordings", date_member(from), date_member(to), archive, zone);
  HALVIK_CO_TRY(files);
  // The archive already exists at this point, so a size that cannot be read is reported as 0 and
  // does not turn a finished export into an error.
  std::error_code ec;
  uintmax_t bytes = fs::file_size(archive, ec);
  if (ec) bytes = 0;
  co_return Json{{"path", platform::path_text(archive)}, {"files", *files}, {"bytes", bytes}};
}

Result<Json> logs_query_command(AdminApi& api, const Json& args) {
  std::optional<std::string> tab;
  std::optional<std::string> find;
  if (args.is_object()) {
    auto t = args.find("tab");
    // An empty tab and "all" both mean no tab filter.
    if (t != args.end() && t->is_string() && !t->get_ref<const std::string&>().empty() &&
        t->get_ref<const std::string&>() != "all") {
      tab = t->get<std::string>();
    }
    auto f = args.find("find");
    if (f != args.end() && f->is_string()) find = f->get<std::string>();
  }
  std::optional<uint64_t> after = whole_number_member(args, "after");
  // Defaults to 500 and is capped at 5000, so a request for 9000 gets at most 5000 entries.
  uint64_t limit = std::min<uint64_t>(whole_number_member(args, "limit").value_or(500), 5000);
  auto entries = core::query_logs(api.logger(), tab, log_level_number(args), find, after,
                                  static_cast<size_t>(limit));
  Json list = Json::array();
  for (const auto& entry : entries) {
    list.push_back(Json{{"seq", entry.seq},
                        {"at_ms", entry.at_ms},
                        {"level", std::string(core::log_level_key(entry.level))},
                        {"tab", entry.tab},
                        {"text", entry.text}});
  }
  return list;
}

Result<Json> logs_save_text_command(AdminApi& api, const Json& args) {
  HALVIK_TRY_ASSIGN(std::string text, required_text(args, "text"));
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  HALVIK_TRY_ASSIGN(fs::path logs, export_folder(folder));
  const base::Clock& clock = api.logger().clock();
  // Cut to whole seconds because %S prints the fraction of a finer time: 14:05:09.750 must give
  // "140509", not "140509.750". Two saves within one second share a name, and the later replaces
  // the earlier.
  const auto reading = base::local_time(clock.wall_now(), clock.zone());
  const date::local_seconds local{
      std::chrono::floor<std::chrono::seconds>(reading.time_since_epoch())};
  fs::path path =
      logs / fmt::format("halvik-log-view-{}.txt", date::format("%Y%m%d-%H%M%S", local));
  HALVIK_TRY(write_masked(api, path, text));
  return Json{{"path", platform::path_text(path)}};
}

Result<Json> logs_export_command(AdminApi& api, const Json& args) {
  HALVIK_TRY_ASSIGN(std::string from, required_date(args, "from"));
  HALVIK_TRY_ASSIGN(std::string to, required_date(args, "to"));
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  // The logs folder is made as for the other exports (a data folder chosen
  // since the start has none yet).
  auto logs = export_folder(folder);
  if (!logs) return Error("로그 폴더를 만들지 못했습니다: " + logs.error());
  fs::path path = *logs / fmt::format("halvik-logs-{}-{}.zip", from, to);
  // On success this holds a count, which the reply passes on as droppedLines.
  auto dropped = core::export_logs(api.logger(), date_member(from), date_member(to), path);
  if (!dropped) return Error("로그를 zip으로 저장하지 못했습니다: " + dropped.error());
  return Json{{"path", platform::path_text(path)}, {"droppedLines", *dropped}};
}

Result<Json> logs_error_report_command(AdminApi& api, const Json&) {
  auto report = core::error_report(api.logger(), kAppVersion);
  // Counts Unicode scalars, not bytes: 1500 Korean syllables take 4500 bytes in UTF-8 and still
  // fit. Exactly 2000 fits too, and with no report the flag is false.
  bool too_long = report && base::count_scalars(*report) > 2000;
  return Json{{"report", report ? Json(*report) : Json(nullptr)}, {"tooLongForDiscord", too_long}};
}

}  // namespace halvik::admin
