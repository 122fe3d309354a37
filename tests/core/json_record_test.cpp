/*
 * Tests the strict JSON parser and the Record-driven reader on a small Sample type.
 * parse_json_strict must accept exactly one value with optional white space around it. It must
 * refuse a byte-order mark, trailing bytes, NUL, invalid UTF-8 and nesting deeper than 128, and
 * keep duplicate members and number kinds. read_json_as<Sample> reads an object by member name or
 * an array by field order, using the Record<Sample> field list to decide which members are
 * required and which keep their defaults.
 */
#include <gtest/gtest.h>

#include "support/param_name.hpp"

#include "core/json_record.hpp"

namespace pellcove {
namespace {

struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  // Starts at 7 so the array-form test can see that a member it does not fill keeps its default.
  std::int64_t offset = 7;
};

}  // namespace

// This specialization gives read_json_as Sample's members. Their order here is the order in which
// the array form fills them.
template <>
struct Record<Sample> {
  static const std::vector<Field<Sample>>& fields() {
    // A function-local static, built once on first use and returned by reference.
    static const std::vector<Field<Sample>> f = {
        required_field("name", &Sample::name),
        required_field("count", &Sample::count),
        optional_field("note", &Sample::note),
        optional_field("offset", &Sample::offset),
    };
    return f;
  }
};

namespace {

struct ParseCase {
  const char* label;
  std::string input;
  bool ok;
};

class StrictParse : public testing::TestWithParam<ParseCase> {};

TEST_P(StrictParse, AcceptsExactlyOneValue) {
  const auto& c = GetParam();
  auto value = parse_json_strict(c.input);
  ASSERT_EQ(value.ok(), c.ok);
  if (!c.ok) {
    // A refused input must carry a non-empty error text.
    EXPECT_FALSE(value.error().text.empty());
  }
}

// nested(3) gives three opening brackets followed by three closing ones, an array nested three
// levels deep. The cases show 128 levels accepted and 129 refused.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') +
                                       std::string(static_cast<std::size_t>(depth), ']'); }

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictParse,
    testing::Values(ParseCase{"object", R"({"a":1})", true},
                    ParseCase{"white space around", " \t\r\n{\"a\":1}\n ", true},
                    ParseCase{"byte-order mark", "\xEF\xBB\xBF{}", false},
                    ParseCase{"bytes after the value", "{} x", false},
                    ParseCase{"NUL and bytes after the value", std::string("{}\0x", 3), false},
                    ParseCase{"NUL after the value", std::string("{}\0", 3), false},
                    ParseCase{"NUL inside a string", std::string("\"a\0\"", 4), false},
                    ParseCase{"second value", "{}{}", false},
                    ParseCase{"empty input", "", false},
                    ParseCase{"invalid UTF-8 in a string", "\"\xFF\"", false},
                    ParseCase{"128 levels", nested(128), true},
                    ParseCase{"129 levels", nested(129), false},
                    ParseCase{"100000 levels", nested(100000), false}),
    test::LabelName{});

TEST(StrictParse, KeepsDuplicateMembersAndNumberKinds) {
  // 1 reads as unsigned and -2 as signed. 2.0 and 1e3 read as floating even though their values
  // are whole. Both members named a are kept, in order.
  auto value = parse_json_strict(R"({"a":1,"a":-2,"b":2.0,"c":1e3})");
  ASSERT_TRUE(value);
  ASSERT_EQ(value->members.size(), 4u);
  EXPECT_EQ(value->members[0].value.kind, JsonValue::Kind::unsigned_integer);
  EXPECT_EQ(value->members[1].value.kind, JsonValue::Kind::integer);
  EXPECT_EQ(value->members[2].value.kind, JsonValue::Kind::floating);
  EXPECT_EQ(value->members[3].value.kind, JsonValue::Kind::floating);
}

struct RecordCase {
  const char* label;
  const char* input;
  bool ok;
};

class RecordRead : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordRead, FollowsTheRecordRules) {
  const auto& c = GetParam();
  auto sample = read_json_as<Sample>(c.input);
  // Prints the error text only when reading failed.
  EXPECT_EQ(sample.ok(), c.ok) << (sample ? std::string() : sample.error().text);
}

// An object may carry unknown members but not a repeated known one. Integers must be written
// without a fraction or exponent, not as text, with the right sign and within range. The array
// form needs at least the two required members and at most all four.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRead,
    testing::Values(RecordCase{"object", R"({"name":"a","count":2})", true},
                    RecordCase{"unknown members skipped", R"({"x":{"y":[1]},"name":"a","count":2})", true},
                    RecordCase{"repeated member", R"({"name":"a","name":"b","count":2})", false},
                    RecordCase{"missing required member", R"({"name":"a"})", false},
                    RecordCase{"optional null", R"({"name":"a","count":2,"note":null})", true},
                    RecordCase{"required null", R"({"name":null,"count":2})", false},
                    RecordCase{"integer as float", R"({"name":"a","count":2.0})", false},
                    RecordCase{"integer with exponent", R"({"name":"a","count":1e3})", false},
                    RecordCase{"integer as text", R"({"name":"a","count":"2"})", false},
                    RecordCase{"negative unsigned", R"({"name":"a","count":-1})", false},
                    RecordCase{"unsigned above 32 bits", R"({"name":"a","count":4294967296})", false},
                    RecordCase{"array form", R"(["a",2])", true},
                    RecordCase{"array form, all members", R"(["a",2,"n",-4])", true},
                    RecordCase{"array form too short", R"(["a"])", false},
                    RecordCase{"array form too long", R"(["a",2,null,1,5])", false},
                    RecordCase{"not a record", R"("a")", false}),
    test::LabelName{});

TEST(RecordRead, ArrayFormFillsMembersInOrderAndKeepsDefaults) {
  // The array fills name, count and note in field order and leaves offset at its default of 7.
  auto sample = read_json_as<Sample>(R"(["a",3,"n"])");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->name, "a");
  EXPECT_EQ(sample->count, 3u);
  EXPECT_EQ(sample->note, "n");
  EXPECT_EQ(sample->offset, 7);
}

}  // namespace
}  // namespace pellcove
