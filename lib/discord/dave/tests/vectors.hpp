#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "discord_client/mls/codec.hpp"

namespace discord_client::mls::testing {

inline nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(std::string(HALVIK_SOURCE_DIR) + "/lib/discord/dave/tests/data/" + name);
  return nlohmann::json::parse(in);
}

// The value of a result the test relies on; an error ends the test.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}
inline void must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error());
}

inline Bytes hex(const nlohmann::json& j) { return must(from_hex(j.get<std::string>())); }
inline Bytes hex(std::string_view s) { return must(from_hex(s)); }

}  // namespace discord_client::mls::testing
