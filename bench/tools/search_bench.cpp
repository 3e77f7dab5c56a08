// Grep and Glob against ripgrep (one thread) and find on the same generated tree of about 200 MB in
// 20,000 files, timed in the same run; prints each time and the ratio to its baseline.
// Usage: search_bench [runs]   (needs rg and find on PATH)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "tools/search_tools.h"
#include "tools/tool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarro::tools::ToolContext;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
// A floor, not an exact size: a file ends with the first whole line that reaches it, so the tree
// holds at least 20,000 × 10,240 bytes, or 204.8 MB.
constexpr std::size_t kFileBytes = 10 * 1024;

const std::vector<std::string> kWords = {
    "let",    "value",  "return", "match",   "self",    "config", "buffer", "index",  "result", "error",
    "struct", "impl",   "fn",     "handle",  "request", "stream", "token",  "parse",  "write",  "read",
    "const",  "static", "async",  "await",   "string",  "vector", "option", "some",   "none",   "into"};

// Source-like lines; one file in seven holds a marker line and one line in forty a handler.
void generate(const fs::path& root) {
  // The fixed seed gives the same text on each run, so times from separate runs are for equal
  // trees.
  std::mt19937 random(7);
  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path dir = root / fmt::format("pkg{:03}", folder / 20) / fmt::format("mod{:03}", folder);
    fs::create_directories(dir);
    for (int file = 0; file < kFilesPerFolder; ++file) {
      std::string text;
      text.reserve(kFileBytes + 200);
      int line = 0;
      while (text.size() < kFileBytes) {
        ++line;
        std::string current(static_cast<std::size_t>(random() % 5) * 2, ' ');
        const int count = 4 + static_cast<int>(random() % 9);
        for (int w = 0; w < count; ++w) current += kWords[random() % kWords.size()] + (w + 1 < count ? " " : "");
        if (random() % 40 == 0) current = fmt::format("    fn {}_handler(request: Request) {{", kWords[random() % kWords.size()]);
        if (line == 50 && file % 7 == 0) current = fmt::format("// XYZZY_MARKER {}", file);
        text += current + "\n";
      }
      // Files 0, 3, … 99 are .rs, 34 a folder, so the glob case has 6,800 paths to find.
      const char* extension = file % 3 == 0 ? ".rs" : file % 3 == 1 ? ".ts" : ".md";
      std::ofstream(dir / fmt::format("file{:03}{}", file, extension), std::ios::binary) << text;
    }
  }
}

// Times the call alone: the clock stops before the result is looked at. An error goes to stderr
// and the time is still returned.
double run_tool(const quarro::tools::SharedTool& tool, const ToolContext& context, const nlohmann::json& input) {
  const auto start = Clock::now();
  const auto output = tool->call(context, input);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (output.is_error) std::fprintf(stderr, "tool error: %s\n", output.content.c_str());
  return ms;
}

// Needs at least the program's name in argv. The time includes starting the process, which an
// in-process tool call does not pay; standard output is discarded.
double run_command(const std::vector<std::string>& argv) {
  quarro::ProcessSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.out = quarro::ProcessSpec::Stdio::Null;
  const auto start = Clock::now();
  auto output = quarro::run_process(spec, std::chrono::minutes(5));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!output) std::fprintf(stderr, "%s failed: %s\n", argv.front().c_str(), output.error().c_str());
  return ms;
}

// Works on its own copy, so the caller's order stays. Needs at least one value; an even count
// gives the upper middle one, as 4 values pick index 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number reads as 0 and is raised to 1, so the median has a value to pick.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/quarro-search-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  generate(root);
  std::uintmax_t bytes = 0, files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      bytes += entry.file_size();
      ++files;
    }
  }
  std::printf("tree: %ju files, %.1f MB\n", files, static_cast<double>(bytes) / 1e6);

  ToolContext context;
  // The tool inputs carry only a pattern; the tree to search comes from this context, whereas the
  // baselines get it as an argument.
  context.workspace = root.string();
  auto policy = std::make_shared<quarro::guard::WorkspacePolicy>();
  policy->root = root;
  context.policy = policy;
  const auto grep = quarro::tools::make_grep_tool();
  const auto glob = quarro::tools::make_glob_tool();

  struct Case {
    std::string name;
    std::function<double()> ours, baseline;
  };
  const std::string dir = root.string();
  // The lambdas hold references to grep, glob, context and dir, which have to outlive this list.
  // The rg flags turn off its ignore and hidden-file filters.
  const std::vector<Case> cases = {
      {"Grep literal XYZZY_MARKER vs rg -j1", [&] { return run_tool(grep, context, {{"pattern", "XYZZY_MARKER"}}); },
       [&] { return run_command({"rg", "-j1", "--no-ignore", "--hidden", "-n", "-e", "XYZZY_MARKER", dir}); }},
      {"Grep regex fn\\s+\\w+_handler\\( vs rg -j1",
       [&] { return run_tool(grep, context, {{"pattern", "fn\\s+\\w+_handler\\("}}); },
       [&] { return run_command({"rg", "-j1", "--no-ignore", "--hidden", "-n", "-e", "fn\\s+\\w+_handler\\(", dir}); }},
      {"Glob **/*.rs vs find -name '*.rs'", [&] { return run_tool(glob, context, {{"pattern", "**/*.rs"}}); },
       [&] { return run_command({"find", dir, "-name", "*.rs"}); }},
  };
  for (const auto& c : cases) {
    c.ours();  // warms the page cache for both sides
    std::vector<double> ours, baseline;
    for (int i = 0; i < runs; ++i) {
      ours.push_back(c.ours());
      baseline.push_back(c.baseline());
    }
    const double a = median(ours), b = median(baseline);
    // Below 1 means ours was faster: 150 ms against 100 ms prints 1.50x.
    std::printf("%-45s ours %8.1f ms  baseline %8.1f ms  ratio %.2fx\n", c.name.c_str(), a, b, a / b);
  }
  fs::remove_all(root);
  return 0;
}
