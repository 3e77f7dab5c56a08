/*
 * Pins down how JSON text is parsed, read into typed values and written back, including the exact
 * wording of errors. Text goes through parse_json to a json value, then through read_value or a
 * RecordReader to a C++ type; the Sample record stands for a typical caller. Repeated member names
 * are noticed while parsing but reported only when the object that repeats them is read, which is
 * why several tests go through both steps. The writer tests cover member order, invalid UTF-8 and
 * numbers that JSON cannot express.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

#include "nested_json.h"

namespace quarro {
namespace {

using nlohmann::json;

// A text that fails to parse marks the test as failed but lets it go on with null, so callers need
// no check of their own.
json parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << value.error();
  return value.value_or(json());
}

template <class T>
std::string read_error(std::string_view text) {
  // Success becomes the marker "(read)", so tables can list accepted and refused inputs side by
  // side as plain strings.
  auto value = read_value<T>(parsed(text));
  return value ? "(read)" : value.error();
}

// Has one member for each reader rule: required, optional and defaulted. The reading stops at the
// first member that fails, in the order of the calls, so with both name and count missing the
// error names `name`.
struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<bool> flag;
  double amount = 0;
  std::vector<std::string> tags;

  static std::expected<Sample, std::string> read_json(const json& value) {
    // Taking the value as a record comes first because this is where a value that is not an
    // object, or an object with a repeated member, is turned away. The text given here becomes the
    // "expected ..." part of the message.
    auto record = RecordReader::of(value, "struct Sample");
    if (!record) return std::unexpected(record.error());
    Sample sample;
    auto name = record->required<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto count = record->required<std::uint64_t>("count");
    if (!count) return std::unexpected(count.error());
    // Absent and null both give nullopt here, while a value of the wrong type is still an error.
    auto flag = record->optional<bool>("flag");
    if (!flag) return std::unexpected(flag.error());
    // The default stands in only for an absent member. An explicit null is an error, as the table
    // of absent and null members shows.
    auto amount = record->defaulted<double>("amount", 0.5);
    if (!amount) return std::unexpected(amount.error());
    auto tags = record->defaulted<std::vector<std::string>>("tags", {});
    if (!tags) return std::unexpected(tags.error());
    return Sample{*name, *count, *flag, *amount, *tags};
  }
};

std::string sample_error(std::string_view text) {
  auto sample = read_value<Sample>(parsed(text));
  return sample ? "(read)" : sample.error();
}

TEST(ParseJson, GivesTheParserMessageWithoutTheLibraryTag) {
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "\"\xff\""}) {
    auto value = parse_json(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_TRUE(value.error().starts_with("parse error at line 1")) << value.error();
  }
}

struct DuplicateCase {
  const char* text;
  const char* error;  // reading the outer object
};

TEST(ParseJson, RepeatedMemberFailsOnlyTheObjectThatRepeatsIt) {
  // In the second case both names repeat, and `b` is reported because its repeat comes first in
  // the text; going by sorted names would give `a`. The cases that read successfully have their
  // repeats inside members Sample ignores, or use the same name in separate objects.
  const DuplicateCase cases[] = {
      {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name`"},
      {R"({"b":1,"a":1,"b":2,"a":2})", "duplicate field `b`"},
      {R"({"":1,"":2})", "duplicate field ``"},
      {R"({"name":"a","count":1,"inner":{"x":1,"x":2}})", "(read)"},
      {R"({"name":"a","count":1,"list":[{"x":1,"x":2}],"x":3})", "(read)"},
      {R"({"name":"a","list":[{"count":1},{"count":2}],"count":3})", "(read)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_error(c.text), c.error) << c.text;

  // The outer object can be used although its inner one repeats `x`; the error appears once the
  // inner object itself is taken as a record.
  const json nested = parsed(R"({"inner":{"x":1,"x":2}})");
  EXPECT_EQ(RecordReader::of(nested["inner"], "inner").error(), "duplicate field `x`");
}

TEST(ParseJson, InputCannotForgeOrHideTheMark) {
  // Three members go in and two remain: a name in the input that starts with the NUL character and
  // looks like the parser's own mark is dropped, so it cannot make `name` seem repeated.
  const json forged = parsed(R"({"name":"a","count":1,"\u0000duplicate":"name"})");
  EXPECT_EQ(forged.size(), 2u);
  EXPECT_EQ(sample_error(forged.dump()), "(read)");

  // A dropped member may hold objects of its own; the objects after it are still watched.
  EXPECT_EQ(sample_error(R"({"\u0000duplicate":{"a":{"b":1}},"name":"a","count":1,"count":2})"),
            "duplicate field `count`");
}

// `levels` arrays or objects, each holding the next.
std::string nested(int levels, bool objects) {
  if (objects) return test::nested_json(levels);
  return std::string(static_cast<std::size_t>(levels), '[') + "1" + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(ParseJson, NestingDeeperThanTheLimitIsRefusedInEitherMode) {
  for (auto repeated : {RepeatedNames::Mark, RepeatedNames::KeepLast}) {
    for (bool objects : {false, true}) {
      SCOPED_TRACE(objects ? "objects" : "arrays");
      // The limit is inclusive: exactly kMaxJsonDepth levels parse, and one more is refused.
      // Writing the value out again must give the same text, so no level is lost on the way.
      auto at_limit = parse_json(nested(kMaxJsonDepth, objects), repeated);
      ASSERT_TRUE(at_limit) << at_limit.error();
      EXPECT_EQ(to_json_text(nlohmann::ordered_json(*at_limit)), nested(kMaxJsonDepth, objects));
      // The far larger depths check that refusal does not itself depend on recursing through the
      // whole input, which could exhaust the stack.
      for (int levels : {kMaxJsonDepth + 1, 10'000, 100'000}) {
        EXPECT_EQ(parse_json(nested(levels, objects), repeated).error(), kJsonTooDeep) << levels;
      }
    }
    // Depth counts containers, not how many follow one another.
    std::string wide = "[";
    // Each of the 2000 elements is 100 levels deep and the outer array adds one, so the depth
    // never passes 101 however many containers there are in total.
    for (int i = 0; i < 2000; ++i) wide += (i ? "," : "") + nested(100, true);
    EXPECT_TRUE(parse_json(wide + "]", repeated));
  }
}

TEST(ParseJson, KeepLastLeavesNoMark) {
  // The kept value must equal a plain object with one member. A mark left inside would show up as
  // an extra member and break the equality.
  auto value = parse_json(R"({"a":1,"a":2})", RepeatedNames::KeepLast);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, json({{"a", 2}}));
}

// Keeping the last of repeated names changes nothing else: broken texts fail with the same message
// as when repeats are marked, and what parses is the same value.
TEST(ParseJson, KeepLastReadsAndFailsAsMarkDoes) {
  for (const std::string& text : std::vector<std::string>{R"({"a":)", R"([1,2)", R"({"a":1,})", "tru", R"("\x")", R"({"a":[{"b":null}],"c":"d"})",
                           std::string(511, '[') + std::string(511, ']'), std::string(511, '[') + "1"}) {
    // Only the first 40 characters are shown, because the bracket texts are hundreds of characters
    // long.
    SCOPED_TRACE(text.substr(0, 40));
    auto kept = parse_json(text, RepeatedNames::KeepLast);
    auto marked = parse_json(text, RepeatedNames::Mark);
    // Must hold before going on: the branch below looks only at `kept` to decide whether to
    // compare values or errors on both sides.
    ASSERT_EQ(kept.has_value(), marked.has_value());
    if (kept)
      EXPECT_EQ(*kept, *marked);
    else
      EXPECT_EQ(kept.error(), marked.error());
  }
}

// Holds the message itself rather than the input, because each row calls read_error with a
// different type and a table of inputs could not carry that.
struct TypeErrorCase {
  std::string error;
  const char* want;
};

TEST(ReadValue, TypeErrorsNameTheValueAndTheExpectation) {
  // A wrong kind of value is an "invalid type"; an integer that does not fit the wanted integer
  // type is an "invalid value". So -5 read as a string is a type error, but read as u64 it is a
  // value error. A number written with a point or exponent is floating point even when whole: 2.0
  // is refused as u64, and 1e3 is refused as i64 and shown as 1000.0.
  const TypeErrorCase cases[] = {
      {read_error<std::uint64_t>(R"("abc")"), R"(invalid type: string "abc", expected u64)"},
      {read_error<std::string>("5"), "invalid type: integer `5`, expected a string"},
      {read_error<std::string>("-5"), "invalid type: integer `-5`, expected a string"},
      {read_error<std::uint64_t>("-5"), "invalid value: integer `-5`, expected u64"},
      {read_error<std::uint64_t>("1.5"), "invalid type: floating point `1.5`, expected u64"},
      {read_error<std::uint64_t>("2.0"), "invalid type: floating point `2.0`, expected u64"},
      {read_error<std::int64_t>("1e3"), "invalid type: floating point `1000.0`, expected i64"},
      {read_error<std::int64_t>("18446744073709551615"),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {read_error<double>("true"), "invalid type: boolean `true`, expected f64"},
      {read_error<double>(R"("1")"), R"(invalid type: string "1", expected f64)"},
      {read_error<std::string>("null"), "invalid type: null, expected a string"},
      {read_error<bool>("{}"), "invalid type: map, expected a boolean"},
      {read_error<bool>("[]"), "invalid type: sequence, expected a boolean"},
      {read_error<bool>(R"("a\"b\\\n\u0001")"), R"(invalid type: string "a\"b\\\n\u{1}", expected a boolean)"},
      {read_error<std::vector<std::string>>(R"("x")"), R"(invalid type: string "x", expected a sequence)"},
      {read_error<std::vector<std::uint64_t>>(R"([1,"a"])"), R"(invalid type: string "a", expected u64)"},
      {read_error<Sample>("[1]"), "invalid type: sequence, expected struct Sample"},
      {read_error<std::vector<Sample>>(R"([{"name":"a"}])"), "missing field `count`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want);
}

TEST(ReadValue, AcceptsEveryFormItsTypeAllows) {
  EXPECT_EQ(read_value<std::uint64_t>(parsed("18446744073709551615")), 18446744073709551615ULL);
  // The parser stores integers that are not negative as unsigned, but a value built in code may
  // hold a signed one. Both forms must read as u64.
  EXPECT_EQ(read_value<std::uint64_t>(json(std::int64_t{7})), 7u);
  EXPECT_EQ(read_value<std::int64_t>(parsed("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(read_value<std::int64_t>(parsed("9223372036854775807")), INT64_MAX);
  // Integers are accepted where a double is wanted, signed and unsigned alike; the reverse is
  // refused.
  EXPECT_EQ(read_value<double>(parsed("3")), 3.0);
  EXPECT_EQ(read_value<double>(parsed("-2")), -2.0);
  EXPECT_EQ(read_value<double>(parsed("1.25e1")), 12.5);
  EXPECT_EQ(read_value<std::string>(parsed(R"("h\u00e9")")), "h\xc3\xa9");
  EXPECT_EQ(read_value<json>(parsed("null")), json());
  EXPECT_EQ(read_value<json>(parsed(R"({"a":[1]})")), parsed(R"({"a":[1]})"));
  EXPECT_EQ(read_value<std::vector<std::vector<bool>>>(parsed("[[true],[]]")),
            (std::vector<std::vector<bool>>{{true}, {}}));
}

TEST(RecordReader, ReadsMembersByExactNameAndIgnoresOthers) {
  auto sample = read_value<Sample>(parsed(R"({"name":"n","count":2,"flag":true,"amount":3,"tags":["x"],"extra":{}})"));
  ASSERT_TRUE(sample.has_value()) << sample.error();
  EXPECT_EQ(sample->name, "n");
  EXPECT_EQ(sample->count, 2u);
  EXPECT_EQ(sample->flag, true);
  EXPECT_EQ(sample->amount, 3.0);
  EXPECT_EQ(sample->tags, std::vector<std::string>{"x"});

  // With amount and tags absent and flag null, the defaults and nullopt must appear. A count of 0
  // is a given value, not a missing one.
  auto sparse = read_value<Sample>(parsed(R"({"name":"n","count":0,"flag":null})"));
  ASSERT_TRUE(sparse.has_value()) << sparse.error();
  EXPECT_EQ(sparse->flag, std::nullopt);
  EXPECT_EQ(sparse->amount, 0.5);
  EXPECT_TRUE(sparse->tags.empty());
}

TEST(RecordReader, AbsentAndNullMembersFollowEachReaderRule) {
  // Names match by exact case, so "Name" leaves `name` missing. An error inside a sequence names
  // the offending element, not the sequence.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Name":"n","count":1})", "missing field `name`"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string"},
      {R"({"name":"n","count":1,"amount":null})", "invalid type: null, expected f64"},
      {R"({"name":"n","count":1,"flag":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"name":"n","count":1,"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"("text")", R"(invalid type: string "text", expected struct Sample)"},
      {"null", "invalid type: null, expected struct Sample"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(sample_error(text), error) << text;

  const json with_null = parsed(R"({"any":null})");
  auto record = RecordReader::of(with_null, "record");
  ASSERT_TRUE(record.has_value());
  // When json itself is the wanted type, null is a legitimate value, so a required member may be
  // null. The optional reader cannot tell that null from absence and gives nullopt.
  EXPECT_EQ(record->required<json>("any"), json());
  EXPECT_EQ(record->optional<json>("any"), std::nullopt);
  EXPECT_EQ(record->defaulted<json>("other", json(1)), json(1));
}

TEST(ToJsonText, WritesCompactInInsertionOrderAndNeverThrows) {
  nlohmann::ordered_json value;
  value["zeta"] = 1;
  value["alpha"] = "h\xc3\xa9";
  value["mid"] = {true, nullptr};
  EXPECT_EQ(to_json_text(value), "{\"zeta\":1,\"alpha\":\"h\xc3\xa9\",\"mid\":[true,null]}");
  // A byte that is not valid UTF-8 is written as the replacement character U+FFFD, whose three
  // bytes are EF BF BD, where the library's default handling would throw.
  EXPECT_EQ(to_json_text(nlohmann::ordered_json("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(ToJsonText, WritesAPlainJsonValueWithItsMembersInByteOrder) {
  json value;
  value["zeta"] = 1;
  value["alpha"] = {{"b", 2}, {"a", "x\xff"}};
  // A plain json object keeps its members sorted by name, so zeta comes out last although it was
  // set first. The ordered form keeps insertion order instead.
  EXPECT_EQ(to_json_text(value), "{\"alpha\":{\"a\":\"x\xef\xbf\xbd\",\"b\":2},\"zeta\":1}");
}

// The writer reads eight bytes at a time: every byte that needs care is tried at every place in and
// across those words, and in the bytes after the last whole word.
TEST(AppendJsonString, WritesEveryStringAsToJsonTextDoes) {
  // Besides quotes, backslashes and control characters, the pieces include whole characters of
  // two, three and four bytes, a stray byte, sequences cut short and an encoded surrogate, which
  // UTF-8 does not allow.
  const std::string pieces[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\x20", "\xc3\xa9",
                                "\xe6\xbc\xa2", "\xf0\x9f\x9a\x80", "\xff", "\xc3", "\xed\xa0\x80", "\xe6\xbc"};
  for (const auto& piece : pieces) {
    // Seventeen filler bytes make two whole words and one byte over. Inserting at 0 to 17 puts
    // each piece at the start, at the end, and across the word borders; a three-byte piece at 6,
    // for example, covers bytes 6 to 8.
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text(17, 'a');
      text.insert(at, piece);
      SCOPED_TRACE(testing::PrintToString(text));
      // Starting with a bracket shows that the function appends and leaves what is already there
      // alone.
      std::string out = "[";
      append_json_string(out, text);
      EXPECT_EQ(out, "[" + to_json_text(json(text)));
    }
  }
  std::string out;
  append_json_string(out, "");
  EXPECT_EQ(out, "\"\"");
}

TEST(FillJsonArray, FillsTheFirstEmptyArrayOfTheNameOrThrows) {
  // The callback writes the brackets too, so its text replaces the whole "[]" and not just the
  // space between them.
  const auto fill = [](std::string& out) { out += "[1,2]"; };
  EXPECT_EQ(fill_json_array(R"({"a":"x","list":[],"z":[]})", "list", 5, fill), R"({"a":"x","list":[1,2],"z":[]})");
  // An outline throws when the name is absent, when its array already has an element, when its
  // value is an object, or when there is no text at all.
  for (const std::string_view outline : {R"({"a":1})", R"({"list":[0]})", R"({"list":{}})", ""})
    EXPECT_THROW(fill_json_array(outline, "list", 5, fill), std::logic_error) << outline;
}

TEST(Nullable, AbsentAndNonFiniteNumbersAreNull) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(nullable(std::optional<std::string>()), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(nullable(std::optional<std::string>("a")), nlohmann::ordered_json("a"));
  EXPECT_EQ(nullable(std::optional<std::uint64_t>(3)), nlohmann::ordered_json(3));
  EXPECT_EQ(nullable(std::optional<double>(0.5)), nlohmann::ordered_json(0.5));
  // JSON has no way to write infinities or NaN, so a number that is present but not finite ends up
  // as null, just as an absent one does.
  for (double number : {inf, -inf, nan}) {
    EXPECT_TRUE(nullable(std::optional<double>(number)).is_null()) << number;
    EXPECT_TRUE(finite_or_null(number).is_null()) << number;
  }
  EXPECT_EQ(finite_or_null(-2.0), nlohmann::ordered_json(-2.0));
}

}  // namespace
}  // namespace quarro

namespace quarro {
namespace {

TEST(UnknownVariant, ListsTheExpectedNamesAsTheReaderWordsThem) {
  // The wording changes with the number of names: one stands alone, two are joined by "or", and
  // three or more become a "one of" list.
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"Anthropic", "OpenAI"}), "unknown variant `x`, expected `Anthropic` or `OpenAI`");
  EXPECT_EQ(unknown_variant("Locked", {"trusted", "guarded", "locked"}),
            "unknown variant `Locked`, expected one of `trusted`, `guarded`, `locked`");
}

}  // namespace
}  // namespace quarro
