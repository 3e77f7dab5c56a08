// Start-up seen from outside: the real binary on a temporary data folder.
#include "app/startup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "app/instance_lock.h"
#include "base/json.h"
#include "base/process.h"
#include "headless_process.h"
#include "platform/keyring.h"
#include "store/attachments.h"
#include "store/connection.h"
#include "store/history_db.h"
#include "store/shared_db.h"
#include "vault/restore.h"
#include "nested_json.h"
#include "temp_dir.h"
#include "clone_paths.h"
#include "current_history.h"
#include "deep_png.h"

namespace quarro::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
// match with 0600 also shows that those three are off. `stat` follows links, so the mode is that
// of the target.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// What one finished run left behind. The two streams are kept apart, so a test can require that
// one of them stayed empty.
struct Started {
  int exit_code;
  std::string out;
  std::string err;
};

// Runs quarro with exactly these variables (plus PATH and the session bus) and the given input.
Started start_quarro(std::vector<std::pair<std::string, std::string>> env, std::string input = "") {
  // The limit turns a start that hangs into a failed test instead of a stuck suite.
  auto output = run_process(headless_spec(std::move(env)), 60s, input);
  EXPECT_TRUE(output) << output.error();
  EXPECT_FALSE(output->timed_out);
  // -1 stands for a run that gave no exit code, so it matches neither the 0 nor the 1 that the
  // tests ask for.
  return {output->exit_code.value_or(-1), output->out, output->err};
}

// Opens the file without a key, so it is of use only for a plain history. `value()` throws if the
// step failed, which GoogleTest reports as a failure of the test.
std::int64_t user_version(const fs::path& db) {
  auto connection = store::open_db_with_key(db, std::nullopt);
  auto statement = connection->prepare("PRAGMA user_version");
  EXPECT_TRUE(statement->step().value());
  return statement->column_int64(0);
}

// The key has to be set before any statement touches the file. The table is there to make SQLite
// write pages; without it the file could stay empty, with nothing in it to lock.
void make_encrypted_history(const fs::path& db, const char* key) {
  auto connection = store::open_db_with_key(db, std::nullopt);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->exec(std::string("PRAGMA key = \"x'") + key + "'\"; CREATE TABLE t(x);"));
}

bool has_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

TEST(Startup, AnEmptyDataFolderGetsAPrivateHistoryAtTheCurrentSchema) {
  TempDir temp;
  auto data = temp / "data";
  // Command names are matched with their case, so `Ping` is unknown. The refusal does not end the
  // shell: it answers both lines and leaves with 0 when the input ends.
  auto started = start_quarro({{"HOME", temp.path()}, {"QUARRO_DATA_DIR", data}},
                              R"({"id":1,"cmd":"ping","args":{"value":"hello"}})"
                              "\n"
                              R"({"id":2,"cmd":"Ping","args":{}})"
                              "\n");
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "{\"id\":1,\"ok\":\"pong: hello\"}\n{\"id\":2,\"error\":\"Command Ping not found\"}\n");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "quarro.db"), 0600u);
  // The schema this build writes. The tests below make a newer file with 35, one above it, so
  // these numbers have to move together when the schema does.
  EXPECT_EQ(user_version(data / "quarro.db"), 34);
}

// libvips and the libraries of its loaders are opened by the first image fitted, not loaded at start.
TEST(Startup, TheImageLibraryIsOpenedByTheFirstImageNotAtStart) {
  // `ldd` lists the libraries the loader brings in at start. One opened later by the program
  // itself does not show up there, which is the difference this test relies on.
  ProcessSpec ldd;
  ldd.program = "ldd";
  ldd.args = {quarro::test::clone::quarro_binary};
  auto libraries = run_process(ldd, 20s);
  ASSERT_TRUE(libraries) << libraries.error();
  EXPECT_EQ(libraries->out.find("libvips"), std::string::npos) << libraries->out;

  TempDir temp;
  const auto image = temp / "wide.png";
  // Four times as wide as it is high, so the width is what meets the box, and the height follows
  // as a quarter of it: 644.
  test::write_file(image, test::black_png16(4000, 1000, false));
  // `dump()` supplies the quotes and escapes of the path, so the raw text on either side leaves
  // them out.
  auto started = start_quarro({{"HOME", temp.path()}, {"QUARRO_DATA_DIR", temp / "data"}},
                              R"({"id":1,"cmd":"stage_attachment_path","args":{"path":)" +
                                  nlohmann::json(image.string()).dump() + "}}\n");
  EXPECT_EQ(started.exit_code, 0) << started.err;
  // With exceptions off, unreadable output gives a discarded value, for which `contains` is false.
  // The check then fails and prints what came out.
  auto answer = nlohmann::json::parse(started.out, nullptr, false);
  ASSERT_TRUE(answer.contains("ok")) << started.out;
  EXPECT_EQ(answer["ok"]["width"], store::kImageBox);
  EXPECT_EQ(answer["ok"]["height"], 644);
}

TEST(Startup, RequestLinesNestedTooDeepAreAnsweredAndTheShellGoesOn) {
  TempDir temp;
  const std::string deep = test::nested_json();
  // The deep value stands once as the id and once as the arguments. The second line has a readable
  // id of 1 and is still answered with a null id, because the line is refused as a whole.
  auto started = start_quarro({{"HOME", temp.path()}, {"QUARRO_DATA_DIR", temp / "data"}},
                              R"({"id":)" + deep + R"(,"cmd":"ping","args":{"value":"a"}})" "\n"
                              R"({"id":1,"cmd":"ping","args":)" + deep + "}\n"
                              R"({"id":2,"cmd":"ping","args":{"value":"still here"}})" "\n");
  EXPECT_EQ(started.exit_code, 0) << started.err;
  const std::string unreadable = R"({"id":null,"error":"unreadable request: expected {\"id\", \"cmd\", \"args\"}"})" "\n";
  EXPECT_EQ(started.out, unreadable + unreadable + "{\"id\":2,\"ok\":\"pong: still here\"}\n");
}

TEST(Startup, TheSharedConnectionMakesTheHistoryAndItsCompanionsPrivate) {
  TempDir temp;
  fs::create_directory(temp / "data");
  // Opened within the test and not through the binary: SQLite normally removes the `-wal` and
  // `-shm` files when the last connection closes, so `history` has to stay open while the loop
  // looks at them.
  auto history = open_history_at_start(temp / "data");
  ASSERT_TRUE(history) << history.error();
  for (const char* name : {"quarro.db", "quarro.db-wal", "quarro.db-shm"}) {
    ASSERT_TRUE(fs::exists(temp / "data" / name)) << name;
    EXPECT_EQ(mode_of(temp / "data" / name), 0600u) << name;
  }
}

TEST(Startup, FailuresThatEndInTheFatalReport) {
  TempDir temp;
  test::write_file(temp / "a-file", "not a folder");
  auto newer = temp / "newer";
  fs::create_directory(newer);
  {
    // The block ends the connection before the bytes are read for the comparison below. Closing
    // the last connection writes the log back, so the file is then complete on its own.
    auto connection = store::open_db_with_key(newer / "quarro.db", std::nullopt);
    // Already in WAL mode, as every history is: the check asks for WAL before it reads the version.
    ASSERT_TRUE(connection->exec("PRAGMA journal_mode=WAL; CREATE TABLE x(y); PRAGMA user_version = 35;"));
  }
  auto garbage = temp / "garbage";
  fs::create_directory(garbage);
  // The 15 characters and the zero byte make up SQLite's 16-byte file header string, so the file
  // looks like a database until the rest is read. The zero is added apart because it would end a
  // plain string literal.
  std::string garbage_bytes = "SQLite format 3" + std::string(1, '\0') + std::string(4096, '\x5a');
  test::write_file(garbage / "quarro.db", garbage_bytes);
  std::string newer_bytes = test::read_file(newer / "quarro.db");

  // `message_start` is matched only as a beginning. The empty one for the garbage file asks for no
  // more than the common prefix, whatever wording follows it.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message_start;
  } cases[] = {
      {"data folder is a file", {{"HOME", temp.path()}, {"QUARRO_DATA_DIR", temp / "a-file"}},
       "create app data dir: File exists (os error 17)"},
      {"no home", {}, "HOME is not set"},
      {"newer schema", {{"HOME", temp.path()}, {"QUARRO_DATA_DIR", newer}},
       "database schema v35 is newer than this build supports (v34). Update Quarro rather than downgrading it."},
      {"not a database", {{"HOME", temp.path()}, {"QUARRO_DATA_DIR", garbage}}, ""},
  };
  for (const auto& c : cases) {
    auto started = start_quarro(c.env);
    EXPECT_EQ(started.exit_code, 1) << c.name;
    // The report is the one line on standard error.
    auto fatal = started.err.find("FATAL: could not start quarro: ");
    ASSERT_NE(fatal, std::string::npos) << c.name << ": " << started.err;
    EXPECT_EQ(fatal, 0u) << c.name << ": " << started.err;
    // The first line break is also the last character, so nothing follows the report.
    EXPECT_EQ(started.err.find('\n'), started.err.size() - 1) << c.name << ": " << started.err;
    EXPECT_TRUE(started.err.substr(fatal).starts_with("FATAL: could not start quarro: " + c.message_start))
        << c.name << ": " << started.err;
    EXPECT_TRUE(started.out.empty()) << c.name;
  }
  EXPECT_TRUE(test::read_file(newer / "quarro.db") == newer_bytes) << "a newer file is left as it was";
  EXPECT_TRUE(test::read_file(garbage / "quarro.db") == garbage_bytes) << "a corrupt file is never overwritten";
}

// One test, because the database key's keyring item is shared by every process on the bus.
TEST(Startup, AnEncryptedHistoryOpensWithTheKeyringsKeyAndOtherwiseStaysLocked) {
  if (!has_session_bus()) GTEST_SKIP() << "needs a Secret Service: run under scripts/with-keyring";
  TempDir temp;
  auto data = temp / "data";
  fs::create_directory(data);
  make_encrypted_history(data / "quarro.db", kKey);
  // The bytes are compared after all the locked starts, so a single write by any one of them would
  // show.
  std::string before = test::read_file(data / "quarro.db");
  auto keyring = platform::make_secret_service_keyring();
  std::vector<std::pair<std::string, std::string>> env{{"HOME", temp.path()}, {"QUARRO_DATA_DIR", data}};
  std::string input = R"({"id":"a","cmd":"ping","args":{"value":"locked?"}})" "\n";

  // A missing item gives `NoKey`. A key of the right form that does not fit and a text that is no
  // key at all give the same answer, `WrongKey`.
  struct Case {
    std::optional<std::string> stored_key;
    std::string why;
    std::string reason;
  } locked_cases[] = {
      {std::nullopt, "its key is not in the keyring", R"({"kind":"NoKey"})"},
      {std::string(64, 'f'), "the key in the keyring does not open it", R"({"kind":"WrongKey"})"},
      {"not-a-key", "the key in the keyring does not open it", R"({"kind":"WrongKey"})"},
  };
  for (const auto& c : locked_cases) {
    // The first case erases instead of merely not writing, since an item left by an earlier run
    // would turn `NoKey` into another answer.
    if (c.stored_key) ASSERT_TRUE(keyring->write(platform::kDatabaseKeyAccount, *c.stored_key));
    else ASSERT_TRUE(keyring->erase(platform::kDatabaseKeyAccount));
    // Only the recovery commands answer: the normal ones are not there to reach the history.
    auto started = start_quarro(env, input + R"({"id":"b","cmd":"lock_reason"})" "\n");
    // A locked history is not a failed start: the shell still runs, answers and leaves with 0.
    EXPECT_EQ(started.exit_code, 0) << c.why;
    EXPECT_NE(started.err.find("the history is locked"), std::string::npos) << started.err;
    EXPECT_NE(started.err.find(c.why), std::string::npos) << started.err;
    EXPECT_EQ(started.out, "{\"id\":\"a\",\"error\":\"Command ping not found\"}\n{\"id\":\"b\",\"ok\":" + c.reason +
                               "}\n");
  }
  EXPECT_TRUE(test::read_file(data / "quarro.db") == before) << "a locked history is left untouched";
  EXPECT_FALSE(fs::exists(data / "quarro.db-wal"));

  ASSERT_TRUE(keyring->write(platform::kDatabaseKeyAccount, kKey));
  auto started = start_quarro(env, input);
  // The run is over, so the key has been read. Taking the item away at once keeps it from later
  // starts on the same bus.
  keyring->erase(platform::kDatabaseKeyAccount);
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "{\"id\":\"a\",\"ok\":\"pong: locked?\"}\n");
}

TEST(Startup, ASecondCopyOnTheSameDataFolderStopsAtOnce) {
  TempDir temp;
  auto data = temp / "data";
  fs::create_directory(data);
  // The test process plays the first copy. `held` stays in scope while the binary tries the same
  // folder, so the lock is still taken when it starts.
  auto held = acquire_instance_lock(data);
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(held));
  auto started = start_quarro({{"HOME", temp.path()}, {"QUARRO_DATA_DIR", data}});
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_NE(started.err.find("already running"), std::string::npos) << started.err;
  EXPECT_FALSE(fs::exists(data / "quarro.db")) << "the second copy touches nothing";
}

TEST(Startup, ALockFileThatCannotBeTakenStopsStartUp) {
  TempDir temp;
  // Each case puts something at the lock's path that cannot serve as a lock file. The link's
  // target is never created. The message expected differs from that for a second copy: here nobody
  // holds the lock, it just cannot be taken.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> block;
  } cases[] = {
      {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }},
      {"a link", [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "elsewhere", lock); }},
  };
  for (const auto& c : cases) {
    auto data = temp / c.name;
    fs::create_directory(data);
    c.block(data / "quarro.lock");
    auto started = start_quarro({{"HOME", temp.path()}, {"QUARRO_DATA_DIR", data}});
    EXPECT_EQ(started.exit_code, 1) << c.name;
    EXPECT_TRUE(started.err.starts_with("quarro could not lock " + (data / "quarro.lock").string() + " ("))
        << c.name << ": " << started.err;
    EXPECT_TRUE(started.out.empty()) << c.name;
    EXPECT_FALSE(fs::exists(data / "quarro.db")) << c.name << ": the copy that cannot lock touches nothing";
  }
}

TEST(Startup, CleanStopsLeaveNoRunningMark) {
  TempDir temp;
  auto data = temp / "data";
  auto started = start_quarro({{"HOME", temp.path()}, {"QUARRO_DATA_DIR", data}},
                              R"({"id":1,"cmd":"ping","args":{"value":"x"}})" "\n");
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_TRUE(stopped_cleanly(data));
  // Setting the mark by hand stands for a run that never reached its end.
  ASSERT_TRUE(mark_running(data));
  EXPECT_FALSE(stopped_cleanly(data));
  // An undamaged history passes the check after an unclean stop, and the next clean stop clears the mark.
  started = start_quarro({{"HOME", temp.path()}, {"QUARRO_DATA_DIR", data}},
                         R"({"id":1,"cmd":"ping","args":{"value":"x"}})" "\n");
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "{\"id\":1,\"ok\":\"pong: x\"}\n");
  EXPECT_TRUE(stopped_cleanly(data));
}

// A history with orphaned messages ends the start before anything is written, and the running mark
// is left as it was found.
TEST(Startup, OrphanedMessagesEndTheStartAndLeaveTheRunningMarkAsFound) {
  TempDir temp;
  // Run with and without the mark, because a refused start could go wrong in two ways: by clearing
  // a mark it found or by leaving one that was not there.
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "after an unclean stop" : "after a clean stop");
    const auto data = temp / (marked ? "marked" : "clean");
    fs::create_directory(data);
    auto factory = test::current_history_factory(data / "quarro.db");
    {
      auto connection = factory.open();
      // `m2` names a conversation that is never inserted, which makes it the 1 orphan in the
      // message. `m1` has its conversation and is left `running`, so its status shows afterwards
      // whether the sweep of interrupted turns ran.
      ASSERT_TRUE(connection->exec(
          "INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES ('c1', 'Kept', 'm', 't', 't');"
          "INSERT INTO messages (id, conversation_id, role, content, created_at, seq, status) VALUES"
          "  ('m1', 'c1', 'assistant', 'fine', 't', 0, 'running'), ('m2', 'gone', 'user', 'orphan', 't', 0, NULL)"));
    }
    if (marked) {
      ASSERT_TRUE(mark_running(data));
    }
    auto started = start_quarro({{"HOME", temp.path()}, {"QUARRO_DATA_DIR", data}},
                                R"({"id":1,"cmd":"ping","args":{"value":"x"}})" "\n");
    EXPECT_EQ(started.exit_code, 1);
    EXPECT_EQ(started.err, "FATAL: could not start quarro: migration left 1 orphaned messages\n");
    EXPECT_EQ(started.out, "");
    EXPECT_EQ(stopped_cleanly(data), !marked);
    auto connection = factory.open();
    auto status = connection->prepare("SELECT status FROM messages WHERE id = 'm1'");
    ASSERT_TRUE(status->step().value());
    EXPECT_EQ(status->column_text(0), "running") << "the last run's turns are not swept";
  }
}

// A history a restore brought in that the next start cannot open gives way to the one it replaced,
// which the app then starts on; one that opens stays, and a later failure of it is no restore's.
TEST(Startup, ARestoredHistoryThatDoesNotOpenGivesWayToTheOneItReplaced) {
  TempDir temp;
  // Makes a history at the current schema with one conversation whose id and title are both the
  // given word. The titles in a later listing then tell which of the two files the app started on.
  const auto history_titled = [](const fs::path& file, const char* title) {
    auto factory = test::current_history_factory(file);
    auto connection = factory.open();
    ASSERT_TRUE(connection->exec(fmt::format(
        "INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES ('{0}', '{0}', 'm', 't', 't')",
        title)));
  };
  history_titled(temp / "saved.db", "Saved");
  struct Case {
    const char* label;
    const char* after_restore;  // SQL run on the restored file before the next start; empty: none
    bool opens;
  } cases[] = {
      {"the restored history opens", "", true},
      {"from a newer build", "PRAGMA user_version = 35", false},
      {"with an orphaned message",
       "INSERT INTO messages (id, conversation_id, role, content, created_at, seq) VALUES ('m', 'gone', 'user', 'x', "
       "'t', 0)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto data = temp / c.label;
    fs::create_directory(data);
    history_titled(data / "quarro.db", "Mine");
    {
      // The block ends the shared connection before the file is altered and the binary started on
      // it.
      auto factory = store::ConnectionFactory::for_file(data / "quarro.db");
      auto connection = store::open_current_history(*factory);
      ASSERT_TRUE(connection) << connection.error();
      store::SharedDb db(std::move(*connection));
      int restarts = 0;
      // The callback only counts. The restart it would bring about is played by `start_quarro`
      // further down.
      auto restored = vault::restore_my_history(data, db, (temp / "saved.db").string(), std::nullopt,
                                                [&] { ++restarts; });
      ASSERT_TRUE(restored) << restored.error();
      ASSERT_EQ(restarts, 1);
    }
    if (*c.after_restore) {
      // The file is spoilt after the restore has accepted it, so that it is the next start, not
      // the restore, that meets the fault.
      ASSERT_TRUE(store::open_db_with_key(data / "quarro.db", std::nullopt)->exec(c.after_restore));
    }
    const std::string list = R"({"id":1,"cmd":"list_conversations","args":{}})" "\n";
    auto started = start_quarro({{"HOME", temp.path()}, {"QUARRO_DATA_DIR", data}}, list);
    // Falling back is a successful start: the exit code is 0 whichever of the two histories is in
    // use.
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_NE(started.out.find(c.opens ? "\"Saved\"" : "\"Mine\""), std::string::npos) << started.out;
    // Both sides are booleans, so the notice has to appear when the restored history did not open
    // and must be missing when it did.
    EXPECT_EQ(started.err.find("the restored history could not be opened") != std::string::npos, !c.opens)
        << started.err;
    std::vector<std::string> unopened;
    // A restored file that gave way is renamed, not deleted. It is found by its ending, since the
    // middle of the name is not known here.
    for (const auto& entry : fs::directory_iterator(data))
      if (entry.path().filename().string().ends_with("-unopened")) unopened.push_back(entry.path().filename());
    ASSERT_EQ(unopened.size(), c.opens ? 0u : 1u);
    if (!c.opens) {
      EXPECT_TRUE(unopened[0].starts_with("quarro.db.replaced-")) << unopened[0];
      EXPECT_TRUE(fs::exists(data / unopened[0])) << "the restored copy is kept";
    }
    // The mark goes whichever way the start went. The second start below therefore has no restore
    // left to judge and must land on the same history.
    EXPECT_FALSE(fs::exists(data / vault::kRestoredMark));
    // The next start is an ordinary one, on the same history.
    started = start_quarro({{"HOME", temp.path()}, {"QUARRO_DATA_DIR", data}}, list);
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_NE(started.out.find(c.opens ? "\"Saved\"" : "\"Mine\""), std::string::npos) << started.out;
  }
  // Once a restored history has opened, a later failure is reported, never undone by an old restore.
  const auto data = temp / "the restored history opens";
  // The folder is that of the first case, found again by its label, so the two texts have to stay
  // the same. Its restore has already been accepted, so schema 35 now ends the start where the
  // second case above fell back.
  ASSERT_TRUE(store::open_db_with_key(data / "quarro.db", std::nullopt)->exec("PRAGMA user_version = 35"));
  auto started = start_quarro({{"HOME", temp.path()}, {"QUARRO_DATA_DIR", data}});
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_TRUE(started.err.starts_with("FATAL: could not start quarro: database schema v35")) << started.err;
}

TEST(Startup, LegacyKeyFilesAreDeletedOnlyInTheirFixedPlaces) {
  TempDir temp;
  // This folder and the next are the fixed places, both reckoned from HOME. The third is the data
  // folder the run is told to use.
  auto config = temp / ".config" / "quarroworks";
  auto default_folder = temp / ".local" / "share" / "quarroworks";
  auto override_folder = temp / "override";
  for (const auto& folder : {config, default_folder, override_folder}) {
    fs::create_directories(folder);
    test::write_file(folder / "keys.json", "{}");
  }
  auto started = start_quarro({{"HOME", temp.path()}, {"QUARRO_DATA_DIR", override_folder}});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_FALSE(fs::exists(config / "keys.json"));
  EXPECT_FALSE(fs::exists(default_folder / "keys.json"));
  // Being the data folder in use does not make it one of the fixed places, so a file of the same
  // name is left alone there.
  EXPECT_TRUE(fs::exists(override_folder / "keys.json"));
}

TEST(Startup, AKeyringThatNeverAnswersHoldsTheStartOnlyForTheWait) {
  // A private bus whose Secret Service swallows every call: each key lookup would hang for D-Bus's 25 s.
  TempDir temp;
  auto data = temp / "data";
  fs::create_directory(data);
  // Says that a key was stored for this provider. With the keyring silent, it is the only source
  // here that can tell the app so.
  test::write_file(data / "key-presence.json", R"({"anthropic": true})");
  ProcessSpec spec;
  spec.program = "dbus-run-session";
  // The helper gets the binary and its flag as arguments, so that both are on the private bus. The
  // session's own keyring, if there is one, plays no part.
  spec.args = {"--", quarro::test::clone::silent_secret_service, quarro::test::clone::quarro_binary, "--headless"};
  spec.env = {{"HOME", temp.path()}, {"QUARRO_DATA_DIR", data}, {"QUARRO_KEYRING_WAIT_MS", "500"}};
  // The environment is spelled out above, so `PATH` has to be passed on by hand for the programs
  // to be found.
  if (const char* path = std::getenv("PATH")) spec.env->emplace_back("PATH", path);
  // The limit of 20 s lies below the 25 s that a single hung lookup would take, so a start that
  // waited for even one of them would time out.
  auto output = run_process(spec, 20s,
                            R"({"id":1,"cmd":"ping","args":{"value":"hung keyring"}})"
                            "\n"
                            R"({"id":2,"cmd":"get_providers","args":{}})"
                            "\n");
  ASSERT_TRUE(output) << output.error();
  ASSERT_FALSE(output->timed_out) << "start-up waited for the keyring: " << output->err;
  EXPECT_EQ(output->exit_code, 0) << output->err;
  EXPECT_TRUE(output->out.starts_with("{\"id\":1,\"ok\":\"pong: hung keyring\"}\n")) << output->out;
  EXPECT_NE(output->err.find("the keyring did not answer within 500 ms — starting without the keys of "),
            std::string::npos)
      << output->err;
  EXPECT_NE(output->err.find("anthropic"), std::string::npos) << output->err;
  // The pending provider whose key the presence file records still counts as configured.
  auto providers = nlohmann::json::parse(output->out.substr(output->out.find('\n') + 1));
  bool anthropic_configured = false;
  // `value` falls back to its default when a row lacks the key, so incomplete rows are passed over
  // and the flag stays false unless the provider is found and configured.
  for (const auto& row : providers["ok"])
    if (row.value("id", "") == "anthropic") anthropic_configured = row.value("configured", false);
  EXPECT_TRUE(anthropic_configured) << output->out;
}

}  // namespace
}  // namespace quarro::app
