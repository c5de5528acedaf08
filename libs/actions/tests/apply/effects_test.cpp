// The local effects of the label and state plans on a real database: label intents over
// the provider's labels, what leaving the inbox ends, stars and pins in step, the state
// switches with their timers, recategorisation and the one-time-code archive.
#include <limits>

#include "../../src/apply/local_effects.h"
#include "../fixture.h"

namespace orvel::actions::testing {
namespace {

using Json = nlohmann::json;
using ::orvel::testing::ErrorIs;
using states::Col;

class EffectsTest : public ActionsTest {
 protected:
  EffectsTest() { add_account(1); }

  // Snoozed and tracked until tomorrow, set aside.
  void snooze_track_aside(std::int64_t thread) {
    ASSERT_THAT(apply(on_threads(kind::Snooze{std::nullopt, contract::wire::Ts(kNow + 86'400'000)},
                                 {thread})),
                IsOk());
    ASSERT_THAT(apply(on_threads(kind::Track{2}, {thread})), IsOk());
    ASSERT_THAT(apply(on_threads(kind::Aside{}, {thread})), IsOk());
  }
};

TEST_F(EffectsTest, LeavingTheInboxEndsSnoozeAndAsideAndTrashAlsoTracking) {
  struct Case {
    std::string name;
    contract::actions::ActionKind kind;
    bool other_message_in_inbox;
    bool snooze_ends;
    bool track_ends;
  } cases[] = {
      {"archive", kind::Archive{}, false, true, false},
      {"archive, another message still in the inbox", kind::Archive{}, true, false, false},
      {"trash", kind::Trash{}, false, true, true},
      {"spam", kind::Spam{}, false, true, true},
      {"trash, another message outside the trash", kind::Trash{}, true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string thread_name = "t" + std::to_string(n++);
    auto [first, thread] = mail({.thread = thread_name, .at = 1});
    auto [second, same] =
        mail({.thread = thread_name, .at = 2, .outgoing = true, .labels = {"SENT"}});
    ASSERT_EQ(thread, same);
    snooze_track_aside(thread);
    std::vector<std::int64_t> targets{first, second};
    // With the other message left out, the first keeps INBOX.
    auto request =
        on_messages(c.kind, c.other_message_in_inbox ? std::vector<std::int64_t>{second} : targets);
    ASSERT_THAT(apply(request), IsOk()) << c.name;
    EXPECT_EQ(state(thread, Col::kSnoozedUntil).is_null(), c.snooze_ends) << c.name;
    EXPECT_EQ(state(thread, Col::kAsideAt).is_null(), c.snooze_ends) << c.name;
    EXPECT_EQ(timer("snooze_end", thread) == -1, c.snooze_ends) << c.name;
    EXPECT_EQ(state(thread, Col::kTrackUntil).is_null(), c.track_ends) << c.name;
    EXPECT_EQ(state(thread, Col::kTrackStatus).is_null(), c.track_ends) << c.name;
    EXPECT_EQ(state(thread, Col::kTrackMessageId).is_null(), c.track_ends) << c.name;
    EXPECT_EQ(timer("track_expire", thread) == -1, c.track_ends) << c.name;
  }
}

// Mailboxes that lack the labels: without an Inbox a conversation has always left it; without
// Trash and Spam a move there never counts as leaving.
TEST_F(EffectsTest, LeavingTheInboxOfMailboxesWithoutTheLabels) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> labels;
    contract::actions::ActionKind kind;
    bool snooze_ends;
  } cases[] = {
      {"trash without Trash or Spam",
       {{"INBOX", "system"}, {"SENT", "system"}},
       kind::Trash{},
       false},
      {"trash with Spam alone", {{"INBOX", "system"}, {"SPAM", "system"}}, kind::Trash{}, false},
      {"archive without an Inbox",
       {{"SENT", "system"}, {"TRASH", "system"}},
       kind::Archive{},
       true},
  };
  std::int64_t account = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++account;
    auto made = write([&](sync::SyncTx& tx) {
      return sync::testing::put_account(tx, {.id = account, .labels = c.labels});
    });
    ASSERT_TRUE(made.has_value()) << sync::to_text(made.error());
    auto [m, thread] = mail({.account = account, .thread = c.name, .at = 1});
    (void)m;
    ASSERT_THAT(apply(on_threads(kind::Snooze{std::nullopt, contract::wire::Ts(kNow + 86'400'000)},
                                 {thread})),
                IsOk());
    ASSERT_THAT(apply(on_threads(c.kind, {thread})), IsOk());
    EXPECT_EQ(state(thread, Col::kSnoozedUntil).is_null(), c.snooze_ends);
    EXPECT_EQ(timer("snooze_end", thread) == -1, c.snooze_ends);
  }
}

// A conversation that returned from a snooze or a tracking shows it until it leaves the inbox.
TEST_F(EffectsTest, ReturnedMarkersClearOnlyWhenTheInboxLabelGoes) {
  struct Case {
    const char* name;
    contract::actions::ActionKind kind;
    bool cleared;
  } cases[] = {
      {"archive", kind::Archive{}, true},
      {"trash", kind::Trash{}, true},
      {"markRead", kind::MarkRead{}, false},
      {"star", kind::Star{}, false},
  };
  for (const auto& c : cases) {
    auto [m, thread] = mail({.thread = std::string("back-") + c.name});
    (void)m;
    exec(
        "INSERT INTO conversation_state(conversation_id, snooze_returned_at, track_returned_at, "
        "device_id, updated_at) VALUES (" +
        std::to_string(thread) + ", 7, 8, 'd', 1)");
    ASSERT_THAT(apply(on_threads(c.kind, {thread})), IsOk()) << c.name;
    EXPECT_EQ(state(thread, Col::kSnoozeReturnedAt).is_null(), c.cleared) << c.name;
    EXPECT_EQ(state(thread, Col::kTrackReturnedAt).is_null(), c.cleared) << c.name;
  }
}

TEST_F(EffectsTest, StarsTheNewestMessageAndPinsFollowStars) {
  std::vector<std::int64_t> messages;
  std::int64_t thread = 0;
  for (int i = 1; i <= 5; ++i) {
    auto [m, t] = mail({.at = i * 10});
    messages.push_back(m);
    thread = t;
  }
  auto starred = apply(on_threads(kind::Star{}, {thread}));
  ASSERT_THAT(starred, IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM label_intent WHERE desired = 1"), 1);
  EXPECT_EQ(wish(messages.back(), "STARRED"), 1);
  EXPECT_EQ(state(thread, Col::kPinnedAt), Json(kNow));

  // Another message is starred by the provider: unstarring the newest keeps the pin.
  observe_labels(messages.front(), 1, {"INBOX", "STARRED"});
  ASSERT_THAT(apply(on_messages(kind::Unstar{}, {messages.back()})), IsOk());
  EXPECT_EQ(state(thread, Col::kPinnedAt), Json(kNow));
  ASSERT_THAT(apply(on_threads(kind::Unstar{}, {thread})), IsOk());
  EXPECT_EQ(state(thread, Col::kPinnedAt), Json(nullptr));
}

TEST_F(EffectsTest, PinningStarsTheNewestMessageWhenNoneIsStarred) {
  auto [older, thread] = mail({.at = 1});
  auto [newest, same] = mail({.at = 2});
  (void)older;
  (void)same;
  exec(
      "INSERT INTO conversation_state(conversation_id, pinned_at, device_id, updated_at) "
      "VALUES (" +
      std::to_string(thread) + ", 5, 'd', 1)");
  auto pinned = apply(on_threads(kind::Pin{}, {thread}));
  ASSERT_THAT(pinned, IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM action_effect WHERE field = 'pinned_at'"), 0);
  EXPECT_EQ(wish(newest, "STARRED"), 1);
  ASSERT_THAT(apply(on_threads(kind::Unpin{}, {thread})), IsOk());
  EXPECT_EQ(wish(newest, "STARRED"), -1) << "the pending star was taken back";
  EXPECT_EQ(state(thread, Col::kPinnedAt), Json(nullptr));
}

TEST_F(EffectsTest, StateSwitchesWriteTheirColumnsAndTimers) {
  auto [sent, thread] = mail({.at = 5, .outgoing = true, .labels = {"SENT"}});
  const std::int64_t until = kNow + 3'600'000;
  ASSERT_THAT(apply(on_threads(kind::Snooze{std::nullopt, contract::wire::Ts(until)}, {thread})),
              IsOk());
  EXPECT_EQ(state(thread, Col::kSnoozedUntil), Json(until));
  EXPECT_EQ(timer("snooze_end", thread), until);
  ASSERT_THAT(apply(on_threads(kind::Unsnooze{}, {thread})), IsOk());
  EXPECT_EQ(timer("snooze_end", thread), -1);
  EXPECT_EQ(state(thread, Col::kSnoozedUntil), Json(nullptr));

  auto tracked = apply(on_threads(kind::Track{1}, {thread}));
  ASSERT_THAT(tracked, IsOk());
  EXPECT_EQ(tracked->summary_key, "toast.tracking");
  EXPECT_EQ(state(thread, Col::kTrackUntil), Json(kNow + 86'400'000));
  EXPECT_EQ(state(thread, Col::kTrackMessageId), Json(sent));
  EXPECT_EQ(state(thread, Col::kTrackStatus), Json("waiting"));
  EXPECT_EQ(timer("track_expire", thread), kNow + 86'400'000);
  EXPECT_THAT(apply(on_threads(kind::Track{4000}, {thread})),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "track days out of range")));
  ASSERT_THAT(apply(on_threads(kind::Untrack{}, {thread})), IsOk());
  EXPECT_EQ(timer("track_expire", thread), -1);
  EXPECT_EQ(state(thread, Col::kTrackStatus), Json(nullptr));
}

TEST_F(EffectsTest, RecategorizeStoresTheOverrideAndBringsArchivedMailBack) {
  auto [m, thread] = mail({.at = 1});
  (void)m;
  auto to = [&](std::string view) {
    return apply(on_threads(kind::Recategorize{contract::enums::ViewKey(view)}, {thread}));
  };
  ASSERT_THAT(to("urgent"), IsOk());
  EXPECT_EQ(state(thread, Col::kCategoryOverride), Json("primary"));
  EXPECT_EQ(state(thread, Col::kUrgentOverride), Json(1));
  ASSERT_THAT(to("primary"), IsOk());
  EXPECT_EQ(state(thread, Col::kUrgentOverride), Json(0));

  // Archived mail recategorised to "other" comes back to the inbox where the mailbox writes.
  add_account(2, /*writable=*/false);
  auto [archived, archived_thread] = mail({.thread = "old", .at = 2, .labels = {}});
  auto [locked, locked_thread] = mail({.account = 2, .thread = "ro", .at = 3, .labels = {}});
  auto back = apply(on_threads(kind::Recategorize{contract::enums::ViewKey("other")},
                               {archived_thread, locked_thread}));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->summary_key, "toast.recategorizedToInbox");
  EXPECT_EQ(wish(archived, "INBOX"), 1);
  EXPECT_EQ(wish(locked, "INBOX", 2), -1);
  EXPECT_EQ(state(locked_thread, Col::kCategoryOverride), Json("other"));
}

// A conversation already where the view puts it is left as it is: no effect, no journal
// row; one elsewhere takes the override.
TEST_F(EffectsTest, RecategorizeSkipsWhatIsAlreadyThere) {
  struct Case {
    const char* view;
    const char* placement;
    int urgent;
    bool changes;
  };
  const Case cases[] = {
      {"primary", "primary", 0, false},    {"primary", "primary", 1, true},
      {"urgent", "primary", 1, false},     {"urgent", "primary", 0, true},
      {"spam", "ai_spam", 0, false},       {"spam", "spam_like", 0, true},
      {"aside", "aside", 0, false},        {"notifications", "notifications", 0, false},
      {"notifications", "other", 0, true}, {"other", "other", 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto [m, thread] = mail({.thread = "r" + std::to_string(++n)});
    (void)m;
    exec("UPDATE conv_index SET in_inbox = 1, placement = '" + std::string(c.placement) +
         "', urgent = " + std::to_string(c.urgent) +
         " WHERE conversation_id = " + std::to_string(thread));
    const auto before = count("SELECT count(*) FROM action");
    auto r = apply(on_threads(kind::Recategorize{contract::enums::ViewKey(c.view)}, {thread}));
    ASSERT_THAT(r, IsOk()) << c.view << " " << c.placement;
    EXPECT_EQ(r->affected, c.changes ? 1u : 0u) << c.view << " " << c.placement;
    EXPECT_EQ(count("SELECT count(*) FROM action"), before + (c.changes ? 1 : 0))
        << c.view << " " << c.placement;
  }
  // A custom view counts as reached once its override is anchored to the newest sender.
  auto [m, thread] = mail({.thread = "custom"});
  (void)m;
  const auto custom = on_threads(kind::Recategorize{contract::enums::ViewKey("my-view")}, {thread});
  auto first = apply(custom);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->affected, 1u);
  EXPECT_EQ(state(thread, Col::kCategoryOverride), Json("my-view"));
  EXPECT_FALSE(state(thread, Col::kOverrideAnchorParticipant).is_null());
  auto again = apply(custom);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->affected, 0u);
  EXPECT_EQ(again->undo, std::nullopt);
}

// A stored state text that is not UTF-8 (a row kept by an older version) is recorded for undo
// replaced; it must not fail the change in its transaction.
TEST_F(EffectsTest, AStoredStateTextThatIsNotUtf8IsRecordedReplaced) {
  const struct {
    const char* column;
    contract::actions::ActionKind kind;
  } cases[] = {
      {"category_override", kind::Recategorize{contract::enums::ViewKey("my-view")}},
      {"track_status", kind::Untrack{}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto [m, thread] = mail({.thread = "odd" + std::to_string(++n)});
    (void)m;
    exec("INSERT INTO conversation_state(conversation_id, " + std::string(c.column) +
         ", device_id, updated_at) VALUES (" + std::to_string(thread) +
         ", CAST(X'636166E9' AS TEXT), 'd', 1)");
    ASSERT_THAT(apply(on_threads(c.kind, {thread})), IsOk());
    EXPECT_EQ(count("SELECT count(*) FROM action_effect WHERE field = '" + std::string(c.column) +
                    "' AND before_json = '\"caf\uFFFD\"'"),
              1);
  }
}

TEST_F(EffectsTest, OneTimeCodeTimerFollowsTheSetting) {
  auto [m, thread] = mail({});
  (void)m;
  ASSERT_THAT(apply(on_threads(kind::OtpConsume{false}, {thread})), IsOk());
  EXPECT_EQ(timer("otp_auto_archive", thread), kNow + 600'000);
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
      "('global', 'otp.autoArchiveMinutes', '0', 0)");
  auto none = apply(on_threads(kind::OtpConsume{false}, {thread}));
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM action_effect WHERE action_id = '" +
                  none->action_id.to_string() + "'"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE id = '" + none->action_id.to_string() + "'"),
            1);
  auto done = apply(on_threads(kind::OtpConsume{true}, {thread}));
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->summary_key, "toast.otpCopiedDone");
}

// The setting is a number of minutes, whole or not; below one minute nothing is scheduled,
// and anything but a number gives ten minutes. Near the end of time the timer stops at the
// last moment instead of wrapping into the past, where it would archive at once.
TEST_F(EffectsTest, OneTimeCodeMinutesAreReadAsANumber) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* stored;
    std::int64_t due;  // -1: no timer
    std::int64_t now = kNow;
  };
  const Case cases[] = {
      {"1.5", kNow + 90'000},
      {"1", kNow + 60'000},
      {"0.99", -1},
      {"-3", -1},
      {"\"30\"", kNow + 600'000},
      {"1440", kNow + 86'400'000},
      {"2", kLast, kLast - 60'000},
      {"1e300", kLast, kLast - 60'000},
  };
  for (const auto& c : cases) {
    clock_->set(c.now);
    auto [m, thread] = mail({.thread = std::string("otp-") + c.stored});
    (void)m;
    exec("DELETE FROM setting");
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
        "('global', 'otp.autoArchiveMinutes', '" +
        std::string(c.stored) + "', 0)");
    ASSERT_THAT(apply(on_threads(kind::OtpConsume{false}, {thread})), IsOk()) << c.stored;
    EXPECT_EQ(timer("otp_auto_archive", thread), c.due) << c.stored;
  }
}

TEST_F(EffectsTest, LabelsAndReadOnlyMailboxes) {
  add_account(2, /*writable=*/false);
  add_label(2, "Elsewhere");
  auto [m, thread] = mail({});
  auto [ro, ro_thread] = mail({.account = 2, .thread = "ro"});
  (void)m;
  (void)ro;
  const contract::actions::LabelRef elsewhere = contract::actions::label_ref::Name{"Elsewhere"};
  EXPECT_THAT(apply(on_threads(kind::Label{{elsewhere}, {}}, {thread})),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "label not found in this account")));
  EXPECT_THAT(apply(on_threads(kind::Archive{}, {ro_thread})),
              ErrorIs(ApiErrorIs(ErrorCode::kReadOnlyAccount, "account is read-only")));
  EXPECT_EQ(count("SELECT count(*) FROM label_intent"), 0);
}

}  // namespace
}  // namespace orvel::actions::testing

namespace orvel::actions::testing {
namespace {

// The messages an action's label effects name stay when synchronisation trims old mail,
// now that the journal's effects exist.
TEST_F(EffectsTest, LabelEffectsProtectTheirMessagesFromTrimming) {
  auto [message, thread] = mail({.at = 1});
  auto [other, other_thread] = mail({.thread = "u", .at = 1});
  (void)other_thread;
  ASSERT_THAT(apply(on_threads(kind::Archive{}, {thread})), IsOk());
  sync::TrimProtection protection;
  ASSERT_TRUE(store()
                  .read_dyn([&](sync::SyncTx& tx) -> sync::Result<void> {
                    ORVEL_TRY(protection, tx.trim_protection(sync::AccountId(1), kNow));
                    return {};
                  })
                  .has_value());
  EXPECT_TRUE(protection.messages.contains(message));
  EXPECT_FALSE(protection.messages.contains(other));
}

}  // namespace
}  // namespace orvel::actions::testing

namespace orvel::actions::testing {
namespace {

// The urgency to clear may live only in the index; a custom view has no category and leaves
// it; only the aside view keeps the conversation set aside.
TEST_F(EffectsTest, RecategorizeReadsUrgencyFromTheIndexWhenNoOverrideIsStored) {
  struct Case {
    const char* view;
    Json urgent_override;
    bool aside_kept;
  } cases[] = {
      {"primary", Json(0), false},
      {"other", Json(0), false},
      {"my-view", Json(nullptr), false},
      {"aside", Json(nullptr), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    auto [m, thread] = mail({.thread = "u" + std::to_string(++n)});
    (void)m;
    exec(
        "UPDATE conv_index SET in_inbox = 1, placement = 'primary', urgent = 1 WHERE "
        "conversation_id = " +
        std::to_string(thread));
    exec(
        "INSERT INTO conversation_state(conversation_id, aside_at, device_id, updated_at) "
        "VALUES (" +
        std::to_string(thread) + ", 5, 'd', 1)");
    ASSERT_THAT(apply(on_threads(kind::Recategorize{contract::enums::ViewKey(c.view)}, {thread})),
                IsOk());
    EXPECT_EQ(state(thread, Col::kUrgentOverride), c.urgent_override);
    EXPECT_EQ(state(thread, Col::kAsideAt).is_null(), !c.aside_kept);
  }
}

// A conversation split between Trash and Spam has left the inbox: either label counts.
TEST_F(EffectsTest, TrashAndSpamTogetherCountAsLeftTheInbox) {
  auto [a, thread] = mail({.thread = "ts", .at = 1});
  auto [b, same] = mail({.thread = "ts", .at = 2});
  (void)same;
  ASSERT_THAT(apply(on_threads(kind::Snooze{std::nullopt, contract::wire::Ts(kNow + 86'400'000)},
                               {thread})),
              IsOk());
  ASSERT_THAT(apply(on_messages(kind::Trash{}, {a})), IsOk());
  EXPECT_FALSE(state(thread, Col::kSnoozedUntil).is_null()) << "the other message is in the inbox";
  ASSERT_THAT(apply(on_messages(kind::Spam{}, {b})), IsOk());
  EXPECT_TRUE(state(thread, Col::kSnoozedUntil).is_null());
  EXPECT_EQ(timer("snooze_end", thread), -1);
}

// Starring two messages of one conversation stars only its newest live message; a deleted
// newer one is passed over.
TEST_F(EffectsTest, StarOfMessagesStarsTheNewestLiveOneOfTheirConversation) {
  auto [a, thread] = mail({.thread = "st", .at = 1});
  auto [b, t2] = mail({.thread = "st", .at = 2});
  auto [c, t3] = mail({.thread = "st", .at = 3});
  (void)thread;
  (void)t2;
  (void)t3;
  exec("UPDATE message SET deleted_at = 9 WHERE id = " + std::to_string(c));
  ASSERT_THAT(apply(on_messages(kind::Star{}, {a, b})), IsOk());
  EXPECT_EQ(wish(a, "STARRED"), -1);
  EXPECT_EQ(wish(b, "STARRED"), 1);
  EXPECT_EQ(wish(c, "STARRED"), -1);
}

// The plans that the pipeline runs in its own branches, or replaces before planning, answer
// with their own refusal when they reach the local planner through a wiring fault.
TEST_F(EffectsTest, PlansRunElsewhereRefuseWithTheirOwnText) {
  struct Case {
    std::string name;
    plan::CorePlan plan;
    contract::actions::ActionKindTag kind;
    std::string message;
  } cases[] = {
      {"send plan of another kind", plan::Send{}, contract::actions::ActionKindTag::kArchive,
       "send plan without send kind"},
      {"suggestion not replaced", plan::AcceptSuggestion{},
       contract::actions::ActionKindTag::kAcceptSuggestion, "nested suggestion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedTarget target;
    effects::ApplyRecord record;
    record.now = kNow;
    kernel::EffectLog log;
    auto r = write_job(db(), [&](store::WriteTx& tx) {
      return effects::run_plan(effects::PlanInput{tx, *kernel_.due, c.kind, target, record, log},
                               c.plan);
    });
    EXPECT_THAT(r, ErrorIs(ApiErrorIs(ErrorCode::kInternal, c.message)));
    EXPECT_TRUE(log.empty());
  }
}

}  // namespace
}  // namespace orvel::actions::testing
