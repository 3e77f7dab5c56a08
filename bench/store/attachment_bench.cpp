// Staging a 20-megapixel photo against vipsthumbnail shrinking it into the same box: time and peak
// memory, each run in a fresh process, medians of several rounds and their ratios in one run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "noisy_photo.h"
#include "store/attachments.h"

namespace {

using quarro::store::kImageBox;

constexpr int kRounds = 7;

struct Measure {
  double seconds = 0;
  double peak_mb = 0;
};

// Runs the command to its end; its wall time and its peak resident memory.
Measure run(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "failed: {}\n", command[0]);
    std::exit(1);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return {took.count(), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Staged as a picked file is: read whole in one go, within the size limit.
int stage_one(const char* path) {
  quarro::store::StagingMap staging;
  auto staged = quarro::store::stage_attachment_path(staging, path);
  if (!staged) {
    fmt::print(stderr, "{}\n", staged.error());
    return 1;
  }
  fmt::print(stderr, "staged {} × {} {} of {} bytes\n", staged->width, staged->height, staged->media_type,
             staged->byte_len);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--stage") return stage_one(argv[2]);
  if (VIPS_INIT(argv[0]) != 0) return 1;
  char pattern[] = "/tmp/quarro-bench-XXXXXX";
  const std::filesystem::path folder = mkdtemp(pattern);
  const auto photo = folder / "photo.jpg";
  {
    const std::string bytes = quarro::test::noisy_photo_jpeg(5472, 3648);
    if (bytes.empty()) return 1;
    std::ofstream(photo, std::ios::binary) << bytes;
    fmt::print("photo: 5472 × 3648 JPEG of {} bytes\n", bytes.size());
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string thumbnail = "/usr/bin/vipsthumbnail";
  std::vector<double> stage_s, stage_mb, thumb_s, thumb_mb;
  for (int round = 0; round < kRounds; ++round) {
    const Measure staged = run({self, "--stage", photo.string()});
    const Measure thumb = run({thumbnail, photo.string(), "--size", std::to_string(kImageBox), "-o",
                               (folder / "thumb.jpg").string() + "[Q=90]"});
    stage_s.push_back(staged.seconds);
    stage_mb.push_back(staged.peak_mb);
    thumb_s.push_back(thumb.seconds);
    thumb_mb.push_back(thumb.peak_mb);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  fmt::print("staging:       {:.3f} s, peak {:.1f} MB (median of {})\n", median(stage_s), median(stage_mb), kRounds);
  fmt::print("vipsthumbnail: {:.3f} s, peak {:.1f} MB\n", median(thumb_s), median(thumb_mb));
  fmt::print("staging / vipsthumbnail: time {:.2f}×, peak memory {:.2f}×\n", median(stage_s) / median(thumb_s),
             median(stage_mb) / median(thumb_mb));
  return 0;
}
