// The broker between runners and the person: approval requests and model questions wait in
// registers until an answer command or their time limit ends them; plus the phrase that names a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/oneshot.h"
#include "guard/risk.h"

namespace quarro::guard {

enum class ApprovalAnswer { Allow, AllowAlways, Deny };
// "allow", "allow_always" or "deny"; anything else is "unknown variant …".
std::expected<ApprovalAnswer, std::string> read_approval_answer(const nlohmann::json& value);

struct ApprovalAction {
  std::string id;  // the tool call's own id when known, else the request id
  std::string tool;
  std::string detail;
  Risk risk = Risk::Read;
  std::string reason;
  std::optional<std::string> document;
  bool operator==(const ApprovalAction&) const = default;
};

struct ApprovalRequest {
  std::string id;
  std::string tool;
  std::string detail;
  Risk risk = Risk::Read;
  std::string reason;
  std::optional<std::string> remember_scope;  // only for one step below Destructive
  std::vector<ApprovalAction> actions;
  bool operator==(const ApprovalRequest&) const = default;
};

struct QuestionOption {
  std::string label;
  std::string description;
  std::optional<std::string> preview;
  bool operator==(const QuestionOption&) const = default;
};

struct Question {
  std::string question;
  std::string header;
  std::vector<QuestionOption> options;
  bool multi_select = false;
  bool allows_other = true;
  bool allows_notes = false;
  bool operator==(const Question&) const = default;
};

struct QuestionPrompt {
  std::string id;
  std::optional<std::string> tool_use_id;
  std::string runner;
  std::vector<Question> questions;
  bool operator==(const QuestionPrompt&) const = default;
};

struct QuestionReply {
  std::string question;
  std::vector<std::string> chosen;
  std::optional<std::string> other;
  std::optional<std::string> notes;
  // An object by member name, or an array of the four values in order.
  static std::expected<QuestionReply, std::string> read_json(const nlohmann::json& value);
  bool operator==(const QuestionReply&) const = default;
};

struct QuestionAnswered {
  std::vector<QuestionReply> replies;
  bool operator==(const QuestionAnswered&) const = default;
};
struct QuestionDeclined {
  bool operator==(const QuestionDeclined&) const = default;
};
struct QuestionUnanswered {
  std::uint64_t waited_ms = 0;
  bool operator==(const QuestionUnanswered&) const = default;
};
struct QuestionAnswer {
  std::variant<QuestionAnswered, QuestionDeclined, QuestionUnanswered> outcome;
  // Tagged by "outcome": "answered" {replies}, "declined", "unanswered" {waited_ms}.
  static std::expected<QuestionAnswer, std::string> read_json(const nlohmann::json& value);
  bool operator==(const QuestionAnswer&) const = default;
};

// A register of waiting requests by id. Its lock is held only to insert or remove one entry.
template <class Answer>
class PendingRegister {
 public:
  // Registers a waiter under `id`, replacing (and so ending) an earlier one under the same id.
  OneShotReceiver<Answer> enter(const std::string& id, std::uint64_t& serial) {
    auto [sender, receiver] = make_oneshot<Answer>();
    std::lock_guard lock(mutex_);
    serial = ++next_serial_;
    auto displaced = entries_.insert_or_assign(id, Entry{serial, std::move(sender)});
    (void)displaced;
    return std::move(receiver);
  }

  // Removes the entry under `id` when it is still the one registered with `serial`.
  void leave(const std::string& id, std::uint64_t serial) {
    std::optional<OneShotSender<Answer>> dropped;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.serial != serial) return;
    dropped.emplace(std::move(it->second.sender));
    entries_.erase(it);
  }

  // Removes the entry under `id` and hands it the answer; true when a waiter was still waiting.
  bool answer(const std::string& id, Answer value) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    auto sender = std::move(it->second.sender);
    entries_.erase(it);
    return sender.send(std::move(value));
  }

  bool contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(id);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::uint64_t serial;
    OneShotSender<Answer> sender;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_serial_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
};

using PendingApprovals = PendingRegister<ApprovalAnswer>;
using PendingQuestions = PendingRegister<QuestionAnswer>;

inline constexpr std::chrono::milliseconds kApprovalTimeout{600'000};

// One approval wait, registered when made so that the request can be emitted afterwards and an
// answer can never arrive before anything waits for it.
class ApprovalWait {
 public:
  ApprovalWait(std::shared_ptr<PendingApprovals> register_, std::string id);
  ApprovalWait(ApprovalWait&&) noexcept = default;
  ~ApprovalWait();

  // The person's answer, or Deny when the time limit passes, the waiter is replaced, or the stop
  // token fires. On a time limit or a stop the entry leaves the register first, so an answer that
  // comes later gives false.
  ApprovalAnswer wait(std::stop_token stop = {}, std::chrono::milliseconds timeout = kApprovalTimeout);

 private:
  void give_up();

  std::shared_ptr<PendingApprovals> register_;
  std::string id_;
  std::uint64_t serial_ = 0;
  std::optional<OneShotReceiver<ApprovalAnswer>> receiver_;
};

// Registers the question, emits `prompt_event` on `events`, then waits (without limit when
// `timeout` is nullopt). Unanswered (waited 0) when the event cannot be emitted, the limit passes,
// the waiter is replaced or the stop token fires.
template <class Event>
QuestionAnswer await_question_answer(Event prompt_event, std::optional<std::chrono::milliseconds> timeout,
                                     PendingQuestions& questions, const std::string& id, Channel<Event>& events,
                                     std::stop_token stop = {}) {
  std::uint64_t serial = 0;
  auto receiver = questions.enter(id, serial);
  const QuestionAnswer unanswered{QuestionUnanswered{0}};
  if (!events.send(std::move(prompt_event), stop)) {
    questions.leave(id, serial);
    return unanswered;
  }
  if (!timeout) {
    auto value = receiver.wait(stop);
    if (value) return std::move(*value);
  } else {
    auto value = receiver.wait_for(*timeout, stop);
    if (value) return std::move(*value);
  }
  { auto gone = std::move(receiver); }
  questions.leave(id, serial);
  return unanswered;
}

// The model's question payload as questions, or nullopt when any part is not of the expected shape.
std::optional<std::vector<Question>> normalize_questions(const nlohmann::json& payload);

inline constexpr std::size_t kPhraseChars = 96;

// White space runs made one space, ends trimmed, over 96 characters cut to 96 and "…"; invisible
// characters written as visible escapes ("<U+202E>").
std::string shorten_phrase(std::string_view text);

// A path over 96 characters shortened in the middle ("src/…/hooks/pre-commit"), so that its end
// always shows; invisible characters escaped as in `shorten_phrase`.
std::string shorten_path_phrase(std::string_view path);
std::string workflow_phrase(std::string_view name);

// The document a plan or workflow call asks to have approved.
std::optional<std::string> plan_document(std::string_view tool, const nlohmann::json& input);

// The short phrase that names a tool call wherever the person sees it.
std::string describe_tool_call(std::string_view tool, const nlohmann::json& input);

// The same for a call in the workspace `root`: a file tool is named by the path it will touch
// (`shown_tool_path`, shortened in the middle), not by the text the model wrote.
std::string describe_tool_call(std::string_view tool, const nlohmann::json& input, const std::filesystem::path& root);

}  // namespace quarro::guard
