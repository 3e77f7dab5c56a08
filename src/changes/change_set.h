// One sweep pass over one tracked folder: what changed since the baseline, into the ledger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "changes/ledger.h"
#include "changes/path_checks.h"
#include "changes/snapshots.h"

namespace quarro::changes {

inline constexpr std::size_t kMaxPathsPerPass = 500;

struct ChangeSetOutcome {
  std::uint64_t recorded = 0;
  std::uint64_t over_cap = 0;
  std::uint64_t not_text = 0;
  std::optional<std::string> tree;
};

struct RootChanges {
  std::filesystem::path root;
  ChangeSetOutcome outcome;
};

// `kept`: the session's private indexes, when the caller has them (see start_snapshot); `session`: the
// session whose turn made the changes, which they are recorded for.
ChangeSetOutcome compute_change_set(const VersionedFolder& folder, const std::string& base_tree,
                                    const std::string& previous_tree, ChangeLedger& ledger,
                                    const std::filesystem::path& workspace, const PathChecks& checks,
                                    SessionIndexes* kept = nullptr, SessionMark session = 0);

// A snapshot of the folder that records nothing: taken when the person's turn begins, its tree is
// the baseline of the agent's changes to come. nullopt when the tree could not be written.
std::optional<std::string> absorb_changes(const VersionedFolder& folder, const PathChecks& checks,
                                          SessionIndexes* kept, std::size_t oid_bytes);
// Records in the folder over earlier bytes too many to hold get the blob of those bytes where the
// folder's repository stores it (its id is theirs), as a sweep that found the change would give.
void attach_stored_blobs(ChangeLedger& ledger, const VersionedFolder& folder);

std::optional<RootChanges> changes_since_baseline(const std::vector<Baseline>& baselines,
                                                  const std::vector<Baseline>& previous, ChangeLedger& ledger,
                                                  const std::filesystem::path& workspace,
                                                  const VersionedFolder& folder, const PathChecks& checks,
                                                  SessionIndexes* kept = nullptr, SessionMark session = 0);

// The baseline whose root equals root component by component, or nullptr.
const Baseline* find_baseline(const std::vector<Baseline>& baselines, const std::filesystem::path& root);

}  // namespace quarro::changes
