/*
 * Asks for sweeps and waits for their answers, counting the requests in progress so that
 * wait_asked can hold back until there are none. The mutex guards the callbacks, the limit and the
 * count, but is free while a callback runs and its answer is awaited. With nothing bound, a
 * request asks for no sweep.
 */
#include "changes/opening_sweep.h"

namespace quarro::changes {

void OpeningSweep::bind(Ask take_in, Ask settle, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  take_in_ = std::move(take_in);
  settle_ = std::move(settle);
  limit_ = limit;
}

bool OpeningSweep::settle(std::stop_token stop) {
  Ask ask;
  {
    std::lock_guard lock(mutex_);
    ask = settle_;
  }
  return run(ask, stop);
}

bool OpeningSweep::take_in(std::stop_token stop) {
  Ask ask;
  {
    std::lock_guard lock(mutex_);
    ask = take_in_;
  }
  return run(ask, stop);
}

bool OpeningSweep::run(const Ask& ask, std::stop_token stop) {
  if (!ask) return !stop.stop_requested();
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(mutex_);
    limit = limit_;
    // Counted before asking, so wait_asked cannot slip past a sweep about to be requested.
    ++asked_;
  }
  // The sweeper answers its signals in order, so this answer comes after any sweep asked earlier.
  if (auto swept = ask()) (void)swept->wait_for(limit, stop);
  std::lock_guard lock(mutex_);
  --asked_;
  settled_.notify_all();
  return !stop.stop_requested();
}

bool OpeningSweep::wait_asked(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  return settled_.wait(lock, stop, [&] { return asked_ == 0; }) && !stop.stop_requested();
}

}  // namespace quarro::changes
