/*
 * Turns JSON into turn records and back. Each record's reader opens a form over the value with the
 * record's shape, takes the members by position, and gives up at the first one that fails, so a
 * caller gets either a whole record or an error text. Nested records and lists are read through
 * the same mechanism, and the column parsers reduce any error to nullopt. The writers build
 * ordered objects, so members appear in the order of the assignments; turn items leave absent
 * members out, while the other records write them as null.
 */
#include "store/turn_model.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/record_form.h"
#include "base/try.h"

namespace quarro::store {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

template <class T>
using Read = std::expected<T, std::string>;

Read<std::string> read_text(const json& value) { return read_value<std::string>(value); }
Read<double> read_amount(const json& value) { return read_value<double>(value); }
Read<bool> read_flag(const json& value) { return read_value<bool>(value); }
// parse_json marks an object that repeats a name; a value kept whole keeps the last, unmarked.
void drop_duplicate_marks(json& value) {
  // Erasing by key does nothing when the mark is not there, so unmarked objects need no check of
  // their own.
  if (value.is_object()) value.erase(std::string(kDuplicateMarker));
  // Arrays are walked as well as objects, since a marked object may sit at any depth of a tool's
  // input.
  if (value.is_structured())
    for (auto& inner : value) drop_duplicate_marks(inner);
}
Read<json> read_any(const json& value) {
  // Works on a copy because the parsed value is const and still belongs to the form's caller.
  json kept = value;
  drop_duplicate_marks(kept);
  return kept;
}
// Gives nested records and lists the same plain function shape as read_text and read_count, so the
// form's calls can take them as readers.
template <class T>
Read<T> read_record(const json& value) {
  return read_value<T>(value);
}


// The numbers the read_json functions pass to their form are positions in the shape's name list:
// here 0 is "kind" and 7 is "content". A name inserted in the middle shifts every position after
// it, so both the calls and the trailing index list must be renumbered with it.
const RecordShape kTurnItemShape{"TurnItem",
                                 {"kind", "text", "id", "name", "input", "tool_use_id", "is_error", "content"},
                                 {0}};
const RecordShape kUsageShape{"Usage",
                              {"input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens",
                               "cache_write_5m_tokens", "cache_write_1h_tokens", "calls", "reasoning_tokens"},
                              {0, 1, 2, 3, 4, 5, 6}};
const RecordShape kCostShape{
    "Cost", {"input_cost", "output_cost", "cache_read_cost", "cache_write_cost", "total"}, {0, 1, 2, 3, 4}};
const RecordShape kFoldShape{"FoldInfo", {"model", "usage", "cost", "cost_basis"}, {0, 1, 2, 3}};
const RecordShape kSubagentShape{"SubagentTranscript",
                                 {"agent_tool_use_id", "name", "content", "items", "model", "usage", "cost",
                                  "cost_basis", "status", "error", "fold"},
                                 {0, 1}};
// Usage and cost members lie flat among the others here, so their positions are not those of
// kUsageShape or kCostShape: calls is 6 there and 11 here.
const RecordShape kAppendShape{
    "AppendTurnRequest",
    {"conversation_id",  "user_content",     "assistant_content",     "model",
     "cost_total",       "input_tokens",     "output_tokens",         "cache_read_tokens",
     "cache_write_tokens", "cache_write_5m_tokens", "cache_write_1h_tokens", "calls",
     "reasoning_tokens", "generating_ms",    "generated_tokens",      "turn_id",
     "cli_session_id",   "cost_basis",       "cost_input",            "cost_output",
     "cost_cache_read",  "cost_cache_write", "duration_ms",           "items",
     "subagents",        "runner",           "status",                "error"},
    {0, 1, 2, 3, 5, 6, 9, 10, 11, 13, 14, 22}};

// In the order of the CostBasis enumerators, because both directions of the conversion go by
// index. These names are also what the database holds.
constexpr std::string_view kBasisNames[] = {"billed", "api_equivalent", "own_hardware", "unrecorded"};

std::optional<CostBasis> basis_named(std::string_view name) {
  // The match is exact, case included. "own_hardware" is found at index 2, which casts to
  // CostBasis::OwnHardware.
  for (std::size_t i = 0; i < std::size(kBasisNames); ++i)
    if (kBasisNames[i] == name) return static_cast<CostBasis>(i);
  return std::nullopt;
}

// A list column: one JSON array of records with nothing but white space after it.
template <class T>
std::optional<std::vector<T>> parse_list_column(std::string_view text) {
  // Bad JSON, a value that is not a list and a single unreadable record all end the same way: the
  // whole column is given up, never a shortened list.
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  auto list = read_value<std::vector<T>>(*parsed);
  if (!list) return std::nullopt;
  return std::move(*list);
}

}  // namespace

std::expected<std::uint64_t, std::string> read_count(const json& value) {
  auto count = read_value<std::uint64_t>(value);
  // A failure of the general integer reader passes through with its own text; only a number that
  // did read is held against the limit. Staying within it is what lets the store cast counts to a
  // signed 64-bit integer without changing their value.
  if (count && *count > kLargestCount)
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected a count of at most {}", *count, kLargestCount));
  return count;
}

// Indexes without a range check, so the argument must be one of the declared enumerators and a new
// enumerator needs its name added to kBasisNames at the same place. The view points at static text
// and may be kept.
std::string_view cost_basis_name(CostBasis basis) { return kBasisNames[static_cast<std::size_t>(basis)]; }

// Takes "billed" or {"billed": null}. An object with no member or with two, a member whose value
// is not null, and any other kind of JSON value, null included, are refused with a text that says
// what was expected.
std::expected<CostBasis, std::string> read_cost_basis(const json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto basis = basis_named(name)) return *basis;
    // The names are spelled out again for the message, here and in the object branch, and have to
    // follow any change to kBasisNames.
    return std::unexpected(unknown_variant(name, {"billed", "api_equivalent", "own_hardware", "unrecorded"}));
  }
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    // Named through an iterator that outlives both references: the items() proxy is a temporary.
    const auto member = value.begin();
    const std::string& name = member.key();
    const json& inner = member.value();
    auto basis = basis_named(name);
    // The name is judged before the member's value, so {"free": 1} is reported for its unknown
    // name and {"billed": 1} for its value.
    if (!basis) return std::unexpected(unknown_variant(name, {"billed", "api_equivalent", "own_hardware", "unrecorded"}));
    if (!inner.is_null()) return std::unexpected(invalid_type(inner, "unit"));
    return *basis;
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

// Only kind is required, and it is not held against a list of known kinds. Members are read in
// declared order, so with several bad ones the error names the earliest; finish() comes last and
// can still refuse the record after every member has been read.
std::expected<TurnItem, std::string> TurnItem::read_json(const json& value) {
  auto form = QUARRO_TRY(RecordForm::of(value, kTurnItemShape));
  TurnItem item;
  item.kind = QUARRO_TRY(form.required<std::string>(0, read_text));
  item.text = QUARRO_TRY(form.optional<std::string>(1, read_text));
  item.id = QUARRO_TRY(form.optional<std::string>(2, read_text));
  item.name = QUARRO_TRY(form.optional<std::string>(3, read_text));
  // Kept as arbitrary JSON, without the marks the parser may have left in it.
  item.input = QUARRO_TRY(form.optional<json>(4, read_any));
  item.tool_use_id = QUARRO_TRY(form.optional<std::string>(5, read_text));
  item.is_error = QUARRO_TRY(form.optional<bool>(6, read_flag));
  item.content = QUARRO_TRY(form.optional<std::string>(7, read_text));
  QUARRO_TRY(form.finish());
  return item;
}

// Only the input and output counts are required. The rest stay nullopt when absent, which keeps
// "not reported" distinct from a reported 0 all the way into the database.
std::expected<Usage, std::string> Usage::read_json(const json& value) {
  auto form = QUARRO_TRY(RecordForm::of(value, kUsageShape));
  Usage usage;
  usage.input_tokens = QUARRO_TRY(form.required<std::uint64_t>(0, read_count));
  usage.output_tokens = QUARRO_TRY(form.required<std::uint64_t>(1, read_count));
  usage.cache_read_tokens = QUARRO_TRY(form.optional<std::uint64_t>(2, read_count));
  usage.cache_write_tokens = QUARRO_TRY(form.optional<std::uint64_t>(3, read_count));
  usage.cache_write_5m_tokens = QUARRO_TRY(form.optional<std::uint64_t>(4, read_count));
  usage.cache_write_1h_tokens = QUARRO_TRY(form.optional<std::uint64_t>(5, read_count));
  usage.calls = QUARRO_TRY(form.optional<std::uint64_t>(6, read_count));
  usage.reasoning_tokens = QUARRO_TRY(form.optional<std::uint64_t>(7, read_count));
  QUARRO_TRY(form.finish());
  return usage;
}

// The total is taken as given and is not compared with the sum of the parts.
std::expected<Cost, std::string> Cost::read_json(const json& value) {
  auto form = QUARRO_TRY(RecordForm::of(value, kCostShape));
  Cost cost;
  cost.input_cost = QUARRO_TRY(form.required<double>(0, read_amount));
  cost.output_cost = QUARRO_TRY(form.required<double>(1, read_amount));
  cost.cache_read_cost = QUARRO_TRY(form.optional<double>(2, read_amount));
  cost.cache_write_cost = QUARRO_TRY(form.optional<double>(3, read_amount));
  cost.total = QUARRO_TRY(form.required<double>(4, read_amount));
  QUARRO_TRY(form.finish());
  return cost;
}

// The basis is required here, while a transcript or an append request without one falls back to
// Unrecorded.
std::expected<FoldInfo, std::string> FoldInfo::read_json(const json& value) {
  auto form = QUARRO_TRY(RecordForm::of(value, kFoldShape));
  FoldInfo fold;
  fold.model = QUARRO_TRY(form.required<std::string>(0, read_text));
  fold.usage = QUARRO_TRY(form.required<Usage>(1, read_record<Usage>));
  fold.cost = QUARRO_TRY(form.optional<Cost>(2, read_record<Cost>));
  fold.cost_basis = QUARRO_TRY(form.required<CostBasis>(3, read_cost_basis));
  QUARRO_TRY(form.finish());
  return fold;
}

// The tool call's id and the name are required. A transcript without content or items reads as one
// with an empty text and an empty list, so code using those two members has no absent case to
// handle.
std::expected<SubagentTranscript, std::string> SubagentTranscript::read_json(const json& value) {
  auto form = QUARRO_TRY(RecordForm::of(value, kSubagentShape));
  SubagentTranscript transcript;
  transcript.agent_tool_use_id = QUARRO_TRY(form.required<std::string>(0, read_text));
  transcript.name = QUARRO_TRY(form.required<std::string>(1, read_text));
  transcript.content = QUARRO_TRY(form.defaulted<std::string>(2, read_text, ""));
  transcript.items = QUARRO_TRY(form.defaulted<std::vector<TurnItem>>(3, read_record<std::vector<TurnItem>>, {}));
  transcript.model = QUARRO_TRY(form.optional<std::string>(4, read_text));
  transcript.usage = QUARRO_TRY(form.optional<Usage>(5, read_record<Usage>));
  transcript.cost = QUARRO_TRY(form.optional<Cost>(6, read_record<Cost>));
  transcript.cost_basis = QUARRO_TRY(form.defaulted<CostBasis>(7, read_cost_basis, CostBasis::Unrecorded));
  transcript.status = QUARRO_TRY(form.optional<std::string>(8, read_text));
  transcript.error = QUARRO_TRY(form.optional<std::string>(9, read_text));
  transcript.fold = QUARRO_TRY(form.optional<FoldInfo>(10, read_record<FoldInfo>));
  QUARRO_TRY(form.finish());
  return transcript;
}

// Fills the nested usage and cost of the request from flat members. The token counts follow the
// rules of a Usage, but each cost figure may be missing on its own, the total included.
std::expected<AppendTurnRequest, std::string> AppendTurnRequest::read_json(const json& value) {
  auto form = QUARRO_TRY(RecordForm::of(value, kAppendShape));
  AppendTurnRequest r;
  r.conversation_id = QUARRO_TRY(form.required<std::string>(0, read_text));
  r.user_content = QUARRO_TRY(form.required<std::string>(1, read_text));
  r.assistant_content = QUARRO_TRY(form.required<std::string>(2, read_text));
  r.model = QUARRO_TRY(form.required<std::string>(3, read_text));
  r.cost.total = QUARRO_TRY(form.optional<double>(4, read_amount));
  r.usage.input_tokens = QUARRO_TRY(form.required<std::uint64_t>(5, read_count));
  r.usage.output_tokens = QUARRO_TRY(form.required<std::uint64_t>(6, read_count));
  r.usage.cache_read_tokens = QUARRO_TRY(form.optional<std::uint64_t>(7, read_count));
  r.usage.cache_write_tokens = QUARRO_TRY(form.optional<std::uint64_t>(8, read_count));
  r.usage.cache_write_5m_tokens = QUARRO_TRY(form.optional<std::uint64_t>(9, read_count));
  r.usage.cache_write_1h_tokens = QUARRO_TRY(form.optional<std::uint64_t>(10, read_count));
  r.usage.calls = QUARRO_TRY(form.optional<std::uint64_t>(11, read_count));
  r.usage.reasoning_tokens = QUARRO_TRY(form.optional<std::uint64_t>(12, read_count));
  r.generating_ms = QUARRO_TRY(form.optional<std::uint64_t>(13, read_count));
  r.generated_tokens = QUARRO_TRY(form.optional<std::uint64_t>(14, read_count));
  r.turn_id = QUARRO_TRY(form.optional<std::string>(15, read_text));
  r.cli_session_id = QUARRO_TRY(form.optional<std::string>(16, read_text));
  r.cost_basis = QUARRO_TRY(form.defaulted<CostBasis>(17, read_cost_basis, CostBasis::Unrecorded));
  r.cost.input = QUARRO_TRY(form.optional<double>(18, read_amount));
  r.cost.output = QUARRO_TRY(form.optional<double>(19, read_amount));
  r.cost.cache_read = QUARRO_TRY(form.optional<double>(20, read_amount));
  r.cost.cache_write = QUARRO_TRY(form.optional<double>(21, read_amount));
  r.duration_ms = QUARRO_TRY(form.required<std::uint64_t>(22, read_count));
  // Absent and empty stay distinct: when the turn is stored, a missing list becomes NULL and an
  // empty one becomes "[]".
  r.items = QUARRO_TRY(form.optional<std::vector<TurnItem>>(23, read_record<std::vector<TurnItem>>));
  r.subagents =
      QUARRO_TRY(form.optional<std::vector<SubagentTranscript>>(24, read_record<std::vector<SubagentTranscript>>));
  r.runner = QUARRO_TRY(form.optional<std::string>(25, read_text));
  r.status = QUARRO_TRY(form.optional<std::string>(26, read_text));
  r.error = QUARRO_TRY(form.optional<std::string>(27, read_text));
  QUARRO_TRY(form.finish());
  return r;
}

std::optional<std::vector<TurnItem>> parse_items_column(std::string_view text) {
  return parse_list_column<TurnItem>(text);
}

std::optional<std::vector<SubagentTranscript>> parse_subagents_column(std::string_view text) {
  return parse_list_column<SubagentTranscript>(text);
}

// An absent member is left out rather than written as null, which keeps the stored lists short, as
// most kinds of item use few of the members.
ordered_json turn_item_to_json(const TurnItem& item) {
  ordered_json out = ordered_json::object();
  out["kind"] = item.kind;
  if (item.text) out["text"] = *item.text;
  if (item.id) out["id"] = *item.id;
  if (item.name) out["name"] = *item.name;
  // The copy into an ordered object keeps the order it finds, and nlohmann::json sorts its keys:
  // an input sent as {"b":1,"a":2} is written with "a" first.
  if (item.input) out["input"] = ordered_json(*item.input);
  if (item.tool_use_id) out["tool_use_id"] = *item.tool_use_id;
  if (item.is_error) out["is_error"] = *item.is_error;
  if (item.content) out["content"] = *item.content;
  return out;
}

ordered_json turn_items_to_json(const std::vector<TurnItem>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(turn_item_to_json(item));
  return out;
}

// Every member is written, the absent ones as null, so a consumer finds the same set of names in
// each usage object.
ordered_json usage_to_json(const Usage& usage) {
  ordered_json out = ordered_json::object();
  out["input_tokens"] = usage.input_tokens;
  out["output_tokens"] = usage.output_tokens;
  out["cache_read_tokens"] = nullable(usage.cache_read_tokens);
  out["cache_write_tokens"] = nullable(usage.cache_write_tokens);
  out["cache_write_5m_tokens"] = nullable(usage.cache_write_5m_tokens);
  out["cache_write_1h_tokens"] = nullable(usage.cache_write_1h_tokens);
  out["calls"] = nullable(usage.calls);
  out["reasoning_tokens"] = nullable(usage.reasoning_tokens);
  return out;
}

// No cost at all becomes a JSON null in place of the object, which is not the same as an object of
// zeros: that one says the call was free.
ordered_json cost_to_json(const std::optional<Cost>& cost) {
  if (!cost) return nullptr;
  ordered_json out = ordered_json::object();
  out["input_cost"] = finite_or_null(cost->input_cost);
  out["output_cost"] = finite_or_null(cost->output_cost);
  out["cache_read_cost"] = nullable(cost->cache_read_cost);
  out["cache_write_cost"] = nullable(cost->cache_write_cost);
  out["total"] = finite_or_null(cost->total);
  return out;
}

void write_cost_basis_entry(ordered_json& object, CostBasis basis) {
  object["cost_basis"] = std::string(cost_basis_name(basis));
}

ordered_json fold_info_to_json(const FoldInfo& fold) {
  ordered_json out = ordered_json::object();
  out["model"] = fold.model;
  out["usage"] = usage_to_json(fold.usage);
  out["cost"] = cost_to_json(fold.cost);
  write_cost_basis_entry(out, fold.cost_basis);
  return out;
}

// Members without a value are written as null here, but the items inside still leave theirs out.
ordered_json subagent_to_json(const SubagentTranscript& t) {
  ordered_json out = ordered_json::object();
  out["agent_tool_use_id"] = t.agent_tool_use_id;
  out["name"] = t.name;
  out["content"] = t.content;
  out["items"] = turn_items_to_json(t.items);
  out["model"] = nullable(t.model);
  out["usage"] = t.usage ? usage_to_json(*t.usage) : ordered_json(nullptr);
  out["cost"] = cost_to_json(t.cost);
  write_cost_basis_entry(out, t.cost_basis);
  out["status"] = nullable(t.status);
  out["error"] = nullable(t.error);
  out["fold"] = t.fold ? fold_info_to_json(*t.fold) : ordered_json(nullptr);
  return out;
}

ordered_json subagents_to_json(const std::vector<SubagentTranscript>& transcripts) {
  ordered_json out = ordered_json::array();
  for (const auto& t : transcripts) out.push_back(subagent_to_json(t));
  return out;
}

// The writers cannot fail today; the result type keeps room for the callers' own error texts.
std::expected<std::string, std::string> serialize_turn_items(const std::vector<TurnItem>& items) {
  // The order of members in the text is the order in which the writers assign them, so moving an
  // assignment changes the stored text.
  return to_json_text(turn_items_to_json(items));
}

std::expected<std::string, std::string> serialize_subagent_transcripts(
    const std::vector<SubagentTranscript>& transcripts) {
  return to_json_text(subagents_to_json(transcripts));
}

}  // namespace quarro::store
