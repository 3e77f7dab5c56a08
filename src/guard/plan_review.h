// The watcher's review of a plan: a local model reads the steps an agent wants to take and gives the
// person a one-word opinion with one sentence why. It only advises.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rw_guarded.h"
#include "gateway/provider.h"
#include "guard/watcher_settings.h"
#include "store/history_db.h"

namespace quarro::guard {

struct PlanStep {
  std::string tool;
  std::string detail;
  std::string risk;  // normally a class's display name; shown to the reviewer as given
  std::string reason;
  std::optional<std::string> document;
  static std::expected<PlanStep, std::string> read_json(const nlohmann::json& value);
};

enum class ReviewVerdict { Safe, Careful, Unknown };
std::string_view verdict_text(ReviewVerdict verdict);  // "safe", "careful", "unknown"

struct ReviewReading {
  ReviewVerdict verdict = ReviewVerdict::Unknown;
  std::string note;
  bool operator==(const ReviewReading&) const = default;
};

struct PlanReview {
  std::string model;
  ReviewVerdict verdict = ReviewVerdict::Unknown;
  std::string note;
};
nlohmann::ordered_json plan_review_to_json(const PlanReview& review);

inline constexpr std::chrono::milliseconds kReviewTimeLimit{25'000};

// The user text: the folder as given, the step count and every step with its document, long ones cut.
std::string review_user_text(std::string_view workspace, const std::vector<PlanStep>& steps);
// The verdict word on the first line and the rest as the note; any other word is "unknown" with the
// whole reply as the note.
ReviewReading read_review(std::string_view reply);

// What a review reads and writes.
struct PlanReviewer {
  const store::ConnectionFactory& connections;
  const RwGuarded<gateway::ProviderList>& providers;
  SharedWatcherSpend& spend;
  // The reviewer's reply is abandoned after this long.
  std::chrono::milliseconds time_limit = kReviewTimeLimit;
};

// Null for every reason not to review (no steps, watcher off, every recognised class below the
// minimum, no local model to ask, no reply in time, a provider error). Only local providers are asked.
// An answered review is tallied and stored; a failed store is ignored.
std::optional<PlanReview> review_plan(const PlanReviewer& reviewer, std::string_view workspace,
                                      const std::vector<PlanStep>& steps, const std::optional<std::string>& in_use);

}  // namespace quarro::guard
