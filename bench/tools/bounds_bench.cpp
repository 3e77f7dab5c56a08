// The searches and conversions that hostile input could make slow, each timed against a linear
// baseline on the same input in the same run: the glob matcher and Glob with a pattern of many "**",
// and html_to_text on an 8 MB page of repeated elements. Prints each time and its ratio to the baseline;
// then how long a stopped Glob and a stopped conversion take to answer, the memory a Grep over an
// 8 GiB sparse file adds, and a folder's baseline with and without such a file untracked in it.
// Usage: bounds_bench [runs]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "changes/snapshots.h"
#include "gateway/stream_readers.h"
#include "guard/change_checks.h"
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

// Milliseconds from the stop signal, sent `after` into the work, to the work's end.
double stop_to_end_ms(std::chrono::milliseconds after, const std::function<void(std::stop_token)>& work) {
  std::stop_source stop;
  Clock::time_point ended;
  std::jthread worker([&] {
    work(stop.get_token());
    ended = Clock::now();
  });
  std::this_thread::sleep_for(after);
  const auto asked = Clock::now();
  stop.request_stop();
  worker.join();
  return std::chrono::duration<double, std::milli>(ended - asked).count();
}

// A /proc/self/status figure in KiB.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

void sparse_file(const fs::path& file, off_t size) {
  std::ofstream(file) << "needle\n";
  if (::truncate(file.c_str(), size) != 0) std::perror("truncate");
}

// A streamed reply of one tool call whose arguments are `payload` bytes in `deltas` pieces, as a
// provider sends it, read by the stream reader while its events are taken and dropped. The body is made
// as it is sent, so only what the reader keeps counts. Answers how the stream ended.
std::string stream_tool_call(std::size_t payload, std::size_t deltas) {
  namespace gw = quarro::gateway;
  auto events = std::make_shared<quarro::Channel<gw::StreamEvent>>(gw::kStreamEventCapacity);
  std::jthread producer([&, events](std::stop_token) {
    // Fed as the transfer feeds it, in pieces of the body as they come.
    auto reader = gw::openai_stream_reader("m", Clock::now(), events);
    const std::string piece(payload / deltas, 'x');
    std::string chunk =
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"Write\","
        "\"arguments\":\"\"}}]}}]}\n\n";
    for (std::size_t i = 0; i < deltas; ++i) {
      chunk += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"" + piece +
               "\"}}]}}]}\n\n";
      if (chunk.size() < 64 * 1024) continue;
      if (reader->read(chunk) == gw::BodyRead::Enough) return;
      chunk.clear();
    }
    chunk += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n";
    if (reader->read(chunk) != gw::BodyRead::Enough) reader->finish();
  });
  std::string ending = "no end";
  while (auto event = events->recv()) {
    if (std::holds_alternative<gw::stream_event::Done>(*event)) ending = "a finished reply";
    if (auto* error = std::get_if<gw::stream_event::Error>(&*event)) ending = "refused: " + error->message;
  }
  return ending;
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

  // A stopped Glob over more files, on a pattern that costs every path its length.
  {
    fs::path deep = root / "stop";
    for (int i = 0; i < 30; ++i) deep /= "d";
    fs::create_directories(deep);
    for (int i = 0; i < 2000; ++i) std::ofstream(deep / fmt::format("f{}", i)) << "";
    std::string costly;
    for (int i = 0; i < 100000; ++i) costly += "**/x/";
    costly += "y";
    quarro::tools::ToolContext stoppable = context;
    // The longest of several stops, sent at different points of the work.
    double glob_ms = 0, html_ms = 0;
    for (const int after : {5, 50, 150, 300}) {
      glob_ms = std::max(glob_ms, stop_to_end_ms(std::chrono::milliseconds(after), [&](std::stop_token stop) {
        stoppable.stop = stop;
        (void)glob->call(stoppable, {{"pattern", costly}});
      }));
      html_ms = std::max(html_ms, stop_to_end_ms(std::chrono::milliseconds(after / 2), [&](std::stop_token stop) {
        (void)quarro::tools::html_to_text(prose, stop);
      }));
    }
    std::printf("stop to answer, longest of 4: Glob on 100000x** %.3f ms, html_to_text on 8 MB %.3f ms\n", glob_ms,
                html_ms);
    fs::remove_all(root / "stop");
  }

  // Grep over a tree holding an 8 GiB sparse file, then with a file just below Grep's size limit, all
  // one line, added: the peak memory each adds to what the process held before.
  {
    const fs::path tree = root / "grep";
    fs::create_directories(tree);
    sparse_file(tree / "huge.bin", std::int64_t{8} << 30);
    std::ofstream(tree / "small.txt") << "a needle\n";
    quarro::tools::ToolContext in_tree = context;
    auto tree_policy = std::make_shared<quarro::guard::WorkspacePolicy>();
    tree_policy->root = tree;
    in_tree.workspace = tree.string();
    in_tree.policy = tree_policy;
    const auto grep = quarro::tools::make_grep_tool();
    for (const char* shape : {"an 8 GiB sparse file", "it and a 31 MiB one-line file"}) {
      if (shape[0] == 'i') sparse_file(tree / "below-limit.txt", 31 << 20);
      { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
      const std::uint64_t idle = status_kib("VmRSS:");
      const auto answer = grep->call(in_tree, {{"pattern", "needle"}});
      const std::uint64_t peak = status_kib("VmHWM:");
      std::printf("Grep over a tree with %s: peak %.1f MiB above the %.1f MiB held before (%s)\n", shape,
                  static_cast<double>(peak - idle) / 1024, static_cast<double>(idle) / 1024,
                  answer.is_error ? "failed" : "answered");
    }
    fs::remove_all(tree);
  }

  // A session's baseline of a folder with and without an 8 GiB sparse file left untracked in it.
  {
    int next = 0;
    const auto baseline_ms = [&](const fs::path& folder) {
      std::vector<double> times;
      for (int i = 0; i < runs; ++i) {
        const fs::path data = root / fmt::format("data{}", next++);
        fs::create_directories(data);
        times.push_back(time_ms([&] {
          (void)quarro::changes::take_baselines(folder.string(), data, quarro::guard::guard_path_checks());
        }));
      }
      return median(times);
    };
    const fs::path empty = root / "empty", holding = root / "holding";
    fs::create_directories(empty);
    fs::create_directories(holding);
    sparse_file(holding / "huge.bin", std::int64_t{8} << 30);
    const double a = baseline_ms(holding), b = baseline_ms(empty);
    std::printf("%-62s ours %9.3f ms  baseline %9.3f ms  ratio %.1fx\n",
                "take_baselines with an 8 GiB untracked file vs an empty folder", a, b, a / b);
  }
  // A tool call of 50 MB of arguments in 100,000 deltas: the peak the reader adds against the payload,
  // and what the process still holds once the stream is gone and freed memory is handed back.
  {
    constexpr std::size_t kPayload = 50 * 1000 * 1000, kDeltas = 100000;
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::uint64_t idle = status_kib("VmRSS:");
    const std::string ending = stream_tool_call(kPayload, kDeltas);
    const std::uint64_t peak = status_kib("VmHWM:");
    malloc_trim(0);
    const std::uint64_t after = status_kib("VmRSS:");
    const double payload_mib = static_cast<double>(kPayload) / (1 << 20);
    const double peak_mib = static_cast<double>(peak - idle) / 1024;
    std::printf("tool call of %.1f MiB arguments in %zu deltas: peak %.1f MiB above the %.1f MiB held before (%.2fx "
                "the payload), %.1f MiB kept after; %s\n",
                payload_mib, kDeltas, peak_mib, static_cast<double>(idle) / 1024, peak_mib / payload_mib,
                static_cast<double>(after > idle ? after - idle : 0) / 1024, ending.c_str());
  }
  fs::remove_all(root);
  return 0;
}
