#include "changes/change_set.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/file_io.h"
#include "base/process.h"
#include "base/text.h"
#include "changes/git_command.h"

namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

// The file's text when it is a regular file (not followed through a link) of at most
// kMaxTextBytes that is valid UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  auto bytes = read_regular_file(path, Links::RefuseFinal, kMaxTextBytes);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

struct WorkEntry {
  fs::path path;
  TreeChangeKind kind;
  std::optional<std::string> old_blob;   // at the baseline
  std::optional<std::string> last_blob;  // at the last sweep
  bool executable = false;               // at the baseline, as git recorded it
};

// For a record whose earlier bytes were too many to hold: the snapshot blob among `candidates` that
// holds exactly those bytes, as their ids say.
void attach_before_blob(ChangeLedger& ledger, const VersionedFolder& folder, const fs::path& path,
                        std::initializer_list<const std::optional<std::string>*> candidates) {
  auto changes = ledger.changes.write();
  if (!changes) return;
  auto found = (*changes)->find(path);
  if (found == (*changes)->end()) return;
  FileChange& record = found->second;
  if (!record.before_unheld || record.before_blob || record.undone) return;
  for (const auto* candidate : candidates)
    if (*candidate && std::ranges::find(record.before_ids, **candidate) != record.before_ids.end()) {
      record.before_blob = SnapshotBlob{folder.root, folder.shadow, **candidate};
      return;
    }
}

// A deleted file's record learns that git kept the file as executable, so that undo puts it back so.
void mark_executable_before(ChangeLedger& ledger, const fs::path& path) {
  auto changes = ledger.changes.write();
  if (!changes) return;
  if (auto found = (*changes)->find(path); found != (*changes)->end() && found->second.deleted && !found->second.undone)
    found->second.before_executable = true;
}

}  // namespace

namespace {

std::optional<ChildProcess> start_blob_reader(const VersionedFolder& folder) {
  // Buffered: every request is written at once, and an answer flushed per object costs a
  // wake-up of each side per write.
  return start_git(git_call(folder.root, folder.shadow, {"cat-file", "--batch", "--buffer"}));
}

// Blob id → its text, from a `cat-file --batch` already started; nullopt for a blob that is missing,
// too large or not UTF-8. Ids git never answered are absent from the map.
std::map<std::string, std::optional<std::string>> read_blob_texts(std::optional<ChildProcess> child,
                                                                  const std::vector<std::string>& blob_ids) {
  std::map<std::string, std::optional<std::string>> texts;
  if (blob_ids.empty() || !child) return texts;

  std::string requests;
  for (const auto& id : blob_ids) requests += id + "\n";
  // Written from another thread: git answers while it reads, and both pipes can fill up.
  std::jthread writer([&] {
    (void)child->write_stdin(requests);
    child->close_stdin();
  });

  PipeReader reader(child->stdout_fd(), std::chrono::steady_clock::now() + kGitTimeLimit);
  while (true) {
    const std::string header = reader.read_line();
    if (header.empty() || !is_valid_utf8(header)) break;
    std::vector<std::string_view> fields;
    for (std::string_view rest = trim_unicode(header); !rest.empty();) {
      const auto space = rest.find_first_of(" \t");
      fields.push_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest = trim_unicode(rest.substr(space));
    }
    if (fields.size() < 3) continue;
    std::uint64_t size = 0;
    const auto digits = fields[2];
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      break;
    for (char c : digits) size = size * 10 + static_cast<std::uint64_t>(c - '0');
    const bool keep = fields[1] == "blob" && size <= kMaxTextBytes;
    std::string content;
    if (!reader.read_exact(size, keep ? &content : nullptr)) break;
    if (!reader.read_exact(1, nullptr)) break;
    std::optional<std::string> text;
    if (keep && is_valid_utf8(content)) text = std::move(content);
    texts[std::string(fields[0])] = std::move(text);
  }
  child->kill();  // a no-op once git has ended; ends one that stalled past the deadline
  child->wait();
  return texts;
}

}  // namespace

ChangeSetOutcome compute_change_set(const VersionedFolder& folder, const std::string& base_tree,
                                    const std::string& previous_tree, ChangeLedger& ledger, const fs::path& workspace,
                                    const PathChecks& checks, SessionIndexes* kept, SessionMark session) {
  ChangeSetOutcome outcome;
  // With a session's kept index both comparisons come from entries, with no tree diff: the last
  // sweep's, kept with its tree, and the baseline's, listed once per session beside the first
  // snapshot. Where git writes the tree, it is waited for only before anything is recorded.
  std::shared_ptr<const TreeEntries> previous_entries, base_entries;
  std::optional<TreeEntries> listed;
  std::optional<std::jthread> listing;
  if (kept) {
    base_entries = kept->baseline_entries(folder, base_tree);
    if (auto last = kept->find(folder); last && last->tree == previous_tree) previous_entries = last->entries;
  }
  const bool by_entries = kept && (previous_entries || previous_tree == base_tree);
  if (by_entries && !base_entries)
    listing.emplace([&] {
      try {
        listed = tree_entries(folder, base_tree);
      } catch (...) {
        listed.reset();
      }
    });
  std::optional<ChildProcess> blob_reader;
  std::optional<TreeDiffer> differ;
  // Without the last sweep's entries the comparison is a tree diff: made here from the entries and
  // the trees' loose objects where a session's sweep writes the tree itself, else by git, whose
  // start goes beside the reader's once a change is found.
  const std::size_t oid_bytes = base_tree.size() / 2;
  const fs::path objects = common_git_dir(folder.git_dir) / "objects";
  const auto loose = [&](const std::string& tree) {
    return tree.size() > 2 && ::access(loose_object_path(objects, tree).c_str(), F_OK) == 0;
  };
  const bool diff_here = !by_entries && kept && oid_bytes > 0 && loose(previous_tree) &&
                         (previous_tree == base_tree || base_entries || loose(base_tree));
  auto pending = start_snapshot(folder, checks, kept, oid_bytes, [&] {
    if (!blob_reader) blob_reader = start_blob_reader(folder);
    if (!by_entries && !diff_here && !differ) differ.emplace(folder);
  });
  if (listing) {
    listing.reset();  // joins
    if (listed) {
      base_entries = std::make_shared<const TreeEntries>(std::move(*listed));
      kept->keep_baseline_entries(folder, base_tree, base_entries);
    }
  }
  if (!pending) return outcome;
  // A tree already in hand that is the last sweep's needs neither the blob reader nor a diff.
  if (pending->tree_known()) {
    outcome.tree = pending->finish();
    if (!outcome.tree || *outcome.tree == previous_tree) return outcome;
  }
  if (!previous_entries && previous_tree == base_tree) previous_entries = base_entries;

  // The blob reader's git starts as soon as the snapshot finds a change (else here), and git's tree
  // diff's only when the trees cannot be compared here: each start costs about as much as its work
  // here, and a sweep that finds nothing starts neither.
  const bool diffed = previous_entries && base_entries && pending->entries();
  if (!blob_reader) blob_reader = start_blob_reader(folder);

  // When the last sweep's tree is the baseline, the two comparisons are one.
  std::vector<TreeChange> since_last, since_base_list;
  // Each tree compared with the entries written: by its own entries when they are in hand, else by
  // those of the folders where it differs, read from its loose objects.
  const auto compare_here = [&](const std::string& tree, const std::shared_ptr<const TreeEntries>& known)
      -> std::optional<std::vector<TreeChange>> {
    if (known) return diff_entries(folder, *known, *pending->entries());
    auto parts = differing_parts(objects, tree, *pending->entries(), *pending->folders(), oid_bytes);
    if (!parts) return std::nullopt;
    return diff_entries(folder, parts->old_part, parts->new_part);
  };
  bool compared = diffed;
  if (diffed) {
    since_last = diff_entries(folder, *previous_entries, *pending->entries());
    if (previous_tree != base_tree) since_base_list = diff_entries(folder, *base_entries, *pending->entries());
  } else if (diff_here && outcome.tree && pending->entries() && pending->folders()) {
    auto last = compare_here(previous_tree, previous_entries);
    auto base = last && previous_tree != base_tree ? compare_here(base_tree, base_entries) : std::nullopt;
    compared = last && (base || previous_tree == base_tree);
    if (compared) {
      since_last = std::move(*last);
      if (base) since_base_list = std::move(*base);
    }
  }
  if (!compared) {
    if (!differ) differ.emplace(folder);
    if (!outcome.tree) outcome.tree = pending->finish();
    if (!outcome.tree || *outcome.tree == previous_tree) return outcome;
    // Both diffs from one git process.
    const std::pair<std::string, std::string> pairs[] = {{previous_tree, *outcome.tree}, {base_tree, *outcome.tree}};
    auto diffs = differ->diff(std::span(pairs, previous_tree == base_tree ? 1 : 2));
    since_last = std::move(diffs.front());
    if (diffs.size() > 1) since_base_list = std::move(diffs.back());
  }
  std::unordered_map<std::string, TreeChange> since_base;
  for (auto& change : previous_tree == base_tree ? since_last : since_base_list)
    since_base.insert_or_assign(change.path, change);

  std::vector<WorkEntry> work;
  std::vector<fs::path> back_to_base;
  for (const auto& change : since_last) {
    if (!checks.confine) continue;
    auto resolved = checks.confine(folder.policy_root, fs::path(change.path));
    if (!resolved) continue;
    if (auto base = since_base.find(change.path); base != since_base.end()) {
      if (work.size() >= kMaxPathsPerPass)
        ++outcome.over_cap;
      else
        work.push_back({*resolved, base->second.kind, base->second.old_blob, change.old_blob,
                        (base->second.old_mode & 0111) != 0});
      continue;
    }
    back_to_base.push_back(std::move(*resolved));
  }

  std::vector<std::string> blob_ids;
  for (const auto& entry : work)
    if (entry.kind != TreeChangeKind::Added && entry.old_blob) blob_ids.push_back(*entry.old_blob);
  std::sort(blob_ids.begin(), blob_ids.end());
  blob_ids.erase(std::unique(blob_ids.begin(), blob_ids.end()), blob_ids.end());
  const auto blobs = read_blob_texts(std::move(blob_reader), blob_ids);
  const auto old_text = [&](const WorkEntry& entry) -> std::optional<std::string> {
    if (!entry.old_blob) return std::nullopt;
    auto found = blobs.find(*entry.old_blob);
    return found == blobs.end() ? std::nullopt : found->second;
  };

  struct Record {
    fs::path path;
    std::optional<std::string> before;
    std::string after;
    bool deleted = false;
    bool executable = false;
  };
  std::vector<Record> records;
  std::vector<const WorkEntry*> unread;
  for (auto& entry : work) {
    std::optional<std::string> before;
    if (entry.kind != TreeChangeKind::Added) {
      before = old_text(entry);
      if (!before) {
        ++outcome.not_text;
        unread.push_back(&entry);
        continue;
      }
    }
    if (entry.kind == TreeChangeKind::Deleted) {
      records.push_back({entry.path, std::move(before), {}, true, entry.executable});
      continue;
    }
    auto after = read_text_file(entry.path);
    if (!after) {
      ++outcome.not_text;
      continue;
    }
    records.push_back({entry.path, std::move(before), std::move(*after), false, false});
  }

  // Nothing is recorded from a snapshot whose tree could not be written.
  if (diffed && !outcome.tree) {
    outcome.tree = pending->finish();
    if (!outcome.tree) return ChangeSetOutcome{};
  }
  RecordContext context{folder.root, {}, session};
  if (auto project = relative_below(folder.root, workspace)) context.project = project->string();
  // Back to its content at the baseline, which is where this turn began: a record the agent's run
  // started this turn goes; one from an earlier turn goes back to what that turn left. One the person
  // undid or changed stays as it is, and so does another session's.
  for (const auto& path : back_to_base) {
    bool continued = false;
    if (auto changes = ledger.changes.read()) {
      auto record = (*changes)->find(path);
      continued = record != (*changes)->end() && !record->second.undone && !record->second.superseded &&
                  record->second.session == session;
    }
    if (!continued) continue;
    std::error_code error;
    const bool gone = !fs::exists(fs::symlink_status(path, error));
    auto now = gone ? std::optional<std::string>(std::string()) : read_text_file(path);
    if (now) {
      sweep_change_record(ledger, context, path, std::nullopt, std::move(*now), gone);
    } else if (auto changes = ledger.changes.write()) {
      if (auto record = (*changes)->find(path); record != (*changes)->end() && !record->second.undone)
        (*changes)->erase(record);
    }
  }
  for (const auto* entry : unread) attach_before_blob(ledger, folder, entry->path, {&entry->last_blob, &entry->old_blob});
  for (auto& record : records) {
    sweep_change_record(ledger, context, record.path, std::move(record.before), std::move(record.after), record.deleted);
    if (record.executable) mark_executable_before(ledger, record.path);
    ++outcome.recorded;
  }
  return outcome;
}

std::optional<std::string> absorb_changes(const VersionedFolder& folder, const PathChecks& checks,
                                          SessionIndexes* kept, std::size_t oid_bytes) {
  auto pending = start_snapshot(folder, checks, kept, oid_bytes);
  if (!pending) return std::nullopt;
  const auto entries = pending->entries();
  auto tree = pending->finish();
  // The next sweep compares with this tree's entries, and needs no listing of them.
  if (tree && kept && entries) kept->keep_baseline_entries(folder, *tree, entries);
  return tree;
}

void attach_stored_blobs(ChangeLedger& ledger, const VersionedFolder& folder) {
  std::vector<std::pair<fs::path, std::vector<std::string>>> wanting;
  if (auto changes = ledger.changes.read()) {
    for (const auto& [path, record] : **changes)
      if (record.before_unheld && !record.before_blob && !record.undone && !record.before_ids.empty() &&
          relative_below(path, folder.root))
        wanting.emplace_back(path, record.before_ids);
  }
  if (wanting.empty()) return;
  GitCall check = git_call(folder.root, folder.shadow, {"cat-file", "--batch-check"});
  for (const auto& [path, ids] : wanting)
    for (const auto& id : ids) check.input += id + "\n";
  const auto answer = run_git(check);
  if (!answer) return;
  // "<id> blob <size>" for each id the repository holds, "<id> missing" for the rest.
  std::set<std::string> stored;
  for (std::string_view rest = *answer; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (const auto space = line.find(' '); space != std::string_view::npos && line.substr(space + 1).starts_with("blob "))
      stored.emplace(line.substr(0, space));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  for (const auto& [path, ids] : wanting)
    for (const auto& id : ids)
      if (stored.contains(id)) {
        const std::optional<std::string> candidate = id;
        attach_before_blob(ledger, folder, path, {&candidate});
        break;
      }
}

const Baseline* find_baseline(const std::vector<Baseline>& baselines, const fs::path& root) {
  for (const auto& baseline : baselines)
    if (baseline.root.compare(root) == 0) return &baseline;
  return nullptr;
}

std::optional<RootChanges> changes_since_baseline(const std::vector<Baseline>& baselines,
                                                  const std::vector<Baseline>& previous, ChangeLedger& ledger,
                                                  const fs::path& workspace, const VersionedFolder& folder,
                                                  const PathChecks& checks, SessionIndexes* kept,
                                                  SessionMark session) {
  const Baseline* base = find_baseline(baselines, folder.root);
  if (!base) return std::nullopt;
  const Baseline* last = find_baseline(previous, folder.root);
  // The entries taken with the baseline spare the session's first sweep a listing of its tree.
  if (kept && base->entries && !kept->baseline_entries(folder, base->tree))
    kept->keep_baseline_entries(folder, base->tree, base->entries);
  return RootChanges{folder.root,
                     compute_change_set(folder, base->tree, last ? last->tree : base->tree, ledger, workspace,
                                        checks, kept, session)};
}

}  // namespace quarro::changes
