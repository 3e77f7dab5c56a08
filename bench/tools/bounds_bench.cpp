// The searches and conversions that hostile input could make slow, each timed against a linear
// baseline on the same input in the same run: the glob matcher and Glob with a pattern of many "**",
// and html_to_text on an 8 MB page of repeated elements. Prints each time and its ratio to the baseline.
// Usage: bounds_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "tools/search_tools.h"
#include "tools/walk.h"
#include "tools/web_fetch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double time_ms(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// 20 "**", then a segment that matches no name: each "**" could take any share of the path, so a
// matcher that tries the splits one by one takes seconds on one path.
std::string pathological_pattern() {
  std::string pattern;
  for (int i = 0; i < 20; ++i) pattern += "**/";
  return pattern + "z";
}

// 12 folders deep, every name starting with "a".
std::string deep_path() {
  std::string path;
  for (int i = 0; i < 12; ++i) path += fmt::format("a{}/", i);
  return path + "a.txt";
}

std::string repeated_page(std::string_view unit, std::size_t bytes) {
  std::string page;
  page.reserve(bytes + unit.size());
  while (page.size() < bytes) page += unit;
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  struct Case {
    std::string name;
    std::function<void()> ours, baseline;
  };
  std::vector<Case> cases;

  const std::string pattern = pathological_pattern(), path = deep_path();
  const std::string linear_pattern = path.substr(0, path.rfind('/')) + "/*.txt";
  cases.push_back({"glob_match 20x** vs a plain pattern, 12 deep", [&] { (void)quarro::tools::glob_match(pattern, path); },
                   [&] { (void)quarro::tools::glob_match(linear_pattern, path); }});
  // No run of "**" to fold into one here: every "**" stands between segments that match every name.
  std::string alternating;
  for (int i = 0; i < 20; ++i) alternating += "**/a*/";
  alternating += "z";
  cases.push_back({"glob_match 20x(**/a*) vs a plain pattern, 12 deep",
                   [&] { (void)quarro::tools::glob_match(alternating, path); },
                   [&] { (void)quarro::tools::glob_match(linear_pattern, path); }});

  char folder[] = "/tmp/quarro-bounds-bench-XXXXXX";
  const fs::path root = mkdtemp(folder);
  {
    fs::path deep = root;
    for (int i = 0; i < 12; ++i) deep /= fmt::format("a{}", i);
    fs::create_directories(deep);
    for (int i = 0; i < 200; ++i) std::ofstream(deep / fmt::format("a{}.txt", i)) << "";
  }
  quarro::tools::ToolContext context;
  context.workspace = root.string();
  auto policy = std::make_shared<quarro::guard::WorkspacePolicy>();
  policy->root = root;
  context.policy = policy;
  const auto glob = quarro::tools::make_glob_tool();
  cases.push_back({"Glob 20x** vs **/*.txt, 200 files 12 deep",
                   [&] { (void)glob->call(context, {{"pattern", pattern}}); },
                   [&] { (void)glob->call(context, {{"pattern", "**/*.txt"}}); }});

  constexpr std::size_t kPage = 8 * 1000 * 1000;
  const std::string scripts = repeated_page("<script></script>", kPage);
  const std::string prose = repeated_page("<p>Some words &amp; a <a href=\"x\">link</a>.</p>\n", kPage);
  // The baseline goes through the same bytes once, lowering each.
  cases.push_back({"html_to_text 8 MB of <script></script> vs one lowering pass",
                   [&] { (void)quarro::tools::html_to_text(scripts); }, [&] { (void)quarro::ascii_lower(scripts); }});
  cases.push_back({"html_to_text 8 MB of paragraphs vs one lowering pass",
                   [&] { (void)quarro::tools::html_to_text(prose); }, [&] { (void)quarro::ascii_lower(prose); }});

  for (const auto& c : cases) {
    std::vector<double> ours, baseline;
    for (int i = 0; i < runs; ++i) {
      ours.push_back(time_ms(c.ours));
      baseline.push_back(time_ms(c.baseline));
    }
    const double a = median(ours), b = median(baseline);
    std::printf("%-62s ours %9.3f ms  baseline %9.3f ms  ratio %.1fx\n", c.name.c_str(), a, b, a / b);
  }
  fs::remove_all(root);
  return 0;
}
