// sensitive.h: sensitive data in a draft's text (bank accounts, cards, identity and passport
// numbers, service keys, private keys), for the checks made before sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::extract::sensitive {

enum class SensitiveKind : std::uint8_t {
  kIban = 0,
  kCard = 1,
  kJmbg = 2,
  kPassport = 3,
  kApiKey = 4,
  kPrivateKey = 5,
};

struct SensitiveFinding {
  std::size_t start = 0;  // byte offsets into the scanned text
  std::size_t end = 0;
  SensitiveKind kind = SensitiveKind::kIban;
  friend bool operator==(const SensitiveFinding&, const SensitiveFinding&) = default;
};

using ByteSpan = std::pair<std::size_t, std::size_t>;

// Every finding, sorted by start; findings never overlap (the earlier detector wins).
std::vector<SensitiveFinding> scan(std::string_view text);

// The detectors, each in text order.
std::vector<ByteSpan> private_keys(std::string_view text);
std::vector<ByteSpan> api_keys(std::string_view text);
std::vector<ByteSpan> iban(std::string_view text);
std::vector<ByteSpan> jmbg(std::string_view text);
std::vector<ByteSpan> luhn(std::string_view text);
std::vector<ByteSpan> passport(std::string_view text);

// ISO 13616 mod-97 check of a compact IBAN.
bool iban_valid(std::string_view compact);
// Date and control digit of a Serbian personal identity number.
bool jmbg_valid(std::string_view text);

}  // namespace orvel::extract::sensitive
