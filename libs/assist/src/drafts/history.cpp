/*
 * Gathers how the user has written to a correspondent before and turns it into text blocks for
 * drafting a reply. select() widens the correspondent to the addresses of merged contacts and
 * reads sent mail from the store, mail of the current thread first and newer before older. card()
 * condenses that list into counts of register, greetings, sign-offs and languages, which
 * card_block() and register_line() put into words, while blocks() renders the mails themselves.
 * The functions share no changing state, but they rely on the order select() gives: ties in top()
 * and the size limit in blocks() both favour earlier entries.
 */
#include "orvel/assist/history.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/extract/lang.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"
#include "sqlx.h"

namespace orvel::assist::history {
namespace {

// Walks up to the contact each one was merged into, then down to every contact merged into
// the family, both at most 8 steps, for the confirmed addresses of the whole family.
constexpr std::string_view kFamily = R"(
WITH RECURSIVE
  up(id, depth) AS (
    SELECT contact_id, 0 FROM v_contact_address WHERE participant_id = ?1
    UNION
    SELECT c.merged_into, up.depth + 1 FROM up JOIN v_contact c ON c.id = up.id
     WHERE c.merged_into IS NOT NULL AND up.depth < 8),
  fam(id, depth) AS (
    SELECT id, 0 FROM up
    UNION
    SELECT c.id, fam.depth + 1 FROM fam JOIN v_contact c ON c.merged_into = fam.id
     WHERE fam.depth < 8)
SELECT DISTINCT ca.participant_id FROM v_contact_address ca
 WHERE ca.contact_id IN (SELECT id FROM fam) AND ca.confirmed = 1 AND ca.participant_id <> ?1
 ORDER BY ca.participant_id)";

// A recipient belongs to the domain row of its registrable domain, else of its literal domain
// (sync may leave the registrable one unknown): the key every policy reader uses.
std::string select_sql() {
  // The parameters are ?1 the thread, ?2 the context group, ?3 a JSON array of participant ids and
  // ?4 the row limit. select() reads the columns by position, so their order must stay in step
  // with it. Without a thread, ?1 is null: COALESCE makes the thread flag 0 and the recipient test
  // alone picks the mail. Drafts and AI-made mail the user sent unchanged are left out, as they
  // don't show the user's own style. The never_ai test covers recipients of every role, not just
  // To.
  return std::string(R"(
SELECT m.id, m.account_id, COALESCE(m.conversation_id = ?1, 0), m.sent_at, m.lang,
       CASE WHEN b.reply_text IS NULL AND b.text_plain IS NULL THEN COALESCE(m.snippet, '')
            ELSE COALESCE(b.reply_text, b.text_plain) END,
       (SELECT COUNT(*) FROM v_message_recipient r WHERE r.message_id = m.id AND r.role = 'to'),
       (b.reply_text IS NULL AND b.text_plain IS NULL)
  FROM v_message m
  JOIN v_account a ON a.id = m.account_id
  LEFT JOIN v_message_body b ON b.message_id = m.id
 WHERE m.is_outgoing = 1 AND m.deleted_at IS NULL
   AND a.context_group_id = ?2 AND a.ai_enabled = 1
   AND (m.conversation_id = ?1 OR EXISTS(
         SELECT 1 FROM v_message_recipient r
          WHERE r.message_id = m.id AND r.role = 'to'
            AND r.participant_id IN (SELECT value FROM json_each(?3))))
   AND NOT EXISTS(SELECT 1 FROM v_message_label ml JOIN v_label l ON l.id = ml.label_id
                   WHERE ml.message_id = m.id AND l.role = 'draft')
   AND NOT EXISTS(SELECT 1 FROM v_draft d
                   WHERE d.origin IN ('ai', 'mcp') AND d.state = 'sent'
                     AND d.untouched_by_user = 1 AND d.account_id = m.account_id
                     AND d.remote_message_id = m.remote_id)
   AND NOT EXISTS(SELECT 1 FROM v_message_recipient r
                    JOIN v_participant p ON p.id = r.participant_id
                    LEFT JOIN v_sender_policy sp ON sp.participant_id = p.id
                    LEFT JOIN v_domain_policy dp
                      ON dp.domain = COALESCE(p.registrable_domain, p.domain)
                   WHERE r.message_id = m.id
                     AND (COALESCE(sp.never_ai, 0) = 1 OR COALESCE(dp.never_ai, 0) = 1))
   AND )") +
         store::ai_gate::not_junk_sql("m") + R"(
 ORDER BY COALESCE(m.conversation_id = ?1, 0) DESC, m.sent_at DESC, m.id DESC
 LIMIT ?4)";
}

// select() skips mail from other threads that has this many To recipients or more, so 6 pass and 7
// do not. Mail of the current thread has no such limit.
constexpr std::size_t kMaxToOutsideThread = 7;

// Hyphen and apostrophe belong to the word, so "Anna-Maria" and "don't" are one token each.
bool history_word_char(char32_t cp) {
  return base::is_unicode_alphanumeric(cp) || cp == U'-' || cp == U'\'';
}

// A line feed counts as a sentence end, so the first word of a line is marked as a sentence start
// even after a line without closing punctuation.
bool history_sentence_end(char32_t cp) {
  return cp == U'\n' || cp == U'!' || cp == U'.' || cp == U'?' || cp == U'\u2026';
}

std::string lower(std::string_view text) {
  return base::unicode_lower(text, base::IllFormedUtf8::kKeep);
}

// The trimmed, non-empty lines of a text.
std::vector<std::string_view> content_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // `start` may equal the size, for an empty text or after a final line feed. substr() then gives
  // an empty line, which is dropped, and the next start lies past the end and stops the loop.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = base::trim_unicode_space(text.substr(start, end - start));
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Counts what white space separates, unlike words(): "well, yes" is two, and a dash standing alone
// counts as one.
std::size_t space_words(std::string_view text) {
  std::size_t count = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_lossy(text, i);
    i += c.length;
    if (base::is_unicode_space(c.cp)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++count;
    }
  }
  return count;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// greeting_of() tests whether the lower-cased first word starts with one of these. A greeting of
// several words is therefore listed by its first word, such as "guten" for "Guten Tag".
constexpr std::array<std::string_view, 27> kGreetingPrefixes = {
    "привет",    "приветик",  "здравствуй", "здравствуйте", "добрый",    "доброе",   "доброго",
    "уважаемый", "уважаемая", "уважаемые",  "здорово",      "хай",       "hi",       "hello",
    "hey",       "dear",      "hallo",      "guten",        "moin",      "liebe",    "lieber",
    "sehr",      "zdravo",    "ćao",        "cao",          "poštovani", "poštovana"};

// Compared in lower case. The array size is written out in these tables: an entry too many does
// not compile, while a size too large would leave empty strings at the end, and an empty prefix in
// kGreetingPrefixes would match every word.
constexpr std::array<std::string_view, 26> kInformalWords = {
    "du",    "dir",   "dich",  "dein",  "deine", "deinen", "deinem", "deiner", "deines",
    "ты",    "тебя",  "тебе",  "твой",  "твоя",  "твоё",   "твое",   "твои",   "твою",
    "тобой", "тобою", "твоей", "твоим", "твоих", "твоего", "твоему", "твоими"};

// Compared as written, because the capital carries the meaning: German "Sie" is the polite "you"
// while "sie" is "she" or "they", and Russian "Вы" differs from the plural "вы" in the same way.
constexpr std::array<std::string_view, 23> kFormalWords = {
    "Sie",  "Ihr",   "Ihre",  "Ihnen", "Ihren",  "Ihrem",  "Ihrer", "Ihres",
    "Вы",   "Вас",   "Вам",   "Ваш",   "Вами",   "Ваша",   "Ваше",  "Ваши",
    "Вашу", "Вашей", "Вашим", "Ваших", "Вашего", "Вашему", "Вашими"};

// Both greeting tables are compared with the lower-cased first two words of a mail, so an entry
// has to be a single lower-case word.
constexpr std::array<std::string_view, 10> kInformalGreetings = {
    "hi", "hey", "cao", "хай", "привет", "здорово", "приветик", "hallo", "ćao", "zdravo"};

constexpr std::array<std::string_view, 6> kFormalGreetings = {
    "dear", "sehr", "здравствуйте", "уважаемый", "уважаемая", "уважаемые"};

// Renders entries as «Hi Anna,» ×3, «Hello» ×1, or without the quotation marks as en ×4, de ×1.
// The escapes are the UTF-8 bytes of those marks and of the multiplication sign. `empty` stands in
// when there are no entries.
std::string counted_list(const Counted& items, bool quoted, std::string_view empty) {
  if (items.empty()) return std::string(empty);
  std::string out;
  for (const auto& [text, count] : items) {
    if (!out.empty()) out += ", ";
    if (quoted) {
      out += "\xc2\xab" + context::clip(text, 60) + "\xc2\xbb \xc3\x97" + std::to_string(count);
    } else {
      out += text + " \xc3\x97" + std::to_string(count);
    }
  }
  return out;
}

}  // namespace

Settings settings(const store::Connection& conn) {
  Settings out;
  const auto enabled = store::settings::value(conn, "ai.draftHistory", std::nullopt);
  // Only a stored boolean false turns the history off. A value of another type leaves it on.
  out.enabled = !(enabled.is_boolean() && !enabled.get<bool>());
  const auto count = store::settings::value(conn, "ai.draftHistoryCount", std::nullopt);
  if (count.is_number()) {
    // Fractions are cut off and the result is held between 1 and kMaxCount, so 4.9 gives 4 and
    // both 0 and -3 give 1. The clamp has to come before the cast, since converting a double
    // outside the target's range is undefined. A value that is not a number keeps the default.
    const double v = std::trunc(count.get<double>());
    out.count = static_cast<std::uint32_t>(std::clamp(v, 1.0, static_cast<double>(kMaxCount)));
  }
  return out;
}

// The given participant comes first and is in the result even when no contact is known for it. The
// other confirmed addresses of the merged contacts follow.
Result<std::vector<std::int64_t>> correspondent_participants(const store::Connection& conn,
                                                             std::int64_t participant) {
  std::vector<std::int64_t> out{participant};
  ORVEL_TRY(auto st, sqlx::query(conn, kFamily, participant));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    const auto id = st.column_int64(0);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// Returns at most `count` mails, possibly fewer, in the order of the query. Without a
// correspondent, just mail of the thread can match; without either, nothing does.
Result<std::vector<HistoryMail>> select(const store::Connection& conn,
                                        const context::Account& account,
                                        std::optional<std::int64_t> thread,
                                        std::optional<std::int64_t> correspondent,
                                        const std::optional<std::vector<std::int64_t>>& accounts,
                                        std::uint32_t count) {
  std::vector<HistoryMail> out;
  if (count == 0) return out;
  std::vector<std::int64_t> people;
  if (correspondent) {
    ORVEL_TRY(people, correspondent_participants(conn, *correspondent));
  }
  // An empty JSON array matches no recipient, so this value leaves the thread as the sole way into
  // the result. The same holds if building the JSON fails.
  std::string people_json = "[]";
  try {
    people_json = nlohmann::json(people).dump();
  } catch (const nlohmann::json::exception&) {
    people_json = "[]";
  }
  // Asks for three times as many rows because the loop below drops some: for 5 mails, 15 rows are
  // read. The widening comes before the multiplication, so a large count cannot overflow 32 bits.
  const auto rows = static_cast<std::int64_t>(count) * 3;
  static const std::string sql = select_sql();
  ORVEL_TRY(auto st, sqlx::query(conn, sql, thread, account.context_group_id, people_json, rows));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row || out.size() >= count) break;
    const auto mail_account = st.column_int64(1);
    // Without an account list every account passes, whereas a list that is present but empty lets
    // none through.
    if (accounts && std::find(accounts->begin(), accounts->end(), mail_account) == accounts->end())
      continue;
    HistoryMail mail;
    mail.id = st.column_int64(0);
    mail.this_thread = st.column_int64(2) != 0;
    mail.sent_at = st.column_int64(3);
    mail.lang = sqlx::opt_text(st, 4);
    mail.text = st.column_text(5);
    mail.to_count = st.column_int64(6);
    mail.preview_only = st.column_int64(7) != 0;
    if (base::trim_unicode_space(mail.text).empty()) continue;
    if (mail.to_count >= static_cast<std::int64_t>(kMaxToOutsideThread) && !mail.this_thread)
      continue;
    // The preview is cleaned before the language is detected, so detection works on the text that
    // is kept.
    if (mail.preview_only) mail.text = context::clean_preview(mail.text);
    // A stored "unknown" is treated like a missing language and detected again. After this step
    // the field holds a real result or nothing, so card() and dominant_language() don't count
    // "unknown" as a language.
    if (!mail.lang || *mail.lang == "unknown") {
      auto found = extract::lang::detect(mail.text);
      mail.lang = found == "unknown" ? std::nullopt : std::optional<std::string>(std::move(found));
    }
    out.push_back(std::move(mail));
  }
  return out;
}

// Counts equal texts and keeps the n most frequent. The comparison is exact, so "Hi," and "hi,"
// are separate entries.
Counted top(const std::vector<std::string>& texts, std::size_t n) {
  Counted out;
  for (const auto& t : texts) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == t; });
    if (it == out.end()) {
      out.emplace_back(t, 1);
    } else {
      ++it->second;
    }
  }
  // The stable sort leaves equal counts in the order they were first seen. With mails from
  // select(), where the current thread leads and newer mail precedes older, a tie goes to the text
  // from the earlier entry.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > n) out.resize(n);
  return out;
}

// Splits into words and marks those that open a sentence. In "Danke. Haben Sie Zeit?" the words
// "Danke" and "Haben" are marked, "Sie" and "Zeit" are not. register_of() needs the mark to tell a
// capital that means politeness from one that just starts a sentence.
std::vector<WordToken> words(std::string_view text) {
  std::vector<WordToken> out;
  bool start = true;
  std::string current;
  bool current_start = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_lossy(text, i);
    if (history_word_char(c.cp)) {
      if (current.empty()) {
        // The flag is taken at the first character of a word and then used up, so commas or spaces
        // before the next word do not make that word a sentence start.
        current_start = start;
        start = false;
      }
      current.append(text.substr(i, c.length));
    } else {
      if (!current.empty()) out.push_back({std::move(current), current_start});
      // The string has been moved from, which leaves its content unspecified. clear() makes it
      // empty again, and the test for a new word above depends on that.
      current.clear();
      if (history_sentence_end(c.cp)) start = true;
    }
    i += c.length;
  }
  if (!current.empty()) out.push_back({std::move(current), current_start});
  return out;
}

// Takes the first line as the greeting if it is short and either starts with a known greeting word
// or ends in "!" or ",". "Anna," thus counts without any table entry. A mail with one line of
// content has no greeting, as that line is the message itself. The line is returned as written, so
// the name or nickname is kept.
std::optional<std::string> greeting_of(std::string_view text) {
  const auto lines = content_lines(text);
  if (lines.size() < 2) return std::nullopt;
  const auto first = lines.front();
  if (base::utf8_char_count(first) > 50 || space_words(first) > 6) return std::nullopt;
  const auto tokens = words(first);
  if (!tokens.empty()) {
    const auto word = lower(tokens.front().text);
    for (auto prefix : kGreetingPrefixes) {
      if (std::string_view(word).starts_with(prefix)) return std::string(first);
    }
  }
  if (first.ends_with('!') || first.ends_with(',')) return std::string(first);
  return std::nullopt;
}

// Any last line of up to 30 characters and four words counts, unless it ends in a question mark.
// There is no word table here, so a closing name alone is also taken.
std::optional<std::string> signoff_of(std::string_view text) {
  const auto lines = content_lines(text);
  if (lines.size() < 2) return std::nullopt;
  const auto last = lines.back();
  if (base::utf8_char_count(last) > 30 || space_words(last) >= 5 || last.ends_with('?'))
    return std::nullopt;
  return std::string(last);
}

// Weighs the signs of informal and formal address in one mail. In "Здравствуйте, Анна! Как Вам
// план?" the greeting and the "Вам" inside the sentence each count as formal, which makes 2 to 0.
// A tie, including no signs at all, gives nullopt.
std::optional<Register> register_of(std::string_view text) {
  const auto tokens = words(text);
  if (tokens.empty()) return std::nullopt;
  std::size_t informal = 0;
  std::size_t formal = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& token = tokens[i];
    const auto low = lower(token.text);
    if (one_of(kInformalWords, low)) ++informal;
    // A formal pronoun that opens a sentence is not counted, since its capital would be there in
    // any case.
    if (!token.sentence_start && one_of(kFormalWords, token.text)) ++formal;
    if (i < 2) {
      if (one_of(kInformalGreetings, low)) ++informal;
      if (one_of(kFormalGreetings, low)) ++formal;
    }
  }
  if (formal > informal) return Register::kFormal;
  if (informal > formal) return Register::kInformal;
  return std::nullopt;
}

// Sums the mails up. Each mail adds at most one vote for informal or formal; one without a clear
// register adds none but still counts towards the length and the number of mails.
HistoryCard card(const std::vector<HistoryMail>& mails) {
  HistoryCard out;
  std::vector<std::size_t> lengths;
  std::vector<std::string> greetings;
  std::vector<std::string> sign_offs;
  std::vector<std::string> languages;
  for (const auto& mail : mails) {
    const auto reg = register_of(mail.text);
    if (reg == Register::kInformal) ++out.informal;
    if (reg == Register::kFormal) ++out.formal;
    lengths.push_back(space_words(mail.text));
    if (auto g = greeting_of(mail.text)) greetings.push_back(std::move(*g));
    if (auto s = signoff_of(mail.text)) sign_offs.push_back(std::move(*s));
    if (mail.lang) languages.push_back(*mail.lang);
  }
  const auto informal = out.informal;
  const auto formal = out.formal;
  if (informal == 0 && formal == 0) {
    out.register_ = CardRegister::kUnclear;
  } else if (informal >= 2 * std::max<std::size_t>(formal, 1) || (informal > 0 && formal == 0)) {
    out.register_ = CardRegister::kInformal;
  } else if ((formal > 0 && informal == 0) || formal >= 2 * informal) {
    out.register_ = CardRegister::kFormal;
  } else {
    out.register_ = CardRegister::kMixed;
  }
  std::sort(lengths.begin(), lengths.end());
  // For an even number of mails this is the upper of the two middle values: 10, 20, 30 and 40
  // words give 30. The list has to be sorted first.
  out.median_words = lengths.empty() ? 0 : lengths[lengths.size() / 2];
  out.greetings = top(greetings, 3);
  out.sign_offs = top(sign_offs, 3);
  out.languages = top(languages, 3);
  out.mails = mails.size();
  return out;
}

// Writes the card out as a block with the id "card", the id that register_line() refers to. The
// greetings and sign-offs are quoted from mail text, so the block is handed over as
// kernel::Untrusted.
kernel::Untrusted card_block(const HistoryCard& card) {
  std::string text =
      "How I wrote to this correspondent in my last " + std::to_string(card.mails) + " messages:\n";
  text += "- form of address: informal in " + std::to_string(card.informal) + ", formal in " +
          std::to_string(card.formal) + "\n";
  text += "- greetings I used: " + counted_list(card.greetings, true, "none seen") + "\n";
  text += "- sign-offs I used: " + counted_list(card.sign_offs, true, "none seen") + "\n";
  text += "- languages: " + counted_list(card.languages, false, "unknown") + "\n";
  text += "- typical length: about " + std::to_string(card.median_words) + " words";
  return {"card", std::move(text), kernel::UntrustedKind::kDocument};
}

std::string_view register_text(CardRegister value) {
  switch (value) {
    case CardRegister::kInformal:
      // The escaped bytes spell Russian "ты" here and "Вы" in the formal text below.
      return "informal (\xd1\x82\xd1\x8b / du / first name or nickname, casual greeting)";
    case CardRegister::kFormal:
      return "formal (\xd0\x92\xd1\x8b / Sie, polite greeting)";
    case CardRegister::kMixed:
      return "mixed (both informal and formal; follow the most recent message)";
    case CardRegister::kUnclear:
      break;
  }
  return "not clear from the messages";
}

// history_blocks should be true just when the output of blocks() goes along, because the first
// sentence describes its ids and order.
std::string register_line(const HistoryCard& card, bool history_blocks) {
  std::string line;
  if (history_blocks) {
    line +=
        "Blocks with ids h\xe2\x80\xa6 are my own earlier emails to this correspondent "
        "(oldest first). ";
  }
  line +=
      "The block id=card summarises how I write to this person. Mirror my register with them: "
      "the same form of address, the name or nickname exactly as I write it, a similar "
      "greeting, sign-off and length. My register with this person: " +
      std::string(register_text(card.register_)) + ".\n";
  return line;
}

// Shortens a text to `max` characters by taking out its middle and setting a marker there. Three
// fifths go to the head and the rest, less 5 for the marker with its line feeds, to the tail: 1000
// gives 600, 5 and 395. A text that fits is just trimmed.
std::string clip_middle(std::string_view text, std::size_t max) {
  const auto trimmed = base::trim_unicode_space(text);
  if (base::utf8_char_count(trimmed) <= max) return std::string(trimmed);
  const std::size_t head_chars = 3 * max / 5;
  auto head = trimmed.substr(0, base::utf8_prefix_length(trimmed, head_chars));
  const auto last_lf = head.rfind('\n');
  // Ends the head at a line break, unless that break comes too early. For a max of 1000 the break
  // must lie at byte 200 or later, a third of the 600 planned.
  if (last_lf != std::string_view::npos && last_lf >= 3 * max / 15) head = head.substr(0, last_lf);
  // The test keeps the unsigned subtraction from wrapping round. For a max of 10 the head takes 6,
  // the marker would need 5 more, and the tail is left empty.
  const std::size_t tail_chars = max >= head_chars + 5 ? max - head_chars - 5 : 0;
  const std::size_t total = base::utf8_char_count(trimmed);
  auto tail = trimmed.substr(base::utf8_prefix_length(trimmed, total - tail_chars));
  const auto first_lf = tail.find('\n');
  // Starts the tail on a fresh line if at least about a third of it remains. In a tail of 300
  // bytes, a break at 120 is used, while one at 250 would leave 50 and is ignored.
  if (first_lf != std::string_view::npos && tail.size() - first_lf >= tail.size() / 3) {
    tail = tail.substr(first_lf + 1);
  }
  return std::string(base::trim_unicode_space_end(head)) + "\n[\xe2\x80\xa6]\n" +
         std::string(base::trim_unicode_space_start(tail));
}

std::vector<kernel::Untrusted> blocks(const std::vector<HistoryMail>& mails,
                                      const std::vector<std::string>& shown) {
  std::vector<const HistoryMail*> kept;
  for (const auto& mail : mails) {
    const auto id = "m" + std::to_string(mail.id);
    // `shown` holds message ids in the form "m42". Mail already in the prompt under such an id is
    // not repeated as history.
    if (std::find(shown.begin(), shown.end(), id) == shown.end()) kept.push_back(&mail);
  }
  // Counts as at least one, so the division below is defined when nothing was kept.
  const std::size_t n = std::max<std::size_t>(kept.size(), 1);
  // The total budget is split evenly and then held between the two limits per mail. With many
  // mails the lower limit can exceed the even share.
  const std::size_t limit = std::max(kMailCharsMin, std::min(kMailCharsMax, kBlocksChars / n));
  std::vector<kernel::Untrusted> out;
  std::size_t total = 0;
  for (const auto* mail : kept) {
    auto clipped = clip_middle(mail->text, limit);
    total += base::utf8_char_count(clipped);
    // Because of that lower limit the sum can pass the budget. The loop then stops, so the mails
    // at the end of the list are the ones left out. Just the clipped texts are counted, not the
    // header lines.
    if (total > kBlocksChars) break;
    std::string text = "From: me (my earlier email to this correspondent";
    if (mail->this_thread) text += ", this thread";
    text += ")\nTo: " + std::to_string(std::max<std::int64_t>(mail->to_count, 1)) +
            " recipient(s)\nDate-ms: " + std::to_string(mail->sent_at) +
            "\nLanguage: " + mail->lang.value_or("unknown") + "\n";
    if (mail->preview_only) text += "Text: preview only (its first line)\n";
    text += "\n" + clipped;
    out.push_back({"h" + std::to_string(mail->id), std::move(text), kernel::UntrustedKind::kEmail});
  }
  // Mails are chosen from the front of the list, then turned round, so that newest-first input
  // reads oldest first, as register_line() announces. Reversing earlier would make the budget drop
  // the wrong end.
  std::reverse(out.begin(), out.end());
  return out;
}

// Mails without a known language have no say. If two languages are equally frequent, the one met
// first in the list wins.
std::optional<std::string> dominant_language(const std::vector<HistoryMail>& mails) {
  std::vector<std::string> langs;
  for (const auto& mail : mails) {
    if (mail.lang) langs.push_back(*mail.lang);
  }
  auto best = top(langs, 1);
  if (best.empty()) return std::nullopt;
  return std::move(best.front().first);
}

std::vector<std::string> recipient_labels(
    const std::vector<contract::types::common::AddressRef>& to,
    const std::vector<contract::types::common::AddressRef>& cc,
    const std::vector<contract::types::common::AddressRef>& bcc) {
  std::vector<std::string> out;
  for (const auto* list : {&to, &cc, &bcc}) {
    for (const auto& a : *list) {
      if (a.name) {
        out.push_back(*a.name);
      } else {
        // Without a name, the part of the address before the "@" is used. If there is no "@",
        // find() gives npos and substr() returns the whole address.
        out.push_back(a.address.substr(0, a.address.find('@')));
      }
    }
  }
  return out;
}

}  // namespace orvel::assist::history
