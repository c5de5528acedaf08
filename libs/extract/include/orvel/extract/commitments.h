// commitments.h: where a text commits its writer to a date, an amount, a meeting or an
// agreement; reply drafting marks these phrases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvel::extract::commitments {

// Values 0..3 are the contract's "date", "money", "meeting" and "agreement".
enum class Kind : std::uint8_t { kDate = 0, kMoney = 1, kMeeting = 2, kAgreement = 3 };

struct Commitment {
  std::size_t start = 0;  // byte offsets; no white space at either end
  std::size_t end = 0;
  Kind kind = Kind::kDate;
  friend bool operator==(const Commitment&, const Commitment&) = default;
};

// Non-overlapping commitments sorted by start; an earlier kind in the order agreement,
// meeting, money, date wins a contested region.
std::vector<Commitment> detect(std::string_view text);
// Whether the clause holding [start, end) is about someone other than the writer.
bool said_of_others(std::string_view text, std::size_t start, std::size_t end);
// Whether [start, end) holds an agreement word in a clause about someone else.
bool agreement_of_others(std::string_view text, std::size_t start, std::size_t end);

}  // namespace orvel::extract::commitments
