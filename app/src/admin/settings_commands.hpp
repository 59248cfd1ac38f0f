/*
 * Declares the handlers behind the settings screens; settings_apply_command alone is a coroutine,
 * because saving chat channels can wait for a channel sync, while the others return their result
 * directly.
 */
#pragma once

// The settings screens' commands: settings_fields, settings_view,
// settings_apply, mcp_env_status and mcp_env_set.

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::admin {

class AdminApi;

Result<base::Json> settings_fields_command(AdminApi& api, const base::Json& args);
Result<base::Json> settings_view_command(AdminApi& api, const base::Json& args);
boost::asio::awaitable<Result<base::Json>> settings_apply_command(AdminApi& api,
                                                                  const base::Json& args);
Result<base::Json> mcp_env_status_command(AdminApi& api, const base::Json& args);
Result<base::Json> mcp_env_set_command(AdminApi& api, const base::Json& args);

}  // namespace halvik::admin
