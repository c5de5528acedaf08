// System label parsing and the trash/spam inbox rule.
#include "orvel/core/label_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using orvel::core::label_policy::LabelSet;
using orvel::core::label_policy::SystemLabel;
using UserLabel = orvel::contract::ids::LabelId;
using Kind = SystemLabel::Kind;

// An empty expected value means that parse must refuse the id.
struct LabelParseCase {
  const char* id;
  std::optional<SystemLabel> expected;
};

TEST(SystemLabelParse, Table) {
  const LabelParseCase cases[] = {
      {" inbox ", Kind::kInbox},
      {"Starred", Kind::kStarred},
      {"UNREAD", Kind::kUnread},
      {"important", Kind::kImportant},
      {"TRASH", Kind::kTrash},
      {"spam", Kind::kSpam},
      {"Sent", Kind::kSent},
      {"DRAFT", Kind::kDraft},
      {"chat", Kind::kChat},
      {"\u00a0\tINBOX\u3000", Kind::kInbox},  // Unicode white space is trimmed
      {"\u0085spam\u2028", Kind::kSpam},
      {"\fCATEGORY_\u2007", std::nullopt},  // trimmed to the bare prefix
      {"CATEGORY_PROMOTIONS", SystemLabel::category("promotions")},
      {"category_Social", SystemLabel::category("social")},
      {"CATEGORY_x", SystemLabel::category("x")},
      {"CATEGORY_", std::nullopt},
      {"CATEGORY", std::nullopt},
      {"INBOXES", std::nullopt},
      {"Label_12", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\u0130NBOX", std::nullopt},  // only ASCII letters change case
  };
  // The id is printed in quotes so that white space at its ends shows in a failure.
  for (const auto& c : cases) {
    EXPECT_EQ(SystemLabel::parse(c.id), c.expected) << "id: \"" << c.id << "\"";
  }
}

TEST(SystemLabelParse, CategoryKeepsNonAsciiUnchanged) {
  // Ä has a lower-case form, yet its two bytes must come back as they were, because case folding
  // stops at ASCII. The \x84 escape ends before "r", which is no hex digit.
  auto label = SystemLabel::parse("CATEGORY_\xC3\x84rger");  // "Ärger"
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(label->category_name(), "\xC3\x84rger");
}

TEST(LabelSet, OrdersSystemThenCategoriesThenUserLabels) {
  // The keys are listed out of order on purpose, so that the order read back below can come from
  // the set's comparison alone.
  const LabelSet set{UserLabel{3},
                     UserLabel{-1},
                     SystemLabel::category("social"),
                     SystemLabel::category("\xC3\xA9v"),  // "év": its first byte sorts after "s"
                     SystemLabel::category("promotions"),
                     Kind::kChat,
                     Kind::kInbox};
  std::vector<std::string> order;
  for (const auto& key : set) {
    if (const auto* s = std::get_if<SystemLabel>(&key)) {
      // System labels are written as the number of their kind, which is why the expected list
      // begins with "0" for the inbox and "8" for chat. Renumbering the enum changes these
      // strings.
      order.push_back(s->kind() == Kind::kCategory ? "cat:" + s->category_name()
                                                   : std::to_string(int(s->kind())));
    } else {
      order.push_back("user:" + std::get<UserLabel>(key).to_string());
    }
  }
  // Category names compare by unsigned byte, so 0xC3 follows "s"; as a signed char it would be
  // negative and come first. User labels compare as numbers, which puts -1 before 3.
  EXPECT_THAT(order, ::testing::ElementsAre("0", "8", "cat:promotions", "cat:social",
                                            "cat:\xC3\xA9v", "user:-1", "user:3"));
}

struct SanitizeCase {
  LabelSet in;
  LabelSet out;
};

TEST(LabelPolicySanitize, Table) {
  // Trash or spam removes the inbox label and leaves the others alone; without either, the inbox
  // label stays. A set has its own order, so the order in which a row lists its labels does not
  // matter.
  const SanitizeCase cases[] = {
      {{Kind::kInbox, Kind::kSpam, Kind::kUnread}, {Kind::kUnread, Kind::kSpam}},
      {{Kind::kInbox, Kind::kTrash}, {Kind::kTrash}},
      {{Kind::kInbox, Kind::kSent}, {Kind::kInbox, Kind::kSent}},
      {{}, {}},
      {{Kind::kTrash, Kind::kStarred, SystemLabel::category("social"), UserLabel{9}},
       {Kind::kTrash, Kind::kStarred, SystemLabel::category("social"), UserLabel{9}}},
      {{Kind::kInbox, UserLabel{4}}, {Kind::kInbox, UserLabel{4}}},
  };
  for (const auto& c : cases) {
    // Copied before the call, so that a change made to the argument would show in the second
    // check.
    const LabelSet before = c.in;
    EXPECT_EQ(orvel::core::label_policy::sanitize(c.in), c.out);
    EXPECT_EQ(c.in, before);  // the argument is left unchanged
  }
}

}  // namespace
