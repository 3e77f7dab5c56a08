// Downloading and checking an update package against a plain download of the same bytes from a
// loopback server; prints both times and their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "desktop/update_feed.h"
#include "fakes/fake_pages.h"

namespace fs = std::filesystem;
using namespace quarro;

namespace {

// Reads the whole file byte for byte; a file that can't be opened gives an empty string, not an
// error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the body one run after another and returns the middle time, so one slow run doesn't count:
// 5, 1 and 2 seconds give 2. An even count gives the upper of the two middle values, and `runs`
// must be at least 1.
template <typename F>
double median_seconds(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  constexpr std::size_t kSize = 200u * 1024 * 1024;
  fs::path folder = fs::temp_directory_path() / ("quarro-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::string package(kSize, '\0');
  // Fills the package with the same varied bytes on every run: the cast keeps the low eight bits
  // of the shifted product, so index 0 gives 0 and index 1 gives 0xBB.
  for (std::size_t i = 0; i < kSize; ++i) package[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // minisign reads it.
  std::ofstream(folder / "package", std::ios::binary) << package;
  std::string keys = "minisign -G -W -p " + (folder / "k.pub").string() + " -s " + (folder / "k.sec").string() + " >/dev/null 2>&1";
  std::string signing = "minisign -S -s " + (folder / "k.sec").string() + " -m " + (folder / "package").string() + " >/dev/null 2>&1";
  // Signing needs the key pair, and `||` starts it only once the key command has succeeded.
  if (std::system(keys.c_str()) != 0 || std::system(signing.c_str()) != 0) {
    std::fprintf(stderr, "minisign is needed\n");
    return 1;
  }

  test::FakePages server;
  server.set("/package", {.body = package});
  desktop::UpdateSettings settings{{}, encode_base64(read_file(folder / "k.pub"))};
  desktop::UpdateOffer offer;
  offer.version = "9.9.9";
  offer.url = server.url("/package");
  offer.signature = read_file(folder / "package.minisig");
  auto client = gateway::http_client();
  fs::path binary = folder / "quarro";

  double plain = median_seconds(3, [&] {
    gateway::HttpRequest request;
    request.method = "GET";
    request.url = offer.url;
    auto reply = client.open(request);
    std::string body;
    while (auto item = reply->body.next()) body += item->bytes;
    // A short body ends the program, so a broken download can't pass for a fast one.
    if (body.size() != kSize) std::abort();
  });
  double checked = median_seconds(3, [&] {
    // Puts an old binary back before each install, so every run starts from the same state; this
    // small write is inside the timed part.
    std::ofstream(binary) << "old";
    auto installed = desktop::download_and_install(offer, settings, binary, client, [](const auto&) {});
    if (!installed) {
      std::fprintf(stderr, "%s\n", installed.error().c_str());
      std::abort();
    }
  });
  std::printf("200 MB package: plain download %.3f s, download + check + install %.3f s, ratio %.2f\n", plain, checked,
              checked / plain);
  fs::remove_all(folder);
  return 0;
}
