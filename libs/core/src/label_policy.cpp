/*
 * Turns label ids into typed system labels and removes the inbox label from sets that also hold
 * trash or spam. Ids are trimmed and compared without regard to ASCII case, and an id that fits no
 * known form gives no label.
 */
#include "orvel/core/label_policy.h"

#include <array>
#include <utility>

#include "orvel/base/unicode_space.h"

#include "orvel/base/ascii.h"

namespace orvel::core::label_policy {
namespace {

using Kind = SystemLabel::Kind;

constexpr std::array<std::pair<std::string_view, Kind>, 9> kFixedLabels{{
    {"INBOX", Kind::kInbox},
    {"UNREAD", Kind::kUnread},
    {"STARRED", Kind::kStarred},
    {"IMPORTANT", Kind::kImportant},
    {"TRASH", Kind::kTrash},
    {"SPAM", Kind::kSpam},
    {"SENT", Kind::kSent},
    {"DRAFT", Kind::kDraft},
    {"CHAT", Kind::kChat},
}};

constexpr std::string_view kCategoryPrefix = "CATEGORY_";

}  // namespace

// Keeps the name exactly as given; the lower-casing happens in parse, so direct callers choose the
// spelling themselves.
SystemLabel SystemLabel::category(std::string name) {
  SystemLabel label(Kind::kCategory);
  label.category_ = std::move(name);
  return label;
}

std::optional<SystemLabel> SystemLabel::parse(std::string_view id) {
  const std::string upper = base::ascii_upper(base::trim_unicode_space(id));
  for (const auto& [text, kind] : kFixedLabels) {
    if (upper == text) return SystemLabel(kind);
  }
  // "CATEGORY_" alone names no category.
  if (upper.size() > kCategoryPrefix.size() && upper.starts_with(kCategoryPrefix)) {
    // The prefix was matched in upper case, and the rest goes back to lower case:
    // "Category_Social" and "CATEGORY_SOCIAL" both give the name "social".
    return category(base::ascii_lower(std::string_view(upper).substr(kCategoryPrefix.size())));
  }
  return std::nullopt;
}

LabelSet sanitize(const LabelSet& labels) {
  LabelSet out = labels;
  const bool junk =
      out.contains(SystemLabel(Kind::kTrash)) || out.contains(SystemLabel(Kind::kSpam));
  // Erasing a label that is not in the set does nothing, so no check for the inbox is needed.
  if (junk) out.erase(SystemLabel(Kind::kInbox));
  return out;
}

}  // namespace orvel::core::label_policy
