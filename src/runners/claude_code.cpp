/*
 * Runs the `claude` program as a session's child process and turns its output lines into session
 * events. start_claude_code builds the command line, spawns the program and starts the tasks that
 * share one ClaudeSessionState. Messages and the runner's own lines meet in one queue that
 * stdin_task writes out, while stdout_task hands each line to ClaudeReader, which sends events or
 * queues answers back. The person's messages wait at a gate until the program's settings have been
 * judged. When the output ends, stdout_task records why, frees whoever still waits and closes a
 * turn left open.
 */
#include "runners/claude_code.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/json.h"
#include "base/text.h"
#include "base/try.h"
#include "gateway/provider_json.h"
#include "guard/harness_event.h"
#include "platform/login_shell.h"
#include "platform/wording.h"
#include "runners/child_io.h"
#include "runners/programs.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kAdvice[] = {
    "When you need decisions from the person you are talking",
    "to, use the AskUserQuestion tool for the parts that are a",
    "genuine choice between options, and keep genuinely",
    "open-ended asks in your reply. A mix is fine and normal —",
    "prefer splitting them over putting every question in prose.",
};

std::string advice_text() {
  std::string text;
  // The pieces become one line with 22 spaces between neighbours and none before the first; no
  // line feed is added.
  for (const auto piece : kAdvice) {
    if (!text.empty()) text += std::string(22, ' ');
    text += piece;
  }
  return text;
}

// Joins the launch's own prompt, the advice and, for a conversation that has a plan, the note on
// editing it in place, with a blank line between parts. A plan path of only white space counts as
// no plan.
std::string appended_system_prompt(const engine::SessionLaunch& launch) {
  std::string prompt;
  if (launch.system_prompt) prompt = *launch.system_prompt + "\n\n";
  prompt += advice_text();
  if (launch.plan_file && !trim_unicode(*launch.plan_file).empty())
    prompt += fmt::format(
        "\n\nThis conversation already has a plan, and it lives at {}. If you revise the plan, EDIT that file in "
        "place and pass the same path as `planFilePath` when you propose it. Do not start a new plan file for a "
        "revision of an existing plan — the person reading it is following one document as it changes, not a "
        "series of separate plans.",
        trim_unicode(*launch.plan_file));
  return prompt;
}

// The session can be resumed when the program kept its file under any project folder.
bool can_resume(const std::optional<fs::path>& config, std::string_view session_id) {
  if (!config) return false;
  std::error_code error;
  fs::directory_iterator projects(*config / "projects", error);
  if (error) return false;
  const std::string file = fmt::format("{}.jsonl", session_id);
  // A folder without the file may leave `error` set by is_regular_file; the increment writes it
  // afresh before the next pass tests it. An increment that fails turns the iterator into the end,
  // so the loop stops and the answer is no.
  for (auto it = projects; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return false;
    if (fs::is_regular_file(it->path() / file, error)) return true;
  }
  return false;
}

// A null pointer or a value that is not an array gives an empty list, and elements that are not
// strings are skipped, so callers can pass json_member's result unchecked.
std::vector<std::string> string_elements(const json* array) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const auto& element : *array)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

// Both tokens end the program, but they stay apart because only `person` lets stdout_task close
// the open turn without an error.
struct Stops {
  std::stop_token person;   // the engine set the stop signal
  std::stop_token dropped;  // the engine let the session go
};

void stdin_task(std::shared_ptr<ChildProcess> child, std::shared_ptr<StdinQueue> queue,
                std::shared_ptr<ClaudeSessionState> state, engine::EventSender events,
                std::optional<std::string> catch_up, std::stop_token stop) {
  // After a failed write the loop goes on taking items and discards their lines, so senders to the
  // bounded queue are not left waiting for room.
  bool writable = true;
  const auto write_line = [&](std::string line) {
    if (!writable) return;
    line += '\n';
    if (!child->write_stdin(line)) {
      writable = false;
      child->close_stdin();
    }
  };
  while (auto item = queue->recv(stop)) {
    if (auto* line = std::get_if<std::string>(&*item)) {
      write_line(std::move(*line));
      continue;
    }
    const auto& input = std::get<engine::SessionInput>(*item);
    {
      // Only the person's messages stop here; the runner's own lines were handled above. The gate
      // also opens when the program has ended, so a waiting message then goes on to the check
      // below.
      std::unique_lock lock(state->gate_mutex);
      if (!state->gate_cv.wait(lock, stop, [&] { return state->gate_open; })) break;
    }
    std::optional<std::string> gone;
    {
      // stdout_task sets `ended` and reads `in_turn` under this same mutex. A message is therefore
      // either answered here with the reason, or already counted as an open turn that stdout_task
      // will close; without the lock it could fall between the two and get no answer.
      std::lock_guard lock(state->end_mutex);
      if (state->ended) gone = state->end_message;
      else state->in_turn = true;
    }
    // The program has ended: the message is answered with why, rather than lost.
    if (gone) {
      events.send(guard::ErrorEvent{*gone}, stop);
      continue;
    }
    std::string text = input.text;
    // The exchange empties catch_up, so only the first message that reaches the program carries
    // the earlier conversation. A message answered with the end reason above does not use it up.
    if (catch_up) text = *std::exchange(catch_up, std::nullopt) + text;
    write_line(user_message_line(input, text));
  }
  child->close_stdin();
}

void stderr_task(std::shared_ptr<ChildProcess> child, std::shared_ptr<ClaudeSessionState> state, std::stop_token stop) {
  StopWake wake{stop};
  PipeLines lines(child->stderr_fd());
  bool keeping = true;
  std::string line, error;
  while (lines.next(line, wake.fd(), error) == PipeLines::Got::Line) {
    // After a line that is not text the tail stops growing, but the pipe is still drained so the
    // program never blocks on a full one.
    if (!keeping || !is_valid_utf8(line)) {
      keeping = false;
      continue;
    }
    std::lock_guard lock(state->tail_mutex);
    append_stderr_tail(state->stderr_tail, line);
  }
  // Set however the loop ended, because stdout_task waits on it before it words its explanation.
  std::lock_guard lock(state->tail_mutex);
  state->tail_done = true;
  state->tail_done_cv.notify_all();
}

// Reads until the output ends, a stop fires, silence runs too long, the settings are refused or a
// line cannot be used, then tells everyone waiting that the session is over. Wherever quarro
// itself gives up reading it kills the program first, since wait_status below needs it to exit.
void stdout_task(std::shared_ptr<ChildProcess> child, ClaudeReader reader, ClaudeReader::Setup shared, Stops stops,
                 std::chrono::milliseconds silence_limit, std::stop_token stop) {
  auto& state = *shared.state;
  // Set when quarro itself ended the program: why, in the words later messages get.
  std::optional<std::string> stopped_by_quarro;
  bool unreadable = false;
  {
    StopWake wake{stops.person, stops.dropped, stop};
    PipeLines lines(child->stdout_fd());
    SilenceWatch silence(silence_limit);
    std::string line, error;
    while (true) {
      if (stops.person.stop_requested() || stops.dropped.stop_requested() || stop.stop_requested()) {
        child->kill();
        break;
      }
      // The wait is cut into ticks of the limit or one second, whichever is shorter, so silence is
      // measured even when nothing arrives. With the 20 minute limit a turn ends about a second
      // after the limit at the latest; a 300 ms limit gives 300 ms ticks.
      const auto got = lines.next(line, wake.fd(), error, silence.tick());
      // The wake descriptor fires only for the three tokens tested at the top of the loop, so
      // going round again finds the stop and ends the program.
      if (got == PipeLines::Got::Woken) continue;
      if (got == PipeLines::Got::End) break;
      if (got == PipeLines::Got::Quiet) {
        // Only a turn has a limit, and a wait for the person is not the program's silence.
        if (!state.in_turn || state.asking > 0) silence.heard();
        if (!silence.passed()) continue;
        stopped_by_quarro = silence_text("Claude Code", silence_limit);
        shared.events.send(guard::ErrorEvent{*stopped_by_quarro}, stop);
        shared.events.send(reader.unfinished_done(true), stop);
        // The turn has just been closed with its error and `done`; clearing this keeps the code
        // after the loop from sending both a second time.
        state.in_turn = false;
        child->kill();
        break;
      }
      if (got == PipeLines::Got::Line) {
        silence.heard();
        if (is_valid_utf8(line)) {
          reader.handle_line(line, stop);
          // The settings it resolved keep quarro's checks from holding: it goes before any message.
          if (auto refusal = state.take_refusal()) {
            stopped_by_quarro = std::move(*refusal);
            child->kill();
            break;
          }
          continue;
        }
        // Only a flag is set here, because the explanation quotes standard error, whose last lines
        // are collected after the loop.
        unreadable = true;
      } else {
        shared.events.send(guard::ErrorEvent{"read stdout: " + error}, stop);
      }
      // Nobody reads on, so the program must not be left blocked on a full pipe.
      child->kill();
      break;
    }
  }

  const auto status = child->wait_status();
  std::string tail;
  {
    // The last words on standard error may still be on their way; a descendant that keeps the
    // pipe open must not hold the explanation back for long.
    std::unique_lock lock(state.tail_mutex);
    state.tail_done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return state.tail_done; });
    tail = state.stderr_tail;
  }
  if (unreadable) stopped_by_quarro = unreadable_output_explanation("Claude Code", tail);
  // A reason of quarro's own wins over the exit status, which after a kill would tell the person
  // nothing about why quarro ended the program.
  const std::string message = stopped_by_quarro.value_or(end_explanation(status, tail));
  bool open_turn = false;
  {
    std::lock_guard lock(state.end_mutex);
    state.ended = true;
    state.end_message = message;
    open_turn = state.in_turn;
  }
  // Control tasks may be waiting for an answer from the person that can no longer be delivered;
  // this makes them give up.
  state.over.request_stop();
  // Must come after `ended` is set: a message released from the gate then finds the reason and is
  // answered with it instead of being written to a program that is gone. This is also the only
  // opening when the settings were refused or never answered.
  state.open_gate();
  // A turn cut short still used what its model calls reported; Stop ends it without an error.
  const bool stopped = stops.person.stop_requested();
  if (open_turn && !stopped) shared.events.send(guard::ErrorEvent{message}, stop);
  if (open_turn) shared.events.send(reader.unfinished_done(!stopped), stop);
  // Stopped last, because unfinished_done above still takes the forwarder's count to price the
  // turn.
  if (shared.forwarder) shared.forwarder->stop();
}

}  // namespace

std::optional<fs::path> claude_config_folder() {
  if (const char* config = std::getenv("CLAUDE_CONFIG_DIR")) return fs::path(config);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".claude";
  return std::nullopt;
}

void append_stderr_tail(std::string& tail, std::string_view line) { append_tail(tail, line, kStderrTail); }

std::string end_explanation(const std::optional<ExitStatus>& status, std::string_view stderr_tail) {
  std::string reason;
  // The order of the tests matters: code 0 reads as closing without an answer, another code such
  // as 1 as a problem it reported, and an end with no exit code at all falls through to the last
  // branch.
  if (!status) reason = "quarro lost track of it";
  else if (status->code == 0) reason = "it closed without answering";
  else if (status->code) reason = "it reported a problem and quit";
  else reason = fmt::format("something on {} stopped it — most often running out of memory", platform::wording::kThisComputer);
  const auto tail = trim_unicode(stderr_tail);
  if (!tail.empty())
    return fmt::format("Claude Code stopped part-way through your message — {}. This is what it printed as it "
                       "went:\n\n{}",
                       reason, tail);
  return fmt::format("Claude Code stopped part-way through your message — {}, and gave no reason. Try sending it "
                     "again.",
                     reason);
}


void ClaudeReader::send(guard::HarnessEvent event, std::stop_token stop) { setup_.events.send(std::move(event), stop); }

// The reader must not wait for room in the queue itself. With stdin_task held at the gate and the
// queue full, a blocked reader would never reach the settings answer that opens the gate. Each
// line gets a task of its own, so two lines queued this way have no fixed order.
void ClaudeReader::queue_line_later(std::string line) {
  setup_.tasks->spawn([queue = setup_.queue, line = std::move(line)](std::stop_token stop) mutable {
    queue->send(std::move(line), stop);
  });
}

// Asks the person on a separate task so that reading goes on meanwhile. The task captures copies
// of what it needs and not `this`, since the reader lives only as long as stdout_task and the wait
// may outlast it.
void ClaudeReader::start_control_task(CanUseToolRequest request) {
  setup_.tasks->spawn([request = std::move(request), events = setup_.events, queue = setup_.queue,
                       state = setup_.state, brokers = setup_.brokers,
                       post_plan = setup_.post_plan_mode, workspace = setup_.workspace](std::stop_token task_stop) {
    // The wait ends with the session as well as with the application.
    std::stop_source either;
    // Both callbacks refer to `either` and are declared after it, so they are destroyed first. If
    // a token has already fired, its callback runs at once and the wait below starts out stopped.
    std::stop_callback on_task(task_stop, [&] { either.request_stop(); });
    std::stop_callback on_session(state->over.get_token(), [&] { either.request_stop(); });
    std::optional<std::string> line;
    {
      // The person's answer may take long; the program's silence meanwhile does not count.
      ++state->asking;
      // The pointer serves as a scope guard: its deleter lowers the count on every way out of the
      // block, exceptions included. A count left raised would switch off the silence limit for the
      // rest of the session.
      const std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> asked(&state->asking,
                                                                                [](std::atomic<int>* n) { --*n; });
      line = decide_can_use_tool(request, brokers, events, workspace, either.get_token());
    }
    if (!line) return;
    // Read before the line is moved away. The mode change is queued by the same task after the
    // answer, so the program sees its plan accepted first and the new mode second.
    const bool plan_accepted = request.tool_name == "ExitPlanMode" && answer_allows(*line);
    if (!queue->send(std::move(*line), either.get_token())) return;
    if (plan_accepted) queue->send(permission_mode_request(post_plan), either.get_token());
  });
}

// Control traffic is sorted out first, and its answers go back through the queue; the remaining
// types become events. `parent` is passed on with text and tool events so that a sub-agent's
// output can be told from the main conversation.
void ClaudeReader::handle_line(std::string_view text, std::stop_token stop) {
  auto parsed = parse_json(trim_unicode(text), RepeatedNames::KeepLast);
  if (!parsed || !parsed->is_object()) return;
  const json& line = *parsed;
  const auto type = json_text(line, "type");
  const auto subtype = json_text(line, "subtype");
  const auto parent = json_text(line, "parent_tool_use_id");

  if (auto request = read_can_use_tool(line)) {
    start_control_task(std::move(*request));
    return;
  }
  if (auto answer = answer_hook_callback(line, setup_.workspace, setup_.trust)) {
    queue_line_later(std::move(*answer));
    return;
  }
  // Control requests that neither step above took up are dropped here without an answer.
  if (type == "control_request") return;
  if (type == "control_response") {
    const json* response = json_member(line, "response");
    const auto id = response ? json_text(*response, "request_id") : std::nullopt;
    if (id == kSettingsRequestId) {
      // `id` holds a value only when `response` is not null, so the dereference holds. An answer
      // other than success is judged as null, which leaves the decision to settings_refusal.
      judge_settings(json_text(*response, "subtype") == "success" ? json_member(*response, "response") : nullptr);
      return;
    }
    // The exchange lets the fallback be tried once. If "auto" is refused, "acceptEdits" is asked
    // for; if that is refused too, nothing is left to send and the exchange of requests ends.
    if (id && id->starts_with(kModeRequestPrefix) && json_text(*response, "subtype") == "error" &&
        setup_.fallback_mode)
      queue_line_later(permission_mode_request(*std::exchange(setup_.fallback_mode, std::nullopt)));
    return;
  }
  if (type == "system" && subtype == "status") {
    const auto mode = json_text(line, "permissionMode");
    if (!mode || trim_unicode(*mode).empty()) return;
    const std::string trimmed(trim_unicode(*mode));
    const auto saved = setup_.load_mode ? setup_.load_mode(setup_.workspace) : std::nullopt;
    // Stored only when it differs from the saved mode, while the event below goes out each time. A
    // failure to store is ignored, and the session still learns the mode.
    if (saved != trimmed && setup_.save_mode) (void)setup_.save_mode(setup_.workspace, trimmed);
    send(guard::RunnerModeEvent{trimmed}, stop);
    return;
  }
  if (type == "system" && subtype == "init") {
    guard::InitEvent init;
    init.model = json_text(line, "model").value_or("");
    init.tools = string_elements(json_member(line, "tools"));
    init.slash_commands = string_elements(json_member(line, "slash_commands"));
    if (auto id = json_text(line, "session_id"); id && !id->empty()) init.session_id = std::move(id);
    // An init without a model keeps the name reported earlier, because pricing relies on it and
    // falls back to the launch model only when it is empty.
    if (!init.model.empty()) reported_model_ = init.model;
    send(std::move(init), stop);
    return;
  }
  if (type == "stream_event") {
    const json* event = json_member(line, "event");
    const json* delta = event ? json_member(*event, "delta") : nullptr;
    if (!delta || json_text(*delta, "type") != "text_delta") return;
    if (auto text = json_text(*delta, "text")) send(guard::DeltaEvent{std::move(*text), parent}, stop);
    return;
  }
  if (type == "assistant" || type == "user") {
    const json* message = json_member(line, "message");
    // Assigned and not added, since a repeated message carries its usage so far: reports of 10 and
    // then 25 output tokens for one id must leave 25, not 35.
    if (type == "assistant" && message)
      if (const auto id = json_text(*message, "id"); id && !id->empty())
        call_usage_[*id] = read_result_usage(json_member(*message, "usage"));
    const json* content = message ? json_member(*message, "content") : nullptr;
    if (!content || !content->is_array()) return;
    for (const auto& block : *content) {
      if (!block.is_object()) continue;
      const auto block_type = json_text(block, "type");
      if (type == "assistant" && block_type == "text") {
        if (auto text = json_text(block, "text")) send(guard::TextEvent{std::move(*text), parent}, stop);
      } else if (type == "assistant" && block_type == "tool_use") {
        const json* input = json_member(block, "input");
        send(guard::ToolUseEvent{json_text(block, "id").value_or(""), json_text(block, "name").value_or(""),
                                 input ? *input : json(), parent},
             stop);
      } else if (type == "user" && block_type == "tool_result") {
        std::string result = collect_text_blocks(json_member(block, "content"));
        // The error is sent in addition to the tool result below, and the search has to come
        // before `result` is moved into that event.
        if (result.find(kSchemaFailure) != std::string::npos)
          send(guard::ErrorEvent{std::string(kSchemaFailureMessage), true}, stop);
        const json* is_error = json_member(block, "is_error");
        send(guard::ToolResultEvent{json_text(block, "tool_use_id").value_or(""),
                                    is_error && is_error->is_boolean() && is_error->get<bool>(), std::move(result),
                                    parent},
             stop);
      }
    }
    return;
  }
  if (type == "result") {
    guard::DoneEvent done;
    const json* is_error = json_member(line, "is_error");
    done.is_error = is_error && is_error->is_boolean() && is_error->get<bool>();
    done.result = json_text(line, "result").value_or("");
    if (const json* turns = json_member(line, "num_turns"); turns && turns->is_number_unsigned())
      done.num_turns = static_cast<std::uint32_t>(turns->get<std::uint64_t>());
    done.parent_tool_use_id = parent;
    // The program reports each result's usage for that turn alone, so it is taken as read; by model
    // it counts the sub-agents' calls too, which its `usage` leaves out.
    done.usage = read_result_usage(json_member(line, "usage"));
    const auto by_model = read_turn_model_usage(line);
    if (!by_model.empty()) {
      store::Usage whole;
      for (const auto& [model, usage] : by_model) gateway::add_usage(whole, usage);
      // Only the token figures come from the sum over models; the number of calls stays as the
      // line's own usage gave it.
      whole.calls = done.usage.calls;
      done.usage = whole;
    }
    price(done, by_model);
    // A sub-agent's result leaves the map alone: the turn around it is still open and, if cut
    // short, unfinished_done needs these figures.
    if (!parent) call_usage_.clear();
    send(std::move(done), stop);
    setup_.state->in_turn = false;
  }
}

void ClaudeReader::judge_settings(const json* response) {
  if (response) routed_as_chosen_ = !settings_reroute(*response, setup_.route_base_url);
  auto refusal = settings_refusal(response, setup_.trust, setup_.settings_files);
  if (!refusal) {
    setup_.state->open_gate();
    return;
  }
  // The gate stays shut, so no message reaches a program with these settings. stdout_task takes
  // the refusal right after this line was handled, kills the program and opens the gate only once
  // the reason is recorded.
  std::lock_guard lock(setup_.state->gate_mutex);
  setup_.state->refusal = std::move(refusal);
}

void ClaudeReader::price(guard::DoneEvent& done, const std::map<std::string, store::Usage>& by_model) const {
  if (setup_.forwarder) {
    // A sub-agent's calls were served within the turn, whose result counts them.
    if (done.parent_tool_use_id) {
      // Returns without touching the forwarder's count: taking it here would remove those calls
      // from the price of the turn that contains them.
      done.cost_basis = store::CostBasis::Unrecorded;
      return;
    }
    price_served(done);
    return;
  }
  // Served by the person's own endpoint or provider: quarro does not know what that charges.
  if (!routed_as_chosen_) {
    done.cost_basis = store::CostBasis::Unrecorded;
    return;
  }
  done.cost_basis = setup_.cost_basis;
  if (!has_cost(done.usage)) return;
  // With figures by model each share is priced at its own model's rate. unfinished_done passes
  // none, so its whole usage is priced as the reported model, or the launch model if none was
  // reported.
  if (!by_model.empty()) done.cost = gateway::sum_turn_cost(by_model, {}, setup_.rates);
  else done.cost = gateway::compute_cost(setup_.rates, reported_model_.empty() ? setup_.model : reported_model_, done.usage);
}

void ClaudeReader::price_served(guard::DoneEvent& done) const {
  price_served_turn(done, setup_.forwarder->take_served(), reported_model_.empty() ? setup_.model : reported_model_,
                    setup_.cost_basis, setup_.rates);
}

guard::DoneEvent ClaudeReader::unfinished_done(bool is_error) {
  guard::DoneEvent done;
  done.is_error = is_error;
  // Swapping in an empty map means a second call adds nothing twice. Each message id stands for
  // one model call, so three ids make three calls.
  for (auto& [id, usage] : std::exchange(call_usage_, {})) {
    usage.calls = 1;
    gateway::add_usage(done.usage, usage);
  }
  price(done);
  return done;
}

// Checks that can refuse the start come before the spawn, so an error returned here leaves no
// program or task behind.
std::expected<engine::AgentSession, std::string> start_claude_code(ClaudeStart start, const ClaudeServices& services) {
  const auto& launch = start.launch;
  const std::optional<std::string> saved = services.load_mode ? services.load_mode(launch.workspace) : std::nullopt;
  const bool routed = start.route && start.route->env.contains("ANTHROPIC_BASE_URL");
  if (routed && saved == "auto") return std::unexpected(std::string(kAutoNeedsAnthropic));

  const std::string search_path = services.search_path.value_or(platform::login_shell_path());
  ProcessSpec spec;
  const auto found = find_executable("claude", search_path);
  spec.program = found ? found->string() : "claude";
  set_child_variable(spec, "PATH", search_path);
  // Only the part up to the first slash is dropped: "a/b/c" is passed on as "b/c", and a name
  // without a slash goes unchanged.
  const auto slash = launch.model.find('/');
  spec.args = {"-p",
               "--input-format",
               "stream-json",
               "--output-format",
               "stream-json",
               "--verbose",
               "--include-partial-messages",
               "--forward-subagent-text",
               "--model",
               slash == std::string::npos ? launch.model : launch.model.substr(slash + 1),
               "--effort",
               "high",
               "--permission-prompt-tool",
               "stdio",
               "--settings",
               claude_command_line_settings(launch.trust),
               "--permission-mode",
               saved.value_or("default")};
  if (const auto sources = claude_setting_sources(launch.trust))
    spec.args.insert(spec.args.end(), {"--setting-sources", *sources});
  if (launch.resume_session_id) {
    const std::string id(trim_unicode(*launch.resume_session_id));
    // Without a session file `--resume` is left out, and the program begins a new session instead
    // of being asked for one it does not have.
    if (!id.empty() && can_resume(services.config_folder, id)) spec.args.insert(spec.args.end(), {"--resume", id});
  }
  spec.args.insert(spec.args.end(), {"--append-system-prompt", appended_system_prompt(launch)});
  spec.cwd = launch.workspace;
  spec.in = spec.out = spec.err = ProcessSpec::Stdio::Pipe;
  // Its shell commands run in groups of their own: only a subreaper over the program reaches them,
  // so Stop, the session's end and the app's end take them all along.
  spec.group_dies_with_app = true;
  auto route = program_route(start.route);
  if (!route) return std::unexpected(fmt::format("Claude Code was not started: {}", route.error()));
  apply_provider_env(route->env, spec);

  auto spawned = ChildProcess::spawn(spec);
  if (!spawned)
    return std::unexpected(fmt::format("spawn `claude`: {} (is the CLI installed and on PATH?)", spawned.error()));
  auto child = std::make_shared<ChildProcess>(std::move(*spawned));

  auto ends = engine::make_runner_ends();
  // The engine's stop signal; letting it go (dropping the session) also ends the program.
  std::stop_source dropped;
  // Copies of a stop_source share one state, so the copy held by the deleter fires the `dropped`
  // token taken below. It runs when the last owner of the session's stop signal lets go.
  ends.session.stop = std::shared_ptr<std::stop_source>(new std::stop_source(), [dropped](std::stop_source* stop) mutable {
    dropped.request_stop();
    delete stop;
  });
  // The tasks get tokens and not the shared pointer. If a task held the pointer, its deleter would
  // never run while that task lived, and dropping the session would not end the program.
  const Stops stops{ends.session.stop->get_token(), dropped.get_token()};

  auto queue = std::make_shared<StdinQueue>(kStdinQueueCapacity);
  auto state = std::make_shared<ClaudeSessionState>();
  auto catch_up = services.catch_up ? services.catch_up(launch.history) : std::nullopt;
  auto& tasks = *services.tasks;

  // The person's messages join the runner's own lines in one queue, so only one task writes.
  tasks.spawn([inputs = ends.inputs, queue](std::stop_token stop) {
    while (auto input = inputs->recv(stop))
      if (!queue->send(std::move(*input), stop)) break;
    // Closing the queue ends stdin_task's loop, which in turn closes the program's standard input.
    queue->close();
  });
  tasks.spawn([child, queue, state, events = ends.events_out, catch_up = std::move(catch_up)](std::stop_token stop) {
    stdin_task(child, queue, state, events, catch_up, stop);
  });
  // Both lines are queued before the session is returned, hence ahead of any message. A message in
  // front would hold stdin_task at the gate, and the settings request whose answer opens it would
  // never be written.
  queue->send(std::string(kInitializeLine));
  queue->send(std::string(kSettingsLine));
  tasks.spawn([child, state](std::stop_token stop) { stderr_task(child, state, stop); });

  std::string trimmed_saved(trim_unicode(saved.value_or("")));
  ClaudeReader::Setup setup;
  setup.events = ends.events_out;
  setup.queue = queue;
  setup.tasks = services.tasks;
  setup.state = state;
  setup.load_mode = services.load_mode;
  setup.save_mode = services.save_mode;
  setup.workspace = launch.workspace;
  setup.trust = launch.trust;
  setup.settings_files = claude_settings_files(services.config_folder, launch.workspace);
  // The mode after an accepted plan is the saved one unless that is blank or "plan". A saved
  // "default" stays "default"; a saved "plan" gives "acceptEdits" on a route with its own base URL
  // and "auto" otherwise.
  setup.post_plan_mode = !trimmed_saved.empty() && trimmed_saved != "plan" ? trimmed_saved
                         : routed                                          ? "acceptEdits"
                                                                           : "auto";
  if (setup.post_plan_mode != "acceptEdits") setup.fallback_mode = "acceptEdits";
  setup.model = launch.model;
  setup.cost_basis = start.route ? start.route->cost_basis : store::CostBasis::Unrecorded;
  // Taken from the environment the program was really given, not from start.route, so that
  // settings_reroute compares against the address in use.
  if (routed) setup.route_base_url = route->env.at("ANTHROPIC_BASE_URL");
  setup.forwarder = route->forwarder;
  setup.rates = start.rates;
  setup.brokers = start.brokers;
  // The reader owns one copy of the setup and stdout_task gets another; both point to the same
  // state, queue and forwarder. The lambda is mutable so that it can move them out when it runs.
  tasks.spawn([child, reader = ClaudeReader(setup), setup, stops,
               silence = services.silence_limit](std::stop_token stop) mutable {
    stdout_task(child, std::move(reader), std::move(setup), stops, silence, stop);
  });
  return std::move(ends.session);
}

engine::RunnerEntry claude_code_entry(ClaudeServices services) {
  return routed_entry<ClaudeStart>(
      [services = std::move(services)](ClaudeStart start,
                                       const engine::RunnerInputs& inputs) -> std::expected<engine::AgentSession, std::string> {
        // Started without a route the program would answer "Not logged in" and send nothing to the model.
        if (start.route && !start.route->served)
          return std::unexpected(
              inputs.model_list_loading
                  ? fmt::format("The model list is still loading, and `{}` is not in it yet — try again in a moment.",
                                start.launch.model)
                  : fmt::format("`{}` is not served by any configured provider.", start.launch.model));
        // Brokers are set only when both registers are present; otherwise the control tasks run
        // with none.
        if (inputs.approvals && inputs.questions)
          start.brokers = Brokers{inputs.approvals, inputs.questions, inputs.opening_sweep};
        return start_claude_code(std::move(start), services);
      });
}

}  // namespace quarro::runners
