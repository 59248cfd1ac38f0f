#include "conversation/export_talk.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"

namespace halvik::conversation {
namespace {

using base::Json;

// 2025-03-07 07:26:40 in Seoul.
constexpr double kAt = 1741300000.0;

const date::time_zone* seoul() { return *base::find_zone("Asia/Seoul"); }

Json parse(const char* text) { return *base::parse_json(text); }

std::string render(const char* item, const std::map<std::string, std::string>& names = {}) {
  return render_history_item(parse(item), names, seoul());
}

TEST(TalkExportBlocks, SaidRecord) {
  EXPECT_EQ(render(R"({"type":"said","at":1741300000,"via":"voice","channel":"555",
                       "who":{"id":"123","name":"민수"},"to":null,"text":"안녕\n잘 지내?"})"),
            "[2025-03-07 07:26:40] 민수(123) · 음성 · 음성 채널 555\n"
            "  안녕\n"
            "  잘 지내?\n"
            "\n");
}

TEST(TalkExportBlocks, AnsweredRecordsAndChannelLabels) {
  std::map<std::string, std::string> names{{"777", "잡담 (채팅)"}};
  EXPECT_EQ(render(R"({"type":"answered","at":1741300000.999,"via":"chat","channel":"777",
                       "who":{"id":"9","name":"할비크"},"to":null,"text":"공지"})",
                   names),
            "[2025-03-07 07:26:40] 할비크 · 채팅 · 잡담 (채팅)\n  공지\n\n");
  EXPECT_EQ(render(R"({"type":"answered","at":1741300000,"via":"chat","channel":"778",
                       "to":{"id":"123","name":""},"text":"답\r\n둘째 줄\r\n"})",
                   names),
            "[2025-03-07 07:26:40] 할비크 → 123 · 채팅 · 채팅 채널 778\n  답\n  둘째 줄\n\n");
  EXPECT_EQ(render(R"({"type":"answered","at":1741300000,"via":"voice","channel":"",
                       "to":{"id":"","name":"지우"},"text":""})"),
            "[2025-03-07 07:26:40] 할비크 → 지우 · 음성\n\n");
}

TEST(TalkExportBlocks, ItemsThatAreNotObjects) {
  EXPECT_EQ(render("42"), "[1970-01-01 09:00:00]  · \n\n");
  EXPECT_EQ(render(R"({"type":"said","at":1e300,"via":"odd"})"), "[]  · \n\n");
}

TEST(TalkExportBlocks, TraceWithEveryStepKind) {
  const char* item = R"({"type":"thought","at":1741300000,"via":"voice","channel":"555",
    "who":{"id":"123","name":"민수"},"question":"날씨 어때?","answer":"맑아요","pending":false,
    "ms":2345,"steps":[
      {"kind":"plan","steps":["날씨 찾기",3,"답하기"]},
      {"kind":"tools","names":["weather","search"]},
      {"kind":"think","text":"먼저\r\n날씨를 본다\n"},
      {"kind":"records","recent":["a","b"],"matches":[],"notes":2},
      {"kind":"tool","name":"weather","ok":true,"args":{"where":"서울","days":1},"result":"맑음\n20도"},
      {"kind":"tool","name":"weather","skipped":"duplicate"},
      {"kind":"tool","name":"shell","skipped":"not_allowed"},
      {"kind":"tool","name":"x","skipped":"busy"},
      {"kind":"tool","name":"search","ok":false,"args":{}},
      {"kind":"search","q":"x"},
      {"what":1},
      "bare"
    ]})";
  EXPECT_EQ(
      render(item),
      "[2025-03-07 07:26:40] 할비크 생각 · 민수(123)의 말에 답하며 · 도구 2번 · 2.3초 · 음성 · "
      "음성 채널 555\n"
      "  받은 말: 날씨 어때?\n"
      "  계획:\n"
      "    1. 날씨 찾기\n"
      "    2. 답하기\n"
      "  쓸 수 있게 고른 도구: weather, search\n"
      "  모델 생각:\n"
      "    먼저\n"
      "    날씨를 본다\n"
      "  참고한 기록: 최근 대화 2줄 · 관련 기록 0줄 · 사람별 지침 2개\n"
      "    최근 대화:\n"
      "      a\n"
      "      b\n"
      "  도구 호출: weather (성공)\n"
      "    인자:\n"
      "      {\n"
      "        \"days\": 1,\n"
      "        \"where\": \"서울\"\n"
      "      }\n"
      "    결과:\n"
      "      맑음\n"
      "      20도\n"
      "  도구 호출: weather (건너뜀: 같은 호출을 되풀이해 부르지 않음)\n"
      "  도구 호출: shell (건너뜀: 허용되지 않은 도구라 부르지 않음)\n"
      "  도구 호출: x (건너뜀: busy)\n"
      "  도구 호출: search (실패)\n"
      "  search: {\"kind\":\"search\",\"q\":\"x\"}\n"
      "  ?: {\"what\":1}\n"
      "  ?: \"bare\"\n"
      "  답: 맑아요\n"
      "\n");
}

TEST(TalkExportBlocks, PendingAndUnansweredTraces) {
  EXPECT_EQ(
      render(R"({"type":"thought","at":1741300000,"via":"chat","channel":null,
                       "who":{"id":"123","name":""},"question":"","answer":"부분","pending":true,
                       "ms":0,"steps":[]})"),
      "[2025-03-07 07:26:40] 할비크 생각 · 123의 말에 답하며 · 도구 0번 · 답을 만드는 중 · 채팅\n"
      "  받은 말: \n"
      "  답: (만드는 중)\n"
      "\n");
  EXPECT_EQ(render(R"({"type":"thought","at":1741300000,"via":"task","who":{},"ms":0,
                       "answer":"","records":1,
                       "steps":[{"kind":"records","recent":[],"matches":["m"],"notes":-1}]})"),
            "[2025-03-07 07:26:40] 할비크 생각 · 의 말에 답하며 · 도구 0번 · 0.0초 · 정기 작업\n"
            "  받은 말: \n"
            "  참고한 기록: 최근 대화 0줄 · 관련 기록 1줄 · 사람별 지침 0개\n"
            "    관련 기록:\n"
            "      m\n"
            "  답: (답하지 못함)\n"
            "\n");
}

TEST(TalkExportHelpers, LabelsListsAndLines) {
  EXPECT_EQ(person_label(parse(R"({"id":"1","name":"a"})")), "a(1)");
  EXPECT_EQ(person_label(parse(R"({"id":"","name":"a"})")), "a");
  EXPECT_EQ(person_label(parse(R"({"id":"1","name":""})")), "1");
  EXPECT_EQ(person_label(parse(R"({"id":5,"name":7})")), "");
  EXPECT_EQ(person_label(parse("null")), "");
  EXPECT_EQ(text_list(parse(R"({"l":["a",1,"b",null]})"), "l"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text_list(parse(R"({"l":"a"})"), "l"), std::vector<std::string>{});
  EXPECT_EQ(indent_lines("> ", ""), "");
  EXPECT_EQ(indent_lines("> ", "a\r\nb\n"), "> a\n> b\n");
  EXPECT_EQ(indent_lines("> ", "a\n\nb"), "> a\n> \n> b\n");
  EXPECT_EQ(indent_lines("> ", "\n"), "> \n");
}

// A reader over pages of numbered items, recording what each call asked for.
struct PagedHistory {
  std::vector<Json> pages;  // newest first
  std::vector<std::string> asked;

  HistoryPageReader reader() {
    return [this](const Json* older_than) -> Result<Json> {
      asked.push_back(older_than ? (*older_than)["key"].get<std::string>() : "-");
      size_t i = asked.size() - 1;
      if (i >= pages.size()) return Json{{"items", Json::array()}, {"more", false}};
      return pages[i];
    };
  }
};

Json numbered_page(int first, int count, bool more) {
  Json items = Json::array();
  for (int i = first; i < first + count; ++i) {
    items.push_back(Json{{"key", "h" + std::to_string(i)},
                         {"type", "said"},
                         {"at", kAt + i},
                         {"via", "voice"},
                         {"who", {{"id", "1"}, {"name", "n"}}},
                         {"text", "item " + std::to_string(i)}});
  }
  return Json{{"items", std::move(items)}, {"more", more}};
}

TEST(TalkExport, ReadsEveryPageOldestFirst) {
  PagedHistory history;
  history.pages = {numbered_page(2500, 2000, true), numbered_page(500, 2000, true),
                   numbered_page(0, 500, false)};
  auto out = export_traces_text(history.reader(), {}, seoul());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->items, 4500u);
  EXPECT_EQ(history.asked, (std::vector<std::string>{"-", "h2500", "h500"}));
  EXPECT_EQ(out->body.rfind("[2025-03-07 07:26:40] n(1) · 음성\n  item 0\n\n", 0), 0u);
  std::string last = "  item 4499\n\n";
  EXPECT_EQ(out->body.substr(out->body.size() - last.size()), last);
}

TEST(TalkExport, EmptyRangesAndStops) {
  PagedHistory empty;
  auto none = export_traces_text(empty.reader(), {}, seoul());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "");
  EXPECT_EQ(none->items, 0u);
  EXPECT_EQ(empty.asked.size(), 1u);
  // A page that says nothing of "more" is the last one.
  PagedHistory silent;
  silent.pages = {Json{{"items", numbered_page(0, 2, true)["items"]}}};
  auto two = export_traces_text(silent.reader(), {}, seoul());
  EXPECT_EQ(two->items, 2u);
  EXPECT_EQ(silent.asked.size(), 1u);
}

TEST(TalkExport, ReaderErrorsEndTheExport) {
  int calls = 0;
  HistoryPageReader reader = [&](const Json*) -> Result<Json> {
    if (++calls == 2) return Error("대화 기록을 읽지 못했습니다: disk I/O error");
    return numbered_page(0, 3, true);
  };
  auto out = export_traces_text(reader, {}, seoul());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "대화 기록을 읽지 못했습니다: disk I/O error");
}

}  // namespace
}  // namespace halvik::conversation
