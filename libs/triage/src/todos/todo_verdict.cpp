// To-dos from a classification verdict: text cleaning, the word tests that find duplicates
// and reply-only tasks, the replacement of a message's AI to-dos, and the one-time due pass.
#include <algorithm>
#include <array>
#include <set>

#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/core/classify.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/todos.h"
#include "stmt.h"
#include "text_words.h"

namespace orvel::triage::todos {

namespace {

// Words are lower-cased before the lookup, so entries must be in lower case. The array size has to
// follow the list when it changes.
constexpr std::array<std::string_view, 34> kStopWords = {
    "the", "a",  "an",   "to",   "for", "by", "before", "your", "my",   "of",     "and", "on",
    "in",  "at", "with", "from", "it",  "is", "be",     "this", "that", "please", "и",   "в",
    "на",  "до", "для",  "по",   "с",   "к",  "о",      "не",   "мой",  "ваш"};
constexpr std::array<std::string_view, 6> kReplyWords = {"reply",  "answer",   "respond",
                                                         "ответь", "ответить", "ответьте"};
// Words that merely phrase a request for an answer. overlapping_task ignores them so that the
// remaining words decide.
constexpr std::array<std::string_view, 20> kReplyFillers = {
    "if",     "can",     "you",      "let",      "know",     "back",       "ли",
    "reply",  "could",   "answer",   "respond",  "confirm",  "whether",    "ответь",
    "можете", "сможете", "ответить", "ответьте", "сообщить", "подтвердить"};
constexpr std::size_t kVerdictLimit = 5;
constexpr std::int64_t kDuplicateWindowMs = 5'184'000'000;  // 60 days
constexpr std::size_t kTagReach = 40;

using WordSet = std::set<std::string>;

// A set, so a repeated word counts once in the overlap ratios.
WordSet word_set(std::string_view text) {
  const auto w = significant_words(text);
  return WordSet(w.begin(), w.end());
}

std::size_t common(const WordSet& a, const WordSet& b) {
  std::size_t c = 0;
  for (const auto& w : a) c += b.contains(w) ? 1 : 0;
  return c;
}

// The search resumes after the inserted text, so a replacement is not scanned again: "&amp;amp;"
// becomes "&amp;" and not "&".
void replace_every(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// Replaces each tag with a space so that neighbouring words stay apart: "a<br>b" gives "a b". A
// "<" not followed by a letter or "/" is kept, as in "x < 5".
std::string strip_tags(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      out += text[i++];
      continue;
    }
    const bool opens =
        i + 1 < text.size() && (base::ascii_is_alpha(text[i + 1]) || text[i + 1] == '/');
    if (opens) {
      // The ">" must lie within the first 40 characters counted from the "<".
      std::size_t j = i;
      std::size_t count = 0;
      std::optional<std::size_t> close;
      while (j < text.size() && count < kTagReach) {
        if (text[j] == '>') {
          close = j;
          break;
        }
        // Advances by whole characters, so the reach is the same for Cyrillic and Latin text.
        j += base::decode_utf8_lossy(text, j).length;
        ++count;
      }
      if (close) {
        out += ' ';
        i = *close + 1;
        continue;
      }
    }
    // With no ">" in reach the "<" is ordinary text. Only this byte is consumed, so a real tag
    // that starts right after it is still found.
    out += '<';
    ++i;
  }
  return out;
}

// Removes the JSON key left when a model's answer leaks into the text. From {"text": "Call Anna"}
// it leaves  "Call Anna"} with its quotes and brace, which balance_brackets and strip_quotes then
// clear.
std::string strip_key_prefix(std::string text) {
  for (std::string_view word : {"text", "todo", "task"}) {
    const std::string key = "\"" + std::string(word) + "\":";
    const auto pos = text.find(key);
    if (pos == std::string::npos) continue;
    // The key must be preceded by nothing but spaces, commas and opening brackets; a quoted key in
    // the middle of a sentence is left alone.
    const bool clean_before =
        std::all_of(text.begin(), text.begin() + static_cast<long>(pos),
                    [](char c) { return c == ' ' || c == ',' || c == '[' || c == '{'; });
    if (clean_before) text = text.substr(pos + key.size());
  }
  return text;
}

// Drops brackets without a partner and keeps the text inside them. In "(see [note)" the ")" meets
// an open "[" and is dropped, then both openers are left over, giving "see note".
std::string balance_brackets(std::string_view text) {
  std::vector<std::size_t> stack;  // positions in `out` of open brackets
  std::string out;
  for (char c : text) {
    if (c == '(' || c == '[' || c == '{') {
      stack.push_back(out.size());
      out += c;
    } else if (c == ')' || c == ']' || c == '}') {
      const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (!stack.empty() && out[stack.back()] == want) {
        stack.pop_back();
        out += c;
      }
    } else {
      out += c;
    }
  }
  // Erasing from the last position backwards keeps the earlier stored positions valid.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) out.erase(*it, 1);
  return out;
}

// Repeats until a pass changes nothing, since removing a quote can expose spaces or another quote.
// Each changing pass shortens the text, so the loop ends.
std::string strip_quotes(std::string text) {
  while (true) {
    const std::string before = text;
    text = std::string(base::trim_unicode_space(text));
    const auto quotes = std::ranges::count(text, '"');
    // An odd count means a quote lacks its partner, and one at the end is removed before one at
    // the start. An unpaired quote in the middle is left as it is.
    if (quotes % 2 == 1) {
      if (!text.empty() && text.back() == '"') {
        text.pop_back();
      } else if (!text.empty() && text.front() == '"') {
        text.erase(0, 1);
      }
    } else if (quotes == 2 && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      text = text.substr(1, text.size() - 2);
    }
    if (text == before) return text;
  }
}

// Finds domain-like words: "(Example.com)," yields "example.com". Addresses with "@" are skipped,
// and "3.14" fails because its last label is not made of letters.
std::vector<std::string> domain_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece :
       words::runs(text, [](char32_t cp) { return !base::is_unicode_space(cp); })) {
    // Trim non-alphanumeric characters at both ends.
    std::size_t a = 0;
    std::size_t b = piece.size();
    while (a < b) {
      const auto ch = base::decode_utf8_lossy(piece, a);
      if (words::alnum(ch.cp)) break;
      a += ch.length;
    }
    while (b > a) {
      const auto ch = base::decode_utf8_before(piece, b);
      if (words::alnum(ch.cp)) break;
      b -= ch.length;
    }
    const std::string token = words::lower(std::string_view(piece).substr(a, b - a));
    if (token.find('@') != std::string::npos || token.find('.') == std::string::npos) continue;
    std::vector<std::string_view> labels;
    std::size_t s = 0;
    // Runs one step past the last character so that the final label is closed too.
    for (std::size_t k = 0; k <= token.size(); ++k) {
      if (k == token.size() || token[k] == '.') {
        labels.push_back(std::string_view(token).substr(s, k - s));
        s = k + 1;
      }
    }
    bool ok = labels.size() >= 2;
    for (auto l : labels) {
      // An empty label, as in "a..com", disqualifies the token.
      if (l.empty()) ok = false;
      for (std::size_t k = 0; ok && k < l.size();) {
        const auto ch = base::decode_utf8_lossy(l, k);
        if (!words::alnum(ch.cp) && ch.cp != '-') ok = false;
        k += ch.length;
      }
    }
    if (ok) {
      const auto last = labels.back();
      ok = words::chars(last) >= 2;
      for (std::size_t k = 0; ok && k < last.size();) {
        const auto ch = base::decode_utf8_lossy(last, k);
        if (!words::alpha(ch.cp)) ok = false;
        k += ch.length;
      }
    }
    if (ok) out.push_back(token);
  }
  return out;
}

}  // namespace

// Keeps the words in text order, repeats included. is_reply_task and same_domain_task depend on
// that order, because they look at the first word.
std::vector<std::string> significant_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto& w : words::alnum_words(text)) {
    std::string low = words::lower(w);
    if (words::chars(low) < 2) continue;
    if (std::ranges::find(kStopWords, low) != kStopWords.end()) continue;
    out.push_back(std::move(low));
  }
  return out;
}

// Turns raw verdict text into a storable task, or nullopt if too little is left. Each step works
// on the result of the one before, so their order matters.
std::optional<std::string> clean_text(std::string_view text) {
  // Tags go before entities are decoded, so strip_tags does not take an escaped "&lt;b&gt;" for
  // markup.
  std::string s = strip_tags(text);
  replace_every(s, "&nbsp;", " ");
  replace_every(s, "&lt;", "<");
  replace_every(s, "&gt;", ">");
  replace_every(s, "&quot;", "\"");
  replace_every(s, "&#39;", "'");
  // Decoded last: "&amp;lt;" ends up as the literal "&lt;" and is not decoded a second time into
  // "<".
  replace_every(s, "&amp;", "&");
  s = core::classify::sanitize_text(s);
  s = strip_key_prefix(std::move(s));
  s = balance_brackets(s);
  s = core::classify::sanitize_text(s);
  s = strip_quotes(std::move(s));
  std::size_t letters = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto ch = base::decode_utf8_lossy(s, i);
    if (words::alpha(ch.cp)) ++letters;
    i += ch.length;
  }
  // Text such as "12/05" has no letters and is no task.
  if (letters < 2) return std::nullopt;
  return s;
}

// Decided by the first significant word: "Please reply to Anna" qualifies because "please" is a
// stop word, while "Send a reply" starts with "send" and does not.
bool is_reply_task(std::string_view text) {
  const auto w = significant_words(text);
  return !w.empty() && std::ranges::find(kReplyWords, w.front()) != kReplyWords.end();
}

bool near_duplicate(std::string_view a, std::string_view b) {
  const WordSet sa = word_set(a);
  const WordSet sb = word_set(b);
  // With no significant words on one side there is nothing to count, so the trimmed texts must be
  // equal, ignoring ASCII case.
  if (sa.empty() || sb.empty()) {
    return base::ascii_lower(base::trim_unicode_space(a)) ==
           base::ascii_lower(base::trim_unicode_space(b));
  }
  const std::size_t c = common(sa, sb);
  const std::size_t m = std::min(sa.size(), sb.size());
  const std::size_t u = sa.size() + sb.size() - c;
  // True when the smaller set of at least two words lies wholly in the other, or when shared words
  // make up 60% of the union. Two sets of four sharing three have a union of 5, and 30 >= 30
  // passes. A lone "call" against "call Anna about rent" gives 10 against 24 and fails.
  if ((m > 1 && c == m) || 10 * c >= 6 * u) return true;
  return same_domain_task(a, b);
}

// Looser than near_duplicate and used among the to-dos of one verdict, where two wordings of the
// same request are likely. "Confirm whether you can attend meeting" and "Reply if meeting attend
// works" match once the fillers are gone.
bool overlapping_task(std::string_view a, std::string_view b) {
  auto without_fillers = [](std::string_view text) {
    WordSet out;
    for (auto& w : significant_words(text)) {
      if (std::ranges::find(kReplyFillers, w) == kReplyFillers.end()) out.insert(std::move(w));
    }
    return out;
  };
  const WordSet sa = without_fillers(a);
  const WordSet sb = without_fillers(b);
  const std::size_t m = std::min(sa.size(), sb.size());
  // Two thirds of the smaller set must be shared: 2 of 3 passes with 6 >= 6. Sets of one word are
  // left to near_duplicate.
  if (m > 1 && 3 * common(sa, sb) >= 2 * m) return true;
  return near_duplicate(a, b);
}

// Treats two texts as one task if they name the same domain and also agree on their first
// significant word or on another telling word. The domain alone is not enough, since one site can
// be the subject of several tasks.
bool same_domain_task(std::string_view a, std::string_view b) {
  const auto da = domain_tokens(a);
  const auto db_ = domain_tokens(b);
  const bool shared = std::ranges::any_of(
      da, [&](const std::string& d) { return std::ranges::find(db_, d) != db_.end(); });
  if (!shared) return false;
  const auto wa = significant_words(a);
  const auto wb = significant_words(b);
  if (!wa.empty() && !wb.empty() && wa.front() == wb.front()) return true;
  // Labels of the domains themselves are excluded below; otherwise a shared domain would supply
  // its own matching word.
  std::set<std::string> labels;
  for (const auto* list : {&da, &db_}) {
    for (const auto& d : *list) {
      std::size_t s = 0;
      for (std::size_t k = 0; k <= d.size(); ++k) {
        if (k == d.size() || d[k] == '.') {
          labels.insert(d.substr(s, k - s));
          s = k + 1;
        }
      }
    }
  }
  const WordSet sb(wb.begin(), wb.end());
  for (const auto& w : wa) {
    // Short words and, in the next line, pure numbers such as a year are too weak as evidence.
    // "Check invoice from example.com" and "Pay example.com invoice" match on "invoice".
    if (!sb.contains(w) || words::chars(w) < 4 || labels.contains(w)) continue;
    if (std::ranges::all_of(w, [](char c) { return base::ascii_is_digit(c); })) continue;
    return true;
  }
  return false;
}

// Rebuilds the open AI to-dos of one message. Everything goes through the caller's transaction, so
// the old rows and the new ones change together if the caller rolls back on error.
Result<void> replace_from_verdict(store::WriteTx& tx, std::int64_t account, std::int64_t message,
                                  std::span<const VerdictTodo> todos, bool urgent, std::int64_t now,
                                  const core::time::TimeZone& zone) {
  const auto& conn = tx.conn();
  // Runs first so that the duplicate queries below do not match the message's own old rows.
  // Finished to-dos and those without a confidence are kept.
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "DELETE FROM todo WHERE message_id=?1 AND status='open' AND "
                           "confidence IS NOT NULL",
                           message));
  ORVEL_TRY(Load planned, load(conn, now, zone));
  const auto today = classify::local_day(now, zone);
  ORVEL_TRY(auto sent, sqlx::one_int(conn, "SELECT sent_at FROM v_message WHERE id = ?1", message));
  // Relative wording such as "tomorrow" counts from the day the message was sent. Today stands in
  // when that day is unknown, and past_check then stays off, since nothing can be said about days
  // gone by since sending.
  std::optional<Day> reference = today;
  bool past_check = false;
  if (sent && *sent >= 1) {
    if (auto d = classify::local_day(*sent, zone)) {
      reference = d;
      past_check = true;
    }
  }
  std::optional<std::int64_t> today_start;
  if (today) {
    if (auto m = core::time::to_instant(core::time::CivilDateTime{*today}, zone)) today_start = *m;
  }
  // Lifts a due that lies before today to the start of today. It serves the other side's tasks,
  // whose dates do not go through due_ms.
  auto raised = [&](std::optional<std::int64_t> moment) {
    if (moment && today_start && *moment < *today_start) return today_start;
    return moment;
  };
  std::vector<std::string> accepted;
  std::size_t looked = 0;
  for (const auto& todo : todos) {
    // Counts every entry looked at, including those rejected below, so a sixth entry is not
    // reached even if earlier ones were unusable.
    if (looked++ >= kVerdictLimit) break;
    auto cleaned = clean_text(todo.text);
    if (!cleaned) continue;
    // The shortened text is the one compared and stored, so the exact match on text below can find
    // an earlier row.
    const std::string text = db::short_text(*cleaned, kTextChars);
    if (std::ranges::any_of(accepted,
                            [&](const std::string& e) { return overlapping_task(e, text); })) {
      continue;
    }
    // Recorded before the database checks: a task that is already stored still blocks later
    // rewordings of it in the same verdict.
    accepted.push_back(text);
    ORVEL_TRY(
        auto exists,
        sqlx::one_int(conn, "SELECT EXISTS(SELECT 1 FROM todo WHERE message_id=?1 AND text=?2)",
                      message, text));
    // The test ignores status, so a task the user has already finished is not created again when
    // the message is classified anew.
    if (exists.value_or(0) != 0) continue;
    const bool mine = todo.owner == contract::types::triage::TodoOwner::kMe;
    const std::string owner = mine ? "me" : "them";
    // Looks for the same task from other messages too, limited to the same account and owner and
    // to recent open rows.
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT text FROM todo WHERE account_id=?1 AND owner=?2 AND "
                                   "status='open' AND created_at>=?3",
                                   account, owner, base::sat_sub(now, kDuplicateWindowMs)));
    bool duplicate = false;
    while (!duplicate) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      duplicate = near_duplicate(st.column_text(0), text);
    }
    if (duplicate) continue;
    const auto stated = reference ? stated_due(text, *reference) : std::nullopt;
    // Skips a task whose stated day fell between sending and now: sent on the 3rd, due by the 5th,
    // processed on the 10th. A stated day before the sending day does not count as lapsed here.
    if (past_check && stated && today && !(*stated < *reference) && *stated < *today) continue;
    std::optional<std::int64_t> due;
    // A date read from the text is used when the verdict gives none, and for the user's own tasks
    // it is passed as explicit. A due in the verdict takes precedence.
    if (!todo.due && stated) {
      const std::string due_text = dates::iso(*stated);
      due = mine ? due_ms(due_text, true, urgent, planned, zone)
                 : raised(extraction::parse_when(due_text, zone));
    } else if (mine) {
      due = due_ms(todo.due, todo.due_explicit.value_or(false), urgent, planned, zone);
    } else if (todo.due) {
      due = raised(extraction::parse_when(*todo.due, zone));
    }
    // The non-null confidence is what lets the delete above, list_ranked and backfill_due
    // recognise the row as AI-made.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "INSERT INTO todo(account_id, message_id, text, due_at, owner, "
                             "status, confidence, created_at) VALUES(?1,?2,?3,?4,?5,'open',0.8,?6)",
                             account, message, text, due, owner, now));
  }
  // The change names the message; its conversation is touched as well, so that the thread
  // index sees the new to-dos.
  tx.changed_id(contract::enums::Topic::kThread, std::to_string(message));
  ORVEL_TRY(auto conversation,
            sqlx::one_int(conn, "SELECT conversation_id FROM v_message WHERE id=?1", message));
  if (conversation) tx.touch_conversation(*conversation);
  return {};
}

// Gives a due to the user's open AI to-dos that lack one. A stored mark makes later calls return 0
// at once, and the result is the number of rows changed.
Result<std::int64_t> backfill_due(store::WriteTx& tx, std::int64_t now,
                                  const core::time::TimeZone& zone) {
  const auto& conn = tx.conn();
  ORVEL_TRY(bool marked, extraction::meta_marked(conn, kDueMark));
  if (marked) return 0;
  struct Row {
    std::int64_t id;
    std::string text;
    std::int64_t created_at;
    bool urgent;
  };
  // All rows are read first and the block ends the statement, so the updates below do not alter
  // the table while it is being read.
  std::vector<Row> rows;
  {
    ORVEL_TRY(
        auto st,
        sqlx::query(conn,
                    "SELECT t.id, t.text, t.created_at, ci.urgent FROM todo t LEFT JOIN "
                    "v_message m ON m.id = t.message_id\n"
                    "    LEFT JOIN v_conv_index ci ON ci.conversation_id = m.conversation_id\n"
                    "    WHERE t.status = 'open' AND t.owner = 'me' AND t.due_at IS NULL "
                    "AND t.confidence IS NOT NULL\n"
                    "    ORDER BY t.created_at, t.id"));
    while (true) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      rows.push_back({st.column_int64(0), st.column_text(1), st.column_int64(2),
                      sqlx::opt_int(st, 3).value_or(0) == 1});
    }
  }
  ORVEL_TRY(Load planned, load(conn, now, zone));
  std::int64_t updated = 0;
  for (const auto& row : rows) {
    std::optional<Day> stated;
    // Day words in the text are resolved against the day the to-do was created, not the day of
    // this pass.
    if (auto reference = classify::local_day(row.created_at, zone)) {
      stated = stated_due(row.text, *reference);
    }
    // A day found in the text is passed as explicit; without one, plan_due picks a day from the
    // urgency and the load.
    const Day day = plan_due(stated, stated.has_value(), row.urgent, planned);
    auto due = core::time::to_instant(core::time::CivilDateTime{day}, zone);
    // A row whose day has no instant in the zone keeps its empty due, and it is not retried
    // because the mark below is set anyway.
    if (!due) continue;
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE todo SET due_at = ?2 WHERE id = ?1", row.id, *due));
    ++updated;
  }
  // Set after the loop, so an error on the way returns without the mark and the pass can run
  // again.
  ORVEL_TRY_VOID(extraction::set_meta_mark(conn, kDueMark));
  if (updated > 0) tx.changed_id(contract::enums::Topic::kThread, "0");
  return updated;
}

}  // namespace orvel::triage::todos
