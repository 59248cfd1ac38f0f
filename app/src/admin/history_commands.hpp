#pragma once

// The conversation and log screens' commands: history_stamp, history_query,
// history_export, voice_export, logs_query, logs_save_text, logs_export and
// logs_error_report.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "conversation/export_talk.hpp"

namespace date {
class time_zone;
}

namespace halvik::core {
struct Settings;
}

namespace halvik::admin {

class AdminApi;

// The assistant's own Discord user ID read from its bot token: the part
// before the first ".", without trailing "=", decoded as base64 (standard,
// else URL-safe alphabet, no padding) to 1-20 ASCII digits; none otherwise.
std::optional<std::string> bot_user_id(std::string_view token);

// Registered chat channel ID (decimal) -> "{name} (채팅)".
std::map<std::string, std::string> chat_channel_labels(const core::Settings& settings);

// Unix seconds at which `day` begins in `zone`: the earlier instant when local
// midnight is ambiguous, the first instant of the day when it is skipped.
double local_day_start(std::chrono::local_days day, const date::time_zone* zone);

// The conversation text of [since, until): every item of the history with
// said, answered and thought on, oldest first, rendered as it is read.
// Blocking.
Result<conversation::TalkExport> export_traces_text(
    const std::filesystem::path& database, const std::optional<std::string>& bot_user_id,
    double since, double until, const std::map<std::string, std::string>& channel_labels,
    const date::time_zone* zone);

boost::asio::awaitable<Result<base::Json>> history_stamp_command(AdminApi& api,
                                                                 const base::Json& args);
boost::asio::awaitable<Result<base::Json>> history_query_command(AdminApi& api,
                                                                 const base::Json& args);
boost::asio::awaitable<Result<base::Json>> history_export_command(AdminApi& api,
                                                                  const base::Json& args);
boost::asio::awaitable<Result<base::Json>> voice_export_command(AdminApi& api,
                                                                const base::Json& args);
Result<base::Json> logs_query_command(AdminApi& api, const base::Json& args);
Result<base::Json> logs_save_text_command(AdminApi& api, const base::Json& args);
Result<base::Json> logs_export_command(AdminApi& api, const base::Json& args);
Result<base::Json> logs_error_report_command(AdminApi& api, const base::Json& args);

// memory/history.sqlite of the data folder.
std::filesystem::path history_database_path(const std::filesystem::path& data);

}  // namespace halvik::admin
