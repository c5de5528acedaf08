// The people operations: their registered specs as the kernel applies them to each kind of
// caller and window, and the frame around them (strict input, the schema error before a
// missing service, the screener's page size, one store job per call) over a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/registry.h"
#include "orvel/people/ops.h"
#include "orvel/testing/coroutine.h"
#include "people_fixture.h"

namespace orvel::people::testing {
namespace {

using contract::enums::Topic;
namespace bits = kernel::caller_bits;
using K = kernel::OpKind;
using S = kernel::Scope;

// What one operation is expected to be registered with. SpecsOrderAndCallers compares each field
// with the registry entry of the same name, so a deliberate change to an operation's registration
// has to be made here too.
struct Spec {
  std::string name;
  // Compared as vectors, so the order of the topics counts as well as their set. Whether writes is
  // empty also decides, in the test below, if the compose and print windows may call the
  // operation.
  std::vector<Topic> reads, writes;
  std::uint8_t callers;
  S scope;
  K kind;
  bool main_only, account_check;
  // Empty for an operation not offered as an MCP tool; the test then expects the MCP caller to be
  // refused.
  std::optional<std::string> tool;
};

// The two rows that use kAll are also the two that name a tool; the MCP bit and the tool name have
// to go together, or the caller table in the test no longer holds.
constexpr std::uint8_t kAll = bits::kUi | bits::kMcp | bits::kWorkflow | bits::kSystem;
constexpr std::uint8_t kUi = bits::kUi;
// Shared by contact.get and contact.mergePreview, which are expected to read the same topics in
// the same order.
const std::vector<Topic> kCard = {Topic::kContact, Topic::kThread, Topic::kMessage,
                                  Topic::kAccount};

// The rows are in the order the operations table must have, because the test compares the two name
// lists element by element. The static is built on the first call, so the returned reference stays
// valid for the whole run.
const std::vector<Spec>& specs() {
  static const std::vector<Spec> rows = {
      {"contact.get", kCard, {}, kAll, S::kRead, K::kQuery, false, true, "get_contact"},
      {"contact.update", {}, {Topic::kContact}, kUi, S::kOrganize, K::kCommand, false, true, {}},
      {"contact.merge", {}, {Topic::kContact}, kUi, S::kOrganize, K::kCommand, true, true, {}},
      {"contact.mergePreview", kCard, {}, kUi, S::kRead, K::kQuery, false, true, {}},
      {"contact.suggest", {Topic::kContact}, {}, kUi, S::kRead, K::kQuery, false, true, {}},
      {"gate.list",
       {Topic::kContact, Topic::kThread},
       {},
       kUi,
       S::kRead,
       K::kQuery,
       false,
       true,
       {}},
      {"gate.history", {Topic::kContact}, {}, kUi, S::kRead, K::kQuery, false, true, {}},
      {"gate.dossier",
       {Topic::kContact, Topic::kMessage},
       {},
       kUi,
       S::kRead,
       K::kQuery,
       false,
       true,
       {}},
      {"vip.list", {Topic::kContact}, {}, kUi, S::kRead, K::kQuery, false, false, {}},
      {"blocked.list", {Topic::kContact}, {}, kUi, S::kRead, K::kQuery, false, false, {}},
      {"neverAi.list", {Topic::kContact}, {}, kUi, S::kRead, K::kQuery, false, false, {}},
      {"imagePolicy.list", {Topic::kContact}, {}, kUi, S::kRead, K::kQuery, false, false, {}},
      {"attachment.list",
       {Topic::kMessage},
       {},
       kAll,
       S::kRead,
       K::kQuery,
       false,
       true,
       "list_attachments"},
  };
  return rows;
}

// Checks the registered specs in three ways: field by field against specs(), by asking authorize
// for five callers, and by the exact description texts. Page size limits are checked at the end.
TEST(PeopleOps, SpecsOrderAndCallers) {
  kernel::Registry registry;
  ops::register_operations(registry);
  // The loop below looks up expected names only, so an operation registered without a row in
  // specs() is caught by this count.
  ASSERT_EQ(registry.size(), specs().size());
  std::vector<std::string> order;
  for (const auto& row : ops::table()) order.emplace_back(row.name);
  std::vector<std::string> want_order;
  for (const auto& s : specs()) want_order.push_back(s.name);
  EXPECT_EQ(order, want_order);

  // Holds both scopes that occur in specs(), read and organise, so when this caller is refused
  // contact.update the reason is not a missing scope.
  const auto mcp = kernel::Caller::mcp(7, {S::kRead, S::kDraft, S::kOrganize, S::kSend}, {});
  for (const auto& want : specs()) {
    const auto* entry = registry.find(want.name);
    ASSERT_NE(entry, nullptr) << want.name;
    const auto& spec = entry->spec;
    EXPECT_EQ(spec.reads, want.reads) << want.name;
    EXPECT_EQ(spec.writes, want.writes) << want.name;
    EXPECT_EQ(spec.callers, want.callers) << want.name;
    EXPECT_EQ(spec.scope, want.scope) << want.name;
    EXPECT_EQ(spec.kind, want.kind) << want.name;
    EXPECT_EQ(spec.main_only, want.main_only) << want.name;
    EXPECT_EQ(spec.account_check, want.account_check) << want.name;
    EXPECT_EQ(spec.owner, "WP-12");
    // Turns the optional MCP block into an optional tool name, so one comparison covers both
    // whether a tool exists and what it is called.
    EXPECT_EQ(spec.mcp ? std::optional(spec.mcp->tool) : std::nullopt, want.tool) << want.name;
    if (spec.mcp) {
      EXPECT_EQ(spec.mcp->kind, 0) << want.name;
    }
    EXPECT_FALSE(spec.outbound || spec.streaming) << want.name;
    EXPECT_FALSE(entry->handler.is_stream()) << want.name;
    EXPECT_EQ(spec.description.substr(0, 1), " ") << want.name;

    // Who may call it: MCP only the two tools; compose windows only what is not organise;
    // the print window only what writes nothing.
    const bool writes = !want.writes.empty();
    struct Who {
      kernel::Caller caller;
      bool allowed;
    };
    // The main window may call each operation and the meeting window none. For example, gate.list
    // writes nothing and has no tool: main, compose and print are allowed, MCP and meeting
    // refused. For contact.update only main is left.
    const std::vector<Who> who = {
        {kernel::Caller::ui("main"), true},         {mcp, want.tool.has_value()},
        {kernel::Caller::ui("compose-1"), !writes}, {kernel::Caller::ui("print"), !writes},
        {kernel::Caller::ui("meeting"), false},
    };
    for (std::size_t i = 0; i < who.size(); ++i) {
      // The caller is reported by its index in who: 0 main, 1 MCP, 2 compose, 3 print, 4 meeting.
      EXPECT_EQ(who[i].caller.authorize(spec).has_value(), who[i].allowed)
          << want.name << " caller " << i;
    }
  }
  // Every description byte for byte, with its leading blank.
  const std::vector<std::pair<std::string, std::string>> descriptions = {
      {"contact.get",
       " Contact card (by contact or participant). Mail-derived fields are untrusted data."},
      {"contact.update", " Edit contact fields."},
      {"contact.merge", " Merge contacts (journaled `ContactMerge`)."},
      {"contact.mergePreview",
       " Contact-merge preview (R2-14a): every address of the contacts a merge would join \u2014 "
       "names it was seen with, mailboxes, message counts, first/last contact, example "
       "conversations \u2014 and whether they look like one organisation's service addresses "
       "rather than a person. Read-only; account scope applies before aggregation."},
      {"contact.suggest", " Recipient autocomplete ranked by sent frequency and recency."},
      {"gate.list", " Pending Screener senders."},
      {"gate.history", " Decided senders (revert = undo or opposite decision)."},
      {"gate.dossier", " Screener dossier for one sender."},
      {"vip.list", " VIP senders."},
      {"blocked.list", " Blocked senders."},
      {"neverAi.list", " Never-AI senders and domains."},
      {"imagePolicy.list", " Remote-image allowlist (sender + domain)."},
      {"attachment.list", " File browser (thread / contact / account)."},
  };
  // find is dereferenced without a check because the loop above has already asserted that each of
  // these names is registered.
  for (const auto& [name, text] : descriptions) {
    EXPECT_EQ(registry.find(name)->spec.description, text) << name;
  }
  // A second registration of the same names stops start-up.
  EXPECT_DEATH(ops::register_operations(registry), "contact.get registered twice");
  // A missing limit gives 50. A given one is pulled into 1 to 200 rather than refused: 0 becomes
  // 1, 5000 becomes 200, and 199 and 200 stay as they are.
  EXPECT_EQ(ops::page_size(std::nullopt), 50U);
  for (auto [limit, size] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 1}, {199, 199}, {200, 200}, {5000, 200}}) {
    EXPECT_EQ(ops::page_size(limit), size) << limit;
  }
}

// Runs registered handlers over the fixture's database. It calls neither authorize nor the
// dispatcher, so tests built on call() see only what the handler itself checks; a test of the
// dispatcher's own checks has to build one.
class PeopleOperations : public PeopleTest {
 protected:
  // The tests name accounts 1 and 2 by these ids, both in letters and in restricted callers.
  PeopleOperations() {
    add_account(1);
    add_account(2);
    ops::register_operations(registry_);
  }

  // Leaving out the store or the actions service lets a test see how far a handler gets before it
  // needs them; it then fails with "service not wired".
  kernel::Ctx context(bool with_db = true, bool with_actions = true) {
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    if (with_db) builder.provide(std::make_shared<store::Db>(db()));
    if (with_actions) {
      // The deleter does nothing because the fixture owns the actions service; the pointer only
      // lends it, so a context must not be used after the fixture is gone.
      builder.provide(std::shared_ptr<kernel::ActionsApi>(&actions(), [](kernel::ActionsApi*) {}));
    }
    return builder.build();
  }

  // Looks the handler up by name, builds a new context for this call and drives the coroutine to
  // its end, so the result is complete on return. Two calls made this way can't overlap.
  kernel::OpResult call(const std::string& name, json input,
                        kernel::Caller caller = kernel::Caller::ui("main"), bool with_db = true,
                        bool with_actions = true) {
    const auto* entry = registry_.find(name);
    EXPECT_NE(entry, nullptr) << name;
    // ASSERT macros need a function returning void, so the failure is recorded by EXPECT above and
    // an error is returned here before the null entry would be dereferenced.
    if (entry == nullptr) return std::unexpected(ApiError());
    const auto& fn = *std::get<0>(entry->handler.fn);
    return ::orvel::testing::run(
        fn(context(with_db, with_actions), std::move(caller), std::move(input)));
  }

  // Filled in the constructor. GoogleTest builds a new fixture for each test, so the names are
  // registered once per registry; a second registration would end the process.
  kernel::Registry registry_;
};

TEST_F(PeopleOperations, InputsAreReadStrictlyBeforeAnythingElse) {
  const std::string schema = "input does not match the operation schema";
  // Here valid means that the input decodes, not that the call succeeds: with no services wired, a
  // readable input fails too, only with another message.
  struct Case {
    std::string op;
    json input;
    bool valid;
  };
  // An object may leave out optional keys, but an array is positional and must be complete:
  // gate.list takes three entries and refuses two. 4294967296 is one more than a 32-bit unsigned
  // limit can hold. The array that reads for contact.merge is refused by contact.mergePreview, so
  // the two don't share a positional form.
  const std::vector<Case> cases = {
      {"vip.list", json::object(), true},
      {"vip.list", json::array(), true},
      {"vip.list", {{"limit", 10}}, false},
      {"vip.list", {{"cursor", nullptr}}, false},
      {"blocked.list", json::array({1}), false},
      {"gate.list", json::array({nullptr, nullptr, 50}), true},
      {"gate.list", json::array({nullptr, nullptr}), false},
      {"gate.list", {{"limit", 4294967296LL}}, false},
      {"gate.list", {{"limit", -1}}, false},
      {"gate.list", {{"accountIds", {1, 1}}, {"cursor", "5:1"}}, true},
      {"gate.history", {{"cursor", 5}}, false},
      {"gate.dossier", json::object(), false},
      {"gate.dossier", {{"participantId", "12"}}, false},
      {"gate.dossier", {{"participantId", 1.5}}, false},
      {"contact.get", {{"contactId", nullptr}}, true},
      {"contact.merge", json::array({json::array({2, 3}), 1}), true},
      // Decoding comes first: an input also failing the merge's own count check is refused
      // as not matching the schema.
      {"contact.merge", {{"from", json::array()}, {"into", "1"}}, false},
      {"contact.merge", {{"from", json::array({1})}, {"into", 1}, {"extra", 0}}, false},
      {"contact.mergePreview", json::array({json::array({2, 3}), 1}), false},
      {"contact.update", {{"contactId", 1}, {"company", nullptr}}, false},
      {"attachment.list",
       {{"scope", {{"type", "account"}, {"accountId", 1}}}, {"kind", "pdf"}},
       true},
      {"attachment.list",
       {{"scope", {{"type", "account"}, {"accountId", 1}}}, {"kind", "PDF"}},
       false},
  };
  for (const auto& c : cases) {
    // Without a store: a refused input says so first; a readable one finds no service.
    auto r = call(c.op, c.input, kernel::Caller::ui("main"), false, false);
    ASSERT_FALSE(r.has_value()) << c.op << " " << c.input.dump();
    if (c.valid) {
      EXPECT_EQ(r.error().message, "service not wired") << c.op << " " << c.input.dump();
    } else {
      EXPECT_THAT(r, Fails(ErrorCode::kValidationFailed, schema)) << c.op << " " << c.input.dump();
    }
  }
  // The merge's own count check comes before it looks for its services.
  EXPECT_THAT(call("contact.merge", {{"from", json::array()}, {"into", 1}},
                   kernel::Caller::ui("main"), false, false),
              Fails(ErrorCode::kValidationFailed, "merge needs 1\u201350 other contacts"));
}

TEST_F(PeopleOperations, ScreenerListsAndFilesThroughTheFrame) {
  std::vector<std::int64_t> gated;
  for (int i = 0; i < 3; ++i) {
    const std::string from = "s" + std::to_string(i) + "@x.org";
    // The senders s0 and s1 write to account 1 at 10 and 11, s2 to account 2 at 12, which makes s2
    // the newest. Using the address as the thread name gives each sender a conversation of its
    // own.
    const auto m = letter({.account = i == 2 ? 2 : 1, .from = from, .at = 10 + i, .thread = from});
    gated.push_back(n("SELECT conversation_id FROM message WHERE id=" + std::to_string(m)));
  }
  // The placement is written straight into the index, so the lists can be tested without the
  // conditions that would make the gate hold this mail.
  for (auto c : gated) {
    exec("UPDATE conv_index SET placement='gated' WHERE conversation_id=" + std::to_string(c));
  }
  // A limit of 0 is raised to a page of one. Two senders are left after it, so there has to be a
  // cursor.
  auto one = call("gate.list", {{"limit", 0}});
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->at("items").size(), 1U);
  EXPECT_TRUE(one->at("nextCursor").is_string());
  EXPECT_EQ(call("gate.list", json::object())->at("items").size(), 3U);
  // A repeated account id counts once: the two senders of account 1 are listed, not four rows.
  EXPECT_EQ(call("gate.list", {{"accountIds", {1, 1}}})->at("items").size(), 2U);
  // An empty account list selects no account, whereas leaving the key out, as above, selects both.
  EXPECT_EQ(call("gate.list", {{"accountIds", json::array()}})->at("items").size(), 0U);
  // A restricted caller keeps only the named accounts that are its own.
  const auto second_only = kernel::Caller::workflow(1, {contract::ids::AccountId(2)});
  // The named accounts are intersected with the caller's own: 1 and 2 leave account 2 with its one
  // sender, and 1 alone leaves nothing. The result is then an empty page, not an error.
  EXPECT_EQ(call("gate.list", {{"accountIds", {1, 2}}}, second_only)->at("items").size(), 1U);
  EXPECT_EQ(call("gate.list", {{"accountIds", {1}}}, second_only)->at("items").size(), 0U);
  // A limit above the largest page is accepted. Nothing has been decided yet, so the page is empty
  // and the cursor null.
  auto history = call("gate.history", {{"limit", 5000}});
  ASSERT_THAT(history, IsOk());
  EXPECT_TRUE(history->at("items").empty());
  EXPECT_TRUE(history->at("nextCursor").is_null());

  // Approve the newest through the actions service, then read it back through the lists.
  auto approved = apply(on_threads(
      contract::actions::kind::GateApprove{contract::enums::ViewKey("primary")}, {gated[2]}));
  ASSERT_THAT(approved, IsOk());
  auto decided = call("gate.history", json::object());
  ASSERT_THAT(decided, IsOk());
  ASSERT_EQ(decided->at("items").size(), 1U);
  // The history entry carries the id of the action that made the decision, which ties the list to
  // the journal.
  EXPECT_EQ(decided->at("items")[0].at("actionId"), approved->action_id.to_string());
  auto dossier = call("gate.dossier", {{"participantId", participant("s2@x.org")}});
  ASSERT_THAT(dossier, IsOk());
  EXPECT_EQ(dossier->at("knownVia"), json::array({"triage.gate.knownVia.approved"}));
  // The sender s2 has written to account 2 only, so a caller limited to account 1 is told the
  // sender doesn't exist, although the call just above found it.
  EXPECT_THAT(call("gate.dossier", {{"participantId", participant("s2@x.org")}},
                   kernel::Caller::workflow(1, {contract::ids::AccountId(1)})),
              Fails(ErrorCode::kNotFound, "sender not found"));
  for (const std::string op : {"vip.list", "blocked.list", "neverAi.list", "imagePolicy.list"}) {
    auto listed = call(op, json::object());
    ASSERT_THAT(listed, IsOk()) << op;
    EXPECT_TRUE(listed->at("items").is_array()) << op;
  }
  auto files = call("attachment.list", {{"scope", {{"type", "account"}, {"accountId", 1}}}});
  ASSERT_THAT(files, IsOk());
  EXPECT_TRUE(files->at("nextCursor").is_null());

  // The contact operations: the merge's own checks come before the store.
  EXPECT_THAT(call("contact.merge", {{"from", json::array()}, {"into", 1}}),
              Fails(ErrorCode::kValidationFailed, "merge needs 1\u201350 other contacts"));
  // Two ids are within the allowed number; the refusal comes from contact 1 being both merged and
  // kept.
  EXPECT_THAT(call("contact.merge", {{"from", {1, 2}}, {"into", 1}}),
              Fails(ErrorCode::kValidationFailed, "merge needs 1\u201350 other contacts"));
  // This input passes the merge's own checks and the store is present, so the error shows that a
  // merge also needs the actions service.
  EXPECT_THAT(
      call("contact.merge", {{"from", {2}}, {"into", 1}}, kernel::Caller::ui("main"), true, false),
      Fails(ErrorCode::kInternal, "service not wired"));
  // Gives the participant of an address a contact in a write transaction of its own and returns
  // the contact's id. A merge takes contact ids, not participants.
  const auto derived = [&](const std::string& address) {
    const auto p = participant(address);
    EXPECT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, p, 1); }), IsOk());
    return contact_of(p);
  };
  const auto a = derived("s0@x.org");
  const auto b = derived("s1@x.org");
  auto merged = call("contact.merge", {{"from", {b}}, {"into", a}});
  ASSERT_THAT(merged, IsOk());
  EXPECT_TRUE(merged->at("actionId").is_string());
  // The merged-away id still resolves: asking for b answers with the card of a, so ids held from
  // before the merge keep working.
  auto card = call("contact.get", {{"contactId", b}});
  ASSERT_THAT(card, IsOk());
  EXPECT_EQ(card->at("contactId"), a);
  // An update of the merged-away id edits the survivor; one without patches changes nothing.
  auto edited =
      call("contact.update", {{"contactId", b}, {"company", {{"type", "set"}, {"value", "Acme"}}}});
  ASSERT_THAT(edited, IsOk());
  EXPECT_EQ(edited->at("contactId"), a);
  EXPECT_EQ(edited->at("company"), "Acme");
  auto untouched = call("contact.update", {{"contactId", a}});
  ASSERT_THAT(untouched, IsOk());
  EXPECT_EQ(untouched->at("company"), "Acme");
  EXPECT_THAT(call("contact.get", json::object()),
              Fails(ErrorCode::kValidationFailed, "contactId or participantId is required"));
}

// A caller restricted to some accounts that names none sees the card through its own
// accounts only; an unrestricted one sees every account's mail.
TEST_F(PeopleOperations, ARestrictedCallerSeesTheCardOfItsOwnAccounts) {
  (void)letter({.account = 1, .from = "pat@x.org", .at = 10, .thread = "one"});
  (void)letter({.account = 2, .from = "pat@x.org", .at = 20, .thread = "two"});
  (void)letter({.account = 2, .from = "pat@x.org", .at = 30, .thread = "three"});
  const auto p = participant("pat@x.org");
  ASSERT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, p, 1); }), IsOk());
  // One letter went to account 1 and two to account 2, each in its own thread. The unrestricted
  // window therefore counts 3, the caller on account 1 counts 1 and the one on account 2 counts 2.
  const struct {
    const char* name;
    kernel::Caller caller;
    int received;
    std::size_t threads;
  } cases[] = {
      {"main window", kernel::Caller::ui("main"), 3, 3},
      {"MCP on account 1", kernel::Caller::mcp(7, {S::kRead}, {contract::ids::AccountId(1)}), 1, 1},
      {"workflow on account 2", kernel::Caller::workflow(1, {contract::ids::AccountId(2)}), 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = call("contact.get", {{"participantId", p}}, c.caller);
    ASSERT_THAT(card, IsOk());
    // The count and the thread list are checked separately, since a card could limit one to the
    // caller's accounts and still leak the other.
    EXPECT_EQ(card->at("stats").at("receivedCount"), c.received) << card->dump();
    EXPECT_EQ(card->at("recentThreads").size(), c.threads) << card->dump();
  }
  // Through the dispatcher, a scope naming another account is refused before the handler.
  kernel::Registry registry;
  // The dispatcher takes its registry by move, so it gets one of its own and registry_ stays
  // usable.
  ops::register_operations(registry);
  asio::io_context io;
  kernel::Dispatcher dispatcher(std::move(registry), context(), io.get_executor());
  const auto mcp = kernel::Caller::mcp(7, {S::kRead}, {contract::ids::AccountId(1)});
  const auto files = [&](std::int64_t account) {
    // Runs on the io context whose executor the dispatcher was given, so work the dispatcher posts
    // there can make progress.
    return ::orvel::testing::run(
        io, dispatcher.call("attachment.list", mcp,
                            {{"scope", {{"type", "account"}, {"accountId", account}}}}));
  };
  // Account 2 exists in the fixture, so "not found" here comes from the caller's restriction to
  // account 1. The same call for account 1 then succeeds, which rules out a fault in the input.
  EXPECT_THAT(files(2), Fails(ErrorCode::kNotFound, "account not found"));
  EXPECT_THAT(files(1), IsOk());
}

// Two updates issued together both land, each in its own write transaction.
TEST_F(PeopleOperations, TwoUpdatesIssuedTogetherBothLand) {
  const auto p = participant("kim@x.org");
  ASSERT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, p, 1); }), IsOk());
  const auto c = contact_of(p);
  // The handler is taken directly because call() would run the first update to its end before the
  // second is issued.
  const auto& fn = *std::get<0>(registry_.find("contact.update")->handler.fn);
  const auto update = [&](const char* field, const char* value) {
    return fn(context(), kernel::Caller::ui("main"),
              {{"contactId", c}, {field, {{"type", "set"}, {"value", value}}}});
  };
  asio::io_context io;
  // Both updates are put on the io context before it runs; run() returns once no work is left, and
  // the results are read only after that.
  auto first = ::orvel::testing::spawn_on(io, update("company", "Acme"));
  auto second = ::orvel::testing::spawn_on(io, update("title", "Buyer"));
  io.run();
  EXPECT_THAT(first->get(), IsOk());
  EXPECT_THAT(second->get(), IsOk());
  auto card = call("contact.get", {{"contactId", c}});
  ASSERT_THAT(card, IsOk());
  // Each update sets one field. If either wrote back a whole contact read before the other landed,
  // one of these two values would be lost.
  EXPECT_EQ(card->at("company"), "Acme");
  EXPECT_EQ(card->at("title"), "Buyer");
}

TEST_F(PeopleOperations, TheContactOperationsErrorsAndAMergeUndone) {
  const auto derived = [&](const std::string& address) {
    const auto p = participant(address);
    EXPECT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, p, 1); }), IsOk());
    return contact_of(p);
  };
  const auto a = derived("ann@x.org");
  const auto b = derived("bea@x.org");
  // Makes ids from 5000 upwards, which no contact here has: ids(50) gives 5000 to 5049. A list
  // that passes the count check therefore ends in "contact not found".
  const auto ids = [](int count) {
    json out = json::array();
    for (int i = 0; i < count; ++i) out.push_back(5000 + i);
    return out;
  };
  struct Case {
    std::string op;
    json input;
    ErrorCode code;
    std::string message;
  };
  // The refused sizes are one past their limits: 201 characters for a display name or a query,
  // 10001 for notes, 51 contacts for a merge or its preview. A change of limit has to move both
  // these cases and the accepted ones further down.
  const std::vector<Case> cases = {
      {"contact.get", json::object(), ErrorCode::kValidationFailed,
       "contactId or participantId is required"},
      {"contact.get", {{"contactId", 9999}}, ErrorCode::kNotFound, "contact not found"},
      // The contact id wins: a participant that has a contact is not looked at.
      {"contact.get",
       {{"contactId", 9999}, {"participantId", participant("ann@x.org")}},
       ErrorCode::kNotFound,
       "contact not found"},
      {"contact.update", {{"contactId", 9999}}, ErrorCode::kNotFound, "contact not found"},
      {"contact.update",
       {{"contactId", a}, {"displayName", {{"type", "set"}, {"value", std::string(201, 'x')}}}},
       ErrorCode::kValidationFailed,
       "contact field too long"},
      // One field too long refuses the whole update: the valid one beside it is not written.
      {"contact.update",
       {{"contactId", a},
        {"company", {{"type", "set"}, {"value", "Acme"}}},
        {"notes", {{"type", "set"}, {"value", std::string(10001, 'n')}}}},
       ErrorCode::kValidationFailed,
       "contact field too long"},
      {"contact.merge",
       {{"from", json::array()}, {"into", a}},
       ErrorCode::kValidationFailed,
       "merge needs 1\u201350 other contacts"},
      {"contact.merge", {{"from", {9999}}, {"into", a}}, ErrorCode::kNotFound, "contact not found"},
      // The surviving contact among the merged ones is refused before the store is asked.
      {"contact.merge",
       {{"from", {9999, a}}, {"into", a}},
       ErrorCode::kValidationFailed,
       "merge needs 1\u201350 other contacts"},
      {"contact.merge",
       {{"from", ids(51)}, {"into", a}},
       ErrorCode::kValidationFailed,
       "merge needs 1\u201350 other contacts"},
      // Fifty ids pass the count check and reach the store, which knows none of them.
      {"contact.merge",
       {{"from", ids(50)}, {"into", a}},
       ErrorCode::kNotFound,
       "contact not found"},
      {"contact.mergePreview",
       {{"into", a}, {"from", json::array()}},
       ErrorCode::kValidationFailed,
       "merge preview needs 1\u201350 other contacts"},
      {"contact.mergePreview",
       {{"into", a}, {"from", ids(51)}},
       ErrorCode::kValidationFailed,
       "merge preview needs 1\u201350 other contacts"},
      {"contact.suggest",
       {{"q", std::string(201, 'q')}},
       ErrorCode::kValidationFailed,
       "query too long"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(call(c.op, c.input), Fails(c.code, c.message)) << c.op << " " << c.input.dump();
  }
  // The refused calls above, merges included, leave nothing in the journal. This must stay ahead
  // of the successful calls below.
  EXPECT_EQ(n("SELECT COUNT(*) FROM action"), 0);
  auto unchanged = call("contact.get", {{"contactId", a}});
  ASSERT_THAT(unchanged, IsOk());
  // A missing company key reads as null here, so the check holds whether the card leaves the field
  // out or writes it as null.
  EXPECT_NE(unchanged->value("company", json()), "Acme") << unchanged->dump();
  // Exactly at the limit, one character fewer than the notes refused above.
  auto notes =
      call("contact.update",
           {{"contactId", a}, {"notes", {{"type", "set"}, {"value", std::string(10000, 'n')}}}});
  EXPECT_THAT(notes, IsOk());
  // The limit counts characters: 200 two-byte letters are 400 bytes and still fit.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  EXPECT_THAT(
      call("contact.update", {{"contactId", a}, {"title", {{"type", "set"}, {"value", wide}}}}),
      IsOk());
  auto suggested = call("contact.suggest", {{"q", "bea"}});
  ASSERT_THAT(suggested, IsOk());
  ASSERT_EQ(suggested->at("items").size(), 0U);  // known from no mail: nobody to suggest yet

  // The merge is journaled and undone through the journal.
  auto merged = call("contact.merge", {{"from", {b}}, {"into", a}});
  ASSERT_THAT(merged, IsOk());
  // The merged contact's row is kept and points at the survivor; the undo below clears that
  // pointer.
  EXPECT_EQ(n("SELECT merged_into FROM contact WHERE id=" + std::to_string(b)), a);
  const auto uuid = contract::Uuid::parse(merged->at("actionId").get<std::string>());
  ASSERT_TRUE(uuid);
  ASSERT_THAT(undo(contract::ids::ActionId(*uuid)), IsOk());
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact WHERE merged_into IS NOT NULL"), 0);
  // After the undo, b answers as itself again instead of leading to a.
  EXPECT_EQ(call("contact.get", {{"contactId", b}})->at("contactId"), b);
}

// A thread row inside an answer that cannot be written as JSON (a stored subject that is not
// UTF-8) fails the call with the encoding error; it is never answered with null in its place.
TEST_F(PeopleOperations, AnAnswerWhoseThreadRowsDoNotEncodeFailsTheCall) {
  const auto m = letter({.account = 1, .from = "pat@x.org", .at = 10, .thread = "one"});
  const auto pat = participant("pat@x.org");
  // Has a contact but no mail; it is there because the merge preview needs a second contact.
  const auto kim = participant("kim@x.org");
  ASSERT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, pat, 1); }), IsOk());
  ASSERT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, kim, 1); }), IsOk());
  const auto conv = n("SELECT conversation_id FROM message WHERE id=" + std::to_string(m));
  // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte, so the text is malformed.
  // The subject is changed in the conversation index, which feeds the thread rows, and the gated
  // placement brings the conversation into gate.list as well.
  exec(
      "UPDATE conv_index SET subject=CAST(X'C328' AS TEXT), placement='gated' WHERE "
      "conversation_id=" +
      std::to_string(conv));
  // The contact.update case carries no patch, so what fails is the card it answers with, not a
  // value being written.
  const struct {
    const char* op;
    json input;
  } cases[] = {
      {"contact.get", {{"participantId", pat}}},
      {"contact.update", {{"contactId", contact_of(pat)}}},
      {"contact.mergePreview", {{"into", contact_of(pat)}, {"from", {contact_of(kim)}}}},
      {"gate.list", json::object()},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(call(c.op, c.input), Fails(ErrorCode::kInternal, "output encoding failed")) << c.op;
  }
}

// A stored subject or domain that is not UTF-8 cannot be written as JSON either: every answer
// that carries it fails with the encoding error, never with the bytes left for the bridge to
// replace.
TEST_F(PeopleOperations, AnAnswerCarryingAStoredTextThatIsNotUtf8FailsTheCall) {
  const auto m =
      letter({.account = 1, .from = "pat@x.org", .at = 10, .thread = "one", .subject = "Hi pat"});
  const auto pat = participant("pat@x.org");
  // Without an attachment on the message, attachment.list would have no row to carry the subject.
  exec("INSERT INTO attachment(message_id, part_id, filename_safe, is_inline, danger) VALUES(" +
       std::to_string(m) + ", '1', 'a.pdf', 0, 'save_only')");
  // One row serves two lists: the image policy puts the domain into imagePolicy.list and the
  // never_ai flag into neverAi.list.
  exec(
      "INSERT INTO domain_policy(domain, image_policy, never_ai) VALUES('pat.example', 'always', "
      "1)");
  const struct {
    const char* op;
    json input;
  } cases[] = {
      {"attachment.list", {{"scope", {{"type", "account"}, {"accountId", 1}}}}},
      {"gate.dossier", {{"participantId", pat}}},
      {"neverAi.list", json::object()},
      {"imagePolicy.list", json::object()},
  };
  // Each answer carries the text while it reads.
  for (const auto& c : cases) {
    auto answer = call(c.op, c.input);
    ASSERT_THAT(answer, IsOk()) << c.op;
    const auto text = answer->dump();
    // The attachment list and the dossier carry the subject, the two policy lists the domain, so
    // either text is accepted.
    EXPECT_TRUE(text.find("Hi pat") != std::string::npos ||
                text.find("pat.example") != std::string::npos)
        << c.op << " " << text;
  }
  // This time the message's own subject is changed and the conversation index is left alone, so
  // the failures below don't come from thread rows.
  exec("UPDATE message SET subject=CAST(X'C328' AS TEXT) WHERE id=" + std::to_string(m));
  exec("UPDATE domain_policy SET domain=CAST(X'C328' AS TEXT)");
  // The inputs are the ones that succeeded above, so the stored bytes are the only difference.
  for (const auto& c : cases) {
    EXPECT_THAT(call(c.op, c.input), Fails(ErrorCode::kInternal, "output encoding failed")) << c.op;
  }
}

}  // namespace
}  // namespace orvel::people::testing
