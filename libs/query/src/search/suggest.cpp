// Search suggestions: operators completing the last word, saved searches, people ranked by
// how much and how recently the user has written with them, attachment files and threads.
#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "../sqlx.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/core/search.h"
#include "orvel/query/search.h"
#include "orvel/query/suggest.h"
#include "orvel/query/view_sql.h"
#include "orvel/store/names.h"

namespace orvel::query::search {
namespace {

constexpr std::array<std::string_view, 30> kOperators = {
    "from:",      "to:",         "cc:",         "with:",       "subject:",  "has:attachment",
    "has:invite", "filename:",   "label:",      "in:inbox",    "in:sent",   "in:trash",
    "in:spam",    "in:anywhere", "is:unread",   "is:read",     "is:pinned", "is:vip",
    "is:starred", "is:snoozed",  "is:urgent",   "is:tracked",  "category:", "account:",
    "before:",    "after:",      "older_than:", "newer_than:", "larger:",   "smaller:",
};

constexpr std::uint32_t kMaxSuggestLimit = 20;
constexpr double kHalvingDays = 365.0;
constexpr double kDayMs = 86'400'000.0;

// The byte offset where the last white-space separated word starts, and the word; trailing
// white space belongs to no word.
std::pair<std::size_t, std::string_view> last_word(std::string_view text) {
  const auto body = base::trim_unicode_space_end(text);
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < body.size();) {
    const auto ch = base::decode_utf8_lossy(body, pos);
    pos += ch.length;
    if (ch.well_formed && base::is_unicode_space(ch.cp)) start = pos;
  }
  return {start, body.substr(start)};
}

struct Candidate {
  std::string address;
  std::int64_t participant = 0;
  std::optional<std::int64_t> contact;
  double score = 0;
  bool received = false;
  std::int64_t last = 0;
};

std::optional<std::int64_t> later(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}
std::optional<std::int64_t> earlier(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

struct Conditions {
  std::string m;   // messages, "+m.account_id": keeps the planner off the account index
  std::string m2;  // the same over the outgoing messages of the correspondence test
  std::string ra;  // received_archive
  std::string sa;  // sent_archive
  std::string sr;  // sent_recipient
  std::string rt;  // received_tally
};

// What one person sent the user, or the user sent them: how many, first and last.
struct Tally {
  std::int64_t count = 0;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
};

// One tally per person of `ids` (a JSON array), from a statement grouped by person.
ApiResult<std::unordered_map<std::int64_t, Tally>> tallies(const store::Connection& conn,
                                                           const std::string& sql,
                                                           const std::string& ids) {
  ORVEL_TRY(auto st, sqlx::bound(conn, sql, sqlx::Cache::kCached, ids));
  std::unordered_map<std::int64_t, Tally> out;
  for (;;) {
    ORVEL_TRY(bool more, sqlx::step(st));
    if (!more) break;
    out[st.column_int64(0)] =
        Tally{sqlx::opt_int(st, 1).value_or(0), sqlx::opt_int(st, 2), sqlx::opt_int(st, 3)};
  }
  return out;
}

void add_to(Tally& into, const Tally& more) {
  into.count += more.count;
  into.first = earlier(into.first, more.first);
  into.last = later(into.last, more.last);
}

// One matching person with their live-message and sent tallies over the accounts.
struct Person {
  std::int64_t id = 0;
  Tally live;
  Tally sent;
};

// A person as ranked: best first by score, then by the later last moment.
struct Scored {
  Candidate cand;
  bool corresponded = false;  // known from the tallies; else asked of the messages below
};
bool ranks_below(const Scored& a, const Scored& b) {
  if (a.cand.score != b.cand.score) return a.cand.score < b.cand.score;
  return a.cand.last < b.cand.last;
}

std::string id_list(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::int64_t id : ids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  out += ']';
  return out;
}

// Whether `needle` is two characters long: such a text is answered from the stored pairs of
// neighbouring characters of every person, one index range.
bool is_bigram(std::string_view needle) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < needle.size() && chars <= 2; ++chars) {
    pos += base::decode_utf8_lossy(needle, pos).length;
  }
  return chars == 2;
}

ApiResult<std::vector<Person>> matching_people(const store::Connection& conn, const Conditions& c,
                                               const std::string& needle,
                                               const std::string& pattern) {
  // The people whose address or seen name matches, each with their per-account live-message
  // and sent tallies joined in the same pass: one probe each, where handing thousands of
  // matches to further statements cost more than the matching. A two-character text is
  // looked up among the stored character pairs, which gives the people in id order (their
  // tallies are then read in key order) and passes over those who do not hold it; a longer
  // or shorter one is matched in the folded index rather than folding every row on each
  // keystroke. The join gives one person's rows one after another, every received row once
  // per sent row.
  const std::string tallied = " LEFT JOIN received_tally rt ON rt.participant_id = p.id AND " +
                              c.rt +
                              " LEFT JOIN sent_recipient sr INDEXED BY sent_recipient_tally ON "
                              "sr.participant_id = p.id AND " +
                              c.sr;
  const std::string columns =
      "SELECT p.id, rt.account_id, rt.count, rt.first_at, rt.last_at, sr.account_id, "
      "sr.count, sr.first_at, sr.last_at FROM ";
  const bool pairs = is_bigram(needle);
  ORVEL_TRY(auto hit,
            pairs ? sqlx::bound(conn,
                                columns +
                                    "(SELECT participant_id AS id FROM participant_bigram "
                                    "WHERE bigram = ?1) p" +
                                    tallied,
                                sqlx::Cache::kCached, needle)
                  : sqlx::bound(conn,
                                columns + "participant p INDEXED BY participant_fold" + tallied +
                                    " WHERE orvel_fold(p.value_norm) LIKE ?1 ESCAPE '\\' OR "
                                    "orvel_fold(COALESCE(p.display_name_seen,'')) LIKE ?1 "
                                    "ESCAPE '\\'",
                                sqlx::Cache::kCached, pattern));
  std::vector<Person> people;
  std::vector<std::int64_t> live_accounts;  // those already added in for the current person
  std::vector<std::int64_t> sent_accounts;
  for (;;) {
    ORVEL_TRY(bool more, sqlx::step(hit));
    if (!more) break;
    const std::int64_t id = hit.column_int64(0);
    if (people.empty() || people.back().id != id) {
      people.push_back(Person{id, {}, {}});
      live_accounts.clear();
      sent_accounts.clear();
    }
    Person& person = people.back();
    if (auto account = sqlx::opt_int(hit, 1);
        account && std::ranges::find(live_accounts, *account) == live_accounts.end()) {
      live_accounts.push_back(*account);
      add_to(person.live, Tally{hit.column_int64(2), hit.column_int64(3), hit.column_int64(4)});
    }
    if (auto account = sqlx::opt_int(hit, 5);
        account && std::ranges::find(sent_accounts, *account) == sent_accounts.end()) {
      sent_accounts.push_back(*account);
      add_to(person.sent, Tally{hit.column_int64(6), sqlx::opt_int(hit, 7), sqlx::opt_int(hit, 8)});
    }
  }
  return people;
}

// Adds the people matched through a contact's name only, and their tallies. The names drive
// the join (CROSS JOIN keeps that order): the engine then scans the partial index of folded
// names (contact_fold) and reads each match's addresses by key. In the other order it would
// fold the name of every address's contact.
ApiResult<void> add_contact_matches(const store::Connection& conn, const Conditions& c,
                                    const std::string& pattern, std::vector<Person>& people) {
  std::vector<std::int64_t> by_contact;
  {
    ORVEL_TRY(auto st, sqlx::bound(conn,
                                   "SELECT DISTINCT ca.participant_id FROM v_contact c "
                                   "CROSS JOIN v_contact_address ca ON ca.contact_id = c.id "
                                   "WHERE c.merged_into IS NULL AND "
                                   "orvel_fold(COALESCE(c.name,'')) LIKE ?1 ESCAPE '\\'",
                                   sqlx::Cache::kCached, pattern));
    std::vector<std::int64_t> known;
    for (;;) {
      ORVEL_TRY(bool more, sqlx::step(st));
      if (!more) break;
      if (known.empty()) {
        known.reserve(people.size());
        for (const auto& person : people) known.push_back(person.id);
        std::ranges::sort(known);
      }
      const std::int64_t id = st.column_int64(0);
      if (!std::ranges::binary_search(known, id)) by_contact.push_back(id);
    }
  }
  if (!by_contact.empty()) {
    const auto ids = id_list(by_contact);
    ORVEL_TRY(auto live,
              tallies(conn,
                      "SELECT rt.participant_id, SUM(rt.count), MIN(rt.first_at), "
                      "MAX(rt.last_at) FROM received_tally rt WHERE rt.participant_id IN "
                      "(SELECT value FROM json_each(?1)) AND " +
                          c.rt + " GROUP BY rt.participant_id",
                      ids));
    ORVEL_TRY(auto sent,
              tallies(conn,
                      "SELECT sr.participant_id, SUM(sr.count), MIN(sr.first_at), "
                      "MAX(sr.last_at) FROM v_sent_recipient sr WHERE sr.participant_id IN "
                      "(SELECT value FROM json_each(?1)) AND " +
                          c.sr + " GROUP BY sr.participant_id",
                      ids));
    for (std::int64_t id : by_contact) {
      Person person{id, {}, {}};
      if (auto t = live.find(id); t != live.end()) person.live = t->second;
      if (auto t = sent.find(id); t != sent.end()) person.sent = t->second;
      people.push_back(person);
    }
  }
  return {};
}

ApiResult<std::unordered_map<std::int64_t, Tally>> archived_tallies(
    const store::Connection& conn, const Conditions& c, const std::vector<Person>& people) {
  // The archive of trimmed messages is empty in most mailboxes: it is read only when the
  // accounts hold any of it.
  std::unordered_map<std::int64_t, Tally> archived;
  {
    ORVEL_TRY(
        auto any,
        sqlx::bound(conn, "SELECT EXISTS(SELECT 1 FROM v_received_archive ra WHERE " + c.ra + ")",
                    sqlx::Cache::kCached));
    ORVEL_TRY(bool row, sqlx::step(any));
    if (row && any.column_int64(0) != 0) {
      std::vector<std::int64_t> ids;
      ids.reserve(people.size());
      for (const auto& person : people) ids.push_back(person.id);
      ORVEL_TRY(archived,
                tallies(conn,
                        "SELECT ra.participant_id, COUNT(*), MIN(ra.sent_at), MAX(ra.sent_at) "
                        "FROM v_received_archive ra WHERE ra.participant_id IN (SELECT value FROM "
                        "json_each(?1)) AND " +
                            c.ra + " GROUP BY ra.participant_id",
                        id_list(ids)));
    }
  }
  return archived;
}

// Each person's score: sent mail counts three times what was received, both decayed by age.
std::vector<Scored> score_people(const std::vector<Person>& people,
                                 const std::unordered_map<std::int64_t, Tally>& archived,
                                 std::int64_t now) {
  std::vector<Scored> scored;
  scored.reserve(people.size());
  for (const auto& person : people) {
    const Tally& rm = person.live;
    const Tally& sr = person.sent;
    Tally ra;
    if (auto t = archived.find(person.id); t != archived.end()) ra = t->second;
    Scored one;
    one.cand.participant = person.id;
    const std::int64_t received = rm.count + ra.count;
    const auto received_first = earlier(rm.first, ra.first);
    const auto received_last = later(rm.last, ra.last);
    const auto sent_last = sr.last;
    one.corresponded = received > 0;
    one.cand.received = received > 0;
    one.cand.score = 3 * decayed_count(sr.count, sr.first, sent_last, now, kHalvingDays) +
                     decayed_count(received, received_first, received_last, now, kHalvingDays);
    // The later of the two last moments, the sent one on a tie.
    one.cand.last = received_last && (!sent_last || *received_last > *sent_last)
                        ? *received_last
                        : sent_last.value_or(0);
    scored.push_back(std::move(one));
  }
  return scored;
}

ApiResult<std::vector<Candidate>> take_best(const store::Connection& conn, const Conditions& c,
                                            std::vector<Scored>& scored, std::uint32_t keep) {
  // Best first by score and time, taken off a heap as far as the kept few reach rather than
  // sorting every match; the address, which orders equals, is read only for the runs of
  // equals that reach them.
  std::ranges::make_heap(scored, ranks_below);
  auto heap_end = scored.end();
  // Whether the user wrote to someone who never wrote back, and the person's row.
  const std::string wrote_to =
      "SELECT EXISTS(SELECT 1 FROM v_message_recipient mr JOIN v_message m2 ON m2.id = "
      "mr.message_id WHERE mr.participant_id = ?1 AND mr.role IN ('to','cc','bcc') AND "
      "m2.is_outgoing = 1 AND m2.deleted_at IS NULL AND " +
      c.m2 +
      ") OR EXISTS(SELECT 1 FROM v_sent_archive sa WHERE sa.participant_id = ?1 AND "
      "sa.role IN ('to','cc','bcc') AND " +
      c.sa + ")";
  const std::string person =
      "SELECT p.value_norm, (SELECT MIN(ca.contact_id) FROM v_contact_address ca WHERE "
      "ca.participant_id = p.id AND ca.confirmed = 1) FROM v_participant p WHERE p.id = ?1";
  std::vector<Candidate> out;
  while (heap_end != scored.begin() && out.size() < keep) {
    // Pop the next run of equals; popped entries gather at the end, best first.
    const auto run_end = heap_end;
    const Scored top = scored.front();
    while (heap_end != scored.begin() && !ranks_below(scored.front(), top) &&
           !ranks_below(top, scored.front())) {
      std::ranges::pop_heap(scored.begin(), heap_end, ranks_below);
      --heap_end;
    }
    std::vector<Candidate> equals;
    for (auto it = heap_end; it != run_end; ++it) {
      Candidate& cand = it->cand;
      if (!it->corresponded) {
        ORVEL_TRY(auto st, sqlx::bound(conn, wrote_to, sqlx::Cache::kCached, cand.participant));
        ORVEL_TRY(bool row, sqlx::step(st));
        if (!row || st.column_int64(0) == 0) continue;
      }
      ORVEL_TRY(auto st, sqlx::bound(conn, person, sqlx::Cache::kCached, cand.participant));
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) continue;
      cand.address = st.column_text(0);
      cand.contact = sqlx::opt_int(st, 1);
      equals.push_back(std::move(cand));
    }
    std::ranges::sort(equals,
                      [](const Candidate& a, const Candidate& b) { return a.address < b.address; });
    for (auto& cand : equals) out.push_back(std::move(cand));
  }
  if (out.size() > keep) out.resize(keep);
  return out;
}

ApiResult<std::vector<Candidate>> people_candidates(const store::Connection& conn,
                                                    const Conditions& c, const std::string& needle,
                                                    const std::string& pattern, std::int64_t now,
                                                    std::uint32_t keep) {
  ORVEL_TRY(auto people, matching_people(conn, c, needle, pattern));
  ORVEL_TRY_VOID(add_contact_matches(conn, c, pattern, people));
  if (people.empty()) return std::vector<Candidate>{};
  ORVEL_TRY(auto archived, archived_tallies(conn, c, people));
  auto scored = score_people(people, archived, now);
  return take_best(conn, c, scored, keep);
}

// The account of the latest exchange with the person: what they sent first, else what the
// user sent them.
ApiResult<std::optional<std::int64_t>> exchange_account(const store::Connection& conn,
                                                        const Conditions& c,
                                                        std::int64_t participant) {
  const std::string received =
      "SELECT account_id FROM (SELECT m.account_id, m.sent_at AS t, m.id AS mid FROM v_message m "
      "WHERE m.from_participant = ?1 AND m.deleted_at IS NULL AND " +
      c.m +
      " UNION ALL SELECT ra.account_id, ra.sent_at, NULL FROM v_received_archive ra "
      "WHERE ra.participant_id = ?1 AND " +
      c.ra + ") ORDER BY t DESC, mid DESC LIMIT 1";
  ORVEL_TRY(auto st, sqlx::bound(conn, received, sqlx::Cache::kCached, participant));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (found) return st.column_int64(0);
  const std::string any =
      "SELECT account_id FROM (SELECT m.account_id, m.sent_at AS t, m.id AS mid FROM v_message m "
      "WHERE m.deleted_at IS NULL AND " +
      c.m +
      " AND (m.from_participant = ?1 OR (m.is_outgoing = 1 AND m.id IN (SELECT message_id "
      "FROM v_message_recipient WHERE participant_id = ?1 AND role IN ('to','cc','bcc')))) "
      "UNION ALL SELECT sa.account_id, sa.sent_at, NULL FROM v_sent_archive sa "
      "WHERE sa.participant_id = ?1 AND sa.role IN ('to','cc','bcc') AND " +
      c.sa + ") ORDER BY t DESC, mid DESC LIMIT 1";
  ORVEL_TRY(auto again, sqlx::bound(conn, any, sqlx::Cache::kCached, participant));
  ORVEL_TRY(bool any_found, sqlx::step(again));
  if (any_found) return again.column_int64(0);
  return std::nullopt;
}

bool contains_lowered(std::string_view text, std::string_view needle) {
  return base::unicode_lower(text, base::IllFormedUtf8::kReplace).find(needle) != std::string::npos;
}

ApiResult<std::vector<SuggestItem>> people(const store::Connection& conn,
                                           const store::AccountFilter& filter,
                                           const std::string& pattern, const std::string& needle,
                                           std::uint32_t limit, std::int64_t now) {
  const Conditions c{filter.clause("+m.account_id"), filter.clause("+m2.account_id"),
                     filter.clause("ra.account_id"), filter.clause("sa.account_id"),
                     filter.clause("sr.account_id"), filter.clause("rt.account_id")};
  ORVEL_TRY(auto candidates, people_candidates(conn, c, needle, pattern, now, 2 * limit));
  std::vector<SuggestItem> out;
  for (const auto& cand : candidates) {
    if (out.size() >= limit) break;
    ORVEL_TRY(auto account, exchange_account(conn, c, cand.participant));
    auto named = store::names::recipient_name(conn, account, cand.participant, std::nullopt);
    if (!named) return std::unexpected(sql::sql_err(named.error()));
    std::string name;
    if (*named && !base::trim_unicode_space(**named).empty()) {
      name = std::move(**named);
    } else {
      name = cand.address.substr(0, cand.address.find('@'));
    }
    if (!contains_lowered(name, needle) && !contains_lowered(cand.address, needle)) continue;
    SuggestItem item;
    item.label = std::move(name);
    item.detail = cand.address;
    item.query = (cand.received ? "from:" : "to:") + cand.address;
    if (cand.contact) item.contact_id = contract::ids::ContactId(*cand.contact);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

double decayed_count(std::int64_t count, std::optional<std::int64_t> first,
                     std::optional<std::int64_t> last, std::int64_t now, double halving_days) {
  if (count < 1 || !last) return 0;
  // A stored moment far from now stays far, never wraps to "just used".
  auto age = [&](std::int64_t at) {
    return std::max(0.0, static_cast<double>(base::sat_sub(now, at)) / kDayMs);
  };
  const double age_last = age(*last);
  const double age_first = std::max(first ? age(*first) : age_last, age_last);
  const double span = age_first - age_last;
  const double n = static_cast<double>(count);
  if (span < 1) return n * std::exp2(-age_last / halving_days);
  return n * (halving_days / std::log(2.0)) *
         (std::exp2(-age_last / halving_days) - std::exp2(-age_first / halving_days)) / span;
}

ApiResult<SearchSuggestOutput> suggest(const store::Connection& conn,
                                       const store::AccountFilter& filter, std::string_view text,
                                       std::uint32_t limit, std::int64_t now,
                                       const core::time::TimeZone& tz) {
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxSuggestLimit);
  SearchSuggestOutput out;
  auto add = [&](SuggestGroupKind kind, std::vector<SuggestItem> items) {
    if (!items.empty()) out.groups.push_back({kind, std::move(items)});
  };

  const auto [word_start, word] = last_word(text);
  auto partial = std::string(word);
  partial.erase(0, partial.find_first_not_of('-') == std::string::npos
                       ? partial.size()
                       : partial.find_first_not_of('-'));
  partial = base::unicode_lower(partial, base::IllFormedUtf8::kReplace);
  std::vector<SuggestItem> operators;
  for (const auto op : kOperators) {
    if (operators.size() >= limit) break;
    if (op.starts_with(partial) && op != partial) {
      SuggestItem item;
      item.label = std::string(op);
      item.query = std::string(text.substr(0, word_start)) + std::string(op);
      operators.push_back(std::move(item));
    }
  }
  add(SuggestGroupKind::kOperator, std::move(operators));

  const auto needle =
      base::unicode_lower(base::trim_unicode_space(text), base::IllFormedUtf8::kReplace);
  if (needle.empty()) return out;
  const auto pattern = core::view::like_contains(needle);

  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT name, query FROM saved_search WHERE orvel_fold(name) "
                                   "LIKE ?1 ESCAPE '\\' OR orvel_fold(query) LIKE ?1 ESCAPE '\\' "
                                   "ORDER BY ord LIMIT ?2",
                                   pattern, std::int64_t{limit}));
    std::vector<SuggestItem> items;
    for (;;) {
      ORVEL_TRY(bool more, sqlx::step(st));
      if (!more) break;
      SuggestItem item;
      item.label = st.column_text(0);
      item.query = st.column_text(1);
      items.push_back(std::move(item));
    }
    add(SuggestGroupKind::kSavedSearch, std::move(items));
  }

  ORVEL_TRY(auto persons, people(conn, filter, pattern, needle, limit, now));
  add(SuggestGroupKind::kPeople, std::move(persons));

  {
    const std::string sql =
        "SELECT a.id, a.filename_safe, m.conversation_id FROM attachment a INDEXED BY "
        "attachment_fold JOIN v_message m ON "
        "m.id = a.message_id WHERE orvel_fold(a.filename_safe) LIKE ?1 ESCAPE '\\' AND "
        "a.is_inline = 0 AND m.deleted_at IS NULL AND " +
        filter.clause("m.account_id") + " ORDER BY m.sent_at DESC LIMIT ?2";
    ORVEL_TRY(auto st, sqlx::bound(conn, sql, sqlx::Cache::kCached, pattern, std::int64_t{limit}));
    std::vector<SuggestItem> items;
    for (;;) {
      ORVEL_TRY(bool more, sqlx::step(st));
      if (!more) break;
      SuggestItem item;
      item.label = st.column_text(1);
      item.query = "filename:" + core::search::fts_quote(item.label);
      item.thread_id = contract::ids::ThreadId(st.column_int64(2));
      item.attachment_id = contract::ids::AttachmentId(st.column_int64(0));
      items.push_back(std::move(item));
    }
    add(SuggestGroupKind::kFiles, std::move(items));
  }

  LexicalRequest request;
  request.query = std::string(text);
  request.tz = tz;
  request.now = now;
  request.limit = limit;
  request.include_events = false;
  ORVEL_TRY(auto found, lexical(conn, filter, request));
  std::vector<SuggestItem> mail;
  for (const auto& row : found.page.items) {
    SuggestItem item;
    item.label = row.subject;
    if (!row.participants.empty()) {
      const auto& first = row.participants.front();
      item.detail = first.name ? *first.name : first.address;
    }
    item.thread_id = row.thread_id;
    mail.push_back(std::move(item));
  }
  add(SuggestGroupKind::kMail, std::move(mail));
  return out;
}

}  // namespace orvel::query::search
