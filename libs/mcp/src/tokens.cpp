#include "orvel/mcp/tokens.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>

#include "orvel/base/ascii.h"
#include "orvel/base/base64.h"

namespace orvel::mcp::tokens {

namespace {

// Reads exactly `size` bytes, repeating interrupted and short reads.
bool read_random(std::uint8_t* out, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  bool ok = true;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::string> mint() {
  std::array<std::uint8_t, 32> bytes{};
  if (!read_random(bytes.data(), bytes.size())) {
    return std::unexpected(fail(ErrorCode::kInternal, "random source unavailable"));
  }
  std::string token(kPrefix);
  token +=
      base::base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return token;
}

Digest hash(std::string_view bytes) {
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::optional<Digest> unhex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Digest out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char a = text[2 * i];
    const char b = text[2 * i + 1];
    if (!base::ascii_is_hex_digit(a) || !base::ascii_is_hex_digit(b)) return std::nullopt;
    const int hi = base::ascii_hex_value(a);
    const int lo = base::ascii_hex_value(b);
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

bool well_formed(std::string_view token) {
  if (token.size() != kLength || !token.starts_with(kPrefix)) return false;
  for (char c : token.substr(kPrefix.size())) {
    if (!base::ascii_is_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool same_digest(const Digest& a, const Digest& b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace orvel::mcp::tokens
