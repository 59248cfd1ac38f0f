/*
 * Pins the JSON helpers under the schedule stores: strict parsing, typed member access, file
 * reading and the written layout. ObjectReader works on the parsed value together with the
 * original text, because its error messages give the line and column that value_end_place finds in
 * that text. Places count from 1 and point at the last character of a value, not its first.
 */
#include "schedule/json_file.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace halvik::schedule {
namespace {

TEST(ValueEndPlace, FindsTheLastCharacterOfTheValueOnItsPath) {
  // The nested "items" inside "skip" and the brackets inside strings are decoys: a search that
  // ignored depth, quoting or escaped quotes would stop at the wrong place.
  const std::string text =
      "{\n"
      "  \"skip\": {\"items\": [1, {\"x\": \"}]\"}]},\n"
      "  \"items\": [\n"
      "    {\"a\": 1},\n"
      "    {\"b\": \"q\\\"}\", \"c\": [1, 2]}\n"
      "  ]\n"
      "}";
  EXPECT_EQ(value_end_place(text, {}), (TextPlace{7, 1}));
  EXPECT_EQ(value_end_place(text, {"items", "0"}), (TextPlace{4, 12}));
  EXPECT_EQ(value_end_place(text, {"items", "1"}), (TextPlace{5, 30}));
  // The value ends at its closing quote in column 16; the escaped quote in column 14 and the brace
  // in column 15 belong to the string.
  EXPECT_EQ(value_end_place(text, {"items", "1", "b"}), (TextPlace{5, 16}));
  EXPECT_EQ(value_end_place(text, {"items", "1", "c"}), (TextPlace{5, 29}));
  EXPECT_EQ(value_end_place(text, {"items", "2"}), std::nullopt);
  EXPECT_EQ(value_end_place(text, {"nothing"}), std::nullopt);
}

TEST(ObjectReader, NamesTheMissingOrMistypedMemberAndItsPlace) {
  const std::string text = "{\"list\": [{\"n\": -1, \"s\": 5, \"b\": null}]}";
  Result<base::Json> value = parse_store_text(text);
  ASSERT_TRUE(value.ok()) << value.error();
  Result<ObjectReader> top = ObjectReader::top(text, *value);
  ASSERT_TRUE(top.ok());
  Result<ObjectReader> item = top->element("list", 0);
  ASSERT_TRUE(item.ok());
  // A missing member has no place of its own, so the error points at the closing brace of the
  // object that lacks it, column 38.
  EXPECT_EQ(item->u64("missing").error(), "missing field `missing` at line 1 column 38");
  EXPECT_EQ(item->u64("n").error(),
            "invalid value: integer -1, expected an unsigned 64-bit integer at line 1 column 18");
  EXPECT_EQ(item->i64("n").value(), -1);
  EXPECT_EQ(item->text("s").error(),
            "invalid type: integer 5, expected a string at line 1 column 26");
  EXPECT_EQ(item->boolean("b").error(),
            "invalid type: null, expected a boolean at line 1 column 37");
  // The same null that fails as a boolean reads as an absent value here.
  EXPECT_EQ(item->optional_text("b").value(), std::nullopt);
  EXPECT_EQ(top->text("list").error(),
            "invalid type: array, expected a string at line 1 column 39");

  EXPECT_EQ(ObjectReader::top("[]", base::Json::array()).error(),
            "invalid type: array, expected an object at line 1 column 2");
}

TEST(StoreText, RefusesRepeatedMembersAndInvalidText) {
  // A repeated name is refused only within one object; the nested "a" in the last check is fine.
  EXPECT_FALSE(parse_store_text("{\"a\": 1, \"a\": 2}").ok());
  EXPECT_FALSE(parse_store_text("{\"a\": 1} x").ok());
  EXPECT_EQ(parse_store_text("{\"a\": \"\xff\"}").error(), "the file is not valid UTF-8");
  EXPECT_TRUE(parse_store_text("{\"a\": {\"a\": 1}}").ok());
}

TEST(ReadStoreFile, TellsAMissingFileFromAnUnreadableOne) {
  halvik::testing::TempDir dir;
  // A missing file is a success without a value, so callers can start from an empty store and
  // still report real read failures.
  Result<std::optional<std::string>> missing = read_store_file(dir / "none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // A folder where the file should be cannot be read.
  std::filesystem::create_directories(dir / "folder.json");
  EXPECT_FALSE(read_store_file(dir / "folder.json").ok());
}

TEST(PrettyJson, WritesTheStoresLayout) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["b"] = 1;
  j["a"] = nlohmann::ordered_json::array();
  j["c"] = "한글 \"q\"\n";
  // Members keep insertion order, an empty array stays on one line and no newline is added at the
  // end.
  EXPECT_EQ(pretty_json(j), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": \"한글 \\\"q\\\"\\n\"\n}");
}

}  // namespace
}  // namespace halvik::schedule
