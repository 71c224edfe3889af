#pragma once
// Secure randomness and the identifiers drawn from it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Fills `out` from the kernel's secure source; never fails (a failure is fatal).
void random_bytes(void* out, std::size_t n);

// `n` characters drawn uniformly from ASCII letters and digits.
std::string random_alphanumeric(std::size_t n);

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string random_hex128();

std::string to_hex(const void* data, std::size_t n);

// A version-4 UUID.
class Uuid {
 public:
  static Uuid v4();
  // Accepts the hyphenated form (any hex case), as well as simple, braced and urn forms.
  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;  // lower-case, hyphenated
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace util
