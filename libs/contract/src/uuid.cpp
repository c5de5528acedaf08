// UUID text forms and version 7 generation.
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "codec_internal.h"
#include "orvel/base/ascii.h"

namespace orvel::contract {

namespace {

// Gives every failure in parse the same kind and the same leading text, so reason holds only the
// part that differs.
DecodeError uuid_error(std::string reason) {
  return DecodeError{DecodeErrorKind::kInvalidUuid, "UUID parsing failed: " + std::move(reason)};
}

}  // namespace

// Characters are checked before groups, so a text with both faults reports the character. Plain
// text may be hyphenated or 32 bare digits; the prefix is matched in lower case only.
std::expected<Uuid, DecodeError> Uuid::parse(std::string_view text) {
  // The body after an optional "urn:uuid:" prefix or inside braces.
  std::string_view body = text;
  std::size_t offset = 0;
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    // The size test comes first so that front() and back() are not called on an empty view.
    offset = 9;
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
  }
  for (std::size_t k = 0; k < body.size(); ++k) {
    if (body[k] != '-' && base::ascii_hex_value(body[k]) < 0) {
      // Report the character as text, whole UTF-8 sequence included.
      std::size_t len = 1;
      // Plain char may be signed, and a byte such as 0xE2 would then be negative and fail all
      // three comparisons.
      auto lead = static_cast<unsigned char>(body[k]);
      if (lead >= 0xF0)
        len = 4;
      else if (lead >= 0xE0)
        len = 3;
      else if (lead >= 0xC0)
        len = 2;
      // The position is one-based in the caller's text: in "{g}" the g has k = 0 and offset = 1
      // and is reported at 2. substr clamps len if the sequence is cut off at the end.
      return std::unexpected(uuid_error(
          fmt::format("invalid character: found `{}` at {}", body.substr(k, len), k + offset + 1)));
    }
  }
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  // The loop runs one step past the last character to store the final group. Empty text thus gives
  // one empty group and fails as length 0.
  for (std::size_t k = 0; k <= body.size(); ++k) {
    if (k == body.size() || body[k] == '-') {
      groups.push_back(body.substr(start, k - start));
      start = k + 1;
    }
  }
  std::string digits;
  if (groups.size() == 1 && offset != 0) {
    // Braces and the URN prefix wrap only the hyphenated form.
    return std::unexpected(uuid_error("invalid group count: expected 5, found 1"));
  }
  if (groups.size() == 1) {
    if (body.size() != 32) {
      return std::unexpected(uuid_error(fmt::format("invalid length: found {}", text.size())));
    }
    digits = body;
  } else if (groups.size() == 5) {
    static constexpr std::size_t kLengths[] = {8, 4, 4, 4, 12};
    // The lengths add up to 32, so both accepted forms leave exactly the digits that the byte loop
    // reads. Groups are numbered from 0 in the message.
    for (std::size_t g = 0; g < 5; ++g) {
      if (groups[g].size() != kLengths[g]) {
        return std::unexpected(
            uuid_error(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                                   kLengths[g], groups[g].size())));
      }
      digits += groups[g];
    }
  } else {
    return std::unexpected(
        uuid_error(fmt::format("invalid group count: expected 5, found {}", groups.size())));
  }
  Uuid out;
  for (std::size_t k = 0; k < 16; ++k) {
    out.bytes[k] = static_cast<std::uint8_t>(base::ascii_hex_value(digits[2 * k]) * 16 +
                                             base::ascii_hex_value(digits[2 * k + 1]));
  }
  return out;
}

// Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
// all, a form that parse accepts.
std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += kHex[bytes[k] >> 4];
    out += kHex[bytes[k] & 0xF];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Random bytes go in first and the clock and marker bits overwrite some of them; the reverse order
// would wipe the time.
Uuid Uuid::v7() {
  Uuid out;
  if (RAND_bytes(out.bytes, sizeof(out.bytes)) != 1) {
    // The system random source failing is not recoverable here; the clock bits below
    // still order the id, and the random part must never be left predictable.
    std::abort();
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  // The highest byte comes first (shift 40 for k = 0, shift 0 for k = 5), so comparing bytes
  // compares milliseconds. Ids from the same millisecond have no set order.
  for (int k = 0; k < 6; ++k) out.bytes[k] = static_cast<std::uint8_t>(ms >> (40 - 8 * k));
  // The high four bits become version 7 and the low four stay random: 0xAB becomes 0x7B.
  out.bytes[6] = static_cast<std::uint8_t>(0x70 | (out.bytes[6] & 0x0F));
  // The top two bits become the variant 10, so this byte lies between 0x80 and 0xBF.
  out.bytes[8] = static_cast<std::uint8_t>(0x80 | (out.bytes[8] & 0x3F));
  return out;
}

}  // namespace orvel::contract
