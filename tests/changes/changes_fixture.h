// Temporary git repositories, a private data folder and stand-in path checks for change tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "changes/path_checks.h"
#include "changes/snapshots.h"
#include "temp_dir.h"

namespace quarro::changes {
namespace fs = std::filesystem;
}

namespace quarro::changes::test {

// Confines to the root with links followed; calls `.env` files and `*.pem` keys sensitive.
PathChecks stand_in_checks();

// A tree of the folder as it is now, through a fresh copy of the project's index or `kept`.
std::optional<std::string> snapshot_tree(const VersionedFolder& folder, const PathChecks& checks,
                                         SessionIndexes* kept = nullptr);

// The changes between two trees inside the folder.
std::vector<TreeChange> diff_trees(const VersionedFolder& folder, const std::string& old_tree,
                                   const std::string& new_tree);

// Runs git in folder with the given arguments; fails the test when git fails. Output trimmed.
std::string git(const fs::path& folder, const std::vector<std::string>& args);

// A workspace folder and a data folder of its own (QUARRO_DATA_DIR) under one temp folder.
class ChangesFixture {
 public:
  ChangesFixture();
  fs::path data() const { return temp_.path() / "data"; }
  fs::path work() const { return temp_.path() / "work"; }
  const quarro::test::TempDir& temp() const { return temp_; }

  // git init with an identity, the given files committed.
  void init_repo(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files);
  void write(const fs::path& path, const std::string& bytes);

 private:
  quarro::test::TempDir temp_;
  std::unique_ptr<quarro::test::ScopedEnv> data_env_;
};

}  // namespace quarro::changes::test
