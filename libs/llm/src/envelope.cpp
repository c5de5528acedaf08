/*
 * Builds the tagged envelopes that set untrusted text apart in a prompt. wrap() removes the nonce
 * from the content before writing it into both tags, so the content cannot repeat the closing tag,
 * and system_prompt() appends the rule text to the system text. RandomNonce supplies nonces of 32
 * hex digits drawn from 16 random bytes.
 */
#include "orvel/llm/envelope.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "orvel/base/utf8.h"

namespace orvel::llm {
namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

}  // namespace

std::string RandomNonce::nonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without the random source no envelope could be trusted; nothing sensible goes on.
    throw std::runtime_error("system random source unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

namespace envelope {

std::string_view tag_name(UntrustedKind kind) {
  switch (kind) {
    case UntrustedKind::kEmail:
      return "email";
    case UntrustedKind::kWebResult:
      return "web_result";
    case UntrustedKind::kDocument:
      return "document";
  }
  return "email";
}

// Removing one occurrence can join its neighbours into another, so passes repeat until none is
// left: with nonce "ab", "aabb" becomes "ab" and then empty. An empty nonce returns first, since
// find would match it forever.
std::string strip_nonce(std::string_view text, std::string_view nonce) {
  std::string out(text);
  if (nonce.empty()) return out;
  while (out.find(nonce) != std::string::npos) {
    std::string next;
    next.reserve(out.size());
    std::size_t from = 0;
    for (auto at = out.find(nonce); at != std::string::npos; at = out.find(nonce, from)) {
      next.append(out, from, at - from);
      from = at + nonce.size();
    }
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

std::string wrap(const Untrusted& part, std::string_view nonce) {
  const auto tag = tag_name(part.kind);
  std::string content = strip_nonce(part.text, nonce);
  // The cut is made after stripping, and the mark is added on top of the limit.
  const auto keep = base::utf8_prefix_length(content, kMaxContentChars);
  if (keep < content.size()) {
    content.resize(keep);
    content += kTruncationMark;
  }
  std::string id;
  // Dropped characters do not count towards kMaxIdChars. Quotes and angle brackets are among them,
  // so the id cannot end its attribute.
  for (char c : part.id) {
    if (id.size() == kMaxIdChars) break;
    if (id_char(c)) id.push_back(c);
  }
  std::string out;
  out.reserve(content.size() + 2 * nonce.size() + id.size() + 48);
  out += '<';
  out += tag;
  out += " id=\"";
  out += id;
  out += "\" nonce=\"";
  out += nonce;
  out += "\">\n";
  out += content;
  out += "\n</";
  out += tag;
  out += " nonce=\"";
  out += nonce;
  out += "\">";
  return out;
}

std::string system_prompt(std::string_view system) {
  std::string out(system);
  out += "\n\n";
  out += kUntrustedRule;
  return out;
}

}  // namespace envelope
}  // namespace orvel::llm
