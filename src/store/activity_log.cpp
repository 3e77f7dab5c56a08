/*
 * Turns a turn's request, status and error into one JSON object and appends it as a line to the
 * log in the given folder. append_turn_record gets the object from turn_record_json, stamped with
 * the current time, and writes its text under a mutex shared by the whole process. The file is
 * opened and closed on each call, so no descriptor stays open between turns. Open and write
 * failures come back as text naming the path.
 */
#include "store/activity_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/try.h"
#include "store/transcript_caps.h"

namespace quarro::store {
namespace {

using nlohmann::ordered_json;

// An error of exactly 2000 characters is still logged whole. The two kept ends must add up to this
// limit for the stated cut to be right: 2500 characters become the first 1000, a note that 500
// were cut, and the last 1000.
constexpr std::size_t kLoggedErrorChars = 2000;
constexpr std::size_t kLoggedErrorHeadTail = 1000;

std::string cut_logged_error(std::string_view error) {
  const std::size_t chars = count_chars(error);
  if (chars <= kLoggedErrorChars) return std::string(error);
  return fmt::format("{} …[{} chars cut]… {}", cut_chars(error, kLoggedErrorHeadTail), chars - kLoggedErrorChars,
                     last_chars(error, kLoggedErrorHeadTail));
}

// Lines from concurrent turns must not interleave; one write each is not a promise the kernel makes
// for every file system, so writers also take turns.
std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

ordered_json turn_record_json(const AppendTurnRequest& r, std::string_view status,
                              const std::optional<std::string>& error, std::string_view at) {
  ordered_json out = ordered_json::object();
  auto put_count = [&](const char* name, const std::optional<std::uint64_t>& value) {
    if (value) out[name] = *value;
  };
  // JSON has no NaN or infinity, so an amount that is not finite is left out like a missing one.
  auto put_amount = [&](const char* name, const std::optional<double>& value) {
    if (value && std::isfinite(*value)) out[name] = *value;
  };
  out["at"] = std::string(at);
  out["conversation_id"] = r.conversation_id;
  out["model"] = r.model;
  if (r.runner) out["runner"] = *r.runner;
  out["status"] = std::string(status);
  out["duration_ms"] = r.duration_ms;
  out["input_tokens"] = r.usage.input_tokens;
  out["output_tokens"] = r.usage.output_tokens;
  put_count("cache_read_tokens", r.usage.cache_read_tokens);
  put_count("cache_write_tokens", r.usage.cache_write_tokens);
  put_count("cache_write_5m_tokens", r.usage.cache_write_5m_tokens);
  put_count("cache_write_1h_tokens", r.usage.cache_write_1h_tokens);
  put_count("calls", r.usage.calls);
  put_count("reasoning_tokens", r.usage.reasoning_tokens);
  put_count("generating_ms", r.generating_ms);
  put_count("generated_tokens", r.generated_tokens);
  put_amount("cost_total", r.cost.total);
  put_amount("cost_input", r.cost.input);
  put_amount("cost_output", r.cost.output);
  put_amount("cost_cache_read", r.cost.cache_read);
  put_amount("cost_cache_write", r.cost.cache_write);
  out["cost_basis"] = std::string(cost_basis_name(r.cost_basis));
  if (error) out["error"] = cut_logged_error(*error);
  return out;
}

std::expected<void, std::string> append_turn_record(const std::filesystem::path& folder,
                                                    const AppendTurnRequest& request, std::string_view status,
                                                    const std::optional<std::string>& error) {
  // The text is finished, newline included, before the lock is taken, so other turns wait only for
  // the file work.
  const std::string line = to_json_text(turn_record_json(request, status, error, now_rfc3339())) + "\n";
  const auto path = folder / kActivityLogName;
  std::lock_guard hold(log_mutex());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  // The result is kept until the descriptor is closed, so a failed write does not leak it.
  const auto written = write_all(fd, line);
  ::close(fd);
  if (!written) return std::unexpected(fmt::format("write {}: {}", path.string(), written.error().message()));
  return {};
}

}  // namespace quarro::store
