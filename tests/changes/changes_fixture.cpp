#include "changes_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/process.h"

namespace quarro::changes::test {

PathChecks stand_in_checks() {
  return PathChecks{
      .confine = [](const fs::path& root, const fs::path& path) -> std::expected<fs::path, std::string> {
        const fs::path joined = path.is_absolute() ? path : root / path;
        std::error_code error;
        // Resolves symlinks and ".." while accepting a path whose last parts do not exist yet, as
        // with a deleted file.
        const fs::path resolved = fs::weakly_canonical(joined, error);
        if (error) return std::unexpected(error.message());
        auto r = root.begin();
        auto p = resolved.begin();
        // Compares whole components, so "/ws-sibling" is not taken to be inside "/ws". The root is
        // used as given and must already be canonical, or files inside it would be refused.
        for (; r != root.end(); ++r, ++p)
          if (p == resolved.end() || *p != *r)
            return std::unexpected(fmt::format("`{}` resolves to `{}`, which is outside the workspace `{}`",
                                               path.string(), resolved.string(), root.string()));
        return resolved;
      },
      .classify_sensitive = [](const std::string& path) -> std::optional<std::string> {
        // Only the last component is judged: "a/.env" is sensitive, while a file in a folder named
        // ".env" is not.
        const fs::path name = fs::path(path).filename();
        if (name == ".env") return std::string("an environment file (holds API keys)");
        if (name.extension() == ".pem") return std::string("a private key or certificate");
        return std::nullopt;
      },
  };
}

std::optional<std::string> snapshot_tree(const VersionedFolder& folder, const PathChecks& checks,
                                         SessionIndexes* kept) {
  // A snapshot has two stages, start and finish; a failed start becomes nullopt here.
  auto pending = start_snapshot(folder, checks, kept, 0);
  if (!pending) return std::nullopt;
  return pending->finish();
}

std::vector<TreeChange> diff_trees(const VersionedFolder& folder, const std::string& old_tree,
                                   const std::string& new_tree) {
  const std::pair<std::string, std::string> pair{old_tree, new_tree};
  // The differ takes a batch of pairs; this passes a batch of one and moves its single result out.
  return std::move(TreeDiffer(folder).diff(std::span(&pair, 1)).front());
}

std::string git(const fs::path& folder, const std::vector<std::string>& args) {
  ProcessSpec spec{.program = "git", .args = {"-C", folder.string()}, .env = std::nullopt, .cwd = std::nullopt};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto out = run_process(spec, std::chrono::seconds(60));
  // A failed command marks the test as failed but does not stop it, so the missing result still
  // has to be handled below.
  EXPECT_TRUE(out && out->exit_code == 0) << "git " << fmt::format("{}", fmt::join(args, " ")) << ": "
                                          << (out ? out->err : out.error());
  if (!out) return {};
  std::string text = out->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

ChangesFixture::ChangesFixture() {
  fs::create_directories(data());
  fs::create_directories(work());
  // Held in a member so that the setting outlasts the constructor.
  data_env_ = std::make_unique<quarro::test::ScopedEnv>("QUARRO_DATA_DIR", data().string());
}

void ChangesFixture::write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  quarro::test::write_file(path, bytes);
}

void ChangesFixture::init_repo(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(folder);
  git(folder, {"init", "-q"});
  // Git refuses to commit without an identity, and the machine running the tests may have none
  // configured.
  git(folder, {"config", "user.email", "dev@example.com"});
  git(folder, {"config", "user.name", "Dev"});
  for (const auto& [name, bytes] : files) write(folder / name, bytes);
  git(folder, {"add", "-A"});
  // Tests also pass an empty file list, and without --allow-empty that commit would fail and leave
  // the repository with no HEAD commit.
  git(folder, {"commit", "-q", "--allow-empty", "-m", "start"});
}

}  // namespace quarro::changes::test
