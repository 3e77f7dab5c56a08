/*
 * Turns the history database into a checked copy of itself and puts that copy in its place. The
 * steps lean on each other: row counts and the schema version taken from the source are what
 * verify_converted_copy later holds the copy against, and swap_in_database does no checking of its
 * own, so verification has to come before it. No state is kept between calls; what links them is
 * the open connection, the counts and the file paths. Failures come back as text, and up to the
 * final rename the history keeps its own name.
 */
#include "vault/conversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/text.h"
#include "base/try.h"
#include "store/history_db.h"
#include "vault/steps.h"

namespace quarro::vault {
namespace {

constexpr const char* kAlias = "converted";
constexpr const char* kUnchanged = "Nothing has been changed — your history is exactly as it was.";
// Appended to a database's full file name. The main file is not listed because swap_in_database
// links it separately and treats a failure there as fatal.
constexpr const char* kSideSuffixes[] = {"-wal", "-shm"};

// A table name cannot be bound as a parameter, so it is quoted into the SQL. Inner quotes are
// doubled: my"t becomes "my""t".
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + '"';
}

std::string errno_text(int error) { return std::strerror(error); }

// fsync of a file or folder by path; the error text on failure.
std::expected<void, std::string> sync_path(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int error = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errno_text(error));
  return {};
}

}  // namespace

// Gathers the names first, then runs one COUNT per table. One failure drops the whole result, so a
// caller never compares against partial counts.
std::expected<TableCounts, std::string> count_table_rows(const store::Connection& connection) {
  auto list = connection.prepare(
      "SELECT name FROM sqlite_master\n"
      "                 WHERE type = 'table' AND name NOT LIKE 'sqlite_%'\n"
      "                 ORDER BY name");
  if (!list) return std::unexpected("list tables: " + list.error());
  std::vector<std::string> names;
  while (true) {
    auto row = list->step();
    if (!row) return std::unexpected("table name: " + row.error());
    if (!*row) break;
    names.push_back(list->column_text(0));
  }
  TableCounts counts;
  for (const auto& name : names) {
    // The lambda brings a failed prepare and a failed step to one place, where the table's name is
    // added to the error.
    auto counted = [&]() -> std::expected<std::int64_t, std::string> {
      auto statement = QUARRO_TRY(connection.prepare("SELECT COUNT(*) FROM " + quoted_identifier(name)));
      QUARRO_TRY(statement.step());
      return statement.column_int64(0);
    }();
    if (!counted) return std::unexpected(fmt::format("count {}: {}", name, counted.error()));
    counts[name] = *counted;
  }
  return counts;
}

std::expected<int, std::string> read_user_version(const store::Connection& connection) {
  auto version = [&]() -> std::expected<int, std::string> {
    auto statement = QUARRO_TRY(connection.prepare("PRAGMA user_version"));
    QUARRO_TRY(statement.step());
    // SQLite stores user_version as a 32-bit signed number, so the cast loses nothing.
    return static_cast<int>(statement.column_int64(0));
  }();
  if (!version) return std::unexpected("read user_version: " + version.error());
  return version;
}

std::expected<void, std::string> checkpoint_wal(const store::Connection& connection) {
  auto statement = QUARRO_TRY(connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  auto row = QUARRO_TRY(statement.step());
  if (row && statement.column_int64(0) != 0) return std::unexpected(std::string("the log is in use"));
  return {};
}

std::expected<void, std::string> export_converted_copy(const store::Connection& connection,
                                                       const std::filesystem::path& target,
                                                       std::optional<std::string_view> key_hex) {
  // Read up front because sqlcipher_export does not carry user_version across; it is written to
  // the copy after the export.
  int version = QUARRO_TRY(read_user_version(connection));
  // The x'...' form makes SQLCipher take the 64 digits as the raw 32-byte key instead of deriving
  // one from a passphrase.
  std::string literal = key_hex ? fmt::format("x'{}'", *key_hex) : std::string();
  {
    auto attach = connection.prepare(fmt::format("ATTACH DATABASE ?1 AS {} KEY ?2", kAlias));
    if (!attach) return std::unexpected("could not create the new database: " + attach.error());
    auto attached = [&]() -> std::expected<void, std::string> {
      QUARRO_TRY(attach->bind(1, std::string_view(target.string())));
      QUARRO_TRY(attach->bind(2, std::string_view(literal)));
      QUARRO_TRY(attach->step());
      return {};
    }();
    if (!attached) return std::unexpected("could not create the new database: " + attached.error());
  }
  // The outcome is held, not returned at once, so the DETACH below also runs after a failure and
  // the alias does not stay taken on the caller's connection.
  std::expected<void, std::string> outcome = connection.exec(fmt::format("SELECT sqlcipher_export('{}')", kAlias));
  if (!outcome) {
    outcome = std::unexpected("could not copy your history: " + outcome.error());
  } else if (auto stamped = connection.exec(fmt::format("PRAGMA {}.user_version = {}", kAlias, version)); !stamped) {
    outcome = std::unexpected("could not carry the schema version across: " + stamped.error());
  }
  (void)connection.exec(fmt::format("DETACH DATABASE {}", kAlias));
  return outcome;
}

// Compares table names, row counts and the schema version, not the contents of rows. The counts
// must come from the source in the state it was exported in, or a good copy is refused.
std::expected<void, std::string> verify_converted_copy(const TableCounts& source_counts, int source_version,
                                                       const std::filesystem::path& copy,
                                                       std::optional<std::string_view> key_hex,
                                                       store::OpenMode mode) {
  auto opened = store::open_db_with_key(copy, key_hex, mode);
  if (!opened) return std::unexpected("open the new database to check it: " + opened.error());
  auto counts = count_table_rows(*opened);
  if (!counts) return std::unexpected("the new database could not be read back: " + counts.error());
  // With equal sizes, finding every source table in the copy also rules out extra ones. Source {a,
  // b} against copy {a, c} passes here and fails below on b.
  if (counts->size() != source_counts.size()) {
    return std::unexpected(fmt::format("The copy has {} tables and the original has {}. {}", counts->size(),
                                       source_counts.size(), kUnchanged));
  }
  for (const auto& [name, rows] : source_counts) {
    auto found = counts->find(name);
    if (found == counts->end()) return std::unexpected(fmt::format("`{}` is missing from the copy. {}", name, kUnchanged));
    if (found->second != rows) {
      return std::unexpected(
          fmt::format("`{}` has {} rows in the copy and {} in the original. {}", name, found->second, rows, kUnchanged));
    }
  }
  int version = QUARRO_TRY(read_user_version(*opened));
  if (version != source_version) {
    return std::unexpected(fmt::format("The copy reports schema version {} and the original {}. {}", version,
                                       source_version, kUnchanged));
  }
  return {};
}

std::optional<std::string> free_space_refusal(std::uint64_t size, std::uint64_t available) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Doubling stops at the maximum: a size of 2^63 would wrap to 0 and pass on a full disk. Exactly
  // twice the size is enough, so 3 GiB needs 6 GiB.
  std::uint64_t needed = size > kMax / 2 ? kMax : size * 2;
  if (available >= needed) return std::nullopt;
  return fmt::format(
      "There is not enough room on this disk. Quarro needs {} free to write a second copy of your history and keep "
      "the original until the next launch; there is {} available.",
      size_text(needed), size_text(available));
}

std::expected<void, std::string> ensure_free_space(const std::filesystem::path& folder, std::uint64_t size) {
  struct statvfs info{};
  // A path with an embedded NUL would be cut short by c_str() and another folder measured.
  if (folder.native().find('\0') != std::string::npos || ::statvfs(folder.c_str(), &info) != 0) return {};
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t blocks = info.f_bavail;
  std::uint64_t fragment = info.f_frsize;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 give 4,096,000 bytes, room for a history of up to 2,048,000. The zero test guards the
  // division.
  std::uint64_t available = fragment != 0 && blocks > kMax / fragment ? kMax : blocks * fragment;
  if (auto refusal = free_space_refusal(size, available)) return std::unexpected(*refusal);
  return {};
}

// Floored to whole seconds so that %S prints no fraction. Two calls within one second give the
// same text, so a name built from it can repeat.
std::string utc_stamp() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y%m%d-%H%M%S}", now);
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// new_file must be on the same file system as data_folder, since rename cannot cross file systems.
// Errors are returned only up to the rename; after it the swap counts as done.
std::expected<std::filesystem::path, std::string> swap_in_database(const std::filesystem::path& data_folder,
                                                                   const std::filesystem::path& new_file,
                                                                   std::string_view set_aside_name) {
  const auto history = data_folder / store::kHistoryFileName;
  const auto set_aside = data_folder / std::string(set_aside_name);
  // Appends to the whole name, as SQLite does: quarro.db gives quarro.db-wal.
  auto side = [](const std::filesystem::path& base, const char* suffix) {
    return std::filesystem::path(base.string() + suffix);
  };

  // The old history's log goes into its main file first, so its set-aside copy needs no log and
  // the new quarro.db is never left beside a log written for another file.
  {
    auto emptied = [&]() -> std::expected<void, std::string> {
      auto connection = QUARRO_TRY(store::open_history_db(history));
      return checkpoint_wal(connection);
    }();
    // A missing log reads as size 0 and passes like an emptied one.
    if (emptied && file_size_or_zero(side(history, "-wal")) != 0) emptied = std::unexpected(std::string("the log is not empty"));
    if (!emptied) return std::unexpected("could not set the original aside: " + emptied.error());
  }
  step_done("swap: checkpoint");

  // link fails when the name is already taken, so an earlier set-aside copy is not overwritten.
  if (::link(history.c_str(), set_aside.c_str()) != 0) {
    return std::unexpected("could not set the original aside: " + errno_text(errno));
  }
  step_done("swap: link the history");
  std::vector<std::filesystem::path> links{set_aside};
  // The old side-file names, kept apart from the new links because they go only after the rename
  // has succeeded.
  std::vector<std::filesystem::path> old_sides;
  for (const char* suffix : kSideSuffixes) {
    auto from = side(history, suffix);
    auto to = side(set_aside, suffix);
    // A side file that does not exist makes link fail, and the swap goes on without it.
    if (::link(from.c_str(), to.c_str()) == 0) {
      links.push_back(to);
      old_sides.push_back(from);
      step_done(std::string("swap: link ") + suffix);
    }
  }
  // Only valid before the rename, while the history still has its own name. Afterwards the
  // set-aside name is the old file's only one, and removing it would lose the data.
  auto undo_links = [&] {
    for (const auto& made : links) ::unlink(made.c_str());
  };

  ::chmod(new_file.c_str(), 0600);
  // The contents must reach the disk before the name does; otherwise a crash after the rename
  // could leave quarro.db pointing at unwritten data.
  if (auto synced = sync_path(new_file, O_RDONLY); !synced) {
    undo_links();
    return std::unexpected("could not put the new database in place: " + synced.error());
  }
  step_done("swap: sync the new file");
  if (::rename(new_file.c_str(), history.c_str()) != 0) {
    // Saved first, as the unlink calls in undo_links may change errno.
    int error = errno;
    undo_links();
    return std::unexpected("could not put the new database in place: " + errno_text(error));
  }
  step_done("swap: rename the new file");
  (void)sync_path(data_folder, O_RDONLY | O_DIRECTORY);
  step_done("swap: sync the folder");
  // Runs after the folder sync, so the set-aside links are asked onto the disk before the old
  // names disappear.
  for (const auto& old : old_sides) {
    ::unlink(old.c_str());
    step_done("swap: unlink " + old.filename().string());
  }
  (void)sync_path(data_folder, O_RDONLY | O_DIRECTORY);
  step_done("swap: sync the folder again");
  return set_aside;
}

}  // namespace quarro::vault
