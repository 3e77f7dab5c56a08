/*
 * Follows one OpenCode session's event stream, turns its lines into the events the chat shows, and
 * keeps track of whether a turn is open. The task at the bottom owns the connection: it opens the
 * stream, cuts the bytes into lines, watches for new prompts, silence and stop, and reconnects
 * when the stream ends. The reader it drives holds the turn's state: the text, token usage, model
 * and provider gathered from earlier events, which a finishing step or a stop turns into one done
 * event. The highest sequence number seen is kept across connections, so a new one asks only for
 * what came after it.
 */
#include "runners/opencode_events.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "base/text.h"
#include "gateway/provider_json.h"
#include "gateway/resident.h"
#include "guard/harness_event.h"
#include "platform/wording.h"
#include "runners/opencode_shared.h"
#include "runners/programs.h"
#include "tools/tool.h"

namespace quarro::runners {

using namespace opencode_detail;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

}  // namespace

// Takes one line of the stream and yields nothing unless it is a "data: " line holding a JSON
// object with a text "type". The payload comes from "data", else from "properties", and stays null
// when the event has neither.
std::optional<OpencodeEvent> parse_opencode_event(std::string_view line) {
  if (!line.starts_with("data: ")) return std::nullopt;
  auto parsed = parse_json(trim_unicode(line.substr(6)), RepeatedNames::KeepLast);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto type = text_at(*parsed, {"type"});
  if (!type) return std::nullopt;
  OpencodeEvent event{std::move(*type), count_at(*parsed, {"durable", "seq"}), json()};
  if (const json* data = member(*parsed, "data")) event.data = *data;
  else if (const json* properties = member(*parsed, "properties")) event.data = *properties;
  return event;
}

void OpencodeEventReader::send(guard::HarnessEvent event, std::stop_token stop) {
  send_event(link_.events, std::move(event), stop);
}

// The shorter-lived state comes first: between an accepted prompt and its first step start_silence
// applies, and at all other times, idle included, turn_silence does.
std::chrono::milliseconds OpencodeEventReader::wait_limit() const {
  return turn_open_ && !turn_started_ ? link_.limits.start_silence : link_.limits.turn_silence;
}

void OpencodeEventReader::prompt_accepted() {
  turn_open_ = true;
  turn_started_ = false;
}

// Reports a turn that has gone quiet, with a different text for one that never started a step. It
// says nothing between turns or while an ask is pending, since OpenCode is then waiting for an
// answer rather than stuck.
void OpencodeEventReader::silence(std::stop_token stop) {
  if (!turn_open_ || link_.pending_asks->load() > 0) return;
  if (turn_started_)
    send(guard::ErrorEvent{fmt::format("OpenCode went quiet for over {}s in the middle of its reply. Its server may be "
                                       "stuck — try again, or switch engine.",
                                       std::chrono::duration_cast<std::chrono::seconds>(link_.limits.turn_silence).count())},
         stop);
  else
    send(guard::ErrorEvent{fmt::format("OpenCode accepted the message but never started working on it ({}s). That "
                                       "usually means it cannot serve the model this chat is set to — check the model, "
                                       "or run `opencode auth login`.",
                                       std::chrono::duration_cast<std::chrono::seconds>(link_.limits.start_silence).count())},
         stop);
  // Closing the turn keeps the same error from being sent again each time the deadline passes.
  turn_open_ = false;
}

// Closes a turn that is still open when the session stops. With no turn open it does nothing, so
// callers may use it on every way out; once the stream is marked unreadable no done event is sent.
void OpencodeEventReader::end(std::stop_token stop) {
  if (!turn_open_ || link_.unreadable->load()) return;
  // What the steps reported before the end counts: a stopped turn still used those tokens.
  guard::DoneEvent done = turn_done();
  // The exchange leaves the text empty, so a later turn cannot report this one's answer as its
  // own.
  done.result = std::exchange(final_text_, std::string());
  send(std::move(done), stop);
  turn_open_ = turn_started_ = false;
}

// Builds the done event from the totals gathered so far and picks the cost by provider. It moves
// the usage out and leaves zeros, so it must be called once per finished turn: a second call would
// report no tokens.
guard::DoneEvent OpencodeEventReader::turn_done() {
  guard::DoneEvent done;
  done.num_turns = step_count_;
  done.usage = std::exchange(turn_usage_, store::Usage{});
  const std::string provider = ascii_lower(provider_id_.value_or(""));
  // These providers run models on the person's own machine, so the turn is recorded as costing
  // zero rather than as unknown.
  if (provider == "ollama" || provider == "lmstudio" || provider == "llamacpp") {
    done.cost = store::Cost{0, 0, std::nullopt, std::nullopt, 0};
    done.cost_basis = store::CostBasis::OwnHardware;
  } else if (pricing_.routed && provider == kRoutedProvider) {
    // Served through quarro's own route: its rates and its basis.
    if (pricing_.forwarder) {
      // With a forwarder the price comes from what it recorded as served, not from the counts in
      // OpenCode's events.
      price_served_turn(done, pricing_.forwarder->take_served(), model_id_.value_or(""), *pricing_.routed, pricing_.rates);
    } else {
      done.cost = gateway::compute_cost(pricing_.rates, model_id_.value_or(""), done.usage);
      done.cost_basis = *pricing_.routed;
    }
  } else {
    // The person's own provider, endpoint and key: quarro does not know what it charges.
    done.cost_basis = store::CostBasis::Unrecorded;
  }
  return done;
}

// Adds a finished step's tokens to the turn and ends the turn unless the step stopped to call
// tools. For example, a step with 100 input tokens that finishes with "tool-calls", then one with
// 50 that finishes with "stop", give one done event with 150.
void OpencodeEventReader::step_ended(const json& data, std::stop_token stop) {
  const json tokens = member(data, "tokens") ? *member(data, "tokens") : json();
  const json* cache = member(tokens, "cache");
  // Each count is clamped as read, and so is their sum: many steps must not carry it past the limit.
  const auto sum = [](std::uint64_t turn, std::uint64_t step) { return std::min(turn + step, gateway::kMaxTokenCount); };
  turn_usage_.input_tokens = sum(turn_usage_.input_tokens, gateway::token_count(member(tokens, "input"), "input").value_or(0));
  turn_usage_.output_tokens =
      sum(turn_usage_.output_tokens, gateway::token_count(member(tokens, "output"), "output").value_or(0));
  // Keeps "not reported" apart from zero: an unset total takes the step's value as it is, and a
  // step without a count leaves the total alone. Unset then 5 gives 5, a missing count keeps 5,
  // and 3 more gives 8.
  const auto add = [&](std::optional<std::uint64_t>& turn, std::optional<std::uint64_t> step) {
    if (turn) {
      if (step) *turn = sum(*turn, *step);
    } else {
      turn = step;
    }
  };
  add(turn_usage_.cache_read_tokens, gateway::token_count(cache ? member(*cache, "read") : nullptr, "cache.read"));
  add(turn_usage_.cache_write_tokens, gateway::token_count(cache ? member(*cache, "write") : nullptr, "cache.write"));
  const auto finish = text_at(data, {"finish"});
  // More steps follow a tool call, so the turn stays open and its totals are kept. A step with no
  // finish reason at all ends the turn.
  if (finish == "tool-calls" || finish == "tool_calls") return;
  guard::DoneEvent done = turn_done();
  done.result = std::exchange(final_text_, std::string());
  send(std::move(done), stop);
  turn_open_ = turn_started_ = false;
}

// Names the largest model held in memory when it takes at least 0.4 of the total, and yields
// nothing when either size cannot be learned. With 16 GB in total, a 7 GB model (0.44) is named
// and a 6 GB one (0.38) is not.
std::optional<std::string> OpencodeEventReader::memory_notice() {
  const auto models = gateway::resident_models(memory_.ollama_root);
  if (!models || models->empty()) return std::nullopt;
  const gateway::ResidentModel* largest = &models->front();
  for (const auto& model : *models)
    if (model.size_vram >= largest->size_vram) largest = &model;
  std::optional<std::uint64_t> total;
  // A supplied probe replaces the system's figure entirely: if it returns nothing, the system is
  // not asked.
  if (memory_.total_memory) total = memory_.total_memory();
  else if (const auto size = gateway::total_memory_bytes()) total = size->bytes;
  // Zero is ruled out here because the next line divides by it.
  if (!total || *total == 0) return std::nullopt;
  if (static_cast<double>(largest->size_vram) / static_cast<double>(*total) < 0.4) return std::nullopt;
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  return fmt::format("{} is holding {:.1f} GB of {}'s {:.0f} GB. That is usually why a turn slows to a crawl and then "
                     "stops — the machine ran out of room rather than anything failing.",
                     largest->name, static_cast<double>(largest->size_vram) / kGiB, platform::wording::kThisComputer,
                     static_cast<double>(*total) / kGiB);
}

// Reports a failed step and closes the turn without a done event. The reason is the first found of
// error.data.message, error.message and the raw JSON; an error that is plain text is used as it
// is.
void OpencodeEventReader::step_failed(const json& data, std::stop_token stop) {
  std::string reason = "no reason given";
  if (const json* error = member(data, "error")) {
    if (error->is_object()) {
      if (auto text = text_at(*error, {"data", "message"})) reason = *text;
      else if (auto own = text_at(*error, {"message"})) reason = *own;
      else reason = error->dump();
    } else if (error->is_string()) {
      reason = error->get<std::string>();
    } else {
      reason = error->dump();
    }
  }
  const std::string lower = ascii_lower(reason);
  std::optional<std::string> notice;
  // Only a reason that sounds like a broken connection leads to the memory check, and the first
  // matching word ends the search so the check runs once. A notice found this way replaces the
  // reason in the message.
  for (const auto word : {"transport", "timeout", "timed out", "connection", "eof", "stream"})
    if (lower.find(word) != std::string::npos) {
      notice = memory_notice();
      break;
    }
  send(guard::ErrorEvent{notice ? fmt::format("OpenCode stopped. {}", *notice) : fmt::format("OpenCode's step failed: {}", reason)},
       stop);
  turn_open_ = turn_started_ = false;
}

void OpencodeEventReader::handle_line(std::string_view line, std::stop_token stop) {
  if (!is_valid_utf8(line)) {
    // The turn is closed before the session is stopped, so the later end() finds nothing open and
    // sends no done event.
    turn_open_ = turn_started_ = false;
    link_.stop_unreadable(stop);
    return;
  }
  auto event = parse_opencode_event(line);
  if (!event) return;
  // Moves only forward: after 7, 9 and 8 it stays at 9, and a reconnect asks for events after 9.
  // Events without a number leave it alone.
  if (event->seq && (!last_seq_ || *last_seq_ < *event->seq)) last_seq_ = event->seq;
  const auto& type = event->type;
  const json& data = event->data;
  // Deltas are read from the server-wide stream alone (the pinned OpenCode sends them only there);
  // reading them here as well would show them twice.
  if (type == "session.next.text.ended") {
    if (auto text = text_at(data, {"text"})) {
      link_.text->ended(StreamedText::key(data), *text, link_.events, stop);
      // Each finished text replaces the one before, and a new step clears it, so the turn's result
      // is the last text of its last step.
      final_text_ = std::move(*text);
    }
  } else if (type == "session.next.step.started") {
    ++step_count_;
    final_text_.clear();
    // A step also opens the turn by itself, so its events count even if the accepted prompt has
    // not been noticed yet.
    turn_open_ = turn_started_ = true;
    if (auto id = text_at(data, {"model", "id"})) model_id_ = std::move(id);
    if (auto provider = text_at(data, {"model", "providerID"})) provider_id_ = std::move(provider);
  } else if (type == "session.next.model.switched") {
    if (auto id = text_at(data, {"model", "id"})) model_id_ = std::move(id);
    if (auto provider = text_at(data, {"model", "providerID"})) provider_id_ = std::move(provider);
  } else if (type == "session.next.tool.called") {
    const json* input = member(data, "input");
    send(guard::ToolUseEvent{text_at(data, {"callID"}).value_or(""), text_at(data, {"tool"}).value_or("tool"),
                             input ? *input : json(), std::nullopt},
         stop);
  } else if (type == "session.next.tool.success") {
    std::string content;
    const json* structured = member(data, "structured");
    const json* parts = member(data, "content");
    // The structured "content" text wins, then the text parts joined by newlines, then the
    // structured value as JSON. A non-empty parts list without any text gives empty content and
    // does not fall through to the JSON.
    if (auto text = structured ? text_at(*structured, {"content"}) : std::nullopt) {
      content = std::move(*text);
    } else if (parts && parts->is_array() && !parts->empty()) {
      std::vector<std::string> texts;
      for (const auto& part : *parts)
        if (auto text = text_at(part, {"text"})) texts.push_back(std::move(*text));
      content = fmt::format("{}", fmt::join(texts, "\n"));
    } else if (structured && !structured->is_null()) {
      content = structured->dump();
    }
    send(guard::ToolResultEvent{text_at(data, {"callID"}).value_or(""), false, std::move(content), std::nullopt}, stop);
  } else if (type == "session.next.tool.failed") {
    // OpenCode's own words travel as tool output: they may repeat what the model sent.
    auto reason = text_at(data, {"error"});
    // The error may be plain text or an object, with its message at either of two depths; each is
    // tried in turn.
    if (!reason) reason = text_at(data, {"error", "message"});
    if (!reason) reason = text_at(data, {"error", "data", "message"});
    const std::string tool = text_at(data, {"tool"}).value_or("opencode");
    send(guard::ToolResultEvent{text_at(data, {"callID"}).value_or(""), true,
                                reason && !reason->empty() ? tools::wrap_untrusted(tool, *reason) : "the tool failed",
                                std::nullopt},
         stop);
  } else if (type == "session.next.step.ended") {
    step_ended(data, stop);
  } else if (type == "session.next.step.failed") {
    step_failed(data, stop);
  } else if (type == "session.next.retry" || type == "session.next.retried") {
    send(guard::TextEvent{"\n_OpenCode is retrying that request._\n", std::nullopt}, stop);
  } else if (type == "session.next.compaction.started") {
    send(guard::TextEvent{"\n_OpenCode is compacting this conversation._\n", std::nullopt}, stop);
  } else if (type == "session.error") {
    send(guard::ErrorEvent{fmt::format("OpenCode reported an error: {}", data.dump())}, stop);
    turn_open_ = turn_started_ = false;
  } else if (type.starts_with("permission.") && type.ends_with(".replied")) {
    // This test must come before the broader one below, which would match a reply too and answer
    // it as if it were a new request.
    return;
  } else if (type.starts_with("permission.") || type.find("permission") != std::string::npos) {
    answer_opencode_permission(link_, data, stop);
  }
}

// Runs until stop is requested, the connection cannot be made, or a line grows too long. The outer
// loop makes one connection per pass; the inner one serves it until it ends.
void opencode_event_task(OpencodeLink link, OpencodePricing pricing, MemoryProbe memory, PromptsSent prompts_sent,
                         std::stop_token stop) {
  const auto limits = link.limits;
  OpencodeEventReader reader(link, std::move(pricing), std::move(memory));
  // Only changes from this starting count are taken as newly accepted prompts.
  std::uint64_t prompts_seen = prompts_sent->load();
  int connect_failures = 0;
  // Sleeps for the given time but wakes at once on stop, and returns false if stop was requested.
  // The condition is always false, so nothing else ends the wait early.
  const auto pause = [&](ms length) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_for(lock, stop, length, [] { return false; });
    return !stop.stop_requested();
  };
  while (!stop.stop_requested()) {
    const auto path = reader.last_seq() ? fmt::format("/api/session/{}/event?after={}", link.session_id, *reader.last_seq())
                                        : fmt::format("/api/session/{}/event", link.session_id);
    auto opened = open_stream(gateway::streaming_http_client(), link.server.request("GET", path), stop);
    // The result has two layers: no outer value leaves the loop without an error event, while an
    // inner error is a failed connection and may be retried.
    if (!opened) break;
    if (!*opened) {
      // Four retries with a growing wait: a backoff of 100 ms gives 100, 200, 300 and 400 ms, and
      // the fifth failure in a row is reported.
      if (connect_failures < 4 && !stop.stop_requested()) {
        ++connect_failures;
        if (!pause(limits.connect_backoff * connect_failures)) break;
        continue;
      }
      if (!stop.stop_requested())
        send_event(link.events, guard::ErrorEvent{fmt::format("lost OpenCode's event stream: {}", opened->error())}, stop);
      break;
    }
    auto stream = std::move(**opened);
    // Starts empty for each connection, so half a line from a dropped stream is never joined to
    // the next stream's first bytes.
    std::string buffer;
    // Holds a piece that arrived during the idle wait below until the next pass handles it.
    std::optional<Piece> held;
    bool ended = false;
    auto deadline = Clock::now() + reader.wait_limit();
    while (!ended) {
      // The four things waited for are looked at in a random order on every pass.
      std::array<int, 4> order{0, 1, 2, 3};
      thread_local std::mt19937 shuffle{std::random_device{}()};
      std::ranges::shuffle(order, shuffle);
      bool acted = false;
      for (const int branch : order) {
        if (branch == 0 && stop.stop_requested()) {
          reader.end(stop);
          return;
        }
        if (branch == 1 && prompts_sent->load() != prompts_seen) {
          prompts_seen = prompts_sent->load();
          reader.prompt_accepted();
        } else if (branch == 2 && (held || (held = stream->pieces->try_recv()))) {
          // The exchange empties the slot; moving out of it alone would leave it set, and the same
          // piece would be handled again.
          auto piece = std::move(*std::exchange(held, std::nullopt));
          if (piece.end) {
            ended = true;
          } else {
            auto lines = take_lines(buffer, piece.bytes);
            if (!lines) {
              link.stop_with(overlong_event_line_text(), stop);
              reader.end(stop);
              return;
            }
            for (const auto& line : *lines) reader.handle_line(line, stop);
          }
        } else if (branch == 3 && Clock::now() >= deadline) {
          // An event of this session on the server-wide stream is a sign of life as well.
          const auto heard = Clock::time_point(Clock::duration(link.heard->load()));
          // With a 60 s limit and the last sign of life on the other stream at 50 s, the check at
          // 60 s moves the deadline to 110 s instead of reporting silence.
          if (heard + reader.wait_limit() > Clock::now()) {
            deadline = heard + reader.wait_limit();
            continue;
          }
          reader.silence(stop);
        } else {
          continue;
        }
        acted = true;
        // Computed after the action because that may have changed the limit: an accepted prompt
        // switches to start_silence and a started step to turn_silence.
        deadline = Clock::now() + reader.wait_limit();
        break;
      }
      if (acted || ended) continue;
      const auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
      // The slice bounds how long a new prompt goes unnoticed, since it only changes a counter and
      // does not wake this wait. The lower bound covers a deadline already due; wait_slice must be
      // at least 1 ms for the clamp to be valid.
      held = stream->pieces->recv_for(std::clamp(left, ms(1), limits.wait_slice), stop);
    }
    // Lets go of the ended stream before the pause. An open turn stays open across the reconnect
    // and goes on with the events that follow.
    stream.reset();
    if (stop.stop_requested()) break;
    if (!pause(limits.reconnect_pause)) break;
    connect_failures = 0;
  }
  // Every break above lands here, so a turn still open gets its done event with the tokens counted
  // so far.
  reader.end(stop);
}

}  // namespace quarro::runners
