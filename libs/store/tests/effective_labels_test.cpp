// The per-message junk-label and one-label conditions against the effective-label view they
// stand for: both must answer alike for every mix of provider labels, intents and deletion.
#include <gtest/gtest.h>

#include <string>

#include "mail_fixture.h"
#include "orvel/store/ai_gate.h"

namespace orvel::store {
namespace {

using testing::MailDb;

// Stores one message per case, with a single provider label and at most one intent row, and asks
// for the junk verdict twice: through the SQL condition ai_gate builds for a table alias, and
// through the view joined to label. Both are held to the value in the case table, so they cannot
// drift off together. All messages are in place before the first check, so each condition must
// pick its own among the others.
TEST(JunkLabel, AgreesWithTheEffectiveLabelView) {
  struct Case {
    std::string_view what;
    std::int64_t label;       // the provider's label
    // Spliced into the VALUES list as three columns, which is why the state brings its own quotes.
    // A desired of 1 adds the label and 0 removes it; "0, 5, 'failed'" on a trashed message leaves
    // it junk, as a failed intent no longer counts.
    std::string_view intent;  // "" or "desired, label, 'state'"
    bool deleted;
    bool junk;
  };
  const Case cases[] = {
      {"inbox only", testing::kInbox, "", false, false},
      {"provider spam", testing::kSpam, "", false, true},
      {"provider trash, removal pending", testing::kTrash, "0, 5, 'pending'", false, false},
      {"provider trash, removal delivered", testing::kTrash, "0, 5, 'delivered'", false, false},
      {"provider trash, removal failed", testing::kTrash, "0, 5, 'failed'", false, true},
      {"spam added in flight", testing::kInbox, "1, 6, 'in_flight'", false, true},
      {"trash added and delivered", testing::kInbox, "1, 5, 'delivered'", false, true},
      {"trash added but failed", testing::kInbox, "1, 5, 'failed'", false, false},
      {"removal of another label", testing::kSpam, "0, 1, 'pending'", false, true},
      {"deleted spam", testing::kSpam, "", true, false},
      {"deleted, spam added", testing::kInbox, "1, 6, 'pending'", true, false},
  };
  MailDb mail;
  mail.conversation(1);
  std::int64_t id = 0;
  for (const auto& c : cases) {
    mail.message({.id = ++id, .conversation = 1, .labels = {c.label}});
    if (!c.intent.empty()) {
      mail.run(
          "INSERT INTO label_intent(message_id, desired, label_id, state, action_id, "
          "version, next_at) VALUES (" +
          std::to_string(id) + ", " + std::string(c.intent) + ", 'a', 1, 0)");
    }
    if (c.deleted) {
      mail.run("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(id));
    }
  }
  // Cases and messages meet by position alone, so both loops must count from the same start in the
  // same order.
  id = 0;
  for (const auto& c : cases) {
    const std::string m = std::to_string(++id);
    EXPECT_EQ(
        mail.int_of("SELECT " + ai_gate::junk_label_sql("m") + " FROM message m WHERE m.id = " + m),
        c.junk ? 1 : 0)
        << c.what;
    EXPECT_EQ(mail.int_of("SELECT EXISTS (SELECT 1 FROM v_message_labels_effective e JOIN label "
                          "l ON l.id = e.label_id WHERE e.message_id = " +
                          m + " AND l.role IN ('spam', 'trash'))"),
              c.junk ? 1 : 0)
        << c.what;
    // The one-label form of the same rule, for each provider label.
    for (const std::string label : {"INBOX", "SPAM", "TRASH"}) {
      // Goes by remote_id where the junk check goes by role, and has no expected column: the view
      // is the measure.
      EXPECT_EQ(mail.int_of("SELECT " + ai_gate::effective_label_sql("m", label) +
                            " FROM message m WHERE m.id = " + m),
                mail.int_of("SELECT EXISTS (SELECT 1 FROM v_message_labels_effective e JOIN "
                            "label l ON l.id = e.label_id WHERE e.message_id = " +
                            m + " AND l.remote_id = '" + label + "')"))
          << c.what << ", " << label;
    }
  }
  // An alias or label that is no plain name gives a constant false condition, so the surrounding
  // query still parses and matches nothing.
  EXPECT_EQ(ai_gate::junk_label_sql("m; DROP"), "(0)");
  EXPECT_EQ(ai_gate::effective_label_sql("m; DROP", "TRASH"), "(0)");
  EXPECT_EQ(ai_gate::effective_label_sql("m", "TRASH' OR '1"), "(0)");
}

}  // namespace
}  // namespace orvel::store
