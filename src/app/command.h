// One command call from the front end: its name, its argument payload and the reply handle.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/try.h"

namespace quarro::app {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// A raw byte body, which the bridge may carry instead of a JSON object.
struct BytesPayload {
  std::string bytes;
};
using Payload = std::variant<nlohmann::json, BytesPayload>;

// Answers the caller exactly once; later answers are ignored. A handle dropped without an
// answer leaves the caller's request to the bridge (an unknown command is released so).
class ReplyHandle {
 public:
  using Sink = std::function<void(CommandResult)>;
  explicit ReplyHandle(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void answer(CommandResult result) const {
    if (!state_->answered.exchange(true)) state_->sink(std::move(result));
  }
  bool answered() const { return state_->answered.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  Payload payload;
  ReplyHandle reply;
};

// Reads a command's arguments by camelCase key with the bridge's own refusal texts.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    const nlohmann::json* value = QUARRO_TRY(lookup(key));
    if (!value) return std::unexpected(fmt::format("command {} missing required key {}", command_, key));
    return convert<T>(key, *value);
  }

  // Absent and null both read as not given.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    const nlohmann::json* value = QUARRO_TRY(lookup(key));
    if (!value || value->is_null()) return std::optional<T>{};
    return std::optional<T>{QUARRO_TRY(convert<T>(key, *value))};
  }

  std::string_view command() const { return command_; }

 private:
  // The member under the key, nullptr when absent; an error for a bytes payload.
  std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const {
    if (std::holds_alternative<BytesPayload>(payload_))
      return std::unexpected(fmt::format(
          "command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
    const auto& object = std::get<nlohmann::json>(payload_);
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }

  template <class T>
  std::expected<T, std::string> convert(std::string_view key, const nlohmann::json& value) const {
    auto read = read_value<T>(value);
    if (!read) return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, read.error()));
    return read;
  }

  std::string_view command_;
  const Payload& payload_;
};

// How one named argument is read: arg<T>("key") must be present, optional_arg<T>("key") may be
// absent or null (nullopt). T is anything read_value reads.
template <class T>
struct ArgReader {
  using Value = T;
  std::string_view key;
  std::expected<T, std::string> read(const CommandArgs& args) const { return args.required<T>(key); }
};
template <class T>
struct OptionalArgReader {
  using Value = std::optional<T>;
  std::string_view key;
  std::expected<std::optional<T>, std::string> read(const CommandArgs& args) const { return args.optional<T>(key); }
};
template <class T>
ArgReader<T> arg(std::string_view key) { return {key}; }
template <class T>
OptionalArgReader<T> optional_arg(std::string_view key) { return {key}; }

// A command handler that reads its arguments in the order given, answers the first reader's error
// text, and otherwise calls f(state, values...) (or f(values...) when f takes no state), so that a
// command is one table row and one function:
//   {"rename_thing", CommandMode::Async, with_args(rename_thing, arg<std::string>("id"), arg<std::string>("title"))}
// The state is the AppState of the main table, or what another table's handlers are given.
template <class F, class... Readers>
auto with_args(F f, Readers... readers) {
  return [f = std::move(f), readers = std::tuple(readers...)](auto& state, const CommandArgs& args) -> CommandResult {
    using State = decltype(state);
    std::tuple<std::optional<typename Readers::Value>...> values;
    std::string error;
    const bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        auto value = std::get<I>(readers).read(args);
        if (!value) error = std::move(value.error());
        else std::get<I>(values).emplace(std::move(*value));
        return value.has_value();
      }() && ...);
    }(std::index_sequence_for<Readers...>{});
    if (!read) return std::unexpected(std::move(error));
    return std::apply(
        [&](auto&... value) -> CommandResult {
          if constexpr (std::is_invocable_v<const F&, State, typename Readers::Value...>)
            return f(state, std::move(*value)...);
          else
            return f(std::move(*value)...);
        },
        values);
  };
}

}  // namespace quarro::app
