// The schema check: the format it builds, how it moves old files forward, and what it refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "store/migrations.h"
#include "store/schema_steps.h"
#include "store_fixture.h"
#include "clone_paths.h"

namespace quarro::store::test {
namespace {

namespace fs = std::filesystem;
using quarro::test::read_file;
using quarro::test::write_file;

// The same path serves both ways: expect_golden_schema reads it, and an update run of
// NewFileGetsTheWholeFormat overwrites it.
const fs::path kGoldenSchema = fs::path(quarro::test::clone::store_test_dir) / "schema_v34.txt";

// Each test starts with db_ open on a file that no migration has touched, and brings it to the
// version it needs with run_migrations, build_to_step or plain SQL.
class MigrationsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db_ = open_plain(db_path());
  }
  // Closes the connection so the file's bytes are final (WAL checkpointed).
  std::string close_and_read() {
    // Replacing db_ with an empty Connection closes the file, so a caller must assign db_ again
    // before its next query.
    db_ = Connection();
    return read_file(db_path());
  }
  // Looks at db_ as it stands, so the migrations must have run first. The dump is compared as
  // exact text: any change in what schema_dump prints needs a new golden file.
  void expect_golden_schema() {
    EXPECT_EQ(query_int(db_, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(schema_dump(db_), read_file(kGoldenSchema));
  }
  Connection db_;
};

TEST_F(MigrationsTest, NewFileGetsTheWholeFormat) {
  ASSERT_TRUE(run_migrations(db_));
  // QUARRO_UPDATE_GOLDEN=1 rewrites the frozen dump; review the difference before keeping it.
  if (std::getenv("QUARRO_UPDATE_GOLDEN")) write_file(kGoldenSchema, schema_dump(db_));
  // In an update run the dump was written a moment ago, so the schema half compares the database
  // with itself and just the version number is still put to the test.
  expect_golden_schema();
  // SQLite keeps foreign key enforcement per connection and never stores it in the file, so
  // run_migrations has to switch it on for the connection it is given. WAL mode, by contrast,
  // stays with the file.
  EXPECT_EQ(query_int(db_, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_text(db_, "PRAGMA journal_mode"), "wal");
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(MigrationsTest, SecondCheckChangesNothing) {
  ASSERT_TRUE(run_migrations(db_));
  // SQLite raises schema_version on each schema change, so even dropping an object and making it
  // again identically would show here. total_changes counts the rows this connection inserted,
  // updated or deleted. Together they catch a repeated run that does work but ends in the same
  // state.
  const auto schema_cookie = query_int(db_, "PRAGMA schema_version");
  const auto changes = sqlite3_total_changes(db_.get());
  ASSERT_TRUE(run_migrations(db_));
  EXPECT_EQ(query_int(db_, "PRAGMA schema_version"), schema_cookie);
  EXPECT_EQ(sqlite3_total_changes(db_.get()), changes);
  expect_golden_schema();
  EXPECT_EQ(query_int(db_, "PRAGMA foreign_keys"), 1);

  // db_ is still open, so this is a second connection on a file in use, and one that begins with
  // its own settings rather than those run_migrations gave to db_.
  Connection other = open_plain(db_path());
  ASSERT_TRUE(run_migrations(other)) << "a fresh connection on a current file passes too";
}

TEST_F(MigrationsTest, CreationStepsCanMeetTheirObjectsAlready) {
  // Files from before versioning hold tables without a version; every CREATE of a step
  // (but step 2's scratch table) must therefore tolerate its object being there.
  ASSERT_TRUE(run_migrations(db_));
  // The list counts from zero while versions count from one, so step 1 is steps[0] and step 34 is
  // steps[33].
  const auto steps = schema_steps();
  for (int step = 1; step <= kSchemaVersion; ++step) {
    const std::string& sql = steps[step - 1];
    // SQLite's ALTER TABLE ADD COLUMN has no IF NOT EXISTS form, so a step containing one fails on
    // a second run and cannot be held to this rule.
    if (step == 2 || sql.find("ALTER TABLE") != std::string::npos) continue;
    EXPECT_TRUE(db_.exec(sql)) << "step " << step;
  }
  // Running the steps again must also leave the objects as they were, not just succeed.
  expect_golden_schema();
}

TEST_F(MigrationsTest, UnreadableVersionsAreRefusedAndTheFileIsUntouched) {
  struct Case {
    int version;
    std::string message;
  };
  // One version just past the newest known and one below zero, since each side has its own
  // message. The limits are spelled out in the texts, so a new schema step means changing 35 and
  // both mentions of v34.
  const Case cases[] = {
      {35, "database schema v35 is newer than this build supports (v34). Update Quarro rather than downgrading it."},
      {-1, "database schema v-1 is not one this build can read (it knows v0 to v34). Nothing was changed."},
  };
  for (const auto& c : cases) {
    // Already in WAL, as any file this build has touched: then not even the WAL request writes.
    ASSERT_TRUE(db_.exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS kept (x); PRAGMA user_version = " +
                         std::to_string(c.version)));
    // The bytes are taken after the setup and with the file closed. A later difference can then
    // come just from the refused check and the connections around it.
    const std::string before = close_and_read();
    db_ = open_plain(db_path());
    EXPECT_EQ(run_migrations(db_).error(), c.message);
    EXPECT_EQ(query_int(db_, "PRAGMA user_version"), c.version);
    EXPECT_EQ(close_and_read(), before) << c.version;
    // close_and_read left db_ empty, and the next case writes its version into this same file.
    // That reuse is why the setup creates its table with IF NOT EXISTS.
    db_ = open_plain(db_path());
  }
}

TEST_F(MigrationsTest, FileAtVersion12GetsTheRemainingSteps) {
  // Stops at version 12, so run_migrations has steps 13 to 34 left to apply to a file that already
  // holds rows.
  build_to_step(db_, 12);
  // The insert into conversations names no columns and so depends on the table having exactly five
  // at this version. Tests on the current format pass seven values, the last two NULL.
  ASSERT_TRUE(db_.exec(
      "INSERT INTO conversations VALUES ('c1', 'Old chat', 'm', 't0', 't1');"
      "INSERT INTO messages (id, conversation_id, role, content, created_at, seq, items)"
      "  VALUES ('m1', 'c1', 'user', 'hi', 't0', 0, '[]')"));
  ASSERT_TRUE(run_migrations(db_));
  expect_golden_schema();
  // The two sources are joined without a condition, which gives a single row because each holds
  // one.
  EXPECT_EQ(query_text(db_, "SELECT title || '/' || content FROM quarro_v1_conversations, quarro_v1_messages"),
            "Old chat/hi");
}

TEST_F(MigrationsTest, PreVersioningFileIsRebuiltKeepingItsRows) {
  // Running the SQL of step 1 directly creates the tables but leaves user_version at 0. The check
  // therefore begins at step 1 again and meets tables that already hold rows.
  ASSERT_TRUE(db_.exec(schema_steps()[0]));
  ASSERT_TRUE(db_.exec(
      "INSERT INTO conversations VALUES ('c1', 'Chat', 'm', 't0', 't1');"
      "INSERT INTO messages (id, conversation_id, role, content, created_at, model, cost_total,"
      "                      input_tokens, output_tokens, duration_ms, seq) VALUES"
      "  ('u1', 'c1', 'user', 'question', 't0', NULL, 0, 0, 0, 0, 0),"
      "  ('a1', 'c1', 'assistant', 'free answer', 't1', 'm', 0, 10, 20, 300, 1),"
      "  ('a2', 'c1', 'assistant', 'paid answer', 't2', 'm', 0.25, 11, 21, 301, 2)"));
  ASSERT_EQ(query_int(db_, "PRAGMA user_version"), 0);
  ASSERT_TRUE(run_migrations(db_));
  expect_golden_schema();

  // In SQL, joining text with NULL gives NULL, so each column that may be NULL is wrapped in
  // ifnull; otherwise one missing value would blank the whole line. typeof shows whether a cost is
  // stored as a number or as NULL.
  auto rows = db_.prepare(
      "SELECT id || '|' || role || '|' || content || '|' || created_at || '|' || ifnull(model, '-') || '|' ||"
      "  typeof(cost_total) || ':' || ifnull(cost_total, '-') || '|' || ifnull(cost_source, '-') || '|' ||"
      "  input_tokens || '|' || output_tokens || '|' || ifnull(cache_read_tokens, '-') || '|' ||"
      "  ifnull(cache_write_tokens, '-') || '|' || duration_ms || '|' || seq FROM messages ORDER BY seq");
  ASSERT_TRUE(rows) << rows.error();
  // The zero cost of a1 must survive as real 0.0 and not turn into NULL. Both assistant rows get
  // the cost source 'legacy', free or paid, while the user row gets none. Cache token counts were
  // not recorded in the old rows and stay NULL instead of becoming 0.
  for (const char* expected : {"u1|user|question|t0|-|real:0.0|-|0|0|-|-|0|0",
                               "a1|assistant|free answer|t1|m|real:0.0|legacy|10|20|-|-|300|1",
                               "a2|assistant|paid answer|t2|m|real:0.25|legacy|11|21|-|-|301|2"}) {
    ASSERT_EQ(rows->step(), true);
    EXPECT_EQ(rows->column_text(0), expected);
  }
  // A third outcome besides a row or an error: false means the rows have run out, so the rebuild
  // has not duplicated any message.
  EXPECT_EQ(rows->step(), false);
}

TEST_F(MigrationsTest, FailingStepRollsBackAndIsTriedAgainNextTime) {
  build_to_step(db_, 5);
  // A column that step 6 is about to add is already there.
  ASSERT_TRUE(db_.exec("ALTER TABLE messages ADD COLUMN cost_basis TEXT"));
  // The second attempt shows that a failure is not remembered as done: the version is still 5, so
  // step 6 is tried again and gives the same message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(run_migrations(db_).error(), "migration 6 failed: duplicate column name: cost_basis");
    EXPECT_EQ(query_int(db_, "PRAGMA user_version"), 5);
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(query_int(db_, "PRAGMA foreign_keys"), 0) << "a failed check leaves enforcement off";
  }
}

TEST_F(MigrationsTest, FailureInsideAStepUndoesTheWholeStep) {
  build_to_step(db_, 10);
  // Step 11 adds two columns; with the second already there the first must not stay behind.
  ASSERT_TRUE(db_.exec("ALTER TABLE messages ADD COLUMN subagents TEXT"));
  EXPECT_EQ(run_migrations(db_).error(), "migration 11 failed: duplicate column name: subagents");
  // The column items is the one step 11 adds before it reaches subagents. A count of 0 means the
  // rollback took it away again, so a later attempt will not stumble over it.
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'items'"), 0);
  EXPECT_EQ(query_int(db_, "PRAGMA user_version"), 10);
}

TEST_F(MigrationsTest, StepThatCannotBeginIsReported) {
  // SQLite does not nest transactions, and each step opens its own. With one already open on a
  // file at version 0, step 1 is the first that cannot begin.
  ASSERT_TRUE(db_.exec("BEGIN"));
  EXPECT_EQ(run_migrations(db_).error(), "begin migration 1: cannot start a transaction within a transaction");
}

TEST_F(MigrationsTest, OrphanedMessagesRefuseEveryOpen) {
  ASSERT_TRUE(run_migrations(db_));
  // run_migrations left enforcement on, and with it the row for 'gone' would be refused, so it is
  // switched off first.
  ASSERT_TRUE(db_.exec(
      "PRAGMA foreign_keys = OFF;"
      "INSERT INTO conversations VALUES ('c1', 'Kept', 'm', 't', 't', NULL, NULL);"
      "INSERT INTO messages (id, conversation_id, role, content, created_at, seq) VALUES"
      "  ('m1', 'c1', 'user', 'fine', 't', 0), ('m2', 'gone', 'user', 'orphan', 't', 0)"));
  // No step is left to run on this file, so the error must come from a check made on current files
  // too, and it must come back on each open until the data is repaired.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(run_migrations(db_).error(), "migration left 1 orphaned messages");
    EXPECT_EQ(query_int(db_, "PRAGMA foreign_keys"), 0);
  }
  EXPECT_EQ(orphaned_message_count(db_), 1);
  // Supplying the missing parent is enough to repair the file: m2 now has a conversation, the
  // count falls to 0 and the check passes.
  ASSERT_TRUE(db_.exec("INSERT INTO conversations VALUES ('gone', 'Restored', 'm', 't', 't', NULL, NULL)"));
  EXPECT_TRUE(run_migrations(db_));
}

// The count walks both tables' ids in index order; each case places orphans where that walk could
// miss them or count them twice, beside the plain join's answer.
TEST_F(MigrationsTest, OrphanCountMatchesTheJoinWhereverOrphansSit) {
  struct Case {
    const char* what;
    std::vector<std::string> conversations;
    std::vector<std::pair<std::string, int>> messages;  // conversation id, how many
    std::int64_t orphans;
  };
  // The expected number counts messages, not conversation ids: with no conversations, 1 message
  // for 'a' and 12 for 'b' make 13. In the prefix case 'a' and 'abc' lie on either side of 'ab'
  // and give 1 + 1 = 2. In the case past ASCII, the orphan's id is the first two bytes of a
  // conversation's id, so it sorts after 'z' and just before that conversation.
  const Case cases[] = {
      {"no messages", {"a"}, {}, 0},
      {"every message at home", {"a", "b", "c"}, {{"a", 3}, {"b", 30}, {"c", 1}}, 0},
      {"before the first conversation", {"m", "n"}, {{"a", 2}, {"m", 1}}, 2},
      {"between two conversations", {"a", "c"}, {{"a", 1}, {"b", 20}, {"c", 1}}, 20},
      {"after the last conversation", {"a"}, {{"a", 1}, {"z", 3}}, 3},
      {"no conversations at all", {}, {{"a", 1}, {"b", 12}}, 13},
      {"a prefix of a conversation's id", {"ab"}, {{"a", 1}, {"ab", 2}, {"abc", 1}}, 2},
      {"the empty id", {"a"}, {{"", 2}, {"a", 1}}, 2},
      {"bytes past ASCII", {"\xc3\xa9t\xc3\xa9", "z"}, {{"z", 1}, {"\xc3\xa9t\xc3\xa9", 9}, {"\xc3\xa9", 1}}, 1},
      {"long runs on both sides of an orphan", {"a", "c"}, {{"a", 40}, {"b", 40}, {"c", 40}}, 40},
  };
  Connection& db = db_;
  ASSERT_TRUE(run_migrations(db));
  // Without this the orphan rows could not be inserted at all.
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys = OFF"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one file, so rows left over from one would be counted in the next.
    ASSERT_TRUE(db.exec("DELETE FROM messages; DELETE FROM conversations"));
    auto conversation = db.prepare("INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES (?1, 't', 'm', 't', 't')");
    auto message = db.prepare(
        "INSERT INTO messages (id, conversation_id, role, content, created_at, seq) VALUES (?1, ?2, 'user', 'x', 't', ?3)");
    ASSERT_TRUE(conversation && message);
    for (const auto& id : c.conversations) {
      ASSERT_TRUE(conversation->bind(1, std::string_view(id)));
      const auto stepped = conversation->step();
      ASSERT_TRUE(stepped.has_value()) << stepped.error();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come before the next id is bound.
      conversation->reset();
    }
    // Runs on across the conversations of a case, since message ids must be unique in the table
    // while seq starts again at 0 for each conversation.
    int next = 0;
    for (const auto& [id, count] : c.messages) {
      for (int seq = 0; seq < count; ++seq) {
        ASSERT_TRUE(message->bind(1, std::to_string(next++)));
        ASSERT_TRUE(message->bind(2, std::string_view(id)));
        ASSERT_TRUE(message->bind(3, seq));
        ASSERT_TRUE(message->step().has_value());
        message->reset();
      }
    }
    // Three independent answers must agree: this join, the walk in orphaned_message_count, and
    // candidate_orphan_count. Comparing the join with the written number guards against a mistake
    // in the case table itself.
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM messages AS m LEFT JOIN conversations AS c ON c.id = m.conversation_id "
                            "WHERE c.id IS NULL"),
              c.orphans);
    EXPECT_EQ(orphaned_message_count(db), c.orphans);
    EXPECT_EQ(candidate_orphan_count(db), c.orphans);
  }
}

// Each way a write without foreign keys can orphan messages, made by a connection of its own after
// the file has its current format: the check on the next open sees it without counting every message,
// and a write under foreign keys leaves nothing for it to look at.
TEST_F(MigrationsTest, EveryOpenFindsMessagesOrphanedSinceTheLast) {
  struct Case {
    const char* what;
    const char* write;
    std::int64_t orphans;
  };
  // Counts are for a write without foreign keys, on a file where c1 has m1 and m2, and c2 has m3.
  // Deleting or renaming c1 strands 2 messages, deleting both conversations strands 3, and moving
  // m3 strands 1. In the last case c1 is back by the time of the check, so a conversation once
  // noted as missing must be compared with what exists now, giving 0.
  const Case cases[] = {
      {"a message for no conversation",
       "INSERT INTO messages (id, conversation_id, role, content, created_at, seq) VALUES ('m9', 'gone', 'user', 'x', 't', 0)",
       1},
      {"a conversation deleted", "DELETE FROM conversations WHERE id = 'c1'", 2},
      {"every conversation deleted", "DELETE FROM conversations", 3},
      {"a conversation renamed", "UPDATE conversations SET id = 'c9' WHERE id = 'c1'", 2},
      {"a message moved away", "UPDATE messages SET conversation_id = 'gone' WHERE id = 'm3'", 1},
      {"a conversation deleted and made again", "DELETE FROM conversations WHERE id = 'c1';"
       "INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES ('c1', 'Back', 'm', 't', 't')", 0},
  };
  // Counts up across both passes, so each combination of case and enforcement has a fresh file and
  // no candidates carried over.
  int file = 0;
  for (const bool enforced : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (enforced ? ", foreign keys on" : ", foreign keys off"));
      const auto path = dir_ / ("orphans-" + std::to_string(file++) + ".db");
      {
        // This connection lives just inside the block, so it is closed before the writer opens the
        // file.
        Connection db = open_plain(path);
        ASSERT_TRUE(run_migrations(db));
        ASSERT_TRUE(db.exec(
            "INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES"
            "  ('c1', 'One', 'm', 't', 't'), ('c2', 'Two', 'm', 't', 't');"
            "INSERT INTO messages (id, conversation_id, role, content, created_at, seq) VALUES"
            "  ('m1', 'c1', 'user', 'x', 't', 0), ('m2', 'c1', 'assistant', 'x', 't', 1), ('m3', 'c2', 'user', 'x', 't', 0)"));
      }
      // The writer does not go through run_migrations, so noticing its orphans cannot depend on
      // the writing connection having run the check.
      Connection writer = open_plain(path);
      // Enforcement has to be set here, as the setting made by run_migrations ended with the
      // connection above.
      ASSERT_TRUE(set_foreign_keys(writer, enforced));
      // Under foreign keys a write that would orphan is refused, or cascades to the messages.
      (void)writer.exec(c.write);
      // Both counts are taken before run_migrations, so they show what the write left behind and
      // not what the check may have tidied.
      Connection db = open_plain(path);
      const auto orphans = orphaned_message_count(db).value();
      EXPECT_EQ(orphans, enforced ? 0 : c.orphans);
      EXPECT_EQ(candidate_orphan_count(db), orphans);
      const auto checked = run_migrations(db);
      if (orphans == 0) {
        EXPECT_TRUE(checked) << checked.error();
      } else {
        EXPECT_EQ(checked.error(), "migration left " + std::to_string(orphans) + " orphaned messages");
      }
      if (enforced) {
        // Stricter than a count of 0 orphans: the table of candidates itself must be empty, so the
        // next open has nothing to look up.
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM orphan_candidates"), 0);
      }
    }
  }
}

// A file with orphans from before the candidates were kept has them taken in by the step that adds them.
TEST_F(MigrationsTest, OrphansFromBeforeTheCandidatesAreFoundByTheStepThatAddsThem) {
  // Version 33 is the last without orphan_candidates, so the rows below are written before
  // anything can note them.
  build_to_step(db_, 33);
  ASSERT_TRUE(db_.exec(
      "PRAGMA foreign_keys = OFF;"
      "INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES ('c1', 'Kept', 'm', 't', 't');"
      "INSERT INTO messages (id, conversation_id, role, content, created_at, seq) VALUES"
      "  ('m1', 'c1', 'user', 'x', 't', 0), ('m2', 'gone', 'user', 'x', 't', 0), ('m3', 'gone', 'user', 'x', 't', 1)"));
  EXPECT_EQ(run_migrations(db_).error(), "migration left 2 orphaned messages");
  // Unlike a failing step, a failed orphan check does not hold the version back: the steps are
  // already committed when the orphans are counted.
  EXPECT_EQ(query_int(db_, "PRAGMA user_version"), kSchemaVersion);
  // Candidates are kept per conversation id, so m2 and m3 share the one entry 'gone' although the
  // message above counts 2.
  EXPECT_EQ(query_text(db_, "SELECT group_concat(conversation_id) FROM orphan_candidates"), "gone");
  // With no step left to run, this second refusal rests on the stored candidate.
  EXPECT_EQ(run_migrations(db_).error(), "migration left 2 orphaned messages");
}

// Ids that are not text are ordered by SQLite's own rules; the count still finds them.
TEST_F(MigrationsTest, OrphanCountReadsIdsThatAreNotText) {
  ASSERT_TRUE(run_migrations(db_));
  // x'61' holds the same byte as the text 'a', but SQLite never treats a blob as equal to text and
  // sorts blobs after it. So m2 is an orphan despite looking like a match, m3 is one too, and m1
  // is at home: 2 in all.
  const auto filled = db_.exec(
      "PRAGMA foreign_keys = OFF;"
      "INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES ('a', 't', 'm', 't', 't');"
      "INSERT INTO messages (id, conversation_id, role, content, created_at, seq) VALUES"
      "  ('m1', 'a', 'user', 'x', 't', 0), ('m2', x'61', 'user', 'x', 't', 0), ('m3', x'62', 'user', 'x', 't', 0)");
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(orphaned_message_count(db_), 2);
}

TEST_F(MigrationsTest, Step27MovesOnlyTheExactFormerKimiAddress) {
  struct Case {
    const char* id;
    const char* before;
    const char* after;
  };
  // Both the id and the whole address must match for a row to change. The first case is the one
  // that moves; a trailing slash, another host or another id each leaves the address as it was, so
  // a user's own setting is kept.
  const Case cases[] = {
      {"kimi", "https://api.moonshot.cn/v1", "https://api.moonshot.ai/v1"},
      {"kimi", "https://api.moonshot.cn/v1/", "https://api.moonshot.cn/v1/"},
      {"kimi", "https://proxy.example/v1", "https://proxy.example/v1"},
      {"kimi-cn", "https://api.moonshot.cn/v1", "https://api.moonshot.cn/v1"},
  };
  int file = 0;
  for (const auto& c : cases) {
    // Endpoint ids are unique, so each case gets a file of its own at version 26.
    Connection db = open_plain(dir_ / ("at26-" + std::to_string(file++) + ".db"));
    // The row has to be in place before step 27 runs, so the file stops at 26 and run_migrations
    // does the rest.
    build_to_step(db, 26);
    auto insert = db.prepare(
        "INSERT INTO endpoints (id, label, protocol, base_url, auth_json, discovery, created_at)"
        " VALUES (?1, 'Kimi', 'openai', ?2, '{}', 'none', 't')");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, std::string_view(c.id)));
    ASSERT_TRUE(insert->bind(2, std::string_view(c.before)));
    // False is success here: an INSERT finishes without producing a row.
    ASSERT_EQ(insert->step(), false);
    ASSERT_TRUE(run_migrations(db));
    EXPECT_EQ(query_text(db, "SELECT base_url FROM endpoints"), c.after) << c.id << " " << c.before;
  }
}

TEST_F(MigrationsTest, ForeignKeysCascadeFromConversations) {
  // Besides creating the tables, this turns enforcement on, without which neither the refusal nor
  // the cascade below would happen.
  ASSERT_TRUE(run_migrations(db_));
  ASSERT_TRUE(db_.exec(
      "INSERT INTO conversations VALUES ('c1', 'Chat', 'm', 't', 't', NULL, NULL);"
      "INSERT INTO messages (id, conversation_id, role, content, created_at, seq) VALUES ('m1', 'c1', 'user', 'x', 't', 0);"
      "INSERT INTO attachments (id, conversation_id, message_id, seq, kind, media_type, byte_len, data, created_at)"
      "  VALUES ('a1', 'c1', 'm1', 0, 'image', 'image/png', 1, x'00', 't');"
      "INSERT INTO pending_questions (conversation_id, request_id, runner, questions, asked_at)"
      "  VALUES ('c1', 'r1', 'native', '[]', 't');"));
  EXPECT_EQ(db_.exec("INSERT INTO messages (id, conversation_id, role, content, created_at, seq)"
                     " VALUES ('m2', 'nope', 'user', 'x', 't', 0)")
                .error(),
            "FOREIGN KEY constraint failed");
  ASSERT_TRUE(db_.exec("DELETE FROM conversations WHERE id = 'c1'"));
  // Counts cannot be negative, so a sum of 0 means that all three tables are empty.
  EXPECT_EQ(query_int(db_, "SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM attachments) +"
                           " (SELECT count(*) FROM pending_questions)"),
            0);
}

TEST_F(MigrationsTest, ToolCallViewSkipsMissingAndMalformedItems) {
  ASSERT_TRUE(run_migrations(db_));
  // SQLite's JSON functions raise an error on malformed text, so one row like m2 could make the
  // whole view unreadable unless the view passes over it. m3 covers a message without items.
  ASSERT_TRUE(db_.exec(
      "INSERT INTO conversations VALUES ('c1', 'Chat', 'm', 't', 't', NULL, NULL);"
      "INSERT INTO messages (id, conversation_id, role, content, created_at, seq, items) VALUES"
      "  ('m1', 'c1', 'assistant', '', 't1', 1, '[{\"kind\":\"tool_use\",\"name\":\"read\",\"id\":\"t1\","
      "    \"input\":{\"path\":\"a\"}},{\"kind\":\"tool_result\",\"tool_use_id\":\"t1\",\"is_error\":false,"
      "    \"content\":\"ok\"}]'),"
      "  ('m2', 'c1', 'assistant', '', 't2', 2, 'not json'),"
      "  ('m3', 'c1', 'user', '', 't3', 3, NULL)"));
  // Descending order puts tool_use before tool_result, the order in which the expected rows are
  // read. Fields that one kind lacks come back as NULL and are shown as '-'.
  auto rows = db_.prepare(
      "SELECT message_id, conversation_id, seq, created_at, kind, ifnull(name, '-'), ifnull(tool_id, '-'),"
      " ifnull(tool_use_id, '-'), ifnull(input, '-'), ifnull(is_error, '-'), ifnull(content, '-')"
      " FROM quarro_v1_tool_calls ORDER BY kind DESC");
  ASSERT_TRUE(rows) << rows.error();
  // Reads the row the statement currently stands on, so it may be called just after a step that
  // returned true. The 11 matches the number of selected columns.
  auto joined = [&] {
    std::string line;
    for (int i = 0; i < 11; ++i) line += (i ? "|" : "") + rows->column_text(i);
    return line;
  };
  ASSERT_EQ(rows->step(), true);
  EXPECT_EQ(joined(), "m1|c1|1|t1|tool_use|read|t1|-|{\"path\":\"a\"}|-|-");
  ASSERT_EQ(rows->step(), true);
  // The JSON value false arrives as 0, which keeps it apart from the '-' of the tool_use row,
  // where is_error is absent.
  EXPECT_EQ(joined(), "m1|c1|1|t1|tool_result|-|-|t1|-|0|ok");
  EXPECT_EQ(rows->step(), false) << "malformed and missing items give no rows and no error";
}

TEST_F(MigrationsTest, HelpersReportSqliteErrors) {
  // No migration has run on this file, so the table is missing, and the helper must hand on
  // SQLite's own message instead of reporting 0 orphans.
  EXPECT_EQ(orphaned_message_count(db_).error(), "no such table: messages");
  // Sets the number alone: the file still has no tables, so a version by itself says nothing about
  // the schema being there.
  ASSERT_TRUE(set_user_version(db_, 7));
  EXPECT_EQ(query_int(db_, "PRAGMA user_version"), 7);
  ASSERT_TRUE(set_foreign_keys(db_, true));
  EXPECT_EQ(query_int(db_, "PRAGMA foreign_keys"), 1);
}

}  // namespace
}  // namespace quarro::store::test
