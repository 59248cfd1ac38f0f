/*
 * Declares coroutine handlers that share one signature, so that they can be called alike: each
 * takes the AdminApi that supplies the handles and a JSON argument it leaves unnamed because it
 * reads nothing from it, and answers with a JSON reply or an error.
 */
#pragma once

// The runtime installer's and the self-update's administration commands.

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::admin {

class AdminApi;

boost::asio::awaitable<Result<base::Json>> install_status_command(AdminApi& api, const base::Json&);
boost::asio::awaitable<Result<base::Json>> install_start_command(AdminApi& api, const base::Json&);
boost::asio::awaitable<Result<base::Json>> install_cancel_command(AdminApi& api, const base::Json&);
boost::asio::awaitable<Result<base::Json>> update_check_command(AdminApi& api, const base::Json&);
boost::asio::awaitable<Result<base::Json>> update_status_command(AdminApi& api, const base::Json&);
boost::asio::awaitable<Result<base::Json>> update_download_command(AdminApi& api,
                                                                   const base::Json&);
boost::asio::awaitable<Result<base::Json>> update_install_command(AdminApi& api, const base::Json&);

}  // namespace halvik::admin
