// Runs a few parts of one piece of work at once, on threads that live only as long as the work.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace quarro {

// Runs work(0) … work(count - 1) side by side and returns once every one has ended: the last on
// the calling thread, each other on a thread of its own. A part that gets no thread (the system
// has none to give: EAGAIN) runs on the calling thread instead, so the work is done all the same,
// only later. `work` must not throw out of a part that runs on a thread of its own.
template <class Work>
void run_each(std::size_t count, const Work& work) {
  if (count == 0) return;
  std::vector<std::jthread> workers;
  workers.reserve(count - 1);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    try {
      workers.emplace_back([&work, i] { work(i); });
    } catch (const std::system_error&) {
      work(i);
    }
  }
  work(count - 1);
}

}  // namespace quarro
