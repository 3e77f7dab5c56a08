// Both stream readers replayed over recorded bodies: whole, byte by byte and split at every offset.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_provider.h"
#include "gateway/chat_call.h"
#include "gateway/provider_json.h"
#include "gateway/stream_readers.h"
#include "nested_json.h"
#include "support/temp_dir.h"
#include "clone_paths.h"

namespace quarro::gateway {
namespace {

namespace ev = stream_event;
using nlohmann::json;

// Selects the reader class in the replays, and the protocol and path in the loopback calls.
enum class Dialect { Anthropic, OpenAi };

std::string fixture(const std::string& name) {
  return test::read_file(std::string(quarro::test::clone::gateway_fixtures) + "/" + name);
}

// Timings depend on the clock; only whether they are there is compared.
std::vector<StreamEvent> without_timings(std::vector<StreamEvent> events) {
  for (auto& e : events) {
    // A timing that is present is replaced by a default one and an absent one stays absent, so
    // comparing events still notices when one run has a timing and the other has none.
    if (auto* done = std::get_if<ev::Done>(&e); done && done->response->timing) done->response->timing = Timing{};
  }
  return events;
}

// Feeds the body through `feed_parts` (which hands each part to the reader and stops when it answers
// false), then ends it (or fails it) and returns every event sent.
template <class FeedParts>
std::vector<StreamEvent> replay_fed(Dialect dialect, FeedParts feed_parts, std::optional<std::string> failure) {
  std::vector<StreamEvent> events;
  // Answers true to every event, so a replay ends early only when the reader itself decides to
  // stop.
  EventSink sink = [&](StreamEvent&& e) {
    events.push_back(std::move(e));
    return true;
  };
  // Generic, so that both reader types go through the same steps. finish() or fail() is called
  // even after feed() answered false; the tests that count events thereby also check that a reader
  // which has ended adds nothing more.
  auto run = [&](auto& reader) {
    feed_parts([&](std::string_view part) { return reader.feed(part); });
    if (failure) reader.fail(*failure);
    else reader.finish();
  };
  if (dialect == Dialect::Anthropic) {
    AnthropicStreamReader reader("requested-model", MonotonicClock::now(), sink);
    run(reader);
  } else {
    OpenAiStreamReader reader("requested-model", MonotonicClock::now(), sink);
    run(reader);
  }
  return without_timings(std::move(events));
}

// The parts are views, so the body behind them must live until the call returns. An empty part is
// fed like any other.
std::vector<StreamEvent> replay(Dialect dialect, const std::vector<std::string_view>& parts,
                                std::optional<std::string> failure = std::nullopt) {
  return replay_fed(
      dialect,
      [&](auto&& feed) {
        for (auto part : parts) {
          if (!feed(part)) break;
        }
      },
      std::move(failure));
}

// The body cut into reads of `size` bytes (0: one read); with `edge`, only its first and last `edge`
// bytes are, and what lies between them comes in one read.
std::vector<StreamEvent> replay_chunked(Dialect dialect, std::string_view body, std::size_t size,
                                        std::size_t edge = 0) {
  return replay_fed(
      dialect,
      [&](auto&& feed) {
        const std::size_t step = size == 0 ? std::max<std::size_t>(body.size(), 1) : size;
        // The strict comparison leaves at least one byte between the two edges. A shorter body is
        // simply cut into reads of `size` throughout.
        const bool middle_whole = edge > 0 && body.size() > 2 * edge;
        // An empty body causes no read at all: the reader then gets nothing but finish().
        for (std::size_t at = 0; at < body.size();) {
          std::size_t length = step;
          // Shortening the read makes `at` land exactly on `edge`, which the next branch tests for
          // equality. With 10 bytes, size 2 and edge 3 the reads are 2, 1, 4, 2 and 1 bytes long.
          if (middle_whole && at < edge) length = std::min(step, edge - at);
          else if (middle_whole && at == edge) length = body.size() - 2 * edge;
          // substr shortens a last read that would run past the end, so `at` may end up beyond the
          // size, which the loop condition allows for.
          if (!feed(body.substr(at, length))) break;
          at += length;
        }
      },
      std::nullopt);
}

std::vector<StreamEvent> replay_whole(Dialect dialect, const std::string& body) {
  return replay(dialect, {std::string_view(body)});
}

// Needs at least one event, and throws std::bad_variant_access if the last one is not Done. The
// reference points into the response held by the events, so they must outlive it.
const ChatResponse& done_of(const std::vector<StreamEvent>& events) {
  return *std::get<ev::Done>(events.back()).response;
}

// A body replayed whole and what its events must show.
struct EdgeCase {
  const char* name;
  std::string body;
  // Takes the events rather than returning a verdict, so a row can use gtest macros directly; the
  // trace set by the caller names the row in a failure.
  std::function<void(const std::vector<StreamEvent>&)> check;
};

void check_edge_cases(Dialect dialect, const std::vector<EdgeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(replay_whole(dialect, c.body));
  }
}

struct SplitCase {
  const char* fixture;
  Dialect dialect;
};

class EverySplit : public testing::TestWithParam<SplitCase> {};

// The body read in one piece is the yardstick here, so this test finds differences between cuts
// and not mistakes common to all of them. The tests below check the content of the same
// recordings.
TEST_P(EverySplit, ByteByByteAndEveryOffsetGiveTheSameEvents) {
  const std::string body = fixture(GetParam().fixture);
  const auto whole = replay_whole(GetParam().dialect, body);
  // Without this, a reader that sent nothing would pass, because empty results are equal in every
  // cut.
  ASSERT_FALSE(whole.empty());

  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i) bytes.emplace_back(body.data() + i, 1);
  EXPECT_EQ(replay(GetParam().dialect, bytes), whole) << "byte by byte";

  // Runs from 0 through the size itself, so an empty first part and an empty last part are both
  // fed. A body of n bytes is replayed n + 1 times.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    const std::string_view all(body);
    // ASSERT stops at the first bad offset; otherwise one mistake could be reported once for
    // nearly every byte of the recording.
    ASSERT_EQ(replay(GetParam().dialect, {all.substr(0, cut), all.substr(cut)}), whole) << "split at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EverySplit,
                         testing::Values(SplitCase{"anthropic_text.sse", Dialect::Anthropic},
                                         SplitCase{"anthropic_tools.sse", Dialect::Anthropic},
                                         SplitCase{"anthropic_error.sse", Dialect::Anthropic},
                                         SplitCase{"openai_text.sse", Dialect::OpenAi},
                                         SplitCase{"openai_tools.sse", Dialect::OpenAi},
                                         SplitCase{"openai_variants.sse", Dialect::OpenAi},
                                         SplitCase{"openai_error.sse", Dialect::OpenAi}),
                         [](const auto& info) {
                           std::string name = info.param.fixture;
                           // gtest allows only letters, digits and underscores in a parameter
                           // name, so the dot and what follows go: "openai_text.sse" becomes
                           // "openai_text".
                           return name.substr(0, name.find('.'));
                         });

TEST(AnthropicStream, TextWithSplitCharactersAndUsage) {
  const auto events = replay_whole(Dialect::Anthropic, fixture("anthropic_text.sse"));
  // Two text deltas and the closing Done. The content and the single text block further down are
  // the two deltas put together.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ev::TextDelta>(events[0]).text, "Grüße, ");
  EXPECT_EQ(std::get<ev::TextDelta>(events[1]).text, "世界 🌍");
  const auto& r = done_of(events);
  EXPECT_EQ(r.model, "claude-sonnet-5-20260101");
  EXPECT_EQ(r.content, "Grüße, 世界 🌍");
  EXPECT_EQ(r.blocks, (std::vector<ContentBlock>{TextBlock{"Grüße, 世界 🌍"}}));
  EXPECT_EQ(r.stop_reason, StopKind::EndTurn);
  // Fields that are not named keep their defaults, so this comparison also requires that no cache
  // or reasoning tokens were counted.
  EXPECT_EQ(r.usage, (Usage{.input_tokens = 25, .output_tokens = 7}));
  EXPECT_EQ(r.provider, ProviderKind::anthropic());
  EXPECT_TRUE(r.timing.has_value());
}

TEST(AnthropicStream, ThinkingToolCallsAndCacheSplit) {
  const auto events = replay_whole(Dialect::Anthropic, fixture("anthropic_tools.sse"));
  // The calls are numbered 2 and 3 because an index in this dialect counts content blocks of every
  // kind, including the thinking and the text before them. The second call has no input delta at
  // all, as its input arrived with its start.
  const std::vector<StreamEvent> expected_head{
      ev::ThinkingDelta{"Need the file."},
      ev::TextDelta{"Reading it."},
      ev::ToolUseStart{2, "toolu_1", "read_file"},
      ev::ToolInputDelta{2, ""},
      ev::ToolInputDelta{2, "{\"path\": \"src/ma"},
      ev::ToolInputDelta{2, "in.cpp\", \"limit\": 20}"},
      ev::ToolUseEnd{2},
      ev::ToolUseStart{3, "toolu_2", "list_dir"},
      ev::ToolUseEnd{3},
  };
  ASSERT_EQ(events.size(), expected_head.size() + 1);
  // The last event is left out of this comparison because its response is checked field by field
  // below.
  EXPECT_EQ(std::vector<StreamEvent>(events.begin(), events.end() - 1), expected_head);
  const auto& r = done_of(events);
  // Thinking was sent as an event but does not appear among the blocks of the finished response.
  EXPECT_EQ(r.blocks, (std::vector<ContentBlock>{
                          TextBlock{"Reading it."},
                          ToolUseBlock{"toolu_1", "read_file", json{{"limit", 20}, {"path", "src/main.cpp"}}},
                          // The input that came whole with the block's start is kept.
                          ToolUseBlock{"toolu_2", "list_dir", json{{"path", "."}}},
                      }));
  EXPECT_EQ(r.stop_reason, StopKind::ToolUse);
  // The cache writes are kept both as a total and by lifetime: 500 for five minutes and 1000 for
  // one hour make up the 1500.
  EXPECT_EQ(r.usage, (Usage{.input_tokens = 100,
                            .output_tokens = 42,
                            .cache_read_tokens = 2000,
                            .cache_write_tokens = 1500,
                            .cache_write_5m_tokens = 500,
                            .cache_write_1h_tokens = 1000}));
}

TEST(AnthropicStream, ErrorEventEndsWithoutDone) {
  const auto events = replay_whole(Dialect::Anthropic, fixture("anthropic_error.sse"));
  // What came before the error is still delivered, and no Done follows although finish() is called
  // afterwards.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], StreamEvent(ev::Error{"Overloaded"}));
}

// Tool call arguments of exactly the reply's cap, {"p":"xx…"}, in two pieces.
std::vector<std::string> arguments_at_cap() {
  // The wrapping {"p":" takes 6 bytes and the closing "} takes 2, so 8 are subtracted to make the
  // whole text exactly as long as the cap.
  const std::string whole = "{\"p\":\"" + std::string(kMaxToolArgumentBytes - 8, 'x') + "\"}";
  // Each half is far below the cap, so the cap is reached only by adding the pieces up.
  return {whole.substr(0, whole.size() / 2), whole.substr(whole.size() / 2)};
}

// Builds one complete call: a start without input, a delta for each piece and a stop. The block id
// is derived from the index, so calls with different indexes can be joined into one body.
std::string anthropic_tool_call(int index, const std::vector<std::string>& pieces) {
  const std::string i = std::to_string(index);
  std::string body = "data: {\"type\":\"content_block_start\",\"index\":" + i +
                     ",\"content_block\":{\"type\":\"tool_use\",\"id\":\"t" + i + "\",\"name\":\"Write\"}}\n\n";
  for (const auto& piece : pieces)
    body += "data: {\"type\":\"content_block_delta\",\"index\":" + i +
            ",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":" + json(piece).dump() + "}}\n\n";
  return body + "data: {\"type\":\"content_block_stop\",\"index\":" + i + "}\n\n";
}

// Only the first chunk has the id and the name; later ones are tied to the call by index alone.
// There is no closing event, because in this format a call has no end of its own.
std::string openai_tool_call(int index, const std::vector<std::string>& pieces) {
  const std::string i = std::to_string(index);
  std::string body = "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + i + ",\"id\":\"c" + i +
                     "\",\"function\":{\"name\":\"Write\",\"arguments\":\"\"}}]}}]}\n\n";
  // dump() turns a piece into a quoted JSON string. That is needed because pieces contain
  // quotation marks and may be cut in the middle of an object.
  for (const auto& piece : pieces)
    body += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + i +
            ",\"function\":{\"arguments\":" + json(piece).dump() + "}}]}}]}\n\n";
  return body;
}

// The cap counts every call of the reply together: one call at the cap passes whole, a second call's
// first byte past it ends the stream.
void add_argument_cap_cases(std::vector<EdgeCase>& cases,
                            const std::function<std::string(int, const std::vector<std::string>&)>& call) {
  cases.push_back({"tool arguments of exactly 4 MiB pass", call(0, arguments_at_cap()), [](const std::vector<StreamEvent>& events) {
                     ASSERT_TRUE(std::holds_alternative<ev::Done>(events.back()));
                     const auto& blocks = done_of(events).blocks;
                     ASSERT_EQ(blocks.size(), 1u);
                     // The wrapping took 8 bytes of the cap, so this length shows that no byte of
                     // the value was lost.
                     EXPECT_EQ(std::get<ToolUseBlock>(blocks[0]).input["p"].get<std::string>().size(),
                               kMaxToolArgumentBytes - 8);
                   }});
  // The second call adds a single byte, giving the cap plus one in total. On its own that call
  // would be tiny, which shows that the count is not kept per call.
  cases.push_back({"a reply's tool arguments past 4 MiB together end the stream",
                   call(0, arguments_at_cap()) + call(1, {"{"}), [](const auto& events) {
                     EXPECT_EQ(events.back(),
                               StreamEvent(ev::Error{"the provider sent tool call arguments larger than 4 MiB"}));
                   }});
}

TEST(AnthropicStream, EdgeCases) {
  std::vector<EdgeCase> cases{
      {"tool call cut before its stop is dropped",
       "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"n\"}}\n\n"
       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\"}}\n\n",
       [](const auto& events) {
         // The missing stop drops the call but does not fail the reply: Done still comes, with the
         // stop reason that applies when none was sent.
         EXPECT_TRUE(done_of(events).blocks.empty());
         EXPECT_EQ(done_of(events).stop_reason, StopKind::EndTurn);
       }},
      {"empty tool input gives an empty object",
       "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"n\",\"input\":{}}}\n\n"
       "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
       [](const auto& events) {
         EXPECT_EQ(done_of(events).blocks, (std::vector<ContentBlock>{ToolUseBlock{"t", "n", json::object()}}));
       }},
      {"unknown stop reason",
       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"pause_turn\"}}\n\n",
       [](const auto& events) {
         EXPECT_EQ(done_of(events).stop_reason, StopKind::Unknown);
         // The body has a stop reason but no delta, and without a delta there is nothing to time.
         EXPECT_FALSE(done_of(events).timing.has_value());
       }},
      {"error without a message",
       "data: {\"type\":\"error\"}\n\n",
       [](const auto& events) { EXPECT_EQ(events.back(), StreamEvent(ev::Error{"unknown stream error"})); }},
      {"a body without any event is an error, not an empty reply", "",
       [](const auto& events) {
         // finish() on a reader that saw no event sends an error, so an empty connection cannot
         // pass for a reply without text.
         ASSERT_EQ(events.size(), 1u);
         EXPECT_TRUE(std::holds_alternative<ev::Error>(events[0]));
       }},
  };
  add_argument_cap_cases(cases, anthropic_tool_call);
  // Inputs that come whole with their blocks' starts count too: the second one past the cap ends the stream.
  std::string whole_inputs;
  // Each value is half the cap plus one byte, so one input fits with its wrapping and the two
  // values alone exceed the cap by two bytes. No input delta is involved, so counting deltas alone
  // would miss this.
  for (int i = 0; i < 2; ++i)
    whole_inputs += "data: {\"type\":\"content_block_start\",\"index\":" + std::to_string(i) +
                    ",\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"Write\",\"input\":{\"p\":\"" +
                    std::string(kMaxToolArgumentBytes / 2 + 1, 'x') + "\"}}}\n\n";
  cases.push_back({"whole tool inputs past 4 MiB together end the stream", whole_inputs, [](const auto& events) {
                     EXPECT_EQ(events.back(),
                               StreamEvent(ev::Error{"the provider sent tool call arguments larger than 4 MiB"}));
                   }});
  check_edge_cases(Dialect::Anthropic, cases);
}

TEST(OpenAiStream, TextReasoningCommentsAndCacheMissUsage) {
  const auto events = replay_whole(Dialect::OpenAi, fixture("openai_text.sse"));
  // A delta with empty text is passed on as an event and not swallowed; it adds nothing to the
  // content.
  const std::vector<StreamEvent> expected_head{ev::TextDelta{""}, ev::ThinkingDelta{"Think "}, ev::TextDelta{"Ça va "},
                                               ev::TextDelta{"très bien ✓"}};
  ASSERT_EQ(events.size(), expected_head.size() + 1);
  EXPECT_EQ(std::vector<StreamEvent>(events.begin(), events.end() - 1), expected_head);
  const auto& r = done_of(events);
  EXPECT_EQ(r.model, "deepseek-v4-pro");
  EXPECT_EQ(r.content, "Ça va très bien ✓");
  EXPECT_EQ(r.blocks, (std::vector<ContentBlock>{TextBlock{"Ça va très bien ✓"}}));
  EXPECT_EQ(r.stop_reason, StopKind::EndTurn);
  EXPECT_EQ(r.usage, (Usage{.input_tokens = 60, .output_tokens = 12, .cache_read_tokens = 30, .reasoning_tokens = 4}));
  EXPECT_EQ(r.provider, ProviderKind::openai());
}

TEST(OpenAiStream, ToolCallsOutOfOrderEndInIndexOrder) {
  const auto events = replay_whole(Dialect::OpenAi, fixture("openai_tools.sse"));
  // The call with index 1 opens first and the fragments interleave, so each has to be added to the
  // call it names. The ends come after all input and in index order, whatever the order of the
  // starts.
  const std::vector<StreamEvent> expected_head{
      ev::ToolUseStart{1, "call_b", "write_file"}, ev::ToolInputDelta{1, ""},
      ev::ToolUseStart{0, "call_a", "read_file"},  ev::ToolInputDelta{0, "{\"pa"},
      ev::ToolInputDelta{1, "{\"path\":\"b\"}"},   ev::ToolInputDelta{0, "th\":\"a\"}"},
      ev::ToolUseEnd{0},                           ev::ToolUseEnd{1},
  };
  ASSERT_EQ(events.size(), expected_head.size() + 1);
  EXPECT_EQ(std::vector<StreamEvent>(events.begin(), events.end() - 1), expected_head);
  const auto& r = done_of(events);
  // The arguments of call_a arrived as {"pa and th":"a"}, neither of which is valid JSON, so they
  // can be parsed only once they have been joined.
  EXPECT_EQ(r.blocks, (std::vector<ContentBlock>{ToolUseBlock{"call_a", "read_file", json{{"path", "a"}}},
                                                 ToolUseBlock{"call_b", "write_file", json{{"path", "b"}}}}));
  EXPECT_EQ(r.stop_reason, StopKind::ToolUse);
  EXPECT_EQ(r.usage, (Usage{.input_tokens = 70, .output_tokens = 20, .cache_read_tokens = 30}));
}

TEST(OpenAiStream, FragmentsWithoutIndexAreToldApartByIdAndUsageInsideTheChoiceIsRead) {
  const auto events = replay_whole(Dialect::OpenAi, fixture("openai_variants.sse"));
  const auto& r = done_of(events);
  EXPECT_EQ(r.blocks, (std::vector<ContentBlock>{ToolUseBlock{"call_x", "read_file", json{{"path", "x"}}},
                                                 ToolUseBlock{"call_y", "list_dir", json::object()}}));
  // The reply contains tool calls, yet the stop reason is still the length limit: the presence of
  // calls does not turn it into ToolUse.
  EXPECT_EQ(r.stop_reason, StopKind::MaxTokens);
  EXPECT_EQ(r.usage, (Usage{.input_tokens = 50, .output_tokens = 9}));
}

TEST(OpenAiStream, InStreamErrorObjectEndsWithError) {
  const auto events = replay_whole(Dialect::OpenAi, fixture("openai_error.sse"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], StreamEvent(ev::Error{"upstream model crashed"}));
}

TEST(OpenAiStream, EdgeCases) {
  // In the first row the closing blank line is missing, so "b" is still an unfinished event when
  // the body ends. In the second, the literal is split after \xFF because C++ would otherwise read
  // the letter b as a further hex digit.
  std::vector<EdgeCase> cases{
      {"a last event without a blank line is lost",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}",
       [](const auto& events) { EXPECT_EQ(done_of(events).content, "a"); }},
      {"a byte that never starts UTF-8 becomes U+FFFD",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF" "b\"}}]}\n\n",
       [](const auto& events) { EXPECT_EQ(done_of(events).content, "a\xEF\xBF\xBD" "b"); }},
      {"arguments that never arrive give an empty object",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c\"}]}}]}\n\n",
       [](const auto& events) {
         // The element has an id but no index, name or arguments. It still opens a call, with an
         // empty name and an empty object as input.
         EXPECT_EQ(done_of(events).blocks, (std::vector<ContentBlock>{ToolUseBlock{"c", "", json::object()}}));
       }},
      {"a non-object element opens no call",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[7]}}]}\n\n",
       [](const auto& events) { EXPECT_TRUE(done_of(events).blocks.empty()); }},
      {"usage without prompt_tokens leaves the input; cached above prompt gives 0",
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"prompt_tokens_details\":{\"cached_tokens\":120}}}\n\n"
       "data: {\"choices\":[],\"usage\":{\"completion_tokens\":5}}\n\n",
       [](const auto& events) {
         // The first usage has 120 cached of 100 prompt tokens; the input is the difference, held
         // at 0 so that it does not go below zero. The second one brings only the 5 output tokens
         // and leaves the earlier figures alone.
         EXPECT_EQ(done_of(events).usage, (Usage{.input_tokens = 0, .output_tokens = 5, .cache_read_tokens = 120}));
       }},
      {"content filter is a refusal; no delta means no timing",
       "data: {\"choices\":[{\"finish_reason\":\"content_filter\"}]}\n\n",
       [](const auto& events) {
         EXPECT_EQ(done_of(events).stop_reason, StopKind::Refusal);
         EXPECT_FALSE(done_of(events).timing.has_value());
       }},
      {"only the [DONE] marker is an error", "data: [DONE]\n\n",
       [](const auto& events) {
         // The marker ends a stream but is no content, so a body made of it alone is treated like
         // an empty one.
         ASSERT_EQ(events.size(), 1u);
         EXPECT_TRUE(std::holds_alternative<ev::Error>(events[0]));
       }},
  };
  add_argument_cap_cases(cases, openai_tool_call);
  check_edge_cases(Dialect::OpenAi, cases);
}

// A streamed request answered with a whole reply is read as that reply, in any chunking; anything
// else that is no event stream is named in the error.
TEST(StreamReaders, ABodyThatIsNoStream) {
  struct Case {
    const char* name;
    Dialect dialect;
    std::string body;
    std::string text;   // the reply's text, when it is a reply
    std::string error;  // else the error's message
  };
  // The pretty-printed reply and the HTML page both contain a blank line, which is also what
  // separates events in a stream. They have to be recognised as a whole even though the cutter
  // sees a separator in the middle.
  const std::vector<Case> cases{
      {"a whole Messages reply", Dialect::Anthropic,
       R"({"id":"msg_1","type":"message","role":"assistant","model":"served","content":[{"type":"text","text":"Hello there."}],)"
       R"("stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":3}})",
       "Hello there.", ""},
      {"a whole chat-completions reply, pretty-printed", Dialect::OpenAi,
       "{\n  \"model\": \"served\",\n\n  \"choices\": [{\"message\": {\"role\": \"assistant\", \"content\": \"Hi!\"},"
       " \"finish_reason\": \"stop\"}],\n  \"usage\": {\"prompt_tokens\": 9, \"completion_tokens\": 2}\n}\n",
       "Hi!", ""},
      {"a captive portal's page", Dialect::OpenAi,
       "<html>\n<head><title>Hotel Wi-Fi</title></head>\n\n<body>Please sign in</body></html>", "",
       "The provider sent back an HTML page instead of a reply. It begins: “Hotel Wi-Fi Please sign in”"},
      {"an error object on a 200", Dialect::Anthropic,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "",
       "The provider sent back an error instead of a reply: “Overloaded”"},
      {"a stream of nothing but its end", Dialect::OpenAi, "data: [DONE]\n\n", "",
       "The provider ended the reply without sending anything."},
      {"nothing at all", Dialect::Anthropic, "", "", "The provider ended the reply without sending anything."},
  };
  for (const auto& c : cases) {
    // 0 reads the body at once, 1 cuts everywhere, and 7 puts the cuts at places that do not line
    // up with the text.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(fmt::format("{}, reads of {}", c.name, size));
      const auto events = replay_chunked(c.dialect, c.body, size);
      ASSERT_FALSE(events.empty());
      if (c.error.empty()) {
        // One text delta and Done, even when the body arrives byte by byte: the text of such a
        // reply is sent in one piece.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(std::get<ev::TextDelta>(events[0]).text, c.text);
        EXPECT_EQ(done_of(events).content, c.text);
        EXPECT_EQ(done_of(events).model, "served");
        // The same kind results from "end_turn" in one dialect and from "stop" in the other.
        EXPECT_EQ(done_of(events).stop_reason, StopKind::EndTurn);
        EXPECT_GT(done_of(events).usage.output_tokens, 0u);
      } else {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(std::get<ev::Error>(events[0]).message, c.error);
      }
    }
  }
}

TEST(StreamReaders, TransportFailureEndsWithErrorNotDone) {
  for (Dialect d : {Dialect::Anthropic, Dialect::OpenAi}) {
    const std::string body = fixture(d == Dialect::Anthropic ? "anthropic_text.sse" : "openai_text.sse");
    // Half of a good recording is fed before the failure. Whatever was read by then may have been
    // sent, so only the last event is checked.
    const auto events = replay(d, {std::string_view(body).substr(0, body.size() / 2)}, "connection reset");
    ASSERT_FALSE(events.empty());
    const auto* error = std::get_if<ev::Error>(&events.back());
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->message.find("connection reset"), std::string::npos);
    // The error carries the transport failure itself next to the readable message, so a receiver
    // can tell it from an error the provider reported.
    EXPECT_EQ(error->broken, GatewayError::http("connection reset"));
  }
}

// Neither finish() nor fail() is called here, so the error has to come out of feed() itself.
TEST(StreamReaders, OversizedEventEndsWithError) {
  std::vector<StreamEvent> events;
  OpenAiStreamReader reader("m", MonotonicClock::now(), [&](StreamEvent&& e) {
    events.push_back(std::move(e));
    return true;
  });
  const std::string megabyte(1024 * 1024, 'x');
  reader.feed("data: \"");
  bool going = true;
  // No blank line ever comes, so the reader has to hold on to what it gets until the limit stops
  // it. Twenty rounds exceed the 16 MiB limit and still end the loop if feed() should go on
  // answering true, in which case the next check fails.
  for (int i = 0; i < 20 && going; ++i) going = reader.feed(megabyte);
  EXPECT_FALSE(going);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ev::Error>(events[0]));
}

// A body whose outcome must not depend on how its bytes are cut, read by the reader alone and by
// the real streamed call from a loopback server.
struct ChunkingCase {
  const char* name;
  Dialect dialect;
  std::string body;
  // Called on the events of the one-read replay alone; the other ways of reading are compared with
  // those events.
  std::function<void(const std::vector<StreamEvent>&)> check;
};

std::string openai_text_event(std::string_view text) {
  // The doubled braces are how fmt writes a single brace. The text goes in as it is, so it must
  // not contain characters that JSON would need escaped.
  return fmt::format("data: {{\"choices\":[{{\"delta\":{{\"content\":\"{}\"}}}}]}}\n\n", text);
}

// A failing ASSERT leaves this helper but not the test that called it, so a caller carries on with
// its own checks.
void expect_error_containing(const std::vector<StreamEvent>& events, std::string_view text) {
  ASSERT_FALSE(events.empty());
  const auto* error = std::get_if<ev::Error>(&events.back());
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->message.find(text), std::string::npos) << error->message;
}

// A streamed reply from `fake` in the case's dialect.
std::expected<StreamReceiver, GatewayError> open_loopback(const test::FakeProvider& fake, Dialect dialect) {
  const bool anthropic = dialect == Dialect::Anthropic;
  Endpoint endpoint;
  endpoint.id = "fake";
  endpoint.protocol = anthropic ? Protocol::Anthropic : Protocol::OpenAi;
  // The call adds the rest of the path to this base, and the sum must equal loopback_path(), since
  // the fake server looks up its replies by path.
  endpoint.base_url = fake.url() + "/v1";
  endpoint.auth = AuthMode{AuthMode::Kind::Bearer, {}};
  // Provider and request are local and gone once this function returns, while the caller goes on
  // reading from the receiver.
  HttpProvider provider(endpoint, "k");
  ChatRequest request;
  request.model = "requested-model";
  request.messages = {Message{Role::User, {TextBlock{"hello"}}}};
  return stream_chat(provider, request);
}

std::string loopback_path(Dialect dialect) {
  return dialect == Dialect::Anthropic ? "/v1/messages" : "/v1/chat/completions";
}

// The events with each run of deltas that go on from one another (text, or one tool call's input)
// made one: those may reach a stream's receiver joined in any way, so runs are compared whole.
// Thinking deltas come one by one, as the reply has them.
std::vector<StreamEvent> joined_deltas(std::vector<StreamEvent> events) {
  // Gives access to the text inside the event so that it can be extended in place. Null marks the
  // kinds that must stay separate, thinking among them.
  const auto text_of_delta = [](StreamEvent& event) -> std::string* {
    if (auto* text = std::get_if<ev::TextDelta>(&event)) return &text->text;
    if (auto* input = std::get_if<ev::ToolInputDelta>(&event)) return &input->partial_json;
    return nullptr;
  };
  std::vector<StreamEvent> joined;
  for (auto& event : events) {
    if (!joined.empty() && joined.back().index() == event.index() && text_of_delta(event)) {
      const auto* input = std::get_if<ev::ToolInputDelta>(&event);
      // Text joins any text just before it, but tool input needs the same call index as well. Text
      // "a", "b" becomes "ab", while inputs for calls 0, 1, 0, 1 stay four events.
      if (!input || input->index == std::get<ev::ToolInputDelta>(joined.back()).index) {
        *text_of_delta(joined.back()) += *text_of_delta(event);
        continue;
      }
    }
    joined.push_back(std::move(event));
  }
  return joined;
}

std::vector<StreamEvent> stream_from_loopback(const ChunkingCase& c, std::size_t chunk_size) {
  // Declared before the receiver, so the server is still there until the stream has been read to
  // its end.
  test::FakeProvider fake;
  fake.push_reply(loopback_path(c.dialect), test::FakeReply::sse(c.body, chunk_size));
  auto receiver = open_loopback(fake, c.dialect);
  EXPECT_TRUE(receiver) << gateway_error_text(receiver.error());
  // A function that returns a value cannot use ASSERT, so a failed call is recorded above and an
  // empty list is returned, which then differs from the expected events.
  if (!receiver) return {};
  std::vector<StreamEvent> events;
  while (auto e = receiver->recv()) events.push_back(std::move(*e));
  return without_timings(std::move(events));
}

TEST(StreamReaders, OutcomeIsTheSameInEveryChunkingAndOverLoopback) {
  // One byte above the limit before the field name is even counted, so the event is too large
  // whichever way its length is measured.
  const std::string oversized_text(kMaxSseEventBytes + 1, 'x');
  // The event's own text is exactly at the limit; its separator is the longer CRLF form.
  const std::string payload_at_limit = "{\"choices\":[{\"delta\":{\"content\":\"\"}}],\"pad\":\"\"}";
  // The arithmetic: 6 bytes for "data: ", the payload without its last two, then limit - 6 -
  // payload length of padding, then those two again, which gives the limit exactly. The four
  // separator bytes come on top and must not count.
  const std::string at_limit =
      "data: " + payload_at_limit.substr(0, payload_at_limit.size() - 2) +
      std::string(kMaxSseEventBytes - 6 - payload_at_limit.size(), 'p') + "\"}\r\n\r\n" + openai_text_event("after");
  std::vector<ChunkingCase> cases{
      {"an error object next to choices ends the stream with that error", Dialect::OpenAi,
       openai_text_event("Hel") +
           "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}],\"error\":{\"message\":\"upstream failed\"}}\n\n" +
           openai_text_event("never"),
       [](const auto& events) {
         // The "lo" in the same chunk as the error is not delivered, and the event after it is not
         // read.
         ASSERT_EQ(events.size(), 2u);
         EXPECT_EQ(events[0], StreamEvent(ev::TextDelta{"Hel"}));
         EXPECT_EQ(events[1], StreamEvent(ev::Error{"upstream failed"}));
       }},
      {"an oversized event that arrives whole is refused", Dialect::OpenAi,
       openai_text_event("before") + "data: \"" + oversized_text + "\"\n\n" + openai_text_event("after"),
       [](const auto& events) {
         // Even when all three events arrive in one read, the one before the oversized event is
         // delivered and the one after it is not.
         ASSERT_EQ(events.size(), 2u);
         EXPECT_EQ(events[0], StreamEvent(ev::TextDelta{"before"}));
         expect_error_containing(events, "larger than 16 MiB");
       }},
      {"an oversized Anthropic event is refused too", Dialect::Anthropic,
       "data: " + oversized_text + "\n\ndata: {\"type\":\"message_stop\"}\n\n",
       [](const auto& events) {
         ASSERT_EQ(events.size(), 1u);
         expect_error_containing(events, "larger than 16 MiB");
       }},
      {"an event exactly at the limit passes", Dialect::OpenAi, at_limit,
       [](const auto& events) {
         ASSERT_FALSE(events.empty());
         ASSERT_TRUE(std::holds_alternative<ev::Done>(events.back()));
         // The event at the limit has empty content, so the text of the next event shows both that
         // it was accepted and that the reader found the right place to continue.
         EXPECT_EQ(done_of(events).content, "after");
       }},
      {"a tool call element that is not an object opens no call", Dialect::OpenAi,
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[null,{\"id\":\"call_1\",\"function\":{\"name\":\"read_file\","
       "\"arguments\":\"{\\\"path\\\":\\\"a\\\"}\"}}]}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[null]},\"finish_reason\":\"tool_calls\"}]}\n\n",
       [](const auto& events) {
         ASSERT_FALSE(events.empty());
         // The null in front takes no number: the real call gets index 0 although it is second in
         // the array. The later null neither opens a call nor disturbs the open one.
         EXPECT_EQ(events[0], StreamEvent(ev::ToolUseStart{0, "call_1", "read_file"}));
         EXPECT_EQ(done_of(events).blocks,
                   (std::vector<ContentBlock>{ToolUseBlock{"call_1", "read_file", json{{"path", "a"}}}}));
       }},
  };
  // Over loopback, deltas that come in a burst are joined: never thinking, nor text with anything
  // else, nor one tool call's input with another's, whose runs interleave here.
  cases.push_back({"deltas of other kinds and other calls stay apart", Dialect::OpenAi,
                   "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"th\"}}]}\n\n"
                   "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"ink\"}}]}\n\n" +
                       openai_text_event("a") + openai_text_event("b") +
                       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c0\",\"function\":{"
                       "\"name\":\"n\",\"arguments\":\"{\\\"x\\\"\"}}]}}]}\n\n"
                       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"c1\",\"function\":{"
                       "\"name\":\"m\",\"arguments\":\"{\"}}]}}]}\n\n"
                       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\":1}\"}}]}}]}\n\n"
                       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\"}\"}}]},"
                       "\"finish_reason\":\"tool_calls\"}]}\n\n",
                   [](const auto& events) {
                     // Checking for "th" rather than "think" shows that the two reasoning
                     // fragments were not joined.
                     EXPECT_EQ(events[0], StreamEvent(ev::ThinkingDelta{"th"}));
                     // The fragments {"x" and :1} belong to call 0, and { and } to call 1. Mixing
                     // them up would leave both inputs unreadable as JSON.
                     EXPECT_EQ(done_of(events).blocks,
                               (std::vector<ContentBlock>{TextBlock{"ab"}, ToolUseBlock{"c0", "n", json{{"x", 1}}},
                                                          ToolUseBlock{"c1", "m", json::object()}}));
                   }});
  // Text read as the line before it leaves, over loopback, with the rest read from the same bytes,
  // and before a line of another shape adds its own text.
  const auto anthropic_text = [](std::string_view text) {
    // The text is inserted without escaping. The order of the keys matters too: the case further
    // down swaps "text" and "type" to get a line of another shape.
    return "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
           std::string(text) + "\"}}\n\n";
  };
  // Here "index" follows the delta, unlike in the lines around it. If the two shapes were read
  // along separate paths without keeping order, the "c" would land in the wrong place in "abcd".
  cases.push_back({"text of lines of another shape follows the text read before it", Dialect::OpenAi,
                   openai_text_event("a") + openai_text_event("b") +
                       "data: {\"choices\":[{\"delta\":{\"content\":\"c\"},\"index\":0}]}\n\n" +
                       openai_text_event("d"),
                   [](const auto& events) { EXPECT_EQ(done_of(events).content, "abcd"); }});
  cases.push_back({"and so in the Anthropic dialect", Dialect::Anthropic,
                   anthropic_text("a") + anthropic_text("b") +
                       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"text\":\"c\","
                       "\"type\":\"text_delta\"}}\n\n" +
                       anthropic_text("d") + "data: {\"type\":\"message_stop\"}\n\n",
                   [](const auto& events) { EXPECT_EQ(done_of(events).content, "abcd"); }});
  // Looks at the last event only, because one of the bodies sends ordinary text before the nested
  // part.
  const auto too_deep = [](const auto& events) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), StreamEvent(ev::Error{std::string(kProviderJsonTooDeep)}));
  };
  const std::string deep = test::nested_json();
  // The same nesting wrapped up as a JSON string. The event around it is then shallow, and the
  // depth shows only when the collected arguments are parsed; the raw form tests the parsing of
  // the event itself.
  const std::string deep_as_string = json(deep).dump();
  cases.push_back({"a tool input nested 10,000 levels ends the stream", Dialect::Anthropic,
                   "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\","
                   "\"name\":\"n\"}}\n\n"
                   "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\","
                   "\"partial_json\":" + deep_as_string + "}}\n\n"
                   "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
                   too_deep});
  cases.push_back({"an Anthropic event nested 10,000 levels ends the stream", Dialect::Anthropic,
                   "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\","
                   "\"id\":\"t\",\"name\":\"n\",\"input\":" + deep + "}}\n\n",
                   too_deep});
  cases.push_back({"an OpenAI-style chunk nested 10,000 levels ends the stream", Dialect::OpenAi,
                   openai_text_event("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}],\"x\":" + deep + "}\n\n",
                   too_deep});
  cases.push_back({"tool arguments nested 10,000 levels end the stream", Dialect::OpenAi,
                   "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"name\":\"n\","
                   "\"arguments\":" + deep_as_string + "}}]}}]}\n\n",
                   too_deep});
  // A body of 16 MiB is a run of one byte but for its first and last bytes, where its events begin and
  // end and the limit falls: only there do reads of a byte or a few show anything, and only there are
  // they cut so; over loopback it is written in pieces, as a provider streams.
  constexpr std::size_t kEdge = 64 * 1024;
  // Each body is first read whole and checked, then read in several other ways that must give
  // equal events: small reads, large reads and a real call over loopback.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = replay_chunked(c.dialect, c.body, 0);
    c.check(whole);
    // The same condition under which replay_chunked keeps the middle in one read, so the middle
    // looked at next is not empty.
    const bool large = c.body.size() > 2 * kEdge;
    if (large) {
      const std::string_view middle = std::string_view(c.body).substr(kEdge, c.body.size() - 2 * kEdge);
      // Small reads skip the middle of a large body, which is justified only while that middle is
      // one repeated byte. A new case that breaks this assumption fails here instead of being
      // tested less than it seems.
      ASSERT_EQ(middle.find_first_not_of(middle[0]), std::string_view::npos) << "the middle is not one run";
    }
    for (std::size_t size : {std::size_t{1}, std::size_t{7}}) {
      EXPECT_EQ(replay_chunked(c.dialect, c.body, size, large ? kEdge : 0), whole) << "in reads of " << size << " bytes";
    }
    // Reads of this size are few enough to cut a large body all the way through, including the
    // middle that the small reads left whole.
    for (std::size_t size : {std::size_t{4096}, std::size_t{1} << 20}) {
      EXPECT_EQ(replay_chunked(c.dialect, c.body, size), whole) << "in reads of " << size << " bytes";
    }
    for (std::size_t size : {std::size_t{0}, std::size_t{4096}}) {
      // A size of 0 would send the large body in a single write; those bodies are sent in pieces
      // of 4096 only.
      if (large && size == 0) continue;
      // Both sides are joined, since the direct replay has its deltas one by one while the stream
      // may already have merged some of them.
      EXPECT_EQ(joined_deltas(stream_from_loopback(c, size)), joined_deltas(whole))
          << "over loopback in writes of " << size << " bytes";
    }
  }
}

// Deltas wait a moment so that a burst leaves together; when the model then pauses, what came
// must still reach the reader of the stream before the reply goes on.
TEST(StreamReaders, DeltasReachTheReaderWhileTheStreamPauses) {
  const std::string anthropic_text =
      "data: {\"type\":\"message_start\",\"message\":{\"model\":\"m\",\"usage\":{\"input_tokens\":1}}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n";
  // The chunks are separate writes of the server. The two OpenAI rows send the same bytes and
  // differ only in whether the second delta arrives with the first.
  struct Case {
    const char* name;
    Dialect dialect;
    std::vector<std::string> chunks;
  };
  for (const Case& c : {Case{"OpenAI, in one write", Dialect::OpenAi, {openai_text_event("Hel") + openai_text_event("lo")}},
                        Case{"OpenAI, in two writes", Dialect::OpenAi, {openai_text_event("Hel"), openai_text_event("lo")}},
                        Case{"Anthropic", Dialect::Anthropic, {anthropic_text}}}) {
    SCOPED_TRACE(c.name);
    test::FakeProvider fake;
    test::FakeReply reply = test::FakeReply::sse("");
    reply.chunks = c.chunks;
    // The reply stays open after its last chunk. If it ended there, the end of the stream would
    // bring out any waiting delta and hide the very delay being tested.
    reply.stall_after = true;
    fake.push_reply(loopback_path(c.dialect), reply);
    auto receiver = open_loopback(fake, c.dialect);
    ASSERT_TRUE(receiver) << gateway_error_text(receiver.error());
    // Far past the moment a delta may wait; only a delta held until the next event misses it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    std::vector<StreamEvent> events;
    // The deltas may come joined or in several rounds, so the text is collected until it is
    // complete instead of counting events.
    while (text != "Hello") {
      // Emptied before each round so that text from an earlier one is not added a second time.
      events.clear();
      ASSERT_TRUE(receiver->recv_ready_until(events, limit)) << "while the stream paused, only \"" << text << "\" came";
      for (const auto& event : events) {
        // The Anthropic body begins with a message start and a block start; neither may show up as
        // an event of its own.
        ASSERT_TRUE(std::holds_alternative<ev::TextDelta>(event));
        text += std::get<ev::TextDelta>(event).text;
      }
    }
  }
}

TEST(StreamReaders, GoneReceiverEndsTheReader) {
  int sent = 0;
  // Accepts the first event and refuses the second. The recording would give three, two deltas and
  // Done, so the refusal falls on the second delta.
  AnthropicStreamReader reader("m", MonotonicClock::now(), [&](StreamEvent&&) { return ++sent < 2; });
  EXPECT_FALSE(reader.feed(fixture("anthropic_text.sse")));
  EXPECT_EQ(sent, 2);
  reader.finish();
  // Unchanged after finish(): once the receiver has refused an event, it gets neither Done nor an
  // error.
  EXPECT_EQ(sent, 2);
}

TEST(SseCutting, SeparatorsAndPayloads) {
  SseEventCutter cutter;
  cutter.push("a\r\n\r\nb\n\nc");
  EXPECT_EQ(cutter.next(), "a");
  EXPECT_EQ(cutter.next(), "b");
  // The "c" has no separator yet, so it is kept and not given out; the two line feeds pushed next
  // complete it.
  EXPECT_EQ(cutter.next(), std::nullopt);
  cutter.push("\n\n");
  EXPECT_EQ(cutter.next(), "c");
  // Only the first data line counts, and both blanks after its colon are dropped. The event line
  // before it and the second data line are ignored.
  EXPECT_EQ(sse_data_payload("event: x\r\ndata:  {\"a\":1}\r\ndata: 2"), "{\"a\":1}");
  EXPECT_EQ(sse_data_payload(": comment\nid: 3"), std::nullopt);
  std::string carry, text;
  // \xC3 begins a two-byte character, so it is held back in carry instead of being replaced. The
  // next call completes it with \xA9.
  decode_utf8_append(carry, "a\xC3", text);
  EXPECT_EQ(text, "a");
  decode_utf8_append(carry, "\xA9z", text);
  EXPECT_EQ(text, "a\xC3\xA9z");
  decode_utf8_append(carry, "\xE0\x80x", text);
  // \xE0 cannot be followed by \x80 in valid UTF-8, so each of the two bytes becomes a U+FFFD of
  // its own, while the x after them is kept.
  EXPECT_EQ(text, "a\xC3\xA9z\xEF\xBF\xBD\xEF\xBF\xBDx");
  EXPECT_TRUE(carry.empty());
}

// Removes and returns the text before the first "\n\n" or "\r\n\r\n" (whichever begins earlier):
// the events of a whole body, cut the plain way.
std::optional<std::string> split_whole_body(std::string& buffer) {
  const auto lf = buffer.find("\n\n");
  const auto crlf = buffer.find("\r\n\r\n");
  if (lf == std::string::npos && crlf == std::string::npos) return std::nullopt;
  // The two separators cannot hide one another, as "\r\n\r\n" does not contain "\n\n". In
  // "a\r\n\r\nb\n\n" the first begins at 1 and the second at 6, so the cut is made at 1 and four
  // bytes are removed after the "a".
  const bool use_crlf = crlf != std::string::npos && (lf == std::string::npos || crlf < lf);
  const std::size_t at = use_crlf ? crlf : lf;
  std::string event = buffer.substr(0, at);
  buffer.erase(0, at + (use_crlf ? 4 : 2));
  return event;
}

// The events of a body, however its bytes are pushed: byte by byte and split in two anywhere, as
// split_whole_body cuts the whole body decoded at once. Each piece is a copy that dies once it has
// been cut, as the transfer's buffer is written over.
TEST(SseCutting, EventsAreTheSameInEveryPushing) {
  const auto cut = [](const std::vector<std::string_view>& pieces) {
    SseEventCutter cutter;
    std::vector<std::string> events;
    for (const auto piece : pieces) {
      // Allocated anew for each piece and freed at the end of the round, so a cutter that kept a
      // view into pushed bytes would be reading freed memory at the next push. The events are
      // copied out before that.
      auto copy = std::make_unique<std::string>(piece);
      cutter.push(*copy);
      while (auto event = cutter.next()) events.emplace_back(*event);
    }
    return events;
  };
  // Most bodies end in an unfinished event or hold empty ones. The mixed row is cut into "a\n",
  // "b\r", "c\n\r\nd", an empty event and "e\r", since a line feed next to a CRLF is not a
  // separator unless one of the two exact forms appears.
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"line feeds", "data: 1\n\ndata: 22\n\n: ping\n\ndata: 333\n\nda"},
      {"carriage returns", "data: 1\r\n\r\nevent: x\r\ndata: 2\r\n\r\n\r\n\r\ndata: 3"},
      {"mixed and odd separators", "a\n\r\n\r\nb\r\n\nc\n\r\nd\n\n\n\ne\r\r\n\r\n"},
      {"characters of several bytes", "data: \"\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x9A\x80\"\n\ndata: \xE2\x82\xAC\n\n"},
      {"invalid bytes", "data: a\xFF\n\ndata: \xE0\x80x\n\ndata: \xC3\n\ndata: end\n\n"},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    std::string carry;
    std::string rest;
    // The expected events come from decoding everything first and cutting afterwards, so a
    // character split between two pieces must give the same text as one that was never split.
    decode_utf8_append(carry, body, rest);
    std::vector<std::string> whole;
    while (auto event = split_whole_body(rest)) whole.push_back(*event);
    const std::string_view all(body);
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
    EXPECT_EQ(cut(bytes), whole) << "byte by byte";
    for (std::size_t at = 0; at <= all.size(); ++at)
      ASSERT_EQ(cut({all.substr(0, at), all.substr(at)}), whole) << "split at " << at;
  }
}

// Whether each piece of a body held a byte of a field line, as pieces split lines anywhere.
TEST(SseCutting, ProgressCountsFieldBytesOnlyAcrossPieces) {
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    std::vector<bool> progress;
  };
  // A line break counts by the line it ends: "\n\n" after "a: 1" is progress because it closes a
  // field line, while "\n" after a comment is not. In the third row the text after the colon looks
  // like a field but still belongs to the comment begun in the piece before.
  const std::vector<Case> cases = {
      {"events back to back", {"data: 1\n\ndata: 2\n\n", "data: 3\n\n"}, {true, true}},
      {"comments and blank lines", {": ping\n\n", "\r\n", ":", " keep-alive\r\n\r\n"}, {false, false, false, false}},
      {"a comment cut after its colon", {"data: 1\n\n:", " data: not a field\n", "\n"}, {true, false, false}},
      {"a field cut in its line", {": ping\n\ndat", "a: 1", "\n\n"}, {true, true, true}},
      {"a field line's end", {"data: 1", "\r\n\r\n", ": ping\n"}, {true, true, false}},
      {"comment then field in one piece", {": ping\n\ndata: 1\n\n: ping\n\n", ": again\n"}, {true, false}},
      {"a piece ending in a field's first byte", {": ping\n\nd", "ata: 1\n\n"}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One object for all pieces of a row, because whether a byte belongs to a field or a comment
    // can depend on how the line began in an earlier piece.
    SseProgress progress;
    std::vector<bool> seen;
    for (const auto piece : c.pieces) seen.push_back(progress.push(piece));
    EXPECT_EQ(seen, c.progress);
  }
}

}  // namespace
}  // namespace quarro::gateway
