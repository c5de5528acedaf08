// The per-message junk-label and one-label conditions against the effective-label view they
// stand for: both must answer alike for every mix of provider labels, intents and deletion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../mail_fixture.h"
#include "orvel/store/ai_gate.h"

namespace orvel::store {
namespace {

using testing::MailDb;

TEST(JunkLabel, AgreesWithTheEffectiveLabelView) {
  struct Case {
    std::string_view what;
    std::int64_t label;       // the provider's label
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
      EXPECT_EQ(mail.int_of("SELECT " + ai_gate::effective_label_sql("m", label) +
                            " FROM message m WHERE m.id = " + m),
                mail.int_of("SELECT EXISTS (SELECT 1 FROM v_message_labels_effective e JOIN "
                            "label l ON l.id = e.label_id WHERE e.message_id = " +
                            m + " AND l.remote_id = '" + label + "')"))
          << c.what << ", " << label;
    }
  }
  EXPECT_EQ(ai_gate::junk_label_sql("m; DROP"), "(0)");
  EXPECT_EQ(ai_gate::effective_label_sql("m; DROP", "TRASH"), "(0)");
  EXPECT_EQ(ai_gate::effective_label_sql("m", "TRASH' OR '1"), "(0)");
}

// The view's rows for each mix of a provider label and an intent on the same or another
// label: each effective label once (its two halves never both yield a row), none for a
// deleted message.
TEST(EffectiveLabels, EachLabelOnceWhateverTheIntentOnIt) {
  struct Case {
    std::string_view what;
    std::vector<std::int64_t> stored;
    std::string_view intent;  // "" or "desired, label, 'state'"
    bool deleted;
    std::string_view labels;  // the effective labels, ascending
  };
  const Case cases[] = {
      {"stored only", {testing::kInbox, testing::kUserLabel}, "", false, "1,7"},
      {"stored and added, pending", {testing::kUserLabel}, "1, 7, 'pending'", false, "7"},
      {"stored and added, in flight", {testing::kUserLabel}, "1, 7, 'in_flight'", false, "7"},
      {"stored and added, delivered", {testing::kUserLabel}, "1, 7, 'delivered'", false, "7"},
      {"stored and added, failed", {testing::kUserLabel}, "1, 7, 'failed'", false, "7"},
      {"stored, removal pending",
       {testing::kInbox, testing::kUserLabel},
       "0, 7, 'pending'",
       false,
       "1"},
      {"stored, removal in flight", {testing::kUserLabel}, "0, 7, 'in_flight'", false, ""},
      {"stored, removal delivered", {testing::kUserLabel}, "0, 7, 'delivered'", false, ""},
      {"stored, removal failed", {testing::kUserLabel}, "0, 7, 'failed'", false, "7"},
      {"added only", {}, "1, 6, 'pending'", false, "6"},
      {"added but failed", {}, "1, 6, 'failed'", false, ""},
      {"deleted, stored and added", {testing::kUserLabel}, "1, 7, 'pending'", true, ""},
  };
  MailDb mail;
  mail.conversation(1);
  std::int64_t id = 0;
  for (const auto& c : cases) {
    mail.message({.id = ++id, .conversation = 1, .labels = c.stored});
    if (!c.intent.empty()) {
      mail.run(
          "INSERT INTO label_intent(message_id, desired, label_id, state, action_id, "
          "version, next_at) VALUES (" +
          std::to_string(id) + ", " + std::string(c.intent) + ", 'a', 1, 0)");
    }
    if (c.deleted) mail.run("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(id));
  }
  id = 0;
  for (const auto& c : cases) {
    const std::string m = std::to_string(++id);
    EXPECT_EQ(mail.text_of("SELECT COALESCE(group_concat(label_id, ','), '') FROM (SELECT "
                           "label_id FROM v_message_labels_effective WHERE message_id = " +
                           m + " ORDER BY label_id)"),
              std::string(c.labels))
        << c.what;
  }
  EXPECT_EQ(mail.int_of("SELECT COUNT(*) FROM v_message_labels_effective"),
            mail.int_of("SELECT COUNT(*) FROM (SELECT DISTINCT message_id, label_id FROM "
                        "v_message_labels_effective)"));
}

// The view read by message keys, alone, over a list of ids as the thread index reads it,
// and joined from a conversation's messages: the engine folds the view into each, so every
// row is reached by a key, with no temporary table and no pass over a whole table.
TEST(EffectiveLabels, ReadsByKeysAlone) {
  const std::string reads[] = {
      "SELECT label_id FROM v_message_labels_effective WHERE message_id = ?1",
      "SELECT e.message_id, l.id, l.role, l.remote_id FROM json_each(?1) j CROSS JOIN "
      "v_message_labels_effective e ON e.message_id = j.value JOIN label l ON l.id = e.label_id",
      "SELECT 1 FROM message m JOIN v_message_labels_effective e ON e.message_id = m.id JOIN "
      "label l ON l.id = e.label_id WHERE m.conversation_id = ?1 AND l.remote_id = 'TRASH'",
  };
  MailDb mail;
  for (const auto& sql : reads) {
    const std::string plan = mail.read([&](const Connection& conn) -> std::string {
      std::string details;
      auto st = conn.prepare("EXPLAIN QUERY PLAN " + sql);
      EXPECT_TRUE(st.has_value()) << sql;
      while (st && st->step().value_or(false)) details += std::string(st->column_text(3)) + ";";
      return details;
    });
    for (const std::string_view unwanted :
         {"TEMP B-TREE", "MATERIALIZE", "CO-ROUTINE", "AUTOMATIC", "SCAN m", "SCAN ml", "SCAN li",
          "SCAN e", "label_intent_due"}) {
      EXPECT_EQ(plan.find(unwanted), std::string::npos) << unwanted << " in " << plan;
    }
    EXPECT_NE(plan.find("SEARCH li USING PRIMARY KEY (message_id=? AND label_id=?)"),
              std::string::npos)
        << plan;
  }
}

}  // namespace
}  // namespace orvel::store
