// The watcher's stored settings (whether a second model reviews risky plans, which one, and from which
// risk class on), the tally of this process's reviews and the verdicts they left.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rw_guarded.h"
#include "guard/risk.h"
#include "store/history_db.h"
#include "store/turn_model.h"

namespace quarro::guard {

struct WatcherSettings {
  bool enabled = false;
  std::string model;
  Risk min_risk = Risk::Write;
  bool operator==(const WatcherSettings&) const = default;
};

// The reviewer's token counts since start-up, kept apart from every conversation's cost.
struct WatcherSpend {
  store::Usage usage;
  std::uint32_t calls = 0;
  std::uint32_t unpriced = 0;
};
using SharedWatcherSpend = RwGuarded<WatcherSpend>;

// One stored verdict, as stored.
struct WatcherReview {
  std::string tool;
  std::string detail;
  std::string risk;
  std::string verdict;
  std::string reasoning;
  std::string reviewed_at;
  bool operator==(const WatcherReview&) const = default;
};

// The stored row on a fresh connection; the defaults (off, no model, Write) when there is none or
// anything fails.
WatcherSettings load_watcher_settings(const store::ConnectionFactory& connections);

// Stores the settings with the model trimmed and min_risk exactly as given (read back through the
// Risk parse). Errors: "Pick which model should review. A cheap or local one is the point." when
// enabled without a model, the opening error unchanged, "save watcher settings: {}".
std::expected<void, std::string> save_watcher_settings(const store::ConnectionFactory& connections, bool enabled,
                                                       std::string_view model, std::string_view min_risk);

// The verdicts written at or after `since` (RFC 3339 text from base/time.h, compared as text), newest
// first, at most 50; rows with a column that is not text are left out. Errors: the opening error
// unchanged, "prepare reviews: {}", "query reviews: {}".
std::expected<std::vector<WatcherReview>, std::string> recent_watcher_reviews(
    const store::ConnectionFactory& connections, std::string_view since);

// The settings page's view: {enabled, model, min_risk, spend: {calls, usage, unpriced}, recent}.
std::expected<nlohmann::ordered_json, std::string> watcher_overview(const store::ConnectionFactory& connections,
                                                                    const SharedWatcherSpend& spend,
                                                                    std::string_view started_at);

}  // namespace quarro::guard
