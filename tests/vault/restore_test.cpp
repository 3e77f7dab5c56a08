// Inspecting and restoring a saved history, plain or under its recovery key.
#include <gtest/gtest.h>

#include "platform/keyring.h"
#include "store/db_key.h"
#include "store/schema_steps.h"
#include "vault/recovery_key.h"
#include "vault/restore.h"
#include "vault_fixture.h"

namespace quarro::vault::test {
namespace {

namespace fs = std::filesystem;

// Adds to the plain history two copies of it, one plain and one encrypted under a key that the
// keyring does not hold. Both are made before a test changes the history, so they keep its first
// three messages.
class RestoreTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    key_.fill(0x5A);
    save_backup();
    auto plain = store::open_db_with_key(backup(), std::nullopt);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(export_converted_copy(*plain, encrypted(), sql_key_hex(key_)));
  }
  fs::path encrypted() const { return dir_ / "saved-encrypted.db"; }
  // Turns either outcome, the details or the error text, into one string, so a single table can
  // hold accepted and refused files alike. Counts and version print as null when the file could
  // not be read without a key.
  std::string info(const fs::path& path, std::optional<std::string_view> key) {
    auto answer = inspect_restore_file(path.string(), key);
    if (!answer) return answer.error();
    auto show = [](auto value) { return value ? std::to_string(*value) : std::string("null"); };
    return fmt::format("encrypted={} needs_key={} conversations={} messages={} version={}", answer->encrypted,
                       answer->needs_key, show(answer->conversations), show(answer->messages),
                       show(answer->schema_version));
  }
  DatabaseKey key_{};
};

TEST_F(RestoreTest, InspectAnswers) {
  std::string typed = recovery_key_text(key_);
  std::string loose = typed;
  // Makes the text lower case with spaces for hyphens, to show that the restore path accepts the
  // same loose typing as the key parser.
  for (auto& c : loose) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const fs::path junk = dir_ / "junk.bin";
  quarro::test::write_file(junk, std::string(100, 'z'));
  const fs::path foreign = dir_ / "foreign.db";
  // The connection is a temporary that closes at the end of the statement, so the file is complete
  // and free before it is inspected.
  ASSERT_TRUE(store::open_db_with_key(foreign, std::nullopt)->exec("CREATE TABLE notes(x)"));
  const fs::path newer = dir_ / "newer.db";
  fs::copy_file(backup(), newer);
  // One above the version this build knows, which the expected answers give as 34. The tables are
  // still those of a valid history, so only the number can cause the refusal.
  ASSERT_TRUE(store::open_db_with_key(newer, std::nullopt)->exec("PRAGMA user_version = 35"));
  // Another program's tables under the same names, as the history's first sight of them counts them.
  const fs::path same_names = dir_ / "same-names.db";
  // The table names match but the columns do not, and both tables have rows, so a check by name
  // and count alone would accept this file.
  ASSERT_TRUE(store::open_db_with_key(same_names, std::nullopt)
                  ->exec("CREATE TABLE conversations(key TEXT PRIMARY KEY, name TEXT);"
                         "CREATE TABLE messages(conversation TEXT, body TEXT);"
                         "INSERT INTO conversations VALUES ('a', 'b'); INSERT INTO messages VALUES ('a', 'hello');"));
  // The history's own two tables at the current version, and nothing else of it.
  const fs::path two_tables = dir_ / "two-tables.db";
  // The version claims that every schema step has run, although only the first one has, so what
  // the later steps add is absent and no upgrade would supply it.
  ASSERT_TRUE(store::open_db_with_key(two_tables, std::nullopt)
                  ->exec(store::schema_steps()[0] + fmt::format("PRAGMA user_version = {};", store::kSchemaVersion)));
  // A history from before the version was kept: the first step's tables at version 0.
  const fs::path unversioned = dir_ / "unversioned.db";
  // The same step as above, but without a version set. Version 0 says that the later steps are
  // still to come, so this file is accepted where the one above is refused.
  ASSERT_TRUE(store::open_db_with_key(unversioned, std::nullopt)
                  ->exec(store::schema_steps()[0] +
                         "INSERT INTO conversations VALUES ('c', 't', 'm', 'x', 'x');"
                         "INSERT INTO messages (id, conversation_id, role, content, created_at, seq) VALUES "
                         "('m', 'c', 'user', 'hi', 'x', 0);"));
  const fs::path orphaned = dir_ / "orphaned.db";
  fs::copy_file(backup(), orphaned);
  // With foreign keys enforced SQLite would reject this row, so enforcement is switched off for
  // this connection. Every table and the version stay right; only the link from the message to its
  // conversation is broken.
  ASSERT_TRUE(store::open_db_with_key(orphaned, std::nullopt)
                  ->exec("PRAGMA foreign_keys = OFF; INSERT INTO messages (id, conversation_id, role, content, "
                         "created_at, seq) VALUES ('lost', 'gone', 'user', 'x', 'x', 0)"));
  const std::string not_ours =
      "That is a database, but not one of quarro's — its tables are not the ones a quarro history has.";
  DatabaseKey other{};
  struct Case {
    const char* label;
    fs::path path;
    std::optional<std::string> key;
    std::string answer;
  };
  // A file that does not read as a plain database is reported as encrypted, which is why junk
  // first asks for a key and is refused only once one is given. A blank key counts as no key, and
  // a key given for a plain file is not used. A malformed key gets the parser's message, a
  // well-formed one that does not fit gets the message about the file.
  const Case cases[] = {
      {"plain", backup(), std::nullopt, "encrypted=false needs_key=false conversations=1 messages=3 version=34"},
      {"plain, a key ignored", backup(), typed, "encrypted=false needs_key=false conversations=1 messages=3 version=34"},
      {"encrypted, no key", encrypted(), std::nullopt, "encrypted=true needs_key=true conversations=null messages=null version=null"},
      {"encrypted, blank key", encrypted(), "   ", "encrypted=true needs_key=true conversations=null messages=null version=null"},
      {"encrypted, loose key", encrypted(), loose, "encrypted=true needs_key=false conversations=1 messages=3 version=34"},
      {"encrypted, wrong key", encrypted(), recovery_key_text(other), "That recovery key does not open this file."},
      {"malformed key", encrypted(), "ABC", "A recovery key is 52 characters, in 13 groups of 4. That one has 3."},
      {"missing", dir_ / "gone.db", std::nullopt, "Quarro cannot find that file."},
      {"not SQLite, no key", junk, std::nullopt, "encrypted=true needs_key=true conversations=null messages=null version=null"},
      {"not SQLite, a key", junk, typed, "That recovery key does not open this file."},
      {"another program's", foreign, std::nullopt, "That is a database, but not one of quarro's — it has no conversations in it."},
      {"another program's, with the same table names", same_names, std::nullopt, not_ours},
      {"the two tables alone at the current version", two_tables, std::nullopt, not_ours},
      {"from before versions were kept", unversioned, std::nullopt,
       "encrypted=false needs_key=false conversations=1 messages=1 version=0"},
      {"a message without its conversation", orphaned, std::nullopt,
       "That copy has 1 message whose conversation is missing, so quarro could not open it. Your current history "
       "stays as it is."},
      {"newer", newer, std::nullopt,
       "That copy came from a newer version of quarro (its format is v35, this one understands v34). Update quarro "
       "first, then bring it in — restoring it now would leave quarro unable to open it."},
  };
  for (const auto& c : cases) EXPECT_EQ(info(c.path, c.key), c.answer) << c.label;
  EXPECT_FALSE(fs::exists(dir_ / "gone.db")) << "a picked file is never created";
  // Restoring repeats the check by itself and does not rely on the file having been inspected
  // before.
  for (const auto& path : {same_names, two_tables}) {
    auto restored = restore_my_history(dir_.path(), *db_, path.string(), std::nullopt, restart_);
    ASSERT_FALSE(restored) << path;
    EXPECT_EQ(restored.error(), not_ours);
  }
  EXPECT_EQ(restarts_, 0);
  // Nothing was set aside, so the refusals came before the swap began.
  EXPECT_TRUE(set_aside_files(kReplacedPrefix).empty());
}

TEST_F(RestoreTest, RestoringAnEncryptedCopyStoresItsKeyAfterTheSwap) {
  // The history now has four messages and the copy three, so the counts below tell which of the
  // two a file holds.
  add_message("extra", "done");
  EXPECT_EQ(restore_my_history(dir_.path(), *db_, encrypted().string(), std::nullopt, restart_).error(),
            "That file is encrypted. Quarro needs its recovery key.");
  // The whole file is remembered, because opening a database can write to it even when no row
  // changes.
  const auto picked = quarro::test::read_file(encrypted());
  auto restored = restore_my_history(dir_.path(), *db_, encrypted().string(), recovery_key_text(key_), restart_);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(quarro::test::read_file(encrypted()), picked) << "the picked file is only read";
  // The keyring must end up with the key of the history now in place, or the next start would find
  // it locked.
  EXPECT_EQ(keyring_->read(platform::kDatabaseKeyAccount).value(), sql_key_hex(key_));
  EXPECT_EQ(messages_in(history(), sql_key_hex(key_)), 3);
  auto replaced = set_aside_files(kReplacedPrefix);
  // The number of files is left open, since a log and index may or may not lie beside the
  // database. The first name is the database itself.
  ASSERT_FALSE(replaced.empty());
  // It opens without a key, so the replaced history was moved as it was and not converted.
  EXPECT_EQ(messages_in(dir_ / replaced[0], std::nullopt), 4) << "the history that was there is kept";
}

TEST_F(RestoreTest, RestoringAPlainCopyLeavesTheKeyringAlone) {
  // The value is not a usable key, only a marker: storing the typed key or deleting the item would
  // both change it.
  ASSERT_TRUE(keyring_->write(platform::kDatabaseKeyAccount, "kept"));
  // A valid recovery key is passed along with a plain copy. It must be neither used nor stored,
  // because the restored history does not need one.
  auto restored = restore_my_history(dir_.path(), *db_, backup().string(), recovery_key_text(key_), restart_);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(keyring_->read(platform::kDatabaseKeyAccount).value(), "kept");
  EXPECT_FALSE(store::is_db_encrypted(history()).value());
  EXPECT_EQ(messages_in(history(), std::nullopt), 3);
}

// A copy damaged where opening and counting do not look is refused by both commands before it can
// replace anything, and the history in use stays as it was.
TEST_F(RestoreTest, ADamagedCopyIsRefusedAndTheHistoryStays) {
  {
    // The guard lives in its own scope because the later steps lock the same connection again.
    auto guard = db_->lock();
    ASSERT_TRUE(guard);
    // 400 rows of 1000 characters make about 400,000 bytes of text, enough to fill many pages that
    // hold nothing else. The sequence numbers start at 100 to stay clear of the fixture's own
    // messages.
    for (int i = 0; i < 400; ++i)
      ASSERT_TRUE((*guard)->exec(fmt::format(
          "INSERT INTO messages(id, conversation_id, role, content, created_at, seq, status) "
          "VALUES ('long{}', '{}', 'assistant', '{}', '2026-01-01', {}, 'done')",
          i, conversation_, std::string(1000, static_cast<char>('a' + i % 26)), 100 + i)));
  }
  const fs::path whole = dir_ / "whole.db";
  {
    auto guard = db_->lock();
    // VACUUM INTO writes one complete database file, including what is still in the log, so its
    // bytes can be read and altered directly.
    ASSERT_TRUE((*guard)->exec(fmt::format("VACUUM INTO '{}'", whole.string())));
    // The long rows go from the history once the copy has them, which leaves the three messages
    // checked at the end.
    ASSERT_TRUE((*guard)->exec("DELETE FROM messages WHERE id LIKE 'long%'"));
  }
  const std::string bytes = quarro::test::read_file(whole);
  // The rot starts near the middle and is 64 KiB long. Above 256 KiB, half the file is more than
  // 128 KiB, so the overwritten stretch ends well inside it.
  ASSERT_GT(bytes.size(), 256u * 1024);
  // Overwrites bytes in place and keeps the file's length, so a refusal cannot come from a file
  // that is merely too short or too long.
  const auto damaged = [&](const char* name, std::size_t at, std::string with) {
    std::string copy = bytes;
    copy.replace(at, with.size(), with);
    const fs::path path = dir_ / name;
    quarro::test::write_file(path, copy);
    return path;
  };
  std::string rot(64 * 1024, '\0');
  std::uint32_t state = 7;
  // A fixed seed gives the same bytes on every run. The unsigned 32-bit state wraps without
  // overflow trouble, and its top byte is used.
  for (auto& c : rot) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  const std::string header_text =
      "That copy is damaged (its header has been changed), so quarro will not bring it in. Your current history "
      "stays as it is.";
  struct Case {
    const char* label;
    fs::path path;
    std::optional<std::string> answer;  // none: any refusal that says the copy is damaged
  };
  // SQLite ignores the reserved header bytes, so that change is caught by a check of the header
  // itself and has a text of its own. The other two are left to what SQLite reports. The offset of
  // the rot is rounded down to a multiple of 4096: for a file of 438,272 bytes, half is 219,136
  // and the rot starts at 217,088.
  const Case cases[] = {
      {"a reserved header byte", damaged("reserved.db", 80, "\x01"), header_text},
      {"the reserved space per page", damaged("reserved-space.db", 20, "\x20"), std::nullopt},
      {"rot in the text pages", damaged("rot.db", bytes.size() / 2 & ~std::size_t{4095}, rot), std::nullopt},
  };
  // Moves everything from the log into the database file first. Otherwise the bytes of that file
  // would depend on when SQLite last did so, and the two readings could differ without any change
  // to the history.
  const auto history_bytes = [&] {
    auto guard = db_->lock();
    EXPECT_TRUE((*guard)->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    return quarro::test::read_file(history());
  };
  const std::string before = history_bytes();
  for (const auto& c : cases) {
    const auto inspected = inspect_restore_file(c.path.string(), std::nullopt);
    ASSERT_FALSE(inspected) << c.label;
    if (c.answer) EXPECT_EQ(inspected.error(), *c.answer) << c.label;
    else EXPECT_TRUE(inspected.error().starts_with("That copy is damaged (SQLite found: ")) << c.label << ": " << inspected.error();
    const auto restored = restore_my_history(dir_.path(), *db_, c.path.string(), std::nullopt, restart_);
    ASSERT_FALSE(restored) << c.label;
    // Both commands must give the same reason, so a user who inspects a file first is not told
    // something else on restoring it.
    EXPECT_EQ(restored.error(), inspected.error()) << c.label;
  }
  EXPECT_EQ(restarts_, 0);
  EXPECT_TRUE(set_aside_files(kReplacedPrefix).empty());
  EXPECT_EQ(history_bytes(), before) << "the history in use is untouched";
  // Reads the conversation through the connection that was open all along, which shows that the
  // refused restores left it usable too.
  auto loaded = store::load_conversation(*db_, conversation_);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "gone" : loaded.error());
  EXPECT_EQ((*loaded)->messages.size(), 3u);
  // The copy the damaged files were made from is accepted, so they were refused for the changed
  // bytes and not for their size or content.
  EXPECT_TRUE(inspect_restore_file(whole.string(), std::nullopt)) << "the undamaged copy still passes";
}

// The restart at the end of a restore would cut off a running chat, so one running message is
// enough to refuse.
TEST_F(RestoreTest, RefusesWhileAChatRuns) {
  add_message("r", "running");
  EXPECT_EQ(restore_my_history(dir_.path(), *db_, backup().string(), std::nullopt, restart_).error(),
            "A chat is still working. Wait for it to finish — quarro has to restart to bring another history in, and "
            "that would stop it.");
  // The path does not exist, yet the answer is about the chat: running chats are checked before
  // the picked file is looked at.
  EXPECT_EQ(restore_my_history(dir_.path(), *db_, "/nowhere.db", std::nullopt, restart_).error(),
            "A chat is still working. Wait for it to finish — quarro has to restart to bring another history in, and "
            "that would stop it.");
  EXPECT_EQ(restarts_, 0);
}

}  // namespace
}  // namespace quarro::vault::test
