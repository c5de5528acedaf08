// Plain facts about where a message stands in its conversation and how it reached the
// owner: recipient counts, earlier messages and the owner's share of them, whether the owner
// wrote last or wrote to this sender before, and which quoted attributions name the owner.
//
//   auto facts = thread_facts::load(conn, message, own_addresses, owner_name);
//   nlohmann::json f = ThreadFacts::features(*facts, 0);  // members in name order
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/types/body_facts.h"
#include "orvel/triage/db.h"

namespace orvel::triage {

struct QuotedAuthor {
  bool is_owner = false;
  friend bool operator==(const QuotedAuthor&, const QuotedAuthor&) = default;
};

struct ThreadFacts {
  std::vector<QuotedAuthor> quoted_authors;  // at most 10, in order of appearance
  std::uint32_t to_count = 0;
  std::uint32_t cc_count = 0;
  std::uint32_t thread_messages = 0;  // earlier messages plus the message itself
  std::uint32_t owner_messages = 0;
  bool owner_replied_last = false;
  bool owner_replied_to_sender = false;
  friend bool operator==(const ThreadFacts&, const ThreadFacts&) = default;

  // The eight members the model reads; `owner_place` 0 "to", 1 "cc", 2 "other", else null.
  [[nodiscard]] static nlohmann::json features(const ThreadFacts& facts, std::uint8_t owner_place);
};

namespace thread_facts {

// The empty facts for a message without a row.
[[nodiscard]] Result<ThreadFacts> load(const store::Connection& conn, std::int64_t message,
                                       std::span<const std::string> own_addresses,
                                       std::optional<std::string_view> owner_name);
[[nodiscard]] std::vector<QuotedAuthor> quoted_authors(
    std::string_view text, std::span<const contract::types::body::QuoteSpan> spans,
    std::span<const std::string> own_addresses, std::optional<std::string_view> owner_name);

}  // namespace thread_facts

}  // namespace orvel::triage
