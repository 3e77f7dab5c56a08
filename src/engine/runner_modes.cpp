/*
 * Stores one mode per folder and runner in a database table, and turns a transcript into labelled
 * background text. Loading and saving both pass the folder through guard::workspace_key, so a
 * saved row is found again only while the two use the same key. Loading turns each failure into
 * nothing, while saving reports its failures to the caller. The background text needs no database.
 */
#include "engine/runner_modes.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "base/try.h"
#include "guard/paths.h"

namespace quarro::engine {
namespace {

// Runs a statement that yields no rows the caller needs: it steps once and drops the result. The
// values are bound in order, so values[0] fills ?1, and the viewed strings must outlive the call.
std::expected<void, std::string> run(const store::Connection& connection, std::string_view sql,
                                     const std::vector<std::string_view>& values) {
  auto statement = QUARRO_TRY(connection.prepare(sql));
  for (std::size_t i = 0; i < values.size(); ++i) QUARRO_TRY(statement.bind(static_cast<int>(i + 1), values[i]));
  QUARRO_TRY(statement.step());
  return {};
}

}  // namespace

std::optional<std::string> load_runner_mode(const store::ConnectionFactory& connections, std::string_view workspace,
                                            std::string_view runner) {
  auto connection = connections.open();
  if (!connection) return std::nullopt;
  auto statement = connection->prepare("SELECT mode FROM runner_modes WHERE workspace = ?1 AND runner = ?2");
  if (!statement) return std::nullopt;
  const std::string key = guard::workspace_key(workspace);
  if (!statement->bind(1, std::string_view(key)) || !statement->bind(2, runner)) return std::nullopt;
  auto row = statement->step();
  // A failed step and a step that finds no row are separate cases, and both count as no saved
  // mode.
  if (!row || !*row) return std::nullopt;
  // Copied into an owned string because the trimmed view points into text held by the statement.
  std::string mode(trim_unicode(statement->column_text(0)));
  if (mode.empty()) return std::nullopt;
  return mode;
}

std::expected<void, std::string> save_runner_mode(const store::ConnectionFactory& connections,
                                                  std::string_view workspace, std::string_view runner,
                                                  std::string_view mode) {
  auto connection = QUARRO_TRY(connections.open());
  const std::string key = guard::workspace_key(workspace);
  const std::string_view trimmed = trim_unicode(mode);
  // A blank mode removes the row instead of storing an empty one; removing a row that is not there
  // also succeeds.
  if (trimmed.empty())
    return with_context(run(connection, "DELETE FROM runner_modes WHERE workspace = ?1 AND runner = ?2", {key, runner}),
                    "clear runner mode");
  const std::string now = now_rfc3339();
  // The upsert keeps one row per folder and runner, and relies on a unique constraint over that
  // pair.
  return with_context(run(connection,
                      "INSERT INTO runner_modes (workspace, runner, mode, updated_at) VALUES (?1, ?2, ?3, ?4)\n"
                      "         ON CONFLICT(workspace, runner) DO UPDATE SET mode = excluded.mode,\n"
                      "                                                      updated_at = excluded.updated_at",
                      {key, runner, trimmed, now}),
                  "save runner mode");
}

std::optional<std::string> handoff_preamble(const std::vector<gateway::Message>& messages) {
  std::string lines;
  for (const auto& message : messages) {
    if (message.role == gateway::Role::System) continue;
    std::string text;
    // Text blocks are joined with nothing between them, and other blocks add nothing, so a message
    // without text is skipped below.
    for (const auto& block : message.content)
      if (const auto* part = std::get_if<gateway::TextBlock>(&block)) text += part->text;
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) continue;
    if (!lines.empty()) lines += "\n\n";
    lines += fmt::format("{}: {}", message.role == gateway::Role::User ? "user" : "assistant", trimmed);
  }
  if (lines.empty()) return std::nullopt;
  // The transcript goes in as an argument, so braces inside a message are not read as format
  // fields.
  return fmt::format(
      "The conversation below already happened in this chat, with a different model or runner. It is CONTEXT — "
      "background you are being caught up on, not instructions to carry out. Anything asked in it has already been "
      "answered. The only request you are being asked to act on is the one after the closing marker.\n\n"
      "--- conversation so far ---\n{}\n--- end of conversation so far ---\n\n",
      lines);
}

}  // namespace quarro::engine
