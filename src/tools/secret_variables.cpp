#include "tools/secret_variables.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"

namespace quarro::tools {
namespace {

// The words that mark a variable as holding a secret, in any case and wherever they stand in its
// name (OPENAI_APIKEY, PGPASSWORD); those that begin or hide in common harmless words (PATH,
// MANPATH; GIT_AUTHOR_NAME; PWD_DIR's PW) count only as a whole word of it, between underscores
// (GITHUB_PAT, NPM_CONFIG__AUTH, DB_PW), and an authorization by its whole name.
struct SecretWord {
  std::string_view word;
  bool whole_word_only;
};
constexpr std::array<SecretWord, 18> kSecretWords{{
    {"key", false},         {"token", false},       {"secret", false},  {"pass", false},   {"pwd", false},
    {"auth", true},         {"session", false},     {"credential", false}, {"dsn", false}, {"cookie", false},
    {"pat", true},          {"webhook", false},     {"authorization", false}, {"pw", true}, {"jwt", false},
    {"bearer", false},      {"oauth", false},       {"kube_config", false},
}};

bool secret_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  const std::string_view text = lower;
  for (const auto& [word, whole_word_only] : kSecretWords) {
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const bool starts = at == 0 || text[at - 1] == '_';
      const bool ends = at + word.size() == text.size() || text[at + word.size()] == '_';
      if (!whole_word_only || (starts && ends)) return true;
    }
  }
  return false;
}

bool token_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// A URL's user with no password that is a token rather than a name: 20 characters or more
// (`https://ghp_…@github.com`), where a login name (git, deploy) is short.
constexpr std::size_t kMinUserToken = 20;

// A URL that carries a password or a token as its user ("scheme://user:password@host…",
// "scheme://token@host…"), anywhere in the value.
bool carries_url_secret(std::string_view value) {
  for (auto scheme = value.find("://"); scheme != std::string_view::npos; scheme = value.find("://", scheme + 3)) {
    const std::string_view rest = value.substr(scheme + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?# \t\n"));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::string_view user = authority.substr(0, at);
    if (user.find(':') != std::string_view::npos || user.size() >= kMinUserToken) return true;
  }
  return false;
}

// "user:password@host" with no scheme before it: a word holding ':' and then '@' followed by a host,
// with no '/' before the '@' (so neither "git@host:path" nor a URL's path). One pass: the word's
// start, its first ':' and whether it holds a '/' are carried along rather than looked for again
// at every '@'.
bool carries_bare_login(std::string_view value) {
  constexpr std::string_view kSeparators = " \t\n,;=\"'";
  std::size_t start = 0, colon = std::string_view::npos;
  bool slash = false;
  for (std::size_t at = 0; at < value.size(); ++at) {
    const char c = value[at];
    if (kSeparators.find(c) != std::string_view::npos) {
      start = at + 1;
      colon = std::string_view::npos;
      slash = false;
    } else if (c == '/') {
      slash = true;
    } else if (c == ':' && colon == std::string_view::npos) {
      colon = at;
    } else if (c == '@') {
      const bool host = at + 1 < value.size() && token_character(value[at + 1]);
      if (host && colon != std::string_view::npos && colon > start && colon + 1 < at && !slash) return true;
    }
  }
  return false;
}

// A setting's value that says yes or no (passwordless: true, use_token=false) holds no secret,
// whatever the setting is called.
bool switch_value(std::string_view value) {
  const std::string lower = ascii_lower(value);
  for (const std::string_view word : {"true", "false", "yes", "no", "on", "off", "null", "none", "nil"})
    if (lower == word) return true;
  return false;
}

// A setting whose name is a secret word, with a value: "Password=…" in a connection string (and
// in a libpq one, "host=db password=…", settings apart by blanks), "AccountKey=…", "?token=…" in a
// URL's query, "sig=…" of a shared access signature, a dotted or option name ("-Ddb.password=…"),
// an .npmrc line ("//registry/:_authToken=…") and a JSON or YAML key ("private_key": …,
// password: …).
bool carries_named_secret(std::string_view value) {
  constexpr std::string_view kBefore = ";&?,{:\n\t \"'";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '=' && c != ':') continue;
    // The name before it, quotes and blanks around it skipped.
    std::size_t end = i;
    while (end > 0 && (value[end - 1] == ' ' || value[end - 1] == '"' || value[end - 1] == '\'')) --end;
    std::size_t start = end;
    while (start > 0 && (token_character(value[start - 1]) || value[start - 1] == ' ')) --start;
    while (start < end && value[start] == ' ') ++start;
    // A name of several words ("User Id") stands after a separator; else its last word is the name.
    if (start > 0 && kBefore.find(value[start - 1]) == std::string_view::npos) {
      const std::size_t blank = value.substr(start, end - start).rfind(' ');
      if (blank == std::string_view::npos) continue;
      start += blank + 1;
    }
    std::string_view name = value.substr(start, end - start);
    if (name.empty() || name.size() > 64) continue;
    // The value after it, quotes and blanks skipped, must hold something.
    std::size_t from = i + 1;
    while (from < value.size() && (value[from] == ' ' || value[from] == '"' || value[from] == '\'')) ++from;
    if (from >= value.size() || std::string_view(";&,}\n").find(value[from]) != std::string_view::npos) continue;
    // A ':' in a URL ("https:", "host:8080") names no setting.
    if (c == ':' && (value.substr(i).starts_with("://") || (value[i + 1] >= '0' && value[i + 1] <= '9'))) continue;
    const std::string_view head = value.substr(from, 6);  // the longest yes or no, and what ends it
    if (switch_value(head.substr(0, head.find_first_of(";&,}\n\t \"'")))) continue;
    std::string normal;
    for (const char n : name) normal += n == ' ' || n == '-' || n == '.' ? '_' : n;
    if (secret_name(normal) || ascii_lower(normal) == "sig") return true;
  }
  return false;
}

// Tokens known by their prefix, followed by 16 characters or more of the token's own with a digit
// among them: GitHub's, GitLab's, Slack's, OpenAI's and Anthropic's, Stripe's, AWS access keys,
// Google API keys, Hugging Face's, npm's and PyPI's.
constexpr std::string_view kTokenPrefixes[]{"ghp_",  "gho_",  "ghu_",    "ghs_",     "ghr_",    "github_pat_",
                                            "glpat-", "xoxb-", "xoxp-",   "xoxa-",    "xoxr-",   "xoxs-",
                                            "xapp-", "sk-",   "sk_live_", "rk_live_", "sk_test_", "AKIA",
                                            "ASIA",  "AIza",  "hf_",     "npm_",     "pypi-"};

bool carries_known_token(std::string_view value) {
  for (const auto prefix : kTokenPrefixes)
    for (auto at = value.find(prefix); at != std::string_view::npos; at = value.find(prefix, at + 1)) {
      if (at > 0 && token_character(value[at - 1])) continue;
      std::size_t end = at + prefix.size();
      bool digit = false;
      while (end < value.size() && token_character(value[end]) && value[end] != '.') digit |= std::isdigit(static_cast<unsigned char>(value[end++])) != 0;
      if (digit && end - at - prefix.size() >= 16) return true;
    }
  return false;
}

// A JSON Web Token: two base64url parts that begin as JSON objects do ("eyJ"), joined by a dot.
bool carries_jwt(std::string_view value) {
  // Every "eyJ" in one run of token characters ends where the first does: each run is read once.
  for (auto at = value.find("eyJ"); at != std::string_view::npos; ) {
    std::size_t end = at;
    while (end < value.size() && token_character(value[end]) && value[end] != '.') ++end;
    if (end < value.size() && value.substr(end).starts_with(".eyJ")) return true;
    at = value.find("eyJ", std::max(end, at + 1));
  }
  return false;
}

// A private key in PEM ("-----BEGIN RSA PRIVATE KEY-----", "…OPENSSH PRIVATE KEY…", "…ENCRYPTED PRIVATE
// KEY…", a PGP private key block), or an authorization header's credentials.
bool carries_key_block(std::string_view value) {
  const auto begin = value.find("-----BEGIN ");
  if (begin != std::string_view::npos && value.find("PRIVATE KEY", begin) != std::string_view::npos) return true;
  for (const std::string_view scheme : {"Bearer ", "Basic ", "bearer ", "basic "})
    if (auto at = value.find(scheme); at != std::string_view::npos && (at == 0 || !token_character(value[at - 1])) &&
                                      at + scheme.size() < value.size() && token_character(value[at + scheme.size()]))
      return true;
  return false;
}

}  // namespace

bool holds_secret(std::string_view name, std::string_view value) {
  return secret_name(name) || carries_url_secret(value) || carries_bare_login(value) || carries_named_secret(value) ||
         carries_known_token(value) || carries_jwt(value) || carries_key_block(value);
}

}  // namespace quarro::tools
