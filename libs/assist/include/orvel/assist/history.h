// How the owner has written to the person being answered: the owner's own earlier sent mails
// to that correspondent (and in the current thread), a summary card of their greetings,
// sign-offs, form of address, languages and length, and both as untrusted prompt parts.
// `select` and `correspondent_participants` run on the caller's read job; the rest is pure.
//
//   auto [on, count] = history::settings(conn);
//   ORVEL_TRY(auto mails, history::select(conn, account, thread, sender, scope, count));
//   auto parts = history::blocks(mails, ids_already_shown);
//   parts.push_back(history::card_block(history::card(mails)));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/assist/context.h"
#include "orvel/assist/db.h"
#include "orvel/contract/types/common.h"
#include "orvel/kernel/llm_client.h"

namespace orvel::store {
class Connection;
}

namespace orvel::assist::history {

inline constexpr std::uint32_t kDefaultCount = 10;
inline constexpr std::uint32_t kMaxCount = 50;
// Mail text of all history blocks together, and the per-mail bounds.
inline constexpr std::size_t kBlocksChars = 9000;
inline constexpr std::size_t kMailCharsMin = 300;
inline constexpr std::size_t kMailCharsMax = 1500;

struct HistoryMail {
  std::string text;
  std::optional<std::string> lang;  // never "unknown"
  std::int64_t id = 0;
  std::int64_t sent_at = 0;
  std::int64_t to_count = 0;
  bool this_thread = false;
  bool preview_only = false;
  friend bool operator==(const HistoryMail&, const HistoryMail&) = default;
};

enum class Register : std::uint8_t { kInformal, kFormal };
enum class CardRegister : std::uint8_t { kInformal = 0, kFormal = 1, kMixed = 2, kUnclear = 3 };

using Counted = std::vector<std::pair<std::string, std::size_t>>;

struct HistoryCard {
  Counted greetings;
  Counted sign_offs;
  Counted languages;
  std::size_t mails = 0;
  std::size_t informal = 0;
  std::size_t formal = 0;
  std::size_t median_words = 0;
  CardRegister register_ = CardRegister::kUnclear;
  friend bool operator==(const HistoryCard&, const HistoryCard&) = default;
};

struct WordToken {
  std::string text;
  bool sentence_start = false;
  friend bool operator==(const WordToken&, const WordToken&) = default;
};

struct Settings {
  bool enabled = true;
  std::uint32_t count = kDefaultCount;
};

// "ai.draftHistory" (on unless false) and "ai.draftHistoryCount" (1..50, else 10), global.
[[nodiscard]] Settings settings(const store::Connection& conn);
// The participant, then every confirmed address of the same (merged) contact.
[[nodiscard]] Result<std::vector<std::int64_t>> correspondent_participants(
    const store::Connection& conn, std::int64_t participant);
// At most `count` of the owner's sent mails of the thread or to the correspondent, the
// thread's first, newest first. With `accounts`, mails of other accounts are skipped.
[[nodiscard]] Result<std::vector<HistoryMail>> select(
    const store::Connection& conn, const context::Account& account,
    std::optional<std::int64_t> thread, std::optional<std::int64_t> correspondent,
    const std::optional<std::vector<std::int64_t>>& accounts, std::uint32_t count);

[[nodiscard]] HistoryCard card(const std::vector<HistoryMail>& mails);
[[nodiscard]] kernel::Untrusted card_block(const HistoryCard& card);
// Mails whose "m<id>" is among `shown` are left out; the rest clipped to share the budget,
// oldest first.
[[nodiscard]] std::vector<kernel::Untrusted> blocks(const std::vector<HistoryMail>& mails,
                                                    const std::vector<std::string>& shown);
[[nodiscard]] std::optional<std::string> dominant_language(const std::vector<HistoryMail>& mails);
// How a request words the card's verdict for the model.
[[nodiscard]] std::string_view register_text(CardRegister value);
// The instruction line that asks to mirror the card's register, opened by a note on the h
// blocks when any were shown; ends with a line feed.
[[nodiscard]] std::string register_line(const HistoryCard& card, bool history_blocks);

[[nodiscard]] std::optional<std::string> greeting_of(std::string_view text);
[[nodiscard]] std::optional<std::string> signoff_of(std::string_view text);
[[nodiscard]] std::optional<Register> register_of(std::string_view text);
// The text's beginning and end around a "[…]" line, within `max` characters.
[[nodiscard]] std::string clip_middle(std::string_view text, std::size_t max);
// Equal texts counted, most frequent first (first seen first among equals), at most n.
[[nodiscard]] Counted top(const std::vector<std::string>& texts, std::size_t n);
[[nodiscard]] std::vector<WordToken> words(std::string_view text);
// Names, else local parts, of the To, Cc and Bcc recipients in that order.
[[nodiscard]] std::vector<std::string> recipient_labels(
    const std::vector<contract::types::common::AddressRef>& to,
    const std::vector<contract::types::common::AddressRef>& cc,
    const std::vector<contract::types::common::AddressRef>& bcc);

}  // namespace orvel::assist::history
