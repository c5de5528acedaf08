// A view's sender list: the sender, domain and List-Id rules that route mail to it. Pasted
// addresses and domains become journaled rule upserts ("last added wins"), an accepted
// move-to-view suggestion can route its sender for good, and past view decisions are turned
// into candidates for the list. Rules are never written here: every change is a `ruleEdit`
// request handed to the caller's journal callback inside the caller's transaction.
//
//   auto items = senders::add_many_with(tx, "v:3", {"a@b.org, c.org"}, {}, {}, journal);
//   auto found = senders::candidates(conn, call.accounts);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/contract/actions.h"
#include "orvel/contract/types/triage_ops.h"
#include "orvel/triage/rules.h"

namespace orvel::store {
class WriteTx;
}

namespace orvel::triage::senders {

using contract::types::triage::AcceptAlwaysOutput;
using contract::types::triage::RuleAddManyOutput;
using contract::types::triage::RuleAddProblem;
using contract::types::triage::RuleCandidate;
using contract::types::triage::RuleItem;

inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::size_t kInputChars = 200;
inline constexpr std::size_t kTooLongChars = 255;

// Records one request as a journaled action in the caller's transaction; its id.
using Journal = std::function<Result<contract::ids::ActionId>(
    store::WriteTx&, const contract::actions::ActionRequest&)>;

struct Entry {
  RuleKind kind = RuleKind::kSender;  // sender or domain
  std::string value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The pasted texts cut into entries at line ends, commas and semicolons, an address in
// angle brackets taken alone, words with "@" or "." kept apart.
[[nodiscard]] std::vector<std::string> split_entries(std::span<const std::string> texts);
// One entry as an address or a domain, or why it is neither.
[[nodiscard]] std::variant<Entry, RuleAddProblem> parse_entry(std::string_view text);
// The first enabled rule, in matching order, of this kind and matcher.
[[nodiscard]] Result<std::optional<StoredRule>> find_enabled_rule(const store::Connection& conn,
                                                                  RuleKind kind,
                                                                  std::string_view matcher);
// The List-Id, else the sender address, of the conversation's newest live incoming message.
[[nodiscard]] Result<std::optional<std::pair<RuleKind, std::string>>> matcher_of_conversation(
    const store::Connection& conn, std::int64_t conversation);
// The display name of a route: a custom view's name, a category's, else the route itself.
[[nodiscard]] std::string view_label(const store::Connection& conn, std::string_view route);

[[nodiscard]] Result<RuleAddManyOutput> add_many_with(
    store::WriteTx& tx, std::string_view route, std::span<const std::string> texts,
    const std::optional<std::vector<contract::ids::AccountId>>& accounts,
    std::optional<bool> apply_to_past, const Journal& journal);
// Accepts a move-to-view suggestion and routes its conversation's List-Id or sender to that
// view from now on: the acceptance, then the rule edit.
[[nodiscard]] Result<AcceptAlwaysOutput> accept_always(store::WriteTx& tx,
                                                       const store::AccountFilter& filter,
                                                       std::int64_t suggestion,
                                                       const Journal& journal);
// A stored rule as the rule operations show it (no label).
[[nodiscard]] RuleItem rule_item(const StoredRule& rule);
// Senders and domains whose past view decisions point at one view, most decisions first.
[[nodiscard]] Result<std::vector<RuleCandidate>> candidates(const store::Connection& conn,
                                                            const store::AccountFilter& filter);

}  // namespace orvel::triage::senders
