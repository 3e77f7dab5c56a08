#include "runners/codex_settings.h"

#include <algorithm>
#include <exception>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml.hpp>

#include "base/file_io.h"
#include "base/home_path.h"
#include "base/os_error.h"
#include "base/text.h"
#include "platform/login_shell.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;

// Settings files are small; anything larger is not read.
constexpr std::size_t kSettingsFileLimit = 1024 * 1024;
// The parser recurses once per nested array or inline table.
constexpr int kNestingLimit = 64;

// The deepest nesting of arrays and inline tables in TOML text, strings and comments skipped.
int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      const bool triple = text.substr(i, 3) == std::string(3, c);
      const std::string end = triple ? std::string(3, c) : std::string(1, c);
      for (i += end.size(); i < text.size(); ++i) {
        if (c == '"' && text[i] == '\\') {
          ++i;
        } else if (text.substr(i, end.size()) == end) {
          i += end.size() - 1;
          break;
        } else if (!triple && text[i] == '\n') {
          break;
        }
      }
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

struct Reading {
  CodexSettings& out;
  std::set<std::string> servers;

  // The parsed file; nullopt when it is not there (said nothing) or unreadable (noted).
  std::optional<toml::value> parse(const fs::path& file) {
    auto text = read_regular_file(file, Links::Follow, kSettingsFileLimit);
    if (!text) {
      if (text.error() != std::errc::no_such_file_or_directory && text.error() != std::errc::not_a_directory)
        out.unreadable.push_back(fmt::format("{}: {}", file.string(), os_error_text(text.error().value())));
      return std::nullopt;
    }
    if (nesting_depth(*text) > kNestingLimit) {
      out.unreadable.push_back(fmt::format("{}: nested more than {} deep", file.string(), kNestingLimit));
      return std::nullopt;
    }
    try {
      std::istringstream stream(std::move(*text));
      auto value = toml::parse(stream, file.string());
      if (value.is_table()) return value;
      out.unreadable.push_back(fmt::format("{}: not a table", file.string()));
    } catch (const std::exception& error) {
      // toml11 spreads its report over several lines; the first says what is wrong.
      const std::string what = error.what();
      out.unreadable.push_back(fmt::format("{}: {}", file.string(), trim_unicode(what.substr(0, what.find('\n')))));
    }
    return std::nullopt;
  }

  // The servers and the network setting of one settings table (a file, or a profile within one).
  void take(const toml::value& table) {
    if (!table.is_table()) return;
    const auto& members = table.as_table();
    if (const auto servers_at = members.find("mcp_servers"); servers_at != members.end() && servers_at->second.is_table())
      for (const auto& [name, server] : servers_at->second.as_table()) servers.insert(name);
    if (const auto sandbox = members.find("sandbox_workspace_write"); sandbox != members.end() && sandbox->second.is_table()) {
      const auto& settings = sandbox->second.as_table();
      const auto network = settings.find("network_access");
      if (network != settings.end() && network->second.is_boolean() && !network->second.as_boolean()) out.network_off = true;
    }
  }

  // The profile a file selects, when it names one.
  static std::optional<std::string> profile_of(const toml::value& file) {
    const auto& members = file.as_table();
    const auto profile = members.find("profile");
    if (profile == members.end() || !profile->second.is_string()) return std::nullopt;
    return profile->second.as_string().str;
  }
};

}  // namespace

std::optional<fs::path> codex_home_folder() {
  if (const auto set = platform::utf8_environment("CODEX_HOME"); set && !is_blank(*set))
    return fs::path(std::string(trim_unicode(*set)));
  if (const auto home = home_folder()) return fs::path(*home) / ".codex";
  return std::nullopt;
}

CodexSettings read_codex_settings(const CodexSettingsPlaces& places) {
  CodexSettings out;
  Reading reading{out, {}};
  std::vector<toml::value> files;
  for (const fs::path& file : {places.system / "config.toml", places.system / "managed_config.toml"})
    if (auto parsed = reading.parse(file)) files.push_back(std::move(*parsed));
  if (places.home)
    if (auto parsed = reading.parse(*places.home / "config.toml")) files.push_back(std::move(*parsed));
  // The last file to select a profile selects it, as a later file outranks an earlier one.
  std::optional<std::string> profile;
  for (const auto& file : files)
    if (auto named = Reading::profile_of(file)) profile = std::move(named);
  for (const auto& file : files) {
    reading.take(file);
    if (!profile) continue;
    const auto& members = file.as_table();
    if (const auto profiles = members.find("profiles"); profiles != members.end() && profiles->second.is_table()) {
      const auto& named = profiles->second.as_table();
      if (const auto selected = named.find(*profile); selected != named.end()) reading.take(selected->second);
    }
  }
  // A profile's own file beside config.toml; a name that is not a plain file name names none.
  if (profile && places.home && !profile->empty() && profile->find('/') == std::string::npos && *profile != "." &&
      *profile != "..")
    if (auto parsed = reading.parse(*places.home / (*profile + ".config.toml"))) reading.take(*parsed);
  out.mcp_servers.assign(reading.servers.begin(), reading.servers.end());
  return out;
}

std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace quarro::runners
