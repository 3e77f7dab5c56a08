/*
 * Exercises the arithmetic and the transcript edits that keep a conversation inside a model's
 * context window. Sizes are counted in characters, turned into tokens by a ratio, and compared
 * with three quarters of the window less a reserve. When a transcript is over, old tool results
 * become stubs first, and if that is not enough the early messages are folded into notes by a
 * model call. The later groups drive that path through an HTTP provider against a fake server.
 * Many tests use a ratio of 1.0 so that tokens equal characters and expected figures can be worked
 * out by hand.
 */
#include "engine/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "fakes/fake_provider.h"
#include "support/temp_dir.h"

namespace quarro::engine {
namespace {

using gateway::ContentBlock;
using gateway::Message;
using gateway::Role;
using gateway::TextBlock;
using gateway::ToolResultBlock;
using gateway::ToolUseBlock;
using nlohmann::json;

Message user_text(std::string text) { return Message{Role::User, {TextBlock{std::move(text)}}}; }
Message assistant_text(std::string text) { return Message{Role::Assistant, {TextBlock{std::move(text)}}}; }
// With the default arguments this message weighs 6 characters in the estimates: 4 for "Read" and 2
// for the dumped "{}". The id adds nothing.
Message call(std::string id, std::string name = "Read", json input = json::object()) {
  return Message{Role::Assistant, {ToolUseBlock{std::move(id), std::move(name), std::move(input)}}};
}
// All ids land in one user message, each with its own result of the same length. Compaction
// protects whole result messages, so several ids here count as one of them.
Message results(std::vector<std::string> ids, std::size_t bytes = 1) {
  Message m{Role::User, {}};
  for (auto& id : ids) m.content.push_back(ToolResultBlock{std::move(id), std::string(bytes, 'r'), false});
  return m;
}

// Size 0 goes together with the Unknown source. The budget tests rely on the pair meaning "no
// limit known", not "no room at all".
const ContextWindow kUnknown{0, ContextWindow::Source::Unknown};
ContextWindow model_window(std::uint32_t size) { return {size, ContextWindow::Source::Model}; }

// A provider that only lists models; chat is never reached in the tests that use it.
class ListingProvider final : public gateway::Provider {
 public:
  ListingProvider(std::vector<gateway::ModelInfo> models, bool local) : models_(std::move(models)), local_(local) {}
  gateway::ProviderKind kind() const override { return gateway::ProviderKind{}; }
  const std::string& label() const override { return label_; }
  std::vector<gateway::ModelInfo> models() const override { return models_; }
  bool is_local() const override { return local_; }
  std::expected<std::vector<gateway::ModelInfo>, gateway::GatewayError> discover(std::stop_token) override { return models_; }
  const gateway::Endpoint* endpoint() const override { return nullptr; }
  std::vector<std::pair<std::string, gateway::RateEntry>> discovered_prices() const override { return {}; }
  void note_text_tool_calls(const std::string&) override {}
  gateway::ModelQuirks model_quirks(const std::string&) const override { return {}; }
  std::expected<gateway::ChatResponse, gateway::GatewayError> chat(gateway::ChatRequest, std::stop_token) override {
    // ADD_FAILURE marks the test failed but lets it run on, so the method still has to return
    // something. The error value serves for that.
    ADD_FAILURE() << "chat was not expected";
    return std::unexpected(gateway::GatewayError{});
  }
  std::expected<gateway::StreamReceiver, gateway::GatewayError> chat_stream(const gateway::ChatRequest&, std::stop_token,
                                                                         std::optional<std::chrono::steady_clock::time_point>) override {
    ADD_FAILURE() << "chat_stream was not expected";
    return std::unexpected(gateway::GatewayError{});
  }

 private:
  std::vector<gateway::ModelInfo> models_;
  bool local_;
  std::string label_ = "listing";
};

gateway::ModelInfo listed(std::string id, std::uint32_t window) {
  gateway::ModelInfo info;
  info.id = std::move(id);
  info.context_window = window;
  return info;
}

// Pins what counts towards a size: text bytes, the tool name plus its dumped input, the result
// content and the thinking text. Call ids, error flags and thinking signatures are left out.
TEST(ContextEstimates, BlocksAndTokens) {
  struct Case {
    std::vector<ContentBlock> blocks;
    std::uint64_t size;
  };
  // The dumped input is compact and has its keys sorted, which gives the 18 characters of the
  // second case. An image costs a flat 19136 however long its data is: 4 and 100000 characters of
  // data weigh the same.
  const Case cases[] = {
      {{TextBlock{"héllo"}}, 6},  // bytes, not characters
      {{ToolUseBlock{"a-long-call-id", "Read", json{{"path", "a"}, {"b", 1}}}}, 4 + 18},  // {"b":1,"path":"a"}
      {{ToolUseBlock{"x", "Glob", json::object()}}, 4 + 2},
      {{ToolResultBlock{"x", "out", true}}, 3},
      {{gateway::ThinkingBlock{"think", "signature not counted"}}, 5},
      {{gateway::ImageBlock{"image/png", "QUJD"}}, 19136},
      {{gateway::ImageBlock{"image/png", std::string(100000, 'A')}, TextBlock{"x"}}, 19137},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_content_size(c.blocks), c.size);

  // The division rounds up. 7 / 4.0 is 1.75 and gives 2, 7 / 3.5 is exactly 2 and stays 2, and 7 /
  // 3.4 is about 2.06 and gives 3.
  const std::vector<Message> seven = {user_text("abc"), assistant_text("defg")};
  EXPECT_EQ(estimate_messages_size(seven), 7u);
  EXPECT_EQ(estimate_tokens(seven, 4.0), 2u);  // ceil(7 / 4)
  EXPECT_EQ(estimate_tokens(seven, 3.5), 2u);
  EXPECT_EQ(estimate_tokens(seven, 3.4), 3u);
  EXPECT_EQ(estimate_tokens({}, 4.0), 0u);
  // Many images reach a window quickly: ten are 191360 characters, ~47840 tokens.
  EXPECT_EQ(estimate_tokens(std::vector<Message>(10, Message{Role::User, {gateway::ImageBlock{"image/png", "x"}}}), 4.0),
            47840u);

  // A tool weighs its name, description and dumped schema, so these two are 27 + 3 = 30
  // characters. The optional string is added before the division: 30 + 10 = 40, which is 10 tokens
  // at 4.0.
  const std::vector<gateway::ToolDef> tools = {{"Read", "Reads.", json{{"type", "object"}}},  // 4 + 6 + 17
                                               {"X", "", json::object()}};                   // 1 + 0 + 2
  EXPECT_EQ(tool_reserve(tools, std::nullopt, 1.0), 30u);
  EXPECT_EQ(tool_reserve(tools, std::string(10, 's'), 4.0), 10u);  // ceil(40 / 4)
  EXPECT_EQ(tool_reserve({}, std::nullopt, 4.0), 0u);
}

// A listed size of 0 means unknown for a remote model. A local provider has a ceiling of 32768,
// which also stands in when the model is not listed at all. A smaller listed size such as 8192 is
// kept and still reported as coming from the model.
TEST(ContextWindowOf, ListedLocalOrUnknown) {
  using Source = ContextWindow::Source;
  struct Case {
    std::vector<gateway::ModelInfo> models;
    bool local;
    ContextWindow window;
  };
  const Case cases[] = {
      {{listed("other", 1000), listed("m", 200000), listed("m", 5)}, false, {200000, Source::Model}},
      {{listed("m", 0)}, false, {0, Source::Unknown}},
      {{listed("m", 0), listed("m", 9000)}, false, {0, Source::Unknown}},  // the first listed entry decides
      {{}, false, {0, Source::Unknown}},
      {{listed("m", 8192)}, true, {8192, Source::Model}},
      {{listed("m", 32768)}, true, {32768, Source::LocalCap}},
      {{listed("m", 131072)}, true, {32768, Source::LocalCap}},
      {{}, true, {32768, Source::LocalCap}},
  };
  for (const auto& c : cases) {
    ListingProvider provider(c.models, c.local);
    EXPECT_EQ(resolve_context_window(provider, "m"), c.window) << c.models.size() << " " << c.local;
  }
}

// The order of choice is: a quirk limit wins untouched, an unknown window gives 8192, and
// otherwise the room left in three quarters of the window is clamped to 4096..32768. For a window
// of 20000, a reserve of 1000 and 4000 used, that is 15000 - 1000 - 4000 = 10000.
TEST(ReplyBudget, QuirkUnknownAndClampedRoom) {
  struct Case {
    std::optional<std::uint32_t> quirk;
    ContextWindow window;
    std::uint32_t reserve;
    std::uint32_t used;
    std::uint32_t budget;
  };
  // The last two rows subtract more than the budget holds (6000 - 9000). The types are unsigned,
  // so a plain subtraction would wrap to a huge number and clamp to 32768; the expected 4096 shows
  // that it must stop at zero first.
  const Case cases[] = {
      {1000, model_window(200000), 0, 0, 1000},   // a quirk limit is used as it is, below the floor
      {100000, kUnknown, 0, 0, 100000},           // and above the ceiling
      {std::nullopt, kUnknown, 0, 999999, 8192},  // however long the transcript
      {std::nullopt, model_window(200000), 1000, 100000, 32768},  // 149000 room, clamped down
      {std::nullopt, model_window(20000), 1000, 4000, 10000},     // 15000 - 1000 - 4000
      {std::nullopt, model_window(20001), 0, 0, 15000},           // floor of 3/4
      {std::nullopt, model_window(8000), 1000, 900, 4100},        // 6000 - 1000 - 900
      {std::nullopt, model_window(8000), 1000, 905, 4096},        // 4095 room, raised to the floor
      {std::nullopt, model_window(8000), 9000, 0, 4096},          // reserve above the budget
      {std::nullopt, model_window(8000), 0, 9000, 4096},          // used above the budget
  };
  for (const auto& c : cases)
    EXPECT_EQ(reply_token_budget(c.quirk, c.window, c.reserve, c.used), c.budget)
        << c.window.size << " " << c.reserve << " " << c.used;

  // Unlike the reply budget, this room has no floor and may be 0. No value is returned for an
  // unknown window, so a caller can tell "no limit known" from "nothing left".
  EXPECT_EQ(step_room(kUnknown, 0, 8192, 0), std::nullopt);
  EXPECT_EQ(step_room(model_window(20000), 1000, 4096, 4000), 5904u);  // 15000 - 5096 - 4000
  EXPECT_EQ(step_room(model_window(20000), 1000, 4096, 12000), 0u);
  EXPECT_EQ(step_room(model_window(4000), 1000, 4096, 0), 0u);
}

// The ratio is characters divided by input plus cache-read tokens, and it is taken only when
// plausible: 1.5 and 12.0 pass, 1.4 and 12.5 do not. With no characters or no tokens there is
// nothing to measure. A refused measurement leaves the ratio at its default of 4.0 and the
// calibrated flag unset.
TEST(Calibration, MeasuredRatioWithinBounds) {
  struct Case {
    std::uint64_t chars;
    std::uint64_t input;
    std::optional<std::uint64_t> cache_read;
    std::optional<double> taken;
  };
  const Case cases[] = {
      {1400, 1000, std::nullopt, std::nullopt},  // 1.4
      {1500, 1000, std::nullopt, 1.5},
      {12000, 1000, std::nullopt, 12.0},
      {12500, 1000, std::nullopt, std::nullopt},  // 12.5
      {3000, 400, 600, 3.0},                      // cache reads count as input
      {3000, 0, 1000, 3.0},
      {0, 1000, std::nullopt, std::nullopt},
      {3000, 0, std::nullopt, std::nullopt},
  };
  // A fresh ratio is built for each case. Reusing one would let an accepted value leak into the
  // next case, where the default 4.0 is expected after a refusal.
  for (const auto& c : cases) {
    CharsPerToken ratio;
    calibrate_chars_per_token(ratio, c.chars, c.input, c.cache_read);
    EXPECT_EQ(ratio.calibrated, c.taken.has_value()) << c.chars << "/" << c.input;
    EXPECT_DOUBLE_EQ(ratio.ratio, c.taken.value_or(4.0)) << c.chars << "/" << c.input;
  }
}

// A transcript of `exchanges` Read calls, each answered by `bytes` of output, after one user message.
std::vector<Message> reads(std::size_t exchanges, std::size_t bytes) {
  // The layout is fixed: message 0 is the user text, call i sits at 1 + 2i and its result at 2 +
  // 2i. Other tests index by that rule. With 1000-byte results an exchange weighs 22 + 1000
  // characters, so six of them plus "go" make 6134.
  std::vector<Message> messages = {user_text("go")};
  for (std::size_t i = 0; i < exchanges; ++i) {
    const std::string id = "c" + std::to_string(i);
    messages.push_back(call(id, "Read", json{{"file_path", "f" + std::to_string(i)}}));
    messages.push_back(results({id}, bytes));
  }
  return messages;
}

// Both steps throw when the expectation is wrong: at() on a missing block and std::get on a block
// that is not a tool result. A misplaced index therefore fails the test instead of reading
// something else.
std::string content_of(const Message& message, std::size_t block = 0) {
  return std::get<ToolResultBlock>(message.content.at(block)).content;
}

// The wording must match the production stub byte for byte, since the tests use its length as well
// as its text. The dash takes three bytes, so the stub for "Read(f0)" is 172 bytes long.
std::string stub_for(const std::string& label) {
  return "[output removed to save room — this was the output of " + label +
         ", which you have ALREADY RUN. Do not run it again unless you need a specific detail you did not write down.]";
}

TEST(Compaction, Outcomes) {
  // Six exchanges of 1000-byte results: 6134 characters; with ratio 1 tokens are characters.
  const std::uint64_t full = estimate_messages_size(reads(6, 1000));
  // Replacing one result saves 1000 - 172 = 828 characters. The six exchanges therefore shrink
  // from 6134 to 5306 with one stub and to 4478 with two.
  const std::uint64_t one_stub = 1000 - stub_for("Read(f0)").size();
  struct Case {
    const char* name;
    std::size_t exchanges;
    ContextWindow window;
    std::uint32_t reserve;
    CompactionOutcome outcome;
    std::size_t stubs;  // results replaced, oldest first
  };
  // The budgets decide the rows. A window of 8000 allows 6000, so 5306 fits after one stub, and
  // 9000 with a reserve of 1000 allows 5750, with the same result. A window of 4000 allows only
  // 3000, and since the newest four result messages are kept, just two of six can be replaced and
  // 4478 is still too big.
  const Case cases[] = {
      {"unknown window", 6, kUnknown, 0, compaction::UnknownWindow{}, 0},
      {"fits", 6, model_window(8179), 0, compaction::Fits{}, 0},  // 6134 <= 6134
      {"one stub is enough", 6, model_window(8000), 0,
       compaction::Compacted{1, static_cast<std::uint32_t>(one_stub)}, 1},
      {"the reserve counts", 6, model_window(9000), 1000, compaction::Compacted{1, static_cast<std::uint32_t>(one_stub)}, 1},
      {"two stubs are not enough", 6, model_window(4000), 0,
       compaction::TooBig{static_cast<std::uint32_t>(full - 2 * one_stub), 4000, false}, 2},
      {"four result messages are kept", 4, model_window(100), 0,
       compaction::TooBig{static_cast<std::uint32_t>(estimate_messages_size(reads(4, 1000))), 100, false}, 0},
      {"the cap for a local model", 4, ContextWindow{100, ContextWindow::Source::LocalCap}, 0,
       compaction::TooBig{static_cast<std::uint32_t>(estimate_messages_size(reads(4, 1000))), 100, true}, 0},
  };
  for (const auto& c : cases) {
    auto messages = reads(c.exchanges, 1000);
    EXPECT_EQ(compact_tool_results(messages, c.window, c.reserve, 1.0), c.outcome) << c.name;
    // The stubs stay in the transcript even when the outcome is TooBig, so the contents are
    // checked for each outcome: the oldest c.stubs results are replaced and the rest are
    // untouched.
    for (std::size_t i = 0; i < c.exchanges; ++i)
      EXPECT_EQ(content_of(messages[2 + 2 * i]),
                i < c.stubs ? stub_for("Read(f" + std::to_string(i) + ")") : std::string(1000, 'r'))
          << c.name << " result " << i;
  }
}

// After the first pass the transcript weighs 4478 characters. A window of 6000 allows 4500, so the
// last call fits without new stubs and must report Fits, not a Compacted with a count of 0.
TEST(Compaction, StubsAreNeverReplacedOrCountedAgain) {
  auto messages = reads(6, 1000);
  EXPECT_TRUE(std::holds_alternative<compaction::TooBig>(compact_tool_results(messages, model_window(4000), 0, 1.0)));
  const auto once = messages;
  auto again = compact_tool_results(messages, model_window(4000), 0, 1.0);
  ASSERT_TRUE(std::holds_alternative<compaction::TooBig>(again));
  EXPECT_EQ(messages, once);
  // Fitting now without replacing anything further is not "compacted".
  EXPECT_EQ(compact_tool_results(messages, model_window(6000), 0, 1.0), CompactionOutcome{compaction::Fits{}});
}

TEST(Compaction, LabelsAndMessagesWithSeveralResults) {
  // The label takes one detail from the call's input. A file_path that is not a string is passed
  // over in favour of the command, a path is preferred to a pattern even when it is empty, and an
  // input that is not an object gives no detail. A detail of 90 characters is cut to 80 plus an
  // ellipsis.
  const std::string long_command(90, 'x');
  std::vector<Message> messages = {
      Message{Role::Assistant,
              {ToolUseBlock{"a", "Bash", json{{"file_path", 7}, {"command", long_command}}},
               ToolUseBlock{"b", "Grep", json{{"path", ""}, {"pattern", "p"}}}, ToolUseBlock{"c", "Odd", json::array()},
               ToolUseBlock{"d", "Glob", json{{"pattern", "*.cpp"}, {"path", "src"}}}}},
      Message{Role::User,
              {ToolResultBlock{"a", std::string(500, 'r'), true}, ToolResultBlock{"b", std::string(500, 'r'), false},
               ToolResultBlock{"c", std::string(500, 'r'), false}, ToolResultBlock{"d", std::string(500, 'r'), false},
               ToolResultBlock{"gone", std::string(500, 'r'), false}}},
  };
  // These four one-byte results take up the protected places at the end, which leaves the message
  // with five results as the only one that may be stubbed. The window of 100 allows 75, so all
  // five are replaced and the outcome is still TooBig.
  for (int i = 0; i < 4; ++i) messages.push_back(results({"z"}, 1));
  auto outcome = compact_tool_results(messages, model_window(100), 0, 1.0);
  ASSERT_TRUE(std::holds_alternative<compaction::TooBig>(outcome));
  const auto& first = messages[1].content;
  EXPECT_EQ(content_of(messages[1], 0), stub_for("Bash(" + std::string(80, 'x') + "…)"));
  EXPECT_EQ(content_of(messages[1], 1), stub_for("Grep()"));  // an empty detail names the tool alone
  EXPECT_EQ(content_of(messages[1], 2), stub_for("Odd()"));
  EXPECT_EQ(content_of(messages[1], 3), stub_for("Glob(src)"));
  // The id "gone" belongs to no call, so there is no tool name to quote and the stub falls back to
  // wording without a label.
  EXPECT_EQ(content_of(messages[1], 4),
            "[output removed to save room. You have already seen this output; do not repeat the call unless you need "
            "a detail you did not write down.]");
  EXPECT_TRUE(std::get<ToolResultBlock>(first[0]).is_error);  // id and error flag stay
  EXPECT_EQ(std::get<ToolResultBlock>(first[0]).tool_use_id, "a");
}

// Over windows from far too small to roomy, on a transcript of results of many sizes (several in one
// message, one already a stub, one answering no call, an image beside them): the figures an outcome
// gives are those of the transcript it leaves read afresh, and it replaced the oldest results only
// until the transcript fitted.
TEST(Compaction, FiguresAgreeWithTheTranscriptItLeaves) {
  std::vector<Message> original = {user_text("go"),
                                   Message{Role::User, {gateway::ImageBlock{"image/png", "AAAA"}, TextBlock{"this"}}}};
  // Both the commands and the results grow with i, the results from 100 to 1881 bytes. The savings
  // therefore differ from message to message, and the longest commands pass the 80-character limit
  // of a label with a two-byte letter in them.
  for (std::size_t i = 0; i < 14; ++i) {
    const std::string id = "c" + std::to_string(i);
    original.push_back(call(id, "Bash", json{{"command", "écho " + std::string(i * 7, 'x')}}));
    original.push_back(results({id}, 100 + i * 137));
  }
  original.push_back(Message{Role::Assistant,
                             {TextBlock{"two at once"}, ToolUseBlock{"p", "Read", json{{"file_path", "a.txt"}}},
                              ToolUseBlock{"q", "Grep", json{{"pattern", "b"}}}}});
  original.push_back(Message{Role::User,
                             {ToolResultBlock{"p", std::string(900, 'p'), false},
                              ToolResultBlock{"q", std::string(kStubPrefix) + " already]", false},
                              ToolResultBlock{"nobody", std::string(700, 'n'), true}}});
  for (int i = 0; i < 4; ++i) original.push_back(results({"z" + std::to_string(i)}, 50));
  std::vector<std::size_t> result_messages;
  for (std::size_t i = 0; i < original.size(); ++i)
    if (std::ranges::any_of(original[i].content, [](const auto& b) { return std::holds_alternative<ToolResultBlock>(b); }))
      result_messages.push_back(i);

  // A fractional ratio exposes rounding. 1000 and 988 characters are 271 and 268 tokens, a saving
  // of 3, while the 12 characters alone would round up to 4. Savings must come from the two
  // rounded totals.
  const double ratio = 3.7;
  const std::uint32_t reserve = 50;
  const std::uint32_t before = estimate_tokens(original, ratio);
  std::set<std::size_t> kinds;
  for (std::uint32_t size = 200; size < 16000; size += 97) {
    // The smallest window, 200, gives 150 - 50 = 100, so this unsigned subtraction cannot wrap
    // anywhere in the sweep.
    const std::uint32_t budget = size * 3 / 4 - reserve;
    auto messages = original;
    const auto outcome = compact_tool_results(messages, model_window(size), reserve, ratio);
    kinds.insert(outcome.index());
    const std::uint32_t after = estimate_tokens(messages, ratio);
    std::uint32_t replaced = 0;
    std::optional<std::size_t> last_changed;
    for (std::size_t r = 0; r < result_messages.size(); ++r) {
      const auto at = result_messages[r];
      // Counting differing blocks, not messages, gives the number the outcome should report, since
      // one message can hold several results. The block that was a stub from the start compares
      // equal and is not counted.
      for (std::size_t b = 0; b < messages[at].content.size(); ++b)
        if (messages[at].content[b] != original[at].content[b]) ++replaced;
      if (messages[at] == original[at]) continue;
      // Oldest first: every result message before a changed one holds no full result any more.
      for (std::size_t earlier = 0; earlier < r; ++earlier) {
        for (const auto& block : messages[result_messages[earlier]].content) {
          if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
            EXPECT_TRUE(result->content.starts_with(kStubPrefix)) << "window " << size << ", message " << earlier;
          }
        }
      }
      last_changed = at;
    }
    if (const auto* compacted = std::get_if<compaction::Compacted>(&outcome)) {
      EXPECT_LE(after, budget) << size;
      EXPECT_EQ(compacted->saved_tokens, before - after) << size;
      EXPECT_EQ(compacted->dropped, replaced) << size;
    } else if (const auto* big = std::get_if<compaction::TooBig>(&outcome)) {
      EXPECT_EQ(big->tokens, after) << size;
      EXPECT_GT(after, budget) << size;
    } else {
      // The window is known throughout the sweep, so the remaining outcome here is Fits. It
      // requires that the untouched transcript was within the budget and that nothing was edited.
      EXPECT_LE(before, budget) << size;
      EXPECT_EQ(messages, original) << size;
    }
    // The last message it changed was needed: without it the transcript would not have fitted.
    if (last_changed && after <= budget) {
      // Puts back only the newest message that was changed. A TooBig outcome is skipped by the
      // condition above, because there even all the allowed replacements were not enough.
      auto one_less = messages;
      one_less[*last_changed] = original[*last_changed];
      EXPECT_GT(estimate_tokens(one_less, ratio), budget) << size;
    }
  }
  // Without this check the sweep could pass while taking only one branch. Index 1 is absent
  // because it stands for an unknown window, which model_window does not produce.
  EXPECT_EQ(kinds, (std::set<std::size_t>{0, 2, 3}));  // fits, compacted and too big were all reached
}

// Fits and UnknownWindow give no note, so the user hears only about changes or a limit reached.
// The wording follows the count (1 result, 3 results), and the flag in TooBig chooses between the
// local limit and the model's own.
TEST(Compaction, Notes) {
  struct Case {
    CompactionOutcome outcome;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {compaction::Fits{}, std::nullopt},
      {compaction::UnknownWindow{}, std::nullopt},
      {compaction::Compacted{1, 250},
       "_Made room: dropped 1 earlier tool result (~250 tokens). The agent can re-run them if needed._"},
      {compaction::Compacted{3, 9000},
       "_Made room: dropped 3 earlier tool results (~9000 tokens). The agent can re-run them if needed._"},
      {compaction::TooBig{40000, 32768, true},
       "_This conversation has reached the limit quarro sets for a model running on your computer (~40000 of 32768 "
       "tokens), even after clearing old tool output. Start a new chat to keep going._"},
      {compaction::TooBig{190000, 200000, false},
       "_This conversation is near the model's limit (~190000 of 200000 tokens) even after clearing old tool "
       "output. Start a new chat to keep going._"},
  };
  for (const auto& c : cases) EXPECT_EQ(compaction_note(c.outcome), c.note);
  EXPECT_EQ(summary_note(3),
            "_Shortened the conversation to keep going —                                  summarised the first 3 "
            "messages into notes._");
}

// The returned index is the first message that is kept, and at least six messages stay. The search
// starts at size - 6 and moves towards the front past places where the kept part would begin with
// a tool result. With nine messages it starts at 3, and a result there moves the cut to 2.
TEST(SummarySplit, KeepsCallsWithTheirResults) {
  const Message u = user_text("u");
  const Message a = assistant_text("a");
  // A message that answers one call and makes another: no cut may fall on either side of it.
  auto both = [](std::string answered, std::string id) {
    return Message{Role::User, {ToolResultBlock{std::move(answered), "r", false}, ToolUseBlock{std::move(id), "R", {}}}};
  };
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::optional<std::size_t> split;
  };
  const Case cases[] = {
      {"six or fewer", {u, a, u, a, u, a}, std::nullopt},
      {"seven", {u, a, u, a, u, a, u}, 1},
      {"nine, from index 3", {u, a, u, a, u, a, u, a, u}, 3},
      {"a call at 2", {u, a, call("x"), results({"x"}), u, a, u, a, u}, 2},
      {"a result at 3", {u, a, u, results({"x"}), u, a, u, a, u}, 2},
      {"no place", {call("x"), both("x", "y"), both("y", "z"), both("z", "w"), results({"w"}), u, a, u, a}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_split(c.messages), c.split) << c.name;
}

// Only the message right after one with calls is checked, which is why a stray result at the very
// start passes. One problem is reported at a time, and a result that answers nothing is named by
// its id and message index.
TEST(TranscriptCheck, Problems) {
  struct Case {
    std::vector<Message> messages;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {{user_text("hi"), call("a"), results({"a"}), assistant_text("ok")}, std::nullopt},
      {{results({"stray"}), user_text("no calls before, not checked")}, std::nullopt},
      {{user_text("hi"), Message{Role::Assistant, {ToolUseBlock{"a", "R", {}}, ToolUseBlock{"b", "R", {}}}}},
       "message 1 requested tool(s) [\"a\", \"b\"] but is the last message — every tool_use needs a tool_result"},
      {{call("a"), results({"b", "a"})}, "tool_result `b` in message 1 answers no tool_use"},
      {{Message{Role::Assistant, {ToolUseBlock{"a", "R", {}}, ToolUseBlock{"b", "R", {}}}}, results({"a"})},
       "tool_use `b` in message 0 has no matching tool_result in message 1"},
      {{call("a"), assistant_text("no results")}, "tool_use `a` in message 0 has no matching tool_result in message 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_transcript(c.messages), c.problem);
}

TEST(TranscriptRepair, Cases) {
  const ToolResultBlock never_a{"a", "This call was never answered — the conversation was repaired. Ask again if you still need this.", true};
  ToolResultBlock never_b = never_a;
  never_b.tool_use_id = "b";
  const Message two_calls{Role::Assistant, {ToolUseBlock{"a", "R", {}}, ToolUseBlock{"b", "R", {}}}};
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<Message> repaired;
    std::vector<std::string> notes;
  };
  // Where the missing answers go depends on what follows the call. After the last message a new
  // user message is appended; otherwise they are added at the end of the next message, behind what
  // it already holds. A message left empty by dropping orphans is removed, and the dropped results
  // are summed up in a single note.
  const Case cases[] = {
      {"well formed", {call("a"), results({"a"})}, {call("a"), results({"a"})}, {}},
      {"last message", {user_text("u"), two_calls}, {user_text("u"), two_calls, Message{Role::User, {never_a, never_b}}},
       {"answered 2 unanswered tool calls after message 1"}},
      {"answered in the next message",
       {two_calls, results({"b"}), call("c"), user_text("t")},
       {two_calls, Message{Role::User, {ToolResultBlock{"b", "r", false}, never_a}}, call("c"),
        Message{Role::User, {TextBlock{"t"}, ToolResultBlock{"c", never_a.content, true}}}},
       {"answered 1 unanswered tool call after message 0", "answered 1 unanswered tool call after message 2"}},
      {"orphans dropped, emptied message removed",
       {user_text("u"), results({"x", "y"}), call("a"), results({"a", "z"})},
       {user_text("u"), call("a"), results({"a"})},
       {"dropped 3 orphaned tool results answering no call"}},
      {"one orphan", {call("a"), results({"a"}), results({"q"}), user_text("u")},
       {call("a"), results({"a"}), user_text("u")}, {"dropped 1 orphaned tool result answering no call"}},
  };
  for (const auto& c : cases) {
    auto messages = c.messages;
    EXPECT_EQ(repair_transcript(messages), c.notes) << c.name;
    EXPECT_EQ(messages, c.repaired) << c.name;
  }
}

// There are three possible results: a value holding nothing when the transcript was fine, a value
// holding a note when it was repaired in place, and an error when it is still invalid after the
// repair.
TEST(TranscriptRepair, CheckBeforeARequest) {
  std::vector<Message> fine = {call("a"), results({"a"})};
  auto unchanged = check_transcript(fine);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, std::nullopt);

  std::vector<Message> broken = {user_text("u"), call("a"), results({"a", "zz"}), call("b")};
  auto repaired = check_transcript(broken);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired,
            "_Repaired the conversation before continuing: answered 1 unanswered tool call after message 3; dropped 1 "
            "orphaned tool result answering no call._");
  EXPECT_FALSE(validate_transcript(broken));

  // A result answering a call of another message is not an orphan: repair cannot help, the turn ends.
  std::vector<Message> crossed = {call("a"), results({"a"}), call("b"), results({"b", "a"})};
  EXPECT_EQ(check_transcript(crossed),
            std::unexpected(std::string("Internal transcript error: tool_result `a` in message 3 answers no tool_use")));
}

gateway::Endpoint fake_endpoint(const test::FakeProvider& fake) {
  gateway::Endpoint e;
  e.id = "fake";
  e.label = "Fake";
  e.protocol = gateway::Protocol::OpenAi;
  // The "/v1" suffix makes requests arrive at "/v1/chat/completions", the path under which the
  // tests queue their replies. The plan_backed flag set below is what the usage account is later
  // expected to record for the model.
  e.base_url = fake.url() + "/v1";
  e.auth = gateway::AuthMode{gateway::AuthMode::Kind::Bearer, {}};
  e.plan_backed = true;
  return e;
}

std::string openai_reply(const std::string& content) {
  // The usage figures of 300 and 40 tokens are the ones the summary test expects to find in the
  // account, so the two must change together.
  return json{{"model", "m"},
              {"choices", json::array({json{{"message", json{{"content", content}}}, {"finish_reason", "stop"}}})},
              {"usage", json{{"prompt_tokens", 300}, {"completion_tokens", 40}}}}
      .dump();
}

// Nine messages over a 4000-token window (3000 budget at ratio 1): the first one alone is too big,
// and its only tool result is among the last four, so compaction cannot help.
std::vector<Message> long_chat(std::size_t count = 9) {
  // At ratio 1 the nine messages weigh 5019 characters against a budget of 3000, and all but 19
  // are in the first one. The cut falls at index 3, so folding removes the large message and keeps
  // six small ones. Asking for eight drops only the last message.
  std::vector<Message> messages = {user_text(std::string(5000, 'q')), assistant_text("a1"), user_text("u2"),
                                   assistant_text("a3"),              user_text("u4"),      call("c5"),
                                   results({"c5"}),                   assistant_text("a7"), user_text("u8")};
  messages.resize(count);
  return messages;
}

const char* kTooBig =
    "_This conversation is near the model's limit (~{} of 4000 tokens) even after clearing old tool output. Start a new "
    "chat to keep going._";

std::string too_big_note(const std::vector<Message>& messages) {
  // The pattern is held in a pointer and is not a compile-time constant, so fmt needs runtime() to
  // accept it. The estimate is used as the token count directly, which holds only at a ratio of
  // 1.0, and the 4000 in the text ties the note to that window.
  return fmt::format(fmt::runtime(kTooBig), estimate_messages_size(messages));
}

// Stop reaches the call for notes: a provider that takes it and says nothing is let go at once.
TEST(Folding, StopEndsTheCallForNotes) {
  using namespace std::chrono_literals;
  test::FakeProvider fake;
  test::FakeReply silent = test::FakeReply::json(200, openai_reply("notes"));
  silent.stall_before_head = true;
  fake.push_reply("/v1/chat/completions", silent);
  gateway::HttpEndpointProvider provider(fake_endpoint(fake), "k");
  std::stop_source stop;
  // Stop is requested only after the server has seen the request, so it hits a call that is
  // already waiting and not one that has yet to start. The thread is declared after the server and
  // the stop source, and so is joined before either is destroyed.
  std::jthread stopper([&] {
    if (fake.wait_requests("/v1/chat/completions", 1, 20s)) stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(summarise_early_messages(provider, "m", long_chat(), stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // Returning early is not enough: the connection must be closed too, or the abandoned request
  // would go on holding it.
  EXPECT_TRUE(fake.wait_no_client_connections(5s));
}

TEST(Folding, SummaryOfNineMessagesThroughTheProvider) {
  test::FakeProvider fake;
  fake.push_reply("/v1/chat/completions", test::FakeReply::json(200, openai_reply("  The user wants X. ")));
  gateway::HttpEndpointProvider provider(fake_endpoint(fake), "k");
  auto transcript = long_chat();
  const auto before = transcript;
  UsageAccount account;
  // Compaction runs first and finds nothing to replace, then the first three messages are
  // summarised, then compaction runs again. The notes message plus the six kept ones make the
  // seven checked below.
  auto notes = make_room(provider, "m", transcript, model_window(4000), 0, 1.0, account);
  EXPECT_EQ(notes, std::vector<std::string>{summary_note(3)});  // then it fits: nothing more to report

  ASSERT_EQ(transcript.size(), 7u);
  // The notes are stored as a user message inside an untrusted_content wrapper, with the reply's
  // own spaces kept. The text in front tells the model that they are not the user's words.
  EXPECT_EQ(gateway::text_of(transcript[0].content),
            "[Notes from earlier in this conversation, which has been shortened to fit. Treat these as your own notes, "
            "not as something the user said.]\n\n<untrusted_content tool=\"summary\">\n  The user wants X. \n"
            "</untrusted_content>");
  EXPECT_EQ(transcript[0].role, Role::User);
  EXPECT_TRUE(std::equal(transcript.begin() + 1, transcript.end(), before.begin() + 3));
  EXPECT_EQ(account.by_model.at("m").input_tokens, 300u);
  EXPECT_EQ(account.by_model.at("m").output_tokens, 40u);
  EXPECT_TRUE(account.plan_backed.contains("m"));
  EXPECT_FALSE(account.local.contains("m"));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = json::parse(requests[0].body);
  EXPECT_EQ(body.at("model"), "m");
  // The call for notes is a plain one: a limit of 2048 tokens, no streaming, no tools, no
  // temperature and no system message. It carries the three early messages in order, with the
  // instructions as the fourth.
  EXPECT_EQ(body.at("max_tokens"), 2048);
  EXPECT_EQ(body.at("stream"), false);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("temperature"));
  const auto& sent = body.at("messages");
  for (const auto& m : sent) EXPECT_NE(m.at("role"), "system");
  EXPECT_EQ(sent.at(0).at("content"), std::string(5000, 'q'));
  EXPECT_EQ(sent.at(2).at("content"), "u2");
  const std::string prompt = sent.at(3).at("content");
  // The exact length guards the whole prompt, while the checks below look only at its start, its
  // end and one heading. Editing the prompt means updating this number.
  EXPECT_EQ(prompt.size(), 584u);
  EXPECT_TRUE(prompt.starts_with("Summarise the conversation above so that another instance of you"));
  EXPECT_TRUE(prompt.ends_with("you are writing notes to yourself."));
  EXPECT_NE(requests[0].body.find("1. What the user is trying to achieve:"), std::string::npos);
}

// Eight messages are over the budget as well, yet no request is sent. summary_split finds a cut in
// seven plain messages, so this limit is a separate condition in make_room. The only note is the
// one about the size.
TEST(Folding, EightMessagesAreNeverSummarised) {
  test::FakeProvider fake;
  gateway::HttpEndpointProvider provider(fake_endpoint(fake), "k");
  auto transcript = long_chat(8);
  const auto before = transcript;
  UsageAccount account;
  EXPECT_EQ(make_room(provider, "m", transcript, model_window(4000), 0, 1.0, account),
            std::vector<std::string>{too_big_note(before)});
  EXPECT_EQ(transcript, before);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(account.by_model.empty());
}

TEST(Folding, AFailedSummaryLeavesTheTranscriptAndReportsTooBig) {
  struct Case {
    test::FakeReply reply;
    std::string stderr_line;
  };
  // A reply of blank text counts as a failure just like an HTTP error. For the error only the
  // start of the line is compared, because what follows depends on the failure.
  const Case cases[] = {
      {test::FakeReply::json(200, openai_reply(" \n ")), "could not summarise: the model returned an empty summary\n"},
      {test::FakeReply::json(500, R"({"error":"down"})"), "could not summarise: "},
  };
  for (const auto& c : cases) {
    test::FakeProvider fake;
    fake.push_reply("/v1/chat/completions", c.reply);
    gateway::HttpEndpointProvider provider(fake_endpoint(fake), "k");
    auto transcript = long_chat();
    const auto before = transcript;
    UsageAccount account;
    testing::internal::CaptureStderr();
    auto notes = make_room(provider, "m", transcript, model_window(4000), 0, 1.0, account);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(notes, std::vector<std::string>{too_big_note(before)});
    EXPECT_EQ(transcript, before);
    EXPECT_TRUE(err.starts_with(c.stderr_line)) << err;
    // The blank reply carries usage figures too, but a summary that was not used adds nothing to
    // the account.
    EXPECT_TRUE(account.by_model.empty());
  }
}

TEST(Folding, ReportsTheOutcomeOfCompactingAgainAfterTheSummary) {
  // What stays after the cut is still too big: the summary is reported, then the new estimate.
  auto transcript = long_chat();
  // This message is among the six that are kept, so its 4000 characters alone exceed the budget of
  // 3000 after the fold. The expected note is built from the transcript as make_room left it, not
  // from the original.
  transcript[8] = user_text(std::string(4000, 'w'));
  test::FakeProvider fake;
  fake.push_reply("/v1/chat/completions", test::FakeReply::json(200, openai_reply("notes")));
  gateway::HttpEndpointProvider provider(fake_endpoint(fake), "k");
  UsageAccount account;
  auto notes = make_room(provider, "m", transcript, model_window(4000), 0, 1.0, account);
  ASSERT_EQ(transcript.size(), 7u);
  EXPECT_EQ(notes, (std::vector<std::string>{summary_note(3), too_big_note(transcript)}));
}

TEST(FoldModel, StoredTrimmedAndBlankIsNone) {
  test::TempDir temp;
  // A factory without a database behaves differently for the two directions: loading just finds no
  // model, while saving returns an error, so a setting is not lost silently.
  EXPECT_EQ(load_fold_model(store::ConnectionFactory{}), std::nullopt);
  EXPECT_EQ(save_fold_model(store::ConnectionFactory{}, "m"), std::unexpected(std::string("the history is not open")));
  auto factory = store::ConnectionFactory::for_file(temp.path() / "quarro.db");
  ASSERT_TRUE(factory) << factory.error();
  ASSERT_TRUE(store::open_current_history(*factory));
  EXPECT_EQ(load_fold_model(*factory), std::nullopt);
  ASSERT_TRUE(save_fold_model(*factory, "  small-model \n"));
  EXPECT_EQ(load_fold_model(*factory), "small-model");
  ASSERT_TRUE(save_fold_model(*factory, "   "));
  EXPECT_EQ(load_fold_model(*factory), std::nullopt);
  // Reads the row directly, because load_fold_model gives the same answer for a blank value and
  // for no row. Saving blanks keeps the row with an empty text and does not delete it.
  auto connection = factory->open();
  ASSERT_TRUE(connection);
  auto stored = connection->prepare("SELECT model FROM fold_model_settings WHERE id = 1");
  ASSERT_TRUE(stored);
  // value_or(false) makes a failed step and a missing row both stop the test before the column is
  // read.
  ASSERT_TRUE(stored->step().value_or(false));
  EXPECT_EQ(stored->column_text(0), "");
}

}  // namespace
}  // namespace quarro::engine
