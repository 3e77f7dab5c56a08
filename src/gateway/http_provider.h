// One endpoint made callable: its key, the client record of its wire dialect, its memory figure and caches.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "gateway/catalog.h"
#include "gateway/cost.h"
#include "gateway/http_client.h"
#include "gateway/model_info.h"

namespace quarro::gateway {

struct AnthropicClient {
  std::string base_url;  // without trailing '/'
  HttpClient http;
  HttpClient streaming_http;
  bool first_party_host = false;
};

struct OpenAiClient {
  std::string base_url;  // as configured
  HttpClient http;
  HttpClient streaming_http;
};

enum class Tristate { Unknown, Yes, No };
enum class ToolCallStyle { Unknown, ToolInterface, Text };

struct ModelQuirks {
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_output_tokens;
  Tristate first_flag = Tristate::Unknown;
  Tristate second_flag = Tristate::Unknown;
  Tristate third_flag = Tristate::Unknown;
  ToolCallStyle tool_call_style = ToolCallStyle::Unknown;
  bool operator==(const ModelQuirks&) const = default;
};

// The two clients a provider holds; tests give scaled time limits.
struct HttpClients {
  HttpClient http = http_client();
  HttpClient streaming_http = streaming_http_client();
};

class HttpProvider {
 public:
  HttpProvider(Endpoint endpoint, std::string api_key, HttpClients clients = {});

  const Endpoint& endpoint() const { return endpoint_; }
  std::string api_key() const;
  // Start-up gave up waiting for the keyring: the provider is keyless until settle_key() finds its key.
  void mark_key_pending() { key_pending_ = true; }
  bool key_pending() const { return key_pending_; }
  // Looks a pending key up again (blocking, so never on the main thread). A lookup the keyring
  // failed leaves it pending for the next use; concurrent callers share one lookup.
  void settle_key();
  const std::variant<AnthropicClient, OpenAiClient>& client() const { return client_; }
  std::optional<std::uint64_t> total_memory() const { return total_memory_; }

  std::optional<RateEntry> configured_prices;

  std::optional<std::vector<ModelInfo>> cached_models() const;
  void set_cached_models(std::vector<ModelInfo> models);  // an empty list is not kept
  std::optional<ModelQuirks> quirks_for(const std::string& model_id) const;
  void set_quirks(const std::string& model_id, ModelQuirks quirks);
  // One step under the lock: the model's record (defaults when new) marked as writing tool calls as text.
  void mark_text_tool_calls(const std::string& model_id);
  std::optional<RateEntry> discovered_price(const std::string& model_id) const;
  void set_discovered_price(const std::string& model_id, RateEntry price);
  std::vector<std::pair<std::string, RateEntry>> discovered_prices() const;

  // Held while a listing of its models runs.
  class Listing {
   public:
    explicit Listing(HttpProvider& provider) : provider_(provider) { ++provider_.listings_; }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() { --provider_.listings_; }

   private:
    HttpProvider& provider_;
  };
  bool being_listed() const { return listings_ > 0; }

 private:
  std::atomic<int> listings_ = 0;
  std::optional<std::uint64_t> total_memory_;
  Endpoint endpoint_;
  mutable std::shared_mutex key_mutex_;
  std::string api_key_;
  std::atomic<bool> key_pending_ = false;
  std::mutex key_lookup_mutex_;
  std::variant<AnthropicClient, OpenAiClient> client_;

  mutable std::shared_mutex models_mutex_;
  std::optional<std::vector<ModelInfo>> model_cache_;
  mutable std::shared_mutex quirks_mutex_;
  std::map<std::string, ModelQuirks> quirks_;
  mutable std::shared_mutex prices_mutex_;
  std::unordered_map<std::string, RateEntry> discovered_prices_;
};

}  // namespace quarro::gateway
