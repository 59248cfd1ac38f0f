// config/brain.json: where the voice worker's reasoning finds the model.

#include "core/data_dir.hpp"
#include "core/features.hpp"
#include "engine/orvane.hpp"
#include "platform/fs.hpp"

namespace halvik::engine {

namespace fs = std::filesystem;

// Builds the JSON settings of the voice worker from the data folder, the model's address and id,
// and the user's settings, and writes them to a fixed place below the data folder. The text is
// complete before the write starts, and a failed write returns its error instead of the path.
fs::path brain_settings_path(const fs::path& data_dir) {
  return data_dir / "config" / "brain.json";
}

std::string brain_settings_text(const fs::path& data_dir, const std::string& base_url,
                                const std::string& model_id, const core::Settings& settings) {
  base::Json j = base::Json::object();
  j["_config_version"] = 1;
  j["db_path"] = platform::path_text(data_dir / "memory" / "halvik.db");
  j["disabled_tools"] = core::disabled_builtin_tools(settings);
  j["location_name"] =
      settings.brain_location ? base::Json(*settings.brain_location) : base::Json(nullptr);
  j["mcps"] = core::mcp_servers_json(settings.mcp_servers);
  j["ollama_base_url"] = base_url;
  j["ollama_chat_model"] = model_id;
  // The replace handler swaps invalid UTF-8 for a replacement character; the strict default would
  // throw here.
  return j.dump(2, ' ', false, base::Json::error_handler_t::replace) + "\n";
}

Result<fs::path> write_brain_settings(const fs::path& data_dir, const std::string& base_url,
                                      const std::string& model_id, const core::Settings& settings) {
  const fs::path path = brain_settings_path(data_dir);
  HALVIK_TRY(core::write_atomic(path, brain_settings_text(data_dir, base_url, model_id, settings)));
  return path;
}

}  // namespace halvik::engine
