// The sweeps that mark where a command's changes begin: the agent's changes so far recorded before
// the person is asked, and the person's taken in once they have answered, right before it starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/oneshot.h"

namespace quarro::changes {

// What a tool that can change files unrecorded (a command, an agent program's tool) is judged
// against: the folder as it stands when it starts. What changed before then, while the person was
// asked about it too, is theirs. Shared by a session's runner and the sub-agents it starts.
class OpeningSweep {
 public:
  // Sends the sweeper one signal; the sweep's answer, or nullopt when no sweep is needed or none
  // will come.
  using Ask = std::function<std::optional<OneShotReceiver<bool>>()>;

  // The session's sweeper: `take_in` asks for a sweep that takes what changed since the last one as
  // the person's; `settle` for one that records what the turn's tools changed so far. Each answer is
  // waited for at most `limit`.
  void bind(Ask take_in, Ask settle, std::chrono::milliseconds limit);

  // Before the person is asked about a call: what the turn's tools changed so far is recorded first,
  // so that the person's changes while asked are told from the agent's. False when `stop` came first.
  bool settle(std::stop_token stop);
  // Right before a tool starts that may change files unrecorded, once the person has answered: returns
  // once what changed since the last sweep is the person's baseline. False when `stop` came first.
  bool take_in(std::stop_token stop);
  // For a tool that records its own changes: returns once the sweeps asked for have answered, so that
  // none that reads the folder is raced. False when `stop` came first.
  bool wait_asked(std::stop_token stop);

 private:
  bool run(const Ask& ask, std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any settled_;
  Ask take_in_, settle_;
  std::chrono::milliseconds limit_{0};
  std::size_t asked_ = 0;  // sweeps asked for and not yet answered
};

}  // namespace quarro::changes
