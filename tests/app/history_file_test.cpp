// The history file under a running headless shell: other programs reading it, kill -9, damaged pages.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "app_fixture.h"
#include "gateway/plans.h"
#include "headless_process.h"
#include "guard/approvals.h"
#include "base/process.h"
#include "store/history_db.h"
#include "temp_dir.h"

namespace quarro::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

// One headless shell on a data folder, driven a request at a time.
class Headless {
 public:
  Headless(const fs::path& home, const fs::path& data) {
    ProcessSpec spec = headless_spec({{"HOME", home.string()}, {"QUARRO_DATA_DIR", data.string()}});
    // Nothing in this class reads the child's error output, so it is discarded and cannot fill a
    // pipe and stall the child.
    spec.err = ProcessSpec::Stdio::Null;
    auto child = ChildProcess::spawn(spec);
    EXPECT_TRUE(child) << child.error();
    if (child) child_.emplace(std::move(*child));
  }

  // The answer to one request; null when none came within a generous wait.
  json call(const std::string& cmd, json args = json::object()) {
    if (!child_) return nullptr;
    // Ids start at 1 and are not reused within one object, so a late answer to a request that
    // timed out cannot be taken for the answer to a newer one.
    const int id = ++next_id_;
    json request = {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
    if (!child_->write_stdin(request.dump() + "\n")) return nullptr;
    // The 60 seconds cover the whole call. Each poll below waits at most one second, so the
    // deadline is checked again even when the child stays silent.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Buffered lines are used up before polling, because one read may bring several. Polling
      // first could wait for output that has already been received.
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        // With exceptions off, a line that is not JSON becomes a discarded value, fails the
        // is_object() test and is skipped, as are events without an id.
        json line = json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (line.is_object() && line.value("id", json()) == id) return line;
        continue;
      }
      pollfd ready{child_->stdout_fd(), POLLIN, 0};
      if (poll(&ready, 1, 1000) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(child_->stdout_fd(), chunk, sizeof chunk);
      // Zero means the child closed its output and a negative count means the read failed. Either
      // way the caller gets null.
      if (got <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return nullptr;
  }

  void kill_hard() {
    child_->kill();
    // Waiting ensures the process is gone before the caller opens its database files.
    child_->wait();
  }

 private:
  std::optional<ChildProcess> child_;
  // Bytes read past the last returned line stay here for the next call, including a line that has
  // only partly arrived.
  std::string buffer_;
  int next_id_ = 0;
};

// The null that call() returns on a timeout or a dead child counts as a failure here too.
bool answered_ok(const json& reply) { return reply.is_object() && reply.contains("ok"); }

// Titles run from first to first + count - 1, so a count of 20 from 20 makes c20 to c39. A failed
// ASSERT leaves this helper only, and the calling test continues.
void create_conversations(Headless& quarro, int count, int first) {
  for (int i = first; i < first + count; ++i) {
    json reply = quarro.call("create_conversation", {{"request", {{"model", "m1"}, {"title", fmt::format("c{}", i)}}}});
    ASSERT_TRUE(answered_ok(reply)) << reply.dump();
  }
}

std::int64_t count_rows(const fs::path& db, const char* table) {
  auto connection = store::open_db_with_key(db, std::nullopt);
  EXPECT_TRUE(connection) << connection.error();
  // SQL cannot bind a table name as a parameter, so it is formatted into the text. Callers pass
  // fixed names.
  auto statement = connection->prepare(fmt::format("SELECT count(*) FROM {}", table));
  EXPECT_TRUE(statement) << statement.error();
  auto row = statement->step();
  EXPECT_TRUE(row && *row) << (row ? "no row" : row.error());
  return statement->column_int64(0);
}

TEST(HistoryFile, AnOutsideReaderLeavesTheLogAndEveryAnsweredWriteSurvivesKill9) {
  TempDir temp;
  const fs::path data = temp / "data";
  Headless quarro(temp.path(), data);
  create_conversations(quarro, 20, 0);
  // Commands that once looked at the file beside the live connection.
  for (const char* cmd : {"list_plans", "list_endpoints"}) EXPECT_TRUE(answered_ok(quarro.call(cmd))) << cmd;
  EXPECT_TRUE(answered_ok(quarro.call("get_workspace_trust", {{"workspace", temp.path().string()}})));

  // Another program reads and closes: it must see the shell's lock and leave the log alone.
  EXPECT_EQ(count_rows(data / "quarro.db", "conversations"), 20);
  // SQLite deletes the log when the last connection closes. It is still there only if the reader's
  // close took account of the shell's open connection.
  EXPECT_TRUE(fs::exists(data / "quarro.db-wal")) << "the outside reader removed the running copy's log";

  // These writes come after the outside reader has closed. Had it removed the log, the shell would
  // go on writing to an unlinked file and the kill would lose them, leaving fewer than 40 rows.
  create_conversations(quarro, 20, 20);
  quarro.kill_hard();
  EXPECT_EQ(count_rows(data / "quarro.db", "conversations"), 40) << "writes answered as saved were lost";
}

TEST(HistoryFile, AfterAnUncleanStopADamagedHistoryIsRefusedUntouched) {
  TempDir temp;
  const fs::path data = temp / "data";
  {
    Headless quarro(temp.path(), data);
    create_conversations(quarro, 200, 0);
    quarro.kill_hard();
  }
  ASSERT_TRUE(fs::exists(data / kRunningMarker)) << "a killed run leaves its mark";
  std::int64_t root = 0;
  std::int64_t page_size = 0;
  {
    auto connection = store::open_db_with_key(data / "quarro.db", std::nullopt);
    ASSERT_TRUE(connection);
    // Everything into the main file first, so the damage below is not hidden behind the log.
    ASSERT_TRUE(connection->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    auto statement = connection->prepare(
        "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master WHERE name = 'conversations'");
    ASSERT_TRUE(statement && statement->step().value_or(false));
    // The root page is where the table's b-tree starts, so overwriting it damages the
    // conversations table itself.
    root = statement->column_int64(0);
    page_size = statement->column_int64(1);
  }
  {
    std::fstream file(data / "quarro.db", std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so page 5 with 4096-byte pages starts at 4 * 4096 = 16384. Page
    // 1, with the file header, belongs to the schema table and stays intact.
    file.seekp((root - 1) * page_size);
    const std::string junk(static_cast<std::size_t>(page_size), '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Read once the stream above has closed and flushed, so this copy includes the junk page and can
  // be compared after the start attempt.
  const std::string damaged = test::read_file(data / "quarro.db");

  // The ping is there to expose a shell that starts regardless: its answer would make the output
  // non-empty.
  auto started = run_process(headless_spec({{"HOME", temp.path().string()}, {"QUARRO_DATA_DIR", data.string()}}),
                             std::chrono::seconds(60), R"({"id":1,"cmd":"ping","args":{"value":"x"}})" "\n");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->exit_code, 1);
  EXPECT_TRUE(started->err.starts_with("FATAL: could not start quarro: quarro.db is damaged (")) << started->err;
  EXPECT_NE(started->err.find("Nothing was changed"), std::string::npos) << started->err;
  EXPECT_TRUE(started->out.empty());
  // Compared inside EXPECT_TRUE so that a failure does not print two whole binary files.
  EXPECT_TRUE(test::read_file(data / "quarro.db") == damaged) << "a damaged file is left as it was";
}

TEST(SharedHandle, ApprovalLookupsAndPlanReadsOpenNoConnectionOfTheirOwn) {
  TempDir temp;
  auto state = make_test_state(temp);
  const std::size_t opened = state->connections.opened();
  EXPECT_EQ(opened, 1u) << "start-up's own connection";
  const fs::path folder = temp.path();
  // Stored with Risk::Write and looked up below with Risk::Read, so the lookup succeeds only if an
  // approval for writing also covers reading.
  ASSERT_TRUE(guard::remember_approval(state->db, folder, "Bash:head:cargo test", guard::Risk::Write, "cargo test"));
  for (int call = 0; call < 50; ++call)
    ASSERT_TRUE(guard::remembered_approval(state->db, folder, "Bash:head:cargo test", guard::Risk::Read));
  ASSERT_TRUE(gateway::set_plan(state->db, "codex", "Plus", 20, std::nullopt));
  auto plans = gateway::list_plans(state->db);
  ASSERT_TRUE(plans) << plans.error();
  EXPECT_EQ(plans->size(), 1u);
  // The counter must not have moved from 1. If each lookup opened a connection, the fifty calls
  // alone would bring it to 51.
  EXPECT_EQ(state->connections.opened(), opened);
}

}  // namespace
}  // namespace quarro::app
