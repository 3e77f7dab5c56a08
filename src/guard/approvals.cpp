/*
 * Turns a tool call into the key its approval is remembered under, and keeps approvals and
 * workspace trust levels in the database. A caller makes the key with approval_rule_key, stores it
 * through remember_approval and later asks remembered_approval with the same key, folder and the
 * risk at hand. Both sides derive the workspace column through workspace_key, which must stay so
 * or stored rows are no longer found. Reads that fail answer as if nothing were stored; writes
 * report their error.
 */
#include "guard/approvals.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/time.h"
#include "guard/paths.h"
#include "base/try.h"

namespace quarro::guard {
namespace {

// Compared with the first two words of a command, or its only word. So "pytest" matches alone,
// while "pytest -q" does not and is keyed by digest.
constexpr std::array<std::string_view, 24> kHeads{
    "tsc",        "jest",       "pytest",     "vitest",      "go vet",      "go test",
    "go build",   "git log",    "git diff",   "git show",    "git status",  "git branch",
    "npm test",   "yarn test",  "pnpm test",  "pnpm lint",   "pnpm build",  "pnpm check",
    "cargo fmt",  "cargo test", "cargo build", "cargo check", "cargo bench", "cargo clippy"};

std::string digest_of(const nlohmann::json& input) {
  // nlohmann::json keeps object members ordered by name, so one call always gives one text.
  return sha256_hex(to_json_text(input));
}

// The words are views into the text, which must outlive them. Quotes mean nothing here: git log "a
// b" gives four words.
std::vector<std::string_view> unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t n = 1;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // Keeps a sequence cut off at the end of the text from running past it.
    n = std::min(n, text.size() - i);
    // A character is white space when trimming it leaves nothing.
    bool space = trim_unicode(text.substr(i, n)).empty();
    if (space) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace

// Gives either a digest, which matches only the identical input, or for some Bash commands a head,
// which covers the command with other plain arguments too: "git status -s" gives "Bash:head:git
// status".
std::string approval_rule_key(std::string_view tool, const nlohmann::json& input) {
  if (tool != "Bash") return fmt::format("{}:sha256:{}", tool, digest_of(input));
  std::string command;
  if (input.is_object())
    if (auto it = input.find("command"); it != input.end() && it->is_string()) command = it->get<std::string>();
  // The digest covers the whole input, not just the command, so a change in another member also
  // gives a new key.
  auto by_digest = [&] { return fmt::format("Bash:sha256:{}", digest_of(input)); };
  if (command.find("$(") != std::string::npos) return by_digest();
  // These characters can join, redirect or substitute commands, so the first words no longer speak
  // for the whole line: "git status; make" goes by digest.
  if (command.find_first_of("\n\r&;<>`|") != std::string::npos) return by_digest();
  auto words = unicode_words(command);
  if (words.empty()) return by_digest();
  std::string head = words.size() == 1 ? std::string(words[0]) : fmt::format("{} {}", words[0], words[1]);
  if (std::find(kHeads.begin(), kHeads.end(), head) == kHeads.end()) return by_digest();
  // Starts after the two words of the head. An argument that looks like a path, even
  // "origin/main", ties the approval to this exact call.
  for (std::size_t i = 2; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.find('/') != std::string_view::npos || w.starts_with('.') || w.starts_with('~') ||
        classify_sensitive_path(w))
      return by_digest();
  }
  return fmt::format("Bash:head:{}", head);
}

bool remembered_approval(const store::SharedDb& db, const std::filesystem::path& folder, std::string_view rule_key,
                         Risk risk) {
  auto connection = db.lock();
  // A failure here or below counts as not remembered, never as approval.
  if (!connection) return false;
  auto statement = (*connection)->prepare("SELECT risk FROM approvals WHERE workspace = ?1 AND rule_key = ?2");
  if (!statement) return false;
  std::string key = workspace_key(lossy_utf8(folder.native()));
  if (!statement->bind(1, std::string_view(key)) || !statement->bind(2, rule_key)) return false;
  auto row = statement->step();
  if (!row || !*row) return false;
  auto stored = parse_risk(statement->column_text(0));
  // Needs Risk's enumerators in rising order: an approval covers its own risk and those below it,
  // so one stored as Read does not cover Destructive.
  return stored && static_cast<int>(*stored) >= static_cast<int>(risk);
}

std::expected<void, std::string> remember_approval(const store::SharedDb& db, const std::filesystem::path& folder,
                                                   std::string_view rule_key, Risk risk, std::string_view detail) {
  auto connection = QUARRO_TRY(db.lock());
  const std::string key = workspace_key(lossy_utf8(folder.native()));
  const std::string now = now_rfc3339();
  // The lambda gathers every statement error in one place, so that a single prefix below serves
  // them all. A failed lock returns earlier, without it.
  auto stored = [&]() -> std::expected<void, std::string> {
    // A row that clashes on a unique key is replaced whole, so the latest decision stands even
    // when its risk is lower than the one before.
    auto statement = QUARRO_TRY(connection->prepare(
        "INSERT OR REPLACE INTO approvals (workspace, rule_key, risk, detail, decided_at)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5)"));
    QUARRO_TRY(statement.bind(1, std::string_view(key)));
    QUARRO_TRY(statement.bind(2, rule_key));
    // This text must be one that parse_risk reads back, or the lookup treats the row as no
    // approval.
    QUARRO_TRY(statement.bind(3, risk_display(risk)));
    QUARRO_TRY(statement.bind(4, detail));
    QUARRO_TRY(statement.bind(5, std::string_view(now)));
    QUARRO_TRY(statement.step());
    return {};
  }();
  if (!stored) return std::unexpected(fmt::format("remember approval: {}", stored.error()));
  return {};
}

// Falls back to guarded at every step: no connection, a failed query, no row, or a stored text
// that names no level.
TrustLevel load_workspace_trust(const store::SharedDb& db, std::string_view folder) {
  auto connection = db.lock();
  if (!connection) return TrustLevel::guarded;
  auto statement = (*connection)->prepare("SELECT trust FROM workspace_trust WHERE workspace = ?1");
  if (!statement) return TrustLevel::guarded;
  std::string key = workspace_key(folder);
  if (!statement->bind(1, std::string_view(key))) return TrustLevel::guarded;
  auto row = statement->step();
  if (!row || !*row) return TrustLevel::guarded;
  return parse_trust_level(statement->column_text(0)).value_or(TrustLevel::guarded);
}

std::expected<void, std::string> save_workspace_trust(const store::SharedDb& db, std::string_view folder,
                                                      TrustLevel level) {
  auto connection = QUARRO_TRY(db.lock());
  // The upsert keeps one row per workspace; a second save changes its level and time in place.
  auto statement = connection->prepare(
      "INSERT INTO workspace_trust (workspace, trust, updated_at) VALUES (?1, ?2, ?3)\n"
      "         ON CONFLICT(workspace) DO UPDATE SET trust = excluded.trust,\n"
      "                                              updated_at = excluded.updated_at");
  if (!statement) return std::unexpected(fmt::format("save trust level: {}", statement.error()));
  std::string key = workspace_key(folder);
  std::string now = now_rfc3339();
  // Each bind runs only if the one before it succeeded, so the first error is the one reported.
  std::expected<void, std::string> bound = statement->bind(1, std::string_view(key));
  if (bound) bound = statement->bind(2, trust_level_text(level));
  if (bound) bound = statement->bind(3, std::string_view(now));
  if (!bound) return std::unexpected(fmt::format("save trust level: {}", bound.error()));
  if (auto done = statement->step(); !done) return std::unexpected(fmt::format("save trust level: {}", done.error()));
  return {};
}

}  // namespace quarro::guard
