/*
 * Checks reading the conversation history: a HistoryDbWriter fills a temporary SQLite file, and
 * the tests read it back through query_history, read_history_stamp and open_history. Most tests
 * compare the item keys of a page, "h" plus the row id for a record and "t" plus the row id for a
 * trace, listed oldest first. Paging takes a cursor from one page's oldest item and puts it into
 * the filter of the next query. The stamp tests compare a short text that has to move when the
 * shown conversation changes. The last tests take the cursor parser, the SQL conditions and the
 * search text by themselves, without a database.
 */
#include "admin/history_view.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "admin/history_db.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::admin {
namespace {

using base::Json;
using testing::HistoryDbWriter;
using testing::TempDir;
using Record = HistoryDbWriter::Record;
using Trace = HistoryDbWriter::Trace;

// Keeps the page's own order, so comparing the result checks sorting as well as content.
std::vector<std::string> keys(const Json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["key"]);
  return out;
}

class HistoryView : public ::testing::Test {
 protected:
  // A failed read is recorded as a test failure with its message and gives a null Json, so the
  // helper can return a value where an ASSERT could not be used.
  Json query(const HistoryFilter& filter, std::optional<std::string> bot = std::nullopt) {
    auto page = query_history(path_, bot, filter);
    EXPECT_TRUE(page) << page.error();
    return page ? *page : Json();
  }
  static HistoryFilter limit(uint64_t n) {
    HistoryFilter f;
    f.limit = n;
    return f;
  }
  // Dereferences without a check, so the item must carry a time and key that parse.
  // InfiniteTimesPage calls parse_cursor itself in order to assert on the result.
  static TalkCursor cursor_of(const Json& item) { return *parse_cursor(item); }

  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it. Nothing exists at this path until a test
  // or a HistoryDbWriter creates it.
  std::filesystem::path path_ = tmp_ / "memory" / "history.sqlite";
};

TEST_F(HistoryView, MissingDatabase) {
  auto page = query_history(path_, std::nullopt, {});
  ASSERT_TRUE(page);
  // The whole text is compared, so an added or renamed field fails here too. A missing file is a
  // normal empty answer marked "missing", not an error.
  EXPECT_EQ(base::write_json(*page),
            R"({"channels":[],"items":[],"missing":true,"more":false,"people":[]})");
  EXPECT_EQ(*read_history_stamp(path_), "missing");
  std::filesystem::create_directories(path_);  // a folder is not a database file
  EXPECT_TRUE((*query_history(path_, std::nullopt, {}))["missing"]);
  EXPECT_EQ(*read_history_stamp(path_), "missing");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "memory" / "history.sqlite" / "x"));
}

TEST_F(HistoryView, NotADatabase) {
  std::filesystem::create_directories(path_.parent_path());
  // SQLite looks at the header only when it first reads the file, not when it opens it. Both calls
  // must still report the opening error, not the reading error that WrongColumnTypesAreReadErrors
  // expects.
  std::ofstream(path_) << std::string(4096, 'x');
  auto page = query_history(path_, std::nullopt, {});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "대화 기록을 열 수 없습니다: file is not a database");
  EXPECT_EQ(read_history_stamp(path_).error(),
            "대화 기록을 열 수 없습니다: file is not a database");
}

TEST_F(HistoryView, OpenNeverCreatesNorWrites) {
  { HistoryDbWriter db(path_); }
  auto conn = open_history(path_);
  ASSERT_TRUE(conn);
  char* message = nullptr;
  int rc =
      sqlite3_exec(conn->get(), "INSERT INTO history (ts) VALUES (1)", nullptr, nullptr, &message);
  // sqlite3_exec allocates the message, so sqlite3_free must release it; a null pointer is a
  // harmless no-op.
  sqlite3_free(message);
  EXPECT_NE(rc, SQLITE_OK);
  auto missing = open_history(tmp_ / "none.sqlite");
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix. The rest of the message is left open.
  EXPECT_EQ(missing.error().rfind("대화 기록을 열 수 없습니다: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "none.sqlite"));
}

TEST_F(HistoryView, RecordAndThoughtItems) {
  {
    HistoryDbWriter db(path_);
    // No channel is given here, so the "555" expected in the first item is the writer's default.
    db.add(Record{
        .ts = 100.5, .kind = "voice", .author_id = "1", .author_name = "민수", .text = "안녕"});
    // A "reply" is the spoken kind of answer: it must come out with via "voice", while the "chat"
    // record below keeps "chat".
    db.add(Record{.ts = 101,
                  .kind = "reply",
                  .channel = "555",
                  .author_id = "9",
                  .author_name = "할비크",
                  .to_id = "1",
                  .text = "반가워요"});
    db.add(Record{.ts = 102,
                  .kind = "chat",
                  .channel = "777",
                  .author_id = "9",
                  .author_name = "할비크",
                  .to_id = "2",
                  .text = "답장"});
    // The blanks after the steps array are deliberate: stored steps are parsed and written anew,
    // so the expected text has none. A missing channel becomes null.
    db.add(Trace{.ts = 103,
                 .via = "chat",
                 .channel = std::nullopt,
                 .user_id = "1",
                 .question = "q",
                 .answer = "a",
                 .ms = 950,
                 .steps = R"([{"kind":"plan"}]  )"});
    // Negative ms marks a trace still in progress: it must read as pending with ms 0, not -1.
    // Steps that are not JSON become an empty array instead of failing the page. User 3 wrote no
    // record, so the name is empty.
    db.add(Trace{.ts = 104, .user_id = "3", .ms = -1, .steps = "not json"});
  }
  Json page = query(HistoryFilter{});
  ASSERT_EQ(page["items"].size(), 5u);
  // Comparing the serialised text also pins the number format: 100.5 stays as it is, and the whole
  // second 101 in the next item is written 101.0.
  EXPECT_EQ(
      base::write_json(page["items"][0]),
      R"({"at":100.5,"channel":"555","key":"h1","text":"안녕","to":null,"type":"said","via":"voice","who":{"id":"1","name":"민수"}})");
  EXPECT_EQ(
      base::write_json(page["items"][1]),
      R"({"at":101.0,"channel":"555","key":"h2","text":"반가워요","to":{"id":"1","name":"민수"},"type":"answered","via":"voice","who":{"id":"9","name":"할비크"}})");
  // The addressee never spoke or wrote: no name.
  EXPECT_EQ(page["items"][2]["to"], (Json{{"id", "2"}, {"name", ""}}));
  EXPECT_EQ(page["items"][2]["type"], "answered");
  EXPECT_EQ(page["items"][2]["via"], "chat");
  EXPECT_EQ(
      base::write_json(page["items"][3]),
      R"({"answer":"a","at":103.0,"channel":null,"key":"t1","ms":950,"pending":false,"question":"q","steps":[{"kind":"plan"}],"type":"thought","via":"chat","who":{"id":"1","name":"민수"}})");
  EXPECT_EQ(page["items"][4]["ms"], 0);
  EXPECT_EQ(page["items"][4]["pending"], true);
  EXPECT_EQ(page["items"][4]["steps"], Json::array());
  EXPECT_EQ(page["items"][4]["who"]["name"], "");
  EXPECT_EQ(page["more"], false);
}

TEST_F(HistoryView, AssistantIsFoundWithAndWithoutItsId) {
  {
    HistoryDbWriter db(path_);
    db.add(
        Record{.ts = 1, .kind = "chat", .author_id = "1", .author_name = "민수", .text = "질문"});
    // This notice has no addressee. It counts as an answer only because the same author, 9,
    // addresses someone in the next record.
    db.add(Record{.ts = 2, .kind = "chat", .author_id = "9", .author_name = "봇", .text = "공지"});
    db.add(Record{.ts = 3,
                  .kind = "chat",
                  .author_id = "9",
                  .author_name = "봇",
                  .to_id = "1",
                  .text = "답"});
    db.add(Record{
        .ts = 4, .kind = "chat", .author_id = "8", .author_name = "다른 봇", .text = "광고"});
  }
  // Without the bot's ID its messages are still known by its answer elsewhere.
  Json page = query(HistoryFilter{});
  // Author 9 is recognised by the to_id of h3, which also turns h2 into an answer. Author 8
  // addresses nobody, so h4 stays "said" until the ID is passed in.
  EXPECT_EQ(page["items"][1]["type"], "answered");
  EXPECT_EQ(page["items"][3]["type"], "said");
  Json with_id = query(HistoryFilter{}, "8");
  EXPECT_EQ(with_id["items"][3]["type"], "answered");
  // People: never the assistant, sorted by name.
  // Byte order of the names: 다 (EB 8B) before 민 (EB AF).
  EXPECT_EQ(base::write_json(page["people"]),
            R"([{"id":"8","name":"다른 봇"},{"id":"1","name":"민수"}])");
  std::vector<std::string> names;
  for (const auto& p : with_id["people"]) names.push_back(p["name"]);
  // With "8" given as the ID, author 9 is still left out. The ID adds to the rule about addressees
  // and does not replace it.
  EXPECT_EQ(names, (std::vector<std::string>{"민수"}));

  // These queries pass no bot ID, so h4 falls on the "said" side. Together the two filters return
  // h1 to h4 with no key in both.
  HistoryFilter said;
  said.answered = false;
  said.thought = false;
  EXPECT_EQ(keys(query(said)), (std::vector<std::string>{"h1", "h4"}));
  HistoryFilter answered;
  answered.said = false;
  answered.thought = false;
  EXPECT_EQ(keys(query(answered)), (std::vector<std::string>{"h2", "h3"}));
}

TEST_F(HistoryView, PeopleAndChannels) {
  {
    HistoryDbWriter db(path_);
    db.add(Record{
        .ts = 1, .kind = "voice", .channel = "10", .author_id = "2", .author_name = "나중 이름"});
    // The same person under a second name. This row has both the later time and the higher id, and
    // its name is the one the list must show.
    db.add(
        Record{.ts = 5, .kind = "voice", .channel = "10", .author_id = "2", .author_name = "가람"});
    db.add(
        Record{.ts = 3, .kind = "chat", .channel = "20", .author_id = "3", .author_name = "다온"});
    // An empty author is not a person and must stay out of the people list, yet the record's
    // channel 30 is still listed.
    db.add(Record{.ts = 4, .kind = "voice", .channel = "30", .author_id = "", .author_name = ""});
  }
  HistoryFilter none;
  // With all three kinds switched off there are no items and nothing more to page, but people and
  // channels are still filled: the lists do not depend on which items are asked for.
  none.said = none.answered = none.thought = false;
  Json page = query(none);
  EXPECT_EQ(page["items"], Json::array());
  EXPECT_EQ(page["more"], false);
  EXPECT_EQ(base::write_json(page["people"]),
            R"([{"id":"2","name":"가람"},{"id":"3","name":"다온"}])");
  // The expected order 10, 30, 20 is neither the order of the ids nor the order in which the rows
  // were added.
  EXPECT_EQ(base::write_json(page["channels"]),
            R"([{"id":"10","via":"voice"},{"id":"30","via":"voice"},{"id":"20","via":"chat"}])");
}

TEST_F(HistoryView, LimitsAndMore) {
  {
    HistoryDbWriter db(path_);
    // One transaction for the 2015 rows spares a commit for each insert.
    db.begin();
    for (int i = 0; i < 2005; ++i) db.add(Record{.ts = static_cast<double>(i)});
    for (int i = 0; i < 10; ++i) db.add(Trace{.ts = 3000.0 + i});
    db.commit();
  }
  // A limit of 0 is raised to 1, so the page holds just the newest item, t10. The 5000 below is
  // cut to 2000.
  Json one = query(limit(0));
  EXPECT_EQ(keys(one), (std::vector<std::string>{"t10"}));
  EXPECT_EQ(one["more"], true);
  EXPECT_EQ(query(limit(5000))["items"].size(), 2000u);
  Json page = query(limit(200));
  ASSERT_EQ(page["items"].size(), 200u);
  EXPECT_EQ(page["more"], true);
  // The newest 200 items are the 10 traces and 190 records. Records have ids 1 to 2005, so the
  // oldest on the page is 2005 - 190 + 1 = 1816.
  EXPECT_EQ(page["items"][0]["key"], "h1816");
  EXPECT_EQ(page["items"][199]["key"], "t10");
  HistoryFilter all = limit(2000);
  // The lower bound is inclusive: records with times 1000 to 2004 make 1005, and the 10 traces
  // bring it to 1015. That is under the limit of 2000, so "more" must be false.
  all.since = 1000;
  Json rest = query(all);
  EXPECT_EQ(rest["items"].size(), 1015u);
  EXPECT_EQ(rest["more"], false);
}

TEST_F(HistoryView, EqualTimesPutRecordsFirstAndCursorsAgree) {
  {
    HistoryDbWriter db(path_);
    db.add(Record{.ts = 50});
    db.add(Trace{.ts = 50});
  }
  Json page = query(HistoryFilter{});
  ASSERT_EQ(keys(page), (std::vector<std::string>{"h1", "t1"}));
  // "before" excludes the item it names. At the shared time 50 the record sorts ahead of the
  // trace, so h1 lies before t1 and nothing lies before h1.
  HistoryFilter before_trace;
  before_trace.before = cursor_of(page["items"][1]);
  EXPECT_EQ(keys(query(before_trace)), (std::vector<std::string>{"h1"}));
  HistoryFilter before_record;
  before_record.before = cursor_of(page["items"][0]);
  EXPECT_EQ(keys(query(before_record)), std::vector<std::string>{});
  // "from" includes the item it names, so it is the exact complement of "before": from h1 gives
  // both items, from t1 only the trace.
  HistoryFilter from_record;
  from_record.from = cursor_of(page["items"][0]);
  EXPECT_EQ(keys(query(from_record)), (std::vector<std::string>{"h1", "t1"}));
  HistoryFilter from_trace;
  from_trace.from = cursor_of(page["items"][1]);
  EXPECT_EQ(keys(query(from_trace)), (std::vector<std::string>{"t1"}));
}

// Pages read backwards with the cursor of each page's oldest item cover
// every item exactly once, in order, with many items sharing a time.
TEST_F(HistoryView, PagingNeverDropsOrRepeats) {
  // A fixed seed, so that a failure can be repeated.
  std::mt19937 rng(7);
  {
    HistoryDbWriter db(path_);
    db.begin();
    for (int i = 0; i < 300; ++i) {
      // At most 80 distinct times, 40 whole seconds with or without a quarter, for 300 rows. Ties
      // are certain, and page borders can fall inside a group of equal times.
      double ts = static_cast<double>(rng() % 40) + (rng() % 2 ? 0.25 : 0.0);
      if (rng() % 2) {
        db.add(Record{.ts = ts});
      } else {
        db.add(Trace{.ts = ts});
      }
    }
    db.commit();
  }
  std::vector<std::string> whole = keys(query(limit(2000)));
  ASSERT_EQ(whole.size(), 300u);
  // Sizes 1 and 50 divide 300 exactly, so the last page is full and has nothing behind it. Sizes 7
  // and 16 end on short pages of 6 and 12 items.
  for (uint64_t w : {1u, 7u, 16u, 50u}) {
    std::vector<std::string> seen;
    HistoryFilter f = limit(w);
    while (true) {
      Json page = query(f);
      auto k = keys(page);
      // Pages are fetched newest first but each is sorted oldest first, so a later page goes in
      // front.
      seen.insert(seen.begin(), k.begin(), k.end());
      // The empty check must come before items[0] is read for the next cursor.
      if (k.empty() || page["more"] != true) break;
      f.before = cursor_of(page["items"][0]);
    }
    EXPECT_EQ(seen, whole) << "page size " << w;
    // Forward from any item: exactly that item and everything after it.
    for (size_t i : {size_t{0}, size_t{149}, size_t{299}}) {
      HistoryFilter from = limit(2000);
      Json all = query(limit(2000));
      from.from = cursor_of(all["items"][i]);
      // Positions 0, 149 and 299 leave tails of 300, 151 and 1 keys: the whole list, a middle cut
      // and the newest item alone.
      std::vector<std::string> tail(whole.begin() + static_cast<long>(i), whole.end());
      EXPECT_EQ(keys(query(from)), tail);
    }
  }
}

TEST_F(HistoryView, Filters) {
  {
    HistoryDbWriter db(path_);
    // The texts hold the characters that LIKE treats specially: a percent sign here, an underscore
    // in h2 and a backslash in h4. h3 differs from h2 only where the underscore would act as a
    // wildcard.
    db.add(Record{.ts = 1,
                  .kind = "voice",
                  .channel = "10",
                  .author_id = "1",
                  .text = "50% 할인",
                  .norm = "50% 할인"});
    db.add(Record{
        .ts = 2, .kind = "chat", .channel = "20", .author_id = "2", .text = "a_b", .norm = "a_b"});
    db.add(Record{
        .ts = 3, .kind = "chat", .channel = "20", .author_id = "2", .text = "axb", .norm = "axb"});
    db.add(Record{.ts = 4,
                  .kind = "reply",
                  .channel = "10",
                  .author_id = "9",
                  .to_id = "2",
                  .text = "c:\\path",
                  .norm = "c:\\path"});
    // The text is full-width while norm holds the folded form, so a search for plain "abc" can
    // find this record only through norm.
    db.add(Record{.ts = 5,
                  .kind = "voice",
                  .channel = "10",
                  .author_id = "1",
                  .text = "ＡＢＣ",
                  .norm = "abc"});
    db.add(Trace{.ts = 6, .via = "task", .user_id = "1", .question = "50% 질문"});
    db.add(Trace{.ts = 7, .via = "chat", .user_id = "2", .answer = "ABC 답"});
  }
  // One row of the table: set changes a default filter, and want is the expected keys in page
  // order.
  struct Case {
    std::function<void(HistoryFilter&)> set;
    std::vector<std::string> want;
  };
  // A person matches as author or as addressee: "2" finds h4, which author 9 sent to 2. Search
  // text is trimmed and taken literally, so " a_b " finds h2 but not h3, and blanks alone mean no
  // search. The full-width search finds h5 but not t2, whose answer holds plain "ABC": folding
  // reaches records, not traces. Plain "abc" finds both, since trace text is matched without
  // regard to ASCII case.
  const Case cases[] = {
      {[](auto& f) { f.via = "chat"; }, {"h2", "h3", "t2"}},
      {[](auto& f) { f.via = "voice"; }, {"h1", "h4", "h5"}},
      {[](auto& f) { f.via = "task"; }, {"t1"}},
      {[](auto& f) { f.person = "2"; }, {"h2", "h3", "h4", "t2"}},
      {[](auto& f) { f.channel = "20"; }, {"h2", "h3"}},
      {[](auto& f) { f.find = "%"; }, {"h1", "t1"}},
      {[](auto& f) { f.find = " a_b "; }, {"h2"}},
      {[](auto& f) { f.find = "\\"; }, {"h4"}},
      {[](auto& f) { f.find = "ＡＢＣ"; }, {"h5"}},
      {[](auto& f) { f.find = "abc"; }, {"h5", "t2"}},
      {[](auto& f) { f.find = "   "; }, {"h1", "h2", "h3", "h4", "h5", "t1", "t2"}},
      {[](auto& f) {
         // The range is half open: h2 at time 2 is in, t1 at time 6 is out.
         f.since = 2;
         f.until = 6;
       },
       {"h2", "h3", "h4", "h5"}},
      {[](auto& f) { f.said = false; }, {"h4", "t1", "t2"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    HistoryFilter f;
    // Each case starts from a fresh default filter, so settings do not carry over from one to the
    // next.
    cases[i].set(f);
    EXPECT_EQ(keys(query(f)), cases[i].want) << "case " << i;
  }
}

TEST_F(HistoryView, NoTracesTable) {
  {
    HistoryDbWriter db(path_, /*with_traces=*/false);
    db.add(Record{.ts = 1});
  }
  EXPECT_EQ(keys(query(HistoryFilter{})), (std::vector<std::string>{"h1"}));
  // Without the table the trace half of the stamp reads as it does for an empty table, so callers
  // need no special case.
  EXPECT_EQ(*read_history_stamp(path_), "Some(1)/(None, 0, None)");
  auto db = open_history(path_);
  EXPECT_FALSE(has_traces_table(*db));
}

TEST_F(HistoryView, InfiniteTimes) {
  {
    HistoryDbWriter db(path_);
    db.add(Record{.ts = std::numeric_limits<double>::infinity()});
    db.add(Record{.ts = 5});
    db.add(Record{.ts = -std::numeric_limits<double>::infinity()});
  }
  Json page = query(HistoryFilter{});
  EXPECT_EQ(keys(page), (std::vector<std::string>{"h3", "h2", "h1"}));
  // JSON has no infinity, so both ends are written as null. The order still comes from the stored
  // times: minus infinity, 5, plus infinity.
  EXPECT_TRUE(page["items"][0]["at"].is_null());
  EXPECT_TRUE(page["items"][2]["at"].is_null());
}

// An item whose time is infinite carries "at": null, and its cursor pages
// by the row's own time: every item comes once, in order, both ways.
TEST_F(HistoryView, InfiniteTimesPage) {
  const double inf = std::numeric_limits<double>::infinity();
  {
    HistoryDbWriter db(path_);
    db.add(Record{.ts = inf});   // h1
    db.add(Record{.ts = 5});     // h2
    db.add(Record{.ts = -inf});  // h3
    db.add(Record{.ts = inf});   // h4
    db.add(Trace{.ts = inf});    // t1
    db.add(Trace{.ts = -inf});   // t2
    db.add(Trace{.ts = 5});      // t3
  }
  // Sorted by time, then records ahead of traces, then by id: h3 and t2 at minus infinity, h2 and
  // t3 at 5, and h1, h4 and t1 at plus infinity.
  const std::vector<std::string> order{"h3", "t2", "h2", "t3", "h1", "h4", "t1"};
  for (uint64_t w : {1, 2, 3}) {
    std::vector<std::string> seen;
    HistoryFilter f = limit(w);
    // Seven items need 7, 4 or 3 pages for limits 1, 2 and 3. The bound of 10 ends the loop if a
    // cursor fails to move back.
    for (int pages = 0; pages < 10; ++pages) {
      Json page = query(f);
      auto k = keys(page);
      seen.insert(seen.begin(), k.begin(), k.end());
      if (!page["more"].get<bool>()) break;
      ASSERT_FALSE(k.empty());
      f.before = parse_cursor(page["items"][0]);
      ASSERT_TRUE(f.before) << page["items"][0].dump();
    }
    EXPECT_EQ(seen, order) << "limit " << w;
  }
  // From an infinite item: that item and what is newer.
  HistoryFilter from;
  // Null alone does not tell which infinity is meant; the key does, through its row. h1 lies at
  // plus infinity, while t2 below lies at minus infinity with the same null.
  from.from = parse_cursor(Json{{"at", nullptr}, {"key", "h1"}});
  ASSERT_TRUE(from.from);
  EXPECT_EQ(keys(query(from)), (std::vector<std::string>{"h1", "h4", "t1"}));
  // h3 shares the time of t2 but is a record, so it sorts ahead and is left out.
  from.from = parse_cursor(Json{{"at", nullptr}, {"key", "t2"}});
  EXPECT_EQ(keys(query(from)), (std::vector<std::string>{"t2", "h2", "t3", "h1", "h4", "t1"}));
  // Before the oldest: nothing more.
  HistoryFilter oldest;
  oldest.before = parse_cursor(Json{{"at", nullptr}, {"key", "h3"}});
  Json none = query(oldest);
  EXPECT_TRUE(keys(none).empty());
  EXPECT_FALSE(none["more"].get<bool>());
  // A null time whose row is gone pages nowhere, rather than back to the top.
  oldest.before = parse_cursor(Json{{"at", nullptr}, {"key", "h99"}});
  none = query(oldest);
  EXPECT_TRUE(keys(none).empty());
  EXPECT_FALSE(none["more"].get<bool>());
  // Only the items are empty. The people list still holds the one default author that the four
  // records share.
  EXPECT_EQ(none["people"].size(), 1u);
}

TEST_F(HistoryView, WrongColumnTypesAreReadErrors) {
  {
    HistoryDbWriter db(path_);
    // channel_id is NULL here, where a record must have text; a trace may leave its channel out.
    // The row must fail the whole read with the reading error instead of being skipped.
    db.exec(
        "INSERT INTO history (ts, kind, channel_id, author_id, author_name, text, norm) "
        "VALUES (1, 'voice', NULL, '1', 'a', 't', 't')");
  }
  auto page = query_history(path_, std::nullopt, HistoryFilter{});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().rfind("대화 기록을 읽지 못했습니다: ", 0), 0u) << page.error();
}

// Whether a record is the assistant's is decided the same way whether the
// filter asks for one side only (the test runs in SQL) or for both.
TEST_F(HistoryView, AssistantTestAgreesWithTheSideFilters) {
  {
    HistoryDbWriter db(path_);
    std::mt19937 rng(3);
    const char* kinds[] = {"voice", "chat", "reply"};
    for (int i = 0; i < 300; ++i) {
      Record r{.ts = static_cast<double>(i)};
      r.kind = kinds[rng() % 3];
      // About one record in seven has an empty author; the others are spread over the ids 0 to 5.
      r.author_id = rng() % 7 ? std::to_string(rng() % 6) : std::string();
      // Only chat and reply records get an addressee, about one in four. These are the rows from
      // which the assistant's ids are learned when no bot ID is given.
      if (r.kind != "voice" && rng() % 4 == 0) r.to_id = std::to_string(rng() % 6);
      db.add(r);
    }
  }
  for (std::optional<std::string> bot :
       {std::optional<std::string>(), std::optional<std::string>("4")}) {
    // The limit is above the 300 rows, so each query gives its whole result in one page.
    HistoryFilter both = limit(2000);
    both.thought = false;
    HistoryFilter said = both, answered = both;
    said.answered = false;
    answered.said = false;
    std::map<std::string, std::string> types;
    const Json said_page = query(said, bot), answered_page = query(answered, bot);
    for (const auto& item : said_page["items"]) types[item["key"]] = item["type"];
    for (const auto& item : answered_page["items"]) {
      // A key found on both sides would mean that the two filters overlap.
      EXPECT_FALSE(types.contains(item["key"]));
      types[item["key"]] = item["type"];
    }
    Json all = query(both, bot);
    ASSERT_EQ(all["items"].size(), 300u);
    size_t answers = 0;
    for (const auto& item : all["items"]) {
      // A key that neither side returned gives an empty string here and fails, so this also proves
      // that the two sides together cover all 300 records.
      EXPECT_EQ(types[item["key"]], item["type"]) << item.dump();
      answers += item["type"] == "answered";
    }
    // Guards the test itself: with hardly any answers in the data, the agreement would prove
    // little.
    EXPECT_GT(answers, 50u);
  }
}

TEST_F(HistoryView, Stamp) {
  {
    HistoryDbWriter db(path_);
    // The parts are the highest record id, then the highest trace id, the number of pending traces
    // and the total length of their steps. Empty tables give None for the ids and the length, but
    // 0 for the count.
    EXPECT_EQ(*read_history_stamp(path_), "None/(None, 0, None)");
    // The second argument sets the row id, so the stamp can be seen to use ids and not row counts.
    db.add(Record{.ts = 1}, 41);
    db.add(Trace{.ts = 2, .ms = -1, .steps = "[1,2]"}, 9);
  }
  std::string pending = *read_history_stamp(path_);
  // One pending trace whose steps "[1,2]" are 5 characters long.
  EXPECT_EQ(pending, "Some(41)/(Some(9), 1, Some(5))");
  {
    HistoryDbWriter db(path_);
    // Neither the ids nor the pending count change here. Only the length does, from 5 to 7, and
    // that is enough to move the stamp.
    db.exec("UPDATE traces SET steps = '[1,2,3]' WHERE id = 9");
  }
  std::string grown = *read_history_stamp(path_);
  EXPECT_NE(grown, pending);
  {
    HistoryDbWriter db(path_);
    db.exec("UPDATE traces SET ms = 950 WHERE id = 9");
  }
  // Once finished, the trace leaves both the count and the length. A sum over no rows is NULL,
  // hence None.
  EXPECT_EQ(*read_history_stamp(path_), "Some(41)/(Some(9), 0, None)");
}

// The stamp as the whole-table aggregates give it.
std::string full_stamp(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT (SELECT MAX(id) FROM history), MAX(id), (SELECT COUNT(*) "
                               "FROM traces WHERE ms < 0), (SELECT SUM(LENGTH(steps)) FROM "
                               "traces WHERE ms < 0) FROM traces",
                               -1, &s, nullptr),
            SQLITE_OK);
  // An aggregate query without GROUP BY gives exactly one row, even when the table is empty.
  EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
  auto some = [&](int col) {
    return sqlite3_column_type(s, col) == SQLITE_NULL
               ? std::string("None")
               : "Some(" + std::to_string(sqlite3_column_int64(s, col)) + ")";
  };
  // The count is never NULL, so it is written without the Some wrapper.
  std::string out = some(0) + "/(" + some(1) + ", " + std::to_string(sqlite3_column_int64(s, 2)) +
                    ", " + some(3) + ")";
  // The statement must be finalized first: sqlite3_close refuses to close a connection that still
  // has one.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// Every change the conversation screen must see moves the stamp, and the
// stamp is the one the whole-table aggregates give after each of them, also
// when the writer keeps its connection open in WAL mode.
TEST_F(HistoryView, StampFollowsEveryChange) {
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "WAL" : "rollback journal");
    // Each journal mode gets a folder of its own, so the second pass starts from an empty
    // database.
    TempDir tmp;
    auto path = tmp / "memory" / "history.sqlite";
    HistoryDbWriter db(path);
    if (wal) db.exec("PRAGMA journal_mode=WAL");
    for (int i = 0; i < 50; ++i) {
      db.add(Record{.ts = 1.0 + i});
      // Only the trace with id 4 is pending, so the first stamp is Some(50)/(Some(50), 1,
      // Some(3)).
      db.add(Trace{.ts = 1.5 + i, .ms = i == 3 ? -1 : 100, .steps = "[1]"});
    }
    // moves tells whether the stamp must differ from the one after the previous change, not from
    // the first one.
    struct Change {
      const char* what;
      std::string sql;
      bool moves;
    };
    // The order matters, since later rows name ids made by earlier ones: the finished trace gets
    // 51, the pending one 52 and the next pending one 53. Deleting record 7 leaves the highest id
    // at 51, so the stamp stays; deleting 51 brings it down to 50. When trace 52 is replaced by a
    // pending one with the same id, the highest id stays 52, but the count goes from 0 to 1 and
    // the length from None to 5.
    const Change changes[] = {
        {"nothing", "SELECT 1", false},
        {"a new record",
         "INSERT INTO history (ts, kind, channel_id, author_id, author_name, "
         "text, norm) VALUES (60, 'voice', '1', '2', 'n', 't', 't')",
         true},
        {"a new finished trace",
         "INSERT INTO traces (ts, via, user_id, question, answer, ms, "
         "steps) VALUES (61, 'voice', '2', 'q', 'a', 5, '[]')",
         true},
        {"a new pending trace",
         "INSERT INTO traces (ts, via, user_id, question, answer, ms, "
         "steps) VALUES (62, 'voice', '2', 'q', '', -1, '[]')",
         true},
        {"its steps grow", "UPDATE traces SET steps = '[1,2,3]' WHERE id = 52", true},
        {"it completes", "UPDATE traces SET ms = 950 WHERE id = 52", true},
        {"an old pending trace completes", "UPDATE traces SET ms = 10 WHERE id = 4", true},
        {"an old record is deleted", "DELETE FROM history WHERE id = 7", false},
        {"the newest record is deleted", "DELETE FROM history WHERE id = 51", true},
        {"another pending trace",
         "INSERT INTO traces (ts, via, user_id, question, answer, ms, steps) VALUES (63, "
         "'voice', '2', 'q', '', -1, '[7]')",
         true},
        {"a pending trace is deleted", "DELETE FROM traces WHERE id = 53", true},
        {"the newest trace deleted and its id given again to a pending one",
         "DELETE FROM traces WHERE id = 52; INSERT INTO traces (ts, via, user_id, question, "
         "answer, ms, steps) VALUES (64, 'voice', '2', 'q', '', -1, '[1,2]')",
         true},
        {"a record added back in",
         "INSERT INTO history (ts, kind, channel_id, author_id, "
         "author_name, text, norm) VALUES (65, 'voice', '1', '2', "
         "'n', 't', 't')",
         true},
    };
    auto last = read_history_stamp(path);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(*last, full_stamp(path));
    for (const auto& change : changes) {
      SCOPED_TRACE(change.what);
      db.exec(change.sql);
      auto stamp = read_history_stamp(path);
      ASSERT_TRUE(stamp) << stamp.error();
      EXPECT_EQ(*stamp, full_stamp(path));
      EXPECT_EQ(*stamp != *last, change.moves) << *last << " -> " << *stamp;
      last = stamp;
    }
  }
}

// The people, channels and names follow every commit: rows changed in place,
// removed, or written through a write-ahead log.
TEST_F(HistoryView, ListsFollowEveryChange) {
  // Runs the full query on each call, so every comparison sees what was committed just before it.
  auto people = [&] {
    std::vector<std::string> names;
    Json page = query(HistoryFilter{});
    for (const auto& p : page["people"]) names.push_back(p["name"]);
    return names;
  };
  for (bool wal : {false, true}) {
    // The writer of the first pass is already destroyed here. A new file makes the ids start at 1
    // again, which the updates below rely on.
    std::filesystem::remove(path_);
    HistoryDbWriter db(path_);
    if (wal) db.exec("PRAGMA journal_mode=WAL");
    db.add(Record{.ts = 1, .author_id = "1", .author_name = "가람"});
    db.add(Record{.ts = 2, .author_id = "2", .author_name = "나래"});
    EXPECT_EQ(people(), (std::vector<std::string>{"가람", "나래"}));
    // An update in place leaves the row count and the highest id alone, so a list remembered by
    // those would go stale here. The new name also changes the sorted order.
    db.exec("UPDATE history SET author_name = '다솜' WHERE id = 1");
    EXPECT_EQ(people(), (std::vector<std::string>{"나래", "다솜"})) << "wal " << wal;
    // Two commits without a read between them: the first name must never show up.
    db.exec("UPDATE history SET author_name = '라온' WHERE id = 1");
    db.exec("UPDATE history SET author_name = '마루' WHERE id = 1");
    EXPECT_EQ(people(), (std::vector<std::string>{"나래", "마루"})) << "wal " << wal;
    db.exec("DELETE FROM history WHERE id = 2");
    EXPECT_EQ(people(), (std::vector<std::string>{"마루"})) << "wal " << wal;
    Json page = query(HistoryFilter{});
    EXPECT_EQ(page["channels"].size(), 1u);
    EXPECT_EQ(page["items"][0]["who"]["name"], "마루");
  }
}

TEST(HistoryCursor, Parse) {
  struct Case {
    const char* json;
    bool ok;
    double at;
    CursorSource source;
    int64_t id;
  };
  // One sign before the digits is accepted, so "t-7" gives -7, but "h+-5" is not. Trailing blanks,
  // a key without digits and a number beyond the 64-bit range are refused. The time must be
  // present and must not be a string.
  const Case cases[] = {
      {R"({"at":1.5,"key":"h12"})", true, 1.5, CursorSource::kRecord, 12},
      {R"({"at":2,"key":"t+7"})", true, 2, CursorSource::kTrace, 7},
      {R"({"at":2,"key":"t-7"})", true, 2, CursorSource::kTrace, -7},
      {R"({"at":2,"key":"h"})", false, 0, {}, 0},
      {R"({"at":2,"key":"x5"})", false, 0, {}, 0},
      {R"({"at":"2","key":"h5"})", false, 0, {}, 0},
      {R"({"at":2,"key":"h5 "})", false, 0, {}, 0},
      {R"({"at":2,"key":"h+-5"})", false, 0, {}, 0},
      {R"({"at":2,"key":"h99999999999999999999"})", false, 0, {}, 0},
      {R"({"key":"h5"})", false, 0, {}, 0},
      {R"("h5")", false, 0, {}, 0},
  };
  for (const auto& c : cases) {
    auto cursor = parse_cursor(*base::parse_json(c.json));
    ASSERT_EQ(cursor.has_value(), c.ok) << c.json;
    // For refused input the remaining columns are only placeholders and are not compared.
    if (!cursor) continue;
    EXPECT_EQ(cursor->at, c.at);
    EXPECT_EQ(cursor->source, c.source);
    EXPECT_EQ(cursor->id, c.id);
  }
}

TEST(HistoryCursor, Conditions) {
  TalkCursor record{5, CursorSource::kRecord, 3};
  TalkCursor trace{5, CursorSource::kTrace, 4};
  // Within the cursor's own table, ties are broken by id, which takes three parameters: the time
  // twice, then the id.
  EXPECT_EQ(cursor_condition(record, HistoryTable::kHistory, "h.").sql,
            "(h.ts < ? OR (h.ts = ? AND h.id < ?))");
  EXPECT_EQ(cursor_condition(record, HistoryTable::kHistory, "h.").params.size(), 3u);
  // Traces sort after records of the same time, so none at time 5 lies before a record at 5. The
  // reverse case below needs <=, because records at 5 do lie before a trace at 5.
  EXPECT_EQ(cursor_condition(record, HistoryTable::kTraces, "").sql, "ts < ?");
  EXPECT_EQ(cursor_condition(trace, HistoryTable::kHistory, "h.").sql, "h.ts <= ?");
  EXPECT_EQ(cursor_condition(trace, HistoryTable::kTraces, "").sql,
            "(ts < ? OR (ts = ? AND id < ?))");
  HistoryFilter f;
  f.before = record;
  f.from = trace;
  std::string sql;
  std::vector<SqlParam> params;
  add_cursor_conditions(f, HistoryTable::kHistory, "h.", sql, params);
  // "from" is written as the negation of "before". NOT binds more loosely than <= in SQLite, so it
  // covers the whole comparison. Each condition starts with AND, so the text is meant to follow an
  // existing WHERE clause.
  EXPECT_EQ(sql, " AND (h.ts < ? OR (h.ts = ? AND h.id < ?)) AND NOT h.ts <= ?");
  EXPECT_EQ(params.size(), 4u);
}

TEST(HistoryFind, NormalizeAndPattern) {
  // Compatibility folding turns full-width letters into ASCII and the single character Ⅻ into
  // three letters; lower-casing follows.
  EXPECT_EQ(normalize_find_text("ＡＢＣ Ⅻ"), "abc xii");
  // Backslash, percent and underscore each get a backslash in front, and the outer percent signs
  // allow a match anywhere. SQLite has no default escape character, so the pattern needs an ESCAPE
  // clause.
  EXPECT_EQ(like_pattern("a\\b%c_d"), "%a\\\\b\\%c\\_d%");
}

}  // namespace
}  // namespace halvik::admin
