// The sync engine end to end: the runtime with its sync module syncs one account from the
// fake Google server on loopback (a generated mailbox) into the store.
//
// BM_FirstSyncUnpaced: messages per second from the first pass to the steady phase with
// every message stored, with the quota pace lifted (counter msgs_per_s).
// BM_QuotaPaced: Gmail's pace (one unit per 11.112 ms, 90 units a second); the quota units
// a whole first sync used per second beyond the opening burst, against that ceiling
// (units_per_s, ceiling_pct), and the 429 answers seen (rate_limited, must be 0).
#include <benchmark/benchmark.h>

#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "orvel/kernel/oauth_client.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/supervisor.h"
#include "orvel/store/connection.h"
#include "orvel/sync/engine.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"
#include "orvel/testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace runtime = orvel::runtime;
using orvel::testing::FakeMailbox;

constexpr std::int64_t kAccount = 1;
constexpr const char* kRefresh = "1//bench";
constexpr const char* kScope = "https://mail.google.com/";
// The units a quota scheduler grants at once before keeping to its pace.
constexpr double kBurst = 250;

// A runtime in a home folder of its own, with one account of the fake's mailbox already
// signed in (its grant seeded), not yet started.
class SyncWorld {
 public:
  SyncWorld(std::size_t messages, runtime::HubPace pace) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                             "ORVEL_DATA_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    google_.mailbox([&](FakeMailbox& box) {
      orvel::testing::generate_mailbox(box, {.seed = 3, .messages = messages});
    });
    google_.oauth(
        [](orvel::testing::FakeOAuth& oauth) { oauth.granted_refresh[kRefresh] = kScope; });
    auto builder = runtime::RuntimeBuilder::from_env();
    if (!builder) throw std::runtime_error(builder.error().display());
    builder->mcp_listener = false;
    builder->start_accounts = false;
    builder->sign_in.oauth_endpoints = runtime::GoogleOAuthEndpoints::at(google_.base_url());
    builder->sign_in.api_endpoints = orvel::google::Endpoints::at(google_.base_url());
    const orvel::testing::FakeOAuth client;
    builder->sign_in.embedded_client =
        runtime::OAuthClient{client.client_id, orvel::kernel::Secret(client.client_secret)};
    builder->sign_in.pace = pace;
    auto built = std::move(*builder).build(pool_.get_executor());
    if (!built) throw std::runtime_error(built.error().display());
    runtime_.emplace(std::move(*built));
    engine_ = runtime_->ctx().get<orvel::sync::engine::SyncEngine>();

    const orvel::kernel::ConnectedAccount grant{
        .account = kAccount, .address = "me@example.com", .can_write = true};
    if (!engine_->register_connected(grant, kScope)) throw std::runtime_error("no account");
    auto stored = runtime_->services()->sign_in->tokens->replace(
        kAccount,
        {kScope, orvel::kernel::OAuthClientRef{}, orvel::kernel::Secret(kRefresh), false});
    if (!stored) throw std::runtime_error(stored.error().message);
  }
  ~SyncWorld() {
    runtime_->shutdown(5s);
    pool_.stop();
    pool_.join();
  }

  void start() { runtime_->services()->supervisor->start_account(kAccount); }
  std::int64_t stored() const {
    auto n = runtime_->db().read([](const orvel::store::Connection& conn) {
      return conn.query_int64("SELECT count(*) FROM message WHERE body_state != 'stub'");
    });
    return n && *n ? **n : 0;
  }
  bool steady() const {
    auto phase = engine_->phase(orvel::sync::AccountId(kAccount));
    return phase && *phase == orvel::sync::SyncPhase::kSteady;
  }
  orvel::kernel::ProviderUsage usage() const {
    return engine_->hub().usage(kAccount).value_or(orvel::kernel::ProviderUsage{});
  }

 private:
  orvel::testing::TempDir home_;
  orvel::testing::FakeGoogle google_;
  asio::thread_pool pool_{3};
  std::optional<runtime::Runtime> runtime_;
  std::shared_ptr<orvel::sync::engine::SyncEngine> engine_;
};

void BM_FirstSyncUnpaced(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    SyncWorld world(messages, {.mail_unit = 1us, .other_unit = 1us});
    const auto began = std::chrono::steady_clock::now();
    world.start();
    while (!(world.steady() && world.stored() == static_cast<std::int64_t>(messages))) {
      std::this_thread::sleep_for(5ms);
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetIterationTime(took);
    seconds += took;
  }
  state.counters["msgs_per_s"] =
      static_cast<double>(messages) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_FirstSyncUnpaced)
    ->Arg(2000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_QuotaPaced(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  const runtime::HubPace gmail;
  const double ceiling = 1e9 / static_cast<double>(gmail.mail_unit.count());
  for (auto _ : state) {
    SyncWorld world(messages, gmail);
    const auto began = std::chrono::steady_clock::now();
    world.start();
    while (!(world.steady() && world.stored() == static_cast<std::int64_t>(messages))) {
      std::this_thread::sleep_for(20ms);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto used = world.usage();
    // The opening burst is granted at once; the rest at the pace.
    const double paced = static_cast<double>(used.units) - kBurst;
    state.SetIterationTime(seconds);
    state.counters["units"] = static_cast<double>(used.units);
    state.counters["units_per_s"] = paced / seconds;
    state.counters["ceiling_pct"] = 100.0 * paced / seconds / ceiling;
    state.counters["rate_limited"] = static_cast<double>(used.rate_limited);
  }
}
BENCHMARK(BM_QuotaPaced)->Arg(250)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
