// To-dos on a real encrypted database: the owner's edits with their corrections and
// journaled, undoable actions; the load and due planning; to-dos from a verdict with the
// text, duplicate, parcel and code-hosting rules; the one-time due pass; ranking and Home.
#include <limits>
#include <memory>

#include "../fixture.h"
#include "orvel/actions/actions.h"
#include "orvel/actions/selection.h"
#include "orvel/base/utf8.h"
#include "orvel/kernel/effects.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/todos.h"

namespace orvel::triage::testing {
namespace {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOkAndHolds;

using contract::types::extraction::TodoListInput;
using contract::types::extraction::TodoStatusFilter;
using contract::types::extraction::TodoUpdateInput;
using contract::types::triage::TodoOwner;
using contract::types::triage::VerdictTodo;
using core::time::TimeZone;
using todos::TodoChange;
using Patch = contract::wire::Patch<std::string>;
using DuePatch = contract::wire::Patch<contract::wire::Ts>;

// Builds a calendar day from plain integers for the expected values below. The casts are needed
// because brace initialisation refuses to narrow an int, and they do not check the range, so
// callers have to pass a real month and day.
Day d(int y, int m, int dd) {
  return Day{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(dd)};
}

// Builds a verdict to-do that is the owner's own. The explicit flag defaults to false, which
// leaves the planner free to move a stated day; pass true when a case needs the day kept as
// written.
VerdictTodo me(std::string text, std::optional<std::string> due = std::nullopt,
               bool is_explicit = false) {
  return {std::move(text), std::move(due), TodoOwner::kMe, is_explicit};
}
// Builds a verdict to-do that belongs to the other side. It takes no explicit flag, because the
// cases for their to-dos do not need one.
VerdictTodo them(std::string text, std::optional<std::string> due = std::nullopt) {
  return {std::move(text), std::move(due), TodoOwner::kThem, false};
}

// Shared setup for the database tests: two accounts, an action journal over one effect registry,
// and helpers that insert rows or read them back with plain SQL. Reading through SQL rather than
// through the to-do module means that a mistake in the module's own listing cannot hide a mistake
// in what it stored.
class TodoTest : public TriageTest {
 protected:
  // Wednesday 13 January 2027, 10:00 UTC.
  static constexpr std::int64_t kWed = 1'799'834'400'000;

  // Account 1 is the usual owner and account 2 serves as the other account in the filter and
  // switch tests. Both effect sets are registered before the journal object is built on the
  // registry, so it starts with the to-do hook in place.
  TodoTest() {
    add_account(1);
    add_account(2);
    registry_ = std::make_shared<kernel::EffectRegistry>();
    todos::register_effects(*registry_);
    extraction::register_effects(*registry_);
    actions_ = std::make_shared<actions::Actions>(
        actions::ActionsDeps{.effects = registry_, .timers = kernel_.due, .clock = clock_});
  }

  // Inserts a to-do row directly, without going through the module under test. A row made here
  // therefore has no journal entry, no correction and no planned due, and a test starts from
  // exactly the state it names. The creation time defaults to the fixture's Wednesday.
  std::int64_t todo(std::int64_t account, std::optional<std::int64_t> message, std::string text,
                    std::string status = "open", std::optional<std::int64_t> due = std::nullopt,
                    std::string owner = "me", bool ai = true, std::int64_t created = kWed) {
    auto id = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
      auto st = tx.conn().prepare(
          "INSERT INTO todo(account_id, message_id, text, due_at, owner, status, confidence, "
          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      if (!st) return std::unexpected(db::sql(st.error()));
      (void)st->bind(1, account);
      // A parameter that is not bound stays NULL in SQLite. That is how a to-do without a message,
      // and further down one without a due or without a confidence, is stored.
      if (message) (void)st->bind(2, *message);
      (void)st->bind(3, text);
      if (due) (void)st->bind(4, *due);
      (void)st->bind(5, owner);
      (void)st->bind(6, status);
      // The confidence is what tells an AI row from the owner's own: 0.8 for the AI, NULL for the
      // owner. Many tests below turn on this one column, for example the verdict replacement and
      // the AI switch.
      if (ai) (void)st->bind(7, 0.8);
      (void)st->bind(8, created);
      if (auto r = st->run(); !r) return std::unexpected(db::sql(r.error()));
      // The row id belongs to the connection's latest insert, so it is read inside the same
      // transaction, before another statement can insert something else.
      return tx.conn().last_insert_rowid();
    });
    // A failed insert comes back as 0 instead of stopping the test here; the expectations on that
    // id then fail in the test that called the helper.
    return id.value_or(0);
  }

  // Runs one owner's edit in its own write transaction, as the main window's user and with UTC as
  // the owner's zone. A test that depends on local days has to call the module itself with another
  // zone, as the Berlin test does.
  Result<todos::TodoItem> edit(TodoUpdateInput in,
                               store::AccountFilter accounts = store::AccountFilter::all()) {
    return writing([&](store::WriteTx& tx) {
      // Passing the journal object is what makes the edit leave action rows. The topic test calls
      // the variant without it and looks at the change record alone.
      return todos::update(tx, accounts, in, TimeZone::utc(), actions_.get(),
                           kernel::Caller::ui("main"));
    });
  }

  // Returns the parameters of the journaled to-do edits in sequence order, so an index in the
  // result is the order in which the changes were recorded. The list covers the whole database;
  // tests that make several edits compare sizes before and after.
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    reading([&](const store::Connection& c) {
      auto st = c.prepare("SELECT params_json FROM action WHERE kind='todo_edit' ORDER BY seq");
      while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
      // The returned number carries nothing; the rows leave through the captured vector.
      return 0;
    });
    return out;
  }

  // Returns the correction of one kind as "from>to", or an empty string when there is none. The
  // query has no order and reads one row, so a test that looks at several to-dos empties the table
  // between them.
  std::string feedback(std::string_view kind) {
    return reading([&](const store::Connection& c) {
      auto st = c.prepare("SELECT from_value || '>' || to_value FROM feedback WHERE kind = ?1");
      if (!st || !st->bind(1, kind) || !st->step().value_or(false)) return std::string();
      return st->column_text(0);
    });
  }

  // Reads the stored status. An id without a row gives an empty string, which equals no status, so
  // a comparison with a real status fails rather than passing by accident.
  std::string status_of(std::int64_t id) {
    return reading([&](const store::Connection& c) {
      return c.query_text("SELECT status FROM todo WHERE id = " + std::to_string(id))->value_or("");
    });
  }

  // Returns the texts of the to-dos on one message in id order, whatever their status or owner. A
  // row that survived a verdict therefore stands before the rows the verdict added, and the
  // expected lists below rely on that.
  std::vector<std::string> texts_of(std::int64_t message) {
    std::vector<std::string> out;
    reading([&](const store::Connection& c) {
      auto st = c.prepare("SELECT text FROM todo WHERE message_id = ?1 ORDER BY id");
      if (st && st->bind(1, message)) {
        while (st->step().value_or(false)) out.push_back(st->column_text(0));
      }
      return 0;
    });
    return out;
  }

  // Applies a verdict's list to a message of account 1 in its own transaction, in UTC. The given
  // moment plays the part of the present, so a test can let days pass between the mail and the
  // verdict.
  Result<void> verdict(std::int64_t message, std::vector<VerdictTodo> list, std::int64_t now,
                       bool urgent = false) {
    return writing([&](store::WriteTx& tx) {
      return todos::replace_from_verdict(tx, 1, message, list, urgent, now, TimeZone::utc());
    });
  }

  std::shared_ptr<kernel::EffectRegistry> registry_;
  std::shared_ptr<actions::Actions> actions_;
};

// A set patch of a yes-or-no edit; none keeps.
contract::wire::Patch<bool> flag(std::optional<bool> value) {
  return value ? contract::wire::Patch<bool>::set(*value) : contract::wire::Patch<bool>::keep();
}

// Starts an edit that names the to-do and leaves the other fields at their defaults. A test then
// sets just the fields whose effect it checks.
TodoUpdateInput edit_of(std::int64_t id) {
  TodoUpdateInput in;
  in.todo_id = contract::ids::TodoId(id);
  return in;
}

// ---- edits ---------------------------------------------------------------------------------

TEST_F(TodoTest, EditsJournalEachChangeAndKeepTheCorrections) {
  // The to-do hangs on a stored message so that the edited item can be checked for its
  // conversation. It is an AI row, which is the case where an owner's edit counts as a correction.
  const auto mail = this->mail({.subject = "Invoice"});
  const std::int64_t id = todo(1, mail.message, "Pay the invoice");
  auto in = edit_of(id);
  // The outer spaces are deliberate: the item, the journal and the correction should all show the
  // trimmed text.
  in.text = Patch::set("  Pay the invoice today ");
  // One day after the fixture's Wednesday is Thursday 14 January, 10:00 UTC, which the correction
  // below names as 2027-01-14.
  in.due = DuePatch::set(contract::wire::Ts(kWed + kDay));
  auto item = edit(in);
  ASSERT_THAT(item, IsOk());
  EXPECT_EQ(item->text, "Pay the invoice today");
  // The item names the conversation, not the message the to-do is stored with.
  EXPECT_EQ(item->thread_id, contract::ids::ThreadId(mail.conversation));
  // Due first, then text; each carries the final text.
  const auto rows = journal();
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_NE(rows[0].find("\"due\""), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("\"text\""), std::string::npos) << rows[1];
  EXPECT_NE(rows[0].find("Pay the invoice today"), std::string::npos);
  EXPECT_EQ(feedback("todo_text"), "Pay the invoice>Pay the invoice today");
  // A to-do that had no due before the edit is written as "none" on the from side.
  EXPECT_EQ(feedback("todo_due"), "none>2027-01-14");
  // The edit clears the confidence, which turns the AI's row into the owner's. A later verdict on
  // the same message then leaves it alone.
  EXPECT_EQ(count("SELECT count(*) FROM todo WHERE confidence IS NULL"), 1);

  // A second edit keeps the AI's first text and names the owner's latest, in one row.
  auto again = edit_of(id);
  // The row now holds "Pay the invoice today", yet the correction must still start from the AI's
  // "Pay the invoice". Taking the from side out of the current row would lose the text the AI
  // really gave.
  again.text = Patch::set("Pay it");
  ASSERT_THAT(edit(again), IsOk());
  EXPECT_EQ(feedback("todo_text"), "Pay the invoice>Pay it");
  EXPECT_EQ(count("SELECT count(*) FROM feedback WHERE kind='todo_text'"), 1);

  // Back to the AI's text: the correction is withdrawn.
  auto back = edit_of(id);
  // The comparison is with the AI's first text and not with the "Pay it" just before. Since they
  // are equal, nothing is left to correct and the feedback row has to go.
  back.text = Patch::set("Pay the invoice");
  ASSERT_THAT(edit(back), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM feedback WHERE kind='todo_text'"), 0);
}

// A due correction names calendar days in the owner's zone; a moment the calendar cannot
// hold reads as no due. Undismissing an open to-do withdraws an earlier dismissal.
TEST_F(TodoTest, CorrectionsNameLocalDaysAndWithdrawWhatWasUndone) {
  // Berlin is one hour ahead of UTC in January, enough to move a late evening in UTC to the next
  // local day.
  const auto berlin = TimeZone::named("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  // The same call as the fixture's edit helper, but with Berlin as the owner's zone; the helper is
  // fixed to UTC.
  const auto edit_in = [&](TodoUpdateInput in) {
    return writing([&](store::WriteTx& tx) {
      return todos::update(tx, store::AccountFilter::all(), in, *berlin, actions_.get(),
                           kernel::Caller::ui("main"));
    });
  };
  // 23:30 UTC on Wednesday is Thursday in Berlin.
  const std::int64_t late = kWed + 13 * 3'600'000 + 30 * 60'000;
  // One due correction: the stored due, the patch applied to it and the correction that should
  // result.
  struct Case {
    std::optional<std::int64_t> due;
    DuePatch patch;
    std::string want;  // empty: no correction row
  };
  // The late moment is 00:30 on Thursday in Berlin, so the first row reads 14 to 15 January, where
  // UTC days would give 13 to 14. In the rows with the largest and smallest timestamp both sides
  // read as no due, so nothing changed as far as the correction is concerned and none is written.
  const std::vector<Case> cases = {
      {late, DuePatch::set(contract::wire::Ts(late + kDay)), "2027-01-14>2027-01-15"},
      {late, DuePatch::clear(), "2027-01-14>none"},
      {std::nullopt, DuePatch::set(contract::wire::Ts(std::numeric_limits<std::int64_t>::max())),
       ""},
      {std::nullopt, DuePatch::set(contract::wire::Ts(std::numeric_limits<std::int64_t>::min())),
       ""},
      {std::nullopt, DuePatch::clear(), ""},
  };
  for (const auto& c : cases) {
    // The feedback helper returns the first row of a kind, so a correction left by the previous
    // case would be taken for this one's.
    exec("DELETE FROM feedback");
    const std::int64_t id = todo(1, std::nullopt, "Call Bob", "open", c.due);
    auto in = edit_of(id);
    in.due = c.patch;
    // Timestamps outside the calendar are accepted as well; they lack a day to name but are not an
    // error of the edit.
    ASSERT_THAT(edit_in(in), IsOk()) << c.want;
    EXPECT_EQ(feedback("todo_due"), c.want);
  }

  exec("DELETE FROM feedback");
  const std::int64_t id = todo(1, std::nullopt, "Call Bob");
  auto dismiss = edit_of(id);
  dismiss.dismissed = flag(true);
  ASSERT_THAT(edit(dismiss), IsOk());
  EXPECT_EQ(feedback("todo_dismiss"), "open>dismissed");
  auto reopen = edit_of(id);
  // Setting done to false opens a dismissed to-do too, not just a done one.
  reopen.done = flag(false);
  ASSERT_THAT(edit(reopen), IsOk());
  EXPECT_EQ(status_of(id), "open");
  auto undismiss = edit_of(id);
  // The to-do is open already, so this edit changes no status. It still has to withdraw the
  // dismissal, or the feedback would go on saying that the owner rejected a to-do that is back in
  // the list.
  undismiss.dismissed = flag(false);
  ASSERT_THAT(edit(undismiss), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM feedback WHERE kind = 'todo_dismiss'"), 0);
}

// Checks what listeners are told after an edit: the thread topic carries the to-do's own id, with
// or without a message behind it.
TEST_F(TodoTest, AnEditNamesTheToDoUnderTheThreadTopic) {
  const auto mail = this->mail({.subject = "Invoice"});
  // The second round has no message, so there is no conversation that could be named instead.
  for (std::optional<std::int64_t> message :
       {std::optional(mail.message), std::optional<std::int64_t>()}) {
    const std::int64_t id = todo(1, message, "Pay the invoice");
    auto in = edit_of(id);
    in.done = flag(true);
    store::ChangeRecord seen;
    ASSERT_THAT(
        writing([&](store::WriteTx& tx) -> Result<int> {
          ORVEL_TRY_VOID(todos::update_at(tx, store::AccountFilter::all(), in, TimeZone::utc()));
          // The change record belongs to the transaction, so it is copied while the transaction is
          // still open and examined after it.
          seen = tx.record();
          return 0;
        }),
        IsOk());
    EXPECT_TRUE(seen.topics.contains(contract::enums::Topic::kThread));
    // The whole set is compared, so an extra id would fail as well as a missing one. Ids travel as
    // text in the change record.
    EXPECT_EQ(seen.ids[contract::enums::Topic::kThread], std::set<std::string>{std::to_string(id)});
  }
}

// Drives the status edits through a table: starting status, the two flags, the resulting status
// and the change that should be journaled, if there is one.
TEST_F(TodoTest, StatusEditsJournalWhatChangedBetweenTheSnapshots) {
  struct Case {
    const char* from;
    std::optional<bool> done;
    std::optional<bool> dismissed;
    const char* status;
    std::optional<TodoChange> journaled;
  };
  // When both flags are given, done decides: an open to-do with done false and dismissed true
  // stays open, and with both true it becomes done. Setting a status the to-do already has
  // journals nothing, because the journal follows the difference between the states before and
  // after, not the fields in the request.
  const Case cases[] = {
      {"open", true, std::nullopt, "done", TodoChange::kDone},
      {"done", false, std::nullopt, "open", TodoChange::kReopened},
      {"open", std::nullopt, true, "dismissed", TodoChange::kDismissed},
      {"dismissed", std::nullopt, false, "open", TodoChange::kRestored},
      {"dismissed", true, std::nullopt, "done", TodoChange::kDone},
      {"done", true, std::nullopt, "done", std::nullopt},
      {"open", false, true, "open", std::nullopt},
      {"open", true, true, "done", TodoChange::kDone},
      {"open", std::nullopt, false, "open", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::int64_t id = todo(1, std::nullopt, "Call Bob", c.from);
    auto in = edit_of(id);
    in.done = flag(c.done);
    in.dismissed = flag(c.dismissed);
    // The journal grows over the whole table, so each case is judged by how many rows it adds.
    const auto before = journal().size();
    ASSERT_THAT(edit(in), IsOk()) << c.from;
    EXPECT_EQ(status_of(id), c.status) << c.from;
    const auto rows = journal();
    // One status change gives one row; a case without a change must not leave an empty entry in
    // the history.
    EXPECT_EQ(rows.size() - before, c.journaled ? 1U : 0U) << c.from;
  }
}

// Tests the comparison of two snapshots by itself, without a database row. The edit tests above
// depend on its order for the order of their journal rows.
TEST_F(TodoTest, ChangesListStatusDueAndTextInOrder) {
  using S = todos::TodoState;
  EXPECT_TRUE(todos::changes(S{"open", 1, "a"}, S{"open", 1, "a"}).empty());
  // Status, due and text all differ here. The order of the result is fixed, so the history reads
  // the same way whichever fields an edit touched.
  EXPECT_EQ(todos::changes(S{"open", std::nullopt, "a"}, S{"done", 5, "b"}),
            (std::vector<TodoChange>{TodoChange::kDone, TodoChange::kDue, TodoChange::kText}));
  // Opening a to-do has two names: restored when it was dismissed and, in the next check, reopened
  // when it was done. The new status alone would not tell them apart.
  EXPECT_EQ(todos::changes(S{"dismissed", 1, "a"}, S{"open", 1, "a"}),
            std::vector<TodoChange>{TodoChange::kRestored});
  EXPECT_EQ(todos::changes(S{"done", 1, "a"}, S{"open", 1, "a"}),
            std::vector<TodoChange>{TodoChange::kReopened});
}

// An edit is applied whole or not at all. The refused edits come first and the untouched state is
// checked after them; the text limit follows on the same to-do.
TEST_F(TodoTest, RefusedEditsLeaveNothingBehind) {
  // The to-do belongs to account 2, so a caller limited to account 1 must not reach it.
  const std::int64_t id = todo(2, std::nullopt, "Call Bob");
  auto other = edit_of(id);
  other.done = flag(true);
  EXPECT_THAT(edit(other, store::AccountFilter::only({1})),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "to-do not found")));
  // An id that does not exist gives the same error as a to-do of an account outside the filter, so
  // a caller cannot tell the two apart.
  EXPECT_THAT(edit(edit_of(9999)), ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "to-do not found")));

  auto blank = edit_of(id);
  // The edit combines a valid status with a blank text. The status has to stay open afterwards,
  // which shows that the text is checked before the status change can take effect.
  blank.done = flag(true);
  blank.text = Patch::set(" \t ");
  EXPECT_THAT(edit(blank),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "to-do text is empty")));
  auto cleared = edit_of(id);
  // Clearing the text is a different request from sending a blank one and has its own message:
  // "required" here, "empty" above.
  cleared.text = Patch::clear();
  EXPECT_THAT(edit(cleared),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "to-do text is required")));
  // These three checks cover all four refused edits together: no status change, no correction and
  // no journal row.
  EXPECT_EQ(status_of(id), "open");
  EXPECT_EQ(count("SELECT count(*) FROM feedback"), 0);
  EXPECT_TRUE(journal().empty());

  auto longer = edit_of(id);
  // 250 letters are cut to 199 plus the ellipsis, so the stored text has 200 characters with the
  // ellipsis counted in.
  longer.text = Patch::set(std::string(250, 'a'));
  auto item = edit(longer);
  ASSERT_THAT(item, IsOk());
  EXPECT_EQ(item->text, std::string(199, 'a') + "\u2026");

  // White space beyond ASCII is no text; the limit counts characters, not bytes.
  auto spaces = edit_of(id);
  // Ideographic space, next line, line separator, no-break space, figure space and form feed. A
  // trim that knows just ASCII would leave five of the six and accept the text.
  spaces.text = Patch::set("\u3000\u0085\u2028\u00a0\u2007\f");
  EXPECT_THAT(edit(spaces),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "to-do text is empty")));
  // Repeats a whole piece, which may take several bytes, so the number passed is a count of
  // characters.
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The accented letter takes two bytes in UTF-8. 200 of them are 400 bytes and stay whole, while
  // 201 become 199 and an ellipsis. The last pair has 202 characters as sent but 200 once trimmed,
  // so the text must be trimmed before it is measured.
  const std::pair<std::string, std::string> lengths[] = {
      {repeat("\u00e9", 200), repeat("\u00e9", 200)},
      {repeat("\u00e9", 201), repeat("\u00e9", 199) + "\u2026"},
      {"\u3000" + repeat("\u00df", 200) + "\u00a0", repeat("\u00df", 200)},
  };
  for (const auto& [text, stored] : lengths) {
    auto sized = edit_of(id);
    sized.text = Patch::set(text);
    auto got = edit(sized);
    ASSERT_THAT(got, IsOk()) << text;
    EXPECT_EQ(got->text, stored) << text;
  }
}

// A to-do edit is journaled only so that the history lists it: the edit itself already
// wrote the to-do, so the record holds no field effects and undo refuses it (the toast's
// undo is a reverse edit), leaving the to-do as edited.
TEST_F(TodoTest, TheJournalListsEachChangeWithoutEffectsAndCannotBeUndone) {
  // One edit with two changes, status and text, so that the checks below run over more than one
  // journal row.
  const std::int64_t id = todo(1, std::nullopt, "Call Bob");
  auto in = edit_of(id);
  in.done = flag(true);
  in.text = Patch::set("Call Bob back");
  ASSERT_THAT(edit(in), IsOk());
  EXPECT_EQ(journal().size(), 2U);
  EXPECT_EQ(count("SELECT count(*) FROM action_effect e JOIN action a ON a.id = e.action_id "
                  "WHERE a.kind = 'todo_edit'"),
            0);
  // No revert writer is registered for to-dos, so a recorded field effect could not be written
  // back even if there were one.
  EXPECT_EQ(registry_->revert_writer("triage.todo"), nullptr);

  const auto ids = reading([](const store::Connection& c) {
    std::vector<std::string> out;
    auto st = c.prepare("SELECT id FROM action WHERE kind = 'todo_edit' ORDER BY seq");
    while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
    return out;
  });
  // Each row is tried on its own and in its own transaction, so a refusal of the first cannot
  // stand in for the second.
  for (const auto& text : ids) {
    auto uuid = contract::Uuid::parse(text);
    ASSERT_TRUE(uuid.has_value()) << text;
    EXPECT_THAT(writing([&](store::WriteTx& tx) {
                  return actions_->undo_action(tx, kernel::Caller::ui("main"),
                                               contract::ids::ActionId(*uuid));
                }),
                ErrorIs(ApiErrorIs(ErrorCode::kUndoUnavailable, "undo window has passed")));
  }
  // Undo was refused twice, and the status and text are those of the edit.
  EXPECT_EQ(status_of(id), "done");
  EXPECT_EQ(count("SELECT count(*) FROM todo WHERE text = 'Call Bob back'"), 1);
}

// The to-do hook serves its own kind only; called for another it is a wiring fault.
TEST_F(TodoTest, TheHookRefusesAnotherKind) {
  // The hook is fetched from the registry that the fixture filled, so this also checks that
  // registering the effects installs a single hook for to-do edits.
  const auto hooks = registry_->hooks(contract::actions::ActionKindTag::kTodoEdit);
  ASSERT_EQ(hooks.size(), 1U);
  kernel::EffectLog log;
  // The hook is called directly with an archive action and with an empty context and target. The
  // kind is the one thing it can object to, and the error is an internal one because an owner's
  // request cannot cause it.
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return hooks[0].fn(tx, actions::EffectCtx{}, actions::ResolvedTarget{},
                                   contract::actions::kind::Archive{}, log);
              }),
              ErrorIs(ApiErrorIs(ErrorCode::kInternal, "to-do hook on another kind")));
}

// ---- load and planning ---------------------------------------------------------------------

TEST_F(TodoTest, PlanningFillsWorkingDaysBelowFourAndKeepsExplicitDays) {
  // The same load is passed to several calls on purpose: planning a day also counts it, so a batch
  // of to-dos spreads out instead of landing on one day.
  todos::Load load;
  load.start_day = d(2027, 1, 15);  // a Friday
  // Five in one batch: four on Monday (the day after is Saturday), the fifth on Tuesday.
  std::vector<Day> planned;
  // Monday the 18th takes the first four and then stands at four, which is no longer free. The
  // fifth call sees that and goes on to Tuesday the 19th.
  for (int i = 0; i < 5; ++i) planned.push_back(todos::plan_due(std::nullopt, false, false, load));
  EXPECT_EQ(planned, (std::vector<Day>{d(2027, 1, 18), d(2027, 1, 18), d(2027, 1, 18),
                                       d(2027, 1, 18), d(2027, 1, 19)}));
  // A stated Saturday that is not explicit moves to Monday's scan; Monday is full.
  EXPECT_EQ(todos::plan_due(d(2027, 1, 16), false, false, load), d(2027, 1, 19));
  // Explicit: kept as stated, raised to the start day.
  EXPECT_EQ(todos::plan_due(d(2027, 1, 17), true, false, load), d(2027, 1, 17));
  // An explicit day in the past cannot be kept, so 1 January becomes the start day, 15 January.
  // The weekend day in the check before is kept, because explicit days are not moved to working
  // days.
  EXPECT_EQ(todos::plan_due(d(2027, 1, 1), true, false, load), d(2027, 1, 15));
  // A to-do that is due today takes the start day itself; without that flag the search begins on
  // the next day.
  EXPECT_EQ(todos::plan_due(std::nullopt, false, true, load), d(2027, 1, 15));

  // A second load where no scanned working day is free, to show which day is taken then. The 21
  // days from 18 January reach past the end of the scan, so no free day is left behind it.
  todos::Load busy;
  busy.start_day = d(2027, 1, 15);
  for (int k = 0; k < 21; ++k) {
    busy.todos_per_day[*dates::add_days(d(2027, 1, 18), k)] = 5;
  }
  busy.todos_per_day[d(2027, 1, 20)] = 4;
  busy.meetings_per_day[d(2027, 1, 21)] = 2;  // counts one
  // Three to-dos and the two meetings, which count one, make four. Wednesday the 20th also stands
  // at four from its to-dos alone, so neither is below four. The two tie as least loaded, and the
  // earlier one is expected.
  busy.todos_per_day[d(2027, 1, 21)] = 3;
  EXPECT_EQ(todos::plan_due(std::nullopt, false, false, busy), d(2027, 1, 20));
}

// The scan looks at fourteen days from the first candidate, weekends included in the count: a
// free day just past them is not taken, the least loaded scanned working day is.
TEST(TodoPlan, ScanStopsAfterFourteenDaysAndAnEarlierStatedDayStartsAtTheStartDay) {
  // One planning request against the same busy fortnight; the first field is the label shown on
  // failure.
  struct Case {
    const char* what;
    std::optional<Day> stated;
    bool is_explicit;
    bool due_today;
    Day want;
  };
  // Start Friday 2027-01-15; first candidate Monday 18th; the scan covers the 18th to the 31st.
  const std::vector<Case> cases = {
      {"no day", std::nullopt, false, false, d(2027, 1, 26)},
      {"stated before the start, not explicit", d(2027, 1, 13), false, false, d(2027, 1, 15)},
      {"explicit wins over due today", d(2027, 1, 20), true, true, d(2027, 1, 20)},
      {"stated Sunday, due today", d(2027, 1, 17), false, true, d(2027, 1, 15)},
  };
  // The load is rebuilt for each case, because planning adds the chosen day to it and would shift
  // the next case. The table shows the order of the rules: an explicit day first, then due today,
  // then the scan.
  for (const auto& c : cases) {
    todos::Load load;
    load.start_day = d(2027, 1, 15);
    // Six on each of the fourteen days from the 18th to the 31st puts them all above the limit of
    // four, so the scan has to fall back on the least loaded one.
    for (int k = 0; k < 14; ++k) load.todos_per_day[*dates::add_days(d(2027, 1, 18), k)] = 6;
    // With five, Tuesday the 26th is still not free but is lower than the others. The case without
    // a day must find it rather than stop at the 18th.
    load.todos_per_day[d(2027, 1, 26)] = 5;  // the least loaded scanned day
    // The free start day is scanned only from a stated day before it; Monday 1 February lies
    // one past the fourteen days and is free.
    EXPECT_EQ(todos::plan_due(c.stated, c.is_explicit, c.due_today, load), c.want) << c.what;
  }
}

// Counts what weighs on the coming days: the owner's open to-dos of both accounts and the meetings
// of calendars selected for Home.
TEST_F(TodoTest, LoadCountsOpenOwnDuesAndHomeMeetings) {
  const std::int64_t friday = 1'800'000'000'000;  // 2027-01-15T08:00Z
  // These two are the to-dos that count for Saturday the 16th. The next two share the day but are
  // done or the other side's, and the fifth is due on 4 February, after the window.
  todo(1, std::nullopt, "a", "open", friday + kDay);
  todo(1, std::nullopt, "b", "open", friday + kDay);
  todo(1, std::nullopt, "c", "done", friday + kDay);
  todo(1, std::nullopt, "d", "open", friday + kDay, "them");
  todo(2, std::nullopt, "e", "open", friday + 20 * kDay);
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, name, is_primary, selected_home) VALUES "
      "(1, 1, 'c1', 'Main', 1, 1), (2, 1, 'c2', 'Other', 0, 0)");
  // Three meetings at the same hour count as three. The remote ids differ so that they are
  // separate events.
  for (int i = 0; i < 3; ++i) {
    exec(
        "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, all_day) "
        "VALUES (1, 'e" +
        std::to_string(i) + "', 'Sync', " + std::to_string(friday + kDay) + ", " +
        std::to_string(friday + kDay + 3'600'000) + ", 0)");
  }
  // This event lies on the second calendar, which is not selected for Home; counting it would make
  // four meetings instead of three.
  exec(
      "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, all_day) "
      "VALUES (2, 'x', 'Hidden', " +
      std::to_string(friday + kDay) + ", NULL, 0)");
  auto load =
      reading([&](const store::Connection& c) { return todos::load(c, friday, TimeZone::utc()); });
  ASSERT_THAT(load, IsOk());
  EXPECT_EQ(load->start_day, d(2027, 1, 15));
  EXPECT_EQ(load->todos_per_day.at(d(2027, 1, 16)), 2U);
  EXPECT_EQ(load->meetings_per_day.at(d(2027, 1, 16)), 3U);
  // The day of the fifth to-do must be absent from the map, not present with a count of zero.
  EXPECT_FALSE(load->todos_per_day.contains(d(2027, 2, 4)));
  // Friday, the start day, has neither to-dos nor meetings and gets no line: empty days are left
  // out of the description.
  EXPECT_EQ(load->describe(), "Sat 2027-01-16: 2 to-dos, 3 meetings");
  EXPECT_EQ(todos::Load{}.describe(), "");
}

// The window is fifteen local days from the moment's local midnight; only timed, live meetings
// of home calendars count, and days land on the owner's local dates.
TEST_F(TodoTest, LoadWindowIsFifteenLocalDaysOfTimedHomeMeetings) {
  // Five hours behind UTC, so the local day and the UTC day differ for part of the night. The
  // offset is fixed, which allows the window's end to be computed as fifteen times 24 hours.
  const auto zone = TimeZone::fixed(-5 * 3600);
  const std::int64_t friday = 1'800'000'000'000;  // 2027-01-15T03:00 at UTC-5
  // The moment is 03:00 local time, so three hours earlier is the local midnight where the window
  // opens.
  const std::int64_t start = friday - 3 * 3'600'000;
  const std::int64_t end = start + 15 * kDay;
  // Four dues at the edges of the window: one millisecond before the start, the start itself, the
  // last millisecond and the end itself. The middle two count, so the start belongs to the window
  // and the end does not.
  todo(1, std::nullopt, "before", "open", start - 1);
  todo(1, std::nullopt, "first", "open", start);
  todo(1, std::nullopt, "last", "open", end - 1);
  todo(1, std::nullopt, "after", "open", end);
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, name, is_primary, selected_home) VALUES "
      "(1, 1, 'c1', 'Main', 1, 1)");
  // The status and type fields hold pieces of SQL rather than values, which is why texts carry
  // their own quotes and NULL stands bare.
  struct Event {
    const char* name;
    int all_day;
    const char* status;
    const char* type;
  };
  // The first two events count as meetings. The others are left out for being cancelled, for
  // lasting all day or for a type that marks a place, focus time or absence.
  const Event events[] = {{"timed", 0, "NULL", "'default'"},
                          {"confirmed", 0, "'confirmed'", "'default'"},
                          {"cancelled", 0, "'cancelled'", "'default'"},
                          {"all day", 1, "NULL", "'default'"},
                          {"working location", 0, "NULL", "'workingLocation'"},
                          {"focus", 0, "NULL", "'focusTime'"},
                          {"away", 0, "NULL", "'outOfOffice'"}};
  for (const auto& e : events) {
    // The events start at 23:00 local time on Friday, which is 04:00 UTC on Saturday. Counting by
    // UTC days would put them on the 16th.
    exec(
        "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, all_day, "
        "status, event_type) VALUES (1, '" +
        std::string(e.name) + "', 'x', " + std::to_string(start + 23 * 3'600'000) + ", NULL, " +
        std::to_string(e.all_day) + ", " + e.status + ", " + e.type + ")");
  }
  auto load = reading([&](const store::Connection& c) { return todos::load(c, friday, zone); });
  ASSERT_THAT(load, IsOk());
  EXPECT_EQ(load->start_day, d(2027, 1, 15));
  // The first to-do falls on the 15th and the last on the 29th, the fifteenth local day.
  EXPECT_EQ(load->todos_per_day,
            (std::map<Day, std::uint32_t>{{d(2027, 1, 15), 1U}, {d(2027, 1, 29), 1U}}));
  EXPECT_EQ(load->meetings_per_day, (std::map<Day, std::uint32_t>{{d(2027, 1, 15), 2U}}));
  // The 29th is the fifteenth day and still gets its line. The limit of fourteen in the
  // description therefore counts the days listed, not the days since the start.
  EXPECT_EQ(load->describe(),
            "Fri 2027-01-15: 1 to-dos, 2 meetings\nFri 2027-01-29: 1 to-dos, 0 meetings");
  // A moment beyond the year 9999 has no local day: an empty load from 0000-01-01.
  auto far = reading([&](const store::Connection& c) {
    // The largest timestamp has no calendar date. The load must come back as a plain empty result,
    // not as an error that would stop whatever needed it.
    return todos::load(c, std::numeric_limits<std::int64_t>::max(), zone);
  });
  ASSERT_THAT(far, IsOk());
  EXPECT_EQ(far->start_day, d(0, 1, 1));
  EXPECT_TRUE(far->todos_per_day.empty() && far->meetings_per_day.empty());
}

// The prompt lines start at the start day and stop after fourteen days.
TEST(TodoLoad, DescribeSkipsEarlierDaysAndStopsAtFourteen) {
  todos::Load load;
  load.start_day = d(2027, 1, 15);
  // The day before the start carries nine to-dos, so it would be easy to see if it slipped into
  // the description.
  load.todos_per_day[d(2027, 1, 14)] = 9;
  // Sixteen days in a row each hold a meeting, two more than the description may list.
  for (int k = 0; k < 16; ++k) load.meetings_per_day[*dates::add_days(load.start_day, k)] = 1;
  const std::string text = load.describe();
  // Fourteen lines have thirteen line breaks between them; the last line ends without one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
  EXPECT_TRUE(text.starts_with("Fri 2027-01-15: 0 to-dos, 1 meetings\nSat 2027-01-16:")) << text;
  EXPECT_TRUE(text.ends_with("Thu 2027-01-28: 0 to-dos, 1 meetings")) << text;
}

// Turns a verdict's due text into a timestamp. An explicit text with a time keeps its moment,
// while a bare or planned day becomes local midnight.
TEST_F(TodoTest, DueTextsBecomeMomentsOrMidnights) {
  todos::Load load;
  load.start_day = d(2027, 1, 15);
  const auto utc = TimeZone::utc();
  // The round number is Friday the 15th at 08:00 UTC; five days and seven hours later is the 20th
  // at 15:00.
  EXPECT_EQ(todos::due_ms(std::string("2027-01-20T15:00:00Z"), true, false, load, utc),
            1'800'000'000'000 + 5 * kDay + 7 * 3'600'000);
  // The same day without a time is its midnight, eight hours before 08:00.
  EXPECT_EQ(todos::due_ms(std::string("2027-01-20"), true, false, load, utc),
            1'800'000'000'000 + 5 * kDay - 8 * 3'600'000);
  // Before the start day: planned on it, so the start day's midnight.
  EXPECT_EQ(todos::due_ms(std::string("2027-01-02T15:00:00Z"), true, false, load, utc),
            1'800'000'000'000 - 8 * 3'600'000);
  // The length that tells a time from a bare date is taken on the trimmed text, white space
  // beyond ASCII included; a text that names no moment is planned as if none were stated.
  struct Case {
    const char* text;
    bool is_explicit;
    std::optional<std::int64_t> want;
  };
  // Midnight that starts the 15th, the base from which the expected values in the table count
  // whole days.
  const std::int64_t midnight_15 = 1'800'000'000'000 - 8 * 3'600'000;
  // The second row states a time but is not explicit, so the time is dropped and the planned day's
  // midnight is used; the 20th is a free Wednesday, so the day itself holds. The last row is
  // marked explicit but names no day, so the search runs as usual and finds Monday the 18th, three
  // days on.
  const std::vector<Case> cases = {
      {"\u30002027-01-20\u00a0\u3000", true, midnight_15 + 5 * kDay},
      {"2027-01-20T15:00:00Z", false, midnight_15 + 5 * kDay},
      {"some day soon", true, midnight_15 + 3 * kDay},
  };
  for (const auto& c : cases) {
    // A new load for each row, so the days taken by earlier rows do not push later ones along.
    todos::Load fresh;
    fresh.start_day = d(2027, 1, 15);
    EXPECT_EQ(todos::due_ms(std::string(c.text), c.is_explicit, false, fresh, utc), c.want)
        << c.text;
  }
}

// ---- the text rules ------------------------------------------------------------------------

TEST(TodoText, CleaningTable) {
  // A raw text as a model might write it and what should be left; no value means that the to-do is
  // dropped.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Some rows mark limits of the cleaning. Entities are decoded once, so "&amp;lt;" ends as "&lt;"
  // and not as a bracket. The long link tag stays while its short closing tag goes. "<1>" is no
  // tag. A JSON key is removed at the start of a text but not after "Note:". Texts with fewer than
  // two letters, such as "12/05" or "x", give nothing.
  const Case cases[] = {
      {"<b>Pay</b> the &amp; bill", "Pay the & bill"},
      {R"({"text": "Pay rent"})", "Pay rent"},
      {R"(["todo":"Call Bob")", "Call Bob"},
      {"a < b and more", "a < b and more"},
      {"<a href=\"https://example.com/a/very/long/path/indeed\">Open</a> now",
       "<a href=\"https://example.com/a/very/long/path/indeed\">Open now"},
      {"12/05", std::nullopt},
      {"(Call Bob", "Call Bob"},
      {"Call Bob)", "Call Bob"},
      {"Call (Bob)", "Call (Bob)"},
      {"\"Call Bob", "Call Bob"},
      {"\"Call\" Bob\"", "\"Call\" Bob"},
      {"  Reply\n\tto   Anna ", "Reply to Anna"},
      {"x", std::nullopt},
      {"Pay <1> now", "Pay <1> now"},
      {"&amp;lt;Pay&nbsp;&nbsp;rent", "&lt;Pay rent"},
      {"\"\"Pay\"\"", "\"\"Pay\"\""},
      {"\"Pay\" \"", "Pay"},
      {"Call [Bob)", "Call Bob"},
      {R"(Note: "text": Pay rent)", R"(Note: "text": Pay rent)"},
      {"\u0416 1", std::nullopt},
      {"\"\"\"", std::nullopt},
      {R"({"todo": "Call (Bob"})", "Call Bob"},
      {"\t\"task\":\t\"Pay rent\"", "Pay rent"},
  };
  for (const auto& c : cases) EXPECT_EQ(todos::clean_text(c.in), c.out) << c.in;
  // The tag reach counts characters, not bytes: a tag of 40 characters goes, one of 41 stays.
  std::string accents;
  // With the opening "<b" and the closing bracket, 37 accented letters make a tag of 40 characters
  // but 77 bytes. A limit on bytes would already refuse this one.
  for (int i = 0; i < 37; ++i) accents += "\u00e9";
  EXPECT_EQ(todos::clean_text("<b" + accents + ">Pay rent"), "Pay rent");
  // One more letter makes 41 characters, so the text comes back unchanged, tag included.
  const std::string kept = "<b" + accents + "\u00e9>Pay rent";
  EXPECT_EQ(todos::clean_text(kept), kept);
  // Quotes are trimmed inside any white space, and the ends trimmed of it.
  EXPECT_EQ(todos::clean_text("\u3000\"Pay rent\"\u00a0"), "Pay rent");
}

TEST(TodoText, DuplicateOverlapAndReplyTables) {
  // A pair of texts with the answers of two tests: whether they are near duplicates, and the
  // looser question whether they overlap as tasks.
  struct Case {
    const char* a;
    const char* b;
    bool near;
    bool overlap;
  };
  // In this table a near duplicate also overlaps, but not the other way round. Two review tasks
  // that share a domain are near duplicates, and the domain is found despite capitals and
  // brackets. "example.c0m" and a mail address do not count as that domain, so those pairs merely
  // overlap. A shared number and domain are not enough when the tasks differ, as with the invoice
  // and the receipt.
  const Case cases[] = {
      {"Send the report", "Please send the report to Anna", true, true},
      {"Call Bob", "Call Tom", false, false},
      {"Reply to Anna about the invoice", "Answer Anna about the invoice", true, true},
      {"Review the PR on example.com", "Approve review on example.com", true, true},
      {"Fix the issue on example.com", "Merge the branch on example.com", false, false},
      {"Fix the issue on example.com", "Fix the build on example.com", true, true},
      {"!!", "  !!  ", true, true},
      {"Book flights to Rome", "Renew the passport", false, false},
      {"Review the pull request on example.com", "Approve the review on example.com", true, true},
      {"Review the pull request on (Example.COM),", "Approve the review on example.com", true,
       true},
      {"Review the pull request on example.c0m", "Approve the review on example.c0m", false, true},
      {"Review the pull request on a@example.com", "Approve the review on a@example.com", false,
       true},
      {"Fix login page on example.com", "Fix the signup form at example.com", true, true},
      {"Pay invoice 2024 on example.com", "Send receipt 2024 for example.com", false, false},
      // No significant word on one side: only the trimmed texts compare, not the domains.
      {"x.to", "Review x.to", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(todos::near_duplicate(c.a, c.b), c.near) << c.a << " | " << c.b;
    EXPECT_EQ(todos::overlapping_task(c.a, c.b), c.overlap) << c.a << " | " << c.b;
  }
  // A task is a reply when the answering verb leads it, after "Please" or a quotation mark at
  // most. A reply named at the end of another task does not count, since dropping that one would
  // lose the file to be sent.
  EXPECT_TRUE(todos::is_reply_task("Please reply to Anna"));
  EXPECT_TRUE(todos::is_reply_task("\u00abReply\u00bb to Anna"));
  EXPECT_TRUE(todos::is_reply_task("Ответьте Анне"));
  EXPECT_FALSE(todos::is_reply_task("Send the file and reply"));
  // The words come back lower-cased, in any script, and in their order in the text. "Please", "A"
  // and "to" carry no meaning for a comparison and are left out; "2x" stays and loses its comma.
  EXPECT_EQ(todos::significant_words("Please send A report to Анна, 2x"),
            (std::vector<std::string>{"send", "report", "анна", "2x"}));
}

// ---- to-dos from a verdict -----------------------------------------------------------------

TEST_F(TodoTest, AVerdictReplacesTheMailsOpenAiToDosAndSkipsDuplicates) {
  // Covers the replacement on one message: old AI rows go, the owner's rows stay, and the new list
  // is cleaned and checked for duplicates before it is stored.
  const auto mail = this->mail({.at = kWed});
  ASSERT_THAT(verdict(mail.message, {me("Old task")}, kWed), IsOk());
  // No confidence marks this row as the owner's, so the next verdict must neither delete it nor
  // add the same text beside it.
  const std::int64_t edited =
      todo(1, mail.message, "Edited by me", "open", std::nullopt, "me", false);
  // An open to-do without a message from ten days ago. It stands in the way of "Book the venue"
  // although it has nothing to do with this mail.
  todo(1, std::nullopt, "Book the venue for the party", "open", std::nullopt, "me", true,
       kWed - 10 * kDay);
  // Of the first five texts one is stored. The first loses its tags, the second repeats it, the
  // third is on the message already, the fourth matches the older to-do and the fifth has nothing
  // left after cleaning. The sixth and seventh are not reached, so skipped texts use up the limit
  // of five as well.
  ASSERT_THAT(
      verdict(mail.message,
              {me("<i>Send</i> the slides"), me("Please send the slides to Anna"),
               me("Edited by me"), me("Book the venue"), me("12/05"), me("Sixth"), me("Seventh")},
              kWed),
      IsOk());
  // Only five are looked at; the old AI row went, the edited one stays.
  EXPECT_EQ(texts_of(mail.message), (std::vector<std::string>{"Edited by me", "Send the slides"}));
  EXPECT_EQ(count("SELECT count(*) FROM todo WHERE id = " + std::to_string(edited)), 1);
  // Rows from a verdict carry the confidence 0.8, which is how the next verdict recognises them as
  // replaceable.
  EXPECT_EQ(count("SELECT count(*) FROM todo WHERE text = 'Send the slides' AND confidence = 0.8"),
            1);

  // An empty verdict still removes the open AI to-dos.
  ASSERT_THAT(verdict(mail.message, {}, kWed), IsOk());
  EXPECT_EQ(texts_of(mail.message), std::vector<std::string>{"Edited by me"});
}

// A text the message already has, done or open, is not added again and still stands against
// the verdict's later texts; the duplicates looked for elsewhere are those of the same owner.
TEST_F(TodoTest, AVerdictsSkippedTextsStillCountAndDuplicatesAreThoseOfTheSameOwner) {
  const auto mail = this->mail({.at = kWed});
  // The task is done, so the verdict must not bring it back as an open to-do.
  todo(1, mail.message, "Send the invoice", "done");
  // The text would match "Book the venue", but this one is the other side's task. It must not
  // suppress the owner's.
  todo(1, std::nullopt, "Book the venue for the party", "open", std::nullopt, "them");
  ASSERT_THAT(
      verdict(mail.message,
              {me("Send the invoice"), me("Please send the invoice today"), me("Book the venue")},
              kWed),
      IsOk());
  EXPECT_EQ(texts_of(mail.message),
            (std::vector<std::string>{"Send the invoice", "Book the venue"}));
}

// The verdict's change names the message under the thread topic, whether or not it leaves
// any to-do.
TEST_F(TodoTest, AVerdictNamesItsMessageUnderTheThreadTopic) {
  // An earlier mail in the same thread gives the conversation an id other than that of the new
  // message.
  this->mail({.thread = "t", .at = kWed - kDay});
  const auto mail = this->mail({.thread = "t", .at = kWed});
  // Without this the check on the topic's ids could not tell whether the message or the
  // conversation was named.
  ASSERT_NE(mail.message, mail.conversation);
  // The first list adds a to-do and the second, empty, removes it again. Both have to announce the
  // message, since both change what a list shows.
  for (const std::vector<VerdictTodo>& list :
       {std::vector<VerdictTodo>{me("Send the slides")}, std::vector<VerdictTodo>{}}) {
    store::ChangeRecord seen;
    ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<int> {
                  ORVEL_TRY_VOID(todos::replace_from_verdict(tx, 1, mail.message, list, false, kWed,
                                                             TimeZone::utc()));
                  seen = tx.record();
                  return 0;
                }),
                IsOk());
    EXPECT_TRUE(seen.topics.contains(contract::enums::Topic::kThread));
    // Asks whether the id is among those named, not that it is the only one.
    EXPECT_TRUE(seen.ids[contract::enums::Topic::kThread].contains(std::to_string(mail.message)))
        << list.size();
  }
}

TEST_F(TodoTest, AStatedDayThatHasAlreadyPassedDropsTheToDo) {
  // The mail is from 3 March 2027, a Wednesday, and its text names 5 March, the Friday after.
  const std::int64_t march3 = 1'804'060'800'000;  // 2027-03-03T08:00Z
  const auto mail = this->mail({.at = march3});
  // The verdict comes seven days after the mail, on 10 March. The day has passed by then, and the
  // to-do is dropped rather than moved to today.
  ASSERT_THAT(verdict(mail.message, {me("Pay by 5 March")}, march3 + 7 * kDay), IsOk());
  EXPECT_TRUE(texts_of(mail.message).empty());
  // On 4 March the same day is still ahead, so the to-do is stored.
  ASSERT_THAT(verdict(mail.message, {me("Pay by 5 March")}, march3 + kDay), IsOk());
  EXPECT_EQ(texts_of(mail.message), std::vector<std::string>{"Pay by 5 March"});
  // The verdict gave no due, so the day comes out of the text itself. The 5th is a free working
  // day and holds, and its midnight is two days after the mail less the eight hours since
  // midnight.
  EXPECT_EQ(count("SELECT due_at FROM todo WHERE text = 'Pay by 5 March'"),
            march3 + 2 * kDay - 8 * 3'600'000);
}

TEST_F(TodoTest, TheirDuesAreRaisedToToday) {
  const auto mail = this->mail({.at = kWed});
  // The date is years in the past. For the other side's to-do it becomes today, where an owner's
  // to-do whose text names a day gone by is dropped.
  ASSERT_THAT(verdict(mail.message, {them("Anna sends the contract", "2020-01-01")}, kWed), IsOk());
  // Ten hours before the fixture's 10:00 is the midnight that starts Wednesday.
  EXPECT_EQ(count("SELECT due_at FROM todo WHERE owner = 'them'"), kWed - 10 * 3'600'000);
}

// Open to-dos of the last 60 days, that day included, count as duplicates; words compare
// lower-cased beyond ASCII.
TEST_F(TodoTest, DuplicatesAreLookedForSixtyDaysBackInAnyCase) {
  const auto mail = this->mail({.at = kWed});
  // Sixty days in milliseconds.
  const std::int64_t window = 5'184'000'000;
  // Created exactly sixty days before the verdict, so it still blocks its duplicate. The next row
  // is one millisecond older and no longer does, which is why the passport task is stored.
  todo(1, std::nullopt, "Book the venue for the party", "open", std::nullopt, "me", true,
       kWed - window);
  todo(1, std::nullopt, "Renew the old passport today", "open", std::nullopt, "me", true,
       kWed - window - 1);
  ASSERT_THAT(verdict(mail.message, {me("Book the venue"), me("Renew the old passport")}, kWed),
              IsOk());
  EXPECT_EQ(texts_of(mail.message), std::vector<std::string>{"Renew the old passport"});
  EXPECT_TRUE(todos::near_duplicate("ÖL KAUFEN", "öl kaufen"));
  // Both texts share two words once lower-cased, enough to overlap although the last word differs.
  EXPECT_TRUE(todos::overlapping_task("STRAßE fegen heute", "straße fegen morgen"));
}

// ---- parcel and code-hosting rules ---------------------------------------------------------

TEST(Delivery, StageTable) {
  using delivery::ParcelStage;
  // A notice and the stage of the parcel it reports; no value means that the mail says nothing
  // usable about a parcel.
  struct Case {
    bool automated;
    const char* subject;
    const char* body;
    std::optional<ParcelStage> want;
  };
  // The wording decides more than single words do. "Picked up by the courier" means on its way,
  // while "you picked up" means delivered. A pickup point makes a delivered parcel ready for
  // pickup. A failed attempt or a return gives no stage even beside a delivery phrase. Mail that
  // is not automated gives none whatever it says.
  const Case cases[] = {
      {true, "Your order has shipped", "", ParcelStage::kInTransit},
      {true, "Update", "Your parcel has been delivered to the pickup point",
       ParcelStage::kReadyForPickup},
      {true, "Update", "Your parcel was picked up by the courier", ParcelStage::kInTransit},
      {true, "Update", "You picked up your parcel", ParcelStage::kDelivered},
      {true, "Delivery attempt failed", "your parcel", std::nullopt},
      {false, "Your order has shipped", "", std::nullopt},
      {true, "Hello", "Nothing about goods", std::nullopt},
      {true, "Посылка", "Ваш заказ ожидает получения", ParcelStage::kReadyForPickup},
      {true, "Paket", "Ihre Sendung wurde zugestellt", ParcelStage::kDelivered},
      {true, "Pošiljka", "Vaša pošiljka je u tranzitu", ParcelStage::kInTransit},
      // Lower-casing is Unicode: capitals of any script match the phrases.
      {true, "ЗАКАЗ ДОСТАВЛЕН", "", ParcelStage::kDelivered},
      {true, "POŠILJKA ČEKA PREUZIMANJE", "", ParcelStage::kReadyForPickup},
      // The subject alone is read first; the body only when it gives no stage.
      {true, "Your order has shipped", "It was delivered today", ParcelStage::kInTransit},
      {true, "Parcel", "It waits at the pak shop", ParcelStage::kReadyForPickup},
      {true, "Parcel", "You collected it at the Paketshop", ParcelStage::kDelivered},
      {true, "Parcel", "It has been picked up by the courier, on to the pickup point",
       ParcelStage::kReadyForPickup},
      {true, "Посылка", "Ваша посылка возвращена, доставлен", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delivery::stage(c.automated, c.subject, c.body), c.want) << c.subject << c.body;
  }
  // The body is read up to its 1500th character, whatever its bytes.
  std::string letters;
  // 1480 Cyrillic letters take 2960 bytes but count as 1480 characters. The phrase adds 19 and
  // ends at 1499, just inside the limit.
  for (int i = 0; i < 1480; ++i) letters += "\u044f";
  EXPECT_EQ(delivery::stage(true, "Your parcel", letters + " has been delivered"),
            ParcelStage::kDelivered);
  // Twenty more letters fill the 1500 characters, so the phrase lies wholly behind the limit and
  // is not seen.
  for (int i = 0; i < 20; ++i) letters += "\u044f";
  EXPECT_EQ(delivery::stage(true, "Your parcel", letters + " has been delivered"), std::nullopt);
  // Five characters with two digits are not taken as a reference, so short codes do not tie
  // unrelated parcels together. The next check shows that one more digit is enough.
  EXPECT_TRUE(delivery::reference_tokens("A1B2C").empty());
  EXPECT_EQ(delivery::reference_tokens("ref a1b2c3, ORD-2024-118!"),
            (std::vector<std::string>{"A1B2C3", "ORD-2024-118"}));
  // Pieces end at any character outside ASCII letters, digits and "-".
  EXPECT_EQ(delivery::reference_tokens("--12a45-- 12\u0436345 12\u00a0345 x1234"),
            (std::vector<std::string>{"12A45", "X1234"}));
}

TEST(Delivery, KeepTable) {
  // One parcel task and one that is not about collecting anything, so the table can show which of
  // the two a stage keeps.
  const std::vector<VerdictTodo> list = {me("Pick up the parcel"), me("Rate the shop")};
  using delivery::ParcelStage;
  // A code-hosting notification that does not ask the owner for anything loses its to-dos; in the
  // next call it does ask, and both stay.
  auto kept = delivery::keep(list, true, false, std::nullopt);
  EXPECT_TRUE(kept.todos.empty());
  kept = delivery::keep(list, true, true, std::nullopt);
  EXPECT_EQ(kept.todos.size(), 2U);
  // While the parcel is on its way there is nothing to do about it, so the list is emptied.
  kept = delivery::keep(list, false, false, ParcelStage::kInTransit);
  EXPECT_TRUE(kept.todos.empty());
  // At pickup the parcel task stays and the rating goes. The flag tells the caller to look for an
  // open parcel to-do elsewhere before adding this one.
  kept = delivery::keep(list, false, false, ParcelStage::kReadyForPickup);
  ASSERT_EQ(kept.todos.size(), 1U);
  EXPECT_TRUE(kept.check_related);
  // After delivery nothing is kept, and the flag asks the caller to close the parcel to-dos that
  // are still open.
  kept = delivery::keep(list, false, false, ParcelStage::kDelivered);
  EXPECT_TRUE(kept.todos.empty());
  EXPECT_TRUE(kept.close_related);
  // Being mentioned asks the owner, a subscription does not. A subscription still counts when the
  // body says that the owner was assigned.
  EXPECT_TRUE(delivery::github_asks_owner(std::vector<std::string>{"mention"}, ""));
  EXPECT_FALSE(delivery::github_asks_owner(std::vector<std::string>{"subscribed"}, "hi"));
  EXPECT_TRUE(delivery::github_asks_owner(std::vector<std::string>{"subscribed"},
                                          "You are receiving this because you were assigned."));
}

TEST_F(TodoTest, CommitTodosAppliesTheMailRules) {
  using classify::TodoMail;
  const auto utc = TimeZone::utc();
  // Commits a list at the fixture's Wednesday for a thread that is not urgent, so the cases below
  // differ in the mail and the list alone.
  auto commit = [&](const TodoMail& mail, std::vector<VerdictTodo> list) {
    return writing([&](store::WriteTx& tx) {
      return classify::commit_todos(tx, mail, list, false, kWed, utc);
    });
  };
  // A delivered notice closes the open parcel to-do with the same tracking number elsewhere.
  const auto earlier = this->mail({.thread = "shop",
                                   .at = kWed - kDay,
                                   .from = "noreply@shop.example",
                                   .subject = "JD014600006281234"});
  // The text of the to-do holds no number. The link to the later notice is the tracking number in
  // the subject of its mail, since sender and thread both differ.
  const std::int64_t parcel = todo(1, earlier.message, "Pick up the parcel");
  const auto delivered = this->mail({.thread = "carrier",
                                     .at = kWed,
                                     .from = "info@carrier.example",
                                     .subject = "You picked up your parcel JD014600006281234"});
  // The subject reports that the owner has the parcel. The older to-do is closed and the notice's
  // own "Rate the delivery" is not stored.
  ASSERT_THAT(commit({.message = delivered.message,
                      .account = 1,
                      .subject = "You picked up your parcel JD014600006281234",
                      .sender_address = "info@carrier.example",
                      .automated = true},
                     {me("Rate the delivery")}),
              IsOk());
  EXPECT_EQ(status_of(parcel), "done");
  EXPECT_TRUE(texts_of(delivered.message).empty());

  // A no-reply sender loses the reply-only to-dos.
  const auto bill = this->mail({.thread = "bill", .at = kWed, .from = "noreply@bank.example"});
  // The mail is not marked automated here; the no-reply address is enough to drop a task that
  // could only be answered by mail.
  ASSERT_THAT(commit({.message = bill.message,
                      .account = 1,
                      .subject = "Bill",
                      .sender_address = "noreply@bank.example"},
                     {me("Reply to confirm"), me("Pay the invoice")}),
              IsOk());
  EXPECT_EQ(texts_of(bill.message), std::vector<std::string>{"Pay the invoice"});

  // A moderation hold notice gives its single review task with the owner's due.
  const auto held = this->mail({.thread = "held", .at = kWed});
  // The review task supplies the text, so "Approve" does not appear. The verdict's list supplies
  // the due and, by holding a to-do of the owner's, the reason to add the task.
  ASSERT_THAT(commit({.message = held.message,
                      .account = 1,
                      .subject = "Held",
                      .review_task = "Review the held message"},
                     {them("Check the list"), me("Approve", "2027-01-22")}),
              IsOk());
  EXPECT_EQ(texts_of(held.message), std::vector<std::string>{"Review the held message"});
  // Without a to-do of the owner's it gives none, and the earlier review task goes.
  ASSERT_THAT(commit({.message = held.message,
                      .account = 1,
                      .subject = "Held",
                      .review_task = "Review the held message"},
                     {them("Check the list")}),
              IsOk());
  EXPECT_TRUE(texts_of(held.message).empty());

  // A GitHub notification keeps its to-dos only when a reason asks the owner.
  const auto pr = this->mail({.thread = "pr", .at = kWed, .to = {"mention@noreply.github.com"}});
  const auto watch =
      this->mail({.thread = "watch", .at = kWed, .to = {"subscribed@noreply.github.com"}});
  // The reason is taken from the recipient address of the stored mail, "mention" here and
  // "subscribed" in the next one. The input to the commit does not repeat it.
  ASSERT_THAT(commit({.message = pr.message, .account = 1, .subject = "PR", .github = true},
                     {me("Review the change")}),
              IsOk());
  ASSERT_THAT(commit({.message = watch.message, .account = 1, .subject = "PR", .github = true},
                     {me("Review the other change")}),
              IsOk());
  EXPECT_EQ(texts_of(pr.message).size(), 1U);
  EXPECT_TRUE(texts_of(watch.message).empty());
}

// Which of the verdict's to-dos one message keeps: the code-hosting recipients, the bulk-mail
// reply rule, the snippet standing in for a blank body, and an open parcel to-do elsewhere.
TEST_F(TodoTest, CommitTodosKeepTable) {
  using classify::TodoMail;
  const auto utc = TimeZone::utc();
  // An open parcel to-do from the locker company's earlier mail.
  const auto earlier =
      this->mail({.thread = "locker-1", .at = kWed - kDay, .from = "info@lockers.example"});
  // Open on account 1 during the whole table. It affects just the last case, whose sender shares
  // its domain.
  todo(1, earlier.message, "Collect the parcel");
  // The letter is what gets stored and the mail is what the commit is told about it. They are
  // separate so that recipients can come from the database.
  struct Case {
    const char* name;
    Letter letter;
    TodoMail mail;
    std::vector<std::string> want;
  };
  // One task of each sort: a reply, a parcel and a plain one. The wanted list then shows at once
  // which rule applied.
  const std::vector<VerdictTodo> list = {me("Reply to confirm"), me("Pick up the parcel"),
                                         me("Pay the invoice")};
  const std::vector<std::string> all = {"Reply to confirm", "Pick up the parcel",
                                        "Pay the invoice"};
  // A recipient domain counts when it is the notification domain or lies below it at a dot, so
  // "xnoreply" is refused. The code-hosting rule goes before the no-reply rule. The snippet is
  // read when the body is nothing but white space, including kinds beyond ASCII, and there it
  // reveals a shipped order that empties the list.
  const Case cases[] = {
      {"a subdomain of the notification domain gives reasons",
       {.thread = "gh-1", .to = {"mention@eu.noreply.github.com"}},
       {.github = true},
       all},
      {"a look-alike domain gives none",
       {.thread = "gh-2", .to = {"mention@xnoreply.github.com"}},
       {.github = true},
       {}},
      {"blind copies give none",
       {.thread = "gh-3", .bcc = {"mention@noreply.github.com"}},
       {.github = true},
       {}},
      {"a code-hosting notification from a no-reply sender keeps its reply to-dos",
       {.thread = "gh-4", .from = "noreply@github.com", .cc = {"assign@noreply.github.com"}},
       {.sender_address = "noreply@github.com", .github = true},
       all},
      {"mail labelled automated loses its reply to-dos",
       {.thread = "auto"},
       {.addressing = "automated"},
       {"Pick up the parcel", "Pay the invoice"}},
      {"outgoing mail to a no-reply address keeps them",
       {.thread = "out", .outgoing = true},
       {.sender_address = "noreply@bank.example", .outgoing = true},
       all},
      {"a blank body reads the snippet",
       {.thread = "ship", .from = "shop@ship.example"},
       {.subject = "Update",
        .body_text = " \u00a0\u3000",
        .snippet = "Your order has shipped",
        .sender_address = "shop@ship.example",
        .automated = true},
       {}},
      {"a pickup notice keeps only parcel to-dos",
       {.thread = "other-locker", .from = "info@depot.example"},
       {.subject = "Your parcel is ready for pickup",
        .sender_address = "info@depot.example",
        .automated = true},
       {"Pick up the parcel"}},
      {"a pickup notice of a sender with an open parcel to-do keeps none",
       {.thread = "locker-2", .from = "news@lockers.example"},
       {.subject = "Your parcel is ready for pickup",
        .sender_address = "news@lockers.example",
        .automated = true},
       {}},
  };
  for (const auto& c : cases) {
    const auto stored = this->mail(c.letter);
    TodoMail mail = c.mail;
    // The message id exists only once the letter is stored, so it is filled in here and not in the
    // table.
    mail.message = stored.message;
    mail.account = 1;
    // Rows that do not care about the subject get a neutral one, which holds no parcel phrase.
    if (mail.subject.empty()) mail.subject = "Note";
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return classify::commit_todos(tx, mail, list, false, kWed, utc);
                }),
                IsOk())
        << c.name;
    EXPECT_EQ(texts_of(stored.message), c.want) << c.name;
    // The next case's to-dos are no duplicates of these.
    ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<void> {
                  // Deletes the to-dos of this message and no others. The locker to-do has to
                  // survive until the last case.
                  auto st = tx.conn().prepare("DELETE FROM todo WHERE message_id = ?1");
                  if (!st) return std::unexpected(db::sql(st.error()));
                  (void)st->bind(1, stored.message);
                  if (auto r = st->run(); !r) return std::unexpected(db::sql(r.error()));
                  return {};
                }),
                IsOk());
  }
}

// Each parcel to-do a delivery notice closes is named under the thread topic by its own id,
// whether or not it came from a message.
TEST_F(TodoTest, ClosedParcelToDosAreNamedUnderTheThreadTopic) {
  const auto earlier = this->mail({.thread = "shop", .at = kWed - kDay, .subject = "Order"});
  // Both to-dos carry the tracking number in their own text, so they are found without their mails
  // or senders playing a part.
  const std::int64_t from_mail = todo(1, earlier.message, "Pick up the parcel JD014600006281234");
  const std::int64_t own = todo(1, std::nullopt, "Collect parcel JD014600006281234");
  const auto delivered = this->mail({.thread = "carrier", .at = kWed, .subject = "Delivered"});
  store::ChangeRecord seen;
  ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
                // The subject has no number; the link comes from the body. The call returns how
                // many to-dos it closed.
                auto n = delivery::close_related(tx, 1, delivered.message, "Delivered",
                                                 "Parcel JD014600006281234 was delivered");
                // The record is copied after the closing and before the transaction ends, and the
                // count is passed on afterwards.
                seen = tx.record();
                return n;
              }),
              IsOkAndHolds(2));
  // Exactly the two to-do ids are named. The message of the first is not, and the second has none
  // that could be.
  EXPECT_EQ(seen.ids[contract::enums::Topic::kThread],
            (std::set<std::string>{std::to_string(from_mail), std::to_string(own)}));
}

// Which open parcel to-dos a notice is related to: its conversation, its sender's domain or a
// shared reference number within the first 3000 characters of its body; never its own
// to-dos, another account's, closed ones or to-dos that are not about a parcel.
TEST_F(TodoTest, RelatedParcelToDosTable) {
  // The notice and the mails around it share one feature each: the thread, the sender's domain, a
  // number in the subject, or nothing.
  const auto notice = this->mail({.thread = "notice", .at = kWed, .from = "info@carrier.example"});
  const auto same_thread =
      this->mail({.thread = "notice", .at = kWed - kDay, .from = "ann@example.com"});
  const auto same_sender =
      this->mail({.thread = "s", .at = kWed - kDay, .from = "news@carrier.example"});
  const auto numbered = this->mail(
      {.thread = "n", .at = kWed - kDay, .from = "x@shop.example", .subject = "Order AB12345"});
  const auto other = this->mail({.thread = "o", .at = kWed - kDay, .from = "y@elsewhere.example"});
  struct Case {
    const char* name;
    std::int64_t account;
    std::optional<std::int64_t> message;
    const char* text;
    const char* status;
    bool want;
  };
  // Each wanted row is tied to the notice by a single link, so losing one rule fails a single row.
  // The unwanted rows have a link too and are excluded for another reason: too far into the body,
  // not about a parcel, done, the notice's own or another account's.
  const Case cases[] = {
      {"same conversation", 1, same_thread.message, "Pick up the parcel", "open", true},
      {"same sender domain", 1, same_sender.message, "Collect the package", "open", true},
      {"number in its mail's subject", 1, numbered.message, "Pick up the parcel", "open", true},
      {"number in its own text", 1, std::nullopt, "Pick up parcel CD98765", "open", true},
      {"number past the body's 3000th character", 1, other.message, "Pick up parcel EF55555",
       "open", false},
      {"not about a parcel", 1, same_thread.message, "Pay the invoice", "open", false},
      {"already done", 1, same_thread.message, "Pick up the parcel", "done", false},
      {"the notice's own", 1, notice.message, "Pick up the parcel", "open", false},
      {"another account's", 2, std::nullopt, "Pick up parcel CD98765", "open", false},
  };
  // Ids are collected in the order of insertion, and the result is compared as a list, so the
  // order in which the to-dos come back is checked as well.
  std::vector<std::int64_t> want;
  for (const auto& c : cases) {
    const std::int64_t id = todo(c.account, c.message, c.text, c.status);
    if (c.want) want.push_back(id);
  }
  // The two numbers stand at the front, well inside the part that is read. The opening has 28
  // characters, and the loop adds one at a time until there are exactly 3000.
  std::string body = "Parcels CD98765 and AB12345 ";
  while (base::utf8_char_count(body) < 3000) body += "\u044f";
  // This number begins after the 3000th character, so the to-do that holds it must stay unrelated.
  body += " EF55555";
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return delivery::related_open(tx, 1, notice.message, "Delivered", body);
              }),
              IsOkAndHolds(want));
}

// ---- the one-time due pass -----------------------------------------------------------------

TEST_F(TodoTest, DueBackfillRunsOnceAndLeavesOwnedAndTheirRowsAlone) {
  // The one row the pass may touch: an open AI to-do of the owner's without a due. The next is the
  // other side's and the third was edited by the owner.
  const std::int64_t planned = todo(1, std::nullopt, "Send the slides by Friday");
  const std::int64_t theirs = todo(1, std::nullopt, "Anna sends it", "open", std::nullopt, "them");
  const std::int64_t edited = todo(1, std::nullopt, "My own", "open", std::nullopt, "me", false);
  auto first =
      writing([&](store::WriteTx& tx) { return todos::backfill_due(tx, kWed, TimeZone::utc()); });
  ASSERT_THAT(first, IsOk());
  // The result is the number of rows that received a due.
  EXPECT_EQ(*first, 1);
  // Friday after Wednesday 2027-01-13 (the row's creation day).
  EXPECT_EQ(count("SELECT due_at FROM todo WHERE id = " + std::to_string(planned)),
            1'800'000'000'000 - 8 * 3'600'000);
  EXPECT_EQ(count("SELECT count(*) FROM todo WHERE due_at IS NULL AND id IN (" +
                  std::to_string(theirs) + "," + std::to_string(edited) + ")"),
            2);
  // This row would qualify as much as the first one did. It stays without a due because the pass
  // has already run and left its mark.
  todo(1, std::nullopt, "New one");
  auto again =
      writing([&](store::WriteTx& tx) { return todos::backfill_due(tx, kWed, TimeZone::utc()); });
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, 0);
  // The other side's row, the owner's row and the new one.
  EXPECT_EQ(count("SELECT count(*) FROM todo WHERE due_at IS NULL"), 3);
}

// The pass plans from the day the text states, counted from the row's own day: an urgent
// thread's to-do without a day is due today, a stated day already past is raised to today, and
// a creation time outside the calendar states no day.
TEST_F(TodoTest, DueBackfillPlansFromTheStatedDayAndTheUrgentThread) {
  // Midnight that starts the Wednesday on which the pass runs.
  const std::int64_t today = kWed - 10 * 3'600'000;
  const auto urgent = this->mail({.thread = "u", .at = kWed});
  const auto calm = this->mail({.thread = "c", .at = kWed});
  // The flag is set on the conversation's index row, which is where the pass has to look for it;
  // the to-do itself does not say that its thread is urgent.
  exec("UPDATE conv_index SET urgent = 1 WHERE conversation_id = " +
       std::to_string(urgent.conversation));
  struct Case {
    const char* text;
    std::optional<std::int64_t> message;
    std::int64_t created;
    std::int64_t due;
  };
  // The urgent thread makes the first row due today, while the calm one goes to the next working
  // day, Thursday. A stated Friday is followed even in an urgent thread. The fourth row was
  // created on Wednesday 1 January 2020, so its Friday is raised to today. The last has no day to
  // count from and is planned as if none were stated.
  const Case cases[] = {
      {"Call Bob back", urgent.message, kWed, today},
      {"Call Ann back", calm.message, kWed, today + kDay},
      {"Send the slides by Friday", urgent.message, kWed, today + 2 * kDay},
      // Friday 3 January 2020, counted from the row's day, is long past.
      {"Send the report by Friday", std::nullopt, 1'577'880'000'000, today},
      {"Send the notes by Friday", std::nullopt, std::numeric_limits<std::int64_t>::max(),
       today + kDay},
  };
  // The five rows go in before the pass because it works just once. They share one load, but
  // Thursday receives two of them and stays below the limit.
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(todo(1, c.message, c.text, "open", std::nullopt, "me", true, c.created));
  }
  ASSERT_THAT(
      writing([&](store::WriteTx& tx) { return todos::backfill_due(tx, kWed, TimeZone::utc()); }),
      IsOkAndHolds(5));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(count("SELECT due_at FROM todo WHERE id = " + std::to_string(ids[i])), cases[i].due)
        << cases[i].text;
  }
}

// A pass that gave no row a due still marks itself done but tells the lists nothing; one that
// did names the thread topic with the id 0.
TEST_F(TodoTest, DueBackfillTellsTheListsOnlyWhenItGaveADue) {
  todo(1, std::nullopt, "Anna sends it", "open", std::nullopt, "them");
  // Runs the pass and returns its count with the ids it named under the thread topic, so both can
  // be compared in one step. A failed pass would show as -1.
  const auto pass = [&] {
    std::set<std::string> named;
    auto n = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
      auto r = todos::backfill_due(tx, kWed, TimeZone::utc());
      const auto& ids = tx.record().ids;
      // The topic may be missing from the record, which is one of the two outcomes under test, so
      // it is looked up rather than assumed.
      if (auto it = ids.find(contract::enums::Topic::kThread); it != ids.end()) named = it->second;
      return r;
    });
    EXPECT_THAT(n, IsOk());
    return std::pair(n.value_or(-1), named);
  };
  EXPECT_EQ(pass(), std::pair(std::int64_t{0}, std::set<std::string>{}));
  // The mark is written even though nothing was planned; otherwise the pass would go through the
  // table again each time it is called.
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'triage.todoDue.v1' AND value = '1'"), 1);
  // Removing the mark by hand lets the pass run a second time in the same database.
  exec("DELETE FROM meta WHERE key = 'triage.todoDue.v1'");
  todo(1, std::nullopt, "Send the slides");
  // The pass touches rows in many places at once, so it names the single id 0 instead of listing
  // them.
  EXPECT_EQ(pass(), std::pair(std::int64_t{1}, std::set<std::string>{"0"}));
}

TEST_F(TodoTest, AFailedPassLeavesNoMarkAndRunsAgain) {
  todo(1, std::nullopt, "Send the slides");
  // The pass itself succeeds, but a later step in the same transaction fails and everything is
  // rolled back.
  EXPECT_THAT(
      cut_short([](store::WriteTx& tx) { return todos::backfill_due(tx, kWed, TimeZone::utc()); }),
      ::testing::Optional(ApiErrorIs(ErrorCode::kInternal, "later step failed")));
  // The mark must be part of the same transaction as the dues. Written separately it would survive
  // the failure, and the rows would remain without a due for good.
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'triage.todoDue.v1'"), 0);
  auto retried =
      writing([&](store::WriteTx& tx) { return todos::backfill_due(tx, kWed, TimeZone::utc()); });
  ASSERT_THAT(retried, IsOk());
  // The second run finds the to-do still without a due and gives it one.
  EXPECT_EQ(*retried, 1);
}

// ---- listing and Home ----------------------------------------------------------------------

TEST_F(TodoTest, ListingRanksByConversationAndHomeSplitsByDay) {
  set("ai.todos", true);
  const auto urgent = this->mail({.thread = "u", .at = kWed});
  exec("UPDATE conv_index SET urgent = 1 WHERE conversation_id = " +
       std::to_string(urgent.conversation));
  const std::int64_t today0 = kWed - 10 * 3'600'000;
  // This one and the next share a due, 01:00 today, so their order on Home depends on the rank of
  // their conversations alone.
  const std::int64_t a = todo(1, urgent.message, "Urgent thing", "open", today0 + 3'600'000);
  // There is no message 9999. The to-do has to be listed all the same, without a conversation and
  // with an ordinary rank.
  const std::int64_t b = todo(1, 9999, "Orphan thing", "open", today0 + 3'600'000);
  const std::int64_t late = todo(1, std::nullopt, "Late thing", "open", today0 - kDay);
  // Without a due the creation day decides: made today it belongs under today, while the next one,
  // two days old, goes to upcoming.
  const std::int64_t fresh = todo(1, std::nullopt, "Fresh thing");
  const std::int64_t old =
      todo(1, std::nullopt, "Old thing", "open", std::nullopt, "me", true, kWed - 2 * kDay);
  todo(1, std::nullopt, "Their thing", "open", std::nullopt, "them");
  // A near duplicate of "Fresh thing", so it appears in none of the three Home lists.
  todo(1, std::nullopt, "Fresh thing now", "open", std::nullopt, "me", true, kWed - kDay);
  todo(1, std::nullopt, "Gone thing", "dismissed");
  const std::int64_t done = todo(1, std::nullopt, "Done thing", "done");

  auto ranked = reading([&](const store::Connection& c) {
    return todos::list_ranked(c, store::AccountFilter::all(), TodoListInput{}, TimeZone::utc());
  });
  ASSERT_THAT(ranked, IsOk());
  // Returns a pointer into the ranked list, or null when the to-do is not in it. The list is not
  // changed afterwards, so the pointers stay valid.
  auto ranked_of = [&](std::int64_t id) -> const todos::Ranked* {
    for (const auto& r : *ranked) {
      if (r.item.todo_id.value() == id) return &r;
    }
    return nullptr;
  };
  ASSERT_NE(ranked_of(a), nullptr);
  // Smaller numbers rank higher: 0 for the urgent conversation, 2 for the to-do whose message is
  // missing.
  EXPECT_EQ(ranked_of(a)->priority, 0);
  ASSERT_NE(ranked_of(b), nullptr);
  EXPECT_EQ(ranked_of(b)->priority, 2);
  EXPECT_FALSE(ranked_of(b)->item.thread_id.has_value());
  // The default input asks for open to-dos, so the done one is not listed.
  EXPECT_EQ(ranked_of(done), nullptr);

  auto home = reading([&](const store::Connection& c) {
    // Home receives the start and the end of the day from its caller; the to-dos are split around
    // these two moments.
    return todos::home_split(c, store::AccountFilter::all(), today0, today0 + kDay,
                             TimeZone::utc());
  });
  ASSERT_THAT(home, IsOk());
  auto ids = [](const std::vector<todos::TodoItem>& list) {
    std::vector<std::int64_t> out;
    for (const auto& i : list) out.push_back(i.todo_id.value());
    return out;
  };
  // The urgent one leads the orphan with the same due, and the one without a due follows them.
  EXPECT_EQ(ids(home->today), (std::vector<std::int64_t>{a, b, fresh}));
  EXPECT_EQ(ids(home->overdue), std::vector<std::int64_t>{late});
  EXPECT_EQ(ids(home->upcoming), std::vector<std::int64_t>{old});

  // With the AI to-do feature off, open AI rows leave the list; done ones stay.
  set("ai.todos", false);
  // Asking for every status brings the done row into the answer, which shows that the switch hides
  // open AI rows and not the finished ones.
  TodoListInput all;
  all.status = TodoStatusFilter::kAll;
  auto listed = reading([&](const store::Connection& c) {
    return todos::list_ordered(c, store::AccountFilter::all(), all, TimeZone::utc());
  });
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(ids(*listed), std::vector<std::int64_t>{done});
}

// The listing orders by the due's day in the owner's zone, then by the conversation's rank,
// then due before none and the earlier due; a due beyond the calendar has no day.
TEST_F(TodoTest, ListingOrdersByLocalDayThenRank) {
  // Three conversations with different ranks: urgent, VIP and one placed under updates, in falling
  // order.
  const auto urgent = this->mail({.thread = "urgent", .at = kWed});
  const auto vip = this->mail({.thread = "vip", .at = kWed});
  const auto other = this->mail({.thread = "other", .at = kWed});
  exec("UPDATE conv_index SET urgent = 1 WHERE conversation_id = " +
       std::to_string(urgent.conversation));
  exec("UPDATE conv_index SET vip = 1 WHERE conversation_id = " + std::to_string(vip.conversation));
  exec("UPDATE conv_index SET placement = 'updates' WHERE conversation_id = " +
       std::to_string(other.conversation));
  constexpr std::int64_t kHour = 3'600'000;
  // In a zone ten hours behind UTC, kWed is midnight starting Wednesday.
  const std::int64_t tue_late = todo(1, other.message, "tue", "open", kWed - kHour, "me", false);
  const std::int64_t wed_urgent = todo(1, urgent.message, "wed", "open", kWed + kHour, "me", false);
  const std::int64_t thu_other =
      todo(1, other.message, "thu other", "open", kWed + 30 * kHour, "me", false);
  // Local time is Thursday 16:00, ten hours after the previous one, yet it should stand before it
  // through its rank. In UTC the two fall on Thursday and Friday, so this order appears just when
  // days are taken in the owner's zone.
  const std::int64_t thu_vip =
      todo(1, vip.message, "thu vip", "open", kWed + 40 * kHour, "me", false);
  const std::int64_t none_plain = todo(1, std::nullopt, "none", "open", std::nullopt, "me", false);
  // The largest timestamp has no day, so it is sorted among the to-dos without a due. It still has
  // a due, which puts it before a plain one of the same rank.
  const std::int64_t beyond = todo(1, std::nullopt, "beyond", "open",
                                   std::numeric_limits<std::int64_t>::max(), "me", false);
  const std::int64_t none_urgent =
      todo(1, urgent.message, "none urgent", "open", std::nullopt, "me", false);
  auto listed = reading([&](const store::Connection& c) {
    return todos::list_ordered(c, store::AccountFilter::all(), TodoListInput{},
                               TimeZone::fixed(-10 * 3600));
  });
  ASSERT_THAT(listed, IsOk());
  std::vector<std::int64_t> ids;
  for (const auto& item : *listed) ids.push_back(item.todo_id.value());
  // The last three have no day. The urgent conversation leads them although it has no due at all,
  // since rank is compared before having a due.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{tue_late, wed_urgent, thu_vip, thu_other, none_urgent,
                                            beyond, none_plain}));
}

// Of two near-duplicate to-dos of one owner Home keeps the higher-ranked; one of the other
// side never hides the owner's own.
TEST_F(TodoTest, HomeKeepsTheHigherRankedOfNearDuplicatesOfOneOwner) {
  const auto urgent = this->mail({.thread = "urgent", .at = kWed});
  const auto other = this->mail({.thread = "other", .at = kWed});
  exec("UPDATE conv_index SET urgent = 1 WHERE conversation_id = " +
       std::to_string(urgent.conversation));
  exec("UPDATE conv_index SET placement = 'updates' WHERE conversation_id = " +
       std::to_string(other.conversation));
  // The lower-ranked twin is inserted first and has the longer text, so neither the order of the
  // ids nor the length can explain why the other one is kept.
  todo(1, other.message, "Please send the report to Anna", "open", std::nullopt, "me", false);
  const std::int64_t high =
      todo(1, urgent.message, "Send the report", "open", std::nullopt, "me", false);
  // The other side's to-do has the same text as the owner's and a higher rank. If duplicates were
  // compared across owners, it would hide the one the owner has to do.
  todo(1, urgent.message, "Book flights to Rome", "open", std::nullopt, "them", false);
  const std::int64_t mine =
      todo(1, other.message, "Book flights to Rome", "open", std::nullopt, "me", false);
  const std::int64_t today0 = kWed - 10 * 3'600'000;
  auto home = reading([&](const store::Connection& c) {
    return todos::home_split(c, store::AccountFilter::all(), today0, today0 + kDay,
                             TimeZone::utc());
  });
  ASSERT_THAT(home, IsOk());
  std::vector<std::int64_t> ids;
  for (const auto& item : home->today) ids.push_back(item.todo_id.value());
  // The kept twin comes before the flight to-do because its conversation is urgent.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{high, mine}));
  EXPECT_TRUE(home->upcoming.empty());
}

// The AI to-do switch is asked per account, master switch first; the owner's own rows stay
// whatever it says, and an account list narrows the caller's accounts.
TEST_F(TodoTest, ListingAsksEachAccountsSwitchAndNarrowsToTheAskedAccounts) {
  set("ai.todos", true);
  set("ai.enabled", false, 2);
  const std::int64_t one_ai = todo(1, std::nullopt, "one ai");
  // The AI to-do switch is on for this account too, but its master switch is off, so the row must
  // be hidden.
  todo(2, std::nullopt, "two ai");
  const std::int64_t two_own = todo(2, std::nullopt, "two own", "open", std::nullopt, "me", false);
  // Lists for the given accounts, or for all of them when none are given, and returns the ids.
  auto ids = [&](std::optional<std::vector<contract::ids::AccountId>> accounts) {
    TodoListInput in;
    in.account_ids = std::move(accounts);
    std::vector<std::int64_t> out;
    auto listed = reading([&](const store::Connection& c) {
      return todos::list_ordered(c, store::AccountFilter::all(), in, TimeZone::utc());
    });
    EXPECT_THAT(listed, IsOk());
    if (listed) {
      for (const auto& item : *listed) out.push_back(item.todo_id.value());
    }
    // The ids are sorted because this test asks which to-dos appear, not in what order.
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::int64_t>{one_ai, two_own}));
  // The narrowing does not bypass the switch: account 2 shows the owner's row and not the AI's.
  EXPECT_EQ(ids(std::vector{contract::ids::AccountId(2)}), std::vector<std::int64_t>{two_own});
  EXPECT_EQ(ids(std::vector{contract::ids::AccountId(1)}), std::vector<std::int64_t>{one_ai});
}

// A listed AI to-do whose stated day had come between the mail and its creation is stale;
// a day before the mail does not count, nor one on the creation day.
TEST_F(TodoTest, ListingLeavesOutStaleAiToDosTable) {
  set("ai.todos", true);
  // The mail arrived on 3 March and the to-dos were created on 5 March, so a day named in the text
  // can fall before, between or after the two.
  const std::int64_t march3 = 1'804'060'800'000;  // 2027-03-03T08:00Z
  const std::int64_t march5 = march3 + 2 * kDay;
  const auto mail = this->mail({.at = march3});
  struct Case {
    const char* text;
    bool ai;
    const char* status;
    bool listed;
  };
  // The mail's own day and the day after it had gone by when the to-do was made, so those are
  // stale. 2 March lies before the mail and is not read as a deadline that was missed. The owner's
  // row and the done one name 4 March as well but are listed, since the rule concerns open AI
  // to-dos.
  const Case cases[] = {
      {"Pay by 3 March", true, "open", false},  {"Pay by 4 March", true, "open", false},
      {"Pay by 5 March", true, "open", true},   {"Pay by 2 March", true, "open", true},
      {"Send by 4 March", false, "open", true}, {"Sign by 4 March", true, "done", true},
  };
  for (const auto& c : cases) {
    todo(1, mail.message, c.text, c.status, std::nullopt, "me", c.ai, march5);
  }
  // All statuses are asked for so that the done row can appear; with the default it would be
  // missing for a reason other than the one under test.
  TodoListInput all;
  all.status = TodoStatusFilter::kAll;
  auto listed = reading([&](const store::Connection& c) {
    return todos::list_ordered(c, store::AccountFilter::all(), all, TimeZone::utc());
  });
  ASSERT_THAT(listed, IsOk());
  for (const auto& c : cases) {
    // The texts in the table are all different, so a text identifies its row.
    const bool found = std::ranges::any_of(
        *listed, [&](const todos::TodoItem& item) { return item.text == c.text; });
    EXPECT_EQ(found, c.listed) << c.text;
  }
}

// The new text is cleaned as the row is: the correction names what the row holds. Spaces
// beyond ASCII inside the text stay (the cleaner turns only ASCII runs into one space).
TEST_F(TodoTest, ATextCorrectionNamesTheCleanedText) {
  const std::int64_t id = todo(1, std::nullopt, "Call Bob");
  auto in = edit_of(id);
  // The line separator at the front and the tab, bell character and wide space at the end go. The
  // no-break space and the figure space between the words stay, together with the one ASCII space
  // after them.
  in.text = Patch::set("\u2028 Call\u00a0\u2007 Alice\t\u0007 \u3000");
  auto item = edit(in);
  ASSERT_THAT(item, IsOk());
  EXPECT_EQ(item->text, "Call\u00a0\u2007 Alice");
  // The edit did not touch the due, and the to-do has no message, so the item has neither a due
  // nor a conversation.
  EXPECT_FALSE(item->due.has_value());
  EXPECT_FALSE(item->thread_id.has_value());
  // The correction has to hold the cleaned text. With the raw input it would differ from the row
  // by characters the owner cannot see.
  EXPECT_EQ(feedback("todo_text"), "Call Bob>Call\u00a0\u2007 Alice");
  // The note ties the correction to its to-do by id, which is how a later edit can find the row to
  // update or withdraw.
  EXPECT_EQ(count("SELECT count(*) FROM feedback WHERE note = 'todo:" + std::to_string(id) + "'"),
            1);
}

}  // namespace
}  // namespace orvel::triage::testing
