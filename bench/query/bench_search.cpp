// Lexical search for the top 50 threads over a generated mailbox (one account, threads of
// one to five messages, English text indexed with its stems as the body pipeline indexes
// it): a word in about a third of the messages, a word in about one message of 2,000, a
// two-word phrase in about one message of 50, and one sender of the 2,000. Each search is one read
// job on the store's reader pool, as search.query runs it; the counters p50_ms and p99_ms give the
// distribution over the iterations.
//
// Address searches also run over a mailbox with as many correspondents as a real one
// (BM_LexicalFromMany*): about 7,000 people in several languages and scripts and 300
// automated senders, the busiest of them sending much of the mail, names that vary from one
// message to the next, and copies to colleagues, so that the participants and the names
// their messages carried are many thousands of rows.
//
// Filling the mailbox takes a while at 200,000 messages, so the finished file is kept under
// the build folder (bench-cache/) and opened again by later runs; delete it to build it
// afresh.
//
//   bench_query --benchmark_filter=BM_Lexical                      # 20,000 messages
//   bench_query --benchmark_filter=BM_Lexical --messages=200000    # the large mailbox
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_cache.h"
#include "orvel/base/expected.h"
#include "orvel/extract/stem.h"
#include "orvel/query/search.h"
#include "orvel/store/baseline.h"
#include "orvel/store/db.h"
#include "orvel/sync/sql_store.h"

namespace {

namespace sync = orvel::sync;
namespace query = orvel::query;
namespace fs = std::filesystem;
using orvel::store::Db;

std::size_t g_search_messages = 20'000;
constexpr std::int64_t kSearchAccount = 1;
constexpr std::int64_t kSearchStart = 1'700'000'000'000;
// Part of the cached file's name: raise it whenever the generated mailbox changes. The
// name also carries a hash of the schema, so a file made by an older schema is not reused.
constexpr int kSearchMailboxVersion = 1;

// Filler words of the generated text; none of them stems to a searched word.
constexpr std::array<std::string_view, 24> kFiller = {
    "please", "find",  "attached", "meeting", "tomorrow", "office", "thanks", "regards",
    "update", "team",  "project",  "client",  "schedule", "notes",  "call",   "agenda",
    "review", "draft", "invoice",  "travel",  "lunch",    "friday", "monday", "question"};

struct SearchMailbox {
  Db db;
};

sync::Result<void> setup_search_account(sync::SyncTx& tx, sync::LabelId& inbox) {
  ORVEL_TRY(auto group, tx.put_context_group({sync::ContextGroupId(1), "group"}));
  sync::AccountRow account;
  account.id = sync::AccountId(kSearchAccount);
  account.provider = "gmail";
  account.address = "owner@example.com";
  account.status = sync::AccountStatus::kOk;
  account.context_group_id = group;
  ORVEL_TRY_VOID(tx.put_account(account));
  sync::LabelRow row;
  row.account_id = sync::AccountId(kSearchAccount);
  row.remote_id = "INBOX";
  row.name = "INBOX";
  row.role = "inbox";
  ORVEL_TRY(inbox, tx.put_label(row));
  return {};
}

// The text of message i: filler, and the searched words at their rates.
std::string body_of(std::size_t i, std::mt19937_64& rng) {
  std::string text;
  for (int w = 0; w < 30; ++w) {
    if (!text.empty()) text += ' ';
    text += kFiller[rng() % kFiller.size()];
  }
  if (rng() % 3 == 0) text += " the weekly reports are ready";
  if (i % 2000 == 7) text += " a zeppelin was seen";
  if (rng() % 50 == 0) text += " about the quarterly budget";
  return text;
}

// Message i of the generated mailbox in the inbox, in thread i - i % (1 + i % 5).
struct Placed {
  sync::MessageId id;
  sync::ThreadId conversation;
  std::string subject;
};
sync::Result<Placed> put_message(sync::SyncTx& tx, sync::LabelId inbox, std::size_t i,
                                 const std::string& sender,
                                 const std::optional<std::string>& name) {
  const std::size_t thread = i - i % (1 + i % 5);
  ORVEL_TRY(auto conversation,
            tx.conversation(sync::AccountId(kSearchAccount), "t" + std::to_string(thread)));
  sync::MessageRow row;
  row.account_id = sync::AccountId(kSearchAccount);
  row.conversation_id = conversation;
  row.remote_id = "m" + std::to_string(i);
  row.body_state = sync::BodyState::kMetadata;
  row.sent_at = kSearchStart + static_cast<std::int64_t>(i) * 60'000;
  row.internal_at = row.sent_at;
  row.subject = "Subject of thread " + std::to_string(thread);
  row.from_name = name;
  ORVEL_TRY(row.from_participant, tx.sender_participant(sender, name));
  ORVEL_TRY(auto id, tx.insert_message(row));
  const std::array<sync::LabelId, 1> labels = {inbox};
  ORVEL_TRY_VOID(tx.set_message_labels(id, labels));
  return Placed{id, conversation, *row.subject};
}

// Messages [from, to) of the generated mailbox in one sync write.
sync::Result<void> write_search_batch(sync::SyncTx& tx, sync::LabelId inbox, std::size_t from,
                                      std::size_t to) {
  std::mt19937_64 rng(from);
  for (std::size_t i = from; i < to; ++i) {
    const std::string sender = "person" + std::to_string(rng() % 2000) + "@example.org";
    ORVEL_TRY(auto placed, put_message(tx, inbox, i, sender, std::nullopt));
    const std::string body = body_of(i, rng);
    ORVEL_TRY_VOID(tx.fts_put(placed.id, sync::FtsRow{.subject = placed.subject,
                                                      .people = sender,
                                                      .body = body,
                                                      .stems = orvel::extract::stem::stems_column(
                                                          placed.subject + "\n" + body, "en"),
                                                      .attachments = ""}));
    tx.touch_conversation(placed.conversation);
  }
  return {};
}

using WriteBatch = sync::Result<void> (*)(sync::SyncTx&, sync::LabelId, std::size_t, std::size_t);

// Fills a new file through the sync store, as synchronisation and the body pipeline would,
// in batches of 1,000 messages written by `batch`.
void fill_mailbox(const fs::path& path, WriteBatch batch) {
  Db db = orvel::bench::open_bench_db(path, 9, false);
  sync::SqlStore store(db);
  sync::LabelId inbox;
  auto run = [&](auto body) {
    auto r = store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> { return body(tx); });
    if (!r) throw std::runtime_error(sync::to_text(r.error()));
  };
  run([&](sync::SyncTx& tx) { return setup_search_account(tx, inbox); });
  for (std::size_t from = 0; from < g_search_messages; from += 1000) {
    const std::size_t to = std::min(g_search_messages, from + 1000);
    run([&](sync::SyncTx& tx) { return batch(tx, inbox, from, to); });
  }
  orvel::bench::checkpoint(db);
}

// The cached mailbox "<stem>-v<version>" of g_search_messages messages, filled when missing.
SearchMailbox* open_mailbox(const std::string& stem, WriteBatch batch) {
  const fs::path path = orvel::bench::cached_file(
      stem + "-v" + std::to_string(kSearchMailboxVersion), g_search_messages,
      [&](const fs::path& fresh) { fill_mailbox(fresh, batch); });
  return new SearchMailbox{orvel::bench::open_bench_db(path, 9, false)};
}

SearchMailbox& search_mailbox() {
  static SearchMailbox* box = open_mailbox("search", &write_search_batch);
  return *box;
}

// The correspondents' mailbox: first and last names (each with the ASCII spelling of its
// address), companies and automated senders.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kFirstNames = {
    {{"Ana", "ana"},        {"Đorđe", "djordje"},   {"Јелена", "jelena"},  {"Miloš", "milos"},
     {"Željko", "zeljko"},  {"Ivana", "ivana"},     {"Дмитрий", "dmitri"}, {"Анна", "anna"},
     {"Jürgen", "juergen"}, {"Zoë", "zoe"},         {"Grace", "grace"},    {"Alan", "alan"},
     {"Марко", "marko"},    {"Siobhán", "siobhan"}, {"Tomás", "tomas"},    {"Sofia", "sofia"},
     {"Lukas", "lukas"},    {"Emma", "emma"},       {"Noah", "noah"},      {"Léa", "lea"},
     {"Hugo", "hugo"},      {"Ólafur", "olafur"},   {"Μαρία", "maria"},    {"Chloé", "chloe"}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kLastNames = {
    {{"Petrović", "petrovic"},
     {"Jovanović", "jovanovic"},
     {"Николић", "nikolic"},
     {"Đukić", "djukic"},
     {"Стојановић", "stojanovic"},
     {"Čolić", "colic"},
     {"Иванов", "ivanov"},
     {"Смирнова", "smirnova"},
     {"Müller", "mueller"},
     {"Ashford", "ashford"},
     {"Hopper", "hopper"},
     {"Turing", "turing"},
     {"Марковић", "markovic"},
     {"O'Brien", "obrien"},
     {"Núñez", "nunez"},
     {"Rossi", "rossi"},
     {"Schmidt", "schmidt"},
     {"Dubois", "dubois"},
     {"Andersen", "andersen"},
     {"García", "garcia"},
     {"Kowalski", "kowalski"},
     {"Jónsson", "jonsson"},
     {"Παπαδοπούλου", "papadopoulou"},
     {"Lefèvre", "lefevre"}}};
constexpr std::array<std::string_view, 12> kDomains = {
    "gmail.example",  "example.rs",        "yandex.example",  "web.example.de",
    "example.co.uk",  "acme-corp.example", "uni.example.edu", "example.fr",
    "studio.example", "example.es",        "bank.example",    "example.gr"};
constexpr std::size_t kPeopleCount = 7'000;
constexpr std::size_t kAutomatedCount = 300;
constexpr std::string_view kManyOwner = "owner@example.com";

struct Correspondent {
  std::string name;
  std::string address;
};

// Person k: a first and last name, at one of the domains, numbered once the names repeat.
Correspondent person_of(std::size_t k) {
  const auto& first = kFirstNames[k % kFirstNames.size()];
  const auto& last = kLastNames[(k / kFirstNames.size()) % kLastNames.size()];
  const std::size_t round = k / (kFirstNames.size() * kLastNames.size());
  std::string address = std::string(first.second) + "." + std::string(last.second);
  if (round > 0) address += std::to_string(round);
  address += "@" + std::string(kDomains[(k * 7 + round) % kDomains.size()]);
  return {std::string(first.first) + " " + std::string(last.first), address};
}

// Automated sender k: newsletters, notifications and shops under their brand's name.
Correspondent automated_of(std::size_t k) {
  static constexpr std::array<std::string_view, 5> kKinds = {"news", "noreply", "notifications",
                                                             "info", "receipts"};
  const std::string brand = "brand" + std::to_string(k);
  return {"Brand " + std::to_string(k) + (k % 3 == 0 ? " Newsletter" : ""),
          std::string(kKinds[k % kKinds.size()]) + "@" + brand + ".example"};
}

// Who sends message i: a quarter of the mail from automated senders (a few of them busy), the
// rest from people, a few close ones writing often.
Correspondent sender_of_message(std::mt19937_64& rng) {
  if (rng() % 4 == 0)
    return automated_of(static_cast<std::size_t>(rng() % 20 == 0 ? rng() % 300 : rng() % 8));
  if (rng() % 3 == 0) return person_of(rng() % 40);
  return person_of(rng() % kPeopleCount);
}

// The From name a message carries: mostly the sender's own, sometimes another spelling.
std::string carried_name(const Correspondent& who, std::mt19937_64& rng) {
  switch (rng() % 12) {
    case 0: {
      const auto space = who.name.find(' ');
      if (space == std::string::npos) return who.name;
      return who.name.substr(space + 1) + ", " + who.name.substr(0, space);
    }
    case 1:
      return who.name + " (via Shared Drive)";
    case 2:
      return "";
    default:
      return who.name;
  }
}

sync::Result<void> write_many_batch(sync::SyncTx& tx, sync::LabelId inbox, std::size_t from,
                                    std::size_t to) {
  std::mt19937_64 rng(from + 17);
  for (std::size_t i = from; i < to; ++i) {
    const Correspondent sender = sender_of_message(rng);
    const std::string name = carried_name(sender, rng);
    ORVEL_TRY(auto placed,
              put_message(tx, inbox, i, sender.address,
                          name.empty() ? std::nullopt : std::optional<std::string>(name)));
    std::vector<sync::RecipientRow> recipients;
    ORVEL_TRY(auto owner, tx.participant(kManyOwner, std::string_view("Owner")));
    recipients.push_back({sync::RecipientRole::kTo, 0, owner, std::nullopt});
    for (std::uint64_t c = rng() % 10 < 3 ? 1 + rng() % 3 : 0; c > 0; --c) {
      const Correspondent copy = person_of(rng() % kPeopleCount);
      ORVEL_TRY(auto pid, tx.participant(copy.address, std::string_view(copy.name)));
      recipients.push_back(
          {sync::RecipientRole::kCc, static_cast<std::int64_t>(c), pid, copy.name});
    }
    ORVEL_TRY_VOID(tx.set_recipients(placed.id, recipients));
    tx.touch_conversation(placed.conversation);
  }
  return {};
}

SearchMailbox& many_mailbox() {
  static SearchMailbox* box = open_mailbox("correspondents", &write_many_batch);
  return *box;
}

// Top-50 lexical search for `text` in `box`; `full` says whether the page must be full.
void lexical_search(benchmark::State& state, SearchMailbox& box, const char* text, bool full) {
  state.counters["participants"] =
      static_cast<double>(box.db
                              .read([](const orvel::store::Connection& c) {
                                return c.query_int64("SELECT COUNT(*) FROM participant");
                              })
                              .value_or(std::nullopt)
                              .value_or(0));
  query::search::LexicalRequest request;
  request.query = text;
  request.now = kSearchStart;
  request.limit = 50;
  std::size_t rows = 0;
  const auto ms = orvel::bench::timed_searches(state, box.db, request, full, rows);
  state.counters["p50_ms"] = orvel::bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(ms, 0.99);
  state.counters["messages"] = static_cast<double>(g_search_messages);
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_LexicalCommonWord(benchmark::State& state) {
  lexical_search(state, search_mailbox(), "report", true);
}
BENCHMARK(BM_LexicalCommonWord)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LexicalRareWord(benchmark::State& state) {
  lexical_search(state, search_mailbox(), "zeppelin", false);
}
BENCHMARK(BM_LexicalRareWord)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LexicalPhrase(benchmark::State& state) {
  lexical_search(state, search_mailbox(), "\"quarterly budget\"", true);
}
BENCHMARK(BM_LexicalPhrase)->Unit(benchmark::kMillisecond)->Iterations(200);

// Labels as the search box names them: every message carries the inbox label, so the newest
// threads fill the page; alone, and beside a word about one message of 50 carries.
void BM_LexicalLabel(benchmark::State& state) {
  lexical_search(state, search_mailbox(), "label:inbox", true);
}
BENCHMARK(BM_LexicalLabel)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LexicalLabelAndWord(benchmark::State& state) {
  lexical_search(state, search_mailbox(), "label:inbox budget", true);
}
BENCHMARK(BM_LexicalLabelAndWord)->Unit(benchmark::kMillisecond)->Iterations(200);

// One correspondent of the 2,000: found through the participants and their messages.
void BM_LexicalFrom(benchmark::State& state) {
  lexical_search(state, search_mailbox(), "from:person7@", false);
}
BENCHMARK(BM_LexicalFrom)->Unit(benchmark::kMillisecond)->Iterations(200);

// Among thousands of correspondents: an address a few dozen people share, a name that a few dozen
// people share (found also in the names the messages carried), the busiest automated sender, a
// spelling only some messages carried, the people copied, and the owner every message is
// addressed to.
void BM_LexicalFromManyAddress(benchmark::State& state) {
  lexical_search(state, many_mailbox(), "from:ashford3@", false);
}
BENCHMARK(BM_LexicalFromManyAddress)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LexicalFromManyName(benchmark::State& state) {
  lexical_search(state, many_mailbox(), "from:\"Léa Müller\"", false);
}
BENCHMARK(BM_LexicalFromManyName)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LexicalFromManyBusy(benchmark::State& state) {
  lexical_search(state, many_mailbox(), "from:brand0", true);
}
BENCHMARK(BM_LexicalFromManyBusy)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LexicalFromManyCarriedName(benchmark::State& state) {
  lexical_search(state, many_mailbox(), "from:\"Jovanović, Ana\"", false);
}
BENCHMARK(BM_LexicalFromManyCarriedName)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LexicalCcMany(benchmark::State& state) {
  lexical_search(state, many_mailbox(), "cc:petrovic", true);
}
BENCHMARK(BM_LexicalCcMany)->Unit(benchmark::kMillisecond)->Iterations(200);

// Every message is addressed to the owner: the newest threads fill the page at once.
void BM_LexicalToManyEveryone(benchmark::State& state) {
  lexical_search(state, many_mailbox(), "to:owner@", true);
}
BENCHMARK(BM_LexicalToManyEveryone)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

const bool kSearchSizedByFlag = orvel::bench::sized_by_messages_flag(g_search_messages);
