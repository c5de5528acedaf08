// The triage operations through the kernel's dispatcher on a real encrypted database: the
// registered specs against the operation table, strict input before any service, the
// operations whose services are not in this build, and the live bodies (rules, codes,
// to-dos, paper-trail fields, meetings, AI events, evaluation labels).
#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../fixture.h"
#include "orvel/actions/actions.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/registry.h"
#include "orvel/query/ops.h"
#include "orvel/query/service.h"
#include "orvel/testing/coroutine.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/feedback.h"
#include "orvel/triage/ops.h"
#include "orvel/triage/rules.h"
#include "orvel/triage/todos.h"

namespace orvel::triage::testing {
namespace {

using contract::enums::Topic;
using json = nlohmann::json;
namespace bits = kernel::caller_bits;
using K = kernel::OpKind;
using S = kernel::Scope;

// One expected row, matched field by field against the registered spec of the same name. Facts
// that follow from the kind or from the name (scope, streaming, callers, the MCP entry) have no
// field here; the table test derives them.
struct Spec {
  std::string name;
  // Both lists are compared as whole vectors, so the order of the topics counts as well as their
  // presence. {kView, kThread} does not match {kThread, kView}.
  std::vector<Topic> reads, writes;
  // Decides more than itself: a command is expected to carry the organize scope, a query or a
  // stream the read scope, and just a stream may set the streaming flag and hold a stream handler.
  K kind;
  bool main_only;
};

// Used by review.acceptMany alone. Its breadth reflects that accepting different suggestions can
// change different things, so a topic dropped here or in the registered spec breaks the equality
// check.
const std::vector<Topic> kAccept = {Topic::kSuggestion, Topic::kThread,  Topic::kMessage,
                                    Topic::kLabel,      Topic::kContact, Topic::kView,
                                    Topic::kKnowledge,  Topic::kDraft};
// Shared by sort.decide and sort.undo, so the two are held to the same list: an undo has to
// announce the same topics as the decision it takes back.
const std::vector<Topic> kSortWrites = {Topic::kThread, Topic::kMessage, Topic::kSuggestion,
                                        Topic::kView};

// The operation table, in registration order.
const std::vector<Spec>& specs() {
  using T = Topic;
  // Built once, on the first call, and handed out by reference, so callers may keep pointers into
  // it. The position of a row matters, because the table test compares the sequence of names with
  // that of ops::table(). A new operation therefore goes in at its place of registration, not
  // simply where it reads well.
  static const std::vector<Spec> rows = {
      {"review.list", {T::kSuggestion, T::kApproval}, {}, K::kQuery, false},
      {"review.acceptMany", {}, kAccept, K::kCommand, false},
      {"review.rejectMany", {}, {T::kSuggestion}, K::kCommand, false},
      {"rule.list", {T::kView}, {}, K::kQuery, false},
      {"rule.upsert", {}, {T::kView, T::kThread}, K::kCommand, true},
      {"rule.preview", {T::kView, T::kThread}, {}, K::kQuery, false},
      {"rule.delete", {}, {T::kView}, K::kCommand, true},
      {"otp.list", {T::kMessage, T::kThread}, {}, K::kQuery, false},
      {"home.brief",
       {T::kThread, T::kSuggestion, T::kMessage, T::kAccount, T::kDraft, T::kSetting},
       {},
       K::kQuery,
       false},
      {"home.meeting", {T::kThread, T::kMessage, T::kAccount}, {}, K::kQuery, false},
      {"todo.list", {T::kThread}, {}, K::kQuery, false},
      {"todo.update", {}, {T::kThread}, K::kCommand, false},
      {"digest.get", {T::kThread}, {}, K::kQuery, false},
      {"digest.markSeen", {}, {T::kThread}, K::kCommand, false},
      {"digest.archive", {}, {T::kThread, T::kMessage}, K::kCommand, false},
      {"paper.get", {T::kMessage}, {}, K::kQuery, false},
      {"paper.update", {}, {T::kMessage}, K::kCommand, false},
      {"view.preview", {T::kThread}, {T::kLlm}, K::kStream, true},
      {"rule.addMany", {}, {T::kView, T::kThread}, K::kCommand, true},
      {"rule.fromDecisions", {T::kView, T::kThread}, {}, K::kQuery, false},
      {"review.acceptAlways",
       {},
       {T::kSuggestion, T::kThread, T::kMessage, T::kView},
       K::kCommand,
       false},
      {"sort.queue", {T::kThread, T::kView}, {}, K::kQuery, false},
      {"sort.decide", {}, kSortWrites, K::kCommand, true},
      {"sort.undo", {}, kSortWrites, K::kCommand, true},
      {"learning.decided", {T::kThread, T::kView, T::kSuggestion}, {}, K::kQuery, false},
      {"learning.status", {T::kView, T::kSuggestion}, {}, K::kQuery, false},
      {"learning.propose", {T::kView}, {T::kLlm, T::kSuggestion}, K::kCommand, true},
      {"todoLearning.status", {T::kThread, T::kSuggestion}, {}, K::kQuery, false},
      {"todoLearning.propose", {T::kThread}, {T::kLlm, T::kSuggestion}, K::kCommand, true},
      {"learning.accept",
       {},
       {T::kSetting, T::kView, T::kThread, T::kSuggestion},
       K::kCommand,
       true},
      {"notice.list", {T::kSuggestion}, {}, K::kQuery, false},
      {"notice.dismiss", {}, {T::kSuggestion}, K::kCommand, false},
      {"trackLearning.list",
       {T::kThread, T::kMessage, T::kSuggestion, T::kSetting},
       {},
       K::kQuery,
       false},
      {"trackLearning.label", {}, {T::kSuggestion}, K::kCommand, false},
      {"trackLearning.status", {T::kSuggestion, T::kSetting}, {}, K::kQuery, false},
      {"trackLearning.collect", {T::kSuggestion}, {T::kLlm, T::kSetting}, K::kCommand, true},
      {"calendar.aiEvents", {T::kThread, T::kMessage}, {}, K::kQuery, false},
      {"calendar.aiEventDismiss", {}, {T::kThread}, K::kCommand, false},
      {"feedback.labelForEval", {}, {T::kMessage}, K::kCommand, true},
  };
  return rows;
}

// The operations whose bodies run in this build; the others answer "service not wired".
const std::set<std::string> kLive = {
    "review.list",
    "review.acceptMany",
    "review.rejectMany",
    "rule.upsert",
    "rule.preview",
    "rule.delete",
    "rule.addMany",
    "review.acceptAlways",
    "sort.queue",
    "sort.decide",
    "sort.undo",
    "home.brief",
    "rule.list",
    "rule.fromDecisions",
    "otp.list",
    "home.meeting",
    "todo.list",
    "todo.update",
    "paper.get",
    "paper.update",
    "calendar.aiEvents",
    "calendar.aiEventDismiss",
    "feedback.labelForEval",
    "digest.get",
    "digest.markSeen",
    "digest.archive",
    "learning.status",
    "learning.propose",
    "todoLearning.status",
    "todoLearning.propose",
    "learning.accept",
    "notice.list",
    "notice.dismiss",
    "learning.decided",
    "trackLearning.list",
    "trackLearning.label",
    "trackLearning.status",
    "trackLearning.collect",
    "view.preview",
};

// Compares in both directions. The fixed size and the ordered list of names catch an operation
// that was added or dropped, while the loop checks each expected row against what the registry
// returns for its name.
TEST(TriageOpTable, EveryRegisteredSpecIsTheTables) {
  kernel::Registry registry;
  ops::register_operations(registry);
  // The loop below looks up expected names only, so an additional registered operation would pass
  // it unseen. This count is what stops that, and it has to grow together with specs().
  ASSERT_EQ(registry.size(), 39U);
  std::vector<std::string> order;
  // The order is read from ops::table() because the registry is only asked by name here.
  for (const auto& row : ops::table()) order.emplace_back(row.name);
  std::vector<std::string> want_order;
  for (const auto& s : specs()) want_order.push_back(s.name);
  EXPECT_EQ(order, want_order);

  for (const auto& want : specs()) {
    const auto* entry = registry.find(want.name);
    // A fatal check, since the next statement dereferences the entry. It also covers the later
    // lookups by literal name, which dereference without a check: each of those names is a row of
    // specs().
    ASSERT_NE(entry, nullptr) << want.name;
    const auto& spec = entry->spec;
    // home.brief is the one row that departs from the rest in two places: who may call it and
    // whether it is published as an MCP tool.
    const bool brief = want.name == "home.brief";
    EXPECT_EQ(spec.reads, want.reads) << want.name;
    EXPECT_EQ(spec.writes, want.writes) << want.name;
    EXPECT_EQ(spec.kind, want.kind) << want.name;
    // A stream falls on the read side: view.preview is expected to need only the read scope
    // although it lists kLlm among its writes.
    EXPECT_EQ(spec.scope, want.kind == K::kCommand ? S::kOrganize : S::kRead) << want.name;
    EXPECT_EQ(spec.main_only, want.main_only) << want.name;
    // With the mask at kUi alone, the dispatcher keeps workflow and MCP callers out of every
    // operation but home.brief. That is why later tests send restricted callers through handler(),
    // and why the brief can be tested with an MCP caller through call().
    EXPECT_EQ(spec.callers,
              brief ? bits::kUi | bits::kMcp | bits::kWorkflow | bits::kSystem : bits::kUi)
        << want.name;
    EXPECT_EQ(spec.owner, "WP-14") << want.name;
    EXPECT_TRUE(spec.account_check) << want.name;
    EXPECT_FALSE(spec.outbound) << want.name;
    EXPECT_EQ(spec.streaming, want.kind == K::kStream) << want.name;
    // The flag in the spec and the kind of handler actually stored are separate facts. Checking
    // both catches an operation declared as a stream but registered with a unary body, or the
    // reverse.
    EXPECT_EQ(entry->handler.is_stream(), want.kind == K::kStream) << want.name;
    EXPECT_FALSE(spec.description.empty()) << want.name;
    if (brief) {
      ASSERT_TRUE(spec.mcp.has_value());
      EXPECT_EQ(spec.mcp->tool, "get_home_brief");
      EXPECT_EQ(spec.mcp->kind, 0);
    } else {
      // Publishing another operation as an MCP tool has to be a deliberate change: it fails here
      // until the table test is told about it.
      EXPECT_FALSE(spec.mcp.has_value()) << want.name;
    }
    // ops::live() is the library's own statement of which bodies run. It must agree with kLive for
    // each row, so a name added to one and not to the other fails.
    EXPECT_EQ(ops::live(want.name), kLive.contains(want.name)) << want.name;
  }
  EXPECT_EQ(registry.find("paper.update")->spec.description,
            "Edit paper-trail fields (validated: ISO currency, minor units, dates).");
  EXPECT_EQ(registry.find("feedback.labelForEval")->spec.description,
            "Dev: label a message for the eval golden set (writes `feedback`).");
  // The descriptions fixed word for word.
  const std::pair<const char*, const char*> fixed[] = {
      {"review.list", "Review queue (suggestions, workflow approvals, MCP sends), grouped."},
      {"review.acceptMany",
       "Accept suggestions one by one or in bulk (one `AcceptSuggestion` action each)."},
      {"review.rejectMany", "Reject suggestions (feedback recorded)."},
      {"rule.list", "Sender/rule routes incl. learned ones."},
      {"rule.upsert", "Create or update a rule (journaled `RuleEdit`)."},
      {"rule.delete", "Delete a rule (journaled `RuleEdit`)."},
      {"todo.list", "AI to-dos."},
      {"todo.update", "Complete/edit a to-do."},
      {"digest.get", "Bullshit digest (latest or by id)."},
      {"digest.markSeen", "Mark a digest seen."},
      {"paper.get", "Paper-trail fields of a message."},
      {"view.preview", "Preview a prompt view over ~20 recent Inbox messages, with cost estimate."},
      {"home.brief",
       "Deterministic Home brief (important emails, todos, replies, digest, meetings, tracking, "
       "back today)."},
  };
  // The texts are compared exactly, so even a change of punctuation in a registered description
  // fails here.
  for (const auto& [name, text] : fixed) {
    EXPECT_EQ(registry.find(name)->spec.description, text) << name;
  }
}

// The fixture holds one registry and two dispatchers over it: wired_ has the actions service and
// the database, bare_ has just a clock. Tests go through call() for the full path, call_bare() to
// see what happens before a service is needed, and handler() to reach a body with a caller the
// dispatcher would turn away. The remaining helpers put rows straight into the database or read
// them back.
class TriageOps : public TriageTest {
 protected:
  // The order of the steps matters. The effects are registered before the actions service receives
  // their registry, and the operations before either dispatcher is built from registry_, so both
  // dispatchers start with the full table.
  TriageOps() {
    // Two accounts let a test put a row in one and call as a caller limited to the other. Account
    // 3, used in some rule scopes, is not added here.
    add_account(1);
    add_account(2);
    effects_ = std::make_shared<kernel::EffectRegistry>();
    todos::register_effects(*effects_);
    extraction::register_effects(*effects_);
    // Shares the kernel's timers and the test clock, so whatever the actions service does with
    // time follows clock_ and not the machine's time.
    actions_ = std::make_shared<actions::Actions>(
        actions::ActionsDeps{.effects = effects_, .timers = kernel_.due, .clock = clock_});
    ops::register_operations(registry_);
    wired_.emplace(registry_, context(true), io_.get_executor());
    bare_.emplace(registry_, context(false), io_.get_executor());
  }

  // Builds a fresh context on each call. The clock is present either way; the flag governs the
  // actions service and the database together. A test that wants one without the other builds its
  // own context.
  kernel::Ctx context(bool with_services) {
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    if (with_services) {
      builder.provide<kernel::ActionsApi>(actions_);
      // Builds a shared_ptr from an empty owner and a raw address. It points at the fixture's
      // database but owns nothing, so dropping the context never deletes the database. The
      // database must outlive each context and dispatcher that holds such a pointer.
      builder.provide<store::Db>(std::shared_ptr<store::Db>(std::shared_ptr<void>(), &db()));
    }
    return builder.build();
  }

  // Runs the dispatcher's coroutine on io_ and returns its result, so tests read as plain
  // synchronous code. The default caller is the "main" UI one; pass another to exercise the caller
  // checks.
  kernel::OpResult call(const std::string& name, json input,
                        kernel::Caller caller = kernel::Caller::ui("main")) {
    return ::orvel::testing::run(io_, wired_->call(name, std::move(caller), std::move(input)));
  }
  // The same path without services. An input that passes the schema check still fails here, but
  // with "service not wired", which is how a test tells a good input from a bad one.
  kernel::OpResult call_bare(const std::string& name, json input) {
    return ::orvel::testing::run(io_,
                                 bare_->call(name, kernel::Caller::ui("main"), std::move(input)));
  }
  // The handler alone, for callers the operations' caller mask keeps out of the dispatcher.
  kernel::OpResult handler(const std::string& name, json input, kernel::Caller caller) {
    // Takes the first alternative of the stored handler, the unary form, so this helper suits
    // unary operations only. The name must be registered, as the lookup is dereferenced directly.
    // None of the dispatcher's checks run on this path; what refuses a caller here is the body
    // itself.
    const auto& fn = *std::get<0>(registry_.find(name)->handler.fn);
    return ::orvel::testing::run(io_, fn(context(true), std::move(caller), std::move(input)));
  }

  // Stores a rule through rules::upsert and not through the operation, so a test can set up scopes
  // directly, without a caller or a journaled action. Leaving out the accounts gives a rule for
  // every account. A failure is recorded as a test failure and yields id 0.
  std::int64_t rule(RuleKind kind, std::string matcher, std::string route,
                    std::optional<std::vector<contract::ids::AccountId>> accounts = {}) {
    RuleInput in{.kind = kind,
                 .matcher = std::move(matcher),
                 .route = contract::enums::ViewKey(std::move(route))};
    in.account_ids = std::move(accounts);
    auto stored = writing([&](store::WriteTx& tx) {
      // The effect log is local and dropped with the lambda: the rule row is stored, but nothing
      // here carries out the logged effects.
      kernel::EffectLog log;
      return rules::upsert(tx, in, Origin::kUser, false, clock_->now(), log);
    });
    EXPECT_THAT(stored, IsOk());
    return stored ? stored->id : 0;
  }

  // An AI calendar event "Lunch" of the account, holding a calendar event when one is given.
  std::int64_t ai_event(std::int64_t account, std::int64_t start, const std::string& status,
                        std::optional<std::int64_t> calendar_event) {
    auto id = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
      // Both timestamps are written as 0, a value the test clock never gives. A later check for
      // updated_at = 0 can therefore prove that an operation left the row alone.
      auto st = tx.conn().prepare(
          "INSERT INTO calendar_ai_event(account_id, title, starts_at, status, event_id, "
          "created_at, updated_at) VALUES (?1, 'Lunch', ?2, ?3, ?4, 0, 0)");
      if (!st) return std::unexpected(db::sql(st.error()));
      (void)st->bind(1, account);
      (void)st->bind(2, start);
      (void)st->bind(3, status);
      // When no calendar event is given, ?4 stays unbound, and SQLite reads an unbound parameter
      // as NULL. The event_id is then truly absent instead of 0.
      if (calendar_event) (void)st->bind(4, *calendar_event);
      if (auto r = st->run(); !r) return std::unexpected(db::sql(r.error()));
      return tx.conn().last_insert_rowid();
    });
    EXPECT_THAT(id, IsOk());
    return id.value_or(0);
  }

  // Returns the first column of the first row as an integer, so it also serves for max(id) or a
  // single stored flag. The query has to yield a row, which an aggregate such as COUNT does even
  // over an empty table.
  std::int64_t count(const std::string& sql) {
    return reading([&](const store::Connection& c) {
      auto st = c.prepare(sql);
      // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used
      // in a lambda that returns one.
      EXPECT_TRUE(st.has_value());
      EXPECT_TRUE(st->step().value_or(false));
      return st->column_int64(0);
    });
  }

  std::shared_ptr<kernel::EffectRegistry> effects_;
  std::shared_ptr<actions::Actions> actions_;
  kernel::Registry registry_;
  // Optional because a dispatcher can only be built once the registry is filled, which happens in
  // the constructor's body and not in its initialiser list.
  std::optional<kernel::Dispatcher> wired_;
  std::optional<kernel::Dispatcher> bare_;
};

// A result holding the operation error with this code and message.
auto Fails(ErrorCode code, std::string message) {
  // Wraps the API error matcher in the result matcher, so a single expression checks that the call
  // failed, with which code and with exactly which message.
  return ::orvel::testing::ErrorIs(ApiErrorIs(code, std::move(message)));
}
using ::orvel::testing::IsOkAndHolds;

// The same sentence answers each malformed input, whichever field was wrong, so the tests compare
// with this one constant.
constexpr const char* kSchema = "input does not match the operation schema";

// Wraps the number 1 in the given number of arrays: deep(0) is 1 and deep(2) is [[1]]. With 200
// levels it makes an input whose nesting alone is extreme.
json deep(int levels) {
  json v = 1;
  for (int i = 0; i < levels; ++i) v = json::array({v});
  return v;
}

// Every operation reads its input strictly, before any service is looked up: without a
// store a bad input says so, a good one finds no service.
TEST_F(TriageOps, InputsAreReadStrictlyBeforeAnyService) {
  struct Case {
    std::string op;
    json input;
    // Says whether the input passes the schema, not whether the call succeeds: without services no
    // call in this test succeeds.
    bool valid;
  };
  const std::vector<Case> cases = {
      {"rule.list", json::object(), true},
      {"rule.list", json::array(), true},
      {"rule.list", {{"x", nullptr}}, false},
      {"rule.list", json::array({1}), false},
      {"rule.list", nullptr, false},
      {"rule.upsert", {{"kind", "sender"}, {"matcher", "a@b.org"}, {"route", "primary"}}, true},
      {"rule.upsert", {{"kind", "Sender"}, {"matcher", "a@b.org"}, {"route", "primary"}}, false},
      {"rule.upsert", {{"kind", "sender"}, {"matcher", "a@b.org"}}, false},
      {"rule.upsert",
       {{"kind", "sender"}, {"matcher", "a@b.org"}, {"route", "primary"}, {"ruleid", 1}},
       false},
      {"rule.preview", json::array({nullptr, "domain", "b.org", "primary", nullptr, nullptr}),
       true},
      {"rule.preview", json::array({nullptr, "domain", "b.org", "primary", nullptr}), false},
      {"rule.addMany", json::array({"primary", json::array({"a@b.org"}), nullptr}), true},
      {"review.acceptMany", {{"suggestionIds", {1, 2}}}, true},
      {"review.acceptMany", {{"suggestionIds", {1, 2.5}}}, false},
      {"review.acceptMany", json::object(), false},
      {"review.list", {{"groups", {"mcp_sends"}}}, true},
      {"review.list", {{"groups", {"mcp_send"}}}, false},
      {"home.brief", {{"scope", {{"accountIds", {1}}}}}, true},
      {"home.brief", {{"scope", {{"accountIds", {1}}, {"x", 1}}}}, false},
      {"home.brief", {{"scope", 3}}, false},
      {"home.meeting", {{"eventId", nullptr}, {"threadId", 4}}, true},
      {"home.meeting", {{"eventId", 1}, {"calendarId", 4}}, false},
      {"todo.list", json::array({"all", nullptr}), true},
      {"todo.list", {{"status", "Open"}}, false},
      {"todo.update", json::array({7}), true},
      {"todo.update", json::array({7, nullptr}), false},
      {"todo.update", json::array(), false},
      {"todo.update", {{"todoId", 7}, {"done", {{"type", "set"}, {"value", true}}}}, true},
      {"todo.update", {{"todoId", 7}, {"done", true}}, false},
      {"todo.update", {{"todoId", 7}, {"due", {{"type", "set"}, {"value", "tomorrow"}}}}, false},
      {"todo.update", {{"todoId", 7}, {"text", nullptr}}, false},
      {"digest.get", {{"digestId", nullptr}}, true},
      {"digest.archive", {{"digestId", nullptr}}, false},
      {"digest.markSeen", {{"digestId", "3"}}, false},
      {"paper.get", {{"messageId", 3}}, true},
      {"paper.update", {{"extractionId", 3}, {"fields", {{"vendor", "A"}, {"extra", 1}}}}, true},
      {"paper.update", {{"extractionId", 3}, {"fields", json::object()}, {"extra", 1}}, false},
      {"paper.update", {{"extractionId", 3}}, false},
      {"paper.update",
       {{"extractionId", 3},
        {"fields", {{"amount", {{"amountMinor", 19.99}, {"currency", "EUR"}}}}}},
       false},
      {"paper.update", {{"extractionId", 3}, {"fields", {{"vat", 2.5}}}}, false},
      {"paper.update",
       {{"extractionId", 3}, {"fields", {{"amount", {{"currency", "EUR"}}}}}},
       false},
      {"paper.update",
       json::parse(R"({"extractionId":3,"fields":{"amount":null,)"
                   R"("vat":{"amountMinor":250,"currency":"EUR"}}})"),
       true},
      {"feedback.labelForEval", {{"messageId", 3}, {"label", "spam"}}, true},
      {"feedback.labelForEval", {{"messageId", 3}, {"label", "Spam"}}, false},
      {"feedback.labelForEval", {{"messageId", 3}, {"label", nullptr}}, false},
      {"sort.queue", {{"limit", 4294967295LL}}, true},
      {"sort.queue", {{"limit", 4294967296LL}}, false},
      {"sort.queue", {{"exclude", {"5"}}}, false},
      {"sort.decide", json::array({5, "primary"}), true},
      {"sort.decide", json::array({5}), false},
      {"sort.decide", {{"threadId", 5}, {"view", "primary"}, {"source", "Review"}}, false},
      // A decision's source is judged in the write, once the services are found.
      {"sort.decide", {{"threadId", 5}, {"view", "primary"}, {"source", "move"}}, true},
      {"sort.undo", {{"decisionId", 5}}, true},
      {"learning.accept", json::array({1, nullptr, nullptr, nullptr}), true},
      {"learning.accept", {{"noticeId", 1}, {"notes", {{{"view", "primary"}}}}}, false},
      {"learning.accept",
       {{"noticeId", 1}, {"notes", {{{"view", "primary"}, {"text", "x"}, {"y", 1}}}}},
       false},
      {"learning.decided", {{"by", {{"ai", nullptr}}}}, true},
      {"learning.decided", {{"cursor", 5}}, false},
      {"learning.status", json::object(), true},
      {"learning.accept", {{"notes", json::array()}}, false},
      {"learning.propose", {{"force", true}}, true},
      {"todoLearning.propose", {{"force", "yes"}}, false},
      {"notice.list", {{"accountIds", nullptr}}, true},
      {"notice.dismiss", {{"noticeId", "0190a1b2-0000-7000-8000-000000000000"}}, false},
      {"calendar.aiEvents", {{"scope", {{"accountIds", {1}}}}, {"includeAll", true}}, true},
      {"calendar.aiEvents", {{"scope", {{"accounts", {1}}}}}, false},
      {"calendar.aiEventDismiss", json::array({5}), false},
      {"calendar.aiEventDismiss", json::array({5, nullptr}), true},
      {"trackLearning.list", {{"limit", -1}}, false},
      {"trackLearning.label", {{"messageId", 4}, {"verdict", {{"track", nullptr}}}}, true},
      {"trackLearning.label", {{"messageId", 4}, {"verdict", "track"}, {"days", 65536}}, false},
      {"trackLearning.label", {{"messageId", 4}}, false},
      {"trackLearning.collect", json::array({"update", nullptr, nullptr}), true},
      {"trackLearning.collect", json::array({"update"}), false},
      {"trackLearning.collect", {{"mode", "create"}}, false},
      {"rule.fromDecisions", {{"accountIds", deep(200)}}, false},
      // Records of optional members only take an empty object.
      {"sort.queue", json::object(), true},
      {"rule.fromDecisions", json::object(), true},
      {"todoLearning.status", json::object(), true},
      {"trackLearning.status", json::object(), true},
      {"trackLearning.list", json::object(), true},
      {"notice.list", json::object(), true},
      {"otp.list", json::object(), true},
      {"todo.list", json::object(), true},
      {"home.brief", json::object(), true},
      {"digest.get", json::object(), true},
      {"learning.decided", json::object(), true},
      {"calendar.aiEvents", json::object(), true},
      {"learning.propose", json::object(), true},
      {"sort.queue", {{"accountIds", {1, "2"}}}, false},
      {"rule.list", "{}", false},
  };
  for (const auto& c : cases) {
    auto r = call_bare(c.op, c.input);
    // Holds for good and bad inputs alike, since bare_ has no service to give. It is fatal because
    // the checks below read r.error().
    ASSERT_FALSE(r.has_value()) << c.op << " " << c.input.dump();
    if (c.valid) {
      EXPECT_THAT(r, Fails(ErrorCode::kInternal, "service not wired"))
          << c.op << " " << c.input.dump();
    } else {
      EXPECT_THAT(r, Fails(ErrorCode::kValidationFailed, kSchema)) << c.op << " " << c.input.dump();
    }
    // Neither kind of failure carries details or invites a retry: sending the same input again
    // would end the same way.
    EXPECT_FALSE(r.error().details.has_value()) << c.op;
    EXPECT_FALSE(r.error().retryable) << c.op;
  }
}

// With every service of this build wired, an operation whose service were still to come
// would answer "service not wired" once its own checks pass; none is left.
TEST_F(TriageOps, OperationsOfServicesStillToComeAnswerUnwired) {
  // Empty, so the loop below does not run and seen stays empty. An operation registered ahead of
  // its service would be listed here with an input that passes its checks, and left out of kLive.
  const std::vector<std::pair<std::string, json>> calls = {};
  std::set<std::string> seen;
  for (const auto& [op, input] : calls) {
    EXPECT_THAT(call(op, input), Fails(ErrorCode::kInternal, "service not wired")) << op;
    seen.insert(op);
  }
  // A stream is refused as a unary call.
  EXPECT_THAT(call("view.preview", {{"prompt", "x"}}),
              Fails(ErrorCode::kValidationFailed, "stream operation: use op_stream"));
  // The two flags must differ, so each name is either live or was called above, never both and
  // never neither. With seen empty this demands that kLive name every row of specs().
  for (const auto& s : specs()) EXPECT_NE(seen.contains(s.name), kLive.contains(s.name)) << s.name;

  // The checks that need no store still come first.
  EXPECT_THAT(
      call("rule.upsert", {{"kind", "sender"}, {"matcher", "nobody"}, {"route", "primary"}}),
      Fails(ErrorCode::kValidationFailed, "sender rule needs an address"));
  // "move" passes the schema, as the strict input test shows, and is refused by the body. This
  // test creates no thread, yet the answer concerns the source, so the source is judged before the
  // thread is looked up.
  EXPECT_THAT(
      call("sort.decide", {{"threadId", 1}, {"view", "primary"}, {"source", "move"}}),
      Fails(ErrorCode::kValidationFailed, "a decision comes from a sort session or a review"));
  // The caller holds account 1 and asks for a rule over accounts 1 and 2. The request is denied as
  // a whole and not cut down to account 1. It goes through handler() because the caller mask of
  // rule.addMany admits the UI only.
  EXPECT_THAT(handler("rule.addMany",
                      {{"route", "primary"}, {"entries", {"a@b.org"}}, {"accountIds", {1, 2}}},
                      kernel::Caller::workflow(1, {contract::ids::AccountId(1)})),
              Fails(ErrorCode::kPermissionDenied, "rule scope outside the caller's accounts"));
}

// A store without the actions service or a model client: the operations that need one stop
// once their own checks pass and touch nothing; the others work.
TEST_F(TriageOps, WithoutTheActionsOrModelServiceOnlyTheOperationsNeedingThemStop) {
  auto builder = kernel::Ctx::builder();
  builder.clock(clock_);
  builder.provide<store::Db>(std::shared_ptr<store::Db>(std::shared_ptr<void>(), &db()));
  // A third dispatcher on the same registry, lying between wired_ and bare_: it has the clock and
  // the database but no actions service and no model client.
  kernel::Dispatcher store_only(registry_, builder.build(), io_.get_executor());
  const auto on = [&](const std::string& op, json input) {
    return ::orvel::testing::run(io_,
                                 store_only.call(op, kernel::Caller::ui("main"), std::move(input)));
  };
  // The inputs are well formed, so they pass the schema and the operations' own checks. This test
  // creates none of the rows that id 1 would name, yet the answer is the missing service and not a
  // missing row: the service is asked for first.
  const std::vector<std::pair<std::string, json>> journaling = {
      {"rule.upsert", {{"kind", "sender"}, {"matcher", "A@B.org"}, {"route", "primary"}}},
      {"rule.addMany", {{"route", "primary"}, {"entries", {"a@b.org"}}}},
      {"rule.delete", {{"ruleId", 1}}},
      {"sort.decide", {{"threadId", 1}, {"view", "primary"}}},
      {"sort.undo", {{"decisionId", 1}}},
      {"review.acceptMany", {{"suggestionIds", {1}}}},
      {"review.rejectMany", {{"suggestionIds", {1}}}},
      {"review.acceptAlways", {{"suggestionId", 1}}},
      {"digest.archive", {{"digestId", 1}}},
      {"learning.accept", {{"noticeId", 1}}},
      // Nor is a model client wired here.
      {"learning.propose", {{"force", true}}},
      {"todoLearning.propose", {{"force", true}}},
      {"trackLearning.collect", {{"mode", "update"}}},
  };
  for (const auto& [op, input] : journaling) {
    EXPECT_THAT(on(op, input), Fails(ErrorCode::kInternal, "service not wired")) << op;
  }
  // Two of the calls above described valid rules. An empty table shows that they stopped before
  // writing anything, not after a partial write.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule"), 0);
  // Reads need only the database, so they answer normally, with an empty list when there is
  // nothing to show.
  EXPECT_THAT(on("rule.list", json::object()), IsOkAndHolds(json{{"rules", json::array()}}));
  EXPECT_THAT(on("otp.list", json::object()), IsOkAndHolds(json{{"items", json::array()}}));

  // A to-do edit is the exception: it still applies, only without a journaled action.
  const auto m = mail({.subject = "Invoice"});
  exec("INSERT INTO todo(account_id, message_id, text, owner, status, created_at) VALUES (1, " +
       std::to_string(m.message) + ", 'Pay it', 'me', 'open', 0)");
  // The row was inserted with plain SQL, which returns no id, so the newest id is read back.
  const auto todo = count("SELECT max(id) FROM todo");
  auto edited = on("todo.update", {{"todoId", todo}, {"done", {{"type", "set"}, {"value", true}}}});
  ASSERT_THAT(edited, IsOk());
  EXPECT_EQ(edited->at("done"), true);
  EXPECT_EQ(count("SELECT count(*) FROM todo WHERE status='done'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM action"), 0);
}

TEST_F(TriageOps, RuleListKeepsTheRulesACallerMaySee) {
  using contract::ids::AccountId;
  const auto everyone = rule(RuleKind::kSender, "all@x.org", "primary");
  const auto first = rule(RuleKind::kDomain, "one.org", "other", std::vector{AccountId(1)});
  // This scope overlaps the restricted caller's accounts in one of two places, which separates
  // "shares an account" from "lies wholly inside". The caller below holds {1, 2} and the rule {2,
  // 3}; account 2 is enough to make it visible.
  const auto both =
      rule(RuleKind::kSender, "b@x.org", "bullshit", std::vector{AccountId(2), AccountId(3)});
  // Scoped to account 3 alone, so the unrestricted UI caller sees it and the caller limited to
  // accounts 1 and 2 does not.
  const auto third = rule(RuleKind::kSender, "c@x.org", "other", std::vector{AccountId(3)});
  // Gathers the ids into a set, so these checks say which rules are visible and nothing about
  // their order.
  auto ids = [](const kernel::OpResult& r) {
    std::set<std::int64_t> out;
    for (const auto& item : r->at("rules")) out.insert(item.at("ruleId").get<std::int64_t>());
    return out;
  };
  auto all = call("rule.list", json::object());
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(ids(all), (std::set<std::int64_t>{everyone, first, both, third}));
  // Of the four rules, three remain: the one without accounts, the one for account 1 and the one
  // sharing account 2. The workflow caller goes through handler(), as rule.list admits only the UI
  // at the dispatcher.
  auto restricted = handler("rule.list", json::object(),
                            kernel::Caller::workflow(1, {AccountId(1), AccountId(2)}));
  ASSERT_THAT(restricted, IsOk());
  EXPECT_EQ(ids(restricted), (std::set<std::int64_t>{everyone, first, both}));

  // Candidates from decisions, narrowed to the caller's accounts before they are gathered.
  const auto m = mail({.from = "dan@shop.org"});
  auto fed = writing([&](store::WriteTx& tx) {
    return feedback::record(
        tx, {.account_id = 1, .message_id = m.message, .kind = "recategorize", .to_value = "other"},
        50);
  });
  ASSERT_THAT(fed, IsOk());
  EXPECT_THAT(call("rule.fromDecisions", json::object()),
              IsOkAndHolds(json::parse(R"({"items":[{"kind":"sender","matcher":"dan@shop.org",
                  "route":"other","decisions":1,"conflicting":0,"existingRoute":null,
                  "lastAt":50}]})")));
  // The request names account 2 and the caller holds account 1, so nothing is left in common. That
  // has to give an empty list: treating an empty intersection as "no filter" would show every
  // account's decisions. Unlike rule.addMany, this query narrows instead of denying.
  EXPECT_THAT(handler("rule.fromDecisions", {{"accountIds", {2}}},
                      kernel::Caller::workflow(1, {AccountId(1)})),
              IsOkAndHolds(json{{"items", json::array()}}));

  // One rule as the front end sees it: every key, "accountIds" null, no "label".
  for (const auto& item : all->at("rules")) {
    if (item.at("ruleId") != everyone) continue;
    // Compares the whole object, so a key that appears or disappears fails too. createdAt is the
    // test clock's time, because rule() passes clock_->now() to the upsert.
    EXPECT_EQ(item, json::parse(R"({"accountIds":null,"aiMayLift":true,"archive":false,
        "createdAt":1800000000000,"kind":"sender","learned":false,"matcher":"all@x.org",
        "route":"primary","ruleId":)" +
                                std::to_string(everyone) + R"(,"source":"user"})"));
  }
}

TEST_F(TriageOps, ToDoEditsAreJournaledAndListed) {
  const auto m = mail({.subject = "Invoice"});
  auto made = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
    auto st = tx.conn().prepare(
        "INSERT INTO todo(account_id, message_id, text, owner, status, created_at) "
        "VALUES (1, ?1, 'Pay it', 'me', 'open', ?2)");
    if (!st) return std::unexpected(db::sql(st.error()));
    (void)st->bind(1, m.message);
    (void)st->bind(2, kNow);
    if (auto r = st->run(); !r) return std::unexpected(db::sql(r.error()));
    return tx.conn().last_insert_rowid();
  });
  ASSERT_THAT(made, IsOk());
  const std::int64_t id = *made;

  auto listed = call("todo.list", json::object());
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->at("items").size(), 1U);
  EXPECT_EQ(
      listed->at("items")[0],
      json::parse(R"({"accountId":1,"createdAt":1800000000000,"done":false,"due":null,
                "messageId":)" +
                  std::to_string(m.message) + R"(,"owner":"me","text":"Pay it",
                "threadId":)" +
                  std::to_string(m.conversation) + R"(,"todoId":)" + std::to_string(id) + "}"));

  // Counts the journal, so each step below can be judged by how many entries it added instead of
  // by an absolute number.
  const auto journaled = [&] { return count("SELECT count(*) FROM action"); };
  const auto before = journaled();
  // An update that names no change succeeds and returns the to-do, but must not add an empty entry
  // to the journal.
  auto same = call("todo.update", {{"todoId", id}});
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(journaled(), before);
  auto done = call("todo.update", {{"todoId", id}, {"done", {{"type", "set"}, {"value", true}}}});
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->at("done"), true);
  EXPECT_EQ(journaled(), before + 1);
  // Without a status the list shows open to-dos only, so the completed one is gone from it. With
  // "all" it is back, and a filter on account 2 removes it again because it belongs to account 1.
  EXPECT_TRUE(call("todo.list", json::object())->at("items").empty());
  EXPECT_EQ(call("todo.list", {{"status", "all"}})->at("items").size(), 1U);
  EXPECT_EQ(call("todo.list", {{"status", "all"}, {"accountIds", {2}}})->at("items").size(), 0U);

  // A failing edit changes nothing: done back to open and an empty text together.
  EXPECT_THAT(call("todo.update", {{"todoId", id},
                                   {"done", {{"type", "set"}, {"value", false}}},
                                   {"text", {{"type", "set"}, {"value", "  "}}}}),
              Fails(ErrorCode::kValidationFailed, "to-do text is empty"));
  // The rejected call also asked to reopen the to-do. Finding it still under "done" proves that
  // the valid half was not kept when the blank text failed.
  EXPECT_EQ(call("todo.list", {{"status", "done"}})->at("items").size(), 1U);
  // The call names no change at all, yet a missing row is still reported: existence is checked
  // even when there would be nothing to write.
  EXPECT_THAT(call("todo.update", {{"todoId", id + 100}}),
              Fails(ErrorCode::kNotFound, "to-do not found"));
}

// Each edit of a to-do through todo.update and the journaled changes it leaves.
TEST_F(TriageOps, ToDoEditsJournalOneActionPerChange) {
  const auto m = mail({.subject = "Plans"});
  // Makes a fresh to-do in the wanted status for each case, so no case inherits the result of an
  // earlier one. All of them hang on the same message.
  auto todo = [&](const std::string& status) {
    auto id = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
      auto st = tx.conn().prepare(
          "INSERT INTO todo(account_id, message_id, text, owner, status, created_at) "
          "VALUES (1, ?1, 'Book rooms', 'me', ?2, ?3)");
      if (!st) return std::unexpected(db::sql(st.error()));
      (void)st->bind(1, m.message);
      (void)st->bind(2, status);
      (void)st->bind(3, kNow);
      if (auto r = st->run(); !r) return std::unexpected(db::sql(r.error()));
      return tx.conn().last_insert_rowid();
    });
    EXPECT_THAT(id, IsOk());
    return id.value_or(0);
  };
  const json yes = {{"type", "set"}, {"value", true}};
  const json no = {{"type", "set"}, {"value", false}};
  struct Case {
    std::string from;
    json edit;
    std::string status;
    // Only the number of entries is compared with the journal; the words name the expected change
    // for the reader.
    std::vector<std::string> changes;
  };
  // The cases fix how flags combine with the present status. Clearing "dismissed" on an open to-do
  // changes nothing and journals nothing, while on a dismissed one it reopens it. Setting both
  // dismissed and done ends as done with one action, not two.
  const std::vector<Case> cases = {
      {"done", {{"done", no}}, "open", {"reopened"}},
      {"open", {{"dismissed", no}}, "open", {}},
      {"open", {{"dismissed", yes}, {"done", yes}}, "done", {"done"}},
      {"dismissed", {{"dismissed", no}}, "open", {"restored"}},
      {"open", {{"text", {{"type", "set"}, {"value", std::string(250, 'b')}}}}, "open", {"text"}},
      {"open", {{"due", {{"type", "set"}, {"value", kNow + kDay}}}}, "open", {"due"}},
      {"open", json::object(), "open", {}},
  };
  for (const auto& c : cases) {
    const auto id = todo(c.from);
    json input = {{"todoId", id}};
    input.update(c.edit);
    const auto before = count("SELECT count(*) FROM action");
    auto r = call("todo.update", input);
    ASSERT_THAT(r, IsOk()) << input.dump();
    // Reads the status from the table and not from the reply, so a reply that is right over a row
    // that was never written would still fail.
    EXPECT_EQ(reading([&](const store::Connection& conn) {
                auto st = conn.prepare("SELECT status FROM todo WHERE id=?1");
                EXPECT_TRUE(st.has_value());
                (void)st->bind(1, id);
                EXPECT_TRUE(st->step().value_or(false));
                return st->column_text(0);
              }),
              c.status)
        << input.dump();
    EXPECT_EQ(count("SELECT count(*) FROM action"), before + std::int64_t(c.changes.size()))
        << input.dump();
    if (c.edit.contains("text")) {
      // The text of 250 letters is cut to 199 plus one ellipsis, 200 characters in total. The
      // limit is in characters: the ellipsis alone takes three bytes in UTF-8.
      EXPECT_EQ(r->at("text"), std::string(199, 'b') + "\u2026");
    }
  }
}

// Paper-trail fields are checked before their row is looked for, and a stored edit keeps the
// row's trust mark; a to-do outside the caller's accounts is not found whatever the edit says.
TEST_F(TriageOps, PaperAndToDoEditsCheckInTheirOrder) {
  const auto m = mail({.subject = "Invoice"});
  const auto theirs = mail({.account = 2, .thread = "t2"});
  // The row starts with trusted 0, so the check after the edit can show that correcting the fields
  // does not raise the mark. The fixed ids 50 and 70 let the cases name rows without reading ids
  // back.
  exec("INSERT INTO extraction(id, message_id, kind, data_json, trusted) VALUES (50, " +
       std::to_string(m.message) + R"(, 'paper', '{"type":"paper","paper":{"vendor":"A"}}', 0))");
  exec(
      "INSERT INTO todo(id, account_id, message_id, text, owner, status, created_at) VALUES (70, "
      "2, " +
      std::to_string(theirs.message) + ", 'Pay', 'me', 'open', 1)");
  const json bad_currency = {{"amount", {{"amountMinor", 1}, {"currency", "EURO"}}}};
  const json bad_date = {{"due", "2024-2-1"}};
  struct Case {
    json input;
    std::optional<std::string> error;
  };
  // Extraction 999 does not exist, yet faulty fields are reported first; only the empty field set
  // reaches "not found". With amount -1 and currency "US" both wrong, the currency is named, so it
  // is judged before the sign. The last case uses row 50 to show the cleaning: Unicode spaces and
  // control characters are trimmed from the ends, "chf" becomes "CHF", and a field left with
  // nothing is stored as null.
  const std::vector<Case> cases = {
      {{{"extractionId", 999}, {"fields", bad_currency}}, "currency must be an ISO 4217 code"},
      {{{"extractionId", 999}, {"fields", bad_date}}, "dates must be YYYY-MM-DD"},
      {{{"extractionId", 999}, {"fields", {{"amount", {{"amountMinor", -1}, {"currency", "US"}}}}}},
       "currency must be an ISO 4217 code"},
      {{{"extractionId", 999}, {"fields", json::object()}}, "paper-trail fields not found"},
      {{{"extractionId", 50},
        {"fields",
         {{"vendor", "\u3000\u2028"},
          {"number", "\u00a0R-7\u2007"},
          {"vat", {{"amountMinor", 0}, {"currency", "\u0085chf\t"}}},
          {"issued", "\f"}}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = call("paper.update", c.input);
    if (c.error) {
      // The table holds messages only; the expected code follows from the ending, since the one
      // lookup failure here ends in "not found" and the others are validation errors.
      const auto code =
          c.error->ends_with("not found") ? ErrorCode::kNotFound : ErrorCode::kValidationFailed;
      EXPECT_THAT(r, Fails(code, *c.error)) << c.input.dump();
      continue;
    }
    ASSERT_THAT(r, IsOk()) << c.input.dump();
    EXPECT_EQ(r->at("edited"), true);
    // A VAT amount of 0 is kept as a real value and not taken for a missing one. The vendor, "A"
    // before the edit, is now null because the new text held nothing but spaces.
    EXPECT_EQ(r->at("fields"),
              json::parse(R"({"amount":null,"due":null,"issued":null,"number":"R-7",
                 "vat":{"amountMinor":0,"currency":"CHF"},"vendor":null})"));
  }
  EXPECT_EQ(count("SELECT trusted FROM extraction WHERE id = 50"), 0);
  // The edited mark is read back through paper.get, which shows that it was stored and not merely
  // set in the reply to the update.
  EXPECT_EQ(call("paper.get", {{"messageId", m.message}})->at("edited"), true);

  const auto one = kernel::Caller::workflow(1, {contract::ids::AccountId(1)});
  // In the caller's own account a blank text would answer "to-do text is empty". To-do 70 belongs
  // to account 2, so the lookup has to fail first; the other order would tell the caller that the
  // row exists.
  EXPECT_THAT(
      handler("todo.update", {{"todoId", 70}, {"text", {{"type", "set"}, {"value", " "}}}}, one),
      Fails(ErrorCode::kNotFound, "to-do not found"));
  // The "clear" form of a text edit gets the same answer, so the kind of edit does not change what
  // an outsider learns.
  EXPECT_THAT(handler("todo.update", {{"todoId", 70}, {"text", {{"type", "clear"}}}}, one),
              Fails(ErrorCode::kNotFound, "to-do not found"));
}

TEST_F(TriageOps, EvaluationLabelsComposeTheirNote) {
  const auto m = mail({});
  const auto other = mail({.account = 2, .thread = "u"});
  struct Case {
    json extra;
    std::optional<std::string> note;
  };
  // An urgency of false is written out as "urgent=false", so it stays distinct from no urgency
  // given. With both parts the urgency comes first, joined to the note by "; ". With neither, the
  // column is NULL and not an empty string.
  const std::vector<Case> cases = {
      {{{"urgent", false}, {"note", "x"}}, "urgent=false; x"},
      {{{"urgent", true}}, "urgent=true"},
      {{{"note", "just this"}}, "just this"},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    json input = {{"messageId", m.message}, {"label", "spam"}};
    input.update(c.extra);
    ASSERT_THAT(call("feedback.labelForEval", input), IsOkAndHolds(json::object()));
    // Each case adds a feedback row, so the newest by id is the one just written. The null test on
    // the note column keeps NULL apart from an empty text. The account in the row comes from the
    // message, as the input names none.
    auto row = reading([](const store::Connection& conn) {
      auto st = conn.prepare(
          "SELECT kind, to_value, note, account_id FROM feedback ORDER BY id DESC LIMIT 1");
      EXPECT_TRUE(st.has_value() && st->step().value_or(false));
      return std::tuple(st->column_text(0), st->column_text(1),
                        st->is_null(2) ? std::nullopt : std::optional(st->column_text(2)),
                        st->column_int64(3));
    });
    EXPECT_EQ(row,
              std::tuple(std::string("eval_label"), std::string("spam"), c.note, std::int64_t{1}))
        << c.extra.dump();
  }
  // "other" is a valid label, so the failure comes from the message lookup and not from the
  // schema.
  EXPECT_THAT(call("feedback.labelForEval", {{"messageId", m.message + 1000}, {"label", "other"}}),
              Fails(ErrorCode::kNotFound, "message not found"));
  // This message exists, in account 2. A caller limited to account 1 gets the same answer as for
  // an id that does not exist, so the reply does not give the message away.
  EXPECT_THAT(handler("feedback.labelForEval", {{"messageId", other.message}, {"label", "other"}},
                      kernel::Caller::workflow(1, {contract::ids::AccountId(1)})),
              Fails(ErrorCode::kNotFound, "message not found"));
}

TEST_F(TriageOps, QueriesOverExtractionsAndMeetingsAnswerThroughTheFrame) {
  EXPECT_THAT(call("otp.list", json::object()), IsOkAndHolds(json{{"items", json::array()}}));
  EXPECT_THAT(call("paper.get", {{"messageId", 1}}),
              Fails(ErrorCode::kNotFound, "no paper-trail fields"));
  EXPECT_THAT(call("paper.update", {{"extractionId", 1}, {"fields", json::object()}}),
              Fails(ErrorCode::kNotFound, "paper-trail fields not found"));
  // An empty object passes the schema, as both ids are optional there. The rule that at least one
  // must be given is kept by the body, hence this more precise message.
  EXPECT_THAT(call("home.meeting", json::object()),
              Fails(ErrorCode::kValidationFailed, "an event or a conversation is needed"));
  auto brief = call("home.brief", json::object());
  ASSERT_TRUE(brief.has_value()) << brief.error().message;
  EXPECT_EQ(brief->at("emptyHeadline"), "Suspiciously quiet");
  EXPECT_TRUE(brief->contains("rev"));
  // The same call without services, to show that the brief above came from the wired database and
  // is not a fixed answer.
  EXPECT_THAT(call_bare("home.brief", json::object()),
              Fails(ErrorCode::kInternal, "service not wired"));
  // The end is exclusive, so equal bounds hold no moment at all. That is refused as a mistake and
  // not answered with an empty list.
  EXPECT_THAT(call("calendar.aiEvents", {{"from", 10}, {"to", 10}}),
              Fails(ErrorCode::kValidationFailed, "the range is empty"));
  // An end alone before the start of today leaves nothing between them.
  EXPECT_THAT(call("calendar.aiEvents", {{"to", kNow - 2 * kDay}}),
              Fails(ErrorCode::kValidationFailed, "the range is empty"));
  // A start near the end of time still has a range after it: the default end stops there.
  EXPECT_THAT(call("calendar.aiEvents", {{"from", std::numeric_limits<std::int64_t>::max() - 10}}),
              IsOkAndHolds(json{{"items", json::array()}, {"mode", "off"}}));
  set("calendar.ai.fromMail", "create");
  // The reply carries the mode beside the items, so a caller can tell "nothing found" from
  // "switched off" even when the list is empty.
  EXPECT_THAT(call("calendar.aiEvents", json::object()),
              IsOkAndHolds(json{{"items", json::array()}, {"mode", "create"}}));
  set("ai.enabled", false);
  // The mode setting still says "create" here. Turning AI off as a whole overrides it, and
  // includeAll does not bring it back.
  EXPECT_THAT(call("calendar.aiEvents", {{"includeAll", true}}),
              IsOkAndHolds(json{{"items", json::array()}, {"mode", "off"}}));
  EXPECT_THAT(call("calendar.aiEventDismiss", {{"aiEventId", 4}}),
              Fails(ErrorCode::kNotFound, "event not found"));
}

// An outside client limited to one account, through the dispatcher, gets a brief of that
// account's mail alone.
TEST_F(TriageOps, AHomeBriefForAClientOfOneAccountShowsOnlyThatAccount) {
  // The only mail in this test belongs to account 2 and arrived one second before now. Whatever a
  // brief shows can therefore come from that account alone.
  mail({.account = 2, .thread = "theirs", .at = kNow - 1000});
  // Returns the types of the brief's blocks in their order for an MCP client holding the read
  // scope and one account. It can use the dispatcher because home.brief admits MCP callers.
  const auto blocks = [&](std::int64_t account) {
    auto brief = call("home.brief", json::object(),
                      kernel::Caller::mcp(7, {S::kRead}, {contract::ids::AccountId(account)}));
    EXPECT_THAT(brief, IsOk());
    std::vector<std::string> out;
    if (brief) {
      for (const auto& b : brief->at("blocks")) out.push_back(b.at("type"));
    }
    return out;
  };
  EXPECT_THAT(blocks(1), ::testing::IsEmpty());
  // The counterpart of the empty brief above: the same mail does make a block for its own account,
  // so account 1 saw nothing because of the limit and not because the mail was unfit.
  EXPECT_THAT(blocks(2), ::testing::ElementsAre("important"));
}

// Dismissing and restoring each kind of AI event: a restored event that holds a calendar
// event goes back to linked, so it is never offered for a second calendar event.
TEST_F(TriageOps, AiEventsDismissAndRestoreByStatus) {
  set("calendar.ai.fromMail", "suggest");
  // One day ahead, which lies inside the range that calendar.aiEvents uses when no bounds are
  // given.
  const std::int64_t start = kNow + kDay;
  auto event = [&](std::int64_t account, const std::string& status,
                   std::optional<std::int64_t> calendar_event) {
    return ai_event(account, start, status, calendar_event);
  };
  struct Case {
    std::string status;
    std::optional<std::int64_t> calendar_event;
    // A JSON value, so that it can be compared with null as well as with an id.
    json provider_on_dismiss;
    std::string restored;
  };
  // Dismissing hands back a calendar event id for a confirmed event only; a linked one holds 77
  // and still answers null. On restoring, the stored event_id decides: without one the event is
  // proposed again, with one it becomes linked, even if it was confirmed before.
  const std::vector<Case> cases = {
      {"proposed", std::nullopt, nullptr, "proposed"},
      {"linked", 77, nullptr, "linked"},
      {"confirmed", 88, 88, "linked"},
  };
  for (const auto& c : cases) {
    const auto id = event(1, c.status, c.calendar_event);
    // Restoring what is not dismissed returns it as it is and writes nothing.
    auto kept = call("calendar.aiEventDismiss", {{"aiEventId", id}, {"restore", true}});
    ASSERT_THAT(kept, IsOk()) << c.status;
    EXPECT_EQ(kept->at("item").at("status"), c.status) << c.status;
    EXPECT_EQ(kept->at("providerEventId"), nullptr) << c.status;
    // The row was inserted with updated_at 0. Finding that still there proves that no write took
    // place, not merely that the status came out the same.
    EXPECT_EQ(count("SELECT count(*) FROM calendar_ai_event WHERE id = " + std::to_string(id) +
                    " AND status = '" + c.status + "' AND updated_at = 0"),
              1)
        << c.status;
    auto dismissed = call("calendar.aiEventDismiss", {{"aiEventId", id}});
    ASSERT_THAT(dismissed, IsOk()) << c.status;
    EXPECT_EQ(dismissed->at("item").at("status"), "dismissed") << c.status;
    EXPECT_EQ(dismissed->at("providerEventId"), c.provider_on_dismiss) << c.status;
    EXPECT_FALSE(dismissed->at("item").contains("notes")) << c.status;
    auto restored = call("calendar.aiEventDismiss", {{"aiEventId", id}, {"restore", true}});
    ASSERT_THAT(restored, IsOk()) << c.status;
    EXPECT_EQ(restored->at("item").at("status"), c.restored) << c.status;
    EXPECT_EQ(restored->at("providerEventId"), nullptr) << c.status;
  }
  // A second dismissal of a confirmed event finds it dismissed: nothing to name any more.
  const auto twice = event(1, "confirmed", 99);
  EXPECT_EQ(call("calendar.aiEventDismiss", {{"aiEventId", twice}})->at("providerEventId"), 99);
  EXPECT_EQ(call("calendar.aiEventDismiss", {{"aiEventId", twice}})->at("providerEventId"),
            nullptr);
  // The calendar event id stays in the row through both dismissals, although the second reply no
  // longer names it, so a restored event still knows its calendar event.
  EXPECT_EQ(call("calendar.aiEventDismiss", {{"aiEventId", twice}, {"restore", true}})
                ->at("item")
                .at("eventId"),
            99);
  // Removes the additional row, so the counts below cover just the three events of the loop.
  exec("DELETE FROM calendar_ai_event WHERE id = " + std::to_string(twice));
  // Only the proposed one is listed as new; every one with includeAll.
  auto listed = call("calendar.aiEvents", json::object());
  ASSERT_THAT(listed, IsOk());
  // After the loop the three rows stand at proposed, linked and linked, so the default list holds
  // one of them and includeAll all three.
  EXPECT_EQ(listed->at("items").size(), 1U);
  EXPECT_EQ(listed->at("mode"), "suggest");
  EXPECT_EQ(call("calendar.aiEvents", {{"includeAll", true}})->at("items").size(), 3U);
  // The events start at exactly this moment less one millisecond, so they fall before the range:
  // the list goes by when an event starts.
  EXPECT_TRUE(call("calendar.aiEvents", {{"from", start + 1}})->at("items").empty());

  // Another account's event is missing to a caller limited to account 1.
  const auto theirs = event(2, "proposed", std::nullopt);
  EXPECT_THAT(handler("calendar.aiEventDismiss", {{"aiEventId", theirs}},
                      kernel::Caller::workflow(1, {contract::ids::AccountId(1)})),
              Fails(ErrorCode::kNotFound, "event not found"));
  // Four events exist by now. The one of account 2 is left out even with includeAll, which widens
  // the statuses and not the accounts.
  EXPECT_EQ(handler("calendar.aiEvents", {{"includeAll", true}},
                    kernel::Caller::workflow(1, {contract::ids::AccountId(1)}))
                ->at("items")
                .size(),
            3U);
}

// Without bounds the list runs from the start of the owner's local day for 60 days: a start
// exactly at either end is inside at the first and outside at the last.
TEST_F(TriageOps, AiEventsWithoutBoundsCoverSixtyDaysFromTheLocalMidnight) {
  set("calendar.ai.fromMail", "suggest");
  // The zone is set away from UTC so that the local day and the UTC day start at different
  // moments. At kNow it is 08:00 UTC but 17:00 in Tokyo, hence the 17 hours taken off below.
  clock_->set_tz(date::locate_zone("Asia/Tokyo"));
  const std::int64_t midnight = kNow - 17 * 3'600'000;  // 2027-01-15T00:00+09:00
  // Sixty times 24 hours is exact here because Japan does not change its clocks. In a zone that
  // does, sixty local days could differ from this by an hour.
  const std::int64_t end = midnight + 60 * kDay;
  std::vector<std::int64_t> inside;
  // One event just outside and one just inside at each end. The second and third are expected, so
  // a bound moved by a single millisecond changes the result.
  for (const std::int64_t start : {midnight - 1, midnight, end - 1, end}) {
    const auto id = ai_event(1, start, "proposed", std::nullopt);
    if (start == midnight || start == end - 1) inside.push_back(id);
  }
  auto listed = call("calendar.aiEvents", json::object());
  ASSERT_THAT(listed, IsOk());
  std::vector<std::int64_t> ids;
  for (const auto& item : listed->at("items")) ids.push_back(item.at("aiEventId"));
  // Compares the sequence too: the event at midnight comes before the one near the end.
  EXPECT_EQ(ids, inside);
  // A bare end before that midnight leaves nothing to list.
  EXPECT_THAT(call("calendar.aiEvents", {{"to", midnight - 1}}),
              Fails(ErrorCode::kValidationFailed, "the range is empty"));

  // A day whose midnight the clocks skip starts when they go on (01:00 in Santiago on
  // 2026-09-06, 04:00 UTC), not a whole day before now.
  exec("DELETE FROM calendar_ai_event");
  clock_->set_tz(date::locate_zone("America/Santiago"));
  constexpr std::int64_t kDayStart = 1'788'667'200'000;
  // Eleven hours after the day began it is 15:00 UTC, which is noon in Santiago, since the day
  // lost its first hour. Taking twelve clock hours off noon would give 03:00 UTC, an hour too
  // early.
  clock_->set(kDayStart + 11 * 3'600'000);
  // Starts one millisecond before the day does. It would slip into the list if the start were
  // worked out as a plain 24 hours or from the clock reading alone.
  ai_event(1, kDayStart - 1, "proposed", std::nullopt);
  const auto first = ai_event(1, kDayStart, "proposed", std::nullopt);
  auto skipped = call("calendar.aiEvents", json::object());
  ASSERT_THAT(skipped, IsOk());
  ids.clear();
  for (const auto& item : skipped->at("items")) ids.push_back(item.at("aiEventId"));
  EXPECT_EQ(ids, std::vector<std::int64_t>{first});
}

// The calendar creates an event from an AI event it is given by id or lists; a restored
// linked event is neither, so it never becomes a second calendar event. A restored proposed
// event is offered again.
TEST_F(TriageOps, ARestoredLinkedEventIsNotOfferedToTheCalendarAgain) {
  set("calendar.ai.fromMail", "suggest");
  const std::int64_t start = kNow + kDay;
  const auto linked = ai_event(1, start, "linked", 77);
  const auto proposed = ai_event(1, start, "proposed", std::nullopt);

  // A registry of its own, since the calendar's operations are needed beside the triage ones and
  // the fixture's registry holds only the latter. Both sets run over the same database, so what
  // one writes the other sees.
  kernel::Registry registry;
  ops::register_operations(registry);
  query::ops::register_calendar_operations(registry);
  auto builder = kernel::Ctx::builder();
  builder.clock(clock_);
  builder.provide<kernel::ActionsApi>(actions_);
  builder.provide<store::Db>(std::shared_ptr<store::Db>(std::shared_ptr<void>(), &db()));
  builder.provide<query::QueryService>(std::make_shared<query::QueryService>(db()));
  // Takes over the local registry, which is not used again after this.
  const kernel::Dispatcher calendar(std::move(registry), builder.build(), io_.get_executor());
  const auto on = [&](const std::string& op, json input) {
    return ::orvel::testing::run(io_,
                                 calendar.call(op, kernel::Caller::ui("main"), std::move(input)));
  };
  // Lists the keys the calendar shows in a window of one day on either side of the events. With
  // includeAi set, AI events still on offer appear among them.
  const auto offered = [&] {
    auto listed =
        on("calendar.events", {{"from", start - kDay}, {"to", start + kDay}, {"includeAi", true}});
    EXPECT_THAT(listed, IsOk());
    std::vector<std::string> keys;
    if (listed) {
      for (const auto& e : listed->at("events")) keys.push_back(e.at("key"));
    }
    return keys;
  };
  const std::string proposed_key = "a" + std::to_string(proposed);
  // Sets the starting point before anything is dismissed: an AI event is keyed by "a" and its id,
  // and the linked one is already left out.
  ASSERT_EQ(offered(), std::vector<std::string>{proposed_key});

  // Takes both events through a full dismissal and restoration, so the comparison after it shows
  // what the round trip itself changed.
  for (const auto id : {linked, proposed}) {
    ASSERT_THAT(on("calendar.aiEventDismiss", {{"aiEventId", id}}), IsOk());
    ASSERT_THAT(on("calendar.aiEventDismiss", {{"aiEventId", id}, {"restore", true}}), IsOk());
  }
  EXPECT_EQ(offered(), std::vector<std::string>{proposed_key});
  // Asking by id is the second way to reach an AI event, so it has to refuse the linked one too;
  // leaving it out of the list alone would not be enough.
  EXPECT_THAT(on("calendar.event", {{"aiEventId", linked}}),
              Fails(ErrorCode::kNotFound, "event not found"));
  EXPECT_THAT(on("calendar.event", {{"aiEventId", proposed}}), IsOk());
}

// The owner's corrections of paper-trail fields: cleaned, validated, stored as edited.
TEST_F(TriageOps, PaperFieldsAreValidatedBeforeTheyAreStored) {
  const auto m = mail({.subject = "Invoice 7"});
  auto extraction = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
    auto st = tx.conn().prepare(
        "INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (?1, 'paper', "
        "'{\"type\":\"paper\",\"paper\":{\"vendor\":\"ACME\"}}', 1)");
    if (!st) return std::unexpected(db::sql(st.error()));
    (void)st->bind(1, m.message);
    if (auto r = st->run(); !r) return std::unexpected(db::sql(r.error()));
    return tx.conn().last_insert_rowid();
  });
  ASSERT_THAT(extraction, IsOk());
  auto got = call("paper.get", {{"messageId", m.message}});
  ASSERT_THAT(got, IsOk());
  // Starts as unedited with the vendor as extracted, so the mark seen at the end must come from
  // the updates.
  EXPECT_EQ(got->at("edited"), false);
  EXPECT_EQ(got->at("fields").at("vendor"), "ACME");

  struct Case {
    json fields;
    std::optional<std::string> error;
  };
  // The cases run in order on the same row, so the last one decides the final state. " eur "
  // passes because it is trimmed and put in capitals, while "EURO" has a letter too many.
  // "2024-02-30" has the right form but names no real day, so the calendar is checked as well as
  // the pattern. An empty date is no error: it clears the field.
  const std::vector<Case> cases = {
      {{{"amount", {{"amountMinor", 1999}, {"currency", " eur "}}}}, std::nullopt},
      {{{"amount", {{"amountMinor", 1999}, {"currency", "EURO"}}}},
       "currency must be an ISO 4217 code"},
      {{{"vat", {{"amountMinor", -1}, {"currency", "EUR"}}}},
       "amount must be \u2265 0 (minor units)"},
      {{{"issued", "2024-2-1"}}, "dates must be YYYY-MM-DD"},
      {{{"issued", "2024-02-30"}}, "dates must be YYYY-MM-DD"},
      {{{"issued", ""}, {"due", "2024-03-01"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = call("paper.update", {{"extractionId", *extraction}, {"fields", c.fields}});
    if (c.error) {
      EXPECT_THAT(r, Fails(ErrorCode::kValidationFailed, *c.error)) << c.fields.dump();
    } else {
      ASSERT_THAT(r, IsOk()) << c.fields.dump();
      EXPECT_EQ(r->at("edited"), true);
    }
  }
  auto after = call("paper.get", {{"messageId", m.message}});
  ASSERT_THAT(after, IsOk());
  // The empty string sent for the issue date is read back as null, so readers have one form of "no
  // date" to deal with.
  EXPECT_EQ(after->at("fields").at("issued"), nullptr);
  EXPECT_EQ(after->at("fields").at("due"), "2024-03-01");
  EXPECT_EQ(after->at("edited"), true);
  // The fields exist, but the message belongs to account 1. A caller holding only account 2 gets
  // the answer that a message without any fields would give.
  EXPECT_THAT(handler("paper.get", {{"messageId", m.message}},
                      kernel::Caller::workflow(1, {contract::ids::AccountId(2)})),
              Fails(ErrorCode::kNotFound, "no paper-trail fields"));
}

}  // namespace
}  // namespace orvel::triage::testing
