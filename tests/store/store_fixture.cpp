/*
 * Sets up what a store test starts from: a swapped keyring, databases that are plain, encrypted or
 * built up to a chosen schema step, and filled-in turn requests. Failures are reported through
 * gtest inside the helpers. Those that return a value still hand back a fallback and the test runs
 * on, while the void ones leave at their first failed assertion.
 */
#include "store_fixture.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/keyring.h"
#include "store/db_key.h"
#include "store/history_db.h"
#include "store/migrations.h"
#include "store/schema_steps.h"

namespace quarro::store::test {

void StoreTest::SetUp() {
  keyring_ = platform::make_in_memory_keyring();
  platform::set_keyring(keyring_);
  // Cleared after the swap, so that a key looked up from here on comes from the new keyring.
  ASSERT_TRUE(clear_cached_db_key());
}

void StoreTest::TearDown() { ASSERT_TRUE(clear_cached_db_key()); }

Connection open_plain(const std::filesystem::path& path) {
  auto connection = open_db_with_key(path, std::nullopt);
  EXPECT_TRUE(connection) << connection.error();
  return connection ? std::move(*connection) : Connection();
}

std::int64_t query_int(const Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << sql << ": " << statement.error();
  if (!statement) return -1;
  auto row = statement->step();
  EXPECT_TRUE(row && *row) << sql;
  // A row could hold -1 too; the expectation above is what marks a failure, and a query without
  // rows counts as one.
  return row && *row ? statement->column_int64(0) : -1;
}

std::string query_text(const Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << sql << ": " << statement.error();
  if (!statement) return {};
  auto row = statement->step();
  EXPECT_TRUE(row && *row) << sql;
  return row && *row ? statement->column_text(0) : std::string();
}

std::string schema_dump(const Connection& connection) {
  auto statement = connection.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(statement) << statement.error();
  std::string dump;
  while (statement) {
    auto row = statement->step();
    EXPECT_TRUE(row) << row.error();
    // The loop's only way out: an error, or a step that answers false once the rows are used up.
    if (!row || !*row) break;
    dump += fmt::format("{} {} on {}\n{}\n\n", statement->column_text(0), statement->column_text(1),
                        statement->column_text(2),
                        statement->column_is_null(3) ? "(made by SQLite)" : statement->column_text(3));
  }
  return dump;
}

void make_encrypted_file(const std::filesystem::path& path, std::string_view key) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The key has to be set before any statement touches the file. The x'...' form passes the hex
  // digits as the raw key, not as a passphrase.
  std::string sql = fmt::format(
      "PRAGMA key = \"x'{}'\"; CREATE TABLE secret (word TEXT); INSERT INTO secret VALUES ('hidden');", key);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // Copied before sqlite3_free releases the text. The close also comes before the assertion, which
  // returns from the function when it fails.
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

AppendTurnRequest plain_turn(const std::string& conversation) {
  AppendTurnRequest r;
  r.conversation_id = conversation;
  r.user_content = "u";
  r.assistant_content = "a";
  r.model = "m";
  r.duration_ms = 10;
  return r;
}

AppendTurnRequest priced_turn(const std::string& conversation, double cost, CostBasis basis, std::uint64_t tokens) {
  AppendTurnRequest r = plain_turn(conversation);
  r.cost.total = cost;
  r.cost_basis = basis;
  r.usage.input_tokens = tokens;
  // Whole-number division: 7 tokens in give 3 out.
  r.usage.output_tokens = tokens / 2;
  r.usage.cache_read_tokens = 3;
  return r;
}

void build_to_step(const Connection& connection, int last) {
  for (int step = 1; step <= last; ++step) {
    // Steps count from 1, the list from 0. A failed step returns here, so the version is not
    // stamped.
    auto ran = connection.exec(schema_steps()[step - 1]);
    ASSERT_TRUE(ran) << "step " << step << ": " << ran.error();
  }
  ASSERT_TRUE(set_user_version(connection, last));
}

}  // namespace quarro::store::test
