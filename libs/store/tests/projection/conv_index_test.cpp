// The thread index on a real database: facts, badges, rows and tombstones, widening to
// rare senders and clusters, watches, one-time rechecks and suggestion expiry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../mail_fixture.h"
#include "orvel/store/projection.h"
#include "orvel/store/settings.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/stored_json.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using testing::kDraftLabel;
using testing::kInbox;
using testing::kUnread;
using ::testing::Optional;
using Message = testing::MailDb::Message;
namespace badge = orvel::contract::enums::badge;

// Participants 10 and 11 and an empty conversation 1 are ready for each test. The tests rely on a
// difference between two helpers: touch runs SQL and has the conversation projected again in the
// same transaction, while run leaves the stored row as it is unless a watch reacts to the write.
class ConvIndexTest : public ::testing::Test {
 protected:
  ConvIndexTest() {
    mail_.participant(10, "alice@example.org", "Alice");
    mail_.participant(11, "bob@example.org");
    mail_.conversation(1);
  }

  // Gathers the facts from the tables at the moment of the call, not from the stored conv_index
  // row, so it also sees rows written without a touch. A store error fails the test and looks like
  // "no facts" to the caller, which is why several tests assert the result first.
  std::optional<projection::ConvFacts> facts(std::int64_t conversation) {
    return mail_.read([&](const Connection& c) {
      auto r = projection::gather(c, conversation, mail_.now());
      EXPECT_TRUE(r.has_value());
      return r ? *r : std::nullopt;
    });
  }

  testing::MailDb mail_;
};

TEST_F(ConvIndexTest, DraftDoesNotSetSubjectSnippetOrLastMessage) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100, .subject = "Received"});
  // The draft is newer and has another sender and subject, so if it were taken for the latest
  // message, the subject, the time (200) and the sender (11) would all come out wrong.
  mail_.message({.id = 2,
                 .conversation = 1,
                 .from = 11,
                 .sent_at = 200,
                 .outgoing = true,
                 .labels = {kDraftLabel},
                 .subject = "Draft"});
  EXPECT_EQ(mail_.column(1, "subject"), "Received");
  EXPECT_EQ(mail_.column(1, "snippet"), "snippet 1");
  EXPECT_EQ(mail_.column(1, "last_message_at"), "100");
  // The draft is left out as the latest message but still counts as a message.
  EXPECT_EQ(mail_.column(1, "message_count"), "2");
  EXPECT_EQ(mail_.column(1, "from_participant"), "10");
}

TEST_F(ConvIndexTest, ModelVerdictsCountOnlyWhereAiSortingIsOn) {
  // A sender the owner wrote to is past the first-time-sender gate.
  mail_.run("INSERT INTO sent_recipient(account_id, participant_id, count) VALUES (1, 10, 1)");
  // The verdict stays the same through the whole test; what changes is whether it may be used,
  // which depends on both the global setting and the account's own switch.
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  mail_.touch(1,
              "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) "
              "VALUES (1, 'bullshit', 0, 'llm', 0)");
  EXPECT_EQ(mail_.column(1, "placement"), "primary");  // catalogue default: off
  mail_.run("INSERT INTO setting VALUES ('global', 'ai.categorize', 'true', 0)");
  EXPECT_EQ(mail_.column(1, "placement"), "bullshit");  // the watch re-projected it
  // The global setting is still true here, so the account's switch alone takes the model's verdict
  // out of force.
  mail_.touch(1, "UPDATE account SET ai_enabled = 0 WHERE id = 1");
  EXPECT_EQ(mail_.column(1, "placement"), "primary");
  mail_.touch(1, "UPDATE account SET ai_enabled = 1 WHERE id = 1");
  // A stored value that is not a JSON boolean reads as the catalogue default (off).
  std::vector<std::pair<std::string, const char*>> stored_and_placement = {
      {"1", "primary"}, {R"("true")", "primary"}, {"{", "primary"}, {"null", "primary"}};
  // Nor is text a document parser would take for true but that is no JSON text.
  for (auto& damaged : orvel::testing::not_json_copies("true")) {
    stored_and_placement.emplace_back(std::move(damaged.text), "primary");
  }
  // Valid JSON with white space around it is the one text that must turn sorting on. It comes
  // last, which also shows that the "primary" results before it were not due to something else
  // being off.
  stored_and_placement.emplace_back(" \t\r\ntrue\r\n", "bullshit");
  for (const auto& [stored, placement] : stored_and_placement) {
    SCOPED_TRACE(stored);
    mail_.run("UPDATE setting SET value_json = " + orvel::testing::sql_text(stored) +
              " WHERE scope = 'global' AND key = 'ai.categorize'");
    // Most texts here read as "off" just like the one before, so the effective value does not
    // change; the touch makes sure that the row is projected under the text of this case.
    mail_.touch(1);
    EXPECT_EQ(mail_.column(1, "placement"), placement);
  }
}

TEST_F(ConvIndexTest, RuleVerdicts) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  // Both the decider 'rule' and the reason that begins with "Rule: " are needed for a rule
  // category.
  mail_.touch(1,
              "INSERT INTO classification(message_id, category, urgent, decided_by, why, "
              "created_at) VALUES (1, 'paper_trail', 0, 'rule', 'Rule: receipts', 0)");
  auto f = facts(1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rule_category, orvel::contract::enums::Category::kPaperTrail);
  // A one-time-code verdict whose code is gone counts as no classification.
  mail_.touch(1, "UPDATE classification SET why = 'One-time code', category = 'notifications'");
  f = facts(1);
  EXPECT_EQ(f->class_urgent, std::nullopt);
  EXPECT_EQ(f->rule_category, std::nullopt);
  // With the extraction in place the same verdict counts again. Urgency goes from "unknown" to
  // false, which shows that the verdict is read and not merely defaulted.
  mail_.touch(1,
              "INSERT INTO extraction(id, message_id, kind, data_json, trusted) VALUES "
              "(9, 1, 'otp', '{}', 1)");
  f = facts(1);
  EXPECT_EQ(f->class_urgent, false);
  EXPECT_EQ(f->class_category, orvel::contract::enums::Category::kNotifications);
}

// With AI sorting off, a model verdict is read as primary and not urgent, also when it was
// primary and urgent; other deciders keep theirs, and only a rule named "Rule: ..." gives a
// rule category.
TEST_F(ConvIndexTest, ClassificationByDecider) {
  using orvel::contract::enums::Category;
  // An empty urgent_read says that the verdict is treated as missing; category_read is then not
  // compared.
  struct Case {
    const char* category;
    int urgent;
    const char* decided_by;
    const char* why;
    std::optional<bool> urgent_read;
    Category category_read;
    std::optional<Category> rule_category;
  };
  // First case: a model said primary and urgent, and with sorting off it reads as primary and not
  // urgent. The user's spam and urgent is kept. "Rule:parcels" lacks the space after the colon and
  // gives no rule category. "Primary" with a capital is not a known category, so that verdict
  // counts as missing.
  const Case cases[] = {
      {"primary", 1, "llm", "x", false, Category::kPrimary, std::nullopt},
      {"spam", 0, "ai", "x", false, Category::kPrimary, std::nullopt},
      {"spam", 1, "user", "x", true, Category::kSpam, std::nullopt},
      {"deliveries", 0, "rule", "Rule: parcels", false, Category::kDeliveries,
       Category::kDeliveries},
      {"deliveries", 0, "rule", "rule: parcels", false, Category::kDeliveries,
       Category::kDeliveries},  // LIKE ignores ASCII case
      {"deliveries", 0, "rule", "Rule:parcels", false, Category::kDeliveries, std::nullopt},
      {"deliveries", 0, "gate", "Rule: parcels", false, Category::kDeliveries, std::nullopt},
      {"Primary", 1, "user", "x", std::nullopt, Category::kPrimary, std::nullopt},
  };
  // Marks the sender as someone the owner has written to, so the gate for new senders does not
  // come into the result.
  mail_.run("INSERT INTO sent_recipient(account_id, participant_id, count) VALUES (1, 10, 1)");
  std::int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.category) + " " + c.decided_by + " " + c.why);
    // The fixture has already made conversation 1; the other cases need one of their own so that
    // verdicts do not mix.
    if (id > 1) mail_.conversation(id);
    mail_.message({.id = id, .conversation = id, .from = 10, .sent_at = 100});
    mail_.touch(id,
                "INSERT INTO classification(message_id, category, urgent, decided_by, why, "
                "created_at) VALUES (" +
                    std::to_string(id) + ", '" + c.category + "', " + std::to_string(c.urgent) +
                    ", '" + c.decided_by + "', '" + c.why + "', 0)");
    auto f = facts(id);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->class_urgent, c.urgent_read);
    // Without an urgency there is no verdict, and the category carries no meaning to compare.
    if (c.urgent_read) {
      EXPECT_EQ(f->class_category, c.category_read);
    }
    EXPECT_EQ(f->rule_category, c.rule_category);
    ++id;
  }
}

TEST_F(ConvIndexTest, ForeignLanguageOutsideTheOwnersLanguages) {
  // With no stored setting the owner's languages are the default, en and ru. expected is the code
  // to show as foreign, in the spelling the message has, or nothing when the owner reads the
  // language.
  struct Case {
    const char* lang;
    std::optional<std::string> setting;  // none stored
    std::optional<std::string> expected;
  };
  // "DE" stays upper-case in the result, but is compared without regard to case: ["de"] covers it,
  // and ["ös"] covers "ÖS". An empty list is a valid list, so even "en" is foreign then. "unknown"
  // in lower case means no language, while "UNKNOWN" is treated as a code like any other.
  const Case cases[] = {{"DE", std::nullopt, "DE"},
                        {"DE", R"(["de"])", std::nullopt},
                        {"unknown", std::nullopt, std::nullopt},
                        {"", std::nullopt, std::nullopt},
                        {"ru", "\"not a list\"", std::nullopt},
                        {"ÖS", R"(["ös"])", std::nullopt},
                        // A list holding anything but texts is not the owner's list.
                        {"de", R"(["de", 1])", "de"},
                        {"en", "[]", "en"},
                        {"UNKNOWN", std::nullopt, "UNKNOWN"},
                        {"de", " \t\r\n[\"de\"]\r\n", std::nullopt}};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A list that is no JSON text is not the owner's list either.
  const auto damaged = orvel::testing::not_json_copies(R"(["de"])");
  // If a damaged text were read as ["de"], the mail would not be foreign. Getting "de" back shows
  // that the default list was used.
  for (const auto& d : damaged) all.push_back({"de", d.text, "de"});
  std::int64_t id = 1;
  for (const auto& c : all) {
    // Clears the row of the case before, so that a case without a setting really meets none.
    mail_.run("DELETE FROM setting WHERE key = 'ai.myLanguages'");
    if (c.setting) {
      mail_.run("INSERT INTO setting VALUES ('global', 'ai.myLanguages', " +
                orvel::testing::sql_text(*c.setting) + ", 0)");
    }
    // The messages pile up in one conversation, and 100 * id makes the one of this case the
    // latest, whose language is the one reported.
    mail_.message({.id = id,
                   .conversation = 1,
                   .from = 10,
                   .sent_at = 100 * id,
                   .extra_columns = ", lang",
                   .extra_values = std::string(", '") + c.lang + "'"});
    auto f = facts(1);
    EXPECT_EQ(f->lang, c.expected) << c.lang;
    ++id;
  }
}

// Only an object whose "ok" is the boolean false is a failed authentication; anything else
// stored, readable or not, counts as not failed.
TEST_F(ConvIndexTest, AuthenticationFailsOnlyOnOkFalse) {
  // The text is pasted into the INSERT as it is, which is why the values carry their own SQL
  // quotes and NULL can be written without them.
  struct Case {
    std::string auth_json;  // SQL literal
    bool failed;
  };
  // The number 0, the text "false" and null are not the boolean false and do not count as a
  // failure. Neither does a failing object inside an array, nor an object that is cut off before
  // its closing brace.
  std::vector<Case> cases = {{R"('{"ok":false}')", true},
                             {R"('{"spf":"fail","ok":false}')", true},
                             {R"('{"ok":true}')", false},
                             {R"('{"ok":0}')", false},
                             {R"('{"ok":"false"}')", false},
                             {R"('{"ok":null}')", false},
                             {R"('[{"ok":false}]')", false},
                             {R"('{"ok":false')", false},
                             {"''", false},
                             {"NULL", false},
                             {orvel::testing::sql_text(" \t\r\n{\"ok\":false}\r\n"), true}};
  // Text a document parser would take for a failure but that is no JSON text.
  for (const auto& d : orvel::testing::not_json_copies(R"({"ok":false})")) {
    cases.push_back({orvel::testing::sql_text(d.text), false});
  }
  std::int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_json);
    // Each case becomes the latest message of the same conversation. The two failing cases come
    // first, so the false results after them also show that an older failure does not stick to the
    // conversation.
    mail_.message({.id = id,
                   .conversation = 1,
                   .from = 10,
                   .sent_at = 100 * id,
                   .extra_columns = ", auth_json",
                   .extra_values = ", " + c.auth_json});
    auto f = facts(1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->auth_fail, c.failed);
    ++id;
  }
}

// A transaction that read the owner's languages and then changed them projects its
// conversations under the languages it wrote.
TEST_F(ConvIndexTest, ProjectionFollowsASettingWrittenAfterItWasRead) {
  // Projected under the default languages, en and ru, so the conversation starts with a badge for
  // DE.
  mail_.message({.id = 1,
                 .conversation = 1,
                 .from = 10,
                 .sent_at = 100,
                 .extra_columns = ", lang",
                 .extra_values = ", 'DE'"});
  ASSERT_THAT(mail_.column(1, "badges_json"), Optional(::testing::HasSubstr("DE")));
  mail_.run("", [](WriteTx& tx) {
    // Reading before the write is the point of the test: an answer remembered from here would be
    // out of date when the projection runs.
    EXPECT_EQ(settings::value(tx.conn(), "ai.myLanguages", std::nullopt),
              nlohmann::json::array({"en", "ru"}));
    // Plain SQL instead of the settings writer, so the new list has to be noticed without that
    // writer's help.
    EXPECT_TRUE(
        tx.conn().exec(R"(INSERT INTO setting VALUES ('global', 'ai.myLanguages', '["de"]', 0))"));
    tx.touch_conversation(1);
  });
  // The badge goes away because "de" is now in the list, compared without regard to case with the
  // message's "DE".
  EXPECT_THAT(mail_.column(1, "badges_json"), Optional(::testing::Not(::testing::HasSubstr("DE"))));
}

TEST_F(ConvIndexTest, AttachmentTestIgnoresSignaturesAndSmallImages) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  // Adds one attachment and returns the flag of the whole conversation. The rows stay, so "0" says
  // that none of the parts so far counts, and "1" after a "0" must come from the part just added.
  auto add = [&](int part, const char* type, const char* name, std::int64_t size, int is_inline) {
    mail_.touch(1,
                "INSERT INTO attachment(message_id, part_id, filename_safe, mime_declared, "
                "size, is_inline, danger) VALUES (1, '" +
                    std::to_string(part) + "', '" + name + "', '" + type + "', " +
                    std::to_string(size) + ", " + std::to_string(is_inline) + ", 'openable')");
    return mail_.column(1, "has_attachments");
  };
  // Sets the message's own flag, which decides as long as no attachment rows exist.
  mail_.touch(1, "UPDATE message SET has_attachments = 1");
  EXPECT_EQ(mail_.column(1, "has_attachments"), "1");  // no rows: its own flag
  // Large, but shown inline, so it is part of the text and not an attachment.
  EXPECT_EQ(add(1, "image/png", "logo.png", 500000, 1), "0");
  // Not inline, but 10000 bytes is small enough for an image to be taken for decoration.
  EXPECT_EQ(add(2, "image/jpeg", "photo.jpg", 10000, 0), "0");
  EXPECT_EQ(add(3, "application/pkcs7-signature", "smime.p7s", 4000, 0), "0");
  // 60000 bytes is above the general limit for small images; the name, "image" and three digits,
  // is what rules it out.
  EXPECT_EQ(add(4, "image/png", "Image123.png", 60000, 0), "0");
  EXPECT_EQ(add(5, "text/calendar", "invite.ics", 900, 0), "1");  // no invitation extraction
  // Takes the counting part away again; otherwise the next check would be "1" whatever the new
  // part is.
  mail_.touch(1, "DELETE FROM attachment WHERE part_id = '5'");
  EXPECT_EQ(add(6, "image/png", "chart.png", 60000, 0), "1");
  mail_.touch(1, "DELETE FROM attachment WHERE part_id = '6'");
  // The name has the pattern of a generated image, but 70000 bytes is above the larger limit that
  // goes with such names, so it counts.
  EXPECT_EQ(add(7, "image/gif", "image001.gif", 70000, 0), "1");
}

// Types and names are compared lower-cased in Unicode: a KELVIN SIGN (U+212A) lower-cases to
// "k", so a signature type written with it is still a signature part.
TEST_F(ConvIndexTest, AttachmentTestLowerCasesTypesInUnicode) {
  struct Case {
    const char* type;
    const char* name;
    const char* has_attachments;
  };
  // The Kelvin sign lower-cases to a plain k, so the first two types become the two pkcs7
  // signature types. The Angstrom sign lower-cases to another letter, and that part stays an
  // attachment. Where the name is "x", the type alone must decide.
  const Case cases[] = {
      {"application/p\u212Acs7-signature", "smime.p7s", "0"},
      {"APPLICATION/X-P\u212ACS7-SIGNATURE", "x", "0"},
      {"Application/PKCS7-Signature", "x", "0"},
      {"application/p\u212Bcs7-signature", "x", "1"},  // an Angstrom sign is no letter k
  };
  std::int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    if (id > 1) mail_.conversation(id);
    mail_.message({.id = id, .conversation = id, .from = 10, .sent_at = 100});
    mail_.touch(id,
                "INSERT INTO attachment(message_id, part_id, filename_safe, mime_declared, "
                "size, is_inline, danger) VALUES (" +
                    std::to_string(id) + ", '1', '" + c.name + "', '" + c.type +
                    "', 4000, 0, 'openable')");
    EXPECT_EQ(mail_.column(id, "has_attachments"), c.has_attachments);
    ++id;
  }
}

// The size limits are inclusive, a NULL size counts as 0, the sniffed type wins over the
// declared one, and the names matched by pattern are lower-cased first.
TEST_F(ConvIndexTest, AttachmentTestSizeLimitsAndNames) {
  // Each case is one attachment that is not inline, in a conversation of its own, so the flag
  // answers for that part alone.
  struct Case {
    const char* sniffed;  // nullptr: NULL
    const char* declared;
    const char* name;
    const char* size;  // SQL literal
    const char* has_attachments;
  };
  // Images up to 16384 bytes are ignored, and 16385 counts. Names of "image" and exactly three
  // digits have a higher limit, 65536, so at 60000 bytes image001 and image042 are ignored while
  // image01 and image0001 count. The name smime.p7s marks a signature under a generic type, but
  // not under text/plain.
  const Case cases[] = {
      {nullptr, "image/png", "chart.png", "16384", "0"},
      {nullptr, "image/png", "chart.png", "16385", "1"},
      {nullptr, "image/png", "chart.png", "NULL", "0"},
      {nullptr, "image/png", "image001.png", "65536", "0"},
      {nullptr, "image/png", "image001.png", "65537", "1"},
      {nullptr, "image/png", "IMAGE001.PNG", "60000", "0"},
      {nullptr, "image/jpeg", "image042.jpeg", "60000", "0"},
      {nullptr, "image/png", "image01.png", "60000", "1"},
      {nullptr, "image/png", "image0001.png", "60000", "1"},
      {"image/png", "application/zip", "x.zip", "900", "0"},
      {"application/zip", "image/png", "x.png", "900", "1"},
      {nullptr, "application/octet-stream", "SMIME.P7S", "4000", "0"},
      {nullptr, "", "smime.p7s", "4000", "0"},
      {nullptr, "text/plain", "smime.p7s", "4000", "1"},
  };
  std::int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.size);
    if (id > 1) mail_.conversation(id);
    mail_.message({.id = id, .conversation = id, .from = 10, .sent_at = 100});
    // Builds either a quoted literal or a bare NULL. A quoted 'NULL' would be a sniffed type of
    // that name and would win over the declared one.
    const std::string sniffed = c.sniffed ? std::string("'") + c.sniffed + "'" : "NULL";
    mail_.touch(id,
                "INSERT INTO attachment(message_id, part_id, filename_safe, mime_sniffed, "
                "mime_declared, size, is_inline, danger) VALUES (" +
                    std::to_string(id) + ", '1', '" + c.name + "', " + sniffed + ", '" +
                    c.declared + "', " + c.size + ", 0, 'openable')");
    EXPECT_EQ(mail_.column(id, "has_attachments"), c.has_attachments);
    ++id;
  }
}

// The sender facts come from the latest message that came in, and they need a known sender on it.
// The three conversations cover no sender, no incoming mail, and a sender the owner has no history
// with.
TEST_F(ConvIndexTest, SenderFactsNeedALatestInboundSender) {
  mail_.message({.id = 1, .conversation = 1, .from = std::nullopt, .sent_at = 100});
  auto f = facts(1);
  EXPECT_FALSE(f->sender);
  EXPECT_FALSE(f->new_sender);
  mail_.conversation(2);
  // The same participant 10, but on an outgoing message: with no incoming mail there is neither a
  // sender nor a verdict to speak of.
  mail_.message({.id = 2, .conversation = 2, .from = 10, .sent_at = 100, .outgoing = true});
  f = facts(2);
  EXPECT_FALSE(f->sender);
  EXPECT_EQ(f->class_urgent, std::nullopt);
  mail_.conversation(3);
  mail_.message({.id = 3, .conversation = 3, .from = 11, .sent_at = 100});
  f = facts(3);
  ASSERT_TRUE(f->sender);
  // Nothing says that the owner ever wrote to participant 11, so the sender is new.
  EXPECT_TRUE(f->new_sender);
}

TEST_F(ConvIndexTest, GateReadinessAfterAStoppedSentScan) {
  // The account is past its first sync, its scan of sent mail was stopped, and the gate was
  // recorded as starting at 500.
  mail_.run(R"sql(
    INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES (1, 'steady', 1);
    INSERT INTO setting VALUES ('account:1', 'runtime.sync.sentScan', '{"stopped":true}', 0),
                               ('account:1', 'runtime.gate.since', '500', 0);)sql");
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 400});
  mail_.conversation(2);
  mail_.message({.id = 2, .conversation = 2, .from = 11, .sent_at = 500});
  // The gate covers conversations from its start onwards, the start included: the first message at
  // 400 is too early, and the one at 500 is just in time.
  EXPECT_FALSE(facts(1)->gate_ready);
  EXPECT_TRUE(facts(2)->gate_ready);
  // The contacts have not been synced in this setup, so the readiness above does not depend on
  // them.
  EXPECT_FALSE(facts(2)->contacts_synced);
}

// A stored gate start that is not a whole moment is no gate start: a conversation of a stopped
// scan is then not gate-ready, whenever its first message arrived.
TEST_F(ConvIndexTest, AGateStartThatIsNotAMomentLeavesTheConversationNotReady) {
  mail_.run(R"sql(
    INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES (1, 'steady', 1);
    INSERT INTO setting VALUES ('account:1', 'runtime.sync.sentScan', '{"stopped":true}', 0);)sql");
  // The message arrived at 400, so a readable gate start of 400 or less makes the conversation
  // ready.
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 400});
  const struct {
    const char* stored;
    bool ready;
  } cases[] = {
      {"300", true},
      {" 300 ", true},
      {"500", false},
      {"true", false},
      {"null", false},
      {"\"x\"", false},
      {"2.5", false},
      {"5e1", false},
      {"[1]", false},
      {"{}", false},
      {"9223372036854775808", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Goes through the settings writer, and facts then reads the tables directly, so the stored
    // conversation row does not have to be touched between cases.
    auto put = mail_.db().write([&](WriteTx& tx) {
      return settings::put(tx.conn(), "account:1", "runtime.gate.since", c.stored, 0);
    });
    ASSERT_TRUE(put.has_value());
    auto f = facts(1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->gate_ready, c.ready);
  }
}

// A scan state that does not read is a scan not stopped: the conversation is still gathered.
TEST_F(ConvIndexTest, AnUnreadableSentScanStateIsReadAsNotStopped) {
  mail_.run(R"sql(
    INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES (1, 'steady', 1);
    INSERT INTO setting VALUES ('account:1', 'runtime.sync.sentScan', '{"stopped":tru', 0),
                               ('account:1', 'runtime.gate.since', '500', 0);)sql");
  // 600 is after the gate start of 500. Had the broken state been read as stopped, the
  // conversation would be ready, so false can only mean "not stopped".
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 600});
  auto f = facts(1);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->gate_ready);
}

TEST_F(ConvIndexTest, OneTimeCodeFlagNeedsAnUnusedUnexpiredCode) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  const std::string now = std::to_string(mail_.now());
  // Expires at exactly the current moment, which already counts as expired.
  mail_.touch(1,
              "INSERT INTO extraction(id, message_id, kind, data_json, trusted, expires_at) "
              "VALUES (9, 1, 'otp', '{}', 1, " +
                  now + ")");
  EXPECT_EQ(mail_.column(1, "has_otp"), "0");
  // Now it has one unit of time left, but it has been used; each condition alone keeps the flag
  // off.
  mail_.touch(1, "UPDATE extraction SET expires_at = " + now + " + 1, consumed_at = 5");
  EXPECT_EQ(mail_.column(1, "has_otp"), "0");
  mail_.touch(1, "UPDATE extraction SET consumed_at = NULL");
  // Neither expired nor used: with both obstacles gone the flag goes on, which shows that the
  // zeros above came from those two columns.
  EXPECT_EQ(mail_.column(1, "has_otp"), "1");
}

TEST_F(ConvIndexTest, BadgesAreStoredInTheirOrder) {
  mail_.run(R"sql(
    INSERT INTO sender_policy(participant_id, vip, device_id, updated_at) VALUES (10, 1, 'd', 0);)sql");
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  // Each statement ends with a semicolon, so several drafts can be appended to one batch.
  auto draft = [](const char* id, const char* state) {
    return std::string(
               "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, "
               "cc_json, bcc_json, doc_json, doc_version, attachments_json, origin, "
               "state, remote_state, local_rev, updated_at) VALUES ('") +
           id + "', 1, 1, 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'user', '" + state +
           "', 'local_only', 1, 0);";
  };
  // The rows are written in an order of their own: the verdict, the invitation, a proposed draft
  // and a draft being edited. The sender was made a VIP before. The stored order of the badges
  // must not follow the order of these writes.
  mail_.touch(1, R"sql(
    INSERT INTO classification(message_id, category, urgent, decided_by, created_at)
      VALUES (1, 'primary', 1, 'rule', 0);
    INSERT INTO extraction(id, message_id, kind, data_json, trusted) VALUES (12, 1, 'invite', '{}', 1);)sql" +
                     draft("00000000-0000-7000-8000-000000000001", "ai_proposed") +
                     draft("00000000-0000-7000-8000-000000000002", "editing"));
  EXPECT_EQ(mail_.column(1, "badges_json"),
            R"([{"type":"urgent"},{"type":"vip"},{"type":"invite"},{"type":"aiDraft"}])");
  // The draft being edited adds no badge to the list above; the draft column of the row is where
  // it shows.
  EXPECT_EQ(mail_.column(1, "has_draft"), "1");
}

// The per-conversation flags come from the rows of the areas that own codes, invitations,
// drafts, sends and suggestions; each case's rows belong to a conversation of its own, beside
// a deleted message and a draft of another conversation that must not count.
TEST_F(ConvIndexTest, FlagsFollowTheRowsOfTheirConversation) {
  // Everything is off by default, so a case names what it expects to be on, and each of the other
  // flags is checked to be off.
  struct Flags {
    bool otp = false, invite = false, editing = false, ai_draft = false, unknown_send = false;
    std::optional<std::int64_t> suggestion;
  };
  struct Case {
    const char* name;
    std::string rows;  // #C: the case's conversation, #M: its live message, #D: its deleted one
    Flags expected;
  };
  // The conversation is passed as text so that a placeholder such as #C can stand in its place
  // until the case is filled in.
  auto draft = [](const char* id, const char* conversation, const char* state) {
    return std::string(
               "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, "
               "bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
               "local_rev, updated_at) VALUES ('") +
           id + "', 1, " + conversation + ", 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'user', '" +
           state + "', 'local_only', 1, 0);";
  };
  // An outbox row points to its draft and not to a conversation; the conversation has to be found
  // through the draft. The message and send ids are built from the row's own id.
  auto send = [](const char* id, const char* draft_id, const char* state) {
    return std::string(
               "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, "
               "rfc_message_id, send_id, payload_hash, send_at, state, action_id, created_at) "
               "VALUES ('") +
           id + "', '" + draft_id + "', 1, 1, 1, '<" + id + "@x>', 's" + id + "', x'00', 0, '" +
           state + "', 'a', 0);";
  };
  auto suggestion = [](int id, const char* status) {
    return "INSERT INTO suggestion(id, account_id, conversation_id, kind, source_version, status, "
           "created_at) VALUES (" +
           std::to_string(id) + ", 1, #C, 'label', 0, '" + status + "', 0);";
  };
  // consumed is pasted in as SQL, so NULL stands for a code that has not been used.
  auto extraction = [](const char* message, const char* kind, const char* consumed) {
    return std::string(
               "INSERT INTO extraction(message_id, kind, data_json, trusted, consumed_at) "
               "VALUES (") +
           message + ", '" + kind + "', '{}', 1, " + consumed + ");";
  };
  // The id of a draft that belongs to conversation 1. A send that points to it must not mark the
  // conversation of the case.
  const std::string elsewhere = "00000000-0000-7000-8000-00000000000f";
  // A locked draft still counts as being edited, while a sent one does not. A send counts as
  // unknown in the states needs_review and unknown, not while queued. Of the suggestions 9, 8 and
  // 7, the last is deferred, so the lowest pending id, 8, is reported.
  const Case cases[] = {
      {"nothing", "", {}},
      {"open code", extraction("#M", "otp", "NULL"), {.otp = true}},
      {"used code", extraction("#M", "otp", "5"), {}},
      {"code of a deleted message", extraction("#D", "otp", "NULL"), {}},
      {"invitation", extraction("#M", "invite", "NULL"), {.invite = true}},
      {"invitation of a deleted message", extraction("#D", "invite", "NULL"), {}},
      {"locked draft", draft("#U1", "#C", "locked"), {.editing = true}},
      {"proposed draft", draft("#U1", "#C", "ai_proposed"), {.ai_draft = true}},
      {"sent draft", draft("#U1", "#C", "sent"), {}},
      {"send to review",
       draft("#U1", "#C", "sent") + send("#U2", "#U1", "needs_review"),
       {.unknown_send = true}},
      {"send of unknown fate",
       draft("#U1", "#C", "sent") + send("#U2", "#U1", "unknown"),
       {.unknown_send = true}},
      {"queued send",
       draft("#U1", "#C", "locked") + send("#U2", "#U1", "queued"),
       {.editing = true}},
      {"send of another conversation's draft", send("#U2", elsewhere.c_str(), "unknown"), {}},
      {"first pending suggestion",
       suggestion(9, "pending") + suggestion(8, "pending") + suggestion(7, "deferred"),
       {.suggestion = 8}},
      {"no pending suggestion", suggestion(6, "deferred") + suggestion(5, "expired"), {}},
  };
  // Conversation 1 gets a draft being edited and a proposed one. If drafts were counted without
  // looking at the conversation, the case with no rows at all would already fail.
  mail_.run(draft(elsewhere.c_str(), "1", "editing") +
            draft("00000000-0000-7000-8000-00000000000e", "1", "ai_proposed"));
  // Numbers run from 101 and keep three digits in every case. That matters for the draft ids: six
  // zeros, the number and three more digits make the twelve digits of the last group.
  std::int64_t conversation = 100;
  for (const auto& c : cases) {
    ++conversation;
    // Turns the placeholders into the ids of this case: for conversation 101 the live message is
    // 1010, the deleted one 1011, and the first draft id ends in 101001.
    auto fill = [&](std::string sql) {
      const std::string number = std::to_string(conversation);
      const std::pair<std::string, std::string> names[] = {
          {"#C", number},
          {"#M", std::to_string(conversation * 10)},
          {"#D", std::to_string(conversation * 10 + 1)},
          {"#U1", "00000000-0000-7000-8000-000000" + number + "001"},
          {"#U2", "00000000-0000-7000-8000-000000" + number + "002"}};
      for (const auto& [name, value] : names) {
        // The search goes on from the place just replaced. No value contains a placeholder, so it
        // moves forward and comes to an end.
        for (auto at = sql.find(name); at != std::string::npos; at = sql.find(name, at)) {
          sql.replace(at, name.size(), value);
        }
      }
      return sql;
    };
    mail_.conversation(conversation);
    mail_.message(
        {.id = conversation * 10, .conversation = conversation, .from = 10, .sent_at = 100});
    // The deleted message is newer than the live one, so a query that forgot the deletion mark
    // would also take it for the latest.
    mail_.message({.id = conversation * 10 + 1,
                   .conversation = conversation,
                   .from = 10,
                   .sent_at = 200,
                   .extra_columns = ", deleted_at",
                   .extra_values = ", 1"});
    // Written without a touch, which is enough because facts gathers from the tables and not from
    // the stored row.
    if (!c.rows.empty()) mail_.run(fill(c.rows));
    auto f = facts(conversation);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->has_otp, c.expected.otp) << c.name;
    EXPECT_EQ(f->has_invite, c.expected.invite) << c.name;
    EXPECT_EQ(f->has_editing_draft, c.expected.editing) << c.name;
    EXPECT_EQ(f->has_ai_draft, c.expected.ai_draft) << c.name;
    EXPECT_EQ(f->has_unknown_send, c.expected.unknown_send) << c.name;
    std::optional<std::int64_t> pending;
    // The id is a type of its own; the plain number is taken out to compare it with the expected
    // one.
    if (f->pending_suggestion_id) pending = f->pending_suggestion_id->value();
    EXPECT_EQ(pending, c.expected.suggestion) << c.name;
  }
}

// A calendar part is no attachment when it is the message's invitation.
TEST_F(ConvIndexTest, InvitationsCalendarPartIsNoAttachment) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  mail_.conversation(2);
  mail_.message({.id = 2, .conversation = 2, .from = 10, .sent_at = 100});
  // Both messages get the same calendar part and the same flag, and each is in the conversation
  // with its own number, so the one difference later is the invitation of message 1.
  for (int message : {1, 2}) {
    mail_.touch(message,
                "UPDATE message SET has_attachments = 1 WHERE id = " + std::to_string(message) +
                    "; INSERT INTO attachment(message_id, part_id, filename_safe, mime_declared, "
                    "size, is_inline, danger) VALUES (" +
                    std::to_string(message) +
                    ", '1', 'invite.ics', 'text/calendar', 900, 0, "
                    "'openable')");
  }
  // The invitation of message 1 leaves message 2's calendar part an attachment.
  mail_.touch(1,
              "INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES "
              "(1, 'invite', '{}', 1)");
  // Projects conversation 2 again now that an invitation exists in the table. Without this its
  // flag would be the one from before, and the check below would prove nothing.
  mail_.touch(2);
  EXPECT_EQ(mail_.column(1, "has_attachments"), "0");
  EXPECT_EQ(mail_.column(2, "has_attachments"), "1");
  // The part itself did not change: once the extraction is gone, the same calendar file is an
  // attachment again.
  mail_.touch(1, "DELETE FROM extraction WHERE message_id = 1");
  EXPECT_EQ(mail_.column(1, "has_attachments"), "1");
}

TEST(ThreadBadgesJson, WritesAndReadsTheTaggedForm) {
  using orvel::contract::wire::Ts;
  // Badges are written in the order given, with "type" first, and the tracking badge without a
  // sent time has no "sentAt" member at all.
  auto text = projection::badges_json(
      {badge::Tracking{Ts(10), std::nullopt}, badge::NoReply{3}, badge::Lang{"DE"}});
  EXPECT_THAT(text, IsOkAndHolds(std::string(
                        R"([{"type":"tracking","until":10},{"type":"noReply","days":3},)"
                        R"({"type":"lang","lang":"DE"}])")));
  EXPECT_EQ(projection::badges_json({}).value_or("?"), "[]");
  // "type" comes last here: the reader has to find out which badge it is before it can judge the
  // members it has already passed.
  auto parsed = projection::parse_badges(R"([{"until":5,"type":"snoozedUntil"}])");
  ASSERT_TRUE(parsed);
  EXPECT_THAT(*parsed, ElementsAre(orvel::contract::enums::Badge(badge::SnoozedUntil{Ts(5)})));
  // "sentAt" is written after "until" when present; members a badge does not have are read
  // past, wherever "type" stands.
  EXPECT_THAT(
      projection::badges_json({badge::Tracking{Ts(10), Ts(-4)}, badge::NoReply{4294967295}}),
      IsOkAndHolds(std::string(R"([{"type":"tracking","until":10,"sentAt":-4},)"
                               R"({"type":"noReply","days":4294967295}])")));
  // The stray "note" and the "days" of a pinned badge are skipped, and the members of the tracking
  // badge are taken in whatever order they come.
  auto extra = projection::parse_badges(R"([{"sentAt":3,"note":"x","type":"tracking","until":9},)"
                                        R"({"type":"pinned","days":2}])");
  ASSERT_TRUE(extra);
  EXPECT_THAT(*extra, ElementsAre(orvel::contract::enums::Badge(badge::Tracking{Ts(9), Ts(3)}),
                                  orvel::contract::enums::Badge(badge::Pinned{})));
  // One bad element refuses the whole list. A member given twice is refused even when both values
  // agree, and so are a missing "until", an unknown type, and "Vip" with a capital. "days" has to
  // fit an unsigned 32-bit number: 4294967295 was accepted above, and 4294967296 is one too many.
  for (const char* bad :
       {R"([{"type":"tracking"}])", R"([{"type":"vip","type":"vip"}])", R"([{"type":"shiny"}])",
        R"({"type":"vip"})", R"([{"type":"snoozedUntil","until":1,"until":2}])",
        R"([{"days":2,"type":"noReply","days":2}])",
        R"([{"type":"lang","lang":"de","type":"lang"}])", R"([{"type":"noReply","days":-1}])",
        R"([{"type":"noReply","days":4294967296}])", R"([{"type":"noReply","days":2.5}])",
        R"([{"type":"lang","lang":7}])", R"([{"type":"tracking","until":1,"sentAt":2,"sentAt":3}])",
        R"([{"type":"Vip"}])", R"([{"type":"vip"},"vip"])", "[{\"type\":\"vip\"}"}) {
    EXPECT_FALSE(projection::parse_badges(bad)) << bad;
  }
}

TEST_F(ConvIndexTest, RemovedRowLeavesATombstoneUntilMailReturns) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  // Subscribed after the first message was stored, so the first change received is the deletion.
  auto rx = mail_.db().subscribe();
  mail_.touch(1, "UPDATE message SET deleted_at = 5 WHERE id = 1");
  auto change = rx.try_recv();
  ASSERT_TRUE(change);
  EXPECT_EQ(mail_.int_of("SELECT COUNT(*) FROM conv_index"), 0);
  // The tombstone carries the revision of the very change that removed the row, so a reader that
  // follows revisions can place the removal.
  EXPECT_EQ(mail_.int_of("SELECT rev FROM conv_gone WHERE conversation_id = 1 AND account_id = 1"),
            (*change)->rev.value());
  EXPECT_EQ((*change)->accounts, (std::set<std::int64_t>{1}));
  // New mail in the same conversation brings the row back and takes the tombstone away, so a
  // conversation does not stand in both tables.
  mail_.message({.id = 2, .conversation = 1, .from = 10, .sent_at = 200});
  EXPECT_EQ(mail_.int_of("SELECT COUNT(*) FROM conv_gone"), 0);
  EXPECT_EQ(mail_.column(1, "rev"), std::to_string(mail_.db().current_rev().value()));
}

// A row that exists is rewritten column by column; whatever changed, and back to NULL, it
// must equal the row written whole from nothing, stamped with the latest revision.
TEST_F(ConvIndexTest, RewrittenRowEqualsTheRowWrittenWhole) {
  // The column list is read from the table itself, so a column added later is compared too. The
  // revision is left out because the two writes being compared have different ones.
  const std::string columns = *mail_.text_of(
      "SELECT group_concat(name, ', ') FROM pragma_table_info('conv_index') WHERE name <> 'rev'");
  // json_array keeps NULL apart from an empty text and a number apart from its text form, which
  // joining the columns into one string would blur.
  const std::string row_sql =
      "SELECT json_array(" + columns + ") FROM conv_index WHERE conversation_id = 1";
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100, .labels = {kInbox}});
  // Each step starts from the state the one before it left. Together they turn values on, set them
  // to NULL and fill them again, which is where writing single columns could leave an old value
  // behind.
  const char* steps[] = {
      "INSERT INTO message_label(message_id, label_id) VALUES (1, 2)",    // unread
      "INSERT INTO message_label(message_id, label_id) VALUES (1, 3)",    // starred
      "DELETE FROM message_label WHERE message_id = 1 AND label_id = 1",  // archived
      "UPDATE message SET subject = NULL, snippet = NULL WHERE id = 1",
      "UPDATE message SET subject = 'Back', from_participant = 11 WHERE id = 1",
      "INSERT INTO conversation_state(conversation_id, device_id, updated_at, snoozed_until, "
      "pinned_at) VALUES (1, 'd', 0, 4000000000000, 5)",
      "DELETE FROM conversation_state",
      "",  // nothing changed: the revision still moves
  };
  for (const char* step : steps) {
    mail_.touch(1, step);
    const auto rewritten = mail_.text_of(row_sql);
    ASSERT_TRUE(rewritten) << step;
    EXPECT_EQ(mail_.column(1, "rev"), std::to_string(mail_.db().current_rev().value())) << step;
    // Removes the stored row inside the touch, so the projection finds none and writes it from
    // nothing; the result must equal the row that was updated in place.
    mail_.touch(1, "DELETE FROM conv_index WHERE conversation_id = 1");
    EXPECT_EQ(mail_.text_of(row_sql), rewritten) << step;
  }
  // A final look at real values, since two equally wrong rows would also have compared equal.
  EXPECT_EQ(mail_.column(1, "subject"), "Back");
  EXPECT_EQ(mail_.column(1, "from_participant"), "11");
}

// A touch is announced even when it leads to nothing: the change names the conversation and the
// thread topic, but no account, because no row was written or removed.
TEST_F(ConvIndexTest, TouchingAConversationWithoutMailChangesNothing) {
  auto rx = mail_.db().subscribe();
  mail_.touch(1);
  mail_.touch(77);  // no such conversation
  // Two touches were two transactions, so two changes wait, each with one conversation, also for
  // the id that does not exist.
  for (int i = 0; i < 2; ++i) {
    auto change = rx.try_recv();
    ASSERT_TRUE(change);
    EXPECT_TRUE((*change)->accounts.empty());
    EXPECT_EQ((*change)->threads.size(), 1u);
    EXPECT_TRUE((*change)->topics.contains(Topic::kThread));
  }
  EXPECT_EQ(mail_.int_of("SELECT COUNT(*) FROM conv_index"), 0);
  EXPECT_EQ(mail_.int_of("SELECT COUNT(*) FROM conv_gone"), 0);
}

TEST_F(ConvIndexTest, CopiesOfOneLogicalMessageFormACluster) {
  // Conversation 5 is in account 2, so the two copies below are the same mail received by two
  // accounts.
  mail_.conversation(5, 2);
  mail_.run("INSERT INTO logical_message(id, rfc_id_norm, date_minute) VALUES (1, 'x', 0)");
  mail_.message(
      {.id = 1, .conversation = 5, .from = 10, .sent_at = 100, .labels = {101}, .account = 2});
  mail_.message({.id = 2, .conversation = 1, .from = 10, .sent_at = 100});
  // The UPDATE has no condition, so both messages become copies of logical message 1. Only
  // conversation 1 is touched, and conversation 5 has to be reached through the shared copy. The
  // cluster takes the lower conversation number, 1.
  mail_.touch(1, "UPDATE message SET logical_id = 1");
  EXPECT_EQ(mail_.column(1, "cluster_id"), "1");
  EXPECT_EQ(mail_.column(5, "cluster_id"), "1");
  EXPECT_EQ(mail_.int_of("SELECT cluster_size FROM v_unified_row"), 2);
  // After the deletion no message links the two any more, so the other conversation cannot be
  // found through the copies.
  mail_.touch(1, "UPDATE message SET deleted_at = 9 WHERE id = 2");
  EXPECT_EQ(mail_.column(5, "cluster_id"), "5");  // the former peer, through the stored cluster
}

// Copies link conversations transitively: touching the far end recomputes every member, and
// breaking the middle link gives each side its own cluster back on the next touch.
TEST_F(ConvIndexTest, ClustersJoinThroughSharedCopiesTransitively) {
  // Copies 1 and 2 join conversations 1 and 5, and copies 3 and 4 join 5 and 7. Conversations 1
  // and 7 share no message and belong together only through 5.
  mail_.conversation(5, 2);
  mail_.conversation(7);
  mail_.run(
      "INSERT INTO logical_message(id, rfc_id_norm, date_minute) VALUES (1, 'x', 0), (2, 'y', 0)");
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  mail_.message(
      {.id = 2, .conversation = 5, .from = 10, .sent_at = 100, .labels = {101}, .account = 2});
  mail_.message(
      {.id = 3, .conversation = 5, .from = 10, .sent_at = 200, .labels = {101}, .account = 2});
  mail_.message({.id = 4, .conversation = 7, .from = 10, .sent_at = 200});
  // This link is written without a touch, so the cluster is worked out for the first time by the
  // touch of conversation 7 in the next statement.
  mail_.run("UPDATE message SET logical_id = 1 WHERE id IN (1, 2)");
  mail_.touch(7, "UPDATE message SET logical_id = 2 WHERE id IN (3, 4)");
  for (std::int64_t id : {1, 5, 7}) {
    EXPECT_EQ(mail_.column(id, "cluster_id"), "1") << id;
  }
  // Deletes conversation 5's copy of the second message. 7 is then alone and becomes its own
  // cluster, while 1 and 5 still share the first message.
  mail_.touch(7, "UPDATE message SET deleted_at = 9 WHERE id = 3");
  EXPECT_EQ(mail_.column(7, "cluster_id"), "7");
  EXPECT_EQ(mail_.column(5, "cluster_id"), "1");
  EXPECT_EQ(mail_.column(1, "cluster_id"), "1");
}

// The representative of a cluster is the conversation addressed to the account's own
// address, whatever the letter case the account's address was stored in.
TEST_F(ConvIndexTest, ClusterRepresentativeIsTheOneAddressedToTheAccount) {
  struct Case {
    std::string account;  // as the account row holds it
    std::string to;       // the recipient's stored address
  };
  // The first pair differs in ASCII letters only. The second needs Unicode lower-casing, because
  // U+00CB and U+00EB are the two cases of one letter outside ASCII.
  const std::vector<Case> cases = {
      {"ME@OTHER.EXAMPLE", "me@other.example"},
      {"ZO\u00cb@other.example", "zo\u00eb@other.example"},
  };
  for (const auto& [address, to] : cases) {
    testing::MailDb mail;
    mail.participant(10, "alice@example.org");
    mail.participant(12, to);
    // Account 2 now has the address in the other letter case, while participant 12 keeps the one
    // in the case's second column.
    mail.run("UPDATE account SET address = '" + address + "' WHERE id = 2");
    mail.conversation(1);
    mail.conversation(5, 2);
    mail.run("INSERT INTO logical_message(id, rfc_id_norm, date_minute) VALUES (1, 'x', 0)");
    mail.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
    mail.message(
        {.id = 2, .conversation = 5, .from = 10, .sent_at = 200, .labels = {101}, .account = 2});
    // Message 2 is addressed to participant 12, whose address is the account's own once the letter
    // case is ignored. That is what makes conversation 5 the one shown for the pair.
    mail.run(
        "INSERT INTO message_recipient(message_id, role, ord, participant_id) "
        "VALUES (2, 'to', 0, 12)");
    mail.touch(1, "UPDATE message SET logical_id = 1");
    // Confirms that the two did form one cluster; otherwise the representative asked for next
    // would be no choice at all.
    EXPECT_EQ(mail.int_of("SELECT cluster_size FROM v_unified_row"), 2) << address;
    EXPECT_EQ(mail.int_of("SELECT conversation_id FROM v_unified_row"), 5) << address;
  }
}

// A conversation's touch is carried over to the other conversations of its sender as long as that
// sender has at most two live messages. Equal revisions show that two rows were written by the
// same transaction.
TEST_F(ConvIndexTest, RareSendersWidenToTheirOtherConversations) {
  mail_.conversation(2);
  mail_.conversation(3);
  mail_.message({.id = 1, .conversation = 2, .from = 11, .sent_at = 100});
  mail_.message({.id = 2, .conversation = 1, .from = 11, .sent_at = 200});
  // Two live messages: the first conversation was recomputed with the second.
  EXPECT_EQ(mail_.column(2, "rev"), mail_.column(1, "rev"));
  // The third message takes sender 11 over the limit. The touch that follows therefore stays with
  // conversation 1, and conversation 2 keeps an older revision.
  mail_.message({.id = 3, .conversation = 3, .from = 11, .sent_at = 300});
  mail_.touch(1, "UPDATE message SET subject = 'x' WHERE id = 2");
  EXPECT_NE(mail_.column(2, "rev"), mail_.column(1, "rev"));  // three: no longer rare
}

// A sender the transaction touches widens however many live messages it has, also to a
// conversation whose stored row still names it though no message there does any more.
TEST_F(ConvIndexTest, ATouchedSenderRecomputesEveryConversationNamingIt) {
  for (std::int64_t id : {2, 3, 4}) mail_.conversation(id);
  // Four messages are beyond the limit for rare senders, so a touch of one conversation would not
  // reach the others; the explicit touch of the sender has to.
  for (std::int64_t id : {1, 2, 3, 4}) {
    mail_.message({.id = id, .conversation = id, .from = 11, .sent_at = 100 * id});
  }
  // Moves message 4 to another sender without a touch. The stored row still names 11, and the
  // assertion makes sure of that before the sender is touched.
  mail_.run("UPDATE message SET from_participant = 10 WHERE id = 4");
  ASSERT_EQ(mail_.column(4, "from_participant"), "11");
  mail_.run("", [](WriteTx& tx) { tx.touch_sender(11); });
  const auto rev = std::to_string(mail_.db().current_rev().value());
  // Conversation 4 is among them although no message of sender 11 is left there; it can be found
  // only through its stored row.
  for (std::int64_t id : {1, 2, 3, 4}) {
    EXPECT_EQ(mail_.column(id, "rev"), rev) << id;
  }
  EXPECT_EQ(mail_.column(4, "from_participant"), "10");
}

// A touched conversation's deleted messages still name senders to widen to, and a sender's
// deleted messages still name conversations to recompute.
TEST_F(ConvIndexTest, DeletedMessagesStillNameTheirSender) {
  mail_.conversation(2);
  mail_.conversation(3);
  mail_.message({.id = 1, .conversation = 2, .from = 11, .sent_at = 100});
  mail_.message({.id = 2, .conversation = 1, .from = 10, .sent_at = 200});
  mail_.message({.id = 3, .conversation = 1, .from = 11, .sent_at = 150});
  mail_.message({.id = 4, .conversation = 3, .from = 11, .sent_at = 90});
  // No touch follows this deletion, so conversation 3 keeps a row that has no live mail behind it
  // until something reaches it.
  mail_.run("UPDATE message SET deleted_at = 5 WHERE id IN (3, 4)");
  // Remembered so that the test can tell a fresh revision from two rows that happened to be equal
  // before.
  const auto rev2 = mail_.column(2, "rev");
  // conversation 1 names sender 11 only through a deleted message; 11 has one live message.
  mail_.touch(1, "UPDATE message SET subject = 'x' WHERE id = 2");
  EXPECT_EQ(mail_.column(2, "rev"), mail_.column(1, "rev"));
  // Conversation 2 really was written again, in the transaction that touched conversation 1.
  EXPECT_NE(mail_.column(2, "rev"), rev2);
  // conversation 3 (only a deleted message of sender 11) was recomputed: its row went.
  EXPECT_EQ(mail_.int_of("SELECT COUNT(*) FROM conv_index WHERE conversation_id = 3"), 0);
  EXPECT_EQ(mail_.int_of("SELECT COUNT(*) FROM conv_gone WHERE conversation_id = 3"), 1);
}

// Every conversation of the account, those without live mail included: a row whose mail
// went without a touch is removed and tombstoned, one that never had mail gets nothing.
TEST_F(ConvIndexTest, AccountTouchRecomputesEveryConversation) {
  // Conversation 2 stays without mail for the whole test. Conversation 3 gets a message that is
  // deleted below without a touch, so its stored row is out of date.
  mail_.conversation(2);
  mail_.conversation(3);
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  mail_.message({.id = 2, .conversation = 3, .from = 11, .sent_at = 100});
  mail_.run("UPDATE message SET deleted_at = 5 WHERE id = 2");
  ASSERT_TRUE(mail_.column(3, "rev").has_value());
  auto rx = mail_.db().subscribe();
  // The stored subjects are spoiled in the same transaction that touches the account, so a
  // conversation that was skipped would keep 'stale'.
  mail_.run("UPDATE conv_index SET subject = 'stale'", [](WriteTx& tx) { tx.touch_account(1); });
  auto change = rx.try_recv();
  ASSERT_TRUE(change);
  EXPECT_EQ(mail_.column(1, "subject"), "Subject");
  EXPECT_EQ(mail_.int_of("SELECT COUNT(*) FROM conv_index WHERE conversation_id = 3"), 0);
  EXPECT_EQ(mail_.int_of("SELECT rev FROM conv_gone WHERE conversation_id = 3"),
            (*change)->rev.value());
  EXPECT_EQ(mail_.int_of("SELECT COUNT(*) FROM conv_gone WHERE conversation_id = 2"), 0);
  // All three are announced, also conversation 2, for which nothing was written.
  EXPECT_EQ((*change)->threads, (std::set<std::int64_t>{1, 2, 3}));
  EXPECT_EQ((*change)->accounts, (std::set<std::int64_t>{1}));
}

TEST_F(ConvIndexTest, CategorizeWatchTouchesAiSortedConversationsOnEffectiveChange) {
  // Keeps the gate for new senders out of it, so the placement depends on the model's verdict and
  // the setting alone.
  mail_.run("INSERT INTO sent_recipient(account_id, participant_id, count) VALUES (1, 10, 1)");
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  mail_.touch(1,
              "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) "
              "VALUES (1, 'other', 0, 'ai', 0)");
  auto rx = mail_.db().subscribe();
  // The watch looks at the value in force and not at the row: false is also the default, so
  // storing it changes nothing and no change is sent.
  mail_.run("INSERT INTO setting VALUES ('global', 'ai.categorize', 'false', 0)");
  EXPECT_FALSE(rx.try_recv()) << "false when absent is no change";
  // What counts is the value before the transaction against the value after it; the true in
  // between leaves no trace.
  mail_.run(
      "UPDATE setting SET value_json = 'true' WHERE key = 'ai.categorize';"
      "UPDATE setting SET value_json = 'false' WHERE key = 'ai.categorize';");
  EXPECT_FALSE(rx.try_recv()) << "back and forth in one transaction";
  // The catalogue does not let an account override this key, so the row has no effect on what is
  // in force.
  mail_.run("INSERT INTO setting VALUES ('account:1', 'ai.categorize', 'true', 0)");
  EXPECT_FALSE(rx.try_recv()) << "another scope";
  // This time the value in force goes from false to true, and the conversation sorted by the model
  // is projected with its verdict, 'other'.
  mail_.run("UPDATE setting SET value_json = 'true' WHERE scope = 'global'");
  auto change = rx.try_recv();
  ASSERT_TRUE(change);
  EXPECT_THAT((*change)->threads, ElementsAre(1));
  EXPECT_EQ(mail_.column(1, "placement"), "other");
}

TEST_F(ConvIndexTest, LanguageWatchTouchesTheChangedLanguages) {
  mail_.conversation(2);
  mail_.conversation(3);
  // The three messages share one sender on purpose of the count: with three live messages the
  // sender is not rare, so the touched conversations are those the languages name.
  mail_.message({.id = 1,
                 .conversation = 1,
                 .from = 10,
                 .sent_at = 1,
                 .extra_columns = ", lang",
                 .extra_values = ", 'RU'"});
  mail_.message({.id = 2,
                 .conversation = 2,
                 .from = 10,
                 .sent_at = 2,
                 .extra_columns = ", lang",
                 .extra_values = ", 'de'"});
  mail_.message({.id = 3,
                 .conversation = 3,
                 .from = 10,
                 .sent_at = 3,
                 .extra_columns = ", lang",
                 .extra_values = ", 'en'"});
  auto rx = mail_.db().subscribe();
  // From the default en and ru to EN and de: ru goes and de comes, while EN is the same as en. So
  // the conversations in 'RU' and 'de' are touched and the English one is not.
  mail_.run(R"(INSERT INTO setting VALUES ('global', 'ai.myLanguages', '["EN","de"]', 0))");
  auto change = rx.try_recv();
  ASSERT_TRUE(change);
  EXPECT_THAT((*change)->threads, ElementsAre(1, 2));
  // The same languages in another order and letter case are the same set, so nothing happens.
  mail_.run(R"(UPDATE setting SET value_json = '["de","en"]' WHERE key = 'ai.myLanguages')");
  EXPECT_FALSE(rx.try_recv());

  // From ["de"]: a value that is not a list of texts, or no value, reads as ["en","ru"].
  const struct {
    const char* write;
    std::vector<std::int64_t> touched;
  } cases[] = {
      {R"(UPDATE setting SET value_json = '["en",5]' WHERE key = 'ai.myLanguages')", {1, 2, 3}},
      {R"(UPDATE setting SET value_json = '"de"' WHERE key = 'ai.myLanguages')", {1, 2, 3}},
      {R"(UPDATE setting SET value_json = '{' WHERE key = 'ai.myLanguages')", {1, 2, 3}},
      {R"(DELETE FROM setting WHERE key = 'ai.myLanguages')", {1, 2, 3}},
      {R"(UPDATE setting SET value_json = '[]' WHERE key = 'ai.myLanguages')", {2}},
      {R"(UPDATE setting SET value_json = '["DE","de"]' WHERE key = 'ai.myLanguages')", {}},
  };
  for (const auto& c : cases) {
    // Puts the starting list back for each case, also after the one that deleted the row.
    mail_.run(R"(INSERT OR REPLACE INTO setting VALUES ('global', 'ai.myLanguages', '["de"]', 0))");
    // Empties the queue of what the reset itself caused, so that the next change received belongs
    // to the write under test.
    while (rx.try_recv()) {
    }
    mail_.run(c.write);
    auto moved = rx.try_recv();
    std::vector<std::int64_t> threads;
    // No change at all leaves the list empty, which is what the last case expects.
    if (moved) threads.assign((*moved)->threads.begin(), (*moved)->threads.end());
    EXPECT_EQ(threads, c.touched) << c.write;
  }
}

// Codes are lowered in ASCII only, on both sides: "Ö" in the setting names mail in "Ö", not
// mail in "ö". (Three messages of the sender, so no rare-sender widening.)
TEST_F(ConvIndexTest, LanguageWatchLowersCodesInAsciiOnly) {
  mail_.conversation(2);
  mail_.conversation(3);
  // The first is the capital letter, the second the small one. ASCII lower-casing leaves both as
  // they are, so they remain two different codes.
  const char* langs[] = {"'\u00d6'", "'\u00f6'", "'en'"};
  for (std::int64_t i = 1; i <= 3; ++i) {
    mail_.message({.id = i,
                   .conversation = i,
                   .from = 10,
                   .sent_at = i,
                   .extra_columns = ", lang",
                   .extra_values = std::string(", ") + langs[i - 1]});
  }
  mail_.run(R"(INSERT INTO setting VALUES ('global', 'ai.myLanguages', '["de"]', 0))");
  auto rx = mail_.db().subscribe();
  // In the raw string the escape stays as written and is decoded by the JSON parser, while the
  // codes of the messages above hold the character itself. The watch therefore has to compare
  // decoded texts.
  mail_.run(R"(UPDATE setting SET value_json = '["de","\u00d6"]' WHERE key = 'ai.myLanguages')");
  auto change = rx.try_recv();
  ASSERT_TRUE(change);
  EXPECT_THAT((*change)->threads, ElementsAre(1));
}

TEST_F(ConvIndexTest, SuggestionStatusChangesAreRecorded) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  auto rx = mail_.db().subscribe();
  // Written with no touch from the test: the new row alone makes the change, with the suggestion's
  // id under its topic, and has the conversation projected again.
  mail_.run(
      "INSERT INTO suggestion(id, account_id, conversation_id, kind, source_version, "
      "status, created_at) VALUES (4, 1, 1, 'label', 0, 'pending', 0)");
  auto change = rx.try_recv();
  ASSERT_TRUE(change);
  EXPECT_TRUE((*change)->topics.contains(Topic::kSuggestion));
  EXPECT_EQ((*change)->ids.at(Topic::kSuggestion), (std::set<std::string>{"4"}));
  EXPECT_THAT((*change)->threads, ElementsAre(1));
  EXPECT_EQ(mail_.column(1, "pending_suggestion_id"), "4");
  // Writes the row but leaves its status alone, and that is not worth a change.
  mail_.run("UPDATE suggestion SET why = 'x'");
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(ConvIndexTest, StaleSuggestionsExpireWithTheirConversation) {
  // Unread and in the inbox, so a suggestion to mark it read still has something to do.
  mail_.message(
      {.id = 1, .conversation = 1, .from = 10, .sent_at = 100, .labels = {kInbox, kUnread}});
  // Suggestions 3 and 4 both want to move the conversation; 3 names "primary", where it already
  // is, and 4 names "other". All four are judged as soon as they are written.
  mail_.run(R"sql(
    INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, bcc_json, doc_json,
      doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at) VALUES
      ('00000000-0000-7000-8000-000000000001', 1, 1, 'reply', '[]', '[]', '[]', '{}', 1, '[]',
       'ai', 'editing', 'local_only', 1, 0);
    INSERT INTO suggestion(id, account_id, conversation_id, kind, params_json, draft_id,
      source_version, status, created_at) VALUES
      (1, 1, 1, 'reply', NULL, '00000000-0000-7000-8000-000000000001', 0, 'pending', 0),
      (2, 1, 1, 'action', '{"kind":"markRead"}', NULL, 0, 'pending', 0),
      (3, 1, 1, 'recategorize', '{"kind":"recategorize","view":"primary"}', NULL, 0, 'deferred', 0),
      (4, 1, 1, 'recategorize', '{"kind":"recategorize","view":"other"}', NULL, 0, 'pending', 0);)sql");
  auto status = [&](int id) {
    return mail_.text_of("SELECT status FROM suggestion WHERE id = " + std::to_string(id));
  };
  EXPECT_EQ(status(3), "expired");  // deferred, view equals the placement
  EXPECT_EQ(status(1), "pending");
  EXPECT_EQ(status(2), "pending");
  auto rx = mail_.db().subscribe();
  // Label 2 is the unread label. Without it the suggestion to mark the conversation read has
  // nothing left to do.
  mail_.touch(1, "DELETE FROM message_label WHERE label_id = 2");
  auto change = rx.try_recv();
  ASSERT_TRUE(change);
  EXPECT_EQ(status(2), "expired");  // read now
  // The set holds the one that expired and none of those that were merely looked at again.
  EXPECT_EQ((*change)->ids.at(Topic::kSuggestion), (std::set<std::string>{"2"}));
  EXPECT_EQ(status(1), "pending");
  // An outgoing message without the draft label, later than the mail it answers, so the suggested
  // reply is no longer needed.
  mail_.message(
      {.id = 2, .conversation = 1, .from = 11, .sent_at = 200, .outgoing = true, .labels = {}});
  EXPECT_EQ(status(1), "expired");  // the owner's own reply is the latest message
  EXPECT_EQ(status(4), "pending");
  // Suggestion 1 has just expired in the same projection; the stored row must already name the one
  // that is still pending.
  EXPECT_EQ(mail_.column(1, "pending_suggestion_id"), "4");
}

TEST_F(ConvIndexTest, RechecksRunOnce) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  // Gives the first recheck something to find, so its first run has a count other than 0.
  mail_.touch(1, "UPDATE message SET has_attachments = 1");
  using Recheck = std::expected<std::int64_t, StoreError> (*)(WriteTx&);
  // They have one signature in common: each takes the write transaction and returns how many items
  // it handled.
  const Recheck rechecks[] = {projection::touch_attachment_flags,
                              projection::touch_ai_sorted_when_off,
                              projection::touch_floored,
                              projection::touch_vip_moved,
                              projection::touch_deleted_local_states,
                              projection::touch_pending_suggestions,
                              projection::record_stopped_scan_gate_since};
  // A failed recheck fails the test and returns -1, which cannot be mistaken for the expected 0 or
  // 1.
  auto run = [&](Recheck recheck) {
    auto r = mail_.db().write([&](WriteTx& tx) { return recheck(tx); });
    EXPECT_TRUE(r.has_value());
    return r.value_or(-1);
  };
  EXPECT_EQ(run(rechecks[0]), 1);
  EXPECT_EQ(run(rechecks[0]), 0);
  // What the first run finds depends on the recheck, so its count is not looked at; the second run
  // must find its work marked as done.
  for (const Recheck recheck : rechecks) {
    run(recheck);
    EXPECT_EQ(run(recheck), 0);
  }
  // This one takes the key of its mark from the caller, here "t.g", and sets the mark even when
  // there was nothing to touch.
  auto gated = [&] {
    return mail_.db().write([](WriteTx& tx) { return projection::touch_gated_once(tx, "t.g"); });
  };
  EXPECT_THAT(gated(), IsOkAndHolds(0));
  EXPECT_EQ(mail_.text_of("SELECT value FROM meta WHERE key = 't.g'"), "1");
}

TEST_F(ConvIndexTest, StoppedScanGetsAGateMomentOnce) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  // Both scans were stopped, but account 2 already has a gate moment, 7. So one account is
  // handled, and account 2's value must be left alone.
  mail_.run(R"sql(
    INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES (1, 'steady', 1), (2, 'steady', 1);
    INSERT INTO setting VALUES ('account:1', 'runtime.sync.sentScan', '{"stopped":true}', 0),
                               ('account:2', 'runtime.sync.sentScan', '{"stopped":true}', 0),
                               ('account:2', 'runtime.gate.since', '7', 0);)sql");
  auto rx = mail_.db().subscribe();
  auto r =
      mail_.db().write([](WriteTx& tx) { return projection::record_stopped_scan_gate_since(tx); });
  EXPECT_THAT(r, IsOkAndHolds(1));
  // Account 1 gets the current time of the fixture's clock, written as a JSON number.
  EXPECT_EQ(mail_.text_of("SELECT value_json FROM setting WHERE scope = 'account:1' AND key = "
                          "'runtime.gate.since'"),
            std::to_string(mail_.now()));
  EXPECT_EQ(mail_.text_of("SELECT value_json FROM setting WHERE scope = 'account:2' AND key = "
                          "'runtime.gate.since'"),
            "7");
  auto change = rx.try_recv();
  ASSERT_TRUE(change);
  // The recorded moment can change whether mail is gate-ready, so the account's conversation is
  // projected again in the same transaction.
  EXPECT_THAT((*change)->threads, ElementsAre(1));
}

// A scan state that does not read is taken as not stopped: the recheck neither fails (it would
// fail again at every start) nor gives that account a gate moment.
TEST_F(ConvIndexTest, AnUnreadableScanStateIsNotStopped) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  // The JSON breaks off in the middle of "true". A reader that guessed the rest would give this
  // account a gate moment.
  mail_.run(R"sql(
    INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES (1, 'steady', 1);
    INSERT INTO setting VALUES ('account:1', 'runtime.sync.sentScan', '{"stopped":tru', 0);)sql");
  auto r =
      mail_.db().write([](WriteTx& tx) { return projection::record_stopped_scan_gate_since(tx); });
  EXPECT_THAT(r, IsOkAndHolds(0));
  EXPECT_EQ(mail_.text_of("SELECT count(*) FROM setting WHERE key = 'runtime.gate.since'"), "0");
  // The recheck is marked as done although it recorded nothing, so the broken text is not looked
  // at again.
  EXPECT_EQ(mail_.text_of("SELECT value FROM meta WHERE key = 'store.gateSince.r8_29'"), "1");
}

// One transaction that moves several conversations through the same tallies, both ways and
// back again, and projects one of them twice (its suggestion expires), leaves every tally as
// a fresh count: the combinations and labels it only passed through keep their counts.
TEST_F(ConvIndexTest, ATransactionMovingManyConversationsLeavesTheTalliesAsAFreshCount) {
  for (std::int64_t id = 2; id <= 4; ++id) mail_.conversation(id);
  // Message 1 is the one unread at the start, and label 7 sits on message 3. The messages given no
  // labels count under label 1 as well, which is why the first total is 4.
  mail_.message(
      {.id = 1, .conversation = 1, .from = 10, .sent_at = 100, .labels = {kInbox, kUnread}});
  mail_.message({.id = 2, .conversation = 2, .from = 10, .sent_at = 200});
  mail_.message({.id = 3, .conversation = 3, .from = 11, .sent_at = 300, .labels = {kInbox, 7}});
  mail_.message({.id = 4, .conversation = 4, .from = 11, .sent_at = 400});
  // One line of text for all tallies: "1:4/1" is label 1 with 4 conversations, 1 of them unread;
  // behind the bar stand the number of conversations and of unread ones. Labels whose counts are
  // back at zero are left out, so it does not matter whether such rows remain.
  const std::string tallies =
      "SELECT (SELECT group_concat(label_id || ':' || total || '/' || unread, ' ') FROM (SELECT * "
      "FROM label_count WHERE total <> 0 OR unread <> 0 ORDER BY label_id)) || ' | ' || (SELECT "
      "sum(n) FROM conv_count) || ' ' || (SELECT sum(n) FROM conv_count WHERE unread = 1)";
  // Touches all four in each step, also those the step did not change, so their old and new
  // contributions have to cancel out.
  const auto all = [](WriteTx& tx) {
    for (std::int64_t id = 1; id <= 4; ++id) tx.touch_conversation(id);
  };
  struct Step {
    const char* what;
    std::string sql;
    std::string expected;
  };
  // In the second step message 1 becomes read and message 2 unread, so the unread label stays at
  // 1/1 though its conversation is another. Label 7 moves from 3 to 4 and stays at 1/0.
  // Conversation 3 goes, which takes label 1 from 4 to 3. The third step reverses all this and
  // must give the first line again.
  const std::vector<Step> steps = {
      {"as written", "", "1:4/1 2:1/1 7:1/0 | 4 1"},
      {"read and unread trade places, a label moves, a conversation goes",
       "DELETE FROM message_label WHERE message_id = 1 AND label_id = 2;"
       "INSERT INTO message_label VALUES (2, 2); DELETE FROM message_label WHERE label_id = 7;"
       "INSERT INTO message_label VALUES (4, 7); UPDATE message SET deleted_at = 5 WHERE id = 3;",
       "1:3/1 2:1/1 7:1/0 | 3 1"},
      {"and back, the conversation returning",
       "INSERT INTO message_label VALUES (1, 2); DELETE FROM message_label WHERE message_id = 2 "
       "AND label_id = 2; DELETE FROM message_label WHERE label_id = 7;"
       "INSERT INTO message_label VALUES (3, 7); UPDATE message SET deleted_at = NULL WHERE id = "
       "3;",
       "1:4/1 2:1/1 7:1/0 | 4 1"},
      {"a suggestion made moot: its conversation is projected twice",
       "DELETE FROM message_label WHERE message_id = 1 AND label_id = 2;"
       "INSERT INTO suggestion(id, account_id, conversation_id, kind, params_json, "
       "source_version, status, created_at) VALUES (1, 1, 1, 'action', "
       "'{\"kind\":\"markRead\"}', 0, 'pending', 0);",
       "1:4/0 7:1/0 | 4 0"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    mail_.run(step.sql, all);
    EXPECT_EQ(mail_.text_of(tallies), step.expected);
    // Compares the tallies with a fresh count over everything; the text above shows only part of
    // what is kept.
    auto drift = mail_.read([](const Connection& c) {
      auto d = projection::count_drift(c);
      EXPECT_TRUE(d.has_value());
      return d.value_or(projection::CountDrift{});
    });
    EXPECT_TRUE(drift.empty()) << drift.size();
  }
  // Confirms that the last step did expire the suggestion, which is what has the conversation
  // projected a second time.
  EXPECT_EQ(mail_.text_of("SELECT status FROM suggestion WHERE id = 1"), "expired");
}

// The per-state message tallies equal a fresh count of the live messages after every kind
// of change: inserts (a deleted one counts nowhere), a state moving on, a deletion mark set
// and cleared, a row deleted, a row of another account, and a whole account removed.
TEST_F(ConvIndexTest, MessageTalliesFollowEveryChangeOfAMessage) {
  // The second argument is the account, so the tallies have two accounts to keep apart.
  mail_.conversation(2, 2);
  // Counts that have fallen to zero are left out, because the fresh count has no group for them
  // and the two texts could not be equal.
  const std::string tallies =
      "SELECT group_concat(account_id || ':' || body_state || '=' || n, ' ') FROM (SELECT * "
      "FROM message_count WHERE n <> 0 ORDER BY account_id, body_state)";
  // The reference: live messages counted from the message table by account and body state.
  const std::string fresh =
      "SELECT group_concat(account_id || ':' || body_state || '=' || n, ' ') FROM (SELECT "
      "account_id, body_state, count(*) AS n FROM message WHERE deleted_at IS NULL GROUP BY "
      "account_id, body_state ORDER BY account_id, body_state)";
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  mail_.message({.id = 2, .conversation = 1, .from = 10, .sent_at = 200});
  mail_.message({.id = 3, .conversation = 2, .from = 11, .sent_at = 300, .account = 2});
  // Inserted already deleted. It has to count nowhere now, and once only when its mark is cleared
  // later.
  mail_.message({.id = 4,
                 .conversation = 1,
                 .from = 11,
                 .sent_at = 400,
                 .extra_columns = ", deleted_at",
                 .extra_values = ", 7"});
  struct Step {
    std::string sql;
    std::string expected;
  };
  // Message 1 goes from metadata to raw and then stays raw when other columns change. Its deletion
  // takes one raw away; changing the mark from 9 to 10 must not take away another. Clearing the
  // marks adds message 1 as raw and message 4 as metadata. Removing account 2 takes its count
  // along.
  const std::vector<Step> steps = {
      {"", "1:metadata=2 2:metadata=1"},
      {"UPDATE message SET body_state = 'raw' WHERE id = 1", "1:metadata=1 1:raw=1 2:metadata=1"},
      {"UPDATE message SET subject = 'other', body_state = 'raw' WHERE id = 1",
       "1:metadata=1 1:raw=1 2:metadata=1"},
      {"UPDATE message SET body_state = 'failed' WHERE id = 2", "1:failed=1 1:raw=1 2:metadata=1"},
      {"UPDATE message SET deleted_at = 9 WHERE id = 1", "1:failed=1 2:metadata=1"},
      {"UPDATE message SET deleted_at = 10, body_state = 'raw' WHERE id = 1",
       "1:failed=1 2:metadata=1"},
      {"UPDATE message SET deleted_at = NULL WHERE id IN (1, 4)",
       "1:failed=1 1:metadata=1 1:raw=1 2:metadata=1"},
      {"DELETE FROM message WHERE id = 2", "1:metadata=1 1:raw=1 2:metadata=1"},
      {"DELETE FROM account WHERE id = 2", "1:metadata=1 1:raw=1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql);
    mail_.touch(1, step.sql);
    EXPECT_EQ(mail_.text_of(tallies), step.expected);
    // Checked against the live count too, so the expected texts above cannot drift away from the
    // table.
    EXPECT_EQ(mail_.text_of(tallies), mail_.text_of(fresh));
  }
}

// Each recheck touches the conversations its owners' rows name, and only those: rows left
// "primary" by an earlier version are re-projected where the user, a rule or a sender's route
// chose the category, where a VIP's conversation carries an override, where a suggestion is
// open, and where a model sorted the mail of an account that turned AI off.
TEST_F(ConvIndexTest, RechecksTouchTheConversationsTheirRowsName) {
  mail_.participant(12, "carol@example.org");
  // AI is off for account 1 and on for account 2, with sorting on globally, so the same model
  // verdict is out of force in one account and in force in the other.
  mail_.run(R"sql(UPDATE account SET ai_enabled = CASE id WHEN 1 THEN 0 ELSE 1 END;
    INSERT INTO setting VALUES ('global', 'ai.categorize', 'true', 0);)sql");
  for (std::int64_t c = 2; c <= 5; ++c) mail_.conversation(c);
  mail_.conversation(6, 2);
  // Conversations 1 to 5 are in account 1 and 6 is in account 2. Carol writes only conversation 3,
  // and the other sender has five messages, too many to count as rare, so no touch spreads from
  // one conversation to another.
  for (std::int64_t c = 1; c <= 6; ++c) {
    mail_.message({.id = c,
                   .conversation = c,
                   .from = c == 3 ? 12 : 10,
                   .sent_at = 100 * c,
                   .labels = {c == 6 ? std::int64_t{101} : kInbox},
                   .account = c == 6 ? 2 : 1});
  }
  // One reason for each: 1 has the user's override, 2 a rule's verdict, 3 a sender with a route, 4
  // an open suggestion, 5 a model's verdict with AI off. 6 has a model's verdict with AI on, and
  // no recheck may name it.
  mail_.run(R"sql(
    INSERT INTO conversation_state(conversation_id, category_override, device_id, updated_at)
      VALUES (1, 'other', 'd', 0);
    INSERT INTO classification(message_id, category, urgent, decided_by, created_at) VALUES
      (2, 'primary', 0, 'rule', 0), (5, 'other', 0, 'llm', 0), (6, 'other', 0, 'llm', 0);
    INSERT INTO sender_policy(participant_id, route_view, device_id, updated_at)
      VALUES (12, 'newsletters', 'd', 0);
    INSERT INTO suggestion(id, account_id, conversation_id, kind, params_json, source_version,
      status, created_at) VALUES
      (1, 1, 4, 'recategorize', '{"kind":"recategorize","view":"updates"}', 0, 'deferred', 0);)sql");
  // The suggestion asks for a place the conversation is not in, so it has to be open still;
  // expired, it would leave the recheck of suggestions nothing to find.
  ASSERT_EQ(mail_.text_of("SELECT status FROM suggestion WHERE id = 1"), "deferred");

  using Recheck = std::expected<std::int64_t, StoreError> (*)(WriteTx&);
  struct Case {
    const char* name;
    Recheck recheck;
    std::vector<std::int64_t> touched;
  };
  // Conversations 1 and 4 are both marked as VIP below, but only 1 has an override, so the VIP
  // recheck names 1 alone.
  const Case cases[] = {
      {"floored", projection::touch_floored, {1, 2, 3}},
      {"vip moved", projection::touch_vip_moved, {1}},
      {"pending suggestions", projection::touch_pending_suggestions, {4}},
      {"ai sorted when off", projection::touch_ai_sorted_when_off, {5}},
  };
  for (const Case& c : cases) {
    // Rows as an earlier version left them; nothing touches them here.
    mail_.run("UPDATE conv_index SET placement = 'primary', vip = conversation_id IN (1, 4)");
    // Subscribed after the reset, so the change received is the one made by the recheck.
    auto rx = mail_.db().subscribe();
    auto r = mail_.db().write([&](WriteTx& tx) { return c.recheck(tx); });
    EXPECT_THAT(r, IsOkAndHolds(static_cast<std::int64_t>(c.touched.size()))) << c.name;
    auto change = rx.try_recv();
    ASSERT_TRUE(change) << c.name;
    EXPECT_EQ((*change)->threads, std::set<std::int64_t>(c.touched.begin(), c.touched.end()))
        << c.name;
  }
}

// A track suggestion is moot once the conversation is tracked or answered after it was made;
// an unsubscribe suggestion once an applied, not undone unsubscribe request that did not give
// up names the conversation, in its targets or through the suggestion it came from.
TEST(ConvIndexExpiry, TrackAndUnsubscribeSuggestionsExpireOnceMoot) {
  constexpr const char* kAction =
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, status, undo_of, suggestion_id, device_id, created_at) VALUES ";
  constexpr const char* kJob =
      "INSERT INTO remote_job(id, account_id, kind, payload_json, action_id, state, next_at) "
      "VALUES ";
  // facts is SQL that runs after the suggestion was made; the suggestion has to be pending up to
  // then.
  struct Case {
    const char* name;
    const char* kind;  // the suggestion's params kind
    std::string facts;
    bool expired;
  };
  // The action names conversation 1 in its own targets.
  const std::string applied_on_1 = std::string(kAction) +
                                   "('a', 1, 'unsubscribe', 'user', 'ui', '[1]', "
                                   "'{\"threadIds\":[1]}', '{}', 'none', 'applied', NULL, NULL, "
                                   "'d', 0);";
  // Its targets name conversation 9, so the link to conversation 1 can come only from suggestion
  // 2, which the action says it came from.
  const std::string via_suggestion = std::string(kAction) +
                                     "('a', 1, 'unsubscribe', 'user', 'ui', '[1]', "
                                     "'{\"threadIds\":[9]}', '{}', 'none', 'applied', NULL, 2, "
                                     "'d', 0);";
  // Suggestion 2 can be placed on either conversation: on 1 it links the action to the
  // conversation under test, on 2 it must not.
  auto other_suggestion = [](int conversation) {
    return "INSERT INTO suggestion(id, account_id, conversation_id, kind, source_version, "
           "status, created_at) VALUES (2, 1, " +
           std::to_string(conversation) + ", 'label', 0, 'accepted', 0);";
  };
  // The job belongs to action 'a', so a case that uses it has to insert that action first.
  auto job = [&](const char* kind, const char* state) {
    return std::string(kJob) + "(1, 1, '" + kind + "', '{}', 'a', '" + state + "', 0);";
  };
  // Tracking that waits makes the suggestion moot, and tracking that was already answered does
  // not. The later message is at 300, after the suggestion's 150. A request to unsubscribe counts
  // while pending, running or done; cancelled or failed, the suggestion is still of use, and an
  // undone action does not count even when its job is done.
  const Case cases[] = {
      {"track, nothing new", "track", "", false},
      {"track, tracked and waiting", "track",
       "INSERT INTO conversation_state(conversation_id, track_status, device_id, updated_at) "
       "VALUES (1, 'waiting', 'd', 0);",
       true},
      {"track, tracked and answered", "track",
       "INSERT INTO conversation_state(conversation_id, track_status, device_id, updated_at) "
       "VALUES (1, 'replied', 'd', 0);",
       false},
      {"track, a message after it", "track",
       "INSERT INTO message(id, account_id, conversation_id, remote_id, from_participant, "
       "sent_at, internal_at, subject, is_outgoing, body_state) VALUES (2, 1, 1, 'm2', 10, 300, "
       "300, 'Re', 0, 'metadata');",
       true},
      {"unsubscribe, nothing asked", "unsubscribe", "", false},
      {"unsubscribe, posted for the conversation", "unsubscribe",
       applied_on_1 + job("unsubscribe_post", "pending"), true},
      {"unsubscribe, mailed for the conversation", "unsubscribe",
       applied_on_1 + job("unsubscribe_mailto", "done"), true},
      {"unsubscribe, through its suggestion", "unsubscribe",
       other_suggestion(1) + via_suggestion + job("unsubscribe_post", "running"), true},
      {"unsubscribe, through another conversation's suggestion", "unsubscribe",
       other_suggestion(2) + via_suggestion + job("unsubscribe_post", "running"), false},
      {"unsubscribe, request cancelled", "unsubscribe",
       applied_on_1 + job("unsubscribe_post", "cancelled"), false},
      {"unsubscribe, request failed", "unsubscribe",
       applied_on_1 + job("unsubscribe_mailto", "failed"), false},
      {"unsubscribe, another kind of request", "unsubscribe",
       applied_on_1 + job("label_sync", "pending"), false},
      // An action whose targets do not read names no conversation, and the request that
      // names this one still counts.
      {"unsubscribe, beside an action whose targets do not read", "unsubscribe",
       std::string(kAction) +
           "('b', 2, 'unsubscribe', 'user', 'ui', '[1]', '{', '{}', 'none', 'applied', NULL, "
           "NULL, 'd', 0);" +
           kJob + "(0, 1, 'unsubscribe_post', '{}', 'b', 'pending', 0);" + applied_on_1 +
           job("unsubscribe_post", "pending"),
       true},
      {"unsubscribe, action undone", "unsubscribe",
       std::string(kAction) +
           "('a', 1, 'unsubscribe', 'user', 'ui', '[1]', '{\"threadIds\":[1]}', '{}', 'none', "
           "'undone', NULL, NULL, 'd', 0);" +
           job("unsubscribe_post", "done"),
       false},
  };
  for (const Case& c : cases) {
    testing::MailDb mail;
    mail.participant(10, "alice@example.org");
    mail.conversation(1);
    mail.conversation(2);
    mail.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
    // Made at 150, after the first message at 100, so that message does not count as an answer to
    // it.
    mail.run(std::string("INSERT INTO suggestion(id, account_id, conversation_id, kind, "
                         "params_json, source_version, status, created_at) VALUES (1, 1, 1, "
                         "'action', '{\"kind\":\"") +
             c.kind + "\"}', 0, 'pending', 150)");
    // Makes sure that the suggestion was not moot from the start, so an "expired" below is due to
    // the facts of the case.
    ASSERT_EQ(mail.text_of("SELECT status FROM suggestion WHERE id = 1"), "pending") << c.name;
    mail.touch(1, c.facts);
    EXPECT_EQ(mail.text_of("SELECT status FROM suggestion WHERE id = 1"),
              c.expired ? "expired" : "pending")
        << c.name;
  }
}

// A reply suggestion stays while its draft is still open and no reply of the owner's is the
// latest message; a move or gate suggestion by the conversation's place in the inbox.
TEST(ConvIndexExpiry, ReplyAndPlacementSuggestions) {
  struct Case {
    const char* name;
    const char* kind;
    const char* params;       // the suggestion's params_json
    const char* draft_state;  // nullptr: the suggestion names a draft that is gone
    bool in_inbox;
    bool expired;
  };
  // A draft is open while editing, proposed, locked or a conflict copy; sent, discarded or gone,
  // it takes the suggestion with it. A reply does not care about the inbox. An action with no kind
  // does: it expires once the conversation is out of the inbox. Approving at the gate needs a
  // gated conversation, and blocking stays possible anywhere.
  const Case cases[] = {
      {"reply, editing", "reply", nullptr, "editing", true, false},
      {"reply, ai proposed", "reply", nullptr, "ai_proposed", true, false},
      {"reply, locked", "reply", nullptr, "locked", true, false},
      {"reply, conflict copy", "reply", nullptr, "conflict_copy", true, false},
      {"reply, sent", "reply", nullptr, "sent", true, true},
      {"reply, discarded", "reply", nullptr, "discarded", true, true},
      {"reply, draft gone", "reply", nullptr, nullptr, true, true},
      {"reply, editing, out of the inbox", "reply", nullptr, "editing", false, false},
      {"action without kind", "action", "{}", "", true, false},
      {"action without kind, out of the inbox", "action", "{}", "", false, true},
      {"action, unreadable params", "action", "{", "", true, false},
      {"action, other kind", "action", R"({"kind":"archive"})", "", true, false},
      {"gate approve, not gated", "action", R"({"kind":"gateApprove"})", "", true, true},
      {"block, not blocked", "action", R"({"kind":"block"})", "", true, false},
      {"block, out of the inbox", "action", R"({"kind":"block"})", "", false, false},
      {"recategorize to its own place", "recategorize",
       R"({"kind":"recategorize","view":"primary"})", "", true, true},
      {"recategorize elsewhere", "recategorize", R"({"kind":"recategorize","view":"other"})", "",
       true, false},
  };
  for (const Case& c : cases) {
    // A database for each case, because every case uses the same ids for message, draft and
    // suggestion.
    testing::MailDb mail;
    mail.participant(10, "alice@example.org");
    mail.conversation(1);
    mail.message(
        {.id = 1,
         .conversation = 1,
         .from = 10,
         .sent_at = 100,
         .labels = c.in_inbox ? std::vector<std::int64_t>{kInbox} : std::vector<std::int64_t>{}});
    const bool reply = std::string_view(c.kind) == "reply";
    // For the case of a draft that is gone no row is written, but the suggestion below names the
    // same draft id all the same.
    if (reply && c.draft_state != nullptr) {
      mail.run(
          std::string("INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, "
                      "bcc_json, doc_json, doc_version, attachments_json, origin, state, "
                      "remote_state, local_rev, updated_at) VALUES "
                      "('00000000-0000-7000-8000-000000000001', 1, 1, 'reply', '[]', '[]', '[]', "
                      "'{}', 1, '[]', 'ai', '") +
          c.draft_state + "', 'local_only', 1, 0)");
    }
    // A bare NULL for a suggestion without params, otherwise the text in quotes, also when it is
    // not readable JSON.
    const std::string params = c.params == nullptr ? "NULL" : std::string("'") + c.params + "'";
    const std::string draft = reply ? "'00000000-0000-7000-8000-000000000001'" : "NULL";
    // The suggestion is inserted in the transaction that projects its conversation, so it is
    // judged at once and can already be expired when the status is read.
    mail.touch(1,
               "INSERT INTO suggestion(id, account_id, conversation_id, kind, params_json, "
               "draft_id, source_version, status, created_at) VALUES (1, 1, 1, '" +
                   std::string(c.kind) + "', " + params + ", " + draft + ", 0, 'pending', 150)");
    EXPECT_EQ(mail.text_of("SELECT status FROM suggestion WHERE id = 1"),
              c.expired ? "expired" : "pending")
        << c.name;
  }
}

// Read state, a deferral and the direction of the latest message decide too; a message in
// the draft label is not the latest one.
TEST(ConvIndexExpiry, ReadStateDeferralAndTheLatestReply) {
  struct Case {
    const char* name;
    const char* kind;
    const char* params;
    const char* status;
    bool unread;
    int later;  // 0 none, 1 outgoing reply, 2 outgoing draft-labelled, 3 incoming
    bool expired;
  };
  // A deferred suggestion to recategorize expires on its "view" alone, while a pending one with
  // the same view but no "kind" stays. A kind that is the number 5 is not a known kind, so nothing
  // makes it moot. Each of the three reply cases differs in the later message only.
  const Case cases[] = {
      {"markRead unread", "action", R"({"kind":"markRead"})", "pending", true, 0, false},
      {"markRead read", "action", R"({"kind":"markRead"})", "pending", false, 0, true},
      {"deferred recat same", "recategorize", R"({"view":"primary"})", "deferred", true, 0, true},
      {"deferred recat other", "recategorize", R"({"view":"other"})", "deferred", true, 0, false},
      {"deferred recat none", "recategorize", R"({})", "deferred", true, 0, false},
      {"pending recat view same no kind", "recategorize", R"({"view":"primary"})", "pending", true,
       0, false},
      {"reply latest outgoing", "reply", nullptr, "pending", true, 1, true},
      {"reply latest draft-labelled", "reply", nullptr, "pending", true, 2, false},
      {"reply latest incoming", "reply", nullptr, "pending", true, 3, false},
      {"gateBlock not gated", "action", R"({"kind":"gateBlock"})", "pending", true, 0, true},
      {"unsubscribe not blocked", "action", R"({"kind":"unsubscribe"})", "pending", true, 0, false},
      {"spamBlock", "action", R"({"kind":"spamBlock"})", "pending", true, 0, false},
      {"kind number", "action", R"({"kind":5})", "pending", true, 0, false},
  };
  for (const Case& c : cases) {
    testing::MailDb mail;
    mail.participant(10, "alice@example.org");
    mail.conversation(1);
    std::vector<std::int64_t> labels{kInbox};
    // The unread label is what a suggestion to mark as read depends on; the conversation is in the
    // inbox either way.
    if (c.unread) labels.push_back(kUnread);
    mail.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100, .labels = labels});
    const bool reply = std::string_view(c.kind) == "reply";
    if (reply) {
      mail.run(
          "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, "
          "bcc_json, doc_json, doc_version, attachments_json, origin, state, "
          "remote_state, local_rev, updated_at) VALUES "
          "('00000000-0000-7000-8000-000000000001', 1, 1, 'reply', '[]', '[]', '[]', "
          "'{}', 1, '[]', 'ai', 'editing', 'local_only', 1, 0)");
    }
    const std::string params = c.params == nullptr ? "NULL" : std::string("'") + c.params + "'";
    const std::string draft = reply ? "'00000000-0000-7000-8000-000000000001'" : "NULL";
    mail.touch(1,
               "INSERT INTO suggestion(id, account_id, conversation_id, kind, params_json, "
               "draft_id, source_version, status, created_at) VALUES (1, 1, 1, '" +
                   std::string(c.kind) + "', " + params + ", " + draft + ", 0, '" + c.status +
                   "', 150)");
    // Added after the suggestion and sent at 200, later than the first mail. The two outgoing
    // kinds differ in the draft label alone: without it the owner has replied, with it the reply
    // has not been sent.
    if (c.later == 1 || c.later == 2) {
      mail.message({.id = 2,
                    .conversation = 1,
                    .from = 10,
                    .sent_at = 200,
                    .outgoing = true,
                    .labels = c.later == 2 ? std::vector<std::int64_t>{kDraftLabel}
                                           : std::vector<std::int64_t>{}});
    } else if (c.later == 3) {
      mail.message({.id = 2, .conversation = 1, .from = 10, .sent_at = 200, .labels = {kInbox}});
    }
    // A suggestion that is not moot must keep the status it was given, so a deferred one has to
    // stay deferred and not become pending.
    EXPECT_EQ(mail.text_of("SELECT status FROM suggestion WHERE id = 1"),
              c.expired ? "expired" : c.status)
        << c.name << " placement "
        << mail.text_of("SELECT placement FROM conv_index").value_or("-");
  }
}

// After the older recheck the moment is 0; a moment before 1970 is kept with the update time
// 0; an existing moment is never changed.
TEST(ConvIndexGate, GateMomentFromTheOlderRecheckAndBefore1970) {
  testing::MailDb mail;
  mail.participant(10, "alice@example.org");
  mail.conversation(1);
  mail.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  // The mark of the older recheck is already set, which is what makes the recorded moment 0 and
  // not the current time. "stopped" holds the text "no" here, and the account is still handled as
  // stopped.
  mail.run(R"sql(
    INSERT INTO meta(key, value) VALUES ('store.stoppedScanRecheck.r8_09', '1');
    INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES (1, 'steady', 1);
    INSERT INTO setting VALUES ('account:1', 'runtime.sync.sentScan', '{"stopped":"no"}', 0);)sql");
  auto r =
      mail.db().write([](WriteTx& tx) { return projection::record_stopped_scan_gate_since(tx); });
  EXPECT_THAT(r, IsOkAndHolds(1));
  EXPECT_EQ(mail.text_of("SELECT value_json || '/' || updated_at FROM setting WHERE key = "
                         "'runtime.gate.since'"),
            "0/0");
  // Returns true when it wrote a moment. -5 lies before 1970: it is kept as the value, while the
  // update time stops at 0.
  auto neg = mail.db().write([](WriteTx& tx) -> std::expected<bool, StoreError> {
    return projection::record_gate_since(tx.conn(), 2, -5);
  });
  EXPECT_THAT(neg, IsOkAndHolds(true));
  EXPECT_EQ(mail.text_of("SELECT value_json || '/' || updated_at FROM setting WHERE key = "
                         "'runtime.gate.since' AND scope = 'account:2'"),
            "-5/0");
  // Account 2 has its -5 by now, so the call answers false.
  auto again = mail.db().write([](WriteTx& tx) -> std::expected<bool, StoreError> {
    return projection::record_gate_since(tx.conn(), 2, 9);
  });
  EXPECT_THAT(again, IsOkAndHolds(false));
}

// Only a JSON boolean counts; anything else, and no global row, is the catalogue default.
TEST(ConvIndexWatch, CategorizeValuesAreReadByTheirJsonType) {
  struct Case {
    const char* before;  // nullptr: absent
    const char* write;
    bool touched;
  };
  // The number 1 is not a boolean, so sorting stays off and nothing is touched, while " true "
  // with blanks is valid and turns it on. Moving a true row from the global scope to an account
  // turns sorting off; moving a false one changes nothing in force. The last case moves a true row
  // into the global scope and turns it on.
  const Case cases[] = {
      {nullptr, "INSERT INTO setting VALUES ('global', 'ai.categorize', '1', 0)", false},
      {nullptr, "INSERT INTO setting VALUES ('global', 'ai.categorize', ' true ', 0)", true},
      {"true", "DELETE FROM setting WHERE key = 'ai.categorize'", true},
      {"true", "UPDATE setting SET value_json = '\"true\"' WHERE key = 'ai.categorize'", true},
      {"true", "UPDATE setting SET scope = 'account:1' WHERE key = 'ai.categorize'", true},
      {"false", "UPDATE setting SET scope = 'account:1' WHERE key = 'ai.categorize'", false},
      {nullptr,
       "INSERT INTO setting VALUES ('account:1', 'ai.categorize', 'true', 0);"
       "UPDATE setting SET scope = 'global' WHERE key = 'ai.categorize'",
       true},
  };
  for (const Case& c : cases) {
    testing::MailDb mail;
    mail.participant(10, "alice@example.org");
    mail.conversation(1);
    // Without this the sender would be new, and the gate could decide the placement instead of the
    // model's verdict.
    mail.run("INSERT INTO sent_recipient(account_id, participant_id, count) VALUES (1, 10, 1)");
    mail.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
    mail.touch(1,
               "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) "
               "VALUES (1, 'other', 0, 'ai', 0)");
    // Stored before the subscription, so the change this may cause is not taken for the one under
    // test.
    if (c.before) {
      mail.run(std::string("INSERT INTO setting VALUES ('global', 'ai.categorize', '") + c.before +
               "', 0)");
    }
    auto rx = mail.db().subscribe();
    mail.run(c.write);
    auto change = rx.try_recv();
    // No change at all and a change that names no conversation both count as untouched.
    EXPECT_EQ(change.has_value() && !(*change)->threads.empty(), c.touched) << c.write;
  }
}

}  // namespace
}  // namespace orvel::store
