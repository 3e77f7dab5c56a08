// A rate-manifest signing key made for one test run only; its public half goes into the settings.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace quarro::test {

// Generates a fresh Ed25519 key pair on construction and frees it on destruction. The envelope
// signs the raw payload bytes, then puts payload and signature into JSON as separate URL-safe
// base64 strings, so a reader must decode the payload before verifying it.
class ManifestSigner {
 public:
  ManifestSigner() {
    // The null key_ makes the key generation allocate a new key.
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key_);
    EVP_PKEY_CTX_free(context);
  }
  ~ManifestSigner() { EVP_PKEY_free(key_); }
  // A copy would free the same key twice.
  ManifestSigner(const ManifestSigner&) = delete;
  ManifestSigner& operator=(const ManifestSigner&) = delete;
  std::string public_key() const {
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
    return url_base64(raw) + "\n";
  }
  std::string sign(const std::string& message) const {
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named and the message is signed in one call.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(context);
    return signature;
  }
  std::string envelope(const std::string& payload) const {
    return R"({"payload":")" + url_base64(payload) + R"(","signature":")" + url_base64(sign(payload)) + "\"}";
  }

 private:
  // The URL-safe alphabet without padding, as the manifest's publisher writes it.
  static std::string url_base64(std::string_view bytes) {
    std::string text = encode_base64(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    // For example, bytes FB FF encode as "+/8=", lose the padding and become "-_8".
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
  }

  EVP_PKEY* key_ = nullptr;
};

}  // namespace quarro::test
