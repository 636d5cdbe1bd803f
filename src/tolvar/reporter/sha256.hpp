#pragma once
// SHA-256 (FIPS 180-4), for the job-file hash: small enough to keep here
// rather than add a crypto library to the build.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvar::reporter::detail {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  /// The digest in lower-case hex; the object is spent afterwards.
  std::string hex_digest();

 private:
  void block(const unsigned char* p);
  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes
};

}  // namespace tolvar::reporter::detail
