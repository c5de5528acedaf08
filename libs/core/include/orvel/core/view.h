// The view predicate: one value describes every thread list (built-in views, custom
// views, list sections, label folders, searches). Predicates are plain values, deep-copied
// and owned by their holder; they are stored and exchanged in a JSON form tagged by "op".
//
//   using orvel::core::view::Pred;
//   Pred p = Pred::simplify(Pred::And{{Pred::Flag{ThreadFlag::kUnread}, Pred::True{}}});
//   // p is Pred::Flag{kUnread}
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core::view {

// Each name is also the conv_index column that holds the flag.
enum class ThreadFlag : std::uint8_t {
  kInInbox,
  kUnread,
  kStarred,
  kPinned,
  kVip,
  kUrgent,
  kTracked,
  kHasAttachments,
  kHasOtp,
  kHasInvite,
  kHasDraft,
  kHasPendingIntent,
};

// The name is the text stored in conv_index.placement and bound in SQL.
enum class Placement : std::uint8_t {
  kTrash,
  kSpam,
  kBlocked,
  kGated,
  kSnoozed,
  kAside,
  kPrimary,
  kOther,
  kNotifications,
  kDeliveries,
  kPaperTrail,
  kBullshit,
  kAiSpam,
  kOut,
};

// Deliberately no "<=" and no "=": moments and sizes are only tested one-sided.
enum class Cmp : std::uint8_t { kLt, kGe, kGt };

enum class AddressRole : std::uint8_t {
  kFrom,
  kTo,
  kCc,
  kAny,     // the sender or any to/cc/bcc recipient
  kPerson,  // as kAny, plus every other confirmed address of a matching contact
};

// Wire names ("in_inbox", "paper_trail", "ge", "person", ...).
[[nodiscard]] std::string_view name(ThreadFlag flag);
[[nodiscard]] std::string_view name(Placement placement);
[[nodiscard]] std::string_view name(Cmp cmp);
[[nodiscard]] std::string_view name(AddressRole role);
// SQL operator of a comparison: "<", ">=", ">".
[[nodiscard]] std::string_view sql_operator(Cmp cmp);

[[nodiscard]] std::optional<ThreadFlag> thread_flag_from_name(std::string_view text);
[[nodiscard]] std::optional<Placement> placement_from_name(std::string_view text);
[[nodiscard]] std::optional<Cmp> cmp_from_name(std::string_view text);
[[nodiscard]] std::optional<AddressRole> address_role_from_name(std::string_view text);

namespace detail {
template <typename T, typename Variant>
struct IsAlternative : std::false_type {};
template <typename T, typename... Alts>
struct IsAlternative<T, std::variant<Alts...>>
    : std::bool_constant<(std::is_same_v<T, Alts> || ...)> {};
}  // namespace detail

// A predicate over one conversation (one conv_index row). Identifiers are the raw signed
// 64-bit row ids and moments are epoch milliseconds: both are bound as SQL integers.
struct Pred {
  struct True {
    bool operator==(const True&) const = default;
  };
  struct False {
    bool operator==(const False&) const = default;
  };
  struct And {
    std::vector<Pred> all;
    bool operator==(const And&) const;
  };
  struct Or {
    std::vector<Pred> any;
    bool operator==(const Or&) const;
  };
  // Owns its one child; copies are deep.
  class Not {
   public:
    explicit Not(Pred child);
    Not(const Not& other);
    Not(Not&& other) noexcept;
    Not& operator=(const Not& other);
    Not& operator=(Not&& other) noexcept;
    ~Not();
    [[nodiscard]] const Pred& child() const { return *child_; }
    [[nodiscard]] Pred& child() { return *child_; }
    bool operator==(const Not& other) const;

   private:
    std::unique_ptr<Pred> child_;
  };
  struct Flag {
    ThreadFlag flag;
    bool operator==(const Flag&) const = default;
  };
  struct Placement {
    std::vector<view::Placement> placements;
    bool operator==(const Placement&) const = default;
  };
  struct Accounts {
    std::vector<std::int64_t> account_ids;
    bool operator==(const Accounts&) const = default;
  };
  struct AccountAddress {
    std::string text;
    bool operator==(const AccountAddress&) const = default;
  };
  struct LastMessageAt {
    Cmp cmp;
    std::int64_t at;  // epoch milliseconds
    bool operator==(const LastMessageAt&) const = default;
  };
  struct FromParticipants {
    std::vector<std::int64_t> participant_ids;
    bool operator==(const FromParticipants&) const = default;
  };
  struct Address {
    AddressRole role;
    std::string text;
    bool operator==(const Address&) const = default;
  };
  struct Subject {
    std::string text;
    bool operator==(const Subject&) const = default;
  };
  // Already in the full-text index's query syntax (see search::fts_quote).
  struct Fts {
    std::string query;
    bool operator==(const Fts&) const = default;
  };
  struct Filename {
    std::string text;
    bool operator==(const Filename&) const = default;
  };
  // Label name or role, compared case folded.
  struct Label {
    std::string name;
    bool operator==(const Label&) const = default;
  };
  struct HasOutgoing {
    bool operator==(const HasOutgoing&) const = default;
  };
  struct Size {
    Cmp cmp;
    std::int64_t bytes;
    bool operator==(const Size&) const = default;
  };
  struct ViewMember {
    std::int64_t view_id;
    bool operator==(const ViewMember&) const = default;
  };
  struct SnoozedUntilSet {
    bool operator==(const SnoozedUntilSet&) const = default;
  };
  struct LabelId {
    std::int64_t label_id;
    bool operator==(const LabelId&) const = default;
  };
  struct Contact {
    std::int64_t contact_id;
    bool operator==(const Contact&) const = default;
  };

  // Alternatives in their fixed order; node.index() is the alternative's number.
  using Node = std::variant<True, False, And, Or, Not, Flag, Placement, Accounts, AccountAddress,
                            LastMessageAt, FromParticipants, Address, Subject, Fts, Filename, Label,
                            HasOutgoing, Size, ViewMember, SnoozedUntilSet, LabelId, Contact>;

  Node node;

  Pred() : node(True{}) {}
  template <typename Alt>
  requires detail::IsAlternative<std::remove_cvref_t<Alt>, Node>::value Pred(Alt&& alt)
      : node(std::forward<Alt>(alt)) {}  // NOLINT: implicit by design

  template <typename Alt>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<Alt>(node);
  }
  template <typename Alt>
  [[nodiscard]] const Alt* get_if() const {
    return std::get_if<Alt>(&node);
  }

  // Folds True/False through And, Or and Not, flattens nested And/Or and removes double
  // negation. Nothing else is rewritten: no reordering, deduplication or De Morgan.
  [[nodiscard]] static Pred simplify(Pred pred);
  // The simplified negation of pred. (`not` is a C++ keyword.)
  [[nodiscard]] static Pred not_(Pred pred);  // NOLINT(readability-identifier-naming)
  [[nodiscard]] static Pred placement(view::Placement placement);

  bool operator==(const Pred& other) const;
};

// JSON form: {"op": "<alternative>", ...payload keys in declaration order}.
void to_json(nlohmann::json& out, const Pred& pred);
// The same with the keys kept in declaration order when written.
void to_json(nlohmann::ordered_json& out, const Pred& pred);
[[nodiscard]] std::string to_json_text(const Pred& pred);

// Reads the JSON form back. Unknown "op" values, missing keys and wrong value kinds are
// refused with a message naming the problem; unknown extra keys are ignored. Nesting is
// bounded so that hostile stored documents cannot exhaust the stack.
[[nodiscard]] std::expected<Pred, std::string> pred_from_json(const nlohmann::json& json);

}  // namespace orvel::core::view
