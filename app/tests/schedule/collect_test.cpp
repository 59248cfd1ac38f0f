/*
 * Pins how collection targets are written to collect.json and how gathered results are read back.
 * A temporary data folder holds the files a test lays out, and the functions under test find
 * targets by folder, pick result files by name and parse them line by line. Reading gathers up to
 * the limit from a target, newest file first, then sorts the merged items by "at" and cuts them to
 * the limit. Several expected lists depend on that order of gathering, sorting and cutting.
 */
#include "schedule/collect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.hpp"
#include "schedule_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::schedule {
namespace {

using testing::read_text;
using testing::write_text;
using Names = std::vector<std::string>;

core::CollectTarget target(std::string name, std::string kind, std::string value, uint32_t every,
                           bool enabled, std::string notify = "off") {
  core::CollectTarget t;
  t.name = std::move(name);
  t.kind = std::move(kind);
  t.value = std::move(value);
  t.every_minutes = every;
  t.enabled = enabled;
  t.notify = std::move(notify);
  return t;
}

// The disabled target sits between two enabled ones, so a correct result shows both that it is
// dropped and that its neighbours keep their order. The notify values differ as well, yet none of
// them may appear in collect.json.
core::Settings collect_settings() {
  core::Settings s;
  s.collect.keep_days = 14;
  s.collect.targets = {
      target("뉴스", "rss", "https://example.com/feed.xml", 30, true, "now"),
      target("off-one", "site", "https://example.org/", 15, false),
      target("weather_kr", "search", "서울 날씨", 10080, true, "daily"),
  };
  return s;
}

class CollectTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return dir_.path(); }
  // Writes <data>/collect/<target>/<file>.
  void result(const std::string& target, const std::string& file, std::string_view text) {
    write_text(data() / "collect" / target / file, text);
  }
  // The "at" members of items.
  static Names ats(const std::vector<base::Json>& items) {
    Names out;
    // A missing member turns into "?" or "-" instead of failing here, so a wrong item still shows
    // up readably in the comparison.
    for (const base::Json& i : items) {
      out.push_back(i.value("target", std::string("?")) + " " + i.value("at", std::string("-")));
    }
    return out;
  }
  halvik::testing::TempDir dir_;
};

TEST_F(CollectTest, CollectJsonHoldsTheEnabledTargetsInTheSettingsOrder) {
  Result<std::filesystem::path> path = write_collect_config(data(), collect_settings());
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, data() / "config" / "collect.json");
  // The text is compared byte for byte: members in alphabetical order, two-space indent, Korean
  // text unescaped and a final newline. The enabled and notify settings have no member here.
  EXPECT_EQ(read_text(*path),
            "{\n"
            "  \"dir\": \"" +
                (data() / "collect").string() +
                "\",\n"
                "  \"keepDays\": 14,\n"
                "  \"targets\": [\n"
                "    {\n"
                "      \"everyMinutes\": 30,\n"
                "      \"kind\": \"rss\",\n"
                "      \"name\": \"뉴스\",\n"
                "      \"value\": \"https://example.com/feed.xml\"\n"
                "    },\n"
                "    {\n"
                "      \"everyMinutes\": 10080,\n"
                "      \"kind\": \"search\",\n"
                "      \"name\": \"weather_kr\",\n"
                "      \"value\": \"서울 날씨\"\n"
                "    }\n"
                "  ]\n"
                "}\n");
}

TEST_F(CollectTest, CollectJsonWithTheFeatureOffListsNoTarget) {
  core::Settings s = collect_settings();
  // Switching the feature off empties the list even though two targets are still enabled; dir and
  // keepDays are written as before.
  s.features.collect = false;
  EXPECT_EQ(collect_config_text(data(), s), "{\n  \"dir\": \"" + (data() / "collect").string() +
                                                "\",\n  \"keepDays\": 14,\n  \"targets\": []\n}\n");
  // Default settings have no targets and keep results for 30 days, so the file is complete even
  // when nothing was configured.
  EXPECT_EQ(collect_config_text(data(), core::Settings{}),
            "{\n  \"dir\": \"" + (data() / "collect").string() +
                "\",\n  \"keepDays\": 30,\n  \"targets\": []\n}\n");
}

TEST_F(CollectTest, CollectJsonWriteErrorsAreReturned) {
  // A plain file takes the place of the config folder, so collect.json cannot be created inside
  // it.
  write_text(data() / "config", "a file");
  Result<std::filesystem::path> path = write_collect_config(data(), collect_settings());
  ASSERT_FALSE(path.ok());
  EXPECT_FALSE(path.error().empty());
}

TEST_F(CollectTest, TargetNamesAreTheFoldersThatHoldResults) {
  EXPECT_TRUE(collect_target_names(data()).empty());
  // A single file with a 10-byte stem is enough to make the folder a target, and the file may be
  // empty, as for "B", "a" and "가나".
  result("b", "2026-03-01.jsonl", "{}\n");
  result("B", "2026-03-01.jsonl", "");
  result("가나", "2026-03-01.jsonl", "");
  result("a", "2026-03-01.jsonl", "");
  // From here on each entry breaks one condition: no .jsonl file, a stem of 8 bytes instead of 10,
  // a reserved device name, a space in the name, a file instead of a folder, and a folder with
  // nothing in it.
  result("notes-only", "notes.txt", "x");
  result("short-name", "2025-1-1.jsonl", "{}");
  result("con", "2026-03-01.jsonl", "{}");
  result("a b", "2026-03-01.jsonl", "{}");
  write_text(data() / "collect" / "plainfile", "x");
  std::filesystem::create_directories(data() / "collect" / "empty");
  // Names sort by byte value, not by alphabet: "B" is 0x42, "a" is 0x61, and the Korean name
  // starts at 0xEA, so it comes last.
  EXPECT_EQ(collect_target_names(data()), (Names{"B", "a", "b", "가나"}));
}

TEST_F(CollectTest, ResultFilesAreNamedByDateNewestFirst) {
  result("t", "2026-03-01.jsonl", "");
  result("t", "2026-03-10.jsonl", "");
  result("t", "2026-02-28.jsonl", "");
  // These two stems are 9 and 11 bytes long, one to either side of the accepted 10, so both are
  // left out.
  result("t", "2026-03-1.jsonl", "");
  result("t", "2026-03-011.jsonl", "");
  result("t", "abcdefghij.jsonl", "");  // any 10-byte stem counts
  std::vector<std::filesystem::path> files = list_result_files(data() / "collect" / "t");
  Names names;
  for (const auto& f : files) names.push_back(f.filename().string());
  // Newest first is simply descending order of the names. The stem of letters leads because "a" is
  // greater than the digit "2"; no date is parsed.
  EXPECT_EQ(names, (Names{"abcdefghij.jsonl", "2026-03-10.jsonl", "2026-03-01.jsonl",
                          "2026-02-28.jsonl"}));
  EXPECT_TRUE(list_result_files(data() / "nothing").empty());
}

TEST_F(CollectTest, OnlyPlainTargetNamesCanBeAskedFor) {
  // The names cover reserved device names in either case, spaces, path separators of both kinds,
  // the empty name and a lone dot. Since the name becomes a folder below collect, a separator let
  // through could lead out of it.
  for (std::string name : {"con", "Con", "lpt1", "a b", "../x", "a/b", "a\\b", "", "."}) {
    Result<std::vector<base::Json>> got = read_collect_results(data(), name, 10);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error(), "not a collection target name: " + name);
  }
  // A well-formed name without a folder is no error: it gives an empty list, as does asking for
  // all targets before the collect folder exists.
  Result<std::vector<base::Json>> none = read_collect_results(data(), "없는것", 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(read_collect_results(data(), std::nullopt, 10)->empty());
}

TEST_F(CollectTest, LinesThatAreNoObjectAreSkippedAndTheTargetIsSet) {
  // Three of these six lines are items: one ends in CRLF, one has spaces around it and the last
  // has no line end. The first also claims the target "other", which must be replaced by the
  // folder name "t".
  result("t", "2026-03-01.jsonl",
         "not json\n"
         "[1, 2]\n"
         "{\"at\": \"2026-03-01T10:00:00+09:00\", \"target\": \"other\", \"title\": \"a\"}\r\n"
         "  {\"at\": \"2026-03-01T11:00:00+09:00\"}  \n"
         "\n"
         "{\"at\": \"2026-03-01T12:00:00+09:00\"}");
  // A file without a single usable line adds no items and does not fail the read for the other
  // targets.
  result("u", "2026-03-01.jsonl", "not json\n[1]\n");
  result("v", "2026-03-01.jsonl", "{\"at\": \"\xff\"}\n");  // not UTF-8: skipped whole
  Result<std::vector<base::Json>> got = read_collect_results(data(), std::nullopt, 100);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ats(*got), (Names{"t 2026-03-01T12:00:00+09:00", "t 2026-03-01T11:00:00+09:00",
                              "t 2026-03-01T10:00:00+09:00"}));
  // Index 2 is the 10:00 item, the oldest. Its title shows that members other than target pass
  // through unchanged.
  EXPECT_EQ((*got)[2]["title"], "a");
}

TEST_F(CollectTest, TheLimitHoldsAcrossTargetsAndPerTarget) {
  result("a", "2026-03-01.jsonl",
         "{\"at\": \"2026-03-01T01\"}\n{\"at\": \"2026-03-01T04\"}\n{\"at\": \"2026-03-01T05\"}\n");
  result("b", "2026-03-01.jsonl",
         "{\"at\": \"2026-03-01T02\"}\n{\"at\": \"2026-03-01T03\"}\n{\"at\": \"2026-03-01T06\"}\n");
  // Both targets hold 3 items, fewer than the limit, so all 6 are gathered and sorted. The cut to
  // 4 comes after the merge and drops T02 and T01; cutting per target alone would leave 6.
  Result<std::vector<base::Json>> four = read_collect_results(data(), std::nullopt, 4);
  ASSERT_TRUE(four.ok());
  EXPECT_EQ(ats(*four),
            (Names{"b 2026-03-01T06", "a 2026-03-01T05", "a 2026-03-01T04", "b 2026-03-01T03"}));

  // A newest file with more lines than the limit: its first lines, nothing older.
  result("c", "2026-03-02.jsonl",
         "{\"at\": \"2026-03-02T01\"}\n{\"at\": \"2026-03-02T03\"}\n{\"at\": \"2026-03-02T02\"}\n");
  result("c", "2026-03-01.jsonl", "{\"at\": \"2026-03-09T00\"}\n");
  // With a limit of 2, gathering stops after T01 and T03. T02 is never reached although it is
  // later than T01, nor is the item dated 2026-03-09 in the older file; sorting then only swaps
  // the two that were taken.
  Result<std::vector<base::Json>> two = read_collect_results(data(), "c", 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(ats(*two), (Names{"c 2026-03-02T03", "c 2026-03-02T01"}));
  EXPECT_TRUE(read_collect_results(data(), "c", 0)->empty());
}

TEST_F(CollectTest, ItemsWithoutATimeSortLastInGatheringOrder) {
  // Three of the five items have no usable time: two lack "at" and one holds the number 5, which
  // counts as no time. Any string counts, even "x".
  result("a", "2026-03-02.jsonl", "{\"n\": 1}\n{\"at\": \"x\"}\n{\"at\": 5, \"n\": 2}\n");
  result("a", "2026-03-01.jsonl", "{\"at\": \"x\", \"n\": 3}\n{\"n\": 4}\n");
  Result<std::vector<base::Json>> got = read_collect_results(data(), "a", 100);
  ASSERT_TRUE(got.ok());
  std::vector<std::string> order;
  for (const base::Json& i : *got) order.push_back(i.dump());
  // The two "x" items tie and keep their gathering order, newer file first. The others follow by
  // the same rule as n 1, 2 and 4, so the sort has to be stable.
  EXPECT_EQ(order, (Names{R"({"at":"x","target":"a"})", R"({"at":"x","n":3,"target":"a"})",
                          R"({"n":1,"target":"a"})", R"({"at":5,"n":2,"target":"a"})",
                          R"({"n":4,"target":"a"})"}));
}

}  // namespace
}  // namespace halvik::schedule
