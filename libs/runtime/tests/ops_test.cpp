// The runtime's own operations: their registration table against the fixed specs, the
// desktop shell's registrations winning, the bodies not built yet, and the live ones
// through the real dispatcher of a real runtime (settings journaled and undone, status,
// jobs, information, the default mail client, the diagnostics archive, the shell
// fallbacks).
#include <zip.h>

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/app_ops.h"
#include "builder_version.h"
#include "fixture.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/llm/service.h"
#include "orvel/runtime/diagnostics.h"
#include "orvel/runtime/ops.h"
#include "orvel/runtime/shell_configuration.h"
#include "orvel/runtime/wiring.h"
#include "orvel/testing/recording_shell.h"
#include "settings/settings.h"
#include "settings/settings_ops.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
using kernel::Caller;
using kernel::ErrorCode;
using kernel::Topic;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::home_builder;
using testing::TempHome;

// ---- the table ----------------------------------------------------------------------------

struct Expected {
  // The position counts as well as the name: the table test compares row i of this list with row i
  // of ops::table(), so a row moved in one place must move in the other.
  const char* name;
  const char* owner;
  // True adds the system bit to the expected caller mask, which is compared whole: one caller too
  // many fails the test just as one too few does.
  bool system;  // callers: the front end, and the system too
  kernel::Scope scope;
  // Each letter is looked up on its own, so "KM" and "MK" mean the same, and an empty string
  // expects all three properties to be off.
  const char* flags;  // K call class 1, M main window only, A account-checked input
  // Compared as a whole vector, so the order of the topics has to match the spec too: app.jobs
  // must list sync, llm, flow in that order.
  std::vector<Topic> reads;
  std::vector<Topic> writes;
};

// The specification written out a second time by hand, so that a changed scope, caller or topic in
// the runtime's own table shows up as a difference here. A new operation needs a row here at the
// same position, and the tests below that expect 48 registered names need their number raised.
const std::vector<Expected>& expected_rows() {
  using kernel::Scope;
  // One-letter and three-letter aliases keep nearly every row on one line, which makes the columns
  // comparable by eye.
  constexpr Scope R = Scope::kRead, D = Scope::kDraft, A = Scope::kAdmin;
  constexpr Topic acc = Topic::kAccount, con = Topic::kContact, dra = Topic::kDraft,
                  flo = Topic::kFlow, kno = Topic::kKnowledge, llm = Topic::kLlm,
                  msg = Topic::kMessage, out = Topic::kOutbox, set = Topic::kSetting,
                  sug = Topic::kSuggestion, syn = Topic::kSync, thr = Topic::kThread,
                  vie = Topic::kView;
  // A function-local static is built at the first call and then shared, so the reference handed
  // out stays valid for the whole run.
  static const std::vector<Expected> rows = {
      {"settings.get", "WP-19", true, R, "", {set}, {}},
      {"settings.patch", "WP-19", false, A, "KM", {}, {set}},
      {"app.info", "WP-19", true, R, "", {}, {}},
      {"app.defaultMailStatus", "WP-19", false, R, "", {}, {}},
      {"app.setDefaultMail", "WP-19", false, A, "KM", {}, {}},
      {"app.jobs", "WP-19", true, R, "A", {syn, llm, flo}, {}},
      {"app.status", "WP-19", false, R, "A", {syn, acc, llm}, {}},
      {"app.exportDiagnostics", "WP-19", false, A, "KM", {syn}, {}},
      {"account.remove", "WP-19", false, A, "KM", {}, {acc, thr, msg, out, dra}},
      {"google.clientStatus", "WP-10", false, R, "", {acc}, {}},
      {"google.setClient", "WP-10", false, A, "KM", {}, {acc}},
      {"google.deleteClient", "WP-10", false, A, "KM", {}, {acc}},
      {"attachment.save", "WP-19", false, R, "KA", {msg}, {}},
      {"attachment.saveAll", "WP-19", false, R, "KA", {msg}, {}},
      {"attachment.open", "WP-19", false, R, "KA", {msg}, {}},
      {"attachment.quickLook", "WP-19", false, R, "KA", {msg}, {}},
      {"attachment.quickLookDraft", "WP-19", false, R, "KA", {dra, msg}, {}},
      {"attachment.reveal", "WP-19", false, R, "KA", {msg}, {}},
      {"attachment.preview", "WP-19", false, R, "A", {msg}, {}},
      {"message.openImage", "WP-19", false, R, "KA", {msg}, {}},
      {"shell.openLink", "WP-20", false, R, "KA", {msg}, {}},
      {"shell.openUrl", "WP-20", false, R, "K", {}, {}},
      {"shell.copyText", "WP-20", false, R, "K", {}, {}},
      {"shell.pickFolder", "WP-20", false, R, "KM", {}, {}},
      {"thread.print", "WP-20", false, R, "KA", {thr}, {}},
      {"window.openCompose", "WP-20", false, D, "KA", {}, {}},
      {"window.dockCompose", "WP-20", false, D, "KA", {}, {}},
      {"window.focusMain", "WP-20", true, R, "K", {}, {}},
      {"window.closeCompose", "WP-20", false, D, "K", {}, {}},
      {"menu.setAccelerators", "WP-20", false, R, "K", {}, {}},
      {"menu.setEnabled", "WP-20", false, R, "K", {}, {}},
      {"shell.exportImage", "WP-20", false, R, "KM", {}, {}},
      {"shell.systemFormats", "WP-20", false, R, "", {}, {}},
      {"meeting.current", "WP-19", false, R, "", {acc}, {}},
      {"meeting.dismiss", "WP-19", false, R, "K", {}, {}},
      {"meeting.join", "WP-19", false, R, "K", {acc}, {}},
      {"meeting.open", "WP-19", false, R, "K", {acc}, {}},
      {"meeting.preview", "WP-19", false, R, "KM", {acc}, {}},
      {"message.copyAs", "WP-20", false, R, "KA", {msg}, {}},
      {"data.cleanResync", "WP-19", false, A, "KM", {thr, msg, out}, {thr, msg, sug, acc, syn}},
      {"data.exportImportant", "WP-19", false, A, "KM", {set, thr, con, vie, kno}, {}},
      {"data.backup", "WP-19", false, A, "KM", {set, thr, msg, con}, {}},
      {"data.importPreview", "WP-19", false, A, "KM", {set, thr, con, vie, kno}, {}},
      {"data.import", "WP-19", false, A, "KM", {}, {set, thr, con, vie, kno}},
      {"app.updateStatus", "WP-19", false, R, "", {}, {}},
      {"app.updateCheck", "WP-19", false, A, "KM", {}, {}},
      {"app.updateInstall", "WP-19", false, A, "KM", {}, {}},
      {"app.restart", "WP-19", false, A, "KM", {}, {}},
  };
  return rows;
}

// Going through string_view gives a plain search of the C string: has("KM", 'M') is true, and
// has("", 'K') is false because nothing is found.
bool has(const char* flags, char flag) {
  return std::string_view(flags).find(flag) != std::string_view::npos;
}

// Checks two things per row: the position in ops::table() and the spec that registration really
// put in the registry. The second lookup goes by name, so it also catches a row that is in the
// table but was not registered.
TEST(RuntimeOpsTable, EveryRegisteredSpecMatchesItsRow) {
  kernel::Registry registry;
  ops::register_operations(registry);
  // This has to stop the test and not merely record a failure: the loop runs to the length of the
  // expected list and uses the same index on ops::table(), so a shorter table would be read past
  // its end.
  ASSERT_EQ(ops::table().size(), expected_rows().size());
  EXPECT_EQ(registry.size(), expected_rows().size());
  for (std::size_t i = 0; i < expected_rows().size(); ++i) {
    const auto& want = expected_rows()[i];
    EXPECT_EQ(ops::table()[i].name, want.name) << "row " << i + 1;
    const auto* entry = registry.find(want.name);
    // Ends the test before entry is dereferenced below; a missing name would otherwise crash and
    // hide which row was absent.
    ASSERT_NE(entry, nullptr) << want.name;
    const auto& spec = entry->spec;
    // The mask is built from the front end's bit, which every row has, plus the system's. For
    // settings.get that is kUi | kSystem, for settings.patch it is kUi alone, so a workflow or MCP
    // bit in a spec would be a mismatch.
    const std::uint8_t callers =
        kernel::caller_bits::kUi | (want.system ? kernel::caller_bits::kSystem : 0);
    EXPECT_EQ(spec.owner, want.owner) << want.name;
    EXPECT_EQ(spec.callers, callers) << want.name;
    EXPECT_EQ(spec.scope, want.scope) << want.name;
    // Compares two booleans, so it works both ways: a row with K must be a command, and a row
    // without it must not be one. The next check rules out a stream for both.
    EXPECT_EQ(spec.kind == kernel::OpKind::kCommand, has(want.flags, 'K')) << want.name;
    EXPECT_NE(spec.kind, kernel::OpKind::kStream) << want.name;
    EXPECT_EQ(spec.main_only, has(want.flags, 'M')) << want.name;
    EXPECT_EQ(spec.account_check, has(want.flags, 'A')) << want.name;
    // From here some properties are the same for the whole table and so have no column: nothing
    // outbound, nothing streaming, nothing offered over MCP. An operation that needs one of them
    // would need a new column in the expected rows.
    EXPECT_FALSE(spec.outbound) << want.name;
    EXPECT_FALSE(spec.streaming) << want.name;
    EXPECT_FALSE(spec.mcp.has_value()) << want.name;
    EXPECT_EQ(spec.reads, want.reads) << want.name;
    EXPECT_EQ(spec.writes, want.writes) << want.name;
    EXPECT_FALSE(spec.description.empty()) << want.name;
    // call_registered takes the first alternative of the handler without looking, so this check is
    // also what lets the tests below call any row directly.
    EXPECT_FALSE(entry->handler.is_stream()) << want.name;
  }
}

// The descriptions the front end and the console show for the link and copy operations.
TEST(RuntimeOpsTable, DescriptionsAreStoredAsWritten) {
  kernel::Registry registry;
  ops::register_operations(registry);
  // The leading space belongs to the stored text and the comparison is exact, so trimming or
  // rewording a description in the table breaks the test until it is changed here as well.
  const std::pair<const char*, const char*> cases[] = {
      {"google.setClient",
       " 0.7.7: store the user's own Google Cloud OAuth client (`google-client:byo`; the secret "
       "is never returned)."},
      {"google.deleteClient",
       " 0.7.7: forget the user's own Google client; the mailboxes it issued go into reauth."},
      {"google.clientStatus",
       " 0.7.7: the Google OAuth clients this Mac can use (built-in, own, orvel) and how many "
       "mailboxes each issued."},
      {"message.copyAs",
       " R9-01: copy a message body as plain text or Markdown (as the reader shows it) to the "
       "clipboard; the text never comes back to the UI. `NOT_FOUND` when the body is not "
       "cached."},
      {"shell.openLink",
       " Open a link from a message (http/https; mailto \u2192 compose; risky hosts need "
       "confirmation)."},
  };
  for (const auto& [name, description] : cases) {
    const auto* entry = registry.find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->spec.description, description) << name;
  }
}

TEST(RuntimeOpsTableDeathTest, RegisteringTwiceStopsAtTheFirstRow) {
  // The statement runs in a child process, so the registry is built inside it and the parent is
  // left untouched. The expected text names settings.get, the first row: a second registration
  // must stop there and not go on to later rows.
  EXPECT_DEATH(
      {
        kernel::Registry registry;
        ops::register_operations(registry);
        ops::register_operations(registry);
      },
      "op settings.get registered twice");
}

// Calls a handler straight from the registry, without the dispatcher. The checks on window, caller
// kind and scope that the dispatcher tests further down expect are therefore not in play, and an
// answer seen here is the handler's own. By default the context is empty, so a handler that gets
// as far as looking up a service has to report it missing.
kernel::OpResult call_registered(const kernel::Registry& registry, std::string_view name,
                                 json input, kernel::Ctx ctx = kernel::Ctx::builder().build(),
                                 Caller caller = Caller::ui("main")) {
  const auto* entry = registry.find(name);
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // here and the next line returns a made-up error. Its text, "absent", differs from the refusals
  // the tests look for, so a missing name is not taken for an expected answer.
  EXPECT_NE(entry, nullptr) << name;
  if (entry == nullptr) return std::unexpected(kernel::ApiError(ErrorCode::kInternal, "absent"));
  // A reference into the registry's own entry, not a copy. The handler is a coroutine that may
  // still use its callable while it runs, so the registry has to live until run_on returns; it
  // does, since the caller holds it.
  const auto& fn = *std::get<0>(entry->handler.fn);
  asio::io_context io;
  return testing::run_on(io, fn(std::move(ctx), std::move(caller), std::move(input)));
}

// A well-formed input for each operation whose body is not built yet.
const std::map<std::string, json>& pending_inputs() {
  static const std::map<std::string, json> inputs = {};
  return inputs;
}

// Which bodies are built: the others read their input and say what is missing.
TEST(RuntimeOpsTable, BodiesNotBuiltYetAnswerServiceNotWired) {
  kernel::Registry registry;
  ops::register_operations(registry);
  std::size_t pending = 0;
  for (const auto& row : ops::table()) {
    const bool waits = pending_inputs().contains(std::string(row.name));
    // The live mark has to be the exact opposite of being listed in pending_inputs(), so neither
    // can be changed alone.
    EXPECT_EQ(row.live, !waits) << row.name;
    if (!waits) continue;
    ++pending;
    EXPECT_THAT(call_registered(registry, row.name, pending_inputs().at(std::string(row.name))),
                testing::RefusalIs(ErrorCode::kInternal, "service not wired"))
        << row.name;
    EXPECT_THAT(call_registered(registry, row.name, json(nullptr)),
                testing::RefusalIs(ErrorCode::kValidationFailed,
                                   "input does not match the operation schema"))
        << row.name;
  }
  EXPECT_EQ(pending, 0u);
}

// An operation called in a context without any service, and the answer it must give.
struct Refusal {
  // Code and message are both compared. Several refusals share a code, such as the two texts used
  // with kValidationFailed, so the message is what tells which check gave the answer.
  const char* op;
  json input;
  Caller caller;
  ErrorCode code;
  const char* message;
};

// Registers once and then gives every case a context of its own with nothing in it. That makes the
// order of checks visible: a refusal other than "service not wired" must have been decided before
// any service was looked up, and "service not wired" means that the earlier checks were passed.
void expect_refusals(const std::vector<Refusal>& cases) {
  kernel::Registry registry;
  ops::register_operations(registry);
  for (const auto& c : cases) {
    EXPECT_THAT(call_registered(registry, c.op, c.input, kernel::Ctx::builder().build(), c.caller),
                testing::RefusalIs(c.code, c.message))
        << c.op << " " << c.input.dump();
  }
}

// The data operations and the account removal judge the caller, and a backup its passphrase,
// before they look for any service: a context without one still gets those answers.
TEST(RuntimeOpsTable, DataOperationsCheckTheCallerAndPassphraseFirst) {
  // Setting the account list is what makes a caller limited; left unset, as Caller::ui("main")
  // leaves it here, it covers every mailbox. The same import that is refused for this caller gets
  // as far as the services for an unlimited one.
  Caller limited = Caller::ui("main");
  limited.accounts = std::vector<kernel::AccountId>{kernel::AccountId(1)};
  // The passphrase is acceptable here, so the first case can fail on the caller alone. The case
  // after it turns this round: an unlimited caller with "seven!!", seven characters, which is
  // refused as too short.
  const json backup = {{"path", "/nowhere"}, {"passphrase", "long enough pass"}};
  // The two kinds of refusal differ on purpose. Data operations tell a limited caller that access
  // is lacking, while account.remove answers "account not found" for account 5, outside the list
  // {1}, and so does not reveal whether it exists. For account 1 the same call passes and reaches
  // the service lookup, even with confirm false. An import with no sections also gets that far, so
  // an empty list is not a schema error.
  expect_refusals({
      {"data.backup", backup, limited, ErrorCode::kPermissionDenied,
       "export and import need access to every mailbox"},
      {"data.backup",
       {{"path", "/nowhere"}, {"passphrase", "seven!!"}},
       Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "validation failed"},
      {"data.exportImportant",
       {{"path", "/nowhere"}},
       limited,
       ErrorCode::kPermissionDenied,
       "export and import need access to every mailbox"},
      {"data.importPreview",
       {{"path", "/nowhere"}},
       limited,
       ErrorCode::kPermissionDenied,
       "export and import need access to every mailbox"},
      {"data.import",
       {{"path", "/nowhere"}, {"sections", {"settings"}}},
       limited,
       ErrorCode::kPermissionDenied,
       "export and import need access to every mailbox"},
      {"data.import",
       {{"path", "/nowhere"}, {"sections", json::array()}},
       Caller::ui("main"),
       ErrorCode::kInternal,
       "service not wired"},
      {"data.cleanResync",
       {{"confirm", false}},
       limited,
       ErrorCode::kPermissionDenied,
       "export and import need access to every mailbox"},
      {"account.remove",
       {{"accountId", 5}, {"confirm", false}},
       limited,
       ErrorCode::kNotFound,
       "account not found"},
      {"account.remove",
       {{"accountId", 1}, {"confirm", false}},
       limited,
       ErrorCode::kInternal,
       "service not wired"},
  });
}

// A settings patch is checked, then its account, and only then are the services looked up;
// a settings read looks its services up before it judges the account.
TEST(RuntimeOpsTable, SettingsOperationsCheckInTheirOrder) {
  // Limited to account 1, so that account 5 stands for a mailbox the caller may not see and
  // account 1 for one it may.
  Caller limited = Caller::ui("main");
  limited.accounts = std::vector<kernel::AccountId>{kernel::AccountId(1)};
  // The outermost braces make this an array holding one object, since nlohmann::json turns a list
  // of key and value pairs into an object and a list of anything else into an array. With one pair
  // of braces fewer it would be a bare object, which is not a list of changes.
  const json change = {{{"key", "ai.enabled"}, {"value", false}}};
  // Each case passes the checks of the one before and stops at the next: no changes at all is a
  // validation error, then account 5 is hidden, then account 1 reaches the missing service. The
  // last case shows the read's different order, as the same account 5 now gives "service not
  // wired" and not "account not found".
  expect_refusals({
      {"settings.patch",
       {{"scope", {{"type", "global"}}}, {"changes", json::array()}},
       Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "validation failed"},
      {"settings.patch",
       {{"scope", {{"type", "account"}, {"accountId", 5}}}, {"changes", change}},
       limited,
       ErrorCode::kNotFound,
       "account not found"},
      {"settings.patch",
       {{"scope", {{"type", "account"}, {"accountId", 1}}}, {"changes", change}},
       limited,
       ErrorCode::kInternal,
       "service not wired"},
      {"settings.get", {{"accountId", 5}}, limited, ErrorCode::kInternal, "service not wired"},
  });
}

// A scalar is no input record of any operation: refused before a service is looked up.
TEST(RuntimeOpsTable, AScalarInputIsRefusedBeforeAnyServiceIsLookedUp) {
  kernel::Registry registry;
  ops::register_operations(registry);
  for (const auto& row : ops::table()) {
    // Four kinds of scalar for each of the 48 rows. An empty object is left out deliberately,
    // since for operations without required fields, such as shell.pickFolder, it is a valid input.
    for (const json& input : {json(nullptr), json("x"), json(1), json(true)}) {
      EXPECT_THAT(call_registered(registry, row.name, input),
                  testing::RefusalIs(ErrorCode::kValidationFailed,
                                     "input does not match the operation schema"))
          << row.name << " " << input.dump();
    }
  }
}

// The desktop shell registers its five first; the runtime's versions then stay out, and
// every other name is still registered once.
TEST(RuntimeOpsTable, TheDesktopShellsRegistrationsWin) {
  // Each name must be a row of the table, because the result of find_row is dereferenced below
  // without a check.
  const char* desktop[] = {"window.closeCompose", "menu.setEnabled", "shell.exportImage",
                           "menu.setAccelerators", "shell.systemFormats"};
  kernel::Registry registry;
  for (const char* name : desktop) {
    kernel::UnaryFn desktop_handler = [](kernel::Ctx, kernel::Caller,
                                         json) -> asio::awaitable<kernel::OpResult> {
      co_return json{{"desktop", true}};
    };
    // The spec comes from the runtime's own row, so the two registrations differ in the handler
    // alone and the answer shows which of them is in the registry.
    registry.insert(ops::spec_of(*ops::find_row(name)),
                    kernel::OpHandler{std::make_shared<const kernel::UnaryFn>(desktop_handler)});
  }
  ops::register_operations(registry);
  // Five names were there before and 43 were added, which gives the same 48 as a plain
  // registration: nothing was doubled and nothing left out.
  EXPECT_EQ(registry.size(), 48u);
  EXPECT_THAT(call_registered(registry, "menu.setEnabled", {{"enabled", json::object()}}),
              orvel::testing::IsOkAndHolds(json{{"desktop", true}}));
  // The counterpart without a desktop: the same call now reaches the runtime's own version, which
  // accepts the input and answers an empty object.
  kernel::Registry headless;
  ops::register_operations(headless);
  EXPECT_THAT(call_registered(headless, "menu.setEnabled", {{"enabled", json::object()}}),
              orvel::testing::IsOkAndHolds(json::object()));
  // All three format fields are present and null, so a reader of the answer can rely on the keys
  // even where no desktop reports the system's formats.
  EXPECT_THAT(call_registered(headless, "shell.systemFormats", json::object()),
              orvel::testing::IsOkAndHolds(
                  json{{"dayFirst", nullptr}, {"hour24", nullptr}, {"region", nullptr}}));
}

// Copying a message body is registered only where no one registered it before.
TEST(RuntimeOpsTable, AnEarlierCopyAsStands) {
  kernel::Registry registry;
  kernel::UnaryFn earlier = [](kernel::Ctx, kernel::Caller,
                               json) -> asio::awaitable<kernel::OpResult> {
    co_return json{{"earlier", true}};
  };
  // This name is not one of the desktop shell's five but follows the same rule. Other names do
  // not: registering settings.get twice ends the process, as the death test above shows.
  registry.insert(ops::spec_of(*ops::find_row("message.copyAs")),
                  kernel::OpHandler{std::make_shared<const kernel::UnaryFn>(earlier)});
  ops::register_operations(registry);
  EXPECT_EQ(registry.size(), 48u);
  // The empty object would not tell the two handlers apart by its content; the earlier handler
  // ignores its input and gives the marker back.
  EXPECT_THAT(call_registered(registry, "message.copyAs", json::object()),
              orvel::testing::IsOkAndHolds(json{{"earlier", true}}));
}

// ---- the effect guard -----------------------------------------------------------------------

TEST(SettingsEffectGuard, TheUserOrTheSystemActingForTheUserOrItself) {
  using contract::enums::Origin;
  using kernel::CallerKind;
  struct Case {
    CallerKind caller;
    Origin origin;
    bool allowed;
  };
  // Three pairs are allowed: the front end for the user, and the system for the user or for
  // itself. The system acting for the AI, a rule, a workflow or MCP is refused, so a change
  // started by one of those does not pass by travelling through the system caller.
  const Case cases[] = {
      {CallerKind::kUi, Origin::kUser, true},
      {CallerKind::kUi, Origin::kSystem, false},
      {CallerKind::kUi, Origin::kAi, false},
      {CallerKind::kSystem, Origin::kUser, true},
      {CallerKind::kSystem, Origin::kSystem, true},
      {CallerKind::kSystem, Origin::kAi, false},
      {CallerKind::kSystem, Origin::kRule, false},
      {CallerKind::kSystem, Origin::kWorkflow, false},
      {CallerKind::kSystem, Origin::kMcp, false},
      {CallerKind::kMcp, Origin::kUser, false},
      {CallerKind::kWorkflow, Origin::kUser, false},
  };
  // The enums are printed as numbers, because a failing case has no other label to be found by.
  for (const auto& c : cases) {
    EXPECT_EQ(settings::user_change(c.caller, c.origin), c.allowed)
        << static_cast<int>(c.caller) << " " << static_cast<int>(c.origin);
  }
}

TEST(TidyPass, DueOncePerAccountWhileContactEnrichmentIsOn) {
  testing::TempDb db;
  db.add_account(1);
  db.add_account(2);
  // Asks inside a write transaction because a positive answer also leaves a mark, and both belong
  // to one commit. An error is recorded by the EXPECT and then read as false, which the checks for
  // true below would catch too.
  auto due = [&](std::int64_t account) {
    auto answer = db.db().write([&](store::WriteTx& tx) -> std::expected<bool, store::StoreError> {
      auto result = ops::tidy_due(tx, account);
      EXPECT_TRUE(result.has_value());
      return result.value_or(false);
    });
    return answer.value_or(false);
  };
  // With contact enrichment not stored the answer is no, and no mark may be written. If the pass
  // were used up here, switching the setting on later would find account 1 already done.
  EXPECT_FALSE(due(1));
  EXPECT_FALSE(db.text("SELECT value FROM meta WHERE key = 'ai.tidyPass:1'").has_value());
  // The value is stored as JSON text, so this is the boolean true and not a string.
  db.put("global", "ai.contactEnrich", "true");
  // The first question after the switch gets yes and sets the mark, the second finds the mark and
  // gets no. Account 2 has a mark of its own, so it is still due after account 1 was answered.
  EXPECT_TRUE(due(1));
  EXPECT_FALSE(due(1));
  EXPECT_TRUE(due(2));
  EXPECT_EQ(db.text("SELECT value FROM meta WHERE key = 'ai.tidyPass:1'"), "1");
}

// What the AI produces per account, in id order: knowledge automatic only with knowledge on,
// and any stored value but false counting as on; no accounts, no states.
TEST(TriageOutputs, PerAccountInIdOrderWithKnowledgeAutoOnUnlessFalse) {
  testing::TempDb db;
  // Reads anew at each call, so every case sees the settings it has just stored. If triage_outputs
  // fails the list comes back empty, which the size check in the loop reports.
  const auto states = [&] {
    auto read = db.db().read([](const store::Connection& conn) {
      return std::expected<std::vector<ops::AiOutputState>, store::StoreError>(
          ops::triage_outputs(conn).value_or(std::vector<ops::AiOutputState>{}));
    });
    EXPECT_TRUE(read.has_value());
    return read.value_or(std::vector<ops::AiOutputState>{});
  };
  EXPECT_TRUE(states().empty());
  // Added out of order: the list follows the ids.
  db.add_account(3);
  db.add_account(1);

  // A null pointer means that no row is stored, which is different from the stored text "null";
  // both occur in the cases.
  struct Case {
    const char* knowledge;       // the stored "ai.knowledge", or none
    const char* knowledge_auto;  // the stored "ai.knowledgeAuto", or none
    const char* contact_enrich;  // the stored "ai.contactEnrich", or none
    bool want_knowledge;
    bool want_auto;
    bool want_enrich;
  };
  // Knowledge and contact enrichment are off until stored as true, while the automatic part is on
  // by default once knowledge is on. There just a stored false turns it off: the string "off", 0
  // and null all still count as on. In the last case automatic is stored as true but stays off
  // because knowledge is off, and contact enrichment is on regardless.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false, false, false},
      {"true", nullptr, nullptr, true, true, false},
      {"true", "false", "true", true, false, true},
      {"true", "true", nullptr, true, true, false},
      {"true", R"("off")", nullptr, true, true, false},
      {"true", "0", nullptr, true, true, false},
      {"true", "null", nullptr, true, true, false},
      {"false", "true", "true", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.knowledge ? c.knowledge : "-") + " " +
                 (c.knowledge_auto ? c.knowledge_auto : "-"));
    // The cases share one database, so what the last one stored has to go first; otherwise a null
    // in this case would silently inherit the value before it.
    db.exec("DELETE FROM setting");
    if (c.knowledge) db.put("global", "ai.knowledge", c.knowledge);
    if (c.knowledge_auto) db.put("global", "ai.knowledgeAuto", c.knowledge_auto);
    if (c.contact_enrich) db.put("global", "ai.contactEnrich", c.contact_enrich);
    const auto got = states();
    // Stops before got[0] and got[1] are read, which a shorter list would not have.
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].account, 1);
    EXPECT_EQ(got[1].account, 3);
    for (const auto& state : got) {
      EXPECT_EQ(state.knowledge, c.want_knowledge);
      EXPECT_EQ(state.knowledge_auto, c.want_auto);
      EXPECT_EQ(state.contact_enrich, c.want_enrich);
    }
  }
}

// ---- the status computation -----------------------------------------------------------------

namespace rt = contract::types::runtime;

// The fixed 500 is the time of the last change. The check at the end of the table test expects it
// back as the issue's since, so the two numbers belong together.
app_ops::AccountSyncView sync_of(std::int64_t account, std::string phase,
                                 std::optional<ErrorCode> error, std::optional<std::uint32_t> rl) {
  return {account, std::move(phase), error, 500, rl};
}

// Turns each issue into a line such as "reauth:1 1 0": key, kind and action, the last two as enum
// numbers. The order of the issues is kept, so comparing the lists checks the sorting as well.
// Renumbering either enum changes the expected texts.
std::vector<std::string> keys_and_kinds(const std::vector<rt::StatusIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& issue : issues) {
    out.push_back(issue.key + " " + std::to_string(static_cast<int>(issue.kind)) + " " +
                  std::to_string(static_cast<int>(issue.action)));
  }
  return out;
}

TEST(StatusIssues, OneTableOfAccountsNetworkBudgetCreditsAndDisk) {
  using S = sync::AccountStatus;
  using E = ErrorCode;
  // Well above the disk limit of 2,147,483,648 bytes, so cases about something else get no disk
  // issue mixed in.
  constexpr std::uint64_t kTen = 10'000'000'000ULL;
  struct Case {
    const char* what;
    app_ops::SyncView sync;
    std::vector<std::pair<std::int64_t, S>> accounts;
    // The level and not an amount: 0 or none for fine, 1 for near the limit, 2 for used up. Of
    // these, 2 is the one that becomes an issue.
    std::optional<std::uint8_t> budget;
    // Free bytes; none means they could not be measured, and that is not reported as a full disk.
    std::optional<std::uint64_t> disk;
    bool credits;
    std::vector<std::string> want;  // "key kind action"
  };
  // The cases fix the limits from both sides. Two rate limits in a row are no issue and three are,
  // but not while the phase is "error". A failing provider counts once the phase is "error",
  // whereas a missing scope counts in any phase. An account that needs signing in again yields
  // that one issue and not its sync error as well. One byte under 2 GiB free is a disk issue,
  // exactly 2 GiB is not.
  const Case cases[] = {
      {"nothing wrong",
       {true, {sync_of(1, "steady", std::nullopt, 0)}},
       {{1, S::kOk}},
       0,
       kTen,
       false,
       {}},
      {"reauth wins over the failed phase",
       {true, {sync_of(1, "error", E::kProviderUnavailable, 0)}},
       {{1, S::kReauthRequired}},
       std::nullopt,
       kTen,
       false,
       {"reauth:1 1 0"}},
      {"rate limited with a missing scope: the error first",
       {true, {sync_of(2, "steady", E::kInsufficientScope, 3)}},
       {{2, S::kOk}},
       std::nullopt,
       kTen,
       false,
       {"sync:2 2 3", "sync:2 3 5"}},
      {"rate limited twice is not yet an issue",
       {true, {sync_of(2, "steady", std::nullopt, 2)}},
       {},
       std::nullopt,
       kTen,
       false,
       {}},
      {"rate limited in the failed phase",
       {true, {sync_of(2, "error", std::nullopt, 3)}},
       {},
       std::nullopt,
       kTen,
       false,
       {}},
      {"provider down while steady",
       {true, {sync_of(3, "steady", E::kProviderUnavailable, 0)}},
       {},
       std::nullopt,
       kTen,
       false,
       {}},
      {"provider down in the failed phase",
       {true, {sync_of(3, "error", E::kProviderUnavailable, 0)}},
       {},
       std::nullopt,
       kTen,
       false,
       {"sync:3 2 1"}},
      {"offline, budget, credits and disk, in that order",
       {false, {}},
       {},
       2,
       2'147'483'647ULL,
       true,
       {"offline 0 1", "budget 4 2", "credits 6 6", "disk 5 4"}},
      {"budget near is no issue, 2 GiB free is enough",
       {true, {}},
       {},
       1,
       2'147'483'648ULL,
       false,
       {}},
      {"disk unknown", {true, {}}, {}, std::nullopt, std::nullopt, false, {}},
      {"sign-in, rate-limit and network codes add nothing, even in the failed phase",
       {true,
        {sync_of(4, "error", E::kAuthReauthRequired, 0), sync_of(5, "error", E::kRateLimited, 0),
         sync_of(6, "error", E::kOffline, 0)}},
       {},
       std::nullopt,
       kTen,
       false,
       {}},
      {"a missing scope in the failed phase",
       {true, {sync_of(7, "error", E::kInsufficientScope, 0)}},
       {},
       std::nullopt,
       kTen,
       false,
       {"sync:7 2 3"}},
      {"an error of a later account sorts before an earlier warning",
       {true, {sync_of(2, "steady", std::nullopt, 3), sync_of(3, "error", E::kInternal, 0)}},
       {},
       std::nullopt,
       kTen,
       false,
       {"sync:3 2 1", "sync:2 3 5"}},
  };
  // The last argument is left out here, so these cases have no messages set aside; the call below
  // the loop covers that one.
  for (const auto& c : cases) {
    EXPECT_EQ(
        keys_and_kinds(app_ops::status_issues(c.sync, c.accounts, c.budget, c.disk, c.credits)),
        c.want)
        << c.what;
  }
  // Each message set aside is its own warning, named by its step and label, after the rest.
  EXPECT_EQ(
      keys_and_kinds(app_ops::status_issues({false, {}}, {}, std::nullopt, std::nullopt, false, {},
                                            {{base::crash_guard::Step::kPrepare, 1, "message 7"},
                                             {base::crash_guard::Step::kIndex, 2, "message 9"}})),
      (std::vector<std::string>{"offline 0 1", "set_aside:prepare:message 7 8 5",
                                "set_aside:index:message 9 8 5"}));
  const auto issues =
      app_ops::status_issues({true, {sync_of(3, "error", E::kProviderUnavailable, 0)}}, {},
                             std::nullopt, std::nullopt, false);
  // A separate look at one issue, since keys_and_kinds drops the code, the time and the account.
  // The size is asserted first because issues[0] would otherwise be read from an empty list.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, E::kProviderUnavailable);
  EXPECT_EQ(issues[0].since, 500);
  EXPECT_EQ(issues[0].account_id, contract::ids::AccountId(3));
}

TEST(StatusIssues, BudgetLevelsAndTheFreeSpaceReading) {
  // The level goes up at 80 percent and again at 100 percent of the limit, and 79 of 100 is still
  // below the first step.
  EXPECT_EQ(app_ops::budget_scope_level(80, 100), 1);
  EXPECT_EQ(app_ops::budget_scope_level(100, 100), 2);
  EXPECT_EQ(app_ops::budget_scope_level(79, 100), 0);
  // Amounts near the top of 64 bits. Worked out in plain 64-bit arithmetic, spent times 100 would
  // wrap to 2^64 - 200 and limit times 80 to 2^64 - 80, so a nearly used up budget would look like
  // level 0. The right answer is 1, just short of the full limit.
  EXPECT_EQ(app_ops::budget_scope_level(~0ULL - 1, ~0ULL), 1);
  // The reading comes from the line after this heading, so the heading has to be there in every
  // sample, though its words are not what is parsed.
  const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  // The fourth field counts blocks of 1024 bytes: 2,097,152 times 1024 is 2,147,483,648, exactly
  // the amount that is still enough for the status.
  EXPECT_EQ(app_ops::parse_df_available(header + "/dev/sda1 100 50 2097152 50% /\n"),
            2'147'483'648ULL);
  // With three fields there is no fourth to read, and the answer is none rather than the last
  // number found. In the next check "12x" is refused as a whole, without taking the 12 in front.
  EXPECT_EQ(app_ops::parse_df_available(header + "/dev/sda1 100 50\n"), std::nullopt);
  EXPECT_EQ(app_ops::parse_df_available(header + "/dev/sda1 100 50 12x 50% /"), std::nullopt);
  // 18,014,398,509,481,984 is 2^54, and times 1024 that is 2^64, one more than fits. The product
  // stops at the largest value, since wrapping round to 0 would report a full disk. The sample
  // also ends its line in CR LF, which must not disturb the fields.
  EXPECT_EQ(app_ops::parse_df_available(header + "/dev/sda1 1 1 18014398509481984 1% /\r\n"),
            ~0ULL);
  EXPECT_EQ(app_ops::parse_df_available(header), std::nullopt);
  // A plus sign may lead; a number past 64 bits, a minus or a lone sign reads as nothing.
  const std::pair<std::string_view, std::optional<std::uint64_t>> available[] = {
      {"+2097152", 2'147'483'648ULL},
      {"18446744073709551615", ~0ULL},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"\uff11", std::nullopt},
  };
  // Parsing and multiplying have separate limits. 18446744073709551615 still fits in 64 bits, so
  // it is read and its product held at the maximum, while the next number up does not fit and is
  // no reading at all. The full-width digit one shows that other scripts' digits are not accepted.
  for (const auto& [field, want] : available) {
    EXPECT_EQ(app_ops::parse_df_available(header + "/dev/sda1 1 1 " + std::string(field) + " 1% /"),
              want)
        << field;
  }
  EXPECT_EQ(app_ops::parse_df_available("no line feed"), std::nullopt);
  // The fields are parted by white space of any kind, not only spaces and tabs.
  EXPECT_EQ(app_ops::parse_df_available(header + "/dev/sda1\v100\f50\u00a02\u3000x\n"), 2048u);
  // A real measurement, so the test asks whether there is a reading and not how large it is. A
  // folder that does not exist gives none, which the status treats as unknown.
  EXPECT_TRUE(app_ops::disk_free_bytes("/").has_value());
  EXPECT_FALSE(app_ops::disk_free_bytes("/no/such/folder/here").has_value());
  EXPECT_EQ(app_ops::app_version(R"({"version":"2.3.4"})"), "2.3.4");
  // Valid JSON without a version and text that is no JSON both fall back to the same default, so a
  // caller gets a version string in either case.
  EXPECT_EQ(app_ops::app_version(R"({"name":"orvel"})"), "0.1.0");
  EXPECT_EQ(app_ops::app_version("not json"), "0.1.0");
  // The computer's name is trimmed of white space of any kind; bad bytes read as U+FFFD.
  const std::pair<std::string_view, std::optional<std::string>> names[] = {
      {"studio", "studio"},
      {" \tstudio\n", "studio"},
      {"\u00a0Ann\u2019s laptop\u3000", "Ann\u2019s laptop"},
      {"\u2028\u0085 \f", std::nullopt},
      {"", std::nullopt},
      {"box\xff", "box\ufffd"},
  };
  // A name made up of white space alone is no name, the same as an empty one. The trimming covers
  // the ends: the space inside the third name stays.
  for (const auto& [raw, want] : names) {
    EXPECT_EQ(app_ops::computer_name_of(raw), want) << raw;
  }
}

TEST(DiskFreeCache, MeasuresOncePerTenMinutes) {
  kernel::ManualClock clock(0);
  // Captured by reference below, so changing it changes what the next real measurement finds while
  // the cached figure stays as it was.
  std::uint64_t free = 5;
  app_ops::DiskFreeCache cache([&] { return clock.now(); },
                               [&](const std::filesystem::path&) { return free; });
  EXPECT_EQ(cache.get("/"), 5u);
  free = 6;
  // One millisecond short of ten minutes, 600,000 ms, the old figure of 5 is still given out; the
  // next millisecond completes the time and the new 6 is read. Three questions therefore cost two
  // measurements.
  clock.advance(599'999);
  EXPECT_EQ(cache.get("/"), 5u);
  clock.advance(1);
  EXPECT_EQ(cache.get("/"), 6u);
  EXPECT_EQ(cache.measurements(), 2u);
}

// ---- through a real runtime -----------------------------------------------------------------

struct RunningRuntime {
  // Members are built in this order and destroyed in reverse. The temporary home thus exists
  // before home_builder() is called in the constructor and goes away after the runtime and the
  // pool.
  TempHome home;
  // Must stay above the runtime: the runtime is built on this pool's executor, so the threads have
  // to outlast it.
  asio::thread_pool pool{2};
  std::shared_ptr<orvel::testing::RecordingShell> shell;
  std::shared_ptr<app_ops::DiskFreeCache> disk;
  // Empty when building failed, which the constructor records without being able to stop the test.
  // That is why each test asserts it before its first call; op() and db() use it unchecked.
  std::optional<Runtime> runtime;

  // The free space is fixed and not measured, so a nearly full test machine does not add a disk
  // issue. The default of 50,000,000,000 bytes is far above the limit. Without the recording shell
  // the runtime uses its headless fallbacks.
  explicit RunningRuntime(bool recording_shell = false,
                          std::optional<std::uint64_t> free = 50'000'000'000ULL) {
    auto builder = home_builder();
    if (recording_shell) {
      shell = std::make_shared<orvel::testing::RecordingShell>();
      builder.sign_in.shell = shell;
    }
    // Its clock stands at 0, so the ten minutes do not pass and the first reading holds for the
    // whole life of the runtime.
    disk = std::make_shared<app_ops::DiskFreeCache>(
        [] { return std::int64_t{0}; }, [free](const std::filesystem::path&) { return free; });
    // The lambda keeps its own shared pointer to the cache and not a pointer to this fixture, so
    // it stays usable wherever the runtime stores it.
    builder.extra_providers.push_back(
        [disk = disk](kernel::CtxBuilder& ctx) { ctx.provide<app_ops::DiskFreeCache>(disk); });
    auto built = std::move(builder).build(pool.get_executor());
    // The streamed text is evaluated when the check fails, so error() is not read from a result
    // that holds a value. The same pattern is used throughout the tests below.
    EXPECT_TRUE(built.has_value()) << built.error().display();
    if (built) runtime.emplace(std::move(*built));
  }
  ~RunningRuntime() {
    // Runs before any member is destroyed, while the pool's threads can still finish the runtime's
    // own work. The wait is limited to two seconds so that a stuck task cannot hang the test run.
    if (runtime) runtime->shutdown(2s);
  }
  // The full path, unlike call_registered: the dispatcher applies its checks on window and caller
  // before the handler runs. The coroutine runs on the pool while the test thread waits for the
  // future, so consecutive calls in a test cannot overlap.
  kernel::OpResult op(std::string name, json input, Caller caller = Caller::ui("main")) {
    auto calling = runtime->dispatcher().call(std::move(name), std::move(caller), std::move(input));
    return asio::co_spawn(pool, std::move(calling), asio::use_future).get();
  }
  const store::Db& db() const { return runtime->db(); }
};

auto Refused(ErrorCode code, std::string message) {
  return testing::RefusalIs(code, std::move(message));
}

TEST(SettingsOperations, APatchIsJournaledUndoneAndReadBack) {
  RunningRuntime rt;
  ASSERT_TRUE(rt.runtime);
  testing::add_account(rt.db(), 1, "ann@example.com", "ok");
  // A patch answers with both the settings as they now are and the action that recorded the
  // change, and the checks below look at each.
  auto patched =
      rt.op("settings.patch", {{"scope", {{"type", "global"}}},
                               {"changes", {{{"key", "layout.railExpanded"}, {"value", true}}}}});
  ASSERT_TRUE(patched.has_value()) << patched.error().message;
  EXPECT_EQ((*patched)["snapshot"]["global"]["layout.railExpanded"], true);
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ((*patched)["action"]["actionId"].get<std::string>().size(), 36u);
  EXPECT_FALSE((*patched)["action"]["undo"].is_null());
  // Reads the newest journal row directly, so the test does not depend on the operation's answer
  // to know that something was recorded.
  auto kind = rt.db().read([](const store::Connection& conn) {
    return conn.query_text("SELECT kind FROM action ORDER BY seq DESC LIMIT 1");
  });
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, "settings_patch");

  // The account columns follow the account's AI switch, forward and back.
  auto account_patch =
      rt.op("settings.patch", {{"scope", {{"type", "account"}, {"accountId", 1}}},
                               {"changes", {{{"key", "ai.enabled"}, {"value", false}}}}});
  ASSERT_TRUE(account_patch.has_value()) << account_patch.error().message;
  // Looks at the account's own column and not at the settings, since the two are stored apart and
  // have to move together. A question mark stands for a failed read or a NULL, so neither can pass
  // for "0" or "1".
  auto ai_column = [&] {
    auto v = rt.db().read([](const store::Connection& conn) {
      return conn.query_text("SELECT ai_enabled FROM account WHERE id = 1");
    });
    return v ? v->value_or("?") : "?";
  };
  EXPECT_EQ(ai_column(), "0");
  auto actions = rt.runtime->ctx().get<kernel::ActionsApi>();
  ASSERT_NE(actions, nullptr);
  const auto uuid =
      contract::Uuid::parse((*account_patch)["action"]["actionId"].get<std::string>());
  ASSERT_TRUE(uuid.has_value());
  const auto action = std::optional<contract::ids::ActionId>(contract::ids::ActionId(*uuid));
  // Undoes through the actions service with the id the patch returned, inside a write transaction
  // like any other change. The lambda succeeds even if the undo is refused, so the EXPECT inside
  // is what reports a refusal.
  auto undone = rt.db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    auto result = actions->undo(tx, Caller::ui("main"), *action);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return {};
  });
  ASSERT_TRUE(undone.has_value());
  EXPECT_EQ(ai_column(), "1");

  // Reading after the undo shows that it took back one action: the account's switch is restored,
  // but the earlier global change of the rail is still there.
  auto read = rt.op("settings.get", {{"accountId", 1}});
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ((*read)["global"]["layout.railExpanded"], true);
  EXPECT_TRUE((*read)["accounts"].is_array());
  EXPECT_TRUE((*read)["contacts"].is_array());
  EXPECT_TRUE((*read)["catalogueVersion"].is_number_unsigned());

  // An unknown key is refused as a validation error with the general message.
  auto bad = rt.op("settings.patch", {{"scope", {{"type", "global"}}},
                                      {"changes", {{{"key", "no.such.key"}, {"value", 1}}}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, ErrorCode::kValidationFailed);
  EXPECT_EQ(bad.error().message, "validation failed");

  // A caller limited to other accounts sees the account as missing.
  Caller limited = Caller::system();
  limited.accounts = std::vector<kernel::AccountId>{kernel::AccountId(9)};
  // With the services present the read gets as far as judging the account, where the same kind of
  // call in an empty context stopped at the missing service.
  EXPECT_THAT(rt.op("settings.get", {{"accountId", 1}}, limited),
              Refused(ErrorCode::kNotFound, "account not found"));
}

// After a patch the AI work it switched on is caught up on: auto-track stamps accounts that
// were off (never one being removed), contact enrichment queues one tidy job for all
// accounts once, and switching knowledge off expires only that account's open knowledge
// suggestions of the accounts where it was on.
TEST(SettingsOperations, APatchCatchesUpOnWhatItSwitchedOn) {
  RunningRuntime rt;
  ASSERT_TRUE(rt.runtime);
  testing::add_account(rt.db(), 1, "ann@example.com", "ok");
  testing::add_account(rt.db(), 2, "bob@example.com", "removing");
  testing::add_account(rt.db(), 3, "cy@example.com", "ok");
  // A failed read gives "?" and a missing value an empty text. count() below cannot turn either
  // into a number and throws, so a broken query does not count as 0.
  auto text = [&](const std::string& sql) {
    auto v = rt.db().read([&](const store::Connection& conn) { return conn.query_text(sql); });
    return v ? v->value_or("") : "?";
  };
  auto count = [&](const std::string& sql) { return std::stoll(text(sql)); };
  auto patch = [&](json scope, std::string key, json value) {
    auto done = rt.op("settings.patch",
                      {{"scope", std::move(scope)},
                       {"changes", {{{"key", std::move(key)}, {"value", std::move(value)}}}}});
    EXPECT_TRUE(done.has_value()) << done.error().message;
  };
  const json global = {{"type", "global"}};

  // Marks may already exist from setting up, so AI is switched off and the marks are deleted
  // first. Those found after switching it on again must then come from that one patch.
  patch(global, "ai.enabled", false);
  testing::exec_sql(rt.db(), "DELETE FROM meta WHERE key LIKE 'ai.trackSince:%'");
  patch(global, "ai.enabled", true);
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'ai.trackSince:1'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'ai.trackSince:3'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'ai.trackSince:2'"), 0);
  // Already on: a further patch moves no mark.
  testing::exec_sql(rt.db(), "DELETE FROM meta WHERE key = 'ai.trackSince:1'");
  // The mark was removed on purpose: if a patch with AI already on stamped accounts again, it
  // would come back here. An unrelated setting is changed so that the patch itself switches
  // nothing on.
  patch(global, "layout.railExpanded", true);
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'ai.trackSince:1'"), 0);

  // The runtime's lanes may run the tidy job before it is counted, so its queuings are
  // counted as they happen.
  testing::exec_sql(rt.db(), "CREATE TABLE tidy_queued(next_at INTEGER)");
  // Counts insertions of the one job meant for all accounts and ignores other kinds and subjects.
  // Deleting from ai_job does not touch the log, so the clearing steps below leave the count
  // alone.
  testing::exec_sql(rt.db(),
                    "CREATE TRIGGER tidy_queued_log AFTER INSERT ON ai_job WHEN "
                    "NEW.kind = 'contact_enrich' AND NEW.subject_key = 'all' "
                    "BEGIN INSERT INTO tidy_queued VALUES (NEW.next_at); END");
  const std::string tidy_jobs = "SELECT count(*) FROM tidy_queued";
  testing::exec_sql(rt.db(), "DELETE FROM ai_job WHERE kind = 'contact_enrich'");
  // Without this, marks left by earlier steps would make the pass look done, and switching
  // enrichment on would queue nothing.
  testing::exec_sql(rt.db(), "DELETE FROM meta WHERE key LIKE 'ai.tidyPass:%'");
  patch(global, "ai.contactEnrich", true);
  // One job covers all accounts, yet each account gets a mark of its own, as the next check shows
  // for 1 and 3.
  EXPECT_EQ(count(tidy_jobs), 1);
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key IN ('ai.tidyPass:1', 'ai.tidyPass:3')"), 2);
  // The first job is removed so that a second queuing would be a new insertion and show in the
  // log, and not be hidden by a row that is still there.
  testing::exec_sql(rt.db(), "DELETE FROM ai_job WHERE kind = 'contact_enrich'");
  patch(global, "ai.contactEnrich", false);
  patch(global, "ai.contactEnrich", true);
  // The marks are set: the tidy pass runs once per account, so no second one is queued.
  EXPECT_EQ(count(tidy_jobs), 1);

  // Account 3 has AI off, so knowledge was never on there and its suggestion stays.
  patch({{"type", "account"}, {"accountId", 3}}, "ai.enabled", false);
  patch(global, "ai.knowledge", true);
  // Five rows that differ in one respect each. Rows 1 and 2 are open knowledge suggestions of
  // account 1 and have to expire. Row 3 is already accepted, row 4 is of another kind, and row 5
  // belongs to account 3, where AI is off; these three have to stay.
  testing::exec_sql(rt.db(),
                    "INSERT INTO suggestion(id, account_id, kind, source_version, status, "
                    "created_at) VALUES (1, 1, 'knowledge', 1, 'pending', 0), "
                    "(2, 1, 'knowledge', 1, 'deferred', 0), (3, 1, 'knowledge', 1, 'accepted', 0), "
                    "(4, 1, 'archive', 1, 'pending', 0), (5, 3, 'knowledge', 1, 'pending', 0)");
  patch(global, "ai.knowledge", false);
  // Asks for the decision time too, so a row that merely changed its status would be missing from
  // the list. The inner query sorts first, which gives the ids in a fixed order.
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM suggestion WHERE status = "
                 "'expired' AND decided_at IS NOT NULL ORDER BY id)"),
            "1,2");
}

TEST(AppOperations, TheVersionIsTheEmbeddedConfigurationsOwn) {
  RunningRuntime rt;
  ASSERT_TRUE(rt.runtime);
  const auto status = rt.op("app.updateStatus", json::object());
  ASSERT_TRUE(status.has_value());
  // Three ways to the same version: the operation, the function and the JSON of the shell
  // configuration. The number is written out here, so it has to be raised together with the
  // application's version.
  EXPECT_EQ((*status)["currentVersion"], "0.7.8");
  EXPECT_EQ(runtime::app_version(), "0.7.8");
  EXPECT_EQ(json::parse(runtime::shell_configuration())["version"], "0.7.8");
}

TEST(SettingsOperations, WindowsCallersAndScopesAsTheSpecsSay) {
  RunningRuntime rt;
  ASSERT_TRUE(rt.runtime);
  // An empty change list would be refused as invalid, but from the compose window the answer is
  // about the window. The dispatcher's check therefore comes before the handler sees the input.
  const json patch = {{"scope", {{"type", "global"}}}, {"changes", json::array()}};
  EXPECT_THAT(rt.op("settings.patch", patch, Caller::ui("compose-1")),
              Refused(ErrorCode::kPermissionDenied, "operation not available in this window"));
  EXPECT_TRUE(rt.op("settings.get", json::object(), Caller::ui("meeting")).has_value());
  // This operation is marked for the main window alone, so even the meeting window, which may call
  // other meeting operations, is turned away.
  EXPECT_THAT(rt.op("meeting.preview", json::object(), Caller::ui("meeting")),
              Refused(ErrorCode::kPermissionDenied, "operation not available in this window"));
  // A label the dispatcher does not know is refused with a text of its own, whatever the
  // operation; app.info is otherwise open to the front end. The empty label further down counts as
  // unknown too.
  EXPECT_THAT(rt.op("app.info", json::object(), Caller::ui("elsewhere")),
              Refused(ErrorCode::kPermissionDenied, "unknown window"));
  EXPECT_TRUE(rt.op("app.info", json::object(), Caller::ui("print")).has_value());
  EXPECT_THAT(rt.op("app.status", json::object(), Caller::ui("print")), orvel::testing::IsOk());
  EXPECT_THAT(rt.op("window.openCompose", {{"draftId", "0190a5d0-ac96-774b-bcce-b302099a8001"}},
                    Caller::ui("print")),
              Refused(ErrorCode::kPermissionDenied, "operation not available in this window"));
  // The spec lists the front end and the system as callers. A workflow is neither, and an MCP
  // caller is refused as well although it holds the read scope the operation asks for.
  EXPECT_THAT(rt.op("app.info", json::object(), Caller::workflow(1, {})),
              Refused(ErrorCode::kPermissionDenied, "caller may not invoke this operation"));
  EXPECT_THAT(rt.op("app.info", json::object(), Caller::mcp(1, {kernel::Scope::kRead}, {})),
              Refused(ErrorCode::kPermissionDenied, "caller may not invoke this operation"));
  // The meeting window reaches the meeting operations and two reads, nothing else.
  EXPECT_TRUE(rt.op("shell.systemFormats", json::object(), Caller::ui("meeting")).has_value());
  EXPECT_THAT(rt.op("app.info", json::object(), Caller::ui("meeting")),
              Refused(ErrorCode::kPermissionDenied, "operation not available in this window"));
  EXPECT_THAT(rt.op("app.info", json::object(), Caller::ui("")),
              Refused(ErrorCode::kPermissionDenied, "unknown window"));
  // From the main window the dispatcher lets the call through, and now it is the handler that
  // refuses the input.
  EXPECT_THAT(rt.op("app.info", json(nullptr)),
              Refused(ErrorCode::kValidationFailed, "input does not match the operation schema"));
}

TEST(AppOperations, StatusJobsAndInformation) {
  // A billion bytes free is below the 2 GiB limit, so the status has to report the disk.
  RunningRuntime rt(false, 1'000'000'000ULL);
  ASSERT_TRUE(rt.runtime);
  testing::add_account(rt.db(), 1, "ann@example.com", "reauth_required");
  auto status = rt.op("app.status", json::object());
  ASSERT_TRUE(status.has_value()) << status.error().message;
  std::vector<std::string> keys;
  for (const auto& issue : (*status)["issues"]) keys.push_back(issue["key"]);
  // Looks for the two issues without demanding that they are the only ones. The first entry is
  // checked for its severity alone, since errors are sorted to the front.
  EXPECT_THAT(keys, ::testing::Contains("reauth:1"));
  EXPECT_THAT(keys, ::testing::Contains("disk"));
  EXPECT_EQ((*status)["issues"][0]["severity"], "error");

  auto& progress = *rt.runtime->services()->progress;
  kernel::ProgressEvent mine;
  mine.job_key = "sync:1";
  mine.kind = kernel::ProgressKind::kSync;
  mine.account_id = kernel::AccountId(1);
  mine.phase = "metadata";
  mine.done = 3;
  mine.total = 9;
  // Progress is handed straight to the service, so a job appears in the list without any mail
  // being fetched.
  progress.record(mine);
  auto jobs = rt.op("app.jobs", json::object());
  ASSERT_TRUE(jobs.has_value()) << jobs.error().message;
  ASSERT_EQ((*jobs)["jobs"].size(), 1u);
  EXPECT_EQ((*jobs)["jobs"][0]["kind"], "sync");
  EXPECT_EQ((*jobs)["jobs"][0]["state"], "running");
  EXPECT_EQ((*jobs)["jobs"][0]["accountId"], 1);
  EXPECT_TRUE((*jobs)["jobs"][0]["error"].is_null());
  // A caller limited to account 2 gets an empty list and no error. Jobs of other accounts are left
  // out silently, so the answer does not reveal that there are any.
  Caller other = Caller::system();
  other.accounts = std::vector<kernel::AccountId>{kernel::AccountId(2)};
  auto hidden = rt.op("app.jobs", json::object(), other);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_TRUE((*hidden)["jobs"].empty());

  auto info = rt.op("app.info", json::object());
  ASSERT_TRUE(info.has_value()) << info.error().message;
  // The full hash here has 64 characters, whereas the diagnostics archive carries 16.
  EXPECT_EQ((*info)["contractHash"].get<std::string>().size(), 64u);
  EXPECT_TRUE((*info)["build"].is_null());
  // The version is the shell configuration's, not the build's longer text.
  EXPECT_EQ((*info)["version"], runtime::app_version());
  EXPECT_TRUE((*info)["channel"] == "dev" || (*info)["channel"] == "release");
}

// The build's version text: the edition word, the application version and twelve hexadecimal
// digits of the source revision, 22 characters with a three-letter word.
TEST(AppOperations, TheBuildsVersionTextNamesEditionVersionAndRevision) {
  const std::string text = runtime::version_text();
  EXPECT_EQ(text, std::string(runtime::build_edition()) + " " + runtime::app_version() + " " +
                      std::string(runtime::source_revision()));
  const auto revision = runtime::source_revision();
  EXPECT_EQ(revision.size(), 12u);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  // Three letters, a space, the five characters of the version, a space and twelve digits: 3 + 1 +
  // 5 + 1 + 12 = 22. A version with a two-digit part would make it 23 and needs this number
  // changed.
  EXPECT_EQ(text.size(), 22u);
  // A builder made from nothing but paths already carries this text as its version.
  EXPECT_EQ(RuntimeBuilder(Paths{}).version, text);
}

// The budget issue comes from the day's ledger rows of both lanes (the default daily budget
// of 2 USD is split evenly between them).
TEST(AppOperations, TheBudgetIssueFollowsTheDaysLedgerOfEitherLane) {
  RunningRuntime rt;
  ASSERT_TRUE(rt.runtime);
  auto llm = rt.runtime->ctx().get<llm::LlmService>();
  ASSERT_TRUE(llm);
  struct Case {
    const char* scope;
    std::int64_t spent;
    std::int64_t reserved;
    bool issue;
  };
  // Each lane may spend 1,000,000 millionths of a dollar, half of the two. Reserved money counts
  // like spent money: 600,000 + 400,000 reaches the limit. 800,000 is 80 percent and 999,999 still
  // short of full, which is near but no issue. The row of a single account exceeds the limit five
  // times over and changes nothing, because the lanes' global rows are what is read.
  const Case cases[] = {
      {"global/classify", 800'000, 0, false},     {"global/classify", 600'000, 400'000, true},
      {"global/compose", 999'999, 0, false},      {"global/compose", 1'000'000, 0, true},
      {"account:1/compose", 5'000'000, 0, false},
  };
  // Looks for the key "budget" alone, so issues of another kind do not affect the answer.
  const auto budget_issue = [&] {
    const auto status = rt.op("app.status", json::object());
    EXPECT_TRUE(status.has_value()) << status.error().message;
    const json issues = status ? status->value("issues", json::array()) : json::array();
    return std::any_of(issues.begin(), issues.end(),
                       [](const json& issue) { return issue.value("key", "") == "budget"; });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scope) + " " + std::to_string(c.spent + c.reserved));
    auto written = rt.db().write([&](store::WriteTx& tx) {
      // Old rows go first, so each case has a single lane with spending and cannot be helped by
      // the one before. The day comes from the service itself, because a row under any other day
      // would not be read.
      return tx.conn().exec(
          "DELETE FROM budget_day; INSERT INTO budget_day(scope, day, limit_micro_usd, "
          "reserved_micro_usd, spent_micro_usd) VALUES('" +
          std::string(c.scope) + "', '" + llm->today() + "', 1000000, " +
          std::to_string(c.reserved) + ", " + std::to_string(c.spent) + ")");
    });
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(budget_issue(), c.issue);
  }

  // A lane whose row cannot be read has spent nothing; the other lane still counts.
  auto broken = rt.db().write([&](store::WriteTx& tx) {
    // A view takes the table's place and name, with one row per lane. Reading the classify row
    // makes SQLite evaluate json('not json'), which is an error, while the compose row is at its
    // limit. The issue must still appear, so one broken lane cannot hide the other.
    return tx.conn().exec(
        "DROP TABLE budget_day; CREATE VIEW budget_day(scope, day, limit_micro_usd, "
        "reserved_micro_usd, spent_micro_usd, override_micro_usd) AS "
        "SELECT 'global/classify', '" +
        llm->today() + "', 1000000, json('not json'), 0, 0 UNION ALL SELECT 'global/compose', '" +
        llm->today() + "', 1000000, 0, 1000000, 0");
  });
  ASSERT_TRUE(broken.has_value());
  EXPECT_TRUE(budget_issue());

  // A usage ledger that cannot be read leaves no budget level, however much a lane spent.
  auto no_ledger = rt.db().write(
      [&](store::WriteTx& tx) { return tx.conn().exec("ALTER TABLE llm_call RENAME TO gone"); });
  ASSERT_TRUE(no_ledger.has_value());
  // The compose lane is still at its limit in the view, so the missing usage ledger is the one
  // thing that can have removed the issue.
  EXPECT_FALSE(budget_issue());
}

TEST(AppOperations, TheDefaultMailClientThroughTheShell) {
  {
    RunningRuntime headless;
    ASSERT_TRUE(headless.runtime);
    // The headless shell does not provide these two, and the answer names the shell function that
    // is missing. That is unlike the calls that fall back to a harmless result.
    EXPECT_THAT(headless.op("app.defaultMailStatus", json::object()),
                Refused(ErrorCode::kUnsupported, "ShellHost::default_mail_status not implemented"));
    EXPECT_THAT(headless.op("app.setDefaultMail", json::object()),
                Refused(ErrorCode::kUnsupported, "ShellHost::set_default_mail not implemented"));
  }
  RunningRuntime rt(true);
  ASSERT_TRUE(rt.runtime);
  // Two answers are prepared: what the status reports now, and the handler that takes over once
  // the default is set. The second call can then report a changed state.
  rt.shell->answer_mail_status({false, "org.other.mail"});
  rt.shell->own_handler("org.orvel.desktop");
  EXPECT_THAT(rt.op("app.defaultMailStatus", json::object()),
              orvel::testing::IsOkAndHolds(
                  json{{"isDefault", false}, {"currentHandler", "org.other.mail"}}));
  EXPECT_THAT(rt.op("app.setDefaultMail", json::object()),
              orvel::testing::IsOkAndHolds(
                  json{{"isDefault", true}, {"currentHandler", "org.orvel.desktop"}}));
  // A failure set for this slot comes back with its own code and text, not replaced by a general
  // one.
  rt.shell->fail("default_mail_status",
                 kernel::ApiError(ErrorCode::kPermissionDenied,
                                  "default mail dialog refused in background mode"));
  EXPECT_THAT(
      rt.op("app.defaultMailStatus", json::object()),
      Refused(ErrorCode::kPermissionDenied, "default mail dialog refused in background mode"));
}

// Entry names and contents in archive order.
std::vector<std::pair<std::string, std::string>> archive_entries(
    const std::filesystem::path& file) {
  std::vector<std::pair<std::string, std::string>> out;
  int error = 0;
  // CHECKCONS makes libzip do extra consistency checks while opening, so an archive that is merely
  // readable but damaged in structure is reported here.
  zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    ADD_FAILURE() << "not a readable zip: " << file;
    return out;
  }
  // Goes by index, which is the order in the archive, so the test can check the order of the
  // entries as well as their names.
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, content.data(), content.size());
      zip_fclose(f);
    }
    // The name belongs to the open archive, so it is copied into a string before zip_close gives
    // it up.
    out.emplace_back(st.name, std::move(content));
  }
  zip_close(archive);
  return out;
}

TEST(DiagnosticsOperation, TheArchiveHoldsInfoAndRedactedLogs) {
  RunningRuntime rt;
  ASSERT_TRUE(rt.runtime);
  const auto logs = rt.runtime->services()->paths.diagnostics_dir();
  std::filesystem::create_directories(logs);
  const std::string token(40, 'Q');
  // None of these four may appear in any entry of the archive, including info.json: an address, a
  // link with a query, a bearer token and a long plain token.
  const std::vector<std::string> secrets = {"ann.secret@example.com",
                                            "https://tracker.example/p?id=77",
                                            "ya29.bearerTokenValue123", token};
  {
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // export finds the file complete.
    std::ofstream(diagnostics::file_path(logs, 0))
        << "sent to " << secrets[0] << " via " << secrets[1] << "\n"
        << "Authorization: Bearer " << secrets[2] << "\n"
        << "token " << secrets[3] << "\n";
    // Numbers 1 and 2 are left out, so the expected names also show that a gap does not end the
    // search for older logs and that missing files get no empty entry.
    std::ofstream(diagnostics::file_path(logs, 3)) << "older " << secrets[0] << "\n";
  }
  const orvel::testing::TempDir out;
  auto written = rt.op("app.exportDiagnostics", {{"path", out.path().string()}});
  ASSERT_TRUE(written.has_value()) << written.error().message;
  const std::filesystem::path file = (*written)["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), out.path());
  EXPECT_TRUE(file.filename().string().starts_with("orvel-diagnostics-"));
  EXPECT_EQ((*written)["bytes"], std::filesystem::file_size(file));
  const auto entries = archive_entries(file);
  std::vector<std::string> names;
  for (const auto& [name, content] : entries) {
    names.push_back(name);
    for (const auto& secret : secrets) EXPECT_EQ(content.find(secret), std::string::npos) << name;
  }
  EXPECT_THAT(names, ElementsAre("info.json", "logs/diagnostics.log", "logs/diagnostics.3.log"));
  const auto info = json::parse(entries.at(0).second);
  // The architecture is copied from the answer into the expected value, so the rest can be
  // compared exactly on any processor; the next line makes sure that it was recognised. The
  // expected system is Linux.
  EXPECT_EQ(info["os"], (json{{"arch", info["os"]["arch"]}, {"family", "unix"}, {"os", "linux"}}));
  EXPECT_NE(info["os"]["arch"], "unknown");
  EXPECT_EQ(info["app"]["contractHash"].get<std::string>().size(), 16u);
  EXPECT_TRUE(info["issues"].is_array());
  EXPECT_TRUE(info["sync"].is_object());
  EXPECT_TRUE(info["generatedAt"].is_number_integer());
  // Absence of the secrets alone would also be true of an empty log, so the marker shows that the
  // line was kept and cleaned.
  EXPECT_NE(entries.at(1).second.find("<redacted>"), std::string::npos);

  // The same second again gets "-2"; a relative folder is refused and writes nothing.
  auto again = rt.op("app.exportDiagnostics", {{"path", out.path().string()}});
  ASSERT_TRUE(again.has_value());
  const std::string second = std::filesystem::path((*again)["path"].get<std::string>()).filename();
  // The clock may move on between the two exports, and then the names differ without a suffix. The
  // suffix is therefore required just when both share the same stem, found by cutting the four
  // characters of ".zip".
  if (second.substr(0, file.filename().string().size() - 4) ==
      file.filename().string().substr(0, file.filename().string().size() - 4)) {
    EXPECT_TRUE(second.ends_with("-2.zip")) << second;
  }
  auto relative = rt.op("app.exportDiagnostics", {{"path", "relative/folder"}});
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().code, ErrorCode::kValidationFailed);
  EXPECT_EQ(relative.error().message, "validation failed");
  ASSERT_TRUE(relative.error().details.has_value());
  // The details can hold one of several types, and get_if gives a null pointer for a different
  // one, so the wrong kind of detail fails at the next line and does not throw.
  const auto* fields = std::get_if<contract::error::details::Fields>(&*relative.error().details);
  ASSERT_NE(fields, nullptr);
  EXPECT_THAT(fields->fields, ElementsAre(contract::error::FieldError{"path", "not_found"}));
}

TEST(ShellOperations, HeadlessFallbacksAnswerAsTheyShould) {
  RunningRuntime rt;
  ASSERT_TRUE(rt.runtime);
  const std::string draft = "0190a5d0-ac96-774b-bcce-b302099a8001";
  using orvel::testing::IsOkAndHolds;
  // No folder is not an error: the path is null. Opening or docking a draft, on the other hand,
  // cannot be done without a window and is refused as unsupported.
  EXPECT_THAT(rt.op("shell.pickFolder", json::object()), IsOkAndHolds(json{{"path", nullptr}}));
  EXPECT_THAT(rt.op("window.openCompose", {{"draftId", draft}}),
              Refused(ErrorCode::kUnsupported, "no shell"));
  EXPECT_THAT(rt.op("window.dockCompose", {{"draftId", draft}, {"mode", "pane"}}),
              Refused(ErrorCode::kUnsupported, "no shell"));
  EXPECT_THAT(rt.op("shell.copyText", {{"text", "hello"}}), IsOkAndHolds(json::object()));
  EXPECT_THAT(rt.op("window.focusMain", {{"route", "/inbox"}}), IsOkAndHolds(json::object()));
  EXPECT_THAT(rt.op("shell.systemFormats", json::object()),
              IsOkAndHolds(json{{"dayFirst", nullptr}, {"hour24", nullptr}, {"region", nullptr}}));
  // The input is well formed, so the refusal is about the missing desktop. The same operation with
  // the action "print" fails at the schema in the loop below.
  EXPECT_THAT(rt.op("shell.exportImage",
                    {{"action", "copy"}, {"pngBase64", "iVBORw0KGgo="}, {"fileName", "a.png"}}),
              Refused(ErrorCode::kUnsupported, "image export needs the desktop app"));
  EXPECT_THAT(rt.op("window.closeCompose", {{"draftId", draft}}), IsOkAndHolds(json::object()));
  for (const auto& [name, input] : std::vector<std::pair<std::string, json>>{
           {"window.closeCompose", {{"draftId", 7}}},
           {"menu.setAccelerators", {{"accelerators", {{"a", 1}}}}},
           {"shell.exportImage", {{"action", "print"}, {"pngBase64", ""}, {"fileName", "a.png"}}},
       }) {
    EXPECT_THAT(rt.op(name, input),
                Refused(ErrorCode::kValidationFailed, "input does not match the operation schema"))
        << name;
  }
  // Null is allowed as an accelerator's value, while the number 1 was refused just above.
  EXPECT_THAT(rt.op("menu.setAccelerators", {{"accelerators", {{"a", nullptr}}}}),
              IsOkAndHolds(json::object()));
  EXPECT_THAT(rt.op("menu.setEnabled", {{"enabled", {{"a", true}}}}), IsOkAndHolds(json::object()));
  EXPECT_THAT(rt.op("menu.setEnabled", {{"enabled", {{"a", "true"}}}}),
              Refused(ErrorCode::kValidationFailed, "input does not match the operation schema"));
  // The longest text allowed is 65,536 bytes; one more is refused before it gets to the shell.
  EXPECT_THAT(rt.op("shell.copyText", {{"text", std::string(65'536, 'a')}}),
              IsOkAndHolds(json::object()));
  EXPECT_THAT(rt.op("shell.copyText", {{"text", std::string(65'537, 'a')}}),
              Refused(ErrorCode::kValidationFailed, "text too long to copy"));
  std::string three_byte;
  // 21,846 euro signs of three bytes each make 65,538 bytes. Counted in characters this would be
  // far below the limit, so the refusal shows that bytes are counted.
  for (int i = 0; i < 21'846; ++i) three_byte += "\xe2\x82\xac";
  EXPECT_THAT(rt.op("shell.copyText", {{"text", three_byte}}),
              Refused(ErrorCode::kValidationFailed, "text too long to copy"));
  EXPECT_THAT(rt.op("thread.print", {{"threadId", 5}}),
              Refused(ErrorCode::kNotFound, "thread not found"));
}

// The thread is checked before the shell is looked up: a missing thread is the answer even
// where no shell is wired.
TEST(ShellOperations, PrintChecksTheThreadBeforeItNeedsTheShell) {
  testing::TempDb db;
  db.add_account(1);
  kernel::Registry registry;
  ops::register_operations(registry);
  // Provides the database and nothing else, so the thread can be looked up but the shell cannot.
  // Each call gets a new context, since the handler takes it over.
  auto ctx = [&] {
    return kernel::Ctx::builder().provide<store::Db>(std::make_shared<store::Db>(db.db())).build();
  };
  EXPECT_THAT(call_registered(registry, "thread.print", {{"threadId", 5}}, ctx()),
              testing::RefusalIs(ErrorCode::kNotFound, "thread not found"));
  // Once the row exists the same call gets past the thread check and stops at the missing shell,
  // which fixes the order of the two steps.
  db.exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (5, 1, 't5')");
  EXPECT_THAT(call_registered(registry, "thread.print", {{"threadId", 5}}, ctx()),
              testing::RefusalIs(ErrorCode::kInternal, "service not wired"));
}

// Without a shell host, each forwarding operation still reads its input and makes its own
// checks first; only a call that reaches the shell names the missing service.
TEST(ShellOperations, AMissingShellIsNamedOnlyWhenACallNeedsIt) {
  const std::string draft = "0190a5d0-ac96-774b-bcce-b302099a8001";
  const auto schema = ErrorCode::kValidationFailed;
  const char* unread = "input does not match the operation schema";
  const auto ui = Caller::ui("main");
  // The operations are tried with a good input, which reaches the missing shell, and with a bad
  // one, which does not. Fields are read strictly: an unknown field, a mode written "Pane" and a
  // thread id given as the string "5" are all refused.
  expect_refusals({
      {"shell.copyText", {{"text", "hi"}}, ui, ErrorCode::kInternal, "service not wired"},
      {"shell.copyText", {{"text", std::string(65'537, 'a')}}, ui, schema, "text too long to copy"},
      {"shell.copyText", {{"text", 1}}, ui, schema, unread},
      {"shell.pickFolder", json::object(), ui, ErrorCode::kInternal, "service not wired"},
      {"shell.pickFolder", {{"path", "/"}}, ui, schema, unread},
      {"window.openCompose", {{"draftId", draft}}, ui, ErrorCode::kInternal, "service not wired"},
      {"window.openCompose", {{"draftId", 7}}, ui, schema, unread},
      {"window.dockCompose",
       {{"draftId", draft}, {"mode", "pane"}},
       ui,
       ErrorCode::kInternal,
       "service not wired"},
      {"window.dockCompose", {{"draftId", draft}, {"mode", "Pane"}}, ui, schema, unread},
      {"window.focusMain", json::object(), ui, ErrorCode::kInternal, "service not wired"},
      {"window.focusMain", {{"route", 5}}, ui, schema, unread},
      {"thread.print", {{"threadId", "5"}}, ui, schema, unread},
  });
}

// A shell call's error is the operation's answer as it came; the headless shell cannot print
// a thread that exists.
TEST(ShellOperations, ShellErrorsComeBackUnchanged) {
  const std::string draft = "0190a5d0-ac96-774b-bcce-b302099a8001";
  {
    RunningRuntime rt;
    ASSERT_TRUE(rt.runtime);
    testing::add_account(rt.db(), 1, "ann@example.com", "ok");
    testing::exec_sql(rt.db(),
                      "INSERT INTO conversation(id, account_id, remote_id) VALUES (5, 1, 't5')");
    // The thread exists and belongs to a visible account, so the answer comes from the shell and
    // not from the thread check.
    EXPECT_THAT(rt.op("thread.print", {{"threadId", 5}}),
                Refused(ErrorCode::kUnsupported, "no shell"));
    EXPECT_THAT(rt.op("window.focusMain", json::object()), orvel::testing::IsOk());
  }
  RunningRuntime rt(true);
  ASSERT_TRUE(rt.runtime);
  struct Case {
    const char* slot;
    const char* op;
    json input;
  };
  // The slot is the shell's name for the call and the op is the runtime's, so each pair also shows
  // which shell function an operation ends in.
  for (const auto& c : std::vector<Case>{
           {"pick_folder", "shell.pickFolder", json::object()},
           {"copy_text", "shell.copyText", {{"text", "hi"}}},
           {"open_compose", "window.openCompose", {{"draftId", draft}}},
           {"dock_compose", "window.dockCompose", {{"draftId", draft}, {"mode", "window"}}},
           {"focus_main", "window.focusMain", {{"route", nullptr}}},
       }) {
    // The error text contains the slot's name, so an operation that called a different shell
    // function would not produce the expected message.
    rt.shell->fail(c.slot, kernel::ApiError(ErrorCode::kConflict, std::string(c.slot) + " busy"));
    EXPECT_THAT(rt.op(c.op, c.input), Refused(ErrorCode::kConflict, std::string(c.slot) + " busy"))
        << c.op;
  }
  // The limit counts bytes: 21,845 three-byte characters and one ASCII letter fill it exactly.
  std::string full = "a";
  // 1 + 21,845 times 3 = 65,536 bytes, the exact limit reached with characters of different
  // lengths.
  for (int i = 0; i < 21'845; ++i) full += "\xe2\x82\xac";
  // A new runtime with a shell of its own, in which no failure has been set for copy_text.
  RunningRuntime fresh(true);
  ASSERT_TRUE(fresh.runtime);
  EXPECT_THAT(fresh.op("shell.copyText", {{"text", full}}), orvel::testing::IsOk());
}

TEST(ShellOperations, CallsReachTheShellAndPrintChecksTheThread) {
  RunningRuntime rt(true);
  ASSERT_TRUE(rt.runtime);
  testing::add_account(rt.db(), 1, "ann@example.com", "ok");
  testing::exec_sql(rt.db(),
                    "INSERT INTO conversation(id, account_id, remote_id) VALUES (5, 1, 't5')");
  // The last byte is not valid UTF-8, which a file name on Linux may contain but JSON text may
  // not. It comes back as the three bytes of U+FFFD, so the answer can still be written out.
  rt.shell->answer_folder(std::string("/home/ann/Mail\xff"));
  EXPECT_THAT(rt.op("shell.pickFolder", json::object()),
              orvel::testing::IsOkAndHolds(json{{"path", "/home/ann/Mail\xef\xbf\xbd"}}));
  EXPECT_TRUE(rt.op("thread.print", {{"threadId", 5}}).has_value());
  Caller other = Caller::system();
  other.accounts = std::vector<kernel::AccountId>{kernel::AccountId(2)};
  // A thread of an account the caller may not see, or a caller limited to no account at all,
  // answers like a missing thread and prints nothing.
  for (const auto& accounts :
       std::vector<std::vector<kernel::AccountId>>{{kernel::AccountId(2)}, {}}) {
    Caller limited = Caller::ui("main");
    // An empty list is not the same as an unset one: it allows no account, whereas the unset list
    // of the plain main window allowed the print above.
    limited.accounts = accounts;
    EXPECT_THAT(rt.op("thread.print", {{"threadId", 5}}, limited),
                Refused(ErrorCode::kNotFound, "thread not found"))
        << accounts.size();
  }
  EXPECT_THAT(rt.op("shell.copyText", {{"text", "hi"}}), orvel::testing::IsOk());
  // The system may call this one too, as its row in the table says.
  EXPECT_TRUE(rt.op("window.focusMain", {{"route", "/inbox"}}, Caller::system()).has_value());
  // The launcher badge, counted by the runtime on its own, is not one of these calls.
  auto calls = rt.shell->calls();
  // Works on the test's own copy of the list. The badge is set at times the test does not control,
  // so leaving it in would make the exact comparison below unreliable.
  std::erase_if(calls, [](const std::string& call) { return call.starts_with("set_badge"); });
  // Each call is listed once, in the order made, with the argument it was given. There is a single
  // "print 5", so the two refused attempts did not reach the shell.
  EXPECT_THAT(calls, ElementsAre("pick_folder", "print 5", "copy_text hi", "focus_main /inbox"));
  rt.shell->fail("print", kernel::ApiError(ErrorCode::kInternal, "printer jammed"));
  EXPECT_THAT(rt.op("thread.print", {{"threadId", 5}}),
              Refused(ErrorCode::kInternal, "printer jammed"));
}

}  // namespace
}  // namespace orvel::runtime
