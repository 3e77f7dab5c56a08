// A loopback forwarder that carries one agent program's model calls to the endpoint quarro routes it
// to: the program holds only a per-session token, quarro's key is added here, and what was served is
// counted here.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/turn_model.h"

namespace quarro::gateway {

struct ForwardTarget {
  std::string base_url;  // the endpoint's, as stored; calls go nowhere else
  // The credential headers quarro adds, the only ones the endpoint receives.
  std::vector<std::pair<std::string, std::string>> credentials;
};

struct ForwarderLimits {
  std::size_t head_bytes = 64 * 1024;             // a request's line and headers
  std::size_t body_bytes = 64 * 1024 * 1024;      // a request's body
  std::size_t connections = 32;                   // open at once; more are closed at once
  std::chrono::milliseconds client_wait{60'000};  // longest wait on the program's socket, either way
};

class ModelForwarder {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing.
  static std::expected<std::shared_ptr<ModelForwarder>, std::string> start(ForwardTarget target,
                                                                          ForwarderLimits limits = {});
  ~ModelForwarder();
  ModelForwarder(const ModelForwarder&) = delete;
  ModelForwarder& operator=(const ModelForwarder&) = delete;

  // What the program is given as its endpoint: the token is the first segment of the path, so that
  // no setting of the program's that replaces its credential can keep its calls from being taken.
  std::string base_url() const;
  const std::string& token() const;

  // The usage of the messages served since the last take, by the model each reply named.
  std::map<std::string, store::Usage> take_served();

  // Closes the listener and every connection and aborts every call under way; waits for them.
  void stop();

  struct State;

 private:
  explicit ModelForwarder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The headers of the program's request that go on to the endpoint: the protocol's own (the body's
// type, the API version, beta names of the protocol's dated form, the program's agent name) and none
// that could carry a credential.
std::vector<std::pair<std::string, std::string>> forwarded_request_headers(
    const std::vector<std::pair<std::string, std::string>>& received);

}  // namespace quarro::gateway
