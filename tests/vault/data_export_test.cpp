// The data-folder report and the two exports, in a temporary data folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/temporary_files.h"
#include "vault/data_export.h"
#include "vault/recovery_key.h"
#include "vault_fixture.h"
#include "clone_paths.h"

namespace quarro::vault::test {
namespace {

namespace fs = std::filesystem;
using quarro::test::read_file;

using DataExportTest = HistoryTest;

// Only the permission bits are kept, so a result compares directly with an octal mode. A failed
// stat gives 0, so a check for 0600 also fails when the file is missing.
unsigned mode_of(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST_F(DataExportTest, ReportCountsTheHistory) {
  auto report = data_folder_info(dir_.path(), connections_);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->path, dir_.path().string());
  EXPECT_GT(report->db_bytes, 0u);
  EXPECT_EQ(report->log_bytes, 0u);
  EXPECT_EQ(report->conversations, 1u);
  EXPECT_EQ(report->messages, 3u);
  // A literal schema number: a migration that raises the schema version has to change it here too.
  EXPECT_EQ(report->schema_version, 34);
}

TEST_F(DataExportTest, JsonLinesMatchesTheGoldenFile) {
  {
    // The guard lives only inside this block, so the shared connection is unlocked again before
    // the export starts through connections_.
    auto guard = db_->lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->exec(
        "PRAGMA foreign_keys = OFF; UPDATE messages SET conversation_id = 'c1';"
        "UPDATE conversations SET created_at = '2026-01-01T00:00:00+00:00', updated_at = '2026-01-02T00:00:00+00:00', "
        "id = 'c1', title = 'Fünf \"quoted\"';"
        "UPDATE messages SET content = 'tab\tline\nbell' || char(7) || ' ünï', cost_total = 0.0, "
        "cost_basis = 'billed', model = 'm' WHERE seq = 1;"
        "UPDATE messages SET cost_total = 0.125, error = 'boom', status = 'failed' WHERE seq = 2;"
        "INSERT INTO conversations(id, title, model, created_at, updated_at) "
        "VALUES ('c2', 'empty', 'm2', '2026-02-01T00:00:00+00:00', '2026-02-01T00:00:00+00:00');"
        "PRAGMA foreign_keys = ON;"));
  }
  const fs::path out = dir_ / "export.jsonl";
  auto size = export_data_jsonl(connections_, out.string());
  ASSERT_TRUE(size) << size.error();
  const std::string written = read_file(out);
  EXPECT_EQ(*size, written.size());
  EXPECT_EQ(mode_of(out), 0600u);
  // The comparison is byte for byte: a change to key order, escaping or number format fails here
  // until the golden file changes with it.
  EXPECT_EQ(written, read_file(fs::path(quarro::test::clone::vault_test_dir) / "export_golden.jsonl"));
  // A second export to the same name must be refused. The whole text is compared, so rewording the
  // message means editing this line too.
  EXPECT_EQ(export_data_jsonl(connections_, out.string()).error(),
            out.string() + " already exists. Pick another name — quarro will not overwrite a file it did not create.");
  EXPECT_EQ(read_file(out), written) << "the first export is untouched";
}

// The file is written a piece at a time: texts that look like the message list's own key, and
// messages larger than a piece, still give each conversation whole on its line.
TEST_F(DataExportTest, JsonLinesWrittenInPiecesKeepEachConversationWhole) {
  const std::string big(700'000, 'b');
  {
    auto guard = db_->lock();
    ASSERT_TRUE(guard);
    // The key text sits in the title and, with a leading comma, in the workspace, where it
    // resembles the start of a real field. SQLite does not treat a backslash as an escape, so the
    // second title is stored with its backslashes. The text passes through fmt, so a literal brace
    // added to it would have to be doubled.
    ASSERT_TRUE((*guard)->exec(fmt::format(
        "UPDATE conversations SET title = '\"messages\":[]', workspace = ',\"messages\":[]', "
        "created_at = '2026-01-01';"
        "UPDATE messages SET content = '{}' || seq;"
        "INSERT INTO conversations(id, title, model, created_at, updated_at) "
        "VALUES ('second', 'x\\\"messages\\\":[]', 'm', '2026-02-01', '2026-02-01');"
        "INSERT INTO messages(id, conversation_id, role, content, created_at, seq) "
        "VALUES ('s0', 'second', 'user', 'last', '2026-02-01', 0);",
        big)));
  }
  const fs::path out = dir_ / "pieces.jsonl";
  ASSERT_TRUE(export_data_jsonl(connections_, out.string()));
  std::istringstream lines(read_file(out));
  std::vector<nlohmann::json> conversations;
  // Each line is parsed alone, and parse throws on broken JSON, so a conversation split over two
  // lines fails the test.
  for (std::string line; std::getline(lines, line);) conversations.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(conversations.size(), 2u);
  EXPECT_EQ(conversations[0]["title"], "\"messages\":[]");
  EXPECT_EQ(conversations[0]["workspace"], ",\"messages\":[]");
  ASSERT_EQ(conversations[0]["messages"].size(), 3u);
  // The seq at the end of each content ties it to its message: seq 2 must read 700,000 letters and
  // then "2", so a cut or swapped text shows up.
  for (const auto& message : conversations[0]["messages"])
    EXPECT_EQ(message["content"], big + std::to_string(message["seq"].get<int>()));
  EXPECT_EQ(conversations[1]["title"], "x\\\"messages\\\":[]");
  ASSERT_EQ(conversations[1]["messages"].size(), 1u);
  EXPECT_EQ(conversations[1]["messages"][0]["content"], "last");
}

TEST_F(DataExportTest, AHistoryWithoutConversationsGivesAnEmptyFile) {
  {
    auto guard = db_->lock();
    ASSERT_TRUE(guard && (*guard)->exec("DELETE FROM messages; DELETE FROM conversations;"));
  }
  const fs::path out = dir_ / "empty.jsonl";
  EXPECT_EQ(export_data_jsonl(connections_, out.string()).value(), 0u);
  // This also proves that the empty file was created, since a missing one would give mode 0.
  EXPECT_EQ(mode_of(out), 0600u);
}

TEST_F(DataExportTest, SnapshotOfAnEncryptedHistoryOpensOnlyWithItsKey) {
  DatabaseKey key{};
  key.fill(0x33);
  const std::string key_hex = sql_key_hex(key);
  const fs::path encrypted_folder = dir_ / "enc";
  fs::create_directory(encrypted_folder);
  {
    auto plain = store::open_db_with_key(history(), std::nullopt);
    ASSERT_TRUE(plain && export_converted_copy(*plain, encrypted_folder / "quarro.db", key_hex));
  }
  // The factory below is given only a path, so the key has to be in the keyring before it is made.
  ASSERT_TRUE(keyring_->write(platform::kDatabaseKeyAccount, key_hex));
  auto encrypted = store::ConnectionFactory::for_file(encrypted_folder / "quarro.db");
  ASSERT_TRUE(encrypted) << encrypted.error();
  const fs::path out = dir_ / "snapshot.db";
  auto size = export_data_snapshot(*encrypted, out.string());
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, fs::file_size(out));
  EXPECT_EQ(mode_of(out), 0600u);
  EXPECT_TRUE(store::is_db_encrypted(out).value());
  EXPECT_EQ(messages_in(out, key_hex), 3);
  EXPECT_EQ(export_data_snapshot(*encrypted, out.string()).error(),
            out.string() + " already exists. Pick another name — quarro will not overwrite a file it did not create.");
  EXPECT_FALSE(store::open_db_with_key(out, sql_key_hex(DatabaseKey{})));
}

// A second instance's export into the same folder, while the first one is writing its copy: the
// first one's temporary, locked by its writer in another process, is no leftover and stays.
TEST_F(DataExportTest, AnotherProcesssExportUnderWayKeepsItsTemporary) {
  const fs::path out = dir_ / "exports";
  fs::create_directory(out);
  // The first instance's temporary, as its writer holds it: locked by another process (flock(1),
  // holding it until its standard input closes).
  const std::string name = temporary_name("first.db");
  quarro::test::write_file(out / name, "part of a copy");
  // With the owner-only mode that exports use, the file passes for a real temporary, so the lock
  // is what should keep it.
  fs::permissions(out / name, fs::perms(0600));
  // The pipe is cat's standard input: cat waits on it, and flock keeps the lock until pclose
  // closes it.
  FILE* first = ::popen(fmt::format("exec flock '{}' cat >/dev/null", (out / name).string()).c_str(), "w");
  ASSERT_NE(first, nullptr);
  // A flock belongs to the open file description, so this separate open conflicts with the other
  // process's lock.
  const UniqueFd probe{::open((out / name).c_str(), O_RDONLY | O_CLOEXEC)};
  // popen returns before the lock is taken. Getting the lock here means the other process does not
  // have it yet, so it is given back and tried again after 1 ms. The loop ends when the attempt is
  // refused, with the probe holding nothing.
  while (::flock(probe.fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(probe.fd, LOCK_UN);
    ::usleep(1000);
  }
  auto size = export_data_snapshot(connections_, (out / "second.db").string());
  EXPECT_TRUE(size) << size.error();
  EXPECT_TRUE(fs::exists(out / name)) << "the first export's temporary was taken for a leftover";
  ::pclose(first);
}

TEST(PathIsWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  // The folder itself counts as inside, and a trailing slash changes nothing. "/a/bc" begins with
  // the text "/a/b" but is a sibling, which a plain prefix test would get wrong.
  const Case cases[] = {
      {"/a/b", "/a/b", true},      {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a/bc/x", "/a/b", false}, {"/a/b/c", "/a/b/", true}, {"/a", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_within(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST_F(DataExportTest, ExportPathInsideAWorkspace) {
  const fs::path workspace = dir_ / "ws";
  fs::create_directory(workspace);
  {
    auto guard = db_->lock();
    ASSERT_TRUE(guard && (*guard)->exec(fmt::format(
                             "UPDATE conversations SET workspace = '{}'; "
                             "INSERT INTO conversations(id, title, model, workspace, created_at, updated_at) "
                             "VALUES ('gone', 't', 'm', '/no/such/place', 'x', 'x');",
                             workspace.string())));
  }
  auto inside = export_would_land_in_workspace(connections_, (workspace / "out.db").string());
  EXPECT_EQ(inside.value(), std::optional<std::string>(workspace.string()));
  // "wsx" shares the first letters of "ws" without being in it. The folder is never created, so a
  // missing parent must give no workspace rather than an error.
  EXPECT_EQ(export_would_land_in_workspace(connections_, (dir_ / "wsx" / "out.db").string()).value(), std::nullopt);
  EXPECT_EQ(export_would_land_in_workspace(connections_, "/no/such/place/x").value(),
            std::optional<std::string>("/no/such/place"))
      << "a workspace gone from disk is compared by its text";
}

}  // namespace
}  // namespace quarro::vault::test
