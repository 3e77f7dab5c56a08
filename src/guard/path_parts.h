// What the parts of the guard's path services give one another: the path logic (paths.cpp)
// gives where a path lies, credential material recognised by path (sensitive_paths.cpp) gives what
// each kind is called and where the program's own and the keyring's folders are, and the table of
// credential places (credential_places.cpp) lists them under the home folder.
#pragma once

#include <string>
#include <string_view>

namespace quarro::guard::path_parts {

// Component-wise: the root itself counts as under.
bool lies_under(std::string_view path, std::string_view root);

// `path` (absolute) as fs::path::lexically_normal gives it; most paths hold no "." or ".."
// component and no doubled "/", and are already that.
std::string lexically_normal_text(std::string_view path);

// The data folder start-up handed over, through its links; empty until then.
std::string data_folder_location();

// The desktop keyring's folder, wherever the environment puts it; empty when nowhere.
std::string keyring_location();

// What each kind of credential material is called.
inline constexpr std::string_view kEnvFile = "an environment file (holds API keys)";
inline constexpr std::string_view kKeyStore = "Quarro's own API key store — never agent-readable";
inline constexpr std::string_view kHistory = "your own quarro history";
inline constexpr std::string_view kDataFolder = "quarro's own data folder (history, keys and settings)";
inline constexpr std::string_view kOsKeyring = "the OS keyring";
inline constexpr std::string_view kBrowserProfile = "a browser profile (cookies and saved logins)";
inline constexpr std::string_view kRegistryLogins = "container registry logins";
inline constexpr std::string_view kCopilotLogin = "GitHub Copilot's stored login";
inline constexpr std::string_view kHuggingFaceToken = "a Hugging Face token";
inline constexpr std::string_view kShellHistory = "a command history (can hold secrets typed on a command line)";
inline constexpr std::string_view kMailProfile = "a mail profile (mail and saved logins)";
inline constexpr std::string_view kPasswordManager = "a password manager's store";
inline constexpr std::string_view kMessaging = "a messaging app's store (its login and messages)";
inline constexpr std::string_view kWallet = "a cryptocurrency wallet";
inline constexpr std::string_view kRemoteLogins = "a remote-access client's saved logins";
inline constexpr std::string_view kCloudLogin = "a cloud command-line tool's stored login";
inline constexpr std::string_view kAgeKeys = "age keys (decrypt sops files)";
inline constexpr std::string_view kMysqlLogins = "MySQL's login paths (hold passwords)";
inline constexpr std::string_view kPoetryLogins = "Poetry's stored repository logins";
inline constexpr std::string_view kPipSettings = "pip's settings (hold index credentials)";
inline constexpr std::string_view kKaggleToken = "a Kaggle API token";
inline constexpr std::string_view kDatabricksLogins = "Databricks CLI's stored tokens";
inline constexpr std::string_view kOpenStackClouds = "OpenStack's clouds (hold their passwords)";
inline constexpr std::string_view kTalosConfig = "Talos's cluster credentials";
inline constexpr std::string_view kArgoLogin = "Argo CD's stored login";
inline constexpr std::string_view kMinioKeys = "the MinIO client's stored keys";
inline constexpr std::string_view kWranglerLogin = "wrangler's stored login";
inline constexpr std::string_view kGeminiLogin = "Gemini CLI's stored login";
inline constexpr std::string_view kSubversionLogins = "Subversion's stored passwords";
inline constexpr std::string_view kProcessFolder = "a process's environment and memory (can hold API keys)";

}  // namespace quarro::guard::path_parts
