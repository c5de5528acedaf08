// Speed of the network layer's checks that run on every fetch: URL reading, the address
// policy, content sniffing of a large body (which must cost the same as a small one) and
// the strict request-head and DER readers.
#include <benchmark/benchmark.h>

#include <string>

#include "orvel/base/url.h"
#include "orvel/net/ip.h"
#include "orvel/net/request_head.h"
#include "orvel/net/sniff.h"
#include "orvel/net/tsa_der.h"

namespace {

using namespace orvel::net;

void BM_UrlParse(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvel::base::url::parse(
        "https://images.example.com:8443/a/b/../c/logo.png?size=2x&v=3#top"));
  }
}
BENCHMARK(BM_UrlParse);

void BM_UrlParseNumericHost(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(orvel::base::url::parse("http://0x7f.0.0.1/latest/meta-data/"));
}
BENCHMARK(BM_UrlParseNumericHost);

void BM_IpPolicy(benchmark::State& state) {
  const IpPolicy policy;
  const auto mapped = IpAddress::parse("::ffff:169.254.169.254");
  const auto global = IpAddress::parse("2a01:4f8::1");
  if (!mapped || !global) {
    state.SkipWithError("an address did not parse");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(policy.allows(*mapped));
    benchmark::DoNotOptimize(policy.allows(*global));
  }
}
BENCHMARK(BM_IpPolicy);

// Sniffing reads fixed prefixes only: 1 KiB and 10 MiB bodies should take the same time.
void BM_SniffSvg(benchmark::State& state) {
  std::string body =
      "<?xml version='1.0'?>\n<!-- generated -->\n<svg xmlns='http://www.w3.org/2000/svg'>";
  body.resize(static_cast<std::size_t>(state.range(0)), ' ');
  for (auto _ : state) benchmark::DoNotOptimize(sniff::sniff(body));
}
BENCHMARK(BM_SniffSvg)->Arg(1 << 10)->Arg(10 << 20);

void BM_RequestHead(benchmark::State& state) {
  const std::string head =
      "GET /?state=Zk3p8Qv2mT9xYb1cLw4nRA&code=4%2F0AfJohXk&scope=email HTTP/1.1\r\nHost: "
      "127.0.0.1:53123\r\n"
      "User-Agent: Mozilla/5.0\r\nAccept: text/html\r\nAccept-Language: en\r\nConnection: "
      "keep-alive\r\n\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(request_head::parse(head, 64));
}
BENCHMARK(BM_RequestHead);

void BM_DerWalk(benchmark::State& state) {
  std::string nested = tsa::der::write(tsa::der::kOctetString, std::string(4000, 'x'));
  for (int i = 0; i < 8; ++i) {
    nested += nested.substr(0, 16);
    nested = tsa::der::write(tsa::der::kSequence, nested);
  }
  for (auto _ : state) {
    tsa::der::Reader reader(nested);
    auto outer = reader.expect(tsa::der::kSequence);
    benchmark::DoNotOptimize(outer);
  }
}
BENCHMARK(BM_DerWalk);

}  // namespace
