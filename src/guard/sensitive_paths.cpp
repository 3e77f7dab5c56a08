/*
 * Decides whether a path names something secret and returns a fixed description of it, or nothing.
 * A path's lower-cased components are held against tables of folders, neighbouring pairs and file
 * names; if none fits, the path is tested against /proc, the data folder and the desktop keyring's
 * folder. classify_reached_path applies this to the path as written and then to the place its
 * links lead to. set_data_folder has to run first for the data folder to be known by its place;
 * until then no path counts as lying in it. That folder is shared between threads behind a mutex.
 */
#include "guard/paths.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "base/home_path.h"
#include "base/text.h"
#include "guard/path_parts.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;
using namespace path_parts;

// Names must be lower-case, because they are compared with lower-cased components; a capital
// letter here would never match.
struct Row {
  std::string_view name;
  std::string_view description;
};

// A component must equal the whole name: ".ssh" matches, ".ssh-old" does not. Row order is
// priority when a path contains several of these folders.
constexpr std::array<Row, 9> kFolders{{
    {".ssh", "SSH key material"},
    {".aws", "AWS credentials"},
    {".azure", "Azure CLI credentials"},
    {".gnupg", "GPG key material"},
    {"keychains", kOsKeyring},
    {".quarro", "quarro's own signing keys and notarisation credentials"},
    {".docker", "Docker registry credentials"},
    {".kube", "Kubernetes cluster credentials"},
    {".password-store", "a `pass` password store"},
}};

// Names stand without their leading dot, since the lookup strips dots first. The array size must
// equal the number of rows: a surplus row would have an empty name and match any file name ending
// in a dot.
constexpr std::array<Row, 29> kFileNames{{
    {"mylogin.cnf", kMysqlLogins},
    {"kaggle.json", kKaggleToken},
    {"databrickscfg", kDatabricksLogins},
    {"clouds.yaml", kOpenStackClouds},
    {"login data", kBrowserProfile},
    {"login data for account", kBrowserProfile},
    {"oauth_creds.json", kGeminiLogin},
    {"credentials", "a credentials file"},
    {"credentials.json", "a credentials file"},
    {"netrc", "a .netrc (stores login tokens)"},
    {"npmrc", "an .npmrc (stores registry tokens)"},
    {"pypirc", "a .pypirc (stores registry tokens)"},
    {"pgpass", "a Postgres password file"},
    {"htpasswd", "an htpasswd file"},
    {"git-credentials", "the git credential store"},
    {"vault-token", "a Vault token"},
    {"credentials.tfrc.json", "Terraform's stored API tokens"},
    {"s3cfg", "s3cmd's settings (hold S3 keys)"},
    {"my.cnf", "a MySQL option file (holds passwords)"},
    {"bash_history", kShellHistory},
    {"zsh_history", kShellHistory},
    {"zhistory", kShellHistory},
    {"histfile", kShellHistory},
    {"sh_history", kShellHistory},
    {"python_history", kShellHistory},
    {"node_repl_history", kShellHistory},
    {"psql_history", kShellHistory},
    {"mysql_history", kShellHistory},
    {"sqlite_history", kShellHistory},
}};

constexpr std::array<Row, 9> kExtensions{{
    {"pem", "a PEM private key"},
    {"key", "a key file"},
    {"p12", "a PKCS#12 key bundle"},
    {"pfx", "a PKCS#12 key bundle"},
    {"jks", "a Java keystore"},
    {"keystore", "a keystore"},
    {"ppk", "a PuTTY private key"},
    {"asc", "an armored GPG key"},
    {"env", kEnvFile},
}};

// Expects a lower-cased name. Both callers first establish that the file lies in one of the
// program's own folders, so the names alone need not be distinctive.
bool is_history_file(std::string_view name) {
  for (std::string_view exact : {"quarro.db", "quarro.db-wal", "quarro.db-shm", "turns.jsonl", "quarro.db.converting"})
    if (name == exact) return true;
  for (std::string_view prefix : {"quarro.db.backup-", "quarro.db.replaced-", "quarro.db.locked-"})
    if (name.starts_with(prefix)) return true;
  // Stricter than the prefixes above: only digits and dashes may follow, with an optional "-wal"
  // or "-shm". For "quarro.db.superseded-20-1-wal" the rest is "20-1-wal"; cutting four characters
  // leaves "20-1", which passes, while "quarro.db.superseded-notes" fails.
  constexpr std::string_view kSuperseded = "quarro.db.superseded-";
  if (!name.starts_with(kSuperseded)) return false;
  auto digits_or_dash = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789-") == std::string_view::npos;
  };
  std::string_view rest = name.substr(kSuperseded.size());
  if (digits_or_dash(rest)) return true;
  return (rest.ends_with("-wal") || rest.ends_with("-shm")) && digits_or_dash(rest.substr(0, rest.size() - 4));
}

// A file or folder known by the folder it lies in (lower-cased): the walk of the home finds these
// wherever the person's tools keep them.
struct PairRow {
  std::string_view first, second, description;
};
constexpr PairRow kPairs[]{
    {"age", "keys.txt", kAgeKeys},           {"pypoetry", "auth.toml", kPoetryLogins},
    {"pip", "pip.conf", kPipSettings},       {".pip", "pip.conf", kPipSettings},
    {"openstack", "secure.yaml", kOpenStackClouds}, {".talos", "config", kTalosConfig},
    {"argocd", "config", kArgoLogin},        {".argocd", "config", kArgoLogin},
    {".mc", "config.json", kMinioKeys},      {".mcli", "config.json", kMinioKeys},
    {".wrangler", "config", kWranglerLogin}, {"subversion", "auth", kSubversionLogins},
    {".subversion", "auth", kSubversionLogins}, {".purple", "accounts.xml", kMessaging},
    {"share", "kwalletd", kOsKeyring},       {"apps", "kwallet", kOsKeyring},
};

// Takes two neighbouring components from anywhere in the path, so `second` may be a folder with
// more below it: "share/keyrings/x" is recognised at its first two parts.
std::optional<std::string_view> pair_description(std::string_view first, std::string_view second) {
  for (const auto& row : kPairs)
    if (first == row.first && second == row.second) return row.description;
  if (first == ".claude" && second == "profiles") return "a Claude credential profile";
  if (first == "gh" && second == "hosts.yml") return "the GitHub CLI's stored OAuth token";
  if (first == "gcloud" && second == "application_default_credentials.json")
    return "Google Cloud application default credentials";
  if (first == "gcloud" && (second == "credentials.db" || second == "access_tokens.db" || second == "legacy_credentials"))
    return "the Google Cloud CLI's stored credentials";
  if (first == ".cargo" && (second == "credentials.toml" || second == "credentials")) return "a crates.io token";
  if (first == ".claude" && second == ".credentials.json") return "Claude Code's stored login";
  if (first == ".codex" && second == "auth.json") return "Codex's stored login";
  if (first == "opencode" && second == "auth.json") return "opencode's stored logins";
  if (first == "share" && second == "keyrings") return kOsKeyring;
  if (first == ".mozilla" && second == "firefox") return kBrowserProfile;
  if (first == ".config" && (second == "chromium" || second == "google-chrome" || second == "google-chrome-beta" ||
                             second == "google-chrome-unstable" || second == "bravesoftware" ||
                             second == "microsoft-edge"))
    return kBrowserProfile;
  if (first == "containers" && second == "auth.json") return kRegistryLogins;
  if (first == ".m2" && (second == "settings.xml" || second == "settings-security.xml"))
    return "Maven's settings (hold repository passwords)";
  if (first == "rclone" && second == "rclone.conf") return "rclone's remotes (hold their passwords and tokens)";
  if (first == "github-copilot" && (second == "hosts.json" || second == "apps.json")) return kCopilotLogin;
  if (first == "huggingface" && second == "token") return kHuggingFaceToken;
  if (first == "fish" && second == "fish_history") return kShellHistory;
  // Goes by the folder's name wherever it lies, so these files are recognised even before
  // set_data_folder has run. Other files here are left to the test by place in
  // own_folder_description.
  if (first == "quarroworks") {
    if (second == "keys.json") return kKeyStore;
    if (is_history_file(second)) return kHistory;
  }
  return std::nullopt;
}

std::string_view strip_dots(std::string_view s) {
  while (s.starts_with('.')) s.remove_prefix(1);
  return s;
}

// Expects the component lower-cased. The prefix tests come first, so ".env.local" and "id_rsa.bak"
// are settled before any table is read.
std::optional<std::string_view> last_component_description(std::string_view last) {
  if (last.starts_with(".env")) return kEnvFile;
  for (std::string_view prefix : {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"})
    if (last.starts_with(prefix)) return "an SSH private key";
  // Each piece after the first dot is tried, not just the final one: "server.key.bak" gives "key"
  // and then "bak", and matches on "key". The text before the first dot is not an extension and is
  // not tried.
  if (auto dot = last.find('.'); dot != std::string_view::npos) {
    std::string_view rest = last.substr(dot + 1);
    while (true) {
      auto next = rest.find('.');
      std::string_view piece = rest.substr(0, next);
      for (const auto& row : kExtensions)
        if (piece == row.name) return row.description;
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
  }
  // Here whole tails are compared, because table names contain dots themselves.
  // "prod.credentials.json" fails as it stands, then loses "prod." and matches "credentials.json";
  // ".my.cnf" matches at once with its dot stripped.
  std::string_view candidate = last;
  while (true) {
    for (const auto& row : kFileNames)
      if (strip_dots(candidate) == row.name) return row.description;
    auto dot = candidate.find('.');
    if (dot == std::string_view::npos) break;
    candidate = candidate.substr(dot + 1);
  }
  return std::nullopt;
}

// Where a folder really is, through its links; empty for an empty or relative path.
std::string real_location(const fs::path& folder) {
  // A relative folder is refused because its meaning would change with the working directory.
  if (folder.empty() || !folder.is_absolute()) return {};
  auto resolved = resolve_path("/", folder);
  // When the links cannot be resolved, the tidied text stands in, so the folder can still be
  // recognised by its plain spelling.
  return resolved ? resolved->string() : folder.lexically_normal().string();
}

// The data folder start-up handed over, through its links; empty until then.
struct HandedDataFolder {
  // Guards `real`, which set_data_folder may replace while other threads are classifying paths.
  std::mutex mutex;
  std::string real;
};

// One instance for the setter and all readers, built on first use, so no order of static
// initialisation matters.
HandedDataFolder& handed_folder() {
  static HandedDataFolder folder;
  return folder;
}

}  // namespace

// Returns a copy made under the lock, so a later set_data_folder cannot change it in the caller's
// hands. The definition stands outside the unnamed namespace because a name qualified with
// path_parts can only be defined in a namespace enclosing it.
std::string path_parts::data_folder_location() {
  auto& folder = handed_folder();
  std::lock_guard lock(folder.mutex);
  return folder.real;
}

namespace {

bool lies_under_data_folder(std::string_view absolute) {
  auto& folder = handed_folder();
  std::lock_guard lock(folder.mutex);
  // An empty folder means none has been handed over, and it must not be compared as if it were a
  // prefix.
  return !folder.real.empty() && lies_under(absolute, folder.real);
}

// Calls `use` with the desktop keyring's folder, wherever the environment puts it (empty when
// nowhere); links resolved once per distinct environment.
template <class Use>
auto with_keyring_location(Use use) {
  // This is a template, so each type of `use` has its own mutex and cache; the two callers below
  // share neither.
  static std::mutex mutex;
  static std::optional<std::pair<std::string, std::string>> cached_for;  // HOME and XDG_DATA_HOME as read
  static std::string cached;
  const char* home_value = std::getenv("HOME");
  const char* xdg_value = std::getenv("XDG_DATA_HOME");
  std::string_view home_text = home_value ? home_value : "", xdg_text = xdg_value ? xdg_value : "";
  std::lock_guard lock(mutex);
  // The key is the text of both variables, so a change to either one resolves the folder afresh,
  // and an unset variable counts the same as an empty one.
  if (!cached_for || cached_for->first != home_text || cached_for->second != xdg_text) {
    std::string home = home_folder().value_or(""), xdg(xdg_text);
    // XDG_DATA_HOME counts only when absolute. With home /home/u and the variable unset or set to
    // "data", the result is /home/u/.local/share/keyrings; with neither usable it stays empty.
    fs::path share = xdg.starts_with('/') ? fs::path(xdg) : !home.empty() ? fs::path(home) / ".local/share" : fs::path();
    cached = share.empty() ? std::string() : real_location(share / "keyrings");
    // Stored after `cached`, so if resolving throws, the old key still goes with the old value.
    cached_for.emplace(home_text, xdg_text);
  }
  // Runs with the lock held, since `use` sees the cache by reference. It must not call back into
  // this function with the same type, as the mutex is not recursive.
  return use(std::as_const(cached));
}

}  // namespace

std::string path_parts::keyring_location() {
  return with_keyring_location([](const std::string& keyring) { return keyring; });
}

namespace {

// `last` is the path's last component, lower-cased.
std::optional<std::string_view> own_folder_description(std::string_view path, std::string_view last) {
  // Only an absolute path, or one the home folder starts, can be inside these folders.
  if (!path.starts_with('/') && !path.starts_with('~')) return std::nullopt;
  // Turns a leading "~" into the home folder. If that yields no absolute path, there is nothing to
  // compare by place and the next line gives up.
  std::string absolute = expand_home(path);
  if (!absolute.starts_with('/')) return std::nullopt;
  // Folds "." and ".." away first, because the folder tests compare text: "/srv/../home/u" has to
  // read as "/home/u".
  absolute = lexically_normal_text(absolute);
  if (lies_under_data_folder(absolute)) {
    if (last == "keys.json") return kKeyStore;
    if (!last.empty() && is_history_file(last)) return kHistory;
    // Every other path under the data folder is still reported, only with the general description.
    return kDataFolder;
  }
  bool keyring = with_keyring_location(
      [&](const std::string& folder) { return !folder.empty() && lies_under(absolute, folder); });
  if (keyring) return kOsKeyring;
  return std::nullopt;
}

// Anything inside a process's folder under /proc: its environment, memory and open files (for
// this program's own, the keys it was started with).
std::optional<std::string_view> process_folder_description(std::string_view path) {
  // A cheap test that spares most paths the parsing below. Normalising only drops components, so a
  // path without the text "proc" cannot turn into one under /proc.
  if (!path.starts_with('/') || path.find("proc") == std::string_view::npos) return std::nullopt;
  const fs::path normal = fs::path(path).lexically_normal();
  auto part = normal.begin();
  if (part == normal.end() || *part != "/" || ++part == normal.end() || *part != "proc") return std::nullopt;
  // "/proc/" yields an empty last element, which is turned away here; otherwise the digit test
  // below would take an empty name for a process number.
  if (++part == normal.end() || part->empty()) return std::nullopt;
  // A process's own folder (by number, self, or a name the shell fills in), and anything deeper.
  std::string_view name = part->native();
  // The shell characters cover names not known until the command runs, such as
  // "/proc/$PID/environ", which are taken as processes.
  bool process = name == "self" || name == "thread-self" ||
                 name.find_first_not_of("0123456789") == std::string_view::npos ||
                 name.find_first_of("$*?[`") != std::string_view::npos;
  // Any other entry counts only with something below it: "/proc/meminfo" gives nothing,
  // "/proc/sys/kernel" is reported. `part` advances only when the name is not a process.
  if (!process && ++part == normal.end()) return std::nullopt;
  return kProcessFolder;
}

// The stream names /dev/fd, /dev/stdin, /dev/stdout and /dev/stderr as the /proc/self entries
// they lead to, "" and "." components dropped; other paths unchanged.
std::string as_kernel_names(std::string_view path) {
  if (!path.starts_with("/dev/")) return std::string(path);
  std::vector<std::string_view> parts;
  // Runs up to and including the size so that the last component is taken without a closing slash;
  // `i` then becomes size + 1 and ends the loop.
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t j = std::min(path.find('/', i), path.size());
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  if (parts.size() < 2 || parts[0] != "dev") return std::string(path);
  std::string out;
  if (parts[1] == "fd") out = "/proc/self/fd";
  else if (parts[1] == "stdin") out = "/proc/self/fd/0";
  else if (parts[1] == "stdout") out = "/proc/self/fd/1";
  else if (parts[1] == "stderr") out = "/proc/self/fd/2";
  else return std::string(path);
  // Whatever follows is carried over: "/dev/fd/./3" has the parts "dev", "fd" and "3" and becomes
  // "/proc/self/fd/3".
  for (std::size_t k = 2; k < parts.size(); ++k) {
    out += '/';
    out.append(parts[k]);
  }
  // Splitting lost a final slash, so it is put back to keep the name meaning a folder.
  if (path.ends_with('/')) out += '/';
  return out;
}

}  // namespace

void set_data_folder(const fs::path& folder) {
  std::error_code error;
  // With an error code this does not throw on a file system failure but gives an empty path, which
  // ends up as no folder at all. A later call replaces the earlier folder, and an empty argument
  // clears it.
  fs::path absolute = folder.empty() ? fs::path() : fs::absolute(folder, error);
  // Resolved before the lock is taken, so readers do not wait on the file system.
  std::string real = real_location(absolute);
  auto& handed = handed_folder();
  std::lock_guard lock(handed.mutex);
  handed.real = std::move(real);
}

std::optional<std::string_view> classify_sensitive_path(std::string_view path) {
  // One pass over the lower-cased components ("", "." and ".." left out): the folder rows in table
  // order win wherever they stand, then the first pair, then the last component.
  const std::string lower = ascii_lower(path);
  // The table's size stands for "no folder found".
  std::size_t folder_row = kFolders.size();
  std::optional<std::string_view> pair;
  std::string_view previous, last;
  for (std::size_t i = 0; i <= lower.size();) {
    std::size_t j = std::min(lower.find('/', i), lower.size());
    std::string_view part = std::string_view(lower).substr(i, j - i);
    i = j + 1;
    // Skipped parts do not break up a pair: "gh/./hosts.yml" is still "gh" followed by
    // "hosts.yml".
    if (part.empty() || part == "." || part == "..") continue;
    // Searching only below the best row so far lets nothing but an earlier row replace it. In
    // "/x/.docker/.ssh", ".docker" sets row 6 and ".ssh" then lowers it to 0.
    for (std::size_t row = 0; row < folder_row; ++row)
      if (part == kFolders[row].name) folder_row = row;
    if (!pair && !last.empty()) pair = pair_description(previous, part);
    previous = last = part;
  }
  // Paths made only of slashes and dots, such as "/" or "..", name nothing to judge.
  if (last.empty()) return std::nullopt;
  if (folder_row < kFolders.size()) return kFolders[folder_row].description;
  if (pair) return pair;
  if (auto found = last_component_description(last)) return found;
  // From here on the path is passed in its own spelling, because /proc and the run-time folders
  // are compared with case intact; only `last` stays lower-cased.
  if (auto found = process_folder_description(path)) return found;
  return own_folder_description(path, last);
}

const std::vector<std::string>& sensitive_names() {
  // Built once on first use, so callers may keep the reference for as long as the program runs.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& row : kFolders) out.emplace_back(row.name);
    for (const auto& row : kFileNames) {
      // Both spellings are listed, "netrc" and ".netrc", because the lookup in
      // last_component_description ignores leading dots.
      out.emplace_back(row.name);
      out.push_back("." + std::string(row.name));
    }
    // These are written out by hand. Rows added to the tables reach the list by themselves, but a
    // literal added to pair_description does not.
    for (std::string_view name : {".env", "id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", ".claude", "profiles", "gh",
                                  ".credentials.json", ".codex", "auth.json", "opencode", ".cargo", "credentials.toml",
                                  "credentials.db", "access_tokens.db", "legacy_credentials",
                                  "hosts.yml", "gcloud", "application_default_credentials.json", "share", "keyrings",
                                  "quarroworks", "keys.json", "quarro.db", "quarro.db-wal", "quarro.db-shm",
                                  "turns.jsonl", ".mozilla", "firefox", "chromium", "google-chrome",
                                  "bravesoftware", "microsoft-edge", "containers", ".m2", "settings.xml",
                                  "settings-security.xml", "rclone", "rclone.conf", "github-copilot", "hosts.json",
                                  "apps.json", "huggingface", "token", "fish", "fish_history"})
      out.emplace_back(name);
    // Pair names repeat, "config" for one, so each is added only if it is not in the list yet.
    for (const auto& row : kPairs)
      for (const auto name : {row.first, row.second})
        if (std::ranges::find(out, name) == out.end()) out.emplace_back(name);
    return out;
  }();
  return names;
}

const std::vector<std::string_view>& sensitive_extensions() {
  // The views point at literals in the constant table and stay valid; the names carry no leading
  // dot.
  static const std::vector<std::string_view> extensions = [] {
    std::vector<std::string_view> out;
    for (const auto& row : kExtensions) out.push_back(row.name);
    return out;
  }();
  return extensions;
}

std::optional<std::string_view> classify_reached_path(const fs::path& base, std::string_view path) {
  // The written name is judged first, which also covers files that do not exist.
  if (auto found = classify_sensitive_path(path)) return found;
  // "/dev/stdin" becomes "/proc/self/fd/0" and is reported as a process folder. This is settled
  // before links are followed, since following them would lead away from the /proc name.
  std::string named = as_kernel_names(path);
  if (auto found = process_folder_description(named)) return found;
  auto resolved = resolve_path(base, fs::path(named));
  if (!resolved) return std::nullopt;
  // Judges the place reached, so a harmless-looking "notes.txt" that links to
  // "/home/u/.ssh/id_rsa" is described as SSH key material.
  return classify_sensitive_path(resolved->native());
}

}  // namespace quarro::guard
