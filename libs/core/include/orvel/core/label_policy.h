// System labels as the provider names them, the per-message label key the effective-state
// rules read, and the one rule every message's labels obey: mail in trash or spam is not in
// the inbox.
//
//   auto label = SystemLabel::parse(" CATEGORY_Social ");  // category "social"
//   LabelSet clean = label_policy::sanitize(labels);        // inbox dropped beside trash
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "orvel/contract/ids.h"

namespace orvel::core::label_policy {

// One of the nine fixed provider labels, or a provider category with its lower-cased name.
// Ordering follows the kinds' declaration order, then category names byte by byte.
class SystemLabel {
 public:
  enum class Kind : std::uint8_t {
    kInbox,
    kUnread,
    kStarred,
    kImportant,
    kTrash,
    kSpam,
    kSent,
    kDraft,
    kChat,
    kCategory,
  };

  // A fixed label; kCategory here gives a category with an empty name.
  constexpr SystemLabel(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
  [[nodiscard]] static SystemLabel category(std::string name);

  // Reads a provider label identifier ("INBOX", "CATEGORY_SOCIAL"): trimmed, ASCII
  // case-insensitive. std::nullopt for a user label.
  [[nodiscard]] static std::optional<SystemLabel> parse(std::string_view id);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The category's name; empty for the fixed labels.
  [[nodiscard]] const std::string& category_name() const { return category_; }

  bool operator==(const SystemLabel&) const = default;
  std::strong_ordering operator<=>(const SystemLabel&) const = default;

 private:
  Kind kind_;
  std::string category_;
};

// One label of one message: a system label or a user label by its label row id. Sorts
// system labels (fixed, then categories) before user labels, user labels by id.
using LabelKey = std::variant<SystemLabel, contract::ids::LabelId>;
using LabelSet = std::set<LabelKey>;

// A copy of `labels` without inbox when trash or spam is present; nothing else changes.
[[nodiscard]] LabelSet sanitize(const LabelSet& labels);

}  // namespace orvel::core::label_policy
