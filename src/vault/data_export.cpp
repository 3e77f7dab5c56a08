#include "vault/data_export.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/home_path.h"
#include "base/json.h"
#include "base/temporary_files.h"
#include "base/try.h"
#include "store/columns.h"
#include "store/history_db.h"
#include "vault/conversion.h"
#include "vault/steps.h"

namespace quarro::vault {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::int64_t first_int_or_zero(const store::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return 0;
  auto row = statement->step();
  return row && *row ? statement->column_int64(0) : 0;
}

std::string exists_text(const fs::path& path) {
  return fmt::format("{} already exists. Pick another name — quarro will not overwrite a file it did not create.",
                     path.string());
}

// Gives the file `from` the name `to` in the same folder unless `to` exists (errno EEXIST then). A file
// system without RENAME_NOREPLACE gets a hard link and the old name's removal, which refuse alike.
std::expected<void, int> rename_without_replacing(int dir, const std::string& from, const fs::path& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return std::unexpected(errno);
  ::unlinkat(dir, from.c_str(), 0);
  return {};
}

// A temporary of write_whole_export by its name: ".{name}.quarro-" and 12 hex digits (temporary_name),
// or that followed by "-journal", which SQLite may leave beside it. Answers the temporary's own name.
std::optional<std::string_view> export_temporary(std::string_view name) {
  constexpr std::string_view kJournal = "-journal";
  constexpr std::string_view kMark = ".quarro-";
  constexpr std::size_t kDigits = 12;
  std::string_view own = name.ends_with(kJournal) ? name.substr(0, name.size() - kJournal.size()) : name;
  if (!own.starts_with('.') || own.size() < 1 + kMark.size() + kDigits) return std::nullopt;
  const std::string_view digits = own.substr(own.size() - kDigits);
  if (own.substr(0, own.size() - kDigits).ends_with(kMark) &&
      digits.find_first_not_of("0123456789abcdef") == std::string_view::npos)
    return own;
  return std::nullopt;
}

// An export stopped midway (a kill, a power cut) leaves its temporary, possibly a plain copy of the
// history, in the person's folder; the next export to that folder removes it. A temporary is judged by
// its lock, which its writer holds until it is named, in this process or another, and only one with
// the mode an export gives (0600) is taken; a journal SQLite left goes once its temporary is gone.
void remove_export_leftovers(int dir) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (!entries) {
    ::close(listing);
    return;
  }
  std::vector<std::pair<std::string, std::string>> found;  // (name, its temporary's own name)
  while (const dirent* entry = ::readdir(entries))
    if (const auto own = export_temporary(entry->d_name)) found.emplace_back(entry->d_name, std::string(*own));
  ::closedir(entries);
  for (const auto& [name, own] : found) {
    struct stat info {};
    if (name == own && ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && (info.st_mode & 07777) == 0600)
      remove_leftover_temporary(dir, name);
  }
  for (const auto& [name, own] : found) {
    struct stat info {};
    if (name != own && ::fstatat(dir, own.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
        ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == ::geteuid())
      ::unlinkat(dir, name.c_str(), 0);
  }
}

// Writes an export whole or not at all: `fill` writes a new temporary (0600) in the target's folder,
// which is synced and only then takes the chosen name, so a process stopped midway leaves nothing
// under that name. An existing file or link there is refused, also one that took the name meanwhile.
// Other failures are told after `failure`.
std::expected<std::uint64_t, std::string> write_whole_export(
    const fs::path& target, std::string_view failure,
    const std::function<std::expected<void, std::string>(int fd, const fs::path& temporary)>& fill) {
  const auto failed = [&](int error) { return std::unexpected(fmt::format("{}{}", failure, std::strerror(error))); };
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return failed(EISDIR);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return failed(errno);
  struct stat existing {};
  if (::fstatat(dir.fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(exists_text(target));
  remove_export_leftovers(dir.fd);

  // Held and locked until it is named, so that no other export's clean-up, nor a sweep of a project
  // folder, takes it for a leftover.
  UniqueFd file;
  HeldTemporary held;
  const auto made = make_temporary(dir.fd, name, O_WRONLY, 0600, file, held);
  if (!made) return failed(errno);
  const std::string temporary = *made;
  // SQLite may leave its journal beside the copy after a failure.
  const auto discard = [&] {
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    ::unlinkat(dir.fd, (temporary + "-journal").c_str(), 0);
  };
  if (auto filled = fill(file.fd, folder / temporary); !filled) {
    discard();
    return std::unexpected(fmt::format("{}{}", failure, filled.error()));
  }
  step_done("export: write the copy");
  struct stat written {};
  if (::fchmod(file.fd, 0600) != 0 || ::fsync(file.fd) != 0 || ::fstat(file.fd, &written) != 0 ||
      ::close(file.release()) != 0) {
    const int error = errno;
    discard();
    return failed(error);
  }
  step_done("export: sync the copy");
  if (auto named = rename_without_replacing(dir.fd, temporary, name); !named) {
    discard();
    if (named.error() == EEXIST) return std::unexpected(exists_text(target));
    return failed(named.error());
  }
  step_done("export: name the copy");
  // The name must survive a crash too; a folder that cannot be synced is no reason to fail.
  ::fsync(dir.fd);
  return static_cast<std::uint64_t>(written.st_size);
}

json message_json(const store::Statement& row) {
  json message = json::object();
  message["seq"] = row.column_int64(0);
  message["role"] = row.column_text(1);
  message["content"] = row.column_text(2);
  message["created_at"] = row.column_text(3);
  message["model"] = nullable(store::column_optional_text(row, 4));
  message["runner"] = nullable(store::column_optional_text(row, 5));
  message["status"] = nullable(store::column_optional_text(row, 6));
  message["error"] = nullable(store::column_optional_text(row, 7));
  message["input_tokens"] = row.column_int64(8);
  message["output_tokens"] = row.column_int64(9);
  message["duration_ms"] = row.column_int64(10);
  message["cost_total"] = nullable(store::column_optional_real(row, 11));
  message["cost_basis"] = nullable(store::column_optional_text(row, 12));
  return message;
}

}  // namespace

std::expected<DataFolderReport, std::string> data_folder_info(const fs::path& data_folder,
                                                              const store::ConnectionFactory& connections) {
  auto connection = QUARRO_TRY(connections.open());
  DataFolderReport report;
  report.path = data_folder.string();
  report.db_bytes = file_size_or_zero(data_folder / store::kHistoryFileName);
  report.log_bytes = file_size_or_zero(data_folder / "turns.jsonl");
  report.conversations = static_cast<std::uint64_t>(first_int_or_zero(connection, "SELECT COUNT(*) FROM conversations"));
  report.messages = static_cast<std::uint64_t>(first_int_or_zero(connection, "SELECT COUNT(*) FROM messages"));
  report.schema_version = first_int_or_zero(connection, "PRAGMA user_version");
  return report;
}

bool path_is_within(const fs::path& path, const fs::path& folder) {
  auto inner = path.lexically_normal();
  auto outer = folder.lexically_normal();
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing separator of "/a/b/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::expected<std::optional<std::string>, std::string> export_would_land_in_workspace(
    const store::ConnectionFactory& connections, std::string_view path) {
  const fs::path target = expand_home(path);
  auto connection = QUARRO_TRY(connections.open());
  auto statement = connection.prepare(
      "SELECT DISTINCT workspace FROM conversations\n"
      "             WHERE workspace IS NOT NULL AND workspace <> ''");
  if (!statement) return std::unexpected("prepare workspaces: " + statement.error());
  std::error_code error;
  const fs::path real_target = fs::canonical(target, error);
  const bool target_resolves = !error;
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) return std::unexpected((first ? "query workspaces: " : "workspace row: ") + row.error());
    if (!*row) return std::nullopt;
    const std::string workspace = statement->column_text(0);
    const fs::path real_workspace = fs::canonical(workspace, error);
    const bool inside = target_resolves && !error ? path_is_within(real_target, real_workspace)
                                                  : path_is_within(target, workspace);
    if (inside) return workspace;
  }
}

std::expected<std::uint64_t, std::string> export_data_snapshot(const store::ConnectionFactory& connections,
                                                               std::string_view path) {
  const fs::path target = expand_home(path);
  auto connection = QUARRO_TRY(connections.open());
  // The engine writes into the empty temporary made first, so no existing file or link is written through.
  return write_whole_export(target, "write the copy: ", [&](int, const fs::path& temporary) -> std::expected<void, std::string> {
    auto statement = QUARRO_TRY(connection.prepare("VACUUM INTO ?1"));
    QUARRO_TRY(statement.bind(1, std::string_view(temporary.string())));
    QUARRO_TRY(statement.step());
    return {};
  });
}

std::expected<std::uint64_t, std::string> export_data_jsonl(const store::ConnectionFactory& connections,
                                                            std::string_view path) {
  const fs::path target = expand_home(path);
  std::error_code error;
  if (fs::symlink_status(target, error).type() != fs::file_type::not_found && !error) {
    return std::unexpected(exists_text(target));
  }
  auto connection = QUARRO_TRY(connections.open());
  auto conversations = connection.prepare(
      "SELECT id, title, model, runner, workspace, created_at, updated_at\n"
      "             FROM quarro_v1_conversations ORDER BY created_at");
  if (!conversations) return std::unexpected("prepare conversations: " + conversations.error());
  auto messages = connection.prepare(
      "SELECT seq, role, content, created_at, model, runner, status, error,\n"
      "                    input_tokens, output_tokens, duration_ms,\n"
      "                    cost_total, cost_basis\n"
      "             FROM quarro_v1_messages WHERE conversation_id = ?1 ORDER BY seq");
  if (!messages) return std::unexpected("prepare messages: " + messages.error());
  // A failure of the reading, told as it is rather than as one of the file's.
  std::optional<std::string> read_failure;
  auto written = write_whole_export(target, "write the file: ", [&](int fd, const fs::path&) -> std::expected<void, std::string> {
    // The file is written as the history is read, a message at a time, so memory stays at the
    // buffer and the largest single message whatever the history's size.
    constexpr std::size_t kFlushBytes = 1 << 20;
    std::string buffer;
    buffer.reserve(kFlushBytes + (kFlushBytes >> 2));
    const auto flush = [&]() -> std::expected<void, std::string> {
      if (auto out = write_all(fd, buffer); !out) return std::unexpected(out.error().message());
      buffer.clear();
      return {};
    };
    const auto read_failed = [&](std::string text) {
      read_failure = std::move(text);
      return std::unexpected(*read_failure);
    };
    for (bool first = true;; first = false) {
      auto row = conversations->step();
      if (!row) return read_failed((first ? "query conversations: " : "conversation row: ") + row.error());
      if (!*row) break;
      json conversation = json::object();
      const std::string id = conversations->column_text(0);
      conversation["id"] = id;
      conversation["title"] = conversations->column_text(1);
      conversation["model"] = conversations->column_text(2);
      conversation["runner"] = nullable(store::column_optional_text(*conversations, 3));
      conversation["workspace"] = nullable(store::column_optional_text(*conversations, 4));
      conversation["created_at"] = conversations->column_text(5);
      conversation["updated_at"] = conversations->column_text(6);
      conversation["messages"] = json::array();
      // The line is the conversation's own text with its messages written into the empty list.
      // Every quotation mark inside a string value is escaped, so the first unescaped key is this one.
      const std::string line = to_json_text(conversation);
      constexpr std::string_view kEmptyList = "\"messages\":[]";
      const std::size_t at = line.find(kEmptyList);
      if (at == std::string::npos) return std::unexpected(std::string("the conversation's text has no message list"));
      const std::size_t split = at + kEmptyList.size() - 1;
      buffer.append(line, 0, split);
      messages->reset();
      if (auto bound = messages->bind(1, std::string_view(id)); !bound) return read_failed("query messages: " + bound.error());
      for (bool first_message = true;; first_message = false) {
        auto message = messages->step();
        if (!message) return read_failed("message row: " + message.error());
        if (!*message) break;
        if (!first_message) buffer += ',';
        buffer += to_json_text(message_json(*messages));
        if (buffer.size() >= kFlushBytes) QUARRO_TRY(flush());
      }
      buffer.append(line, split);
      buffer += '\n';
      if (buffer.size() >= kFlushBytes) QUARRO_TRY(flush());
    }
    return flush();
  });
  if (!written && read_failure) return std::unexpected(std::move(*read_failure));
  return written;
}

}  // namespace quarro::vault
