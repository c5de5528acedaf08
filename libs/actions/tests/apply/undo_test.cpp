// Three-way undo on a real database: what is restored, what is skipped and by whom, undo of
// an undo, partly undone actions, the refusals, timers that follow restored state and the
// learning signal of an undone AI action.
#include <algorithm>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/actions/intents.h"
#include "orvel/actions/journal.h"

namespace orvel::actions::testing {
namespace {

using contract::actions::ActionKind;
using contract::actions::UndoSkip;
using Json = nlohmann::json;
using ::orvel::testing::ErrorIs;
using states::Col;
using ::testing::ElementsAre;

class RecordingFeedback final : public kernel::FeedbackSink {
 public:
  std::vector<kernel::FeedbackRecord> records;
  bool fail = false;
  Result<void> record(store::WriteTx&, const kernel::FeedbackRecord& r) override {
    if (fail) return std::unexpected(ApiError(ErrorCode::kInternal, "feedback store failed"));
    records.push_back(r);
    return {};
  }
};

class UndoTest : public ActionsTest {
 protected:
  UndoTest() {
    add_account(1);
    deps_.feedback = feedback_;
    std::tie(first_, thread_) = mail({.at = 1});
    std::tie(second_, std::ignore) = mail({.at = 2});
  }
  contract::ids::ActionId applied(const ActionRequest& r,
                                  const kernel::Caller& caller = kernel::Caller::ui("main"),
                                  const kernel::ApplyOptions& options = {}) {
    auto result = apply(r, caller, options);
    EXPECT_THAT(result, IsOk());
    return result ? result->action_id : contract::ids::ActionId{};
  }
  std::string status(const contract::ids::ActionId& id) {
    auto v = db().read([&](const store::Connection& c) {
      return c.query_text("SELECT status FROM action WHERE id = '" + id.to_string() + "'");
    });
    return v && *v ? **v : "-";
  }
  std::shared_ptr<RecordingFeedback> feedback_ = std::make_shared<RecordingFeedback>();
  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
  std::int64_t thread_ = 0;
};

TEST_F(UndoTest, UndoRestoresWhatTheActionStillOwns) {
  auto a = applied(on_threads(kind::Archive{}, {thread_}));
  auto undone = undo(a);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->status, "undone");
  EXPECT_TRUE(undone->skipped.empty());
  EXPECT_EQ(undone->message_key, std::nullopt);
  EXPECT_EQ(wish(first_, "INBOX"), -1) << "back to the provider's labels";
  EXPECT_EQ(status(a), "undone");
  EXPECT_EQ(count("SELECT count(*) FROM field_version WHERE last_action_id = '" +
                  undone->undo_action_id.to_string() + "'"),
            2);
  EXPECT_EQ(count("SELECT count(*) FROM action_effect WHERE reverted_by = '" +
                  undone->undo_action_id.to_string() + "'"),
            2);
  EXPECT_THAT(undo(a), ErrorIs(ApiErrorIs(ErrorCode::kUndoUnavailable, "action is not undoable")));
  // The undo is an action of its own, undone three-way like any other.
  auto again = undo(undone->undo_action_id);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->status, "undone");
  EXPECT_EQ(wish(first_, "INBOX"), 0);
}

// An action and its undo leave what the mailbox shows as it was: every thread row (its
// revision aside), the navigation tallies, the wishes over the provider's labels and the
// conversation states.
TEST_F(UndoTest, ActionAndItsUndoLeaveTheMailboxAsItWas) {
  const auto shown = [&] {
    const char* const queries[] = {
        "SELECT conversation_id, account_id, cluster_id, last_message_at, last_inbound_at, "
        "in_inbox, unread, starred, placement, urgent, vip, pinned, tracked, snoozed_until, "
        "returned_flag, has_attachments, has_otp, has_invite, has_draft, has_pending_intent, "
        "pending_suggestion_id, from_participant, subject, snippet, message_count, badges_json "
        "FROM conv_index ORDER BY conversation_id",
        "SELECT * FROM conv_count_state ORDER BY conversation_id",
        "SELECT * FROM conv_count WHERE n <> 0 ORDER BY 1, 2, 3, 4, 5",
        "SELECT * FROM label_count WHERE total <> 0 OR unread <> 0 ORDER BY label_id",
        "SELECT message_id, label_id, desired, state FROM label_intent ORDER BY 1, 2",
        "SELECT c.id, s.pinned_at, s.aside_at, s.snoozed_until, s.snooze_returned_at, "
        "s.track_until, s.track_message_id, s.track_status, s.track_returned_at, "
        "s.category_override, s.override_anchor_participant, s.urgent_override FROM conversation "
        "c LEFT JOIN conversation_state s ON s.conversation_id = c.id ORDER BY c.id"};
    std::vector<std::string> rows;
    auto r = db().read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      for (const char* sql : queries) {
        ORVEL_TRY(auto st, c.prepare(sql));
        for (;;) {
          ORVEL_TRY(bool row, st.step());
          if (!row) break;
          std::string line = std::string(sql).substr(0, 40) + ":";
          for (int i = 0; i < st.column_count(); ++i)
            line += " " + (st.is_null(i) ? std::string("NULL") : st.column_text(i));
          rows.push_back(std::move(line));
        }
      }
      return {};
    });
    EXPECT_TRUE(r.has_value());
    return rows;
  };
  struct Case {
    const char* name;
    ActionKind kind;
    std::vector<std::string> labels;  // the provider's labels of both messages
  };
  const Case cases[] = {
      {"archive", kind::Archive{}, {"INBOX"}},
      {"move back", kind::MoveToInbox{}, {}},
      {"star", kind::Star{}, {"INBOX"}},
      {"mark read", kind::MarkRead{}, {"INBOX", "UNREAD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [message, thread] = mail({.thread = c.name, .at = 10, .labels = c.labels});
    mail({.thread = c.name, .at = 11, .labels = c.labels});
    const auto before = shown();
    auto a = applied(on_threads(c.kind, {thread}));
    EXPECT_NE(shown(), before) << "the action shows no change";
    auto undone = undo(a);
    ASSERT_THAT(undone, IsOk());
    EXPECT_EQ(undone->status, "undone");
    EXPECT_EQ(shown(), before);
  }
}

// The label tallies an action writes are those of the labels the conversation gained or
// lost, and those of every label it keeps when its unread flag changed: a label it keeps as
// it was stays unwritten.
TEST_F(UndoTest, ActionWritesOnlyTheLabelTalliesItMoves) {
  add_label(1, "Work");
  const auto label = [&](const std::string& remote) {
    return count("SELECT id FROM label WHERE account_id = 1 AND remote_id = '" + remote + "'");
  };
  // What the writer's own connection recorded of the tally rows it inserted or updated.
  exec(
      "CREATE TEMP TABLE tally_writes(label_id INTEGER);"
      "CREATE TEMP TRIGGER tally_inserted AFTER INSERT ON main.label_count BEGIN "
      "INSERT INTO tally_writes VALUES (NEW.label_id); END;"
      "CREATE TEMP TRIGGER tally_updated AFTER UPDATE ON main.label_count BEGIN "
      "INSERT INTO tally_writes VALUES (NEW.label_id); END;");
  const auto written = [&] {
    std::vector<std::int64_t> out;
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      ORVEL_TRY(auto st,
                tx.conn().prepare("SELECT DISTINCT label_id FROM tally_writes ORDER BY label_id"));
      for (;;) {
        ORVEL_TRY(bool row, st.step());
        if (!row) break;
        out.push_back(st.column_int64(0));
      }
      return tx.conn().exec("DELETE FROM tally_writes");
    });
    EXPECT_TRUE(r.has_value());
    return out;
  };
  struct Case {
    const char* name;
    ActionKind kind;
    std::vector<std::string> labels;   // the provider's labels of the conversation's message
    std::vector<std::string> written;  // the labels whose tallies the action writes
  };
  const Case cases[] = {
      {"archive", kind::Archive{}, {"INBOX", "UNREAD", "Work"}, {"INBOX"}},
      {"star", kind::Star{}, {"INBOX", "Work"}, {"STARRED"}},
      {"mark read", kind::MarkRead{}, {"INBOX", "UNREAD", "Work"}, {"INBOX", "UNREAD", "Work"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [message, thread] = mail({.thread = c.name, .at = 10, .labels = c.labels});
    written();
    std::vector<std::int64_t> want;
    for (const auto& remote : c.written) want.push_back(label(remote));
    std::sort(want.begin(), want.end());
    applied(on_threads(c.kind, {thread}));
    EXPECT_EQ(written(), want);
  }
}

TEST_F(UndoTest, FieldsChangedSinceAreSkippedWithTheirWriter) {
  auto a = applied(on_threads(kind::Archive{}, {thread_}));
  auto b = applied(on_messages(kind::MoveToInbox{}, {first_}));
  auto undone = undo(a);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->status, "partially_undone");
  EXPECT_THAT(undone->skipped, ElementsAre(UndoSkip{"message_label.present", b}));
  EXPECT_EQ(wish(second_, "INBOX"), -1) << "the second message was still A's";
  EXPECT_EQ(status(a), "partially_undone");
  // A partly undone action can be undone again: its reverted effects are passed over.
  auto rest = undo(a);
  ASSERT_THAT(rest, IsOk());
  EXPECT_THAT(rest->skipped, ElementsAre(UndoSkip{"message_label.present", b}));
}

TEST_F(UndoTest, ProviderObservationsWin) {
  auto a = applied(on_messages(kind::Archive{}, {first_}));
  // Synchronisation saw the label come back and took the field over.
  ASSERT_THAT(write_job(db(),
                        [&](store::WriteTx& tx) -> Result<void> {
                          auto key = intents::key(first_, count("SELECT id FROM label WHERE "
                                                                "remote_id = 'INBOX'"));
                          auto bumped = journal::bump(tx.conn(), "message_label", key, "present",
                                                      std::nullopt);
                          if (!bumped) return std::unexpected(bumped.error());
                          return {};
                        }),
              IsOk());
  auto undone = undo(a);
  ASSERT_THAT(undone, IsOk());
  EXPECT_THAT(undone->skipped, ElementsAre(UndoSkip{"message_label.present", std::nullopt}));
  // A later writer known only by a text that names no action is reported without an id.
  auto b = applied(on_messages(kind::Archive{}, {second_}));
  exec("UPDATE field_version SET last_action_id = 'import-7', version = version + 1");
  EXPECT_THAT(undo(b), IsOkAndHolds(::testing::Field(
                           &contract::actions::UndoResult::skipped,
                           ElementsAre(UndoSkip{"message_label.present", std::nullopt}))));
}

TEST_F(UndoTest, LabelRestoreChecksTheMailboxWhenNoWishIsPending) {
  auto a = applied(on_messages(kind::Archive{}, {first_}));
  auto b = applied(on_messages(kind::Archive{}, {second_}));
  // The flusher delivered both; the provider confirmed only the first.
  exec("DELETE FROM label_intent");
  observe_labels(first_, 1, {});
  auto kept = undo(a);
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(kept->status, "undone");
  EXPECT_EQ(wish(first_, "INBOX"), 1) << "INBOX is wished back";
  auto moved = undo(b);
  ASSERT_THAT(moved, IsOk());
  EXPECT_THAT(moved->skipped, ElementsAre(UndoSkip{"message_label.present", std::nullopt}));
}

TEST_F(UndoTest, UndoingTheOlderActionAfterTheNewerWasUndone) {
  auto b = applied(on_messages(kind::Archive{}, {first_}));
  auto a = applied(on_messages(kind::MoveToInbox{}, {first_}));
  ASSERT_THAT(undo(a), IsOk());
  EXPECT_EQ(wish(first_, "INBOX"), 0) << "B's archive is back";
  auto undone = undo(b);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->status, "undone");
  EXPECT_EQ(wish(first_, "INBOX"), -1);
}

TEST_F(UndoTest, Refusals) {
  auto a = applied(on_threads(kind::MarkRead{}, {thread_}));
  auto nobody = kernel::Caller::ui("main");
  nobody.accounts = std::vector<contract::ids::AccountId>{};
  EXPECT_THAT(undo(a, nobody), ErrorIs(ApiErrorIs(ErrorCode::kPermissionDenied,
                                                  "action outside the caller's accounts")));
  EXPECT_THAT(undo(contract::ids::ActionId::generate()),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "action not found")));
  registry_->add_hook(
      contract::actions::ActionKindTag::kNotarize, "test",
      [](auto&, const auto&, const auto&, const auto&, auto&) -> Result<void> { return {}; });
  auto none = applied(ActionRequest{kind::Notarize{}, target::None{}});
  EXPECT_THAT(undo(none),
              ErrorIs(ApiErrorIs(ErrorCode::kUndoUnavailable, "undo window has passed")));
  clock_->advance(2'592'000'000);
  EXPECT_THAT(undo(a), ErrorIs(ApiErrorIs(ErrorCode::kUndoUnavailable, "undo window has passed")));
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE undo_of IS NOT NULL"), 0);
}

// The refusals come in their order: the caller's accounts before the status, the status
// before the window. The undo row takes its origin from the caller that undoes.
TEST_F(UndoTest, RefusalsComeInTheirOrderAndTheUndoTakesTheCallersOrigin) {
  const contract::ids::AccountId account(1);
  struct Case {
    const char* what;
    kernel::Caller caller;
    std::string origin;
    std::string caller_text;
  };
  const std::vector<Case> cases = {
      {"window", kernel::Caller::ui("main"), "user", "ui:main"},
      {"client", kernel::Caller::mcp(7, {}, {account}), "mcp", "mcp:7"},
      {"run", kernel::Caller::workflow(12, {account}), "workflow", "workflow:12"},
      {"system", kernel::Caller::system(), "system", "system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = applied(on_threads(kind::MarkUnread{}, {thread_}));
    auto done = undo(a, c.caller);
    ASSERT_THAT(done, IsOk());
    auto row = db().read([&](const store::Connection& conn) {
      return conn.query_text("SELECT origin || ' ' || caller FROM action WHERE undo_of = '" +
                             a.to_string() + "'");
    });
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, c.origin + " " + c.caller_text);
    auto nobody = kernel::Caller::ui("main");
    nobody.accounts = std::vector<contract::ids::AccountId>{};
    EXPECT_THAT(undo(a, nobody), ErrorIs(ApiErrorIs(ErrorCode::kPermissionDenied,
                                                    "action outside the caller's accounts")));
    EXPECT_THAT(undo(a),
                ErrorIs(ApiErrorIs(ErrorCode::kUndoUnavailable, "action is not undoable")));
  }
  auto late = applied(on_threads(kind::MarkRead{}, {thread_}));
  ASSERT_THAT(undo(late), IsOk());
  clock_->advance(2'592'000'000);
  EXPECT_THAT(undo(late),
              ErrorIs(ApiErrorIs(ErrorCode::kUndoUnavailable, "action is not undoable")));
}

TEST_F(UndoTest, TimersFollowTheRestoredState) {
  const std::int64_t t1 = kNow + 60'000;
  const std::int64_t t2 = kNow + 7'200'000;
  auto s1 = applied(on_threads(kind::Snooze{std::nullopt, contract::wire::Ts(t1)}, {thread_}));
  auto s2 = applied(on_threads(kind::Snooze{std::nullopt, contract::wire::Ts(t2)}, {thread_}));
  clock_->advance(120'000);
  ASSERT_THAT(undo(s2), IsOk());
  EXPECT_EQ(state(thread_, Col::kSnoozedUntil), Json(t1));
  EXPECT_EQ(timer("snooze_end", thread_), kNow + 120'000) << "a time gone by fires at once";
  // The undo of S2 put S1's value back, so S1 is still the field's effective writer.
  auto u1 = undo(s1);
  ASSERT_THAT(u1, IsOk());
  EXPECT_EQ(u1->status, "undone");
  EXPECT_EQ(state(thread_, Col::kSnoozedUntil), Json(nullptr));
  EXPECT_EQ(timer("snooze_end", thread_), -1);
}

// Each timer an action set goes with its undo; the undo of a state change that had ended
// another's timer sets that timer again.
TEST_F(UndoTest, UndoTakesTheActionsTimersAlong) {
  struct Case {
    const char* name;
    ActionKind kind;
    const char* timer;
  };
  const Case cases[] = {
      {"one-time code", kind::OtpConsume{false}, "otp_auto_archive"},
      {"tracking", kind::Track{3}, "track_expire"},
      {"snooze", kind::Snooze{std::nullopt, contract::wire::Ts(kNow + 60'000)}, "snooze_end"},
  };
  for (const auto& c : cases) {
    auto a = applied(on_threads(c.kind, {thread_}));
    ASSERT_GT(timer(c.timer, thread_), 0) << c.name;
    auto u = undo(a);
    ASSERT_THAT(u, IsOk()) << c.name;
    EXPECT_EQ(u->status, "undone") << c.name;
    EXPECT_EQ(timer(c.timer, thread_), -1) << c.name;
  }
  auto snoozed =
      applied(on_threads(kind::Snooze{std::nullopt, contract::wire::Ts(kNow + 90'000)}, {thread_}));
  (void)snoozed;
  auto tracked = applied(on_threads(kind::Track{2}, {thread_}));
  (void)tracked;
  const auto track_due = timer("track_expire", thread_);
  auto trashed = applied(on_threads(kind::Trash{}, {thread_}));
  ASSERT_EQ(timer("snooze_end", thread_), -1);
  ASSERT_EQ(timer("track_expire", thread_), -1);
  ASSERT_THAT(undo(trashed), IsOk());
  EXPECT_EQ(timer("snooze_end", thread_), kNow + 90'000);
  EXPECT_EQ(timer("track_expire", thread_), track_due);
  EXPECT_EQ(state(thread_, Col::kTrackStatus), Json("waiting"));
}

// A journal key is read as a number; the conversation's timers are found by the number's
// own decimal text, also when the key was written another way ("+7", "007").
TEST_F(UndoTest, TimersAreFoundByTheConversationNotByTheKeyText) {
  struct Case {
    const char* name;
    ActionKind kind;
    const char* timer;
  };
  const Case cases[] = {
      {"one-time code", kind::OtpConsume{false}, "otp_auto_archive"},
      {"snooze", kind::Snooze{std::nullopt, contract::wire::Ts(kNow + 60'000)}, "snooze_end"},
  };
  for (const char* prefix : {"+", "00"}) {
    for (const auto& c : cases) {
      auto a = applied(on_threads(c.kind, {thread_}));
      ASSERT_GT(timer(c.timer, thread_), 0) << c.name;
      const std::string key = std::to_string(thread_);
      exec("UPDATE action_effect SET entity_key = '" + std::string(prefix) + key +
           "' WHERE action_id = '" + a.to_string() + "' AND entity_key = '" + key + "'");
      exec("UPDATE field_version SET entity_key = '" + std::string(prefix) + key +
           "' WHERE last_action_id = '" + a.to_string() + "' AND entity_key = '" + key + "'");
      auto u = undo(a);
      ASSERT_THAT(u, IsOk()) << c.name << " " << prefix;
      EXPECT_EQ(u->status, "undone") << c.name << " " << prefix;
      EXPECT_EQ(timer(c.timer, thread_), -1) << c.name << " " << prefix;
      EXPECT_EQ(count("SELECT count(*) FROM scheduled_job WHERE target LIKE '" +
                      std::string(prefix) + "%'"),
                0)
          << c.name << " " << prefix;
    }
  }
}

// An answer journaled under a key that names no message cannot be taken back, whether or
// not it went out: it is reported, not counted as undone.
TEST_F(UndoTest, AnAnswerUnderAKeyThatNamesNoMessageIsSkipped) {
  auto a = applied(on_threads(kind::MarkRead{}, {thread_}));
  exec(
      "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
      "after_json, after_version) VALUES('" +
      a.to_string() + "', 99, 'rsvp', 'm-x', 'partstat', NULL, '\"accepted\"', 1)");
  exec(
      "INSERT INTO field_version(entity, entity_key, field, last_action_id, version) "
      "VALUES('rsvp', 'm-x', 'partstat', '" +
      a.to_string() + "', 1)");
  auto u = undo(a);
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(u->status, "partially_undone");
  EXPECT_THAT(u->skipped, ElementsAre(UndoSkip{"rsvp.partstat", std::nullopt}));
}

// Journal rows the undo cannot act on are reported with no writer, never undone: a key that
// names nothing, a state column that does not exist, an entity no writer knows, and an
// answer that already went out whose earlier value names no answer. An earlier answer in
// another letter case is sent again.
TEST_F(UndoTest, EffectsThatCannotBePutBackAreSkipped) {
  struct Row {
    const char* entity;
    std::string key;
    const char* field;
    const char* before;  // SQL literal
    const char* after;   // SQL literal
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;  // the last is the newest
    std::vector<std::string> skipped;
    std::optional<std::string> message_key;
    int answers_queued;
    std::optional<ActionKind> kind;  // the action's stored kind, when not MarkRead
  };
  const std::string thread = std::to_string(thread_);
  const std::string message = std::to_string(first_);
  const Row sent_job{"remote_job", "", "state", "NULL", "'\"pending\"'"};
  const std::vector<Case> cases = {
      {"state key",
       {{"conversation_state", "x", "snoozed_until", "NULL", "'5'"}},
       {"conversation_state.snoozed_until"},
       std::nullopt,
       0},
      {"state column",
       {{"conversation_state", thread, "bogus", "NULL", "'5'"}},
       {"conversation_state.bogus"},
       std::nullopt,
       0},
      {"timer key",
       {{"otp_auto_archive", "x", "armed", "'false'", "'true'"}},
       {"otp_auto_archive.armed"},
       std::nullopt,
       0},
      {"job key",
       {{"remote_job", "j", "state", "NULL", "'\"pending\"'"}},
       {"remote_job.state"},
       std::nullopt,
       0},
      {"label key",
       {{"message_label", "x", "present", "'false'", "'true'"}},
       {"message_label.present"},
       std::nullopt,
       0},
      {"unknown entity",
       {{"nothing", "1", "value", "'1'", "'2'"}},
       {"nothing.value"},
       std::nullopt,
       0},
      {"answer sent, no earlier answer",
       {{"rsvp", message, "partstat", "'\"maybe\"'", "'\"accepted\"'"}, sent_job},
       {"rsvp.partstat"},
       "undo.remoteAlreadyDone",
       0},
      {"answer sent, earlier answer in capitals",
       {{"rsvp", message, "partstat", "'\"DECLINED\"'", "'\"accepted\"'"}, sent_job},
       {},
       "undo.remoteAlreadyDone",
       1},
      {"answer sent under an answer action, earlier answer in capitals",
       {{"rsvp", message, "partstat", "'\"DECLINED\"'", "'\"accepted\"'"}, sent_job},
       {},
       "undo.rsvpCompensated",
       1,
       kind::Rsvp{}},
      {"a job the action cancelled that has run since",
       {{"remote_job", "", "state", "'\"pending\"'", "'\"cancelled\"'"}},
       {},
       "undo.remoteAlreadyDone",
       0},
      {"an unsubscribe whose other job ran",
       {sent_job},
       {},
       "undo.unsubscribeAlreadySent",
       0,
       kind::Unsubscribe{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM remote_job");
    exec(
        "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
        "VALUES(1, 'rsvp_api', '{\"messageId\":" +
        message + ",\"partstat\":\"accepted\"}', 'a', 'done', 0)");
    const std::string job = std::to_string(count("SELECT MAX(id) FROM remote_job"));
    auto a = applied(on_threads(kind::MarkRead{}, {thread_}));
    if (c.kind) {
      exec("UPDATE action SET kind = '" +
           std::string(contract::actions::wire_kind(contract::actions::tag_of(*c.kind))) +
           "', params_json = '" + contract::to_value(*c.kind)->dump() + "' WHERE id = '" +
           a.to_string() + "'");
    }
    int ord = 100;
    for (Row row : c.rows) {
      if (row.key.empty()) row.key = job;
      exec("DELETE FROM field_version WHERE entity = '" + std::string(row.entity) +
           "' AND entity_key = '" + row.key + "'");
      exec(
          "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
          "after_json, after_version) VALUES('" +
          a.to_string() + "', " + std::to_string(ord++) + ", '" + row.entity + "', '" + row.key +
          "', '" + row.field + "', " + row.before + ", " + row.after + ", 1)");
      exec(
          "INSERT INTO field_version(entity, entity_key, field, last_action_id, version) "
          "VALUES('" +
          std::string(row.entity) + "', '" + row.key + "', '" + row.field + "', '" + a.to_string() +
          "', 1)");
    }
    auto u = undo(a);
    ASSERT_THAT(u, IsOk());
    std::vector<UndoSkip> skipped;
    for (const auto& field : c.skipped) skipped.push_back(UndoSkip{field, std::nullopt});
    EXPECT_EQ(u->skipped, skipped);
    EXPECT_EQ(u->status, c.skipped.empty() && !c.message_key ? "undone" : "partially_undone");
    EXPECT_EQ(u->message_key, c.message_key);
    EXPECT_EQ(count("SELECT count(*) FROM remote_job WHERE kind = 'rsvp_api' AND state = "
                    "'pending' AND json_extract(payload_json, '$.partstat') = 'DECLINED'"),
              c.answers_queued);
  }
}

TEST_F(UndoTest, ClearingASnoozeUndoneCancelsItsTimer) {
  auto s =
      applied(on_threads(kind::Snooze{std::nullopt, contract::wire::Ts(kNow + 60'000)}, {thread_}));
  ASSERT_THAT(undo(s), IsOk());
  EXPECT_EQ(timer("snooze_end", thread_), -1);
  EXPECT_EQ(state(thread_, Col::kSnoozedUntil), Json(nullptr));
}

// A journaled time the column cannot hold (past the signed range, or not a whole number) is
// restored as no time, so its timer goes too rather than firing at once.
TEST_F(UndoTest, ARestoredTimeTheColumnCannotHoldEndsItsTimer) {
  for (const char* before : {"18446744073709551615", "9223372036854775808", "1.5e12"}) {
    SCOPED_TRACE(before);
    auto s = applied(
        on_threads(kind::Snooze{std::nullopt, contract::wire::Ts(kNow + 60'000)}, {thread_}));
    exec("UPDATE action_effect SET before_json = '" + std::string(before) +
         "' WHERE action_id = '" + s.to_string() + "' AND field = 'snoozed_until'");
    ASSERT_THAT(undo(s), IsOk());
    EXPECT_EQ(state(thread_, Col::kSnoozedUntil), Json(nullptr));
    EXPECT_EQ(timer("snooze_end", thread_), -1);
  }
}

TEST_F(UndoTest, UndoingAnAiActionLeavesOneLearningSignal) {
  kernel::ApplyOptions ai;
  ai.origin = contract::enums::Origin::kAi;
  auto user = applied(on_threads(kind::MarkRead{}, {thread_}));
  ASSERT_THAT(undo(user), IsOk());
  EXPECT_TRUE(feedback_->records.empty());
  auto by_ai = applied(on_threads(kind::Archive{}, {thread_}), kernel::Caller::system(), ai);
  ASSERT_THAT(undo(by_ai), IsOk());
  ASSERT_EQ(feedback_->records.size(), 1u);
  const auto& r = feedback_->records[0];
  EXPECT_EQ(r.kind, "undo_ai");
  EXPECT_EQ(r.from_value, "archive");
  EXPECT_EQ(r.to_value, "undone");
  EXPECT_EQ(r.account_id, contract::ids::AccountId(1));
  EXPECT_EQ(r.message_id, contract::ids::MessageId(second_)) << "the newest incoming message";
}

// The learning signal is part of the undo: when it cannot be kept, the undo fails and leaves
// the action, its fields and the journal as they were.
TEST_F(UndoTest, AFailingLearningSignalEndsTheUndoAndWritesNothing) {
  kernel::ApplyOptions ai;
  ai.origin = contract::enums::Origin::kAi;
  const std::int64_t until = kNow + 60'000;
  auto a = applied(on_threads(kind::Snooze{std::nullopt, contract::wire::Ts(until)}, {thread_}),
                   kernel::Caller::system(), ai);
  feedback_->fail = true;
  EXPECT_THAT(undo(a), ErrorIs(ApiErrorIs(ErrorCode::kInternal, "feedback store failed")));
  EXPECT_EQ(status(a), "applied");
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE undo_of = '" + a.to_string() + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM action_effect WHERE action_id = '" + a.to_string() +
                  "' AND reverted_by IS NOT NULL"),
            0);
  EXPECT_EQ(state(thread_, Col::kSnoozedUntil), Json(until));
  EXPECT_EQ(timer("snooze_end", thread_), until);
  feedback_->fail = false;
  ASSERT_THAT(undo(a), IsOk());
  EXPECT_EQ(status(a), "undone");
  EXPECT_EQ(state(thread_, Col::kSnoozedUntil), Json(nullptr));
}

TEST_F(UndoTest, AnActionWithoutEffectsIsUndoneAtOnce) {
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
      "('global', 'otp.autoArchiveMinutes', '0', 0)");
  auto a = applied(on_threads(kind::OtpConsume{false}, {thread_}));
  auto undone = undo(a);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->status, "undone");
  EXPECT_TRUE(undone->skipped.empty());
}

// The undo's own journal row copies the undone action and is open for thirty days; a field
// taken over by a writer that is no action id is reported without one. One millisecond
// before the deadline the undo still runs.
TEST_F(UndoTest, TheUndoRowCopiesTheActionAndAWriterThatIsNoActionIsNamedByNone) {
  auto a = applied(on_threads(kind::Archive{}, {thread_}));
  clock_->advance(2'592'000'000 - 1);
  exec(
      "UPDATE field_version SET last_action_id = 'legacy', version = version + 1 WHERE "
      "entity = 'message_label' AND entity_key LIKE '" +
      std::to_string(first_) + "%'");
  auto u = undo(a);
  ASSERT_THAT(u, IsOk());
  EXPECT_THAT(u->skipped, ElementsAre(UndoSkip{"message_label.present", std::nullopt}));
  auto row = db().read([&](const store::Connection& conn) {
    return conn.query_text(
        "SELECT kind || '|' || params_json || '|' || account_ids_json || '|' || target_json || '|' "
        "|| undo_class || '|' || (undo_deadline - created_at) || '|' || status || '|' || undo_of "
        "|| '|' || COALESCE(idempotency_key, '-') || '|' || COALESCE(suggestion_id, '-') || '|' || "
        "COALESCE(why, '-') || '|' || (created_at = " +
        std::to_string(kNow + 2'592'000'000 - 1) + ") FROM action WHERE undo_of = '" +
        a.to_string() + "'");
  });
  auto orig = db().read([&](const store::Connection& conn) {
    return conn.query_text(
        "SELECT kind || '|' || params_json || '|' || account_ids_json || '|' "
        "|| target_json FROM action WHERE id = '" +
        a.to_string() + "'");
  });
  ASSERT_TRUE(row && *row && orig && *orig);
  EXPECT_EQ(**row, **orig + "|local_reversible|2592000000|applied|" + a.to_string() + "|-|-|-|1");
}

// Only what a model, a rule, a run or an outside client did teaches: the learning signal
// names the newest incoming message of the changed conversation with the lowest id.
TEST_F(UndoTest, OnlyNonUserNonSystemOriginsLeaveALearningSignal) {
  using contract::enums::Origin;
  // A second conversation, made later so its id is higher; the first one's newest message is
  // an outgoing one, which the signal passes over.
  const auto other = mail({.thread = "u", .at = 5}).second;
  mail({.thread = "t", .at = 9, .outgoing = true});
  ASSERT_LT(thread_, other);
  const contract::ids::AccountId account(1);
  struct Case {
    const char* what;
    kernel::Caller caller;
    std::optional<Origin> origin;
    bool teaches;
  };
  const std::vector<Case> cases = {
      {"user", kernel::Caller::ui("main"), std::nullopt, false},
      {"system", kernel::Caller::system(), std::nullopt, false},
      {"ai", kernel::Caller::system(), Origin::kAi, true},
      {"rule", kernel::Caller::system(), Origin::kRule, true},
      {"workflow", kernel::Caller::workflow(12, {account}), std::nullopt, true},
      {"mcp", kernel::Caller::mcp(7, {contract::enums::Scope::kOrganize}, {account}), std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    feedback_->records.clear();
    kernel::ApplyOptions options;
    options.origin = c.origin;
    auto a = applied(on_threads(kind::MarkUnread{}, {other, thread_}), c.caller, options);
    ASSERT_THAT(undo(a), IsOk());
    ASSERT_EQ(feedback_->records.size(), c.teaches ? 1U : 0U);
    if (c.teaches) {
      EXPECT_EQ(feedback_->records[0].message_id, contract::ids::MessageId(second_));
    }
  }
}

// A failed action is not undoable; a partly failed or partly undone one is, for what it
// still owns.
TEST_F(UndoTest, TheStatusDecidesWhetherAnActionCanBeUndone) {
  const std::pair<const char*, bool> cases[] = {{"applied", true},
                                                {"partially_undone", true},
                                                {"partially_failed", true},
                                                {"undone", false},
                                                {"failed", false}};
  for (const auto& [stored, undoable] : cases) {
    SCOPED_TRACE(stored);
    auto a = applied(on_threads(kind::MarkUnread{}, {thread_}));
    exec("UPDATE action SET status = '" + std::string(stored) + "' WHERE id = '" + a.to_string() +
         "'");
    auto u = undo(a);
    if (undoable) {
      EXPECT_THAT(u, IsOk());
    } else {
      EXPECT_THAT(u, ErrorIs(ApiErrorIs(ErrorCode::kUndoUnavailable, "action is not undoable")));
    }
  }
}

// A filter effect is put back whatever the filter service answers, even under a key it cannot
// read; a registered entity's writer is handed the journaled before value (none when it was
// NULL). Both are journaled as the swap of the undone effect.
TEST_F(UndoTest, FilterAndRegisteredEffectsArePutBackAsTheirSwap) {
  std::vector<std::optional<std::string>> handed;
  registry_->register_revert("note", "test",
                             [&](store::WriteTx&, std::string_view, std::string_view,
                                 std::optional<std::string_view> before) -> Result<void> {
                               handed.emplace_back(before);
                               return {};
                             });
  struct Case {
    const char* name;
    const char* entity;
    const char* key;
    const char* field;
    const char* before;  // SQL literal
    const char* after;   // SQL literal
    std::optional<std::string> handed;
  };
  const Case cases[] = {
      {"filter under a key it cannot read", "gmail_filter", "x", "active", "'false'", "'true'",
       std::nullopt},
      {"registered entity, no earlier value", "note", "1", "value", "NULL", "'\"b\"'",
       std::nullopt},
      {"registered entity, an earlier value", "note", "1", "value", "'\"a\"'", "'\"b\"'", "\"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handed.clear();
    auto a = applied(on_threads(kind::MarkRead{}, {thread_}));
    exec("DELETE FROM action_effect WHERE action_id = '" + a.to_string() + "'");
    exec("DELETE FROM field_version WHERE entity = '" + std::string(c.entity) + "'");
    exec(
        "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
        "after_json, after_version) VALUES('" +
        a.to_string() + "', 0, '" + c.entity + "', '" + c.key + "', '" + c.field + "', " +
        c.before + ", " + c.after + ", 1)");
    exec("INSERT INTO field_version(entity, entity_key, field, last_action_id, version) VALUES('" +
         std::string(c.entity) + "', '" + c.key + "', '" + c.field + "', '" + a.to_string() +
         "', 1)");
    auto u = undo(a);
    ASSERT_THAT(u, IsOk());
    EXPECT_EQ(u->status, "undone");
    EXPECT_TRUE(u->skipped.empty());
    if (std::string_view(c.entity) == "note") {
      ASSERT_EQ(handed.size(), 1u);
      EXPECT_EQ(handed[0], c.handed);
    }
    auto swap = db().read([&](const store::Connection& conn) {
      return conn.query_text(
          "SELECT entity || '|' || entity_key || '|' || field || '|' || COALESCE(before_json, "
          "'-') || '|' || COALESCE(after_json, '-') FROM action_effect WHERE action_id = '" +
          u->undo_action_id.to_string() + "'");
    });
    auto expected = db().read([&](const store::Connection& conn) {
      return conn.query_text(
          "SELECT entity || '|' || entity_key || '|' || field || '|' || COALESCE(after_json, "
          "'-') || '|' || COALESCE(before_json, '-') FROM action_effect WHERE action_id = '" +
          a.to_string() + "'");
    });
    ASSERT_TRUE(swap && *swap && expected && *expected);
    EXPECT_EQ(**swap, **expected);
  }
}

}  // namespace
}  // namespace orvel::actions::testing
