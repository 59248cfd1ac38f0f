#pragma once

// The conversation history as readable text: what people said, what the
// assistant answered and, for every answer, the trace of its reasoning
// (tools called with their arguments and results, plans, what it
// remembered), oldest first. The caller writes the file with its header.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace date {
class time_zone;
}

namespace halvik::conversation {

// Reads one page of the history in the form of the history browser: an
// object with "items" (oldest first) and "more". With `older_than` null it
// gives the newest page; otherwise the page of items strictly older than
// that item (the first item of the page read before), or an empty page when
// the item carries no usable paging position. The history browser (which
// lives above this module) supplies it, with the time range and page size of
// the export already bound.
using HistoryPageReader = std::function<Result<base::Json>(const base::Json* older_than)>;

struct TalkExport {
  std::string body;
  uint64_t items = 0;
};

// Reads every page and renders the items as text blocks in time order.
// `channel_names` maps a registered chat channel's ID to its label. Times
// are local to `zone` (null: UTC). The only error is the reader's.
Result<TalkExport> export_traces_text(const HistoryPageReader& read_page,
                                      const std::map<std::string, std::string>& channel_names,
                                      const date::time_zone* zone);

// "name(id)" when both are non-empty texts, the name alone when only it is,
// else the id (possibly empty); empty for anything but an object.
std::string person_label(const base::Json& person);

// The text entries of the list `field` of `object` (other entries skipped).
std::vector<std::string> text_list(const base::Json& object, std::string_view field);

// Every line of `text` as prefix + line + "\n"; "\r\n" counts as one line
// end, a final line end adds no empty line and an empty text gives nothing.
std::string indent_lines(std::string_view prefix, std::string_view text);

// The text of one item (a record or a trace block with its empty line).
std::string render_history_item(const base::Json& item,
                                const std::map<std::string, std::string>& channel_names,
                                const date::time_zone* zone);

// One item as the text export reads it, without its JSON form: the members
// of the history browser's item, each as render_history_item reads it (a
// member that is missing or of another kind reads as "", 0 or false).
struct TalkItemView {
  bool thought = false;
  double at = 0;  // Unix seconds
  std::string_view via;
  std::string_view channel;
  std::string_view who_id, who_name;
  // Records.
  bool answered = false;
  bool has_to = false;
  std::string_view to_id, to_name;
  std::string_view text;
  // Traces.
  std::string_view question, answer;
  double ms = 0;
  bool pending = false;
  const base::Json* steps = nullptr;  // the steps when they are a list
};

// Appends the text of one item, as render_history_item gives it.
void render_talk_item(const TalkItemView& item,
                      const std::map<std::string, std::string>& channel_names,
                      const date::time_zone* zone, std::string& out);

}  // namespace halvik::conversation
