// The verdicts of the draft checks and the acknowledgement test.
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "orvel/assist/draft_check.h"
#include "orvel/assist/draft_reply.h"
#include "orvel/assist/reply.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::draft_check {
namespace {

// check() looks for these anywhere in the lower-cased reply, so an entry has to be lower case
// itself. A phrase needs no word boundary around it.
constexpr auto kAbstention = std::to_array<std::string_view>({"no reply needed",
                                                              "no reply is needed",
                                                              "no reply is required",
                                                              "no response needed",
                                                              "no response is needed",
                                                              "no response is required",
                                                              "nothing to reply",
                                                              "nothing to respond",
                                                              "does not require a reply",
                                                              "doesn't require a reply",
                                                              "does not require a response",
                                                              "doesn't require a response",
                                                              "no need to reply",
                                                              "came through empty",
                                                              "message appears to be empty",
                                                              "message seems to be empty",
                                                              "message is empty",
                                                              "as an ai",
                                                              "i'm an ai",
                                                              "ответ не требуется",
                                                              "не требует ответа",
                                                              "отвечать не нужно",
                                                              "нечего ответить",
                                                              "пришло пустым",
                                                              "письмо пустое",
                                                              "keine antwort erforderlich",
                                                              "nije potreban odgovor"});

// Used by check() through starts_with_phrase(), which compares them with the output of
// normalized_line(). An entry must therefore be spelled the way that function would return it.
constexpr auto kGreetings =
    std::to_array<std::string_view>({"hi",           "hello",         "hey",
                                     "dear",         "good morning",  "good afternoon",
                                     "good evening", "greetings",     "привет",
                                     "приветствую",  "здравствуй",    "здравствуйте",
                                     "добрый день",  "доброе утро",   "добрый вечер",
                                     "уважаемый",    "уважаемая",     "уважаемые",
                                     "дорогой",      "дорогая",       "hallo",
                                     "guten tag",    "guten morgen",  "liebe",
                                     "lieber",       "sehr geehrte",  "sehr geehrter",
                                     "zdravo",       "ćao",           "cao",
                                     "поздрав",      "здраво",        "hola",
                                     "buenos días",  "buenas tardes", "estimado",
                                     "estimada",     "bonjour",       "salut",
                                     "ciao",         "buongiorno"});

// acknowledgement_only() compares these with single words from words_of(), which are lower-cased
// runs of letters and digits. An entry with a space, hyphen or apostrophe could not match, which
// is why "thank you" is held as two entries.
constexpr auto kAckWords = std::to_array<std::string_view>(
    {"ok",        "okay",      "k",        "thanks",       "thank",
     "thx",       "you",       "so",       "much",         "great",
     "perfect",   "good",      "fine",     "sounds",       "got",
     "it",        "noted",     "agreed",   "deal",         "sure",
     "cool",      "nice",      "see",      "then",         "tomorrow",
     "soon",      "later",     "will",     "do",           "all",
     "right",     "alright",   "received", "many",         "a",
     "lot",       "again",     "cheers",   "super",        "excellent",
     "wonderful", "awesome",   "yes",      "yep",          "понял",
     "поняла",    "поняли",    "принято",  "принял",       "приняла",
     "спасибо",   "большое",   "огромное", "благодарю",    "ок",
     "окей",      "хорошо",    "отлично",  "договорились", "до",
     "завтра",    "встречи",   "связи",    "скорого",      "понятно",
     "ясно",      "супер",     "ладно",    "да",           "конечно",
     "чудесно",   "прекрасно", "вас",      "тебе",         "вам",
     "hvala",     "važi",      "vazi",     "dogovoreno",   "odlično",
     "odlicno",   "vidimo",    "se",       "sutra",        "danke",
     "gracias",   "perfecto",  "vale"});

// Searched as substrings of the lower-cased text between brackets, so a stem such as "компани"
// covers several endings. Short entries match inside longer words too: "day" is found in
// "[Monday]".
constexpr auto kPlaceholderWords = std::to_array<std::string_view>(
    {"name",      "имя",         "date",    "дата",  "time",   "время", "company",
     "компани",   "insert",      "встав",   "your",  "ваш",    "твой",  "recipient",
     "получател", "placeholder", "number",  "номер", "amount", "сумм",  "address",
     "адрес",     "phone",       "телефон", "link",  "ссылк",  "title", "должност",
     "day",       "день",        "detail",  "детал", "fill",   "заполн"});

std::string lower(std::string_view text) {
  return base::unicode_lower(text, base::IllFormedUtf8::kKeep);
}

// Soft hyphen, combining grapheme joiner, zero-width space, non-joiner and joiner, word joiner and
// byte order mark. Left inside a word, they would make it differ from the same word in the phrase
// tables although it looks alike on screen.
bool invisible(char32_t cp) {
  return cp == 0xAD || cp == 0x34F || cp == 0x200B || cp == 0x200C || cp == 0x200D ||
         cp == 0x2060 || cp == 0xFEFF;
}

// The text without invisible characters, no-break spaces made plain.
std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_lossy(text, i);
    if (!invisible(c.cp)) {
      if (c.cp == 0xA0) {
        out.push_back(' ');
      } else {
        // Copies the source bytes rather than re-encoding the decoded character, so malformed
        // input passes through as it was written.
        out.append(text.substr(i, c.length));
      }
    }
    i += c.length;
  }
  return out;
}

// Runs of letters and digits, lower-cased (or as written).
std::vector<std::string> words_of(std::string_view text, bool lowered = true) {
  std::vector<std::string> out;
  std::string word;
  // The loop runs one step past the end, where `in` is false, so a word that reaches the end of
  // the text is pushed by the same branch as the others. In "ok, thx" the comma closes "ok" and
  // the extra step closes "thx".
  for (std::size_t i = 0; i <= text.size();) {
    base::Utf8Char c{};
    if (i < text.size()) c = base::decode_utf8_lossy(text, i);
    const bool in = i < text.size() && base::is_unicode_alphanumeric(c.cp);
    if (in) {
      word.append(text.substr(i, c.length));
    } else if (!word.empty()) {
      out.push_back(lowered ? lower(word) : word);
      word.clear();
    }
    i += i < text.size() ? c.length : 1;
  }
  return out;
}

// The lines are views into the text, so it must outlive them. An empty text gives one empty line,
// a final line feed gives a trailing empty line, and a carriage return before the line feed is
// dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// True when the normalised line equals a phrase, or starts with one and has at most max_words
// words after it. With a limit of 3, "hi anna" passes, while "hi could you send this" has four
// words left and does not, so a greeting that runs on into real content stays part of the body.
template <std::size_t N>
bool starts_with_phrase(std::string_view line, const std::array<std::string_view, N>& phrases,
                        std::size_t max_words) {
  const auto norm = normalized_line(line);
  if (norm.empty()) return false;
  for (const auto phrase : phrases) {
    if (norm == phrase) return true;
    if (!std::string_view(norm).starts_with(phrase)) continue;
    const auto rest = std::string_view(norm).substr(phrase.size());
    // The rest cannot be empty here, because a line equal to the phrase has already returned, so
    // position 0 can be decoded.
    const auto next = base::decode_utf8_lossy(rest, 0);
    // The phrase has to end where a word ends, which keeps "hi" from matching "history". The
    // search goes on instead of failing because a longer entry may still fit: "sehr geehrter" is
    // turned down for "sehr geehrte" and then matches its own entry.
    if (base::is_unicode_alphanumeric(next.cp)) continue;
    if (words_of(rest).size() <= max_words) return true;
  }
  return false;
}

// Matches the whole normalised owner name or exactly one of its words. For the name "anna k
// smith", the lines "anna" and "smith" match, but "k" is below two characters and "anna smith" is
// neither the whole name nor one word. Without an owner name nothing matches.
bool owner_name_line(std::string_view line, const std::optional<std::string>& owner) {
  if (!owner) return false;
  const auto name = normalized_line(*owner);
  if (name.empty()) return false;
  const auto norm = normalized_line(line);
  if (norm == name) return true;
  for (std::size_t i = 0; i < name.size();) {
    // Without a further space, find() gives npos, and min() turns that into the end of the name.
    // The last word is then cut correctly and the next step ends the loop.
    const auto j = std::min(name.find(' ', i), name.size());
    const auto word = std::string_view(name).substr(i, j - i);
    if (base::utf8_char_count(word) >= 2 && norm == word) return true;
    i = j + 1;
  }
  return false;
}

// The runs overlap: 5 words give one run, 7 give three, and fewer than 5 give none. The space
// after each word keeps "ab c" and "a bc" apart. echoes() builds its runs in the same form, so the
// two must change together.
std::set<std::string> five_word_runs(const std::vector<std::string>& words) {
  std::set<std::string> out;
  for (std::size_t i = 0; i + 5 <= words.size(); ++i) {
    std::string run;
    for (std::size_t k = i; k < i + 5; ++k) run += words[k] + ' ';
    out.insert(run);
  }
  return out;
}

// Tells whether the body mostly repeats the message it answers, by the share of its five-word runs
// that also occur there. Case and punctuation don't count, since both sides go through words_of().
// The target is cleaned by visible() here; check() has already done that to the body.
bool echoes(std::string_view body, std::string_view target) {
  const auto words = words_of(body);
  // A body this short may share a run by chance. The limit also means at least three runs are
  // counted below, so the ratio is never taken over zero runs.
  if (words.size() < 7) return false;
  const auto theirs = five_word_runs(words_of(visible(target)));
  std::size_t runs = 0;
  std::size_t found = 0;
  for (std::size_t i = 0; i + 5 <= words.size(); ++i) {
    std::string run;
    for (std::size_t k = i; k < i + 5; ++k) run += words[k] + ' ';
    ++runs;
    if (theirs.contains(run)) ++found;
  }
  // A share of 60 percent in whole numbers. Seven words make 3 runs and need 2 found (20 >= 18);
  // ten words make 6 runs and need 4 (40 >= 36).
  return 10 * found >= 6 * runs;
}

// Decides whether one bracketed piece is a blank left to fill in. `open` and `close` are the byte
// positions of the two brackets, with close after open. Empty content, content over 40 characters,
// and content holding an '@' or a URL scheme separator are ruled out first.
bool qualifies(std::string_view text, std::size_t open, std::size_t close, char kind) {
  const auto inside = base::trim_unicode_space(text.substr(open + 1, close - open - 1));
  if (inside.empty() || base::utf8_char_count(inside) > 40) return false;
  if (inside.find('@') != inside.npos || inside.find("://") != inside.npos) return false;
  // Square brackets followed directly by a parenthesised web or mail target are a Markdown link,
  // whose label may well hold a word like "link" or "address". This has to come before the word
  // search.
  if (kind == '[' && close + 1 < text.size() && text[close + 1] == '(') {
    const auto after = lower(base::trim_unicode_space_start(text.substr(close + 2)));
    if (after.starts_with("http://") || after.starts_with("https://") ||
        after.starts_with("mailto:")) {
      return false;
    }
  }
  const auto lowered = lower(inside);
  for (const auto word : kPlaceholderWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  // Without a known word, the content still counts if all its letters are upper case and there are
  // at least three. "[ABC 12]" counts, "[OK]" has too few letters, and "[Abc]" fails at the first
  // small letter. Digits and punctuation are passed over.
  std::size_t letters = 0;
  for (std::size_t i = 0; i < inside.size();) {
    const auto c = base::decode_utf8_lossy(inside, i);
    i += c.length;
    if (!base::is_unicode_alphabetic(c.cp)) continue;
    if (!base::is_unicode_uppercase(c.cp)) return false;
    ++letters;
  }
  return letters >= 3;
}

}  // namespace

bool has_placeholder(std::string_view text) {
  if (text.find("{{") != text.npos || text.find("___") != text.npos) return true;
  for (const auto& word : words_of(text, false)) {
    if (word == "TODO" || word == "TBD" || word == "XXX") return true;
  }
  for (const auto& [open_char, close_char] : {std::pair{'[', ']'}, std::pair{'<', '>'}}) {
    std::size_t at = 0;
    for (;;) {
      const auto open = text.find(open_char, at);
      if (open == text.npos) break;
      const auto close = text.find(close_char, open + 1);
      if (close == text.npos) break;
      if (qualifies(text, open, close, open_char)) return true;
      // A pair that does not qualify is stepped over whole, so the search resumes behind its
      // closing bracket and a later pair can still be found.
      at = close + 1;
    }
  }
  return false;
}

// Gives the first verdict that applies, or nullopt when the reply has real content and nothing
// against it. The order decides the result: "[[name]]" is reported as "unfinished_marker" because
// that test comes before the placeholder one. The views returned are of string literals, so they
// stay valid after the local strings are gone.
std::optional<std::string_view> check(std::string_view reply, const CheckContext& context) {
  // `text` and the lines taken from it below are views into this string, so it has to live to the
  // end of the function.
  const auto shown = visible(reply);
  const auto text = base::trim_unicode_space(shown);
  bool any = false;
  // A reply made up of punctuation or emoji alone has no letter or digit and counts as empty.
  for (std::size_t i = 0; i < text.size() && !any;) {
    const auto c = base::decode_utf8_lossy(text, i);
    i += c.length;
    any = base::is_unicode_alphanumeric(c.cp);
  }
  if (!any) return "empty";
  if (text.find("[[") != text.npos || text.find("]]") != text.npos) return "unfinished_marker";
  // A long reply may mention such a phrase in passing, for example telling someone that there is
  // no need to reply to a form, so the phrases count only up to 400 characters.
  if (base::utf8_char_count(text) <= 400) {
    const auto lowered = lower(text);
    for (const auto phrase : kAbstention) {
      if (lowered.find(phrase) != std::string::npos) return "abstention";
    }
  }
  if (has_placeholder(text)) return "placeholder";
  std::set<std::string> signature;
  for (const auto line : lines_of(context.signatures)) {
    auto norm = normalized_line(line);
    if (!norm.empty()) signature.insert(std::move(norm));
  }
  bool signature_seen = false;
  bool greeting_seen = false;
  std::string body;
  for (const auto line : lines_of(text)) {
    const auto norm = normalized_line(line);
    if (norm.empty()) continue;
    // Signature lines are tested before greetings, so an owner name that is also a line of the
    // signature counts as signature and does not set greeting_seen.
    if (signature.contains(norm)) {
      signature_seen = true;
    } else if (starts_with_phrase(line, kGreetings, 3) || is_sign_off_line(line) ||
               owner_name_line(line, context.owner_name)) {
      greeting_seen = true;
    } else {
      if (!body.empty()) body += '\n';
      // The line is kept as written, not normalised, because echoes() does its own splitting into
      // words.
      body.append(line);
    }
  }
  if (!body.empty()) {
    if (context.target_text && echoes(body, *context.target_text)) return "quote_echo";
    return std::nullopt;
  }
  // With both a greeting and a signature but no body, the verdict is "greeting_only".
  if (signature_seen && !greeting_seen) return "signature_only";
  return "greeting_only";
}

// True when the message, without its sign-off and closing name, is 1 to 12 words that all stand in
// kAckWords. "Thanks a lot, see you tomorrow" passes with six words; one word outside the table is
// enough to fail. A question mark anywhere rules the message out, even below the sign-off.
bool acknowledgement_only(std::string_view message) {
  const auto text = visible(message);
  if (text.find('?') != std::string::npos) return false;
  std::vector<std::string_view> taken;
  for (const auto raw : lines_of(text)) {
    const auto line = base::trim_unicode_space(raw);
    if (line.empty()) continue;
    // Everything from the sign-off on is dropped. The first line with content is kept even if it
    // reads as a sign-off, so that a message of just that line still has words to judge.
    if (!taken.empty() && (is_sign_off_line(line) || begins_with_sign_off(line, 3))) break;
    taken.push_back(line);
  }
  // A closing name would fail the word table, so it is removed, but just when a line stands before
  // it. "Thanks!" followed by "Anna" is judged on "Thanks!" alone.
  if (taken.size() > 1) {
    const auto last = taken.back();
    // A name's words are what white space separates: "Anna-Maria Smith" is two.
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i < last.size();) {
      const auto c = base::decode_utf8_lossy(last, i);
      if (base::is_unicode_space(c.cp)) {
        if (i > start) words.push_back(last.substr(start, i - start));
        start = i + c.length;
      }
      i += c.length;
    }
    if (start < last.size()) words.push_back(last.substr(start));
    // A name here is one or two words of letters, hyphens and full stops, each starting with a
    // capital. "See you" is kept as text because of its small "y".
    bool name_like = !words.empty() && words.size() <= 2;
    for (std::size_t i = 0; i < last.size() && name_like;) {
      const auto c = base::decode_utf8_lossy(last, i);
      i += c.length;
      name_like = base::is_unicode_alphabetic(c.cp) || base::is_unicode_space(c.cp) ||
                  c.cp == U'-' || c.cp == U'.';
    }
    for (const auto& w : words) {
      name_like = name_like && base::is_unicode_uppercase(base::decode_utf8_lossy(w, 0).cp);
    }
    if (name_like) taken.pop_back();
  }
  std::string joined;
  for (const auto line : taken) {
    joined.append(line);
    // The space keeps the last word of one line from joining the first word of the next.
    joined.push_back(' ');
  }
  const auto words = words_of(joined);
  if (words.empty() || words.size() > 12) return false;
  return std::all_of(words.begin(), words.end(), [](const std::string& w) {
    return std::find(kAckWords.begin(), kAckWords.end(), w) != kAckWords.end();
  });
}

}  // namespace orvel::assist::draft_check

namespace orvel::assist::ai_draft {

namespace {
// The message being answered: the chosen target if it is in the list and not excluded, otherwise
// the last message in the list that is neither the owner's nor excluded. A target may be the
// owner's own message, since from_me is tested only in the second search. The pointer leads into
// ctx.messages and is valid no longer than that list.
const context::ThreadMessage* answered(const reply::ReplyContext& ctx) {
  if (ctx.target) {
    for (const auto& m : ctx.messages) {
      if (m.id == *ctx.target && !m.excluded) return &m;
    }
  }
  for (auto it = ctx.messages.rbegin(); it != ctx.messages.rend(); ++it) {
    if (!it->from_me && !it->excluded) return &*it;
  }
  return nullptr;
}
}  // namespace

// Without a message to answer this is nullopt, and check() then skips the comparison for echoes.
std::optional<std::string> check_target(const reply::ReplyContext& ctx) {
  const auto* m = answered(ctx);
  if (m == nullptr) return std::nullopt;
  return m->text;
}

// Turns a reply into a verdict, or nullopt when it can be used. A given no_reply reason wins if
// the draft was prepared or the text is blank. Otherwise the reason is set aside and the text is
// checked on its merits.
std::optional<std::string> judge_reply(std::string_view text,
                                       const std::optional<std::string>& no_reply,
                                       std::optional<bool> addressed_to_owner,
                                       const reply::ReplyContext& ctx) {
  if (no_reply && (ctx.prepared || base::trim_unicode_space(text).empty())) {
    return "no_reply:" + *no_reply;
  }
  // An unset addressed_to_owner also differs from true, so for the roles "cc" and "other" a
  // prepared draft needs an explicit true to go further.
  if (!no_reply && ctx.prepared && (ctx.my_role == "cc" || ctx.my_role == "other") &&
      addressed_to_owner != true) {
    return std::string("no_reply:not_addressed");
  }
  const draft_check::CheckContext check{known_signatures(ctx), check_target(ctx), ctx.owner_name};
  if (auto verdict = draft_check::check(text, check)) return std::string(*verdict);
  return std::nullopt;
}

// Uses the same signatures and owner name as judge_reply(), but passes no target text.
std::pair<std::string, std::vector<MarkedSpan>> tidy_reply(std::string_view text,
                                                           const std::vector<MarkedSpan>& spans,
                                                           const reply::ReplyContext& ctx) {
  const draft_check::CheckContext check{known_signatures(ctx), std::nullopt, ctx.owner_name};
  return draft_check::tidy_reply(text, spans, check);
}

// Settles a prepared draft from the incoming message alone, before any reply text exists. A
// preview is not judged, because a "Thanks!" at its start may be followed by a question in the
// full message.
std::optional<std::string> declined_before_model(const reply::ReplyContext& ctx) {
  const auto* m = answered(ctx);
  if (m == nullptr || !ctx.prepared || m->preview_only) return std::nullopt;
  if (draft_check::acknowledgement_only(m->text)) return std::string("no_reply:ack_only");
  return std::nullopt;
}

}  // namespace orvel::assist::ai_draft
