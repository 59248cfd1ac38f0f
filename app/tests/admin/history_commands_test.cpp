/*
 * Drives the history, voice export and log commands through the admin API and checks the JSON they
 * answer and the files they leave in the logs folder. Tests that need history fill
 * memory/history.sqlite with HistoryDbWriter in an inner scope, so its connection is closed before
 * a command opens the database. Two helpers, the bot id taken from a token and the start of a
 * local day, are tested directly, and the text export is also compared with a page-by-page
 * rendering. The expected times rest on the fixture's clock, 2025-03-07 12:34:56 in Seoul.
 */
#include "admin/history_commands.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <random>

#include "admin/command_fixture.hpp"
#include "admin/history_db.hpp"
#include "admin/history_view.hpp"
#include "core/log_tools.hpp"

namespace halvik::admin::test {
namespace {

using testing::HistoryDbWriter;
using Record = HistoryDbWriter::Record;
using Trace = HistoryDbWriter::Trace;

// 2025-03-07 00:00:00 in Seoul.
constexpr double kDay = 1741273200.0;

// The id is the base64 text before the first dot, decoded: "MTEx" stands for "111", so the first
// token gives eighteen ones. Surrounding whitespace and missing padding are accepted, and so is a
// token without dots. The decoded text must be digits; 20 of them pass and 21 do not.
TEST(BotUserId, FromTheToken) {
  struct Case {
    const char* token;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"MTExMTExMTExMTExMTExMTEx.GhIjKl.abc", "111111111111111111"},
      {"  MTExMTExMTExMTExMTExMTEx.x.y\n", "111111111111111111"},
      {"MTIzNDU2Nzg5MDEyMzQ1Njc4OTA=.x.y", "12345678901234567890"},
      {"MTIzNDU2Nzg5MDEyMzQ1Njc4OTA", "12345678901234567890"},
      {"MTIzNDU2Nzg5MDEyMzQ1Njc4OTAx.x.y", std::nullopt},  // 21 digits
      {"aGVsbG8.x.y", std::nullopt},                       // "hello"
      {"MTEx!.x", std::nullopt},
      {"", std::nullopt},
      {".x.y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bot_user_id(c.token), c.id) << c.token;
}

// In UTC the Havana results are 05:00 on 2024-03-10, the instant at which 00:00 becomes 01:00, and
// 04:00 on 2024-11-03, the midnight still in summer time, one hour before the repeated one.
TEST(LocalDayStart, Zones) {
  auto day = [](const char* text) { return std::chrono::local_days{*base::parse_date(text)}; };
  EXPECT_EQ(local_day_start(day("2025-03-07"), *base::find_zone("Asia/Seoul")), kDay);
  // Midnight skipped by a clock change: the day starts at 01:00.
  EXPECT_EQ(local_day_start(day("2024-03-10"), *base::find_zone("America/Havana")), 1710046800.0);
  // Midnight twice: the earlier one.
  EXPECT_EQ(local_day_start(day("2024-11-03"), *base::find_zone("America/Havana")), 1730606400.0);
}

class HistoryCommands : public CommandFixture {
 protected:
  // The history commands open this same path, so rows written here are the ones they answer with.
  std::filesystem::path db_path() const { return data_ / "memory" / "history.sqlite"; }
  std::filesystem::path logs() const { return data_ / "logs"; }
};

// The arguments are complete and valid, so the refusal can come only from the absent folder and
// not from argument checking. The two log commands at the end answer from memory and therefore
// work without a folder.
TEST_F(HistoryCommands, NeedAFolder) {
  auto api = api_without_folder();
  for (auto [command, args] : std::vector<std::pair<const char*, Json>>{
           {"history_stamp", Json::object()},
           {"history_query", Json::object()},
           {"history_export", {{"from", "2025-03-07"}, {"to", "2025-03-07"}}},
           {"voice_export", {{"from", "2025-03-07"}, {"to", "2025-03-07"}}},
           {"logs_save_text", {{"text", "x"}}},
           {"logs_export", {{"from", "2025-03-07"}, {"to", "2025-03-07"}}}}) {
    EXPECT_EQ(run_on(*api, command, args).error(), "데이터 폴더를 먼저 골라 주세요") << command;
  }
  EXPECT_TRUE(run_on(*api, "logs_query"));
  EXPECT_TRUE(run_on(*api, "logs_error_report"));
}

TEST_F(HistoryCommands, DateArguments) {
  // With both dates absent the complaint names "from", so it is checked before "to".
  EXPECT_EQ(error_of("history_export", Json::object()), "from이(가) 필요합니다");
  EXPECT_EQ(error_of("history_export", {{"from", "2025-03-07"}}), "to이(가) 필요합니다");
  // The month and day need their leading zeros: "2025-3-7" is refused although it names a real
  // day.
  EXPECT_EQ(error_of("voice_export", {{"from", "2025-3-7"}, {"to", "2025-03-07"}}),
            "from는 YYYY-MM-DD 날짜여야 합니다");
  EXPECT_EQ(error_of("logs_export", {{"from", "2025-03-07"}, {"to", 7}}),
            "to은(는) 글자여야 합니다");
  EXPECT_EQ(error_of("logs_save_text", Json::object()), "text이(가) 필요합니다");
}

// A missing database is a normal answer, not an error: the stamp has a fixed word for it and the
// query returns empty lists with "missing" set.
TEST_F(HistoryCommands, StampAndMissingDatabase) {
  EXPECT_EQ(base::write_json(*run("history_stamp")), R"({"stamp":"missing"})");
  EXPECT_EQ(base::write_json(*run("history_query")),
            R"({"channels":[],"items":[],"missing":true,"more":false,"people":[],"session":null})");
  {
    HistoryDbWriter db(db_path());
    // The explicit id 41 turns up in the stamp below, next to a second part for the traces table,
    // which is still empty.
    db.add(Record{.ts = kDay}, 41);
  }
  EXPECT_EQ(base::write_json(*run("history_stamp")), R"j({"stamp":"Some(41)/(None, 0, None)"})j");
}

TEST_F(HistoryCommands, QueryReadsItsFilterLeniently) {
  {
    HistoryDbWriter db(db_path());
    db.begin();
    // Ids are given out from 1, so the row at kDay + i has the key "h" followed by i + 1.
    for (int i = 0; i < 250; ++i) db.add(Record{.ts = kDay + i});
    db.commit();
  }
  // A value of the wrong type or range is dropped and not reported, even when the arguments are
  // null, so each of these falls back to the default page of 200 out of the 250 rows.
  for (Json args : {Json::object(), Json{{"limit", -5}}, Json{{"limit", 1.5}}, Json{{"limit", "9"}},
                    Json{{"before", "h10"}}, Json{{"said", "no"}}, Json(nullptr)}) {
    auto r = run("history_query", args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["items"].size(), 200u) << args.dump();
    EXPECT_TRUE((*r)["session"].is_null());
  }
  // "until" is exclusive and a page holds the newest matches, oldest first: the last row before
  // kDay + 20 is h20, so three items are h18, h19 and h20.
  auto three = run("history_query", {{"limit", 3}, {"since", kDay + 10}, {"until", kDay + 20}});
  ASSERT_EQ((*three)["items"].size(), 3u);
  EXPECT_EQ((*three)["items"][0]["key"], "h18");
  // A whole item serves as the cursor, and the page ends just before it: h16 and h17 come before
  // h18.
  auto before = run("history_query", {{"limit", 2}, {"before", (*three)["items"][0]}});
  EXPECT_EQ((*before)["items"][1]["key"], "h17");
}

// "session" limits the answer to what happened since the services started. Without a controller
// there is no start time, so the answer is empty and not the full history.
TEST_F(HistoryCommands, SessionOnlyAfterTheServicesStarted) {
  {
    HistoryDbWriter db(db_path());
    db.add(Record{.ts = kDay});
    db.add(Record{.ts = kDay + 100});
  }
  auto none = run("history_query", {{"session", true}});
  EXPECT_EQ((*none)["items"], Json::array());
  EXPECT_TRUE((*none)["session"].is_null());
  // history_query never makes the controller itself.
  EXPECT_EQ(api_->existing_services_controller(), nullptr);
  // The controller has to exist before a state and start time can be seen by the query.
  ASSERT_TRUE(api_->services_controller());
  services_->set_state(ServiceRunState::kRunning, kDay + 50);
  auto session = run("history_query", {{"session", true}});
  ASSERT_EQ((*session)["items"].size(), 1u);
  EXPECT_EQ((*session)["items"][0]["key"], "h2");
  EXPECT_EQ((*session)["session"], kDay + 50);
  // The session start and "since" both apply, so the later one decides: nothing is as new as kDay
  // + 200.
  auto earlier = run("history_query", {{"session", true}, {"since", kDay + 200}});
  EXPECT_EQ((*earlier)["items"], Json::array());
  // Only a real true turns the filter on. The string "yes" leaves both rows in, while the start
  // time is still reported.
  auto all = run("history_query", {{"session", "yes"}});
  EXPECT_EQ((*all)["items"].size(), 2u);
  EXPECT_EQ((*all)["session"], kDay + 50);
}

TEST_F(HistoryCommands, ChannelNamesAndTheBotFromItsToken) {
  write_text(settings_file(),
             R"({"chatChannels":[{"id":"12345678901234567","name":"잡담","description":""}]})");
  // The first part of this token decodes to 111111111111111111, the author id of the second row.
  // That match is what makes the row an "answered" item below.
  ASSERT_TRUE(core::set_secret(secrets(), "discordToken", "MTExMTExMTExMTExMTExMTEx.x.y"));
  {
    HistoryDbWriter db(db_path());
    db.add(Record{.ts = kDay, .kind = "chat", .channel = "12345678901234567", .author_id = "5"});
    db.add(Record{.ts = kDay + 1,
                  .kind = "chat",
                  .channel = "12345678901234567",
                  .author_id = "111111111111111111",
                  .author_name = "할비크"});
    // Channel 777 is not in the settings, so it is listed with an empty name.
    db.add(Record{.ts = kDay + 2, .kind = "voice", .channel = "777"});
  }
  auto r = run("history_query");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      base::write_json((*r)["channels"]),
      R"([{"id":"777","name":"","via":"voice"},{"id":"12345678901234567","name":"잡담","via":"chat"}])");
  EXPECT_EQ((*r)["items"][1]["type"], "answered");
  // A settings file that does not load leaves the names empty.
  write_text(settings_file(), "{");
  // The query must still succeed here, since names are only decoration on the history.
  auto unnamed = run("history_query");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ((*unnamed)["channels"][1]["name"], "");
}

// Compares the whole file byte for byte, so a change to wording, spacing or line ends shows up
// here. It also covers masking of secrets, names looked up for ids, and both edges of the day.
TEST_F(HistoryCommands, TextExportIsExact) {
  write_text(settings_file(),
             R"({"chatChannels":[{"id":"12345678901234567","name":"잡담","description":""}]})");
  ASSERT_TRUE(core::set_secret(secrets(), "discordToken", "MTExMTExMTExMTExMTExMTEx.x.y"));
  core::set_secret_values(*logger_, {"hunter2-secret"});
  {
    HistoryDbWriter db(db_path());
    // One second before the day starts, so it is left out; the row at kDay + 86400 is left out too
    // because the end is exclusive. Three items remain.
    db.add(Record{.ts = kDay - 1, .text = "전날"});
    // 26800 seconds after midnight is 07:26:40. The CRLF inside the text must come out as a plain
    // line break with the next line indented.
    db.add(Record{.ts = kDay + 26800,
                  .author_id = "123",
                  .author_name = "민수",
                  .text = "안녕\r\n암호는 hunter2-secret"});
    // The half second is cut off, giving 07:26:41. The recipient has only an id here; the name in
    // the export comes from the row that this person wrote.
    db.add(Record{.ts = kDay + 26801.5,
                  .kind = "chat",
                  .channel = "12345678901234567",
                  .author_id = "111111111111111111",
                  .author_name = "할비크",
                  .to_id = "123",
                  .text = "반가워요"});
    // 2345 ms is printed as 2.3 seconds, and the single tool step gives both the tool count in the
    // heading and its own line.
    db.add(Trace{.ts = kDay + 26802,
                 .via = "chat",
                 .channel = "12345678901234567",
                 .user_id = "123",
                 .question = "날씨?",
                 .answer = "맑아요",
                 .ms = 2345,
                 .steps = R"([{"kind":"tool","name":"weather","ok":true}])"});
    db.add(Record{.ts = kDay + 86400, .text = "다음날"});
  }
  auto r = run("history_export", {{"from", "2025-03-07"}, {"to", "2025-03-07"}});
  ASSERT_TRUE(r) << r.error();
  auto path = logs() / "halvik-talk-2025-03-07-2025-03-07.txt";
  EXPECT_EQ(base::write_json(*r), R"({"items":3,"path":")" + path.string() + R"("})");
  EXPECT_EQ(
      read_text(path),
      "Halvik 대화 기록 2025-03-07 ~ 2025-03-07 · 3개 · 내보낸 때 2025-03-07 12:34:56\n"
      "\n"
      "[2025-03-07 07:26:40] 민수(123) · 음성 · 음성 채널 555\n"
      "  안녕\n"
      "  암호는 [비밀값]\n"
      "\n"
      "[2025-03-07 07:26:41] 할비크 → 민수(123) · 채팅 · 잡담 (채팅)\n"
      "  반가워요\n"
      "\n"
      "[2025-03-07 07:26:42] 할비크 생각 · 민수(123)의 말에 답하며 · 도구 1번 · 2.3초 · 채팅 · "
      "잡담 (채팅)\n"
      "  받은 말: 날씨?\n"
      "  도구 호출: weather (성공)\n"
      "  답: 맑아요\n"
      "\n");
  // Reversed dates: an empty export, still written; the same name is replaced.
  auto empty = run("history_export", {{"from", "2025-03-08"}, {"to", "2025-03-07"}});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["items"], 0);
  EXPECT_EQ(read_text(logs() / "halvik-talk-2025-03-08-2025-03-07.txt"),
            "Halvik 대화 기록 2025-03-08 ~ 2025-03-07 · 0개 · 내보낸 때 2025-03-07 12:34:56\n\n");
  // Moving the clock on changes the time in the heading, which proves that the second export
  // replaced the file of the same name.
  clock_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(run("history_export", {{"from", "2025-03-08"}, {"to", "2025-03-07"}}));
  EXPECT_NE(read_text(logs() / "halvik-talk-2025-03-08-2025-03-07.txt").find("12:35:56"),
            std::string::npos);
}

// 4500 items are more than two pages of 2000, so an export that stopped after a page or two would
// fall short of the count.
TEST_F(HistoryCommands, TextExportPagesThroughLargeRanges) {
  {
    HistoryDbWriter db(db_path());
    db.begin();
    for (int i = 0; i < 4500; ++i) {
      // Every third item is a trace, giving 1500 traces and 3000 records. The integer division i /
      // 2 puts neighbours on the same second, so ties occur within and across the two tables.
      if (i % 3 == 0) {
        db.add(Trace{.ts = kDay + i / 2});
      } else {
        db.add(Record{.ts = kDay + i / 2, .text = "말 " + std::to_string(i)});
      }
    }
    db.commit();
  }
  auto r = run("history_export", {{"from", "2025-03-07"}, {"to", "2025-03-07"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["items"], 4500);
  std::string text = read_text(logs() / "halvik-talk-2025-03-07-2025-03-07.txt");
  // The newline is part of the search, or "말 1" would also match "말 10". Finding 1 before 4499
  // shows that the file runs from oldest to newest.
  EXPECT_LT(text.find("  말 1\n"), text.find("  말 4499\n"));
}

// The export reads each table once; its text must be the one that paging
// backwards through the history browser, 2000 items a page, renders.
TEST_F(HistoryCommands, TextExportEqualsThePagedText) {
  const std::string bot = "111111111111111111";
  {
    HistoryDbWriter db(db_path());
    // The fixed seed makes each run produce the same rows, so a difference can be reproduced.
    // Adding or moving an rng() call changes all the rows after it.
    std::mt19937 rng(7);
    const char* kinds[] = {"voice", "chat", "reply"};
    // Besides ordinary steps, this includes text that is not JSON, a step of an unlisted kind and
    // one with no kind, which both renderings must treat alike.
    const char* steps[] = {
        "[]",
        R"([{"kind":"plan","steps":["찾기","답하기"]},{"kind":"tool","name":"search","ok":true,"args":{"q":"날씨"},"result":"맑음\n바람"}])",
        R"([{"kind":"think","text":"음\r\n그렇다면"},{"kind":"tool","name":"x","skipped":"duplicate"}])",
        R"([{"kind":"records","recent":["a","b"],"matches":[],"notes":2},{"kind":"tools","names":["a","b"]}])",
        "not json",
        R"([{"kind":"other","v":1.5},{"no":"kind"}])"};
    db.begin();
    // At 19 seconds a step the rows run from 50 seconds before the day to about 950 seconds past
    // its end, so both limits cut something off.
    for (int i = 0; i < 4600; ++i) {
      // Pairs share a time stamp now and then; a few fall outside the range.
      double ts = kDay - 50 + i * 19.0 + (i % 7 == 0 ? 0 : (rng() % 1000) / 1000.0);
      if (rng() % 3) {
        Record r;
        r.ts = ts;
        r.kind = kinds[rng() % 3];
        r.channel = rng() % 4 ? "555" : "12345678901234567";
        r.author_id = rng() % 5 ? std::to_string(100 + rng() % 6) : bot;
        r.author_name = "사람" + std::to_string(rng() % 9);
        if (r.kind != "voice" && rng() % 2) r.to_id = std::to_string(100 + rng() % 8);
        r.text = "말 " + std::to_string(i) + (rng() % 5 ? "" : "\n둘째 줄\r\n");
        db.add(r);
      }
      // Independent of the record above, so one turn of the loop can add a record and a trace with
      // the same time, which tests how the two tables are merged.
      if (i % 7 == 0 || rng() % 3 == 0) {
        Trace t;
        t.ts = ts;
        t.via = rng() % 2 ? "voice" : "chat";
        t.channel = rng() % 5 ? std::optional<std::string>("555") : std::nullopt;
        t.user_id = std::to_string(100 + rng() % 8);
        t.question = "질문 " + std::to_string(i);
        t.answer = rng() % 6 ? "답 " + std::to_string(i) : "";
        // About one trace in nine gets -1, so negative durations are compared too.
        t.ms = rng() % 9 ? static_cast<int64_t>(rng() % 5000) : -1;
        t.steps = steps[rng() % 6];
        db.add(t);
      }
    }
    db.commit();
  }
  const auto* zone = date::locate_zone("Asia/Seoul");
  const std::map<std::string, std::string> labels{{"12345678901234567", "잡담 (채팅)"}};
  const double since = kDay, until = kDay + 86400;
  HistoryFilter filter;
  filter.since = since;
  filter.until = until;
  filter.limit = kHistoryPageMax;
  int pages = 0;
  // Called with null for the newest page and then with an item to continue before. It keeps the
  // same range and limit each time and changes only the cursor.
  conversation::HistoryPageReader paged = [&](const Json* older_than) -> Result<Json> {
    ++pages;
    HistoryFilter page = filter;
    if (older_than) page.before = *parse_cursor(*older_than);
    return query_history(db_path(), bot, page);
  };
  auto before = conversation::export_traces_text(paged, labels, zone);
  ASSERT_TRUE(before) << before.error();
  // Makes sure the reference really went through several pages; with a single page the comparison
  // would say nothing about page joins.
  ASSERT_GE(pages, 3);
  auto now = export_traces_text(db_path(), bot, since, until, labels, zone);
  ASSERT_TRUE(now) << now.error();
  EXPECT_GT(now->items, 4000u);
  EXPECT_EQ(now->items, before->items);
  // EXPECT_TRUE keeps a failure from printing both bodies in full; the loop below shows just the
  // surroundings of the first difference.
  EXPECT_TRUE(now->body == before->body);
  for (size_t i = 0; i < std::min(now->body.size(), before->body.size()); ++i) {
    if (now->body[i] != before->body[i]) {
      // The index is unsigned, so i - 200 is taken only past 200; at i = 50 the excerpt starts at
      // 0 instead of wrapping round.
      ADD_FAILURE() << "first difference at byte " << i << ": "
                    << before->body.substr(i > 200 ? i - 200 : 0, 400) << "\n---\n"
                    << now->body.substr(i > 200 ? i - 200 : 0, 400);
      break;
    }
  }
  // No database: no items.
  auto none = export_traces_text(tmp_ / "absent.sqlite", bot, since, until, labels, zone);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->items, 0u);
  EXPECT_EQ(none->body, "");
}

// The old export must survive a failed one, so the target may be replaced only once the history
// has been read.
TEST_F(HistoryCommands, FailedTextExportKeepsThePreviousFile) {
  auto path = logs() / "halvik-talk-2025-03-07-2025-03-07.txt";
  write_text(path, "earlier export");
  // 4096 bytes of "x" lack the SQLite file header, so the file exists but is rejected on reading.
  // This is a real error, unlike a database that does not exist.
  write_text(db_path(), std::string(4096, 'x'));
  EXPECT_EQ(error_of("history_export", {{"from", "2025-03-07"}, {"to", "2025-03-07"}}),
            "대화 기록을 열 수 없습니다: file is not a database");
  EXPECT_EQ(read_text(path), "earlier export");
  EXPECT_EQ(error_of("history_query"), "대화 기록을 열 수 없습니다: file is not a database");
}

TEST_F(HistoryCommands, VoiceExport) {
  write_text(data_ / "recordings" / "2025-03-07" / "a.wav", "RIFF");
  write_text(
      data_ / "recordings" / "2025-03-07" / "index.jsonl",
      R"({"at":1741300000.25,"ms":2340,"kind":"heard","name":"민수","who":"123","text":"안녕","file":"a.wav"})");
  // The range starts a day before the only recording; a day without a folder is no error.
  auto r = run("voice_export", {{"from", "2025-03-06"}, {"to", "2025-03-07"}});
  ASSERT_TRUE(r) << r.error();
  auto path = logs() / "halvik-voice-2025-03-06-2025-03-07.zip";
  EXPECT_EQ((*r)["path"], path.string());
  EXPECT_EQ((*r)["files"], 1);
  EXPECT_EQ((*r)["bytes"], std::filesystem::file_size(path));
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(za, nullptr);
  // The archive has more entries than the "files" answer of 1, which does not count everything
  // that is packed.
  EXPECT_EQ(zip_get_num_entries(za, 0), 3);
  zip_close(za);
}

// The entries carry rising "seq" numbers from 0, the folder message first, and the answers list
// them oldest first.
TEST_F(HistoryCommands, LogsQuery) {
  core::log_to(*logger_, core::LogLevel::info, "admin", "first line");
  core::log_to(*logger_, core::LogLevel::warn, "voice", "Warning: Voice Lost");
  core::log_to(*logger_, core::LogLevel::error, "chat", "send failed");
  core::log_to(*logger_, core::LogLevel::debug, "admin", "detail");
  auto texts = [&](Json args) {
    std::vector<std::string> out;
    auto r = run("logs_query", std::move(args));
    EXPECT_TRUE(r && r->is_array());
    for (const auto& e : *r) out.push_back(e["text"]);
    return out;
  };
  // The ring also holds "data folder chosen".
  std::vector<std::string> all = texts(Json::object());
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(texts({{"tab", "all"}}), all);
  EXPECT_EQ(texts({{"tab", ""}}), all);
  // Level names are matched in lower case; "ERROR" is not recognised and so filters nothing.
  EXPECT_EQ(texts({{"level", "ERROR"}}), all);
  // A level means that one and the more severe ones, so "warn" also returns the error.
  EXPECT_EQ(texts({{"level", "warn"}}),
            (std::vector<std::string>{"Warning: Voice Lost", "send failed"}));
  EXPECT_EQ(texts({{"tab", "discord"}}), std::vector<std::string>{"Warning: Voice Lost"});
  EXPECT_EQ(texts({{"find", "VOICE"}}), std::vector<std::string>{"Warning: Voice Lost"});
  EXPECT_EQ(texts({{"find", ""}}), all);
  EXPECT_EQ(texts({{"limit", 0}}), std::vector<std::string>{});
  // The limit keeps the newest entries. Zero is a valid limit that returns nothing, while -1 is
  // ignored and gives all five.
  EXPECT_EQ(texts({{"limit", 2}}), (std::vector<std::string>{"send failed", "detail"}));
  EXPECT_EQ(texts({{"limit", -1}}).size(), 5u);
  // "after" is exclusive: 3 leaves only the entry with number 4, the last one logged.
  auto after = run("logs_query", {{"after", 3}});
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(base::write_json((*after)[0]),
            R"({"at_ms":1741318496000,"level":"debug","seq":4,"tab":"app","text":"detail"})");
}

TEST_F(HistoryCommands, LogsSaveText) {
  core::set_secret_values(*logger_, {"hunter2-secret"});
  // Leading spaces and the final newline must be kept as they are; only the secret is replaced.
  auto r = run("logs_save_text", {{"text", "  line hunter2-secret\n"}});
  ASSERT_TRUE(r) << r.error();
  auto path = logs() / "halvik-log-view-20250307-123456.txt";
  EXPECT_EQ((*r)["path"], path.string());
  EXPECT_EQ(read_text(path), "  line [비밀값]\n");
  // Empty text is valid, unlike absent text. The clock has not moved, so the file name is the same
  // and the earlier content is replaced.
  ASSERT_TRUE(run("logs_save_text", {{"text", ""}}));
  EXPECT_EQ(read_text(path), "");
}

TEST_F(HistoryCommands, LogsExportAndErrorReport) {
  // Only an info line has been logged so far, which is no reason for a report.
  EXPECT_EQ(base::write_json(*run("logs_error_report")),
            R"({"report":null,"tooLongForDiscord":false})");
  core::log_to(*logger_, core::LogLevel::error, "app", "it broke");
  auto report = run("logs_error_report");
  ASSERT_TRUE((*report)["report"].is_string());
  EXPECT_NE((*report)["report"].get<std::string>().find("it broke"), std::string::npos);
  EXPECT_EQ((*report)["tooLongForDiscord"], false);
  // 2100 characters are over Discord's limit of 2000 for a message; the short error before it
  // stayed under.
  core::log_to(*logger_, core::LogLevel::error, "app", std::string(2100, 'x'));
  EXPECT_EQ((*run("logs_error_report"))["tooLongForDiscord"], true);

  auto exported = run("logs_export", {{"from", "2025-03-07"}, {"to", "2025-03-07"}});
  ASSERT_TRUE(exported) << exported.error();
  auto path = logs() / "halvik-logs-2025-03-07-2025-03-07.zip";
  EXPECT_EQ(base::write_json(*exported), R"({"droppedLines":0,"path":")" + path.string() + R"("})");
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A data folder without its logs folder: the export makes it; where it
// cannot be made, the answer says so in Korean with the reason.
TEST_F(HistoryCommands, LogsExportMakesTheLogsFolderOrSaysWhyNot) {
  std::filesystem::remove_all(logs());
  auto exported = run("logs_export", {{"from", "2025-03-07"}, {"to", "2025-03-07"}});
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_TRUE(std::filesystem::exists(logs() / "halvik-logs-2025-03-07-2025-03-07.zip"));

  std::filesystem::remove_all(logs());
  // A plain file in the folder's place makes creating the directory fail whatever rights the test
  // runs with.
  write_text(logs(), "a file where the folder belongs");
  const std::string error = error_of("logs_export", {{"from", "2025-03-07"}, {"to", "2025-03-07"}});
  // rfind with position 0 tests for a prefix only. The size check then makes sure that a reason
  // follows it.
  EXPECT_EQ(error.rfind("로그 폴더를 만들지 못했습니다: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("로그 폴더를 만들지 못했습니다: ").size());
}

}  // namespace
}  // namespace halvik::admin::test
