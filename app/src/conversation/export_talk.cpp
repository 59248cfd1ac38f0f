#include "conversation/export_talk.hpp"

#include <fmt/format.h>

#include "conversation/export_common.hpp"

namespace halvik::conversation {

namespace {

using base::Json;

std::string via_label(const std::string& via) {
  if (via == "voice") return "음성";
  if (via == "chat") return "채팅";
  if (via == "task") return "정기 작업";
  return {};
}

std::string channel_suffix(std::string_view channel, const std::string& via,
                           const std::map<std::string, std::string>& names) {
  if (channel.empty()) return {};
  auto it = names.find(std::string(channel));
  if (it != names.end()) return " · " + it->second;
  std::string out = " · " + via + " 채널 ";
  out += channel;
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string tool_status(const Json& step) {
  const Json* skipped = member(step, "skipped");
  if (skipped && skipped->is_string()) {
    const auto& why = skipped->get_ref<const std::string&>();
    if (why == "duplicate") return "건너뜀: 같은 호출을 되풀이해 부르지 않음";
    if (why == "not_allowed") return "건너뜀: 허용되지 않은 도구라 부르지 않음";
    return "건너뜀: " + why;
  }
  return true_of(step, "ok") ? "성공" : "실패";
}

void render_step(const Json& step, std::string& out) {
  const Json* kind_value = member(step, "kind");
  if (!kind_value || !kind_value->is_string()) {
    out += "  ?: " + base::write_json(step) + "\n";
    return;
  }
  const auto& kind = kind_value->get_ref<const std::string&>();
  if (kind == "plan") {
    out += "  계획:\n";
    auto steps = text_list(step, "steps");
    for (size_t i = 0; i < steps.size(); ++i) out += fmt::format("    {}. {}\n", i + 1, steps[i]);
  } else if (kind == "tools") {
    out += "  쓸 수 있게 고른 도구: " + join(text_list(step, "names"), ", ") + "\n";
  } else if (kind == "think") {
    out += "  모델 생각:\n";
    out += indent_lines("    ", text_of(step, "text"));
  } else if (kind == "records") {
    auto recent = text_list(step, "recent");
    auto matches = text_list(step, "matches");
    uint64_t notes = 0;
    const Json* n = member(step, "notes");
    if (n && n->is_number_unsigned()) notes = n->get<uint64_t>();
    out += fmt::format("  참고한 기록: 최근 대화 {}줄 · 관련 기록 {}줄 · 사람별 지침 {}개\n",
                       recent.size(), matches.size(), notes);
    for (auto [label, list] :
         {std::pair<const char*, const std::vector<std::string>*>{"최근 대화", &recent},
          {"관련 기록", &matches}}) {
      if (list->empty()) continue;
      out += fmt::format("    {}:\n", label);
      out += indent_lines("      ", join(*list, "\n"));
    }
  } else if (kind == "tool") {
    out += "  도구 호출: " + text_of(step, "name") + " (" + tool_status(step) + ")\n";
    const Json* args = member(step, "args");
    if (args && args->is_object() && !args->empty()) {
      out += "    인자:\n";
      out += indent_lines("      ", args->dump(2, ' ', false, Json::error_handler_t::replace));
    }
    std::string result = text_of(step, "result");
    if (!result.empty()) {
      out += "    결과:\n";
      out += indent_lines("      ", result);
    }
  } else {
    out += "  " + kind + ": " + base::write_json(step) + "\n";
  }
}

std::string label_of(std::string_view id, std::string_view name) {
  std::string out;
  if (!name.empty() && !id.empty()) {
    out.reserve(name.size() + id.size() + 2);
    out += name;
    out += '(';
    out += id;
    out += ')';
  } else if (!name.empty()) {
    out = name;
  } else {
    out = id;
  }
  return out;
}

void render_record(const TalkItemView& item, const std::map<std::string, std::string>& names,
                   const date::time_zone* zone, std::string& out) {
  std::string via = via_label(std::string(item.via));
  std::string who;
  if (item.answered) {
    who = item.has_to ? "할비크 → " + label_of(item.to_id, item.to_name) : std::string("할비크");
  } else {
    who = label_of(item.who_id, item.who_name);
  }
  out += '[';
  out += export_local_time(seconds_to_millis(item.at), zone);
  out += "] ";
  out += who;
  out += " · ";
  out += via;
  out += channel_suffix(item.channel, via, names);
  out += '\n';
  out += indent_lines("  ", item.text);
  out += '\n';
}

void render_trace(const TalkItemView& item, const std::map<std::string, std::string>& names,
                  const date::time_zone* zone, std::string& out) {
  std::string via = via_label(std::string(item.via));
  static const Json kNoSteps = Json::array();
  const Json& steps = item.steps ? *item.steps : kNoSteps;
  uint64_t tools = 0;
  for (const Json& step : steps) {
    const Json* skipped = member(step, "skipped");
    if (text_of(step, "kind") == "tool" && (!skipped || skipped->is_null())) ++tools;
  }
  std::string duration =
      item.pending ? std::string("답을 만드는 중") : seconds_one_decimal(item.ms) + "초";
  out += '[';
  out += export_local_time(seconds_to_millis(item.at), zone);
  out += "] 할비크 생각 · ";
  out += label_of(item.who_id, item.who_name);
  out += "의 말에 답하며 · 도구 ";
  out += std::to_string(tools);
  out += "번 · ";
  out += duration;
  out += " · ";
  out += via;
  out += channel_suffix(item.channel, via, names);
  out += '\n';
  out += "  받은 말: ";
  out += item.question;
  out += '\n';
  for (const Json& step : steps) render_step(step, out);
  std::string_view answer = item.answer;
  if (item.pending) {
    answer = "(만드는 중)";
  } else if (answer.empty()) {
    answer = "(답하지 못함)";
  }
  out += "  답: ";
  out += answer;
  out += '\n';
  out += '\n';
}

// A text member as a view into the item; "" when missing or not a text.
std::string_view view_of(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>())
                             : std::string_view();
}

}  // namespace

std::string person_label(const Json& person) {
  if (!person.is_object()) return {};
  std::string name = text_of(person, "name");
  std::string id = text_of(person, "id");
  if (!name.empty() && !id.empty()) return name + "(" + id + ")";
  if (!name.empty()) return name;
  return id;
}

std::vector<std::string> text_list(const Json& object, std::string_view field) {
  std::vector<std::string> out;
  const Json* list = member(object, field);
  if (!list || !list->is_array()) return out;
  for (const Json& v : *list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string indent_lines(std::string_view prefix, std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
    }
    out += prefix;
    out += line;
    out += '\n';
  }
  return out;
}

void render_talk_item(const TalkItemView& item, const std::map<std::string, std::string>& names,
                      const date::time_zone* zone, std::string& out) {
  if (item.thought) {
    render_trace(item, names, zone, out);
  } else {
    render_record(item, names, zone, out);
  }
}

std::string render_history_item(const Json& item, const std::map<std::string, std::string>& names,
                                const date::time_zone* zone) {
  TalkItemView view;
  const std::string_view type = view_of(item, "type");
  view.thought = type == "thought";
  view.at = number_of(item, "at");
  view.via = view_of(item, "via");
  view.channel = view_of(item, "channel");
  // A person that is not an object reads as no one.
  auto person = [](const Json* p, std::string_view& id, std::string_view& name) {
    if (!p || !p->is_object()) return;
    id = view_of(*p, "id");
    name = view_of(*p, "name");
  };
  person(member(item, "who"), view.who_id, view.who_name);
  if (view.thought) {
    view.question = view_of(item, "question");
    view.answer = view_of(item, "answer");
    view.ms = number_of(item, "ms");
    view.pending = true_of(item, "pending");
    const Json* steps = member(item, "steps");
    if (steps && steps->is_array()) view.steps = steps;
  } else {
    view.answered = type == "answered";
    const Json* to = member(item, "to");
    view.has_to = to && !to->is_null();
    person(to, view.to_id, view.to_name);
    view.text = view_of(item, "text");
  }
  std::string out;
  render_talk_item(view, names, zone, out);
  return out;
}

Result<TalkExport> export_traces_text(const HistoryPageReader& read_page,
                                      const std::map<std::string, std::string>& channel_names,
                                      const date::time_zone* zone) {
  std::vector<Json> pages;  // newest page first
  const Json* older_than = nullptr;
  while (true) {
    HALVIK_TRY_ASSIGN(Json page, read_page(older_than));
    Json items = Json::array();
    bool more = false;
    if (page.is_object()) {
      auto it = page.find("items");
      if (it != page.end() && it->is_array()) items = std::move(*it);
      auto m = page.find("more");
      more = m != page.end() && m->is_boolean() && m->get<bool>();
    }
    bool empty = items.empty();
    pages.push_back(std::move(items));
    if (empty || !more) break;
    older_than = &pages.back().front();
  }
  TalkExport out;
  for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
    for (const Json& item : *page) {
      out.body += render_history_item(item, channel_names, zone);
      ++out.items;
    }
  }
  return out;
}

}  // namespace halvik::conversation
