#pragma once

// The service and dashboard commands (service_start, service_stop,
// service_restart, dashboard), stop-everything, and the factory that makes
// the real services controller for a data folder.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "base/json.hpp"
#include "base/result.hpp"

namespace boost::asio {
class io_context;
}
namespace halvik::base {
class Clock;
}

namespace halvik::services {
class PcSide;
}

namespace halvik::admin {

class AdminApi;

boost::asio::awaitable<Result<base::Json>> service_start_command(AdminApi& api,
                                                                 const base::Json& args);
boost::asio::awaitable<Result<base::Json>> service_stop_command(AdminApi& api,
                                                                const base::Json& args);
boost::asio::awaitable<Result<base::Json>> service_restart_command(AdminApi& api,
                                                                   const base::Json& args);
boost::asio::awaitable<Result<base::Json>> dashboard_command(AdminApi& api, const base::Json& args);

// The waits of stop-everything: 60 s for the install job after its cancel,
// 150 s for the services to come to rest, looked at every 100 ms.
inline constexpr std::chrono::seconds kInstallStopWait{60};
inline constexpr std::chrono::seconds kServicesRestWait{150};
inline constexpr std::chrono::milliseconds kRestPoll{100};

// What a test or a development tool may change of the real services.
struct RealServicesOptions {
  // The longest wait for the Discord login of a start.
  std::chrono::nanoseconds login_limit = std::chrono::seconds(60);
  // The game watcher, virtual monitor and bot browser; null: this system's.
  std::shared_ptr<services::PcSide> pc;
};

// Makes the AdminApi create the real services controller (the start and
// stop sequences on `io`) for its data folder.
void use_real_services(AdminApi& api, boost::asio::io_context& io,
                       RealServicesOptions options = {});

}  // namespace halvik::admin
