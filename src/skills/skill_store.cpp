/*
 * Keeps the person's choices about skills in SQLite: which names are switched on and which file
 * digests are approved. Both loaders read through read_pairs and answer a database failure with a
 * line on stderr and an empty map, which means every skill on for preferences but none approved
 * for approvals. The writers go through run and return the failure to the caller. Loading
 * approvals may first write a one-time baseline for the person's own folders.
 */
#include "skills/skill_store.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/time.h"
#include "base/try.h"

namespace quarro::skills {
namespace {

// Every row of a two-column query, or the failed step with SQLite's text.
template <class Value, class Read>
std::expected<std::map<std::string, Value, std::less<>>, std::string> read_pairs(
    const store::ConnectionFactory& connections, std::string_view sql, std::string_view what, Read read) {
  auto connection = QUARRO_TRY(connections.open());
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(fmt::format("prepare {}: {}", what, statement.error()));
  std::map<std::string, Value, std::less<>> rows;
  while (true) {
    // A step has three outcomes: an error, false when the rows are used up, and true for a row to
    // read.
    auto row = statement->step();
    if (!row) return std::unexpected(fmt::format("query {}: {}", what, row.error()));
    if (!*row) break;
    // The first column becomes the map key. One that is not text fails the whole read instead of
    // leaving out a row unnoticed.
    if (statement->column_type(0) != SQLITE_TEXT)
      return std::unexpected(fmt::format("read {}: the first column is not text", what));
    rows.emplace(statement->column_text(0), read(*statement));
  }
  return rows;
}

// Approves, as they are now, the skills in the person's own folders, once. Any failure leaves the
// baseline due so that the next load takes it again; nothing of it is reported.
void take_baseline(const store::ConnectionFactory& connections, const SkillRoots& roots) {
  auto connection = connections.open();
  if (!connection) return;
  auto count = connection->prepare("SELECT COUNT(*) FROM skill_approval_baseline");
  if (!count) return;
  auto row = count->step();
  // Stops if the count cannot be read or a baseline is already recorded, so skills added later are
  // not approved by this route.
  if (!row || !*row || count->column_int64(0) >= 1) return;

  // Scanning with no approvals leaves each skill unread, so add_skill merges none and copies
  // sharing a name each get their own approval. Workspace skills are not part of the baseline.
  SkillDiscovery found;
  if (auto shared = roots.shared_root()) scan_skill_root(found, *shared, SkillSource::shared, std::nullopt, {});
  if (auto user = roots.user_root()) scan_skill_root(found, *user, SkillSource::user, std::nullopt, {});
  for (const auto& skill : found.skills)
    if (!save_skill_approval(*connection, skill.manifest_key, skill.digest, skill.name, skill.source)) return;

  // Written only after each approval is saved. Stopping earlier leaves no mark, and the next load
  // repeats the work without conflict because save_skill_approval updates existing rows.
  auto mark = connection->prepare("INSERT INTO skill_approval_baseline (id, done_at) VALUES (1, ?1)");
  if (!mark || !mark->bind(1, now_rfc3339())) return;
  (void)mark->step();  // a row written meanwhile by another caller is as good
}

std::expected<void, std::string> run(const store::Connection& connection, std::string_view sql,
                                     std::string_view failure, const auto&... values) {
  auto fail = [&](const std::string& error) { return std::unexpected(fmt::format("{}: {}", failure, error)); };
  auto statement = connection.prepare(sql);
  if (!statement) return fail(statement.error());
  // SQLite numbers parameters from 1, so the values must be passed in the order of ?1, ?2 and so
  // on. After a failed bind the remaining values are passed over and that first error is the one
  // reported.
  int index = 0;
  std::expected<void, std::string> bound;
  ((bound = bound ? statement->bind(++index, values) : bound), ...);
  if (!bound) return fail(bound.error());
  // One step is enough, since the statements run here return no rows.
  if (auto step = statement->step(); !step) return fail(step.error());
  return {};
}

}  // namespace

SkillPrefs load_skill_prefs(const store::ConnectionFactory& connections) {
  auto prefs = read_pairs<bool>(connections, "SELECT name, enabled FROM skill_prefs", "skill prefs",
                                [](const store::Statement& row) { return row.column_int64(1) != 0; });
  // Treating everything as on does not offer unapproved skills, because offered() also requires
  // the approval.
  if (prefs) return std::move(*prefs);
  std::fprintf(stderr, "could not read skill settings (%s) \u2014 treating all as on\n", prefs.error().c_str());
  return {};
}

SkillApprovals load_skill_approvals(const store::ConnectionFactory& connections, const SkillRoots& roots) {
  // Runs before the query so that the first load already returns the approvals it creates.
  take_baseline(connections, roots);
  auto approved = read_pairs<std::string>(connections, "SELECT path, digest FROM skill_approvals", "skill approvals",
                                          [](const store::Statement& row) { return row.column_text(1); });
  if (approved) return {std::move(*approved), true};
  std::fprintf(stderr, "could not read skill approvals (%s) \u2014 holding every skill quarro found on disk\n",
               approved.error().c_str());
  // An empty map makes scan_skill_root leave each skill unread, so a database failure withholds
  // skills and does not release them.
  return {};
}

std::expected<void, std::string> save_skill_approval(const store::Connection& connection, std::string_view path,
                                                     std::string_view digest, std::string_view name,
                                                     SkillSource source) {
  // The path must be the skill's manifest_key, since scans look approvals up by it. Approving a
  // changed file overwrites its row, so only the latest digest counts. The temporary time string
  // lives until the call returns, which keeps its view valid.
  return run(connection,
             "INSERT INTO skill_approvals (path, digest, name, source, approved_at)\n"
             "         VALUES (?1, ?2, ?3, ?4, ?5)\n"
             "         ON CONFLICT(path) DO UPDATE SET digest      = excluded.digest,\n"
             "                                         name        = excluded.name,\n"
             "                                         source      = excluded.source,\n"
             "                                         approved_at = excluded.approved_at",
             "save skill approval", path, digest, name, source_label(source), std::string_view(now_rfc3339()));
}

std::expected<void, std::string> save_skill_enabled(const store::ConnectionFactory& connections,
                                                    std::string_view name, bool enabled) {
  auto connection = QUARRO_TRY(connections.open());
  // The switch is stored as 1 or 0, and load_skill_prefs reads any nonzero value as on.
  return run(connection,
             "INSERT INTO skill_prefs (name, enabled, updated_at) VALUES (?1, ?2, ?3)\n"
             "         ON CONFLICT(name) DO UPDATE SET enabled = excluded.enabled,\n"
             "                                         updated_at = excluded.updated_at",
             "save skill setting", name, std::int64_t{enabled ? 1 : 0}, std::string_view(now_rfc3339()));
}

std::expected<void, std::string> revoke_skill_approval(const store::ConnectionFactory& connections,
                                                       std::string_view path) {
  auto connection = QUARRO_TRY(connections.open());
  // The next scan finds no entry and marks the skill unread. The baseline mark stays in place, so
  // a later load does not approve the file again. Deleting a path that has no row also succeeds.
  return run(connection, "DELETE FROM skill_approvals WHERE path = ?1", "withdraw skill approval", path);
}

}  // namespace quarro::skills
