// Opening the history: plain or keyed, where the key comes from, and what a path may never do.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <stdexcept>

#include "base/try.h"
#include "platform/data_folder.h"
#include "platform/keyring.h"
#include "store/db_key.h"
#include "store/history_db.h"
#include "base/home_path.h"
#include "store/schema_steps.h"
#include "store_fixture.h"

namespace quarro::store::test {
namespace {

namespace fs = std::filesystem;
using quarro::test::read_file;
using quarro::test::ScopedEnv;
using quarro::test::write_file;

// Follows the opening of a history file from the outside in: expanding a home path, telling plain
// files from encrypted ones by their first 16 bytes, opening with a given key, finding the key in
// the cache or keyring, and the start-up path that also migrates the schema. A file that looks
// encrypted needs a key that fits; plain, short, empty and missing files are opened without one.
// Damage found by SQLite stops later writes to that file, while a wrong or absent key must not.
// The texts below are the exact refusals that several tests expect.
const std::string kPlainHeader("SQLite format 3\0", 16);
const std::string kNotOnThisComputer = "quarro.db is encrypted and its key is not on this computer";
const std::string kWrongKey = "quarro.db is encrypted and that key does not open it";
const std::string kNotAKey = "that is not a database key";

// Runs the test body in another working folder and comes back.
class ScopedCwd {
 public:
  // The old folder is saved in the initializer, before the body changes it. The working folder
  // belongs to the whole process, so it has to be put back.
  explicit ScopedCwd(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  // Runs also when a failed ASSERT returns early, so later tests do not start in a folder that is
  // gone.
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(ExpandHome, OnlyALeadingTildeWithOrWithoutSlashExpands) {
  struct Case {
    const char* path;
    const char* expanded;
  };
  // "~bob/x" stays as it is: the tilde counts only when it is the whole path or is followed
  // directly by a slash.
  const Case cases[] = {
      {"~", "/home/ada"},
      {"~/", "/home/ada/"},
      {"~/notes.md", "/home/ada/notes.md"},
      {"~/a/b", "/home/ada/a/b"},
      {"~bob/x", "~bob/x"},
      {"~~", "~~"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel/x", "rel/x"},
      {"", ""},
  };
  {
    ScopedEnv home("HOME", "/home/ada");
    for (const auto& c : cases) EXPECT_EQ(expand_home(c.path), c.expanded) << c.path;
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    // With no HOME to put in its place, even a bare "~" comes back unchanged.
    for (const auto& c : cases) EXPECT_EQ(expand_home(c.path), c.path) << "HOME unset: " << c.path;
  }
  {
    ScopedEnv home("HOME", "/home/\xFF");
    EXPECT_EQ(expand_home("~/x"), "~/x") << "a HOME that is not UTF-8 counts as unset";
  }
}

using IsDbEncryptedTest = StoreTest;

TEST_F(IsDbEncryptedTest, OnlyAFullForeignHeaderCountsAsEncrypted) {
  struct Case {
    const char* label;
    std::string bytes;
    bool encrypted;
  };
  // All 16 header bytes are needed to call a file encrypted, so 15 foreign bytes still count as
  // plain. "SQLite format 3!" differs from the plain header only in its 16th byte, where the zero
  // belongs, and that is enough to count as encrypted.
  const Case cases[] = {
      {"empty", "", false},
      {"shorter than the header", "SQLite format", false},
      {"fifteen foreign bytes", std::string(15, 'x'), false},
      {"the header and a page", kPlainHeader + std::string(100, '\x01'), false},
      {"the header without its zero byte", "SQLite format 3!" + std::string(100, '\x01'), true},
      {"sixteen foreign bytes", std::string(16, '\xA5'), true},
  };
  for (const auto& c : cases) {
    write_file(db_path(), c.bytes);
    EXPECT_EQ(is_db_encrypted(db_path()), c.encrypted) << c.label;
  }
  // A missing file is an answer, not an error, which lets a new history be created without a key.
  EXPECT_EQ(is_db_encrypted(dir_ / "missing.db"), false);
}

TEST_F(IsDbEncryptedTest, UnreadablePathsReportThePathAsGiven) {
  fs::create_directory(dir_ / "folder.db");
  // The folder exists, so the failure must surface as an error and not pass for a plain file.
  EXPECT_EQ(is_db_encrypted(dir_ / "folder.db").error(), "read " + (dir_ / "folder.db").string() + ": Is a directory");
  write_file(dir_ / "file", "x");
  // A regular file stands where a folder is needed. That is reported as an error, unlike a file
  // that is simply missing.
  EXPECT_EQ(is_db_encrypted(dir_ / "file" / "x.db").error(),
            "read " + (dir_ / "file" / "x.db").string() + ": Not a directory");
}

// Whether another process would be kept off the file: F_GETLK from a child sees this process's locks.
bool another_process_sees_a_lock(const fs::path& path) {
  // F_GETLK does not report locks held by the calling process, so the question has to be asked
  // from a child.
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe{};
    // A write lock conflicts with shared locks as well as exclusive ones, so probing for it finds
    // either kind. Start and length stay zero, which covers everything up to the end of the file.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;  // the whole file, SQLite's lock bytes included
    if (fd < 0 || fcntl(fd, F_GETLK, &probe) != 0) _exit(2);
    // fcntl sets the type to F_UNLCK when nothing stands in the way. Exit code 0 means a lock was
    // seen, 1 none, and 2 that the probe failed. _exit skips the exit handlers the child inherited
    // from the test process.
    _exit(probe.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the probe could not run";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(IsDbEncryptedTest, TheCheckLeavesTheLocksOfALiveConnectionInPlace) {
  // POSIX drops all of a process's record locks on a file as soon as the process closes any
  // descriptor for it. A check that simply opened and closed the file would therefore unlock this
  // live connection without any error.
  Connection held = open_plain(db_path());
  ASSERT_TRUE(held.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(another_process_sees_a_lock(db_path())) << "a WAL connection keeps a shared lock";
  // The second round catches a check that behaves only the first time the file is seen.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(is_db_encrypted(db_path()), false);
    EXPECT_TRUE(ConnectionFactory::for_file(db_path()));
    EXPECT_TRUE(another_process_sees_a_lock(db_path())) << "round " << round;
  }
  EXPECT_TRUE(held.exec("INSERT INTO t VALUES (2)"));
}

TEST_F(IsDbEncryptedTest, AfterSqliteCallsTheFileDamagedNothingMoreIsWrittenToIt) {
  std::int64_t root = 0;
  std::int64_t page_size = 0;
  {
    Connection setup = open_plain(db_path());
    // 400 rows of 200 characters are about 80,000 bytes, far more than one page, so the root page
    // of big is the top of a tree. The table small has its own page, which the damage does not
    // touch.
    ASSERT_TRUE(setup.exec(
        "CREATE TABLE big(x TEXT); CREATE TABLE small(y);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
        " INSERT INTO big SELECT printf('%.200c', 'x') FROM n"));
    root = query_int(setup, "SELECT rootpage FROM sqlite_master WHERE name = 'big'");
    page_size = query_int(setup, "PRAGMA page_size");
  }
  {
    // The table's root page overwritten: no valid page type, no valid cells.
    std::fstream file(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so page n starts at (n - 1) * page_size. With 4096-byte pages,
    // page 2 begins at byte 4096.
    file.seekp((root - 1) * page_size);
    const std::string junk(static_cast<std::size_t>(page_size), '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const std::string before = read_file(db_path());
  Connection connection = open_plain(db_path());
  // Writing to small does not read the broken page, so nothing has reported damage up to this
  // point.
  ASSERT_TRUE(connection.exec("INSERT INTO small VALUES (1)")) << "nothing is known to be damaged yet";
  auto scan = connection.prepare("SELECT count(*) FROM big");
  ASSERT_TRUE(scan);
  // Counting the rows of big reads its overwritten root page, and this is where SQLite first
  // reports the damage.
  auto scanned = scan->step();
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), "database disk image is malformed");

  const std::string refusal = db_path().string() +
                              " is damaged, so nothing more is written to it (writing would spread the damage); "
                              "quit and restore or repair that file";
  EXPECT_EQ(connection.exec("INSERT INTO small VALUES (2)").error(), refusal);
  auto insert = connection.prepare("INSERT INTO small VALUES (3)");
  // Preparing still succeeds; the refusal comes when the statement is stepped.
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->step().error(), refusal);
  // A connection opened after the discovery is refused too, so the mark belongs to the file and
  // not to the connection that found the damage.
  Connection another = open_plain(db_path());
  EXPECT_EQ(another.exec("BEGIN; DELETE FROM small; COMMIT").error(), refusal);
  // The BEGIN may have taken effect before the DELETE was refused, so any open transaction is
  // ended before reading.
  another.rollback_if_open();
  // The one row is the insert made before the scan; both later inserts and the DELETE changed
  // nothing.
  EXPECT_EQ(query_int(another, "SELECT count(*) FROM small"), 1) << "reads still answer";
}

class OpenDbWithKeyTest : public StoreTest {};

TEST_F(OpenDbWithKeyTest, KeyChecksNeverMarkTheFileDamaged) {
  make_encrypted_file(db_path(), kKeyA);
  auto open_before = open_db_with_key(db_path(), kKeyA);
  ASSERT_TRUE(open_before) << open_before.error();
  // Prepared before the failed key checks and stepped after them, so it shows whether those checks
  // affected a connection that was already open.
  auto insert = open_before->prepare("INSERT INTO secret VALUES ('from the connection open before')");
  ASSERT_TRUE(insert);

  EXPECT_EQ(open_db_with_key(db_path(), kKeyB).error(), kWrongKey);
  {
    auto unkeyed = open_db_with_key(db_path(), std::nullopt);
    ASSERT_TRUE(unkeyed);
    // SQLite gives this same text for an encrypted file read without its key and for a broken one.
    // Here it must not count as damage.
    EXPECT_EQ(unkeyed->exec("SELECT * FROM secret").error(), "file is not a database");
  }
  auto stepped = insert->step();
  EXPECT_TRUE(stepped) << stepped.error();
  auto keyed = open_db_with_key(db_path(), kKeyA);
  ASSERT_TRUE(keyed) << keyed.error();
  auto written = keyed->exec("INSERT INTO secret VALUES ('after the checks')");
  EXPECT_TRUE(written) << written.error();
  // One row came with the encrypted file, one from the statement prepared early and one from the
  // new connection, which makes three.
  EXPECT_EQ(query_int(*keyed, "SELECT count(*) FROM secret"), 3);
}

TEST_F(OpenDbWithKeyTest, APlainFileThatBecameNoDatabaseStillCountsAsDamaged) {
  Connection open_before = open_plain(db_path());
  ASSERT_TRUE(open_before.exec("CREATE TABLE t(x)"));
  auto insert = open_before.prepare("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(insert);
  {
    // The plain header kept, the page size after it made impossible.
    std::fstream file(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    // The two bytes at offset 16 hold the page size, high byte first. Here they become 3, while
    // SQLite needs a power of two of at least 512. The first 16 bytes stay intact, so the file
    // still looks plain.
    file.seekp(16);
    file.write("\x00\x03", 2);
  }
  Connection another = open_plain(db_path());
  EXPECT_EQ(another.exec("SELECT * FROM t").error(), "file is not a database");
  // No key is involved this time, so "file is not a database" does count as damage, and the
  // statement prepared earlier on the other connection is refused.
  EXPECT_EQ(insert->step().error(), db_path().string() +
                                        " is damaged, so nothing more is written to it (writing would spread the "
                                        "damage); quit and restore or repair that file");
}

TEST_F(OpenDbWithKeyTest, ConnectionHasTheHouseSettings) {
  auto db = open_db_with_key(db_path(), std::nullopt);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(fs::exists(db_path())) << "a missing file is created";
  EXPECT_EQ(query_int(*db, "PRAGMA busy_timeout"), 5000);
  ASSERT_TRUE(db->exec("CREATE TABLE t (k INTEGER PRIMARY KEY); INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(db->exec("INSERT INTO t VALUES (1)"));
  // Without extended codes this would be the general SQLITE_CONSTRAINT, which does not tell a
  // primary key clash from other constraint failures.
  EXPECT_EQ(sqlite3_errcode(db->get()), SQLITE_CONSTRAINT_PRIMARYKEY) << "extended result codes are on";
  EXPECT_EQ(kOpenFlags, 0x8046);
}

TEST_F(OpenDbWithKeyTest, LinkedSqlcipherIsTheExpectedBuild) {
  auto db = open_plain(db_path());
  EXPECT_EQ(query_text(db, "PRAGMA cipher_version"), "4.5.5 community");
  EXPECT_EQ(query_text(db, "SELECT sqlite_version()"), "3.42.0");
}

TEST_F(OpenDbWithKeyTest, RightKeyInEitherCaseOpensAndWrongKeyIsRefused) {
  make_encrypted_file(db_path(), kKeyA);
  std::string upper = kKeyA;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper and lower case hex digits spell the same key, so both forms must open the file.
  for (const std::string& key : {std::string(kKeyA), upper}) {
    auto db = open_db_with_key(db_path(), key);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(query_text(*db, "SELECT word FROM secret"), "hidden");
  }
  EXPECT_EQ(open_db_with_key(db_path(), kKeyB).error(), kWrongKey);

  auto unkeyed = open_db_with_key(db_path(), std::nullopt);
  ASSERT_TRUE(unkeyed) << "no page is read before the first statement";
  EXPECT_EQ(unkeyed->exec("SELECT * FROM secret").error(), "file is not a database");
}

TEST_F(OpenDbWithKeyTest, MalformedKeysAreRefusedBeforeAnyKeyStatement) {
  // On a plain file a key statement would make the probe fail with the wrong-key text instead.
  open_plain(db_path());
  const std::string key = kKeyA;
  // Two of these are 64 characters long, one starting with g and one ending in a space, so
  // checking the length alone would let them through.
  for (const std::string& bad : {key.substr(1), key + "a", "g" + key.substr(1), key.substr(0, 63) + " ", std::string()}) {
    EXPECT_EQ(open_db_with_key(db_path(), bad).error(), kNotAKey) << "[" << bad << "]";
  }
}

TEST_F(OpenDbWithKeyTest, OpenFailuresNameThePathAsGiven) {
  const fs::path nowhere = dir_ / "no-such-folder" / "quarro.db";
  // SQLite can create a missing file but not a missing folder.
  EXPECT_EQ(open_db_with_key(nowhere, std::nullopt).error(),
            "open " + nowhere.string() + ": unable to open database file");
  // The path continues after a zero byte. Passed on as a C string it would end there and name
  // quarro.db itself, which is why the last check looks for that file.
  const fs::path with_zero = db_path().string() + std::string("\0x", 2);
  auto refused = open_db_with_key(with_zero, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("open " + with_zero.string() + ": ")) << refused.error();
  EXPECT_FALSE(fs::exists(db_path())) << "nothing is created up to the zero byte";
}

TEST_F(OpenDbWithKeyTest, PathsAreNeverReadAsUris) {
  // The names below are relative, so the working folder is moved to the test's own folder, where
  // the files they create belong.
  ScopedCwd cwd(dir_.path());
  // As a URI these would pick a VFS that does not exist, or read-only mode on another file.
  for (const std::string name : {"file:evil.db?vfs=nope", "file:x.db?mode=ro&key=abc", "relative.db"}) {
    auto db = open_db_with_key(name, std::nullopt);
    ASSERT_TRUE(db) << name << ": " << db.error();
    ASSERT_TRUE(db->exec("CREATE TABLE t (x)")) << name;
    // The whole name, question mark included, must be the file's name. Read as a URI, the first
    // would have created evil.db.
    EXPECT_TRUE(fs::is_regular_file(dir_ / name)) << "a file literally named " << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "evil.db"));
  EXPECT_FALSE(fs::exists(dir_ / "x.db"));
}

class OpenHistoryDbTest : public StoreTest {};

TEST_F(OpenHistoryDbTest, PlainAndMissingFilesOpenWithoutAKeyEvenWhenOneIsCached) {
  ASSERT_TRUE(cache_db_key(kKeyA));
  ASSERT_TRUE(open_plain(db_path()).exec("CREATE TABLE t (x)"));
  auto plain = open_history_db(db_path());
  // The file's header decides, not the cache: applying the cached key to a plain file would make
  // it unreadable.
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(query_int(*plain, "SELECT count(*) FROM t"), 0);

  auto created = open_history_db(dir_ / "new.db");
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(created->exec("CREATE TABLE t (x)"));
  // The table created just before makes SQLite write its first page. A plain header there shows
  // that the cached key did not encrypt the new file.
  EXPECT_EQ(read_file(dir_ / "new.db").substr(0, 16), kPlainHeader);
  EXPECT_EQ(keyring_->reads(), 0);
}

TEST_F(OpenHistoryDbTest, EncryptedFileUsesTheKeyringKeyOnce) {
  make_encrypted_file(db_path(), kKeyA);
  ASSERT_TRUE(keyring_->write(platform::kDatabaseKeyAccount, kKeyA));
  for (int i = 0; i < 2; ++i) {
    auto db = open_history_db(db_path());
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(query_text(*db, "SELECT word FROM secret"), "hidden");
  }
  // The first open reads the keyring and fills the cache, and the second is served from it.
  EXPECT_EQ(keyring_->reads(), 1);
}

TEST_F(OpenHistoryDbTest, EncryptedFileWithAnotherKeyIsRefused) {
  make_encrypted_file(db_path(), kKeyA);
  ASSERT_TRUE(keyring_->write(platform::kDatabaseKeyAccount, kKeyB));
  EXPECT_EQ(open_history_db(db_path()).error(), kWrongKey);
  ASSERT_TRUE(keyring_->write(platform::kDatabaseKeyAccount, "not hex"));
  // The first attempt left kKeyB in the cache even though it did not open the file. Without
  // clearing it, "not hex" would never be read.
  ASSERT_TRUE(clear_cached_db_key());
  EXPECT_EQ(open_history_db(db_path()).error(), kNotAKey);
}

TEST_F(OpenHistoryDbTest, EncryptedFileWithoutAKeyAsksTheKeyringEachTime) {
  make_encrypted_file(db_path(), kKeyA);
  EXPECT_EQ(open_history_db(db_path()).error(), kNotOnThisComputer);
  EXPECT_EQ(open_history_db(db_path()).error(), kNotOnThisComputer);
  // A missing key is not cached, so both attempts ask the keyring, and a key added later would be
  // found without a restart.
  EXPECT_EQ(keyring_->reads(), 2);
}

TEST_F(OpenHistoryDbTest, KeyringFailureHidesBehindTheMissingKeyText) {
  make_encrypted_file(db_path(), kKeyA);
  for (auto kind : {platform::KeyringError::Kind::Unavailable, platform::KeyringError::Kind::Failed}) {
    keyring_->fail_with(platform::KeyringError{kind, "refused"});
    // Both kinds of failure end in the same text, and the keyring's own "refused" does not appear
    // in it.
    EXPECT_EQ(open_history_db(db_path()).error(), kNotOnThisComputer);
  }
}

TEST_F(OpenHistoryDbTest, ReadFailurePassesThrough) {
  fs::create_directory(db_path());
  // The header check cannot read a folder, and its error comes back as it is, before any key is
  // looked for.
  EXPECT_EQ(open_history_db(db_path()).error(), "read " + db_path().string() + ": Is a directory");
}

// Start-up's way in: the data folder, the factory for its history, the schema brought up to date.
class OpenDatabaseTest : public StoreTest {
 protected:
  // Points the data folder at the test's own folder for as long as the fixture lives, so start-up
  // code works on db_path() and not on a real history.
  ScopedEnv data_dir_{"QUARRO_DATA_DIR", dir_.path().string()};

  static std::expected<Connection, std::string> open_database() {
    auto folder = QUARRO_TRY(platform::data_folder());
    // Each step hands its error straight back, so a failure to find the folder, choose the key or
    // migrate becomes the result of the whole call.
    return open_current_history(QUARRO_TRY(ConnectionFactory::for_file(folder / kHistoryFileName)));
  }
  static std::expected<SharedDb, std::string> open_database_shared() { return SharedDb(QUARRO_TRY(open_database())); }
};

TEST_F(OpenDatabaseTest, MissingFileIsCreatedWithTheFullSchema) {
  auto db = open_database();
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(query_int(*db, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
}

TEST_F(OpenDatabaseTest, EmptyFileIsMigratedAndShortFileIsRefusedUntouched) {
  write_file(db_path(), "");
  auto empty = open_database();
  ASSERT_TRUE(empty) << empty.error();
  // SQLite treats a file of zero bytes as an empty database, so it gets the full schema just like
  // a missing one.
  EXPECT_EQ(query_int(*empty, "PRAGMA user_version"), kSchemaVersion);

  const fs::path short_file = dir_ / "short" / "quarro.db";
  fs::create_directories(short_file.parent_path());
  // Ten bytes are fewer than the 16 of a header, so the file counts as plain and no key is asked
  // for. SQLite then rejects it at the first read.
  write_file(short_file, "not sqlite");
  // Replaces the fixture's folder for the rest of this test.
  ScopedEnv elsewhere("QUARRO_DATA_DIR", short_file.parent_path().string());
  auto refused = open_database();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "read user_version: file is not a database");
  EXPECT_EQ(read_file(short_file), "not sqlite");
}

TEST_F(OpenDatabaseTest, CorruptFileIsRefusedAndNeverChanged) {
  // 16 header bytes and 4080 of filler make 4096, the same size as the foreign file below.
  const std::string plain_garbage = kPlainHeader + std::string(4080, '\x5A');
  const std::string foreign_garbage = std::string(4096, '\x5A');
  struct Case {
    const char* label;
    std::string bytes;
    const char* cached_key;
    std::string message;
  };
  // The first case passes as plain and fails on the schema version read. The other two look
  // encrypted, so the message depends on whether a key is at hand: without one the key is reported
  // missing, with one it is reported wrong.
  const Case cases[] = {
      {"header then garbage", plain_garbage, nullptr, "read user_version: file is not a database"},
      {"garbage, no key", foreign_garbage, nullptr, kNotOnThisComputer},
      {"garbage, a key", foreign_garbage, kKeyA, kWrongKey},
  };
  for (const auto& c : cases) {
    write_file(db_path(), c.bytes);
    // The cache is shared by the whole process, so each case sets or clears it and does not
    // inherit the key of the case before.
    ASSERT_TRUE(c.cached_key ? cache_db_key(c.cached_key) : clear_cached_db_key());
    EXPECT_EQ(open_database().error(), c.message) << c.label;
    // Start-up sets the journal mode and migrates, both of which write to the file, so the bytes
    // are compared to show that the refusal came first.
    EXPECT_EQ(read_file(db_path()), c.bytes) << c.label;
  }
}

TEST_F(OpenDatabaseTest, DataFolderFailurePassesThrough) {
  write_file(dir_ / "a-file", "x");
  // A folder cannot be created beneath a regular file, so finding the data folder fails before any
  // database is touched.
  ScopedEnv blocked("QUARRO_DATA_DIR", (dir_ / "a-file" / "data").string());
  auto refused = open_database();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("create app data dir: ")) << refused.error();
}

TEST_F(OpenDatabaseTest, MigrationFailureIsTheResult) {
  // 35 is one above the newest version this build knows, 34, which makes it the smallest value
  // that must be refused.
  ASSERT_TRUE(open_plain(db_path()).exec("PRAGMA user_version = 35"));
  EXPECT_EQ(open_database().error(),
            "database schema v35 is newer than this build supports (v34). Update Quarro rather than downgrading it.");
}

TEST_F(OpenDatabaseTest, SharedHandlesAreIndependentAndReportPoison) {
  auto first = open_database_shared();
  auto second = open_database_shared();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  {
    auto a = first->lock();
    auto b = second->lock();  // would block forever if the two shared one mutex
    ASSERT_TRUE(a && b);
    // Each call opened its own connection, so the two raw handles differ although both use the
    // same file.
    EXPECT_NE((*a)->get(), (*b)->get());
  }

  // A copy shares the connection and its mutex with first, so a failure under the copy's lock must
  // show through first as well.
  SharedDb copy = *first;
  try {
    auto guard = copy.lock();
    // The guard is destroyed while the exception is still on its way out, and that is what marks
    // the lock as poisoned.
    throw std::runtime_error("failed while holding the connection");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(first->lock().error(), "db lock: poisoned lock: another task failed inside");
  // second has a mutex of its own, so the failure under the other handle does not reach it.
  EXPECT_TRUE(second->lock());
}

}  // namespace
}  // namespace quarro::store::test
