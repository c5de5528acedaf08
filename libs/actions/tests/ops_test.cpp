// The actions operations through the kernel's dispatcher: registration, the frame, apply and
// undo with their wake-ups, the journal page, acted-on markers, snooze presets, the outbox
// and the account scope every one of them keeps.
#include "orvel/actions/ops.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "orvel/actions/audit.h"
#include "orvel/actions/history.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/wake.h"
#include "orvel/testing/coroutine.h"
#include "outbox_fixture.h"

namespace orvel::actions::testing {
namespace {

using json = nlohmann::json;
using kernel::Caller;
using kernel::Scope;

// Matcher for a refused operation. It ties the error code to the message text, so a test using it
// also notices when two refusals that share a code are swapped, such as the two kConflict answers
// "send already started" and "send is no longer waiting".
auto Fails(ErrorCode code, std::string message) {
  return ErrorIs(ApiErrorIs(code, std::move(message)));
}

// Fixture that drives the operations from outside, by name and JSON input. Each call() builds its
// own registry and dispatcher, so between two calls of one test state lives in the database, the
// clock, the bus and the shared Actions object. Checks therefore read the tables directly, or take
// a wake-up ticket around a call.
class OpsTest : public OutboxTest {
 protected:
  // Scope tests need a mailbox the caller may not reach, so account 2 exists before any test body
  // runs. Account 1 is used without being added here, because the base fixture brings it.
  OpsTest() { add_account(2); }

  // Builds the services an operation can look up. With with_actions false the Actions service is
  // left out while clock, bus and database stay, and an operation with well-formed input then
  // answers "service not wired".
  kernel::Ctx context(bool with_actions = true) {
    // Called for its effect, the result is dropped: the member actions_ is handed to the builder a
    // few lines below, so the accessor has to run first.
    actions();
    // The context shares the fixture's clock, so advancing clock_ in a test moves the time the
    // next operation sees. It gets its own store::Db object built from db(), and rows written
    // through it are visible to exec, count and text.
    auto builder = kernel::Ctx::builder().clock(clock_).bus(bus_).provide<store::Db>(
        std::make_shared<store::Db>(db()));
    if (with_actions) builder.provide<Actions>(actions_);
    return builder.build();
  }

  // Runs one operation to its end and returns its raw result, refusals included. Use it where a
  // refusal is expected or has to be inspected, and ok() where the answer itself is wanted.
  kernel::OpResult call(const std::string& op, json input,
                        const Caller& caller = Caller::ui("main"), bool with_actions = true) {
    // The registry is moved into the dispatcher below and dies with it, so it has to be filled
    // again for each call.
    kernel::Registry registry;
    ops::register_operations(registry);
    kernel::Dispatcher dispatcher(std::move(registry), context(with_actions), io_.get_executor());
    // The leading :: is needed. Inside orvel::actions::testing a plain testing names this
    // namespace, not orvel::testing, and the same holds for ::testing::Not and the other gtest
    // matchers further down.
    auto out = ::orvel::testing::run(io_, dispatcher.call(op, caller, std::move(input)));
    // Once run() has used up its work the io context is stopped, and a stopped context returns at
    // once without running anything. Without the restart the second call of a test would never
    // execute its coroutine.
    io_.restart();
    return out;
  }

  // Shorthand for audit.get, whose whole input is one entryId. It also serves the test that has a
  // local variable named call, which hides the member function of that name.
  kernel::OpResult call_op(const std::string& op, const std::string& entry,
                           const Caller& caller = Caller::ui("main")) {
    return call(op, {{"entryId", entry}}, caller);
  }

  // Runs an operation that must succeed and returns its answer. A refusal is recorded as a
  // non-fatal failure with the operation's message, and a null json comes back; a following at()
  // on it throws, so the log shows the real reason first and the exception second.
  json ok(const std::string& op, json input, const Caller& caller = Caller::ui("main")) {
    auto out = call(op, std::move(input), caller);
    EXPECT_TRUE(out.has_value()) << op << ": " << (out ? "" : out.error().message);
    return out ? *out : json();
  }

  // The converted value is dereferenced without a check, so the request has to be one the contract
  // can write. Going through the contract's own writer gives the operations the same field names
  // and kind tags a real client would send.
  static json request_json(const ActionRequest& r) { return *contract::to_value(r); }

  // Whether the actions worker was woken since the ticket was taken.
  std::shared_ptr<kernel::WakeSignal::Ticket> ticket() {
    // Take the ticket right before the call under test: a wake-up from an earlier call, such as
    // the send that set the row up, would otherwise have to be told apart. One ticket may span
    // several refusals, since it stays unwoken until something commits and wakes.
    return actions().wake().subscribe(io_.get_executor());
  }

  // Counts the whole table, undo actions and undone ones included, so an equal count before and
  // after a call means that nothing was journaled at all.
  std::int64_t journal_rows() { return count("SELECT COUNT(*) FROM action"); }

  // A journal row as another subsystem would have written it.
  void put_action(const std::string& id, int seq, const std::string& kind,
                  const std::string& params, const std::string& origin, const std::string& accounts,
                  std::int64_t at, const std::string& target = R"({"type":"none"})") {
    // The values are spliced into the statement unescaped, so params, accounts and target must not
    // contain a single quote. The id is not checked either, and one test relies on that to store
    // ids that are no UUIDs. The row is stored as applied with undo class none, and it gets no
    // effects; tests that need effects insert them into action_effect themselves.
    exec(
        "INSERT INTO action(id, seq, kind, params_json, origin, caller, account_ids_json, "
        "target_json, undo_class, status, device_id, created_at) VALUES ('" +
        id + "', " + std::to_string(seq) + ", '" + kind + "', '" + params + "', '" + origin +
        "', 'system', '" + accounts + "', '" + target + "', 'none', 'applied', 'd', " +
        std::to_string(at) + ")");
  }
  // Makes a readable id whose last group is n in twelve digits: uuid(7) ends in 000000000007.
  // Because of the zero padding, ids sort as text in the same order as their numbers, which the
  // audit ordering test depends on.
  static std::string uuid(int n) {
    // Twelve digits and the terminating zero. An int has at most ten digits, so the tail is never
    // cut.
    char tail[13];
    std::snprintf(tail, sizeof tail, "%012d", n);
    return std::string("01890a5d-ac96-774b-bcce-") + tail;
  }

  // A caller restricted to the given accounts. Only kMcp gives the outside client with the read
  // and organize scopes; another kind ends as the main window. The restriction is the same for
  // both, so a test can separate what depends on the caller's kind from what depends on its
  // accounts.
  static Caller limited(std::vector<std::int64_t> accounts,
                        kernel::CallerKind kind = kernel::CallerKind::kUi) {
    Caller c = kind == kernel::CallerKind::kMcp
                   ? Caller::mcp(7, {Scope::kRead, Scope::kOrganize}, {})
                   : Caller::ui("main");
    // Setting the optional even for an empty argument matters: limited({}) is a caller restricted
    // to no mailbox, while a caller whose accounts are unset is not restricted at all. The audit
    // scope test checks both.
    c.accounts.emplace();
    for (auto a : accounts) c.accounts->emplace_back(a);
    return c;
  }
};

// ---- registration and the frame ---------------------------------------------------------------

TEST_F(OpsTest, EighteenOperationsWithTheirFlagBytes) {
  // The table is the full list of operations, so a new one must be added here along with its
  // packed flags. The bytes are compared as a whole, and any change of a flag shows up as a
  // difference of that operation's row.
  kernel::Registry registry;
  ops::register_operations(registry);
  using Bytes = std::array<std::uint8_t, 8>;
  // Operations with the same flags share one constant. Those with a pattern of their own carry it
  // in their row, so changing a shared constant changes the expectation for its whole group.
  const Bytes calendar{0x01, 0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  const Bytes read_ui{0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  const Bytes send{0x01, 0x03, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  const Bytes send_main{0x01, 0x03, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00};
  const std::vector<std::pair<std::string, Bytes>> table = {
      {"calendar.eventCreate", calendar},
      {"calendar.eventUpdate", calendar},
      {"calendar.eventDelete", calendar},
      {"calendar.rsvp", calendar},
      {"calendar.eventRetry", calendar},
      {"action.apply", {0x0f, 0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"action.undo", {0x09, 0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"action.get", {0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"action.journal", read_ui},
      {"audit.list", read_ui},
      {"audit.get", read_ui},
      {"outbox.list", read_ui},
      {"outbox.cancel", send},
      {"outbox.sendNow", send},
      {"outbox.resend", send_main},
      {"outbox.reviewExpired", send_main},
      {"outbox.resolveFailed", send_main},
      {"snooze.presets.resolve", {0x0b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  // The loop below finds a name that is listed but not registered. The size check finds the
  // opposite case, an operation registered but not listed here.
  EXPECT_EQ(registry.size(), table.size());
  for (const auto& [name, bytes] : table) {
    const auto* entry = registry.find(name);
    // Has to be an ASSERT, since the next lines go through the pointer.
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->spec.packed(), bytes) << name;
    EXPECT_TRUE(entry->spec.description.starts_with(' ')) << name;
    // action.apply is the one operation offered to outside clients as a tool, so for the other
    // seventeen the mcp part must be absent rather than merely empty.
    EXPECT_EQ(entry->spec.mcp.has_value(), name == "action.apply") << name;
  }
  // No null check is needed: the loop has already stopped the test if one of the listed names was
  // not found.
  EXPECT_EQ(registry.find("action.apply")->spec.mcp->tool, "apply_action");
  EXPECT_EQ(registry.find("action.apply")->spec.writes.size(), 10u);
}

// What the window rules make of those bytes: compose windows read and steer held sends,
// the print window only reads, the meeting window reaches none.
TEST_F(OpsTest, WindowRules) {
  // Checks admission only and runs no operation. entry() is given an empty object even for
  // operations that need an outboxId and still admits them, so the window decision does not depend
  // on a valid input.
  kernel::Registry registry;
  ops::register_operations(registry);
  // After the move the local registry is spent, which is why the loop walks the names through
  // dispatcher.registry().
  kernel::Dispatcher dispatcher(std::move(registry), context(), io_.get_executor());
  const std::set<std::string> reads = {"action.get", "action.journal", "audit.list",
                                       "audit.get",  "outbox.list",    "snooze.presets.resolve"};
  for (const auto& [name, entry] : dispatcher.registry().entries()) {
    // The compose window gets the six reads and two of the outbox operations. outbox.resend, for
    // example, steers a send as well but is not among them, so it is refused there and stays with
    // the main window.
    const bool compose =
        reads.contains(name) || name == "outbox.cancel" || name == "outbox.sendNow";
    EXPECT_EQ(dispatcher.entry(name, Caller::ui("compose-1"), json::object()).has_value(), compose)
        << name;
    EXPECT_EQ(dispatcher.entry(name, Caller::ui("print"), json::object()).has_value(),
              reads.contains(name))
        << name;
    EXPECT_FALSE(dispatcher.entry(name, Caller::ui("meeting"), json::object()).has_value()) << name;
  }
}

// Fixes the order of the checks: first the input against the schema, then the lookup of the
// service. The first three calls have the service and show a missing field, an unknown field and a
// value outside an enum; the loop repeats the question without the service.
TEST_F(OpsTest, InputIsReadBeforeServicesAndWithoutThemNothingRuns) {
  const ErrorCode v = ErrorCode::kValidationFailed;
  EXPECT_THAT(call("action.get", json::object()),
              Fails(v, "input does not match the operation schema"));
  const std::string id = "01890a5d-ac96-774b-bcce-b302099a8057";
  EXPECT_THAT(call("action.get", {{"actionId", id}, {"extra", 1}}),
              Fails(v, "input does not match the operation schema"));
  EXPECT_THAT(call("outbox.resolveFailed", {{"outboxId", id}, {"resolution", "later"}}),
              Fails(v, "input does not match the operation schema"));
  // A well-formed input of each operation meets the missing service.
  const std::vector<std::pair<std::string, json>> inputs = {
      {"action.apply", request_json(on_threads(kind::Archive{}, {1}))},
      {"action.undo", {{"actionId", id}}},
      {"action.get", {{"actionId", id}}},
      {"action.journal", json::object()},
      {"audit.list", json::object()},
      {"audit.get", {{"entryId", "m:1"}}},
      {"outbox.list", json::object()},
      {"outbox.cancel", {{"outboxId", id}}},
      {"outbox.sendNow", {{"outboxId", id}}},
      {"outbox.resend", {{"outboxId", id}, {"confirmDuplicateRisk", true}}},
      {"outbox.reviewExpired", {{"outboxId", id}, {"decision", "cancel"}}},
      {"outbox.resolveFailed", {{"outboxId", id}, {"resolution", "edit"}}},
      {"snooze.presets.resolve", json::object()},
      {"calendar.eventCreate",
       {{"calendarId", 1}, {"title", "T"}, {"startsAt", 0}, {"endsAt", 1}, {"allDay", false}}},
      {"calendar.eventUpdate", {{"eventId", 1}, {"patch", json::object()}}},
      {"calendar.rsvp", {{"eventId", 1}, {"partstat", "accepted"}}},
      {"calendar.eventDelete", {{"eventId", 1}}},
      {"calendar.eventRetry", {{"jobId", 1}}},
  };
  // Each operation is called three times without the Actions service. Well-formed input reaches
  // the lookup and fails with kInternal; the same input with one extra field, or null in its
  // place, fails with kValidationFailed. If the service were looked up first, all three would
  // answer kInternal.
  for (const auto& [op, input] : inputs) {
    EXPECT_THAT(call(op, input, Caller::ui("main"), false),
                Fails(ErrorCode::kInternal, "service not wired"))
        << op;
    // A field its record does not have is refused before the service is looked for.
    json extra = input;
    extra["extra"] = 1;
    EXPECT_THAT(call(op, extra, Caller::ui("main"), false),
                Fails(v, "input does not match the operation schema"))
        << op;
    // Null is not an empty filter: every input is a record.
    EXPECT_THAT(call(op, json(nullptr), Caller::ui("main"), false),
                Fails(v, "input does not match the operation schema"))
        << op;
  }
  // None of the calls above, valid input included, may have left a journal row.
  EXPECT_EQ(journal_rows(), 0);
}

// ---- apply and undo
// ------------------------------------------------------------------------------

TEST_F(OpsTest, ApplyAndUndoWakeOnlyAfterACommit) {
  // mail() stores one message and returns its id and that of its conversation. The thread name
  // decides the conversation: a second mail with the same name in the same account joins it.
  auto [m, c] = mail({.thread = "a"});
  auto woken = ticket();
  auto applied = ok("action.apply", request_json(on_threads(kind::Archive{}, {c})));
  EXPECT_TRUE(woken->woken());
  EXPECT_EQ(applied.at("summaryKey"), "toast.archived");
  // wish() reads 0 once the archive has asked for INBOX to go. For a message on which nothing was
  // asked it reads -1, which is how later tests recognise an untouched copy.
  EXPECT_EQ(wish(m, "INBOX"), 0);

  // A refusal leaves no journal row and wakes nothing.
  woken = ticket();
  // Taken after the first apply, so the baseline already holds that row and the comparison below
  // is about the two refused calls alone.
  const auto rows = journal_rows();
  // No conversation has the id c + 1000. Only the failure is checked here, not its code, because
  // the point is that neither refusal journals or wakes.
  EXPECT_THAT(call("action.apply", request_json(on_threads(kind::Archive{}, {c + 1000}))),
              ::testing::Not(IsOk()));
  EXPECT_THAT(call("action.undo", {{"actionId", "01890a5d-ac96-774b-bcce-b302099a8057"}}),
              ::testing::Not(IsOk()));
  // One ticket covers both refused calls. It is then kept for the undo, whose commit has to be the
  // first thing that wakes it.
  EXPECT_FALSE(woken->woken());
  EXPECT_EQ(journal_rows(), rows);

  auto undone = ok("action.undo", {{"actionId", applied.at("actionId")}});
  EXPECT_TRUE(woken->woken());
  EXPECT_EQ(undone.at("status"), "undone");
  EXPECT_EQ(undone.at("skipped"), json::array());
  // The service's own refusal comes back unchanged.
  auto direct = undo(*contract::from_value<contract::ids::ActionId>(applied.at("actionId")));
  // The action is already undone, so asking the service directly gives its own refusal. The
  // operation must answer the same code and text, which shows that the dispatcher adds or rewords
  // nothing on the way out.
  ASSERT_FALSE(direct.has_value());
  EXPECT_THAT(call("action.undo", {{"actionId", applied.at("actionId")}}),
              Fails(direct.error().code, direct.error().message));
}

// An outside client applies exactly what it may; its accounts bound the target.
TEST_F(OpsTest, McpClientsApplyOnlyTheirKinds) {
  // The client may reach account 1 only. Each kind is tried on its conversation c1, so a refusal
  // in the loop comes from the kind and not from the account.
  auto [m1, c1] = mail({.account = 1, .thread = "a"});
  auto [m2, c2] = mail({.account = 2, .thread = "b"});
  const Caller client = limited({1}, kernel::CallerKind::kMcp);
  // An empty optional means the kind is accepted. Trash and spam are refused for the client
  // although the target is in reach and its scopes allow organizing.
  const std::vector<std::pair<contract::actions::ActionKind, std::optional<ErrorCode>>> kinds = {
      {kind::Archive{}, std::nullopt},
      {kind::MarkRead{}, std::nullopt},
      {kind::Pin{}, std::nullopt},
      {kind::Trash{}, ErrorCode::kPermissionDenied},
      {kind::Spam{}, ErrorCode::kPermissionDenied},
  };
  for (const auto& [k, refusal] : kinds) {
    auto out = call("action.apply", request_json(on_threads(k, {c1})), client);
    if (refusal) {
      EXPECT_THAT(out, Fails(*refusal, "action not available to MCP clients"));
    } else {
      EXPECT_THAT(out, IsOk());
    }
  }
  // The other account's conversation is outside the client's reach.
  auto request = on_threads(kind::Archive{}, {c2});
  // The request names account 2 itself. That is answered with "account not found", unlike a target
  // that merely lies in a foreign account, which gets a permission error in the next test.
  request.account_ids = std::vector<contract::ids::AccountId>{contract::ids::AccountId(2)};
  EXPECT_THAT(call("action.apply", request_json(request), client),
              Fails(ErrorCode::kNotFound, "account not found"));
  EXPECT_EQ(wish(m2, "INBOX", 2), -1);
  // Archive, MarkRead and Pin each left one row. The two refused kinds and the request for the
  // other account left none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM action WHERE origin = 'mcp'"), 3);
}

// A target in an account outside the caller's is refused, whatever names it: a copy of the
// same message in one of the caller's own accounts is left alone, and nothing is journaled
// or queued for the provider.
TEST_F(OpsTest, AnotherAccountsTargetIsRefusedAndTouchesNoCopy) {
  // The thread name "s" is used in both accounts for the two copies of one message, while "l"
  // exists in account 2 alone. The update below puts both copies in one cluster, which is the
  // situation where a foreign target could be mistaken for the client's own copy.
  auto [own, own_thread] = mail({.account = 1, .thread = "s"});
  auto [other, other_thread] = mail({.account = 2, .thread = "s"});
  auto [lone, lone_thread] = mail({.account = 2, .thread = "l"});
  // The two copies of one message, as the thread index clusters them.
  exec("UPDATE conv_index SET cluster_id = " + std::to_string(own_thread) +
       " WHERE conversation_id IN (" + std::to_string(own_thread) + ", " +
       std::to_string(other_thread) + ")");
  const auto drafted_id = draft({.account = 2});
  const Caller client = limited({1}, kernel::CallerKind::kMcp);
  // Counts the three tables an applied action would write to: the journal, the label intents and
  // the field versions. Equal numbers before and after show that a refusal happened before any
  // write.
  const auto written = [&] {
    return std::array{journal_rows(), count("SELECT COUNT(*) FROM label_intent"),
                      count("SELECT COUNT(*) FROM field_version")};
  };
  const auto before = written();
  struct Case {
    const char* name;
    ActionRequest request;
    const char* message;
  };
  // The same foreign mail is named by message, by draft and by conversation, since each kind of
  // target finds its account in another way. The draft has its own refusal text, the others share
  // one.
  ActionRequest messages{kind::Archive{}, target::Messages{{contract::ids::MessageId(other)}}};
  ActionRequest drafted{kind::Archive{}, target::Draft{drafted_id}};
  ActionRequest every_copy = on_threads(kind::Archive{}, {other_thread});
  // Asking for all copies must not turn the refusal into an action on the copy the client does
  // own.
  every_copy.fan_out = contract::actions::FanOut::kAllCopies;
  const char* const outside = "targets outside the caller's accounts";
  const Case cases[] = {
      {"a conversation with a copy in the client's account",
       on_threads(kind::Archive{}, {other_thread}), outside},
      {"the same, every copy", every_copy, outside},
      {"a conversation of the other account only", on_threads(kind::MarkRead{}, {lone_thread}),
       outside},
      {"a message", messages, outside},
      {"a draft", drafted, "draft outside the caller's accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kind and caller are allowed in each case, so kPermissionDenied with this message can come
    // from the target's account alone.
    EXPECT_THAT(call("action.apply", request_json(c.request), client),
                Fails(ErrorCode::kPermissionDenied, c.message));
  }
  EXPECT_EQ(wish(own, "INBOX", 1), -1) << "the client's own copy is untouched";
  EXPECT_EQ(wish(other, "INBOX", 2), -1);
  // One comparison after all five cases is enough: a write by any of them would have moved one of
  // the three counts.
  EXPECT_EQ(written(), before);
  // The client's own copy fans out to the other account's copy, which stays outside.
  auto applied =
      call("action.apply", request_json(on_threads(kind::Archive{}, {own_thread})), client);
  ASSERT_THAT(applied, IsOk());
  // The client's own copy was archived and the clustered copy in account 2 was not, so the answer
  // is marked as partial instead of failing or silently claiming the whole cluster.
  EXPECT_EQ((*applied)["partial"], true);
  EXPECT_EQ(wish(own, "INBOX", 1), 0);
  EXPECT_EQ(wish(other, "INBOX", 2), -1);
}

// ---- the journal
// ------------------------------------------------------------------------------------

TEST_F(OpsTest, JournalEntryWithWhatItActedOn) {
  // The times are 10, 20 and 30, and the action below names the conversations as c2, c1, c3. The
  // order of the answer can then be told apart from both the order in time and the order of
  // creation.
  auto [m1, c1] = mail({.thread = "a", .at = 10, .from = "Ann <ann@example.com>"});
  auto [m2, c2] = mail({.thread = "b", .at = 20});
  auto [m3, c3] = mail({.account = 2, .thread = "c", .at = 30});
  auto archived = ok("action.apply", request_json(on_threads(kind::Archive{}, {c2, c1, c3})));
  auto info = ok("action.get", {{"actionId", archived.at("actionId")}});
  EXPECT_EQ(info.at("kind"), json({{"kind", "archive"}}));
  EXPECT_EQ(info.at("origin"), "user");
  EXPECT_EQ(info.at("status"), "applied");
  EXPECT_TRUE(info.at("undoable").get<bool>());
  // Two ways of saying nothing are part of the answer's form: why and reverts are present with
  // null, while errorCode and settingsBefore are missing altogether for an archive.
  EXPECT_TRUE(info.at("why").is_null());
  EXPECT_TRUE(info.at("reverts").is_null());
  EXPECT_FALSE(info.contains("errorCode"));
  EXPECT_FALSE(info.contains("settingsBefore"));
  // The accounts are listed once each: two of the three conversations are in account 1.
  EXPECT_EQ(info.at("accountIds"), json::array({1, 2}));
  const auto& on = info.at("actedOn");
  EXPECT_EQ(on.at("conversationCount"), 3);
  ASSERT_EQ(on.at("conversations").size(), 3u);
  // The conversations come back in the order the request named them, c2 before c1, and the one of
  // account 2 last.
  EXPECT_EQ(on.at("conversations")[0].at("threadId"), c2);
  EXPECT_EQ(on.at("conversations")[1].at("threadId"), c1);
  EXPECT_EQ(on.at("conversations")[2].at("accountId"), 2);
  EXPECT_FALSE(on.contains("draftSubject"));

  // A caller of account 1 sees neither the entry nor a conversation of account 2.
  EXPECT_THAT(call("action.get", {{"actionId", archived.at("actionId")}}, limited({1})),
              Fails(ErrorCode::kNotFound, "action not found"));
  // The same limited caller does open an action that touched account 1 alone. The refusal above is
  // therefore about the second account in the entry, not about limited callers in general.
  auto only_one = ok("action.apply", request_json(on_threads(kind::Pin{}, {c1})));
  auto seen = ok("action.get", {{"actionId", only_one.at("actionId")}}, limited({1}));
  EXPECT_EQ(seen.at("actedOn").at("conversations").size(), 1u);

  // A label change on two messages of one conversation names it once.
  auto [m4, c4] = mail({.thread = "a", .at = 11});
  // m1 and m4 are both in thread "a" of account 1 and so share conversation c1. The target names
  // two messages, the entry one conversation.
  auto read = ok("action.apply", request_json(on_messages(kind::MarkRead{}, {m1, m4})));
  auto marked = ok("action.get", {{"actionId", read.at("actionId")}});
  EXPECT_EQ(marked.at("actedOn").at("conversationCount"), 1);
  EXPECT_EQ(marked.at("actedOn").at("conversations")[0].at("threadId"), c1);
}

// The journal offers undo only where action.undo takes it (an undo action is shown as final),
// and shows an outcome's code in its contract form.
TEST_F(OpsTest, JournalOffersUndoOnlyWhereUndoTakesItAndShowsContractCodes) {
  // Follows one archive through its life: undoable after the apply, no longer undoable after the
  // undo. The flag must agree with what action.undo answers, or the journal would offer a step
  // that is then refused.
  auto [m, c] = mail({.thread = "a"});
  const json id = ok("action.apply", request_json(on_threads(kind::Archive{}, {c}))).at("actionId");
  EXPECT_TRUE(ok("action.get", {{"actionId", id}}).at("undoable").get<bool>());
  const json undo_id = ok("action.undo", {{"actionId", id}}).at("undoActionId");
  EXPECT_FALSE(ok("action.get", {{"actionId", id}}).at("undoable").get<bool>());
  EXPECT_THAT(call("action.undo", {{"actionId", id}}),
              Fails(ErrorCode::kUndoUnavailable, "action is not undoable"));
  // The undo is an action with its own journal entry. It points back through reverts and is not
  // undoable itself.
  auto undo_info = ok("action.get", {{"actionId", undo_id}});
  EXPECT_FALSE(undo_info.at("undoable").get<bool>());
  EXPECT_EQ(undo_info.at("reverts"), id);

  // Three forms of a stored code: the internal spelling is translated, one already in contract
  // form passes unchanged, and one that is not known is dropped from the answer instead of being
  // shown raw.
  const std::vector<std::pair<std::string, std::optional<std::string>>> codes = {
      {"sendOutcomeUnknown", "SEND_OUTCOME_UNKNOWN"},
      {"CONFLICT", "CONFLICT"},
      {"noSuchCode", std::nullopt},
  };
  for (const auto& [stored, shown] : codes) {
    SCOPED_TRACE(stored);
    exec("UPDATE action SET error_code = '" + stored + "' WHERE id = '" + id.get<std::string>() +
         "'");
    auto info = ok("action.get", {{"actionId", id}});
    if (shown) {
      // value() with a default makes a missing errorCode a plain mismatch against the expected
      // text, where at() would end the test with an exception.
      EXPECT_EQ(info.value("errorCode", ""), *shown);
    } else {
      EXPECT_FALSE(info.contains("errorCode"));
    }
  }
}

// Two settings patches are stored, one touching only the rail and one touching the density. The
// journal page must list the second alone, with the values its effects recorded from before the
// change.
TEST_F(OpsTest, SettingsPatchesShowTheirValuesBeforeAndLayoutOnlyOnesStayHidden) {
  put_action("01890a5d-ac96-774b-bcce-b302099a8001", 1, "settings_patch",
             R"({"kind":"settingsPatch","patch":{"scope":{"type":"global"},"changes":[)"
             R"({"key":"layout.railExpanded","value":true}]}})",
             "user", "[]", 1000);
  put_action("01890a5d-ac96-774b-bcce-b302099a8002", 2, "settings_patch",
             R"({"kind":"settingsPatch","patch":{"scope":{"type":"global"},"changes":[)"
             R"({"key":"ui.density","value":"compact"}]}})",
             "user", "[]", 2000);
  // The effects are numbered 0, 1, 2, 4, 3 in the order of insertion, so only sorting by ord gives
  // the expected list. Row 1 has the key nobar without a bar and yields no entry; row 2 has no
  // value before and reads as null.
  exec(
      "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
      "after_json, after_version) VALUES "
      "('01890a5d-ac96-774b-bcce-b302099a8002', 0, 'setting', 'global|ui.density', 'value', "
      "'\"comfortable\"', '\"compact\"', 1),"
      "('01890a5d-ac96-774b-bcce-b302099a8002', 1, 'setting', 'nobar', 'value', '1', '2', 1),"
      "('01890a5d-ac96-774b-bcce-b302099a8002', 2, 'setting', 'global|ui.font', 'value', NULL, "
      "'\"x\"', 1),"
      // The key is what follows the last bar; a value that does not read is no value; a key
      // seen before is listed again, in effect order.
      "('01890a5d-ac96-774b-bcce-b302099a8002', 4, 'setting', 'account|1|ui.font', 'value', "
      "'{', '\"y\"', 1),"
      "('01890a5d-ac96-774b-bcce-b302099a8002', 3, 'setting', 'global|ui.density', 'value', "
      "'\"compact\"', '\"cozy\"', 1)");
  auto page = ok("action.journal", json::object());
  // One item although two actions were stored: the first changed layout.railExpanded alone and is
  // left out of the page.
  ASSERT_EQ(page.at("items").size(), 1u);
  const auto& patch = page.at("items")[0];
  // Traced by ord: 0 gives comfortable, 2 gives null for ui.font, 3 gives compact, and 4 gives
  // null because its text "{" does not parse. Both ui.font entries keep only what follows the last
  // bar, so global and account keys look alike.
  EXPECT_EQ(patch.at("settingsBefore"), json::parse(R"([{"key":"ui.density","value":"comfortable"},
                            {"key":"ui.font","value":null},
                            {"key":"ui.density","value":"compact"},
                            {"key":"ui.font","value":null}])"));
  // The entry itself still opens.
  auto hidden = ok("action.get", {{"actionId", "01890a5d-ac96-774b-bcce-b302099a8001"}});
  // A settings patch without effects has an empty list here, unlike an archive, where the key is
  // missing.
  EXPECT_EQ(hidden.at("settingsBefore"), json::array());
}

// A knowledge edit names its conversation through its message, else through the newest kept
// source of that message; a removed source through its own row. What is gone names nothing.
TEST_F(OpsTest, KnowledgeEditsNameTheirConversations) {
  namespace fl = contract::types::flows;
  // One message is kept, and one id, m + 1000, belongs to no message. The second stands for mail
  // that was deleted after its knowledge sources had been recorded.
  auto [m, c] = mail({.thread = "k"});
  const std::int64_t gone = m + 1000;
  // Sources 1 and 2 come from the same missing message but name conversations 501 and 502. Source
  // 2 was created later, so it decides when the edit names the message; source 3 has neither
  // message nor conversation.
  exec(
      "INSERT INTO knowledge_source(id, account_id, context_group_id, message_id, "
      "conversation_id, verdict, state, created_at, updated_at) VALUES (1, 1, 1, " +
      std::to_string(gone) + ", 501, 'in', 'done', 1, 1), (2, 1, 1, " + std::to_string(gone) +
      ", 502, 'in', 'done', 2, 2), (3, 1, 1, NULL, NULL, 'in', 'done', 3, 3)");
  struct Case {
    const char* name;
    fl::KnowledgeEdit edit;
    std::vector<std::int64_t> conversations;
  };
  // The pair to compare is the rating and the removal of source 1. The rating names the missing
  // message and takes its newest source, 502; the removal names the source row itself and takes
  // that row's 501.
  const Case cases[] = {
      {"added from a kept message",
       fl::KnowledgeEditAddSource{.message_id = contract::ids::MessageId(m)},
       {c}},
      {"rated after the message went",
       fl::KnowledgeEditRate{.message_id = contract::ids::MessageId(gone)},
       {502}},
      {"removed source",
       fl::KnowledgeEditRemoveSource{.knowledge_source_id = contract::ids::KnowledgeSourceId(1)},
       {501}},
      {"source without a conversation",
       fl::KnowledgeEditRemoveSource{.knowledge_source_id = contract::ids::KnowledgeSourceId(3)},
       {}},
      {"source that is gone",
       fl::KnowledgeEditRemoveSource{.knowledge_source_id = contract::ids::KnowledgeSourceId(9)},
       {}},
  };
  int seq = 0;
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    ++seq;
    const contract::actions::ActionKind kind = contract::actions::kind::KnowledgeUpsert{c_.edit};
    // The parameters are written by the contract's own serializer, so the row holds a real
    // knowledge edit that journal::get can read back.
    put_action(uuid(seq), seq, "knowledge_upsert", contract::to_value(kind)->dump(), "user", "[1]",
               10 * seq);
    const contract::ids::ActionId id(*contract::Uuid::parse(uuid(seq)));
    // Asks acted_on::conversations directly instead of going through action.get. The ids 501 and
    // 502 have no conversation behind them here, and the raw list is what this test is about.
    auto ids =
        read_job(db(), [&](const store::Connection& conn) -> Result<std::vector<std::int64_t>> {
          ORVEL_TRY(auto row, journal::get(conn, id));
          // A row that was not found returns -1, not an empty list. Two cases expect an empty list
          // and would otherwise pass even if the journal row could not be read.
          if (!row) return std::vector<std::int64_t>{{-1}};
          return acted_on::conversations(conn, *row);
        });
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, c_.conversations);
  }
}

// A stored value before a patch is read with the JSON budget of stored text: one nested past
// it reads as no value rather than being handed to the recursive writer of the answer.
TEST_F(OpsTest, SettingsBeforeNestedPastTheBudgetReadsAsNoValue) {
  // Gives that many opening brackets followed by as many closing ones: nested(2) is [[]]. The
  // depth is the only thing that varies, and each of these texts is valid JSON.
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  struct Case {
    int levels;
    bool kept;
  };
  // 127 and 128 are the two sides of the budget. The last case is deep enough that a recursive
  // reader or writer without a limit would run out of stack.
  const Case cases[] = {{1, true}, {127, true}, {128, false}, {200000, false}};
  int seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    ++seq;
    // Adding 10 keeps the suffix at two digits, so the last group of the id has its twelve
    // characters and stays a valid UUID.
    const std::string id = "01890a5d-ac96-774b-bcce-b302099a81" + std::to_string(10 + seq);
    put_action(id, seq, "settings_patch",
               R"({"kind":"settingsPatch","patch":{"scope":{"type":"global"},"changes":[)"
               R"({"key":"ui.density","value":"compact"}]}})",
               "user", "[]", 1000 + seq);
    exec(
        "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
        "after_json, after_version) VALUES ('" +
        id + "', 0, 'setting', 'global|ui.density', 'value', '" + nested(c.levels) +
        "', '\"compact\"', 1)");
    const auto before = ok("action.get", {{"actionId", id}}).at("settingsBefore");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].at("key"), "ui.density");
    if (c.kept) {
      EXPECT_EQ(before[0].at("value"), json::parse(nested(c.levels)));
    } else {
      // The entry is still listed under its key; only the value is given up. A refused value
      // therefore looks like one that was never set, and the action itself opens normally.
      EXPECT_TRUE(before[0].at("value").is_null());
    }
  }
}

// Hidden rows fill no page: the page reads on past them, and it offers a next cursor only
// while rows remain behind its last entry.
TEST_F(OpsTest, JournalPagesReadOnPastLayoutOnlyRows) {
  struct Case {
    const char* name;
    int shown;                                     // older actions; the three newest are hidden
    std::vector<std::vector<int>> pages;           // the seq of each page's entries, limit 2
    std::vector<std::optional<std::string>> next;  // each page's nextCursor
  };
  // With five visible rows, 8, 7 and 6 are hidden and the first page passes them to return 5 and 4
  // with cursor "4". The second case fills its page of two exactly and must still offer no cursor,
  // because nothing lies behind row 1.
  const std::vector<Case> cases = {
      {"older rows remain", 5, {{5, 4}, {3, 2}, {1}}, {"4", "2", std::nullopt}},
      {"the page takes the last rows", 2, {{2, 1}}, {std::nullopt}},
      {"nothing but hidden rows", 0, {{}}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same ids and sequence numbers, so the rows of the previous case have to
    // go first.
    exec("DELETE FROM action");
    for (int seq = 1; seq <= c.shown + 3; ++seq) {
      // The hidden rows get the highest numbers and the latest times. They are the first thing the
      // page meets, which is where a page counting raw rows would come back short or empty.
      const bool hidden = seq > c.shown;
      put_action(uuid(seq), seq, "settings_patch",
                 std::string(R"({"kind":"settingsPatch","patch":{"scope":{"type":"global"},)") +
                     R"("changes":[{"key":")" + (hidden ? "layout.railExpanded" : "ui.density") +
                     R"(","value":true}]}})",
                 "user", "[]", 1000 + seq);
    }
    json input = {{"limit", 2}};
    for (std::size_t p = 0; p < c.pages.size(); ++p) {
      const auto page = ok("action.journal", input);
      std::vector<std::string> ids;
      for (const auto& item : page.at("items")) ids.push_back(item.at("actionId"));
      std::vector<std::string> want;
      for (int seq : c.pages[p]) want.push_back(uuid(seq));
      EXPECT_EQ(ids, want) << "page " << p;
      // A missing nextCursor and a null one both count as the end, so the test accepts either form
      // of the answer.
      const auto next = page.contains("nextCursor") && page.at("nextCursor").is_string()
                            ? std::optional(page.at("nextCursor").get<std::string>())
                            : std::nullopt;
      EXPECT_EQ(next, c.next[p]) << "page " << p;
      // If the cursor ends earlier than expected, the line above has already reported it. Going on
      // without a cursor would only read the first page again.
      if (!next) break;
      input["cursor"] = *next;
    }
  }
}

// Only a settings change that touched the rail and nothing else is hidden: one of no key, or
// of the rail and another key, is listed like any other.
TEST_F(OpsTest, JournalHidesOnlyChangesOfTheRailAlone) {
  // Each entry is the inside of a changes list and whether the action is listed. An empty list has
  // no key that is not the rail, yet it is listed; the last case touches the rail twice and stays
  // hidden.
  const std::vector<std::pair<std::string, bool>> changes = {
      {"", true},
      {R"({"key":"layout.railExpanded","value":true})", false},
      {R"({"key":"layout.railExpanded","value":false},{"key":"ui.density","value":"compact"})",
       true},
      {R"({"key":"layout.railExpanded","value":true},{"key":"layout.railExpanded","value":false})",
       false},
  };
  std::vector<std::string> want;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const int seq = static_cast<int>(i + 1);
    put_action(uuid(seq), seq, "settings_patch",
               R"({"kind":"settingsPatch","patch":{"scope":{"type":"global"},"changes":[)" +
                   changes[i].first + "]}}",
               "user", "[]", 1000 + seq);
    // Rows are stored oldest first and the journal answers newest first, so each listed id goes to
    // the front. The result here is 3, then 1.
    if (changes[i].second) want.insert(want.begin(), uuid(seq));
  }
  const auto page = ok("action.journal", json::object());
  std::vector<std::string> ids;
  for (const auto& item : page.at("items")) ids.push_back(item.at("actionId").get<std::string>());
  EXPECT_EQ(ids, want);
}

// People of a senders target: the first 20 names looked up, all of them counted; a blank
// display name shows the address. A draft's recipients once each, and its subject.
TEST_F(OpsTest, ActedOnPeopleAndDrafts) {
  // Twenty-five senders exceed the twenty names an entry shows, so the list and the count can be
  // checked apart.
  std::vector<std::int64_t> senders;
  for (int i = 0; i < 25; ++i) {
    auto [m, c] =
        mail({.thread = "p" + std::to_string(i), .from = "p" + std::to_string(i) + "@example.com"});
    // The target names participants by id. Those ids are made when the mail is stored, so they are
    // read back from the message.
    senders.push_back(
        count("SELECT from_participant FROM message WHERE id = " + std::to_string(m)));
  }
  // The first two senders cover both sides of the name rule: two spaces count as no name and give
  // the address, a real name replaces it. Both are within the first twenty, so they are visible in
  // the answer.
  exec("UPDATE participant SET display_name_seen = '  ' WHERE id = " + std::to_string(senders[0]));
  exec("UPDATE participant SET display_name_seen = 'Bea' WHERE id = " + std::to_string(senders[1]));
  json ids = json::array();
  for (auto id : senders) ids.push_back(id);
  // The kind column says block while the stored parameters say archive. The people come from the
  // target column, which is the part under test.
  put_action(uuid(1), 1, "block", R"({"kind":"archive"})", "user", "[1]", 10,
             json({{"type", "senders"}, {"participantIds", ids}}).dump());
  auto blocked = ok("action.get", {{"actionId", uuid(1)}});
  // Counted as named: the block left no effect to count.
  EXPECT_EQ(blocked.at("targetCount"), 25);
  const auto& on = blocked.at("actedOn");
  EXPECT_EQ(on.at("peopleCount"), 25);
  // People past the twentieth are counted in peopleCount but have no name in the list, so the two
  // numbers differ on purpose.
  ASSERT_EQ(on.at("people").size(), 20u);
  EXPECT_EQ(on.at("people")[0], "p0@example.com");
  EXPECT_EQ(on.at("people")[1], "Bea");
  EXPECT_EQ(on.at("conversationCount"), 0);

  auto d = draft({.subject = "  Plans  ",
                  .to_json = R"([{"name":"Ann","address":"ann@example.com"},)"
                             R"({"name":null,"address":"bob@example.com"}])"});
  // The copy recipient has another address but the name " Ann ". Trimmed it equals the Ann of the
  // To list, and the answer below counts two people: recipients are told apart by what is shown,
  // not by address.
  exec(
      "UPDATE draft SET cc_json = '[{\"name\":\" Ann \",\"address\":\"x@example.com\"}]' "
      "WHERE id = '" +
      d.to_string() + "'");
  put_action(uuid(2), 2, "discard_draft", R"({"kind":"archive"})", "user", "[1]", 20,
             json({{"type", "draft"}, {"draftId", d.to_string()}}).dump());
  auto drafted = ok("action.get", {{"actionId", uuid(2)}}).at("actedOn");
  EXPECT_EQ(drafted.at("people"), json::array({"Ann", "bob@example.com"}));
  EXPECT_EQ(drafted.at("peopleCount"), 2);
  EXPECT_EQ(drafted.at("draftSubject"), "Plans");

  // Thirty distinct recipients: twenty shown, all counted; a repeat in Cc, a blank entry and a
  // list that does not read add nothing; a name of only white space shows the address.
  json to = json::array();
  for (int i = 0; i < 29; ++i) {
    to.push_back({{"name", nullptr}, {"address", "r" + std::to_string(i) + "@example.com"}});
  }
  to.push_back({{"name", "\u3000"}, {"address", "last@example.com"}});
  to.push_back({{"name", " "}, {"address", "\u2007"}});
  const json cc = json::array({json{{"name", nullptr}, {"address", "r0@example.com"}}});
  auto many = draft({.subject = "\u00a0", .to_json = to.dump()});
  exec("UPDATE draft SET cc_json = '" + cc.dump() + "' WHERE id = '" + many.to_string() + "'");
  put_action(uuid(3), 3, "discard_draft", R"({"kind":"archive"})", "user", "[1]", 30,
             json({{"type", "draft"}, {"draftId", many.to_string()}}).dump());
  auto listed = ok("action.get", {{"actionId", uuid(3)}}).at("actedOn");
  EXPECT_EQ(listed.at("peopleCount"), 30);
  ASSERT_EQ(listed.at("people").size(), 20u);
  // The list keeps the order of the draft, so the twentieth name is r19.
  EXPECT_EQ(listed.at("people")[19], "r19@example.com");
  // The subject is a single no-break space. That counts as blank, and a blank subject leaves the
  // field out.
  EXPECT_FALSE(listed.contains("draftSubject"));
  // With the To list unreadable only the copy list is left. One bad list must not cost the other
  // one or fail the whole entry.
  exec("UPDATE draft SET to_json = '{', cc_json = '" + cc.dump() + "' WHERE id = '" +
       many.to_string() + "'");
  EXPECT_EQ(ok("action.get", {{"actionId", uuid(3)}}).at("actedOn").at("people"),
            json::array({"r0@example.com"}));
}

// Conversations come from a sent draft's message, from the remote jobs of a delete-forever
// action, and from effects on messages and conversations, each placed at its first mention.
TEST_F(OpsTest, ActedOnConversationsOfSentDraftsRemoteJobsAndEffects) {
  auto [m1, c1] = mail({.thread = "sent"});
  // The draft below carries the same remote id. That link is how the entry of a sent draft finds
  // its message and, through it, conversation c1.
  exec("UPDATE message SET remote_id = 'sent-1' WHERE id = " + std::to_string(m1));
  auto d = draft({.subject = "Re", .remote_message_id = "sent-1"});
  put_action(uuid(1), 1, "send", R"({"kind":"archive"})", "user", "[1]", 10,
             json({{"type", "draft"}, {"draftId", d.to_string()}}).dump());

  auto [m2, c2] = mail({.thread = "two"});
  auto [m3, c3] = mail({.thread = "three"});
  auto [m4, c4] = mail({.thread = "two", .at = 2'000});
  auto [m5, c5] = mail({.thread = "five"});
  // m2 and m4 have to be in the same conversation, or the expected count of three for action 2
  // would be wrong for a reason that has nothing to do with the code under test.
  ASSERT_EQ(c4, c2);
  put_action(uuid(2), 2, "delete_forever", R"({"kind":"deleteForever"})", "user", "[1]", 20);
  // Job 1 names m3 and m2, job 2 names m4, and the payload of job 3 does not parse. With the
  // effect on c5 this makes three conversations: m4 adds none, because m2 already brought its
  // conversation.
  exec(
      "INSERT INTO remote_job(id, account_id, kind, payload_json, action_id, state, next_at) "
      "VALUES (1, 1, 'delete', '{\"messages\":[" +
      std::to_string(m3) + "," + std::to_string(m2) + "]}', '" + uuid(2) +
      "', 'done', 0), (2, 1, 'delete', '{\"messages\":[" + std::to_string(m4) + "]}', '" + uuid(2) +
      "', 'done', 0), (3, 1, 'delete', '{', '" + uuid(2) + "', 'done', 0)");
  exec(
      "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
      "after_json, after_version) VALUES ('" +
      uuid(2) + "', 0, 'conversation_state', '" + std::to_string(c5) +
      "', 'state', NULL, NULL, 1)");

  auto [m6, c6] = mail({.thread = "six"});
  auto [m7, c7] = mail({.thread = "seven"});
  auto [m8, c8] = mail({.thread = "six", .at = 3'000});
  put_action(uuid(3), 3, "label", R"({"kind":"archive"})", "user", "[1]", 30);
  // Read by ord the effects are m8 in conversation c6, the id 999999, c7, and then m6, which lies
  // in c6 again. That gives three distinct mentions. A label effect's key has the label after the
  // colon, and only the number before it leads to the message.
  exec(
      "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
      "after_json, after_version) VALUES ('" +
      uuid(3) + "', 5, 'message_label', '" + std::to_string(m8) +
      ":INBOX', 'x', NULL, NULL, 1), ('" + uuid(3) + "', 7, 'conversation_state', '" +
      std::to_string(c7) + "', 'x', NULL, NULL, 1), ('" + uuid(3) + "', 9, 'rsvp', '" +
      std::to_string(m6) + "', 'x', NULL, NULL, 1), ('" + uuid(3) +
      "', 6, 'otp_auto_archive', '999999', 'x', NULL, "
      "NULL, 1)");

  // Only the first 200 conversations are looked up: one with a projection row after 199 or
  // 200 without one.
  for (int gone : {199, 200}) {
    // Maps the two runs to actions 4 and 5 of the table below.
    const int n = gone == 199 ? 4 : 5;
    put_action(uuid(n), n, "label", R"({"kind":"archive"})", "user", "[1]", 10 * n);
    // Fills the ords from 0 to gone - 1 with ids from 900000 upwards, which no conversation here
    // has. The real conversation c1 follows at ord gone. After 199 of them c1 is the 200th and is
    // looked up; after 200 it is the 201st and is only counted.
    exec("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
         std::to_string(gone - 1) +
         ") INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
         "after_json, after_version) SELECT '" +
         uuid(n) + "', i, 'conversation_state', 900000 + i, 'x', NULL, NULL, 1 FROM k");
    exec(
        "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
        "after_json, after_version) VALUES ('" +
        uuid(n) + "', " + std::to_string(gone) + ", 'conversation_state', '" + std::to_string(c1) +
        "', 'x', NULL, NULL, 1)");
  }

  struct Case {
    int action;
    std::vector<std::int64_t> shown;
    int count;
  };
  // count is the number of distinct conversations mentioned, shown the ids that could be looked
  // up. The two differ whenever something is gone or lies behind the first 200.
  const std::vector<Case> cases = {
      {1, {c1}, 1},
      // The messages are gone: counted, never shown; a job whose payload does not read lists
      // nothing.
      {2, {}, 3},
      // 999999 has no conversation: counted, not shown.
      {3, {c6, c7}, 3},
      {4, {c1}, 200},
      {5, {}, 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const auto on = ok("action.get", {{"actionId", uuid(c.action)}}).at("actedOn");
    EXPECT_EQ(on.at("conversationCount"), c.count);
    std::vector<std::int64_t> shown;
    for (const auto& entry : on.at("conversations")) shown.push_back(entry.at("threadId"));
    EXPECT_EQ(shown, c.shown);
  }
}

// The names of senders and contacts are trimmed of any white space; a blank one shows the
// address instead.
TEST_F(OpsTest, ActedOnPeopleTrimNamesOfAnyWhiteSpace) {
  // The third letter sequence is split in two literals for a reason: B, e and a are hexadecimal
  // digits, so written in one piece the escape for the byte before them would swallow the name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xC2\xA0", "w0@example.com"},      // no-break space
      {"\t", "w1@example.com"},            // tab
      {"\xE3\x80\x80", "w2@example.com"},  // ideographic space
      {"\xC2\xA0"
       "Bea\xE2\x80\x87",
       "Bea"},  // figure space
      {" Ann\t", "Ann"},
  };
  std::vector<std::int64_t> senders;
  std::vector<std::int64_t> contacts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    auto [m, c] = mail({.thread = "w" + n, .from = "w" + n + "@example.com"});
    const auto sender =
        count("SELECT from_participant FROM message WHERE id = " + std::to_string(m));
    senders.push_back(sender);
    // The same odd name goes into two places, the participant's seen name and a contact. The two
    // are read by different queries, and the test holds both to the same trimming.
    exec("UPDATE participant SET display_name_seen = '" + cases[i].first +
         "' WHERE id = " + std::to_string(sender));
    exec("INSERT INTO contact(name, source, provenance_json, device_id, updated_at) VALUES ('" +
         cases[i].first + "', 'manual', '{}', 'd', 1)");
    // The contact was inserted just before, so the highest id is its own.
    contacts.push_back(count("SELECT MAX(id) FROM contact"));
    // The contact has no address of its own; this row ties it to the participant. It is where the
    // address comes from when the contact's name is blank.
    exec(
        "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id) "
        "VALUES (" +
        std::to_string(contacts.back()) + ", " + std::to_string(sender) + ", 1, 1)");
  }
  json want = json::array();
  for (const auto& c : cases) want.push_back(c.second);
  put_action(uuid(1), 1, "block", R"({"kind":"archive"})", "user", "[1]", 10,
             json({{"type", "senders"}, {"participantIds", senders}}).dump());
  put_action(uuid(2), 2, "block", R"({"kind":"archive"})", "user", "[1]", 20,
             json({{"type", "contacts"}, {"contactIds", contacts}}).dump());
  // Both entries must equal the same list, so a change to the trimming of senders that forgets the
  // contacts fails on the second line.
  EXPECT_EQ(ok("action.get", {{"actionId", uuid(1)}}).at("actedOn").at("people"), want);
  EXPECT_EQ(ok("action.get", {{"actionId", uuid(2)}}).at("actedOn").at("people"), want);
}

// Paging to the end returns every visible entry exactly once, while filters hide rows and
// new actions arrive between pages.
TEST_F(OpsTest, JournalPagingKeepsEveryEntryOnce) {
  // Seven conversations in each account. The actions of the two are interleaved, so the rows to be
  // skipped lie between the expected ones and not all at one end.
  std::vector<std::int64_t> mine;
  std::vector<std::int64_t> theirs;
  for (int i = 0; i < 7; ++i) {
    mine.push_back(mail({.account = 1, .thread = "m" + std::to_string(i), .at = i}).second);
    theirs.push_back(mail({.account = 2, .thread = "t" + std::to_string(i), .at = i}).second);
  }
  std::set<std::string> expected;
  for (int i = 0; i < 7; ++i) {
    expected.insert(ok("action.apply", request_json(on_threads(kind::Pin{}, {mine[i]})))
                        .at("actionId")
                        .get<std::string>());
    ok("action.apply", request_json(on_threads(kind::Pin{}, {theirs[i]})));
    // Adds a second foreign row after the first, fourth and seventh round, so the gaps between
    // visible entries have different lengths.
    if (i % 3 == 0) ok("action.apply", request_json(on_threads(kind::Unpin{}, {theirs[i]})));
  }
  for (const Caller& caller : {limited({1}), Caller::ui("main")}) {
    // Two ways to the same set of entries: a caller restricted to account 1 without a filter, and
    // an unrestricted one that asks for account 1. Both have to page alike.
    const json filter = caller.accounts ? json::object() : json{{"accountIds", {1}}};
    std::set<std::string> seen;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      json input = filter;
      input["limit"] = 2;
      if (cursor) input["cursor"] = *cursor;
      auto page = ok("action.journal", input, caller);
      for (const auto& item : page.at("items")) {
        // insert() reports false for an id already seen, so an entry repeated on a later page
        // fails here. One that was skipped is found by the comparison at the end.
        EXPECT_TRUE(seen.insert(item.at("actionId").get<std::string>()).second);
        EXPECT_EQ(item.at("accountIds"), json::array({1}));
      }
      // A newer action never enters the pages behind the cursor.
      ok("action.apply", request_json(on_threads(kind::Unpin{}, {theirs[pages % 7]})));
      // The cursor names a position in the journal, not a number of rows to skip. With an offset,
      // the action applied just now would shift the rows and repeat the last one on the next page.
      cursor = page.contains("nextCursor") && !page.at("nextCursor").is_null()
                   ? std::optional(page.at("nextCursor").get<std::string>())
                   : std::nullopt;
      // Seven entries at two a page take four pages. The bound of 20 only ends the loop should the
      // cursor stop moving.
      ++pages;
    } while (cursor && pages < 20);
    EXPECT_EQ(seen, expected);
  }
}

// The revision only dates the page: one that cannot be read gives revision 0 and the page
// still comes.
TEST_F(OpsTest, AJournalWhoseRevisionCannotBeReadAnswersRevisionZero) {
  auto [m, c] = mail({.thread = "a"});
  ok("action.apply", request_json(on_threads(kind::Pin{}, {c})));
  ASSERT_NE(ok("action.journal", json::object()).at("rev"), 0);
  // Renaming the table makes the read of the revision fail while the journal's tables stay
  // readable. It is renamed back before the first check that can end the test.
  exec("ALTER TABLE meta RENAME TO meta_gone");
  const auto page = call("action.journal", json::object());
  exec("ALTER TABLE meta_gone RENAME TO meta");
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->at("rev"), 0);
  EXPECT_EQ(page->at("items").size(), 1U);
}

// An out-of-range limit is corrected and an unreadable cursor ignored; neither is an error.
// audit.list differs on the second point: it refuses a cursor it cannot read.
TEST_F(OpsTest, JournalLimitsAndUnreadableCursors) {
  auto [m, c] = mail({.thread = "a"});
  for (int i = 0; i < 3; ++i) {
    // The two branches of the conditional are different types, so one is turned into an ActionKind
    // to give them a common type. The loop makes Pin, Unpin, Pin.
    ok("action.apply",
       request_json(
           on_threads(i % 2 ? contract::actions::ActionKind(kind::Unpin{}) : kind::Pin{}, {c})));
  }
  const std::vector<std::pair<json, std::size_t>> limits = {
      {json::object(), 3}, {{{"limit", 0}}, 1}, {{{"limit", 500}}, 3}, {{{"limit", 2}}, 2}};
  for (const auto& [input, size] : limits) {
    EXPECT_EQ(ok("action.journal", input).at("items").size(), size) << input.dump();
  }
  const auto first = ok("action.journal", json::object()).at("items");
  // The samples cover text, an empty string, lone signs, trailing characters, a number too large
  // for 64 bits, and SQL. Each gives the first page again.
  for (const char* cursor :
       {"abc", "", "-", "+", "12a", "99999999999999999999", "1 OR 1=1", "1; DROP TABLE action"}) {
    EXPECT_EQ(ok("action.journal", {{"cursor", cursor}}).at("items"), first) << cursor;
  }
  // An empty list of origins is a filter that nothing matches. Leaving the field out means no
  // filter.
  EXPECT_EQ(ok("action.journal", {{"origins", json::array()}}).at("items"), json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM action"), 3);
}

// The page size around the default and the cap: a page never holds more than 200 entries,
// and the next one starts right after the last entry given.
TEST_F(OpsTest, JournalPageSizesAroundTheDefaultAndTheCap) {
  // Five rows more than the largest page, so a request above the cap still leaves something for a
  // second page.
  constexpr int kRows = 205;
  for (int seq = 1; seq <= kRows; ++seq) {
    put_action(uuid(seq), seq, "settings_patch",
               R"({"kind":"settingsPatch","patch":{"scope":{"type":"global"},"changes":[)"
               R"({"key":"ui.density","value":"compact"}]}})",
               "user", "[]", 1000 + seq);
  }
  const std::vector<std::pair<json, int>> cases = {
      {json::object(), 50},
      {{{"limit", 49}}, 49},
      {{{"limit", 51}}, 51},
      {{{"limit", 199}}, 199},
      {{{"limit", 200}}, 200},
      {{{"limit", 201}}, 200},
      {{{"limit", 4294967295U}}, 200},
      {{{"limit", 1}}, 1},
      {{{"limit", 0}}, 1},
  };
  for (const auto& [input, size] : cases) {
    SCOPED_TRACE(input.dump());
    const auto page = ok("action.journal", input);
    ASSERT_EQ(page.at("items").size(), static_cast<std::size_t>(size));
    // Sequence numbers run from 205 down. A page of 50 ends at 205 - 50 + 1 = 156, the cursor is
    // "156", and the next page has to start at 155.
    EXPECT_EQ(page.at("items").back().at("actionId"), uuid(kRows - size + 1));
    ASSERT_EQ(page.value("nextCursor", json()), std::to_string(kRows - size + 1));
    json next = input;
    next["cursor"] = page.at("nextCursor");
    next["limit"] = 500;
    const auto rest = ok("action.journal", next);
    // The second request asks for 500 and gets at most 200. After a page of 50 the remaining 155
    // rows fit; after a page of 1 there are 204, and the cap cuts them to 200.
    ASSERT_EQ(rest.at("items").size(), static_cast<std::size_t>(std::min(kRows - size, 200)));
    EXPECT_EQ(rest.at("items").front().at("actionId"), uuid(kRows - size));
  }
}

// The accounts an entry touched decide where it shows: a listed account must be among them
// (an entry of no account is left out), and a limited caller sees no entry reaching beyond
// its accounts (an entry of no account stays).
TEST_F(OpsTest, JournalEntriesByTheAccountsTheyTouched) {
  // The four rows are uuid(1) to uuid(4) in this order. The two rules treat uuid(1), which touched
  // no account, and uuid(4), which touched both, in opposite ways.
  const std::vector<std::string> touched = {"[]", "[1]", "[2]", "[1,2]"};
  for (std::size_t i = 0; i < touched.size(); ++i) {
    put_action(uuid(static_cast<int>(i + 1)), static_cast<int>(i + 1), "settings_patch",
               R"({"kind":"settingsPatch","patch":{"scope":{"type":"global"},"changes":[)"
               R"({"key":"ui.density","value":"compact"}]}})",
               "user", touched[i], 1000 + static_cast<std::int64_t>(i));
  }
  struct Case {
    const char* name;
    json input;
    Caller caller;
    std::vector<std::string> shown;  // newest first
  };
  // Asking for account 1 finds 4 and 2, since either lists it. The limited caller gets 2 and 1:
  // row 4 reaches beyond its account, row 1 reaches nowhere. With both rules in force only row 2
  // is left.
  const std::vector<Case> cases = {
      {"account 1 asked for", {{"accountIds", {1}}}, Caller::ui("main"), {uuid(4), uuid(2)}},
      {"a caller of account 1", json::object(), limited({1}), {uuid(2), uuid(1)}},
      {"both", {{"accountIds", {1}}}, limited({1}), {uuid(2)}},
  };
  for (const auto& c : cases) {
    const auto page = ok("action.journal", c.input, c.caller);
    std::vector<std::string> ids;
    for (const auto& item : page.at("items")) ids.push_back(item.at("actionId").get<std::string>());
    EXPECT_EQ(ids, c.shown) << c.name;
  }
}

// ---- snooze presets
// ----------------------------------------------------------------------------------

TEST_F(OpsTest, SnoozePresetsResolveInTheCore) {
  // An empty presetIds asks for no preset, while leaving the field out asks for the whole menu.
  // The current time is answered either way.
  auto none = ok("snooze.presets.resolve", {{"presetIds", json::array()}});
  EXPECT_EQ(none.at("presets"), json::array());
  EXPECT_EQ(none.at("now"), kNow);
  // The unknown name is skipped and does not fail the request. The ASSERT below keeps the loop
  // over the presets from passing on an empty list.
  auto all = ok("snooze.presets.resolve", {{"presetIds", {"tomorrow", "nextWeek", "nope"}}});
  ASSERT_FALSE(all.at("presets").empty());
  for (const auto& p : all.at("presets")) {
    EXPECT_GT(p.at("until").get<std::int64_t>(), kNow);
    EXPECT_TRUE(p.at("label").is_object()) << p.dump();
    EXPECT_TRUE(p.at("label").contains("labelKey"));
  }
  // A stored value that is not a list of presets gives the built-in ones.
  const auto built_in = ok("snooze.presets.resolve", json::object());
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'snooze.presets', '42', 1)");
  // The whole answers are compared, the time included. That works because the test clock stands
  // still between the calls.
  EXPECT_EQ(ok("snooze.presets.resolve", json::object()), built_in);
  // This value is a list, but its element is no preset. Together with the 42 above it covers both
  // ways a stored value can have the wrong shape.
  exec("UPDATE setting SET value_json = '[1]' WHERE key = 'snooze.presets'");
  EXPECT_EQ(ok("snooze.presets.resolve", json::object()), built_in);
  // The user's own list, even an empty one, replaces the built-in presets.
  exec("UPDATE setting SET value_json = '[]' WHERE key = 'snooze.presets'");
  EXPECT_EQ(ok("snooze.presets.resolve", json::object()).at("presets"), json::array());

  // Seven in the morning has passed at eight: the menu leaves it out, a named ask keeps it.
  exec(
      "UPDATE setting SET value_json = '[{\"id\":\"early\",\"labelKey\":\"k.early\",\"rule\":"
      "{\"type\":\"todayAt\",\"minuteOfDay\":420}},{\"id\":\"late\",\"labelKey\":\"k.late\","
      "\"rule\":{\"type\":\"todayAt\",\"minuteOfDay\":1080}}]' WHERE key = 'snooze.presets'");
  // Reduces an answer to the ids in the order given, which is what the following checks are about.
  const auto ids_of = [](const json& out) {
    std::vector<std::string> ids;
    for (const auto& p : out.at("presets")) ids.push_back(p.at("id").get<std::string>());
    return ids;
  };
  // minuteOfDay counts from midnight: 420 is seven in the morning, 1080 is six in the evening. At
  // eight the first has gone by for today, so the menu has the second alone.
  EXPECT_THAT(ids_of(ok("snooze.presets.resolve", json::object())), ::testing::ElementsAre("late"));
  // Asked as late, early and answered as early, late: the order is that of the stored list, not
  // that of the request.
  EXPECT_THAT(ids_of(ok("snooze.presets.resolve", {{"presetIds", {"late", "early"}}})),
              ::testing::ElementsAre("early", "late"));
  // A preset whose rule does not resolve is left out, named or not; the others stay.
  exec(
      "UPDATE setting SET value_json = json_insert(value_json, '$[#]', json('{\"id\":\"never\","
      "\"labelKey\":\"k.never\",\"rule\":{\"type\":\"afterMinutes\",\"minutes\":0}}')) "
      "WHERE key = 'snooze.presets'");
  // The rule of zero minutes gives no time, and its preset drops out. The other two must be
  // unaffected by a neighbour that cannot be resolved.
  EXPECT_THAT(ids_of(ok("snooze.presets.resolve", json::object())), ::testing::ElementsAre("late"));
  EXPECT_THAT(ids_of(ok("snooze.presets.resolve", {{"presetIds", {"never", "late", "early"}}})),
              ::testing::ElementsAre("early", "late"));
}

// ---- the outbox
// ------------------------------------------------------------------------------------------

TEST_F(OpsTest, OutboxOperationsPerState) {
  // One send after another is taken through the states in which a given operation acts or refuses.
  // set_state() writes the state directly, so no provider is needed to reach unknown or failed.
  EXPECT_EQ(ok("outbox.list", json::object()), json({{"items", json::array()}}));
  auto held = send(draft());
  const std::string id = held.id.to_string();
  auto listed = ok("outbox.list", json::object()).at("items");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("state"), "holding");
  // A send without trouble has lastError present as null and no failure field at all.
  EXPECT_TRUE(listed[0].at("lastError").is_null());
  EXPECT_FALSE(listed[0].contains("failure"));
  EXPECT_EQ(listed[0].at("resolutions"), json::array());
  EXPECT_EQ(listed[0].at("subject"), "Hello");

  auto woken = ticket();
  // The send exists but is still holding, so both resend calls fail, each for its own reason: the
  // missing confirmation is reported before the state is looked at.
  EXPECT_THAT(call("outbox.resend", {{"outboxId", id}, {"confirmDuplicateRisk", false}}),
              Fails(ErrorCode::kValidationFailed, "confirm the duplicate risk to resend"));
  EXPECT_THAT(call("outbox.resend", {{"outboxId", id}, {"confirmDuplicateRisk", true}}),
              Fails(ErrorCode::kConflict, "send is not in a state that allows this"));
  EXPECT_THAT(call("outbox.reviewExpired", {{"outboxId", id}, {"decision", "send_now"}}),
              Fails(ErrorCode::kConflict, "send does not need review"));
  EXPECT_THAT(call("outbox.resolveFailed", {{"outboxId", id}, {"resolution", "edit"}}),
              Fails(ErrorCode::kConflict, "only a send that failed can be resolved this way"));
  EXPECT_FALSE(woken->woken());

  // Sending now leaves the row in holding. It only pulls the send time and the dispatch job to the
  // current time, and the woken worker does the rest.
  auto now = ok("outbox.sendNow", {{"outboxId", id}});
  EXPECT_TRUE(woken->woken());
  EXPECT_EQ(now.at("state"), "holding");
  EXPECT_EQ(now.at("sendAt"), kNow);
  EXPECT_EQ(due("outbox_dispatch", held.id), kNow);

  auto cancelled = ok("outbox.cancel", {{"outboxId", id}});
  // Cancelling a held send is also the undo of its action: the journal row turns to undone and the
  // dispatch job disappears, which due() reports as -1.
  EXPECT_EQ(cancelled.at("state"), "cancelled");
  EXPECT_EQ(text("SELECT status FROM action WHERE id = '" + held.action_id.to_string() + "'"),
            "undone");
  EXPECT_EQ(due("outbox_dispatch", held.id), -1);
  EXPECT_THAT(call("outbox.cancel", {{"outboxId", id}}),
              Fails(ErrorCode::kConflict, "send already started"));
  // A cancelled row still exists in the table but is no longer listed.
  EXPECT_EQ(ok("outbox.list", json::object()).at("items"), json::array());

  // Unknown: resend queues the same row; review and resolve refuse it.
  auto unsure = send(draft());
  set_state(unsure.id, "unknown");
  auto again =
      ok("outbox.resend", {{"outboxId", unsure.id.to_string()}, {"confirmDuplicateRisk", true}});
  // Resend does not make a second row; this one goes from unknown back to queued. A queued send is
  // past its holding time, so sendNow refuses it.
  EXPECT_EQ(again.at("state"), "queued");
  EXPECT_EQ(again.at("attempts"), 0);
  EXPECT_THAT(call("outbox.sendNow", {{"outboxId", unsure.id.to_string()}}),
              Fails(ErrorCode::kConflict, "send is no longer waiting"));

  // Failed with a class that must be edited first.
  auto failed = send(draft());
  set_state(failed.id, "failed");
  exec("UPDATE outbox SET error_code = 'rejected:invalid_recipient' WHERE id = '" +
       failed.id.to_string() + "'");
  // The list also holds the send queued above, so the failed one is looked up by its id instead of
  // by position.
  auto item = ok("outbox.list", json::object()).at("items");
  auto found = std::ranges::find_if(
      item, [&](const json& i) { return i.at("outboxId") == failed.id.to_string(); });
  ASSERT_NE(found, item.end());
  EXPECT_EQ(found->at("failure"), "invalid_recipient");
  // The recorded class decides the offer. An invalid recipient would be refused again, so sending
  // again is neither offered nor, as the next call shows, accepted.
  EXPECT_EQ(found->at("resolutions"), json::array({"edit", "discard"}));
  EXPECT_THAT(call("outbox.resolveFailed",
                   {{"outboxId", failed.id.to_string()}, {"resolution", "send_again"}}),
              Fails(ErrorCode::kValidationFailed,
                    "this message must be edited before it can be sent again"));
  auto edited =
      ok("outbox.resolveFailed", {{"outboxId", failed.id.to_string()}, {"resolution", "edit"}});
  // Choosing edit closes the outbox row and answers the draft to continue with. The action is
  // null, in contrast to send_again and discard, which both answer one.
  EXPECT_EQ(edited.at("item").at("state"), "cancelled");
  EXPECT_TRUE(edited.at("action").is_null());
  EXPECT_EQ(edited.at("draftId"), failed.draft_id.to_string());
}

// Sending a failed send again through the operation: the old row closes, a new one holds,
// and the commit wakes the dispatcher.
TEST_F(OpsTest, ResolveFailedSendAgain) {
  auto failed = send(draft());
  set_state(failed.id, "failed");
  // This code is one for which sending again is accepted, unlike the invalid recipient of the
  // previous test.
  exec("UPDATE outbox SET error_code = 'rejected:thread_not_found' WHERE id = '" +
       failed.id.to_string() + "'");
  exec("UPDATE draft SET state = 'editing' WHERE id = '" + failed.draft_id.to_string() + "'");
  // A preparation that fails ends the resolution with its own error, before anything is
  // written and without a wake-up.
  drafts_->prepare_error = ApiError(ErrorCode::kValidationFailed, "attachment missing");
  // Taken while the preparation is set to fail. The row must still be failed and single
  // afterwards, so the user can try again.
  auto idle = ticket();
  EXPECT_THAT(call("outbox.resolveFailed",
                   {{"outboxId", failed.id.to_string()}, {"resolution", "send_again"}}),
              Fails(ErrorCode::kValidationFailed, "attachment missing"));
  EXPECT_FALSE(idle->woken());
  EXPECT_EQ(state(failed.id), SendState::kFailed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);
  drafts_->prepare_error.reset();
  auto woken = ticket();
  auto out = ok("outbox.resolveFailed",
                {{"outboxId", failed.id.to_string()}, {"resolution", "send_again"}});
  EXPECT_TRUE(woken->woken());
  EXPECT_EQ(out.at("item").at("state"), "cancelled");
  ASSERT_TRUE(out.at("action").is_object());
  // The new send is found through the action in the answer, since the answer's item describes the
  // old row that has been closed.
  auto fresh =
      by_action(*contract::from_value<contract::ids::ActionId>(out.at("action").at("actionId")));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->state, SendState::kHolding);
  // The old row is cancelled now. A second resolution must not find anything left to resolve, or
  // one failure could lead to two new sends.
  EXPECT_THAT(call("outbox.resolveFailed",
                   {{"outboxId", failed.id.to_string()}, {"resolution", "discard"}}),
              Fails(ErrorCode::kConflict, "only a send that failed can be resolved this way"));
}

// Discarding a failed send closes its row, gives back its frozen message and answers the
// discard action applied for the caller; the commit wakes the worker.
TEST_F(OpsTest, ResolveFailedDiscard) {
  // The drafts' own discard, as the compose library registers it.
  registry_->add_hook(ActionKindTag::kDiscardDraft, "test",
                      [](store::WriteTx& tx, const EffectCtx&, const ResolvedTarget&,
                         const ActionKind& k, kernel::EffectLog&) -> Result<void> {
                        // The hook gets the action's kind and writes through the transaction it is
                        // given, so the draft's new state belongs to the same commit as the
                        // action. Its error would be passed back as the result.
                        const auto& discard = std::get<kind::DiscardDraft>(k);
                        if (!tx.conn().exec("UPDATE draft SET state = 'discarded' WHERE id = '" +
                                            discard.draft_id.to_string() + "'")) {
                          return std::unexpected(ApiError(ErrorCode::kInternal, "discard"));
                        }
                        return {};
                      });
  auto failed = send(draft());
  const std::string id = failed.id.to_string();
  set_state(failed.id, "failed");
  exec("UPDATE outbox SET error_code = 'rejected:invalid_recipient' WHERE id = '" + id + "'");
  exec("UPDATE draft SET state = 'editing' WHERE id = '" + failed.draft_id.to_string() + "'");
  // The blob id has to be noted before the discard, since the row gives it up. Its reference count
  // is compared afterwards to show that exactly one claim was released.
  const auto blob = count("SELECT mime_blob_id FROM outbox WHERE id = '" + id + "'");
  const auto claims = count("SELECT refcount FROM blob WHERE id = " + std::to_string(blob));
  auto woken = ticket();
  auto out = ok("outbox.resolveFailed", {{"outboxId", id}, {"resolution", "discard"}});
  EXPECT_TRUE(woken->woken());
  EXPECT_EQ(out.at("item").at("state"), "cancelled");
  EXPECT_EQ(out.at("draftId"), failed.draft_id.to_string());
  ASSERT_TRUE(out.at("action").is_object());
  // The answer's action is checked in the journal itself: the discard was applied as an ordinary
  // action of its own kind.
  EXPECT_EQ(text("SELECT kind FROM action WHERE id = '" +
                 out.at("action").at("actionId").get<std::string>() + "'"),
            "discard_draft");
  EXPECT_EQ(text("SELECT state FROM draft WHERE id = '" + failed.draft_id.to_string() + "'"),
            "discarded");
  // The text helper gives "-" for the column now that the row names no blob. Without this, the
  // released blob could still be reached from a closed send.
  EXPECT_EQ(text("SELECT mime_blob_id FROM outbox WHERE id = '" + id + "'"), "-");
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE id = " + std::to_string(blob)), claims - 1);
  EXPECT_EQ(ok("outbox.list", json::object()).at("items"), json::array());
  EXPECT_THAT(call("outbox.resolveFailed", {{"outboxId", id}, {"resolution", "discard"}}),
              Fails(ErrorCode::kConflict, "only a send that failed can be resolved this way"));
}

// A resend refused for its unconfirmed risk changes nothing; confirmed, it keeps the
// attempts and the recorded code and moves the verification to a dispatch now.
TEST_F(OpsTest, ResendKeepsTheAttemptsAndTradesTheVerificationForADispatch) {
  // Prepares an unknown send that has a history: two attempts, a recorded code and an old send
  // time. Each of these values differs from what a fresh row would have, so keeping and resetting
  // can be told apart.
  auto unsure = send(draft());
  const std::string id = unsure.id.to_string();
  set_state(unsure.id, "unknown");
  exec(
      "UPDATE outbox SET attempts = 2, error_code = 'sendOutcomeUnknown', send_at = 5 WHERE id = "
      "'" +
      id + "'");
  // The jobs left by the ordinary send are removed, and a verification is scheduled as the only
  // one. It is the job the resend has to trade for a dispatch.
  exec("DELETE FROM scheduled_job WHERE target = '" + id + "'");
  ASSERT_THAT(write_job(db(),
                        [&](store::WriteTx& tx) {
                          return services().timers->schedule(tx, kernel::DueKind::kSendVerify, id,
                                                             kNow + 60'000);
                        }),
              IsOk());
  auto woken = ticket();
  EXPECT_THAT(call("outbox.resend", {{"outboxId", id}, {"confirmDuplicateRisk", false}}),
              Fails(ErrorCode::kValidationFailed, "confirm the duplicate risk to resend"));
  // The refused call must leave all of it: no wake-up, the old send time, the verification still
  // due and no dispatch.
  EXPECT_FALSE(woken->woken());
  EXPECT_EQ(state(unsure.id), SendState::kUnknown);
  EXPECT_EQ(row(unsure.id).send_at, 5);
  EXPECT_EQ(due("send_verify", unsure.id), kNow + 60'000);
  EXPECT_EQ(due("outbox_dispatch", unsure.id), -1);
  // Moves the clock a little, so that the new send time can only come from the moment of the
  // resend and not from the value stored at the start.
  clock_->advance(7);
  auto again = ok("outbox.resend", {{"outboxId", id}, {"confirmDuplicateRisk", true}});
  EXPECT_TRUE(woken->woken());
  EXPECT_EQ(again.at("state"), "queued");
  EXPECT_EQ(again.at("sendAt"), kNow + 7);
  EXPECT_EQ(again.at("attempts"), 2);
  // Stored as sendOutcomeUnknown and shown in the contract's spelling. The resend does not clear
  // it, nor does it start the attempts from zero.
  EXPECT_EQ(again.at("lastError"), "SEND_OUTCOME_UNKNOWN");
  // The verification has to go in the same step. If it stayed, it would later judge a send that is
  // already on its way again.
  EXPECT_EQ(due("send_verify", unsure.id), -1);
  EXPECT_EQ(due("outbox_dispatch", unsure.id), kNow + 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);
}

// Send now against the dispatcher's claim: whichever commits first wins, and the loser
// changes nothing.
TEST_F(OpsTest, SendNowRacingTheClaim) {
  auto held = send(draft());
  // A claim takes a send whose holding time has ended, so the clock is moved to exactly that time.
  clock_->set(held.send_at);
  auto claim = outbox::claim_for_send(db(), services(), *hub_, held.id);
  ASSERT_THAT(claim, IsOk());
  ASSERT_TRUE(std::holds_alternative<outbox::claim::Send>(*claim));
  // The claim came first. The row is sending, and sendNow has to refuse without moving the state.
  EXPECT_THAT(call("outbox.sendNow", {{"outboxId", held.id.to_string()}}),
              Fails(ErrorCode::kConflict, "send is no longer waiting"));
  EXPECT_EQ(state(held.id), SendState::kSending);

  auto other = send(draft());
  // The other order: sendNow sets the time to the present, so the claim succeeds at once without
  // the clock being moved.
  ok("outbox.sendNow", {{"outboxId", other.id.to_string()}});
  auto claimed = outbox::claim_for_send(db(), services(), *hub_, other.id);
  ASSERT_THAT(claimed, IsOk());
  EXPECT_TRUE(std::holds_alternative<outbox::claim::Send>(*claimed));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 2);
}

// A caller limited to account 2 never learns of account 1's sends.
TEST_F(OpsTest, OutboxOfAnotherAccountDoesNotExist) {
  // The send belongs to account 1, the caller to account 2. It has an outbox of its own to look
  // at, and it is empty.
  auto held = send(draft());
  const Caller other = limited({2});
  EXPECT_EQ(ok("outbox.list", json::object(), other).at("items"), json::array());
  const std::string id = held.id.to_string();
  // The five steering operations answer the same "outbox item not found" that an id no send has
  // would get, so the caller cannot tell the two apart.
  const std::vector<std::pair<std::string, json>> ops = {
      {"outbox.cancel", {{"outboxId", id}}},
      {"outbox.sendNow", {{"outboxId", id}}},
      {"outbox.resend", {{"outboxId", id}, {"confirmDuplicateRisk", true}}},
      {"outbox.reviewExpired", {{"outboxId", id}, {"decision", "cancel"}}},
      {"outbox.resolveFailed", {{"outboxId", id}, {"resolution", "discard"}}},
  };
  for (const auto& [op, input] : ops) {
    EXPECT_THAT(call(op, input, other), Fails(ErrorCode::kNotFound, "outbox item not found")) << op;
  }
  EXPECT_EQ(state(held.id), SendState::kHolding);
  // The send time is checked as well as the state, because a sendNow that went through would leave
  // the row in holding and change only the time.
  EXPECT_EQ(row(held.id).send_at, held.send_at);
}

// A missing send is reported before a refused confirmation; a failure of no known class
// offers every resolution; a failed send whose draft is gone leaves the list and its draft
// is what the resolution reports missing.
TEST_F(OpsTest, OutboxCheckOrderAndFailedSendsOfGoneDrafts) {
  // No row has this id and the risk is not confirmed, so two refusals are possible. The missing
  // row has to win.
  EXPECT_THAT(call("outbox.resend", {{"outboxId", "01890a5d-ac96-774b-bcce-b302099a8057"},
                                     {"confirmDuplicateRisk", false}}),
              Fails(ErrorCode::kNotFound, "outbox item not found"));
  auto failed = send(draft());
  const std::string id = failed.id.to_string();
  set_state(failed.id, "failed");
  // The code is recorded but belongs to no failure class: it appears as lastError, there is no
  // failure field, and nothing is ruled out.
  exec("UPDATE outbox SET error_code = 'INTERNAL' WHERE id = '" + id + "'");
  auto items = ok("outbox.list", json::object()).at("items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].contains("failure"));
  EXPECT_EQ(items[0].at("lastError"), "INTERNAL");
  EXPECT_EQ(items[0].at("resolutions"), json::array({"send_again", "edit", "discard"}));
  // A failed send can be resolved only through its draft, so once the draft is discarded there is
  // nothing left to offer. The row itself stays failed.
  exec("UPDATE draft SET state = 'discarded' WHERE id = '" + failed.draft_id.to_string() + "'");
  EXPECT_EQ(ok("outbox.list", json::object()).at("items"), json::array());
  EXPECT_THAT(call("outbox.resolveFailed", {{"outboxId", id}, {"resolution", "edit"}}),
              Fails(ErrorCode::kNotFound, "draft not found"));
  EXPECT_EQ(state(failed.id), SendState::kFailed);
  // A waiting send whose draft was deleted shows an empty subject and no recipients.
  auto held = send(draft());
  // A waiting send is listed even without its draft, because its message is already frozen and it
  // will go out. A failed one in the same position is not: the list holds just this one item.
  exec("DELETE FROM draft WHERE id = '" + held.draft_id.to_string() + "'");
  items = ok("outbox.list", json::object()).at("items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("outboxId"), held.id.to_string());
  EXPECT_EQ(items[0].at("subject"), "");
  EXPECT_EQ(items[0].at("to"), json::array());
}

// Each steering operation from every state, through the dispatcher: a refusal wakes nobody
// and leaves the row; a success wakes the worker unless nothing is left to send (the row's
// other changes are the outbox's own tests').
TEST_F(OpsTest, OutboxSteeringWakesOnlyAfterItActs) {
  // The eight states are crossed with five operations. Seven of the forty pairs act, the others
  // must be refused with the operation's own message.
  const std::vector<std::string> states = {"holding", "queued",  "sending",   "sent",
                                           "failed",  "unknown", "cancelled", "needs_review"};
  struct Op {
    std::string name;
    json extra;
    std::set<std::string> acts_from;
    std::string refusal;
    std::string after;  // the state it leaves on success
  };
  // acts_from is the whole permission: a state missing from the set has to be refused. The review
  // appears twice, since its two decisions start from the same state and end in different ones.
  const std::vector<Op> ops = {
      {"outbox.cancel",
       json::object(),
       {"holding", "queued", "needs_review"},
       "send already started",
       "cancelled"},
      {"outbox.sendNow", json::object(), {"holding"}, "send is no longer waiting", "holding"},
      {"outbox.resend",
       {{"confirmDuplicateRisk", true}},
       {"unknown"},
       "send is not in a state that allows this",
       "queued"},
      {"outbox.reviewExpired",
       {{"decision", "send_now"}},
       {"needs_review"},
       "send does not need review",
       "queued"},
      {"outbox.reviewExpired",
       {{"decision", "cancel"}},
       {"needs_review"},
       "send does not need review",
       "cancelled"},
  };
  for (const auto& op : ops) {
    for (const auto& from : states) {
      SCOPED_TRACE(op.name + " " + op.extra.dump() + " from " + from);
      // Each pair gets a fresh send, so no state is left over from the pair before.
      auto held = send(draft());
      set_state(held.id, from);
      json input = op.extra;
      input["outboxId"] = held.id.to_string();
      // Taken after the send, whose own commit is not what is being measured.
      auto woken = ticket();
      auto out = call(op.name, input);
      if (!op.acts_from.contains(from)) {
        EXPECT_THAT(out, Fails(ErrorCode::kConflict, op.refusal));
        EXPECT_FALSE(woken->woken());
        // Reads the column directly, so that a refusal which had still written another state would
        // be noticed.
        EXPECT_EQ(text("SELECT state FROM outbox WHERE id = '" + held.id.to_string() + "'"), from);
        continue;
      }
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(out->at("state"), op.after);
      // Only outbox.cancel leaves the worker asleep; the review wakes it for both decisions.
      EXPECT_EQ(woken->woken(), op.name != "outbox.cancel");
      // The operations that leave something to send make it due at once. For a cancelled row the
      // time has no meaning and is not checked.
      if (op.after != "cancelled") {
        EXPECT_EQ(out->at("sendAt"), kNow);
      }
    }
  }
}

// What a failed send offers follows its recorded code, through the operations (the outbox's
// own tests hold the other codes); a send that is not failed offers nothing and names no
// failure, whatever code it carries.
TEST_F(OpsTest, OutboxFailureClassesAndOfferedResolutions) {
  const json all = json::array({"send_again", "edit", "discard"});
  const json edit_first = json::array({"edit", "discard"});
  struct Case {
    std::string code;
    std::optional<std::string> failure;
    json resolutions;
  };
  // Two spellings lead to a class: the word after "rejected:", and some of the contract's error
  // codes, PERMISSION_DENIED giving not_allowed for example. The comparison is exact, so
  // Invalid_Recipient with capitals is no known class, and like any unknown code it leaves all
  // three choices open.
  const std::vector<Case> cases = {
      {"rejected:invalid_message", "invalid_message", edit_first},
      {"rejected:not_allowed", "not_allowed", edit_first},
      {"rejected:read_only", "read_only", edit_first},
      {"rejected:reauth", "reauth", all},
      {"rejected:scope", "scope", all},
      {"rejected:bogus", std::nullopt, all},
      {"rejected:Invalid_Recipient", std::nullopt, all},
      {"PERMISSION_DENIED", "not_allowed", edit_first},
      {"INSUFFICIENT_SCOPE", "scope", all},
      {"READ_ONLY_ACCOUNT", "read_only", edit_first},
      {"AUTH_REAUTH_REQUIRED", "reauth", all},
      {"NOT_FOUND", std::nullopt, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto failed = send(draft());
    const std::string id = failed.id.to_string();
    set_state(failed.id, "failed");
    exec("UPDATE outbox SET error_code = '" + c.code + "' WHERE id = '" + id + "'");
    auto items = ok("outbox.list", json::object()).at("items");
    // Earlier cases leave closed rows behind, and the lookup goes by id so that it never depends
    // on the position.
    auto found = std::ranges::find_if(items, [&](const json& i) { return i.at("outboxId") == id; });
    ASSERT_NE(found, items.end());
    EXPECT_EQ(found->contains("failure"), c.failure.has_value());
    if (c.failure) {
      EXPECT_EQ(found->at("failure"), *c.failure);
    }
    EXPECT_EQ(found->at("resolutions"), c.resolutions);
    // The offer is also what the resolution accepts.
    if (c.resolutions.size() == 2) {
      EXPECT_THAT(call("outbox.resolveFailed", {{"outboxId", id}, {"resolution", "send_again"}}),
                  Fails(ErrorCode::kValidationFailed,
                        "this message must be edited before it can be sent again"));
    }
    // The code stays in the row and only the state changes. Failure and choices must vanish
    // together, which shows that they hang on the state first and on the code second.
    set_state(failed.id, "unknown");
    items = ok("outbox.list", json::object()).at("items");
    found = std::ranges::find_if(items, [&](const json& i) { return i.at("outboxId") == id; });
    ASSERT_NE(found, items.end());
    EXPECT_FALSE(found->contains("failure"));
    EXPECT_EQ(found->at("resolutions"), json::array());
    // Closes the row so that it does not appear in the lists of the following cases.
    set_state(failed.id, "cancelled");
  }
}

// The list puts the latest send time first; a send whose window has already ended is left
// as it is by send now.
TEST_F(OpsTest, OutboxListsLatestFirstAndSendNowLeavesADueSendAlone) {
  // Two sends made ten seconds apart have holding times that end ten seconds apart. Listed latest
  // first, the second one leads.
  auto early = send(draft());
  clock_->advance(10'000);
  auto late = send(draft());
  auto items = ok("outbox.list", json::object()).at("items");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("outboxId"), late.id.to_string());
  EXPECT_EQ(items[1].at("outboxId"), early.id.to_string());
  // Five milliseconds past the end of the early send's window. sendNow succeeds but keeps the
  // original time: writing the present would push a send that is already due further back.
  clock_->set(early.send_at + 5);
  auto unchanged = ok("outbox.sendNow", {{"outboxId", early.id.to_string()}});
  EXPECT_EQ(unchanged.at("state"), "holding");
  EXPECT_EQ(unchanged.at("sendAt"), early.send_at);
  EXPECT_EQ(due("outbox_dispatch", early.id), early.send_at);
  // The boundary itself: at exactly the send time there is nothing to bring forward either.
  clock_->set(late.send_at);
  EXPECT_EQ(ok("outbox.sendNow", {{"outboxId", late.id.to_string()}}).at("sendAt"), late.send_at);
}

// ---- calendar
// ----------------------------------------------------------------------------------------

// The calendar actions reach only the user's window; a refused one leaves nothing queued.
TEST_F(OpsTest, CalendarActionsRefusedLeaveNothing) {
  // One ticket covers four refusals of different origin: the caller's kind, the schema, and twice
  // an event that does not exist.
  auto woken = ticket();
  const json rsvp = {{"eventId", 999}, {"partstat", "accepted"}};
  // The event does not exist either, yet the answer is about the caller: outside clients are
  // turned away before the input has any effect.
  EXPECT_THAT(call("calendar.rsvp", rsvp, limited({1}, kernel::CallerKind::kMcp)),
              Fails(ErrorCode::kPermissionDenied, "caller may not invoke this operation"));
  EXPECT_THAT(call("calendar.eventDelete", {{"eventId", 999}, {"when", "now"}}),
              Fails(ErrorCode::kValidationFailed, "input does not match the operation schema"));
  EXPECT_THAT(call("calendar.rsvp", rsvp), ::testing::Not(IsOk()));
  EXPECT_THAT(call("calendar.eventDelete", {{"eventId", 999}}), ::testing::Not(IsOk()));
  EXPECT_FALSE(woken->woken());
  EXPECT_EQ(journal_rows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_job"), 0);
}

// A change or deletion without a scope acts on the one occurrence and, without sendUpdates,
// tells nobody, though the event has a guest; each applied action wakes the worker.
TEST_F(OpsTest, CalendarActionsFillTheirDefaultsAndWakeTheWorker) {
  // Sets up what a calendar write needs: the calendar scope on the account and a calendar it owns.
  exec(
      "UPDATE account SET granted_scopes = 'openid https://www.googleapis.com/auth/calendar' "
      "WHERE id = 1");
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, name, access_role, is_primary) "
      "VALUES(1, 1, 'primary', 'Me', 'owner', 1)");
  // Three occurrences of one series, a week apart, each an hour long and with a guest. With
  // neighbours on both sides, a change that spread beyond the single occurrence would show in the
  // covered ids.
  for (int k = 0; k < 3; ++k) {
    const std::string start = std::to_string(1'800'000'000'000 + k * 604'800'000LL);
    exec(
        "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, all_day, "
        "organizer_self, attendees_json, recurring_event_id) VALUES(1, 's1_" +
        std::to_string(k) + "', 'Standup', " + start + ", " + start +
        " + 3600000, 0, 1, '[{\"email\":\"guest@x.org\"}]', 's1')");
  }
  // The middle occurrence, so both earlier and later ones exist.
  const std::int64_t second = count("SELECT id FROM calendar_event WHERE remote_id = 's1_1'");
  struct Case {
    std::string op;
    json input;
    std::string kind;
    std::string payload;  // scope, op or notify, sendUpdates, covered ids
  };
  const std::string ids = "[" + std::to_string(second) + "]";
  // Read the payload as scope, operation, updates, ids. The update fills in the scope this and the
  // updates none. The deletion has no operation field, so its notify flag stands in that place as
  // 0, and the dash marks sendUpdates as absent.
  const Case cases[] = {
      {"calendar.eventUpdate",
       {{"eventId", second}, {"patch", {{"title", "Retro"}}}},
       "event_patch",
       "this/patch/none/" + ids},
      {"calendar.eventDelete", {{"eventId", second}}, "event_delete", "this/0/-/" + ids},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto woken = ticket();
    const auto before = count("SELECT COUNT(*) FROM remote_job");
    auto applied = call(c.op, c.input);
    ASSERT_THAT(applied, IsOk());
    EXPECT_TRUE(woken->woken());
    EXPECT_EQ(count("SELECT COUNT(*) FROM remote_job"), before + 1);
    // Folds the latest job into one text to compare. json_extract gives a false as 0 and an array
    // as its JSON text, which is why the expected strings look as they do.
    EXPECT_EQ(text("SELECT kind || '|' || json_extract(payload_json, '$.scope') || '/' || "
                   "COALESCE(json_extract(payload_json, '$.op'), json_extract(payload_json, "
                   "'$.notify')) || '/' || COALESCE(json_extract(payload_json, '$.sendUpdates'), "
                   "'-') || '/' || json_extract(payload_json, '$.eventIds') FROM remote_job "
                   "ORDER BY id DESC LIMIT 1"),
              c.kind + "|" + c.payload);
  }
  // A failed create is sent again with the answer {} and a wake; an unknown one is refused
  // and wakes nothing.
  ASSERT_THAT(call("calendar.eventCreate", {{"calendarId", 1},
                                            {"title", "Review"},
                                            {"startsAt", 1'800'000'000'000},
                                            {"endsAt", 1'800'003'600'000},
                                            {"allDay", false}}),
              IsOk());
  // The create queued one insert job. The retry works on that job's id, not on an event id.
  const std::int64_t job = count("SELECT max(id) FROM remote_job WHERE kind = 'event_insert'");
  const std::string where = " WHERE id = " + std::to_string(job);
  exec("UPDATE remote_job SET state = 'failed'" + where);
  auto woken = ticket();
  auto retried = call("calendar.eventRetry", {{"jobId", job}});
  ASSERT_THAT(retried, IsOk());
  // A retry answers an empty object, so the visible result is the job returning to pending.
  EXPECT_EQ(*retried, json::object());
  EXPECT_TRUE(woken->woken());
  EXPECT_EQ(text("SELECT state FROM remote_job" + where), "pending");
  // An unknown outcome is not a failure. The event may exist on the server, and a retry could
  // create it twice, so the refusal asks the user to look first.
  exec("UPDATE remote_job SET state = 'unknown'" + where);
  auto quiet = ticket();
  EXPECT_THAT(call("calendar.eventRetry", {{"jobId", job}}),
              Fails(ErrorCode::kConflict,
                    "Google may have created this event already: check the calendar before "
                    "saving it again"));
  EXPECT_FALSE(quiet->woken());
  // A create that is not failed (here waiting to run) is no failed save.
  exec("UPDATE remote_job SET state = 'pending'" + where);
  EXPECT_THAT(call("calendar.eventRetry", {{"jobId", job}}),
              Fails(ErrorCode::kValidationFailed, "this event is not a failed save"));
  // The ticket taken before the unknown case spans this refusal too.
  EXPECT_FALSE(quiet->woken());
}

// ---- the AI audit
// ------------------------------------------------------------------------------------

class AuditTest : public OpsTest {
 protected:
  // One row of each source at time `at` (the draft source stays empty: no automated drafts).
  struct Rows {
    // The message and conversation that the rows hang on, for tests that go on to build entry ids
    // from them.
    std::int64_t message = 0;
    std::int64_t conversation = 0;
  };
  // Gives five audit entries: a verdict, a suggestion, a tool call, a model call and an action by
  // the AI. All carry the same time, so their order among each other depends on the source. n
  // names the thread and the action's id and must be different for each call within one test.
  Rows rows_at(std::int64_t at, std::int64_t account, int n) {
    auto [m, c] = mail({.account = account, .thread = "r" + std::to_string(n), .at = at});
    const std::string a = std::to_string(account);
    const std::string t = std::to_string(at);
    exec(
        "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) "
        "VALUES (" +
        std::to_string(m) + ", 'news', 0, 'llm', " + t + ")");
    exec(
        "INSERT INTO suggestion(account_id, conversation_id, kind, params_json, source_version, "
        "status, created_at) VALUES (" +
        a + ", " + std::to_string(c) + ", 'action', '{\"kind\":\"archive\"}', 1, 'pending', " + t +
        ")");
    exec(
        "INSERT INTO mcp_call(client_id, tool, account_ids_json, args_digest, result_code, "
        "duration_ms, created_at) VALUES (1, 'search', '[" +
        a + "]', x'00', 'ok', 1, " + t + ")");
    exec(
        "INSERT INTO llm_call(task, provider, model, account_id, cost_micro_usd, status, "
        "created_at) VALUES ('summary', 'p', 'm1', " +
        a + ", 12, 'ok', " + t + ")");
    // The origin ai is what makes this action an audit entry. The sequence starts above 100,
    // leaving the low numbers to the tests' own actions.
    put_action(uuid(n), 100 + n, "archive", R"({"kind":"archive"})", "ai", "[" + a + "]", at,
               R"({"type":"threads","threadIds":[)" + std::to_string(c) + "]}");
    return {m, c};
  }

  std::vector<std::string> ids(const json& page) {
    std::vector<std::string> out;
    for (const auto& item : page.at("items")) out.push_back(item.at("entryId"));
    return out;
  }

  // The entries of every page from `input` on, each page read by the cursor of the last.
  std::vector<std::string> all_pages(json input) {
    std::vector<std::string> out;
    // The bound stops a cursor that does not move forward. The list would then hold repeats and
    // fail the comparison, instead of the test hanging.
    for (int pages = 0; pages < 40; ++pages) {
      auto page = ok("audit.list", input);
      auto got = ids(page);
      out.insert(out.end(), got.begin(), got.end());
      if (!page.contains("nextCursor") || page.at("nextCursor").is_null()) break;
      input["cursor"] = page.at("nextCursor");
    }
    return out;
  }
};

// Two groups of rows share the time 5000 and one has 4000. The ties are the point: a cursor made
// of the time alone would lose or repeat entries when a page ends between two equal times.
TEST_F(AuditTest, MergedNewestFirstAndPagedAcrossEqualTimes) {
  rows_at(5000, 1, 1);
  rows_at(5000, 1, 2);
  rows_at(4000, 1, 3);
  auto whole = ok("audit.list", {{"limit", 200}});
  ASSERT_EQ(whole.at("items").size(), 15u);
  // Time, then source rank, then key, all descending.
  const std::vector<std::string> sources = {"action", "classification", "suggestion", "mcp_call",
                                            "llm_call"};
  // The ten entries at 5000 come in pairs, two from each source, so i / 2 gives the expected
  // source: entries 0 and 1 are the actions, 2 and 3 the verdicts.
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(whole.at("items")[i].at("source"), sources[i / 2]) << i;
    EXPECT_EQ(whole.at("items")[i].at("createdAt"), 5000) << i;
  }
  // Within one source the key descends as well, so the action uuid(2) stands before uuid(1).
  EXPECT_EQ(whole.at("items")[0].at("entryId"), "a:" + uuid(2));
  EXPECT_EQ(whole.at("items")[0].at("what"), "archive");
  EXPECT_EQ(whole.at("items")[0].at("kind"), "autonomy");
  EXPECT_EQ(whole.at("items")[0].at("action").at("actionId"), uuid(2));
  EXPECT_FALSE(whole.at("items")[0].at("action").contains("actedOn"));
  EXPECT_TRUE(whole.at("items")[0].at("target").contains("sender"));
  EXPECT_FALSE(whole.contains("nextCursor") && !whole.at("nextCursor").is_null());

  // Sizes 1, 2 and 4 cut the ten equal times at different places, within a source and between two
  // of them. Joined together, the pages must equal the single large page.
  for (int limit : {1, 2, 4}) {
    EXPECT_EQ(all_pages({{"limit", limit}}), ids(whole)) << limit;
  }
  // since includes its moment and finds the ten entries at 5000; until excludes it and finds the
  // five at 4000. An empty list of kinds or accounts matches nothing, and a limit of 0 is raised
  // to 1.
  const std::vector<std::pair<json, std::size_t>> sizes = {{json::object(), 15},
                                                           {{{"limit", 0}}, 1},
                                                           {{{"limit", 1000}}, 15},
                                                           {{{"kinds", json::array()}}, 0},
                                                           {{{"kinds", {"call"}}}, 3},
                                                           {{{"kinds", {"mcp"}}}, 3},
                                                           {{{"since", 5000}}, 10},
                                                           {{{"until", 5000}}, 5},
                                                           {{{"accountIds", json::array()}}, 0}};
  for (const auto& [input, size] : sizes) {
    auto page = ok("audit.list", input);
    EXPECT_EQ(page.at("items").size(), size) << input.dump();
    EXPECT_TRUE(page.at("rev").is_number());
  }
}

// A page holds 50 entries unless asked otherwise, and never more than 200.
TEST_F(AuditTest, PageSizesAroundTheDefaultAndTheCap) {
  // Makes 250 tool calls at the times 1001 to 1250. There are more than a page may hold, so each
  // of the sizes below must leave a cursor.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) INSERT INTO "
      "mcp_call(client_id, tool, account_ids_json, args_digest, result_code, duration_ms, "
      "created_at) SELECT 1, 'search', '[1]', x'00', 'ok', 1, 1000 + i FROM n");
  const std::vector<std::pair<json, std::size_t>> sizes = {
      {json::object(), 50},     {{{"limit", 49}}, 49},
      {{{"limit", 51}}, 51},    {{{"limit", 199}}, 199},
      {{{"limit", 200}}, 200},  {{{"limit", 201}}, 200},
      {{{"limit", 1000}}, 200}, {{{"limit", 0}}, 1},
      {{{"limit", 250}}, 200},  {{{"limit", 4294967295U}}, 200},
  };
  for (const auto& [input, size] : sizes) {
    const auto page = ok("audit.list", input);
    EXPECT_EQ(page.at("items").size(), size) << input.dump();
    EXPECT_TRUE(page.contains("nextCursor") && page.at("nextCursor").is_string()) << input.dump();
  }
  EXPECT_EQ(ok("audit.list", json::object()).at("items")[0].at("createdAt"), 1250);
}

// A cursor has three numbers: time, source rank and key. Here a wrong one is an error and does not
// start from the top again, as it does in the journal.
TEST_F(AuditTest, CursorsThatDoNotReadAreRefused) {
  rows_at(5000, 1, 1);
  // The samples miss or add a part, leave one empty, go outside the range of the rank with 256 and
  // -1, overflow the time, or bring SQL, a hexadecimal prefix or leading white space.
  for (const char* cursor : {"abc", "1:2", "1:2:3:4", "1:2:3:", "1:256:3", "1:-1:3", "+:2:3",
                             ":2:3", "1::3", "99999999999999999999:1:1", "1:2:3 OR 1=1",
                             "1:2:3) OR (1=1", "1;DROP TABLE action:1:1", "0x10:1:1", " 1:2:3"}) {
    EXPECT_THAT(call("audit.list", {{"cursor", cursor}}),
                Fails(ErrorCode::kValidationFailed, "bad cursor"))
        << cursor;
  }
  // What is still accepted: a plus sign, a negative key, and leading zeros in the rank however
  // many there are. It is the value that must lie between 0 and 255, so 0255 reads and 1000 does
  // not.
  EXPECT_EQ(audit::parse_cursor("+5:+2:-3"), (audit::Cursor{5, 2, -3}));
  EXPECT_EQ(audit::parse_cursor("5000:6:311"), (audit::Cursor{5000, 6, 311}));
  EXPECT_EQ(audit::parse_cursor("5:0255:3"), (audit::Cursor{5, 255, 3}));
  EXPECT_EQ(audit::parse_cursor("5:00000000000002:3"), (audit::Cursor{5, 2, 3}));
  EXPECT_EQ(audit::parse_cursor("5:1000:3"), std::nullopt);
  // A rank no source has still reads; the page continues below it.
  EXPECT_EQ(ok("audit.list", {{"cursor", "5000:255:0"}}).at("items").size(), 5u);
  EXPECT_EQ(journal_rows(), 1);
}

// A page carries the store's revision; a revision that does not read gives 0, and the page
// still comes.
TEST_F(AuditTest, APageCarriesTheRevisionOfItsRead) {
  rows_at(5000, 1, 1);
  // The upsert sets the revision to 41 whether or not the table already has one.
  exec(
      "INSERT INTO meta(key, value) VALUES('rev', '41') ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value");
  const auto before = ok("audit.list", json::object());
  EXPECT_EQ(before.at("rev"), 41);
  ASSERT_FALSE(before.at("items").empty());
  // Breaks the read of the revision alone. The entries must still be identical to the page before,
  // and the table gets its name back before the first ASSERT.
  exec("ALTER TABLE meta RENAME TO meta_gone");
  const auto page = call("audit.list", json::object());
  exec("ALTER TABLE meta_gone RENAME TO meta");
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->at("rev"), 0);
  EXPECT_EQ(page->at("items"), before.at("items"));
}

// The audit lists the actions of the AI, rules, workflows and outside clients that no undo
// made, newest first, page by page and one by one; the user's own actions, the system's and
// every undo stay out, whatever their time.
TEST_F(AuditTest, OnlyAutomatedActionsThatAreNoUndoAreListed) {
  struct Case {
    std::string origin;
    bool undo;
    bool listed;
  };
  // The first four that are no undo and come from ai, rule, workflow and mcp are listed: rows 1,
  // 3, 5 and 7. The rows of the same origins that undo something are not.
  const std::vector<Case> cases = {
      {"ai", false, true},      {"user", false, false},    {"rule", false, true},
      {"system", false, false}, {"workflow", false, true}, {"ai", true, false},
      {"mcp", false, true},     {"user", true, false},     {"mcp", true, false}};
  std::vector<std::string> listed;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    put_action(uuid(n), n, "archive", R"({"kind":"archive"})", cases[i].origin, "[1]",
               1000 + static_cast<std::int64_t>(i));
    if (cases[i].undo) {
      // What makes an action an undo is the link in undo_of, not its kind or origin.
      exec("UPDATE action SET undo_of = '" + uuid(1) + "' WHERE seq = " + std::to_string(n));
    }
    if (cases[i].listed) listed.insert(listed.begin(), "a:" + uuid(n));
  }
  EXPECT_EQ(ids(ok("audit.list", {{"limit", 50}})), listed);
  // With one entry a page, each hidden row between two listed ones has to be passed without ending
  // the list.
  EXPECT_EQ(all_pages({{"limit", 1}}), listed);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = uuid(static_cast<int>(i) + 1);
    // Opening an entry by its id follows the same rule as the list. An action that exists but is
    // not audited answers just like one that does not exist.
    auto got = call_op("audit.get", "a:" + id);
    if (cases[i].listed) {
      EXPECT_TRUE(got.has_value()) << i;
    } else {
      EXPECT_THAT(got, Fails(ErrorCode::kNotFound, "audit entry not found")) << i;
    }
  }
}

// An action row the journal cannot read is left out; the entries behind it are still
// reached by the cursor, whatever the page size.
TEST_F(AuditTest, PagingPassesActionRowsThatDoNotRead) {
  // Unreadable rows lie both before the first good entry and between the two good ones. Paging
  // with a limit of 1 must step over each without stopping or offering the same place again.
  put_action("not-a-uuid", 1, "archive", R"({"kind":"archive"})", "ai", "[1]", 3000);
  put_action(uuid(2), 2, "archive", R"({"kind":"archive"})", "ai", "[1]", 2000);
  put_action("also-not-a-uuid", 3, "archive", R"({"kind":"archive"})", "ai", "[1]", 1500);
  put_action(uuid(4), 4, "archive", R"({"kind":"archive"})", "ai", "[1]", 1000);
  const std::vector<std::string> listed = {"a:" + uuid(2), "a:" + uuid(4)};
  EXPECT_EQ(ids(ok("audit.list", json::object())), listed);
  for (int limit : {1, 2, 3}) {
    EXPECT_EQ(all_pages({{"limit", limit}}), listed) << limit;
  }
}

// An entry id is a letter for the source, a colon and the key. Whatever does not read as one, and
// whatever reads but names no entry, gives the same refusal.
TEST_F(AuditTest, EntriesOpenByTheirIds) {
  auto r = rows_at(5000, 1, 1);
  const auto mcp = count("SELECT MAX(id) FROM mcp_call");
  // Hides the fixture's call() for the rest of this test, so the checks go through call_op and ok.
  const auto call = count("SELECT MAX(id) FROM llm_call");
  // Wrong prefixes, trailing text, SQL, a number beyond 64 bits and ids of the right form that
  // match no row are tried together, since the caller is not told which of them applied.
  for (const std::string& bad :
       {std::string("c:"), std::string("c:abc"), std::string("x:5"), std::string("cc:5"),
        std::string("5"), std::string("c:1 OR 1=1"), "c:" + std::to_string(r.message) + "'",
        std::string("a:' OR 1=1 --"), std::string("m:99999999999999999999"),
        "l:" + std::to_string(mcp) + ":1", "a:" + uuid(9), "d:" + uuid(1),
        "s:-" + std::to_string(mcp)}) {
    EXPECT_THAT(call_op("audit.get", bad), Fails(ErrorCode::kNotFound, "audit entry not found"))
        << bad;
  }
  // A sign alone, another letter case, white space or a digit of another script do not read.
  const std::string m = std::to_string(r.message);
  const std::vector<std::string> unread = {"c:+",
                                           "c:-",
                                           "c:-0",
                                           "C:" + m,
                                           " c:" + m,
                                           "c: " + m,
                                           "c:" + m + " ",
                                           "c:\u0661",
                                           "c:9223372036854775808",
                                           "m:" + std::to_string(mcp) + ".0"};
  for (const auto& bad : unread) {
    EXPECT_THAT(call_op("audit.get", bad), Fails(ErrorCode::kNotFound, "audit entry not found"))
        << bad;
  }
  // A plus sign is accepted on the way in, and the answer names the entry in its plain form. A
  // client should keep the id from the answer, not the one it sent.
  auto verdict = ok("audit.get", {{"entryId", "c:+" + std::to_string(r.message)}});
  EXPECT_EQ(verdict.at("entry").at("entryId"), "c:" + std::to_string(r.message));
  EXPECT_EQ(verdict.at("entry").at("origin"), "ai");
  // Leading zeros are part of the number: the entry found names it without them.
  EXPECT_EQ(ok("audit.get", {{"entryId", "c:+00" + std::to_string(r.message)}}).at("entry"),
            verdict.at("entry"));
  // A tool call is no model call: it has no call details, no fields and no confidence. Its mailbox
  // is taken from the list stored with it.
  auto tool = ok("audit.get", {{"entryId", "m:" + std::to_string(mcp)}});
  EXPECT_TRUE(tool.at("call").is_null());
  EXPECT_EQ(tool.at("fields"), json::array());
  EXPECT_TRUE(tool.at("confidence").is_null());
  EXPECT_EQ(tool.at("entry").at("accountId"), 1);
  auto model = ok("audit.get", {{"entryId", "l:" + std::to_string(call)}});
  EXPECT_EQ(model.at("call").at("model"), "m1");
  EXPECT_EQ(model.at("call").at("costMicroUsd"), 12);
  // The action's id compares as stored text.
  std::string upper = uuid(1);
  // toupper is undefined for negative values, so each character goes through unsigned char first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The id contains hexadecimal letters, and in upper case it is the same UUID but another text.
  // The lookup compares text, so the entry is not found.
  EXPECT_THAT(call_op("audit.get", "a:" + upper),
              Fails(ErrorCode::kNotFound, "audit entry not found"));
  EXPECT_EQ(ok("audit.get", {{"entryId", "a:" + uuid(1)}}).at("entry").at("source"), "action");
}

// A caller limited to account 1 sees only what concerns account 1 alone, and nothing of it
// reaches through any operation.
TEST_F(AuditTest, AccountScopeAppliesBeforePaging) {
  // Five rows belong to account 2 and five to account 1. The additions are an action in both
  // accounts, an action and a tool call without a readable mailbox, and a model call that has no
  // account and a negative cost.
  rows_at(5000, 2, 1);
  rows_at(4000, 1, 2);
  put_action(uuid(3), 200, "archive", R"({"kind":"archive"})", "ai", "[1,2]", 6000);
  put_action(uuid(4), 201, "archive", R"({"kind":"archive"})", "mcp", "[]", 6000);
  exec(
      "INSERT INTO mcp_call(client_id, tool, account_ids_json, args_digest, result_code, "
      "duration_ms, created_at) VALUES (1, 'list', 'not json', x'00', 'ok', 1, 3000)");
  exec(
      "INSERT INTO llm_call(task, provider, model, cost_micro_usd, status, created_at) VALUES "
      "('digest', 'p', 'm', -5, 'ok', 3000)");
  const Caller one = limited({1});
  std::vector<std::string> seen;
  // A small page makes the loop cross the foreign rows. If the scope were applied after cutting
  // the page, pages would come back short or end too early.
  json input = {{"limit", 3}};
  for (int i = 0; i < 10; ++i) {
    auto p = ok("audit.list", input, one);
    for (const auto& item : p.at("items")) {
      seen.push_back(item.at("entryId"));
      if (!item.at("accountId").is_null()) {
        EXPECT_EQ(item.at("accountId"), 1) << item.dump();
      }
    }
    if (!p.contains("nextCursor") || p.at("nextCursor").is_null()) break;
    input["cursor"] = p.at("nextCursor");
  }
  // Account 1's five rows, the action that lists no mailbox and the unreadable tool call.
  EXPECT_EQ(seen.size(), 7u);
  // The action in accounts 1 and 2 is hidden although account 1 is the caller's, since showing it
  // would tell something about account 2. The one that lists no account is visible.
  EXPECT_EQ(std::ranges::count(seen, "a:" + uuid(3)), 0);
  EXPECT_EQ(std::ranges::count(seen, "a:" + uuid(4)), 1);
  // The list shows this action to the limited caller, but opening it is refused. The detail needs
  // an account the caller holds, and the entry has none; the unrestricted caller below does open
  // it.
  EXPECT_THAT(call_op("audit.get", "a:" + uuid(4), one),
              Fails(ErrorCode::kNotFound, "audit entry not found"));
  EXPECT_THAT(call_op("audit.get", "a:" + uuid(1), one),
              Fails(ErrorCode::kNotFound, "audit entry not found"));
  EXPECT_EQ(ok("audit.get", {{"entryId", "a:" + uuid(4)}}).at("entry").at("accountId"), nullptr);
  // Unscoped, the model call of no mailbox is listed too, its negative cost shown as 0.
  auto all = ok("audit.list", {{"kinds", {"call"}}});
  // By time these are the calls of account 2, of account 1 and the one without a mailbox, so the
  // negative cost is at index 2.
  ASSERT_EQ(all.at("items").size(), 3u);
  EXPECT_EQ(all.at("items")[2].at("costMicroUsd"), 0);
  // Naming both accounts is not the same as naming none: the call without a mailbox belongs to
  // neither and drops out.
  EXPECT_EQ(ok("audit.list", {{"kinds", {"call"}}, {"accountIds", {1, 2}}}).at("items").size(), 2u);
  // The journal and the entry keep the same scope.
  EXPECT_THAT(call("action.get", {{"actionId", uuid(3)}}, one),
              Fails(ErrorCode::kNotFound, "action not found"));
  const auto journal = ok("action.journal", {{"limit", 200}}, one);
  // Without an entry the loop below would check nothing and pass.
  ASSERT_FALSE(journal.at("items").empty());
  for (const auto& item : journal.at("items")) {
    EXPECT_NE(item.at("actionId"), uuid(3));
    EXPECT_NE(item.at("actionId"), uuid(1));
  }
}

// Rows of no mailbox: an empty scope still sees the action and the tool call that list none;
// a model call of no mailbox shows only when neither the caller nor the request restricts.
TEST_F(AuditTest, RowsOfNoMailboxByScopeAndRequest) {
  // Five ordinary rows of account 1, and one action, one tool call and one model call without any
  // mailbox. The sizes in the table follow from this: 5 + 3 = 8 without restriction, 5 + 2 = 7 for
  // the scope of account 1.
  rows_at(5000, 1, 1);
  put_action(uuid(5), 205, "archive", R"({"kind":"archive"})", "ai", "[]", 6000);
  exec(
      "INSERT INTO mcp_call(client_id, tool, account_ids_json, args_digest, result_code, "
      "duration_ms, created_at) VALUES (1, 'list', '[]', x'00', 'ok', 1, 6000)");
  exec(
      "INSERT INTO llm_call(task, provider, model, cost_micro_usd, status, created_at) VALUES "
      "('digest', 'p', 'm', 1, 'ok', 6000)");
  const std::int64_t none_call = count("SELECT MAX(id) FROM llm_call");
  const std::int64_t none_tool = count("SELECT MAX(id) FROM mcp_call");
  const std::string action = "a:" + uuid(5);
  const std::string tool = "m:" + std::to_string(none_tool);
  const std::string model = "l:" + std::to_string(none_call);
  const struct {
    const char* name;
    // Unset means a caller without restriction, an empty list one that may see no mailbox. The
    // second still gets the action and the tool call, the first gets the model call as well.
    std::optional<std::vector<std::int64_t>> scope;
    json input;
    std::size_t size;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"empty scope", std::vector<std::int64_t>{}, json::object(), 2, {action, tool}, {model}},
      {"scope of mailbox 1",
       std::vector<std::int64_t>{1},
       json::object(),
       7,
       {action, tool},
       {model}},
      {"no scope", std::nullopt, json::object(), 8, {action, tool, model}, {}},
      {"no scope, accountIds [1]",
       std::nullopt,
       {{"accountIds", {1}}},
       5,
       {},
       {action, tool, model}},
      {"no scope, accountIds []", std::nullopt, {{"accountIds", json::array()}}, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test is on the optional and not on the list's length, so the empty scope really becomes
    // a restricted caller.
    const Caller caller = c.scope ? limited(*c.scope) : Caller::ui("main");
    const auto got = ids(ok("audit.list", c.input, caller));
    EXPECT_EQ(got.size(), c.size);
    for (const auto& id : c.present) {
      EXPECT_EQ(std::ranges::count(got, id), 1) << id;
    }
    for (const auto& id : c.absent) {
      EXPECT_EQ(std::ranges::count(got, id), 0) << id;
    }
  }
}

// The detail lists the action's effects in their order, each marked reverted only when an
// undo took it back.
TEST_F(AuditTest, ActionFieldsShowWhichEffectsWereUndone) {
  // The effects are inserted with ord 1 before ord 0, so the expected order can only come from
  // sorting.
  put_action(uuid(7), 70, "archive", R"({"kind":"archive"})", "ai", "[1]", 7000);
  exec(
      "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
      "after_json, after_version, reverted_by) VALUES ('" +
      uuid(7) + "', 1, 'message_label', '5:2', 'desired', 'true', NULL, 1, '" + uuid(8) + "'), ('" +
      uuid(7) + "', 0, 'conversation_state', '3', 'aside_at', NULL, '7000', 1, NULL)");
  const auto fields = ok("audit.get", {{"entryId", "a:" + uuid(7)}}).at("fields");
  ASSERT_EQ(fields.size(), 2u);
  // Values before and after are passed on as the stored text: "7000" and "true" are strings here,
  // not a number and a boolean. A missing value is null, and reverted is true for the effect that
  // names an undoing action.
  EXPECT_EQ(fields[0], json::parse(R"({"entity":"conversation_state","entityKey":"3",
      "field":"aside_at","before":null,"after":"7000","reverted":false})"));
  EXPECT_EQ(fields[1], json::parse(R"({"entity":"message_label","entityKey":"5:2",
      "field":"desired","before":"true","after":null,"reverted":true})"));
}

// A model call's log shows its texts until it expires; without a log row there is neither
// text nor expiry; counts that are missing or negative read as 0.
TEST_F(AuditTest, ModelCallDetailFollowsItsLog) {
  exec(
      "CREATE TABLE IF NOT EXISTS llm_call_log(call_id INTEGER PRIMARY KEY, account_id INTEGER, "
      "task TEXT NOT NULL, prompt_text TEXT, response_text TEXT, created_at INTEGER NOT NULL, "
      "expires_at INTEGER) STRICT");
  // Four calls for four situations: one with a log that is still valid, one without a log, one
  // whose log never expires, and one with extreme numbers. Missing and negative counts are spread
  // over them.
  exec(
      "INSERT INTO llm_call(id, task, provider, model, account_id, input_tokens, output_tokens, "
      "cache_read, cache_write, cost_micro_usd, status, created_at) VALUES "
      "(31, 'digest', 'p', 'kept', 1, 5, NULL, -2, 9, 4, 'ok', 100), "
      "(32, 'digest', 'p', 'nolog', 1, NULL, 6, NULL, NULL, 4, 'ok', 100), "
      "(33, 'digest', 'p', 'forever', 1, 1, 1, 1, 1, 4, 'ok', 100), "
      "(34, 'digest', 'p', 'refund', 1, 9223372036854775807, 0, 0, 0, -7, 'ok', 100)");
  // The first log expires one millisecond after the current time and is still shown. A log that
  // expires exactly now is not, as the next test checks, so this is the last moment at which the
  // text is visible.
  exec(
      "INSERT INTO llm_call_log(call_id, task, prompt_text, response_text, created_at, "
      "expires_at) VALUES (31, 'digest', 'asked', 'said', 100, " +
      std::to_string(kNow + 1) + "), (33, 'digest', 'asked', NULL, 100, NULL)");
  const auto kept = ok("audit.get", {{"entryId", "l:31"}}).at("call");
  EXPECT_EQ(kept.at("prompt"), "asked");
  EXPECT_EQ(kept.at("response"), "said");
  EXPECT_EQ(kept.at("logExpiresAt"), kNow + 1);
  EXPECT_EQ(kept.at("inputTokens"), 5);
  // The output count is NULL and the cached read count is -2; both read as 0, so a reader can add
  // the counts up without checking them.
  EXPECT_EQ(kept.at("outputTokens"), 0);
  EXPECT_EQ(kept.at("cacheReadTokens"), 0);
  EXPECT_EQ(kept.at("cacheWriteTokens"), 9);
  const auto bare = ok("audit.get", {{"entryId", "l:32"}}).at("call");
  EXPECT_TRUE(bare.at("prompt").is_null());
  EXPECT_TRUE(bare.at("logExpiresAt").is_null());
  EXPECT_EQ(bare.at("inputTokens"), 0);
  EXPECT_EQ(bare.at("outputTokens"), 6);
  const auto forever = ok("audit.get", {{"entryId", "l:33"}}).at("call");
  EXPECT_EQ(forever.at("prompt"), "asked");
  EXPECT_TRUE(forever.at("response").is_null());
  // No expiry here means that the log is kept, and the prompt is shown. In the call without a log
  // the same null stands beside a missing prompt.
  EXPECT_TRUE(forever.at("logExpiresAt").is_null());
  // A negative stored cost shows as none; the largest count goes out whole.
  const auto refund = ok("audit.get", {{"entryId", "l:34"}}).at("call");
  EXPECT_EQ(refund.at("costMicroUsd"), 0);
  // The largest 64-bit value has to survive unrounded, which it would not as a floating point
  // number.
  EXPECT_EQ(refund.at("inputTokens"), std::int64_t{9'223'372'036'854'775'807});
}

// Verdicts shown through their classification hide their model call from the call list; a
// log that expires now shows no texts.
TEST_F(AuditTest, ModelCallsBehindVerdicts) {
  exec(
      "CREATE TABLE IF NOT EXISTS llm_call_log(call_id INTEGER PRIMARY KEY, account_id INTEGER, "
      "task TEXT NOT NULL, prompt_text TEXT, response_text TEXT, created_at INTEGER NOT NULL, "
      "expires_at INTEGER) STRICT");
  exec(
      "CREATE TABLE IF NOT EXISTS llm_call_ref(message_id INTEGER NOT NULL, call_id INTEGER NOT "
      "NULL, PRIMARY KEY(message_id, call_id)) STRICT, WITHOUT ROWID");
  auto [m, c] = mail({.thread = "v", .at = 10});
  // Two classify calls and an embedding call for the same message. The verdict is explained by the
  // newer classify call; the older one has to stay visible somewhere, since it cost money too.
  exec(
      "INSERT INTO llm_call(id, task, provider, model, account_id, input_tokens, cost_micro_usd, "
      "status, created_at) VALUES (1, 'classify', 'p', 'old', 1, 5, 3, 'ok', 100), (2, "
      "'classify', 'p', 'new', 1, -4, 7, 'ok', 200), (3, 'embedding', 'p', 'e', 1, 1, 1, 'ok', "
      "300)");
  exec("INSERT INTO llm_call_ref(message_id, call_id) VALUES (" + std::to_string(m) + ", 1), (" +
       std::to_string(m) + ", 2), (" + std::to_string(m) + ", 3)");
  // Its expiry is exactly the current time, the other side of the boundary from the test before.
  exec(
      "INSERT INTO llm_call_log(call_id, task, prompt_text, response_text, created_at, "
      "expires_at) VALUES (2, 'classify', 'prompt', 'answer', 200, " +
      std::to_string(kNow) + ")");
  exec(
      "INSERT INTO classification(message_id, category, urgent, confidence, decided_by, "
      "created_at) VALUES (" +
      std::to_string(m) + ", 'news', 0, 0.5, 'llm', 250)");
  auto page = ok("audit.list", json::object());
  // Two entries remain of one verdict and three calls. Call 2 is shown through the verdict, call 3
  // is an embedding and not listed, and call 1 stands for itself.
  ASSERT_EQ(ids(page), (std::vector<std::string>{"c:" + std::to_string(m), "l:1"}));
  const auto& verdict = page.at("items")[0];
  EXPECT_EQ(verdict.at("model"), "new");
  EXPECT_EQ(verdict.at("costMicroUsd"), 7);
  EXPECT_FALSE(verdict.at("hasLog").get<bool>());
  auto detail = ok("audit.get", {{"entryId", verdict.at("entryId")}});
  EXPECT_EQ(detail.at("call").at("callId"), 2);
  EXPECT_EQ(detail.at("call").at("inputTokens"), 0);
  EXPECT_TRUE(detail.at("call").at("prompt").is_null());
  // The texts are withheld but the expiry is still answered, so a client can tell an expired log
  // from one that never existed.
  EXPECT_EQ(detail.at("call").at("logExpiresAt"), kNow);
  EXPECT_EQ(detail.at("confidence"), 0.5);
  // The call shown through the verdict and the embedding call open as no entry of their own;
  // the older call of the message does.
  for (const char* hidden : {"l:2", "l:3"}) {
    // What the list hides must not open by its id either, or one call would appear under two
    // entries.
    EXPECT_THAT(call_op("audit.get", hidden), Fails(ErrorCode::kNotFound, "audit entry not found"))
        << hidden;
  }
  const auto own = ok("audit.get", {{"entryId", "l:1"}});
  EXPECT_EQ(own.at("call").at("callId"), 1);
  EXPECT_EQ(own.at("call").at("model"), "old");
  EXPECT_TRUE(own.at("confidence").is_null());
  EXPECT_EQ(own.at("fields"), json::array());

  // A later verdict in the same conversation supersedes it.
  auto [later, same] = mail({.thread = "v", .at = 20});
  // The second message joins the same conversation, and its verdict is made by the gate at a later
  // time. No model took part, which is why it is shown with the origin rule.
  exec("INSERT INTO classification(message_id, category, urgent, decided_by, created_at) VALUES (" +
       std::to_string(later) + ", 'work', 0, 'gate', 260)");
  auto both = ok("audit.list", {{"kinds", {"classification", "gating"}}}).at("items");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].at("status"), "applied");
  EXPECT_EQ(both[0].at("kind"), "gating");
  EXPECT_EQ(both[0].at("origin"), "rule");
  // The older verdict stays in the list and only changes its status.
  EXPECT_EQ(both[1].at("status"), "superseded");
  EXPECT_EQ(same, c);
  // The gate's verdict names no model call, even with a classify call on its message, and
  // shows the confidence it stored.
  auto gated = ok("audit.get", {{"entryId", "c:" + std::to_string(later)}});
  EXPECT_TRUE(gated.at("call").is_null());
  EXPECT_TRUE(gated.at("confidence").is_null());
  exec("UPDATE classification SET confidence = 0.25 WHERE message_id = " + std::to_string(later));
  // Ties a classify call to the gated message. The entry must still show no call: who decided
  // counts, not which calls happen to mention the message.
  exec("INSERT INTO llm_call_ref(message_id, call_id) VALUES (" + std::to_string(later) + ", 1)");
  gated = ok("audit.get", {{"entryId", "c:" + std::to_string(later)}});
  EXPECT_TRUE(gated.at("call").is_null());
  EXPECT_EQ(gated.at("confidence"), 0.25);
}

// A draft reply call is shown by the AI draft that answers its message when it is that
// message's newest one; an older call, and one for a message that got no draft, are listed
// on their own, the latter with why the background job did not draft.
TEST_F(AuditTest, DraftReplyCallsBehindDraftsAndAttempts) {
  exec(
      "CREATE TABLE IF NOT EXISTS llm_call_ref(message_id INTEGER NOT NULL, call_id INTEGER NOT "
      "NULL, PRIMARY KEY(message_id, call_id)) STRICT, WITHOUT ROWID");
  exec(
      "CREATE TABLE IF NOT EXISTS assist_draft_attempt(message_id INTEGER PRIMARY KEY, "
      "account_id INTEGER NOT NULL, conversation_id INTEGER NOT NULL, outcome TEXT NOT NULL, "
      "reason TEXT, attempts INTEGER NOT NULL DEFAULT 0, prompt_version INTEGER NOT NULL, "
      "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL) STRICT");
  // Three messages for three outcomes: one answered by a draft, one that needed no reply, and one
  // that was skipped with a reason.
  auto [answered, c1] = mail({.thread = "d", .at = 10});
  auto [skipped, c2] = mail({.thread = "n", .at = 20});
  auto [declined, c3] = mail({.thread = "w", .at = 30});
  exec(
      "INSERT INTO llm_call(id, task, provider, model, account_id, cost_micro_usd, status, "
      "created_at) VALUES (1, 'draft_reply', 'p', 'old', 1, 2, 'ok', 100), (2, 'draft_reply', "
      "'p', 'new', 1, 5, 'ok', 200), (3, 'draft_reply', 'p', 'm', 1, 1, 'ok', 300), (4, "
      "'draft_reply', 'p', 'm', 1, 1, 'ok', 400)");
  exec("INSERT INTO llm_call_ref(message_id, call_id) VALUES (" + std::to_string(answered) +
       ", 1), (" + std::to_string(answered) + ", 2), (" + std::to_string(skipped) + ", 3), (" +
       std::to_string(declined) + ", 4)");
  // The first attempt has only an outcome, the second also a reason. The explanation shown takes
  // the reason where there is one and the outcome otherwise, giving "too long" and "no_reply".
  exec(
      "INSERT INTO assist_draft_attempt(message_id, account_id, conversation_id, outcome, "
      "reason, prompt_version, created_at, updated_at) VALUES (" +
      std::to_string(skipped) + ", 1, " + std::to_string(c2) + ", 'no_reply', NULL, 1, 0, 0), (" +
      std::to_string(declined) + ", 1, " + std::to_string(c3) +
      ", 'skipped', 'too long', 1, 0, 0)");
  const std::string draft = "0190a000-0000-7000-8000-000000000078";
  // The draft was created at 150, between its message's two calls at 100 and 200. The entry must
  // not use this time, as the check of createdAt shows.
  exec(
      "INSERT INTO draft(id, account_id, conversation_id, reply_to_message_id, kind, subject, "
      "to_json, cc_json, bcc_json, doc_json, doc_version, attachments_json, origin, state, "
      "remote_state, local_rev, updated_at, created_at) VALUES ('" +
      draft + "', 1, " + std::to_string(c1) + ", " + std::to_string(answered) +
      ", 'reply', 'Re', '[]', '[]', '[]', '{}', 1, '[]', 'ai', 'ai_proposed', 'local_only', 1, "
      "0, 150)");
  const auto items = ok("audit.list", {{"kinds", {"draft", "call"}}}).at("items");
  std::vector<std::string> listed;
  for (const auto& item : items) listed.push_back(item.at("entryId"));
  // Ordered by 400, 300, 200 and 100. The draft takes the time 200 from the newest call of its
  // message and replaces it in the list, while the older call remains as an entry of its own.
  EXPECT_EQ(listed, (std::vector<std::string>{"l:4", "l:3", "d:" + draft, "l:1"}));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].at("why"), "Not drafted: too long");
  EXPECT_EQ(items[1].at("why"), "Not drafted: no_reply");
  // The draft takes the time and the model of the newest call that read its message.
  EXPECT_EQ(items[2].at("createdAt"), 200);
  EXPECT_EQ(items[2].at("model"), "new");
  EXPECT_EQ(items[2].at("costMicroUsd"), 5);
  EXPECT_FALSE(items[3].contains("why") && !items[3].at("why").is_null());
}

// A suggestion's proposed kind is read as text or null; any other value is a row of the wrong
// shape, and the page fails rather than show a number as the kind.
TEST_F(AuditTest, SuggestionRowsOfTheWrongShapeFailThePage) {
  auto [m, c] = mail({.thread = "p"});
  // An absent expectation means that the page fails. A kind of null and a text that does not parse
  // both fall back to the suggestion's own kind, action; a number is refused, be it whole or not.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"kind":"archive"})", "archive"},
      {R"({"kind":null})", "action"},
      {"not json", "action"},
      {R"({"kind":5})", std::nullopt},
      {R"({"kind":1.5})", std::nullopt},
  };
  for (const auto& [params, what] : cases) {
    exec("DELETE FROM suggestion");
    // The id is one more than the largest integer up to which a double is exact. If it went
    // through a floating point number on the way, the entry would come back with another id.
    exec(
        "INSERT INTO suggestion(id, account_id, conversation_id, kind, params_json, "
        "source_version, status, created_at) VALUES (9007199254740993, 1, " +
        std::to_string(c) + ", 'action', '" + params + "', 1, 'pending', 10)");
    const json list_input = {{"kinds", {"autonomy"}}};
    if (what) {
      auto items = ok("audit.list", list_input).at("items");
      ASSERT_EQ(items.size(), 1u) << params;
      EXPECT_EQ(items[0].at("what"), *what) << params;
      EXPECT_EQ(items[0].at("entryId"), "s:9007199254740993");
      // The detail has to show the entry exactly as the list does, so the two can be used in place
      // of each other.
      EXPECT_EQ(ok("audit.get", {{"entryId", "s:9007199254740993"}}).at("entry"), items[0]);
      // The other sources still read beside it: an AI draft with its subject as the label.
      const std::string draft = "0190a000-0000-7000-8000-000000000077";
      exec(
          "INSERT INTO draft(id, account_id, kind, subject, to_json, cc_json, bcc_json, doc_json, "
          "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at, "
          "created_at) VALUES ('" +
          draft +
          "', 1, 'new', 'Plan', '[]', '[]', '[]', '{}', 1, '[]', 'ai', 'ai_proposed', "
          "'local_only', 1, 0, 20)");
      auto drafts = ok("audit.list", json{{"kinds", {"draft"}}}).at("items");
      ASSERT_EQ(drafts.size(), 1u);
      EXPECT_EQ(drafts[0].at("entryId"), "d:" + draft);
      EXPECT_EQ(drafts[0].at("target").at("label"), "Plan");
      EXPECT_EQ(ok("audit.get", {{"entryId", "d:" + draft}}).at("entry"), drafts[0]);
      // Removed so that the next case can insert a draft under the same id.
      exec("DELETE FROM draft WHERE id = '" + draft + "'");
    } else {
      // A failure of the whole page and not of the one row. Here a wrong type is an error, whereas
      // an action whose id does not read is simply left out.
      EXPECT_THAT(call("audit.list", list_input), Fails(ErrorCode::kInternal, "database error"))
          << params;
      EXPECT_THAT(call("audit.get", {{"entryId", "s:9007199254740993"}}),
                  Fails(ErrorCode::kInternal, "database error"))
          << params;
    }
  }
}

// An action on senders names the first one by the name seen, trimmed of any white space, or
// by the address when that name is blank.
TEST_F(AuditTest, SenderTargetsTrimTheSeenNameOfAnyWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xC2\xA0", "s0@example.com"},                   // no-break space
      {"\t", "s1@example.com"},                         // tab
      {"\xE3\x80\x80 \xE2\x80\xA8", "s2@example.com"},  // ideographic space, line separator
      {"\xC2\xA0"
       "Bea\xE2\x80\x87",
       "Bea"},  // figure space
      {" Ann ", "Ann"},
  };
  // Kept by entry id, so the check does not depend on the order in which the page lists the
  // actions.
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    auto [m, c] = mail({.thread = "s" + n, .from = "s" + n + "@example.com"});
    const auto sender =
        count("SELECT from_participant FROM message WHERE id = " + std::to_string(m));
    exec("UPDATE participant SET display_name_seen = '" + cases[i].first +
         "' WHERE id = " + std::to_string(sender));
    const int seq = static_cast<int>(i) + 1;
    // The same sender is named twice. The first one gives the label and the second still counts as
    // one more, so the rest is counted without looking for repeats.
    put_action(uuid(seq), seq, "block", R"({"kind":"archive"})", "ai", "[1]", 10 + seq,
               json({{"type", "senders"}, {"participantIds", {sender, sender}}}).dump());
    expected["a:" + uuid(seq)] = cases[i].second;
  }
  const auto items = ok("audit.list", {{"kinds", {"autonomy"}}}).at("items");
  ASSERT_EQ(items.size(), cases.size());
  for (const auto& item : items) {
    EXPECT_EQ(item.at("target").at("label"), expected.at(item.at("entryId"))) << item.at("entryId");
    EXPECT_EQ(item.at("target").at("more"), 1);
  }
}

// Targets other than conversations: the first item named, the rest counted; a draft without
// a conversation shows its subject only when it is not blank, as stored.
TEST_F(AuditTest, ActionTargetsNameTheirFirstItem) {
  auto [m, c] = mail({.thread = "t9", .from = "ann@example.com"});
  // This local helper hides the fixture's draft(), because the test needs drafts with a fixed id
  // and no conversation.
  const auto draft = [&](const std::string& id, const std::string& subject) {
    exec(
        "INSERT INTO draft(id, account_id, kind, subject, to_json, cc_json, bcc_json, doc_json, "
        "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at, "
        "created_at) VALUES ('" +
        id + "', 1, 'new', '" + subject +
        "', '[]', '[]', '[]', '{}', 1, '[]', 'user', 'editing', 'local_only', 1, 0, 20)");
  };
  const std::string blank = "0190a000-0000-7000-8000-000000000081";
  const std::string spaced = "0190a000-0000-7000-8000-000000000082";
  draft(blank, "\xE3\x80\x80\xC2\xA0");
  draft(spaced, " Plan ");
  struct Case {
    json target;
    json thread;
    json label;
    int more;
  };
  // more is the number of items after the first, whether they exist or not: three contacts give 2.
  // When the first message is gone the target has no thread, and an empty list gives 0 and not a
  // negative count.
  const std::vector<Case> cases = {
      {{{"type", "contacts"}, {"contactIds", {999, 5, 6}}}, nullptr, nullptr, 2},
      {{{"type", "draft"}, {"draftId", "0190a000-0000-7000-8000-000000000099"}},
       nullptr,
       nullptr,
       0},
      {{{"type", "draft"}, {"draftId", blank}}, nullptr, nullptr, 0},
      {{{"type", "draft"}, {"draftId", spaced}}, nullptr, " Plan ", 0},
      {{{"type", "messages"}, {"messageIds", {m, m + 100}}}, c, nullptr, 1},
      {{{"type", "messages"}, {"messageIds", {m + 100}}}, nullptr, nullptr, 0},
      {{{"type", "threads"}, {"threadIds", json::array()}}, nullptr, nullptr, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int seq = static_cast<int>(i) + 1;
    put_action(uuid(seq), seq, "archive", R"({"kind":"archive"})", "ai", "[1]", 10 + seq,
               cases[i].target.dump());
  }
  const auto items = ok("audit.list", {{"kinds", {"autonomy"}}}).at("items");
  ASSERT_EQ(items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Cases are stored oldest first and listed newest first, so case i is found counting from the
    // end.
    const auto& item = items[cases.size() - 1 - i];
    SCOPED_TRACE(cases[i].target.dump());
    ASSERT_EQ(item.at("entryId"), "a:" + uuid(static_cast<int>(i) + 1));
    EXPECT_EQ(item.at("target").at("threadId"), cases[i].thread);
    // The subject " Plan " keeps its spaces, unlike in action.get, where the subject of an
    // acted-on draft is trimmed. White space matters here only for deciding whether the subject is
    // blank.
    EXPECT_EQ(item.at("target").at("label"), cases[i].label);
    EXPECT_EQ(item.at("target").at("more"), cases[i].more);
  }
}

// A conversation's label is its projected subject, else its latest message's, as stored and
// none when blank; its sender is that of the latest incoming message, else the latest sent.
TEST_F(AuditTest, ConversationLabelsAndSendersOfActionTargets) {
  struct Case {
    const char* name;
    std::optional<std::string> projected;                // none: NULL in the projection
    std::vector<std::pair<std::string, bool>> messages;  // sender, outgoing; sent in this order
    std::vector<std::string> subjects;                   // one per message
    json label;
    std::string sender;
  };
  // A blank projected subject gives no label and does not fall back to the message's "Other"; only
  // a NULL does. In the third case label and sender come from different messages: the subject from
  // the later, outgoing one, the sender from the earlier, incoming one.
  const std::vector<Case> cases = {
      {"projected subject kept untrimmed",
       " Hi\u00a0",
       {{"ann@example.com", false}},
       {"Other"},
       " Hi\u00a0",
       "ann@example.com"},
      {"blank projected subject",
       "\u3000",
       {{"bo@example.com", false}},
       {"Other"},
       nullptr,
       "bo@example.com"},
      {"latest message's subject",
       std::nullopt,
       {{"cy@example.com", false}, {"me@example.com", true}},
       {"Earlier", "Later"},
       "Later",
       "cy@example.com"},
      {"only sent mail",
       std::nullopt,
       {{"me2@example.com", true}},
       {"\u2028"},
       nullptr,
       "me2@example.com"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::int64_t conversation = 0;
    for (std::size_t j = 0; j < c.messages.size(); ++j) {
      // The times rise with j, so the last message of a case is also its latest.
      auto [m, conv] = mail({.thread = "lbl" + std::to_string(i),
                             .at = 1000 + static_cast<std::int64_t>(j),
                             .outgoing = c.messages[j].second,
                             .from = c.messages[j].first});
      conversation = conv;
      exec("UPDATE message SET subject = '" + c.subjects[j] + "' WHERE id = " + std::to_string(m));
    }
    // Writes a real NULL when the case has no projected subject. An empty string would be a blank
    // subject and lead to another rule.
    exec("UPDATE conv_index SET subject = " +
         (c.projected ? "'" + *c.projected + "'" : std::string("NULL")) +
         " WHERE conversation_id = " + std::to_string(conversation));
    const int seq = static_cast<int>(i) + 1;
    put_action(uuid(seq), seq, "archive", R"({"kind":"archive"})", "ai", "[1]", 10 + seq,
               json({{"type", "threads"}, {"threadIds", {conversation}}}).dump());
  }
  const auto items = ok("audit.list", {{"kinds", {"autonomy"}}}).at("items");
  ASSERT_EQ(items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& target = items[cases.size() - 1 - i].at("target");
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(target.at("label"), cases[i].label);
    EXPECT_EQ(target.at("sender"), cases[i].sender);
  }
}

// A tool call's mailbox is the first of its list only when the whole text reads as a list of
// account ids.
TEST_F(AuditTest, ToolCallMailboxIsTheFirstOfAListOfAccountIds) {
  // One bad element spoils the list: [1,"x"] gives no mailbox although its first entry is a valid
  // id. The long number does not fit a signed 64-bit id, and an object or a fraction is no list of
  // ids either.
  const std::vector<std::pair<std::string, json>> cases = {
      {"[2,1]", 2},          {"[1,\"x\"]", nullptr}, {"[18446744073709551615]", nullptr},
      {"[1.5]", nullptr},    {"[]", nullptr},        {"{\"a\":1}", nullptr},
      {"not json", nullptr},
  };
  for (const auto& [list, account] : cases) {
    exec("DELETE FROM mcp_call");
    exec(
        "INSERT INTO mcp_call(client_id, tool, account_ids_json, args_digest, result_code, "
        "duration_ms, created_at) VALUES (1, 'list', '" +
        list + "', x'00', 'ok', 1, 3000)");
    const auto items = ok("audit.list", {{"kinds", {"mcp"}}}).at("items");
    // The call is listed in each case. An unreadable list costs the entry its mailbox, not its
    // place on the page.
    ASSERT_EQ(items.size(), 1u) << list;
    EXPECT_EQ(items[0].at("accountId"), account) << list;
  }
}

}  // namespace
}  // namespace orvel::actions::testing
