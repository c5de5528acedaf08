// The signature operations through the kernel's dispatcher, with the Gmail write-back going
// to the fake Google server on loopback.
#include <algorithm>
#include <functional>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/compose/effects.h"
#include "orvel/compose/ops.h"
#include "orvel/compose/signatures.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/kernel.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::compose {
namespace {

using kernel::Caller;
using nlohmann::json;
namespace actions = contract::actions;

// The fixture's tests send JSON through a kernel dispatcher built anew for each call, then check
// the answer, the SQLite rows, the journal and the number of PATCH requests the fake server
// received. The fixture seeds one identity whose remote signature is the same in the database and
// in the fake mailbox. A signature row for it does not exist until a listing imports it, so tests
// that edit a Gmail row list first. Switches on the fixture decide which services the next call
// finds in its context. The two suites at the end need no database: they read the registry and
// compare the packed specs and the callers' permissions with tables.
constexpr std::string_view kSendAs = "PATCH /gmail/v1/users/me/settings/sendAs";

// The database, the Gmail client and the fake server come from FetchTest, and so does account 1,
// on which the constructor puts its identity. What is added here is the kernel, two action
// services and the switches that context() reads.
class SignatureOps : public sync::testing::FetchTest {
 protected:
  SignatureOps() {
    // The HTML is the same as in the mailbox entry below, so both sides agree at the start. Tests
    // compare remote_signature_html with this literal to see that a write-back that did not
    // succeed left it alone.
    exec(
        "INSERT INTO identity(id, account_id, address, is_default, verified, "
        "remote_signature_html) VALUES (11, 1, 'owner1@example.com', 1, 1, '<div>Owner "
        "One</div>')");
    // The write-back test looks for the pushed text in send_as[0], so this entry has to stay the
    // first one in the mailbox.
    google_.mailbox([](::orvel::testing::FakeMailbox& box) {
      box.send_as.push_back(
          {{"sendAsEmail", "owner1@example.com"}, {"signature", "<div>Owner One</div>"}});
    });
    // The kernel has to exist before the two action services, because both are given its due
    // timers.
    kernel_ = kernel::Kernel::sqlite(db(), clock_, bus_, io_.get_executor());
    auto wired = std::make_shared<kernel::EffectRegistry>();
    effects::register_effects(*wired);
    actions_ = std::make_shared<::orvel::actions::Actions>(
        ::orvel::actions::ActionsDeps{.effects = wired, .timers = kernel_.due, .clock = clock_});
    // Without the compose effects the journal refuses signature edits.
    unwired_ = std::make_shared<::orvel::actions::Actions>(
        ::orvel::actions::ActionsDeps{.effects = std::make_shared<kernel::EffectRegistry>(),
                                      .timers = kernel_.due,
                                      .clock = clock_});
  }

  // The signature edits in the journal: the params of each, oldest first.
  std::vector<json> journaled() {
    std::vector<json> out;
    auto rows = db().read([&](const store::Connection& c)
                              -> std::expected<std::vector<std::string>, store::StoreError> {
      // Entries with a status other than applied are left out. Ordering by seq lets a test take
      // the newest edit with back().
      ORVEL_TRY(auto st, c.prepare("SELECT params_json FROM action WHERE kind LIKE 'signature%' "
                                   "AND status='applied' ORDER BY seq"));
      std::vector<std::string> texts;
      // An error from prepare or step leaves the lambda through ORVEL_TRY, so the loop ends
      // normally only when step() reports no further row.
      for (;;) {
        ORVEL_TRY(bool more, st.step());
        if (!more) break;
        texts.push_back(st.column_text(0));
      }
      return texts;
    });
    // GoogleTest's ASSERT macros return without a value and cannot be used in a function that
    // returns one. A failed read is therefore reported here and gives an empty list.
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& t : *rows) out.push_back(json::parse(t));
    }
    return out;
  }

  // Builds the set of services that handlers can look up, leaving out each one whose switch is
  // off. It runs again for every call, so a test can flip a switch between two calls and affect
  // just the later one.
  kernel::Ctx context() {
    auto builder = kernel::Ctx::builder();
    // The operations get a Db object of their own made from db(). Both reach the same data: rows
    // written by an operation are what count() and text() read afterwards.
    if (with_db_) builder.provide<store::Db>(std::make_shared<store::Db>(db()));
    if (with_compose_) builder.provide<Compose>(compose_);
    if (with_hub_) builder.provide<kernel::ProviderHub>(hub_);
    if (with_actions_) {
      // Both services are of the same class and differ in their effect registry. The one in
      // unwired_ is empty, which makes it refuse signature edits.
      builder.provide<kernel::ActionsApi>(
          refuse_ ? std::static_pointer_cast<kernel::ActionsApi>(unwired_)
                  : std::static_pointer_cast<kernel::ActionsApi>(actions_));
    }
    return builder.build();
  }

  // Runs one operation to its end and returns its result. Registry, io_context and dispatcher are
  // local, so what carries over from one call to the next is the database, the fake server and the
  // fixture's own services. Without a caller argument the call comes from the main window.
  kernel::OpResult call(const std::string& op, json input, Caller caller = Caller::ui("main")) {
    kernel::Registry registry;
    ops::register_operations(registry);
    asio::io_context io;
    // The operations must be registered before this point, since the registry is moved into the
    // dispatcher. The switches are read here too, through context().
    kernel::Dispatcher dispatcher(std::move(registry), context(), io.get_executor());
    return orvel::testing::run(io, dispatcher.call(op, caller, std::move(input)));
  }

  // A document of one paragraph with one text node. body("Owner One") has the same text as the
  // seeded HTML, which is how tests make a save of the Gmail row that needs no write-back.
  static json body(const std::string& text) {
    // The lists under "content" are spelled json::array because nlohmann reads a braced list of
    // pairs that begin with a string as an object.
    return {{"type", "doc"},
            {"content",
             json::array({{{"type", "paragraph"},
                           {"content", json::array({{{"type", "text"}, {"text", text}}})}}})}};
  }

  // A query that gives no value becomes the empty string, so a caller cannot tell it from an empty
  // text in the table.
  std::string text(const std::string& sql) {
    auto t = db().read([&](const store::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(t.has_value());
    return t && *t ? **t : std::string();
  }

  // The imported Gmail row of the identity.
  std::int64_t gmail_row() {
    // The listing is run for its side effect, the import. The select below would find no row
    // without it.
    auto listed = call("signature.list", json::object());
    EXPECT_TRUE(listed.has_value());
    // There is one identity with a remote signature, so at most one row matches and its id can be
    // read as a single number.
    return count("SELECT id FROM signature WHERE source='gmail'");
  }

  std::shared_ptr<Compose> compose_ = std::make_shared<Compose>();
  // Kept as the concrete type because the write-back cases fill its unreachable set. The handlers
  // get the same object as a ProviderHub.
  std::shared_ptr<sync::testing::LoopbackGmailHub> hub_ =
      std::make_shared<sync::testing::LoopbackGmailHub>(gmail_);
  // Declared before kernel_, which holds its executor, so that it is destroyed after it. The
  // operations themselves run on the io_context local to call().
  asio::io_context io_;
  std::shared_ptr<kernel::ManualClock> clock_ =
      std::make_shared<kernel::ManualClock>(1'800'000'000'000);
  kernel::EventBus bus_;
  // Default-constructed here and assigned in the constructor's body, since it needs db(), the
  // clock, the bus and the executor.
  kernel::Kernel kernel_;
  std::shared_ptr<::orvel::actions::Actions> actions_;
  std::shared_ptr<::orvel::actions::Actions> unwired_;
  bool with_actions_ = true;
  bool with_hub_ = true;
  bool with_db_ = true;
  bool with_compose_ = true;
  // Swaps in unwired_ and has an effect only while with_actions_ is true.
  bool refuse_ = false;
};

// The first listing creates the Gmail row and the second finds it up to date, so the row keeps its
// updated_at and the table still holds two rows.
TEST_F(SignatureOps, ListingImportsStaleMailboxesOnce) {
  // Both account and identity are NULL, which makes this a global signature. It sorts before the
  // account's rows and is listed for every account.
  exec(
      "INSERT INTO signature(account_id, identity_id, name, doc_json, source, updated_at) "
      "VALUES (NULL, NULL, 'Everywhere', '{\"type\":\"doc\",\"content\":[]}', 'local', 0)");
  auto first = call("signature.list", json::object());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto& items = first->at("items");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("name"), "Everywhere");
  EXPECT_EQ(items[1].at("name"), "Gmail \u00b7 owner1@example.com");
  EXPECT_EQ(items[1].at("source"), "gmail");
  EXPECT_EQ(items[1].at("identityId"), 11);
  // at() throws on a missing key, so gmailWrite has to be in the answer even when no write-back
  // was attempted.
  EXPECT_TRUE(items[1].at("gmailWrite").is_null());
  const auto updated = count("SELECT updated_at FROM signature WHERE source='gmail'");
  // Limited to account 1 the answer still has two items: the account's Gmail row and the global
  // one.
  auto second = call("signature.list", {{"accountId", 1}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at("items").size(), 2u);
  EXPECT_EQ(count("SELECT updated_at FROM signature WHERE source='gmail'"), updated);
  EXPECT_EQ(count("SELECT count(*) FROM signature"), 2);
}

// The same Gmail row goes through five saves in turn. Each save that does not reach Gmail must
// answer with a new local row. The accepted case has to come last, because it changes
// remote_signature_html, which the cases before it compare with the seeded text.
TEST_F(SignatureOps, ABodyEditOfAGmailSignatureIsWrittenBackOrKeptAsALocalCopy) {
  struct Case {
    const char* name;
    std::optional<::orvel::testing::Fault> fault;
    bool read_only_account;
    std::string outcome;
    bool unreachable = false;  // the provider hub cannot give the mailbox's provider
  };
  // The reason in this body accompanies the 403, and that refusal is answered "read_only". The
  // bare 400 in the next case is answered "failed".
  const json insufficient = {
      {"error",
       {{"code", 403},
        {"message", "no"},
        {"errors", json::array({{{"reason", "insufficientPermissions"}}})}}}};
  const std::vector<Case> cases = {
      {"refused for scope", ::orvel::testing::Fault{.status = 403, .body = insufficient.dump()},
       false, "read_only"},
      {"refused otherwise", ::orvel::testing::Fault{.status = 400}, false, "failed"},
      {"mailbox not writable", std::nullopt, true, "read_only"},
      {"provider lookup fails", std::nullopt, false, "failed", true},
      {"accepted", std::nullopt, false, "saved"},
  };
  const auto id = gmail_row();
  ASSERT_GT(id, 0);
  for (const auto& c : cases) {
    ::orvel::testing::LogCapture log;
    // Nothing clears a fault between the rounds, so the accepted case depends on each fault being
    // used up by the one request it answers.
    if (c.fault) google_.fail(std::string(kSendAs), *c.fault);
    // The write flag and the hub's unreachable set are both set anew in each round, so no case
    // inherits them from the one before.
    exec(std::string("UPDATE account SET can_write=") + (c.read_only_account ? "0" : "1"));
    hub_->unreachable.clear();
    if (c.unreachable) hub_->unreachable.insert(1);
    // The server counts over the whole test, so a round is measured by the difference.
    const int before = google_.count(std::string(kSendAs));
    auto saved =
        call("signature.upsert", {{"signatureId", id}, {"name", "Mine"}, {"body", body(c.name)}});
    ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().message;
    EXPECT_EQ(saved->at("gmailWrite"), c.outcome) << c.name;
    // The two refused cases still cost one request each, as does the accepted one. A mailbox that
    // is not writable or whose provider cannot be found is given up before any request, so the
    // difference is 0.
    EXPECT_EQ(google_.count(std::string(kSendAs)) - before,
              c.read_only_account || c.unreachable ? 0 : 1)
        << c.name;
    // Of the five cases just the 400 logs this line. The 403 for scope has a fault but the outcome
    // "read_only", and the failed lookup has the outcome "failed" but no answer from Gmail. The
    // capture is made anew in each round, so earlier lines do not count.
    EXPECT_EQ(!log.line("Gmail refused the write-back").empty(), c.fault && c.outcome == "failed")
        << c.name;
    if (c.outcome == "saved") {
      EXPECT_EQ(saved->at("signatureId"), id);
      EXPECT_EQ(saved->at("source"), "gmail");
      // The identity must hold exactly the HTML that gmail_html() makes of the saved body, the
      // same text that was pushed.
      EXPECT_EQ(text("SELECT remote_signature_html FROM identity WHERE id=11"),
                signatures::gmail_html(*contract::from_value<DocV1>(body(c.name))).value());
    } else {
      EXPECT_NE(saved->at("signatureId"), id) << c.name;
      EXPECT_EQ(saved->at("source"), "local") << c.name;
      EXPECT_EQ(text("SELECT remote_signature_html FROM identity WHERE id=11"),
                "<div>Owner One</div>");
    }
  }
  bool pushed = false;
  google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
    // The body of each case is its name, so "accepted" in the mailbox shows that the HTML of the
    // last save arrived there.
    pushed = box.send_as[0].value("signature", "").find("accepted") != std::string::npos;
  });
  EXPECT_TRUE(pushed);
  EXPECT_TRUE(journaled().empty());  // no path of a Gmail row journals
}

// Without the provider hub the new body cannot reach Gmail: the edit is kept as a local copy
// answered "failed", the Gmail row stays as it was, and no refusal by Gmail is logged.
TEST_F(SignatureOps, AWriteBackWithoutTheProviderHubKeepsALocalCopy) {
  const auto id = gmail_row();
  ASSERT_GT(id, 0);
  // Switched off after gmail_row(), so the import still has its hub and just the saves below run
  // without one.
  with_hub_ = false;
  ::orvel::testing::LogCapture log;
  auto copied =
      call("signature.upsert", {{"signatureId", id}, {"name", "Mine"}, {"body", body("Edited")}});
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  EXPECT_EQ(copied->at("gmailWrite"), "failed");
  EXPECT_EQ(copied->at("source"), "local");
  EXPECT_NE(copied->at("signatureId"), id);
  // Two rows now: the imported one and the local copy.
  EXPECT_EQ(count("SELECT count(*) FROM signature"), 2);
  // The Gmail row still has its imported name, so "Mine" went to the copy alone.
  EXPECT_EQ(count("SELECT count(*) FROM signature WHERE source='gmail' AND name LIKE 'Gmail%'"), 1);
  EXPECT_TRUE(log.line("Gmail refused the write-back").empty());
  // A save that needs no write-back does not look for it.
  auto renamed = call("signature.upsert",
                      {{"signatureId", id}, {"name", "Work"}, {"body", body("Owner One")}});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message;
  EXPECT_TRUE(renamed->at("gmailWrite").is_null());
}

// The body reads the same as the imported signature, so the new name and the default flag are
// saved without a PATCH and gmailWrite stays null.
TEST_F(SignatureOps, RenamingAGmailSignatureCallsNoProvider) {
  const auto id = gmail_row();
  auto renamed = call(
      "signature.upsert",
      {{"signatureId", id}, {"name", "Work"}, {"body", body("Owner One")}, {"isDefault", true}});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message;
  EXPECT_TRUE(renamed->at("gmailWrite").is_null());
  EXPECT_EQ(renamed->at("name"), "Work");
  EXPECT_EQ(renamed->at("isDefault"), true);
  EXPECT_EQ(google_.count(std::string(kSendAs)), 0);
}

// The steps depend on each other. The journal sizes are running totals: 1 after the first creation
// and the rename, 2 after the scoped creation, and still 2 after the refused delete.
TEST_F(SignatureOps, CreatingAndDeletingAreJournaledAndScoped) {
  // The spaces around the name are trimmed before it is saved, so the journal entry below says
  // "Home".
  auto made = call("signature.upsert", {{"name", " Home "}, {"body", body("Me")}});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const auto id = made->at("signatureId").get<std::int64_t>();
  auto renamed =
      call("signature.upsert", {{"signatureId", id}, {"name", "Home 2"}, {"body", body("Me")}});
  ASSERT_TRUE(renamed.has_value());
  auto journal = journaled();
  // Renaming a local signature adds no entry; the one entry is that of its creation.
  ASSERT_EQ(journal.size(), 1u);
  // nlohmann's default object keeps its keys sorted, so the dumped text is the same whatever order
  // the fields were set in.
  EXPECT_EQ(journal[0].dump(), R"({"change":"added","kind":"signatureEdit","name":"Home"})");

  // A caller limited to another mailbox cannot delete a signature of mailbox 1.
  auto mine =
      call("signature.upsert", {{"name", "Scoped"}, {"body", body("x")}, {"identityId", 11}});
  ASSERT_TRUE(mine.has_value());
  Caller limited = Caller::ui("main");
  // The new row belongs to mailbox 1 through identity 11, and this caller may see mailbox 2 alone.
  limited.accounts = std::vector<contract::ids::AccountId>{contract::ids::AccountId(2)};
  auto hidden = call("signature.delete", {{"signatureId", mine->at("signatureId")}}, limited);
  ASSERT_FALSE(hidden.has_value());
  // A row the caller may not see gives the same message as a row that does not exist.
  EXPECT_EQ(hidden.error().message, "signature not found");
  EXPECT_EQ(journaled().size(), 2u);

  // A refused journal entry keeps the row, and takes back a new one.
  refuse_ = true;
  EXPECT_FALSE(call("signature.delete", {{"signatureId", id}}).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM signature WHERE id=" + std::to_string(id)), 1);
  const auto rows = count("SELECT count(*) FROM signature");
  EXPECT_FALSE(call("signature.upsert", {{"name", "Refused"}, {"body", body("r")}}).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM signature"), rows);
  refuse_ = false;
  auto deleted = call("signature.delete", {{"signatureId", id}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(*deleted, json::object());
  // The entry carries the name the row had when it was removed, which is the one from the
  // unjournaled rename.
  EXPECT_EQ(journaled().back().dump(),
            R"({"change":"removed","kind":"signatureEdit","name":"Home 2"})");
  // Without an actions service the change is made unjournaled.
  with_actions_ = false;
  auto other = call("signature.upsert", {{"name", "Plain"}, {"body", body("p")}});
  EXPECT_TRUE(other.has_value());
}

// A caller limited to another mailbox: the listing neither imports nor shows mailbox 1, and
// each change of its rows is refused without a journal entry.
TEST_F(SignatureOps, ACallerOfAnotherMailboxNeitherSeesNorChangesItsSignatures) {
  Caller limited = Caller::ui("main");
  limited.accounts = std::vector<contract::ids::AccountId>{contract::ids::AccountId(2)};
  auto listed = call("signature.list", json::object(), limited);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_TRUE(listed->at("items").empty());
  EXPECT_EQ(count("SELECT count(*) FROM signature"), 0);
  // The import must come after the zero count above: it runs as an unrestricted caller and creates
  // the row that the cases then try to change.
  const auto id = gmail_row();
  ASSERT_GT(id, 0);
  struct Case {
    const char* name;
    std::string op;
    json input;
    std::string message;
  };
  // In the second case both the signature and the identity are hidden from the caller, yet the
  // message names the identity. An identity given in the input is thus checked before the
  // signature.
  const std::vector<Case> cases = {
      {"gmail row, no identity",
       "signature.upsert",
       {{"signatureId", id}, {"name", "Mine"}, {"body", body("Edited")}},
       "signature not found"},
      {"gmail row, its identity",
       "signature.upsert",
       {{"signatureId", id}, {"name", "Mine"}, {"body", body("Edited")}, {"identityId", 11}},
       "identity not found"},
      {"delete gmail row", "signature.delete", {{"signatureId", id}}, "signature not found"},
      {"delete missing row",
       "signature.delete",
       {{"signatureId", id + 100}},
       "signature not found"},
  };
  for (const auto& c : cases) {
    auto refused = call(c.op, c.input, limited);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().code, ErrorCode::kNotFound) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
  // The refusals come before any push or local copy: no PATCH was sent, and the imported row is
  // still the sole one.
  EXPECT_EQ(google_.count(std::string(kSendAs)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM signature"), 1);
  EXPECT_TRUE(journaled().empty());
}

// The registry and the list of names must both have 17 entries, so an added operation changes both
// numbers here and the table of specs further down.
TEST_F(SignatureOps, EveryComposeOperationIsRegisteredWithItsBody) {
  kernel::Registry registry;
  ops::register_operations(registry);
  EXPECT_EQ(registry.size(), 17u);
  EXPECT_EQ(ops::operation_names().size(), 17u);
  // A draft id is decoded from a string, so the number 5 is refused as input before the handler
  // runs.
  auto bad = call("draft.get", {{"draftId", 5}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "input does not match the operation schema");
  // A freshly generated id is well formed and passes the decoding, so this call gets as far as the
  // lookup and fails there.
  auto missing =
      call("draft.resolveConflict",
           {{"draftId", contract::ids::DraftId::generate().to_string()}, {"choice", "keep_mine"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "draft not found");
  // An empty window label is kept as it is, while a UI caller without any label, as below, counts
  // as "main".
  EXPECT_EQ(ops::editor(Caller::ui("")), (Editor{"", std::nullopt, true}));
  Caller bare_ui;
  bare_ui.kind = kernel::CallerKind::kUi;
  EXPECT_EQ(ops::editor(bare_ui), (Editor{"main", std::nullopt, true}));
  Caller mcp = Caller::mcp(7, {}, {});
  EXPECT_EQ(ops::editor(mcp), (Editor{std::nullopt, "mcp:7", false}));
  // Without a client id the creator is the bare prefix "mcp:", not an absent value.
  mcp.client.reset();
  EXPECT_EQ(ops::editor(mcp).creator, "mcp:");
  EXPECT_EQ(ops::editor(Caller::system()), Editor{});
}

// A context without the store or the compose service fails every operation with "service not
// wired"; an input that does not decode is refused before any service is looked up.
TEST_F(SignatureOps, AMissingServiceIsNotWiredAndABadInputIsRefusedFirst) {
  struct Case {
    const char* name;
    bool db, compose;
    std::string op;
    json input;
    ErrorCode code;
    std::string message;
  };
  const std::string draft = contract::ids::DraftId::generate().to_string();
  const std::string unwired = "service not wired";
  const std::string mismatch = "input does not match the operation schema";
  const Case cases[] = {
      {"no compose", true, false, "draft.get", {{"draftId", draft}}, ErrorCode::kInternal, unwired},
      {"no compose", true, false, "draft.create", {{"mode", "new"}}, ErrorCode::kInternal, unwired},
      {"no compose", true, false, "signature.list", json::object(), ErrorCode::kInternal, unwired},
      {"no store", false, true, "draft.list", json::object(), ErrorCode::kInternal, unwired},
      {"no store", false, true, "draft.get", {{"draftId", draft}}, ErrorCode::kInternal, unwired},
      {"no store", false, true, "signature.list", json::object(), ErrorCode::kInternal, unwired},
      {"neither, bad input",
       false,
       false,
       "draft.get",
       {{"draftId", 5}},
       ErrorCode::kValidationFailed,
       mismatch},
      {"neither, no mode", false, false, "draft.create", json::object(),
       ErrorCode::kValidationFailed, mismatch},
  };
  for (const auto& c : cases) {
    // Several cases share a name, so the trace adds the operation to tell them apart.
    SCOPED_TRACE(std::string(c.name) + " " + c.op);
    with_db_ = c.db;
    with_compose_ = c.compose;
    auto got = call(c.op, c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_FALSE(got.error().retryable);
  }
}

// Compares each registered spec with its row in the table. The position counts as well:
// operation_names()[i] must be the name of case i, so a new operation goes to the same place in
// both lists.
TEST(ComposeOpSpecs, EachOperationCarriesItsCallersScopeKindTopicsAndTool) {
  using B = std::array<std::uint8_t, 8>;
  using T = contract::enums::Topic;
  // These three byte patterns are shared by several operations; the remaining ones are written out
  // in the table.
  const B edit_anywhere{0x0f, 1, 1, 0, 1, 0, 0, 0}, ui_change{0x01, 1, 1, 0, 1, 0, 0, 0},
      admin{0x01, 4, 1, 0, 1, 0, 0, 0};
  struct Case {
    std::string_view name;
    B bytes;
    std::vector<T> reads;
    std::vector<T> writes;
    std::optional<kernel::McpTool> tool;
  };
  // draft.lease.renew differs from the other rows that use ui_change in that it writes no topic.
  // The four rows that carry a tool are the same operations that the next test lets an MCP client
  // reach.
  const std::vector<Case> cases = {
      {"draft.list",
       {0x0f, 0, 0, 0, 1, 0, 0, 0},
       {T::kDraft},
       {},
       kernel::McpTool{"list_drafts", 0}},
      {"draft.get", {0x0d, 0, 0, 0, 1, 0, 0, 0}, {T::kDraft}, {}, std::nullopt},
      {"draft.create", edit_anywhere, {}, {T::kDraft}, kernel::McpTool{"create_draft", 0}},
      {"draft.update", edit_anywhere, {}, {T::kDraft}, kernel::McpTool{"update_draft", 0}},
      {"draft.delete", ui_change, {}, {T::kDraft}, std::nullopt},
      {"draft.send",
       {0x0b, 3, 1, 0, 1, 1, 0, 0},
       {},
       {T::kDraft, T::kOutbox},
       kernel::McpTool{"request_send", 1}},
      {"draft.attachPaths", ui_change, {}, {T::kDraft}, std::nullopt},
      {"draft.attachBytes", ui_change, {}, {T::kDraft}, std::nullopt},
      {"draft.attachFromMessages", ui_change, {T::kMessage}, {T::kDraft}, std::nullopt},
      {"draft.fromMailto", {0x09, 1, 1, 0, 1, 0, 0, 0}, {}, {T::kDraft}, std::nullopt},
      {"draft.lease.acquire", ui_change, {}, {T::kDraft}, std::nullopt},
      {"draft.lease.renew", ui_change, {}, {}, std::nullopt},
      {"draft.lease.release", ui_change, {}, {T::kDraft}, std::nullopt},
      {"draft.resolveConflict", ui_change, {}, {T::kDraft}, std::nullopt},
      {"signature.list", {0x01, 0, 0, 0, 1, 0, 0, 0}, {T::kAccount}, {}, std::nullopt},
      {"signature.upsert", admin, {}, {T::kAccount}, std::nullopt},
      {"signature.delete", admin, {}, {T::kAccount}, std::nullopt},
  };
  kernel::Registry registry;
  ops::register_operations(registry);
  // Asserted before the loop, which indexes operation_names() with positions of the table and
  // would run past the end of a shorter list.
  ASSERT_EQ(ops::operation_names().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(ops::operation_names()[i], c.name);
    const auto* entry = registry.find(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->spec.packed(), c.bytes) << c.name;
    EXPECT_EQ(entry->spec.reads, c.reads) << c.name;
    EXPECT_EQ(entry->spec.writes, c.writes) << c.name;
    EXPECT_EQ(entry->spec.mcp, c.tool) << c.name;
    EXPECT_EQ(entry->spec.owner, "WP-15") << c.name;
    EXPECT_TRUE(entry->spec.description.starts_with(' ')) << c.name;
  }
}

// Who reaches which compose operation: each window by its label, an MCP client and a
// workflow by the operations' caller masks.
TEST(ComposeOpSpecs, WindowsAndOutsideCallersReachTheirOperations) {
  kernel::Registry registry;
  ops::register_operations(registry);
  const std::string kNotHere = "operation not available in this window";
  const std::string kUnknown = "unknown window";
  const std::string kNotYours = "caller may not invoke this operation";
  // This caller gets the scopes of the main window, so the missing label is the difference between
  // the two and has to be what refuses it.
  Caller bare_ui;
  bare_ui.kind = kernel::CallerKind::kUi;
  bare_ui.scopes = Caller::ui("main").scopes;
  const std::vector<std::string_view> reads = {"draft.get", "draft.list", "signature.list"};
  const std::vector<std::string_view> mcp_ops = {"draft.create", "draft.update", "draft.list",
                                                 "draft.send"};
  const auto in = [](const std::vector<std::string_view>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
  };
  struct Case {
    const char* who;
    Caller caller;
    std::function<std::string(std::string_view)> refusal;  // "" when allowed
  };
  // The lambdas refer to the message strings and lists above by reference, which holds because
  // those live as long as the table.
  const Case cases[] = {
      {"main", Caller::ui("main"), [](std::string_view) { return std::string(); }},
      {"compose window", Caller::ui("compose-3"),
       [&](std::string_view op) {
         // A compose window is refused signature.upsert and signature.delete and reaches
         // everything else.
         return op.starts_with("signature.") && op != "signature.list" ? kNotHere : "";
       }},
      {"print", Caller::ui("print"),
       [&](std::string_view op) { return in(reads, op) ? "" : kNotHere; }},
      {"meeting", Caller::ui("meeting"), [&](std::string_view) { return kNotHere; }},
      {"other window", Caller::ui("settings"), [&](std::string_view) { return kUnknown; }},
      {"no window", bare_ui, [&](std::string_view) { return kUnknown; }},
      {"mcp",
       Caller::mcp(4,
                   {contract::enums::Scope::kRead, contract::enums::Scope::kDraft,
                    contract::enums::Scope::kSend},
                   {}),
       [&](std::string_view op) { return in(mcp_ops, op) ? "" : kNotYours; }},
      {"workflow", Caller::workflow(2, {}),
       [&](std::string_view op) {
         // Compared with the MCP client, a workflow gains draft.get and loses draft.send.
         return op == "draft.get" || op == "draft.list" || op == "draft.create" ||
                        op == "draft.update"
                    ? ""
                    : kNotYours;
       }},
  };
  for (const auto& c : cases) {
    // Eight callers times 17 operations give 136 pairs. authorize() needs just the spec, so no
    // dispatcher, database or handler takes part.
    for (const auto name : ops::operation_names()) {
      const auto* entry = registry.find(name);
      ASSERT_NE(entry, nullptr) << name;
      const auto got = c.caller.authorize(entry->spec);
      EXPECT_EQ(got ? std::string() : got.error().message, c.refusal(name)) << c.who << " " << name;
    }
  }
}

}  // namespace
}  // namespace orvel::compose
