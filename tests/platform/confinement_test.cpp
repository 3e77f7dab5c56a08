#include "platform/confinement.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "proc_files.h"
#include "loopback_listener.h"
#include "temp_dir.h"

namespace quarro::platform {
namespace {

namespace fs = std::filesystem;

// Which places of a home folder are found: the folder's own entries and its dot folders to four
// levels, never the workspace, never into a place already found.
TEST(Confinement, CredentialPlacesAreSoughtWhereTheyAreKept) {
  test::TempDir temp;
  const fs::path home = fs::canonical(temp.path());
  const CredentialCheck check = [](const std::string& path) -> std::optional<std::string> {
    if (fs::path(path).filename().string().find("secret") == std::string::npos) return std::nullopt;
    return "a secret";
  };
  struct Case {
    std::string path;
    bool found;
  } cases[] = {
      {"secret.txt", true},
      {".secrets/inner/secret.key", false},  // inside a place already found
      {".config/tool/sub/secret.json", true},
      {".config/tool/sub/deeper/secret.json", false},
      {"Documents/secret.txt", false},
      {".config/workspace/secret", false},  // the workspace is not walked
  };
  for (const auto& c : cases) {
    fs::create_directories((home / c.path).parent_path());
    test::write_file(home / c.path, "x");
  }
  const auto places = credential_places(home, {}, check, home / ".config" / "workspace");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(std::ranges::find(places, home / c.path) != places.end(), c.found);
  }
  EXPECT_NE(std::ranges::find(places, home / ".secrets"), places.end());
}

// What the walk cannot read within its budget is hidden, never shown: a folder it did not finish,
// and those it never came to; the home folder itself stays, and so do its non-dot folders.
TEST(Confinement, WhatTheWalkLeavesUnreadIsHidden) {
  test::TempDir temp;
  const fs::path home = fs::canonical(temp.path());
  const CredentialCheck nothing = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  for (const char* folder : {".big", ".other/inner", "Documents"}) fs::create_directories(home / folder);
  for (std::size_t i = 0; i <= kMaxEntriesWalked; ++i) test::write_file(home / ".big" / std::to_string(i), "");
  test::write_file(home / ".other" / "inner" / "file", "");
  const auto places = credential_places(home, {}, nothing, home / "Documents");
  auto hidden = [&](const fs::path& path) {
    return std::ranges::any_of(places, [&](const fs::path& place) {
      auto [end, rest] = std::mismatch(place.begin(), place.end(), path.begin(), path.end());
      return end == place.end();
    });
  };
  EXPECT_TRUE(hidden(home / ".big" / "0"));
  EXPECT_TRUE(hidden(home / ".other" / "inner" / "file"));
  EXPECT_FALSE(hidden(home));
  EXPECT_FALSE(hidden(home / "Documents"));
}

// A walk stands only while every folder it read is as it was: a credential file made deep in a dot
// folder a moment after it is found by the next command, which reads again only what changed.
TEST(Confinement, AKeptWalkStandsOnlyWhileTheFoldersItReadAreUnchanged) {
  test::TempDir temp;
  const fs::path home = fs::canonical(temp.path());
  fs::create_directories(home / ".config" / "tool");
  fs::create_directories(home / "Documents");
  fs::create_directories(home / ".cache" / "big");
  for (int i = 0; i < 100; ++i) test::write_file(home / ".cache" / "big" / std::to_string(i), "");
  int looked_at = 0;
  const CredentialCheck check = [&](const std::string& path) -> std::optional<std::string> {
    ++looked_at;
    if (fs::path(path).filename() == "secret.txt") return "a secret";
    return std::nullopt;
  };
  // Older than the file system's coarse stamps, so the folders can be trusted to show a change.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(credential_places(home, {}, check, home / "Documents").empty());
  const int first_walk = looked_at;
  EXPECT_TRUE(credential_places(home, {}, check, home / "Documents").empty());
  EXPECT_EQ(looked_at, first_walk) << "nothing changed, so nothing was read again";
  test::write_file(home / ".config" / "tool" / "secret.txt", "x");
  auto places = credential_places(home, {}, check, home / "Documents");
  EXPECT_NE(std::ranges::find(places, home / ".config" / "tool" / "secret.txt"), places.end());
  EXPECT_LT(looked_at - first_walk, 10) << "only the folder that changed was read again";
  // A new folder, and one in it, are read with the folder that holds them.
  fs::create_directories(home / ".config" / "new" / "deeper");
  test::write_file(home / ".config" / "new" / "deeper" / "secret.txt", "x");
  places = credential_places(home, {}, check, home / "Documents");
  EXPECT_NE(std::ranges::find(places, home / ".config" / "tool" / "secret.txt"), places.end());
  EXPECT_NE(std::ranges::find(places, home / ".config" / "new" / "deeper" / "secret.txt"), places.end());
}

// Where a link leads the walk to a folder it reaches by its own path too, the folder is read once;
// when the link goes, what is in the folder is still found.
TEST(Confinement, AFolderALinkLedToIsStillSearchedWhenTheLinkGoes) {
  const CredentialCheck check = [](const std::string& path) -> std::optional<std::string> {
    if (fs::path(path).filename() == "secret.txt") return "a secret";
    return std::nullopt;
  };
  // Both ways round, made in both orders, since the order the walk comes to them in is the file
  // system's.
  for (const char* link : {".a/to-x", ".z/to-x"})
    for (const bool link_first : {true, false}) {
      SCOPED_TRACE(std::string(link) + (link_first ? ", made first" : ""));
      test::TempDir temp;
      const fs::path home = fs::canonical(temp.path());
      if (link_first) fs::create_directories((home / link).parent_path());
      fs::create_directories(home / ".b" / "x");
      fs::create_directories(home / "Documents");
      fs::create_directories((home / link).parent_path());
      fs::create_directory_symlink(home / ".b" / "x", home / link);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(credential_places(home, {}, check, home / "Documents").empty());
      test::write_file(home / ".b" / "x" / "secret.txt", "x");
      fs::remove(home / link);
      const auto places = credential_places(home, {}, check, home / "Documents");
      EXPECT_NE(std::ranges::find(places, home / ".b" / "x" / "secret.txt"), places.end());
    }
}

// A computer whose resolver is systemd-resolved's stub on a loopback address gives trusted
// folders' commands the servers the stub asks; any other resolver file is kept.
TEST(Confinement, AStubResolverOnLoopbackGivesWayToTheServersItAsks) {
  test::TempDir temp;
  const struct {
    std::string resolv_conf, upstream;
    bool replaced;
  } cases[] = {
      {"nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n", "nameserver 192.0.2.53\nsearch lan\n", true},
      {"# a comment\nnameserver ::1\n", "nameserver 2001:db8::53\n", true},
      {"nameserver 127.0.0.53\n", "", false},                         // no list of servers: nothing better
      {"nameserver 127.0.0.53\n", "nameserver 127.0.0.1\n", false},  // a list that loops back too
      {"nameserver 192.0.2.1\nnameserver 127.0.0.53\n", "nameserver 192.0.2.53\n", false},
      {"search lan\n", "nameserver 192.0.2.53\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolv_conf);
    test::write_file(temp / "resolv.conf", c.resolv_conf);
    std::error_code ignored;
    fs::remove(temp / "upstream", ignored);
    if (!c.upstream.empty()) test::write_file(temp / "upstream", c.upstream);
    const auto resolver = resolver_for_own_network(temp / "resolv.conf", temp / "upstream");
    EXPECT_EQ(resolver.has_value(), c.replaced);
    if (resolver) {
      EXPECT_EQ(*resolver, temp / "upstream");
    }
  }
}

// A trusted folder's command in `workspace`, run as the Bash tool runs it: its output, or why it
// could not run.
std::string run_trusted(const fs::path& workspace, const std::string& command) {
  ConfinementPlan plan;
  plan.read_only = false;
  plan.workspace = workspace;
  auto confined = confined_command(plan, {"/bin/sh", "-c", command});
  if (!confined) return "not run: " + confined.error();
  ProcessSpec spec;
  spec.program = confined->argv.front();
  spec.args.assign(confined->argv.begin() + 1, confined->argv.end());
  spec.namespaces = confined->namespaces;
  spec.group_dies_with_app = true;
  auto ran = run_process(spec, std::chrono::minutes(1));
  if (!ran) return "not run: " + ran.error();
  return ran->out + ran->err;
}

// The pids of this process's children running pasta (which runs on as passt, or passt.avx2).
std::vector<pid_t> pasta_children() {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    std::istringstream children(test::read_proc_file(task.path() / "children"));
    for (pid_t pid; children >> pid;)
      if (const auto name = test::read_proc_line(fmt::format("/proc/{}/comm", pid));
          name.starts_with("pasta") || name.starts_with("passt"))
        found.push_back(pid);
  }
  return found;
}

// Waits (at most 30 s) for `ended` to hold.
bool soon(const std::function<bool()>& ended) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether `pid` has ended (a zombie not yet waited for has).
bool ended(pid_t pid) {
  const std::string stat = test::read_proc_file(fmt::format("/proc/{}/stat", pid));
  const auto state = stat.rfind(") ");
  return state == std::string::npos || stat[state + 2] == 'Z' || stat[state + 2] == 'X';
}

// Reaches the server from inside, where the computer's loopback ports are learnt once a second.
std::string reach(int port) {
  return fmt::format(
      "i=0; until (exec 3<>/dev/tcp/127.0.0.1/{0}) 2>/dev/null; do i=$((i+1)); "
      "[ $i -gt 200 ] && exit 1; sleep 0.05; done; echo reached",
      port);
}

// Trusted folders' commands share one network namespace, not the computer's, which reaches the
// computer's loopback servers, those started after it too; when its pasta ends, the next command
// gets a new one that does too, and none runs on the computer's network meanwhile.
TEST(Confinement, TrustedCommandsShareOneNetworkMadeAnewWhenPastaEnds) {
  if (!confinement_available() || !own_network_available()) GTEST_SKIP() << "no bubblewrap or no pasta here";
  if (::getuid() == 0 && !std::getenv("QUARRO_TEST_AS_USER")) {
    // Once more as an ordinary user, whose namespace is owned by a user namespace of its own. pasta
    // needs /dev/net/tun, which a container may keep to root: the ordinary user gets one of their
    // own, in a mount namespace of the test's.
    ProcessSpec spec;
    spec.program = "unshare";
    spec.args = {"-m", "sh", "-c",
                 "mount --make-rprivate / && d=$(mktemp -d) && mknod -m 666 \"$d/tun\" c 10 200 && "
                 "mount --bind \"$d/tun\" /dev/net/tun; rm -rf \"$d\"; exec setpriv --reuid=65534 --regid=65534 "
                 "--clear-groups -- \"$0\" --gtest_filter=Confinement.TrustedCommandsShareOneNetworkMadeAnewWhenPastaEnds",
                 fs::read_symlink("/proc/self/exe").string()};
    spec.env = {{"QUARRO_TEST_AS_USER", "1"}, {"HOME", "/tmp"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    auto ran = run_process(spec, std::chrono::minutes(2));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out << ran->err;
    // And as one whose /dev/net/tun is root's alone, as in some containers.
    std::error_code error;
    const auto tun = fs::status("/dev/net/tun", error).permissions();
    if (!error && (tun & fs::perms::others_write) == fs::perms::none) {
      spec.program = "setpriv";
      spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", fs::read_symlink("/proc/self/exe").string(),
                   "--gtest_filter=Confinement.TrustedCommandsShareOneNetworkMadeAnewWhenPastaEnds"};
      ran = run_process(spec, std::chrono::minutes(2));
      ASSERT_TRUE(ran) << ran.error();
      EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
      EXPECT_NE(ran->out.find("[  SKIPPED ] 1 test"), std::string::npos) << ran->out << ran->err;
    }
  }
  test::TempDir temp;
  const fs::path workspace = fs::canonical(temp.path());
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    // pasta cannot start: the command does not run, rather than run on the computer's network.
    const std::string answer = run_trusted(workspace, "touch ran");
    EXPECT_TRUE(answer.starts_with("not run: quarro could not give this command its network (pasta failed)"))
        << answer;
    EXPECT_FALSE(fs::exists(workspace / "ran"));
    GTEST_SKIP() << "pasta cannot open /dev/net/tun here";
  }
  const test::Listener server;
  const std::string computers = fs::read_symlink("/proc/self/ns/net").string();
  // Two commands in a row share one at least once in a few tries.
  std::string first = run_trusted(workspace, "readlink /proc/self/ns/net");
  bool shared = false;
  for (int tries = 0; tries < 20 && !shared; ++tries) {
    const std::string next = run_trusted(workspace, "readlink /proc/self/ns/net");
    shared = next == first;
    first = next;
  }
  EXPECT_TRUE(shared);
  EXPECT_TRUE(first.starts_with("net:[")) << first;
  EXPECT_NE(first, computers + "\n");
  EXPECT_EQ(run_trusted(workspace, "bash -c '" + reach(server.port) + "'"), "reached\n");
  // And one the computer has started listening on since.
  const test::Listener later;
  EXPECT_EQ(run_trusted(workspace, "bash -c '" + reach(later.port) + "'"), "reached\n");

  const auto pastas = pasta_children();
  ASSERT_EQ(pastas.size(), 1u);
  ::kill(pastas.front(), SIGKILL);
  ASSERT_TRUE(soon([&] { return ended(pastas.front()); }));
  const std::string second = run_trusted(workspace, "readlink /proc/self/ns/net");
  EXPECT_TRUE(second.starts_with("net:[")) << second;
  EXPECT_NE(second, computers + "\n");
  EXPECT_EQ(run_trusted(workspace, "bash -c '" + reach(server.port) + "'"), "reached\n");
  const auto now = pasta_children();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now.front(), pastas.front());
}

// A server on the computer's loopback, for one connection: reads to the end of what it is sent,
// then sends as many bytes back and closes.
struct CountingServer {
  test::Listener listener;
  std::thread thread{[this] {
    const int connection = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::size_t got = 0;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) got += static_cast<std::size_t>(n);
    const std::string reply(got, 'r');
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(connection);
  }};
  ~CountingServer() {
    ::shutdown(listener.fd, SHUT_RDWR);
    thread.join();
  }
};

// A port the computer starts listening on after the trusted folders' network was made is reached
// by the very next command, in the same network with the same pasta, and carries what is sent both
// ways to the end, far past what the app holds of it at once; an X display's port is not reached.
TEST(Confinement, TheTrustedNetworkFollowsNewPortsWithoutANewPasta) {
  if (!confinement_available() || !own_network_available()) GTEST_SKIP() << "no bubblewrap or no pasta here";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "pasta cannot open /dev/net/tun here";
  if (own_network_offline()) GTEST_SKIP() << "off-line, where the computer's servers are out of reach";
  test::TempDir temp;
  const fs::path workspace = fs::canonical(temp.path());
  const std::string first = run_trusted(workspace, "readlink /proc/self/ns/net");
  ASSERT_TRUE(first.starts_with("net:[")) << first;
  const auto pastas = pasta_children();
  ASSERT_EQ(pastas.size(), 1u);

  CountingServer server;
  int display_fd = -1;
  const auto display = test::display_port_listener(display_fd);
  ASSERT_TRUE(display) << "no X port is free";
  struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } closed{display_fd};
  // Once each, with no second try: the port must be there as the command starts.
  const std::string probe = fmt::format(
      "readlink /proc/self/ns/net; /usr/bin/python3 -c \"import socket\n"
      "s = socket.create_connection(('127.0.0.1', {}), 5); s.sendall(b's' * 3000000); s.shutdown(socket.SHUT_WR)\n"
      "n = 0\nwhile True:\n  b = s.recv(65536)\n  if not b: break\n  n += len(b)\nprint('got back', n)\n"
      "try:\n  socket.create_connection(('127.0.0.1', {}), 5); print('reached the display')\nexcept OSError: pass\"",
      server.listener.port, *display);
  EXPECT_EQ(run_trusted(workspace, probe), first + "got back 3000000\n");
  EXPECT_EQ(pasta_children(), pastas);
}

// Held by the test below: runs a trusted command, so that pasta starts, and then waits to be killed.
TEST(Confinement, PastaHelper) {
  const char* report = std::getenv("QUARRO_TEST_PASTA_REPORT");
  if (!report) GTEST_SKIP() << "run by Confinement.PastaEndsWithTheApp";
  test::TempDir temp;
  ASSERT_EQ(run_trusted(fs::canonical(temp.path()), "echo ran"), "ran\n");
  const auto pastas = pasta_children();
  ASSERT_EQ(pastas.size(), 1u);
  test::write_file(report, std::to_string(pastas.front()));
  std::this_thread::sleep_for(std::chrono::minutes(1));
}

// However the app ends, its pasta ends with it.
TEST(Confinement, PastaEndsWithTheApp) {
  if (!confinement_available() || !own_network_available()) GTEST_SKIP() << "no bubblewrap or no pasta here";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "pasta cannot open /dev/net/tun here";
  test::TempDir temp;
  const fs::path report = temp / "pasta";
  ProcessSpec spec;
  spec.program = fs::read_symlink("/proc/self/exe").string();
  spec.args = {"--gtest_filter=Confinement.PastaHelper"};
  spec.env = {{"QUARRO_TEST_PASTA_REPORT", report.string()}, {"PATH", "/usr/bin:/bin"}};
  auto helper = ChildProcess::spawn(spec);
  ASSERT_TRUE(helper) << helper.error();
  ASSERT_TRUE(soon([&] { return !test::read_proc_file(report).empty() || helper->try_wait(); }));
  const pid_t pasta = std::stoi(test::read_proc_file(report));
  EXPECT_FALSE(ended(pasta));
  ::kill(helper->pid(), SIGKILL);
  helper->wait();
  EXPECT_TRUE(soon([&] { return ended(pasta); }));
}

}  // namespace
}  // namespace quarro::platform
