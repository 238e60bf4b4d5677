// SHA-1 through the system's crypto library, fed piece by piece: the checksums that close a pack
// and its index, and the check of a stored object against its id. It runs several times faster
// than a plain loop or libgit2's collision-detecting SHA-1, which matters over the hundreds of
// megabytes of a large repository. A hasher is finished once, or reset() to start again.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>

#include "util/error.hpp"

namespace trelm {

class Sha1 {
 public:
  Sha1() : context_(EVP_MD_CTX_new()) { reset(); }
  ~Sha1() { EVP_MD_CTX_free(context_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // Starts a new digest in the same context: for many small objects, setting up a context and
  // looking up the digest afresh for each costs a good part of hashing them.
  void reset() {
    const EVP_MD* const sha1 = digest();
    ok_ = context_ != nullptr && sha1 != nullptr && EVP_DigestInit_ex2(context_, sha1, nullptr) == 1;
  }

  void update(const void* data, std::size_t size) {
    if (ok_ && size > 0) ok_ = EVP_DigestUpdate(context_, data, size) == 1;
  }

  Result<std::array<unsigned char, 20>> finish() {
    std::array<unsigned char, 20> out{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_, out.data(), &length) != 1 || length != out.size())
      return fail("SHA-1 computation failed");
    ok_ = false;
    return out;
  }

 private:
  // Looked up in the library once.
  static const EVP_MD* digest() {
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return sha1;
  }

  EVP_MD_CTX* context_;
  bool ok_ = false;
};

}  // namespace trelm
