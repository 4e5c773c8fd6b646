// SHA-256 of what a container wrote and of what arrived, for the oracles of long
// streams: the digest in lower-case hex, whole or fed piece by piece.
//
//   test_support::Sha256 hash;
//   hash.update(piece);            // ...
//   EXPECT_EQ(hash.hex(), test_support::sha256_hex(expected));
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace test_support {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything fed so far; the hash goes on after it.
  std::string hex() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);

}  // namespace test_support
