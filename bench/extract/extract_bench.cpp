// Messages per second through the detectors a stored body goes through: one-time codes,
// sign-in mail, sensitive data, base subject, the stems column, the quote split with its
// preview and the language, on a corpus of replies, code mail, invoices and newsletters in
// several languages.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orvel/extract/lang.h"
#include "orvel/extract/otp.h"
#include "orvel/extract/quote_html.h"
#include "orvel/extract/quote_text.h"
#include "orvel/extract/sensitive.h"
#include "orvel/extract/stem.h"
#include "orvel/extract/subject.h"

namespace {

struct Message {
  std::string subject;
  std::string body;
  std::string language;
};

std::vector<Message> corpus() {
  std::vector<Message> out;
  const std::string prose =
      "Thanks for the update, please see the new schedule and let me know what you think. "
      "We moved the review to Thursday at 10:30 in room 4 and invited the whole team.\n";
  std::string reply = prose + prose;
  reply += "\nOn Mon, 3 Mar 2025 at 09:12, Ana <ana@example.com> wrote:\n> ";
  reply += prose;
  for (int i = 0; i < 50; ++i) {
    const auto n = std::to_string(100000 + i * 7919);
    out.push_back({"Re: Re: [team] Weekly sync " + n, reply, "en"});
    out.push_back(
        {"Your verification code",
         "Your verification code is: " + n.substr(0, 6) + "\nIt expires in 10 minutes.\n" + prose,
         "en"});
    out.push_back({"Račun broj " + n,
                   std::string("Poštovani, u prilogu je račun za mart. Uplatite na ") +
                       "RS35 2600 0560 1001 6113 79 do 15.03.2025. Iznos 1250 RSD.\n",
                   "sr"});
    std::string news;
    for (int k = 0; k < 20; ++k) news += prose;
    out.push_back({"Fwd: Newsletter " + n, news, "en"});
  }
  return out;
}

void BM_ExtractPerMessage(benchmark::State& state) {
  using namespace orvel::extract;
  const auto messages = corpus();
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.body.size();
  for (auto _ : state) {
    for (const auto& m : messages) {
      benchmark::DoNotOptimize(
          otp::analyse({.subject = m.subject, .body = m.body, .emphasized = {}}));
      benchmark::DoNotOptimize(otp::is_sign_in_mail(m.subject, m.body));
      benchmark::DoNotOptimize(sensitive::scan(m.body));
      benchmark::DoNotOptimize(subject::base_subject(m.subject));
      benchmark::DoNotOptimize(stem::stems_column(m.body, m.language));
      const auto split = quote::text::split_text(m.body, {});
      benchmark::DoNotOptimize(quote::preview_text(split, m.body));
      benchmark::DoNotOptimize(lang::detect(m.body));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ExtractPerMessage)->Unit(benchmark::kMillisecond);

// The signature search of an HTML body with many closing-line candidates after the writer's
// first line.
void search_signature(benchmark::State& state, const std::string& html) {
  using namespace orvel::extract::quote::html;
  const auto nodes = flatten(html);
  if (!nodes) {
    state.SkipWithError("not flattened");
    return;
  }
  const NodeSet none(nodes->size(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(find_signatures(*nodes, none, {}));
}

// The closing line at the bottom of 5,000 nested blocks: every block on the way is a candidate.
void BM_SignatureSearchNestedBlocks(benchmark::State& state) {
  std::string html = "<p>See you then.</p>";
  for (int i = 0; i < 5000; ++i) html += "<div>";
  html += "Thanks,";
  for (int i = 0; i < 5000; ++i) html += "</div>";
  search_signature(state, html);
}
BENCHMARK(BM_SignatureSearchNestedBlocks)->Unit(benchmark::kMillisecond);

// 5,000 sibling paragraphs that each hold a closing line.
void BM_SignatureSearchSiblingCandidates(benchmark::State& state) {
  std::string html = "<p>See you then.</p>";
  for (int i = 0; i < 5000; ++i) html += "<p>Thanks,</p>";
  search_signature(state, html);
}
BENCHMARK(BM_SignatureSearchSiblingCandidates)->Unit(benchmark::kMillisecond);

// The link references of a text whose one long line holds 2,000 links.
void BM_LinkRefsOneLongLine(benchmark::State& state) {
  using namespace orvel::extract;
  std::string text = "Sign in below.\n";
  std::vector<std::pair<std::size_t, std::size_t>> links;
  for (int i = 0; i < 2000; ++i) {
    const std::string url = "https://example.com/l/" + std::to_string(i);
    links.emplace_back(text.size(), text.size() + url.size());
    text += url + " ";
  }
  for (auto _ : state) {
    for (const auto& [start, end] : links)
      benchmark::DoNotOptimize(otp::ref_of_link(text, start, end));
  }
}
BENCHMARK(BM_LinkRefsOneLongLine)->Unit(benchmark::kMillisecond);

}  // namespace
