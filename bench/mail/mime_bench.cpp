// MIME reading throughput (MB/s) on a corpus of generated messages: plain and HTML bodies,
// inline images and base64 attachments of several sizes, the shape of mail sync ingests.
// Building the same messages is measured beside it.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "orvel/mail/build.h"
#include "orvel/mail/mime.h"
#include "orvel/mail/notarize.h"

namespace {

using namespace orvel::mail;

std::string random_bytes(std::mt19937& rng, std::size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

build::OutgoingMessage generated(std::mt19937& rng, int index, std::size_t attachment_size) {
  build::OutgoingMessage m;
  m.from = Mailbox{"sender" + std::to_string(index) + "@example.com", "Sender Name"};
  m.to = {Mailbox{"you@example.org", "Recipient"}, Mailbox{"team@example.org", std::nullopt}};
  m.subject = "Quarterly report " + std::to_string(index) + " — résumé attached";
  m.message_id = "bench" + std::to_string(index) + ".orvel@example.com";
  m.date_ms = 1709287200000LL + index * 60000LL;
  std::string text;
  for (int line = 0; line < 60; ++line) {
    text += "Line " + std::to_string(line) + " of the message body, with some prose and café.\n";
  }
  m.text = text;
  m.html = "<html><body><p>" + text + "</p><img src=\"cid:logo@example.com\"></body></html>";
  m.inline_images = {{"logo@example.com", "image/png", random_bytes(rng, 8 * 1024)}};
  m.attachments = {{"report.pdf", "application/pdf", random_bytes(rng, attachment_size)},
                   {"data.csv", "text/csv", std::string(attachment_size / 4, 'a')}};
  return m;
}

std::vector<std::string> corpus(std::size_t attachment_size) {
  std::mt19937 rng(42);
  constexpr int kMessages = 16;
  std::vector<std::string> out;
  out.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i)
    out.push_back(*build::build(generated(rng, i, attachment_size)));
  return out;
}

void BM_MimeParse(benchmark::State& state) {
  const auto messages = corpus(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  const mime::MimeLimits limits;
  for (auto _ : state) {
    for (const auto& m : messages) benchmark::DoNotOptimize(mime::parse(m, limits));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MimeParse)->Arg(16 * 1024)->Arg(256 * 1024)->Arg(2 * 1024 * 1024);

void BM_MimeParseHeaders(benchmark::State& state) {
  const auto messages = corpus(256 * 1024);
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  const mime::MimeLimits limits;
  for (auto _ : state) {
    for (const auto& m : messages) benchmark::DoNotOptimize(mime::parse_headers(m, limits));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MimeParseHeaders);

void BM_Build(benchmark::State& state) {
  std::mt19937 rng(7);
  const auto message = generated(rng, 1, static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto built = build::build(message);
    bytes += built->size();
    benchmark::DoNotOptimize(built);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Build)->Arg(256 * 1024);

// An HTML body of one srcset run without a blank or quote between its references, each of
// which runs to the run's end: the reference scan must stay linear in the body.
void BM_MimeReferenceRun(benchmark::State& state) {
  std::string text =
      "From: a@b.test\r\nContent-Type: multipart/related; boundary=r\r\n\r\n--r\r\n"
      "Content-Type: text/html\r\n\r\n<img srcset=\"";
  for (std::int64_t i = 0; i < state.range(0); ++i) text += ",cid:x";
  text += "\">\r\n--r\r\nContent-Type: image/gif\r\nContent-ID: <x>\r\n\r\ng\r\n--r--\r\n";
  const mime::MimeLimits limits;
  for (auto _ : state) benchmark::DoNotOptimize(mime::parse(text, limits));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MimeReferenceRun)->Arg(100'000)->Arg(1'000'000);

// An export of a thread whose attachments all carry one name: each repeat gets the next free
// number without trying the numbers before it again.
void BM_ManifestRepeatedNames(benchmark::State& state) {
  const std::vector<notarize::ExportFile> files(static_cast<std::size_t>(state.range(0)),
                                                notarize::ExportFile{"scan.pdf", {}});
  for (auto _ : state) benchmark::DoNotOptimize(notarize::manifest(0, std::nullopt, files));
}
BENCHMARK(BM_ManifestRepeatedNames)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace
