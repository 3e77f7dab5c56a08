// The watcher's stored settings: whether a second model reviews risky plans, which one, and from
// which risk class on.
#pragma once

#include <string>

#include "guard/risk.h"
#include "store/history_db.h"

namespace quarro::guard {

struct WatcherSettings {
  bool enabled = false;
  std::string model;
  Risk min_risk = Risk::Write;
  bool operator==(const WatcherSettings&) const = default;
};

// The stored row on a fresh connection; the defaults (off, no model, Write) when there is none or
// anything fails.
WatcherSettings load_watcher_settings(const store::ConnectionFactory& connections);

}  // namespace quarro::guard
