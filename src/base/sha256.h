// SHA-256 digests through OpenSSL, of whole inputs or of inputs fed in parts.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quarro {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

// Each byte as two lower-case hexadecimal digits.
std::string lower_hex(std::string_view bytes);

// For input that arrives in parts (files, streams).
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher then starts over empty.
  Sha256Digest finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace quarro
