// SHA-256 digests as 64 lowercase hexadecimal characters: the names of objects, covers
// and archive entries.
#pragma once

#include <string>
#include <string_view>

namespace tarvels {

std::string sha256_hex(std::string_view bytes);

// The same digest fed piece by piece, for contents too large to hold in memory.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far, as 64 lowercase hexadecimal characters. Ends
    // the digest: call once.
    std::string hex();

  private:
    void* ctx_;  // EVP_MD_CTX
};

// True for exactly 64 characters of 0-9 a-f.
bool is_sha256_hex(std::string_view text);

}  // namespace tarvels
