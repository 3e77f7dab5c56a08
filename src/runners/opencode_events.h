// OpenCode's session event stream read into session events: one "data: " line parsed, a turn's text,
// tool calls, usage and cost, its silences, and the stream opened again when it breaks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "gateway/cost.h"
#include "gateway/model_forwarder.h"
#include "guard/harness_event.h"
#include "store/turn_model.h"
#include "runners/opencode_permissions.h"

namespace quarro::runners {

inline constexpr std::string_view kLocalOllamaRoot = "http://127.0.0.1:11434";

// Where the memory notice of a failed step looks; the defaults ask this machine.
struct MemoryProbe {
  std::string ollama_root{kLocalOllamaRoot};
  std::function<std::optional<std::uint64_t>()> total_memory;  // unset: total_memory_bytes
};

// One "data: " line of an OpenCode event stream.
struct OpencodeEvent {
  std::string type;
  std::optional<std::uint64_t> seq;
  nlohmann::json data;  // `data`, else `properties`, else null
};
std::optional<OpencodeEvent> parse_opencode_event(std::string_view line);

// How a turn is priced: quarro's rates apply only to a turn its own route served.
struct OpencodePricing {
  gateway::RateTable rates{gateway::RateMap{}};
  // The basis of quarro's route when OpenCode's `anthropic` provider goes through it; nullopt without one.
  std::optional<store::CostBasis> routed;
  // Carries that route's calls; what it served prices the routed turns.
  std::shared_ptr<gateway::ModelForwarder> forwarder;
};

// The OpenCode provider that quarro's route variables reach.
inline constexpr std::string_view kRoutedProvider = "anthropic";

// The session stream's reading, one line at a time, kept apart from the connection for its tests.
class OpencodeEventReader {
 public:
  OpencodeEventReader(OpencodeLink link, OpencodePricing pricing, MemoryProbe memory)
      : link_(std::move(link)), pricing_(std::move(pricing)), memory_(std::move(memory)) {}

  void handle_line(std::string_view line, std::stop_token stop);
  // A prompt was accepted: a turn opens and waits for its first step.
  void prompt_accepted();
  // The wait passed its limit: the silence error when a turn is open and nobody is being asked.
  void silence(std::stop_token stop);
  // The session ends: an open turn gets its `done` with what it has, usage included.
  void end(std::stop_token stop);
  // How long the next wait may last.
  std::chrono::milliseconds wait_limit() const;

  std::optional<std::uint64_t> last_seq() const { return last_seq_; }

 private:
  void send(guard::HarnessEvent event, std::stop_token stop);
  // The turn's `done`, its usage taken and priced by the provider that served it; no result.
  guard::DoneEvent turn_done();
  void step_ended(const nlohmann::json& data, std::stop_token stop);
  void step_failed(const nlohmann::json& data, std::stop_token stop);
  std::optional<std::string> memory_notice();

  OpencodeLink link_;
  OpencodePricing pricing_;
  MemoryProbe memory_;
  bool turn_open_ = false;
  bool turn_started_ = false;
  std::optional<std::uint64_t> last_seq_;
  std::uint32_t step_count_ = 0;
  store::Usage turn_usage_;
  std::string final_text_;
  std::optional<std::string> model_id_, provider_id_;
};

// A count the prompt task raises for every accepted prompt; the event task looks at it.
using PromptsSent = std::shared_ptr<std::atomic<std::uint64_t>>;

// The session stream: opened, read, resumed with ?after= when it breaks, until stop or lost for good.
void opencode_event_task(OpencodeLink link, OpencodePricing pricing, MemoryProbe memory, PromptsSent prompts_sent,
                         std::stop_token stop);

}  // namespace quarro::runners
