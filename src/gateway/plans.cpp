/*
 * Keeps subscription plans in the `plans` table and compares their price with the API-equivalent
 * cost recorded in `messages`. set_plan closes a runner's open plan and inserts the next in one
 * transaction, so the periods meet without a gap. plan_value relies on those periods: it totals
 * the messages of a time window per runner, then charges each runner the share of every
 * overlapping plan that falls inside the window. Each database function holds the connection from
 * db.lock() until it returns, and reports failures as text naming the step.
 */
#include "gateway/plans.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "base/try.h"
#include "store/columns.h"

namespace quarro::gateway {
namespace {

// Twelve of these make 365.25 days, so a monthly price is spread evenly whatever the length of the
// calendar month.
constexpr double kDaysPerMonth = 30.4375;

// Stored times are written by format_rfc3339; a window in another offset or precision is brought
// to that form so that the text comparisons in SQL compare instants.
std::string normalised_bound(const std::string& text) {
  // 02:00+02:00 and 00:00Z are the same instant but differ as text, so both must be rewritten
  // before SQL compares them. Text that does not parse comes back unchanged.
  auto instant = parse_rfc3339(text);
  return instant ? format_rfc3339(*instant) : text;
}

}  // namespace

nlohmann::ordered_json plan_to_json(const SubscriptionPlan& p) {
  nlohmann::ordered_json out;
  out["id"] = p.id;
  out["runner"] = p.runner;
  out["label"] = p.label;
  out["monthly_price"] = p.monthly_price;
  out["currency"] = p.currency;
  out["started_at"] = p.started_at;
  out["ended_at"] = nullable(p.ended_at);
  out["created_at"] = p.created_at;
  return out;
}

nlohmann::ordered_json plan_value_to_json(const PlanValue& v) {
  nlohmann::ordered_json out;
  out["runner"] = v.runner;
  out["paid"] = nullable(v.paid);
  out["currency"] = nullable(v.currency);
  out["drawn"] = v.drawn;
  out["unpriced_turns"] = v.unpriced_turns;
  return out;
}

std::expected<SubscriptionPlan, std::string> set_plan(const store::SharedDb& db, const std::string& runner,
                                                      const std::string& label, double monthly_price,
                                                      const std::optional<std::string>& currency) {
  // NaN and infinity are refused here as well, while a price of zero is accepted. The check comes
  // before the lock, so bad input never touches the database.
  if (!std::isfinite(monthly_price) || monthly_price < 0)
    return std::unexpected(std::string("a subscription price cannot be negative"));
  SubscriptionPlan plan{new_uuid_v4(), runner, std::string(trim_unicode(label)), monthly_price,
                        currency.value_or("USD"), "", std::nullopt, ""};
  auto connection = QUARRO_TRY(db.lock());
  // One reading of the clock serves as the old plan's end and the new plan's start. Two readings
  // would leave a gap or an overlap between them, which plan_value would count.
  const std::string now = now_rfc3339();
  plan.started_at = now;
  plan.created_at = now;
  if (auto begun = connection->exec("BEGIN DEFERRED"); !begun)
    return std::unexpected(fmt::format("begin set plan: {}", begun.error()));
  // For failures after BEGIN: the connection is shared, so the transaction must be rolled back
  // before the lock is released, or the next user would find it still open.
  auto fail = [&](std::string_view step, const std::string& error) {
    connection->rollback_if_open();
    return std::unexpected(fmt::format("{}: {}", step, error));
  };
  {
    // Matching no row is not an error, so a runner's first plan passes through here too. Plans
    // already closed keep their own end.
    auto update = connection->prepare("UPDATE plans SET ended_at=?1 WHERE runner=?2 AND ended_at IS NULL");
    if (!update) return fail("close previous plan", update.error());
    update->bind(1, std::string_view(now));
    update->bind(2, std::string_view(runner));
    if (auto done = update->step(); !done) return fail("close previous plan", done.error());
  }
  {
    // The NULL in ended_at marks this row as the open plan, the one the next set_plan for the
    // runner will close.
    auto insert = connection->prepare(
        "INSERT INTO plans (id, runner, label, monthly_price, currency,\n"
        "                            started_at, ended_at, created_at)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7)");
    if (!insert) return fail("insert plan", insert.error());
    insert->bind(1, std::string_view(plan.id));
    insert->bind(2, std::string_view(plan.runner));
    insert->bind(3, std::string_view(plan.label));
    insert->bind(4, plan.monthly_price);
    insert->bind(5, std::string_view(plan.currency));
    insert->bind(6, std::string_view(now));
    insert->bind(7, std::string_view(now));
    if (auto done = insert->step(); !done) return fail("insert plan", done.error());
  }
  if (auto committed = connection->commit(); !committed)
    return std::unexpected(fmt::format("commit plan: {}", committed.error()));
  return plan;
}

std::expected<std::vector<SubscriptionPlan>, std::string> list_plans(const store::SharedDb& db) {
  auto connection = QUARRO_TRY(db.lock());
  // Runners are grouped together, with the newest plan of each first. The column numbers read
  // below follow the order of this list, so the two must change together.
  auto statement = connection->prepare(
      "SELECT id, runner, label, monthly_price, currency,\n"
      "                    started_at, ended_at, created_at\n"
      "             FROM plans ORDER BY runner, started_at DESC");
  if (!statement) return std::unexpected(fmt::format("prepare plans: {}", statement.error()));
  std::vector<SubscriptionPlan> plans;
  while (true) {
    // A step has three outcomes: an error, true for a row to read, and false at the end.
    auto more = statement->step();
    if (!more) return std::unexpected(fmt::format("query plans: {}", more.error()));
    if (!*more) break;
    plans.push_back({statement->column_text(0), statement->column_text(1), statement->column_text(2),
                     statement->column_double(3), statement->column_text(4), statement->column_text(5),
                     store::column_optional_text(*statement, 6), statement->column_text(7)});
  }
  return plans;
}

std::expected<bool, std::string> remove_plan(const store::SharedDb& db, const std::string& id) {
  auto connection = QUARRO_TRY(db.lock());
  auto statement = connection->prepare("DELETE FROM plans WHERE id=?1");
  if (!statement) return std::unexpected(fmt::format("delete plan: {}", statement.error()));
  statement->bind(1, std::string_view(id));
  if (auto done = statement->step(); !done) return std::unexpected(fmt::format("delete plan: {}", done.error()));
  // An id that matches nothing gives false, not an error. The count belongs to the connection's
  // latest write, so it must be read while the lock is still held.
  return sqlite3_changes(connection->get()) > 0;
}

std::expected<std::vector<PlanValue>, std::string> plan_value(const store::SharedDb& db, const std::string& from_text, const std::string& to_text) {
  auto connection = QUARRO_TRY(db.lock());
  const std::string from = normalised_bound(from_text);
  const std::string to = normalised_bound(to_text);
  // SUM skips NULL costs, and the outer COALESCE turns a group with nothing to add into 0.
  // API-equivalent turns costing 2, NULL and 3 give a drawn total of 5 and one unpriced turn.
  // Turns on another cost basis add 0 to both, yet still give their runner a row.
  auto window = connection->prepare(
      "SELECT m.runner,\n"
      "                    COALESCE(SUM(CASE WHEN m.cost_basis = 'api_equivalent'\n"
      "                                      THEN m.cost_total ELSE 0 END), 0),\n"
      "                    COALESCE(SUM(CASE WHEN m.cost_basis = 'api_equivalent'\n"
      "                                       AND m.cost_total IS NULL\n"
      "                                      THEN 1 ELSE 0 END), 0)\n"
      "             FROM messages m\n"
      "             WHERE m.runner IS NOT NULL\n"
      "               AND m.created_at >= ?1 AND m.created_at < ?2\n"
      "             GROUP BY m.runner");
  if (!window) return std::unexpected(fmt::format("prepare plan value: {}", window.error()));
  window->bind(1, std::string_view(from));
  window->bind(2, std::string_view(to));
  std::vector<PlanValue> rows;
  while (true) {
    auto more = window->step();
    if (!more) return std::unexpected(fmt::format("query plan value: {}", more.error()));
    if (!*more) break;
    rows.push_back({window->column_text(0), std::nullopt, std::nullopt, window->column_double(1), window->column_int64(2)});
  }
  for (auto& row : rows) {
    // Selects plans that overlap the window: started before its end and ended after its start. An
    // open plan is treated as running up to the window's end.
    auto prices = connection->prepare(
        "SELECT monthly_price, currency, started_at, COALESCE(ended_at, ?3)\n"
        "             FROM plans\n"
        "             WHERE runner = ?1\n"
        "               AND started_at < ?3\n"
        "               AND COALESCE(ended_at, ?3) > ?2");
    if (!prices) return std::unexpected(fmt::format("prepare price: {}", prices.error()));
    prices->bind(1, std::string_view(row.runner));
    prices->bind(2, std::string_view(from));
    prices->bind(3, std::string_view(to));
    auto window_start = parse_rfc3339(from_text);
    auto window_end = parse_rfc3339(to_text);
    if (!window_start || !window_end) return std::unexpected(std::string("plan window must be RFC3339"));
    bool mixed = false;
    while (!mixed) {
      auto more = prices->step();
      if (!more) return std::unexpected(fmt::format("query price: {}", more.error()));
      if (!*more) break;
      auto start = parse_rfc3339(prices->column_text(2));
      auto end = parse_rfc3339(prices->column_text(3));
      // A plan whose stored times do not parse is passed over and adds nothing to the price.
      if (!start || !end) continue;
      auto overlap_start = std::max(*start, *window_start);
      auto overlap_end = std::min(*end, *window_end);
      double days =
          static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(overlap_end - overlap_start).count()) /
          86'400.0;
      // The overlap is cut to whole seconds, so a plan that was replaced at once counts as zero
      // days. Skipping it here, before the currency check, keeps it from making the row mixed.
      if (!(days > 0)) continue;
      std::string currency = prices->column_text(1);
      // Amounts in different currencies cannot be added, so the row loses both price and currency
      // and the remaining plans are not read. Its drawn total stays.
      if (row.currency && *row.currency != currency) {
        row.paid.reset();
        row.currency.reset();
        mixed = true;
        break;
      }
      row.currency = currency;
      // A price of 20 with 15 days inside the window adds 20 × 15 / 30.4375, about 9.86. Since
      // paid is set only here, a free plan gives 0 while a runner without a plan keeps an empty
      // value.
      row.paid = row.paid.value_or(0) + prices->column_double(0) * (days / kDaysPerMonth);
    }
  }
  return rows;
}

}  // namespace quarro::gateway
