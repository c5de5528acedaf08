// account.connect and account.reconnect as stream jobs of the dispatcher: the progress
// frames in order, the account recorded through the engine, the same mailbox connected
// twice, and failed sign-ins. The sign-in host here plays the OAuth side the desktop's host
// runs against Google; it reports the steps a real sign-in reports.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../fixture.h"
#include "orvel/testing/log_capture.h"

namespace orvel::sync::testing {
namespace {

using Json = nlohmann::json;

// Every sign-in ends in sign_in, which never suspends, so a stream job needs no outside event to
// finish. The fields are read when a call runs, and tests change them between streams to script
// the next outcome. They are not reset, so a setting holds for all later sign-ins of the test.
class ScriptedSignIn final : public kernel::AuthHost {
 public:
  // Handed back unaltered, both in the profile step and in the connected account, so any tidying
  // of the address seen in a result was done outside this host.
  std::string address = "ann@example.com";
  // What granted_scope answers for every account, whatever key it is asked about; nullopt stands
  // for a sign-in with no stored scope.
  std::optional<std::string> scopes = std::string(kModifyScope);
  // The profile the last reconnection asked for.
  std::optional<bool> asked_read_only;
  std::optional<ApiError> refuse;
  // Only the connect path takes a key from here; a reconnection uses the key it is given.
  kernel::AccountKey next_account = 1;
  // Runs while the user is at the consent page.
  std::function<void()> during;

  kernel::AuthResult<kernel::ConnectedAccount> connect(
      bool read_only, std::optional<std::string>, kernel::CancelToken cancel,
      std::shared_ptr<kernel::AuthProgress> p) override {
    return connect_with(std::nullopt, read_only, std::nullopt, std::move(cancel), std::move(p));
  }
  kernel::AuthResult<kernel::ConnectedAccount> reconnect(
      kernel::AccountKey account, bool read_only, kernel::CancelToken cancel,
      std::shared_ptr<kernel::AuthProgress> p) override {
    return reconnect_with(account, std::nullopt, read_only, std::move(cancel), std::move(p));
  }
  kernel::AuthResult<kernel::Secret> access_token(kernel::AccountKey) override {
    co_return std::unexpected(ApiError(ErrorCode::kUnsupported, "no tokens"));
  }
  asio::awaitable<void> invalidate_access_token(kernel::AccountKey) override { co_return; }
  std::optional<std::string> granted_scope(kernel::AccountKey) override { return scopes; }
  kernel::AuthResult<kernel::ConnectedAccount> connect_with(
      std::optional<kernel::OAuthClientKind>, bool read_only, std::optional<std::string>,
      kernel::CancelToken, std::shared_ptr<kernel::AuthProgress> progress) override {
    // The key is used up even when sign_in refuses, because the increment happens before the call.
    // The progress pointer is a parameter kept in the coroutine frame, so the reference made from
    // it stays valid throughout.
    co_return sign_in(next_account++, read_only, *progress);
  }
  kernel::AuthResult<kernel::ConnectedAccount> reconnect_with(
      kernel::AccountKey account, std::optional<kernel::OAuthClientKind>, bool read_only,
      kernel::CancelToken, std::shared_ptr<kernel::AuthProgress> progress) override {
    // Noted before the outcome is known, so it is set for a refused reconnection too.
    asked_read_only = read_only;
    co_return sign_in(account, read_only, *progress);
  }
  std::optional<kernel::OAuthClientKind> issuing_client(kernel::AccountKey) override {
    return kernel::OAuthClientKind::kEmbedded;
  }

 private:
  // A refused sign-in reports two steps and a successful one four, which is why the expected frame
  // lists below either stop after "waitingForConsent" or go on through "profile".
  std::expected<kernel::ConnectedAccount, ApiError> sign_in(kernel::AccountKey account,
                                                            bool read_only,
                                                            kernel::AuthProgress& progress) {
    progress.emit({kernel::AuthStepKind::kOpeningBrowser, ""});
    progress.emit({kernel::AuthStepKind::kWaitingForConsent, ""});
    if (during) during();
    // Checked after the hook, so whatever the hook changes, this field included, still counts for
    // the sign-in in progress.
    if (refuse) return std::unexpected(*refuse);
    progress.emit({kernel::AuthStepKind::kExchanging, ""});
    progress.emit({kernel::AuthStepKind::kProfile, address});
    // The last two values follow the profile asked for, not the scopes field, so a test can make
    // the request and the grant disagree.
    return kernel::ConnectedAccount{account, address, read_only, !read_only};
  }
};

// The token sets the sign-in keeps, by account; what the reconnection may delete.
class HeldTokens final : public kernel::TokenStore {
 public:
  std::map<kernel::AccountKey, kernel::TokenSet> sets;
  std::expected<std::optional<kernel::TokenSet>, ApiError> load(kernel::AccountKey a) override {
    const auto it = sets.find(a);
    // An account without tokens is a successful load of an empty optional, not an error.
    if (it == sets.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, ApiError> replace(kernel::AccountKey a, kernel::TokenSet set) override {
    // Overwrites a set already held for the account; a plain insert would keep the old one.
    sets.insert_or_assign(a, std::move(set));
    return {};
  }
  std::expected<void, ApiError> remove(kernel::AccountKey a) override {
    // Erasing an absent key does nothing, so removing twice succeeds as well.
    sets.erase(a);
    return {};
  }
};

class ConnectTest : public OpsTest {
 protected:
  ConnectTest() {
    // The lambda reads host_ and tokens_ through this when it is called. Both are set by their
    // member initialisers before the constructor body runs, which is also why tokens_ can be
    // filled right below.
    extra_.emplace_back([this](kernel::CtxBuilder& b) {
      b.provide<kernel::AuthHost>(host_);
      b.provide<kernel::TokenStore>(tokens_);
    });
    // Account 1 starts with tokens so that the checks on keeping or deleting them mean something:
    // with an empty store, "no tokens left" would hold without any deletion.
    tokens_->sets.emplace(1, kernel::TokenSet{.scope = std::string(kModifyScope)});
  }

  // The closing item of the stream is kept apart from the frames, so a success shows up twice: as
  // a last frame of type "done" and as the value in done.
  struct Streamed {
    std::vector<Json> frames;
    std::vector<std::uint64_t> seqs;
    std::optional<Json> done;
    std::optional<ApiError> error;
  };
  // Runs one job to its end and sorts what it sent. Each call makes its own dispatcher and
  // channel; what carries over from one call to the next is the fixture's state, such as the
  // engine's rows, host_ and tokens_.
  Streamed stream(const std::string& op, Json input,
                  kernel::Caller caller = kernel::Caller::ui("main"), bool with_engine = true) {
    auto d = dispatcher(with_engine);
    auto [sink, rx] = kernel::ChannelSink::make();
    auto id = d.start_stream(std::move(caller), op, std::move(input), sink);
    // An ASSERT cannot be used in a function that returns a value, so a job that fails to start is
    // reported here and the caller still gets a Streamed.
    EXPECT_TRUE(id.has_value());
    // A run that has ended for lack of work leaves the context stopped. Without the restart, the
    // second stream of a test would return at once with its job not run.
    io_.restart();
    io_.run();
    Streamed out;
    for (auto& [job, item] : rx.drain()) {
      if (auto* f = std::get_if<kernel::StreamFrame>(&item)) {
        out.frames.push_back(*f->value);
        out.seqs.push_back(f->seq);
      } else if (auto* d = std::get_if<kernel::StreamDone>(&item)) {
        out.done = *d->value;
      } else {
        // std::get throws if the item is none of the three kinds, so an unexpected kind cannot
        // pass unnoticed.
        out.error = std::get<kernel::StreamError>(item).error;
      }
    }
    return out;
  }
  // Expects every frame to be an object with a string under "type"; operator[] on a const Json
  // requires the key to exist.
  static std::vector<std::string> types(const Streamed& s) {
    std::vector<std::string> out;
    out.reserve(s.frames.size());
    for (const auto& f : s.frames) out.push_back(f["type"]);
    return out;
  }

  std::shared_ptr<ScriptedSignIn> host_ = std::make_shared<ScriptedSignIn>();
  std::shared_ptr<HeldTokens> tokens_ = std::make_shared<HeldTokens>();
};

TEST_F(ConnectTest, ConnectSendsNumberedFramesAndRecordsTheMailboxOnce) {
  auto first = stream("account.connect", Json{{"profile", "full"}});
  ASSERT_TRUE(first.done.has_value());
  EXPECT_THAT(types(first), ::testing::ElementsAre("openingBrowser", "waitingForConsent",
                                                   "exchanging", "profile", "syncing", "done"));
  // Numbering starts at 1 without gaps: 1 to 4 are the host's steps, 5 and 6 are the "syncing" and
  // "done" frames added after the sign-in returned.
  EXPECT_THAT(first.seqs, ::testing::ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(first.frames[3]["address"], "ann@example.com");
  EXPECT_EQ(
      first.frames[4],
      (Json{
          {"type", "syncing"}, {"accountId", 1}, {"phase", "profile"}, {"done", 0}, {"total", 0}}));
  EXPECT_EQ((*first.done)["reconnected"], false);
  EXPECT_EQ((*first.done)["account"]["accountId"], 1);
  EXPECT_EQ((*first.done)["account"]["canWrite"], true);

  // The same mailbox, written differently, is the account already there, whether the
  // sign-in reserved a new id for it or (as the runtime's host does for a known address)
  // handed back the account's own id.
  host_->address = "  <ANN@Example.com> ";
  for (const kernel::AccountKey handed : {kernel::AccountKey{2}, kernel::AccountKey{1}}) {
    // Set anew each round because the sign-in before it advanced the key. With 2 handed over, the
    // result must still name account 1 and the table must still hold one row.
    host_->next_account = handed;
    auto again = stream("account.connect", Json{{"profile", "full"}});
    ASSERT_TRUE(again.done.has_value()) << handed;
    EXPECT_EQ((*again.done)["reconnected"], true) << handed;
    EXPECT_EQ((*again.done)["account"]["accountId"], 1) << handed;
    EXPECT_EQ(count("SELECT COUNT(*) FROM account"), 1) << handed;
  }
  // The next mailbox is a new one and needs a key other than Ann's 1.
  host_->next_account = 2;

  // The granted scopes decide the profile, whatever was asked for.
  host_->address = "bob@example.com";
  // The host will still report a writable account, since "full" is asked for, so a "readonly"
  // result can only come from the granted scopes.
  host_->scopes = std::string(kReadonlyScope);
  auto bob = stream("account.connect", Json{{"profile", "full"}});
  ASSERT_TRUE(bob.done.has_value());
  EXPECT_EQ((*bob.done)["account"]["scopeProfile"], "readonly");
  EXPECT_EQ((*bob.done)["account"]["canWrite"], false);

  auto listed = ui("account.list", Json::object());
  ASSERT_THAT(listed, IsOk());
  // The host names the same client for every account, so it does not matter which of the two is
  // listed first.
  EXPECT_EQ((*listed)["accounts"][0]["oauthClient"], "embedded");
}

// The stored address is the normalised one and is compared as it is: normalising it a
// second time would take off brackets the first pass kept ("< <a> >" reads "<a>"), and the
// mailbox would no longer match itself.
TEST_F(ConnectTest, AStoredAddressIsComparedAsStored) {
  host_->address = "< <ann@example.com> >";
  auto first = stream("account.connect", Json{{"profile", "full"}});
  ASSERT_TRUE(first.done.has_value());
  EXPECT_EQ((*first.done)["account"]["address"], "<ann@example.com>");

  // If the match failed, the mailbox would turn up under key 2 with a second row, which the checks
  // below would catch.
  host_->next_account = 2;
  auto again = stream("account.connect", Json{{"profile", "full"}});
  ASSERT_TRUE(again.done.has_value()) << (again.error ? again.error->message : "");
  EXPECT_EQ((*again.done)["reconnected"], true);
  EXPECT_EQ((*again.done)["account"]["accountId"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account"), 1);

  auto back = stream("account.reconnect", Json{{"accountId", 1}});
  ASSERT_TRUE(back.done.has_value()) << (back.error ? back.error->message : "");
  EXPECT_EQ((*back.done)["reconnected"], true);
}

TEST_F(ConnectTest, AFailedSignInEndsWithAFailedFrame) {
  host_->refuse = ApiError(ErrorCode::kCancelled, "cancelled");
  auto failed = stream("account.connect", Json{{"profile", "readonly"}});
  EXPECT_FALSE(failed.done.has_value());
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(*failed.error, ApiError(ErrorCode::kCancelled, "cancelled"));
  EXPECT_THAT(types(failed),
              ::testing::ElementsAre("openingBrowser", "waitingForConsent", "failed"));
  EXPECT_EQ(failed.frames.back()["error"]["code"], "CANCELLED");
  // Nothing is written for an account before its sign-in has succeeded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM account"), 0);
}

TEST_F(ConnectTest, ReconnectChecksTheMailboxAndTheAccount) {
  connect(1, "ann@example.com");
  auto back = stream("account.reconnect", Json{{"accountId", 1}});
  ASSERT_TRUE(back.done.has_value());
  EXPECT_EQ((*back.done)["reconnected"], true);
  EXPECT_EQ(types(back).back(), "done");

  host_->address = "mallory@example.com";
  // Must exist before the stream runs, or the line logged during it would be missed.
  const ::orvel::testing::LogCapture logs;
  auto other = stream("account.reconnect", Json{{"accountId", 1}});
  ASSERT_TRUE(other.error.has_value());
  EXPECT_EQ(*other.error, ApiError(ErrorCode::kValidationFailed,
                                   "reconnected address does not match the account"));
  // A refused mailbox leaves the row untouched, and says so.
  const auto refused = logs.find("reconnect: account row not updated");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->field("account"), "1");
  EXPECT_TRUE(tokens_->sets.contains(1)) << "a refused mailbox keeps the account's tokens";
  // Only a sign-in that fails sends a "failed" frame; the refusals after it or before it
  // end the call alone.
  EXPECT_THAT(types(other), ::testing::ElementsAre("openingBrowser", "waitingForConsent",
                                                   "exchanging", "profile"));
  // No row has id 5, so the call ends before the host is asked and no frame is sent.
  auto missing = stream("account.reconnect", Json{{"accountId", 5}});
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(*missing.error, ApiError(ErrorCode::kNotFound, "account not found"));
  EXPECT_TRUE(missing.frames.empty());

  // The address is still the wrong one, but the refusal comes before the profile step, so the
  // error is the cancellation and not the mismatch.
  host_->refuse = ApiError(ErrorCode::kCancelled, "cancelled");
  auto cancelled = stream("account.reconnect", Json{{"accountId", 1}});
  ASSERT_TRUE(cancelled.error.has_value());
  EXPECT_EQ(*cancelled.error, ApiError(ErrorCode::kCancelled, "cancelled"));
  EXPECT_THAT(types(cancelled),
              ::testing::ElementsAre("openingBrowser", "waitingForConsent", "failed"));
}

// The sign-in asks again for the profile the account has; without a stored scope the
// account gets the one of the profile granted.
TEST_F(ConnectTest, ReconnectKeepsTheProfileAndFallsBackToItsScope) {
  const AccountId ann = connect(1, "ann@example.com", kReadonlyScope);
  // The prefix makes the stored scopes differ from the plain read-only scope, so the query at the
  // end matches only if the reconnection rewrote the row.
  edit_account(ann, [](AccountRow& row) { row.granted_scopes = "openid " + row.granted_scopes; });
  host_->scopes = std::nullopt;
  auto back = stream("account.reconnect", Json{{"accountId", 1}, {"oauthClient", "byo"}});
  ASSERT_TRUE(back.done.has_value());
  // An empty optional is not equal to true, so this also fails if the host was never asked to
  // reconnect.
  EXPECT_EQ(host_->asked_read_only, true);
  EXPECT_EQ((*back.done)["account"]["scopeProfile"], "readonly");
  EXPECT_EQ((*back.done)["account"]["canWrite"], false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account WHERE id = 1 AND granted_scopes = '" +
                  std::string(kReadonlyScope) + "'"),
            1);
}

// A caller limited to other accounts learns nothing about the account, not even whether the
// services behind it are wired.
TEST_F(ConnectTest, ReconnectOfAnAccountOutsideTheCallersIsRefusedBeforeAnyService) {
  connect(1, "ann@example.com");
  kernel::Caller limited = kernel::Caller::ui("main");
  limited.accounts = std::vector{AccountId(2)};
  // Without the engine, a check made after looking up the services would give a different error;
  // both rounds must give the one an unknown account gets.
  for (const bool with_engine : {true, false}) {
    auto refused = stream("account.reconnect", Json{{"accountId", 1}}, limited, with_engine);
    ASSERT_TRUE(refused.error.has_value()) << with_engine;
    EXPECT_EQ(*refused.error, ApiError(ErrorCode::kNotFound, "account not found"))
        << with_engine << " " << refused.error->message;
    EXPECT_TRUE(refused.frames.empty()) << with_engine;
  }
}

TEST_F(ConnectTest, AnAccountRemovedDuringItsReconnectionEndsNotFoundWithAWarning) {
  connect(1, "ann@example.com");
  // The hook runs between the consent and exchange steps, so the account exists when the job
  // starts and is gone when the result is to be recorded.
  host_->during = [this] {
    auto removed = engine_->access().write(
        [](SyncTx& tx) -> Result<void> { return tx.delete_account(AccountId(1)); });
    // A failed ASSERT leaves only this lambda; the sign-in and the rest of the test carry on.
    ASSERT_TRUE(removed.has_value());
  };
  const ::orvel::testing::LogCapture logs;
  auto gone = stream("account.reconnect", Json{{"accountId", 1}});
  ASSERT_TRUE(gone.error.has_value());
  // The text differs from the "account not found" of an account missing at the start, which tells
  // the two cases apart.
  EXPECT_EQ(*gone.error, ApiError(ErrorCode::kNotFound, "not found"));
  EXPECT_FALSE(tokens_->sets.contains(1)) << "the new grant outlived its account";
  const auto warning = logs.find("reconnect: account row not updated");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->field("account"), "1");
}

}  // namespace
}  // namespace orvel::sync::testing
