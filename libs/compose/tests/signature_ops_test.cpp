// The signature operations through the kernel's dispatcher, with the Gmail write-back going
// to the fake Google server on loopback.
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "orvel/compose/ops.h"
#include "orvel/compose/signatures.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::compose {
namespace {

using kernel::Caller;
using nlohmann::json;
namespace actions = contract::actions;

// The journal as the actions service would receive it: what the operations hand over is
// recorded here, and a refusal can be forced.
class RecordingActions final : public kernel::ActionsApi {
 public:
  std::expected<actions::ActionResult, ApiError> apply(
      store::WriteTx& tx, const Caller& caller, const actions::ActionRequest& request) override {
    return apply_with(tx, caller, request, {});
  }
  std::expected<actions::ActionResult, ApiError> apply_with(store::WriteTx&, const Caller&,
                                                            const actions::ActionRequest& request,
                                                            const kernel::ApplyOptions&) override {
    requests.push_back(request);
    if (refuse) return std::unexpected(ApiError(ErrorCode::kPermissionDenied, "refused"));
    return actions::ActionResult{};
  }
  std::expected<actions::UndoResult, ApiError> undo(store::WriteTx&, const Caller&,
                                                    const contract::ids::ActionId&) override {
    return std::unexpected(ApiError(ErrorCode::kUnsupported, "not recorded"));
  }
  std::vector<actions::ActionRequest> requests;
  bool refuse = false;
};

constexpr std::string_view kSendAs = "PATCH /gmail/v1/users/me/settings/sendAs";

class SignatureOps : public sync::testing::FetchTest {
 protected:
  SignatureOps() {
    exec(
        "INSERT INTO identity(id, account_id, address, is_default, verified, "
        "remote_signature_html) VALUES (11, 1, 'owner1@example.com', 1, 1, '<div>Owner "
        "One</div>')");
    google_.mailbox([](::orvel::testing::FakeMailbox& box) {
      box.send_as.push_back(
          {{"sendAsEmail", "owner1@example.com"}, {"signature", "<div>Owner One</div>"}});
    });
  }

  kernel::Ctx context() {
    auto builder = kernel::Ctx::builder();
    builder.provide<store::Db>(std::make_shared<store::Db>(db()));
    builder.provide<Compose>(compose_);
    builder.provide<kernel::ProviderHub>(hub_);
    if (with_actions_) builder.provide<kernel::ActionsApi>(actions_);
    return builder.build();
  }

  kernel::OpResult call(const std::string& op, json input, Caller caller = Caller::ui("main")) {
    kernel::Registry registry;
    ops::register_operations(registry);
    asio::io_context io;
    kernel::Dispatcher dispatcher(std::move(registry), context(), io.get_executor());
    return orvel::testing::run(io, dispatcher.call(op, caller, std::move(input)));
  }

  static json body(const std::string& text) {
    return {{"type", "doc"},
            {"content",
             json::array({{{"type", "paragraph"},
                           {"content", json::array({{{"type", "text"}, {"text", text}}})}}})}};
  }

  std::string text(const std::string& sql) {
    auto t = db().read([&](const store::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(t.has_value());
    return t && *t ? **t : std::string();
  }

  // The imported Gmail row of the identity.
  std::int64_t gmail_row() {
    auto listed = call("signature.list", json::object());
    EXPECT_TRUE(listed.has_value());
    return count("SELECT id FROM signature WHERE source='gmail'");
  }

  std::shared_ptr<Compose> compose_ = std::make_shared<Compose>();
  std::shared_ptr<sync::testing::LoopbackGmailHub> hub_ =
      std::make_shared<sync::testing::LoopbackGmailHub>(gmail_);
  std::shared_ptr<RecordingActions> actions_ = std::make_shared<RecordingActions>();
  bool with_actions_ = true;
};

TEST_F(SignatureOps, ListingImportsStaleMailboxesOnce) {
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
  EXPECT_TRUE(items[1].at("gmailWrite").is_null());
  const auto updated = count("SELECT updated_at FROM signature WHERE source='gmail'");
  auto second = call("signature.list", {{"accountId", 1}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at("items").size(), 2u);
  EXPECT_EQ(count("SELECT updated_at FROM signature WHERE source='gmail'"), updated);
  EXPECT_EQ(count("SELECT count(*) FROM signature"), 2);
}

TEST_F(SignatureOps, ABodyEditOfAGmailSignatureIsWrittenBackOrKeptAsALocalCopy) {
  struct Case {
    const char* name;
    std::optional<::orvel::testing::Fault> fault;
    bool read_only_account;
    std::string outcome;
  };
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
      {"accepted", std::nullopt, false, "saved"},
  };
  const auto id = gmail_row();
  ASSERT_GT(id, 0);
  for (const auto& c : cases) {
    ::orvel::testing::LogCapture log;
    if (c.fault) google_.fail(std::string(kSendAs), *c.fault);
    exec(std::string("UPDATE account SET can_write=") + (c.read_only_account ? "0" : "1"));
    const int before = google_.count(std::string(kSendAs));
    auto saved =
        call("signature.upsert", {{"signatureId", id}, {"name", "Mine"}, {"body", body(c.name)}});
    ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().message;
    EXPECT_EQ(saved->at("gmailWrite"), c.outcome) << c.name;
    EXPECT_EQ(google_.count(std::string(kSendAs)) - before, c.read_only_account ? 0 : 1) << c.name;
    EXPECT_EQ(!log.line("Gmail refused the write-back").empty(), c.outcome == "failed") << c.name;
    if (c.outcome == "saved") {
      EXPECT_EQ(saved->at("signatureId"), id);
      EXPECT_EQ(saved->at("source"), "gmail");
      EXPECT_EQ(text("SELECT remote_signature_html FROM identity WHERE id=11"),
                signatures::gmail_html(*contract::from_value<DocV1>(body(c.name))));
    } else {
      EXPECT_NE(saved->at("signatureId"), id) << c.name;
      EXPECT_EQ(saved->at("source"), "local") << c.name;
      EXPECT_EQ(text("SELECT remote_signature_html FROM identity WHERE id=11"),
                "<div>Owner One</div>");
    }
  }
  bool pushed = false;
  google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
    pushed = box.send_as[0].value("signature", "").find("accepted") != std::string::npos;
  });
  EXPECT_TRUE(pushed);
  EXPECT_TRUE(actions_->requests.empty());  // no path of a Gmail row journals
}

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

TEST_F(SignatureOps, CreatingAndDeletingAreJournaledAndScoped) {
  auto made = call("signature.upsert", {{"name", " Home "}, {"body", body("Me")}});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const auto id = made->at("signatureId").get<std::int64_t>();
  auto renamed =
      call("signature.upsert", {{"signatureId", id}, {"name", "Home 2"}, {"body", body("Me")}});
  ASSERT_TRUE(renamed.has_value());
  ASSERT_EQ(actions_->requests.size(), 1u);
  EXPECT_EQ(std::get<actions::kind::SignatureEdit>(actions_->requests[0].kind),
            (actions::kind::SignatureEdit{actions::ConfigChange::kAdded, "Home"}));

  // A caller limited to another mailbox cannot delete a signature of mailbox 1.
  auto mine =
      call("signature.upsert", {{"name", "Scoped"}, {"body", body("x")}, {"identityId", 11}});
  ASSERT_TRUE(mine.has_value());
  Caller limited = Caller::ui("main");
  limited.accounts = std::vector<contract::ids::AccountId>{contract::ids::AccountId(2)};
  auto hidden = call("signature.delete", {{"signatureId", mine->at("signatureId")}}, limited);
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().message, "signature not found");
  EXPECT_EQ(actions_->requests.size(), 2u);

  // A refused journal entry keeps the row.
  actions_->refuse = true;
  EXPECT_FALSE(call("signature.delete", {{"signatureId", id}}).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM signature WHERE id=" + std::to_string(id)), 1);
  actions_->refuse = false;
  auto deleted = call("signature.delete", {{"signatureId", id}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(*deleted, json::object());
  EXPECT_EQ(std::get<actions::kind::SignatureEdit>(actions_->requests.back().kind),
            (actions::kind::SignatureEdit{actions::ConfigChange::kRemoved, "Home 2"}));
  // Without an actions service the change is made unjournaled.
  with_actions_ = false;
  auto other = call("signature.upsert", {{"name", "Plain"}, {"body", body("p")}});
  EXPECT_TRUE(other.has_value());
}

TEST_F(SignatureOps, EveryComposeOperationIsRegisteredAndUnbuiltOnesAnswerThePlaceholder) {
  kernel::Registry registry;
  ops::register_operations(registry);
  EXPECT_EQ(registry.size(), 17u);
  EXPECT_EQ(ops::operation_names().size(), 17u);
  auto bad = call("draft.get", {{"draftId", 5}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "input does not match the operation schema");
  auto unbuilt =
      call("draft.resolveConflict",
           {{"draftId", contract::ids::DraftId::generate().to_string()}, {"choice", "keep_mine"}});
  ASSERT_FALSE(unbuilt.has_value());
  EXPECT_EQ(unbuilt.error().code, ErrorCode::kUnsupported);
  EXPECT_EQ(ops::editor(Caller::ui("")), (Editor{"", std::nullopt, true}));
  Caller bare_ui;
  bare_ui.kind = kernel::CallerKind::kUi;
  EXPECT_EQ(ops::editor(bare_ui), (Editor{"main", std::nullopt, true}));
  Caller mcp = Caller::mcp(7, {}, {});
  EXPECT_EQ(ops::editor(mcp), (Editor{std::nullopt, "mcp:7", false}));
  mcp.client.reset();
  EXPECT_EQ(ops::editor(mcp).creator, "mcp:");
  EXPECT_EQ(ops::editor(Caller::system()), Editor{});
}

}  // namespace
}  // namespace orvel::compose
