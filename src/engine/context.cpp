/*
 * Estimates a transcript's tokens from its byte size and, when they pass the budget, shrinks it:
 * first by stubbing old tool output, then by having the model turn the early messages into notes.
 * make_room drives both steps, changes the caller's transcript in place and returns the texts to
 * show. window_budget sets the limit, and to_tokens converts sizes with a ratio that
 * calibrate_chars_per_token corrects from measured counts. Separately, check_transcript enforces
 * that tool calls are answered in the next message, a pairing summary_split also respects when it
 * picks its cut. The last two functions keep one model id in a single database row.
 */
#include "engine/context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/try.h"
#include "platform/wording.h"
#include "tools/tool.h"

namespace quarro::engine {

namespace {

using gateway::ContentBlock;
using gateway::Message;
using gateway::TextBlock;
using gateway::ToolResultBlock;
using gateway::ToolUseBlock;

// Comes to 4784 tokens at the default ratio of 4.0, whatever the image's real size.
constexpr std::uint64_t kImageChars = 19136;
// Counts messages, not results: one message holding three results takes one of the four places.
constexpr std::size_t kKeptResultMessages = 4;
constexpr std::size_t kLabelDetailChars = 80;
// A minimum: summary_split keeps more when it has to move its cut back past a tool call.
constexpr std::size_t kSummaryKeepsLast = 6;
// With nine messages the first cut tried is 3, so at most three messages turn into one note.
constexpr std::size_t kSummaryMinMessages = 9;

constexpr std::string_view kSummaryPrompt =
    "Summarise the conversation above so that another instance of you can carry on without it. Write it as a "
    "handover, not a story. Include, in this order:\n\n"
    "1. What the user is trying to achieve, in their own terms.\n"
    "2. Decisions already made, and anything explicitly ruled out.\n"
    "3. Files created or changed, with paths.\n"
    "4. What is verified working, what is unfinished, and what failed.\n"
    "5. Anything the user corrected you about — those matter more than the rest.\n\n"
    "Be specific. Names, paths and numbers survive; adjectives do not. Do not address the user; you are writing "
    "notes to yourself.";
// Words the first point of kSummaryPrompt as the start of the reply, so the two need changing
// together.
constexpr std::string_view kSummaryPrefill = "1. What the user is trying to achieve:";
// The notes travel as a user message, so this text has to tell the model that they are not the
// user's words.
constexpr std::string_view kNotesLeadIn =
    "[Notes from earlier in this conversation, which has been shortened to fit. Treat these as your own notes, not "
    "as something the user said.]\n\n";
constexpr std::string_view kNeverAnswered =
    "This call was never answered — the conversation was repaired. Ask again if you still need this.";

// Rounds up, so a part of a token counts as one: 10 characters at 4.0 give 2.5, hence 3.
std::uint32_t to_tokens(std::uint64_t chars, double ratio) {
  const double tokens = std::ceil(static_cast<double>(chars) / ratio);
  // The negated comparison also catches NaN, as from 0 characters at ratio 0, which `>=` would let
  // through to a cast with undefined behaviour.
  if (!(tokens < static_cast<double>(std::numeric_limits<std::uint32_t>::max())))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(tokens);
}

// floor(3/4 of the window) less the reserve, not below 0.
std::uint32_t window_budget(ContextWindow window, std::uint64_t reserve) {
  // Widened before multiplying, since three times a large 32-bit size would wrap. A window of
  // 32768 gives 24576, and a reserve of 4000 leaves 20576 of it.
  const std::uint64_t three_quarters = static_cast<std::uint64_t>(window.size) * 3 / 4;
  return static_cast<std::uint32_t>(three_quarters > reserve ? three_quarters - reserve : 0);
}

std::uint32_t less_not_below_zero(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

const char* plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

bool holds_tool_use(const Message& message) {
  return std::ranges::any_of(message.content, [](const ContentBlock& b) { return std::holds_alternative<ToolUseBlock>(b); });
}

bool holds_tool_result(const Message& message) {
  return std::ranges::any_of(message.content,
                             [](const ContentBlock& b) { return std::holds_alternative<ToolResultBlock>(b); });
}

// Keeps the order of the blocks and any repeated id; an empty list means the message calls
// nothing.
std::vector<std::string> tool_use_ids(const Message& message) {
  std::vector<std::string> ids;
  for (const auto& block : message.content)
    if (const auto* use = std::get_if<ToolUseBlock>(&block)) ids.push_back(use->id);
  return ids;
}

std::vector<std::string> tool_result_ids(const Message& message) {
  std::vector<std::string> ids;
  for (const auto& block : message.content)
    if (const auto* result = std::get_if<ToolResultBlock>(&block)) ids.push_back(result->tool_use_id);
  return ids;
}

// "Read(src/a.cpp)": the tool name and the first string among the inputs that say what it touched.
std::string call_label(const ToolUseBlock& use) {
  if (use.input.is_object()) {
    // The order is a priority: a call with both "path" and "pattern" is labelled by its path.
    for (const char* key : {"file_path", "path", "pattern", "command", "query", "url"}) {
      auto it = use.input.find(key);
      if (it == use.input.end() || !it->is_string()) continue;
      const auto& detail = it->get_ref<const std::string&>();
      // An empty string ends the search and gives "name()", whereas a value that is not a string
      // lets the next key be tried.
      if (detail.empty()) break;
      // Keeps a long command from putting back into the stub much of the room that dropping its
      // output frees.
      if (count_chars(detail) > kLabelDetailChars)
        return fmt::format("{}({}…)", use.name, cut_chars(detail, kLabelDetailChars));
      return fmt::format("{}({})", use.name, detail);
    }
  }
  return fmt::format("{}()", use.name);
}

std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", ids[i]);
  return out + "]";
}

}  // namespace

std::uint64_t estimate_content_size(const std::vector<ContentBlock>& blocks) {
  std::uint64_t size = 0;
  for (const auto& block : blocks) {
    size += std::visit(
        [](const auto& b) -> std::uint64_t {
          using B = std::decay_t<decltype(b)>;
          // Call ids and message roles are not counted. A block kind added without a branch of its
          // own falls through to the last one and is charged as an image.
          if constexpr (std::is_same_v<B, TextBlock>) return b.text.size();
          else if constexpr (std::is_same_v<B, ToolUseBlock>) return b.name.size() + to_json_text(b.input).size();
          else if constexpr (std::is_same_v<B, ToolResultBlock>) return b.content.size();
          else if constexpr (std::is_same_v<B, gateway::ThinkingBlock>) return b.text.size();
          else return kImageChars;
        },
        block);
  }
  return size;
}

std::uint64_t estimate_messages_size(const std::vector<Message>& messages) {
  std::uint64_t size = 0;
  for (const auto& message : messages) size += estimate_content_size(message.content);
  return size;
}

std::uint32_t estimate_tokens(const std::vector<Message>& messages, double ratio) {
  return to_tokens(estimate_messages_size(messages), ratio);
}

// The transcript estimate sees neither the tools nor the system prompt, so they are sized here for
// use as the `reserve` of the budget functions. It should get the same ratio as the transcript, or
// the two could not be compared.
std::uint32_t tool_reserve(const std::vector<gateway::ToolDef>& tools, const std::optional<std::string>& system,
                           double ratio) {
  std::uint64_t chars = system ? system->size() : 0;
  for (const auto& tool : tools)
    chars += tool.name.size() + tool.description.size() + to_json_text(tool.input_schema).size();
  return to_tokens(chars, ratio);
}

ContextWindow resolve_context_window(const gateway::Provider& provider, const std::string& model) {
  std::optional<std::uint32_t> found;
  for (const auto& info : provider.models()) {
    // The first entry with this id decides, and a listed window of 0 counts as not listed.
    if (info.id != model) continue;
    if (info.context_window > 0) found = info.context_window;
    break;
  }
  // A local model never comes out as Unknown. A listed 8192 is used as it is with source Model; a
  // listed 32768 or more, or none at all, gives the cap with source LocalCap.
  if (provider.is_local()) {
    if (found && *found < kLocalWindowCap) return {*found, ContextWindow::Source::Model};
    return {kLocalWindowCap, ContextWindow::Source::LocalCap};
  }
  if (found) return {*found, ContextWindow::Source::Model};
  return {0, ContextWindow::Source::Unknown};
}

std::uint32_t reply_token_budget(std::optional<std::uint32_t> quirk_limit, ContextWindow window,
                                 std::uint32_t reserve, std::uint32_t used) {
  if (quirk_limit) return *quirk_limit;
  // Has to come before the arithmetic: an unknown window has size 0, which would look like a full
  // one and give 4096.
  if (window.source == ContextWindow::Source::Unknown) return 8192;
  // With a window of 32768, a reserve of 2000 and 10000 used, the room is 24576 - 2000 - 10000 =
  // 12576, which is answered as it is. With 21000 used it is 1576, raised to 4096, so the reply
  // may then reach into the quarter held back.
  const std::uint32_t room = less_not_below_zero(window_budget(window, reserve), used);
  return std::clamp<std::uint32_t>(room, 4096, 32768);
}

std::optional<std::uint32_t> step_room(ContextWindow window, std::uint32_t reserve, std::uint32_t max_tokens,
                                       std::uint32_t used) {
  // Callers must tell this apart from 0, which means a known window with no room left.
  if (window.source == ContextWindow::Source::Unknown) return std::nullopt;
  // The sum is made in 64 bits so that two large values cannot wrap into a small reserve. A window
  // of 32768 with reserve 2000, max_tokens 4096 and 10000 used leaves 24576 - 6096 - 10000 = 8480.
  return less_not_below_zero(window_budget(window, std::uint64_t{reserve} + max_tokens), used);
}

// Changes the messages even when the answer is TooBig: results already stubbed stay stubbed. No
// message or block is added or removed, so calls keep their results and indices stay valid.
CompactionOutcome compact_tool_results(std::vector<Message>& messages, ContextWindow window, std::uint32_t reserve,
                                       double ratio) {
  if (window.source == ContextWindow::Source::Unknown) return compaction::UnknownWindow{};
  const std::uint32_t budget = window_budget(window, reserve);
  // The size is read once and then kept by what each replacement takes out and puts in: a long
  // session whose old results are stubs already comes back over the window at nearly every step, and
  // reading the whole transcript again per message passed over cost it the square of its length.
  std::uint64_t chars = estimate_messages_size(messages);
  const std::uint32_t before = to_tokens(chars, ratio);
  // An estimate equal to the budget still fits, here and in the loop below.
  if (before <= budget) return compaction::Fits{};

  std::vector<std::size_t> with_results;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (holds_tool_result(messages[i])) with_results.push_back(i);
  // Six messages with results leave the oldest two as candidates; four or fewer leave none, and
  // the outcome is then TooBig.
  const std::size_t candidates = with_results.size() > kKeptResultMessages ? with_results.size() - kKeptResultMessages : 0;

  // The call each id names (the last one, should an id repeat), gathered the first time a result is
  // replaced; only the messages' results change below, so the calls stay where they are.
  std::map<std::string_view, const ToolUseBlock*, std::less<>> calls;
  bool calls_read = false;
  // The keys are views of ids inside the messages and the values point at their blocks, so nothing
  // may add, remove or move either while the map is in use. When every candidate is a stub
  // already, it is never filled.
  const auto call_of = [&](std::string_view id) -> const ToolUseBlock* {
    if (!calls_read) {
      calls_read = true;
      for (const auto& message : messages)
        for (const auto& block : message.content)
          if (const auto* use = std::get_if<ToolUseBlock>(&block)) calls[use->id] = use;
    }
    const auto found = calls.find(id);
    return found == calls.end() ? nullptr : found->second;
  };

  std::uint32_t dropped = 0;
  std::uint32_t after = before;
  // The budget is checked between messages, so all results of one message are replaced even if the
  // first stub made enough room.
  for (std::size_t c = 0; c < candidates && after > budget; ++c) {
    for (auto& block : messages[with_results[c]].content) {
      auto* result = std::get_if<ToolResultBlock>(&block);
      if (!result || result->content.starts_with(kStubPrefix)) continue;
      const auto* use = call_of(result->tool_use_id);
      // Both wordings have to begin with kStubPrefix, or the next pass would take the stub for
      // real output and replace it again.
      std::string stub =
          use ? fmt::format("{} — this was the output of {}, which you have ALREADY RUN. Do not run it again unless "
                            "you need a specific detail you did not write down.]",
                            kStubPrefix, call_label(*use))
              : fmt::format("{}. You have already seen this output; do not repeat the call unless you need a detail "
                            "you did not write down.]",
                            kStubPrefix);
      // Must run before the move, as it reads both old and new length. It counts a result as
      // estimate_content_size does, by content alone, so the running total equals a fresh count. A
      // result shorter than its stub makes the total grow.
      chars = chars - result->content.size() + stub.size();
      result->content = std::move(stub);
      ++dropped;
    }
    after = to_tokens(chars, ratio);
  }
  // `before` was above the budget and `after` is not, so the saving is at least 1: from 30000 to
  // 20000 under a budget of 22000 reports 10000.
  if (dropped > 0 && after <= budget) return compaction::Compacted{dropped, less_not_below_zero(before, after)};
  return compaction::TooBig{after, window.size, window.source == ContextWindow::Source::LocalCap};
}

std::optional<std::string> compaction_note(const CompactionOutcome& outcome) {
  if (const auto* compacted = std::get_if<compaction::Compacted>(&outcome))
    return fmt::format("_Made room: dropped {} earlier tool result{} (~{} tokens). The agent can re-run them if needed._",
                       compacted->dropped, plural(compacted->dropped), compacted->saved_tokens);
  if (const auto* big = std::get_if<compaction::TooBig>(&outcome)) {
    // Set only for the LocalCap source; a local model held to its own smaller listed window gets
    // the general wording.
    if (big->local)
      return fmt::format("_This conversation has reached the limit quarro sets for a model running on {} (~{} of "
                         "{} tokens), even after clearing old tool output. Start a new chat to keep going._",
                         platform::wording::kYourComputer, big->tokens, big->window);
    return fmt::format("_This conversation is near the model's limit (~{} of {} tokens) even after clearing old tool "
                       "output. Start a new chat to keep going._",
                       big->tokens, big->window);
  }
  return std::nullopt;
}

std::optional<std::size_t> summary_split(const std::vector<Message>& messages) {
  // Also keeps the unsigned subtraction below from wrapping.
  if (messages.size() <= kSummaryKeepsLast) return std::nullopt;
  // Ten messages start at s = 4; if message 4 holds results, 3 is tried next, which keeps one
  // message more. Stopping at 1 leaves at least one message to summarise and ends the count before
  // it can wrap.
  for (std::size_t s = messages.size() - kSummaryKeepsLast; s >= 1; --s)
    if (!holds_tool_use(messages[s - 1]) && !holds_tool_result(messages[s])) return s;
  return std::nullopt;
}

// Works on copies and leaves `messages` alone, so after a failure the caller still has its whole
// transcript.
std::expected<Summary, std::string> summarise_early_messages(gateway::Provider& provider, const std::string& model,
                                                             const std::vector<Message>& messages, std::stop_token stop) {
  const auto split = summary_split(messages);
  // Returned directly rather than through `failed`, so this case writes nothing to standard error.
  if (!split) return std::unexpected("no place to shorten the conversation without parting a tool call from its result");
  const std::size_t s = *split;

  gateway::ChatRequest request;
  request.model = model;
  // The early messages go out as they are, with the prompt as a closing user message, so "the
  // conversation above" means exactly the part being replaced.
  request.messages.assign(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(s));
  request.messages.push_back(Message{gateway::Role::User, {TextBlock{std::string(kSummaryPrompt)}}});
  request.prefill = std::string(kSummaryPrefill);
  request.max_tokens = 2048;
  request.stream = false;
  request.cache_prompt = true;

  auto failed = [](std::string error) -> std::expected<Summary, std::string> {
    std::fputs(fmt::format("could not summarise: {}\n", error).c_str(), stderr);
    return std::unexpected(std::move(error));
  };
  auto reply = provider.chat(std::move(request), std::move(stop));
  if (!reply) return failed(gateway::gateway_error_text(reply.error()));
  // Accepting a blank reply would swap the early messages for notes that say nothing.
  if (is_blank(reply->content)) return failed("the model returned an empty summary");

  Summary summary;
  summary.summarised = s;
  summary.usage = reply->usage;
  // The notes may quote what tools read, so they reach the model wrapped like any tool output.
  summary.messages.push_back(Message{
      gateway::Role::User, {TextBlock{std::string(kNotesLeadIn) + tools::wrap_untrusted("summary", reply->content)}}});
  // Ten messages cut at 4 become seven: the notes and the last six.
  summary.messages.insert(summary.messages.end(), messages.begin() + static_cast<std::ptrdiff_t>(s), messages.end());
  return summary;
}

std::string summary_note(std::size_t summarised) {
  return fmt::format("_Shortened the conversation to keep going —{}summarised the first {} messages into notes._",
                     std::string(34, ' '), summarised);
}

// Stubbing comes first because it needs no model call; the summary is tried only when that was not
// enough. A failed summary adds no note of its own: the outcome stays TooBig, and its text is what
// the user sees.
std::vector<std::string> make_room(gateway::Provider& provider, const std::string& model,
                                   std::vector<Message>& transcript, ContextWindow window, std::uint32_t reserve,
                                   double ratio, UsageAccount& account, std::stop_token stop) {
  std::vector<std::string> notes;
  auto outcome = compact_tool_results(transcript, window, reserve, ratio);
  if (std::holds_alternative<compaction::TooBig>(outcome) && transcript.size() >= kSummaryMinMessages) {
    if (auto summary = summarise_early_messages(provider, model, transcript, std::move(stop))) {
      const auto* endpoint = provider.endpoint();
      // The summary call has been paid for whether or not the transcript fits afterwards. The
      // endpoint may be null, which counts as not backed by a plan.
      account.add(model, summary->usage, provider.is_local(), endpoint && endpoint->plan_backed);
      transcript = std::move(summary->messages);
      notes.push_back(summary_note(summary->summarised));
      // Replaces the first outcome, so a transcript that now fits reports the summary alone and no
      // longer says it is too big.
      outcome = compact_tool_results(transcript, window, reserve, ratio);
    }
  }
  if (auto note = compaction_note(outcome)) notes.push_back(std::move(*note));
  return notes;
}

// Indices in the sentences start at 0. Results are read only in the message right after one that
// holds calls.
std::optional<std::string> validate_transcript(const std::vector<Message>& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto uses = tool_use_ids(messages[i]);
    if (uses.empty()) continue;
    // Guards the access to messages[i + 1] below.
    if (i + 1 == messages.size())
      return fmt::format("message {} requested tool(s) {} but is the last message — every tool_use needs a tool_result",
                         i, quoted_list(uses));
    const auto results = tool_result_ids(messages[i + 1]);
    // Calls are checked before results, so a missing answer is reported ahead of a surplus one.
    for (const auto& use : uses)
      if (std::ranges::find(results, use) == results.end())
        return fmt::format("tool_use `{}` in message {} has no matching tool_result in message {}", use, i, i + 1);
    for (const auto& result : results)
      if (std::ranges::find(uses, result) == uses.end())
        return fmt::format("tool_result `{}` in message {} answers no tool_use", result, i + 1);
  }
  return std::nullopt;
}

// The order matters: missing answers are added first, then results without a call are dropped, and
// only then are emptied messages removed, since dropping results is what can empty them.
std::vector<std::string> repair_transcript(std::vector<Message>& messages) {
  std::vector<std::string> notes;
  const std::size_t original = messages.size();
  std::vector<ContentBlock> trailing;  // answers to calls of the last message
  for (std::size_t i = 0; i < original; ++i) {
    const auto uses = tool_use_ids(messages[i]);
    if (uses.empty()) continue;
    const bool last = i + 1 == original;
    const auto results = last ? std::vector<std::string>{} : tool_result_ids(messages[i + 1]);
    std::uint64_t answered = 0;
    for (const auto& use : uses) {
      if (std::ranges::find(results, use) != results.end()) continue;
      // If message 3 calls a and b and message 4 answers only a, message 4 gets an error result
      // for b at its end, and the note says one call was answered after message 3.
      ContentBlock answer = ToolResultBlock{use, std::string(kNeverAnswered), true};
      (last ? trailing : messages[i + 1].content).push_back(std::move(answer));
      ++answered;
    }
    if (answered > 0)
      notes.push_back(fmt::format("answered {} unanswered tool call{} after message {}", answered, plural(answered), i));
  }
  // Appended after the loop, so the vector does not grow while its messages are being visited.
  if (!trailing.empty()) messages.push_back(Message{gateway::Role::User, std::move(trailing)});

  // Gathered from the whole transcript, not just the message before, so a result is dropped only
  // when no message holds its call.
  std::set<std::string, std::less<>> calls;
  for (const auto& message : messages)
    for (auto& id : tool_use_ids(message)) calls.insert(std::move(id));
  std::uint64_t orphans = 0;
  for (auto& message : messages) {
    orphans += std::erase_if(message.content, [&](const ContentBlock& block) {
      const auto* result = std::get_if<ToolResultBlock>(&block);
      return result && !calls.contains(result->tool_use_id);
    });
  }
  if (orphans > 0) notes.push_back(fmt::format("dropped {} orphaned tool result{} answering no call", orphans, plural(orphans)));
  // Also removes messages that were empty from the start; no note mentions them.
  std::erase_if(messages, [](const Message& message) { return message.content.empty(); });
  return notes;
}

std::expected<std::optional<std::string>, std::string> check_transcript(std::vector<Message>& transcript) {
  const auto problem = validate_transcript(transcript);
  if (!problem) return std::nullopt;
  const auto notes = repair_transcript(transcript);
  // Validating again is what proves the repair worked. The error quotes the problem found before
  // it, and the transcript may have been changed by then.
  if (notes.empty() || validate_transcript(transcript))
    return std::unexpected(fmt::format("Internal transcript error: {}", *problem));
  return fmt::format("_Repaired the conversation before continuing: {}._", fmt::join(notes, "; "));
}

void calibrate_chars_per_token(CharsPerToken& ratio, std::uint64_t chars_sent, std::uint64_t input_tokens,
                               std::optional<std::uint64_t> cache_read_tokens) {
  // Cached tokens were part of what was sent, so leaving them out would put the ratio too high:
  // 12000 characters against 2000 + 1000 tokens give 4.0, not 6.0.
  const std::uint64_t tokens = input_tokens + cache_read_tokens.value_or(0);
  if (chars_sent == 0 || tokens == 0) return;
  const double measured = static_cast<double>(chars_sent) / static_cast<double>(tokens);
  // A measurement outside the range, such as 20000 characters for 1000 tokens, leaves the earlier
  // ratio and flag as they were.
  if (measured < 1.5 || measured > 12.0) return;
  ratio.ratio = measured;
  ratio.calibrated = true;
}

std::optional<std::string> load_fold_model(const store::ConnectionFactory& connections) {
  auto connection = connections.open();
  if (!connection) return std::nullopt;
  auto statement = connection->prepare("SELECT model FROM fold_model_settings WHERE id = 1");
  if (!statement) return std::nullopt;
  auto row = statement->step();
  // The first test is a failed read, the second a table without the row; both count as no choice.
  if (!row || !*row) return std::nullopt;
  auto model = statement->column_text(0);
  // A cleared setting is stored as an empty string, so the row can exist without naming a model.
  if (is_blank(model)) return std::nullopt;
  return model;
}

std::expected<void, std::string> save_fold_model(const store::ConnectionFactory& connections, std::string_view model) {
  auto connection = QUARRO_TRY(connections.open());
  // The lambda gathers the early returns of QUARRO_TRY so that one place adds the prefix; a failed
  // open has already returned with its own text.
  auto saved = [&]() -> std::expected<void, std::string> {
    auto statement = QUARRO_TRY(connection.prepare(
        "INSERT INTO fold_model_settings (id, model) VALUES (1, ?1)\n"
        "         ON CONFLICT(id) DO UPDATE SET model = excluded.model"));
    QUARRO_TRY(statement.bind(1, trim_unicode(model)));
    QUARRO_TRY(statement.step());
    return {};
  }();
  if (!saved) return std::unexpected(fmt::format("save fold model: {}", saved.error()));
  return {};
}

}  // namespace quarro::engine
