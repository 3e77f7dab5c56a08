/*
 * Lists where credentials are kept and tells whether a folder contains such a place. The table
 * holds paths relative to the home folder; credential_paths joins them to a given home, adds the
 * places that environment variables move elsewhere, then the data folder and keyring locations.
 * holds_credential_place takes such a list from its caller, so one list can be built once and used
 * for many folders. The list carries paths without their descriptions: classify_sensitive_path is
 * asked for one when a folder turns out to contain a place.
 */
#include "guard/paths.h"

#include <cstdlib>
#include <vector>

#include "guard/path_parts.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;
using namespace path_parts;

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

// The person's variables that move credential places out of the home folder: each names the place
// (or, `list`, places joined by ':') that stands for `stands_for`, a path from the home.
struct MovedPlace {
  // Passed to std::getenv as it stands, which needs a NUL-terminated string.
  const char* variable;
  // Written without a leading or trailing slash, in the same form as the table above, because
  // add_moved compares the two and cuts this many characters off the front of a place. A value
  // with no table place at, above or below it makes its variable add nothing.
  std::string_view stands_for;
  // Left false, a ':' in the value stays part of one path; of the rows below only KUBECONFIG sets
  // it.
  bool list = false;
};
// Each row is looked up on its own and adds to the result, so rows may overlap: HF_HOME and
// HF_TOKEN_PATH can both contribute a token path. A row for a whole folder such as .config covers
// the table places under it, so a new place there needs no new row here.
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
      // The remainder keeps its leading slash: .config/gh/hosts.yml less .config is /gh/hosts.yml.
      const std::string_view rest = place.home_relative.substr(stands_for.size());
      // relative_path drops that slash, because joining an absolute path would discard `moved`:
      // XDG_CONFIG_HOME=/x must give /x/gh/hosts.yml, not /gh/hosts.yml. An exact match, such as
      // GNUPGHOME for .gnupg, takes `moved` itself, since joining an empty path would leave a
      // trailing slash.
      paths.push_back(rest.empty() ? moved : moved / fs::path(rest).relative_path());
    } else if (lies_under(stands_for, place.home_relative)) {
      // AWS_SHARED_CREDENTIALS_FILE=/k/aws stands for .aws/credentials, which lies inside the
      // place .aws, so /k/aws is listed as a place itself.
      paths.push_back(moved);
      // With the whole of `moved` listed, further matches could only repeat it or name something
      // inside it.
      return;
    }
  }
}

}  // namespace

// The span refers to a static constant, so it stays valid for the whole run. Its paths are still
// relative: join them to a home folder before comparing them with real ones.
std::span<const CredentialPlace> credential_places() { return kCredentialPlaces; }

// The order is fixed: places under home, moved places, data folder, keyring.
// holds_credential_place reports the first match, so this order decides which description is
// given. A moved place is added beside its home counterpart, not instead of it, and duplicates
// stay: XDG_CONFIG_HOME set to the home's own .config lists those places twice.
std::vector<fs::path> credential_paths(const fs::path& home) {
  std::vector<fs::path> paths;
  // An empty home would turn the table's entries into relative paths, so they are left out; the
  // variables are still read.
  if (!home.empty())
    for (const auto& place : kCredentialPlaces) paths.push_back(home / place.home_relative);
  for (const auto& [variable, stands_for, list] : kMovedPlaces) {
    const char* value = std::getenv(variable);
    // An unset variable gives a null pointer, replaced by an empty text so that the loop does not
    // run. The views point into the environment's own storage, which must not change while they
    // are in use.
    for (std::string_view rest = value ? value : ""; !rest.empty();) {
      // KUBECONFIG=/a/one::/b/two gives the pieces /a/one, an empty one and /b/two. For a variable
      // that is not a list, npos takes the whole value as one piece.
      const auto end = list ? rest.find(':') : std::string_view::npos;
      const std::string_view one = rest.substr(0, end);
      // Only absolute pieces count; empty and relative ones are passed over, and the loop goes on
      // to the next.
      if (one.starts_with('/')) add_moved(fs::path(one), stands_for, paths);
      // The last piece must end the loop explicitly: npos + 1 wraps to 0, and substr(0) would
      // start the same value over forever.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  // An empty answer from either function means there is no location to add, and no empty path
  // enters the list.
  if (std::string data = data_folder_location(); !data.empty()) paths.emplace_back(data);
  if (std::string keyring = keyring_location(); !keyring.empty()) paths.emplace_back(keyring);
  return paths;
}

// Looks downward only, for places at or below `folder`. With home /home/u and no variables set,
// /home/u/.config is reported for .config/git/credentials, the first listed place beneath it,
// while /home/u/.ssh/old gets no match from .ssh. credential_link_below therefore asks
// classify_sensitive_path about the target itself before it calls this.
std::optional<std::string_view> holds_credential_place(const fs::path& folder, const std::vector<fs::path>& places) {
  std::string_view f = folder.native();
  while (f.size() > 1 && f.ends_with('/')) f.remove_suffix(1);
  // Decided before the list is looked at, so these two answer even when `places` is empty. The
  // loop above makes /proc/ count as /proc, and its size check keeps / from becoming empty.
  if (f == "/proc" || f == "/") return kProcessFolder;
  // A place that classify_sensitive_path has no description for is still reported, as kDataFolder,
  // so a match is not lost for want of a name.
  for (const auto& place : places)
    if (lies_under(place.native(), f)) return classify_sensitive_path(place.native()).value_or(kDataFolder);
  return std::nullopt;
}

}  // namespace quarro::guard
