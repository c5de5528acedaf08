// Thread detail: the thread row, every live message with its people, labels, body facts,
// authentication, attachments, classification, AI bar, security flags and badges.
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/contract/types/extraction.h"
#include "orvel/query/threads.h"

namespace orvel::query::testing {
namespace {

using contract::error::ErrorCode;
using contract::types::query::AiChipKind;
using contract::types::query::ThreadRowPlacement;
namespace x = contract::types::extraction;

// Reads threads back through threads::get and threads::get_many and compares the detail with the
// rows that were written. A test usually creates mail through the fixture, which returns the
// message id and the thread id, then adjusts columns or adds rows with raw SQL or a sync
// transaction, and reads the thread last. Many tests run a table of cases, giving each case a
// thread name of its own so that the detail holds nothing but that case's messages. Account 1
// exists from SetUp on.
class DetailTest : public QueryTest {
 protected:
  void SetUp() override { add_account(1); }

  // Sees all accounts unless a test narrows the filter. The zone and kNow are fixed, so nothing in
  // the detail depends on the real clock.
  ApiResult<ThreadDetail> get(ThreadId t, store::AccountFilter f = store::AccountFilter::all()) {
    return query([&](const store::Connection& c) {
      return threads::get(c, f, t, core::time::TimeZone::utc(), kNow);
    });
  }

  // Adds one attachment to a message. The stored rows are read, extended and put back as a whole
  // list, so repeated calls build up attachments in call order, and part ids run "1", "2" and so
  // on. Any danger word other than "openable" and "in_app" is stored as save-only.
  void attachment(MessageId m, const std::string& name, const std::string& mime,
                  const std::string& danger, bool is_inline = false) {
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto rows, tx.attachments(m));
      sync::AttachmentRow row;
      row.part_id = std::to_string(rows.size() + 1);
      row.filename_safe = name;
      row.mime_declared = mime;
      row.size = 10;
      row.is_inline = is_inline;
      row.danger = danger == "openable" ? sync::DangerClass::kOpenable
                   : danger == "in_app" ? sync::DangerClass::kInApp
                                        : sync::DangerClass::kSaveOnly;
      rows.push_back(row);
      return tx.put_attachments(m, rows);
    });
    // Reports a failed write with the store's own error text. It leaves this helper only; the
    // calling test goes on.
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  }
};

TEST_F(DetailTest, GetManyReadsAtMostFiveHundredRows) {
  std::vector<ThreadId> ids;
  ids.reserve(600);
  auto [m, t] = mail({.thread = "one", .at = 1});
  // The real thread stands at positions 0 and 550; the other ids match no thread and are expected
  // to be passed over without an error.
  for (int i = 0; i < 600; ++i) ids.push_back(i == 0 || i == 550 ? t : ThreadId(100'000 + i));
  auto many = query([&](const store::Connection& c) {
    return threads::get_many(c, store::AccountFilter::all(), ids, core::time::TimeZone::utc(),
                             kNow);
  });
  ASSERT_THAT(many, IsOk());
  // One row for the real thread, although its id is in the list twice.
  ASSERT_EQ(many->rows.size(), 1u);
  // Dropping the first id moves the remaining copy of the real thread from position 550 to 549.
  // That is still past the first 500, so the second read finds nothing.
  ids.erase(ids.begin());
  many = query([&](const store::Connection& c) {
    return threads::get_many(c, store::AccountFilter::all(), ids, core::time::TimeZone::utc(),
                             kNow);
  });
  ASSERT_THAT(many, IsOk());
  EXPECT_TRUE(many->rows.empty());
  (void)m;
}

TEST_F(DetailTest, MissingOrHiddenThreadIsNotFound) {
  auto [m, t] = mail({.thread = "a", .at = 1});
  // One error serves both for an id that does not exist and for a thread in an account the filter
  // leaves out, so a caller cannot tell the two apart.
  const ApiError not_found(ErrorCode::kNotFound, "thread not found");
  EXPECT_THAT(get(ThreadId(9999)), ErrorIs(not_found));
  EXPECT_THAT(get(t, store::AccountFilter::only({2})), ErrorIs(not_found));
  (void)m;
}

TEST_F(DetailTest, MessagesOldestFirstWithTheirPeopleAndHistory) {
  mail({.thread = "h",
        .at = 10,
        .from = "ann@a.example",
        .from_name = "Ann",
        .subject = "Plans",
        .rfc_id = "<abc@a.example>",
        .to = {"owner1@example.com"}});
  auto [m2, t] = mail({.thread = "h",
                       .at = 20,
                       .from = "owner1@example.com",
                       .subject = std::nullopt,
                       .outgoing = true,
                       .in_reply_to = "  <ABC@A.Example>",
                       .to = {"ann@a.example"},
                       .cc = {"bob@b.example"}});
  auto d = get(t);
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->account_id, AccountId(1));
  ASSERT_EQ(d->messages.size(), 2u);
  EXPECT_EQ(d->messages[0].from.address, "ann@a.example");
  EXPECT_EQ(d->messages[0].from.name, "Ann");
  EXPECT_EQ(d->messages[1].to.size(), 1u);
  EXPECT_EQ(d->messages[1].cc.front().address, "bob@b.example");
  EXPECT_FALSE(d->history_incomplete);
  EXPECT_EQ(d->subject, "Plans");
  EXPECT_EQ(d->base_subject, "Plans");
  // Unicode white space around the id is trimmed at both ends alike.
  mail({.thread = "h", .at = 25, .in_reply_to = "\u00A0<abc@A.EXAMPLE>\u2003"});
  d = get(t);
  ASSERT_THAT(d, IsOk());
  EXPECT_FALSE(d->history_incomplete);

  // The earlier replies still resolve, but a single one whose parent is not stored is enough to
  // mark the history incomplete.
  mail({.thread = "h", .at = 30, .in_reply_to = "<missing@x>"});
  d = get(t);
  ASSERT_THAT(d, IsOk());
  EXPECT_TRUE(d->history_incomplete);
  (void)m2;
}

// Message ids are matched after trimming white space and every bracket at either end, with
// only ASCII letters folded.
TEST_F(DetailTest, RepliesMatchStoredIdsWithoutBracketsOrAsciiCase) {
  const struct {
    const char* stored;
    const char* reply;
    bool incomplete;
  } cases[] = {
      {"<abc@x.example>", "<<ABC@X.Example>>", false},
      {"abc@x.example", "\u0085<abc@x.example>\t", false},
      {"<<abc@x.example>>", "abc@x.example", false},
      {"<\u00e4bc@x.example>", "<\u00c4bc@x.example>", true},
      {"<abc@x.example>", "<abc@x.example> >", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A thread per case keeps the lookup to two messages, the stored one and its reply.
    const std::string thread = "hid" + std::to_string(++n);
    mail({.thread = thread, .at = 1, .rfc_id = c.stored});
    auto [m, t] = mail({.thread = thread, .at = 2, .in_reply_to = c.reply});
    auto d = get(t);
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->history_incomplete, c.incomplete);
    (void)m;
  }
}

TEST_F(DetailTest, AttachmentsAreJudgedByStoredDangerNameAndType) {
  auto [m, t] = mail({.thread = "att", .at = 5});
  // Five of the six rows are stored as save_only, so an openable result below comes from the name
  // and type read together, not from the stored word. Here the "; charset" parameter has to be cut
  // off before the type can match.
  attachment(m, "config.json", "application/json; charset=utf-8", "save_only");
  attachment(m, "report.docx", "application/octet-stream", "save_only");
  attachment(m, "clip.mov", "image/png", "save_only");
  attachment(m, "page.html", "text/html", "in_app");
  // The type is trimmed of any white space, not only blanks and tabs.
  attachment(m, "notes.YAML", "\u00a0Text/YAML\u3000; charset=utf-8", "save_only");
  attachment(m, "song.mp3", "\faudio/mpeg\u2028", "save_only");
  auto d = get(t);
  ASSERT_THAT(d, IsOk());
  const auto& a = d->messages.front().attachments;
  ASSERT_EQ(a.size(), 6u);
  // Extension and type are compared without regard to case: notes.YAML with Text/YAML is openable
  // just as a lower-case pair would be.
  EXPECT_EQ(a[4].danger, AttachmentDanger::kOpenable);
  EXPECT_EQ(a[5].danger, AttachmentDanger::kOpenable);
  EXPECT_EQ(a[0].danger, AttachmentDanger::kOpenable);
  EXPECT_EQ(a[0].needs_inspection, std::nullopt);
  // The name says document while application/octet-stream says nothing about the content. The file
  // stays save-only and is marked for inspection, a mark the openable config.json does not get.
  EXPECT_EQ(a[1].danger, AttachmentDanger::kSaveOnly);
  EXPECT_EQ(a[1].needs_inspection, true);
  // A .mov name with an image/png type is not upgraded: the two do not agree, so the stored
  // save_only stands.
  EXPECT_EQ(a[2].danger, AttachmentDanger::kSaveOnly);
  EXPECT_EQ(a[3].danger, AttachmentDanger::kInApp);
}

// A summary that is missing or does not read is shown as unknown on all three and passed.
TEST_F(DetailTest, AnUnreadableAuthSummaryIsUnknownAndPassed) {
  // Four ways to be unreadable: no summary, broken JSON, a status in the wrong letter case
  // ("Pass"), and a missing dmarc. One bad member spoils the whole summary. In the last two the
  // stored ok is false and the readable parts say pass or fail, yet none of that is kept.
  const char* stored[] = {
      "NULL",
      "'{bad'",
      "'{\"spf\":\"Pass\",\"dkim\":\"pass\",\"dmarc\":\"pass\",\"ok\":false}'",
      "'{\"spf\":\"fail\",\"dkim\":\"fail\",\"ok\":false}'",
  };
  int n = 0;
  for (const char* text : stored) {
    SCOPED_TRACE(text);
    auto [m, t] = mail({.thread = "u" + std::to_string(++n), .at = 5, .from = "a@a.example"});
    exec(std::string("UPDATE message SET auth_json = ") + text +
         " WHERE id = " + std::to_string(m.value()));
    auto d = get(t);
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->messages.front().auth, (AuthSummary{AuthStatus::kUnknown, AuthStatus::kUnknown,
                                                     AuthStatus::kUnknown, true}));
  }
}

TEST_F(DetailTest, ClassificationBarAuthAndBadges) {
  auto [m, t] =
      mail({.thread = "c", .at = 5, .from = "shop@shop.example", .subject = "Fwd: your order"});
  exec(
      "UPDATE message SET auth_json = '{\"spf\":\"fail\",\"dkim\":\"pass\",\"dmarc\":\"none\","
      "\"ok\":false}' WHERE id = " +
      std::to_string(m.value()));
  // The stored words differ from the ones shown: ai_spam is reported as the category kSpam,
  // decided_by 'ai' as kLlm, and the blanks around why are trimmed.
  exec(
      "INSERT INTO classification(message_id, category, urgent, why, confidence, decided_by, "
      "created_at) VALUES (" +
      std::to_string(m.value()) + ", 'ai_spam', 1, ' x ', 0.5, 'ai', 1)");
  // The suggestion names a message, so its bar belongs to that message directly. Its confidence,
  // 0.75, is unlike the classification's 0.5, which shows which of the two the bar took.
  exec(
      "INSERT INTO suggestion(account_id, conversation_id, message_id, kind, params_json, why, "
      "confidence, source_version, status, created_at) VALUES (1, " +
      std::to_string(t.value()) + ", " + std::to_string(m.value()) +
      ", 'recategorize', '{\"type\":\"recategorize\",\"view\":\"other\"}', 'because', 0.75, 1, "
      "'pending', 1)");
  auto d = get(t);
  ASSERT_THAT(d, IsOk());
  const auto& v = d->messages.front();
  ASSERT_TRUE(v.classification);
  EXPECT_EQ(v.classification->placement, ThreadRowPlacement::kAiSpam);
  EXPECT_EQ(v.classification->category, contract::enums::Category::kSpam);
  EXPECT_EQ(v.classification->decided_by, DecidedBy::kLlm);
  EXPECT_EQ(v.classification->why, "x");
  ASSERT_TRUE(v.ai_bar);
  EXPECT_EQ(v.ai_bar->kind, AiChipKind::kRecategorize);
  // The suggestion's view "other" wins over the classification, which says spam for the same
  // message.
  EXPECT_EQ(v.ai_bar->category, contract::enums::Category::kOther);
  EXPECT_FLOAT_EQ(v.ai_bar->confidence, 0.75f);
  EXPECT_EQ(v.auth, (AuthSummary{AuthStatus::kFail, AuthStatus::kPass, AuthStatus::kNone, false}));
  // The order matters to the comparison: the failed authentication comes before the urgent mark.
  // The first follows from the stored summary with ok false, the second from the classification's
  // urgent column.
  EXPECT_EQ(v.badges, (std::vector<contract::enums::Badge>{contract::enums::badge::AuthFail{},
                                                           contract::enums::badge::Urgent{}}));
  // Nothing but the "Fwd:" at the start of the subject marks this message as forwarded.
  EXPECT_TRUE(v.forwarded);
  EXPECT_FALSE(v.body_cached);
  EXPECT_FALSE(v.security.hidden_text);
}

// Each stored category word gives its placement and category (spam words both fold to the
// AI spam placement); an unknown word, in any case, is primary with no category. The bar of
// a message takes the classification's category unless a recategorisation names a view,
// and shows a stored NULL why and confidence as empty and 0.
TEST_F(DetailTest, ClassificationWordsAndTheBarsFallbacks) {
  using contract::enums::Category;
  // The decided_by column runs through its words along the way; "ai" and "llm" both read as kLlm.
  // The last three words are unknown ones, among them "Primary", which shows that the words are
  // matched with their case.
  const struct {
    const char* word;
    const char* decided_by;
    ThreadRowPlacement placement;
    std::optional<Category> category;
    DecidedBy decided;
  } cases[] = {
      {"primary", "rule", ThreadRowPlacement::kPrimary, Category::kPrimary, DecidedBy::kRule},
      {"notifications", "gate", ThreadRowPlacement::kNotifications, Category::kNotifications,
       DecidedBy::kGate},
      {"paper_trail", "llm", ThreadRowPlacement::kPaperTrail, Category::kPaperTrail,
       DecidedBy::kLlm},
      {"bullshit", "ai", ThreadRowPlacement::kBullshit, Category::kBullshit, DecidedBy::kLlm},
      {"spam", "user", ThreadRowPlacement::kAiSpam, Category::kSpam, DecidedBy::kUser},
      {"ai_spam", "fallback", ThreadRowPlacement::kAiSpam, Category::kSpam, DecidedBy::kFallback},
      {"deliveries", "vip", ThreadRowPlacement::kDeliveries, Category::kDeliveries,
       DecidedBy::kVip},
      {"other", "rule", ThreadRowPlacement::kOther, Category::kOther, DecidedBy::kRule},
      {"Primary", "rule", ThreadRowPlacement::kPrimary, std::nullopt, DecidedBy::kRule},
      {"promotions", "rule", ThreadRowPlacement::kPrimary, std::nullopt, DecidedBy::kRule},
      {"", "rule", ThreadRowPlacement::kPrimary, std::nullopt, DecidedBy::kRule},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto [m, t] = mail({.thread = "cw" + std::to_string(++n), .at = 5});
    const std::string id = std::to_string(m.value());
    exec(std::string("INSERT INTO classification(message_id, category, urgent, decided_by, "
                     "created_at) VALUES (") +
         id + ", '" + c.word + "', 0, '" + c.decided_by + "', 1)");
    // Every other message gets an archive suggestion, the rest a recategorisation to a view
    // that names no category.
    const bool archive = n % 2 == 0;
    // The quote that opens the kind stands at the end of the piece before the choice, so each
    // branch closes it and then adds its own params_json: a bare NULL, or a quoted JSON text.
    exec(
        "INSERT INTO suggestion(account_id, conversation_id, message_id, kind, params_json, "
        "source_version, status, created_at) VALUES (1, " +
        std::to_string(t.value()) + ", " + id + ", '" +
        (archive ? "archive', NULL"
                 : "recategorize', '{\"type\":\"recategorize\",\"view\":\"vip\"}'") +
        ", 1, 'pending', 1)");
    auto d = get(t);
    ASSERT_THAT(d, IsOk());
    const auto& v = d->messages.front();
    ASSERT_TRUE(v.classification);
    EXPECT_EQ(v.classification->placement, c.placement);
    EXPECT_EQ(v.classification->category, c.category);
    EXPECT_EQ(v.classification->decided_by, c.decided);
    // The classification leaves a stored NULL as no value, whereas the bar below turns its own
    // missing why and confidence into an empty string and 0.
    EXPECT_EQ(v.classification->why, std::nullopt);
    EXPECT_EQ(v.classification->confidence, std::nullopt);
    ASSERT_TRUE(v.ai_bar);
    EXPECT_EQ(v.ai_bar->kind, archive ? AiChipKind::kArchive : AiChipKind::kRecategorize);
    EXPECT_EQ(v.ai_bar->category, c.category);
    EXPECT_EQ(v.ai_bar->why, "");
    EXPECT_EQ(v.ai_bar->confidence, 0.0f);
    // The bar names the model as the decider even in the cases where a rule, a gate or the user
    // made the classification.
    EXPECT_EQ(v.ai_bar->decided_by, DecidedBy::kLlm);
    EXPECT_EQ(v.ai_bar->snooze_until, std::nullopt);
  }
}

// A body counts as cached only when the raw message was fetched and its body row exists;
// the row alone gives the hidden-text flag.
TEST_F(DetailTest, ABodyIsCachedOnlyWhenRawAndStored) {
  // The first row is the one combination that counts as cached. The second has the state without
  // the row, the last three have the row without the state.
  const struct {
    const char* body_state;
    bool row;
    bool cached;
  } cases[] = {
      {"raw", true, true},   {"raw", false, false},   {"metadata", true, false},
      {"stub", true, false}, {"failed", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body_state) + (c.row ? " with a row" : " without a row"));
    auto [m, t] = mail({.thread = "bc" + std::to_string(++n), .at = 5});
    const std::string id = std::to_string(m.value());
    exec(std::string("UPDATE message SET body_state = '") + c.body_state + "' WHERE id = " + id);
    // Clears whatever body row the message may have, so that the row flag of the case alone
    // decides whether one exists.
    exec("DELETE FROM message_body WHERE message_id = " + id);
    // The inserted row sets the hidden-text flag to 1, which is why the test can expect
    // hidden_text to equal the presence of the row, even for a stub or a failed fetch.
    if (c.row) {
      exec(
          "INSERT INTO message_body(message_id, text_plain, hidden_text_flag, sanitizer_version, "
          "extractor_version) VALUES (" +
          id + ", 'hi', 1, 1, 1)");
    }
    auto d = get(t);
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->messages.front().body_cached, c.cached);
    EXPECT_EQ(d->messages.front().security.hidden_text, c.row);
  }
}

// The open drafts of the conversation, most recently changed first; sent and discarded ones
// and ids that are no formatted UUID are left out. The subject is the newest non-empty one,
// reply prefix and all.
TEST_F(DetailTest, OpenDraftsNewestFirstAndTheNewestSubjectAsStored) {
  mail({.thread = "dr", .at = 1, .subject = "Re: Plans"});
  // The newest message has an empty subject, so the thread's subject must come from the older one.
  // It keeps its "Re: " there, while base_subject loses it.
  auto [m, t] = mail({.thread = "dr", .at = 2, .subject = ""});
  // The update times rise with the rows, so the expected list runs backwards from 4 to 1. The
  // entries to be left out are the newest four: two closed by their state, one id without hyphens
  // and one that is no id at all. Any of them let through would show up at the front of the list.
  const struct {
    const char* id;
    const char* state;
    int updated;
  } drafts[] = {
      {"0190a3c4-0000-7000-8000-000000000001", "editing", 1},
      {"0190a3c4-0000-7000-8000-000000000002", "locked", 2},
      {"0190a3c4-0000-7000-8000-000000000003", "ai_proposed", 3},
      {"0190a3c4-0000-7000-8000-000000000004", "conflict_copy", 4},
      {"0190a3c4-0000-7000-8000-000000000005", "sent", 5},
      {"0190a3c4-0000-7000-8000-000000000006", "discarded", 6},
      {"0190a3c400007000800000000000000a", "editing", 7},
      {"not a uuid", "editing", 8},
  };
  for (const auto& d : drafts) {
    exec(std::string(
             "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, "
             "bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
             "local_rev, untouched_by_user, updated_at) VALUES ('") +
         d.id + "', 1, " + std::to_string(t.value()) +
         ", 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'user', '" + d.state +
         "', 'local_only', 1, 0, " + std::to_string(d.updated) + ")");
  }
  auto d = get(t);
  ASSERT_THAT(d, IsOk());
  std::vector<std::string> ids;
  // Compared as text, so the hyphenated form is checked along with the order.
  for (const auto& id : d->draft_ids) ids.push_back(id.to_string());
  EXPECT_EQ(ids,
            (std::vector<std::string>{
                "0190a3c4-0000-7000-8000-000000000004", "0190a3c4-0000-7000-8000-000000000003",
                "0190a3c4-0000-7000-8000-000000000002", "0190a3c4-0000-7000-8000-000000000001"}));
  EXPECT_EQ(d->subject, "Re: Plans");
  EXPECT_EQ(d->base_subject, "Plans");
  (void)m;
}

TEST_F(DetailTest, ReplyToElsewhereAndSpoofedDisplayNamesAreFlagged) {
  auto [m, t] = mail({.thread = "r",
                      .at = 5,
                      .from = "ceo@corp.example",
                      .from_name = "ceo@corp.example (boss@evil.example)"});
  // A Reply-To address is stored as a recipient with its own role. The existing recipients are
  // read first and set again with the new one appended, so the list passed to the write is
  // complete.
  auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY(auto p, tx.participant("pay@evil.example", std::nullopt));
    ORVEL_TRY(auto rows, tx.recipients(m));
    rows.push_back({sync::RecipientRole::kReplyTo, 0, p, std::nullopt});
    return tx.set_recipients(m, rows);
  });
  ASSERT_TRUE(r.has_value());
  auto d = get(t);
  ASSERT_THAT(d, IsOk());
  const auto& v = d->messages.front();
  EXPECT_EQ(v.reply_to.size(), 1u);
  // The mail comes from corp.example but answers would go to evil.example, a domain unrelated to
  // the sender's.
  EXPECT_TRUE(v.security.reply_to_mismatch);
}

// Attachments are pending while the message has them but only its metadata or stub is
// stored and nothing but inline images (or nothing) is known of them.
TEST_F(DetailTest, AttachmentsArePendingUntilTheBodyShowsThem) {
  struct Attachment {
    const char* mime;
    bool is_inline;
  };
  const struct {
    const char* name;
    bool has_attachments;
    const char* body_state;
    std::vector<Attachment> attachments;
    // Either true or no value: the field is left out when nothing is pending, and false is not
    // expected in any case.
    std::optional<bool> pending;
  } cases[] = {
      {"none known yet", true, "metadata", {}, true},
      {"a stub", true, "stub", {}, true},
      {"inline images only", true, "metadata", {{"image/png", true}}, true},
      {"an image that is not inline", true, "metadata", {{"image/png", false}}, std::nullopt},
      {"an inline file", true, "metadata", {{"application/pdf", true}}, std::nullopt},
      {"the body stored", true, "raw", {}, std::nullopt},
      {"no attachments", false, "metadata", {}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, t] = mail({.thread = "p" + std::to_string(++n), .at = 5});
    for (const auto& a : c.attachments) attachment(m, "a", a.mime, "save_only", a.is_inline);
    // Runs after the attachments are written, so that has_attachments and body_state hold the
    // case's values whatever the earlier writes left in them.
    exec("UPDATE message SET has_attachments = " + std::to_string(c.has_attachments ? 1 : 0) +
         ", body_state = '" + c.body_state + "' WHERE id = " + std::to_string(m.value()));
    auto d = get(t);
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->messages.front().attachments_pending, c.pending);
  }
}

// A thread marked for a new sender shows it on an incoming message unless another sender of
// the same registrable domain already wrote to the account.
TEST_F(DetailTest, NewSenderUnlessTheDomainAlreadyWroteIn) {
  add_account(2, 1);
  // The second case spells the domain "A.example", so domains must be compared without regard to
  // case. An earlier mail counts only if it was incoming and reached the same account: the
  // outgoing one and the one in account 2 leave the sender new.
  const struct {
    const char* name;
    std::optional<Mail> earlier;
    bool outgoing;
    bool new_sender;
  } cases[] = {
      {"first of its domain", std::nullopt, false, true},
      {"a colleague wrote in", Mail{.thread = "e1", .at = 1, .from = "bob@A.example"}, false,
       false},
      {"the colleague's mail was outgoing",
       Mail{.thread = "e2", .at = 1, .from = "carl@a.example", .outgoing = true}, false, true},
      {"the colleague wrote to another account",
       Mail{.account = 2, .thread = "e3", .at = 1, .from = "dora@a.example"}, false, true},
      {"the message is outgoing", std::nullopt, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages of earlier cases share the account and the domain. Without this, bob's mail from
    // the second case would still be there in the third and make its sender look known.
    exec("DELETE FROM message");
    if (c.earlier) mail(*c.earlier);
    auto [m, t] = mail({.thread = "ns" + std::to_string(++n),
                        .at = 5,
                        .from = "ann@a.example",
                        .outgoing = c.outgoing});
    // The badge is written straight into the thread row and is the same in all five cases, so the
    // difference in the flag comes from the earlier mail and the message's direction.
    exec(
        R"(UPDATE conv_index SET badges_json = '[{"type":"newSender"}]' WHERE conversation_id = )" +
        std::to_string(t.value()));
    auto d = get(t);
    ASSERT_THAT(d, IsOk());
    ASSERT_EQ(d->messages.size(), 1u);
    EXPECT_EQ(d->messages.front().security.new_sender, c.new_sender);
    (void)m;
  }
}

// A suggestion for the whole conversation shows on its newest incoming message only, or on
// the newest message when every one is outgoing.
TEST_F(DetailTest, AThreadSuggestionShowsOnTheAnchorMessage) {
  // In the first case the newest message, index 2, is outgoing, so the bar moves back to index 1.
  // With two outgoing messages there is nothing incoming to move to, and the newest, index 1
  // again, takes it.
  const struct {
    const char* name;
    std::vector<bool> outgoing;  // oldest first
    std::size_t anchor;
  } cases[] = {
      {"newest incoming", {false, false, true}, 1},
      {"all outgoing", {true, true}, 1},
      {"one message", {false}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thread = "an" + std::to_string(++n);
    ThreadId t;
    for (std::size_t i = 0; i < c.outgoing.size(); ++i) {
      // Times rise with the index, so messages[i] in the detail is the i-th one created here. All
      // belong to one thread, so t holds the same id after each round.
      t = mail({.thread = thread,
                .at = static_cast<std::int64_t>(10 + i),
                .outgoing = c.outgoing[i]})
              .second;
    }
    // No message_id is given, which makes this a suggestion for the conversation as a whole.
    exec(
        "INSERT INTO suggestion(account_id, conversation_id, kind, params_json, why, "
        "source_version, status, created_at) VALUES (1, " +
        std::to_string(t.value()) + ", 'spam_block', NULL, 'why', 1, 'pending', 1)");
    // The thread row has to point at the suggestion. The row just inserted has the highest id, so
    // MAX(id) picks this case's suggestion and not that of an earlier one.
    exec(
        "UPDATE conv_index SET pending_suggestion_id = (SELECT MAX(id) FROM suggestion) "
        "WHERE conversation_id = " +
        std::to_string(t.value()));
    auto d = get(t);
    ASSERT_THAT(d, IsOk());
    ASSERT_EQ(d->messages.size(), c.outgoing.size());
    for (std::size_t i = 0; i < c.outgoing.size(); ++i) {
      EXPECT_EQ(d->messages[i].ai_bar.has_value(), i == c.anchor) << i;
    }
  }
}

// A Reply-To in the sender's own domain tree, or under the same registrable domain, is no
// mismatch; an address without "@" is passed over.
TEST_F(DetailTest, ReplyToInTheSendersDomainsIsNoMismatch) {
  // The sender writes from mail.corp.example. "Help.Corp.Example." matches despite its capitals
  // and its closing dot, since both fall under corp.example. "corp.example.evil" begins with the
  // same text but ends in another domain, so comparing prefixes would get it wrong.
  const struct {
    const char* reply_to;
    bool mismatch;
  } cases[] = {
      {"desk@corp.example", false},      {"desk@Help.Corp.Example.", false},
      {"desk@news.corp.example", false}, {"desk", false},
      {"desk@corp.example.evil", true},  {"desk@evil.example", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply_to);
    auto [m, t] =
        mail({.thread = "rt" + std::to_string(++n), .at = 5, .from = "ceo@mail.corp.example"});
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto p, tx.participant(c.reply_to, std::nullopt));
      ORVEL_TRY(auto rows, tx.recipients(m));
      rows.push_back({sync::RecipientRole::kReplyTo, 0, p, std::nullopt});
      return tx.set_recipients(m, rows);
    });
    ASSERT_TRUE(r.has_value());
    auto d = get(t);
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->messages.front().security.reply_to_mismatch, c.mismatch);
  }
}

// A name token with "@" that is not the sender's own address, with names cut at any white
// space and at quotes, brackets and parentheses.
TEST_F(DetailTest, DisplayNamesNamingAnotherAddressAreSpoofs) {
  const struct {
    const char* name;
    bool spoof;
  } cases[] = {
      {"CEO@Corp.Example", false},           {"\"ceo@corp.example\"", false},
      {"Boss <ceo@corp.example>", false},    {"Boss\u00a0boss@evil.example", true},
      {"Boss\u3000ceo@corp.example", false}, {"Boss\u2028(boss@evil.example)", true},
      {"ceo@corp.examplex", true},           {"Boss", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, t] = mail({.thread = "s" + std::to_string(++n),
                        .at = 5,
                        .from = "ceo@corp.example",
                        .from_name = c.name});
    auto d = get(t);
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->messages.front().security.display_name_spoof, c.spoof);
    (void)m;
  }
}

TEST_F(DetailTest, ExtractionsAreReadAsTypedRecordsAndUnreadableRowsAreSkipped) {
  struct Case {
    std::string kind;
    std::string text;
    // No value means that the row cannot be read and must be skipped.
    std::optional<x::Extraction> reads;
  };
  x::PaperFields edited_paper;
  edited_paper.vendor = "Acme";
  edited_paper.amount = contract::wire::Money{1250, "EUR"};
  x::InviteExtraction invite;
  invite.title = "Standup";
  invite.starts_at = 1000;
  invite.organizer = contract::types::common::AddressRef{"Ann", "ann@a.example", std::nullopt};
  invite.my_status = contract::enums::PartStat::kTentative;
  invite.rsvp_possible = true;
  // The JSON's own type chooses the record, not the kind column: a magic_link row holds an "otp"
  // record. Members may come in any order, and the meeting row uses an array form in which
  // position stands for the name. The rows without a result lack a required member such as
  // trusted, spell the type "Paper", have no payload, give a negative index, carry text after the
  // JSON or are no JSON.
  const std::vector<Case> cases = {
      {"otp", R"({"type":"otp","otp":{"trusted":true,"expiresAt":5}})",
       x::OtpVariant{{std::nullopt, std::nullopt, std::nullopt, true, 5}}},
      {"magic_link",
       R"({"otp":{"code":null,"magicLinkHost":"a.example","magicLinkIdx":3,"trusted":false,)"
       R"("expiresAt":9},"type":"otp"})",
       x::OtpVariant{{std::nullopt, "a.example", 3, false, 9}}},
      // The paper rows' own "edited" mark is not part of the record.
      {"paper",
       R"({"edited":true,"paper":{"vendor":"Acme","amount":{"amountMinor":1250,)"
       R"("currency":"EUR"}},"type":"paper"})",
       x::PaperVariant{edited_paper}},
      {"invite",
       R"({"type":"invite","invite":{"title":"Standup","startsAt":1000,"allDay":false,)"
       R"("organizer":{"name":"Ann","address":"ann@a.example"},"myStatus":"tentative",)"
       R"("rsvpPossible":true}})",
       x::InviteVariant{invite}},
      {"meeting", R"(["meeting",[null,"lunch"]])", x::MeetingVariant{{std::nullopt, "lunch"}}},
      {"otp", R"({"type":"otp","otp":{"code":"1234","expiresAt":5}})", std::nullopt},
      {"paper", R"({"type":"Paper","paper":{}})", std::nullopt},
      {"paper", R"({"type":"paper"})", std::nullopt},
      {"invite", R"({"type":"invite","invite":{"title":"x","allDay":false}})", std::nullopt},
      {"magic_link", R"({"type":"otp","otp":{"trusted":true,"expiresAt":5,"magicLinkIdx":-1}})",
       std::nullopt},
      {"meeting", R"({"type":"meeting","meeting":{}} trailing)", std::nullopt},
      {"otp", "not json", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Braced initialisers are evaluated from left to right, so the thread name takes n before it
    // is raised and the time takes it after: the first mail is thread "x0" at time 1.
    auto [m, t] = mail({.thread = "x" + std::to_string(n), .at = ++n});
    // The text is pasted between single quotes without escaping, so a case's JSON must not contain
    // a single quote.
    exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
         std::to_string(m.value()) + ", '" + c.kind + "', '" + c.text + "', 1)");
    auto d = get(t);
    ASSERT_THAT(d, IsOk());
    const auto& items = d->messages.front().extractions;
    // An unreadable row costs only itself: the read above still had to succeed, and the message
    // merely has no extractions.
    if (!c.reads) {
      EXPECT_TRUE(items.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(items.size(), 1u) << c.text;
    EXPECT_EQ(items[0].message_id, m);
    EXPECT_EQ(items[0].data, *c.reads) << c.text;
    const bool badge = !d->messages.front().badges.empty();
    // Of the records in the table the invite alone earns the message a badge; codes, papers and
    // meetings leave the list empty.
    EXPECT_EQ(badge, std::holds_alternative<x::InviteVariant>(*c.reads)) << c.text;
  }
}

TEST_F(DetailTest, ExtractionsComeInKindOrderWithoutConsumedOnes) {
  auto [m, t] = mail({.thread = "k", .at = 5});
  const auto id = std::to_string(m.value());
  // The ids are set by hand so the result can be compared by id. Row 72 has a consumed_at of 40
  // and must be left out.
  exec(
      "INSERT INTO extraction(id, message_id, kind, data_json, trusted, consumed_at) VALUES "
      "(70, " +
      id +
      ", 'paper', '{\"type\":\"paper\",\"paper\":{}}', 1, NULL), "
      "(71, " +
      id +
      ", 'meeting', '{\"type\":\"meeting\",\"meeting\":{\"what\":\"a\"}}', 1, "
      "NULL), "
      "(72, " +
      id +
      ", 'otp', '{\"type\":\"otp\",\"otp\":{\"trusted\":true,\"expiresAt\":1}}', "
      "1, 40), "
      "(73, " +
      id +
      ", 'magic_link', '{\"type\":\"otp\",\"otp\":{\"trusted\":true,"
      "\"expiresAt\":2}}', 1, NULL)");
  auto d = get(t);
  ASSERT_THAT(d, IsOk());
  std::vector<std::int64_t> ids;
  for (const auto& e : d->messages.front().extractions) ids.push_back(e.extraction_id);
  // Sorted by kind the rest come as magic_link, meeting, paper, that is 73, 71, 70, the reverse of
  // the order in which they were inserted.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{73, 71, 70}));
  EXPECT_TRUE(d->messages.front().badges.empty());
}

}  // namespace
}  // namespace orvel::query::testing
