// The application-wide record of files that agents changed, with their text before and after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rw_guarded.h"

namespace quarro::changes {

// A blob of a snapshot repository: `git cat-file blob id` in that folder gives the bytes.
struct SnapshotBlob {
  std::filesystem::path root;
  std::optional<std::filesystem::path> shadow;
  std::string id;  // hex
};

// The session a change was made for: one mark a session, from its start to its end (its
// conversation's next start is another session), shared by the sub-agents it starts; 0 for a writer
// outside any session.
using SessionMark = std::uint64_t;

// A mark no other session of this process has.
SessionMark new_session_mark();

struct FileChange {
  std::string path;
  std::string label;
  std::string project;
  std::string after;
  // The bytes the file held before, whatever their encoding; absent when it did not exist, or when
  // they were too many to hold (then before_unheld).
  std::optional<std::string> before;
  // The file existed but its earlier bytes are not in `before`: the ids git gives them (SHA-1, then
  // SHA-256; empty when they could not be read), and the snapshot's blob of them once a sweep found it.
  bool before_unheld = false;
  std::vector<std::string> before_ids;
  std::optional<SnapshotBlob> before_blob;
  // git recorded the file as executable before it went: put back with that bit.
  bool before_executable = false;
  // The person's own repository tracked the file before it went: put back as its checkout gives one.
  bool before_tracked = false;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t at = 0;  // epoch milliseconds
  bool undone = false;
  bool deleted = false;
  // Someone else changed the file since the agent left it: the agent's next change starts a new
  // record, whose `before` holds what they left.
  bool superseded = false;
  // Whose change it is: only this session's later changes carry the record on.
  SessionMark session = 0;
  // How many of the innermost folders on the way to a created file its writer made for it: undoing
  // the creation removes those it leaves empty, and never a folder that was there before.
  std::uint32_t folders_made = 0;
};

// `folders_made` of a file a sweep found created: which folders a command made for it is not known, so
// undoing it removes every folder on the way up that it leaves empty and that holds no file the agent
// found there.
inline constexpr std::uint32_t kFoldersMadeUnknown = UINT32_MAX;

// Keys compare component by component, so a folder's files sort together.
using ChangeMap = std::map<std::filesystem::path, FileChange>;
using NoticeMap = std::map<std::filesystem::path, std::string>;

// Never saved: a restart forgets every record. The two locks are never held together.
struct ChangeLedger {
  RwGuarded<ChangeMap> changes;
  RwGuarded<NoticeMap> notes;  // workspace (canonical) → notice of changed files left unlisted
};

struct RecordContext {
  std::filesystem::path root;  // labels are relative to it
  std::string project;
  SessionMark session = 0;  // the session the change is recorded for
};

inline constexpr std::size_t kMaxTextBytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t kMaxLcsCells = 4'000'000;

// A later change to a file carries on the record of the same session, keeping its `before`, while that
// record stands; a record of another session (or of an ended one) is never carried on, so that undoing
// the later change goes back no further than what was there just before it.

// For the native Edit and Write tools, after their write succeeded. `before` is what the tool read: when
// it is not what the agent left, someone else changed the file meanwhile, and it starts a new record.
// `folders_made`: as FileChange's, for a file the tool created.
void record_file_change(ChangeLedger& ledger, const RecordContext& context, const std::filesystem::path& path,
                        std::optional<std::string> before, std::string after, std::uint32_t folders_made = 0);
// For a Write over a file whose earlier bytes were too many to hold; `ids` as FileChange::before_ids,
// `blob` where they were kept (kept_file_bytes).
void record_write_over_unheld(ChangeLedger& ledger, const RecordContext& context, const std::filesystem::path& path,
                              std::vector<std::string> ids, std::string after,
                              std::optional<SnapshotBlob> blob = std::nullopt);
// For a change a sweep found against a baseline. A later record for the same path keeps the first
// record's `before`, unless that record was undone or superseded (then the file's content since was
// not the agent's, and the new `before` stands) or is another session's. Over a standing record of
// another session the file held what that record left until this change (were it changed before this
// session's baseline, the turn's start would have superseded the record), so that is the new `before`;
// and a file still as that record left it is that session's change, left alone. A change whose
// content is back to the kept `before` drops the record: the agent's changes to the file came to nothing.
void sweep_change_record(ChangeLedger& ledger, const RecordContext& context, const std::filesystem::path& path,
                         std::optional<std::string> before, std::string after, bool deleted);

// Lines without their "\n" or "\r\n"; no empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// Longest-common-subsequence lengths of every pair of prefixes, one row per prefix of a.
class LcsTable {
 public:
  LcsTable(std::size_t rows, std::size_t cols) : cols_(cols), cells_(rows * cols, 0) {}
  std::uint32_t at(std::size_t i, std::size_t j) const { return cells_[i * cols_ + j]; }
  std::uint32_t& at(std::size_t i, std::size_t j) { return cells_[i * cols_ + j]; }

 private:
  std::size_t cols_;
  std::vector<std::uint32_t> cells_;
};

// nullopt when |a| × |b| is over kMaxLcsCells.
std::optional<LcsTable> lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// `suffix` of path below root, compared component by component; nullopt when outside it.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

std::uint64_t now_epoch_millis();

}  // namespace quarro::changes
