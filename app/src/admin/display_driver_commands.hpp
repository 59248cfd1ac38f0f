#pragma once

// The display driver's administration commands: its status, and the install
// and removal, which run the application's own executable a second time in
// the driver-action mode and read the outcome from its exit code and result
// file.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::admin {

class AdminApi;

// Runs `program` with `args` with the rights the driver actions need and
// waits for it: its exit code, or why it could not run.
using DriverActionRunner = std::function<Result<int>(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args)>;

// This system's runner: it has no elevation prompt, so the driver-action
// mode runs in this process (it then reports what the system lacks).
Result<int> run_driver_action(const std::filesystem::path& program,
                              const std::vector<std::string>& args);

boost::asio::awaitable<Result<base::Json>> display_driver_status_command(AdminApi& api,
                                                                         const base::Json&);
boost::asio::awaitable<Result<base::Json>> display_driver_install_command(AdminApi& api,
                                                                          const base::Json&);
boost::asio::awaitable<Result<base::Json>> display_driver_uninstall_command(AdminApi& api,
                                                                            const base::Json&);

}  // namespace halvik::admin
