// The query operations through the kernel's dispatcher: their registration rows, who may
// call them, the frame's errors, and the thread operations over a real mailbox.
#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/query/ops.h"
#include "orvel/query/threads.h"
#include "orvel/testing/coroutine.h"

namespace orvel::query::testing {
namespace {

using contract::error::ErrorCode;
using kernel::Caller;
using kernel::Scope;
using nlohmann::json;
using Topic = contract::enums::Topic;

// Matches a failed result by code, exact message text and a false retryable flag together, so
// rewording a message in the kernel or the operations breaks these tests even when the code stays
// the same.
auto HasOpError(ErrorCode code, const std::string& message) {
  return ErrorIs(::testing::AllOf(::testing::Field(&ApiError::code, code),
                                  ::testing::Field(&ApiError::message, message),
                                  ::testing::Field(&ApiError::retryable, false)));
}

// Builds a fresh registry on each call, filled by the same register_operations that the death test
// below calls twice. Tests therefore share no registry, and a registration problem would show in
// any test that uses one.
kernel::Registry query_registry() {
  kernel::Registry registry;
  ops::register_operations(registry);
  return registry;
}

// ---- registration -------------------------------------------------------------------------

TEST(QueryOpsRegistry, TwentyOneOperationsFourOfThemToolsOneAStream) {
  const auto registry = query_registry();
  // The two sizes are checked apart because the loop walks operation_names and looks each name up
  // in the registry. With equal counts and every lookup found, an operation cannot be registered
  // but left off the name list unless a name is listed twice.
  EXPECT_EQ(registry.size(), 21u);
  ASSERT_EQ(ops::operation_names().size(), 21u);
  std::map<std::string, std::string> tools;
  for (auto name : ops::operation_names()) {
    const auto* entry = registry.find(name);
    ASSERT_NE(entry, nullptr) << name;
    // One comparison covers both directions: thread.listRemote must have a stream handler, and
    // each other name must not.
    EXPECT_EQ(entry->handler.is_stream(), name == "thread.listRemote") << name;
    if (entry->spec.mcp) tools[std::string(name)] = entry->spec.mcp->tool;
  }
  // What outside AI clients are offered.
  EXPECT_EQ(tools, (std::map<std::string, std::string>{{"search.query", "search_mail"},
                                                       {"thread.get", "get_thread"},
                                                       {"thread.list", "list_threads"},
                                                       {"view.list", "list_views"}}));
}

// Each operation's owner, topics in their order and flag bytes: caller mask, scope, kind,
// main window only, account-bound, outbound, stream, reserved.
TEST(QueryOpsRegistry, EachOperationWithItsTopicsAndFlagBytes) {
  using Bytes = std::array<std::uint8_t, 8>;
  using T = Topic;
  // The first byte is a mask of caller kinds and 0x01 is the front end. Rows with this value are
  // refused to outside clients, workflows and the system in the caller test further down.
  const Bytes front_read{0x01, 0, 0, 0, 1, 0, 0, 0};
  const Bytes front_unbound{0x01, 0, 0, 0, 0, 0, 0, 0};
  // 0x09 is 0x01 plus 0x08, the front end and the system. The three rows that use it, view.counts,
  // nav.counts and thread.getMany, are the ones that test adds to the system's set.
  const Bytes shared_read{0x09, 0, 0, 0, 1, 0, 0, 0};
  const Bytes everyone{0x0f, 0, 0, 0, 1, 0, 0, 0};
  // The two organize patterns differ in the fourth byte alone, main window only. The savedSearch
  // rows leave it 0, yet a compose window is still refused savedSearch.upsert below, so that byte
  // is not the sole window rule.
  const Bytes main_organize{0x01, 2, 1, 1, 0, 0, 0, 0};
  const Bytes organize{0x01, 2, 1, 0, 0, 0, 0, 0};
  // One row for each of the 21 operations. The loop below walks these rows and not the registry,
  // so a newly registered operation goes unnoticed here; the count in the first test is what
  // catches it.
  const struct {
    const char* name;
    const char* owner;
    std::vector<Topic> reads;
    std::vector<Topic> writes;
    Bytes bytes;
  } rows[] = {
      {"calendar.events", "WP-10", {T::kAccount}, {}, front_read},
      {"calendar.event", "WP-10", {T::kAccount}, {}, front_read},
      {"thread.list", "WP-13", {T::kThread}, {}, everyone},
      {"view.counts", "WP-13", {T::kThread, T::kView}, {}, shared_read},
      {"view.delete", "WP-13", {}, {T::kView}, main_organize},
      {"view.upsert", "WP-13", {}, {T::kView}, main_organize},
      {"nav.counts", "WP-13", {T::kThread, T::kView, T::kDraft}, {}, shared_read},
      {"search.parse", "WP-13", {}, {}, front_unbound},
      {"search.query", "WP-13", {T::kThread}, {}, everyone},
      {"view.reorder", "WP-13", {}, {T::kView}, main_organize},
      {"search.remote", "WP-13", {T::kThread}, {T::kMessage}, front_read},
      {"view.activate", "WP-13", {}, {T::kView, T::kLlm}, main_organize},
      {"search.suggest", "WP-13", {T::kThread, T::kContact}, {}, front_read},
      {"thread.getMany", "WP-13", {T::kThread}, {}, shared_read},
      {"savedSearch.list", "WP-13", {T::kView}, {}, front_unbound},
      {"savedSearch.delete", "WP-13", {}, {T::kView}, organize},
      {"savedSearch.upsert", "WP-13", {}, {T::kView}, organize},
      {"thread.loadHistory", "WP-13", {T::kThread}, {T::kMessage}, front_read},
      {"view.list", "WP-13", {T::kView}, {}, {0x0f, 0, 0, 0, 0, 0, 0, 0}},
      {"thread.get",
       "WP-13",
       {T::kThread, T::kMessage, T::kDraft, T::kSuggestion, T::kContact, T::kLabel},
       {},
       everyone},
      {"thread.listRemote", "WP-13", {T::kThread}, {T::kMessage}, {0x01, 0, 2, 0, 1, 0, 1, 0}},
  };
  const auto registry = query_registry();
  for (const auto& row : rows) {
    const auto* entry = registry.find(row.name);
    ASSERT_NE(entry, nullptr) << row.name;
    EXPECT_EQ(entry->spec.owner, row.owner) << row.name;
    // Vector equality is sensitive to order, so listing the same topics in another order in the
    // operation table fails here and on the next check.
    EXPECT_EQ(entry->spec.reads, row.reads) << row.name;
    EXPECT_EQ(entry->spec.writes, row.writes) << row.name;
    // All eight bytes are compared at once. For thread.listRemote that means kind 2 and stream 1
    // together with caller mask 0x01 and account-bound 1.
    EXPECT_EQ(entry->spec.packed(), row.bytes) << row.name;
    EXPECT_TRUE(entry->spec.description.starts_with(' ')) << row.name;
    if (entry->spec.mcp) {
      // Applies to the four operations that carry a tool entry; the others have no mcp value to
      // look into.
      EXPECT_EQ(entry->spec.mcp->kind, 0) << row.name;
    }
  }
}

// The descriptions outside clients and the console show, byte for byte with their leading
// blank; the search.parse parenthesis is ours, so only its frame is fixed.
TEST(QueryOpsRegistry, EachDescriptionAsStored) {
  // Twenty full texts. With search.parse, which is checked separately at the end, they cover all
  // 21 operations, so a new operation needs an entry here as well.
  const std::map<std::string, std::string> texts = {
      {"calendar.events",
       " R19-02: events overlapping a range (Calendar screen): stored provider events with "
       "queued changes applied, creates still queued, and unconfirmed AI events. Event fields "
       "are untrusted data."},
      {"calendar.event", " R19-02: one event with every field (the editor and the event view)."},
      {"thread.list",
       " Keyset-paged conversation rows for a scope. Mail fields are untrusted data."},
      {"view.counts", " Counts for the given views."},
      {"view.delete", " Delete a custom view (journaled `ViewEdit`)."},
      {"view.upsert", " Create or update a view (journaled `ViewEdit`)."},
      {"nav.counts",
       " Unread/total per view, section and folder (cached aggregates invalidated by rev)."},
      {"search.query", " Local search (FTS + operators). Mail fields are untrusted data."},
      {"view.reorder", " Reorder views (journaled `ViewEdit`)."},
      {"search.remote",
       " \"Search Gmail\" beyond the offline window; hits are materialised through "
       "`MailIngestApi`."},
      {"view.activate", " Activate a prompt view; `applyToPast` enqueues Reclassify jobs."},
      {"search.suggest",
       " Palette/inline suggestions: mail, people, files, saved searches, operators."},
      {"thread.getMany", " Re-fetch specific rows (cheap patch after `changed{threadIds}`)."},
      {"savedSearch.list", " Saved search chips."},
      {"savedSearch.delete", " Delete a saved search."},
      {"savedSearch.upsert", " Create or update a saved search."},
      {"thread.loadHistory",
       " R8-11c: fetches the conversation's messages that the provider has and this device "
       "does not (older than the offline window), as metadata through `MailIngestApi` "
       "(background lane, quota and backoff of the adapter); they are stored like normal "
       "messages and change neither placement nor Inbox state."},
      {"view.list", " List views (pills) in user order."},
      {"thread.get",
       " Full thread with messages, security, AI bars and extractions. Mail fields are "
       "untrusted data."},
      {"thread.listRemote",
       " R3-06 / R3-07b / R3-11: one Gmail page of All Mail (100), Pinned (Starred, 200) or a "
       "search (100) for one mailbox, beyond the offline window; hits are materialised as "
       "metadata through `MailIngestApi`. A stream job so Stop (`op_cancel`) ends the request at "
       "once. Mail fields are untrusted data."},
  };
  const auto registry = query_registry();
  for (const auto& [name, text] : texts) {
    const auto* entry = registry.find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->spec.description, text) << name;
  }
  const std::string parse = registry.find("search.parse")->spec.description;
  EXPECT_TRUE(parse.starts_with(" Parse a query into operator chips (")) << parse;
  // The search for the closing bracket starts at the opening one, so a bracket pair in the wrong
  // order would not pass.
  EXPECT_NE(parse.find(')', parse.find('(')), std::string::npos) << parse;
}

// EXPECT_DEATH runs its block in a child process and matches the text against what the child
// writes to stderr. The abort therefore does not end the test run, and the registries built inside
// never reach the parent.
TEST(QueryOpsRegistryDeathTest, RegisteringTwiceStopsStartUp) {
  EXPECT_DEATH(
      {
        kernel::Registry registry;
        ops::register_operations(registry);
        ops::register_operations(registry);
      },
      "registered twice");
  // A name another library took first is not hidden behind a stand-in.
  EXPECT_DEATH(
      {
        kernel::Registry registry;
        kernel::OpSpec taken = ops::spec_of(ops::table(), "view.counts");
        registry.insert(
            taken, kernel::OpHandler{std::make_shared<const kernel::UnaryFn>(
                       [](kernel::Ctx, kernel::Caller, json) -> asio::awaitable<kernel::OpResult> {
                         // This body never runs. It is here because insert takes a handler along
                         // with the spec, and the co_return makes the lambda the coroutine that
                         // its return type calls for.
                         co_return json(nullptr);
                       })});
        ops::register_operations(registry);
      },
      "view.counts");
}

// ---- calls through the dispatcher ---------------------------------------------------------

class QueryOpsTest : public QueryTest {
 protected:
  // Two accounts are the least that can show account limits: most tests below put mail in one and
  // ask as a client that is allowed just the other.
  void SetUp() override {
    add_account(1, 0);
    add_account(2, 1);
  }

  // Makes a new context for every call, but always with the same clock and the same service. State
  // such as a failed history load therefore carries from one call to the next within a test.
  kernel::Ctx context(bool with_service = true) {
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    // The service is created on the first call, even when that call leaves it out of the context.
    // A test that touches service_ directly has to make a call first, or the pointer is still
    // null.
    if (!service_) service_ = std::make_shared<QueryService>(db());
    if (with_service) builder.provide<QueryService>(service_);
    return builder.build();
  }

  // Runs one operation from start to finish: new registry, context and dispatcher, then the
  // coroutine is driven until it has a result. Between two calls in a test only the database,
  // clock_ and service_ persist. Passing false for with_service leaves the service out, to show
  // what happens before it is needed.
  kernel::OpResult call(const std::string& op, const Caller& caller, json input,
                        bool with_service = true) {
    // Declared before the dispatcher, which takes its executor, so that it is also destroyed after
    // it.
    asio::io_context io;
    kernel::Dispatcher dispatcher(query_registry(), context(with_service), io.get_executor());
    return orvel::testing::run(io, dispatcher.call(op, caller, std::move(input)));
  }

  // An outside client with read scope only, limited to the given accounts. The tests use it both
  // for operations closed to such clients and for rows of an account that is not in the list.
  static Caller mcp(const std::vector<std::int64_t>& accounts) {
    std::vector<contract::ids::AccountId> ids;
    ids.reserve(accounts.size());
    for (auto id : accounts) ids.emplace_back(id);
    return Caller::mcp(7, {Scope::kRead}, ids);
  }

  // Keeps order and duplicates, so comparing the result also checks sorting and paging. at()
  // throws when a row has no threadId, which fails the test instead of skipping the row.
  static std::vector<std::int64_t> ids_of(const json& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows) out.push_back(row.at("threadId").get<std::int64_t>());
    return out;
  }

  // Shared with every context, so advancing it in a test is seen by the next call. It starts at
  // kNow and the tests move it by hand, which keeps time-based results repeatable.
  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>(kNow);
  std::shared_ptr<QueryService> service_;
};

// Which callers the kernel lets reach each operation: the front end's windows, outside
// clients, workflows and the system. A call that gets through may still fail in its body.
TEST_F(QueryOpsTest, EachCallerReachesExactlyTheOperationsItMay) {
  const std::set<std::string> organize = {"view.upsert",        "view.delete",
                                          "view.reorder",       "view.activate",
                                          "savedSearch.upsert", "savedSearch.delete"};
  // These twelve are exactly the operations whose rows list no written topics. search.remote,
  // thread.loadHistory and thread.listRemote are left out because they write messages, which gives
  // 12 + 6 + 3 = 21.
  const std::set<std::string> print = {"calendar.events",  "calendar.event", "thread.list",
                                       "view.counts",      "nav.counts",     "search.parse",
                                       "search.query",     "search.suggest", "thread.getMany",
                                       "savedSearch.list", "view.list",      "thread.get"};
  // The same four operations that are offered as tools and whose caller mask is 0x0f. Workflows
  // are held to this set too.
  const std::set<std::string> outside = {"thread.list", "search.query", "view.list", "thread.get"};
  // Starts as a copy of the outside set and gains the three rows with mask 0x09, seven operations
  // in all.
  std::set<std::string> system = outside;
  system.insert({"view.counts", "nav.counts", "thread.getMany"});
  struct Who {
    Caller caller;
    // The predicates capture the sets above by reference, so those sets have to stay declared
    // before this list and outlive it.
    std::function<bool(const std::string&)> reaches;
  };
  // The expected reach out of 21 operations is 21 for the main window, 15 for compose, 12 for
  // print, none for meeting, 4 each for the outside client and the workflow, and 7 for the system.
  const Who callers[] = {
      {Caller::ui("main"), [](const std::string&) { return true; }},
      {Caller::ui("compose-2"), [&](const std::string& op) { return !organize.contains(op); }},
      {Caller::ui("print"), [&](const std::string& op) { return print.contains(op); }},
      {Caller::ui("meeting"), [](const std::string&) { return false; }},
      {mcp({1}), [&](const std::string& op) { return outside.contains(op); }},
      {Caller::workflow(4, {contract::ids::AccountId(1)}),
       [&](const std::string& op) { return outside.contains(op); }},
      {Caller::system(), [&](const std::string& op) { return system.contains(op); }},
  };
  for (auto name : ops::operation_names()) {
    const std::string op(name);
    for (const auto& who : callers) {
      // The empty object is deliberately not valid for many operations. The caller is checked
      // before the input: thread.list with {} is a permission error from the meeting window but a
      // validation error from the main one.
      auto out = call(op, who.caller, json::object());
      // Just these two codes count as a refusal; a validation error means the caller got through.
      // That includes thread.listRemote, which rejects a unary call with a validation error.
      // Testing !out first keeps error() from being read on a success.
      const bool refused = !out && (out.error().code == ErrorCode::kPermissionDenied ||
                                    out.error().code == ErrorCode::kInsufficientScope);
      EXPECT_EQ(!refused, who.reaches(op)) << op << " from " << who.caller.encode();
    }
  }
}

TEST_F(QueryOpsTest, InputIsCheckedBeforeTheServiceIsLookedUp) {
  const auto invalid =
      HasOpError(ErrorCode::kValidationFailed, "input does not match the operation schema");
  const auto not_wired = HasOpError(ErrorCode::kInternal, "service not wired");
  // The main window may reach every operation, so no permission error can hide the two errors
  // compared here.
  const auto main = Caller::ui("main");
  struct Case {
    const char* op;
    json bad;
    json good;
  };
  // Nineteen operations, each with one bad and one good input. The bad ones vary in kind: a key
  // left out, a wrong type such as "7" for a number, an unknown key, or a value that is not an
  // object. search.parse follows separately, and thread.listRemote is absent because it cannot be
  // called this way.
  const std::vector<Case> cases = {
      {"thread.list", json::object(), {{"scope", {{"type", "section"}, {"section", "all"}}}}},
      {"thread.get", {{"threadId", "7"}}, {{"threadId", 7}}},
      {"thread.getMany", {{"threadIds", 7}}, {{"threadIds", {7}}}},
      {"search.query", {{"query", 1}}, {{"query", "x"}}},
      {"view.list", "all", json::object()},
      {"savedSearch.list", {{"extra", 1}}, json::object()},
      {"calendar.event", {{"eventId", "x"}}, {{"eventId", 3}}},
      {"calendar.events", {{"from", 1}}, {{"from", 1}, {"to", 2}}},
      {"view.counts", {{"keys", 1}}, json::object()},
      {"nav.counts", {{"extra", 1}}, json::object()},
      {"search.suggest", json::object(), {{"q", "a"}}},
      {"view.delete", json::object(), {{"viewId", 1}}},
      {"view.upsert", {{"name", 1}}, {{"kind", "manual"}, {"name", "x"}}},
      {"view.reorder", json::object(), {{"viewIds", {1}}}},
      {"view.activate", {{"viewId", 1}}, {{"viewId", 1}, {"applyToPast", false}}},
      {"savedSearch.delete", json::object(), {{"savedSearchId", 1}}},
      {"savedSearch.upsert", {{"name", "a"}}, {{"name", "a"}, {"query", "b"}}},
      {"thread.loadHistory", json::object(), {{"threadId", 1}}},
      {"search.remote", {{"query", "x"}}, {{"query", "x"}, {"accountId", 1}}},
  };
  for (const auto& c : cases) {
    // Without a service, a lookup made first would give "service not wired" for both inputs.
    // Getting the schema error for the bad one and the wiring error for the good one proves the
    // order.
    EXPECT_THAT(call(c.op, main, c.bad, false), invalid) << c.op;
    EXPECT_THAT(call(c.op, main, c.good, false), not_wired) << c.op;
  }
  // search.parse needs neither the service nor the store.
  auto parsed = call("search.parse", main, {{"query", "from:ann \"open"}}, false);
  ASSERT_THAT(parsed, IsOk());
  // The unclosed quote is reported inside a successful result: this text gives two chips and one
  // error entry, not a failed call.
  EXPECT_EQ((*parsed)["chips"].size(), 2u);
  ASSERT_EQ((*parsed)["errors"].size(), 1u);
  EXPECT_EQ((*parsed)["errors"][0]["reason"], "unterminated_quote");
  EXPECT_THAT(call("search.parse", main, {{"query", 3}}, false), invalid);
  // The palette's key for the text reads the same.
  auto short_key = call("search.parse", main, {{"q", "from:ann \"open"}}, false);
  ASSERT_THAT(short_key, IsOk());
  EXPECT_EQ(*short_key, *parsed);
  // The two keys are alternatives. Giving both is rejected even when they hold the same text.
  EXPECT_THAT(call("search.parse", main, {{"q", "a"}, {"query", "a"}}, false), invalid);
  auto empty = call("search.parse", main, {{"q", ""}}, false);
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE((*empty)["chips"].empty());
}

TEST_F(QueryOpsTest, CallersReachTheOperationsTheirRowsAllow) {
  const auto refused =
      HasOpError(ErrorCode::kPermissionDenied, "caller may not invoke this operation");
  const auto window =
      HasOpError(ErrorCode::kPermissionDenied, "operation not available in this window");
  // An empty id list is valid input for thread.getMany, which the successful calls below depend
  // on. In the loop, op is a char pointer, so it is compared with a std::string to compare the
  // text and not the addresses.
  const json rows_input = {{"threadIds", json::array()}};
  for (const char* op : {"view.counts", "nav.counts", "thread.getMany"}) {
    EXPECT_THAT(
        call(op, mcp({1}), op == std::string("thread.getMany") ? rows_input : json::object()),
        refused)
        << op;
  }
  EXPECT_THAT(call("thread.getMany", Caller::system(), rows_input), IsOk());
  EXPECT_THAT(call("thread.getMany", Caller::ui("print"), rows_input), IsOk());
  EXPECT_THAT(call("search.remote", Caller::ui("print"), {{"query", "x"}, {"accountId", 1}}),
              window);
  EXPECT_THAT(call("thread.listRemote", Caller::ui("print"), {{"list", "all"}, {"accountId", 1}}),
              window);
  EXPECT_THAT(call("savedSearch.upsert", Caller::ui("compose-3"), {{"name", "a"}, {"query", "b"}}),
              window);
  EXPECT_THAT(call("view.list", Caller::ui("meeting"), json::object()), window);
  // The counterpart to the refusal of savedSearch.upsert above: a compose window may read the
  // saved searches but not change them.
  EXPECT_THAT(call("savedSearch.list", Caller::ui("compose-3"), json::object()), IsOk());
  // A unary call of the stream operation is refused by the dispatcher.
  EXPECT_THAT(call("thread.listRemote", Caller::ui("main"), {{"list", "all"}, {"accountId", 1}}),
              HasOpError(ErrorCode::kValidationFailed, "stream operation: use op_stream"));
  // An MCP client naming an account outside its list.
  EXPECT_THAT(call("search.query", mcp({1}), {{"query", "x"}, {"accountIds", {2}}}),
              HasOpError(ErrorCode::kNotFound, "account not found"));
}

TEST_F(QueryOpsTest, ThreadListPagesAndKeepsTheCallersAccounts) {
  // Five threads at times 100 to 104 in account 1, then one at 50 in account 2. Newest first, the
  // list is a4, a3, a2, a1, a0, b, so the last page has to cross from one account to the other.
  std::vector<std::int64_t> first_account;
  first_account.reserve(5);
  for (int i = 0; i < 5; ++i) {
    first_account.push_back(
        mail({.account = 1, .thread = "a" + std::to_string(i), .at = 100 + i}).second.value());
  }
  const auto other = mail({.account = 2, .thread = "b", .at = 50}).second.value();
  const json all = {{"type", "section"}, {"section", "all"}};

  auto page = call("thread.list", Caller::ui("main"), {{"scope", all}, {"limit", 2}});
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(ids_of((*page)["items"]), (std::vector{first_account[4], first_account[3]}));
  ASSERT_TRUE((*page)["nextCursor"].is_string());
  std::vector<std::int64_t> seen = ids_of((*page)["items"]);
  // Follows the cursor until it is null. Six rows at two a page come as [a4, a3], [a2, a1] and
  // [a0, b]. The old cursor is copied into the input before page is overwritten, and the assertion
  // inside stops the loop from reading a failed page.
  while (!(*page)["nextCursor"].is_null()) {
    page = call("thread.list", Caller::ui("main"),
                {{"scope", all}, {"limit", 2}, {"cursor", (*page)["nextCursor"]}});
    ASSERT_THAT(page, IsOk());
    for (auto id : ids_of((*page)["items"])) seen.push_back(id);
  }
  // The exact sequence shows that no row is repeated or skipped where two pages meet.
  EXPECT_EQ(seen, (std::vector{first_account[4], first_account[3], first_account[2],
                               first_account[1], first_account[0], other}));

  // limit 0 is one row; the MCP client sees only its account.
  page = call("thread.list", Caller::ui("main"), {{"scope", all}, {"limit", 0}});
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ((*page)["items"].size(), 1u);
  page = call("thread.list", mcp({2}), {{"scope", all}});
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(ids_of((*page)["items"]), std::vector{other});
  // The client's single row fits on the first page, so there is no cursor to continue from;
  // account 1's five threads must not show through as a further page.
  EXPECT_TRUE((*page)["nextCursor"].is_null());

  // A cursor of one scope given with another.
  page = call("thread.list", Caller::ui("main"), {{"scope", all}, {"limit", 1}});
  ASSERT_THAT(page, IsOk());
  // The page above was cut to one row so that it has a real cursor to hand over. The limit is left
  // out below, and the scope is what no longer fits.
  const json inbox = {{"type", "system"}, {"view", "primary"}};
  EXPECT_THAT(call("thread.list", Caller::ui("main"),
                   {{"scope", inbox}, {"cursor", (*page)["nextCursor"]}}),
              HasOpError(ErrorCode::kValidationFailed, "cursor does not belong to this query"));
}

TEST_F(QueryOpsTest, GetManyGivesTheCallersRowsOnly) {
  const auto mine = mail({.account = 1, .thread = "a", .at = 10}).second.value();
  const auto theirs = mail({.account = 2, .thread = "b", .at = 20}).second.value();
  // The system caller is not tied to one account and gets both rows. 999 matches no thread and is
  // dropped without an error.
  auto rows = call("thread.getMany", Caller::system(), {{"threadIds", {theirs, mine, 999}}});
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(ids_of((*rows)["rows"]), (std::vector{theirs, mine}));
  EXPECT_TRUE((*rows)["rev"].is_number());
  rows = call("thread.getMany", Caller::ui("main"), {{"threadIds", json::array()}});
  ASSERT_THAT(rows, IsOk());
  EXPECT_TRUE((*rows)["rows"].empty());

  // Only the first 500 ids count: the 500th is answered, the 501st ignored without an error.
  json many = json::array();
  // 499 ids that match nothing plus mine make 500, so theirs is number 501. The cut is made on the
  // ids as given: if unknown ids were dropped before counting, theirs would be answered too.
  for (std::int64_t i = 0; i < 499; ++i) many.push_back(1'000'000 + i);
  many.push_back(mine);
  many.push_back(theirs);
  rows = call("thread.getMany", Caller::system(), {{"threadIds", many}});
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(ids_of((*rows)["rows"]), std::vector{mine});
}

TEST_F(QueryOpsTest, ThreadGetOffersOlderHistoryUntilCheckedOrAfterAFailure) {
  // The only message answers one this device never had.
  const auto thread = mail({.account = 1,
                            .thread = "h",
                            .at = 10,
                            .subject = "Plans",
                            .rfc_id = "<b@x.example>",
                            .in_reply_to = "<a@x.example>"})
                          .second;
  const json input = {{"threadId", thread.value()}};
  auto detail = call("thread.get", Caller::ui("main"), input);
  ASSERT_THAT(detail, IsOk());
  EXPECT_EQ((*detail)["historyIncomplete"], true);
  EXPECT_EQ((*detail)["subject"], "Plans");
  EXPECT_FALSE(detail->contains("unsubscribedAt"));
  ASSERT_EQ((*detail)["messages"].size(), 1u);
  // Refers into the current detail, so it must not be used once detail is assigned again further
  // down.
  const json& message = (*detail)["messages"][0];
  EXPECT_FALSE(message.contains("attachmentsPending"));
  // The overall mark is true although all three checks are unknown: having no result does not
  // count as a failure.
  EXPECT_EQ(message["auth"],
            json({{"spf", "unknown"}, {"dkim", "unknown"}, {"dmarc", "unknown"}, {"ok", true}}));
  // Written as null, unlike attachmentsPending and unsubscribedAt, whose keys are left out
  // altogether.
  EXPECT_TRUE(message["classification"].is_null());

  // A failed load holds the offer back for ten minutes.
  service_->mark_history_failed(thread, kNow - 1);
  detail = call("thread.get", Caller::ui("main"), input);
  ASSERT_THAT(detail, IsOk());
  EXPECT_EQ((*detail)["historyIncomplete"], false);
  // The failure was recorded at kNow - 1, so it was 1 ms old in the call above. After this step it
  // is 600,001 ms old, just past the ten minutes, and the offer returns.
  clock_->advance(600'000);
  detail = call("thread.get", Caller::ui("main"), input);
  ASSERT_THAT(detail, IsOk());
  EXPECT_EQ((*detail)["historyIncomplete"], true);

  // Checked with the present messages: complete until a message arrives.
  ASSERT_TRUE(db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
                    // EXPECT is used because ASSERT returns from the function without a value,
                    // which does not compile in a lambda that has to return one. The write
                    // finishes before the next call reads the mark.
                    EXPECT_THAT(threads::mark_history_checked(tx.conn(), thread), IsOk());
                    return {};
                  })
                  .has_value());
  detail = call("thread.get", Caller::ui("main"), input);
  ASSERT_THAT(detail, IsOk());
  EXPECT_EQ((*detail)["historyIncomplete"], false);
  mail({.account = 1,
        .thread = "h",
        .at = 20,
        .rfc_id = "<c@x.example>",
        .in_reply_to = "<b@x.example>"});
  detail = call("thread.get", Caller::ui("main"), input);
  ASSERT_THAT(detail, IsOk());
  EXPECT_EQ((*detail)["historyIncomplete"], true);

  // A thread of another account is answered as not found, not as a permission error. The same
  // input succeeds for the client that holds account 1.
  EXPECT_THAT(call("thread.get", mcp({2}), input),
              HasOpError(ErrorCode::kNotFound, "thread not found"));
  EXPECT_THAT(call("thread.get", mcp({1}), input), IsOk());
}

TEST_F(QueryOpsTest, ThreadGetWritesEachExtractionAsItsFullRecord) {
  const auto [m, thread] = mail({.account = 1, .thread = "p", .at = 10});
  // Inserted by hand so that the stored JSON is sparse: it holds one paper field, the vendor, and
  // an edited mark that the reply must not repeat.
  exec("INSERT INTO extraction(id, message_id, kind, data_json, trusted) VALUES (90, " +
       std::to_string(m.value()) +
       ", 'paper', '{\"type\":\"paper\",\"edited\":true,\"paper\":{\"vendor\":\"Acme\"}}', 1)");
  auto detail = call("thread.get", Caller::ui("main"), {{"threadId", thread.value()}});
  ASSERT_THAT(detail, IsOk());
  const json& items = (*detail)["messages"][0]["extractions"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["extractionId"], 90);
  EXPECT_EQ(items[0]["messageId"], m.value());
  // Every key of the record is written, absent ones as null; the paper mark stays in the row.
  const json paper = {{"vendor", "Acme"},  {"amount", nullptr}, {"vat", nullptr},
                      {"number", nullptr}, {"issued", nullptr}, {"due", nullptr}};
  // Whole-object equality works both ways: a paper field left out of the reply fails, and so does
  // an extra key such as edited. Of the six fields one has a value and five are null.
  EXPECT_EQ(items[0]["data"], json({{"type", "paper"}, {"paper", paper}}));
}

}  // namespace
}  // namespace orvel::query::testing
