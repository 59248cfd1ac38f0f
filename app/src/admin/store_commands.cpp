/*
 * Lists, edits and deletes the records kept in the data folder and shapes them as JSON for the
 * window. Each command asks AdminApi for the folder and opens what it needs from there, so nothing
 * is cached between calls and a newly chosen folder takes effect at the next one. IDs travel as
 * decimal text in both directions: id_argument parses them, and the item builders and replies
 * write them. A change is logged and answered only after the store has reported success.
 */
#include "admin/store_commands.hpp"

#include "admin/admin_api.hpp"
#include "admin/command_args.hpp"
#include "core/activity.hpp"
#include "core/logs.hpp"
#include "schedule/collect.hpp"
#include "schedule/notes.hpp"
#include "schedule/schedule.hpp"

namespace halvik::admin {

namespace {

using base::Json;

// Defaults and upper bounds handed to optional_limit, for the number of collected results and of
// activity entries in one reply.
constexpr uint64_t kCollectDefault = 100;
constexpr uint64_t kCollectMax = 500;
constexpr uint64_t kActivityDefault = 200;
constexpr uint64_t kActivityMax = 1000;

// `wrong` is the message for text that is present but is no whole ID; a missing argument returns
// the error of required_text instead.
Result<uint64_t> id_argument(const Json& args, const char* wrong) {
  HALVIK_TRY_ASSIGN(std::string text, required_text(args, "id"));
  auto id = parse_whole_id(text);
  if (!id) return Error(wrong);
  return *id;
}

Json activity_item(const core::ActivityLog::Entry& e) {
  Json item = {{"at", e.at}, {"kind", e.kind}, {"target", e.target}, {"ok", e.ok}};
  // by and note are left out when unset rather than sent as null, so a reader has to test for the
  // key.
  if (e.by) item["by"] = *e.by;
  if (e.note) item["note"] = *e.note;
  return item;
}

}  // namespace

Json note_item(const schedule::Note& note) {
  // A JavaScript number is exact only up to 2^53, so the ID 9007199254740993 would reach the page
  // as 9007199254740992; text keeps all its digits.
  return Json{{"id", std::to_string(note.id)},
              {"user", std::to_string(note.user)},
              {"name", note.name},
              {"text", note.text},
              {"created", note.created}};
}

Json schedule_item(const schedule::Schedule& s) {
  // next and channel are always present and null when unset, while last and firing below appear
  // only when there is something to tell. The page can read the first two directly but must test
  // for the other two.
  Json item = {{"id", std::to_string(s.id)},
               {"user", std::to_string(s.user)},
               {"name", s.name},
               {"kind", s.kind},
               {"text", s.text},
               {"repeat", s.repeat},
               {"next", s.next ? Json(*s.next) : Json(nullptr)},
               {"via", s.via},
               {"channel", s.channel ? Json(std::to_string(*s.channel)) : Json(nullptr)},
               {"created", s.created}};
  if (s.last) {
    Json last = {{"at", s.last->at}, {"ok", s.last->ok}};
    if (s.last->note) last["note"] = *s.last->note;
    item["last"] = std::move(last);
  }
  if (s.firing) item["firing"] = true;
  return item;
}

Result<Json> notes_list_command(AdminApi& api, const Json&) {
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  HALVIK_TRY_ASSIGN(auto notes, schedule::list_notes(schedule::notes_path(folder)));
  Json items = Json::array();
  for (const auto& note : notes) items.push_back(note_item(note));
  return Json{{"items", std::move(items)}};
}

Result<Json> note_update_command(AdminApi& api, const Json& args) {
  // The ID is parsed before the folder is asked for, so a malformed ID is reported as such even
  // when no folder is chosen.
  HALVIK_TRY_ASSIGN(uint64_t id, id_argument(args, "지침 ID가 올바르지 않습니다"));
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  HALVIK_TRY_ASSIGN(std::string text, required_text(args, "text"));
  // A failed update returns here, before the log line. That line names the ID alone and keeps the
  // note's text out of the log.
  HALVIK_TRY(schedule::update_note(schedule::notes_path(folder), id, text));
  log_admin(api, core::LogLevel::info, "note " + std::to_string(id) + " changed");
  return Json{{"updated", std::to_string(id)}};
}

Result<Json> note_delete_command(AdminApi& api, const Json& args) {
  HALVIK_TRY_ASSIGN(uint64_t id, id_argument(args, "지침 ID가 올바르지 않습니다"));
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  HALVIK_TRY(schedule::delete_note(schedule::notes_path(folder), id, std::nullopt));
  log_admin(api, core::LogLevel::info, "note " + std::to_string(id) + " deleted");
  return Json{{"deleted", std::to_string(id)}};
}

Result<Json> schedules_list_command(AdminApi& api, const Json&) {
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  schedule::ScheduleStore store{schedule::schedules_path(folder)};
  HALVIK_TRY_ASSIGN(auto schedules, schedule::list_schedules(store));
  Json items = Json::array();
  for (const auto& s : schedules) items.push_back(schedule_item(s));
  return Json{{"items", std::move(items)}};
}

Result<Json> schedule_delete_command(AdminApi& api, const Json& args) {
  HALVIK_TRY_ASSIGN(uint64_t id, id_argument(args, "예약 ID가 올바르지 않습니다"));
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  schedule::ScheduleStore store{schedule::schedules_path(folder)};
  // On a store error the command ends here, so the log never claims a deletion that failed.
  HALVIK_TRY(schedule::delete_schedule(store, id, std::nullopt));
  log_admin(api, core::LogLevel::info, "schedule " + std::to_string(id) + " deleted");
  return Json{{"deleted", std::to_string(id)}};
}

Result<Json> collect_results_command(AdminApi& api, const Json& args) {
  std::optional<std::string> target;
  if (args.is_object()) {
    auto it = args.find("target");
    // A missing, non-text or empty target means no filter rather than an error.
    if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      target = it->get<std::string>();
    }
  }
  uint64_t limit = optional_limit(args, "limit", kCollectDefault, kCollectMax);
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  Json targets = Json::array();
  // The names are gathered whatever the filter is, so the page can still offer the other targets
  // while it shows the results of one.
  for (auto& name : schedule::collect_target_names(folder)) targets.push_back(std::move(name));
  std::optional<std::string_view> wanted;
  // wanted is only a view into target, so target must stay alive and unchanged until the results
  // are read.
  if (target) wanted = *target;
  HALVIK_TRY_ASSIGN(auto results,
                    schedule::read_collect_results(folder, wanted, static_cast<size_t>(limit)));
  Json items = Json::array();
  for (auto& item : results) items.push_back(std::move(item));
  return Json{{"targets", std::move(targets)}, {"items", std::move(items)}};
}

Result<Json> activity_list_command(AdminApi& api, const Json& args) {
  uint64_t limit = optional_limit(args, "limit", kActivityDefault, kActivityMax);
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  // The journal gets the logger's own clock, so both take the time from one source.
  auto journal = core::activity_dir(folder, api.logger().clock());
  Json items = Json::array();
  for (const auto& entry : core::read_activity(*journal, static_cast<size_t>(limit))) {
    items.push_back(activity_item(entry));
  }
  return Json{{"items", std::move(items)}};
}

}  // namespace halvik::admin
