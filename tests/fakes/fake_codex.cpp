// A scripted stand-in for the `codex` program's `exec` mode, for the runner's tests.
//
// Each run reads FAKE_CODEX_DIR/script and appends to FAKE_CODEX_DIR/log: one line with its argv,
// pid, working folder and PATH; one line per "-i" file with its path, bytes (hex), mode and its
// folder's mode; then, once standard input has ended, one line with everything it read there.
// The script is sections split by lines "---": the n-th run (counted in FAKE_CODEX_DIR/runs) runs
// the n-th section (none left: nothing). Directives:
//   say LINE      print LINE on standard output
//   sayhex HEX    print those bytes and a line end on standard output
//   sayrun BYTES  print that many bytes "x" on standard output, with no line end
//   stderr TEXT   print TEXT and a line end on standard error
//   flood BYTES   print that many bytes on standard error, in lines of 99 "x"
//   sleep MS      pause
//   hang          pause for good
//   exit CODE     end with that exit code
// After its section a run ends with code 0.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string folder() {
  const char* dir = std::getenv("FAKE_CODEX_DIR");
  return dir ? dir : ".fake-codex";
}

void log_line(const json& entry) {
  std::ofstream log(folder() + "/log", std::ios::app);
  log << entry.dump() << "\n";
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

unsigned mode_of(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

int next_run() {
  const std::string counter = folder() + "/runs";
  int run = 0;
  std::ifstream(counter) >> run;
  std::ofstream(counter, std::ios::trunc) << run + 1;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  const char* path = std::getenv("PATH");
  log_line(json{{"argv", args}, {"pid", getpid()}, {"cwd", fs::current_path().string()}, {"path", path ? path : ""}});
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "-i") continue;
    std::ifstream image(argv[i + 1], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    log_line(json{{"image", argv[i + 1]},
                  {"bytes", hex(bytes)},
                  {"mode", mode_of(argv[i + 1])},
                  {"folder_mode", mode_of(fs::path(argv[i + 1]).parent_path())}});
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  log_line(json{{"stdin", input}});

  std::vector<std::vector<std::string>> sections(1);
  std::ifstream script(folder() + "/script");
  for (std::string line; std::getline(script, line);) {
    if (line == "---") sections.emplace_back();
    else if (!line.empty()) sections.back().push_back(line);
  }
  const auto run = static_cast<std::size_t>(next_run());
  if (run >= sections.size()) return 0;
  for (const auto& directive : sections[run]) {
    const auto space = directive.find(' ');
    const std::string verb = directive.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : directive.substr(space + 1);
    if (verb == "say") {
      std::cout << rest << "\n" << std::flush;
    } else if (verb == "sayhex") {
      std::string bytes;
      for (std::size_t i = 0; i + 1 < rest.size(); i += 2) bytes += static_cast<char>(std::stoi(rest.substr(i, 2), nullptr, 16));
      std::cout << bytes << "\n" << std::flush;
    } else if (verb == "sayrun") {
      const std::string run(1 << 16, 'x');
      for (long left = std::stol(rest); left > 0; left -= static_cast<long>(run.size()))
        std::cout.write(run.data(), static_cast<std::streamsize>(std::min<long>(left, static_cast<long>(run.size()))));
      std::cout.flush();
    } else if (verb == "stderr") {
      std::cerr << rest << "\n" << std::flush;
    } else if (verb == "flood") {
      const std::string line = std::string(99, 'x') + "\n";
      for (long left = std::stol(rest); left > 0; left -= static_cast<long>(line.size())) std::cerr << line;
      std::cerr.flush();
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (verb == "hang") {
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (verb == "exit") {
      std::exit(std::stoi(rest));
    }
  }
  return 0;
}
