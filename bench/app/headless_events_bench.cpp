// Events per second through the headless shell: 20,000 delta events emitted as the pump emits
// them, timed until a reader at the other end of a pipe has every line.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/headless_shell.h"
#include "guard/harness_event.h"

namespace {

constexpr int kEvents = 20000;
constexpr int kRounds = 9;

// Lines read from `fd` until `count` line feeds have come.
void read_lines(int fd, int count) {
  char buffer[65536];
  int seen = 0;
  while (seen < count) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) seen += buffer[i] == '\n';
  }
}

double one_round() {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  std::thread reader(read_lines, fds[0], kEvents);
  double seconds = 0;
  {
    __gnu_cxx::stdio_filebuf<char> buffer(fds[1], std::ios::out);
    std::ostream out(&buffer);
    std::istringstream in;
    quarro::app::HeadlessShell shell(in, out);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
      nlohmann::ordered_json payload = nlohmann::ordered_json::object();
      payload["id"] = "conversation";
      payload["event"] = quarro::guard::harness_event_to_json(quarro::guard::DeltaEvent{"a word ", std::nullopt});
      shell.emit("harness-stream-event", payload);
    }
    reader.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }  // the buffer closes the pipe's writing end
  ::close(fds[0]);
  return seconds;
}

}  // namespace

int main() {
  std::vector<double> seconds;
  for (int round = 0; round < kRounds; ++round) seconds.push_back(one_round());
  std::sort(seconds.begin(), seconds.end());
  std::printf("%d delta events through the headless shell: median %.0f events/s over %d rounds (%.0f to %.0f)\n",
              kEvents, kEvents / seconds[kRounds / 2], kRounds, kEvents / seconds.back(), kEvents / seconds.front());
  return 0;
}
