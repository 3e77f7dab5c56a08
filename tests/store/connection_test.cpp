// The connection wrapper: values round-trip, errors carry SQLite's text, and commit never leaves a transaction open.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "store/connection.h"
#include "store_fixture.h"

namespace quarro::store::test {
namespace {

// Checks a SQLite connection wrapper against a real database file: values bound into a row and
// read back, the text of failed calls, and what a failed commit leaves behind. Setup opens a plain
// connection and creates table t, with one column each for integers, reals, text and blobs, which
// the round-trip test fills. Calls return a result that holds either a value or an error text, so
// a failure is checked by its exact words.
class ConnectionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db_ = open_plain(db_path());
    ASSERT_TRUE(db_.exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB)"));
  }
  Connection db_;
};

TEST_F(ConnectionTest, BoundValuesComeBackUnchanged) {
  // The length 5 is given because a plain C string would end at the zero byte and hold only "a".
  // The bytes are a, zero, b and the two bytes of one UTF-8 letter.
  const std::string text_with_zero("a\0b\xC3\xA9", 5);
  const std::vector<std::byte> bytes = {std::byte{0}, std::byte{0xFF}, std::byte{7}};
  {
    // In the second row ?7 stands before ?6, so index 6 fills the blob column and index 7 the text
    // column.
    auto insert = db_.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4), (?5, NULL, ?7, ?6)");
    ASSERT_TRUE(insert) << insert.error();
    ASSERT_TRUE(insert->bind(1, std::numeric_limits<std::int64_t>::min()));
    ASSERT_TRUE(insert->bind(2, 0.25));
    ASSERT_TRUE(insert->bind(3, std::string_view(text_with_zero)));
    ASSERT_TRUE(insert->bind_blob(4, bytes));
    ASSERT_TRUE(insert->bind(5, 7));  // a plain int goes in as an integer
    ASSERT_TRUE(insert->bind_blob(6, {}));
    ASSERT_TRUE(insert->bind(7, std::string_view()));
    auto done = insert->step();
    ASSERT_TRUE(done) << done.error();
    // An INSERT yields no row, so one step finishes it and reports false.
    EXPECT_FALSE(*done);
  }
  auto select = db_.prepare("SELECT i, r, s, b, typeof(i), typeof(b), typeof(s) FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  // Parameters count from 1 but result columns from 0. Columns 4 to 6 hold the typeof answers.
  ASSERT_EQ(select->step(), true);
  EXPECT_EQ(select->column_int64(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(select->column_double(1), 0.25);
  EXPECT_EQ(select->column_text(2), text_with_zero);
  EXPECT_EQ(select->column_blob(3), bytes);
  ASSERT_EQ(select->step(), true);
  EXPECT_EQ(select->column_text(4), "integer");
  EXPECT_TRUE(select->column_is_null(1));
  EXPECT_EQ(select->column_text(5), "blob") << "an empty blob must not turn into NULL";
  EXPECT_EQ(select->column_text(6), "text") << "an empty text must not turn into NULL";
  EXPECT_TRUE(select->column_blob(3).empty());
  EXPECT_EQ(select->step(), false);

  select->reset();
  EXPECT_EQ(select->step(), true) << "a reset statement runs again";
}

TEST_F(ConnectionTest, ErrorsCarrySqliteText) {
  EXPECT_EQ(db_.exec("SELECT * FROM missing").error(), "no such table: missing");
  EXPECT_EQ(db_.prepare("SELEC 1").error(), "near \"SELEC\": syntax error");
  ASSERT_TRUE(db_.exec("CREATE TABLE u (k INTEGER PRIMARY KEY)"));
  // Preparing succeeds because the duplicate key only shows when the statement runs.
  auto insert = db_.prepare("INSERT INTO u VALUES (1), (1)");
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->step().error(), "UNIQUE constraint failed: u.k");
  auto bind = db_.prepare("SELECT ?1");
  // The statement has one parameter, so index 2 is out of range.
  EXPECT_EQ(bind->bind(2, 1).error(), "column index out of range");
}

TEST_F(ConnectionTest, FailedCommitReportsItsErrorAndRollsBack) {
  // A deferred foreign key fails only at COMMIT, which then leaves the transaction open.
  ASSERT_TRUE(db_.exec(
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "BEGIN; INSERT INTO child VALUES (1);"));
  ASSERT_TRUE(db_.in_transaction());
  auto committed = db_.commit();
  EXPECT_EQ(committed.error(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM child"), 0);

  // Parent and child arrive in one transaction, so the deferred check passes. This also shows that
  // the connection works again after the failed commit.
  ASSERT_TRUE(db_.exec("BEGIN; INSERT INTO parent VALUES (1); INSERT INTO child VALUES (1);"));
  EXPECT_TRUE(db_.commit());
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM child"), 1);
}

}  // namespace
}  // namespace quarro::store::test
