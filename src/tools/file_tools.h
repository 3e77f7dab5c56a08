// The file tools Read, Write and Edit, and the file services they share with the search and shell tools.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tools/tool.h"

namespace quarro::tools {

inline constexpr std::size_t kOutputCap = 30000;
inline constexpr std::size_t kOutputKeep = 15000;
// The largest file Edit makes, and the most of a file Edit reads or Write keeps as the text before:
// as much as the largest reply the app takes from a provider, so a file that size can still be edited.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

// The path joined to the workspace when relative, then confined to the policy root with every link
// resolved; the confinement complaint otherwise.
std::expected<std::filesystem::path, std::string> resolve_tool_path(const ToolContext& context, std::string_view path);

// The refusal sentence for ELOOP (a link appeared after the check), else the error's own text.
std::string open_failure_text(std::string_view shown_path, const std::error_code& error);

// Size and modification time, following links; nullopt when they cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Lines of the text; a final "\n" starts no further line.
std::size_t count_lines(std::string_view text);

// Over 30000 bytes: the first and last 15000 (whole characters) around a note of how much was left out.
std::string cap_tool_output(std::string text);

// cap_tool_output of a text given piece by piece, holding no more than its head and tail meanwhile.
class CappedOutput {
 public:
  void append(std::string_view piece);
  std::string finish() &&;

 private:
  std::string head_;  // the first kOutputCap + 1 bytes
  std::string tail_;  // the last bytes, at least kOutputKeep of them once there are that many
  std::uint64_t size_ = 0;
};

SharedTool make_read_tool();
SharedTool make_write_tool();
SharedTool make_edit_tool();

// Runs just before a file tool opens the path it resolved, so a test can swap a folder for a link there.
void set_before_open_hook_for_testing(std::function<void(const std::filesystem::path&)> hook);

}  // namespace quarro::tools
