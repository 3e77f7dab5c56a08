#include "engine/native_turn.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "engine/tool_calls.h"
#include "gateway/prompted_tools.h"
#include "gateway/registry.h"

namespace quarro::engine {

namespace {

using gateway::ContentBlock;
using gateway::Message;
using gateway::Role;
namespace ev = gateway::stream_event;

constexpr std::string_view kTruncated = "\n\n[Truncated: the model hit its output limit. Ask it to continue.]";
constexpr std::string_view kClosingPrompt =
    "You have run out of steps for this turn and cannot call any more tools.          Answer the user now, using only "
    "what you have already found.          Say plainly what you established and what is still unverified — do "
    "not          guess to fill a gap, and do not describe what you were about to do next.";

// Hands a transcript's messages to a request for the length of a call, and takes them back however
// the call ends.
class Lent {
 public:
  Lent(std::vector<Message>& owner, std::vector<Message>& borrower) : owner_(owner), borrower_(borrower) {
    borrower_ = std::move(owner_);
  }
  ~Lent() { owner_ = std::move(borrower_); }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

 private:
  std::vector<Message>& owner_;
  std::vector<Message>& borrower_;
};

void fail(NativeSession& session, TurnState& turn, std::string message) {
  send_event(session, guard::ErrorEvent{std::move(message)});
  turn.stop = StopReason::Error;
}

gateway::ProviderHandle serving_provider(const NativeSession& session) {
  if (!session.config.providers) return nullptr;
  auto list = session.config.providers->read();
  if (!list) return nullptr;
  return gateway::provider_for_model(**list, session.launch.model);
}

// Why no provider serves the model: while an endpoint is still being asked what it serves (just
// after start-up), the model may yet come, and the person needs no key for it.
std::string unserved_text(const NativeSession& session) {
  bool loading = false;
  if (session.config.providers)
    if (auto list = session.config.providers->read()) loading = gateway::models_being_asked(**list);
  if (loading)
    return fmt::format("The model list is still loading, and `{}` is not in it yet — try again in a moment.",
                       session.launch.model);
  return fmt::format("No configured provider serves `{}`. Add its API key in Settings, or pick a different model.",
                     session.launch.model);
}

bool plan_backed(const gateway::Provider& provider) {
  const auto* endpoint = provider.endpoint();
  return endpoint && endpoint->plan_backed;
}

void account_reply(TurnState& turn, const gateway::Provider& provider, const std::string& model,
                   const gateway::ChatResponse& reply) {
  turn.account.add(reply.model.empty() ? model : reply.model, reply.usage, provider.is_local(), plan_backed(provider));
  if (!reply.timing) return;
  if (!turn.timed_reply_seen) {
    turn.timed_reply_seen = true;
    turn.account.ttft_ms = reply.timing->ttft_ms;
  }
  if (reply.timing->generation_ms > 0) {
    turn.account.generating_ms += reply.timing->generation_ms;
    turn.account.generated_tokens += reply.usage.output_tokens;
  }
}

// How long text may wait after the last text sent for more to leave with it. A reply streamed back
// to back then wakes the threads that carry its events to the page about once per linger instead of
// once per hand-over from the reader; a reply at a person's reading pace leaves as it comes.
constexpr std::chrono::milliseconds kTextLinger{2};

// Reads the stream to its finished reply; nothing when the turn ended on the way. The turn's time
// limit holds here as between steps: a stream still going past it is dropped. Every ready item is
// taken per wake-up, and the text deltas among them that follow one another leave as one event.
std::optional<gateway::ChatResponse> read_stream(NativeSession& session, TurnState& turn,
                                                 gateway::StreamReceiver& stream, const gateway::Provider& provider) {
  const auto deadline = turn.started + session.config.time_limit;
  std::uint64_t silence = 0;
  std::vector<gateway::StreamEvent> ready;
  std::string text;
  bool written = false;  // some of the reply was shown
  auto text_sent = std::chrono::steady_clock::now() - kTextLinger;  // the first text leaves at once
  const auto send_text = [&] {
    if (text.empty()) return;
    written = true;
    text_sent = std::chrono::steady_clock::now();
    send_event(session, guard::DeltaEvent{std::move(text), std::nullopt});
    text.clear();
  };
  // The stop signal is looked at before every item and the deadline before every hand-over (the clock
  // costs more than the item), so a busy stream cannot hide them.
  const auto turn_ended = [&] {
    if (session.stop.stop_requested()) {
      turn.stop = StopReason::Stopped;
    } else if (std::chrono::steady_clock::now() > deadline) {
      turn.stop = StopReason::TimeLimit;
    } else {
      return false;
    }
    send_text();
    return true;
  };
  while (true) {
    if (turn_ended()) return std::nullopt;
    ready.clear();
    // Text held back waits for more only until its linger is over.
    const auto wait_until = text.empty() ? deadline : std::min(deadline, text_sent + kTextLinger);
    if (!stream.recv_ready_until(ready, wait_until, session.stop)) {
      if (!text.empty()) {
        send_text();
        continue;
      }
      if (session.stop.stop_requested()) {
        turn.stop = StopReason::Stopped;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        turn.stop = StopReason::TimeLimit;
      } else {
        fail(session, turn, "The model's response ended unexpectedly.");
      }
      return std::nullopt;
    }
    // A reply streamed back to back comes a held delta at a time, many of them in one hand-over at its
    // end: their text is joined in room made for all of it, not grown through their sizes, copying
    // a long reply several times over into fresh memory on its way to `done`. One delta alone is
    // taken whole.
    std::size_t incoming = 0, deltas = 0;
    for (const auto& item : ready)
      if (const auto* delta = std::get_if<ev::TextDelta>(&item)) incoming += delta->text.size(), ++deltas;
    if (deltas > 1 || !text.empty()) text.reserve(text.size() + incoming);
    for (auto& item : ready) {
      if (session.stop.stop_requested() && turn_ended()) return std::nullopt;
      if (auto* delta = std::get_if<ev::TextDelta>(&item)) {
        silence = 0;
        if (text.empty() && text.capacity() < delta->text.size()) text = std::move(delta->text);
        else text += delta->text;
        continue;
      }
      send_text();
      if (auto* thinking = std::get_if<ev::ThinkingDelta>(&item)) {
        silence += static_cast<std::uint64_t>(std::ceil(static_cast<double>(thinking->text.size()) /
                                                        session.chars_per_token.ratio));
        if (session.config.stall_limit && silence >= *session.config.stall_limit) {
          send_event(session, guard::TextEvent{fmt::format("_the model produced ~{} tokens without writing anything or "
                                                           "calling a tool — stopped it._",
                                                           silence),
                                               std::nullopt});
          turn.stop = StopReason::Stalled;
          return std::nullopt;
        }
      } else if (auto* error = std::get_if<ev::Error>(&item)) {
        if (error->broken) {
          std::fprintf(stderr, "provider error (stream): %s\n", gateway::gateway_error_text(*error->broken).c_str());
          // A connection lost after the reply began did reach the provider: the reply was cut.
          if (error->broken->kind == gateway::GatewayError::Kind::Http && written) {
            fail(session, turn, "The reply stopped partway: the connection to the provider was lost.");
          } else {
            fail(session, turn, gateway::explain_for_person(*error->broken, provider.chat_sends_key()));
          }
        } else {
          fail(session, turn, std::move(error->message));
        }
        return std::nullopt;
      } else if (auto* done = std::get_if<ev::Done>(&item)) {
        return std::move(*done->response);
      } else {
        silence = 0;  // a tool call on its way
      }
    }
    if (std::chrono::steady_clock::now() - text_sent >= kTextLinger) send_text();
  }
}

// A reply that wrote its tool calls as text gets them as real calls, when the model has not used
// the tool interface in this session; quoted markup counts only from a model known to write calls so.
// The reply's blocks are the transcript's last message.
void read_text_tool_calls(NativeSession& session, gateway::Provider& provider, gateway::ChatResponse& reply,
                          std::string& text) {
  const auto& replied = session.transcript.back().content;
  if (std::ranges::any_of(replied, [](const auto& b) { return std::holds_alternative<gateway::ToolUseBlock>(b); }))
    session.used_tool_interface = true;
  if (session.used_tool_interface || session.tools->tool_definitions().empty() ||
      reply.stop_reason == gateway::StopKind::ToolUse)
    return;
  const std::string model = reply.model.empty() ? session.launch.model : reply.model;
  const bool writes_text_calls = provider.model_quirks(model).tool_call_style == gateway::ToolCallStyle::Text;
  auto found = gateway::parse_prompted_tool_calls(
      text, writes_text_calls ? gateway::QuotedMarkup::Read : gateway::QuotedMarkup::Skip);
  if (!found) return;
  provider.note_text_tool_calls(model);
  send_event(session, guard::TextEvent{"_This model writes tool calls as text rather than using the tool interface. "
                                       "Reading them out instead._",
                                       std::nullopt});
  std::vector<ContentBlock> blocks;
  if (!found->remaining_text.empty()) blocks.emplace_back(gateway::TextBlock{found->remaining_text});
  for (auto& call : found->calls) blocks.emplace_back(std::move(call));
  text = std::move(found->remaining_text);
  reply.stop_reason = gateway::StopKind::ToolUse;
  session.transcript.back() = Message{Role::Assistant, std::move(blocks)};
}

void handle_reply(NativeSession& session, TurnState& turn, gateway::Provider& provider, gateway::ChatResponse reply,
                  std::uint64_t chars_sent) {
  account_reply(turn, provider, session.launch.model, reply);
  calibrate_chars_per_token(session.chars_per_token, chars_sent, reply.usage.input_tokens,
                            reply.usage.cache_read_tokens);
  // The reply's text is its content, and its blocks move into the transcript: a long reply's text
  // is not copied again on its way to `done`.
  std::string text = std::move(reply.content);
  session.transcript.push_back(Message{Role::Assistant, std::move(reply.blocks)});
  read_text_tool_calls(session, provider, reply, text);

  std::vector<gateway::ToolUseBlock> calls;
  for (const auto& block : session.transcript.back().content)
    if (const auto* call = std::get_if<gateway::ToolUseBlock>(&block)) calls.push_back(*call);

  // Each way out through here ends the step, so the reply's text moves into the answer.
  const auto answer_with = [&] {
    turn.answer = std::move(text);
    if (reply.stop_reason == gateway::StopKind::MaxTokens) turn.answer += kTruncated;
    turn.stop = StopReason::None;
  };
  if (calls.empty()) return answer_with();
  if (reply.stop_reason != gateway::StopKind::ToolUse) {
    // Cut off mid-call: each call is answered, so the transcript stays valid for the next turn.
    std::vector<ContentBlock> results;
    for (const auto& call : calls)
      results.emplace_back(gateway::ToolResultBlock{
          call.id, "This call was cut off before it finished. Ask again, in a smaller step.", true});
    session.transcript.push_back(Message{Role::User, std::move(results)});
    return answer_with();
  }

  if (!text.empty()) send_event(session, guard::TextEvent{text, std::nullopt});
  auto results = run_reply_tool_calls(calls, session, turn);
  session.transcript.push_back(Message{Role::User, std::move(results)});
  if (session.stop.stop_requested()) {
    turn.stop = StopReason::Stopped;
  } else if (turn.unreadable >= session.config.max_unreadable_calls) {
    turn.stop = StopReason::UnreadableToolCalls;
  } else if (turn.call_limit_hit) {
    turn.stop = StopReason::ToolCalls;
  }
}

void run_step(NativeSession& session, TurnState& turn) {
  turn.provider = serving_provider(session);
  if (!turn.provider) return fail(session, turn, unserved_text(session));
  auto& provider = *turn.provider;
  const auto& model = session.launch.model;
  auto& transcript = session.transcript;
  const double ratio = session.chars_per_token.ratio;

  // Sizes, then room made in the transcript, then the budget of what is left.
  auto tools = session.tools->tool_definitions();
  const auto reserve = tool_reserve(tools, session.launch.system_prompt, ratio);
  const auto window = resolve_context_window(provider, model);
  const auto quirk_limit = provider.model_quirks(model).max_output_tokens;
  const auto first_budget = reply_token_budget(quirk_limit, window, reserve, estimate_tokens(transcript, ratio));
  for (auto& note :
       make_room(provider, model, transcript, window, reserve + first_budget, ratio, turn.account, session.stop))
    send_event(session, guard::TextEvent{std::move(note), std::nullopt});
  const auto used = estimate_tokens(transcript, ratio);
  const auto max_tokens = reply_token_budget(quirk_limit, window, reserve, used);
  turn.room = step_room(window, reserve, max_tokens, used);
  const auto chars_sent = estimate_messages_size(transcript);

  auto checked = check_transcript(transcript);
  if (!checked) return fail(session, turn, std::move(checked.error()));
  if (*checked) send_event(session, guard::TextEvent{std::move(**checked), std::nullopt});

  gateway::ChatRequest request;
  request.model = model;
  request.system = session.launch.system_prompt;
  request.tools = std::move(tools);
  request.max_tokens = max_tokens;
  request.stream = true;
  request.cache_prompt = true;

  // Stop and the turn's time limit reach a provider that has not begun its reply, as they reach one
  // that stalls within it.
  const auto deadline = turn.started + session.config.time_limit;
  auto stream = [&] {
    // The request borrows the transcript for the call, which only reads it: a copy would cost a long
    // conversation its whole length again on every step.
    Lent lent(transcript, request.messages);
    return provider.chat_stream(request, session.stop, deadline);
  }();
  if (!stream) {
    if (session.stop.stop_requested()) {
      turn.stop = StopReason::Stopped;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      turn.stop = StopReason::TimeLimit;
      return;
    }
    std::fprintf(stderr, "provider error (start): %s\n", gateway::gateway_error_text(stream.error()).c_str());
    return fail(session, turn, gateway::explain_for_person(stream.error(), provider.chat_sends_key()));
  }
  auto reply = read_stream(session, turn, *stream, provider);
  if (!reply) return;
  handle_reply(session, turn, provider, std::move(*reply), chars_sent);
}

// Asks the model, without tools, for an answer from what the turn found.
void closing_answer(NativeSession& session, TurnState& turn) {
  auto provider = serving_provider(session);
  if (!provider) return;
  gateway::ChatRequest request;
  request.model = session.launch.model;
  request.messages = session.transcript;
  request.messages.push_back(Message{Role::User, {gateway::TextBlock{std::string(kClosingPrompt)}}});
  request.max_tokens = 2048;
  request.cache_prompt = true;
  // Stop reaches this call too: the turn ends without a conclusion rather than wait out the call.
  auto answered = gateway::chat_abandonable(provider, std::move(request), std::nullopt, session.stop);
  if (!answered) return;
  auto& reply = *answered;
  std::string problem;
  if (!reply) {
    problem = gateway::gateway_error_text(reply.error());
  } else if (is_blank(reply->content)) {
    problem = "the model returned an empty conclusion";
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "could not write a closing answer: %s\n", problem.c_str());
    return;
  }
  turn.account.add(session.launch.model, reply->usage, provider->is_local(), plan_backed(*provider));
  send_event(session, guard::TextEvent{reply->content, std::nullopt});
  turn.answer += reply->content;
}

}  // namespace

void send_event(const NativeSession& session, HarnessEvent event) { session.events.send(std::move(event)); }

gateway::Message user_message(const SessionInput& input) {
  Message message{Role::User, {}};
  for (const auto& image : input.images)
    message.content.emplace_back(gateway::ImageBlock{
        image.media_type,
        encode_base64(std::string_view(reinterpret_cast<const char*>(image.data.data()), image.data.size()))});
  if (input.images.empty() || !input.text.empty()) message.content.emplace_back(gateway::TextBlock{input.text});
  return message;
}

void run_native_turn(NativeSession& session, const SessionInput& input) {
  TurnState turn;
  try {
    session.transcript.push_back(user_message(input));
    while (!turn.stop) {
      turn.stop = check_turn_limits(session.config, turn.steps, std::chrono::steady_clock::now() - turn.started,
                                    account_cost(turn.account, session.config.rates), session.stop.stop_requested());
      if (turn.stop) break;
      ++turn.steps;
      run_step(session, turn);
      turn.provider.reset();
    }
    close_turn(session, turn);
  } catch (...) {
    // Whatever threw, the person gets the error and the turn's one `done`, never a turn left open.
    const auto failure = std::current_exception();
    std::fprintf(stderr, "turn failed: %s\n", failure_text(failure).c_str());
    turn.provider.reset();
    if (turn.done_sent) return;
    try {
      fail(session, turn, fmt::format("This turn failed: {}", failure_text(failure)));
      send_event(session, turn_done_event("", true, turn.account, session.config.rates, turn.steps));
    } catch (...) {
      std::fprintf(stderr, "could not end a failed turn: %s\n", failure_text(std::current_exception()).c_str());
    }
  }
}

void close_turn(NativeSession& session, TurnState& turn) {
  const auto reason = turn.stop.value_or(StopReason::None);
  const bool closing_due =
      reason == StopReason::Steps || reason == StopReason::ToolCalls || reason == StopReason::TimeLimit;
  if (closing_due && is_blank(turn.answer)) closing_answer(session, turn);
  turn.answer += stop_text(reason);
  send_event(session, turn_done_event(std::move(turn.answer), reason == StopReason::Error, turn.account,
                                      session.config.rates, turn.steps));
  turn.done_sent = true;
}

}  // namespace quarro::engine
