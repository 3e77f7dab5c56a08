/*
 * Checks a downloaded package against a minisign public key and swaps it in for the program file.
 * install_update writes the bytes to a temporary file beside the program, verifies the signature,
 * and only then makes the file executable and renames it over the old one. A failure before the
 * rename leaves the installed program as it was. Key and signature parsing share the line
 * splitter, and a numeric version comparison serves the update check.
 */
#include "desktop/update_package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/file_io.h"
#include "base/try.h"

namespace quarro::desktop {
namespace {

using Bytes = std::string;

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b": a
  // final line end adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<Bytes, std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1)
    return std::unexpected("update: could not hash the package");
  return Bytes(reinterpret_cast<char*>(digest), size);
}

// False covers a bad signature as well as a failure inside OpenSSL, so nothing passes by accident
// of an error.
bool ed25519_verifies(const UpdateKey& key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes the whole message in one call and names no separate digest, hence the null
  // digest argument.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Reads errno, so it must be called straight after the failed system call.
std::string os_error(std::string_view what) { return fmt::format("update: {}: {}", what, std::strerror(errno)); }

// Closes the descriptor and removes the temporary file unless it was renamed into place.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
  // Set once the rename has succeeded, when the temporary name no longer exists and must not be
  // unlinked.
  bool kept = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// The setting is a whole public key file in Base64: the first line is a comment and the second
// holds the key, itself in Base64.
std::expected<UpdateKey, std::string> parse_update_key(std::string_view setting) {
  if (setting.empty()) return std::unexpected("Updates are not set up in this build.");
  auto file = decode_base64(setting);
  if (!file) return std::unexpected("update: the public key setting is not Base64");
  auto lines = lines_of(*file);
  if (lines.size() < 2) return std::unexpected("update: the public key setting holds no key line");
  auto raw = decode_base64(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which gives the
  // offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::unexpected("update: the public key is not a minisign key");
  UpdateKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.bytes.data(), raw->data() + 10, 32);
  return key;
}

// Two signatures must hold: one over the package, and one over that signature together with the
// comment. Returns the comment once both verify.
std::expected<std::string, std::string> verify_update_signature(std::string_view package, std::string_view signature,
                                                                const UpdateKey& key) {
  auto lines = lines_of(signature);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The four lines are a comment, the package signature, the signed comment and the signature
  // covering it.
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return std::unexpected("update: the signature file is malformed");
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the second
  // signature is a bare 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected("update: the signature file is malformed");
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  // "Ed" signs the package itself, "ED" its BLAKE2b-512 hash; the case of the second letter
  // matters.
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected("update: unknown signature algorithm");
  // Comparing ids gives a clearer message for the wrong key; the proof is the verification below.
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0)
    return std::unexpected("update: the package was signed with another key");
  std::string_view signed_bytes = std::string_view(*sig).substr(10, 64);
  Bytes digest;
  if (algorithm == "ED") digest = QUARRO_TRY(blake2b512(package));
  if (!ed25519_verifies(key, algorithm == "ED" ? std::string_view(digest) : package, signed_bytes))
    return std::unexpected("update: the package's signature does not verify");
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The signed text is the 64 raw signature bytes followed by the comment without its prefix, so a
  // comment cannot be moved to another signature.
  std::string global_message = std::string(signed_bytes) + std::string(comment);
  if (!ed25519_verifies(key, global_message, *global))
    return std::unexpected("update: the signature's trusted comment was altered");
  return std::string(comment);
}

// Compares number by number, so 1.10.0 is newer than 1.9.3 because 10 is greater than 9. Equal
// versions are not newer.
bool is_newer_version(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    // Pre-release and build suffixes are dropped, so "1.2.0-beta" and "1.2.0" compare as equal.
    v = v.substr(0, v.find_first_of("-+"));
    std::vector<unsigned long> out;
    while (true) {
      auto dot = v.find('.');
      std::string part(v.substr(0, dot));
      // An empty part counts as 0, and parsing stops at the first character that is not a digit:
      // "3rc1" gives 3.
      out.push_back(part.empty() ? 0 : std::strtoul(part.c_str(), nullptr, 10));
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    return out;
  };
  auto x = parts(a), y = parts(b);
  // The shorter list is padded with zeros, so "1.2" equals "1.2.0" instead of being older.
  x.resize(std::max(x.size(), y.size()));
  y.resize(x.size());
  return x > y;
}

// The folder must be writable too, because the new file is created there and renamed over the old
// one.
bool can_replace(const std::filesystem::path& binary) {
  return ::access(binary.c_str(), W_OK) == 0 && ::access(binary.parent_path().c_str(), W_OK | X_OK) == 0;
}

std::expected<void, std::string> install_update(const std::filesystem::path& binary, std::string_view package,
                                                std::string_view signature, const UpdateKey& key) {
  if (!can_replace(binary)) return std::unexpected(std::string(kPackageManagerText));
  TempFile temp;
  std::random_device random;
  for (int attempt = 0; attempt < 8 && temp.fd < 0; ++attempt) {
    // The file lies in the program's own folder because rename cannot cross file systems.
    temp.path = binary.parent_path() / fmt::format(".{}.update-{:08x}", binary.filename().string(), random());
    // O_EXCL refuses a name that already exists, and mode 0600 keeps other users out while the
    // file is unfinished.
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a name already taken is worth another random try; other errors would recur.
    if (temp.fd < 0 && errno != EEXIST) {
      temp.path.clear();
      return std::unexpected(os_error("could not make a file beside the program"));
    }
  }
  if (temp.fd < 0) return std::unexpected("update: could not make a file beside the program");
  if (auto written = write_all(temp.fd, package); !written)
    return std::unexpected(fmt::format("update: could not write the new version: {}", written.error().message()));
  // Checked against what was written, so nothing but the checked bytes goes into place.
  QUARRO_TRY(verify_update_signature(package, signature, key));
  // The file becomes executable only after its signature has been verified.
  if (::fchmod(temp.fd, 0755) != 0) return std::unexpected(os_error("could not mark the new version runnable"));
  // The contents must reach the disk before the rename, or a crash could leave the program's name
  // on an incomplete file.
  if (::fsync(temp.fd) != 0) return std::unexpected(os_error("could not sync the new version"));
  // The rename replaces the name in one step, and a running copy keeps using the old file.
  if (::rename(temp.path.c_str(), binary.c_str()) != 0) return std::unexpected(os_error("could not put the new version in place"));
  temp.kept = true;
  // Syncing the folder makes the rename itself last through a power loss. The new version is
  // already in place, so a failure here is not reported.
  if (int folder = ::open(binary.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace quarro::desktop
