// OpenCode's permission requests and questions: decided by the fixed rules and the folder's trust, put to
// the person where trust says so, and answered to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "changes/opening_sweep.h"
#include "engine/session.h"
#include "gateway/http_client.h"
#include "guard/approval_broker.h"
#include "guard/risk.h"
#include "guard/trust_level.h"
#include "runners/opencode_rules.h"
#include "runners/opencode_server.h"

namespace quarro::runners {

// Request ids already taken up in a session: both streams carry the same request.
class HandledRequests {
 public:
  // True the first time an id is offered.
  bool take(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

// The reply's text as it streams: deltas come on the server-wide stream, each text's end on the
// session stream, so every piece reaches the person once and in order whichever stream is read first.
class StreamedText {
 public:
  // A text part's key in an event's data: OpenCode names parts by their place in a reply ("text-0"),
  // so the reply's message id comes with it.
  static std::string key(const nlohmann::json& data);
  // A piece of the text part keyed `id`: sent unless that text has already ended.
  void delta(const std::string& id, std::string piece, const engine::EventSender& events, std::stop_token stop);
  // The whole text of part `id`: sends what its deltas did not, and takes no more deltas for it.
  void ended(const std::string& id, const std::string& text, const engine::EventSender& events, std::stop_token stop);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> open_;  // part id, text sent so far; a few at most
  std::vector<std::string> ended_;                         // the latest parts that ended
};

// What a session's tasks share to answer OpenCode's requests.
struct OpencodeLink {
  OpencodeServer server;
  std::string session_id;
  std::string workspace;
  std::shared_ptr<const gateway::HttpClient> client;
  engine::EventSender events{std::shared_ptr<engine::EventChannel>()};
  guard::TrustLevel trust = guard::TrustLevel::guarded;
  std::shared_ptr<guard::PendingApprovals> approvals;  // null: nobody can be asked
  std::shared_ptr<guard::PendingQuestions> questions;
  // In a tracked folder: the sweeps before the person is asked and before what they allow runs.
  std::shared_ptr<changes::OpeningSweep> sweeps;
  std::shared_ptr<std::atomic<int>> pending_asks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<HandledRequests> handled = std::make_shared<HandledRequests>();
  OpencodeLimits limits;
  std::shared_ptr<StreamedText> text = std::make_shared<StreamedText>();
  // The person's own OpenCode rules: what they refuse stays refused whatever the folder's trust.
  std::shared_ptr<const std::vector<OpencodeRule>> person_rules = std::make_shared<const std::vector<OpencodeRule>>();
  // When either stream last carried an event of this session (steady clock ticks): a sign of life.
  std::shared_ptr<std::atomic<std::int64_t>> heard = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<ServerStderr> stderr_tail = std::make_shared<ServerStderr>();
  // Requested to end the session from inside (the server sent what cannot be read).
  std::shared_ptr<std::stop_source> end_session = std::make_shared<std::stop_source>();
  std::shared_ptr<std::atomic<bool>> unreadable = std::make_shared<std::atomic<bool>>(false);

  void note_heard() const { heard->store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  // Once per session: the error that the server printed output that is not text, then the session ends.
  void stop_unreadable(std::stop_token stop) const;
  // Once per session, with stop_unreadable: the error why the server cannot be read on, then the session ends.
  void stop_with(std::string reason, std::stop_token stop) const;
};

struct OpencodePermissionRequest {
  std::string id;
  std::string kind;
  std::vector<std::string> patterns;
  std::optional<std::string> call_id;  // the tool call it is for, when OpenCode names it
};
// The request in an event payload (the payload itself, or its "properties").
std::optional<OpencodePermissionRequest> read_opencode_permission(const nlohmann::json& payload);

struct PermissionReply {
  std::string reply;  // "once" or "reject"
  std::string message;
  bool operator==(const PermissionReply&) const = default;
};
// The person is asked: the reason shown and the risk named.
struct PermissionAsk {
  std::string reason;
  std::string detail;
  guard::Risk risk = guard::Risk::Write;
  bool operator==(const PermissionAsk&) const = default;
};
// The fixed rules, credential material, the person's own refusals in `person_rules`, and trust;
// relative patterns are read against the workspace.
std::variant<PermissionReply, PermissionAsk> decide_opencode_permission(const OpencodePermissionRequest& request,
                                                                       guard::TrustLevel trust,
                                                                       const std::filesystem::path& workspace,
                                                                       const std::vector<OpencodeRule>& person_rules = {});

// Decides one request (once per request id and session), asks the person where trust says so,
// posts the reply and reports a refusal or a lost reply as an event.
void answer_opencode_permission(const OpencodeLink& link, const nlohmann::json& payload, std::stop_token stop);

// The server-wide stream: permission requests and questions of this session, until stop.
void opencode_request_listener(const OpencodeLink& link, std::stop_token stop);

}  // namespace quarro::runners
