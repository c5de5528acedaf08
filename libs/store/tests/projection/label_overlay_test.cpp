// The pending-intent overlay: exactly the label intents that still stand over the provider's
// labels, and the effective labels are the provider's with it laid over them.
#include <gtest/gtest.h>

#include <string>

#include "../mail_fixture.h"

namespace orvel::store {
namespace {

using testing::MailDb;

TEST(LabelOverlay, HoldsTheStandingIntentsAndMakesTheEffectiveLabels) {
  struct Case {
    std::string_view what;
    std::int64_t label;       // the provider's label
    std::string_view intent;  // "desired, label, 'state'"
    bool in_overlay;
    bool deleted = false;
  };
  const Case cases[] = {
      {"removal pending", testing::kTrash, "0, 5, 'pending'", true},
      {"removal in flight", testing::kTrash, "0, 5, 'in_flight'", true},
      {"removal delivered", testing::kTrash, "0, 5, 'delivered'", true},
      {"removal failed", testing::kTrash, "0, 5, 'failed'", false},
      {"addition pending", testing::kInbox, "1, 7, 'pending'", true},
      {"addition delivered", testing::kInbox, "1, 6, 'delivered'", true},
      {"addition failed", testing::kInbox, "1, 7, 'failed'", false},
      {"removal of a label not carried", testing::kInbox, "0, 7, 'pending'", true},
      {"addition on a deleted message", testing::kInbox, "1, 7, 'pending'", true, true},
  };
  MailDb mail;
  mail.conversation(1);
  std::int64_t id = 0;
  for (const auto& c : cases) {
    mail.message({.id = ++id, .conversation = 1, .labels = {c.label}});
    mail.run(
        "INSERT INTO label_intent(message_id, desired, label_id, state, action_id, version, "
        "next_at) VALUES (" +
        std::to_string(id) + ", " + std::string(c.intent) + ", 'a', 1, 0)");
    if (c.deleted) mail.run("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(id));
  }
  id = 0;
  for (const auto& c : cases) {
    const std::string m = std::to_string(++id);
    // The intent's "desired, label, 'state'" read back as "label,desired,state".
    const std::string state(c.intent.substr(7, c.intent.size() - 8));
    const std::string expected = c.in_overlay ? m + "," + std::string(c.intent.substr(3, 1)) + "," +
                                                    std::string(c.intent.substr(0, 1)) + "," + state
                                              : "";
    EXPECT_EQ(
        mail.text_of("SELECT COALESCE(group_concat(message_id || ',' || label_id || ',' || "
                     "desired || ',' || state), '') FROM v_label_overlay WHERE message_id = " +
                     m),
        expected)
        << c.what;
  }
  // Provider labels less the overlay's removals, with its additions, for live messages only:
  // the same rows as the effective-label view, both ways.
  const std::string laid_over =
      "SELECT ml.message_id, ml.label_id FROM message_label ml JOIN message m ON m.id = "
      "ml.message_id WHERE m.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM v_label_overlay o "
      "WHERE o.message_id = ml.message_id AND o.label_id = ml.label_id AND o.desired = 0) "
      "UNION SELECT o.message_id, o.label_id FROM v_label_overlay o JOIN message m ON m.id = "
      "o.message_id WHERE m.deleted_at IS NULL AND o.desired = 1";
  const std::string effective = "SELECT message_id, label_id FROM v_message_labels_effective";
  // Each side whole, so that a compound on one side does not bind to the EXCEPT.
  const std::string laid_over_rows = "SELECT * FROM (" + laid_over + ")";
  EXPECT_EQ(mail.int_of("SELECT COUNT(*) FROM (" + laid_over_rows + " EXCEPT " + effective + ")"),
            0);
  EXPECT_EQ(mail.int_of("SELECT COUNT(*) FROM (" + effective + " EXCEPT " + laid_over_rows + ")"),
            0);
  EXPECT_EQ(mail.int_of("SELECT COUNT(*) FROM (" + effective + ")"), 7);
}

}  // namespace
}  // namespace orvel::store
