// Reading an address as the sender and mailbox rules do: blanks and angle brackets go,
// then the text splits at its last "@".
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::core::address_text {

// Trimmed of Unicode white space, without a leading run of "<" and a trailing run of ">".
[[nodiscard]] std::string_view unwrap(std::string_view address);

struct AddressParts {
  std::string local;
  std::string domain;  // empty when the text has no "@"
  bool has_at = false;
};

// unwrap, full Unicode lower-casing, split at the last "@".
[[nodiscard]] AddressParts split(std::string_view address);

// The text before the first `c` (the whole text without one).
[[nodiscard]] std::string_view cut_at(std::string_view text, char c);

// Whether `domain` equals `suffix` or ends with "." followed by it.
[[nodiscard]] bool domain_within(std::string_view domain, std::string_view suffix);

// The non-empty pieces of a local part split at every "-", "_" and ".".
[[nodiscard]] std::vector<std::string_view> local_pieces(std::string_view local);

// Whether a word is a row of a fixed word table.
template <class Table>
[[nodiscard]] bool listed(const Table& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

}  // namespace orvel::core::address_text
