/*
 * Pins down how turn records are read from JSON and written back: which inputs are accepted, the
 * exact text of each refusal, and the member order of the output. Most reader tests pass text
 * through parse_json first and hand the resulting value to a record's read_json, which takes
 * either an object or a positional array. The column tests instead give raw text to the parse
 * functions for stored columns, where a refusal shows only as an absent result. Writers are
 * compared as whole strings, and one test sends a filled transcript through writer and reader to
 * compare it with the original.
 */
#include "store/turn_model.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "nested_json.h"

namespace quarro::store {
namespace {

// The text must be valid JSON even where a record reader is meant to refuse it. A text that does
// not parse fails the test here and goes on as null, so a syntax error cannot pass for a reader's
// refusal.
nlohmann::json parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << value.error();
  return value ? *value : nlohmann::json();
}

std::string request_error(std::string_view text) {
  auto request = AppendTurnRequest::read_json(parsed(text));
  // The marker differs from every expected message, so a request that is wrongly accepted shows up
  // as a plain mismatch.
  return request ? std::string("<read>") : request.error();
}

Usage counts(std::uint64_t in, std::uint64_t out) {
  Usage usage;
  usage.input_tokens = in;
  usage.output_tokens = out;
  return usage;
}

// Holds the members a request cannot do without, and leaves the closing brace off so that
// with_minimal can append more before it closes the object.
constexpr const char* kMinimalRequest =
    R"({"conversation_id":"c","user_content":"u","assistant_content":"a","model":"m",)"
    R"("input_tokens":1,"output_tokens":2,"duration_ms":3)";

std::string with_minimal(std::string_view extra) {
  std::string text = kMinimalRequest;
  // The comma goes in only with something after it, since JSON allows no trailing comma.
  if (!extra.empty()) text += std::string(",") + std::string(extra);
  return text + "}";
}

struct ErrorCase {
  const char* what;
  std::string text;
  std::string expected;
};

TEST(AppendTurnRequestReader, RefusesWithTheRecordReadersTexts) {
  // Where several things are wrong, the expected text also fixes which is reported. The first case
  // lacks both model and duration_ms and names model; the duplicate case lacks most required
  // members, yet the repeated name is reported. The count 9223372036854775808 is one more than a
  // signed 64-bit integer holds: it would fit a u64 but is refused all the same.
  const ErrorCase cases[] = {
      {"first missing required member in declared order",
       R"({"conversation_id":"c","user_content":"u","assistant_content":"a","input_tokens":1,"output_tokens":2})",
       "missing field `model`"},
      {"null cost_basis", with_minimal(R"("cost_basis":null)"), "invalid type: null, expected string or map"},
      {"fractional count", with_minimal(R"("calls":12.0)"), "invalid type: floating point `12.0`, expected u64"},
      {"negative count", with_minimal(R"("calls":-1)"), "invalid value: integer `-1`, expected u64"},
      {"count beyond a signed 64-bit integer", with_minimal(R"("calls":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected a count of at most 9223372036854775807"},
      {"text as number", with_minimal(R"("runner":5)"), "invalid type: integer `5`, expected a string"},
      {"unknown basis", with_minimal(R"("cost_basis":"free")"),
       "unknown variant `free`, expected one of `billed`, `api_equivalent`, `own_hardware`, `unrecorded`"},
      {"basis map with two keys", with_minimal(R"("cost_basis":{"billed":null,"unrecorded":null})"),
       "invalid value: map, expected map with a single key"},
      {"basis map with a value", with_minimal(R"("cost_basis":{"billed":1})"),
       "invalid type: integer `1`, expected unit"},
      {"items not a list", with_minimal(R"("items":{})"), "invalid type: map, expected a sequence"},
      {"item without kind", with_minimal(R"("items":[{"text":"x"}])"), "missing field `kind`"},
      {"sub-agent items null", with_minimal(R"("subagents":[{"agent_tool_use_id":"t","name":"n","items":null}])"),
       "invalid type: null, expected a sequence"},
      {"fold without basis",
       with_minimal(
           R"("subagents":[{"agent_tool_use_id":"t","name":"n","fold":{"model":"f","usage":{"input_tokens":1,"output_tokens":1}}}])"),
       "missing field `cost_basis`"},
      {"fold usage null",
       with_minimal(R"("subagents":[{"agent_tool_use_id":"t","name":"n","fold":{"model":"f","usage":null,"cost_basis":"billed"}}])"),
       "invalid type: null, expected struct Usage"},
      {"duplicate member", R"({"model":"a","model":"b"})", "duplicate field `model`"},
      {"not a record", R"("text")", "invalid type: string \"text\", expected struct AppendTurnRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_error(c.text), c.expected) << c.what;
}

TEST(AppendTurnRequestReader, ReadsDefaultsNullsAndUnknownMembers) {
  // A whole number is accepted for a cost, 3 reading as 3.0, although a count refuses 12.0. The
  // unknown member is skipped together with its nested value, and turn_id after it is still read.
  auto request = AppendTurnRequest::read_json(parsed(with_minimal(
      R"("cost_total":3,"items":null,"subagents":[],"runner":null,"something_else":{"x":[1]},"turn_id":"t1")")));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->cost_basis, CostBasis::Unrecorded);
  ASSERT_TRUE(request->cost.total);
  EXPECT_DOUBLE_EQ(*request->cost.total, 3.0);
  // Null items read as absent, while the empty sub-agent list below stays a present list with
  // nothing in it. The two must not be merged.
  EXPECT_FALSE(request->items);
  ASSERT_TRUE(request->subagents);
  EXPECT_TRUE(request->subagents->empty());
  EXPECT_FALSE(request->runner);
  EXPECT_EQ(request->turn_id, "t1");

  // The same distinction for items: an empty list is kept as a list, unlike the null above.
  auto empty_items = AppendTurnRequest::read_json(parsed(with_minimal(R"("items":[])")));
  ASSERT_TRUE(empty_items);
  ASSERT_TRUE(empty_items->items);
  EXPECT_TRUE(empty_items->items->empty());

  auto map_basis = AppendTurnRequest::read_json(parsed(with_minimal(R"("cost_basis":{"billed":null})")));
  ASSERT_TRUE(map_basis);
  EXPECT_EQ(map_basis->cost_basis, CostBasis::Billed);
}

// The object form names the basis as its one member, in every record that carries a basis.
TEST(CostBasisReader, ObjectFormInEveryRecord) {
  const std::pair<const char*, CostBasis> cases[] = {{"billed", CostBasis::Billed},
                                                      {"api_equivalent", CostBasis::ApiEquivalent},
                                                      {"own_hardware", CostBasis::OwnHardware},
                                                      {"unrecorded", CostBasis::Unrecorded}};
  for (const auto& [name, basis] : cases) {
    // Doubled braces are literal ones in a format string, so this gives {"billed":null} for the
    // first case.
    const std::string object = fmt::format(R"({{"{}":null}})", name);
    auto direct = read_cost_basis(parsed(object));
    ASSERT_TRUE(direct) << name << ": " << direct.error();
    EXPECT_EQ(*direct, basis) << name;
    // The one object is placed three times through {0}: in the request, in its sub-agent and in
    // that sub-agent's fold.
    auto request = AppendTurnRequest::read_json(parsed(with_minimal(fmt::format(
        R"("cost_basis":{0},"subagents":[{{"agent_tool_use_id":"t","name":"n","cost_basis":{0},)"
        R"("fold":{{"model":"f","usage":{{"input_tokens":1,"output_tokens":2}},"cost_basis":{0}}}}}])",
        object))));
    ASSERT_TRUE(request) << name << ": " << request.error();
    EXPECT_EQ(request->cost_basis, basis) << name;
    const auto& transcript = request->subagents->at(0);
    EXPECT_EQ(transcript.cost_basis, basis) << name;
    EXPECT_EQ(transcript.fold->cost_basis, basis) << name;
  }
}

// The positional form: 23 values is the shortest accepted, the number in a too-short message is
// the first position that cannot be left off.
TEST(AppendTurnRequestReader, PositionalForm) {
  // Gives the first n of 29 values. Counting from 0, the basis stands at 17, the duration 9 at 22
  // and the error "boom" at 27. The last value is one more than the record has, and is there only
  // for the too-long case.
  auto values = [](std::size_t n) {
    nlohmann::json a = nlohmann::json::array();
    const nlohmann::json full[] = {"c", "u", "a", "m", nullptr, 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, "billed", nullptr, nullptr, nullptr,
                                   nullptr, 9, nullptr, nullptr, "native", "failed", "boom", nullptr};
    for (std::size_t i = 0; i < n; ++i) a.push_back(full[i]);
    return a;
  };
  // With 23 values the array ends right at the duration; the five positions after it may be left
  // off.
  auto accepted = AppendTurnRequest::read_json(values(23));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->duration_ms, 9u);
  EXPECT_EQ(accepted->cost_basis, CostBasis::Billed);
  EXPECT_FALSE(accepted->runner);
  auto full = AppendTurnRequest::read_json(values(28));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->error, "boom");

  // With 4 values, position 4 may be left off but the input count at 5 may not, so the message
  // says 5. With 7 values, positions 7 and 8 may be left off and 9 may not. Being allowed to hold
  // null is therefore not the same as being allowed to be missing.
  const std::pair<std::size_t, std::string> refused[] = {
      {22, "invalid length 22, expected struct AppendTurnRequest with 28 elements"},
      {4, "invalid length 5, expected struct AppendTurnRequest with 28 elements"},
      {7, "invalid length 9, expected struct AppendTurnRequest with 28 elements"},
      {0, "invalid length 0, expected struct AppendTurnRequest with 28 elements"},
      {29, "invalid length 29, expected fewer elements in array"},
  };
  for (const auto& [n, message] : refused) {
    auto request = AppendTurnRequest::read_json(values(n));
    ASSERT_FALSE(request) << n;
    EXPECT_EQ(request.error(), message) << n;
  }
}

TEST(RecordReaders, PositionalLengthsOfTheSmallRecords) {
  struct Case {
    const char* text;
    std::string expected;  // "" when accepted
  };
  // This and the next four helpers answer the refusal text, or an empty string when the record was
  // read.
  auto usage = [](std::string_view t) {
    auto r = Usage::read_json(parsed(t));
    return r ? std::string() : r.error();
  };
  auto cost = [](std::string_view t) {
    auto r = Cost::read_json(parsed(t));
    return r ? std::string() : r.error();
  };
  auto item = [](std::string_view t) {
    auto r = TurnItem::read_json(parsed(t));
    return r ? std::string() : r.error();
  };
  auto sub = [](std::string_view t) {
    auto r = SubagentTranscript::read_json(parsed(t));
    return r ? std::string() : r.error();
  };
  auto fold = [](std::string_view t) {
    auto r = FoldInfo::read_json(parsed(t));
    return r ? std::string() : r.error();
  };
  // A usage may leave off only its eighth value. With six values it is refused at position 6, even
  // though that position accepts null.
  EXPECT_EQ(usage("[1,2,null,null,null,null,null]"), "");
  EXPECT_EQ(usage("[1,2,null,null,null,null]"), "invalid length 6, expected struct Usage with 8 elements");
  // A cost has no position that can be left off, so all five must be there, null or not.
  EXPECT_EQ(cost("[1,2,null,null,3]"), "");
  EXPECT_EQ(cost("[1,2,null,null]"), "invalid length 4, expected struct Cost with 5 elements");
  EXPECT_EQ(cost("[1,2,null,null,3,4]"), "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(item(R"(["text"])"), "");
  EXPECT_EQ(item("[]"), "invalid length 0, expected struct TurnItem with 8 elements");
  EXPECT_EQ(item("7"), "invalid type: integer `7`, expected struct TurnItem");
  // A sub-agent needs its first two values; the nine after them may be left off.
  EXPECT_EQ(sub(R"(["t"])"), "invalid length 1, expected struct SubagentTranscript with 11 elements");
  EXPECT_EQ(sub(R"(["t","n"])"), "");
  // The basis in the last position is required here, so three values are refused at position 3,
  // whatever the nested usage holds.
  EXPECT_EQ(fold(R"(["m",[1,2,null,null,null,null,null,null],null])"),
            "invalid length 3, expected struct FoldInfo with 4 elements");
  EXPECT_EQ(fold(R"(["m",[1,2,null,null,null,null,null,null],null,"own_hardware"])"), "");
}

TEST(RecordWriters, EmitEveryMemberInDeclaredOrder) {
  // The input names its members in the opposite order, so the output below can only come from the
  // declared order. Members that were not given are still written: content as an empty string,
  // items as an empty list, the basis as unrecorded and the others as null.
  auto transcript = SubagentTranscript::read_json(parsed(R"({"name":"n","agent_tool_use_id":"t"})"));
  ASSERT_TRUE(transcript);
  EXPECT_EQ(to_json_text(subagent_to_json(*transcript)),
            R"({"agent_tool_use_id":"t","name":"n","content":"","items":[],"model":null,"usage":null,)"
            R"("cost":null,"cost_basis":"unrecorded","status":null,"error":null,"fold":null})");

  auto usage = Usage::read_json(parsed(R"({"output_tokens":2,"input_tokens":1})"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(to_json_text(usage_to_json(*usage)),
            R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":null,"cache_write_tokens":null,)"
            R"("cache_write_5m_tokens":null,"cache_write_1h_tokens":null,"calls":null,"reasoning_tokens":null})");

  // These amounts are exact binary fractions, so the expected digits do not depend on rounding.
  EXPECT_EQ(to_json_text(cost_to_json(Cost{0.5, 1.25, std::nullopt, 0.125, 1.875})),
            R"({"input_cost":0.5,"output_cost":1.25,"cache_read_cost":null,"cache_write_cost":0.125,"total":1.875})");
  EXPECT_EQ(to_json_text(cost_to_json(std::nullopt)), "null");

  FoldInfo fold{"f", counts(1, 2), std::nullopt, CostBasis::ApiEquivalent};
  EXPECT_EQ(to_json_text(fold_info_to_json(fold)),
            R"({"model":"f","usage":{"input_tokens":1,"output_tokens":2,"cache_read_tokens":null,)"
            R"("cache_write_tokens":null,"cache_write_5m_tokens":null,"cache_write_1h_tokens":null,"calls":null,)"
            R"("reasoning_tokens":null},"cost":null,"cost_basis":"api_equivalent"})");

  // Present members only, in declared order whatever order they came in; a null input is dropped.
  auto items = parse_items_column(
      R"([{"content":"r","is_error":false,"tool_use_id":"1","kind":"tool_result"},{"kind":"tool_use","input":null,"name":"Read","id":"1"}])");
  ASSERT_TRUE(items);
  // Unlike the records above, an item leaves absent members out. is_error stays because false is a
  // value, while the null input counts as absent.
  EXPECT_EQ(*serialize_turn_items(*items),
            R"([{"kind":"tool_result","tool_use_id":"1","is_error":false,"content":"r"},{"kind":"tool_use","id":"1","name":"Read"}])");
}

TEST(RecordWriters, WrittenRecordsReadBackUnchanged) {
  SubagentTranscript t;
  t.agent_tool_use_id = "tu";
  t.name = "helper";
  t.content = "report ✓";
  t.items = {TurnItem{"tool_use", std::nullopt, "1", "Bash", nlohmann::json{{"command", "ls"}}, std::nullopt,
                      std::nullopt, std::nullopt}};
  t.model = "m";
  // Eight different numbers, so that two members swapped by the writer or the reader would not
  // compare equal.
  t.usage = Usage{1, 2, 3, 4, 5, 6, 7, 8};
  t.cost = Cost{0.1, 0.2, 0.3, 0.4, 1.0};
  t.cost_basis = CostBasis::OwnHardware;
  t.status = "failed";
  t.error = "e";
  // Here the usage and the cost are only partly filled, so absent members must also come back
  // absent and not as zero.
  t.fold = FoldInfo{"f", counts(9, 10), Cost{1, 2, std::nullopt, std::nullopt, 3}, CostBasis::Billed};
  auto text = serialize_subagent_transcripts({t});
  ASSERT_TRUE(text);
  auto back = parse_subagents_column(*text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], t);
}

TEST(StoredColumnReaders, AnythingThatDoesNotReadWholeIsAbsent) {
  // White space around the list is accepted, other text after it is not. One bad item refuses the
  // whole column, and so does null, although a request may give null for its items.
  const std::pair<const char*, bool> item_cases[] = {
      {"[]", true},
      {" [ {\"kind\":\"text\",\"text\":\"hi\"} ] \n", true},
      {"[{\"kind\":\"text\"}] x", false},
      {"[{\"text\":\"no kind\"}]", false},
      {"null", false},
      {"{}", false},
      {"not json", false},
      {"[{\"kind\":\"text\",\"kind\":\"text\"}]", false},
  };
  for (const auto& [text, reads] : item_cases) EXPECT_EQ(parse_items_column(text).has_value(), reads) << text;

  // Null is refused for a sub-agent's items, yet leaving the member out is fine, as the last of
  // these three lines shows.
  EXPECT_FALSE(parse_subagents_column(R"([{"agent_tool_use_id":"t","name":"n","items":null}])"));
  // Seven values are enough for a usage; the fold is refused because it has no cost_basis.
  EXPECT_FALSE(parse_subagents_column(R"([{"agent_tool_use_id":"t","name":"n","fold":{"model":"f","usage":[1,2,null,null,null,null,null]}}])"));
  EXPECT_TRUE(parse_subagents_column(R"([{"agent_tool_use_id":"t","name":"n"}])"));

  // A stored value nested past the reading limit is refused, not copied.
  const std::string deep = quarro::test::nested_json();
  EXPECT_FALSE(parse_items_column(R"([{"kind":"tool_use","id":"t","name":"n","input":)" + deep + "}]"));
  // The limit holds for undeclared members too: x is not one of the record's own, yet its depth
  // refuses the column.
  EXPECT_FALSE(parse_subagents_column(R"([{"agent_tool_use_id":"t","name":"n","x":)" + deep + "}]"));
}

TEST(RecordReaders, AValueKeptWholeLosesTheRepeatedNameMark) {
  // A repeated name refuses a record when it is one of the record's own members. Inside input,
  // which is kept as it is, the last value wins at each depth: a becomes 2 and c becomes 3.
  auto items = parse_items_column(R"([{"kind":"tool_use","input":{"a":1,"a":2,"b":{"c":1,"c":3}}}])");
  ASSERT_TRUE(items);
  EXPECT_EQ(*serialize_turn_items(*items), R"([{"kind":"tool_use","input":{"a":2,"b":{"c":3}}}])");
}

}  // namespace
}  // namespace quarro::store
