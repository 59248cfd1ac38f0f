#include "core/settings/config_file.hpp"

#include <system_error>

#include "platform/fs.hpp"

namespace halvik::core {

std::string system_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

ConfigFileRead read_config_file(const std::filesystem::path& path) {
  ConfigFileRead out;
  if (std::error_code ec = platform::read_file_into(path, out.bytes)) {
    out.status = ec == std::errc::no_such_file_or_directory ? ConfigFileRead::Status::kMissing
                                                            : ConfigFileRead::Status::kFailed;
    out.error = system_error_text(ec.value());
  }
  return out;
}

}  // namespace halvik::core
