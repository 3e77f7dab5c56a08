// The program's end seen from outside: the real binary, ended with live sessions in every way it ends.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "fakes/fake_provider.h"
#include "headless_process.h"
#include "store/history_db.h"
#include "temp_dir.h"
#include "clone_paths.h"

namespace quarro::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A git in front of the real one: while the file "slow" is in its folder it takes that file, holds
// the call for two seconds and leaves "slow.done" behind, so one change-watcher sweep is in flight.
// Every other call goes straight on, with no process of its own started first.
constexpr const char* kSlowGit =
    "#!/bin/sh\n"
    "here=${0%/*}\n"
    "if [ -e \"$here/slow\" ] && mv \"$here/slow\" \"$here/slow.taken\" 2>/dev/null; then sleep 2; touch \"$here/slow.done\"; fi\n"
    "exec /usr/bin/git \"$@\"\n";

// quarro --headless driven line by line.
class Headless {
 public:
  explicit Headless(std::vector<std::pair<std::string, std::string>> env) {
    auto spawned = ChildProcess::spawn(headless_spec(std::move(env)));
    EXPECT_TRUE(spawned) << spawned.error();
    if (spawned) child_.emplace(std::move(*spawned));
  }

  void send(const json& request) { ASSERT_TRUE(child_->write_stdin(request.dump() + "\n")); }

  // The first output line the predicate accepts, reading for up to `limit`.
  std::optional<json> line_where(const std::function<bool(const json&)>& wanted, std::chrono::seconds limit = 30s) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        const std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        auto line = json::parse(text, nullptr, false);
        if (!line.is_discarded() && wanted(line)) return line;
      }
      pollfd out{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&out, 1, 100) <= 0) continue;
      char bytes[4096];
      const auto got = ::read(child_->stdout_fd(), bytes, sizeof bytes);
      if (got <= 0) return std::nullopt;
      buffer_.append(bytes, static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }

  json answer(int id) {
    auto line = line_where([id](const json& l) { return l.contains("id") && l["id"] == id; });
    EXPECT_TRUE(line) << "no answer to request " << id;
    if (line) {
      EXPECT_FALSE(line->contains("error")) << line->dump();
    }
    return line ? *line : json();
  }

  // The exit status once the program has ended, waiting up to `limit`; nullopt when it is still running.
  std::optional<ExitStatus> ended_within(std::chrono::seconds limit) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      // Output is drained meanwhile, so the program never blocks on a full pipe.
      line_where([](const json&) { return false; }, 0s);
      if (child_->try_wait()) return child_->wait_status();
      char bytes[4096];
      pollfd out{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&out, 1, 50) > 0) (void)::read(child_->stdout_fd(), bytes, sizeof bytes);
    }
    return std::nullopt;
  }

  ChildProcess& child() { return *child_; }

 private:
  std::optional<ChildProcess> child_;
  std::string buffer_;
};

enum class End { InputClosed, Terminated };

class OrderlyEnd : public ::testing::Test {
 protected:
  // The folders one program runs with, each under `root`.
  struct Folders {
    explicit Folders(const fs::path& root) : root(root) {}
    fs::path root;
    fs::path workspace = root / "work";
    fs::path git_folder = root / "git-bin";
    fs::path home = root / "home";
    fs::path fake_dir = root / "fakes";
    fs::path temp = root / "tmp";
  };

  void SetUp() override {
    // Claude Code is looked up along the login shell's search path.
    test::write_file(dir / "login-shell", "#!/bin/sh\nprintf %s '" + std::string(quarro::test::clone::fake_claude_bin) + ":/usr/bin:/bin'\n");
    fs::permissions(dir / "login-shell", fs::perms::owner_all);
    make(folders);
  }

  void make(const Folders& at) const {
    for (const auto& folder : {at.workspace, at.git_folder, at.home, at.fake_dir, at.temp}) fs::create_directories(folder);
    test::write_file(at.git_folder / "git", kSlowGit);
    fs::permissions(at.git_folder / "git", fs::perms::owner_all);
    test::write_file(at.fake_dir / "script", "");
    test::write_file(at.fake_dir / "script.json", "{}");
  }

  std::vector<std::pair<std::string, std::string>> env(const Folders& at) const {
    const char* path = std::getenv("PATH");
    return {{"HOME", at.home.string()},
            {"QUARRO_DATA_DIR", (at.root / "data").string()},
            {"PATH", at.git_folder.string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"SHELL", (dir / "login-shell").string()},
            {"FAKE_CLAUDE_DIR", at.fake_dir.string()},
            {"FAKE_OPENCODE_DIR", at.fake_dir.string()},
            {"QUARRO_OPENCODE_BIN", std::string(quarro::test::clone::fake_opencode_bin) + "/opencode"},
            {"TMPDIR", at.temp.string()}};
  }
  std::vector<std::pair<std::string, std::string>> env() const { return env(folders); }

  // A session on `runtime` in `workspace` (the fixture's by default), started and answered.
  void start_session(Headless& quarro, const std::string& runtime, const std::string& model) {
    conversation_ = start_session(quarro, runtime, model, workspace);
  }
  // The same in `folder`, giving the conversation's id.
  std::string start_session(Headless& quarro, const std::string& runtime, const std::string& model, const fs::path& folder) {
    quarro.send({{"id", 1}, {"cmd", "create_conversation"}, {"args", {{"request", {{"model", model}}}}}});
    const std::string id = quarro.answer(1)["ok"]["id"].get<std::string>();
    quarro.send({{"id", 2},
                 {"cmd", "set_workspace_trust"},
                 {"args", {{"workspace", folder.string()}, {"trust", "trusted"}}}});
    quarro.answer(2);
    quarro.send({{"id", 3},
                 {"cmd", "start_harness_session"},
                 {"args", {{"conversationId", id}, {"workspace", folder.string()}, {"model", model}, {"runtime", runtime}}}});
    quarro.answer(3);  return id;
  }

  void end(Headless& quarro, End how) {
    if (how == End::InputClosed) quarro.child().close_stdin();
    else ASSERT_EQ(::kill(quarro.child().pid(), SIGTERM), 0);
  }

  test::TempDir dir;
  std::string conversation_;  // of the last session started
  Folders folders{dir.path()};
  const fs::path& workspace = folders.workspace;
  const fs::path& fake_dir = folders.fake_dir;
  const fs::path& temp = folders.temp;
};

// The session is stopped, its change sweeper's closing sweep (held up here by a slow git) runs to its
// end, and only then does the program exit, with status 0. Each way runs side by side with the others,
// a program of its own in folders of its own, so their starts and held sweeps overlap.
TEST_F(OrderlyEnd, ALiveSessionWithASweepInFlightEndsWithTheProgram) {
  struct Case {
    const char* runtime;
    const char* model;
    End how;
  };
  const Case cases[] = {{"native", "claude-sonnet-5", End::InputClosed}, {"native", "claude-sonnet-5", End::Terminated},
                        {"claude-code", "sonnet", End::InputClosed}, {"claude-code", "sonnet", End::Terminated}};
  std::vector<Folders> places;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    places.emplace_back(dir / ("case" + std::to_string(i)));
    make(places.back());
  }
  std::vector<std::unique_ptr<Headless>> programs(std::size(cases));
  {
    std::vector<std::jthread> ends;
    for (std::size_t i = 0; i < std::size(cases); ++i)
      ends.emplace_back([&, i] {
        programs[i] = std::make_unique<Headless>(env(places[i]));
        start_session(*programs[i], cases[i].runtime, cases[i].model, places[i].workspace);
        test::write_file(places[i].git_folder / "slow", "");
        end(*programs[i], cases[i].how);
      });
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.runtime) + (c.how == End::Terminated ? " SIGTERM" : " input closed"));
    const auto status = programs[i]->ended_within(60s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, (ExitStatus{0, 0}));
    // The sweep was waited for: its git call finished before the program ended.
    EXPECT_TRUE(fs::exists(places[i].git_folder / "slow.taken"));
    EXPECT_TRUE(fs::exists(places[i].git_folder / "slow.done"));
  }
}

TEST_F(OrderlyEnd, ALiveOpenCodeSessionEndsWithTheProgramWithinSeconds) {
  for (const auto how : {End::InputClosed, End::Terminated}) {
    fs::remove_all(dir / "data");
    fs::remove(fake_dir / "log");
    Headless quarro(env());
    start_session(quarro, "open-code", "fake/fake-model");
    const auto started = Clock::now();
    end(quarro, how);
    const auto status = quarro.ended_within(30s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, (ExitStatus{0, 0}));
    EXPECT_LT(Clock::now() - started, 10s);
    // OpenCode's settings folder, made in the temporary folder, went with it.
    std::ifstream log(fake_dir / "log");
    std::string first;
    std::getline(log, first);
    const auto started_with = json::parse(first, nullptr, false);
    ASSERT_TRUE(started_with.is_object()) << first;
    EXPECT_EQ(fs::path(started_with.value("config_dir", "")).parent_path(), temp);
    EXPECT_TRUE(fs::is_empty(temp));
  }
}

// A native turn streaming from a provider that stalls in the middle of an event, silent or sending only
// keep-alive comments: however the program is ended, it exits within seconds and leaves no connection
// open, and the turn is kept with the text it had streamed, interrupted, its cost unrecorded.
TEST_F(OrderlyEnd, AStalledModelStreamDoesNotHoldTheEnd) {
  const std::string first = "data: {\"model\":\"m1\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n";
  const std::string half = "data: {\"model\":\"m1\",\"choices\":[{\"delta\":{\"con";
  for (const bool keep_alive : {false, true}) {
    for (const auto how : {End::InputClosed, End::Terminated}) {
      SCOPED_TRACE(std::string(keep_alive ? "keep-alive comments" : "silent") +
                   (how == End::Terminated ? ", SIGTERM" : ", input closed"));
      fs::remove_all(dir / "data");
      test::FakeProvider fake;
      fake.set_responder("/v1/models", [](const test::RecordedRequest&) {
        return test::FakeReply::json(200, R"({"object":"list","data":[{"id":"m1","object":"model"}]})");
      });
      test::FakeReply reply;
      reply.content_type = "text/event-stream";
      reply.chunks = {first, keep_alive ? half + "\n" : half};
      if (keep_alive) {
        reply.chunks.push_back(": keep-alive\n");
        reply.pause = 50ms;
        reply.repeat_last = true;
      } else {
        reply.stall_after = true;
      }
      fake.push_reply("/v1/chat/completions", reply);

      Headless quarro(env());
      quarro.send({{"id", 10},
                   {"cmd", "save_endpoint"},
                   {"args",
                    {{"input",
                      {{"label", "Fake local"}, {"base_url", fake.url() + "/v1"}, {"protocol", "openai"}, {"api_key", nullptr},
                       {"enabled", true}}}}}});
      quarro.answer(10);
      start_session(quarro, "native", "m1");
      quarro.send({{"id", 5},
                   {"cmd", "begin_turn"},
                   {"args", {{"conversationId", conversation_}, {"userContent", "hi"}, {"model", "m1"}, {"runner", "native"}}}});
      const std::string reply_id = quarro.answer(5)["ok"]["reply_id"].get<std::string>();
      quarro.send({{"id", 4}, {"cmd", "send_harness_message"}, {"args", {{"conversationId", conversation_}, {"text", "hi"}}}});
      quarro.answer(4);
      const auto delta = quarro.line_where([](const json& l) {
        return l.contains("payload") && l["payload"].is_object() && l["payload"].contains("event") &&
               l["payload"]["event"].is_object() && l["payload"]["event"].value("kind", "") == "delta";
      });
      ASSERT_TRUE(delta) << "the stream never started";
      ASSERT_EQ(fake.client_connections(), 1u);

      const auto started = Clock::now();
      end(quarro, how);
      const auto status = quarro.ended_within(60s);
      ASSERT_TRUE(status) << "still running";
      EXPECT_EQ(*status, (ExitStatus{0, 0}));
      // The bound is two seconds; the margin is for a loaded machine, not for a transfer left behind.
      EXPECT_LT(Clock::now() - started, 10s);
      EXPECT_TRUE(fake.wait_no_client_connections(5s)) << "a connection outlived the program";

      auto history = store::open_db_with_key(dir / "data" / "quarro.db", std::nullopt, store::OpenMode::ReadOnly);
      ASSERT_TRUE(history) << history.error();
      auto row = history->prepare("SELECT content, status, cost_basis FROM messages WHERE id = ?1");
      ASSERT_TRUE(row);
      ASSERT_TRUE(row->bind(1, std::string_view(reply_id)));
      ASSERT_TRUE(row->step().value_or(false));
      EXPECT_EQ(row->column_text(0), "Hel");
      EXPECT_EQ(row->column_text(1), "interrupted");
      EXPECT_EQ(row->column_text(2), "unrecorded");
    }
  }
}

// An endpoint that took the connection and never answers its model list: a listing (the refresh of
// every model list) and a test of that address are both waiting on it when the program is ended, and
// however it is ended, it exits within seconds.
TEST_F(OrderlyEnd, ListingsThatWaitOnASilentEndpointDoNotHoldTheEnd) {
  for (const auto how : {End::InputClosed, End::Terminated}) {
    SCOPED_TRACE(how == End::Terminated ? "SIGTERM" : "input closed");
    fs::remove_all(dir / "data");
    test::FakeProvider fake;
    std::atomic<bool> silent{false};
    fake.set_responder("/v1/models", [&silent](const test::RecordedRequest&) {
      auto reply = test::FakeReply::json(200, R"({"object":"list","data":[{"id":"m1","object":"model"}]})");
      reply.stall_before_head = silent.load();
      return std::optional<test::FakeReply>(reply);
    });
    Headless quarro(env());
    const json endpoint = {{"label", "Fake local"}, {"base_url", fake.url() + "/v1"}, {"protocol", "openai"},
                           {"api_key", nullptr}, {"enabled", true}};
    quarro.send({{"id", 10}, {"cmd", "save_endpoint"}, {"args", {{"input", endpoint}}}});
    quarro.answer(10);
    const auto listed = fake.requests();
    const auto asked = static_cast<std::size_t>(
        std::ranges::count_if(listed, [](const test::RecordedRequest& r) { return r.path == "/v1/models"; }));
    silent = true;
    quarro.send({{"id", 11}, {"cmd", "discover_models"}, {"args", json::object()}});
    quarro.send({{"id", 12}, {"cmd", "test_endpoint"}, {"args", {{"input", endpoint}}}});
    ASSERT_TRUE(fake.wait_requests("/v1/models", asked + 2, 20s)) << "the listings never reached the endpoint";

    const auto started = Clock::now();
    end(quarro, how);
    const auto status = quarro.ended_within(150s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, (ExitStatus{0, 0}));
    // A listing's own bound is two minutes; the margin is for a loaded machine.
    EXPECT_LT(Clock::now() - started, 10s);
    fake.release_stalls();
  }
}

}  // namespace
}  // namespace quarro::app
