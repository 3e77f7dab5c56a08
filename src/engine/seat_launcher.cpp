/*
 * Runs a subagent session on behalf of another model's tool call and brings back its report. A
 * launch waits for a permit, starts a native session, sends it the task and relays its events to
 * the caller until the session is done. A report over the caller's budget is then rewritten by a
 * fold model or shortened by the seat itself. Only after that does the closing done event go out,
 * so it carries the final text and the totals. The caller's stop token is passed to the waits
 * along this path.
 */
#include "engine/seat_launcher.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/try.h"
#include "engine/context.h"
#include "engine/native_runner.h"
#include "gateway/registry.h"
#include "guard/decision.h"
#include "tools/native_tools.h"

namespace quarro::engine {

namespace {

constexpr std::string_view kCancelled = "Cancelled.";
// Below this many tokens a report can be one sentence at most.
constexpr std::uint32_t kRoomForReport = 64;

// Null when there is no provider store or its read gives no list, so callers must test the handle
// before using it.
gateway::ProviderHandle serving(const SharedProviders& providers, std::string_view model) {
  if (!providers) return nullptr;
  auto list = providers->read();
  if (!list) return nullptr;
  return gateway::provider_for_model(**list, model);
}

// A model without a provider counts as not local, which sends its seat to the remote gate in
// launch.
bool served_locally(const SharedProviders& providers, std::string_view model) {
  auto provider = serving(providers, model);
  return provider && provider->is_local();
}

// Locality is tested first, so a local provider is never billed whatever its endpoint says. A
// provider with no endpoint falls through to Billed.
store::CostBasis fold_cost_basis(const gateway::Provider& provider) {
  if (provider.is_local()) return store::CostBasis::OwnHardware;
  const auto* endpoint = provider.endpoint();
  return endpoint && endpoint->plan_backed ? store::CostBasis::ApiEquivalent : store::CostBasis::Billed;
}

// The report rewritten by the fold model to fit the budget; nothing when there is no fold model, no
// provider for it, no usable reply, or the caller stopped meanwhile.
std::optional<SeatOutcome> fold_report(const SeatParts& parts, const gateway::RateTable& rates, SeatOutcome outcome,
                                       std::uint32_t budget, std::stop_token stop) {
  const auto model = load_fold_model(parts.connections);
  if (!model) return std::nullopt;
  auto provider = serving(parts.providers, *model);
  if (!provider) return std::nullopt;
  gateway::ChatRequest request;
  request.model = *model;
  request.messages.push_back(
      gateway::Message{gateway::Role::User, {gateway::TextBlock{fold_prompt(budget, outcome.result)}}});
  // The cap is fixed and does not follow the budget. A reply cut off by it is discarded below,
  // since a truncated report could lose its conclusions.
  request.max_tokens = 2048;
  auto reply = gateway::chat_abandonable(provider, std::move(request), std::nullopt, stop);
  // The call's result has two layers, and a gap in either one means there is no fold.
  if (!reply || !*reply) return std::nullopt;
  auto& response = **reply;
  if (response.stop_reason == gateway::StopKind::MaxTokens || is_blank(response.content)) return std::nullopt;
  outcome.result = std::move(response.content);
  // The fold's usage and cost are kept apart from the seat's own, under the fold model's name and
  // cost basis; they are not added to outcome.usage.
  outcome.fold = store::FoldInfo{*model, response.usage, gateway::compute_cost(rates, *model, response.usage),
                                 fold_cost_basis(*provider)};
  return outcome;
}

// Keeps "not reported" distinct from zero: two missing values stay missing, while 5 and a missing
// value give 5.
std::optional<std::uint64_t> add_optional(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a && !b) return std::nullopt;
  return a.value_or(0) + b.value_or(0);
}

std::optional<double> add_optional(std::optional<double> a, std::optional<double> b) {
  if (!a && !b) return std::nullopt;
  return a.value_or(0) + b.value_or(0);
}

// Stops the seat on every way out once it has started; its handles go with the launch.
struct SeatEnd {
  std::shared_ptr<std::stop_source> stop;
  ~SeatEnd() {
    if (stop) stop->request_stop();
  }
};

}  // namespace

// Without a task runner the session has nothing to run on, so this is answered with an error
// before the pointer is used.
std::expected<AgentSession, std::string> NativeRuntime::start(SessionLaunch launch) {
  if (!tasks_) return std::unexpected(std::string("the native runner has nowhere to run"));
  return start_native(std::move(launch), config_, *tasks_);
}

// Builds the prompt in up to three parts: the role, what is wanted back, and the size limit.
// Without a budget the limit is left out. A budget of 64 is quoted as a figure, while 63 asks for
// one short sentence.
std::string seat_system_prompt(const std::optional<std::string>& expects, std::optional<std::uint32_t> report_budget) {
  std::string prompt =
      "You are a subagent, spawned by another model to do one focused piece of work and report back \u2014 you are "
      "not talking to the person using the app. Answer directly and concisely: the model that spawned you has "
      "limited room for your reply, and it will act on what you write, not on how you got there.";
  if (expects) prompt += fmt::format("\n\nWhat is wanted back: {}", *expects);
  if (!report_budget) return prompt;
  if (*report_budget >= kRoomForReport) {
    prompt += fmt::format(
        "\n\nYour final reply must fit in roughly {} tokens \u2014 the model that spawned you only has that much room "
        "left. If your findings would not fit, report only the most important points rather than everything you "
        "read.",
        *report_budget);
  } else {
    prompt +=
        "\n\nThe model that spawned you has almost no room left for your reply. Answer in ONE short sentence \u2014 "
        "the single most important fact, or that you found nothing.";
  }
  return prompt;
}

// Splits at the same threshold as the system prompt, so the seat is not given a token figure now
// after being told one sentence before. It speaks of "your last reply", so it must go to the
// session that wrote the report.
std::string shorten_request(std::uint32_t report_budget) {
  if (report_budget >= kRoomForReport)
    return fmt::format(
        "That was too long \u2014 the model reading this only has room for about {} tokens. Shorten your last reply "
        "to fit: keep only the most important findings, drop the rest.",
        report_budget);
  return "That was too long, and there is almost no room left to read a retry either. Reply with ONE short sentence "
         "\u2014 the single most important fact, or that you found nothing.";
}

// The fold model has no part in the seat's conversation, so the whole report has to travel inside
// this one message.
std::string fold_prompt(std::uint32_t report_budget, std::string_view report) {
  return fmt::format(
      "Another AI produced the research below for a THIRD model that only has room for about {} tokens. Rewrite it "
      "to fit that budget, keeping only the most important findings \u2014 file paths, line numbers, and conclusions "
      "over narration of how you got there.\n\n---\n\n{}",
      report_budget, report);
}

// A count of zero is taken as not reported, and the size is then estimated at four bytes a token:
// 4000 bytes give 1000. The division rounds down, so three bytes count as 0.
std::uint64_t reply_size(const SeatOutcome& outcome) {
  if (outcome.usage.output_tokens > 0) return outcome.usage.output_tokens;
  return outcome.result.size() / 4;
}

// Joins a first report with its retry. The text and cost basis come from the second, so the order
// of arguments matters, while turns and usage are summed: 900 and 200 output tokens become 1100.
// The fold field is left unset.
SeatOutcome combine_outcomes(const SeatOutcome& first, const SeatOutcome& second) {
  SeatOutcome both;
  both.result = second.result;
  both.cost_basis = second.cost_basis;
  both.num_turns = first.num_turns + second.num_turns;
  const auto& a = first.usage;
  const auto& b = second.usage;
  both.usage.input_tokens = a.input_tokens + b.input_tokens;
  both.usage.output_tokens = a.output_tokens + b.output_tokens;
  both.usage.cache_read_tokens = add_optional(a.cache_read_tokens, b.cache_read_tokens);
  both.usage.cache_write_tokens = add_optional(a.cache_write_tokens, b.cache_write_tokens);
  both.usage.cache_write_5m_tokens = add_optional(a.cache_write_5m_tokens, b.cache_write_5m_tokens);
  both.usage.cache_write_1h_tokens = add_optional(a.cache_write_1h_tokens, b.cache_write_1h_tokens);
  both.usage.calls = add_optional(a.calls, b.calls);
  // With no cost on either side the total stays absent, rather than showing a cost nobody
  // reported. A single missing side is replaced by a default Cost.
  if (first.cost || second.cost) {
    const store::Cost none;
    const auto& x = first.cost ? *first.cost : none;
    const auto& y = second.cost ? *second.cost : none;
    both.cost = store::Cost{x.input_cost + y.input_cost, x.output_cost + y.output_cost,
                            add_optional(x.cache_read_cost, y.cache_read_cost),
                            add_optional(x.cache_write_cost, y.cache_write_cost), x.total + y.total};
  }
  // Tokens and milliseconds are added separately so a rate over both runs stays weighted: 300 in
  // 2000 ms and 100 in 1000 ms give 400 in 3000 ms. ttft_ms is not summed; the first run's value
  // wins if it has one.
  if (first.speed || second.speed) {
    const guard::TurnSpeed none;
    const auto& x = first.speed ? *first.speed : none;
    const auto& y = second.speed ? *second.speed : none;
    both.speed = guard::TurnSpeed{x.tokens + y.tokens, x.ms + y.ms, x.ttft_ms ? x.ttft_ms : y.ttft_ms};
  }
  return both;
}

// Relays the seat's events until it finishes or fails. The seat's done and error events are not
// relayed but become the return value, because launch may still ask for a shorter report and sends
// its own done afterwards. One call covers one reply, so a retry needs a second call on the same
// channel.
std::expected<SeatOutcome, std::string> collect_seat_result(EventChannel& seat_events, const std::string& tool_use_id,
                                                            const EventSender& caller, std::stop_token stop) {
  while (true) {
    // Looked at before every event, so a busy seat cannot hide the stop.
    if (stop.stop_requested()) return std::unexpected(std::string(kCancelled));
    auto event = seat_events.recv(stop);
    // An empty receive means either that the caller stopped or that the channel ended, and the
    // token tells which message to give.
    if (!event) {
      if (stop.stop_requested()) return std::unexpected(std::string(kCancelled));
      return std::unexpected(std::string("This seat's session ended without finishing."));
    }
    if (auto* done = std::get_if<guard::DoneEvent>(&*event))
      return SeatOutcome{std::move(done->result), done->usage, done->cost, done->cost_basis, done->num_turns,
                         done->speed, std::nullopt};
    if (auto* error = std::get_if<guard::ErrorEvent>(&*event)) return std::unexpected(std::move(error->message));
    // The caller's own relay counts changes and keeps its mode; the seat's would mislead it.
    if (std::holds_alternative<guard::RunnerModeEvent>(*event) || std::holds_alternative<guard::ChangedEvent>(*event))
      continue;
    // Requests and questions keep their own ids; everything the seat says is marked as the seat's.
    std::visit(
        [&](auto& relayed) {
          // The test is made at compile time for each event type, so types without this field pass
          // through unchanged.
          if constexpr (requires { relayed.parent_tool_use_id; }) relayed.parent_tool_use_id = tool_use_id;
        },
        *event);
    // A failed send ends the work only if a stop was requested. When the caller merely no longer
    // reads events, the seat carries on and its report is still returned.
    if (!caller.send(std::move(*event), stop) && stop.stop_requested())
      return std::unexpected(std::string(kCancelled));
  }
}

// Gives false only when the send failed and a stop was requested. The result is copied into the
// event because launch still returns the same text afterwards.
bool send_seat_done(const SeatOutcome& outcome, const std::string& tool_use_id, const EventSender& caller,
                    std::stop_token stop) {
  guard::DoneEvent done{outcome.result, false,          outcome.usage, outcome.cost, outcome.cost_basis,
                        outcome.num_turns, outcome.speed, outcome.fold, tool_use_id};
  return caller.send(std::move(done), stop) || !stop.stop_requested();
}

std::expected<void, std::string> session_send_text(const InputSender& input, std::string text) {
  return session_send(input, SessionInput{std::move(text), {}});
}

// Runs one seat from permit to report and blocks until it is finished. Early returns after the
// start still stop the seat, through SeatEnd.
std::expected<std::string, std::string> SeatLauncher::launch(tools::SeatRequest request) {
  std::error_code ec;
  // The error_code overload does not throw, so a missing path and one that cannot be examined both
  // end in this message.
  if (!std::filesystem::is_directory(request.workspace, ec))
    return std::unexpected(
        fmt::format("`{}` is not a folder \u2014 nothing to point this seat at.", request.workspace));

  // The seven native tools and never Agent: a seat cannot start seats of its own.
  auto registry = std::make_shared<tools::ToolRegistry>();
  (void)tools::register_native_tools(*registry);  // fixed, distinct names
  auto config = native_run_config(parts_.providers, registry, parts_.rates);
  // An override is applied only when it is present; otherwise the value set by native_run_config
  // stays.
  if (parts_.approvals) config.approvals = parts_.approvals;
  if (parts_.ledger) config.ledger = parts_.ledger;
  config.watcher = guard::load_watcher_settings(parts_.connections);
  config.db = parts_.db;
  config.connections = parts_.connections;
  config.skill_roots = parts_.skill_roots;
  if (request.unconfined_told) config.unconfined_told = request.unconfined_told;
  config.opening_sweep = request.opening;
  NativeRuntime runtime(std::move(config), parts_.tasks);
  const gateway::RateTable fold_rates = parts_.rates;

  // Local and remote models wait at separate gates, so one kind does not use up the other's
  // places. The permit is held until launch returns, which covers the fold and the retry too.
  const auto& gate = served_locally(parts_.providers, request.model) ? parts_.local_seats : parts_.remote_seats;
  auto permit = gate->acquire(request.stop);
  if (!permit) return std::unexpected(std::string("Cancelled before this seat started."));

  SessionLaunch launch;
  launch.workspace = request.workspace;
  launch.model = request.model;
  launch.permission_rules = guard::default_permission_rules();
  launch.system_prompt = seat_system_prompt(request.expects, request.report_budget);
  launch.trust = request.trust;
  launch.session = request.session;
  auto seat = QUARRO_TRY(runtime.start(std::move(launch)));
  // Declared after the seat and so destroyed before it: the stop is requested while the seat's
  // handles still exist.
  const SeatEnd end{seat.stop};

  QUARRO_TRY(session_send_text(seat.input, request.task));
  auto outcome = QUARRO_TRY(collect_seat_result(*seat.events, request.tool_use_id, request.events, request.stop));
  // Only a report strictly over the budget is shortened: with a budget of 500, 500 passes and 501
  // does not. Without a budget the report is returned at its full length.
  if (request.report_budget && reply_size(outcome) > *request.report_budget) {
    const auto budget = *request.report_budget;
    std::optional<SeatOutcome> folded;
    // Folding is tried only for a local parent. The outcome is passed as a copy, so the original
    // remains for the retry if the fold gives nothing.
    if (request.parent_local) folded = fold_report(parts_, fold_rates, outcome, budget, request.stop);
    // A fold also gives nothing when the caller stops, so this check keeps a stop from being taken
    // for a missing fold model and starting another seat turn.
    if (request.stop.stop_requested()) return std::unexpected(std::string(kCancelled));
    if (folded) {
      outcome = std::move(*folded);
    } else {
      // The seat is still running with its transcript, so it can shorten its own reply without
      // repeating the task.
      QUARRO_TRY(session_send_text(seat.input, shorten_request(budget)));
      auto retried = QUARRO_TRY(collect_seat_result(*seat.events, request.tool_use_id, request.events, request.stop));
      // The retry's text replaces the first report, but the spending of both runs is kept.
      outcome = combine_outcomes(outcome, retried);
    }
  }
  if (!send_seat_done(outcome, request.tool_use_id, request.events, request.stop))
    return std::unexpected(std::string(kCancelled));
  return std::move(outcome.result);
}

}  // namespace quarro::engine
