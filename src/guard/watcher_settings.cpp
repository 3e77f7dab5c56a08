#include "guard/watcher_settings.h"

namespace quarro::guard {

WatcherSettings load_watcher_settings(const store::ConnectionFactory& connections) {
  auto connection = connections.open();
  if (!connection) return {};
  auto statement = connection->prepare("SELECT enabled, model, min_risk FROM watcher_settings WHERE id = 1");
  if (!statement) return {};
  auto row = statement->step();
  if (!row || !*row) return {};
  WatcherSettings settings;
  settings.enabled = statement->column_int64(0) != 0;
  settings.model = statement->column_text(1);
  settings.min_risk = parse_risk(statement->column_text(2)).value_or(Risk::Write);
  return settings;
}

}  // namespace quarro::guard
