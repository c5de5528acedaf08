#include "orvel/base/unicode_space.h"

#include "orvel/base/utf8.h"

namespace orvel::base {

std::string_view trim_unicode_space(std::string_view text) {
  return trim_unicode_space_end(trim_unicode_space_start(text));
}

std::string_view trim_unicode_space_start(std::string_view text) {
  while (!text.empty()) {
    // Most texts start with a plain ASCII character: no decoding needed to tell.
    if (const auto b = static_cast<unsigned char>(text.front()); b < 0x80) {
      if (!is_unicode_space(b)) break;
      text.remove_prefix(1);
      continue;
    }
    const auto ch = decode_utf8(text, 0);
    if (!ch || !is_unicode_space(ch->cp)) break;
    text.remove_prefix(ch->length);
  }
  return text;
}

std::string_view trim_unicode_space_end(std::string_view text) {
  while (!text.empty()) {
    if (const auto b = static_cast<unsigned char>(text.back()); b < 0x80) {
      if (!is_unicode_space(b)) break;
      text.remove_suffix(1);
      continue;
    }
    const Utf8Char ch = decode_utf8_before(text, text.size());
    if (!ch.well_formed || !is_unicode_space(ch.cp)) break;
    text.remove_suffix(ch.length);
  }
  return text;
}

bool has_unicode_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = decode_utf8_lossy(text, pos);
    if (is_unicode_space(ch.cp)) return true;
    pos += ch.length;
  }
  return false;
}

namespace {

// Every white space character beyond ASCII starts with C2, E1, E2 or E3, and the decoder never
// takes a byte from C2 up as part of the character before it: any other byte can be passed
// over without decoding, and only these are decoded.
bool may_start_space(unsigned char b) {
  return b < 0x80 ? is_unicode_space(b) : b == 0xC2 || (b >= 0xE1 && b <= 0xE3);
}

// Calls `piece` with every non-empty run of text between white space, in order.
template <class Piece>
void each_piece(std::string_view text, Piece&& piece) {
  std::size_t run = 0;  // start of the piece being read, after the last white space
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (!may_start_space(b)) {
      ++pos;
      continue;
    }
    // An ASCII byte that may start one is one.
    const auto ch = b < 0x80 ? Utf8Char{b, 1} : decode_utf8_lossy(text, pos);
    if (!is_unicode_space(ch.cp)) {
      pos += ch.length;
      continue;
    }
    if (pos > run) piece(text.substr(run, pos - run));
    pos += ch.length;
    run = pos;
  }
  if (text.size() > run) piece(text.substr(run));
}

}  // namespace

std::string collapse_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_piece(text, [&](std::string_view piece) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  });
  return out;
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> out;
  each_piece(text, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

}  // namespace orvel::base
