/*
 * Tests an activity log kept as one JSON object per line in files named by local date. It works
 * upwards: an entry to and from its line of text, a file name to its date, then a whole folder
 * that is written, read back newest first and pruned. The folder tests use a fake clock and a
 * temporary folder, and compare the bytes on disk or what read_activity returns. The clock must be
 * set before activity_dir, which already prunes by its date.
 */
#include "core/activity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"
#include "log_test_support.hpp"

namespace halvik::core {
namespace {

namespace fs = std::filesystem;
using testing::day;
using testing::names_in;
using testing::read_text;
using testing::TempFolder;
using testing::utc;
using testing::write_text;

// Seoul is nine hours ahead of UTC, so 12:05:09 UTC gives the +09:00 stamp and the file name
// 2025-03-04. A failed assertion here keeps the test body from running in the wrong zone.
struct ActivityFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(clock.set_zone("Asia/Seoul"));
    clock.set_wall(utc(2025, 3, 4, 12, 5, 9));  // 21:05:09 local
  }
  fs::path folder() const { return tmp / "activity"; }

  base::FakeClock clock;
  TempFolder tmp;
};

TEST(ActivityEntryLine, KeysInOrderAndOptionalsLeftOut) {
  ActivityLog::Entry e{
      "2025-03-04T21:05:09+09:00", "screen.view", "화면", std::nullopt, true, std::nullopt};
  EXPECT_EQ(activity_entry_line(e),
            R"({"at":"2025-03-04T21:05:09+09:00","kind":"screen.view","target":"화면","ok":true})");
  e.by = "민수";
  e.note = "error \"x\"";
  e.ok = false;
  // A set `by` goes between target and ok, and `note` comes last. Quotes are escaped, while Korean
  // text stays as plain UTF-8.
  EXPECT_EQ(activity_entry_line(e),
            R"({"at":"2025-03-04T21:05:09+09:00","kind":"screen.view","target":"화면",)"
            R"("by":"민수","ok":false,"note":"error \"x\""})");
  EXPECT_EQ(parse_activity_line(activity_entry_line(e)), e);
}

TEST(ParseActivityLine, SkipsWhatIsNotARecord) {
  const std::string base = R"("at":"t","kind":"k","target":"x","ok":true)";
  EXPECT_TRUE(parse_activity_line("{" + base + "}"));
  EXPECT_TRUE(parse_activity_line("{" + base + R"(,"by":null,"note":null,"extra":[1]})"));
  EXPECT_TRUE(parse_activity_line(" {" + base + "}\r"));
  for (const std::string& bad : {
           std::string(R"({"at":"t","kind":"k","target":"x"})"),          // no ok
           std::string(R"({"kind":"k","target":"x","ok":true})"),         // no at
           std::string(R"({"at":"t","kind":"k","target":"x","ok":1})"),   // ok not boolean
           std::string(R"({"at":1,"kind":"k","target":"x","ok":true})"),  // at not text
           "{" + base + R"(,"by":5})",                                    // by not text
           "{" + base + R"(,"note":false})",                              // note not text
           "{" + base + R"(,"kind":"again"})",                            // repeated name
           std::string(R"({"at":"t","kind":"k","tar)"),                   // torn
           std::string("[1]"),
           std::string(""),
           std::string(" \t\r"),
           std::string("{"),
           std::string("}"),
           std::string("{" + base + "} x"),
       }) {
    EXPECT_FALSE(parse_activity_line(bad)) << bad;
  }
}

TEST(ActivityFileDate, Names) {
  EXPECT_EQ(activity_file_date("2025-03-04.jsonl"), day(2025, 3, 4));
  // 2025-02-30 has the right shape but is no calendar day, so the date is checked as well as the
  // pattern. The match covers the whole name: a prefix, a suffix or a space is refused.
  for (const char* bad :
       {"notes.jsonl", "2025-03-04.jsonl.bak", "2025-03-04.json", "x2025-03-04.jsonl",
        "2025-02-30.jsonl", "2025-3-04.jsonl", "2025-03-04 .jsonl"}) {
    EXPECT_FALSE(activity_file_date(bad)) << bad;
  }
}

TEST_F(ActivityFixture, RecordsAppendToTodaysFile) {
  auto log = activity_dir(tmp.path(), clock);
  EXPECT_FALSE(fs::exists(folder()));  // made by the first record
  record_activity(*log, "screen.view", "화면 보기", std::nullopt, true, std::nullopt);
  record_activity(*log, "chat.send", "일반", "민수", false, "denied");
  EXPECT_EQ(
      read_text(folder() / "2025-03-04.jsonl"),
      R"({"at":"2025-03-04T21:05:09+09:00","kind":"screen.view","target":"화면 보기","ok":true})"
      "\n"
      R"({"at":"2025-03-04T21:05:09+09:00","kind":"chat.send","target":"일반","by":"민수","ok":false,"note":"denied"})"
      "\n");
}

TEST_F(ActivityFixture, ATornLastLineIsEndedBeforeTheNextRecord) {
  auto log = activity_dir(tmp.path(), clock);
  record_activity(*log, "first", "t", std::nullopt, true, std::nullopt);
  // A crash cut the next line short.
  {
    std::string text = read_text(folder() / "2025-03-04.jsonl");
    write_text(folder() / "2025-03-04.jsonl", text + R"({"at":"2025-03-04T21:05:09+09:00","ki)");
  }
  record_activity(*log, "second", "t", std::nullopt, true, std::nullopt);
  std::string text = read_text(folder() / "2025-03-04.jsonl");
  // The fragment ends in "ki, so this text is found only if a line feed went in before the new
  // record. Without it, the record would join the fragment and be lost with it on reading.
  EXPECT_NE(text.find("\"ki\n{\"at\""), std::string::npos) << text;
  auto entries = read_activity(*log, 10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "second");
  EXPECT_EQ(entries[1].kind, "first");
}

TEST_F(ActivityFixture, ReadsNewestFirstAcrossDays) {
  write_text(folder() / "2025-03-03.jsonl", R"({"at":"a","kind":"old-1","target":"t","ok":true})"
                                            "\n"
                                            R"({"at":"b","kind":"old-2","target":"t","ok":true})"
                                            "\r\n");
  // The newer file has a line that is no record and lacks a final line feed; its last line must
  // count all the same.
  write_text(folder() / "2025-03-04.jsonl", R"({"at":"c","kind":"new-1","target":"t","ok":true})"
                                            "\n"
                                            "not json\n"
                                            R"({"at":"d","kind":"new-2","target":"t","ok":true})");
  write_text(folder() / "notes.jsonl", R"({"at":"e","kind":"ignored","target":"t","ok":true})");
  write_text(folder() / "2025-03-05.jsonl.bak",
             R"({"at":"e","kind":"ignored","target":"t","ok":true})");
  // Dated like a day file but not valid UTF-8: it adds no entry and does not stop the read that
  // reaches it.
  write_text(folder() / "2025-03-02.jsonl", "\xFF\xFE");
  auto log = activity_dir(tmp.path(), clock);
  auto kinds = [&](size_t limit) {
    std::vector<std::string> k;
    for (const auto& e : read_activity(*log, limit)) k.push_back(e.kind);
    return k;
  };
  // The limit runs across files: two entries come from 4 March and the third is the last line of 3
  // March.
  EXPECT_EQ(kinds(3), (std::vector<std::string>{"new-2", "new-1", "old-2"}));
  EXPECT_EQ(kinds(100), (std::vector<std::string>{"new-2", "new-1", "old-2", "old-1"}));
  EXPECT_EQ(kinds(1), std::vector<std::string>{"new-2"});
  auto missing = activity_dir(tmp / "nowhere", clock);
  EXPECT_TRUE(read_activity(*missing, 10).empty());
}

TEST_F(ActivityFixture, PrunesMoreThanThirtyDaysBack) {
  for (const char* name : {"2025-02-28.jsonl", "2025-03-01.jsonl", "2025-01-01.jsonl.bak",
                           "notes.jsonl", "2024-12-31.jsonl"}) {
    write_text(folder() / name, "{}\n");
  }
  // This is noon on 31 March in Seoul. Thirty days back is 1 March, which is kept; 28 February is
  // 31 days back and goes. The old .bak file stays because its name is not that of a day file.
  clock.set_wall(utc(2025, 3, 31, 3));
  auto log = activity_dir(tmp.path(), clock);
  EXPECT_EQ(names_in(folder()),
            (std::vector<std::string>{"2025-01-01.jsonl.bak", "2025-03-01.jsonl", "notes.jsonl"}));
  auto files = activity_files(folder());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, day(2025, 3, 1));
}

TEST_F(ActivityFixture, MidnightStartsANewFileAndPrunesOnce) {
  clock.set_wall(utc(2025, 3, 31, 14, 59, 59));  // 23:59:59 local
  auto log = activity_dir(tmp.path(), clock);
  write_text(folder() / "2025-03-01.jsonl", "{}\n");  // 31 days before the next day
  record_activity(*log, "late", "t", std::nullopt, true, std::nullopt);
  EXPECT_TRUE(fs::exists(folder() / "2025-03-01.jsonl"));
  // Seoul passes into 1 April while UTC is at 15:00 on 31 March, so both the new file and the
  // pruning follow the local date.
  clock.advance(std::chrono::seconds(1));
  record_activity(*log, "early", "t", std::nullopt, true, std::nullopt);
  EXPECT_FALSE(fs::exists(folder() / "2025-03-01.jsonl"));
  EXPECT_NE(read_text(folder() / "2025-03-31.jsonl").find("\"late\""), std::string::npos);
  EXPECT_EQ(read_text(folder() / "2025-04-01.jsonl"),
            R"({"at":"2025-04-01T00:00:00+09:00","kind":"early","target":"t","ok":true})"
            "\n");
}

TEST_F(ActivityFixture, FailureIsOnlyLogged) {
  write_text(tmp / "activity", "a file in the folder's place");
  auto log = activity_dir(tmp.path(), clock);
  ::testing::internal::CaptureStderr();
  record_activity(*log, "chat.send", "t", std::nullopt, true, std::nullopt);
  std::string echoed = ::testing::internal::GetCapturedStderr();
  // Finding the text at position 0 is a prefix test; what follows the colon is left open.
  EXPECT_EQ(echoed.rfind("[conversation] WARN Warning: could not record activity chat.send: ", 0),
            0u)
      << echoed;
}

TEST_F(ActivityFixture, WritersOfManyThreadsNeverInterleave) {
  auto a = activity_dir(tmp.path(), clock);
  // A second log on the same folder: writers must be kept apart across objects, not just within
  // one.
  auto b = activity_dir(tmp.path(), clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop goes on changing it; the logs outlive the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        record_activity(t % 2 ? *a : *b, fmt::format("k{}-{}", t, i), std::string(300, 'x'),
                        std::nullopt, true, std::nullopt);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 100 records. Lines mixed into each other would not parse and would lower this
  // count.
  EXPECT_EQ(read_activity(*a, 1000).size(), 400u);
}

}  // namespace
}  // namespace halvik::core
