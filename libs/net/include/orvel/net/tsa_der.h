// A small, strict DER reader and writer for time-stamp tokens and certificates: single
// byte tags only (the high-tag-number form is refused), definite minimal lengths of at
// most four bytes, and nothing is indexed before its length is checked.
//
//   der::Reader r(bytes);
//   auto seq = r.expect(der::kSequence);        // none on any fault
//   der::write(der::kInteger, "\x01");          // "\x02\x01\x01"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::net::tsa::der {

inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;
inline constexpr std::uint8_t kContext0 = 0xA0;
inline constexpr std::uint8_t kContext1 = 0xA1;

// One element: its tag, its content and its whole encoding (header and content).
struct Element {
  std::uint8_t tag = 0;
  std::string_view content;
  std::string_view whole;
};

struct Fault {};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  // The next element of any tag, or none when the bytes left cannot start one.
  std::optional<Element> read_any();
  // The next element when its tag is `tag`; none otherwise.
  std::optional<Element> expect(std::uint8_t tag);
  // Absent (and nothing read) when no bytes are left or the next tag differs; the
  // element when it matches; a fault when its header is bad.
  std::expected<std::optional<Element>, Fault> optional(std::uint8_t tag);

  bool empty() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// `bytes` as exactly one element of `tag` with nothing left over.
std::optional<Element> single(std::string_view bytes, std::uint8_t tag);

// The encoding of one element: tag, minimal definite length, content.
std::string write(std::uint8_t tag, std::string_view content);

}  // namespace orvel::net::tsa::der
