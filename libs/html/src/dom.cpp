// The visitor's defaults and the small helpers over attributes, text and base64.
#include "orvel/html/dom.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "orvel/base/ascii.h"

namespace orvel::html::dom {
namespace {

// U+00A0 in UTF-8 takes two bytes. The escapes stop on the first and then compare both, because
// 0xC2 also leads other characters.
constexpr std::string_view kNbsp = "\xC2\xA0";

// Takes the standard and the URL-safe alphabet, even mixed in one input. "=" and white space give
// -1 too, so the decoder handles them before it calls this.
int base64_digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

bool Ctx::inside(std::string_view name) const {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<std::string> Visitor::text(std::string_view, const Ctx&) { return std::nullopt; }

// Routes to text(), so a visitor that overrides only text() still has its replacements used. An
// empty string is a replacement and drops the text; only nullopt keeps it.
TextOut Visitor::text_out(std::string_view text_in, const Ctx& ctx) {
  if (auto replaced = text(text_in, ctx)) return ReplaceText{std::move(*replaced)};
  return KeepText{};
}

void Visitor::close(std::uint32_t, std::string_view, const Ctx&) {}

bool Visitor::keeps_as_is(std::uint32_t, std::string_view, const Node&) { return false; }

namespace {

// The bytes an escape looks at twice: its special characters and the lead byte of a no-break
// space. One table load per byte instead of a comparison per character.
template <typename Special>
constexpr std::array<bool, 256> stops(Special special) {
  std::array<bool, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b) {
    const char c = static_cast<char>(b);
    table[b] = special(c) || c == kNbsp[0];
  }
  return table;
}

// Whether one of the eight bytes is `a`, `b` or `c`, or outside ASCII (where a no-break space
// may start): the word-at-a-time zero-byte test on the word xor each of them.
constexpr bool word_may_stop(std::uint64_t w, char a, char b, char c) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t hits = w;
  for (const char x : {a, b, c}) {
    const std::uint64_t d = w ^ (kOnes * static_cast<unsigned char>(x));
    // A byte equal to x becomes 0 in d; 0 - 1 borrows to 0xFF and ~0 keeps its high bit. The
    // borrow can also mark the byte above, but only in a word that already has a match, so the yes
    // or no stays right. Bytes from 0x80 up are caught by the word itself, with which `hits`
    // starts.
    hits |= (d - kOnes) & ~d;
  }
  return (hits & kHighs) != 0;
}
static_assert(!word_may_stop(0x6162636465666768ULL, '&', '<', '>') &&
              word_may_stop(0x6162632665666768ULL, '&', '<', '>') &&
              word_may_stop(0x616263643e666768ULL, '&', '<', '>') &&
              word_may_stop(0x61626364656667c2ULL, '&', '"', '"') &&
              !word_may_stop(0x3c3e3c3e3c3e3c3eULL, '&', '"', '"'));

// Escapes `text` onto `out`: runs without a character to escape are copied whole. `x`, `y` and
// `z` are the ASCII characters `special` may be true of; eight bytes without any of them (and
// without a lead byte) are passed at once.
template <typename Special, typename Entity>
void escape(std::string_view text, std::string& out, Special special, Entity entity, char x, char y,
            char z) {
  // Special{} makes a fresh predicate at compile time, so `special` has to be a lambda without
  // captures.
  static constexpr std::array<bool, 256> kStops = stops(Special{});
  out.reserve(out.size() + text.size());
  // Start of the bytes not yet copied. For "a&b" the "&" at 1 copies "a", adds "&amp;" and sets
  // run to 2; the append after the loop brings "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 8 <= text.size()) {
      std::uint64_t w;
      // memcpy because i may be at any alignment.
      std::memcpy(&w, text.data() + i, 8);
      if (!word_may_stop(w, x, y, z)) {
        // The loop's own ++i makes it eight.
        i += 7;
        continue;
      }
    }
    const char c = text[i];
    if (!kStops[static_cast<unsigned char>(c)]) continue;
    const bool nbsp = c == kNbsp[0] && text.substr(i, 2) == kNbsp;
    if (!nbsp && !special(c)) continue;
    out.append(text.data() + run, i - run);
    out += nbsp ? std::string_view("&nbsp;") : entity(c);
    // Steps over the second byte of the no-break space, so that the next run does not begin in the
    // middle of a character.
    if (nbsp) ++i;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void escape_text(std::string_view text, std::string& out) {
  escape(
      text, out, [](char c) { return c == '&' || c == '<' || c == '>'; },
      [](char c) -> std::string_view { return c == '&'   ? "&amp;"
                                              : c == '<' ? "&lt;"
                                                         : "&gt;"; },
      '&', '<', '>');
}

// Leaves "<" and ">" as they are, so the result belongs between double quotes only. The quote is
// passed twice just to fill the third character slot.
void escape_attr(std::string_view text, std::string& out) {
  escape(
      text, out, [](char c) { return c == '&' || c == '"'; },
      [](char c) -> std::string_view { return c == '&' ? "&amp;" : "&quot;"; }, '&', '"', '"');
}

std::optional<std::string> get(const Attrs& attrs, std::string_view name) {
  for (const auto& [key, value] : attrs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Changes the first match in place, which keeps the attribute order; a new name goes to the end.
void set(Attrs& attrs, std::string_view name, std::string_view value) {
  for (auto& [key, existing] : attrs) {
    if (key == name) {
      existing.assign(value);
      return;
    }
  }
  attrs.emplace_back(std::string(name), std::string(value));
}

void remove(Attrs& attrs, std::string_view name) {
  std::erase_if(attrs, [&](const Attr& attr) { return attr.first == name; });
}

// Document order, with children at depth 1: for a holding b, followed by c, the result is (a,1),
// (b,2), (c,1). Children are pushed last to first so that the first is popped first. The explicit
// stack keeps deep nesting off the call stack.
std::vector<std::pair<Node, std::size_t>> elements_below(Node node) {
  std::vector<std::pair<Node, std::size_t>> out;
  std::vector<std::pair<Node, std::size_t>> stack;
  const auto push_children = [&](Node parent, std::size_t depth) {
    for (Node child = parent.last_child(); child; child = child.prev_sibling()) {
      if (child.is_element()) stack.emplace_back(child, depth);
    }
  };
  push_children(node, 1);
  while (!stack.empty()) {
    auto [current, depth] = stack.back();
    stack.pop_back();
    out.emplace_back(current, depth);
    push_children(current, depth + 1);
  }
  return out;
}

// Leaves out the node itself. Order does not matter for a count, so children are pushed as they
// come.
std::size_t element_count_below(Node node) {
  std::size_t count = 0;
  std::vector<Node> stack;
  for (Node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.is_element()) stack.push_back(child);
  }
  while (!stack.empty()) {
    Node current = stack.back();
    stack.pop_back();
    ++count;
    for (Node child = current.first_child(); child; child = child.next_sibling()) {
      if (child.is_element()) stack.push_back(child);
    }
  }
  return count;
}

std::string text_content(Node node) {
  std::string out;
  Node n = node.first_child();
  // Walks by parent and sibling links without a stack. The climb ends on reaching `node`, so its
  // own siblings are never read.
  while (n && n != node) {
    if (n.kind() == NodeKind::kText) out.append(n.text());
    if (n.is_element() && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != node && !n.next_sibling()) n = n.parent();
    if (n && n != node) n = n.next_sibling();
  }
  return out;
}

// Gives nullopt for a foreign character, for data after "=" and for output longer than `cap`.
// Missing padding is accepted, and leftover bits that fill no byte are dropped.
std::optional<std::string> decode_base64_capped(std::string_view text, std::size_t cap) {
  std::string out;
  out.reserve(std::min(cap, text.size() / 4 * 3 + 3));
  std::uint32_t bits = 0;
  int bit_count = 0;
  bool padding = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (base::ascii_is_html_space(c)) continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    if (padding) return std::nullopt;
    const int digit = base64_digit(c);
    if (digit < 0) return std::nullopt;
    // Older bits shift out at the top harmlessly, as at most 12 are pending. "TWE=": 19 and 22
    // make 1238, and 1238 >> 4 is 77, "M"; adding 4 makes 79236, whose >> 2 has the low byte 97,
    // "a". Two bits remain unused.
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      // Tested before the append, so exactly `cap` bytes still pass.
      if (out.size() >= cap) return std::nullopt;
      out += static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  return out;
}

}  // namespace orvel::html::dom
