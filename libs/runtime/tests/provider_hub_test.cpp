// The provider hub: one set of providers per account and write permission, the account
// checks, and the daily Gmail unit meter on a manual clock.
#include "orvel/runtime/provider_hub.h"
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <limits>
#include <string>

#include "fixture.h"
#include "orvel/google/gmail.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using google::ApiMethod;
using google::MessageFormat;
using kernel::ErrorCode;
using orvel::testing::IsOk;
using testing::AuthWorld;
using testing::RefusalIs;

constexpr kernel::TimeMs kDay = UnitMeter::kDay;

int count_logs(const orvel::testing::LogCapture& logs, std::string_view message) {
  int n = 0;
  for (const auto& r : logs.records()) n += r.message == message;
  return n;
}

TEST(UnitMeter, DayRollOverLogsTheFinishedDayOnlyWhenItHadCalls) {
  orvel::testing::LogCapture logs;
  auto clock = std::make_shared<kernel::ManualClock>(10 * kDay + 5);
  UnitMeter meter(7, clock);
  meter.record_units(ApiMethod::kMessagesGet, MessageFormat::kRaw, 3, 60);
  meter.record_units(ApiMethod::kMessagesGet, MessageFormat::kMetadata, 2, 10);
  meter.record_freeze(1000, {});
  EXPECT_EQ(meter.usage(clock->now()), (kernel::ProviderUsage{10, 70, 2, 1, 3 * 60 + 2 * 20}));

  clock->set(11 * kDay);
  EXPECT_EQ(meter.usage(clock->now()), (kernel::ProviderUsage{11, 0, 0, 0, 220}));
  meter.record_units(ApiMethod::kLabelsList, MessageFormat::kMinimal, 1, 1);
  auto finished = logs.find("gmail units for the day");
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->field("day"), "10");
  EXPECT_EQ(finished->field("units"), "70");
  EXPECT_EQ(finished->field("calls"), "2");
  EXPECT_EQ(finished->field("rate_limited"), "1");
  EXPECT_EQ(meter.usage(clock->now()), (kernel::ProviderUsage{11, 1, 1, 0, 221}));
  // The first record of the new day reports the new day's counters, not the finished day's.
  std::optional<log::Record> so_far;
  for (const auto& r : logs.records()) {
    if (r.message == "gmail units so far today") so_far = r;
  }
  ASSERT_TRUE(so_far.has_value());
  EXPECT_EQ(so_far->field("units_today"), "1");
  EXPECT_EQ(so_far->field("calls_today"), "1");
  EXPECT_EQ(so_far->field("rate_limited_today"), "0");

  // A day with only a freeze has no calls: its end is not logged.
  clock->set(12 * kDay);
  meter.record_freeze(10, {});
  clock->set(13 * kDay);
  meter.record_freeze(10, {});
  EXPECT_EQ(count_logs(logs, "gmail units for the day"), 2);  // days 10 and 11 only
}

TEST(UnitMeter, SoFarTodayLogsAtMostEveryTenMinutes) {
  orvel::testing::LogCapture logs;
  auto clock = std::make_shared<kernel::ManualClock>(5 * kDay);
  UnitMeter meter(1, clock);
  meter.record(clock->now(), 1, 1, 0);
  meter.record(clock->now() + 599'999, 1, 1, 0);
  EXPECT_EQ(count_logs(logs, "gmail units so far today"), 1);
  meter.record(clock->now() + 600'000, 1, 1, 0);
  EXPECT_EQ(count_logs(logs, "gmail units so far today"), 2);
}

// The ten minutes and the day are measured over the whole range of moments: a record far
// after the last log logs again, one from a clock set back before it does not, and the
// days stay rounded down at the ends of the range.
TEST(UnitMeter, FarApartRecordsAreMeasuredWithoutWrapping) {
  constexpr auto kMax = std::numeric_limits<kernel::TimeMs>::max();
  constexpr auto kMin = std::numeric_limits<kernel::TimeMs>::min();
  struct Case {
    kernel::TimeMs first, second;
    int logs_after;
  };
  const Case cases[] = {
      {kMin, kMax, 2}, {-1, kMax, 2}, {1, kMin, 1}, {kMax, kMin, 1}, {kMin, kMin + 600'000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    orvel::testing::LogCapture logs;
    auto clock = std::make_shared<kernel::ManualClock>(c.second);
    UnitMeter meter(1, clock);
    meter.record(c.first, 1, 1, 0);
    meter.record(c.second, 1, 1, 0);
    EXPECT_EQ(count_logs(logs, "gmail units so far today"), c.logs_after);
    const kernel::TimeMs day = c.second / kDay - (c.second % kDay < 0 ? 1 : 0);
    EXPECT_EQ(meter.usage(c.second).today, day);
  }
}

TEST(UnitMeter, WeightsByEndpoint) {
  EXPECT_EQ(UnitMeter::weight(ApiMethod::kMessagesGet, MessageFormat::kRaw), 60u);
  EXPECT_EQ(UnitMeter::weight(ApiMethod::kMessagesGet, MessageFormat::kMetadata), 20u);
  EXPECT_EQ(UnitMeter::weight(ApiMethod::kThreadsGet, MessageFormat::kRaw), 120u);
  EXPECT_EQ(UnitMeter::weight(ApiMethod::kMessagesSend, MessageFormat::kMinimal), 100u);
  EXPECT_EQ(UnitMeter::weight(ApiMethod::kHistoryList, MessageFormat::kMinimal), 2u);
  EXPECT_EQ(UnitMeter::weight(ApiMethod::kEventsList, MessageFormat::kRaw), 0u);
  EXPECT_EQ(UnitMeter::weight(ApiMethod::kPeopleConnectionsList, MessageFormat::kMinimal), 0u);
}

TEST(GoogleProviderHub, ProvidersPerAccountAndWritePermission) {
  AuthWorld w;
  auto hub = GoogleProviderHub::create(w.io.get_executor(), w.host, w.directory, w.clock,
                                       google::Endpoints::at(w.google.base_url()));
  ASSERT_THAT(hub, IsOk());
  EXPECT_THAT((*hub)->mail(1), RefusalIs(ErrorCode::kNotFound, "account not found"));
  w.add_account(1, "a@x.org");
  w.add_account(2, "b@x.org", "removing");
  w.add_account(3, "c@x.org", "reauth_required");
  EXPECT_THAT((*hub)->mail(2), RefusalIs(ErrorCode::kNotFound, "account not found"));
  EXPECT_THAT((*hub)->calendar(3), RefusalIs(ErrorCode::kAuthReauthRequired, "reconnect required"));
  EXPECT_EQ((*hub)->usage(1), std::nullopt);

  auto first = (*hub)->mail(1);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ((*first)->capabilities()[0], 1);
  EXPECT_EQ((*hub)->mail(1)->get(), first->get());
  EXPECT_TRUE((*hub)->usage(1).has_value());
  ASSERT_THAT(w.db.write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    return tx.conn().exec("UPDATE account SET can_write = 0 WHERE id = 1");
  }),
              IsOk());
  auto rebuilt = (*hub)->mail(1);
  ASSERT_THAT(rebuilt, IsOk());
  EXPECT_NE(rebuilt->get(), first->get());
  EXPECT_EQ((*rebuilt)->capabilities()[0], 0);
  (*hub)->forget(1);
  EXPECT_NE((*hub)->mail(1)->get(), rebuilt->get());
}

TEST(GoogleProviderHub, GmailCallsTakeTheSignedInTokenAndAreMetered) {
  AuthWorld w;
  ASSERT_THAT(w.run(w.host->connect(false, std::nullopt, {}, std::make_shared<testing::StepLog>())),
              IsOk());
  w.add_account(1, "me@example.com");
  // The quota schedulers run for as long as the hub lives: they get a pool of their own.
  asio::thread_pool pool(2);
  auto hub = GoogleProviderHub::create(pool.get_executor(), w.host, w.directory, w.clock,
                                       google::Endpoints::at(w.google.base_url()));
  ASSERT_THAT(hub, IsOk());
  auto mail = (*hub)->mail(1);
  ASSERT_THAT(mail, IsOk());
  auto profile = asio::co_spawn(pool, (*mail)->profile(kernel::provider::Priority::kInteractive),
                                asio::use_future)
                     .get();
  ASSERT_THAT(profile, IsOk());
  EXPECT_EQ(profile->email, "me@example.com");
  const auto sent = w.google.requests_of("GET /gmail/v1/users/me/profile").back();
  EXPECT_TRUE(sent.headers.at("authorization").starts_with("Bearer ya29."));
  auto used = (*hub)->usage(1);
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->calls, 1u);
  EXPECT_EQ(used->since_start, 1u);
  mail->reset();
  hub->reset();
  pool.stop();
  pool.join();
}

// Plain http is for a loopback peer only: an endpoint on another host keeps the transport on
// https, so the account's token is refused there before any connection is made.
TEST(GoogleProviderHub, PlainHttpOnlyForALoopbackPeer) {
  AuthWorld w;
  ASSERT_THAT(w.run(w.host->connect(false, std::nullopt, {}, std::make_shared<testing::StepLog>())),
              IsOk());
  w.add_account(1, "me@example.com");
  asio::thread_pool pool(2);
  for (const std::string& base :
       {std::string("http://orvel.invalid:9"), std::string("http://[::ffff:127.0.0.1]:9")}) {
    orvel::testing::LogCapture logs;
    auto hub = GoogleProviderHub::create(pool.get_executor(), w.host, w.directory, w.clock,
                                         google::Endpoints::at(base));
    ASSERT_THAT(hub, IsOk());
    auto mail = (*hub)->mail(1);
    ASSERT_THAT(mail, IsOk());
    auto profile = asio::co_spawn(pool, (*mail)->profile(kernel::provider::Priority::kInteractive),
                                  asio::use_future)
                       .get();
    EXPECT_FALSE(profile.has_value()) << base;
    EXPECT_GT(count_logs(logs, "google transport refused a non-Google host"), 0) << base;
    mail->reset();
    hub->reset();
  }
  pool.stop();
  pool.join();
}

// A forced token is fetched afresh, not taken from the host's cache; a refusal keeps its
// kind, so the client knows to ask for a reconnect.
TEST(HubTokens, AForcedTokenIsFetchedAgainAndARefusalKeepsItsKind) {
  AuthWorld w;
  ASSERT_THAT(w.run(w.host->connect(false, std::nullopt, {}, std::make_shared<testing::StepLog>())),
              IsOk());
  w.add_account(1, "me@example.com");
  w.add_account(2, "x@example.com");  // never signed in
  HubTokens tokens(w.host, 1);
  auto cached = w.run(tokens.token(false));
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->starts_with("ya29."));
  EXPECT_EQ(w.google.count("POST /token"), 1);
  w.clock->advance(60'000);
  auto forced = w.run(tokens.token(true));
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->starts_with("ya29."));
  EXPECT_EQ(w.google.count("POST /token"), 2);
  EXPECT_EQ(
      w.run(HubTokens(w.host, 2).token(false)),
      (std::expected<std::string, google::TokenError>(std::unexpect, google::TokenError::kReauth)));
}

}  // namespace
}  // namespace orvel::runtime
