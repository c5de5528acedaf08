// The column decoders: stored text outside a column's names reads as the column's default,
// never as a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/sync/model.h"
#include "orvel/testing/stored_json.h"

namespace orvel::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pins how stored column text becomes enums, lists and numbers, and how some of them are written
// back. Enum columns fall back to a fixed value for unknown text, notification kinds drop what
// they do not know, and error codes and history ids answer nullopt so that the caller can tell.
// The tests share no state and call the functions directly, so changing a stored name or a
// fallback shows up here first.
TEST(ColumnDecoders, NamesRoundTripAndOthersReadAsTheDefault) {
  for (auto s :
       {AccountStatus::kConnecting, AccountStatus::kReauthRequired, AccountStatus::kRemoving}) {
    EXPECT_EQ(account_status_from(to_text(s)), s);
  }
  EXPECT_EQ(account_status_from("paused"), AccountStatus::kPaused);
  EXPECT_EQ(account_status_from("foo"), AccountStatus::kError);
  EXPECT_EQ(account_status_from("OK"), AccountStatus::kError);

  for (auto b : {BodyState::kStub, BodyState::kMetadata, BodyState::kRaw, BodyState::kFailed}) {
    EXPECT_EQ(body_state_from(to_text(b)), b);
  }
  EXPECT_EQ(body_state_from(""), BodyState::kStub);

  EXPECT_EQ(danger_from("openable"), DangerClass::kOpenable);
  EXPECT_EQ(danger_from("in_app"), DangerClass::kInApp);
  // An unknown class falls back to kSaveOnly, so text that is not recognised does not make an
  // attachment openable.
  EXPECT_EQ(danger_from("other"), DangerClass::kSaveOnly);

  EXPECT_EQ(phase_from("sent_scan"), SyncPhase::kSentScan);
  EXPECT_EQ(to_text(SyncPhase::kReconcile), "reconcile");
  EXPECT_EQ(phase_from(""), SyncPhase::kProfile);

  EXPECT_EQ(recipient_role_from("reply_to"), RecipientRole::kReplyTo);
  // "from" is not a recipient role, so it gets the fallback like any unknown text.
  EXPECT_EQ(recipient_role_from("from"), RecipientRole::kTo);
}

TEST(ColumnDecoders, NotificationKinds) {
  // An unknown name is dropped on its own and the rest of the list survives: two entries go in,
  // one comes out.
  EXPECT_THAT(notification_kinds_from(R"(["vip","bogus"])"), ElementsAre(NotificationKind::kVip));
  EXPECT_THAT(notification_kinds_from(R"(["urgent","track_no_reply","todo_reminder"])"),
              ElementsAre(NotificationKind::kUrgent, NotificationKind::kTrackNoReply,
                          NotificationKind::kTodoReminder));
  EXPECT_THAT(notification_kinds_from("not json"), IsEmpty());
  // Valid JSON that is not an array also gives an empty list.
  EXPECT_THAT(notification_kinds_from(R"({"vip":1})"), IsEmpty());
  EXPECT_THAT(notification_kinds_from(" \t\r\n[\"vip\"]\r\n"), ElementsAre(NotificationKind::kVip));
  // Damaged text must give nothing at all, not the kinds that were readable before the damage.
  for (const auto& damaged : orvel::testing::not_json_copies(R"(["vip"])")) {
    EXPECT_THAT(notification_kinds_from(damaged.text), IsEmpty()) << damaged.what;
  }
  EXPECT_EQ(notification_kinds_json({NotificationKind::kOtp, NotificationKind::kSendUnknown}),
            R"(["otp","send_unknown"])");
  EXPECT_EQ(notification_kinds_json({}), "[]");
}

TEST(ColumnDecoders, ErrorCodesByTheirUpperSnakeNames) {
  EXPECT_EQ(error_code_from("AUTH_REAUTH_REQUIRED"), ErrorCode::kAuthReauthRequired);
  EXPECT_EQ(error_code_from("INTERNAL"), ErrorCode::kInternal);
  EXPECT_EQ(error_code_from("LLM_CREDITS_EXHAUSTED"), ErrorCode::kLlmCreditsExhausted);
  // Case counts: INTERNAL decodes and internal does not.
  EXPECT_EQ(error_code_from("internal"), std::nullopt);
  EXPECT_EQ(error_code_from(""), std::nullopt);
}

TEST(ColumnDecoders, ScopeProfile) {
  struct Case {
    const char* scopes;
    ScopeProfile profile;
  };
  // The scopes are split at blanks, including a tab, U+00A0 and U+2003, and one full scope among
  // them is enough. Read-only is the fallback, so a bare "gmail.modify" or the mail host without
  // its final slash does not count as full.
  const Case cases[] = {
      {"https://mail.google.com/", ScopeProfile::kFull},
      {"openid  https://www.googleapis.com/auth/gmail.modify\temail", ScopeProfile::kFull},
      {"https://www.googleapis.com/auth/gmail.readonly", ScopeProfile::kReadonly},
      {"https://mail.google.com", ScopeProfile::kReadonly},
      // Any scope ending in the full-access host and its slash counts as full.
      {"openid http://mail.google.com/", ScopeProfile::kFull},
      {"gmail.modify", ScopeProfile::kReadonly},
      {"https://www.googleapis.com/auth/gmail.modify\u00a0openid", ScopeProfile::kFull},
      {"openid\u2003https://mail.google.com/", ScopeProfile::kFull},
      {"", ScopeProfile::kReadonly},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_profile_of(c.scopes), c.profile) << c.scopes;
}

TEST(ColumnDecoders, HistoryIds) {
  EXPECT_EQ(history_id_from("12345"), 12345u);
  EXPECT_EQ(history_id_from("+7"), 7u);
  EXPECT_EQ(history_id_from("18446744073709551615"), 18446744073709551615u);
  // The line above holds 2^64 - 1, the largest value that fits in 64 bits; one more must be
  // refused, not wrapped round to 0.
  EXPECT_EQ(history_id_from("18446744073709551616"), std::nullopt);
  // One leading plus is the only extra allowed. The whole text has to be digits after it, so "12a"
  // is refused instead of read as 12.
  for (const char* bad : {"", "+", "++1", "-1", " 1", "1 ", "0x10", "12a"}) {
    EXPECT_EQ(history_id_from(bad), std::nullopt) << bad;
  }
}

TEST(TrimProtectionKeeps, ByMessageOrConversation) {
  TrimProtection p{.conversations = {5}, .messages = {9}};
  // Either match is enough: message 9 is kept although conversation 1 is not listed, and below
  // message 1 is kept through conversation 5.
  EXPECT_TRUE(p.keeps(MessageId(9), ThreadId(1)));
  EXPECT_TRUE(p.keeps(MessageId(1), ThreadId(5)));
  EXPECT_FALSE(p.keeps(MessageId(1), ThreadId(1)));
}

}  // namespace
}  // namespace orvel::sync
