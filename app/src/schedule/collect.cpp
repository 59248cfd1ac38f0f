#include "schedule/collect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "core/data_dir.hpp"
#include "core/settings.hpp"
#include "core/settings/sections.hpp"
#include "platform/fs.hpp"
#include "schedule/json_file.hpp"

namespace halvik::schedule {
namespace fs = std::filesystem;
using base::Json;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kResultExt = ".jsonl";
constexpr size_t kResultNameBytes = 16;

// The entry's name as UTF-8 when it is valid UTF-8.
std::optional<std::string> entry_name(const fs::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The lines of a text: split at line feeds, a carriage return before one
// removed; a final line feed ends the last line.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view at_text(const Json& item) {
  auto it = item.find("at");
  if (it == item.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

fs::path collect_config_path(const fs::path& data) { return data / "config" / "collect.json"; }

fs::path collect_results_dir(const fs::path& data) { return data / "collect"; }

std::string collect_config_text(const fs::path& data, const core::Settings& settings) {
  std::error_code ec;
  fs::path dir = fs::absolute(collect_results_dir(data), ec);
  if (ec) dir = collect_results_dir(data);
  OrderedJson j = OrderedJson::object();
  j["dir"] = platform::path_text(dir);
  j["keepDays"] = settings.collect.keep_days;
  OrderedJson targets = OrderedJson::array();
  if (settings.features.collect) {
    for (const core::CollectTarget& t : settings.collect.targets) {
      if (!t.enabled) continue;
      OrderedJson item = OrderedJson::object();
      item["everyMinutes"] = t.every_minutes;
      item["kind"] = t.kind;
      item["name"] = t.name;
      item["value"] = t.value;
      targets.push_back(std::move(item));
    }
  }
  j["targets"] = std::move(targets);
  return pretty_json(j) + "\n";
}

Result<fs::path> write_collect_config(const fs::path& data, const core::Settings& settings) {
  const fs::path path = collect_config_path(data);
  HALVIK_TRY(core::write_atomic(path, collect_config_text(data, settings)));
  return path;
}

std::vector<fs::path> list_result_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::optional<std::string> name = entry_name(*it);
    if (!name || name->size() != kResultNameBytes || !name->ends_with(kResultExt)) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::reverse(files.begin(), files.end());
  return files;
}

std::vector<std::string> collect_target_names(const fs::path& data) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(collect_results_dir(data), ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    std::optional<std::string> name = entry_name(*it);
    if (!name || !core::is_valid_target_name(*name)) continue;
    if (list_result_files(it->path()).empty()) continue;
    names.push_back(std::move(*name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<Json>> read_collect_results(const fs::path& data,
                                               std::optional<std::string_view> target,
                                               size_t limit) {
  std::vector<std::string> targets;
  if (target) {
    if (!core::is_valid_target_name(*target)) {
      return Error(fmt::format("not a collection target name: {}", *target));
    }
    targets.emplace_back(*target);
  } else {
    targets = collect_target_names(data);
  }

  std::vector<Json> items;
  if (limit == 0) return items;
  const fs::path root = collect_results_dir(data);
  for (const std::string& name : targets) {
    size_t count = 0;
    for (const fs::path& file : list_result_files(root / name)) {
      Result<std::string> text = platform::read_file(file);
      if (!text || !base::is_valid_utf8(*text)) continue;
      for (std::string_view line : text_lines(*text)) {
        Result<Json> value = base::parse_json(line);
        if (!value || !value->is_object()) continue;
        (*value)["target"] = name;
        items.push_back(std::move(*value));
        if (++count == limit) break;
      }
      if (count == limit) break;
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Json& a, const Json& b) { return at_text(a) > at_text(b); });
  if (items.size() > limit) items.resize(limit);
  return items;
}

}  // namespace halvik::schedule
