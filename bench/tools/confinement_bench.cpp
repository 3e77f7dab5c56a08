// The cost a confined Bash command adds, per part and in all, against the same command run
// unconfined, in guarded and trusted folders, with a home folder of 100,000 entries in its dot
// folders: `true` and `git status` in a 20,000-file repository run through the Bash tool as
// approved (unconfined) and as allowed unasked (confined), in interleaved rounds of the same run.
// The parts: finding the home's places and writing bubblewrap's options (the walk is kept while the
// folders it read are unchanged, which each command looks at; the named places are looked at each
// command; a trusted command also joins the network namespace the app keeps), and starting
// bubblewrap around the command. The goal: under 20 ms a
// command. The first trusted command also pays for starting pasta, once; that is timed apart.
// Usage: confinement_bench [rounds]   (needs bwrap and git on PATH; pasta for the own network)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "guard/paths.h"
#include "guard/workspace_policy.h"
#include "platform/confinement.h"
#include "platform/data_folder.h"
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

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One Bash tool call's wall time, in milliseconds.
double call_ms(const quarro::tools::SharedTool& bash, const ToolContext& context, const std::string& command) {
  const auto start = Clock::now();
  const auto output = bash->call(context, {{"command", command}});
  const double took = elapsed_ms(start);
  if (output.is_error) {
    std::fprintf(stderr, "`%s` failed: %s\n", command.c_str(), output.content.c_str());
    std::exit(1);
  }
  return took;
}

double median(std::vector<double> times) {
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// The quarter of `times` at `fraction` of the way up (0.25, 0.75): the spread of a loaded machine.
double quantile(std::vector<double> times, double fraction) {
  std::ranges::sort(times);
  return times[static_cast<std::size_t>(fraction * static_cast<double>(times.size() - 1))];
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

quarro::platform::ConfinementPlan plan_for(const fs::path& root, const fs::path& home, bool trusted) {
  quarro::platform::ConfinementPlan plan;
  plan.read_only = !trusted;
  plan.workspace = root;
  plan.data_folder = quarro::platform::data_folder_location();
  plan.home = home;
  plan.named_places = quarro::guard::credential_paths(home);
  plan.credential_check = [](const std::string& path) -> std::optional<std::string> {
    if (auto kind = quarro::guard::classify_sensitive_path(path)) return std::string(*kind);
    return std::nullopt;
  };
  plan.env = quarro::tools::command_environment(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  return plan;
}

// Runs `argv` in `folder` as the Bash tool runs its commands, entering `namespaces` first; wall
// time in ms.
double run_ms(const fs::path& folder, const std::vector<std::string>& argv, const std::vector<int>& namespaces = {}) {
  quarro::ProcessSpec spec;
  spec.cwd = folder;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.in = quarro::ProcessSpec::Stdio::Null;
  spec.group_dies_with_app = true;
  spec.namespaces = namespaces;
  const auto start = Clock::now();
  auto ran = quarro::run_process(spec, std::chrono::minutes(1));
  const double took = elapsed_ms(start);
  if (!ran || ran->exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv.front().c_str(), ran ? ran->err.c_str() : ran.error().c_str());
    std::exit(1);
  }
  return took;
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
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
    // The places alone, each time afresh (a new workspace is a new key): with the guard's check,
    // and with one that finds nothing, which leaves the reading of the folders.
    const quarro::platform::CredentialCheck check = [](const std::string& path) -> std::optional<std::string> {
      if (auto kind = quarro::guard::classify_sensitive_path(path)) return std::string(*kind);
      return std::nullopt;
    };
    const quarro::platform::CredentialCheck nothing = [](const std::string&) -> std::optional<std::string> {
      return std::nullopt;
    };
    std::vector<double> afresh, reading, named;
    std::size_t hidden = 0;
    int key = 0;
    for (int i = 0; i < std::max(5, runs / 2); ++i) {
      auto start = Clock::now();
      hidden = quarro::platform::credential_places(home, quarro::guard::credential_paths(home), check,
                                                   root / fmt::format("w{}", ++key))
                   .size();
      afresh.push_back(elapsed_ms(start));
      // Kept: the named places are looked at, and the folders the walk read.
      start = Clock::now();
      quarro::platform::credential_places(home, quarro::guard::credential_paths(home), check,
                                          root / fmt::format("w{}", key));
      named.push_back(elapsed_ms(start));
      start = Clock::now();
      quarro::platform::credential_places(home, {}, nothing, root / fmt::format("w{}", ++key));
      reading.push_back(elapsed_ms(start));
    }
    fmt::print("home of 100,000 entries, {} places hidden: found afresh {:.1f} ms (of which reading the folders "
               "{:.1f} ms); with the walk kept (no folder changed), {:.2f} ms\n",
               hidden, median(afresh), median(reading), median(named));
  }
  const bool own_network = quarro::platform::own_network_available();
  fmt::print("trusted folders' own network: {}\n", own_network ? "pasta" : "none (the computer's)");
  {
    const auto start = Clock::now();
    if (!quarro::platform::confined_command(plan_for(root, home, true), {"true"})) {
      std::fprintf(stderr, "a trusted folder's network could not be had\n");
      return 1;
    }
    fmt::print("first trusted command: the network namespace and its pasta made in {:.1f} ms (once)\n",
               elapsed_ms(start));
  }
  const auto bash = quarro::tools::make_bash_tool();
  using quarro::guard::TrustLevel;
  struct Kind {
    const char* name;
    TrustLevel trust;
  };
  const Kind kinds[] = {{"guarded", TrustLevel::guarded}, {"trusted", TrustLevel::trusted}};
  fmt::print("load average at start {:.1f}; {} interleaved rounds; medians in ms, the added cost paired by round\n", load_average(), runs);
  bool met = true;
  for (const std::string command : {"true", "git status --porcelain"}) {
    std::vector<double> plain;
    std::vector<double> confined[2], places[2], bwrap[2], bare[2];
    std::vector<double> bare_plain;
    const auto unconfined_context = context_for(root, TrustLevel::guarded, true);
    for (int round = 0; round < runs; ++round) {
      plain.push_back(call_ms(bash, unconfined_context, command));
      bare_plain.push_back(run_ms(root, {"sh", "-c", command}));
      for (int k = 0; k < 2; ++k) {
        confined[k].push_back(call_ms(bash, context_for(root, kinds[k].trust, false), command));
        const auto start = Clock::now();
        auto made = quarro::platform::confined_command(plan_for(root, home, kinds[k].trust == TrustLevel::trusted),
                                                      {"sh", "-c", command});
        places[k].push_back(elapsed_ms(start));
        if (!made) {
          std::fprintf(stderr, "%s\n", made.error().c_str());
          return 1;
        }
        bwrap[k].push_back(run_ms(root, made->argv, made->namespaces));
      }
    }
    fmt::print("{:<24} unconfined {:7.1f}\n", command, median(plain));
    for (int k = 0; k < 2; ++k) {
      // Paired: each round's confined command against the unconfined one run just before it, so that
      // the machine's load of the moment weighs on both.
      std::vector<double> added_each;
      for (int round = 0; round < runs; ++round) added_each.push_back(confined[k][round] - plain[round]);
      const double added = median(added_each);
      met = met && added < 20;
      fmt::print("{:<24} {:<8} {:7.1f}  ×{:.2f}  +{:.1f} ms, quartiles {:+.1f} to {:+.1f} (places and options {:.1f}, "
                 "bubblewrap {:+.1f})\n",
                 command, kinds[k].name, median(confined[k]), median(confined[k]) / median(plain), added,
                 quantile(added_each, 0.25), quantile(added_each, 0.75), median(places[k]),
                 median(bwrap[k]) - median(bare_plain));
    }
  }
  fmt::print("load average at end {:.1f}\n", load_average());
  fmt::print("goal, under 20 ms added a command: {}\n", met ? "met" : "NOT met");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all(home, ignored);
  return 0;
}
