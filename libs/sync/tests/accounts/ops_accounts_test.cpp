// The account operations through the dispatcher: the account record, listing order and
// limits, settings updates with their refusals, the colour reader, the settings patch of an
// update and the send-as identities against the fake Gmail server.
#include <cstdint>
#include <limits>
#include <string>

#include "../fixture.h"
#include "accounts/ops_accounts.h"
#include "orvel/testing/log_capture.h"

namespace orvel::sync::testing {
namespace {

using ::orvel::testing::LogCapture;
using Json = nlohmann::json;

// The two texts mark which reader refused the input: text that starts with # gets the second
// message, and everything else gets the first, which lists the accepted forms. Both are compared
// in full.
constexpr std::string_view kBadColour = "colour must be a hue 0-359, oklch(L C H) or #rrggbb";
constexpr std::string_view kUnusableHex = "colour is not a usable #rrggbb colour";
constexpr std::string_view kSendAs = "GET /gmail/v1/users/me/settings/sendAs";

// Outer white space is trimmed, Unicode spaces included. The "hue:" prefix may repeat but is
// case-sensitive, and a sign is accepted only after it, so "hue:+7" passes while "+hue:7" and
// "HUE:7" do not. The word oklch is matched in any case.
TEST(AccountColour, Table) {
  struct Case {
    // A hue of -2 means the same hue as #00aaff, whose exact number the table leaves open.
    const char* text;
    std::int64_t hue;  // -1: refused with `error`
    std::string_view error;
  };
  // Plain hues must lie within 0 to 359, so 360 and -1 are refused, whereas the angle in oklch is
  // rounded and wrapped. 725 less two turns gives 5, -30 gives 330, 359.5 rounds to 360 and wraps
  // to 0, and 3600000000005 leaves 5. Infinities, NaN and numbers that overflow, such as 1e400,
  // are refused in any position. A grey such as #808080 has no usable hue.
  const Case cases[] = {
      {"210", 210, {}},
      {" hue:359 ", 359, {}},
      {"+0", 0, {}},
      {"hue:hue:12", 12, {}},
      {"\u00a0210\u3000", 210, {}},
      {"oklch(0.5\u20070.2\t20)", 20, {}},
      {"\u2028#ff0000\u0085", 29, {}},
      {"OKLCH(70% 0.1 725)", 5, {}},
      {"O\u212aLCH(0.7 0.1 20)", 20, {}},  // the Kelvin sign lower-cases to "k"
      {"oklch(0.5 0.2 -30)", 330, {}},
      {"#ff0000", 29, {}},
      {"#0af", -2, {}},  // the same as #00aaff
      {"#0AF", -2, {}},
      {"hue:+7", 7, {}},
      {"0359", 359, {}},
      {"oklch(70%% 0.1 20)", 20, {}},
      {"oklch(0.7 0.1 359.5)", 0, {}},
      {"oklch(0.7 0.1 -0.4)", 0, {}},
      {"oklch(0.7 0.1 3600000000005)", 5, {}},
      {"+hue:7", -1, kBadColour},
      {"hue: 7", -1, kBadColour},
      {"HUE:7", -1, kBadColour},
      {"++7", -1, kBadColour},
      {"hue:", -1, kBadColour},
      {"99999999999999999999", -1, kBadColour},
      {"oklch(0.7 0.1 20deg)", -1, kBadColour},
      {"oklch(0.7 0.1 20 4)", -1, kBadColour},
      {"oklch(0.7 0.1 1e400)", -1, kBadColour},
      {"#", -1, kUnusableHex},
      {"#ff00000", -1, kUnusableHex},
      {"hue:360", -1, kBadColour},
      {"hue:-1", -1, kBadColour},
      {"", -1, kBadColour},
      {"12a", -1, kBadColour},
      {"oklch(0.7 0.1)", -1, kBadColour},
      {"oklch(0.7 0.1 x)", -1, kBadColour},
      {"oklch(0.7 0.1 20", -1, kBadColour},
      {"oklch(inf 0.1 20)", -1, kBadColour},
      {"oklch(0.7 nan 20)", -1, kBadColour},
      {"oklch(NaN% 0.1 20)", -1, kBadColour},
      {"oklch(0.7 0.1 infinity)", -1, kBadColour},
      {"#808080", -1, kUnusableHex},
      {"#12345", -1, kUnusableHex},
      {"#gg0000", -1, kUnusableHex},
  };
  // The reference hue is computed and checked first because the -2 rows dereference it.
  const auto sky = accounts::color_hue("#00aaff");
  ASSERT_THAT(sky, IsOk());
  for (const auto& c : cases) {
    const auto hue = accounts::color_hue(c.text);
    if (c.hue == -1) {
      EXPECT_THAT(hue, ErrorIs(ApiError(ErrorCode::kValidationFailed, std::string(c.error))))
          << c.text;
    } else {
      EXPECT_THAT(hue, IsOkAndHolds(c.hue == -2 ? *sky : c.hue)) << c.text;
    }
  }
  // The -2 rows only compare two results of the same function, so these bounds are what ties them
  // to a plausible blue.
  EXPECT_GT(*sky, 200);
  EXPECT_LT(*sky, 260);
}

TEST(AccountSettingsPatch, EntriesFollowTheUpdate) {
  ops::AccountUpdateInput update;
  update.account_id = AccountId(4);
  // An update that names nothing but the account gives no patch at all, as opposed to a patch with
  // an empty list.
  EXPECT_EQ(accounts::settings_patch_of(update, std::nullopt), std::nullopt);
  // The order is not kept in the settings, and a cleared colour adds no entry either, so there is
  // still no patch.
  update.order = ops::Patch<std::uint32_t>::set(3);
  update.color = ops::Patch<std::string>::clear();
  EXPECT_EQ(accounts::settings_patch_of(update, std::nullopt), std::nullopt);

  update.color = ops::Patch<std::string>::set("#f00");
  update.ai_enabled = ops::Patch<bool>::set(false);
  update.notifications_enabled = ops::Patch<bool>::clear();
  update.notification_kinds =
      ops::Patch<std::vector<NotificationKind>>::set({NotificationKind::kVip});
  // The hue is passed in ready-made, and the patch stores that number as text, "29", and not the
  // "#f00" of the update.
  const auto patch = accounts::settings_patch_of(update, 29);
  ASSERT_TRUE(patch.has_value());
  EXPECT_EQ(patch->scope, contract::types::runtime::SettingsScope(
                              contract::types::runtime::scope::Account{AccountId(4)}));
  // The changes are checked by position, so their order is part of the expectation: colour, AI,
  // notifications, kinds. The order field, although set above, has no entry.
  ASSERT_EQ(patch->changes.size(), 4u);
  EXPECT_EQ(patch->changes[0].key, "account.color");
  EXPECT_EQ(patch->changes[0].value->json(), Json("29"));
  EXPECT_EQ(patch->changes[1].key, "ai.enabled");
  EXPECT_EQ(patch->changes[1].value->json(), Json(false));
  EXPECT_EQ(patch->changes[2].key, "notifications.enabled");
  // A cleared field still gets an entry, but one without a value. That differs from a field the
  // update does not mention, which gets no entry.
  EXPECT_EQ(patch->changes[2].value, std::nullopt);
  // The list of kinds is written out as an object with twelve flags, so kinds that were not chosen
  // are stored as false and not left out.
  const Json kinds = patch->changes[3].value->json();
  EXPECT_EQ(kinds.size(), 12u);
  EXPECT_EQ(kinds["vip"], true);
  EXPECT_EQ(kinds["urgent"], false);

  // An empty list of kinds is treated like a clear: the entry is there without a value, and not as
  // twelve false flags.
  update.notification_kinds = ops::Patch<std::vector<NotificationKind>>::set({});
  const auto emptied = accounts::settings_patch_of(update, 29);
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(emptied->changes.back().key, "notifications.kinds");
  EXPECT_EQ(emptied->changes.back().value, std::nullopt);
}

TEST_F(OpsTest, AccountListOrdersRecordsAndAppliesTheStatusRule) {
  const AccountId a = connect(1, "ann@example.com");
  const AccountId b = connect(2, "bob@example.com", kReadonlyScope);
  const AccountId c = connect(3, "cy@example.com");
  edit_account(a, [](AccountRow& row) { row.ord = 2; });
  edit_account(b, [](AccountRow& row) {
    row.ord = std::int64_t{1} << 32;  // too large for the record: shown as 0
    row.paused = true;
  });
  // This account is both paused and in need of a new sign-in, which shows the precedence: the
  // record says reauth_required. The second account is only paused and says so; the first is
  // neither and shows as syncing.
  edit_account(c, [](AccountRow& row) {
    row.ord = 0;
    row.paused = true;
    row.status = AccountStatus::kReauthRequired;
    row.display_name = "Cy";
  });
  auto listed = ui("account.list", Json::object());
  ASSERT_THAT(listed, IsOk());
  const Json& accounts = (*listed)["accounts"];
  ASSERT_EQ(accounts.size(), 3u);
  // By stored order: c 0, a 2, b 2^32 (shown as 0).
  EXPECT_EQ(accounts[0]["accountId"], 3);
  EXPECT_EQ(accounts[1]["accountId"], 1);
  EXPECT_EQ(accounts[2]["accountId"], 2);
  const Json& bob = accounts[2];
  EXPECT_EQ(bob["order"], 0);
  EXPECT_EQ(bob["status"], "paused");
  EXPECT_EQ(bob["scopeProfile"], "readonly");
  EXPECT_EQ(bob["canWrite"], false);
  // Without a stored display name the record falls back to the address, while a missing sender
  // name stays null.
  EXPECT_EQ(bob["displayName"], "bob@example.com");
  EXPECT_EQ(bob["senderName"], nullptr);
  EXPECT_EQ(bob["channel"], "email");
  EXPECT_EQ(bob["provider"], "gmail");
  // The key must be absent altogether; a null value would fail this check.
  EXPECT_FALSE(bob.contains("oauthClient"));
  EXPECT_EQ(accounts[0]["status"], "reauth_required");
  EXPECT_EQ(accounts[0]["displayName"], "Cy");
  EXPECT_EQ(accounts[1]["status"], "syncing");
  EXPECT_EQ(accounts[1]["color"], "255");
  EXPECT_EQ(accounts[1]["scopeProfile"], "full");
  EXPECT_EQ(accounts[1]["canDeleteForever"], false);  // modify is not the full-mailbox scope
  EXPECT_EQ(accounts[2]["color"], "155");
  EXPECT_EQ(accounts[0]["color"], "20");

  // The caller may see accounts 1 and 3 only. The second account is left out without an error, and
  // the other two keep their order.
  auto limited = call("account.list", mcp({a, c}), Json::array());
  ASSERT_THAT(limited, IsOk());
  ASSERT_EQ((*limited)["accounts"].size(), 2u);
  EXPECT_EQ((*limited)["accounts"][0]["accountId"], 3);
  EXPECT_EQ((*limited)["accounts"][1]["accountId"], 1);
}

TEST_F(OpsTest, AccountUpdateWritesTheRowAndRefusesBadValues) {
  const AccountId a = connect(1, "ann@example.com");
  connect(2, "bob@example.com");
  // Names are trimmed before they are stored, and a sender name of blanks alone ends up as null.
  // The colour goes through the same reader as in the table above, so "hue:42" is stored as 42 and
  // returned as "42".
  auto updated =
      ui("account.update", Json{{"accountId", 1},
                                {"displayName", {{"type", "set"}, {"value", "  Ann Example  "}}},
                                {"senderName", {{"type", "set"}, {"value", "   "}}},
                                {"color", {{"type", "set"}, {"value", "hue:42"}}},
                                {"syncDepthMonths", {{"type", "clear"}}},
                                {"order", {{"type", "set"}, {"value", 5}}},
                                {"aiEnabled", {{"type", "set"}, {"value", false}}}});
  ASSERT_THAT(updated, IsOk());
  EXPECT_EQ((*updated)["displayName"], "Ann Example");
  EXPECT_EQ((*updated)["senderName"], nullptr);
  EXPECT_EQ((*updated)["color"], "42");
  EXPECT_EQ((*updated)["syncDepthMonths"], nullptr);
  EXPECT_EQ((*updated)["order"], 5);
  EXPECT_EQ((*updated)["aiEnabled"], false);
  // The row is read back separately because the reply alone would not prove that anything was
  // stored.
  auto stored = engine_->access().read([&](SyncTx& tx) { return tx.account(a); });
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->display_name, "Ann Example");
  EXPECT_EQ((*stored)->color_hue, 42);

  const auto set = [](Json value) { return Json{{"type", "set"}, {"value", std::move(value)}}; };
  struct Case {
    const char* name;
    Json input;
    ApiError error;
  };
  // Each input has a single fault, so the error can be traced to one check. Groups and identities
  // are looked up, so a well-formed id that does not exist is refused too.
  const Case cases[] = {
      {"unknown account", Json{{"accountId", 9}}, api(ErrorCode::kNotFound, "not found")},
      {"grey colour", Json{{"accountId", 1}, {"color", set("#808080")}},
       api(ErrorCode::kValidationFailed, std::string(kUnusableHex))},
      {"bad colour", Json{{"accountId", 1}, {"color", set("hue:360")}},
       api(ErrorCode::kValidationFailed, std::string(kBadColour))},
      {"no such group", Json{{"accountId", 1}, {"contextGroupId", set(999)}},
       api(ErrorCode::kValidationFailed, "unknown context group")},
      {"identity elsewhere", Json{{"accountId", 1}, {"defaultIdentityId", set(77)}},
       api(ErrorCode::kValidationFailed, "identity does not belong to the account")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ui("account.update", c.input), ErrorIs(c.error)) << c.name;
  }
  auto tab = ui("account.update", Json{{"accountId", 1}, {"displayName", set("a\tb")}});
  ASSERT_FALSE(tab.has_value());
  EXPECT_EQ(tab.error().code, ErrorCode::kValidationFailed);
  // The reason code sits inside the error's details, so the whole error is turned into JSON and
  // searched for the word.
  EXPECT_NE(Json(contract::to_value(tab.error()).value()).dump().find("invalid_name"),
            std::string::npos);
  auto long_name =
      ui("account.update", Json{{"accountId", 1}, {"senderName", set(std::string(101, 'x'))}});
  ASSERT_FALSE(long_name.has_value());
  EXPECT_NE(Json(contract::to_value(long_name.error()).value()).dump().find("too_long"),
            std::string::npos);
  // A failed update wrote nothing.
  auto after = engine_->access().read([&](SyncTx& tx) { return tx.account(a); });
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->color_hue, 42);
  EXPECT_EQ((*after)->display_name, "Ann Example");
  // A caller limited to other accounts never reaches the engine.
  EXPECT_THAT(call("account.update", mcp({AccountId(2)}), Json{{"accountId", 1}}),
              ErrorIs(api(ErrorCode::kPermissionDenied, "caller may not invoke this operation")));
}

// The account starts with nothing stored and a provider that lists two addresses. The second is
// written with spaces, brackets and capitals and is the one marked default, so tests of
// normalisation and of the default both follow it.
class IdentitiesTest : public OpsTest {
 protected:
  IdentitiesTest() {
    account_ = connect(1, "me@example.com");
    google_.mailbox([](::orvel::testing::FakeMailbox& box) {
      box.send_as = {
          {{"sendAsEmail", "me@example.com"},
           {"isPrimary", true},
           {"verificationStatus", "accepted"}},
          {{"sendAsEmail", " <Team@Example.COM> "},
           {"displayName", "Team"},
           {"replyToAddress", "help@example.com"},
           {"isDefault", true},
           {"verificationStatus", "accepted"}},
      };
    });
  }
  Result<std::vector<IdentityRow>> stored() {
    return engine_->access().read([&](SyncTx& tx) { return tx.identities(account_); });
  }
  // Sets the time of the last refresh so that a test can make the list fresh or due without moving
  // the clock. The cursor row must exist, because the optional is dereferenced without a check.
  void synced_at(Ts at) {
    auto r = engine_->access().write([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto cursor, tx.cursor(account_));
      cursor->identities_synced_at = at;
      return tx.put_cursor(*cursor);
    });
    ASSERT_TRUE(r.has_value());
  }
  AccountId account_;
};

TEST_F(IdentitiesTest, AStaleListIsFetchedAndStoredNormalised) {
  auto listed = ui("account.identities", Json{{"accountId", 1}});
  ASSERT_THAT(listed, IsOk());
  // No refresh has been recorded yet, so the first call has to ask the provider.
  EXPECT_EQ(google_.count(std::string(kSendAs)), 1);
  const Json& ids = (*listed)["identities"];
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1]["address"], "team@example.com");
  EXPECT_EQ(ids[1]["displayName"], "Team");
  EXPECT_EQ(ids[1]["replyTo"], "help@example.com");
  EXPECT_EQ(ids[1]["isDefault"], true);
  EXPECT_EQ(ids[0]["displayName"], nullptr);
  auto row = engine_->access().read([&](SyncTx& tx) { return tx.account(account_); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  // The provider's default flag is carried over to the account row, which points to the identity
  // by its id.
  EXPECT_EQ((*row)->default_identity_id, IdentityId(ids[1]["identityId"].get<std::int64_t>()));

  // Five hours later the stored list is served; past six hours it is asked for again.
  synced_at(clock_->now() - 5 * 3'600'000);
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  EXPECT_EQ(google_.count(std::string(kSendAs)), 1);
  // Exactly six hours, 21,600,000 ms, still counts as fresh. One millisecond more makes the list
  // due, so the limit itself belongs to the fresh side.
  synced_at(clock_->now() - 21'600'000);
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  EXPECT_EQ(google_.count(std::string(kSendAs)), 1);
  synced_at(clock_->now() - 21'600'001);
  // The entry dropped here is the account's default, so the refresh has to remove the row and the
  // reference to it together.
  google_.mailbox([](::orvel::testing::FakeMailbox& box) { box.send_as.pop_back(); });
  auto refreshed = ui("account.identities", Json{{"accountId", 1}});
  ASSERT_THAT(refreshed, IsOk());
  EXPECT_EQ(google_.count(std::string(kSendAs)), 2);
  EXPECT_EQ((*refreshed)["identities"].size(), 1u);
  // The provider marks no default any more: the account keeps none.
  row = engine_->access().read([&](SyncTx& tx) { return tx.account(account_); });
  EXPECT_EQ((*row)->default_identity_id, std::nullopt);
}

// A sync time so far back that now minus it passes the 64-bit range is still long ago.
TEST_F(IdentitiesTest, ASyncTimeAtTheFarPastIsDue) {
  // This call fills the store and records a normal sync time, so the second request can only come
  // from the time set below.
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  ASSERT_EQ(google_.count(std::string(kSendAs)), 1);
  synced_at(std::numeric_limits<Ts>::min());
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  EXPECT_EQ(google_.count(std::string(kSendAs)), 2);
}

// A row stored before addresses were kept normalised is the same identity: it keeps its id
// (and so stays the account's default) and takes the normalised address.
TEST_F(IdentitiesTest, AStoredAddressIsMatchedByItsNormalisedForm) {
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  auto before = stored();
  ASSERT_TRUE(before.has_value() && before->size() == 2u);
  const IdentityId team = (*before)[1].id;
  // The raw spelling is written through the store, which keeps the address as given when the id is
  // set. Clearing the sync time in the same transaction makes the next call refresh.
  auto r = engine_->access().write([&](SyncTx& tx) -> Result<void> {
    IdentityRow row = (*before)[1];
    row.address = " <Team@Example.COM>";
    ORVEL_TRY(auto id, tx.put_identity(row));
    (void)id;
    ORVEL_TRY(auto cursor, tx.cursor(account_));
    cursor->identities_synced_at = std::nullopt;
    return tx.put_cursor(*cursor);
  });
  ASSERT_TRUE(r.has_value());
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  auto after = stored();
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 2u);
  // Matching on the stored text would miss this row and give the address a new id, and the
  // account's default would no longer point to the same identity.
  EXPECT_EQ((*after)[1].id, team);
  EXPECT_EQ((*after)[1].address, "team@example.com");
  auto account = engine_->access().read([&](SyncTx& tx) { return tx.account(account_); });
  ASSERT_TRUE(account.has_value() && account->has_value());
  EXPECT_EQ((*account)->default_identity_id, team);
}

// The stored refresh announces one change of the account; a list served from the store
// announces nothing.
TEST_F(IdentitiesTest, ARefreshAnnouncesOneAccountChange) {
  // The subscription has to exist before the first call, or its change would be missed.
  auto feed = db().subscribe();
  // Reads until the feed is empty, so each use returns only what was announced since the one
  // before.
  const auto changes = [&] {
    std::vector<store::ChangeSet> out;
    for (auto read = feed.try_recv(); read.has_value(); read = feed.try_recv()) {
      out.push_back(**read);
    }
    return out;
  };
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  const auto sent = changes();
  // The refresh stores identities, the default and the sync time, yet subscribers get a single
  // change set, which names just this account.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topics, std::set{contract::enums::Topic::kAccount});
  EXPECT_EQ(sent[0].accounts, std::set{account_.value()});
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  EXPECT_TRUE(changes().empty());
}

// The stored list and the account's default after a refresh, from what the provider lists.
TEST_F(IdentitiesTest, RefreshesStoreNormalisedAddressesAndPickTheDefault) {
  const auto send_as = [](const char* address, bool is_default) {
    return Json{
        {"sendAsEmail", address}, {"isDefault", is_default}, {"verificationStatus", "accepted"}};
  };
  const struct {
    const char* name;
    std::vector<Json> listed;
    std::vector<std::string> addresses;
    std::optional<std::size_t> default_at;  // index in `addresses`
  } cases[] = {
      {"the last default listed wins",
       {send_as("me@example.com", true), send_as("team@example.com", true)},
       {"me@example.com", "team@example.com"},
       1},
      {"a default that is still there is kept",
       {send_as("me@example.com", true), send_as("team@example.com", false)},
       {"me@example.com", "team@example.com"},
       1},
      {"Unicode white space and capitals",
       {send_as("\u3000<\u00d6sten@Example.COM>\u00a0", false), send_as("team@example.com", false)},
       {"team@example.com", "\u00f6sten@example.com"},
       0},
      {"one address written two ways is one identity",
       {send_as("<TEAM@example.com>", false), send_as(" team@example.com", false)},
       {"team@example.com"},
       0},
      {"none marked default, the old one gone",
       {send_as("new@example.com", false)},
       {"new@example.com"},
       std::nullopt},
      {"white space inside the brackets trimmed again, a dotted capital lowered in full",
       {send_as("\u2028< \u0130nfo@Example.com\u3000>\u0085", false),
        send_as("team@example.com", false)},
       {"i\u0307nfo@example.com", "team@example.com"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) { box.send_as = c.listed; });
    // One millisecond past the limit, so each case refreshes instead of being served the previous
    // case's list.
    synced_at(clock_->now() - 21'600'001);
    ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
    auto rows = stored();
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> addresses;
    for (const auto& row : *rows) addresses.push_back(row.address);
    EXPECT_EQ(addresses, c.addresses);
    auto account = engine_->access().read([&](SyncTx& tx) { return tx.account(account_); });
    ASSERT_TRUE(account.has_value() && account->has_value());
    std::optional<IdentityId> want;
    // The index refers to the address order of the stored rows and is turned into an id here,
    // since ids depend on the earlier cases.
    if (c.default_at) want = (*rows)[*c.default_at].id;
    EXPECT_EQ((*account)->default_identity_id, want);
  }
}

// An account without a sync cursor is always due: its list is fetched and stored, and no
// cursor is made for it, so the next call asks again.
TEST_F(IdentitiesTest, AnAccountWithoutACursorIsAskedEveryTime) {
  exec("DELETE FROM sync_cursor WHERE account_id = 1");
  for (int call = 1; call <= 2; ++call) {
    auto listed = ui("account.identities", Json{{"accountId", 1}});
    ASSERT_THAT(listed, IsOk());
    EXPECT_EQ((*listed)["identities"].size(), 2u);
    // The total equals the call number, which means exactly one request per call.
    EXPECT_EQ(google_.count(std::string(kSendAs)), call);
  }
  auto cursor = engine_->access().read([&](SyncTx& tx) { return tx.cursor(account_); });
  ASSERT_TRUE(cursor.has_value());
  EXPECT_FALSE(cursor->has_value());
}

// Only the refresh is softened: a stored list that cannot be read fails the call, whether a
// refresh was due (and failed on the same table) or not.
TEST_F(IdentitiesTest, AStoredListThatCannotBeReadFailsTheCall) {
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  // With the table renamed, reads and writes of identities fail while the account and cursor
  // tables still work, so synced_at can go on setting the time below.
  exec("ALTER TABLE identity RENAME TO identity_gone");
  for (const Ts synced : {clock_->now(), clock_->now() - 21'600'001}) {
    synced_at(synced);
    EXPECT_THAT(ui("account.identities", Json{{"accountId", 1}}),
                ErrorIs(::testing::Field(&ApiError::code, ErrorCode::kInternal)))
        << synced;
  }
}

TEST_F(IdentitiesTest, AFailedRefreshServesTheStoredList) {
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  synced_at(clock_->now() - 21'600'001);
  hub_->offline = 1;
  LogCapture logs;
  auto listed = ui("account.identities", Json{{"accountId", 1}});
  ASSERT_THAT(listed, IsOk());
  // The caller sees an ordinary success; the log entry is the only trace of the failed refresh.
  EXPECT_EQ((*listed)["identities"].size(), 2u);
  const auto skipped = logs.find("identities refresh skipped");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->field("code"), "OFFLINE");
  hub_->offline = -1;
  // Going back to -1 undoes the offline state, so this call covers a refusal by the provider
  // instead. The stored list must survive that as well.
  google_.fail(std::string(kSendAs), {.status = 403}, 5);
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  EXPECT_EQ(stored()->size(), 2u);
}

// A write that fails after the provider answered is skipped the same way: the stored list is
// served, the sync time stays, and the next call asks the provider again.
TEST_F(IdentitiesTest, AFailedWriteServesTheStoredList) {
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  synced_at(clock_->now() - 21'600'001);
  // The trigger aborts any update of an identity row, so the refresh fails in the database after
  // the provider's answer has arrived.
  exec(
      "CREATE TRIGGER refuse_identities BEFORE UPDATE ON identity "
      "BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The provider now lists one address only. Finding two rows afterwards shows that the failed
  // refresh did not leave its deletion behind.
  google_.mailbox([](::orvel::testing::FakeMailbox& box) { box.send_as.pop_back(); });
  LogCapture logs;
  auto listed = ui("account.identities", Json{{"accountId", 1}});
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ((*listed)["identities"].size(), 2u);
  const auto skipped = logs.find("identities refresh skipped");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->field("code"), "INTERNAL");
  EXPECT_EQ(skipped->field("account"), "1");
  EXPECT_EQ(stored()->size(), 2u);
  ASSERT_THAT(ui("account.identities", Json{{"accountId", 1}}), IsOk());
  // The three requests are the first call, the one whose write failed and this one. The failed
  // write did not move the sync time, so the list was still due.
  EXPECT_EQ(google_.count(std::string(kSendAs)), 3);
}

}  // namespace
}  // namespace orvel::sync::testing

namespace orvel::sync::testing {
namespace {

TEST_F(OpsTest, DeferredRerenderRendersAStaleBodyInTheBackground) {
  const AccountId account = connect(1, "ann@example.com");
  // The raw message is stored next to the outdated body because the new rendering has to be made
  // from it.
  const std::string raw = "From: a@example.com\r\nSubject: Hi\r\n\r\nHello there\r\n";
  MessageId id;
  auto stored = engine_->access().write([&](SyncTx& tx) -> Result<void> {
    ORVEL_TRY(auto thread, tx.conversation(account, "t-1"));
    MessageRow row;
    row.account_id = account;
    row.conversation_id = thread;
    row.remote_id = "m-1";
    row.body_state = BodyState::kRaw;
    ORVEL_TRY(id, tx.insert_message(row));
    ORVEL_TRY_VOID(
        tx.put_raw(id, ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size())));
    BodyRow body;
    // A text that does not occur in the raw message, so the check below can tell a new rendering
    // from a mere change of the version number.
    body.text_plain = "old";
    body.sanitizer_version = 5;  // rendered by another sanitiser than the engine's
    return tx.put_body(id, body);
  });
  ASSERT_THAT(stored, IsOk());
  LogCapture logs;
  // The call only hands the work to the executor; the body changes once the context is run below.
  accounts::defer_rerender(engine_, id, io_.get_executor());
  // A context that ran out of work earlier stays stopped, and run() would then return at once
  // without rendering anything. Restarting is harmless if it never ran.
  io_.restart();
  io_.run();
  auto body = engine_->access().read([&](SyncTx& tx) { return tx.body(id); });
  ASSERT_TRUE(body.has_value() && body->has_value());
  EXPECT_EQ((*body)->sanitizer_version, engine_->body_processor().versions().first);
  EXPECT_NE((*body)->text_plain, "old");
  // A failure in the background cannot reach the caller, so the log is where it would show.
  EXPECT_FALSE(logs.find("deferred body re-render failed").has_value());
}

}  // namespace
}  // namespace orvel::sync::testing
