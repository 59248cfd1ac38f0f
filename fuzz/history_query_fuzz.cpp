// A history query as the window sends it: the cursors of the items to page
// from (JSON, first line) and the search text (the rest), turned into the
// SQL conditions and the search pattern.

#include <string>

#include "admin/history_view.hpp"
#include "base/json.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvik;
  fuzz::Input in(data, size);
  auto cursors = base::parse_json(in.line());
  const std::string find = in.rest();
  admin::HistoryFilter filter;
  if (cursors && cursors->is_array()) {
    for (const auto& value : *cursors) {
      auto cursor = admin::parse_cursor(value);
      if (!cursor) continue;
      if (!filter.before) {
        filter.before = cursor;
      } else {
        filter.from = cursor;
      }
      for (auto table : {admin::HistoryTable::kHistory, admin::HistoryTable::kTraces}) {
        (void)admin::cursor_condition(*cursor, table, "h.");
      }
    }
  }
  for (auto table : {admin::HistoryTable::kHistory, admin::HistoryTable::kTraces}) {
    std::string sql;
    std::vector<admin::SqlParam> params;
    admin::add_cursor_conditions(filter, table, "", sql, params);
  }
  const std::string normal = admin::normalize_find_text(find);
  const std::string pattern = admin::like_pattern(normal);
  if (pattern.size() < 2 || pattern.front() != '%' || pattern.back() != '%') __builtin_trap();
  return 0;
}
