// Connecting an account through the assembled sign-in services against the fake Google
// server: the sign-in reserves the account's key, and the account is recorded in the sync
// store with its context group and a fresh sync cursor. Reconnecting it through the sync
// engine's "account.reconnect" body.
#include "orvel/runtime/sign_in.h"

#include <fstream>

#include "fixture.h"
#include "orvel/base/expected.h"
#include "orvel/sync/account_ops.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/repo.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using orvel::testing::IsOk;
using testing::AuthWorld;
using testing::StepLog;
using testing::TempDb;

// Runs account sign-in, reconnect and sign-out of the hosted service on the assembled services,
// with a fake Google server at the other end. SignInWorld builds the services on top of the
// AuthWorld base, and ReconnectWorld adds a sync engine and an operation context over the same
// store. A call to connect or reconnect is handed to run, and the tests then read the outcome back
// through the directory and the cursor. lose_sign_in needs an account that connect has already
// recorded. The closing tests build no world and call default_oauth and the fallback objects
// directly.
struct SignInWorld : AuthWorld {
  // The lambda runs while the object is constructed, after the AuthWorld base, so the base's
  // database, clock and fake server already exist. The API endpoints are taken from the fake
  // server's own address, so API calls go there.
  SignIn made = [this] {
    SignInOptions options;
    options.shell = browser;
    options.credentials = items;
    options.oauth_endpoints = endpoints;
    options.api_endpoints = google::Endpoints::at(google.base_url());
    options.embedded_client = fake_client();
    Paths paths;
    paths.release = false;
    auto built = build_sign_in(paths, db, directory, clock, io.get_executor(), std::move(options));
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }();

  kernel::AuthResult<sync::AccountRow> connect(bool read_only = false) {
    return made.connect_account(std::nullopt, read_only, std::nullopt, kernel::CancelToken(),
                                std::make_shared<StepLog>());
  }
  // Copies the row out through a captured variable, because the callback's own result carries only
  // success or an error. A missing cursor is no error: the read succeeds and the result is empty,
  // which is how the failed sign-in is checked.
  std::optional<sync::CursorRow> cursor(std::int64_t id) {
    std::optional<sync::CursorRow> out;
    auto read = made.sync_store->read_dyn([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(out, tx.cursor(sync::AccountId(id)));
      return {};
    });
    EXPECT_TRUE(read.has_value());
    return out;
  }
};

TEST(SignInConnect, RecordsTheAccountWithGroupAndFreshCursor) {
  SignInWorld w;
  w.google.mailbox([](auto& m) { m.email = " Ann@Example.com "; });
  auto account = w.run(w.connect());
  ASSERT_THAT(account, IsOk());
  EXPECT_EQ(account->id, sync::AccountId(1));
  EXPECT_EQ(account->address, "ann@example.com");
  EXPECT_EQ(account->status, sync::AccountStatus::kSyncing);
  EXPECT_TRUE(account->can_write);
  EXPECT_EQ(account->scope_profile, sync::ScopeProfile::kFull);
  EXPECT_NE(account->granted_scopes.find("gmail.modify"), std::string::npos);

  // The directory now reads the stored row, and the sign-in's token belongs to it.
  auto info = w.directory->info(1);
  ASSERT_THAT(info, IsOk());
  // The outer result says that the read worked and the inner optional that the account exists;
  // after the failed sign-in below, the first holds without the second.
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->address, "ann@example.com");
  EXPECT_EQ((*info)->status, "syncing");
  EXPECT_TRUE((*info)->can_write);
  EXPECT_THAT(w.run(w.made.host->access_token(1)), IsOk());
  EXPECT_EQ(w.cursor(1), sync::engine::fresh_cursor(sync::AccountId(1)));

  // Signing the same mailbox in again keeps its account, group and cursor.
  auto again = w.run(w.connect(/*read_only=*/true));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->id, sync::AccountId(1));
  EXPECT_EQ(again->context_group_id, account->context_group_id);
  // Identity is kept but rights are not: the second sign-in asked for reading only, and its
  // narrower grant replaces the full one.
  EXPECT_EQ(again->scope_profile, sync::ScopeProfile::kReadonly);
  EXPECT_FALSE(again->can_write);
}

TEST(SignInConnect, SecondMailboxGetsTheNextKey) {
  SignInWorld w;
  ASSERT_THAT(w.run(w.connect()), IsOk());
  // The first connect used the server's preset mailbox; a different address makes this one a new
  // account rather than a repeat sign-in.
  w.google.mailbox([](auto& m) { m.email = "bob@example.org"; });
  auto second = w.run(w.connect());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->id, sync::AccountId(2));
  EXPECT_EQ(second->ord, 1);
  EXPECT_EQ(second->color_hue, 155);
  EXPECT_TRUE(w.cursor(2).has_value());
}

// A refused consent must leave nothing in either place: no cursor in the sync store and no account
// in the directory, although reading both succeeds.
TEST(SignInConnect, FailedSignInRecordsNothing) {
  SignInWorld w;
  w.google.oauth([](auto& o) { o.consent_error = "access_denied"; });
  EXPECT_FALSE(w.run(w.connect()).has_value());
  EXPECT_EQ(w.cursor(1), std::nullopt);
  auto info = w.directory->info(1);
  ASSERT_THAT(info, IsOk());
  EXPECT_FALSE(info->has_value());
}

// The sign-in services with the sync engine over the same store, in an operation context.
struct ReconnectWorld : SignInWorld {
  // Member order matters: the engine needs made from the base, and ctx below needs the engine.
  // Sharing made.sync_store lets cursor see what the engine writes.
  std::shared_ptr<sync::engine::SyncEngine> engine =
      sync::engine::SyncEngine::builder(made.sync_store, made.hub, clock).build();
  // The operation finds its services here by type; a context without them ends in "service not
  // wired", as Refusals shows.
  kernel::Ctx ctx = kernel::Ctx::builder()
                        .clock(clock)
                        .provide<sync::engine::SyncEngine>(engine)
                        .provide<kernel::AuthHost>(made.host)
                        .provide<kernel::TokenStore>(made.tokens)
                        .build();

  kernel::AuthResult<sync::AccountRow> reconnect(std::int64_t id, kernel::Caller caller) {
    return sync::ops::account_reconnect(ctx, std::move(caller), {sync::AccountId(id), {}},
                                        kernel::CancelToken(), std::make_shared<StepLog>());
  }
  // Puts an account into the state of a lost sign-in, with row and cursor changed in one write so
  // that they agree. The account and its cursor must already exist, since both are dereferenced as
  // found.
  void lose_sign_in(std::int64_t id) {
    auto written = engine->access().write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto row, tx.account(sync::AccountId(id)));
      row->status = sync::AccountStatus::kReauthRequired;
      row->status_code = kernel::ErrorCode::kAuthReauthRequired;
      ORVEL_TRY_VOID(tx.put_account(*row));
      ORVEL_TRY(auto cursor, tx.cursor(sync::AccountId(id)));
      cursor->consecutive_failures = 3;
      cursor->last_error_code = kernel::ErrorCode::kAuthReauthRequired;
      return tx.put_cursor(*cursor);
    });
    EXPECT_TRUE(written.has_value());
  }
};

TEST(AccountReconnect, NewGrantClearsTheLostSignIn) {
  ReconnectWorld w;
  ASSERT_THAT(w.run(w.connect()), IsOk());
  w.lose_sign_in(1);
  auto row = w.run(w.reconnect(1, kernel::Caller::ui("main")));
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ(row->status, sync::AccountStatus::kSyncing);
  EXPECT_EQ(row->status_code, std::nullopt);
  const auto cursor = w.cursor(1);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->consecutive_failures, 0);
  EXPECT_EQ(cursor->last_error_code, std::nullopt);
  // One token from connect and one from reconnect: the old grant was not simply used again.
  EXPECT_EQ(w.google.issued_refresh_tokens().size(), 2u);
}

TEST(AccountReconnect, Refusals) {
  ReconnectWorld w;
  ASSERT_THAT(w.run(w.connect()), IsOk());
  const auto not_found = ApiError(kernel::ErrorCode::kNotFound, "account not found");
  // The caller's list holds only account 2, and it asks for account 1, which does exist. It gets
  // the same answer as the unknown account 9, so the reply does not tell the two cases apart.
  EXPECT_THAT(w.run(w.reconnect(1, kernel::Caller::workflow(4, {sync::AccountId(2)}))),
              orvel::testing::ErrorIs(not_found));
  EXPECT_THAT(w.run(w.reconnect(9, kernel::Caller::ui("main"))),
              orvel::testing::ErrorIs(not_found));
  // Another mailbox signs in: the sign-in host refuses and the account stays as it was.
  w.lose_sign_in(1);
  w.google.mailbox([](auto& m) { m.email = "mallory@example.com"; });
  auto other = w.run(w.reconnect(1, kernel::Caller::ui("main")));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, kernel::ErrorCode::kPermissionDenied);
  auto info = w.directory->info(1);
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ((*info)->status, "reauth_required");
  const auto missing = kernel::Ctx::builder().clock(w.clock).build();
  EXPECT_THAT(w.run(sync::ops::account_reconnect(missing, kernel::Caller::ui("main"),
                                                 {sync::AccountId(1), {}}, kernel::CancelToken(),
                                                 std::make_shared<StepLog>())),
              orvel::testing::ErrorIs(ApiError(kernel::ErrorCode::kInternal, "service not wired")));
}

// Signing out of the hosted service retires the mailboxes it signed in and asks
// synchronisation to pass over each of them, and only them, at once.
TEST(SignInBroker, RetiredAccountsAreNudged) {
  SignInWorld w;
  // The account with the embedded client stands between two of the hosted kind, so retiring all of
  // them, or stopping at the first that does not match, would give another result than 1 and 3.
  const std::pair<AccountKey, kernel::OAuthClientRef> grants[] = {
      {1, {kernel::OAuthClientRef::Orvel{}}},
      {2, {kernel::OAuthClientRef::Embedded{}}},
      {3, {kernel::OAuthClientRef::Orvel{}}}};
  for (const auto& [id, client] : grants) {
    w.add_account(id, "m" + std::to_string(id) + "@x.org");
    ASSERT_TRUE(w.made.tokens
                    ->replace(id, kernel::TokenSet{"https://mail.google.com/", client,
                                                   Secret("1//seeded"), false})
                    .has_value());
  }
  std::vector<std::int64_t> nudged;
  // Must be in place before retire is called, or the nudges would not be noted; the callback keeps
  // the keys in the order they arrive.
  w.made.join->set_nudge([&](std::int64_t account) { nudged.push_back(account); });
  auto builder = kernel::Ctx::builder();
  w.made.provide(builder);
  const auto ctx = builder.build();
  auto broker = ctx.get<llm::hosted::OrvelBrokerAccounts>();
  ASSERT_NE(broker, nullptr);
  EXPECT_EQ(w.run(broker->retire()), 2u);
  EXPECT_EQ(nudged, (std::vector<std::int64_t>{1, 3}));
}

// The built-in client's back-end: the Google one only where a client is there and a back-end
// can be made over it; every other start goes on with the unconfigured one, and says so.
TEST(SignInDefaults, TheBuiltInClientOrTheUnconfiguredBackEnd) {
  struct Case {
    const char* name;
    bool release;
    bool secrets_dir;
    std::optional<std::string> client_file;
    std::optional<OAuthClient> handed_in;
    bool configured;
    GoogleOAuthEndpoints endpoints = GoogleOAuthEndpoints::defaults();
  };
  const std::string good = R"({"installed": {"client_id": "id-1", "client_secret": "s-1"}})";
  // The rows separate the ways to end up without a client: no folder, no file in it, a file that
  // is not complete JSON, and a release without a client. A client handed in works even in a
  // release with no folder, but not in the last row, where no back-end can be made for the
  // endpoints.
  const Case cases[] = {
      {"development without a secrets folder", false, false, std::nullopt, std::nullopt, false},
      {"development without a client file", false, true, std::nullopt, std::nullopt, false},
      {"development with an unreadable client file", false, true, "{", std::nullopt, false},
      {"development with its client file", false, true, good, std::nullopt, true},
      {"release without the built-in client", true, false, std::nullopt, std::nullopt, false},
      {"a client handed in", true, false, std::nullopt, OAuthClient{"id-2", std::nullopt}, true},
      {"a client whose back-end cannot be made", false, false, std::nullopt,
       OAuthClient{"id-3", std::nullopt}, false, GoogleOAuthEndpoints::at("http://example.com")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDb db;
    Paths paths;
    paths.release = c.release;
    if (c.secrets_dir) {
      paths.dev_secrets_dir = db.dir() / "secrets";
      std::filesystem::create_directories(*paths.dev_secrets_dir);
    }
    if (c.client_file) {
      // The stream is a temporary and closes at the end of the statement, so the text is written
      // before default_oauth reads it. A row with a file must also ask for the folder, since the
      // path is dereferenced here.
      std::ofstream(*paths.dev_secrets_dir / kGoogleClientFile) << *c.client_file;
    }
    // Has to exist before default_oauth is called, or the message would be missed.
    orvel::testing::LogCapture logs;
    auto made = default_oauth(paths, db.db(), c.handed_in, c.endpoints);
    ASSERT_NE(made.backend, nullptr);
    EXPECT_EQ(made.configured, c.configured);
    EXPECT_EQ(dynamic_cast<UnconfiguredOAuth*>(made.backend.get()) == nullptr, c.configured);
    const auto said = logs.find("built-in google oauth client not in this build");
    EXPECT_EQ(said.has_value(), !c.configured);
    if (said) {
      EXPECT_EQ(said->level, log::Level::kInfo);
    }
  }
}

// What a runtime without its own client, shell notifier or shell answers.
TEST(SignInDefaults, TheFallbacksAnswerAsNobodyIsThere) {
  asio::io_context io;
  UnconfiguredOAuth oauth;
  const auto not_configured = [](const auto& result) {
    return !result && result.error().code == kernel::ErrorCode::kInternal &&
           result.error().message == "oauth client not configured";
  };
  EXPECT_TRUE(not_configured(orvel::testing::run(
      io, oauth.authorize(false, std::nullopt, nullptr, kernel::CancelToken(), nullptr))));
  EXPECT_TRUE(not_configured(orvel::testing::run(io, oauth.refresh(kernel::Secret("r")))));
  EXPECT_TRUE(not_configured(orvel::testing::run(io, oauth.refresh_rotating(kernel::Secret("r")))));
  EXPECT_TRUE(not_configured(orvel::testing::run(io, oauth.profile_address(kernel::Secret("a")))));
  EXPECT_TRUE(std::holds_alternative<OAuthClientRef::Embedded>(oauth.client_ref().value));

  // The shell without windows: its dialogs come back as cancelled, what needs a window is
  // refused, and what has nothing to show succeeds.
  HeadlessShell shell;
  const auto saved = orvel::testing::run(io, shell.save_dialog("a.pdf"));
  // A cancelled dialog is a success with nothing chosen, so the outer result and the inner
  // optional are checked apart. pick_files has no optional and shows the same by an empty list.
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, std::nullopt);
  const auto folder = orvel::testing::run(io, shell.pick_folder());
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, std::nullopt);
  const auto files = orvel::testing::run(io, shell.pick_files());
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(files->empty());
  const auto said = [](const auto& result) {
    return result ? std::string("ok") : result.error().message;
  };
  // Refusals come in two forms, "no shell" and a message that names the ShellHost method, and the
  // full text is compared so that one cannot pass for the other.
  const std::pair<std::string, std::string> answers[] = {
      {said(shell.open_url("https://example.com")), "no shell"},
      {said(shell.open_path("/tmp/a")), "no shell"},
      {said(shell.reveal("/tmp/a")), "no shell"},
      {said(shell.print(kernel::ThreadId(1))), "no shell"},
      {said(shell.quick_look("/tmp/a")), "ShellHost::quick_look not implemented"},
      {said(shell.default_mail_status()), "ShellHost::default_mail_status not implemented"},
      {said(orvel::testing::run(io, shell.set_default_mail())),
       "ShellHost::set_default_mail not implemented"},
      {said(shell.copy_text("x")), "ok"},
      {said(shell.set_quarantine("/tmp/a")), "ok"},
      {said(shell.focus_main(std::nullopt)), "ok"},
      {said(shell.set_badge(3)), "ok"},
  };
  for (const auto& [got, want] : answers) EXPECT_EQ(got, want);

  NullNotifier notifier;
  bool clicked = false;
  // Registered before notify, so a notifier that called back at once would be caught; notify must
  // report success and still leave clicked false.
  notifier.on_action([&](const std::string&, const std::string&) { clicked = true; });
  EXPECT_THAT(notifier.notify(kernel::Notification{.title = "t", .identifier = "k"}), IsOk());
  EXPECT_FALSE(clicked);
}

}  // namespace
}  // namespace orvel::runtime
