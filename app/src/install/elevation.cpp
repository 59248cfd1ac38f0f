/*
 * Refuses each elevated start: program and parameters go unread, and system_code keeps its 0.
 */
#include "install/elevation.hpp"

namespace halvik::install {

ElevatedStart system_elevated_start(const std::filesystem::path&, std::string_view) {
  ElevatedStart r;
  r.outcome = ElevatedStart::Outcome::failed;
  r.text = std::string(kNoElevationText);
  return r;
}

}  // namespace halvik::install
