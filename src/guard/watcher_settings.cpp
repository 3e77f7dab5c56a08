/*
 * Keeps the watcher's settings in one database row and builds the settings page's view from them,
 * the stored reviews and the in-memory tally. Loading turns a failure into defaults, while saving
 * and listing reviews hand the error back as text. Each of these operations opens its own
 * connection, so none depends on another having run first.
 */
#include "guard/watcher_settings.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/try.h"

namespace quarro::guard {
namespace {

std::expected<void, std::string> upsert_settings(const store::Connection& connection, bool enabled,
                                                 std::string_view model, std::string_view min_risk) {
  // The id is fixed at 1, so the first save inserts the row and later ones overwrite it;
  // `excluded` names the values the insert brought.
  auto statement = QUARRO_TRY(connection.prepare(
      "INSERT INTO watcher_settings (id, enabled, model, min_risk) VALUES (1, ?1, ?2, ?3)\n"
      "         ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled,\n"
      "                                        model = excluded.model,\n"
      "                                        min_risk = excluded.min_risk"));
  QUARRO_TRY(statement.bind(1, enabled ? 1 : 0));
  QUARRO_TRY(statement.bind(2, model));
  QUARRO_TRY(statement.bind(3, min_risk));
  // Binding only sets the parameters; the row is written by this step.
  QUARRO_TRY(statement.step());
  return {};
}

}  // namespace

WatcherSettings load_watcher_settings(const store::ConnectionFactory& connections) {
  auto connection = connections.open();
  if (!connection) return {};
  auto statement = connection->prepare("SELECT enabled, model, min_risk FROM watcher_settings WHERE id = 1");
  if (!statement) return {};
  auto row = statement->step();
  // Two cases end here: the step failed, or it succeeded and found no row because nothing has been
  // saved yet.
  if (!row || !*row) return {};
  WatcherSettings settings;
  settings.enabled = statement->column_int64(0) != 0;
  settings.model = statement->column_text(1);
  // Saving does not check this text, so one that does not parse is caught here and becomes Write.
  settings.min_risk = parse_risk(statement->column_text(2)).value_or(Risk::Write);
  return settings;
}

std::expected<void, std::string> save_watcher_settings(const store::ConnectionFactory& connections, bool enabled,
                                                       std::string_view model, std::string_view min_risk) {
  // Trimming comes before the check, so a model of blanks counts as none. Switching the watcher
  // off needs no model.
  const std::string_view trimmed = trim_unicode(model);
  if (enabled && trimmed.empty())
    return std::unexpected(std::string("Pick which model should review. A cheap or local one is the point."));
  auto connection = QUARRO_TRY(connections.open());
  return with_context(upsert_settings(connection, enabled, trimmed, min_risk), "save watcher settings");
}

std::expected<std::vector<WatcherReview>, std::string> recent_watcher_reviews(
    const store::ConnectionFactory& connections, std::string_view since) {
  auto connection = QUARRO_TRY(connections.open());
  auto statement = QUARRO_TRY(with_context(connection.prepare("SELECT tool, detail, risk, verdict, reasoning, reviewed_at\n"
                                                          "             FROM watcher_reviews WHERE reviewed_at >= ?1\n"
                                                          "             ORDER BY reviewed_at DESC LIMIT 50"),
                                       "prepare reviews"));
  QUARRO_TRY(with_context(statement.bind(1, since), "query reviews"));
  std::vector<WatcherReview> reviews;
  // A step that fails midway returns its error and drops the reviews already gathered.
  while (QUARRO_TRY(with_context(statement.step(), "query reviews"))) {
    // The types are asked for before any column_text call, because SQLite may convert a value when
    // it is read as text. NULL is not text either, so it also rules the row out.
    bool all_text = true;
    for (int column = 0; column < 6; ++column)
      all_text = all_text && statement.column_type(column) == SQLITE_TEXT;
    // The limit was applied by the query, so skipped rows are not replaced: 50 rows with 2 skipped
    // give 48 reviews.
    if (!all_text) continue;
    reviews.push_back({statement.column_text(0), statement.column_text(1), statement.column_text(2),
                       statement.column_text(3), statement.column_text(4), statement.column_text(5)});
  }
  return reviews;
}

std::expected<nlohmann::ordered_json, std::string> watcher_overview(const store::ConnectionFactory& connections,
                                                                    const SharedWatcherSpend& spend,
                                                                    std::string_view started_at) {
  const WatcherSettings settings = load_watcher_settings(connections);
  // Loading the settings hides a database failure, but this call does not, so an unreadable
  // database fails the whole view instead of showing defaults.
  auto reviews = QUARRO_TRY(recent_watcher_reviews(connections, started_at));
  // A tally a failed writer marked reads as nothing spent rather than failing the settings page.
  const WatcherSpend tally = spend.copy().value_or(WatcherSpend{});
  // Made an array explicitly: a default json value is null, and with no reviews the page would get
  // that instead of an empty list.
  nlohmann::ordered_json recent = nlohmann::ordered_json::array();
  for (const auto& review : reviews)
    recent.push_back({{"tool", review.tool},
                      {"detail", review.detail},
                      {"risk", review.risk},
                      {"verdict", review.verdict},
                      {"reasoning", review.reasoning},
                      {"reviewed_at", review.reviewed_at}});
  nlohmann::ordered_json overview;
  overview["enabled"] = settings.enabled;
  overview["model"] = settings.model;
  overview["min_risk"] = risk_display(settings.min_risk);
  overview["spend"] = {{"calls", tally.calls}, {"usage", store::usage_to_json(tally.usage)}, {"unpriced", tally.unpriced}};
  overview["recent"] = std::move(recent);
  return overview;
}

}  // namespace quarro::guard
