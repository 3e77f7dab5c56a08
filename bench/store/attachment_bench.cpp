// Staging images against vipsthumbnail shrinking each into the same box and writing the format the
// staging chose: time and peak memory, each run in a fresh process, rounds interleaved, medians and
// their ratios per image of a set (photos of several sizes and qualities, screenshots, an image
// with alpha, a deep PNG of 800 MB of pixels in 778 KB) and the worst ratio over the set.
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

#include "deep_png.h"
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
  return 0;
}

struct Sample {
  std::string name;
  std::string file;
  std::string staged_as;  // the media type the staging answers, which vipsthumbnail writes too
  std::vector<double> stage_s = {}, stage_mb = {}, thumb_s = {}, thumb_mb = {};
};

// Writes the set into `folder`, stages each once to learn its format, and lists them in set.txt.
bool prepare(const std::filesystem::path& folder) {
  using quarro::test::noise_image;
  const std::vector<std::pair<std::string, std::string>> set = {
      {"photo 5472×3648 Q90", noise_image(5472, 3648, 2, 90)},
      {"photo 4032×3024 Q75", noise_image(4032, 3024, 2, 75)},
      {"photo 8000×6000 Q60", noise_image(8000, 6000, 2, 60)},
      {"photo 3000×2000 Q95", noise_image(3000, 2000, 2, 95)},
      {"screenshot 3840×2160", noise_image(3840, 2160, 16, 0)},
      {"screenshot 5120×2880 fine", noise_image(5120, 2880, 6, 0)},
      {"alpha 4000×3000", noise_image(4000, 3000, 8, 0, true)},
      {"RGBA16 PNG 10000×10000", quarro::test::black_png16(10000, 10000, false)},
  };
  std::ofstream list(folder / "set.txt");
  for (std::size_t i = 0; i < set.size(); ++i) {
    const auto& [name, bytes] = set[i];
    if (bytes.empty()) return false;
    const auto file = folder / fmt::format("image{}.{}", i, bytes.starts_with("\x89PNG") ? "png" : "jpg");
    std::ofstream(file, std::ios::binary) << bytes;
    quarro::store::StagingMap staging;
    auto staged = quarro::store::stage_attachment_path(staging, file.string());
    if (!staged) {
      fmt::print(stderr, "{}: {}\n", name, staged.error());
      return false;
    }
    fmt::print("{:<26} {:>9} bytes, staged as {} of {} bytes\n", name, bytes.size(), staged->media_type,
               staged->byte_len);
    list << name << '\t' << file.string() << '\t' << staged->media_type << '\n';
  }
  return true;
}

// Runs the rounds from a fresh process, whose children start small: a child forked from the process
// that made the images would count their memory as its own peak.
int measure(const std::filesystem::path& folder, int rounds) {
  std::vector<Sample> samples;
  std::ifstream list(folder / "set.txt");
  for (std::string line; std::getline(list, line);) {
    const auto tab = line.find('\t'), second = line.find('\t', tab + 1);
    samples.push_back(Sample{line.substr(0, tab), line.substr(tab + 1, second - tab - 1), line.substr(second + 1)});
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string thumbnail = "/usr/bin/vipsthumbnail";
  for (int round = 0; round < rounds; ++round) {
    for (auto& sample : samples) {
      const Measure staged = run({self, "--stage", sample.file});
      const std::string out = sample.staged_as == "image/jpeg"
                                  ? (folder / "thumb.jpg").string() + fmt::format("[Q={}]", quarro::store::kJpegQuality)
                                  : (folder / "thumb.png").string();
      const Measure thumb = run({thumbnail, sample.file, "--size", std::to_string(kImageBox), "-o", out});
      sample.stage_s.push_back(staged.seconds);
      sample.stage_mb.push_back(staged.peak_mb);
      sample.thumb_s.push_back(thumb.seconds);
      sample.thumb_mb.push_back(thumb.peak_mb);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  fmt::print("\nmedians of {} rounds: staging against vipsthumbnail\n", rounds);
  fmt::print("{:<26} {:>9} {:>9} {:>8} {:>9} {:>9} {:>8}\n", "image", "stage s", "thumb s", "time", "stage MB",
             "thumb MB", "memory");
  double worst_time = 0, worst_memory = 0, largest_peak = 0;
  for (const auto& sample : samples) {
    const double time = median(sample.stage_s) / median(sample.thumb_s);
    const double memory = median(sample.stage_mb) / median(sample.thumb_mb);
    worst_time = std::max(worst_time, time);
    worst_memory = std::max(worst_memory, memory);
    largest_peak = std::max(largest_peak, median(sample.stage_mb));
    fmt::print("{:<26} {:>9.3f} {:>9.3f} {:>7.2f}× {:>9.1f} {:>9.1f} {:>7.2f}×\n", sample.name, median(sample.stage_s),
               median(sample.thumb_s), time, median(sample.stage_mb), median(sample.thumb_mb), memory);
  }
  fmt::print("worst over the set: time {:.2f}×, peak memory {:.2f}×\n", worst_time, worst_memory);
  fmt::print("largest staging peak: {:.1f} MB (decode budget {} MB)\n", largest_peak,
             quarro::store::kLargestDecodeBytes / (1024 * 1024));
  return 0;
}

}  // namespace

// attachment_bench [ROUNDS]
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--stage") return stage_one(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], std::atoi(argv[3]));
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const int rounds = argc == 2 ? std::max(1, std::atoi(argv[1])) : kRounds;
  char pattern[] = "/tmp/quarro-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  if (!prepare(folder)) return 1;
  std::fflush(stdout);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string count = std::to_string(rounds);
  execl(self.c_str(), self.c_str(), "--measure", folder.c_str(), count.c_str(), static_cast<char*>(nullptr));
  return 1;
}
