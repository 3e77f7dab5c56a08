#include "changes/change_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/sha256.h"
#include "base/text.h"
#include "changes/git_command.h"
#include "changes/snapshots.h"
#include "changes/tree_objects.h"
#include "base/home_path.h"

namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  return error ? path : resolved;
}

// Writes the text, creating or truncating the file; the system's error text on failure.
std::expected<void, std::string> write_whole(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.flush();
  if (!out) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  return {};
}

// Puts the blob's bytes in the file's place: written beside it with its mode, checked against the
// blob's id, then renamed over it, so that a failure leaves the file as it was.
std::expected<void, std::string> restore_blob(const SnapshotBlob& blob, const fs::path& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(std::string("not a file"));
  auto child = start_git(git_call(blob.root, blob.shadow, {"cat-file", "blob", blob.id}));
  if (!child) return std::unexpected(std::string("git did not start"));
  child->close_stdin();
  const fs::path temporary = target.parent_path() / temporary_name(target.filename());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 07777);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  PipeReader reader(child->stdout_fd(), std::chrono::steady_clock::now() + kGitTimeLimit);
  bool written = true;
  std::string piece;
  constexpr std::size_t kPiece = 1 << 20;
  while (written) {
    piece.clear();
    const bool whole = reader.read_exact(kPiece, &piece);
    for (std::size_t at = 0; written && at < piece.size();) {
      const ssize_t put = ::write(fd, piece.data() + at, piece.size() - at);
      if (put < 0 && errno == EINTR) continue;
      written = put > 0;
      if (written) at += static_cast<std::size_t>(put);
    }
    if (!whole) break;
  }
  written = ::close(fd) == 0 && written;
  child->kill();  // a no-op once git has ended; ends one that stalled past the deadline
  child->wait();
  // The id says whether every byte arrived.
  const auto id = raw_blob_id(temporary.string(), blob.id.size() / 2);
  if (!written || !id || lower_hex(*id) != blob.id) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::string("the kept copy could not be read back whole"));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  }
  return {};
}

const char* kind_name(DiffKind kind) {
  switch (kind) {
    case DiffKind::Add: return "add";
    case DiffKind::Del: return "del";
    case DiffKind::Ctx: return "ctx";
    case DiffKind::Gap: return "gap";
  }
  return "gap";
}

}  // namespace

nlohmann::ordered_json change_row_json(const ChangeRow& row) {
  nlohmann::ordered_json out;
  out["path"] = row.path;
  out["label"] = row.label;
  out["project"] = row.project;
  out["added"] = row.added;
  out["removed"] = row.removed;
  out["undone"] = row.undone;
  out["created"] = row.created;
  out["deleted"] = row.deleted;
  out["at"] = row.at;
  out["stale"] = row.stale;
  return out;
}

bool is_change_stale(const std::string& path, const FileChange& change) {
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (change.deleted) return exists;
  if (!exists || static_cast<std::uint64_t>(info.st_size) != change.after.size()) return true;
  // No more than the recorded text is read, and only from a regular file: a FIFO put in the file's
  // place would hold a plain open for ever.
  auto text = read_regular_file(path, Links::Follow, change.after.size());
  return !text || !is_valid_utf8(*text) || *text != change.after;
}

void supersede_stale_records(ChangeLedger& ledger, const std::string& workspace) {
  const fs::path folder = canonical_or_given(workspace);
  std::vector<std::pair<fs::path, FileChange>> live;
  {
    auto changes = ledger.changes.read();
    if (!changes) return;
    for (const auto& [key, change] : **changes)
      if (!change.undone && !change.superseded) live.emplace_back(key, change);
  }
  std::vector<std::pair<fs::path, std::uint64_t>> stale;
  for (const auto& [key, change] : live)
    if (relative_below(canonical_or_given(change.path), folder) && is_change_stale(change.path, change))
      stale.emplace_back(key, change.at);
  if (stale.empty()) return;
  auto changes = ledger.changes.write();
  if (!changes) return;
  for (const auto& [key, at] : stale)
    // A record made meanwhile describes the file as it is now.
    if (auto found = (*changes)->find(key); found != (*changes)->end() && found->second.at == at)
      found->second.superseded = true;
}

std::vector<ChangeRow> scan_ledger(ChangeLedger& ledger, const std::string& workspace) {
  const fs::path folder = canonical_or_given(workspace);
  std::vector<FileChange> copies;
  {
    auto changes = ledger.changes.read();
    if (!changes) return {};
    for (const auto& [key, change] : **changes) copies.push_back(change);
  }
  std::vector<ChangeRow> rows;
  for (const auto& change : copies) {
    if (!relative_below(canonical_or_given(change.path), folder)) continue;
    rows.push_back(ChangeRow{
        .path = change.path,
        .label = change.label,
        .project = change.project,
        .added = change.added,
        .removed = change.removed,
        .undone = change.undone,
        .created = !change.before && !change.before_unheld && !change.deleted,
        .deleted = change.deleted,
        .at = change.at,
        .stale = !change.undone && is_change_stale(change.path, change),
    });
  }
  return rows;
}

nlohmann::ordered_json list_changes(ChangeLedger& ledger, const std::string& workspace,
                                    const std::filesystem::path& data_folder) {
  const std::string folder = expand_home(workspace);
  std::string source = "none";
  std::size_t projects = 0;
  try {
    if (auto tracked = snapshot_folders(folder, data_folder); tracked && !tracked->folders.empty()) {
      source = tracked->folders.front().shadow ? "quarro" : "git";
      projects = tracked->folders.size();
    }
  } catch (...) {
    // A failed lookup lists the rows anyway, as untracked.
  }
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : scan_ledger(ledger, folder)) rows.push_back(change_row_json(row));
  nlohmann::ordered_json note = nullptr;
  if (auto notes = ledger.notes.read()) {
    if (auto found = (*notes)->find(canonical_or_given(folder)); found != (*notes)->end()) note = found->second;
  }
  nlohmann::ordered_json answer;
  answer["rows"] = std::move(rows);
  answer["source"] = source;
  answer["projects"] = projects;
  answer["note"] = std::move(note);
  return answer;
}

std::vector<DiffRow> diff_rows(std::string_view old_text, std::string_view new_text) {
  const auto old_lines = split_lines(old_text);
  const auto new_lines = split_lines(new_text);
  const auto table = lcs_length(old_lines, new_lines);
  if (!table)
    return {DiffRow{std::max(old_lines.size(), new_lines.size()), DiffKind::Gap,
                    "This file is too large to diff line by line."}};

  std::vector<DiffRow> ops;
  std::size_t i = old_lines.size(), j = new_lines.size();
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && old_lines[i - 1] == new_lines[j - 1]) {
      ops.push_back({j, DiffKind::Ctx, std::string(new_lines[j - 1])});
      --i, --j;
    } else if (j == 0) {
      ops.push_back({i, DiffKind::Del, std::string(old_lines[i - 1])});
      --i;
    } else if (i == 0 || table->at(i, j - 1) >= table->at(i - 1, j)) {
      ops.push_back({j, DiffKind::Add, std::string(new_lines[j - 1])});
      --j;
    } else {
      ops.push_back({i, DiffKind::Del, std::string(old_lines[i - 1])});
      --i;
    }
  }
  std::reverse(ops.begin(), ops.end());

  // A line is shown when a change lies within kDiffContext lines of it.
  std::vector<bool> shown(ops.size(), false);
  std::size_t last_change = SIZE_MAX;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].kind != DiffKind::Ctx) last_change = k;
    if (last_change != SIZE_MAX && k - last_change <= kDiffContext) shown[k] = true;
  }
  last_change = SIZE_MAX;
  for (std::size_t k = ops.size(); k-- > 0;) {
    if (ops[k].kind != DiffKind::Ctx) last_change = k;
    if (last_change != SIZE_MAX && last_change - k <= kDiffContext) shown[k] = true;
  }

  std::vector<DiffRow> rows;
  std::uint64_t hidden = 0;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (!shown[k]) {
      ++hidden;
      continue;
    }
    if (hidden > 0) rows.push_back({std::exchange(hidden, 0), DiffKind::Gap, {}});
    rows.push_back(std::move(ops[k]));
  }
  if (hidden > 0) rows.push_back({hidden, DiffKind::Gap, {}});
  return rows;
}

nlohmann::ordered_json diff_rows_json(const std::vector<DiffRow>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json item;
    item["n"] = row.n;
    item["kind"] = kind_name(row.kind);
    // Lines of a file that is not UTF-8 are shown with replacement characters.
    item["text"] = is_valid_utf8(row.text) ? row.text : lossy_utf8(row.text);
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<std::vector<DiffRow>, std::string> change_diff(ChangeLedger& ledger, const std::string& path) {
  auto changes = ledger.changes.read();
  if (!changes) return std::unexpected(std::string("no recorded change for that file"));
  auto found = (*changes)->find(fs::path(path));
  if (found == (*changes)->end()) return std::unexpected(std::string("no recorded change for that file"));
  const FileChange& change = found->second;
  return diff_rows(change.before ? std::string_view(*change.before) : std::string_view{}, change.after);
}

std::expected<std::string, std::string> undo_change(ChangeLedger& ledger, const std::string& path) {
  FileChange change;
  {
    auto changes = ledger.changes.read();
    if (!changes) return std::unexpected(std::string("ledger unavailable"));
    auto found = (*changes)->find(fs::path(path));
    if (found == (*changes)->end()) return std::unexpected(std::string("no recorded change for that file"));
    change = found->second;
  }
  if (change.undone) return std::unexpected(std::string("That change has already been undone."));
  const std::string& label = change.label;
  if (is_change_stale(path, change)) {
    if (change.deleted)
      return std::unexpected(
          fmt::format("`{}` exists again, so it is no longer the deletion quarro recorded. Left alone.", label));
    return std::unexpected(fmt::format(
        "`{}` has changed since the agent wrote it, so undoing would throw away whatever happened after. Left alone.",
        label));
  }

  std::string message;
  if (change.before_unheld) {
    if (!change.before_blob)
      return std::unexpected(fmt::format(
          "quarro did not keep what was in `{}` before the agent wrote it, so there is nothing to put back. Left alone.",
          label));
    if (auto restored = restore_blob(*change.before_blob, fs::path(path)); !restored)
      return std::unexpected(fmt::format("Could not restore {}: {}", label, restored.error()));
    message = fmt::format("Restored {} to how it was.", label);
  } else if (!change.before) {
    if (change.deleted)
      return std::unexpected(fmt::format(
          "quarro did not keep what was in `{}` before it went, so there is nothing to put back.", label));
    if (::unlink(path.c_str()) != 0)
      return std::unexpected(fmt::format("Could not remove {}: {}", label, std::strerror(errno)));
    message = fmt::format("Deleted {} — it did not exist before.", label);
  } else {
    const fs::path target(path);
    if (change.deleted && target.has_parent_path()) {
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
      if (error) return std::unexpected(fmt::format("Could not restore {}: {}", label, error.message()));
    }
    errno = 0;
    if (auto written = write_whole(target, *change.before); !written)
      return std::unexpected(fmt::format("Could not restore {}: {}", label, written.error()));
    message = change.deleted ? fmt::format("Put {} back.", label) : fmt::format("Restored {} to how it was.", label);
  }

  if (auto changes = ledger.changes.write()) {
    if (auto found = (*changes)->find(fs::path(path)); found != (*changes)->end()) found->second.undone = true;
  }
  return message;
}

}  // namespace quarro::changes
