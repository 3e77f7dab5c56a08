// Each conversion killed by SIGKILL after each of its steps: the next start still finds a history
// that opens, with the rows of the old one or of the new one. Runs on a Secret Service of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "platform/keyring.h"
#include "store/conversations.h"
#include "store/db_key.h"
#include "store/history_db.h"
#include "store/migrations.h"
#include "store/shared_db.h"
#include "temp_dir.h"
#include "vault/conversion.h"
#include "vault/lock_probe.h"
#include "vault/recovery_key.h"
#include "clone_paths.h"

namespace quarro::vault::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The history's key, and the key of the encrypted copy that a restore brings in.
const DatabaseKey kHistoryKey = [] {
  DatabaseKey key;
  key.fill(0x11);
  return key;
}();
const DatabaseKey kRestoredKey = [] {
  DatabaseKey key;
  key.fill(0x5a);
  return key;
}();

// A history at the current schema with one conversation and `messages` messages of `content`, keyed
// when a key is given.
void make_history(const fs::path& path, int messages, std::optional<std::string> key = std::nullopt,
                  const std::string& content = "x") {
  auto connection = store::open_db_with_key(path, key);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(store::run_migrations(*connection));
  ASSERT_TRUE(connection->exec("PRAGMA journal_mode=WAL"));
  store::SharedDb db(std::move(*connection));
  store::CreateConversationRequest request;
  request.model = "m";
  auto made = store::create_conversation(db, request);
  ASSERT_TRUE(made) << made.error();
  auto guard = db.lock();
  ASSERT_TRUE(guard);
  ASSERT_TRUE((*guard)->exec("BEGIN"));
  for (int i = 0; i < messages; ++i) {
    ASSERT_TRUE((*guard)->exec(fmt::format(
        "INSERT INTO messages(id, conversation_id, role, content, created_at, seq, status) "
        "VALUES ('m{}', '{}', 'assistant', '{}', '2026-01-01', {}, 'done')",
        i, made->id, content, i + 1)));
  }
  ASSERT_TRUE((*guard)->exec("COMMIT"));
}

std::int64_t rows_in(const fs::path& path, std::optional<std::string> key, const std::string& table) {
  auto connection = store::open_db_with_key(path, key, store::OpenMode::ReadOnly);
  if (!connection) return -1;
  auto counts = count_table_rows(*connection);
  return counts ? counts->at(table) : -1;
}

std::int64_t messages_in(const fs::path& path, std::optional<std::string> key) {
  return rows_in(path, std::move(key), "messages");
}

struct HelperRun {
  std::vector<std::string> steps;
  bool killed = false;
  bool restarted = false;
  bool exported = false;
  std::string err;
};

HelperRun run_helper(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = quarro::test::clone::vault_crash_helper;
  spec.args = args;
  auto output = run_process(spec, 60s);
  HelperRun run;
  if (!output) {
    ADD_FAILURE() << output.error();
    return run;
  }
  EXPECT_FALSE(output->timed_out);
  run.killed = output->signal == SIGKILL;
  run.err = output->err;
  std::size_t at = 0;
  while (at < output->out.size()) {
    auto end = output->out.find('\n', at);
    if (end == std::string::npos) end = output->out.size();
    std::string line = output->out.substr(at, end - at);
    if (line.starts_with("step: ")) run.steps.push_back(line.substr(6));
    if (line == "restart") run.restarted = true;
    if (line == "exported") run.exported = true;
    at = end + 1;
  }
  return run;
}

// One conversion: how its folder is made, the helper's arguments after the step number, and the
// message counts of the history before and after.
struct Scenario {
  std::string operation;
  std::function<std::vector<std::string>(const fs::path& folder)> prepare;
  int old_messages;
  int new_messages;
};

class CrashTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a Secret Service: run under scripts/with-keyring";
    reset_keyring();
  }
  void TearDown() override { reset_keyring(); }
  static void reset_keyring() {
    (void)platform::keyring().erase(platform::kDatabaseKeyAccount);
    (void)store::clear_cached_db_key();
  }

  Scenario scenario(const std::string& name) {
    const std::string history_key = sql_key_hex(kHistoryKey);
    if (name == "encrypt") {
      return {"encrypt", [](const fs::path& folder) {
                make_history(folder / "quarro.db", 3);
                auto backup = folder.parent_path() / "backup.db";
                auto copy = store::open_db_with_key(folder / "quarro.db", std::nullopt);
                EXPECT_TRUE(copy && copy->exec(fmt::format("VACUUM INTO '{}'", backup.string())));
                return std::vector<std::string>{backup.string()};
              },
              3, 3};
    }
    if (name == "decrypt") {
      return {"decrypt", [history_key](const fs::path& folder) {
                make_history(folder / "quarro.db", 3, history_key);
                EXPECT_TRUE(platform::keyring().write(platform::kDatabaseKeyAccount, history_key));
                return std::vector<std::string>{};
              },
              3, 3};
    }
    if (name == "restore") {
      return {"restore", [](const fs::path& folder) {
                make_history(folder / "quarro.db", 3);
                auto source = folder.parent_path() / "saved.db";
                make_history(source, 5, sql_key_hex(kRestoredKey));
                return std::vector<std::string>{source.string(), recovery_key_text(kRestoredKey)};
              },
              3, 5};
    }
    // Start fresh: an encrypted history, with its log and index, whose keyring key is another one.
    return {"fresh", [history_key](const fs::path& folder) {
              make_history(folder / "quarro.db", 3, history_key);
              HelperRun left = run_helper({"leave-log", folder.string(), "0", history_key});
              EXPECT_TRUE(left.err.empty()) << left.err;
              EXPECT_TRUE(fs::exists(folder / "quarro.db-wal"));
              EXPECT_TRUE(platform::keyring().write(platform::kDatabaseKeyAccount, sql_key_hex(kRestoredKey)));
              return std::vector<std::string>{};
            },
            3, 0};
  }

  // What the next start finds after the helper stopped (killed or finished).
  void check_next_start(const std::string& name, const fs::path& folder, const Scenario& s, const std::string& where) {
    (void)store::clear_cached_db_key();
    const fs::path history = folder / "quarro.db";
    if (name == "fresh") {
      // The locked file opens with its key and all its rows, in place or else under its set-aside
      // name (a stop before the end may leave set-aside names that the whole file still has).
      fs::path locked = history;
      if (!fs::exists(history)) {
        EXPECT_EQ(probe_history_lock(folder), std::nullopt) << where << ": the next start begins empty";
        locked.clear();
        for (const auto& entry : fs::directory_iterator(folder)) {
          const std::string file = entry.path().filename();
          if (file.starts_with("quarro.db.locked-") && !file.ends_with("-wal") && !file.ends_with("-shm"))
            locked = entry.path();
        }
      }
      ASSERT_FALSE(locked.empty()) << where << ": the locked history is gone";
      EXPECT_EQ(messages_in(locked, sql_key_hex(kHistoryKey)), 3) << where << ": " << locked;
      EXPECT_EQ(rows_in(locked, sql_key_hex(kHistoryKey), "conversations"), 2) << where << ": " << locked << " lost its log";
      return;
    }
    auto reason = probe_history_lock(folder);
    if (reason) {
      // Only a restore stopped between its swap and its key store: the restored file's recovery key opens it.
      EXPECT_EQ(name, "restore") << where << ": locked, " << describe(*reason);
      EXPECT_EQ(messages_in(history, sql_key_hex(kRestoredKey)), s.new_messages) << where;
      return;
    }
    auto opened = store::open_history_db(history);
    ASSERT_TRUE(opened) << where << ": " << opened.error();
    auto counts = count_table_rows(*opened);
    ASSERT_TRUE(counts) << where << ": " << counts.error();
    const auto messages = counts->at("messages");
    EXPECT_TRUE(messages == s.old_messages || messages == s.new_messages) << where << ": " << messages << " messages";
  }
};

TEST_P(CrashTest, EveryStepLeavesAHistoryThatOpens) {
  const std::string name = GetParam();
  const Scenario s = scenario(name);
  std::vector<std::string> steps;
  {
    quarro::test::TempDir temp;
    const fs::path folder = temp / "data";
    fs::create_directory(folder);
    auto extra = s.prepare(folder);
    std::vector<std::string> args{s.operation, folder.string(), "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    HelperRun whole = run_helper(args);
    ASSERT_TRUE(whole.restarted) << whole.err;
    steps = whole.steps;
    check_next_start(name, folder, s, "finished");
  }
  ASSERT_GE(steps.size(), 3u);
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    reset_keyring();
    quarro::test::TempDir temp;
    const fs::path folder = temp / "data";
    fs::create_directory(folder);
    auto extra = s.prepare(folder);
    std::vector<std::string> args{s.operation, folder.string(), std::to_string(n)};
    args.insert(args.end(), extra.begin(), extra.end());
    HelperRun run = run_helper(args);
    const std::string where = fmt::format("{} killed after \"{}\"", name, steps[n - 1]);
    ASSERT_TRUE(run.killed) << where << ": " << run.err;
    check_next_start(name, folder, s, where);
  }
}

INSTANTIATE_TEST_SUITE_P(Conversions, CrashTest, ::testing::Values("encrypt", "decrypt", "restore", "fresh"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quarro::vault::test

namespace quarro::vault::test {
namespace {

class ExportCrashTest : public CrashTest {
 protected:
  // The chosen name after the helper stopped: nothing there, or the whole copy.
  static void check_target(const fs::path& target, int messages, const std::string& where) {
    if (!fs::exists(fs::symlink_status(target))) return;
    EXPECT_EQ(messages_in(target, std::nullopt), messages) << where << ": a partial copy under the chosen name";
  }
};

// A database export killed after each of its steps, and while the engine is still writing the copy,
// leaves either nothing or the whole copy under the chosen name.
TEST_F(ExportCrashTest, AKilledExportLeavesNoPartFileUnderTheChosenName) {
  constexpr int kMessages = 6000;
  quarro::test::TempDir temp;
  const fs::path folder = temp / "data";
  fs::create_directory(folder);
  make_history(folder / "quarro.db", kMessages, std::nullopt, std::string(4096, 'x'));
  const auto export_to = [&](const std::string& name, int kill_at) {
    const fs::path out = temp / name;
    fs::create_directory(out);
    return std::pair{out / "export.db",
                     run_helper({"export", folder.string(), std::to_string(kill_at), (out / "export.db").string()})};
  };

  const auto [whole_target, whole] = export_to("whole", 0);
  ASSERT_TRUE(whole.exported) << whole.err;
  EXPECT_EQ(messages_in(whole_target, std::nullopt), kMessages);
  EXPECT_EQ(std::distance(fs::directory_iterator(whole_target.parent_path()), fs::directory_iterator()), 1)
      << "the temporary stays behind";
  ASSERT_GE(whole.steps.size(), 3u);

  const auto [midway_target, midway] = export_to("midway", -1);
  ASSERT_TRUE(midway.killed) << midway.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(midway_target))) << "killed while writing";
  // The killed export's hidden part copy is gone after the next export to that folder; a file of the
  // person's that only looks like one stays.
  const fs::path folder_of_midway = midway_target.parent_path();
  ASSERT_GE(std::distance(fs::directory_iterator(folder_of_midway), fs::directory_iterator()), 1)
      << "the kill left no temporary to clean";
  quarro::test::write_file(folder_of_midway / ".notes.quarro-0123456789ab", "mine");
  fs::permissions(folder_of_midway / ".notes.quarro-0123456789ab", fs::perms(0644));
  const auto again = run_helper({"export", folder.string(), "0", (folder_of_midway / "again.db").string()});
  ASSERT_TRUE(again.exported) << again.err;
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_of_midway)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".notes.quarro-0123456789ab", "again.db"}));

  for (std::size_t n = 1; n <= whole.steps.size(); ++n) {
    const auto [target, run] = export_to(fmt::format("step{}", n), static_cast<int>(n));
    const std::string where = fmt::format("killed after \"{}\"", whole.steps[n - 1]);
    ASSERT_TRUE(run.killed) << where << ": " << run.err;
    check_target(target, kMessages, where);
  }
}

}  // namespace
}  // namespace quarro::vault::test
