/*
 * Turns a task's exception, which must not be null, into text; Asio's operation_aborted reads
 * "aborted" only when an abort was requested, otherwise it keeps its message.
 */
#include "base/task.hpp"

#include <boost/asio/error.hpp>

namespace halvik::base::detail {

std::string task_exception_text(std::exception_ptr e, bool abort_requested) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (abort_requested && err.code() == boost::asio::error::operation_aborted) return "aborted";
    return err.what();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace halvik::base::detail
