// Counting, exporting, verifying, room and swap of the history files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/keyring.h"
#include "store/history_db.h"
#include "temp_dir.h"
#include "vault/conversion.h"
#include "vault_fixture.h"

namespace quarro::vault::test {
namespace {

namespace fs = std::filesystem;
using quarro::test::read_file;
using quarro::test::write_file;

// 64 hex digits, which make 32 bytes. Passing `std::nullopt` in its place means a plain,
// unencrypted file.
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class ConversionTest : public VaultTest {
 protected:
  fs::path history() const { return dir_ / "quarro.db"; }
  fs::path converting() const { return dir_ / kConvertingName; }

  // A small history: two tables, an AUTOINCREMENT one (so sqlite_sequence exists), version 31.
  void make_history(const fs::path& path, int messages = 3, std::optional<std::string_view> key = std::nullopt) {
    // The connection closes when the function returns. As the last one on the file, it folds the
    // write-ahead log into the database and removes the side files, so a history starts out as a
    // single file.
    auto connection = store::open_db_with_key(path, key);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->exec(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE conversations(id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT);"
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, body TEXT);"
        "CREATE TABLE \"odd\"\"name\"(x);"
        "INSERT INTO conversations(title) VALUES ('a'), ('b');"
        "PRAGMA user_version = 31;"));
    // The ids run upward from 1, which is why deleting `id = 1` later removes exactly one row.
    for (int i = 0; i < messages; ++i) ASSERT_TRUE(connection->exec(fmt::format("INSERT INTO messages(body) VALUES ('m{}')", i)));
  }

  store::Connection open(const fs::path& path, std::optional<std::string_view> key = std::nullopt) {
    auto connection = store::open_db_with_key(path, key);
    EXPECT_TRUE(connection) << connection.error();
    // Fatal assertions cannot be used in a function that returns a value, so a failed open is
    // recorded and an empty connection is handed back.
    return connection ? std::move(*connection) : store::Connection();
  }
};

TEST_F(ConversionTest, CountsEveryOwnTableIncludingQuotedNames) {
  make_history(history());
  auto counts = count_table_rows(open(history()));
  ASSERT_TRUE(counts) << counts.error();
  // `sqlite_sequence` is left out although it exists, and a table without rows is still listed
  // with 0. The third name contains a quote character, so a count query has to double it again.
  TableCounts expected{{"conversations", 2}, {"messages", 3}, {"odd\"name", 0}};
  EXPECT_EQ(*counts, expected);
}

TEST_F(ConversionTest, EncryptedCopyOpensOnlyWithItsKeyAndVerifies) {
  make_history(history());
  auto source = open(history());
  // Taken from the original before the export; both the encrypted copy and the plain one made from
  // it are measured against these numbers.
  auto counts = count_table_rows(source).value();
  ASSERT_TRUE(export_converted_copy(source, converting(), kKey));
  EXPECT_EQ(store::is_db_encrypted(converting()).value(), true);
  EXPECT_TRUE(verify_converted_copy(counts, 31, converting(), kKey));
  // And back to plain from the encrypted one.
  auto encrypted = open(converting(), kKey);
  auto plain = dir_ / "plain.db";
  auto exported = export_converted_copy(encrypted, plain, std::nullopt);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(store::is_db_encrypted(plain).value(), false);
  EXPECT_TRUE(verify_converted_copy(counts, 31, plain, std::nullopt));
  // Detaching must fail here because the export has already done it. An alias left behind would
  // make this statement succeed and block a second export on the same connection.
  EXPECT_EQ(encrypted.exec("DETACH DATABASE converted").error().find("no such database"), 0u) << "alias left attached";
  // A keyless look at the encrypted copy fails without marking it damaged: it stays writable.
  EXPECT_FALSE(verify_converted_copy(counts, 31, converting(), std::nullopt));
  auto written = open(converting(), kKey).exec("INSERT INTO conversations(title) VALUES ('after')");
  EXPECT_TRUE(written) << written.error();
}

TEST_F(ConversionTest, EachMismatchIsNamed) {
  make_history(history());
  auto counts = count_table_rows(open(history())).value();
  const std::string unchanged = " Nothing has been changed — your history is exactly as it was.";
  struct Case {
    const char* label;
    const char* change;
    int version;
    std::string error;
  };
  // The expected texts also fix the order of the checks: dropping `messages` is reported as 2
  // tables against 3, not as a missing name, so the number of tables is compared first. Renaming
  // keeps the number at 3 and gets as far as the names. An empty text means the copy is accepted,
  // as counters in `sqlite_sequence` do not matter.
  const Case cases[] = {
      {"sqlite_sequence differs only", "UPDATE sqlite_sequence SET seq = 99", 31, ""},
      {"one table fewer", "DROP TABLE messages", 31, "The copy has 2 tables and the original has 3." + unchanged},
      {"a table renamed", "ALTER TABLE messages RENAME TO zzz", 31, "`messages` is missing from the copy." + unchanged},
      {"a row fewer", "DELETE FROM messages WHERE id = 1", 31,
       "`messages` has 2 rows in the copy and 3 in the original." + unchanged},
      {"another version", "PRAGMA user_version = 30", 31,
       "The copy reports schema version 30 and the original 31." + unchanged},
  };
  for (const auto& c : cases) {
    // The distance from the start of the array is the index of the case, so the files are
    // `copy-0.db` to `copy-4.db` and no change leaks into another case.
    auto copy = dir_ / fmt::format("copy-{}.db", &c - cases);
    make_history(copy);
    // The temporary connection closes at the end of this statement, so the change is complete in
    // the file before it is verified.
    ASSERT_TRUE(open(copy).exec(c.change)) << c.label;
    auto verified = verify_converted_copy(counts, c.version, copy, std::nullopt);
    EXPECT_EQ(verified ? std::string() : verified.error(), c.error) << c.label;
  }
}

TEST(FreeSpace, RefusalTexts) {
  auto text = [](const char* needed, const char* available) {
    return fmt::format(
        "There is not enough room on this disk. Quarro needs {} free to write a second copy of your history and "
        "keep the original until the next launch; there is {} available.",
        needed, available);
  };
  // The need is twice the size of the history: 800,000 bytes / 1024 = 781.25, shown as 781 KB, and
  // 500,000 / 1024 = 488.28, shown as 488 KB.
  EXPECT_EQ(free_space_refusal(400'000, 500'000), text("781 KB", "488 KB"));
  EXPECT_EQ(free_space_refusal(1ULL << 30, 0), text("2.0 GB", "0 KB"));
  EXPECT_EQ(free_space_refusal(300 << 20, 100 << 20), text("600 MB", "100 MB"));
  EXPECT_EQ(free_space_refusal(300'000, 600'000), std::nullopt) << "equal is enough";
  // Plain doubling would wrap around to `~0ULL - 1`, exactly what is available here, and would
  // pass because equal is enough. Held at the maximum, the need is still one byte more.
  EXPECT_TRUE(free_space_refusal(~0ULL, ~0ULL - 1).has_value()) << "an overflowing need stays at the maximum";
  quarro::test::TempDir dir;
  EXPECT_TRUE(ensure_free_space(dir.path(), 0));
  // A quarter of the maximum doubles without overflow to about 9.2·10^18 bytes, so this refusal
  // comes from the real size of the disk.
  EXPECT_FALSE(ensure_free_space(dir.path(), ~0ULL / 4));
  EXPECT_TRUE(ensure_free_space(dir.path() / "missing", ~0ULL)) << "a failed query passes";
}

TEST(UtcStamp, HasTheFixedShape) {
  auto stamp = utc_stamp();
  // Eight characters, a dash and six more. The first two digits are those of the century.
  ASSERT_EQ(stamp.size(), 15u) << stamp;
  EXPECT_EQ(stamp[8], '-');
  EXPECT_EQ(stamp.substr(0, 2), "20");
}

class SwapTest : public ConversionTest {
 protected:
  // The new file: an encrypted copy of the current history.
  void make_new_file() {
    // `source` closes when the helper returns, so it leaves no open connection of its own on the
    // history for the swap that follows.
    auto source = open(history());
    ASSERT_TRUE(export_converted_copy(source, converting(), kKey));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) out.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so sorting is what makes two lists comparable.
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(SwapTest, WithoutSideFilesMovesOnlyTheDatabase) {
  make_history(history());
  make_new_file();
  // Both files are read before the swap, since afterwards `quarro.db` names the new content and
  // the old bytes sit under the set-aside name.
  auto old_bytes = read_file(history());
  auto new_bytes = read_file(converting());
  auto set_aside = swap_in_database(dir_.path(), converting(), "quarro.db.superseded-1");
  ASSERT_TRUE(set_aside) << set_aside.error();
  EXPECT_EQ(*set_aside, dir_ / "quarro.db.superseded-1");
  EXPECT_EQ(names(), (std::vector<std::string>{"quarro.db", "quarro.db.superseded-1"}));
  EXPECT_EQ(read_file(history()), new_bytes);
  EXPECT_EQ(read_file(*set_aside), old_bytes);
  struct stat info{};
  ASSERT_EQ(::stat(history().c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SwapTest, WithSideFilesTheyFollowUnderTheSameName) {
  make_history(history());
  make_new_file();
  // A connection kept open keeps the log and index beside the history, as the shared one does.
  auto shared = open(history());
  // Written after the encrypted copy was made, so this row exists in the original only: 4 messages
  // there against 3 in the new file, as counted at the end.
  ASSERT_TRUE(shared.exec("INSERT INTO messages(body) VALUES ('late')"));
  ASSERT_TRUE(fs::exists(dir_ / "quarro.db-wal"));
  auto set_aside = swap_in_database(dir_.path(), converting(), "quarro.db.superseded-1");
  ASSERT_TRUE(set_aside) << set_aside.error();
  // No `quarro.db-wal` or `quarro.db-shm` may remain, because SQLite would take them for side
  // files of the new database.
  EXPECT_EQ(names(), (std::vector<std::string>{"quarro.db", "quarro.db.superseded-1", "quarro.db.superseded-1-shm",
                                               "quarro.db.superseded-1-wal"}));
  EXPECT_EQ(fs::file_size(dir_ / "quarro.db.superseded-1-wal"), 0u) << "the log went into the main file first";
  EXPECT_EQ(count_table_rows(open(*set_aside)).value().at("messages"), 4);
  EXPECT_EQ(count_table_rows(open(history(), kKey)).value().at("messages"), 3);
}

TEST_F(SwapTest, FailingFinalRenameLeavesEverythingAsItWas) {
  make_history(history());
  auto shared = open(history());
  ASSERT_TRUE(shared.exec("INSERT INTO messages(body) VALUES ('late')"));
  auto before = names();
  // The file to be moved in does not exist, so putting it in place fails. The original must then
  // be back under its own name, which the unchanged list of names shows.
  auto swapped = swap_in_database(dir_.path(), dir_ / "no-such-file", "quarro.db.superseded-1");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().rfind("could not put the new database in place: ", 0), 0u) << swapped.error();
  EXPECT_EQ(names(), before);
  EXPECT_EQ(count_table_rows(open(history())).value().at("messages"), 4) << "only the log moved into the main file";
}

TEST_F(SwapTest, ALogThatStaysInUseRefuses) {
  make_history(history());
  make_new_file();
  auto writer = open(history());
  ASSERT_TRUE(writer.exec("INSERT INTO messages(body) VALUES ('late')"));
  // A reader inside a transaction pins the log: the checkpoint cannot empty it.
  auto reader = open(history());
  // `BEGIN` alone takes no snapshot in SQLite; it is the `SELECT` that starts the read and holds
  // the log at this point.
  ASSERT_TRUE(reader.exec("PRAGMA busy_timeout = 0; BEGIN; SELECT COUNT(*) FROM messages;"));
  // This row lands in the log after the reader's snapshot, so the log cannot be emptied for as
  // long as that transaction lasts.
  ASSERT_TRUE(writer.exec("INSERT INTO messages(body) VALUES ('later')"));
  auto before = names();
  auto swapped = swap_in_database(dir_.path(), converting(), "quarro.db.superseded-1");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().rfind("could not set the original aside: ", 0), 0u) << swapped.error();
  // The refusal comes with the names untouched: nothing is left renamed when the log cannot be
  // emptied.
  EXPECT_EQ(names(), before);
  reader.rollback_if_open();
}

}  // namespace
}  // namespace quarro::vault::test
