#pragma once

// The service and dashboard commands (service_start, service_stop,
// service_restart, dashboard) and stop-everything.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::admin {

class AdminApi;

boost::asio::awaitable<Result<base::Json>> service_start_command(AdminApi& api,
                                                                 const base::Json& args);
boost::asio::awaitable<Result<base::Json>> service_stop_command(AdminApi& api,
                                                                const base::Json& args);
boost::asio::awaitable<Result<base::Json>> service_restart_command(AdminApi& api,
                                                                   const base::Json& args);
boost::asio::awaitable<Result<base::Json>> dashboard_command(AdminApi& api, const base::Json& args);

// The waits of stop-everything for the services to come to rest (the
// install's own stop waits install::kInstallerStopWait): 150 s, looked at
// every 100 ms.
inline constexpr std::chrono::seconds kServicesRestWait{150};
inline constexpr std::chrono::milliseconds kRestPoll{100};

}  // namespace halvik::admin
