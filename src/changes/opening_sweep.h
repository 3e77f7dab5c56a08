// The wait of a turn's tools that can change files for the sweep that takes in the person's changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/oneshot.h"

namespace quarro::changes {

// A turn's opening sweep as quarro's own runner holds it: asked for once the model's reply holds a
// call that could change files unrecorded, so that the sweep runs while the person is asked about it,
// and waited for by that call, so that what the person changed is taken in first. A turn whose tools
// change nothing, or record all they change, asks for none: the next sweep takes in the person's
// changes as well.
class OpeningSweep {
 public:
  // Sends the sweeper its signal; the sweep's answer, or nullopt when none will come.
  using Ask = std::function<std::optional<OneShotReceiver<bool>>()>;

  // A sweep due, asked for by start() or the first wait(); one not yet asked is replaced. Once asked
  // it holds until the sweeper answers, drops the answer or `limit` passes.
  void due(Ask ask, std::chrono::milliseconds limit);
  // Asks for the due sweep, when one is not asked for yet.
  void start();
  // Asks for the due sweep and returns once no sweep is due; false when `stop` came first.
  bool wait(std::stop_token stop);
  // Returns once a sweep already asked for has answered, leaving one not yet asked for due; false
  // when `stop` came first. For a tool that records its own changes: the person's changes need not be
  // taken in before it, but a sweep that reads the folder is not raced.
  bool wait_asked(std::stop_token stop);

 private:
  void start_locked();
  bool wait_locked(std::unique_lock<std::mutex>& lock, std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any settled_;
  Ask ask_;
  std::chrono::milliseconds limit_{0};
  std::optional<OneShotReceiver<bool>> swept_;
  std::chrono::steady_clock::time_point deadline_{};
  bool waiting_ = false;  // a caller waits on swept_ with the mutex let go
};

}  // namespace quarro::changes
