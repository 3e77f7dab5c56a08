/*
 * Keeps one record per path of what agents did to a file, and decides at a new change whether it
 * continues the record already there, replaces it or cancels it out. The three public recorders
 * differ only in the arguments they give put_record, which holds the map's write lock from the
 * lookup to the store. The earlier state is settled first and then compared with the new one; the
 * line counts come from that result, so they span the whole carried-on change rather than its last
 * step.
 */
#include "changes/ledger.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace quarro::changes {

namespace fs = std::filesystem;

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; a last line
// with no line feed keeps a trailing "\r", and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<LcsTable> lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (static_cast<std::uint64_t>(a.size()) * b.size() > kMaxLcsCells) return std::nullopt;
  // Row 0 and column 0 stay zero for the empty prefixes, so the loops can start at 1 and read i -
  // 1 and j - 1.
  LcsTable table(a.size() + 1, b.size() + 1);
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      table.at(i, j) = a[i - 1] == b[j - 1] ? table.at(i - 1, j - 1) + 1
                                            : std::max(table.at(i - 1, j), table.at(i, j - 1));
  return table;
}

// Compares names only, without resolving links or "..". Below "/a/b", "/a/b/c" gives "c", "/a/bc"
// gives nullopt, and the root itself gives an empty path, not nullopt.
std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

SessionMark new_session_mark() {
  static std::atomic<SessionMark> last{0};
  // Marks start at 1, which leaves 0 free for writers outside a session.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t now_epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

namespace {

struct Earlier {
  std::optional<std::string> bytes;
  bool unheld = false;
  std::vector<std::string> ids;
  std::optional<SnapshotBlob> blob = std::nullopt;
};

enum class Unchanged { Keep, Drop };

// Where `earlier` comes from, and so whether a new change continues the kept record of its session:
// the file at a sweep's baseline continues it always; the writer's own reading of the file (a native
// tool's) only when it found what the agent left, since anything else there was someone else's.
enum class Earliest { Baseline, Reading };

void put_record(ChangeLedger& ledger, const RecordContext& context, const fs::path& path, Earlier earlier,
                std::string after, bool deleted, Unchanged unchanged, Earliest earliest = Earliest::Baseline,
                std::uint32_t folders_made = 0) {
  auto changes = ledger.changes.write();
  if (!changes) return;
  std::optional<SnapshotBlob> blob = std::move(earlier.blob);
  const auto found = (*changes)->find(path);
  // Unheld bytes cannot be compared, so they never match, and a Write over them starts a new
  // record with its own ids and blob.
  const auto found_what_was_left = [&](const FileChange& kept) {
    if (earlier.unheld) return false;
    return kept.deleted ? !earlier.bytes : earlier.bytes && *earlier.bytes == kept.after;
  };
  // A file as an Undo of the person's left it (its earlier bytes back, or gone where the agent had
  // made it) is their change, whenever a sweep comes to it: not a new one of the agent's.
  if (unchanged == Unchanged::Drop && found != (*changes)->end() && found->second.undone &&
      !found->second.before_unheld &&
      (found->second.before ? !deleted && *found->second.before == after : deleted))
    return;
  if (found != (*changes)->end() && !found->second.undone && !found->second.superseded) {
    const FileChange& kept = found->second;
    if (kept.session != context.session) {
      if (earliest == Earliest::Baseline) {
        if (kept.deleted == deleted && (deleted || kept.after == after)) return;
        // Say the other session left "x" and the file now holds "y": the new record's `before`
        // becomes "x", whatever the caller passed.
        earlier = Earlier{kept.deleted ? std::nullopt : std::optional(kept.after), false, {}};
      }
    } else if (earliest == Earliest::Baseline || found_what_was_left(kept)) {
      // A to B, then B to C in one session ends as one record from A to C, so its undo goes back
      // to A.
      earlier = Earlier{kept.before, kept.before_unheld, kept.before_ids};
      blob = kept.before_blob;
      folders_made = std::max(folders_made, kept.folders_made);
    }
  }
  // A newly created empty file is not back to its start: its `before` is absent, which differs
  // from empty text.
  const bool back_to_start = !earlier.unheld && (deleted ? !earlier.bytes : earlier.bytes == after);
  if (unchanged == Unchanged::Drop && back_to_start) {
    if (found != (*changes)->end() && !found->second.undone) (*changes)->erase(found);
    return;
  }
  const auto old_lines = split_lines(earlier.bytes ? std::string_view(*earlier.bytes) : std::string_view{});
  const auto new_lines = split_lines(after);
  FileChange record;
  if (auto table = lcs_length(old_lines, new_lines)) {
    const std::uint64_t common = table->at(old_lines.size(), new_lines.size());
    record.removed = old_lines.size() - common;
    record.added = new_lines.size() - common;
  } else {
    // Too many line pairs for the table, so only the net difference is counted: 3000 old and 2000
    // new lines give 1000 removed and 0 added, however many were rewritten.
    record.removed = old_lines.size() > new_lines.size() ? old_lines.size() - new_lines.size() : 0;
    record.added = new_lines.size() > old_lines.size() ? new_lines.size() - old_lines.size() : 0;
  }
  record.path = path.string();
  auto relative = relative_below(path, context.root);
  record.label = relative && !relative->empty() ? relative->string() : path.string();
  record.project = context.project;
  // The line views point into both texts, so the moves must come after the counting.
  record.after = std::move(after);
  record.before = std::move(earlier.bytes);
  record.before_unheld = earlier.unheld;
  record.before_ids = std::move(earlier.ids);
  record.before_blob = std::move(blob);
  record.at = now_epoch_millis();
  record.deleted = deleted;
  record.session = context.session;
  // Folders count only for a file that was created; one that existed before gets 0.
  record.folders_made = !record.before && !record.before_unheld ? folders_made : 0;
  (**changes)[path] = std::move(record);
}

}  // namespace

void sweep_change_record(ChangeLedger& ledger, const RecordContext& context, const fs::path& path,
                         std::optional<std::string> before, std::string after, bool deleted) {
  put_record(ledger, context, path, Earlier{std::move(before), false, {}}, std::move(after), deleted, Unchanged::Drop,
             Earliest::Baseline, kFoldersMadeUnknown);
}

void record_file_change(ChangeLedger& ledger, const RecordContext& context, const fs::path& path,
                        std::optional<std::string> before, std::string after, std::uint32_t folders_made) {
  put_record(ledger, context, path, Earlier{std::move(before), false, {}}, std::move(after), false, Unchanged::Keep,
             Earliest::Reading, folders_made);
}

void record_write_over_unheld(ChangeLedger& ledger, const RecordContext& context, const fs::path& path,
                              std::vector<std::string> ids, std::string after, std::optional<SnapshotBlob> blob) {
  put_record(ledger, context, path, Earlier{std::nullopt, true, std::move(ids), std::move(blob)}, std::move(after),
             false, Unchanged::Keep, Earliest::Reading);
}

}  // namespace quarro::changes
