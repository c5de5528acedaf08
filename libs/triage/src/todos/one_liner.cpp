/*
 * Turns one-line summaries into lines that can be read at a glance: relative day words become
 * dates, a reporting opening is dropped, and long lines are shortened at a clause or word. Dates
 * go first, because they change the length that the shortening measures. Both steps are pure text
 * functions; only the backfill touches the database. It applies them to stored lines in two
 * passes, each guarded by its own mark so that it is skipped once completed.
 */
#include "orvel/triage/one_liner.h"

#include <algorithm>
#include <array>

#include "orvel/base/unicode_space.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/dates.h"
#include "orvel/triage/extraction.h"
#include "stmt.h"
#include "text_words.h"

namespace orvel::triage::one_liner {

namespace {

// Compared with core_of() output, so entries must be lower case and free of outer punctuation.
// Only these exact forms match: "says" does, "said" does not.
constexpr std::array<std::string_view, 19> kReportingVerbs = {
    "says",      "notes",      "tells",      "states",      "alerts",      "informs", "reports",
    "reminds",   "notifies",   "confirms",   "explains",    "announces",   "пишет",   "сообщает",
    "оповещает", "уведомляет", "напоминает", "информирует", "подтверждает"};
// Words skipped after the verb, in any number and order, so that "tells the user that" goes as a
// whole.
constexpr std::array<std::string_view, 12> kAddresseeWords = {
    "us", "о", "you", "the", "user", "that", "об", "owner", "что", "вам", "customer", "recipient"};
// Each entry must end in a one-byte space, which glanceable() cuts off to get the punctuation.
constexpr std::array<std::string_view, 5> kClauseBreaks = {"; ", ". ", " \u2014 ", ", ", ": "};
constexpr std::array<std::string_view, 12> kMonthAbbreviations = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Genitive, the case a Russian date takes after the day number: "6 марта".
constexpr std::array<std::string_view, 12> kMonthGenitives = {
    "января", "февраля", "марта",    "апреля",  "мая",    "июня",
    "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
// After one of these the date needs no "on": "due tomorrow" becomes "due 6 Mar", not "due on 6
// Mar".
constexpr std::array<std::string_view, 14> kDayPrepositions = {
    "by",   "of",   "on",    "as",    "for",   "due",    "till",
    "from", "than", "until", "since", "after", "before", "starting"};
// In characters, not bytes; a line of exactly 100 is left whole.
constexpr std::size_t kMaxChars = 100;
// A break counts only with more than this many characters before it, so at least 50 remain.
constexpr std::size_t kMinBeforeBreak = 49;
constexpr std::string_view kEllipsis = "\u2026";

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::ranges::find(list, w) != list.end();
}

// Strips everything but letters and digits from both ends and lower-cases the rest: "(Says:" gives
// "says". Punctuation inside the word stays, and a lone dash gives an empty string, which matches
// no list.
std::string core_of(std::string_view word) {
  std::size_t a = 0;
  std::size_t b = word.size();
  while (a < b) {
    const auto ch = base::decode_utf8_lossy(word, a);
    if (words::alnum(ch.cp)) break;
    a += ch.length;
  }
  while (b > a) {
    const auto ch = base::decode_utf8_before(word, b);
    if (words::alnum(ch.cp)) break;
    b -= ch.length;
  }
  return words::lower(word.substr(a, b - a));
}

void strip_leading(std::string& s) {
  while (true) {
    if (s.starts_with(' ') || s.starts_with(',') || s.starts_with('-') || s.starts_with(':')) {
      s.erase(0, 1);
    } else if (s.starts_with("\u2014")) {
      // The em dash takes three bytes in UTF-8.
      s.erase(0, 3);
    } else {
      return;
    }
  }
}

// A final full stop is left alone; glanceable() relies on that to recognise a complete sentence.
void strip_trailing(std::string& s) {
  while (true) {
    if (s.ends_with(' ') || s.ends_with(',') || s.ends_with(':') || s.ends_with(';')) {
      s.pop_back();
    } else if (s.ends_with("\u2014")) {
      s.erase(s.size() - 3);
    } else {
      return;
    }
  }
}

std::string day_text(const Day& day, std::int64_t offset, bool russian) {
  // The shift carries over month ends, so 31 January plus one gives "1 Feb". A day that cannot be
  // shifted is used as it is.
  const Day d = dates::add_days(day, offset).value_or(day);
  const auto& months = russian ? kMonthGenitives : kMonthAbbreviations;
  return std::to_string(d.day) + " " + std::string(months[d.month - 1]);
}

struct Token {
  std::string text;
  bool word = false;
};

// Splits text into alternating runs of word and non-word characters, so two tokens after a word is
// always the next word. "Due today." gives "Due", " ", "today" and ".". Joining the tokens
// restores the input exactly.
std::vector<Token> tokens_of(std::string_view text) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = base::decode_utf8_lossy(text, i);
    const bool w = words::alnum(ch.cp);
    if (out.empty() || out.back().word != w) out.push_back({"", w});
    out.back().text.append(text.substr(i, ch.length));
    i += ch.length;
  }
  return out;
}

bool only_space(std::string_view s) { return !s.empty() && base::trim_unicode_space(s).empty(); }

// "tonight" keeps only the day; the time of day is lost.
std::optional<std::int64_t> english_offset(std::string_view low) {
  if (low == "today" || low == "tonight") return 0;
  if (low == "tomorrow") return 1;
  if (low == "yesterday") return -1;
  return std::nullopt;
}

std::optional<std::int64_t> russian_offset(std::string_view low) {
  if (low == "позавчера") return -2;
  if (low == "вчера") return -1;
  if (low == "сегодня") return 0;
  if (low == "завтра") return 1;
  if (low == "послезавтра") return 2;
  return std::nullopt;
}

struct LineRow {
  std::int64_t message;
  std::string line;
  std::optional<std::int64_t> sent_at;
  std::int64_t conversation;
};

// Rows are copied out before the caller starts updating the same table, so no update runs under an
// open cursor.
Result<std::vector<LineRow>> line_rows(const store::Connection& conn) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT c.message_id, c.one_liner, m.sent_at, m.conversation_id "
                                 "FROM classification c JOIN v_message m ON m.id = c.message_id "
                                 "WHERE c.one_liner IS NOT NULL AND c.one_liner <> ''"));
  std::vector<LineRow> out;
  while (true) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    out.push_back(
        {st.column_int64(0), st.column_text(1), sqlx::opt_int(st, 2), st.column_int64(3)});
  }
  return out;
}

// Without a usable sent time, the day words stay and only the glance step applies.
std::string rewritten(const std::string& line, std::optional<std::int64_t> sent,
                      const core::time::TimeZone& zone) {
  const auto day = sent ? classify::local_day(*sent, zone) : std::nullopt;
  return glanceable(day ? absolute_days(line, *day) : line);
}

}  // namespace

// "The sender says that invoice 12 is due" has its verb at index 2; "that" is skipped, four words
// remain, and the result is "Invoice 12 is due". Runs of white space become single spaces even
// when nothing is cut.
std::string glanceable(std::string_view text) {
  const auto w = words::runs(text, [](char32_t cp) { return !base::is_unicode_space(cp); });
  std::optional<std::size_t> verb;
  // A verb beyond the eighth word is taken as part of the message, not its opening.
  for (std::size_t i = 0; i < w.size() && i < 8; ++i) {
    if (in_list(kReportingVerbs, core_of(w[i]))) {
      verb = i;
      break;
    }
  }
  std::size_t cut = 0;
  // A verb in first place has no subject before it to drop, so the line stays.
  if (verb && *verb > 0) {
    // Punctuation before the verb means the words ahead of it hold a clause of their own, which a
    // cut would lose.
    const bool punctuated =
        std::any_of(w.begin(), w.begin() + static_cast<long>(*verb), [](const std::string& x) {
          const char c = x.back();
          return c == ',' || c == '.' || c == ':' || c == ';' || c == '!' || c == '?';
        });
    if (!punctuated) {
      std::size_t k = *verb + 1;
      while (k < w.size() && in_list(kAddresseeWords, core_of(w[k]))) ++k;
      // The cut is made only if at least three words remain.
      if (w.size() - std::min(k, w.size()) >= 3) cut = k;
    }
  }
  std::string out;
  for (std::size_t i = cut; i < w.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += w[i];
  }
  strip_leading(out);
  // Only a shortened line gets a new capital. The first character is decoded because a Cyrillic
  // letter takes more than one byte.
  if (cut > 0 && !out.empty()) {
    const auto first = base::decode_utf8_lossy(out, 0);
    out = base::unicode_upper(out.substr(0, first.length)) + out.substr(first.length);
  }
  if (words::chars(out) <= kMaxChars) return out;
  const std::string head = out.substr(0, base::utf8_prefix_length(out, kMaxChars));
  std::optional<std::size_t> best;
  std::string_view best_break;
  for (auto br : kClauseBreaks) {
    const auto pos = head.rfind(br);
    if (pos == std::string::npos) continue;
    if (words::chars(std::string_view(head).substr(0, pos)) <= kMinBeforeBreak) continue;
    // Among the breaks far enough in, the latest wins, to keep as much of the line as possible.
    if (!best || pos > *best) {
      best = pos;
      best_break = br;
    }
  }
  std::string kept;
  if (best) {
    // Drops the break's final space. Of the punctuation kept, only a full stop survives
    // strip_trailing(), and then the sentence is complete and needs no ellipsis.
    std::string_view punct = best_break.substr(0, best_break.size() - 1);
    kept = head.substr(0, *best + punct.size());
    strip_trailing(kept);
    if (kept.ends_with('.')) return kept;
  } else {
    const auto space = head.rfind(' ');
    // A head without any space is one long word and is cut inside it.
    kept = space == std::string::npos ? head : head.substr(0, space);
    strip_trailing(kept);
  }
  return kept + std::string(kEllipsis);
}

// With 5 March as the day, "Pay today" becomes "Pay on 5 Mar" and "Tomorrow we close" becomes "On
// 6 Mar we close". Everything but the day words is copied unchanged.
std::string absolute_days(std::string_view text, const Day& day) {
  const auto tokens = tokens_of(text);
  std::string out;
  std::string previous;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& tok = tokens[i];
    if (!tok.word) {
      out += tok.text;
      continue;
    }
    const std::string low = words::lower(tok.text);
    const std::string* next = nullptr;
    // Only white space may lie between, so "this, morning" is not read as one expression.
    if (i + 2 < tokens.size() && only_space(tokens[i + 1].text)) next = &tokens[i + 2].text;
    auto english = english_offset(low);
    std::size_t span = 1;
    if (!english && low == "this" && next) {
      const std::string n = words::lower(*next);
      if (n == "morning" || n == "afternoon" || n == "evening") {
        english = 0;
        // Covers "this", the space and the following word; the loop's own increment accounts for
        // one of the three.
        span = 3;
      }
    }
    if (english) {
      std::string replacement = day_text(day, *english, false);
      if (!in_list(kDayPrepositions, previous)) {
        const auto first = base::decode_utf8_lossy(tok.text, 0);
        // The capital follows the replaced word, so a day at the start of a sentence still opens
        // with one.
        replacement = (base::is_unicode_uppercase(first.cp) ? "On " : "on ") + replacement;
      }
      out += replacement;
      previous = low;
      i += span - 1;
      continue;
    }
    // Russian dates need no preposition, so the date simply takes the word's place.
    if (auto russian = russian_offset(low)) {
      out += day_text(day, *russian, true);
      previous = low;
      continue;
    }
    out += tok.text;
    previous = low;
  }
  return out;
}

// Returns the number of updates made, so a line changed in both passes counts twice. Each mark is
// set after its pass; an error returns before that and leaves the pass to be run again.
Result<std::int64_t> backfill(store::WriteTx& tx, const core::time::TimeZone& zone) {
  const auto& conn = tx.conn();
  std::int64_t total = 0;
  ORVEL_TRY(bool dates_done, extraction::meta_marked(conn, kDatesMark));
  if (!dates_done) {
    ORVEL_TRY(auto rows, line_rows(conn));
    for (const auto& row : rows) {
      const auto day = row.sent_at ? classify::local_day(*row.sent_at, zone) : std::nullopt;
      if (!day) continue;
      const std::string fresh = absolute_days(row.line, *day);
      // Unchanged lines are neither written nor reported, so their conversations are not touched.
      if (fresh == row.line) continue;
      ORVEL_TRY_VOID(sqlx::run(conn,
                               "UPDATE classification SET one_liner = ?2 WHERE message_id = ?1",
                               row.message, fresh));
      tx.touch_conversation(row.conversation);
      ++total;
    }
    ORVEL_TRY_VOID(extraction::set_meta_mark(conn, kDatesMark));
  }
  ORVEL_TRY(bool glance_done, extraction::meta_marked(conn, kGlanceableMark));
  if (!glance_done) {
    std::int64_t pass = 0;
    ORVEL_TRY(auto rows, line_rows(conn));
    for (const auto& row : rows) {
      const std::string fresh = rewritten(row.line, row.sent_at, zone);
      // A line that would shrink to nothing, such as one of dashes only, keeps its old text.
      if (fresh.empty() || fresh == row.line) continue;
      ORVEL_TRY_VOID(sqlx::run(conn,
                               "UPDATE classification SET one_liner = ?2 WHERE message_id = ?1",
                               row.message, fresh));
      tx.touch_conversation(row.conversation);
      ++pass;
    }
    // Digest items hold their own copy of the line, which the dates pass did not reach, so here
    // they get both steps.
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT d.digest_id, d.message_id, d.one_liner, m.sent_at FROM "
                                   "digest_item d JOIN v_message m ON m.id = d.message_id JOIN "
                                   "classification c ON c.message_id = d.message_id WHERE "
                                   "d.one_liner <> '' AND c.one_liner IS NOT NULL AND "
                                   "c.one_liner <> ''"));
    struct DigestRow {
      std::int64_t digest;
      std::int64_t message;
      std::string line;
      std::optional<std::int64_t> sent;
    };
    std::vector<DigestRow> items;
    while (true) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      items.push_back(
          {st.column_int64(0), st.column_int64(1), st.column_text(2), sqlx::opt_int(st, 3)});
    }
    for (const auto& item : items) {
      const std::string fresh = rewritten(item.line, item.sent, zone);
      if (fresh.empty() || fresh == item.line) continue;
      ORVEL_TRY_VOID(sqlx::run(conn,
                               "UPDATE digest_item SET one_liner = ?3 WHERE digest_id = ?1 AND "
                               "message_id = ?2",
                               item.digest, item.message, fresh));
      ++pass;
    }
    // Digest updates touch no conversation, so the topic is announced once for the whole pass.
    if (pass > 0) tx.changed(contract::enums::Topic::kThread);
    ORVEL_TRY_VOID(extraction::set_meta_mark(conn, kGlanceableMark));
    total += pass;
  }
  return total;
}

}  // namespace orvel::triage::one_liner
