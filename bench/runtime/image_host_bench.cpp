// The image host as a message view uses it: a local image served from the store (a view
// asks for about 20 at once, all within one 16 ms frame) and a remote image answered from
// the cache. Reports p50 and p99 per call.
#include <httplib.h>

#include "media_fixture.h"
#include "orvel/net/safe_http.h"
#include "orvel/runtime/image_host.h"
#include "orvel/testing/http_server.h"

namespace {

using orvel_media_bench::Bench;
using orvel_media_bench::png;

void BM_LocalImage(benchmark::State& state) {
  Bench bench;
  // The body was stored a while ago: its images hold blobs of 30 KB.
  std::string blobs = "[";
  const std::int64_t blob = bench.put_blob("img", png(30'000));
  blobs += R"({"token":"1-0","mime":"image/png","blob":)" + std::to_string(blob) + "}]";
  bench.message(R"([{"token":"1-0","source":{"kind":"data","mime":"image/png","len":30000}}])",
                blobs, "[]", "");
  auto host = bench.runtime->ctx().get<orvel::runtime::RuntimeImageHost>();
  bench.measure(state, [&] {
    auto served = asio::co_spawn(bench.pool, host->serve("main", "1-0"), asio::use_future).get();
    if (!served || served->status != 200) throw std::runtime_error("not served");
  });
}
BENCHMARK(BM_LocalImage)->Iterations(2000)->Unit(benchmark::kMicrosecond);

class ImageDns final : public orvel::net::DnsLookup {
 public:
  std::expected<std::vector<orvel::net::IpAddress>, std::error_code> lookup(
      std::string_view) const override {
    return std::vector<orvel::net::IpAddress>{*orvel::net::IpAddress::parse("127.0.0.1")};
  }
};

void BM_CachedRemoteImage(benchmark::State& state) {
  Bench bench;
  orvel::testing::LoopbackHttpServer server;
  server.routes().Get("/a.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(png(30'000), "image/png");
  });
  server.start();
  orvel::net::safe_http::SafeHttpConfig config;
  config.dns = std::make_shared<ImageDns>();
  config.loopback_hosts = {"images.test"};
  auto http =
      std::make_shared<orvel::net::NetSafeHttp>(*orvel::net::safe_http::SafeHttp::create(config));
  const std::string url = "http://images.test:" + std::to_string(server.port()) + "/a.png";
  bench.message(R"([{"token":"1-0","source":{"kind":"remote","url":")" + url + R"("}}])", "[]",
                "[]", "");
  bench.runtime->db().write([](orvel::store::WriteTx& tx) {
    return tx.conn().exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
        "('global', 'images.default', '\"always\"', 0)");
  });
  orvel::runtime::RuntimeImageHost host(bench.runtime->db(), http);
  bench.measure(state, [&] {
    auto served = asio::co_spawn(bench.pool, host.serve("main", "1-0"), asio::use_future).get();
    if (!served || served->status != 200) throw std::runtime_error("not served");
  });
}
BENCHMARK(BM_CachedRemoteImage)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
