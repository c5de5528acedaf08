// The search box: a forgiving query grammar (free words, "phrases", key:value operators,
// OR, -negation, parentheses) parsed into chips, positioned errors and a condition tree,
// and the tree compiled into a view predicate, a full-text phrase and a Gmail query.
//
//   auto parsed = search::parse("from:alice -in:trash \"weekly report\"");
//   view::Pred pred = search::to_predicate(parsed.tree, {zone, now_ms});
//   std::optional<search::RemoteQuery> remote = search::remote_query(parsed.tree);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/enums.h"
#include "orvel/contract/type_info.h"
#include "orvel/core/time.h"
#include "orvel/core/view.h"

namespace orvel::core::search {

// One term as the front end draws it. Offsets are UTF-16 code units into the query.
struct SearchChip {
  std::optional<std::string> op;  // canonical key, "or"/"and" for connectives, none for text
  std::string value;              // as typed after the colon (untrimmed)
  bool negated = false;           // own dash XOR every enclosing negated group
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const SearchChip&) const = default;
};

// reason is one of "unterminated_quote", "empty_value", "unknown_in", "unknown_is",
// "unknown_has", "unknown_category", "bad_date", "bad_age", "bad_size", "dangling_or",
// "unbalanced_paren", "too_deep".
struct SearchParseError {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string reason;
  bool operator==(const SearchParseError&) const = default;
};

// The eighteen operator keys, in lookup order.
enum class Key : std::uint8_t {
  kFrom,
  kTo,
  kCc,
  kWith,
  kSubject,
  kHas,
  kFilename,
  kLabel,
  kIn,
  kIs,
  kCategory,
  kAccount,
  kBefore,
  kAfter,
  kOlderThan,
  kNewerThan,
  kLarger,
  kSmaller,
};
// Canonical lower-case spelling ("older_than").
[[nodiscard]] std::string_view name(Key key);

enum class HasWhat : std::uint8_t { kAttachment, kInvite };
enum class Folder : std::uint8_t {
  kInbox,
  kSent,
  kTrash,
  kSpam,
  kDrafts,
  kSnoozed,
  kStarred,
  kAnywhere,
};
enum class State : std::uint8_t {
  kUnread,
  kRead,
  kPinned,
  kVip,
  kStarred,
  kSnoozed,
  kUrgent,
  kTracked,
};
// The in: categories are the contract's message categories.
using Category = contract::enums::Category;
enum class AgeUnit : std::uint8_t { kDay, kWeek, kMonth, kYear };

// A leaf condition. Text values are trimmed, in the case the user typed.
struct Atom {
  struct Text {  // a free word or a phrase
    std::string text;
    bool quoted;
    bool operator==(const Text&) const = default;
  };
  struct Value {  // from, to, cc, with, subject, filename, label, account
    Key key;
    std::string value;
    bool operator==(const Value&) const = default;
  };
  struct Has {
    HasWhat what;
    bool operator==(const Has&) const = default;
  };
  struct In {
    Folder folder;
    bool operator==(const In&) const = default;
  };
  struct Is {
    State state;
    bool operator==(const Is&) const = default;
  };
  struct InCategory {
    Category category;
    bool operator==(const InCategory&) const = default;
  };
  struct Date {  // before, after
    Key key;
    time::CivilDate date;
    bool operator==(const Date&) const = default;
  };
  struct Age {  // older_than, newer_than; count is 1..10000
    Key key;
    std::uint32_t count;
    AgeUnit unit;
    bool operator==(const Age&) const = default;
  };
  struct Size {  // larger, smaller
    Key key;
    std::uint64_t bytes;
    bool operator==(const Size&) const = default;
  };

  std::variant<Text, Value, Has, In, Is, InCategory, Date, Age, Size> kind{Text{{}, false}};
  bool operator==(const Atom&) const = default;
};

// The condition tree. kAllOf and kAnyOf have two or more members, kNot exactly one; only
// kAtom uses `atom`.
struct Node {
  enum class Kind : std::uint8_t { kAtom, kAllOf, kAnyOf, kNot };
  Kind kind = Kind::kAtom;
  Atom atom;
  std::vector<Node> members;
  bool operator==(const Node&) const;
};

struct ParseResult {
  std::vector<SearchChip> chips;         // sorted by (start, end), stable
  std::vector<SearchParseError> errors;  // sorted by (start, end), stable
  std::optional<Node> tree;              // none when no term yields a condition
};

// Never fails: problems become positioned errors and the rest of the text is still read.
// Invalid UTF-8 reads as U+FFFD, one code unit per bad byte.
[[nodiscard]] ParseResult parse(std::string_view query);

// The moment and zone that relative and calendar terms are resolved against.
struct TimeContext {
  time::TimeZone zone;
  std::int64_t now = 0;  // epoch milliseconds
};

// The local predicate. Unless the query names in:trash, in:spam or in:anywhere somewhere,
// trash and spam are excluded. Instants that cannot be formed become INT64_MIN.
[[nodiscard]] view::Pred to_predicate(const std::optional<Node>& tree, const TimeContext& time);

// A full-text phrase: the text in double quotes, inner quotes doubled.
[[nodiscard]] std::string fts_quote(std::string_view text);

// The Gmail form of a search: the query text and the accounts named by top-level
// account: terms (in query order).
struct RemoteQuery {
  std::string query;
  std::vector<std::string> accounts;
  bool operator==(const RemoteQuery&) const = default;
};
// None when the tree uses something Gmail cannot express (local states, categories,
// nested account: terms) or renders to nothing.
[[nodiscard]] std::optional<RemoteQuery> remote_query(const std::optional<Node>& tree);

// For stored query texts: any syntax error refuses the text; a text without conditions is
// refused with {0, 0, "empty_value"}.
[[nodiscard]] std::expected<view::Pred, std::vector<SearchParseError>> compile_rule(
    std::string_view query, const TimeContext& time);

// The tree's atoms, depth-first, left to right; negation is looked through.
[[nodiscard]] std::vector<const Atom*> atoms(const Node& tree);

// The records as the contract's codec engine reads and writes them (a ParseResult travels
// as its chips and errors; the tree stays in C++).
ORVEL_CONTRACT_TYPE(SearchChip);
ORVEL_CONTRACT_TYPE(SearchParseError);
ORVEL_CONTRACT_TYPE(ParseResult);

// JSON forms of the front end's records: {"op","value","negated","start","end"} with a
// null "op" for free text, and {"start","end","reason"}.
void to_json(nlohmann::json& out, const SearchChip& chip);
void to_json(nlohmann::json& out, const SearchParseError& error);
// The same with the keys kept in declaration order when written.
void to_json(nlohmann::ordered_json& out, const SearchChip& chip);
void to_json(nlohmann::ordered_json& out, const SearchParseError& error);
// {"chips": [...], "errors": [...]} as compact text with keys in declaration order.
[[nodiscard]] std::string chips_and_errors_json_text(const ParseResult& result);

}  // namespace orvel::core::search
