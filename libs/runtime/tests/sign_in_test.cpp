// Connecting an account through the assembled sign-in services against the fake Google
// server: the sign-in reserves the account's key, and the account is recorded in the sync
// store with its context group and a fresh sync cursor.
#include "orvel/runtime/sign_in.h"
#include "fixture.h"
#include "orvel/base/expected.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/repo.h"

namespace orvel::runtime {
namespace {

using orvel::testing::IsOk;
using testing::AuthWorld;
using testing::StepLog;

struct SignInWorld : AuthWorld {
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
  EXPECT_EQ(again->scope_profile, sync::ScopeProfile::kReadonly);
  EXPECT_FALSE(again->can_write);
}

TEST(SignInConnect, SecondMailboxGetsTheNextKey) {
  SignInWorld w;
  ASSERT_THAT(w.run(w.connect()), IsOk());
  w.google.mailbox([](auto& m) { m.email = "bob@example.org"; });
  auto second = w.run(w.connect());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->id, sync::AccountId(2));
  EXPECT_EQ(second->ord, 1);
  EXPECT_EQ(second->color_hue, 155);
  EXPECT_TRUE(w.cursor(2).has_value());
}

TEST(SignInConnect, FailedSignInRecordsNothing) {
  SignInWorld w;
  w.google.oauth([](auto& o) { o.consent_error = "access_denied"; });
  EXPECT_FALSE(w.run(w.connect()).has_value());
  EXPECT_EQ(w.cursor(1), std::nullopt);
  auto info = w.directory->info(1);
  ASSERT_THAT(info, IsOk());
  EXPECT_FALSE(info->has_value());
}

}  // namespace
}  // namespace orvel::runtime
