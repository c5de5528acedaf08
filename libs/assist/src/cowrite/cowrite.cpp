// Co-writing lookups: what co-writing may show (scope accounts, readable messages and
// threads, what a session showed that is still readable), the store reads behind the four
// lookup steps, the provider's search when nothing local matches, and the texts the model
// reads back.
#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/assist/assist.h"
#include "orvel/assist/cowrite.h"
#include "orvel/assist/frames.h"
#include "orvel/base/ascii.h"
#include "orvel/base/civil.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"
#include "orvel/extract/otp.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/provider.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/sql_value.h"
#include "sqlx.h"

namespace orvel::assist::cowrite {

// The effective trash/spam test is the store's own condition: the published view, tested per
// message, is read whole by the engine for each statement. Domain rows are keyed by the
// registrable domain, else the literal one: a participant may lack the registrable one.
const std::string& readable_message() {
  // Meant to follow an AND in a query where m is the message and p the participant row of its
  // sender. With a LEFT JOIN that finds no sender, the domain test compares with NULL and excludes
  // nothing. NOT applies directly to the text from junk_label_sql, so that text has to be one
  // closed expression.
  static const std::string kText =
      "m.deleted_at IS NULL\n"
      "AND NOT EXISTS(SELECT 1 FROM v_message_label ml JOIN v_label l ON l.id = ml.label_id\n"
      "WHERE ml.message_id = m.id AND l.role = 'draft')\n"
      "AND NOT " +
      store::ai_gate::junk_label_sql("m") +
      "\n"
      "AND NOT EXISTS(SELECT 1 FROM v_extraction x WHERE x.message_id = m.id AND x.kind IN "
      "('otp','magic_link'))\n"
      "AND NOT EXISTS(SELECT 1 FROM v_sender_policy sp WHERE sp.participant_id = "
      "m.from_participant "
      "AND sp.never_ai = 1)\n"
      "AND NOT EXISTS(SELECT 1 FROM v_domain_policy dp WHERE dp.domain = "
      "COALESCE(p.registrable_domain, p.domain) AND dp.never_ai = 1)\n"
      "AND NOT EXISTS(SELECT 1 FROM v_conv_index ci WHERE ci.conversation_id = m.conversation_id\n"
      "AND ci.placement IN ('trash','spam','ai_spam','blocked'))";
  return kText;
}

namespace {

constexpr std::string_view kLookupLog = "orvel_assist::cowrite";
// Limits the threads shown by read_hits and, as a bound parameter, the persons returned by
// participants.
constexpr std::size_t kMaxHits = 8;
constexpr std::size_t kMaxWords = 8;
// The sender's name is trimmed of any white space, as the person lookup trims names: the
// engine's trim() knows only the ASCII space and would show a name of blanks as the sender.
constexpr std::string_view kHitColumns =
    "m.conversation_id, m.account_id, m.sent_at, COALESCE(m.subject, ''), "
    "COALESCE(NULLIF(orvel_trim(m.from_name), ''), p.value_norm, ''), COALESCE(m.snippet, '')";

// At most 8 threads from rows newest first; rows with a one-time code are skipped.
Result<std::vector<Hit>> read_hits(store::Statement& st) {
  // Needs rows sorted newest first: the first row of a thread supplies its date, subject, sender
  // and snippet, and later rows of that thread just raise the count. Rows of threads 5, 7, 5 give
  // two hits, 5 before 7, with 5 counted once more.
  std::vector<Hit> hits;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return hits;
    Hit h;
    h.thread = st.column_int64(0);
    h.account = st.column_int64(1);
    h.at = st.column_int64(2);
    h.subject = st.column_text(3);
    h.from = st.column_text(4);
    h.snippet = st.column_text(5);
    // Tested before the grouping, so a message with a code neither shows its text nor adds to a
    // count. If it is the newest of its thread, the next older row stands for the thread.
    if (extract::otp::analyse({h.subject, h.snippet, {}}).code) continue;
    auto held =
        std::find_if(hits.begin(), hits.end(), [&](const Hit& x) { return x.thread == h.thread; });
    if (held != hits.end()) {
      ++held->count;
    } else if (hits.size() < kMaxHits) {
      // Once 8 threads are held, rows of further threads are dropped, but reading goes on so that
      // the counts of the held threads cover the rest of the rows.
      hits.push_back(std::move(h));
    }
  }
}

// Makes a prefix term for the full-text query: invoi becomes "invoi"* and also finds invoice.
// Inside the quotes a word such as or is plain text and not an operator; a quote in the word
// itself would end the term early, so it is removed.
std::string quoted_term(std::string_view word) {
  std::string w(word);
  std::erase(w, '"');
  return "\"" + w + "\"*";
}

std::string person_line(const Person& p) {
  return context::clip(p.name.value_or(""), 80) + " <" + p.address + "> | last mail " +
         utc_date(p.last_seen) + " | " + std::to_string(p.count) + " message(s)";
}

// ---- remote fallback ----

asio::awaitable<bool> remote_fallback(const kernel::Ctx& ctx, const Assist& assist,
                                      const kernel::Caller& caller,
                                      const std::vector<std::int64_t>& scope,
                                      const step::SearchMail& s) {
  auto ingest = ctx.get<kernel::MailIngestApi>();
  const auto& hub = assist.hub();
  // Without an ingest service or a hub nothing can be fetched, and false tells run_lookup to keep
  // its empty local result.
  if (!ingest || !hub) co_return false;
  std::string joined;
  // The remote query gets the same normalised words as the local one, at most 8 for query and
  // sender together. The limit in days isn't passed on; the local search that follows a fetch
  // applies it.
  for (const auto& w : words(s.query + " " + s.from.value_or(""))) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  if (joined.empty()) co_return false;
  bool fetched = false;
  // Bounds the cost of one lookup: at most 4 accounts, in scope order, with one remote search
  // each. An account that has no provider or fails is passed over and the next one is tried.
  for (std::size_t i = 0; i < scope.size() && i < 4; ++i) {
    auto provider = hub->mail(scope[i]);
    if (!provider || !*provider) continue;
    // Named first: g++ 12 can destroy a temporary argument of a co_await expression twice.
    auto searching = (*provider)->search_remote(joined, std::nullopt);
    auto page = co_await std::move(searching);
    if (!page) {
      log::debug(kLookupLog, "cowrite: remote search failed",
                 {{"code", contract::error::wire_name(kernel::to_api_error(page.error()).code)}});
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& m : page->messages) {
      // At most the first 5 messages of an account's page are fetched.
      if (ids.size() == 5) break;
      ids.push_back(m.id);
    }
    if (ids.empty()) continue;
    // Asks for metadata, whereas reading a thread asks for the raw message.
    auto fetching = ingest->ensure_hydrated(caller, kernel::AccountId(scope[i]), ids,
                                            kernel::provider::MessageFormat::kMetadata,
                                            kernel::provider::Priority::kInteractive);
    auto got = co_await std::move(fetching);
    if (!got) {
      log::debug(kLookupLog, "cowrite: remote hits not fetched",
                 {{"code", contract::error::wire_name(got.error().code)}});
      continue;
    }
    for (const auto& item : *got) {
      // Items that don't hold a message id don't count. One stored message in one account is
      // enough for a second local search to be worth running.
      if (std::holds_alternative<kernel::MessageId>(item)) fetched = true;
    }
  }
  co_return fetched;
}

template <class T>
asio::awaitable<Result<T>> read_job(
    const store::Db& db, std::move_only_function<Result<T>(const store::Connection&)> f) {
  // T can't be deduced from a lambda through the function wrapper, so callers spell it out. The
  // job receives nothing but the connection, which is why callers copy the scope and the step's
  // fields into it.
  co_return co_await kernel::frame::read<T>(db, std::move(f));
}

}  // namespace

// ---- pure helpers -------------------------------------------------------------------------------

std::vector<std::string> words(std::string_view text) {
  // Splits at anything but letters and digits, lower-cases, and keeps the first 8 different words
  // in their order. "Re: Q3 budget, budget a" gives re, q3 and budget: the repeat is dropped, and
  // so is the single character.
  std::vector<std::string> out;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    auto w = base::unicode_lower(base::trim_unicode_space(run), base::IllFormedUtf8::kKeep);
    run.clear();
    // Length is counted in characters, not bytes, so a lone é is dropped like a lone e. The run is
    // cleared before this test, so a rejected word doesn't leak into the next one.
    if (base::utf8_char_count(w) >= 2 && std::find(out.begin(), out.end(), w) == out.end()) {
      out.push_back(std::move(w));
    }
  };
  for (std::size_t i = 0; i < text.size() && out.size() < kMaxWords;) {
    const auto c = base::decode_utf8_lossy(text, i);
    // Ill-formed bytes act as separators, so they can't get into a search term.
    const bool word =
        c.well_formed && (base::is_unicode_alphanumeric(c.cp) ||
                          (c.cp < 0x80 && base::ascii_is_alnum(static_cast<char>(c.cp))));
    if (word) {
      run.append(text.substr(i, c.length));
    } else {
      flush();
    }
    i += c.length;
  }
  // The last word has no separator after it, so the loop ends with it still in run.
  if (out.size() < kMaxWords) flush();
  return out;
}

// For the query "rent invoice" from "Ana", strict gives ("rent"* AND "invoice"*) AND (people :
// "ana"*). Without strict just the AND inside the first group turns into OR; the sender's words
// must match in both modes. The result is empty when neither part has a usable word, and there is
// then nothing to search for.
std::optional<std::string> fts_expr(std::string_view query, const std::optional<std::string>& from,
                                    bool strict) {
  std::string query_part;
  const auto qw = words(query);
  if (!qw.empty()) {
    for (const auto& w : qw) {
      if (!query_part.empty()) query_part += strict ? " AND " : " OR ";
      query_part += quoted_term(w);
    }
    // The brackets are needed in the loose form, because AND binds tighter than OR and would
    // otherwise tie the sender to the last word alone.
    query_part = "(" + query_part + ")";
  }
  std::string sender_part;
  if (from) {
    for (const auto& w : words(*from)) {
      if (!sender_part.empty()) sender_part += " AND ";
      sender_part += "people : " + quoted_term(w);
    }
    if (!sender_part.empty()) sender_part = "(" + sender_part + ")";
  }
  if (!query_part.empty() && !sender_part.empty()) return query_part + " AND " + sender_part;
  if (!query_part.empty()) return query_part;
  if (!sender_part.empty()) return sender_part;
  return std::nullopt;
}

std::string utc_date(std::int64_t ms) {
  // Times outside the calendar range give an empty text, so a broken stored time leaves a blank in
  // the line and doesn't fail the lookup.
  if (ms < base::kEarliestCalendarMs || ms > base::kLatestCalendarMs) return "";
  std::int64_t days = ms / 86'400'000;
  // Division rounds toward zero, so times before the epoch need one day less: -1 ms divides to day
  // 0 with remainder -1 and belongs to day -1.
  if (ms % 86'400'000 < 0) --days;
  const auto d = base::civil_from_days(days);
  return base::iso_date_text(d.year, d.month, d.day);
}

std::string hit_lines(const std::vector<Hit>& hits) {
  std::string out;
  for (const auto& h : hits) {
    if (!out.empty()) out += '\n';
    // The leading "t" and number are the form thread_id reads back when a later step names the
    // thread. The snippet is cleaned before it is cut, so that the 200 are spent on text that
    // remains.
    out += "t" + std::to_string(h.thread) + " | " + utc_date(h.at) + " | from " +
           context::clip(h.from, 80) + " | " + context::clip(h.subject, 160) + " | " +
           std::to_string(h.count) + " message(s) | " +
           context::clip(context::clean_preview(h.snippet), 200);
  }
  return out;
}

std::optional<std::int64_t> thread_id(std::string_view text) {
  auto t = base::trim_unicode_space(text);
  // The prefix is optional and removed once: t42 and 42 both give 42, while tt42 is refused. Zero
  // and negative numbers are refused as well.
  if (t.starts_with('t')) t.remove_prefix(1);
  const auto value = base::parse_decimal_i64(t);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

CoWriteSource source_of(std::int64_t thread, std::int64_t account,
                        const std::vector<context::ThreadMessage>& messages) {
  CoWriteSource s;
  s.thread_id = thread;
  s.account_id = account;
  // Takes the oldest subject that isn't empty, while sender and time below come from the last
  // message. This relies on the list being sorted oldest first, as thread_messages returns it. An
  // empty list sets just the two ids.
  for (const auto& m : messages) {
    if (!m.subject.empty()) {
      s.subject = m.subject;
      break;
    }
  }
  if (!messages.empty()) {
    const auto& last = messages.back();
    if (last.from_name && !base::trim_unicode_space(*last.from_name).empty()) {
      s.from = *last.from_name;
    } else {
      s.from = last.from_address;
    }
    s.at = last.sent_at;
  }
  return s;
}

std::vector<Evidence> thread_blocks(const std::vector<context::ThreadMessage>& messages) {
  std::vector<const context::ThreadMessage*> shown;
  for (const auto& m : messages) {
    if (!m.excluded) shown.push_back(&m);
  }
  // The cut comes after the excluded messages are gone, so they don't use up places: 12 messages
  // with 1 excluded leave 11, of which the last 8 are shown. Order stays oldest first.
  if (shown.size() > 8) shown.erase(shown.begin(), shown.end() - 8);
  std::vector<Evidence> out;
  for (const auto* m : shown) {
    // The block text is a new string, so the result stays valid after the messages that shown
    // points into are gone.
    out.push_back({"m" + std::to_string(m->id), context::email_block(*m, 4'000),
                   kernel::UntrustedKind::kEmail});
  }
  return out;
}

std::optional<std::string> clean_address(std::string_view text) {
  auto t = base::trim_unicode_space(text);
  while (!t.empty() && (t.front() == '<' || t.front() == '>')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '<' || t.back() == '>')) t.remove_suffix(1);
  const auto a = base::unicode_lower(base::trim_unicode_space(t), base::IllFormedUtf8::kKeep);
  // Measured in bytes and after lower-casing, because a change of case can change the length.
  if (a.size() > 254) return std::nullopt;
  const auto at = a.find('@');
  if (at == std::string::npos || at == 0 || a.find('@', at + 1) != std::string::npos) {
    return std::nullopt;
  }
  const auto domain = std::string_view(a).substr(at + 1);
  // Refuses ana@localhost for lack of a dot, and ana@.org and ana@example. for a dot at the edge
  // of the domain.
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.') || a.ends_with('.')) {
    return std::nullopt;
  }
  // These characters would let a list, a display name or a comment pass as one address.
  if (a.find_first_of(" ,;\"()[]<>:") != std::string::npos) return std::nullopt;
  return a;
}

// ---- store reads --------------------------------------------------------------------------------

Result<bool> known_address(const store::Connection& conn, const std::vector<std::int64_t>& accounts,
                           std::string_view address) {
  const auto norm = contract::text::lower(base::trim_unicode_space(address));
  // Passed as a JSON array that json_each unfolds, so one statement serves scopes of different
  // sizes. The three tests all check the account, so an empty scope knows no address.
  const auto ids = store::id_array(accounts);
  // An account's address is lowered in full, as the asked one is: the engine's lower() knows
  // only ASCII and would miss an own address with capitals beyond it.
  static const std::string kSql =
      "SELECT EXISTS(SELECT 1 FROM v_participant rp JOIN v_message_recipient r ON r.participant_id "
      "= "
      "rp.id\n"
      "JOIN v_message m ON m.id = r.message_id\n"
      "WHERE rp.value_norm = ?1 AND m.is_outgoing = 1 AND m.deleted_at IS NULL\n"
      "AND m.account_id IN (SELECT value FROM json_each(?2))\n"
      "AND NOT EXISTS(SELECT 1 FROM v_message_label ml JOIN v_label l ON l.id = ml.label_id\n"
      "WHERE ml.message_id = m.id AND l.role = 'draft'))\n"
      "OR EXISTS(SELECT 1 FROM v_participant p JOIN v_message m ON m.from_participant = p.id\n"
      "WHERE p.value_norm = ?1 AND m.is_outgoing = 0\n"
      "AND m.account_id IN (SELECT value FROM json_each(?2)) AND " +
      readable_message() +
      ")\n"
      "OR EXISTS(SELECT 1 FROM v_account WHERE orvel_fold(address) = ?1\n"
      "AND id IN (SELECT value FROM json_each(?2)))";
  ORVEL_TRY(auto known, sqlx::one_int(conn, kSql, norm, ids));
  return known.value_or(0) != 0;
}

Result<std::vector<Hit>> search_local(const store::Connection& conn,
                                      const std::vector<std::int64_t>& accounts,
                                      std::string_view query,
                                      const std::optional<std::string>& from,
                                      std::optional<std::int64_t> since) {
  // The join on rowid ties each index entry to its message. At most the 200 newest matches reach
  // read_hits, so a thread's count covers those rows and not necessarily the whole thread.
  static const std::string kSql = "SELECT " + std::string(kHitColumns) +
                                  "\nFROM message_fts f JOIN v_message m ON m.id = f.rowid\n"
                                  "LEFT JOIN v_participant p ON p.id = m.from_participant\n"
                                  "WHERE message_fts MATCH ?1 AND m.account_id IN (SELECT value "
                                  "FROM json_each(?2)) AND m.sent_at >= ?3\nAND " +
                                  readable_message() + "\nORDER BY m.sent_at DESC LIMIT 200";
  const auto ids = store::id_array(accounts);
  auto run = [&](bool strict) -> Result<std::vector<Hit>> {
    auto expr = fts_expr(query, from, strict);
    // A query and sender without a usable word end here with no hits, since there is no expression
    // to match.
    if (!expr) return std::vector<Hit>{};
    // Without a start time the bound is 0, so messages dated before the epoch are left out.
    ORVEL_TRY(auto st, sqlx::query(conn, kSql, *expr, ids, since.value_or(0)));
    return read_hits(st);
  };
  ORVEL_TRY(auto hits, run(true));
  // With a single query word AND and OR give the same expression, so the second run is made from
  // two words on. It loosens the query words alone and keeps the sender and time limits.
  if (hits.empty() && words(query).size() >= 2) return run(false);
  return hits;
}

Result<std::vector<Person>> participants(const store::Connection& conn,
                                         const std::vector<std::int64_t>& accounts,
                                         std::string_view text) {
  auto t = base::unicode_lower(base::trim_unicode_space(text), base::IllFormedUtf8::kKeep);
  // Counts characters, so one accented letter of two bytes is still too short to search for.
  if (base::utf8_char_count(t) < 2) return std::vector<Person>{};
  std::erase_if(t, [](char c) { return c == '%' || c == '_' || c == '\\'; });
  const auto pattern = "%" + t + "%";
  const std::string cond(readable_message());
  // In both halves of seen, p is the sender of the mail, as the readable condition requires; in
  // the outer query p is the person found. The condition hides mail from never-AI senders, and the
  // outer policy tests are still needed for people seen as recipients. The text filter runs before
  // the grouping: when just a name used in some mails matches, count and last date cover those
  // mails alone.
  static const std::string kSql =
      "WITH seen AS (\n"
      "SELECT m.from_participant AS pid, m.sent_at AS at, m.from_name AS name FROM v_message m\n"
      "LEFT JOIN v_participant p ON p.id = m.from_participant\n"
      "WHERE m.account_id IN (SELECT value FROM json_each(?1)) AND " +
      cond +
      "\nUNION ALL\n"
      "SELECT r.participant_id, m.sent_at, r.name FROM v_message m JOIN v_message_recipient r ON "
      "r.message_id = m.id\n"
      "LEFT JOIN v_participant p ON p.id = m.from_participant\n"
      "WHERE m.account_id IN (SELECT value FROM json_each(?1)) AND " +
      cond +
      ")\n"
      "SELECT p.id, p.value_norm, COALESCE(MAX(NULLIF(orvel_trim(s.name), '')), "
      "p.display_name_seen), MAX(s.at), COUNT(*)\n"
      "FROM seen s JOIN v_participant p ON p.id = s.pid\n"
      "WHERE p.kind = 'email'\n"
      "AND (orvel_fold(p.value_norm) LIKE ?2 OR orvel_fold(COALESCE(p.display_name_seen, '')) "
      "LIKE ?2\n"
      "OR orvel_fold(COALESCE(s.name, '')) LIKE ?2)\n"
      "AND NOT EXISTS(SELECT 1 FROM v_sender_policy sp WHERE sp.participant_id = p.id AND "
      "sp.never_ai = 1)\n"
      "AND NOT EXISTS(SELECT 1 FROM v_domain_policy dp WHERE dp.domain = "
      "COALESCE(p.registrable_domain, p.domain) AND dp.never_ai = 1)\n"
      "GROUP BY p.id ORDER BY MAX(s.at) DESC LIMIT ?3";
  ORVEL_TRY(auto st, sqlx::query(conn, kSql, store::id_array(accounts), pattern,
                                 static_cast<std::int64_t>(kMaxHits)));
  std::vector<Person> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    Person p;
    p.id = st.column_int64(0);
    p.address = st.column_text(1);
    p.name = sqlx::opt_text(st, 2);
    p.last_seen = st.column_int64(3);
    // COUNT(*) can't be negative, so the cast keeps the value.
    p.count = static_cast<std::uint64_t>(st.column_int64(4));
    out.push_back(std::move(p));
  }
}

Result<std::vector<Hit>> contact_threads(const store::Connection& conn,
                                         const std::vector<std::int64_t>& accounts,
                                         std::string_view contact) {
  ORVEL_TRY(auto persons, participants(conn, accounts, contact));
  // Stops early, as no thread can match an empty list of people.
  if (persons.empty()) return std::vector<Hit>{};
  std::vector<std::int64_t> pids;
  for (const auto& p : persons) pids.push_back(p.id);
  // Matches mail from or to one of the people found. p remains the sender even when the contact is
  // a recipient, because both the shown columns and the readable condition use it. The order by
  // time is what read_hits relies on.
  static const std::string kSql =
      "SELECT " + std::string(kHitColumns) +
      "\nFROM message m LEFT JOIN v_participant p ON p.id = m.from_participant\n"
      "WHERE m.account_id IN (SELECT value FROM json_each(?1))\n"
      "AND (m.from_participant IN (SELECT value FROM json_each(?2))\n"
      "OR EXISTS(SELECT 1 FROM v_message_recipient r WHERE r.message_id = m.id\n"
      "AND r.participant_id IN (SELECT value FROM json_each(?2))))\n"
      "AND " +
      readable_message() + "\nORDER BY m.sent_at DESC LIMIT 200";
  ORVEL_TRY(auto st, sqlx::query(conn, kSql, store::id_array(accounts), store::id_array(pids)));
  return read_hits(st);
}

Result<std::optional<ReadableThread>> readable_thread(const store::Connection& conn,
                                                      const std::vector<std::int64_t>& accounts,
                                                      std::int64_t thread) {
  ORVEL_TRY(auto account,
            sqlx::one_int(conn,
                          "SELECT c.account_id FROM v_conversation c WHERE c.id = ?1\n"
                          "AND NOT EXISTS(SELECT 1 FROM v_conv_index ci WHERE ci.conversation_id = "
                          "c.id\n"
                          "AND ci.placement IN ('trash','spam','blocked'))",
                          thread));
  // A thread that is unknown or placed away, one outside the scope and one barred by a participant
  // all give the same empty result, which differs from a store error. The messages are loaded
  // after these checks have passed.
  if (!account) return std::optional<ReadableThread>{};
  if (std::find(accounts.begin(), accounts.end(), *account) == accounts.end()) {
    return std::optional<ReadableThread>{};
  }
  ORVEL_TRY(bool barred, context::never_ai_participant(conn, thread));
  if (barred) return std::optional<ReadableThread>{};
  ORVEL_TRY(auto messages, context::thread_messages(conn, thread));
  // The list may be empty and may hold messages marked as excluded; thread_blocks leaves the
  // marked ones out before text is made.
  return std::optional<ReadableThread>(ReadableThread{*account, std::move(messages)});
}

Result<std::vector<std::int64_t>> scope_accounts(
    const store::Connection& conn, const context::Account& account,
    const std::optional<std::vector<kernel::AccountId>>& limit) {
  // The scope is the accounts that share the given account's context group and have AI enabled, so
  // the given account itself is missing when its own switch is off. The order by id also settles
  // which four accounts remote_fallback asks.
  ORVEL_TRY(auto ids, sqlx::ints(conn,
                                 "SELECT id FROM v_account WHERE context_group_id = ?1 AND "
                                 "ai_enabled = 1 ORDER BY id",
                                 account.context_group_id));
  // The caller's limit can just narrow the scope. No limit leaves it as it is, and an empty one
  // removes every account.
  if (limit) {
    std::erase_if(ids, [&](std::int64_t id) {
      return std::none_of(limit->begin(), limit->end(),
                          [&](const kernel::AccountId& a) { return a.value() == id; });
    });
  }
  return ids;
}

Result<StillReadable> still_readable(const store::Connection& conn,
                                     const std::vector<std::int64_t>& accounts,
                                     const Named& named) {
  StillReadable out;
  // Works on a copy, because the threads of the named messages are added to the named threads. A
  // message that is no longer stored adds none and is thereby not readable.
  std::vector<std::int64_t> threads = named.threads;
  for (auto m : named.messages) {
    ORVEL_TRY(auto t,
              sqlx::one_int(conn, "SELECT conversation_id FROM v_message WHERE id = ?1", m));
    if (t) threads.push_back(*t);
  }
  // unique() drops neighbouring duplicates alone, so the sort must come first. Each thread is then
  // checked once, however many of its messages were named.
  std::sort(threads.begin(), threads.end());
  threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
  for (auto t : threads) {
    ORVEL_TRY(auto readable, readable_thread(conn, accounts, t));
    if (!readable) continue;
    out.threads.insert(t);
    // Takes in the messages of the thread as loaded now, not just the named ones, so callers look
    // up the ids they need in a wider set.
    for (const auto& m : readable->messages) out.messages.insert(m.id);
  }
  // People are tested by policy alone; neither the account scope nor their mail is looked at here.
  for (auto p : named.participants) {
    ORVEL_TRY(
        auto barred,
        sqlx::one_int(conn,
                      "SELECT EXISTS(SELECT 1 FROM v_sender_policy sp WHERE sp.participant_id "
                      "= ?1 AND sp.never_ai = 1)\n"
                      "OR EXISTS(SELECT 1 FROM v_participant x JOIN v_domain_policy dp ON "
                      "dp.domain = COALESCE(x.registrable_domain, x.domain)\n"
                      "WHERE x.id = ?1 AND dp.never_ai = 1)",
                      p));
    if (barred.value_or(0) == 0) out.participants.insert(p);
  }
  return out;
}

// ---- the executor -------------------------------------------------------------------------------

asio::awaitable<Result<void>> run_lookup(const kernel::Ctx& ctx, const Assist& assist,
                                         const store::Db& db, const kernel::Caller& caller,
                                         Session& session, const Step& step, FrameEmitter* frames,
                                         const std::vector<std::int64_t>& scope, std::int64_t now) {
  // Progress goes out just when the caller gave an emitter; the lookup itself runs the same
  // without one.
  auto emit = [&](const CoWriteProgress& frame) {
    if (frames != nullptr) frames->emit(frame);
  };
  // The step's type selects one of the branches below, and each of them ends the call itself. An
  // empty search or a refused thread is a success with a note as evidence, while a store error
  // from a main read is passed to the caller.
  if (const auto* s = std::get_if<step::SearchMail>(&step)) {
    // Trimmed after the cut, since a step without a sender leaves a blank at the end.
    const auto label = std::string(
        base::trim_unicode_space(context::clip(s->query + " " + s->from.value_or(""), 120)));
    emit(cowrite_frame::Searching{label});
    std::optional<std::int64_t> since;
    if (s->days) {
      // Stops at the clock's first moment rather than wrapping to the far future.
      since = base::sat_sub(
          now, static_cast<std::int64_t>(std::min<std::uint32_t>(*s->days, 3650)) * 86'400'000);
    }
    // Kept as a function because the search may run twice; each call starts a new job with its own
    // copies of the scope and the step's fields.
    auto search = [&]() {
      return read_job<std::vector<Hit>>(
          db, [scope, query = s->query, from = s->from, since](const store::Connection& c) {
            return search_local(c, scope, query, from, since);
          });
    };
    ORVEL_CO_TRY(auto hits, co_await search());
    // The provider is asked just when the store has no match. If that stored something, the same
    // local search runs again, so remote mail passes the same readable condition as the rest.
    if (hits.empty() && co_await remote_fallback(ctx, assist, caller, scope, *s)) {
      ORVEL_CO_TRY(hits, co_await search());
    }
    // One key names both the evidence and the refs entry, which records the threads behind the
    // text. Later code can use it to find what a piece of evidence showed.
    const auto key = session.next_id('s');
    Refs refs;
    for (const auto& h : hits) refs.threads.push_back(h.thread);
    session.refs[key] = std::move(refs);
    const auto cut = context::clip(s->query, 200);
    std::string text = "search_mail \"" + cut + "\"";
    // An empty result is also written out, so that the model reads that the search was made and
    // found nothing.
    text += hits.empty() ? ": nothing found." : " (newest first):\n" + hit_lines(hits);
    session.add_evidence({key, std::move(text), kernel::UntrustedKind::kDocument});
    co_return Result<void>{};
  }
  if (const auto* s = std::get_if<step::ContactThreads>(&step)) {
    const auto cut = context::clip(s->contact, 120);
    emit(cowrite_frame::LookingUp{cut});
    auto reading =
        read_job<std::vector<Hit>>(db, [scope, contact = s->contact](const store::Connection& c) {
          return contact_threads(c, scope, contact);
        });
    ORVEL_CO_TRY(auto hits, co_await std::move(reading));
    // Same bookkeeping as for the mail search, under its own key letter.
    const auto key = session.next_id('c');
    Refs refs;
    for (const auto& h : hits) refs.threads.push_back(h.thread);
    session.refs[key] = std::move(refs);
    std::string text = "contact_threads \"" + cut + "\"";
    text += hits.empty() ? ": nothing found." : " (newest first):\n" + hit_lines(hits);
    session.add_evidence({key, std::move(text), kernel::UntrustedKind::kDocument});
    co_return Result<void>{};
  }
  if (const auto* s = std::get_if<step::LookupContact>(&step)) {
    const auto cut = context::clip(s->name, 120);
    emit(cowrite_frame::LookingUp{cut});
    auto reading =
        read_job<std::vector<Person>>(db, [scope, name = s->name](const store::Connection& c) {
          return participants(c, scope, name);
        });
    ORVEL_CO_TRY(auto persons, co_await std::move(reading));
    const auto key = session.next_id('p');
    Refs refs;
    // Refs hold participant ids here and not threads, since a list of people was shown.
    // still_readable tests the two kinds differently.
    for (const auto& p : persons) refs.participants.push_back(p.id);
    session.refs[key] = std::move(refs);
    std::string text = "lookup_contact \"" + cut + "\"";
    if (persons.empty()) {
      text += ": nobody found.";
    } else {
      text += ":";
      for (const auto& p : persons) text += "\n" + person_line(p);
    }
    session.add_evidence({key, std::move(text), kernel::UntrustedKind::kDocument});
    co_return Result<void>{};
  }
  if (const auto* s = std::get_if<step::ReadThread>(&step)) {
    const auto id = thread_id(s->thread);
    // A thread name that can't be read ends the step as a success, with no evidence and no
    // progress frame.
    if (!id) co_return Result<void>{};
    // Called a second time after a fetch, so that the new bodies are read through the same checks.
    auto read = [&]() {
      return read_job<std::optional<ReadableThread>>(
          db, [scope, thread = *id](const store::Connection& c) {
            return readable_thread(c, scope, thread);
          });
    };
    ORVEL_CO_TRY(auto thread, co_await read());
    if (!thread || thread->messages.empty()) {
      // One text for each kind of refusal, so the model isn't told whether the thread is missing,
      // out of scope or barred.
      session.add_evidence({session.next_id('x'),
                            "read_thread t" + std::to_string(*id) + ": not available.",
                            kernel::UntrustedKind::kDocument});
      co_return Result<void>{};
    }
    // Made from the first read, so the source shown as progress is the same one that is added to
    // the session at the end.
    auto source = source_of(*id, thread->account, thread->messages);
    emit(cowrite_frame::Reading{source});
    if (auto ingest = ctx.get<kernel::MailIngestApi>()) {
      std::vector<std::int64_t> previews;
      const auto& ms = thread->messages;
      // Looks at the last 8 messages, the most thread_blocks will show; a thread of 12 starts at
      // index 4. The size test keeps the unsigned subtraction from wrapping for shorter threads.
      for (std::size_t i = ms.size() > 8 ? ms.size() - 8 : 0; i < ms.size(); ++i) {
        if (ms[i].preview_only) previews.push_back(ms[i].id);
      }
      if (!previews.empty()) {
        // ensure_hydrated is called with the provider's ids, so the store ids of the previews are
        // first turned into remote ids.
        auto reading = read_job<std::vector<std::string>>(
            db, [previews](const store::Connection& c) -> Result<std::vector<std::string>> {
              ORVEL_TRY(auto st, sqlx::query(c,
                                             "SELECT remote_id FROM v_message WHERE id IN (SELECT "
                                             "value FROM json_each(?1))",
                                             store::id_array(previews)));
              std::vector<std::string> out;
              for (;;) {
                ORVEL_TRY(bool row, sqlx::step(st));
                if (!row) return out;
                out.push_back(st.column_text(0));
              }
            });
        auto remote = co_await std::move(reading);
        // Not passed on as an error: when this read or the fetch below fails, the step goes on
        // with the previews it already has.
        if (remote && !remote->empty()) {
          auto fetching = ingest->ensure_hydrated(caller, kernel::AccountId(thread->account),
                                                  *remote, kernel::provider::MessageFormat::kRaw,
                                                  kernel::provider::Priority::kInteractive);
          auto got = co_await std::move(fetching);
          const bool fetched =
              got && std::any_of(got->begin(), got->end(), [](const kernel::IngestItem& item) {
                return std::holds_alternative<kernel::MessageId>(item);
              });
          if (fetched) {
            ORVEL_CO_TRY(auto again, co_await read());
            if (again && !again->messages.empty()) thread = std::move(again);
          }
        }
      }
    }
    // The evidence keys carry the message ids themselves, so unlike the other steps no refs entry
    // is made.
    for (auto& block : thread_blocks(thread->messages)) session.add_evidence(std::move(block));
    session.add_source(std::move(source));
    co_return Result<void>{};
  }
  // Reached by a step that is none of the four lookups; it does nothing and succeeds.
  co_return Result<void>{};
}

}  // namespace orvel::assist::cowrite
