#pragma once

// The commands over the kept records: notes_list, note_update, note_delete,
// schedules_list, schedule_delete, collect_results and activity_list. They
// work on the data folder's files through the stores, whether or not the
// services run.

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::schedule {
struct Note;
struct Schedule;
}  // namespace halvik::schedule

namespace halvik::admin {

class AdminApi;

// A note or schedule as the window shows it: IDs as decimal text.
base::Json note_item(const schedule::Note& note);
base::Json schedule_item(const schedule::Schedule& schedule);

Result<base::Json> notes_list_command(AdminApi& api, const base::Json& args);
Result<base::Json> note_update_command(AdminApi& api, const base::Json& args);
Result<base::Json> note_delete_command(AdminApi& api, const base::Json& args);
Result<base::Json> schedules_list_command(AdminApi& api, const base::Json& args);
Result<base::Json> schedule_delete_command(AdminApi& api, const base::Json& args);
Result<base::Json> collect_results_command(AdminApi& api, const base::Json& args);
Result<base::Json> activity_list_command(AdminApi& api, const base::Json& args);

}  // namespace halvik::admin
