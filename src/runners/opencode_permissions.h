// OpenCode's permission requests and questions: decided by the fixed rules and the folder's trust, put to
// the person where trust says so, and answered to the server.
#pragma once

#include <atomic>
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

#include "engine/session.h"
#include "gateway/http_client.h"
#include "guard/approval_broker.h"
#include "guard/risk.h"
#include "guard/trust_level.h"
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
  std::shared_ptr<std::atomic<int>> pending_asks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<HandledRequests> handled = std::make_shared<HandledRequests>();
  OpencodeLimits limits;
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
// The fixed rules, credential material and trust; relative patterns are read against the workspace.
std::variant<PermissionReply, PermissionAsk> decide_opencode_permission(const OpencodePermissionRequest& request,
                                                                       guard::TrustLevel trust,
                                                                       const std::filesystem::path& workspace);

// Decides one request (once per request id and session), asks the person where trust says so,
// posts the reply and reports a refusal or a lost reply as an event.
void answer_opencode_permission(const OpencodeLink& link, const nlohmann::json& payload, std::stop_token stop);

// The server-wide stream: permission requests and questions of this session, until stop.
void opencode_request_listener(const OpencodeLink& link, std::stop_token stop);

}  // namespace quarro::runners
