// The DER reader. Every length is checked against the bytes left before anything is
// sliced, so hostile input ends in a fault, never in a read out of bounds.
#include "orvel/net/tsa_der.h"

namespace orvel::net::tsa::der {
namespace {

// Reads and writes DER elements, each a tag, a length and content. read_element() does the
// decoding for all readers, and Reader moves past an element only once it has been accepted.
// write() emits the same shortest length form that reading demands.
std::optional<Element> read_element(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto tag = static_cast<std::uint8_t>(bytes[0]);
  // Tag numbers of 31 and up spill into further bytes and are not supported.
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(bytes[1]);
  std::size_t header = 2;
  std::uint64_t length = first;
  if (first >= 0x80) {
    const std::size_t count = first & 0x7f;
    // A count of 0 is the indefinite form, which DER forbids. The size test must precede the read
    // of bytes[2].
    if (count < 1 || count > 4 || bytes.size() < 2 + count) return std::nullopt;
    if (bytes[2] == 0) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i)
      length = (length << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
    // Only the shortest form passes: 82 01 00 means 256, while 81 7f is refused.
    if (length < 128) return std::nullopt;
    header += count;
  }
  // The subtraction can't wrap, as the header is known to fit.
  if (length > bytes.size() - header) return std::nullopt;
  return Element{tag, bytes.substr(header, length), bytes.substr(0, header + length)};
}

}  // namespace

std::optional<Element> Reader::read_any() {
  auto element = read_element(rest_);
  if (element) rest_.remove_prefix(element->whole.size());
  return element;
}

std::optional<Element> Reader::expect(std::uint8_t tag) {
  auto element = read_element(rest_);
  // A different tag leaves the reader where it was.
  if (!element || element->tag != tag) return std::nullopt;
  rest_.remove_prefix(element->whole.size());
  return element;
}

std::expected<std::optional<Element>, Fault> Reader::optional(std::uint8_t tag) {
  // Absence is a success with an empty optional; only a matching tag on a broken element is a
  // fault.
  if (rest_.empty() || static_cast<std::uint8_t>(rest_[0]) != tag) return std::optional<Element>();
  auto element = read_any();
  if (!element) return std::unexpected(Fault{});
  return element;
}

std::optional<Element> single(std::string_view bytes, std::uint8_t tag) {
  Reader reader(bytes);
  auto element = reader.expect(tag);
  // Trailing bytes are refused.
  if (!element || !reader.empty()) return std::nullopt;
  return element;
}

std::string write(std::uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const auto length = content.size();
  if (length < 128) {
    out += static_cast<char>(length);
  } else {
    std::string digits;
    // 300 gives the digits 01 2c, written as 82 01 2c.
    for (auto n = length; n > 0; n >>= 8)
      digits.insert(digits.begin(), static_cast<char>(n & 0xff));
    out += static_cast<char>(0x80 | digits.size());
    out += digits;
  }
  out += content;
  return out;
}

}  // namespace orvel::net::tsa::der
