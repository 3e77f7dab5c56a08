/*
 * Builds one search path by feeding several sources, in order of precedence, into a shared list
 * that keeps the first occurrence of an entry. A shell that is unset, too slow or prints something
 * unusable adds nothing, and the other sources still give a result. The process-wide path is
 * captured on first use, so later changes to the environment do not reach it.
 */
#include "platform/login_shell.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/text.h"

namespace quarro::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWellKnownFolders[] = {".local/bin", "/opt/homebrew/bin", "/opt/homebrew/sbin",
                                                  "/usr/local/bin", "/usr/local/sbin"};
constexpr std::string_view kFallback = "/usr/bin:/bin:/usr/sbin:/sbin";

// The first non-blank line the shell printed, when it looks like a search path.
std::optional<std::string> ask_shell(const LoginShellInputs& inputs) {
  if (!inputs.shell || inputs.shell->empty()) return std::nullopt;
  ProcessSpec spec;
  spec.program = *inputs.shell;
  // A login and interactive shell reads both its profile and its interactive startup files, and
  // either may extend PATH.
  spec.args = {"-l", "-i", "-c", "printf %s \"$PATH\""};
  spec.in = ProcessSpec::Stdio::Null;
  spec.err = ProcessSpec::Stdio::Null;
  auto output = run_process(spec, inputs.deadline);
  if (!output || output->timed_out || !is_valid_utf8(output->out)) return std::nullopt;
  std::string_view rest = output->out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.empty()) continue;
    // The first non-blank line decides. A greeting such as "Welcome" has no slash, so the whole
    // answer is dropped and later lines are not tried.
    if (line.find('/') == std::string_view::npos || line.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

// With "/usr/bin" already listed, "/bin::/usr/bin:x" adds only "/bin": the empty and relative
// entries fail the slash test, and the other is a duplicate.
void add_entries(std::vector<std::string>& list, std::string_view joined) {
  while (true) {
    const auto colon = joined.find(':');
    const std::string_view entry = joined.substr(0, colon);
    if (entry.starts_with('/') && std::find(list.begin(), list.end(), entry) == list.end())
      list.emplace_back(entry);
    if (colon == std::string_view::npos) return;
    joined.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string capture_login_shell_path(const LoginShellInputs& inputs) {
  std::vector<std::string> list;
  if (auto answer = ask_shell(inputs)) add_entries(list, *answer);
  add_entries(list, inputs.path.value_or(""));
  for (std::string_view folder : kWellKnownFolders) {
    // Without HOME, ".local/bin" stays relative, so add_entries drops it even if such a folder
    // exists.
    const fs::path candidate = folder.starts_with('/') ? fs::path(folder) : fs::path(inputs.home.value_or("")) / folder;
    std::error_code error;
    // The error_code overload does not throw, so a folder that cannot be examined counts as
    // absent.
    if (fs::is_directory(candidate, error)) add_entries(list, candidate.string());
  }
  add_entries(list, kFallback);
  std::string path;
  for (const auto& entry : list) {
    if (!path.empty()) path += ':';
    path += entry;
  }
  return path;
}

std::optional<std::string> utf8_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

const std::string& login_shell_path() {
  // Initialisation of a local static runs once, and threads that arrive meanwhile wait for it.
  static const std::string path = capture_login_shell_path(
      LoginShellInputs{utf8_environment("SHELL"), utf8_environment("PATH"), utf8_environment("HOME")});
  return path;
}

}  // namespace quarro::platform
