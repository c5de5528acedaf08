#include "transfer_encoding.h"

#include <array>
#include <cstdint>

#include "gmime_support.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"

namespace orvel::mail::transfer {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks a byte outside the alphabet; every sextet value fits below it.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kNotInAlphabet;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kTable = make_table();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Encoding from_name(std::string_view name) {
  const std::string lower = base::ascii_lower(base::trim_unicode_space(name));
  if (lower == "base64") return Encoding::kBase64;
  if (lower == "quoted-printable") return Encoding::kQuotedPrintable;
  // Not a registered encoding, but the one older programs still name for attachments.
  if (lower == "x-uuencode" || lower == "x-uue" || lower == "uuencode" || lower == "uue") {
    return Encoding::kUuencode;
  }
  return Encoding::kIdentity;
}

std::string decode_base64(std::string_view in, bool* clean) {
  // Sized for the most the input can hold, cut to what was written at the end.
  std::string out(in.size() / 4 * 3 + 3, '\0');
  char* const begin = out.data();
  char* at = begin;
  std::uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  std::size_t i = 0;
  while (i < in.size()) {
    // Runs of four alphabet bytes on a byte boundary, the bulk of a body, go three bytes at a
    // time; the bits kept before such a run are never read again.
    while (bits == 0 && !padded && i + 4 <= in.size()) {
      const std::uint32_t a = kTable[static_cast<unsigned char>(in[i])];
      const std::uint32_t b = kTable[static_cast<unsigned char>(in[i + 1])];
      const std::uint32_t c = kTable[static_cast<unsigned char>(in[i + 2])];
      const std::uint32_t d = kTable[static_cast<unsigned char>(in[i + 3])];
      if (((a | b | c | d) & 0xC0) != 0) break;  // a byte outside the alphabet
      const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
      *at++ = static_cast<char>(group >> 16);
      *at++ = static_cast<char>((group >> 8) & 0xFF);
      *at++ = static_cast<char>(group & 0xFF);
      i += 4;
    }
    if (i >= in.size()) break;
    const char ch = in[i++];
    const std::uint8_t v = kTable[static_cast<unsigned char>(ch)];
    if (v == kNotInAlphabet) {
      if (ch == '=') {
        padded = true;
      } else if (!is_space(ch) && clean != nullptr) {
        *clean = false;
      }
      continue;
    }
    if (padded && clean != nullptr) *clean = false;  // data after padding
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *at++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits >= 6 && clean != nullptr) *clean = false;  // a lone sextet cannot be a byte
  out.resize(static_cast<std::size_t>(at - begin));
  return out;
}

std::string decode_quoted_printable(std::string_view in, bool* clean) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c != '=') {
      out += c;
      continue;
    }
    // Soft line break: '=' then optional trailing blanks then the line end.
    std::size_t j = i + 1;
    while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
    if (j < in.size() && (in[j] == '\n' || in[j] == '\r')) {
      if (in[j] == '\r' && j + 1 < in.size() && in[j + 1] == '\n') ++j;
      i = j;
      continue;
    }
    if (j == in.size()) {
      i = j;
      continue;
    }
    if (i + 2 < in.size() && base::ascii_hex_value(in[i + 1]) >= 0 &&
        base::ascii_hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(base::ascii_hex_value(in[i + 1]) * 16 +
                               base::ascii_hex_value(in[i + 2]));
      i += 2;
      continue;
    }
    if (clean != nullptr) *clean = false;
    out += c;
  }
  return out;
}

std::string decode_uuencode(std::string_view encoded, bool* clean) {
  // The data begins after the "begin <mode> <name>" line; without one there is nothing to
  // decode and the body stays as written, so nothing of it is lost.
  std::size_t pos = 0;
  while (pos < encoded.size() && !encoded.substr(pos).starts_with("begin ")) {
    const std::size_t nl = encoded.find('\n', pos);
    pos = nl == std::string_view::npos ? encoded.size() : nl + 1;
  }
  if (pos >= encoded.size()) {
    if (clean != nullptr) *clean = false;
    return std::string(encoded);
  }
  const std::size_t nl = encoded.find('\n', pos);
  return gmime::uudecode(nl == std::string_view::npos ? std::string_view()
                                                      : encoded.substr(nl + 1));
}

std::string decode(Encoding encoding, std::string_view body, bool* clean) {
  switch (encoding) {
    case Encoding::kBase64:
      return decode_base64(body, clean);
    case Encoding::kQuotedPrintable:
      return decode_quoted_printable(body, clean);
    case Encoding::kUuencode:
      return decode_uuencode(body, clean);
    case Encoding::kIdentity:
      break;
  }
  return std::string(body);
}

}  // namespace orvel::mail::transfer
