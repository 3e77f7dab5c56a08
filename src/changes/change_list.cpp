/*
 * Lists the recorded changes below a folder and compares each with the disk to tell whether its
 * file still holds the recorded result. list_changes builds the whole answer from scan_ledger's
 * rows, while supersede_stale_records uses the same staleness test to mark records. Both copy
 * records out of the ledger first and touch the files only after letting go of it. path_key and
 * path_of_key carry paths that are not UTF-8 through JSON and back.
 */
#include "changes/change_list.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/home_path.h"
#include "base/text.h"
#include "changes/snapshots.h"

namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

// Resolving fails for a path that does not exist, such as a deleted file's, which is then compared
// as it was recorded.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  return error ? path : resolved;
}

}  // namespace

namespace {
constexpr std::string_view kBytesKey = "bytes:";
}  // namespace

std::string path_key(std::string_view path) {
  if (is_valid_utf8(path)) return std::string(path);
  std::string key(kBytesKey);
  // Whole valid sequences are copied and any other byte is escaped alone, so decoding restores the
  // exact bytes. "%" is escaped too, or it would read as the start of an escape: "/a%" followed by
  // byte FF becomes "bytes:/a%25%FF".
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(rest.front()));
    if (rest.front() != '%' && length > 0 && length <= rest.size() && is_valid_utf8(rest.substr(0, length))) {
      key += rest.substr(0, length);
      rest.remove_prefix(length);
      continue;
    }
    key += fmt::format("%{:02X}", static_cast<unsigned char>(rest.front()));
    rest.remove_prefix(1);
  }
  return key;
}

std::optional<std::string> path_of_key(std::string_view key) {
  if (!key.starts_with(kBytesKey)) return std::string(key);
  key.remove_prefix(kBytesKey.size());
  std::string path;
  for (std::size_t at = 0; at < key.size(); ++at) {
    if (key[at] != '%') {
      path.push_back(key[at]);
      continue;
    }
    // Both digits must lie inside the key: "%4" at the end is refused, "%41" is accepted. The
    // loop's own increment steps over the "%", so only the digits are skipped below.
    if (at + 2 >= key.size()) return std::nullopt;
    const int high = hex_digit_value(key[at + 1]), low = hex_digit_value(key[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    path.push_back(static_cast<char>(high * 16 + low));
    at += 2;
  }
  return path;
}

nlohmann::ordered_json change_row_json(const ChangeRow& row) {
  nlohmann::ordered_json out;
  // The JSON library throws when it serializes a string that is not UTF-8, so the path goes out as
  // its key.
  out["path"] = path_key(row.path);
  // Bytes that are not text are shown as U+FFFD.
  out["label"] = is_valid_utf8(row.label) ? row.label : lossy_utf8(row.label);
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
  // A folder in a deleted file's place holds files of their own records: the deletion still stands.
  if (change.deleted) return exists && !S_ISDIR(info.st_mode);
  // A missing file or a different size settles the answer without reading any content.
  if (!exists || static_cast<std::uint64_t>(info.st_size) != change.after.size()) return true;
  // No more than the recorded text is read, and only from a regular file: a FIFO put in the file's
  // place would hold a plain open for ever.
  auto text = read_regular_file(path, Links::Follow, change.after.size());
  return !text || !is_valid_utf8(*text) || *text != change.after;
}

void supersede_stale_records(ChangeLedger& ledger, const std::string& workspace) {
  const fs::path folder = canonical_or_given(workspace);
  // Copies, because the file checks below run after the read access has ended and the ledger may
  // change meanwhile.
  std::vector<std::pair<fs::path, FileChange>> live;
  {
    auto changes = ledger.changes.read();
    if (!changes) return;
    for (const auto& [key, change] : **changes)
      if (!change.undone && !change.superseded) live.emplace_back(key, change);
  }
  std::vector<std::pair<fs::path, std::uint64_t>> stale;
  // The record's `at` is kept with its key to recognize it later: if a record with 5 is replaced
  // by one with 6 during the checks, the new one is left unmarked.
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
    // A row counts as created only when the record has no earlier text, none too large to hold,
    // and is not a deletion. An undone change is never stale, and its file is not looked at.
    // Superseded records are listed as well.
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
      // The first tracked folder alone decides the source, even when there are several.
      source = tracked->folders.front().shadow ? "quarro" : "git";
      projects = tracked->folders.size();
    }
  } catch (...) {
    // A failed lookup lists the rows anyway, as untracked.
  }
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : scan_ledger(ledger, folder)) rows.push_back(change_row_json(row));
  // The note stays null when the notes cannot be read or hold none for this folder. They are
  // looked up by the resolved path, so a link to the folder finds the same note.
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

}  // namespace quarro::changes
