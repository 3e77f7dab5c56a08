/*
 * Answers what an OpenCode session asks over the server-wide event stream, and passes on its reply
 * text as it streams. The listener cuts the stream into lines, sorts out events that name another
 * session and answers requests on its own thread, so no further line is handled while the person
 * is being asked. A permission request is read, checked against the ids already taken up, decided
 * by rules and trust, put to the person if still open, and answered with a POST. State shared with
 * the session's other tasks sits behind the link's shared pointers. A stop while the person is
 * being asked ends the wait with no reply posted.
 */
#include "runners/opencode_permissions.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "base/uuid.h"
#include "guard/harness_event.h"
#include "guard/paths.h"
#include "runners/opencode_events.h"
#include "runners/opencode_shared.h"
#include "runners/programs.h"
#include "runners/child_io.h"

namespace quarro::runners {

using namespace opencode_detail;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lowers the count again however the scope ends.
class CountedAsk {
 public:
  explicit CountedAsk(std::atomic<int>& count) : count_(count) { ++count_; }
  ~CountedAsk() { --count_; }
  // A copy would lower the count a second time for a single raise.
  CountedAsk(const CountedAsk&) = delete;
  CountedAsk& operator=(const CountedAsk&) = delete;

 private:
  std::atomic<int>& count_;
};

// The reason a reply did not arrive, or nothing when it did.
std::optional<std::string> delivery_failure(const std::expected<gateway::HttpReply, std::string>& reply) {
  if (!reply) return fmt::format("the request failed: {}", reply.error());
  // Redirects count as failures too: 204 passes, 302 and 404 do not.
  if (reply->status < 200 || reply->status > 299) return fmt::format("it answered {}", status_text(reply->status));
  return std::nullopt;
}

// For session "s1", the values "permission", "p1" and "reply" give
// "/api/session/s1/permission/p1/reply".
std::string session_path(const OpencodeLink& link, std::string_view what, std::string_view id, std::string_view verb) {
  return fmt::format("/api/session/{}/{}/{}/{}", link.session_id, what, id, verb);
}

// OpenCode's answer to one question: every reply's trimmed `other` text, else its chosen labels.
json question_reply_body(const std::vector<guard::QuestionReply>& replies) {
  // The answers keep the order of the questions, and typed text takes the place of the labels
  // instead of joining them. Labels A and B for the first question and " later " typed for the
  // second give {"answers":[["A","B"],["later"]]}. Typed text that is blank falls back to the
  // labels.
  json answers = json::array();
  for (const auto& reply : replies) {
    if (reply.other && !trim_unicode(*reply.other).empty()) answers.push_back(json::array({std::string(trim_unicode(*reply.other))}));
    else answers.push_back(reply.chosen);
  }
  return json{{"answers", std::move(answers)}};
}

void answer_question(const OpencodeLink& link, const json& payload, std::stop_token stop) {
  // Held until the answer has been posted, not just until the person has replied, so the session
  // counts as waiting through the whole exchange.
  CountedAsk counted(*link.pending_asks);
  const auto id = text_at(payload, {"id"});
  if (!id) return;
  auto questions = guard::normalize_questions(payload);
  if (!questions) return;
  std::expected<gateway::HttpReply, std::string> delivered;
  // With no way to ask the person, the question is rejected at once; otherwise OpenCode would go
  // on waiting for a reply.
  if (!link.questions) {
    delivered = link.client->send(link.server.request("POST", session_path(link, "question", *id, "reject")), stop);
  } else {
    // The body sent back holds labels or typed text and has no place for notes, so the person is
    // not offered any.
    for (auto& question : *questions) question.allows_notes = false;
    // This id pairs the person's answer with the event shown to them. OpenCode's own id is used
    // for the address of the reply.
    const std::string ask_id = new_uuid_v4();
    guard::HarnessEvent asked = guard::QuestionAskedEvent{
        guard::QuestionPrompt{ask_id, text_at(payload, {"tool", "callID"}), std::string(kOpencodeRunner), std::move(*questions)}};
    const auto answer = guard::await_question_answer(std::move(asked), std::nullopt, *link.questions, ask_id,
                                                     link.events.channel(), stop);
    if (stop.stop_requested()) return;
    // An answer is posted as a reply and a refusal as a reject. Any other outcome is posted as a
    // reply with an empty answer list, so OpenCode still hears back.
    if (const auto* answered = std::get_if<guard::QuestionAnswered>(&answer.outcome))
      delivered = link.client->send(
          link.server.request("POST", session_path(link, "question", *id, "reply"), question_reply_body(answered->replies).dump()),
          stop);
    else if (std::holds_alternative<guard::QuestionDeclined>(answer.outcome))
      delivered = link.client->send(link.server.request("POST", session_path(link, "question", *id, "reject")), stop);
    else
      delivered = link.client->send(
          link.server.request("POST", session_path(link, "question", *id, "reply"), json{{"answers", json::array()}}.dump()),
          stop);
  }
  // A stop can cut the request short, and that is not a lost answer to report.
  if (stop.stop_requested()) return;
  if (const auto failure = delivery_failure(delivered))
    send_event(link.events,
               guard::ErrorEvent{fmt::format("OpenCode asked you a question and quarro's answer did not reach it — {}. It "
                                             "may now be waiting for an answer that cannot arrive; stop the turn if it "
                                             "hangs.",
                                             *failure),
                                 true},
               stop);
}

}  // namespace

// A missing part counts as empty. "text-0" of message "m1" and "text-0" of message "m2" get
// different keys, so a new reply is not taken for one that has ended. Both delta and ended must be
// given keys made here.
std::string StreamedText::key(const json& data) {
  return fmt::format("{}\n{}", text_at(data, {"assistantMessageID"}).value_or(""), text_at(data, {"textID"}).value_or(""));
}

void StreamedText::delta(const std::string& id, std::string piece, const engine::EventSender& events,
                         std::stop_token stop) {
  // The lock is held while the event is sent as well. If it were released earlier, the rest of a
  // text sent by ended could overtake a piece still on its way from the other stream.
  std::lock_guard lock(mutex_);
  if (std::ranges::find(ended_, id) != ended_.end()) return;
  auto open = std::ranges::find_if(open_, [&](const auto& entry) { return entry.first == id; });
  if (open == open_.end()) {
    // A text that never ends must not be kept for ever.
    if (open_.size() >= 16) open_.erase(open_.begin());
    open = open_.insert(open_.end(), {id, std::string()});
  }
  // The piece is added to the record before it is moved into the event; the other way round, the
  // record would miss it and ended would work out the wrong remainder.
  open->second += piece;
  send_event(events, guard::DeltaEvent{std::move(piece), std::nullopt}, stop);
}

void StreamedText::ended(const std::string& id, const std::string& text, const engine::EventSender& events,
                         std::stop_token stop) {
  std::lock_guard lock(mutex_);
  // The first end has removed the open entry, so a second one would find nothing recorded as sent
  // and send the whole text again.
  if (std::ranges::find(ended_, id) != ended_.end()) return;
  if (ended_.size() >= 16) ended_.erase(ended_.begin());
  ended_.push_back(id);
  // What went out in deltas is cut from the front of the full text. After "Hel" and "lo", an end
  // with "Hello!" sends "!", and an end with "Hello" sends nothing. Without any deltas the whole
  // text is sent.
  std::string sent;
  if (const auto open = std::ranges::find_if(open_, [&](const auto& entry) { return entry.first == id; });
      open != open_.end()) {
    sent = std::move(open->second);
    open_.erase(open);
  }
  // Deltas that did not make up the start of the text are left as they are: the turn's result has it whole.
  if (text.size() > sent.size() && text.starts_with(sent))
    send_event(events, guard::DeltaEvent{text.substr(sent.size()), std::nullopt}, stop);
}

void OpencodeLink::stop_unreadable(std::stop_token stop) const {
  std::string tail;
  {
    // The tail is copied so that this lock is free again before the error event is sent.
    std::lock_guard lock(stderr_tail->mutex);
    tail = stderr_tail->tail;
  }
  stop_with(unreadable_output_explanation("OpenCode", tail), stop);
}

void OpencodeLink::stop_with(std::string reason, std::stop_token stop) const {
  // exchange gives back the old value, so the first caller sees false and goes on, while later
  // ones, from whichever stream, return without a second error. The error is sent before the end
  // is requested, which puts it ahead of the shutdown.
  if (unreadable->exchange(true)) return;
  send_event(events, guard::ErrorEvent{std::move(reason)}, stop);
  end_session->request_stop();
}

std::optional<OpencodePermissionRequest> read_opencode_permission(const json& payload) {
  const json* request = nullptr;
  // An `id` at the top makes the payload itself the request, even if it has `properties` too.
  if (payload.is_object() && payload.contains("id")) request = &payload;
  else if (const json* properties = member(payload, "properties"); properties && properties->is_object()) request = properties;
  if (!request) return std::nullopt;
  const auto id = text_at(*request, {"id"});
  std::optional<std::string> kind;
  // The presence of `action` decides, not its value: if it is there but is not text, the request
  // is unreadable and `permission` is not tried. The patterns below are chosen between `resources`
  // and `patterns` in the same way.
  if (request->contains("action")) kind = text_at(*request, {"action"});
  else kind = text_at(*request, {"permission"});
  if (!id || !kind) return std::nullopt;
  OpencodePermissionRequest read{*id, *kind, {}, std::nullopt};
  const json* patterns = request->contains("resources") ? member(*request, "resources") : member(*request, "patterns");
  if (patterns && patterns->is_array())
    for (const auto& pattern : *patterns)
      if (pattern.is_string()) read.patterns.push_back(pattern.get<std::string>());
  read.call_id = text_at(*request, {"tool", "callID"});
  if (!read.call_id) read.call_id = text_at(*request, {"callID"});
  // An empty call id counts as none, so the approval shown to the person falls back to its own id.
  if (read.call_id && read.call_id->empty()) read.call_id.reset();
  return read;
}

std::variant<PermissionReply, PermissionAsk> decide_opencode_permission(const OpencodePermissionRequest& request,
                                                                       guard::TrustLevel trust,
                                                                       const fs::path& workspace,
                                                                       const std::vector<OpencodeRule>& person_rules) {
  // The order matters: credential material and the person's own refusals are checked before trust,
  // so a trusted folder does not override them. A request without patterns is held against the
  // person's rules as `*`.
  const auto& kind = request.kind;
  // This grants the asking itself. The question comes as an event of its own and goes through
  // answer_question.
  if (kind == "question") return PermissionReply{"once", ""};
  if (kind == "doom_loop")
    return PermissionReply{"reject", "it looked like a loop, and Quarro stopped it rather than paying for it"};
  std::error_code error;
  const fs::path base = workspace.empty() ? fs::current_path(error) : workspace;
  for (const auto& pattern : request.patterns) {
    std::optional<std::string_view> found;
    // The resolved path is tried first, then the pattern as written, which still catches one that
    // does not resolve or is recognised only in its raw form.
    if (const auto resolved = guard::resolve_path(base, pattern)) found = guard::classify_sensitive_path(resolved->string());
    if (!found) found = guard::classify_sensitive_path(pattern);
    if (found)
      return PermissionReply{"reject", fmt::format("`{}` is {}, and Quarro never approves reading credential material "
                                                   "for you",
                                                   pattern, *found)};
  }
  // OpenCode is made to ask where the person's settings would let it act; where they refuse, so does quarro.
  for (const auto& pattern : request.patterns.empty() ? std::vector<std::string>{"*"} : request.patterns)
    if (opencode_rule_action(person_rules, kind, pattern) == "deny")
      return PermissionReply{"reject", fmt::format("your own OpenCode settings refuse `{}`", pattern)};
  // Every other kind goes by trust too: OpenCode may name new ones that act as much as the five.
  switch (trust) {
    case guard::TrustLevel::trusted:
      // A trusted folder lets commands run unasked, but never past what the guard refuses outright.
      if (kind == "bash")
        for (const auto& command : request.patterns)
          if (const auto refused = guard_refusal(base.string(), command))
            return PermissionReply{"reject", fmt::format("`{}` is refused: {}", command, *refused)};
      return PermissionReply{"once", ""};
    case guard::TrustLevel::locked:
      return PermissionReply{"reject", fmt::format("this folder is set to ask always, so `{}` is not allowed here", kind)};
    case guard::TrustLevel::guarded: break;
  }
  // A kind outside kFiveKinds is shown with the Execute risk, as bash is, because what it does is
  // not known here. The other listed kinds are shown as Write.
  const bool known = std::ranges::find(kFiveKinds, kind) != std::end(kFiveKinds);
  PermissionAsk ask;
  ask.reason = request.patterns.empty() ? fmt::format("OpenCode wants to {}", kind)
                                        : fmt::format("OpenCode wants to {} `{}`", kind, request.patterns.front());
  ask.detail = request.patterns.empty() ? kind : request.patterns.front();
  ask.risk = kind == "bash" || !known ? guard::Risk::Execute : guard::Risk::Write;
  return ask;
}

void answer_opencode_permission(const OpencodeLink& link, const json& payload, std::stop_token stop) {
  const auto request = read_opencode_permission(payload);
  if (!request) return;
  // The id is taken before anything is decided, so a second copy of the request is dropped even
  // while the person is still thinking about the first.
  if (!link.handled->take(request->id)) return;
  const auto decided = decide_opencode_permission(*request, link.trust, fs::path(link.workspace), *link.person_rules);
  PermissionReply reply;
  if (const auto* settled = std::get_if<PermissionReply>(&decided)) {
    reply = *settled;
  } else {
    const auto& ask = std::get<PermissionAsk>(decided);
    // With nobody to ask, the request is refused and the reason says so; silence would leave
    // OpenCode waiting.
    if (!link.approvals) {
      reply = {"reject", fmt::format("{}, and quarro has no way to put that in front of you", ask.reason)};
    } else {
      // Counted as an ask, so the session stream's silence limits wait for the person too.
      CountedAsk counted(*link.pending_asks);
      // What the program changed before is the agent's; what changes while the person is asked is theirs.
      if (link.sweeps) (void)link.sweeps->settle(stop);
      const std::string id = new_uuid_v4();
      // Set up before the event goes out, so that an answer given at once already has a wait to
      // meet.
      guard::ApprovalWait wait(link.approvals, id);
      // Named by its tool call when OpenCode says which, so the window can show what the call will do.
      guard::ApprovalAction action{request->call_id.value_or(id), request->kind, ask.detail, ask.risk, ask.reason,
                                   std::nullopt};
      send_event(link.events,
                 guard::ApprovalNeededEvent{
                     guard::ApprovalRequest{id, request->kind, ask.detail, ask.risk, ask.reason, std::nullopt, {action}}},
                 stop);
      const auto answer = wait.wait(stop, link.limits.approval_timeout);
      if (stop.stop_requested()) return;
      // What it allows is judged against the folder as it stands when it starts.
      if (answer != guard::ApprovalAnswer::Deny && link.sweeps && !link.sweeps->take_in(stop)) return;
      // Any answer but Deny is passed on as "once", so OpenCode is not told to remember a wider
      // approval.
      reply = answer == guard::ApprovalAnswer::Deny ? PermissionReply{"reject", "you declined this one"}
                                                    : PermissionReply{"once", ""};
    }
  }
  const auto delivered = link.client->send(
      link.server.request("POST", session_path(link, "permission", request->id, "reply"),
                          json{{"message", reply.message}, {"reply", reply.reply}}.dump()),
      stop);
  if (stop.stop_requested()) return;
  if (const auto failure = delivery_failure(delivered)) {
    send_event(link.events,
               guard::ErrorEvent{fmt::format("OpenCode asked permission for `{}` and Quarro's answer did not reach it — "
                                             "{}. It may now be waiting for an answer that cannot arrive; stop the turn "
                                             "if it hangs.",
                                             request->kind, *failure),
                                 true},
               stop);
    // The note about a refusal is left out here, because OpenCode has not received the refusal.
    return;
  }
  // An approval passes without a note. When the person turns down a command, the text reads
  // "Quarro declined `bash` — you declined this one."
  if (reply.reply == "reject")
    send_event(link.events, guard::TextEvent{fmt::format("\n_Quarro declined `{}` — {}._\n", request->kind, reply.message), std::nullopt},
               stop);
}

void opencode_request_listener(const OpencodeLink& link, std::stop_token stop) {
  const auto client = gateway::streaming_http_client();
  while (!stop.stop_requested()) {
    auto opened = open_stream(client, link.server.request("GET", "/api/event"), stop);
    // The result has two levels: an empty outer one ends the listener, while a failed inner one
    // means the stream did not open and is tried again after a pause.
    if (!opened) return;
    if (!*opened) {
      std::mutex mutex;
      std::unique_lock lock(mutex);
      // Nobody notifies this wait and its condition stays false, so it lasts the full retry time
      // unless a stop wakes it. A plain sleep would hold the stop off until it was over.
      std::condition_variable_any().wait_for(lock, stop, link.limits.listener_retry, [] { return false; });
      continue;
    }
    auto stream = std::move(**opened);
    // Made anew for each connection, so half a line from a broken stream is not joined to the
    // start of the next one.
    std::string buffer;
    while (true) {
      // Looked at in a random order on every pass, so a busy stream cannot hold the stop signal off.
      if (coin() && stop.stop_requested()) return;
      auto piece = stream->pieces->recv(stop);
      if (!piece) {
        if (stop.stop_requested()) return;
        break;
      }
      // An ended stream and a lost one both lead back to opening a new one, without the retry
      // pause.
      if (piece->end) break;
      auto lines = take_lines(buffer, piece->bytes);
      if (!lines) {
        link.stop_with(overlong_event_line_text(), stop);
        return;
      }
      for (const auto& line : *lines) {
        // Checked on whole lines and not on pieces, since a piece may end in the middle of a
        // character of several bytes.
        if (!is_valid_utf8(line)) {
          link.stop_unreadable(stop);
          return;
        }
        auto event = parse_opencode_event(line);
        if (!event) continue;
        const auto session = text_at(event->data, {"sessionID"});
        // A missing id compares unequal, so an event that names no session is not taken as a sign
        // of life from this one.
        if (session == link.session_id) link.note_heard();
        // The reply's text streams here only; a delta without this session's id belongs to no one here.
        if (event->type == "session.next.text.delta") {
          auto piece = text_at(event->data, {"delta"});
          if (!piece) piece = text_at(event->data, {"text"});
          if (session == link.session_id && piece)
            link.text->delta(StreamedText::key(event->data), std::move(*piece), link.events, stop);
          continue;
        }
        const bool permission = event->type.starts_with("permission.");
        if (!permission && !event->type.starts_with("question.")) continue;
        // These tell that a request has been answered, quarro's own replies included; they are not
        // new requests.
        if (event->type.ends_with(".replied") || event->type.ends_with(".rejected")) continue;
        // Unlike a text delta, a request that names no session is still taken up; one that names
        // another session is passed over.
        if (session && *session != link.session_id) continue;
        if (permission) answer_opencode_permission(link, event->data, stop);
        else answer_question(link, event->data, stop);
        if (stop.stop_requested()) return;
      }
    }
  }
}

}  // namespace quarro::runners
