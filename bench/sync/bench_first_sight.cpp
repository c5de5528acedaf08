// What a person sees first after signing in: the whole runtime with its sync module, Gmail's
// quota pace as it ships (one unit every 11.112 ms for the account's Gmail client, 70 % of it
// open to background work, a burst of 250 units), one mailbox signed in through the real
// sign-in path (consent page, loopback redirect, token exchange) against the fake Google
// server on loopback, over a generated mailbox of a real vocabulary whose mail all arrived
// within the last month.
//
// BM_FirstSight: from the end of the sign-in, the seconds until
// - list_s: the Inbox's first page, as the application lists it ("thread.list" of the list
//   "all", 50 rows), shows the newest 50 Inbox threads, each with its sender, subject and
//   snippet (ranked as the list ranks them, by their newest message's sent time, which has
//   whole seconds: threads tied with the last place may fill it in any order);
// - find_s: "search.query" finds the newest Inbox message by a word of its subject or snippet;
// - find_body_s: the same by a word only its body holds (its text below the snippet);
// - inbox_listed_s: the listing of the Inbox's ids has ended (the account left its first
//   listing);
// and the Gmail quota units the account had spent by then (list_units, find_units,
// find_body_units, inbox_listed_units): at the pace, (units - 250) / 90 is the least time
// they take. signin_s is the sign-in itself, inbox_messages and inbox_pages the Inbox's
// messages and listing pages; at the end, units all the units spent, with_headers and
// with_bodies the messages stored with their headers and with their bodies;
// newest_outside_inbox the newest 50 threads whose newest message is outside the Inbox (they can
// show only once the sync fetches beyond it); at the end, newest_missing the newest 50 threads the
// first page does not show whole, and newest_missing_outside_inbox those of them whose newest
// message is outside the Inbox. A moment not reached
// within `cap` seconds reads -1. paced:0 lifts the pace (every moment must then be reached: a check
// of the measure itself).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "orvel/kernel/auth.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/google_client.h"
#include "orvel/runtime/provider_hub.h"
#include "orvel/runtime/sign_in.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/testing/browser_shell.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"
#include "orvel/testing/temp_dir.h"

namespace bench_first_sight {

using namespace std::chrono_literals;
namespace runtime = orvel::runtime;
using orvel::testing::FakeMailbox;
using orvel::testing::MailboxShape;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPage = 50;

class QuietProgress final : public orvel::kernel::AuthProgress {
 public:
  void emit(const orvel::kernel::AuthStep&) override {}
};

bool carries(const orvel::testing::FakeMessage& m, std::string_view label) {
  return std::find(m.label_ids.begin(), m.label_ids.end(), label) != m.label_ids.end();
}

// Lower-case ASCII letters and the bytes of any other script's letters (as UTF-8 writes them).
bool word_byte(char c) { return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80; }

// The words of `text` (lower-case ASCII or of another script) of at least five bytes that
// stand between spaces or punctuation (never inside an encoded run such as base64 or a
// quoted-printable break).
std::vector<std::string> plain_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word_byte(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < text.size() && word_byte(text[e])) ++e;
    // After a line break the word must not continue one a quoted-printable "=" broke.
    const bool broken = i >= 3 && text[i - 1] == '\n' && text[i - 3] == '=';
    const bool starts = i == 0 || text[i - 1] == ' ' || (text[i - 1] == '\n' && !broken);
    const bool ends = e == text.size() || text[e] == ' ' || text[e] == ',' || text[e] == '.' ||
                      text[e] == '\r' || text[e] == '\n';
    if (starts && ends && e - i >= 5) out.emplace_back(text.substr(i, e - i));
    i = e;
  }
  return out;
}

// The mailbox's Inbox as a person would see it once it is all there, and the words to look
// its newest message up by.
struct Expected {
  // The newest kPage Inbox threads by the time the list ranks them by, their newest message's
  // sent time, which has whole seconds: those strictly newer than the last of them, and those
  // tied with it (any of which may fill the page's last places).
  std::set<std::string> newest_threads;
  std::set<std::string> tied_threads;
  std::size_t tied_places = 0;  // the places of the page the tied threads fill
  std::string newest_message;   // remote id of the newest Inbox message
  std::string shown_word;       // a word of its subject or snippet
  std::string body_word;        // a word only its body holds
  std::size_t inbox_messages = 0;
  // Of the newest kPage threads, those whose newest message is outside the Inbox (a reply sent,
  // a message archived): until the sync has fetched beyond the Inbox they rank by an older one.
  std::size_t newest_outside_inbox = 0;
  std::set<std::string> outside_inbox_threads;      // those threads' remote ids
  std::map<std::string, std::int64_t> thread_time;  // every Inbox thread's newest message's time
};

Expected expected_of(const FakeMailbox& box) {
  Expected out;
  std::map<std::string, std::int64_t> newest_at;        // thread -> its newest message's time
  std::map<std::string, std::int64_t> newest_inbox_at;  // thread -> its newest Inbox message's
  std::set<std::string> inbox_threads;
  const orvel::testing::FakeMessage* newest = nullptr;
  std::map<std::string, std::size_t> spread;  // word -> messages whose text holds it
  for (const auto& [id, m] : box.messages) {
    const bool gone = carries(m, "TRASH") || carries(m, "SPAM") || carries(m, "DRAFT");
    // The Date header, written from the internal date, keeps its whole seconds.
    const std::int64_t sent = m.internal_date / 1000 * 1000;
    if (!gone) newest_at[m.thread_id] = std::max(newest_at[m.thread_id], sent);
    if (gone || !carries(m, "INBOX")) continue;
    ++out.inbox_messages;
    inbox_threads.insert(m.thread_id);
    newest_inbox_at[m.thread_id] = std::max(newest_inbox_at[m.thread_id], sent);
    if (!newest || m.internal_date > newest->internal_date) newest = &m;
  }
  std::vector<std::pair<std::int64_t, std::string>> ranked;
  for (const auto& t : inbox_threads) {
    ranked.emplace_back(newest_at[t], t);
    out.thread_time[t] = newest_at[t];
  }
  std::sort(ranked.rbegin(), ranked.rend());
  const std::size_t places = std::min(kPage, ranked.size());
  for (std::size_t k = 0; k < ranked.size(); ++k) {
    if (places == 0 || ranked[k].first < ranked[places - 1].first) break;
    if (ranked[k].first == ranked[places - 1].first) {
      out.tied_threads.insert(ranked[k].second);
      if (k < places) ++out.tied_places;
    } else {
      out.newest_threads.insert(ranked[k].second);
    }
    if (k >= places) continue;
    if (newest_inbox_at[ranked[k].second] < ranked[k].first) {
      ++out.newest_outside_inbox;
      out.outside_inbox_threads.insert(ranked[k].second);
    }
  }
  if (!newest) return out;
  out.newest_message = newest->id;
  // How many messages hold each word of the newest one, so that the words looked up are its
  // rarest and the answer's first page holds it.
  // The writer's own lines of the plain-text part: up to the signature or the quote of the
  // mail answered, without the line that introduces that quote.
  const auto body_of = [](const std::string& raw) {
    std::string own;
    const auto part = raw.find("Content-Type: text/plain");
    if (part == std::string::npos) return own;
    auto at = raw.find("\r\n\r\n", part);
    if (at == std::string::npos) return own;
    at += 4;
    while (at < raw.size()) {
      auto end = raw.find("\r\n", at);
      if (end == std::string::npos) end = raw.size();
      const std::string_view line = std::string_view(raw).substr(at, end - at);
      if (line.starts_with("--") || line.starts_with(">")) break;
      if (!line.ends_with(":")) own.append(line).append("\r\n");
      at = end + 2;
    }
    return own;
  };
  const auto subject_of = [](const std::string& raw) {
    const auto at = raw.find("\r\nSubject: ");
    if (at == std::string::npos) return std::string_view();
    const auto end = raw.find("\r\n", at + 2);
    return std::string_view(raw).substr(at + 11, end - at - 11);
  };
  std::set<std::string> shown;
  for (auto& w : plain_words(newest->snippet)) shown.insert(std::move(w));
  for (auto& w : plain_words(subject_of(newest->raw))) shown.insert(std::move(w));
  std::set<std::string> body;
  for (auto& w : plain_words(body_of(newest->raw))) {
    if (!shown.contains(w)) body.insert(std::move(w));
  }
  for (const auto& [id, m] : box.messages) {
    std::set<std::string> seen;
    for (auto& w : plain_words(m.raw)) {
      if ((shown.contains(w) || body.contains(w)) && seen.insert(w).second) ++spread[w];
    }
    for (auto& w : plain_words(m.snippet)) {
      if (shown.contains(w) && seen.insert(w).second) ++spread[w];
    }
  }
  const auto rarest = [&](const std::set<std::string>& words) {
    std::string best;
    for (const auto& w : words) {
      if (best.empty() || spread[w] < spread[best]) best = w;
    }
    return best;
  };
  out.shown_word = rarest(shown);
  out.body_word = rarest(body);
  return out;
}

// A runtime in a home folder of its own over the fake's generated mailbox, nothing signed in.
class World {
 public:
  World(std::size_t messages, runtime::HubPace pace) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                             "ORVEL_DATA_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    google_.mailbox([&](FakeMailbox& box) {
      const std::int64_t month_ms = 28LL * 86'400'000;
      orvel::testing::generate_mailbox(
          box, {.seed = 3,
                .messages = messages,
                .mean_gap_ms = month_ms / static_cast<std::int64_t>(messages),
                .bodies = MailboxShape::Bodies::kRealVocabulary});
      expected_ = expected_of(box);
    });
    auto builder = runtime::RuntimeBuilder::from_env();
    if (!builder) throw std::runtime_error(builder.error().display());
    builder->mcp_listener = false;
    builder->sign_in.shell = browser_;
    builder->sign_in.oauth_endpoints = runtime::GoogleOAuthEndpoints::at(google_.base_url());
    builder->sign_in.api_endpoints = orvel::google::Endpoints::at(google_.base_url());
    builder->sign_in.pace = pace;
    auto built = std::move(*builder).build(pool_.get_executor());
    if (!built) throw std::runtime_error(built.error().display());
    runtime_.emplace(std::move(*built));
  }
  ~World() {
    if (runtime_) runtime_->shutdown(5s);
    pool_.stop();
    pool_.join();
  }

  // Signs the fake's mailbox in as a person would; its account starts syncing.
  void sign_in() {
    const auto& sign_in = runtime_->services()->sign_in;
    // The fake's client is the person's own Google client, pasted as its client file.
    const orvel::testing::FakeOAuth fake;
    const nlohmann::json file = {
        {"installed", {{"client_id", fake.client_id}, {"client_secret", fake.client_secret}}}};
    auto set = runtime::google_client::set_client(*sign_in->host, {},
                                                  {file.dump(), std::nullopt, std::nullopt});
    if (!set) throw std::runtime_error(set.error().message);
    auto row = asio::co_spawn(pool_,
                              sign_in->connect_account(std::nullopt, false, std::nullopt,
                                                       orvel::kernel::CancelToken(),
                                                       std::make_shared<QuietProgress>()),
                              asio::use_future)
                   .get();
    if (!row) throw std::runtime_error(row.error().message);
    account_ = row->id.value();
  }

  nlohmann::json call(const std::string& op, nlohmann::json input) {
    auto calling = runtime_->dispatcher().call(op, orvel::kernel::Caller::ui("main"), input);
    auto done = asio::co_spawn(pool_, std::move(calling), asio::use_future).get();
    if (!done) return nlohmann::json();
    return *done;
  }

  // Whether the Inbox's first page shows its newest threads whole.
  bool inbox_shown() {
    const auto page =
        call("thread.list", {{"scope", {{"type", "view"}, {"view", "all"}}}, {"limit", kPage}});
    if (!page.is_object() || !page.contains("items")) return false;
    const auto& items = page["items"];
    if (items.size() < expected_.newest_threads.size() + expected_.tied_places) return false;
    std::set<std::string> listed;
    for (const auto& row : items) {
      if (row.value("stub", false) || row.value("subject", "").empty() ||
          row.value("snippet", "").empty() || row.value("participants", nlohmann::json()).empty()) {
        return false;
      }
      listed.insert(text("SELECT remote_id FROM conversation WHERE id = " +
                         std::to_string(row["threadId"].get<std::int64_t>())));
    }
    return first_page(listed);
  }
  // Whether `listed` is the Inbox's first page: every thread newer than the last place, and
  // the rest tied with it.
  bool first_page(const std::set<std::string>& listed) const {
    std::size_t tied = 0;
    for (const auto& t : listed) {
      if (expected_.tied_threads.contains(t)) {
        ++tied;
      } else if (!expected_.newest_threads.contains(t)) {
        return false;
      }
    }
    return tied == expected_.tied_places &&
           listed.size() == expected_.newest_threads.size() + expected_.tied_places;
  }
  // Of the newest threads, how many the Inbox's first page misses, and of those how many have
  // their newest message outside the Inbox (a stub row or a thread ranked lower counts).
  std::pair<std::size_t, std::size_t> inbox_missing() {
    const auto page =
        call("thread.list", {{"scope", {{"type", "view"}, {"view", "all"}}}, {"limit", kPage}});
    std::set<std::string> shown, listed;
    if (page.is_object() && page.contains("items")) {
      for (const auto& row : page["items"]) {
        const std::string t = text("SELECT remote_id FROM conversation WHERE id = " +
                                   std::to_string(row["threadId"].get<std::int64_t>()));
        listed.insert(t);
        if (!row.value("stub", false) && !row.value("subject", "").empty() &&
            !row.value("snippet", "").empty() &&
            !row.value("participants", nlohmann::json()).empty()) {
          shown.insert(t);
        }
      }
    }
    std::size_t missing = 0, outside = 0;
    // How the store holds a thread the page and the mailbox disagree on.
    const auto describe = [&](const char* what, const std::string& t) {
      const auto at = expected_.thread_time.find(t);
      const std::string where = "(SELECT id FROM conversation WHERE remote_id = '" + t + "')";
      std::fprintf(
          stderr, "%s thread %s: newest at %lld; stored: %s, last_message_at %lld, %lld stubs\n",
          what, t.c_str(),
          static_cast<long long>(at == expected_.thread_time.end() ? -1 : at->second),
          text("SELECT placement || ' in_inbox ' || in_inbox FROM conv_index WHERE "
               "conversation_id = " +
               where)
              .c_str(),
          static_cast<long long>(
              number("SELECT last_message_at FROM conv_index WHERE conversation_id = " + where)),
          static_cast<long long>(number("SELECT count(*) FROM message WHERE conversation_id = " +
                                        where + " AND body_state = 'stub'")));
    };
    for (const auto& t : expected_.newest_threads) {
      if (shown.contains(t)) continue;
      ++missing;
      if (expected_.outside_inbox_threads.contains(t)) ++outside;
      describe("missing", t);
    }
    std::size_t tied = 0;
    for (const auto& t : shown) tied += expected_.tied_threads.contains(t) ? 1 : 0;
    if (tied < expected_.tied_places) missing += expected_.tied_places - tied;
    for (const auto& t : listed) {
      if (!expected_.newest_threads.contains(t) && !expected_.tied_threads.contains(t)) {
        describe("listed instead", t);
      }
    }
    return {missing, outside};
  }
  // Whether searching `word` finds the newest Inbox message's thread.
  bool finds(const std::string& word) {
    if (word.empty()) return false;
    const auto found = call("search.query", {{"query", word}, {"limit", kPage}});
    if (!found.is_object()) return false;
    const std::int64_t thread = number("SELECT conversation_id FROM message WHERE remote_id = '" +
                                       expected_.newest_message + "'");
    for (const auto& row : found["page"]["items"]) {
      if (row.value("threadId", std::int64_t{-1}) == thread) return true;
    }
    return false;
  }
  bool inbox_listed() {
    return number("SELECT ids_role FROM sync_cursor WHERE account_id = " +
                  std::to_string(account_)) >= 1;
  }
  std::uint64_t units() const {
    auto usage = runtime_->services()->sign_in->hub->usage(account_);
    return usage ? usage->units : 0;
  }
  // The Inbox's listing pages served.
  int listing_pages() const {
    int pages = 0;
    for (const auto& r : google_.requests_of("GET /gmail/v1/users/me/messages")) {
      const auto label = r.query.find("labelIds");
      if (r.path == "/gmail/v1/users/me/messages" && label != r.query.end() &&
          label->second == "INBOX") {
        ++pages;
      }
    }
    return pages;
  }
  const Expected& expected() const { return expected_; }
  // The requests the fake served, by method, path (ids left out) and form.
  void print_requests() const {
    std::map<std::string, int> by;
    for (const auto& r : google_.requests()) {
      std::string path = r.path;
      if (path.starts_with("/gmail/v1/users/me/messages/")) path = "/gmail/v1/users/me/messages/ID";
      const auto format = r.query.find("format");
      by[r.method + " " + path + (format == r.query.end() ? "" : " " + format->second)] += 1;
    }
    for (const auto& [key, n] : by) std::fprintf(stderr, "%8d %s\n", n, key.c_str());
  }
  // Messages stored with their headers, and with their bodies.
  std::int64_t with_headers() const {
    return number("SELECT count(*) FROM message WHERE body_state != 'stub'");
  }
  std::int64_t with_bodies() const {
    return number("SELECT count(*) FROM message WHERE body_state = 'raw'");
  }

 private:
  std::int64_t number(const std::string& sql) const {
    auto n = runtime_->db().read(
        [&](const orvel::store::Connection& conn) { return conn.query_int64(sql); });
    return n && *n ? **n : -1;
  }
  std::string text(const std::string& sql) const {
    auto s = runtime_->db().read(
        [&](const orvel::store::Connection& conn) { return conn.query_text(sql); });
    return s && *s ? **s : std::string();
  }

  orvel::testing::TempDir home_;
  orvel::testing::FakeGoogle google_;
  Expected expected_;
  std::shared_ptr<orvel::testing::BrowserShell> browser_ =
      std::make_shared<orvel::testing::BrowserShell>();
  asio::thread_pool pool_{3};
  std::optional<runtime::Runtime> runtime_;
  std::int64_t account_ = 0;
};

// One moment of the run: when it came (seconds after the sign-in) and the units spent by then.
struct Moment {
  double at = -1;
  double units = -1;
  void mark(double now, std::uint64_t spent) {
    if (at >= 0) return;
    at = now;
    units = static_cast<double>(spent);
  }
};

void BM_FirstSight(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  const bool paced = state.range(1) != 0;
  const auto cap = std::chrono::seconds(state.range(2));
  for (auto _ : state) {
    World world(messages,
                paced ? runtime::HubPace{} : runtime::HubPace{.mail_unit = 1us, .other_unit = 1us});
    const auto asked = Clock::now();
    world.sign_in();
    const auto signed_in = Clock::now();
    Moment list, find, find_body, listed;
    const Expected& want = world.expected();
    std::fprintf(stderr, "newest Inbox message %s: shown word \"%s\", body word \"%s\"\n",
                 want.newest_message.c_str(), want.shown_word.c_str(), want.body_word.c_str());
    while (list.at < 0 || find.at < 0 || find_body.at < 0 || listed.at < 0) {
      const double now = std::chrono::duration<double>(Clock::now() - signed_in).count();
      if (now > static_cast<double>(cap.count())) break;
      const std::uint64_t spent = world.units();
      if (listed.at < 0 && world.inbox_listed()) listed.mark(now, spent);
      if (list.at < 0 && world.inbox_shown()) list.mark(now, spent);
      if (find.at < 0 && world.finds(want.shown_word)) find.mark(now, spent);
      if (find_body.at < 0 && world.finds(want.body_word)) find_body.mark(now, spent);
      std::this_thread::sleep_for(100ms);
    }
    if (std::getenv("ORVEL_BENCH_REQUESTS")) world.print_requests();
    const auto [missing, missing_outside] = world.inbox_missing();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - signed_in).count());
    state.counters["signin_s"] = std::chrono::duration<double>(signed_in - asked).count();
    state.counters["list_s"] = list.at;
    state.counters["find_s"] = find.at;
    state.counters["find_body_s"] = find_body.at;
    state.counters["inbox_listed_s"] = listed.at;
    state.counters["list_units"] = list.units;
    state.counters["find_units"] = find.units;
    state.counters["find_body_units"] = find_body.units;
    state.counters["inbox_listed_units"] = listed.units;
    state.counters["inbox_messages"] = static_cast<double>(want.inbox_messages);
    state.counters["newest_outside_inbox"] = static_cast<double>(want.newest_outside_inbox);
    state.counters["newest_missing"] = static_cast<double>(missing);
    state.counters["newest_missing_outside_inbox"] = static_cast<double>(missing_outside);
    state.counters["inbox_pages"] = static_cast<double>(world.listing_pages());
    state.counters["units"] = static_cast<double>(world.units());
    state.counters["with_headers"] = static_cast<double>(world.with_headers());
    state.counters["with_bodies"] = static_cast<double>(world.with_bodies());
  }
}
// messages, paced (1: Gmail's pace; 0: lifted), cap (seconds). The 200,000-message mailbox
// takes some minutes to generate and holds some 4 GB; run it on its own
// (--benchmark_filter=BM_FirstSight/messages:200000).
BENCHMARK(BM_FirstSight)
    ->ArgNames({"messages", "paced", "cap"})
    ->Args({2000, 0, 120})
    ->Args({2000, 1, 120})
    ->Args({20000, 1, 300})
    ->Args({200000, 1, 600})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace bench_first_sight
