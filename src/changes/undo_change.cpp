#include "changes/undo_change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/atomic_write.h"
#include "base/checked_swap.h"
#include "base/file_io.h"
#include "base/text.h"
#include "changes/change_list.h"
#include "changes/git_command.h"
#include "changes/snapshots.h"
#include "changes/tree_objects.h"

namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

std::string through_link(const std::string& label) {
  return fmt::format("`{}` is reached through a link, which could lead outside the folder, so quarro will not "
                     "write there. Left alone.",
                     label);
}

std::string outside_folder(const std::string& label) {
  return fmt::format("`{}` is outside the folder, so quarro will not write there. Left alone.", label);
}

// The folder that holds a record's file, reached from the record's folder without following a link,
// and the file's name in it.
struct FilePlace {
  UniqueFd folder;
  std::string name;
};

enum class Missing { Refuse, Make };

// The record's folder is its path less its label's components, opened as the person chose it; every
// component below it is opened without following a link, so that a folder swapped for a link since
// cannot lead a write elsewhere. A record whose label is no path below its folder is reached from
// "/" the same way: its path was resolved, links and all, when it was recorded.
std::expected<FilePlace, std::error_code> reach_file(const FileChange& change, Missing missing) {
  const fs::path path(change.path), label(change.label);
  if (!path.is_absolute() || !path.has_filename() || path.filename() == "." || path.filename() == "..")
    return std::unexpected(std::error_code(EXDEV, std::system_category()));
  fs::path root = "/", below = path.relative_path();
  if (!label.empty() && label.is_relative()) {
    fs::path folder = path;
    bool plain = true;
    for (const auto& part : label) {
      plain = plain && !part.empty() && part != "." && part != "..";
      folder = folder.parent_path();
    }
    if (plain && (folder / label).compare(path) == 0) {
      root = std::move(folder);
      below = label;
    }
  }
  const UniqueFd top{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (top.fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  auto folder = open_folder_beneath(top.fd, below.parent_path(), missing == Missing::Make);
  if (!folder) return std::unexpected(folder.error());
  return FilePlace{std::move(*folder), below.filename().string()};
}

// The refusal for a write that failed: a link on the way, a path outside the folder, or the system's word.
std::string write_error(const FileChange& change, std::error_code error) {
  if (error.value() == ELOOP) return through_link(change.label);
  if (error.value() == EXDEV) return outside_folder(change.label);
  return fmt::format("Could not restore {}: {}", change.label, error.message());
}

// The mode of a file put back where none is, as its own is not known: what git's own checkout gives
// (0777 where git recorded the file executable, else 0666), except for a file the person's repository
// does not track, which may have been private: readable and writable by its owner alone. The umask
// narrows each.
mode_t mode_to_put_back(const FileChange& change) {
  if (change.before_executable) return 0777;
  return change.before_tracked ? 0666 : 0600;
}

// Whether the open file holds exactly what the agent left: a descriptor of the file as it was taken
// out of its place, so that nothing written before that escapes the comparison.
bool holds_what_was_left(int fd, const FileChange& change) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != change.after.size())
    return false;
  auto text = read_fd_up_to(fd, change.after.size());
  return text && *text == change.after;
}

// How a put back meets what is in the file's place: a deletion's bytes never replace anything; an
// edit's replace only the file the agent left, checked as it leaves its place.
AtomicWriteOptions put_back_options(const FileChange& change, std::string* kept_as) {
  AtomicWriteOptions options{.no_follow = true, .new_mode = mode_to_put_back(change), .kept_as = kept_as};
  if (change.deleted)
    options.only_new = true;
  else
    options.replaces_only = [&change](int fd) { return holds_what_was_left(fd, change); };
  return options;
}

std::string deleted_stale(const std::string& label) {
  return fmt::format("`{}` exists again, so it is no longer the deletion quarro recorded. Left alone.", label);
}

std::string edited_stale(const std::string& label) {
  return fmt::format(
      "`{}` has changed since the agent wrote it, so undoing would throw away whatever happened after. Left alone.",
      label);
}

// The refusal for a write that failed: as write_error, and a file that moved on meanwhile as such.
// `kept`: where a save landed during the check, the name the file taken out is kept under beside it.
std::string put_back_error(const FileChange& change, std::error_code error, const std::string& kept) {
  if (error.value() == EEXIST && !change.deleted && !kept.empty())
    return fmt::format(
        "`{}` changed while quarro undid it, and was saved again meanwhile: the save stays, and what the file held "
        "before it is now `{}` beside it. Left alone.",
        change.label, kept);
  if (error.value() == ECANCELED || (error.value() == ENOENT && !change.deleted)) return edited_stale(change.label);
  if (error.value() == EEXIST && change.deleted) return deleted_stale(change.label);
  if (error.value() == EMLINK)
    return fmt::format(
        "`{}` has other names (hard links), which a file put back would no longer share its content with, so quarro "
        "did not undo it. Left alone.",
        change.label);
  return write_error(change, error);
}

// Puts the bytes in the file's place: written beside it (with the file's mode, or mode_to_put_back's
// where it is gone), then renamed into place as put_back_options allow, so that a failure leaves the
// file as it was.
std::expected<void, std::string> put_back(const FilePlace& place, const FileChange& change, std::string_view bytes) {
  std::string kept;
  auto written = write_file_atomic_at(
      place.folder.fd, place.name, [bytes](int fd) { return write_all(fd, bytes); }, put_back_options(change, &kept));
  if (!written) return std::unexpected(put_back_error(change, written.error(), kept));
  return {};
}

// As put_back with the snapshot blob's bytes, checked against the blob's id before the rename.
std::expected<void, std::string> restore_blob(const SnapshotBlob& blob, const FilePlace& place,
                                              const FileChange& change) {
  struct stat info {};
  const bool there = ::fstatat(place.folder.fd, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (change.deleted ? there : !there || !S_ISREG(info.st_mode))
    return std::unexpected(fmt::format("Could not restore {}: not a file", change.label));
  auto child = start_git(git_call(blob.root, blob.shadow, {"cat-file", "blob", blob.id}));
  if (!child) return std::unexpected(fmt::format("Could not restore {}: git did not start", change.label));
  child->close_stdin();
  bool whole = true;
  std::string kept;
  auto written = write_file_atomic_at(
      place.folder.fd, place.name,
      [&](int fd) -> std::expected<void, std::error_code> {
        PipeReader reader(child->stdout_fd(), std::chrono::steady_clock::now() + kGitTimeLimit);
        std::string piece;
        constexpr std::size_t kPiece = 1 << 20;
        for (bool more = true; more;) {
          piece.clear();
          more = reader.read_exact(kPiece, &piece);
          if (auto put = write_all(fd, piece); !put) return put;
        }
        // The id says whether every byte arrived.
        const auto id = raw_blob_id_of(fd, blob.id.size() / 2);
        whole = id && lower_hex(*id) == blob.id;
        if (!whole) return std::unexpected(std::make_error_code(std::errc::io_error));
        return {};
      },
      [&] {
        auto options = put_back_options(change, &kept);
        options.readable = true;
        return options;
      }());
  child->kill();  // a no-op once git has ended; ends one that stalled past the deadline
  child->wait();
  if (!written) {
    if (!whole)
      return std::unexpected(fmt::format("Could not restore {}: the kept copy could not be read back whole", change.label));
    return std::unexpected(put_back_error(change, written.error(), kept));
  }
  return {};
}

// After a file the agent made is removed, the folders it made for it go too: each of those on the way
// up that is left empty, and that holds no recorded file the agent found there. A folder that was there
// before, empty or not, stays.
void remove_emptied_folders(ChangeLedger& ledger, const FileChange& change) {
  const fs::path label(change.label);
  if (label.empty() || !label.is_relative() || !label.has_parent_path()) return;
  fs::path folder = fs::path(change.path).parent_path();
  std::uint32_t left = change.folders_made;
  for (fs::path rest = label.parent_path(); !rest.empty() && left > 0;
       rest = rest.parent_path(), folder = folder.parent_path(), --left) {
    if (auto changes = ledger.changes.read()) {
      for (auto at = (*changes)->lower_bound(folder); at != (*changes)->end(); ++at) {
        const auto below = relative_below(at->first, folder);
        if (!below) break;
        // A file at the folder's own path was there before the folder: the agent made the folder.
        if (!below->empty() && (at->second.before || at->second.before_unheld)) return;
      }
    }
    FileChange parent = change;
    parent.path = folder.string();
    parent.label = rest.string();
    auto place = reach_file(parent, Missing::Refuse);
    // rmdir removes only an empty folder, and never follows a link.
    if (!place || ::unlinkat(place->folder.fd, place->name.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

}  // namespace

namespace {

std::expected<std::string, std::string> undo_recorded_change(ChangeLedger& ledger, const std::string& key) {
  const auto decoded = path_of_key(key);
  if (!decoded) return std::unexpected(std::string("no recorded change for that file"));
  const std::string& path = *decoded;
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
  // A link on the way is refused before anything is read through it; a deleted file's folder that
  // went too is made again below, once the rest allows the undo.
  auto place = reach_file(change, Missing::Refuse);
  if (!place && place.error().value() != ENOENT) return std::unexpected(write_error(change, place.error()));
  if (is_change_stale(path, change))
    return std::unexpected(change.deleted ? deleted_stale(label) : edited_stale(label));

  std::string message;
  if (change.before_unheld && !change.before_blob)
    return std::unexpected(fmt::format(
        "quarro did not keep what was in `{}` before the agent wrote it, so there is nothing to put back. Left alone.",
        label));
  if (!change.before && !change.before_unheld && change.deleted)
    return std::unexpected(
        fmt::format("quarro did not keep what was in `{}` before it went, so there is nothing to put back.", label));
  if (!place && change.deleted) place = reach_file(change, Missing::Make);
  if (!place) return std::unexpected(write_error(change, place.error()));
  // A file the agent replaced by a folder comes back once the folder is empty again.
  if (change.deleted && ::unlinkat(place->folder.fd, place->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    if (errno == ENOTEMPTY || errno == EEXIST)
      return std::unexpected(fmt::format(
          "`{}` is a folder now, with files in it. Undo the changes to the files inside it first, then this one. "
          "Left alone.",
          label));
    if (errno != ENOTDIR) return std::unexpected(write_error(change, std::error_code(errno, std::system_category())));
  }
  if (change.before_unheld) {
    if (auto restored = restore_blob(*change.before_blob, *place, change); !restored)
      return std::unexpected(restored.error());
    message = change.deleted ? fmt::format("Put {} back.", label) : fmt::format("Restored {} to how it was.", label);
  } else if (!change.before) {
    // Taken out of its place before it is compared, so that nothing written to it before is lost.
    std::string kept;
    auto removed = remove_file_checked(
        place->folder.fd, place->name, [&change](int fd) { return holds_what_was_left(fd, change); }, &kept);
    if (!removed) {
      if (removed.error().value() == ECANCELED || removed.error().value() == ENOENT)
        return std::unexpected(edited_stale(label));
      if (removed.error().value() == EEXIST && !kept.empty())
        return std::unexpected(fmt::format(
            "`{}` changed while quarro undid it, and another file took its place; what it held is now `{}` beside "
            "it. Left alone.",
            label, kept));
      return std::unexpected(fmt::format("Could not remove {}: {}", label, removed.error().message()));
    }
    remove_emptied_folders(ledger, change);
    message = fmt::format("Deleted {} — it did not exist before.", label);
  } else {
    if (auto written = put_back(*place, change, *change.before); !written) return std::unexpected(written.error());
    message = change.deleted ? fmt::format("Put {} back.", label) : fmt::format("Restored {} to how it was.", label);
  }

  if (auto changes = ledger.changes.write()) {
    if (auto found = (*changes)->find(fs::path(path)); found != (*changes)->end()) found->second.undone = true;
  }
  return message;
}

}  // namespace

std::expected<std::string, std::string> undo_change(ChangeLedger& ledger, const std::string& key) {
  auto answer = undo_recorded_change(ledger, key);
  // A name that is not text is shown with stand-ins: the answer says so.
  const auto path = path_of_key(key);
  if (path && !is_valid_utf8(*path)) {
    constexpr std::string_view kNote = " (Its name holds bytes that are not text, shown as \uFFFD.)";
    if (answer) {
      *answer = lossy_utf8(*answer);
      *answer += kNote;
    } else {
      answer.error() = lossy_utf8(answer.error());
      answer.error() += kNote;
    }
  }
  return answer;
}

}  // namespace quarro::changes
