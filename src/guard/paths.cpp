#include "guard/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/home_path.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/try.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;

struct Step {
  // Stay: a "." or a trailing "/", which moves nowhere but, like the system, needs a folder before it.
  enum Kind { Reset, Pop, Name, Stay } kind;
  std::string name;
};

// Appends the steps of `path` in order; empty components vanish.
void push_steps(std::string_view path, std::vector<Step>& out) {
  if (path.starts_with('/')) out.push_back({Step::Reset, {}});
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..")
      out.push_back({Step::Pop, {}});
    else if (part == ".")
      out.push_back({Step::Stay, {}});
    else if (!part.empty())
      out.push_back({Step::Name, std::string(part)});
    i = j + 1;
  }
  if (path.size() > 1 && path.ends_with('/') && !out.empty() && out.back().kind == Step::Name)
    out.push_back({Step::Stay, {}});
}

// What one entry is, as lstat and readlink saw it: `error` is lstat's errno (0 when it exists);
// `target` is set for a link whose target fits the buffer.
struct Entry {
  int error = 0;
  mode_t type = 0;
  std::optional<std::string> target;
};

struct Readings {
  int depth = 0;
  std::uint64_t current = 0, last = 0;
  std::unordered_map<std::string, Entry> entries;
};

thread_local Readings readings;

Entry read_entry(const std::string& path) {
  Entry entry;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    entry.error = errno;
    return entry;
  }
  entry.type = info.st_mode & S_IFMT;
  if (entry.type != S_IFLNK) return entry;
  std::array<char, 4096> buffer;
  ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // A target too long for the buffer, or a link gone since, is followed no further.
  if (length >= 0 && static_cast<std::size_t>(length) < buffer.size())
    entry.target.emplace(buffer.data(), static_cast<std::size_t>(length));
  return entry;
}

// The entry at `path`, read once per lookup scope.
const Entry& entry_at(const std::string& path) {
  thread_local Entry fresh;
  if (readings.depth == 0) return fresh = read_entry(path);
  auto [at, added] = readings.entries.try_emplace(path);
  if (added) at->second = read_entry(path);
  return at->second;
}

void pop_component(std::string& current) {
  auto slash = current.rfind('/');
  if (slash == std::string::npos) return;
  current.erase(slash == 0 ? 1 : slash);
}

// Component-wise: the root itself counts as under.
bool lies_under(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  if (root == "/") return path.starts_with('/');
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

// `path` (absolute) as fs::path::lexically_normal gives it; most paths hold no "." or ".."
// component and no doubled "/", and are already that.
std::string lexically_normal_text(std::string_view path) {
  bool plain = path.find("//") == std::string_view::npos && path.find("/./") == std::string_view::npos &&
               path.find("/../") == std::string_view::npos && !path.ends_with("/.") && !path.ends_with("/..");
  if (plain) return std::string(path);
  return fs::path(path).lexically_normal().string();
}

struct Row {
  std::string_view name;
  std::string_view description;
};

constexpr std::string_view kEnvFile = "an environment file (holds API keys)";
constexpr std::string_view kKeyStore = "Quarro's own API key store — never agent-readable";
constexpr std::string_view kHistory = "your own quarro history";
constexpr std::string_view kDataFolder = "quarro's own data folder (history, keys and settings)";
constexpr std::string_view kOsKeyring = "the OS keyring";
constexpr std::string_view kBrowserProfile = "a browser profile (cookies and saved logins)";
constexpr std::string_view kRegistryLogins = "container registry logins";
constexpr std::string_view kCopilotLogin = "GitHub Copilot's stored login";
constexpr std::string_view kHuggingFaceToken = "a Hugging Face token";
constexpr std::string_view kShellHistory = "a command history (can hold secrets typed on a command line)";
constexpr std::string_view kMailProfile = "a mail profile (mail and saved logins)";
constexpr std::string_view kPasswordManager = "a password manager's store";
constexpr std::string_view kMessaging = "a messaging app's store (its login and messages)";
constexpr std::string_view kWallet = "a cryptocurrency wallet";
constexpr std::string_view kRemoteLogins = "a remote-access client's saved logins";
constexpr std::string_view kCloudLogin = "a cloud command-line tool's stored login";
constexpr std::string_view kAgeKeys = "age keys (decrypt sops files)";
constexpr std::string_view kMysqlLogins = "MySQL's login paths (hold passwords)";
constexpr std::string_view kPoetryLogins = "Poetry's stored repository logins";
constexpr std::string_view kPipSettings = "pip's settings (hold index credentials)";
constexpr std::string_view kKaggleToken = "a Kaggle API token";
constexpr std::string_view kDatabricksLogins = "Databricks CLI's stored tokens";
constexpr std::string_view kOpenStackClouds = "OpenStack's clouds (hold their passwords)";
constexpr std::string_view kTalosConfig = "Talos's cluster credentials";
constexpr std::string_view kArgoLogin = "Argo CD's stored login";
constexpr std::string_view kMinioKeys = "the MinIO client's stored keys";
constexpr std::string_view kWranglerLogin = "wrangler's stored login";
constexpr std::string_view kGeminiLogin = "Gemini CLI's stored login";
constexpr std::string_view kSubversionLogins = "Subversion's stored passwords";
constexpr std::string_view kProcessFolder = "a process's environment and memory (can hold API keys)";

// The credential places under the home folder, by their path from it: one table for the guard's
// judgements and for hiding them from what runs.
constexpr CredentialPlace kCredentialPlaces[]{
    {".ssh", "SSH key material"},
    {".aws", "AWS credentials"},
    {".azure", "Azure CLI credentials"},
    {".gnupg", "GPG key material"},
    {".docker", "Docker registry credentials"},
    {".kube", "Kubernetes cluster credentials"},
    {".password-store", "a `pass` password store"},
    {".quarro", "quarro's own signing keys and notarisation credentials"},
    {".local/share/keyrings", kOsKeyring},
    {"Library/Keychains", kOsKeyring},
    {".netrc", "a .netrc (stores login tokens)"},
    {".npmrc", "an .npmrc (stores registry tokens)"},
    {".pypirc", "a .pypirc (stores registry tokens)"},
    {".pgpass", "a Postgres password file"},
    {".git-credentials", "the git credential store"},
    {".config/git/credentials", "the git credential store"},
    {".cache/git/credential", "the git credential cache"},
    {".config/gh/hosts.yml", "the GitHub CLI's stored OAuth token"},
    {".config/gcloud/application_default_credentials.json", "Google Cloud application default credentials"},
    {".config/gcloud/credentials.db", "the Google Cloud CLI's stored credentials"},
    {".config/gcloud/access_tokens.db", "the Google Cloud CLI's stored credentials"},
    {".config/gcloud/legacy_credentials", "the Google Cloud CLI's stored credentials"},
    {".cargo/credentials.toml", "a crates.io token"},
    {".cargo/credentials", "a crates.io token"},
    {".claude/.credentials.json", "Claude Code's stored login"},
    {".claude/profiles", "a Claude credential profile"},
    {".codex/auth.json", "Codex's stored login"},
    {".local/share/opencode/auth.json", "opencode's stored logins"},
    {".mozilla/firefox", kBrowserProfile},
    {"snap/firefox/common/.mozilla/firefox", kBrowserProfile},
    {".config/chromium", kBrowserProfile},
    {".config/google-chrome", kBrowserProfile},
    {".config/google-chrome-beta", kBrowserProfile},
    {".config/google-chrome-unstable", kBrowserProfile},
    {".config/BraveSoftware", kBrowserProfile},
    {".config/microsoft-edge", kBrowserProfile},
    {".config/containers/auth.json", kRegistryLogins},
    {".vault-token", "a Vault token"},
    {".m2/settings.xml", "Maven's settings (hold repository passwords)"},
    {".m2/settings-security.xml", "Maven's settings (hold repository passwords)"},
    {".config/rclone/rclone.conf", "rclone's remotes (hold their passwords and tokens)"},
    {".config/github-copilot/hosts.json", kCopilotLogin},
    {".config/github-copilot/apps.json", kCopilotLogin},
    {".cache/huggingface/token", kHuggingFaceToken},
    {".huggingface/token", kHuggingFaceToken},
    {".terraform.d/credentials.tfrc.json", "Terraform's stored API tokens"},
    {".s3cfg", "s3cmd's settings (hold S3 keys)"},
    {".my.cnf", "a MySQL option file (holds passwords)"},
    {".var/app/org.mozilla.firefox", kBrowserProfile},
    {".var/app/org.chromium.Chromium", kBrowserProfile},
    {".var/app/com.google.Chrome", kBrowserProfile},
    {".var/app/com.brave.Browser", kBrowserProfile},
    {".var/app/com.microsoft.Edge", kBrowserProfile},
    {".var/app/org.mozilla.Thunderbird", kMailProfile},
    {"snap/chromium", kBrowserProfile},
    {"snap/brave", kBrowserProfile},
    {"snap/thunderbird", kMailProfile},
    {".thunderbird", kMailProfile},
    {".Xauthority", "the display's access key"},
    {".ICEauthority", "the desktop session's access key"},
    {".config/Bitwarden CLI", kPasswordManager},
    {".config/op", kPasswordManager},
    {".op", kPasswordManager},
    {".config/Signal", kMessaging},
    {".config/Slack", kMessaging},
    {".config/discord", kMessaging},
    {".config/Element", kMessaging},
    {".local/share/TelegramDesktop", kMessaging},
    {".var/app/org.signal.Signal", kMessaging},
    {".var/app/com.slack.Slack", kMessaging},
    {".var/app/com.discordapp.Discord", kMessaging},
    {".var/app/org.telegram.desktop", kMessaging},
    {"snap/slack", kMessaging},
    {"snap/discord", kMessaging},
    {"snap/telegram-desktop", kMessaging},
    {".bitcoin", kWallet},
    {".electrum", kWallet},
    {".ethereum", kWallet},
    {".monero", kWallet},
    {".config/Exodus", kWallet},
    {".config/remmina", kRemoteLogins},
    {".local/share/remmina", kRemoteLogins},
    {".config/filezilla", kRemoteLogins},
    {".filezilla", kRemoteLogins},
    {".boto", "boto's settings (hold cloud keys)"},
    {".passwd-s3fs", "s3fs's password file"},
    {".davfs2/secrets", "davfs2's passwords"},
    {".smbcredentials", "SMB credentials"},
    {".config/glab-cli", kCloudLogin},
    {".config/hub", kCloudLogin},
    {".config/doctl", kCloudLogin},
    {".config/hcloud", kCloudLogin},
    {".fly", kCloudLogin},
    {".config/configstore/firebase-tools.json", kCloudLogin},
    {".config/stripe", kCloudLogin},
    {".oci", kCloudLogin},
    {".tsh", kCloudLogin},
    {".vercel", kCloudLogin},
    {".local/share/com.vercel.cli", kCloudLogin},
    {".terraformrc", "Terraform's settings (hold API tokens)"},
    {".config/helm/repositories.yaml", "helm's repositories (hold their passwords)"},
    {".vault_pass", "an Ansible vault password"},
    {".vault_pass.txt", "an Ansible vault password"},
    {".ansible/vault_password", "an Ansible vault password"},
    {".nuget/NuGet/NuGet.Config", "NuGet's settings (hold feed passwords)"},
    {".config/NuGet/NuGet.Config", "NuGet's settings (hold feed passwords)"},
    {".gradle/gradle.properties", "Gradle's properties (hold repository passwords)"},
    {".config/composer/auth.json", "Composer's stored logins"},
    {".composer/auth.json", "Composer's stored logins"},
    {".config/borg/keys", "borg's repository keys"},
    {".local/share/jupyter/runtime", "Jupyter's running servers (their access tokens)"},
    {".config/sops/age/keys.txt", kAgeKeys},
    {".mylogin.cnf", kMysqlLogins},
    {".config/pypoetry/auth.toml", kPoetryLogins},
    {".config/pip/pip.conf", kPipSettings},
    {".pip/pip.conf", kPipSettings},
    {".yarnrc.yml", "Yarn's settings (hold registry tokens)"},
    {".kaggle", kKaggleToken},
    {".config/kaggle", kKaggleToken},
    {".databrickscfg", kDatabricksLogins},
    {".config/openstack", kOpenStackClouds},
    {".talos", kTalosConfig},
    {".config/argocd", kArgoLogin},
    {".argocd", kArgoLogin},
    {".mc", kMinioKeys},
    {".mcli", kMinioKeys},
    {".wrangler", kWranglerLogin},
    {".config/.wrangler", kWranglerLogin},
    {".gemini/oauth_creds.json", kGeminiLogin},
    {".config/vivaldi", kBrowserProfile},
    {".config/opera", kBrowserProfile},
    {".config/yandex-browser", kBrowserProfile},
    {".config/microsoft-edge-beta", kBrowserProfile},
    {".config/microsoft-edge-dev", kBrowserProfile},
    {".local/share/kwalletd", kOsKeyring},
    {".kde/share/apps/kwallet", kOsKeyring},
    {".kde4/share/apps/kwallet", kOsKeyring},
    {".subversion/auth", kSubversionLogins},
    {".purple", kMessaging},
    {".bash_history", kShellHistory},
    {".zsh_history", kShellHistory},
    {".zhistory", kShellHistory},
    {".histfile", kShellHistory},
    {".sh_history", kShellHistory},
    {".local/share/fish/fish_history", kShellHistory},
    {".python_history", kShellHistory},
    {".node_repl_history", kShellHistory},
    {".psql_history", kShellHistory},
    {".mysql_history", kShellHistory},
    {".sqlite_history", kShellHistory},
};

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

bool is_history_file(std::string_view name) {
  for (std::string_view exact : {"quarro.db", "quarro.db-wal", "quarro.db-shm", "turns.jsonl", "quarro.db.converting"})
    if (name == exact) return true;
  for (std::string_view prefix : {"quarro.db.backup-", "quarro.db.replaced-", "quarro.db.locked-"})
    if (name.starts_with(prefix)) return true;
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

std::optional<std::string_view> last_component_description(std::string_view last) {
  if (last.starts_with(".env")) return kEnvFile;
  for (std::string_view prefix : {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"})
    if (last.starts_with(prefix)) return "an SSH private key";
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
  if (folder.empty() || !folder.is_absolute()) return {};
  auto resolved = resolve_path("/", folder);
  return resolved ? resolved->string() : folder.lexically_normal().string();
}

// The data folder start-up handed over, through its links; empty until then.
struct HandedDataFolder {
  std::mutex mutex;
  std::string real;
};

HandedDataFolder& handed_folder() {
  static HandedDataFolder folder;
  return folder;
}

std::string data_folder_location() {
  auto& folder = handed_folder();
  std::lock_guard lock(folder.mutex);
  return folder.real;
}

bool lies_under_data_folder(std::string_view absolute) {
  auto& folder = handed_folder();
  std::lock_guard lock(folder.mutex);
  return !folder.real.empty() && lies_under(absolute, folder.real);
}

// Calls `use` with the desktop keyring's folder, wherever the environment puts it (empty when
// nowhere); links resolved once per distinct environment.
template <class Use>
auto with_keyring_location(Use use) {
  static std::mutex mutex;
  static std::optional<std::pair<std::string, std::string>> cached_for;  // HOME and XDG_DATA_HOME as read
  static std::string cached;
  const char* home_value = std::getenv("HOME");
  const char* xdg_value = std::getenv("XDG_DATA_HOME");
  std::string_view home_text = home_value ? home_value : "", xdg_text = xdg_value ? xdg_value : "";
  std::lock_guard lock(mutex);
  if (!cached_for || cached_for->first != home_text || cached_for->second != xdg_text) {
    std::string home = home_folder().value_or(""), xdg(xdg_text);
    fs::path share = xdg.starts_with('/') ? fs::path(xdg) : !home.empty() ? fs::path(home) / ".local/share" : fs::path();
    cached = share.empty() ? std::string() : real_location(share / "keyrings");
    cached_for.emplace(home_text, xdg_text);
  }
  return use(std::as_const(cached));
}

std::string keyring_location() {
  return with_keyring_location([](const std::string& keyring) { return keyring; });
}

// `last` is the path's last component, lower-cased.
std::optional<std::string_view> own_folder_description(std::string_view path, std::string_view last) {
  // Only an absolute path, or one the home folder starts, can be inside these folders.
  if (!path.starts_with('/') && !path.starts_with('~')) return std::nullopt;
  std::string absolute = expand_home(path);
  if (!absolute.starts_with('/')) return std::nullopt;
  absolute = lexically_normal_text(absolute);
  if (lies_under_data_folder(absolute)) {
    if (last == "keys.json") return kKeyStore;
    if (!last.empty() && is_history_file(last)) return kHistory;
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
  if (!path.starts_with('/') || path.find("proc") == std::string_view::npos) return std::nullopt;
  const fs::path normal = fs::path(path).lexically_normal();
  auto part = normal.begin();
  if (part == normal.end() || *part != "/" || ++part == normal.end() || *part != "proc") return std::nullopt;
  if (++part == normal.end() || part->empty()) return std::nullopt;
  // A process's own folder (by number, self, or a name the shell fills in), and anything deeper.
  std::string_view name = part->native();
  bool process = name == "self" || name == "thread-self" ||
                 name.find_first_not_of("0123456789") == std::string_view::npos ||
                 name.find_first_of("$*?[`") != std::string_view::npos;
  if (!process && ++part == normal.end()) return std::nullopt;
  return kProcessFolder;
}

// The stream names /dev/fd, /dev/stdin, /dev/stdout and /dev/stderr as the /proc/self entries
// they lead to, "" and "." components dropped; other paths unchanged.
std::string as_kernel_names(std::string_view path) {
  if (!path.starts_with("/dev/")) return std::string(path);
  std::vector<std::string_view> parts;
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
  for (std::size_t k = 2; k < parts.size(); ++k) {
    out += '/';
    out.append(parts[k]);
  }
  if (path.ends_with('/')) out += '/';
  return out;
}

}  // namespace

LookupScope::LookupScope() {
  if (readings.depth++ == 0) readings.current = ++readings.last;
}

LookupScope::~LookupScope() {
  if (--readings.depth != 0) return;
  readings.entries.clear();
  readings.current = 0;
}

std::uint64_t LookupScope::current() { return readings.current; }

std::expected<fs::path, std::string> resolve_path(const fs::path& base, const fs::path& path) {
  std::vector<Step> pending;  // in reverse: the next step is at the back
  {
    std::vector<Step> steps;
    push_steps(path.native(), steps);
    pending.assign(std::make_move_iterator(steps.rbegin()), std::make_move_iterator(steps.rend()));
  }
  std::string current = base.native();
  int hops = 0;
  bool missing = false;  // once a component does not exist, nothing after it can be a link
  while (!pending.empty()) {
    Step step = std::move(pending.back());
    pending.pop_back();
    if (step.kind == Step::Reset) {
      current = "/";
      continue;
    }
    if (step.kind == Step::Pop) {
      pop_component(current);
      continue;
    }
    if (step.kind == Step::Stay) continue;
    std::string candidate = current;
    if (candidate.empty() || candidate.back() != '/') candidate += '/';
    candidate += step.name;
    if (missing) {
      current = std::move(candidate);
      continue;
    }
    const Entry& entry = entry_at(candidate);
    if (entry.error == ENOENT) missing = true;
    if (!entry.target) {
      // The system refuses a path that goes on past a file; so does the resolution, rather than
      // letting a ".." after a file's name land somewhere the path does not show.
      if (!pending.empty() && entry.error == 0 && entry.type != S_IFDIR && entry.type != S_IFLNK)
        return std::unexpected(fmt::format("`{}` goes on past the file `{}`: {}", path.string(), candidate,
                                           os_error_text(ENOTDIR)));
      current = std::move(candidate);
      continue;
    }
    if (++hops > kMaxSymlinkHops)
      return std::unexpected(fmt::format(
          "`{}` exceeds {} symlink hops — treating it as a loop rather than guessing where it points",
          path.string(), kMaxSymlinkHops));
    std::vector<Step> target;
    push_steps(*entry.target, target);
    for (auto it = target.rbegin(); it != target.rend(); ++it) pending.push_back(std::move(*it));
  }
  return fs::path(current);
}

std::expected<fs::path, std::string> confine_to_workspace(const fs::path& root, const fs::path& path) {
  auto resolved = QUARRO_TRY(resolve_path(root, path));
  if (lies_under(resolved.native(), root.native())) return resolved;
  // A root handed over unresolved still confines to its real location.
  if (auto real_root = resolve_path("/", root); real_root && lies_under(resolved.native(), real_root->native()))
    return resolved;
  return std::unexpected(fmt::format("`{}` resolves to `{}`, which is outside the workspace `{}`", path.string(),
                                     resolved.string(), root.string()));
}

std::optional<std::string> invisible_characters_complaint(std::string_view path) {
  std::vector<char32_t> found;
  bool more = false;
  for (std::string_view rest = path; !rest.empty();) {
    const auto next = decode_utf8_char(rest);
    rest.remove_prefix(next.size);
    if (!next.c || !is_invisible_character(*next.c) || std::ranges::find(found, *next.c) != found.end()) continue;
    if (found.size() == kMaxInvisibleListed) {
      more = true;
      break;
    }
    found.push_back(*next.c);
  }
  if (found.empty()) return std::nullopt;
  std::string listed;
  for (char32_t c : found) listed += fmt::format("{}U+{:04X}", listed.empty() ? "" : ", ", static_cast<std::uint32_t>(c));
  return fmt::format("The path holds invisible characters ({}{}), so quarro will not use it.", listed,
                     more ? " …" : "");
}

std::expected<fs::path, std::string> confine_tool_path(const fs::path& root, const fs::path& path) {
  if (auto complaint = invisible_characters_complaint(path.native())) return std::unexpected(std::move(*complaint));
  return confine_to_workspace(root, path);
}

std::string shown_tool_path(const fs::path& root, std::string_view path) {
  // A path that hides characters is refused; it is shown as written, so the escapes show why.
  if (invisible_characters_complaint(path)) return lossy_utf8(path);
  auto resolved = resolve_path(root, fs::path(path));
  if (!resolved) return lossy_utf8(path);
  std::string shown = resolved->string();
  for (const auto& base : {root, resolve_path("/", root).value_or(root)}) {
    std::string_view under = base.native();
    while (under.size() > 1 && under.ends_with('/')) under.remove_suffix(1);
    if (under.empty() || !lies_under(shown, under)) continue;
    shown = shown.size() == under.size() ? "." : shown.substr(under == "/" ? 1 : under.size() + 1);
    break;
  }
  return lossy_utf8(shown);
}

void set_data_folder(const fs::path& folder) {
  std::error_code error;
  fs::path absolute = folder.empty() ? fs::path() : fs::absolute(folder, error);
  std::string real = real_location(absolute);
  auto& handed = handed_folder();
  std::lock_guard lock(handed.mutex);
  handed.real = std::move(real);
}

std::optional<std::string_view> classify_sensitive_path(std::string_view path) {
  // One pass over the lower-cased components ("", "." and ".." left out): the folder rows in table
  // order win wherever they stand, then the first pair, then the last component.
  const std::string lower = ascii_lower(path);
  std::size_t folder_row = kFolders.size();
  std::optional<std::string_view> pair;
  std::string_view previous, last;
  for (std::size_t i = 0; i <= lower.size();) {
    std::size_t j = std::min(lower.find('/', i), lower.size());
    std::string_view part = std::string_view(lower).substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == "." || part == "..") continue;
    for (std::size_t row = 0; row < folder_row; ++row)
      if (part == kFolders[row].name) folder_row = row;
    if (!pair && !last.empty()) pair = pair_description(previous, part);
    previous = last = part;
  }
  if (last.empty()) return std::nullopt;
  if (folder_row < kFolders.size()) return kFolders[folder_row].description;
  if (pair) return pair;
  if (auto found = last_component_description(last)) return found;
  if (auto found = process_folder_description(path)) return found;
  return own_folder_description(path, last);
}

std::optional<std::string> tool_target_path(std::string_view tool, const nlohmann::json& input) {
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!input.is_object()) return std::nullopt;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  };
  if (tool == "LS" || tool == "Grep" || tool == "Glob") return member("path");
  if (tool == "Read" || tool == "Edit" || tool == "Write" || tool == "MultiEdit") return member("file_path");
  if (tool == "NotebookEdit" || tool == "NotebookRead") {
    if (auto notebook = member("notebook_path")) return notebook;
    return member("file_path");
  }
  return std::nullopt;
}

std::string workspace_key(std::string_view folder) {
  if (folder.find('\0') != std::string_view::npos) return std::string(folder);
  std::error_code error;
  fs::path canonical = fs::canonical(fs::path(folder), error);
  if (error) return std::string(folder);
  return lossy_utf8(canonical.native());
}

const std::vector<std::string>& sensitive_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& row : kFolders) out.emplace_back(row.name);
    for (const auto& row : kFileNames) {
      out.emplace_back(row.name);
      out.push_back("." + std::string(row.name));
    }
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
    for (const auto& row : kPairs)
      for (const auto name : {row.first, row.second})
        if (std::ranges::find(out, name) == out.end()) out.emplace_back(name);
    return out;
  }();
  return names;
}

const std::vector<std::string_view>& sensitive_extensions() {
  static const std::vector<std::string_view> extensions = [] {
    std::vector<std::string_view> out;
    for (const auto& row : kExtensions) out.push_back(row.name);
    return out;
  }();
  return extensions;
}

}  // namespace quarro::guard

namespace quarro::guard {

std::span<const CredentialPlace> credential_places() { return kCredentialPlaces; }

// The person's variables that move credential places out of the home folder: each names the place
// (or, `list`, places joined by ':') that stands for `stands_for`, a path from the home.
struct MovedPlace {
  const char* variable;
  std::string_view stands_for;
  bool list = false;
};
constexpr MovedPlace kMovedPlaces[]{
    {"XDG_CONFIG_HOME", ".config"},
    {"XDG_DATA_HOME", ".local/share"},
    {"XDG_CACHE_HOME", ".cache"},
    {"GNUPGHOME", ".gnupg"},
    {"PASSWORD_STORE_DIR", ".password-store"},
    {"AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials"},
    {"AWS_CONFIG_FILE", ".aws/config"},
    {"AZURE_CONFIG_DIR", ".azure"},
    {"CLOUDSDK_CONFIG", ".config/gcloud"},
    {"GOOGLE_APPLICATION_CREDENTIALS", ".config/gcloud/application_default_credentials.json"},
    {"KUBECONFIG", ".kube/config", true},
    {"DOCKER_CONFIG", ".docker"},
    {"REGISTRY_AUTH_FILE", ".config/containers/auth.json"},
    {"CARGO_HOME", ".cargo"},
    {"GH_CONFIG_DIR", ".config/gh"},
    {"NPM_CONFIG_USERCONFIG", ".npmrc"},
    {"PGPASSFILE", ".pgpass"},
    {"NETRC", ".netrc"},
    {"TF_CLI_CONFIG_FILE", ".terraformrc"},
    {"RCLONE_CONFIG", ".config/rclone/rclone.conf"},
    {"HF_HOME", ".cache/huggingface"},
    {"HF_TOKEN_PATH", ".cache/huggingface/token"},
    {"CLAUDE_CONFIG_DIR", ".claude"},
    {"CODEX_HOME", ".codex"},
    {"GRADLE_USER_HOME", ".gradle"},
    {"COMPOSER_HOME", ".config/composer"},
    {"BORG_KEYS_DIR", ".config/borg/keys"},
    {"ANSIBLE_VAULT_PASSWORD_FILE", ".vault_pass"},
    {"JUPYTER_RUNTIME_DIR", ".local/share/jupyter/runtime"},
    {"HISTFILE", ".bash_history"},
    {"SOPS_AGE_KEY_FILE", ".config/sops/age/keys.txt"},
    {"MYSQL_TEST_LOGIN_FILE", ".mylogin.cnf"},
    {"POETRY_CONFIG_DIR", ".config/pypoetry"},
    {"PIP_CONFIG_FILE", ".config/pip/pip.conf"},
    {"KAGGLE_CONFIG_DIR", ".kaggle"},
    {"DATABRICKS_CONFIG_FILE", ".databrickscfg"},
    {"OS_CLIENT_CONFIG_FILE", ".config/openstack/clouds.yaml"},
    {"TALOSCONFIG", ".talos/config"},
};

// The places a moved place holds: each table place at or below what it stands for, moved with it;
// the whole of it where it stands for something inside a place (a credentials file of ~/.aws's).
void add_moved(const fs::path& moved, std::string_view stands_for, std::vector<fs::path>& paths) {
  for (const auto& place : kCredentialPlaces) {
    if (lies_under(place.home_relative, stands_for)) {
      const std::string_view rest = place.home_relative.substr(stands_for.size());
      paths.push_back(rest.empty() ? moved : moved / fs::path(rest).relative_path());
    } else if (lies_under(stands_for, place.home_relative)) {
      paths.push_back(moved);
      return;
    }
  }
}

std::vector<fs::path> credential_paths(const fs::path& home) {
  std::vector<fs::path> paths;
  if (!home.empty())
    for (const auto& place : kCredentialPlaces) paths.push_back(home / place.home_relative);
  for (const auto& [variable, stands_for, list] : kMovedPlaces) {
    const char* value = std::getenv(variable);
    for (std::string_view rest = value ? value : ""; !rest.empty();) {
      const auto end = list ? rest.find(':') : std::string_view::npos;
      const std::string_view one = rest.substr(0, end);
      if (one.starts_with('/')) add_moved(fs::path(one), stands_for, paths);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  if (std::string data = data_folder_location(); !data.empty()) paths.emplace_back(data);
  if (std::string keyring = keyring_location(); !keyring.empty()) paths.emplace_back(keyring);
  return paths;
}

std::optional<std::string_view> classify_reached_path(const fs::path& base, std::string_view path) {
  if (auto found = classify_sensitive_path(path)) return found;
  std::string named = as_kernel_names(path);
  if (auto found = process_folder_description(named)) return found;
  auto resolved = resolve_path(base, fs::path(named));
  if (!resolved) return std::nullopt;
  return classify_sensitive_path(resolved->native());
}

std::optional<std::string_view> holds_credential_place(const fs::path& folder, const std::vector<fs::path>& places) {
  std::string_view f = folder.native();
  while (f.size() > 1 && f.ends_with('/')) f.remove_suffix(1);
  if (f == "/proc" || f == "/") return kProcessFolder;
  for (const auto& place : places)
    if (lies_under(place.native(), f)) return classify_sensitive_path(place.native()).value_or(kDataFolder);
  return std::nullopt;
}

}  // namespace quarro::guard
