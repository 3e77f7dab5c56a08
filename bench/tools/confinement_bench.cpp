// The cost of confining a Bash command: `true` and `git status` in a 20,000-file repository run
// through the Bash tool as approved (unconfined) and as allowed unasked (confined) in guarded and
// trusted folders, timed in the same run, with a home folder of 100,000 entries in its dot folders;
// prints medians, the ratio to the unconfined run and the added milliseconds (the goal: under 20 ms
// a command). A trusted folder's command pays for the home's places (the walk, timed on its own
// as well, is kept a few seconds) and, with pasta here, for its network namespace.
// Usage: confinement_bench [runs]   (needs bwrap and git on PATH)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "guard/paths.h"
#include "guard/workspace_policy.h"
#include "platform/confinement.h"
#include "tools/bash_tool.h"
#include "tools/tool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarro::tools::ToolContext;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;

bool git(const fs::path& root, std::vector<std::string> args) {
  quarro::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", root.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto ran = quarro::run_process(spec, std::chrono::minutes(5));
  if (!ran || ran->exit_code != 0) {
    std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), ran ? ran->err.c_str() : ran.error().c_str());
    return false;
  }
  return true;
}

bool generate(const fs::path& root) {
  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path dir = root / fmt::format("mod{:03}", folder);
    fs::create_directories(dir);
    for (int file = 0; file < kFilesPerFolder; ++file)
      std::ofstream(dir / fmt::format("file{:03}.txt", file)) << "line " << file << "\n";
  }
  return git(root, {"init", "-q"}) && git(root, {"add", "-A"}) &&
         git(root, {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "tree"});
}

ToolContext context_for(const fs::path& root, quarro::guard::TrustLevel trust, bool approved) {
  auto policy = std::make_shared<quarro::guard::WorkspacePolicy>(
      quarro::guard::WorkspacePolicy::create(root.string(), quarro::guard::PermissionRules{}, trust));
  ToolContext context{root.string(), {}, std::make_shared<quarro::tools::ReadRecord>(), std::move(policy),
                      nullptr};
  context.approved = approved;
  return context;
}

// The median wall time of `runs` calls, in milliseconds.
double median_ms(const quarro::tools::SharedTool& bash, const ToolContext& context, const std::string& command,
                 int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const auto output = bash->call(context, {{"command", command}});
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (output.is_error) {
      std::fprintf(stderr, "`%s` failed: %s\n", command.c_str(), output.content.c_str());
      std::exit(1);
    }
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// A home folder of 100,000 entries: 20 dot folders of 50 folders of 100 files, and the places a
// developer's home keeps credentials in.
void generate_home(const fs::path& home) {
  for (int dot = 0; dot < 20; ++dot)
    for (int folder = 0; folder < 50; ++folder) {
      const fs::path dir = home / fmt::format(".cache{:02}", dot) / fmt::format("d{:02}", folder);
      fs::create_directories(dir);
      for (int file = 0; file < 99; ++file) std::ofstream(dir / fmt::format("f{:02}", file));
    }
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh" / "id_rsa") << "key\n";
  fs::create_directories(home / ".aws");
  std::ofstream(home / ".aws" / "credentials") << "key\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  if (!quarro::platform::confinement_available()) {
    std::fprintf(stderr, "bubblewrap cannot confine commands here\n");
    return 1;
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("confinement-bench-{}", ::getpid());
  if (!generate(root)) return 1;
  const fs::path home = fs::temp_directory_path() / fmt::format("confinement-bench-home-{}", ::getpid());
  generate_home(home);
  ::setenv("HOME", home.c_str(), 1);
  {
    // The walk alone, each time afresh (a new workspace is a new key).
    const quarro::platform::CredentialCheck check = [](const std::string& path) -> std::optional<std::string> {
      if (auto kind = quarro::guard::classify_sensitive_path(path)) return std::string(*kind);
      return std::nullopt;
    };
    std::vector<double> times;
    std::size_t hidden = 0;
    for (int i = 0; i < std::max(3, runs / 4); ++i) {
      const auto start = Clock::now();
      hidden = quarro::platform::credential_places(home, quarro::guard::credential_paths(home), check,
                                                   root / fmt::format("w{}", i))
                   .size();
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::ranges::sort(times);
    fmt::print("home of 100,000 entries: places found afresh in {:.1f} ms (median), {} hidden\n",
               times[times.size() / 2], hidden);
  }
  fmt::print("trusted folders' own network: {}\n", quarro::platform::own_network_available() ? "pasta" : "none");
  const auto bash = quarro::tools::make_bash_tool();
  using quarro::guard::TrustLevel;
  for (const std::string command : {"true", "git status --porcelain"}) {
    const double plain = median_ms(bash, context_for(root, TrustLevel::guarded, true), command, runs);
    fmt::print("{:<24} unconfined {:7.1f} ms\n", command, plain);
    for (auto [trust, name] : {std::pair{TrustLevel::guarded, "guarded"}, std::pair{TrustLevel::trusted, "trusted"}}) {
      const double confined = median_ms(bash, context_for(root, trust, false), command, runs);
      fmt::print("{:<24} confined ({}) {:7.1f} ms   ×{:.2f}   +{:.1f} ms\n", command, name, confined, confined / plain,
                 confined - plain);
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all(home, ignored);
  return 0;
}
