// Where the core's events leave for the front end.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace quarro::engine {

// The desktop host implements it with the web view; tests with a recorder. May be called from
// any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace quarro::engine
