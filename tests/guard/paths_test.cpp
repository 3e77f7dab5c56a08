#include "guard/paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/text.h"
#include "scoped_data_folder.h"
#include "temp_dir.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;

// A workspace with its real (link-free) path, since the temp folder may sit behind a link.
struct Workspace {
  test::TempDir temp;
  fs::path root = fs::canonical(temp.path());
};

TEST(ResolvePath, FollowsUpToFortyLinksAndRefusesTheFortyFirst) {
  Workspace ws;
  test::write_file(ws.root / "target", "x");
  // link1 -> target, link2 -> link1, …
  fs::create_symlink("target", ws.root / "link1");
  for (int i = 2; i <= 41; ++i)
    fs::create_symlink("link" + std::to_string(i - 1), ws.root / ("link" + std::to_string(i)));

  auto forty = resolve_path(ws.root, "link40");
  ASSERT_TRUE(forty) << forty.error();
  EXPECT_EQ(*forty, ws.root / "target");

  auto forty_one = resolve_path(ws.root, "link41");
  ASSERT_FALSE(forty_one);
  EXPECT_EQ(forty_one.error(),
            "`link41` exceeds 40 symlink hops — treating it as a loop rather than guessing where it points");

  fs::create_symlink("self", ws.root / "self");
  auto self = resolve_path(ws.root, "self/x");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(),
            "`self/x` exceeds 40 symlink hops — treating it as a loop rather than guessing where it points");
}

TEST(ResolvePath, DotDotAppliesToTheRealLocationAndMissingPartsJoinLexically) {
  Workspace ws;
  fs::create_directories(ws.root / "real/deep");
  fs::create_symlink("real/deep", ws.root / "shortcut");
  fs::create_symlink("/etc", ws.root / "abs");
  struct Case {
    fs::path path;
    fs::path expected;
  } cases[] = {
      {"shortcut/../x", ws.root / "real/x"},           // .. of the link's target, not of "shortcut"
      {"shortcut/not/yet/there.txt", ws.root / "real/deep/not/yet/there.txt"},
      {"./a/./b", ws.root / "a/b"},
      {"abs/hosts", "/etc/hosts"},
      {"/", "/"},
      {"/..", "/"},
      {ws.root / "real/../real/deep", ws.root / "real/deep"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_path(ws.root, c.path);
    ASSERT_TRUE(resolved) << c.path;
    EXPECT_EQ(*resolved, c.expected) << c.path;
  }
}

TEST(ConfineToWorkspace, AcceptsInsideAndRefusesEscapesThroughDotDotLinksAndAbsolutePaths) {
  Workspace ws;
  fs::create_directories(ws.root / "sub");
  fs::create_symlink("/etc", ws.root / "sub/etc-link");
  fs::create_symlink("../..", ws.root / "sub/up");

  for (fs::path inside : {fs::path("sub/./x"), fs::path("."), fs::path(""), ws.root, fs::path("new/file.txt"),
                          fs::path("sub/../y")}) {
    auto confined = confine_to_workspace(ws.root, inside);
    EXPECT_TRUE(confined) << inside << ": " << confined.error();
  }
  struct Case {
    fs::path path;
    fs::path resolved;
  } outside[] = {
      {"sub/../../x", ws.root.parent_path() / "x"},
      {"sub/etc-link/passwd", "/etc/passwd"},
      {"sub/up/z", ws.root.parent_path() / "z"},
      {"/etc/hosts", "/etc/hosts"},
      {ws.root.string() + "-sibling/a", ws.root.string() + "-sibling/a"},
  };
  for (const auto& c : outside) {
    auto confined = confine_to_workspace(ws.root, c.path);
    ASSERT_FALSE(confined) << c.path;
    EXPECT_EQ(confined.error(), "`" + c.path.string() + "` resolves to `" + c.resolved.string() +
                                    "`, which is outside the workspace `" + ws.root.string() + "`");
  }
}

TEST(ResolvePath, APathThatGoesOnPastAFileIsRefusedAsTheSystemWould) {
  Workspace ws;
  fs::create_directories(ws.root / "src");
  test::write_file(ws.root / "src/app.js", "x");
  fs::create_symlink("src/app.js", ws.root / "file-link");
  for (const char* path : {"src/app.js/../../.git/hooks/pre-commit", "src/app.js/..", "src/app.js/x",
                           "src/app.js/.", "src/app.js/", "file-link/../x", "src/./app.js/./../x"}) {
    auto resolved = resolve_path(ws.root, path);
    ASSERT_FALSE(resolved) << path;
    EXPECT_TRUE(resolved.error().starts_with("`" + std::string(path) + "` goes on past the file `"))
        << resolved.error();
    EXPECT_TRUE(resolved.error().ends_with(": Not a directory (os error 20)")) << resolved.error();
    EXPECT_FALSE(confine_to_workspace(ws.root, path)) << path;
  }
  // A folder, a file at the end and a part not there yet stay as they were.
  for (const char* path : {"src/app.js", "src/./", "src/../src/app.js", "missing/../src/app.js", "file-link"})
    EXPECT_TRUE(resolve_path(ws.root, path)) << path;
}

TEST(ConfineToolPath, RefusesInvisibleCharactersNamingEachOnce) {
  Workspace ws;
  struct Case {
    std::string path;
    std::string listed;
  } cases[] = {
      {"src/app.js\x01x", "U+0001"},
      {"notes\u200B.md", "U+200B"},
      {"a\u200B\u200B\u200B/b\u202E/c\u2066\uFEFF\u00AD", "U+200B, U+202E, U+2066, U+FEFF, U+00AD"},
      {"line\nbreak\tand\x7F", "U+000A, U+0009, U+007F"},
      {"tag\U000E0041", "U+E0041"},
      {"\u200B\u200C\u200D\u200E\u200F\u2060\u2061\u2062\u2063", "U+200B, U+200C, U+200D, U+200E, U+200F, "
                                                                          "U+2060, U+2061, U+2062 …"},
  };
  for (const auto& c : cases) {
    auto confined = confine_tool_path(ws.root, c.path);
    ASSERT_FALSE(confined) << c.path;
    EXPECT_EQ(confined.error(), "The path holds invisible characters (" + c.listed + "), so quarro will not use it.");
  }
  // Letters of every script, marks and plain spaces are visible.
  for (const char* path : {"café/日本語 notes.md", "emoji/👍🏽.txt", "a b/c"}) EXPECT_TRUE(confine_tool_path(ws.root, path));
}

TEST(ConfineToWorkspace, ARootGivenThroughALinkConfinesToItsRealLocation) {
  Workspace ws;
  fs::create_directories(ws.root / "real");
  fs::create_symlink(ws.root / "real", ws.root / "alias");
  EXPECT_TRUE(confine_to_workspace(ws.root / "alias", "file.txt"));
  EXPECT_FALSE(confine_to_workspace(ws.root / "alias", "../x"));
}

TEST(ClassifySensitivePath, NamesCredentialMaterialFromTheTables) {
  ScopedDataFolder data("/nonexistent-quarro-data");
  struct Case {
    const char* path;
    std::optional<std::string_view> expected;
  } cases[] = {
      {"/Users/a/.SSH/config", "SSH key material"},
      {"~/.aws/credentials", "AWS credentials"},
      {"/home/a/.gnupg/pubring.kbx", "GPG key material"},
      {"/x/Library/Keychains/login.keychain-db", "the OS keyring"},
      {"/home/a/.local/share/keyrings/login.keyring", "the OS keyring"},
      {"/p/.kube/config", "Kubernetes cluster credentials"},
      {"/p/.env", "an environment file (holds API keys)"},
      {"/p/.env.local", "an environment file (holds API keys)"},
      {"/p/.envrc", "an environment file (holds API keys)"},
      {"/p/prod.env", "an environment file (holds API keys)"},
      {"/p/server.key.bak", "a key file"},
      {"/p/cert.PEM", "a PEM private key"},
      {"/p/id_rsa.pub", "an SSH private key"},
      {"/p/id_ed25519_work", "an SSH private key"},
      {"/p/.netrc", "a .netrc (stores login tokens)"},
      {"/p/netrc", "a .netrc (stores login tokens)"},
      {"/p/backup.netrc", "a .netrc (stores login tokens)"},
      {"credentials.json", "a credentials file"},
      {"/x/.claude/profiles/default.json", "a Claude credential profile"},
      {"/x/.config/gh/hosts.yml", "the GitHub CLI's stored OAuth token"},
      {"/x/gcloud/application_default_credentials.json", "Google Cloud application default credentials"},
      {"/h/.local/share/quarroworks/keys.json", "Quarro's own API key store — never agent-readable"},
      {"/h/quarroworks/quarro.db-wal", "your own quarro history"},
      {"/h/quarroworks/quarro.db.superseded-2024-01-01", "your own quarro history"},
      {"/h/quarroworks/quarro.db.superseded-17-shm", "your own quarro history"},
      {"/h/quarroworks/quarro.db.backup-x", "your own quarro history"},
      {"/h/quarroworks/quarro.db.superseded-x", std::nullopt},
      {"/h/quarroworks/notes.txt", std::nullopt},
      {"/p/key", std::nullopt},
      {"/p/pem", std::nullopt},
      {"/p/pem.txt", std::nullopt},  // the part before the first dot is never an extension
      {"/p/src/main.cpp", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/other-data/quarro.db", std::nullopt},
      {"/proc/self/environ", "a process's environment and memory (can hold API keys)"},
      {"/proc/1234/environ", "a process's environment and memory (can hold API keys)"},
      {"/proc/1234/task/1235/mem", "a process's environment and memory (can hold API keys)"},
      {"/proc/x/../1/cmdline", "a process's environment and memory (can hold API keys)"},
      {"/proc/cpuinfo", std::nullopt},
      {"/proc", std::nullopt},
      {"/p/proc/1/environ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_sensitive_path(c.path), c.expected) << c.path;
}

TEST(ClassifySensitivePath, TheDataFolderCountsWhereverStartUpPutsIt) {
  Workspace ws;
  fs::create_directories(ws.root / "data");
  fs::create_symlink(ws.root / "data", ws.root / "data-link");
  ScopedDataFolder data(ws.root / "data-link");
  EXPECT_EQ(classify_sensitive_path((ws.root / "data/quarro.db").string()), "your own quarro history");
  EXPECT_EQ(classify_sensitive_path((ws.root / "data/keys.json").string()),
            "Quarro's own API key store — never agent-readable");
  EXPECT_EQ(classify_sensitive_path((ws.root / "data/skills/a/SKILL.md").string()),
            "quarro's own data folder (history, keys and settings)");
  EXPECT_EQ(classify_sensitive_path((ws.root / "data").string()),
            "quarro's own data folder (history, keys and settings)");
  EXPECT_EQ(classify_sensitive_path((ws.root / "database/quarro.db").string()), std::nullopt);
  EXPECT_EQ(classify_sensitive_path((ws.root / "other/quarro.db").string()), std::nullopt);
  {
    test::ScopedEnv elsewhere("QUARRO_DATA_DIR", (ws.root / "other").string());
    EXPECT_EQ(classify_sensitive_path((ws.root / "other/notes.txt").string()), std::nullopt)
        << "the environment names no data folder of its own";
  }

  test::ScopedEnv home("HOME", ws.root.string());
  ScopedDataFolder data_under_home(ws.root / "data");
  EXPECT_EQ(classify_sensitive_path("~/data/turns.jsonl"), "your own quarro history");
}

TEST(ToolTargetPath, PicksTheMemberByToolAndIgnoresEmptyOrMissingOnes) {
  using nlohmann::json;
  struct Case {
    const char* tool;
    json input;
    std::optional<std::string> expected;
  } cases[] = {
      {"Read", {{"file_path", "a.txt"}}, "a.txt"},
      {"Write", {{"file_path", "/x/b"}, {"path", "ignored"}}, "/x/b"},
      {"MultiEdit", {{"file_path", "m"}}, "m"},
      {"Grep", {{"path", "src"}, {"file_path", "no"}}, "src"},
      {"LS", {{"path", "."}}, "."},
      {"NotebookEdit", {{"notebook_path", "n.ipynb"}, {"file_path", "f"}}, "n.ipynb"},
      {"NotebookRead", {{"file_path", "f.ipynb"}}, "f.ipynb"},
      {"Read", {{"file_path", ""}}, std::nullopt},
      {"Read", {{"file_path", 3}}, std::nullopt},
      {"Read", json::array(), std::nullopt},
      {"Bash", {{"command", "cat x"}, {"file_path", "x"}}, std::nullopt},
      {"WebFetch", {{"url", "https://x"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_target_path(c.tool, c.input), c.expected) << c.tool << c.input;
}

TEST(WorkspaceKey, OneFolderHasOneKeyHoweverItIsReached) {
  Workspace ws;
  fs::create_directories(ws.root / "project");
  fs::create_symlink(ws.root / "project", ws.root / "via-link");
  std::string real = (ws.root / "project").string();
  EXPECT_EQ(workspace_key(real), real);
  EXPECT_EQ(workspace_key((ws.root / "via-link").string()), real);
  EXPECT_EQ(workspace_key(real + "/./"), real);
  EXPECT_EQ(workspace_key("/no/such/folder/"), "/no/such/folder/");
  EXPECT_EQ(lossy_utf8("a\xff" "b\xe2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarro::guard
