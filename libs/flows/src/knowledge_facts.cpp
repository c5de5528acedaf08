// Facts the model reads out of mail: the answer's records, the checks before a fact is kept,
// the end of validity a mail states, forwards and forwarded automated mail, and the two
// insert paths (the workflow's, unjournaled, and a kept source's, logged for undo).
#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/json_int.h"
#include "orvel/core/classify.h"
#include "orvel/core/gate.h"
#include "orvel/core/time.h"
#include "orvel/flows/flow_edit.h"
#include "orvel/flows/knowledge.h"
#include "orvel/flows/knowledge_source.h"
#include "orvel/flows/store.h"
#include "orvel/flows/templates.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::flows::knowledge {
namespace {

namespace ct = core::time;
using Json = nlohmann::json;

// Turns a model's JSON answer into fact records, filters them and writes the survivors as
// knowledge_item rows inside the caller's transaction. facts_of reads the records, and usable_fact
// is the shared gate: repair_problem, kept_facts and insert_extracted all ask it, so a change
// there moves what is complained about, what is kept and what is stored together. Dates run from
// parse_rfc9557 through named_day to stated_end, which yields the instant a fact stops being
// valid. The line readers below recognise forwards, from which kept_facts takes current facts
// only.
constexpr std::size_t kFactMinLetters = 8;
constexpr std::size_t kFactMaxChars = 300;
constexpr std::size_t kLinesRead = 400;
// Bounds for a validity given in days; insert_extracted clamps to them, so 7 becomes 30 and 1000
// becomes 365.
constexpr std::int64_t kValidDaysMin = 30;
constexpr std::int64_t kValidDaysMax = 365;

// ---- the answer's records ---------------------------------------------------------------------

std::optional<std::optional<std::string>> optional_text(const Json& v) {
  // Two levels of optional keep two cases apart: an inner empty value means null or absent, which
  // is allowed, while an outer empty value means the wrong type, which makes fact_of refuse the
  // record.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::nullopt;
  return std::optional<std::string>(v.get<std::string>());
}

std::optional<std::optional<std::int64_t>> optional_days(const Json& v) {
  if (v.is_null()) return std::optional<std::int64_t>();
  if (const auto days = contract::json_i64(v)) return std::optional<std::int64_t>(*days);
  return std::nullopt;
}

// Accepts a record in two shapes, an object with named members or an array of exactly six values
// in the order kind, name, tier, text, days, until. Tier and text must be strings; the other four
// may be null, and in the object form may be missing.
std::optional<ExtractedFact> fact_of(const Json& v) {
  // Static because the lambda and the pointers below refer to it: an absent member then reads as
  // JSON null instead of needing a separate case.
  static const Json kNull;
  const auto member = [&](const char* key) -> const Json& {
    if (v.is_object()) {
      const auto it = v.find(key);
      return it == v.end() ? kNull : *it;
    }
    return kNull;
  };
  const Json* kind = &kNull;
  const Json* name = &kNull;
  const Json* tier = &kNull;
  const Json* text = &kNull;
  const Json* days = &kNull;
  const Json* until = &kNull;
  if (v.is_object()) {
    kind = &member("entityKind");
    name = &member("entityName");
    tier = &member("tier");
    // "fact" is another name of "text": both given is the text given twice.
    if (v.contains("text") && v.contains("fact")) return std::nullopt;
    text = v.contains("text") ? &member("text") : &member("fact");
    days = &member("validDays");
    until = &member("validUntil");
  } else if (v.is_array() && v.size() == 6) {
    kind = &v[0];
    name = &v[1];
    tier = &v[2];
    text = &v[3];
    days = &v[4];
    until = &v[5];
  } else {
    return std::nullopt;
  }
  if (!tier->is_string() || !text->is_string()) return std::nullopt;
  ExtractedFact out;
  // The tier is kept as written and not checked against a list; later code compares it with
  // "current" and handles any other word as durable.
  out.tier = tier->get<std::string>();
  out.text = text->get<std::string>();
  auto k = optional_text(*kind);
  auto n = optional_text(*name);
  auto d = optional_days(*days);
  auto u = optional_text(*until);
  if (!k || !n || !d || !u) return std::nullopt;
  out.entity_kind = std::move(*k);
  out.entity_name = std::move(*n);
  out.valid_days = *d;
  out.valid_until = std::move(*u);
  return out;
}

// ---- dates ------------------------------------------------------------------------------------

// A cursor over the text of one date; every reader leaves it unchanged when it fails.
struct Scan {
  std::string_view s;
  std::size_t at = 0;

  bool done() const { return at >= s.size(); }
  bool peek(char c) const { return at < s.size() && s[at] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++at;
    return true;
  }
  // Reads exactly n digits or nothing. The position moves only after all n have matched, which
  // lets read_clock try for minutes or seconds and carry on from the same place when there are
  // none.
  std::optional<int> digits(std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    at += n;
    return v;
  }
};

struct Parsed {
  ct::CivilDate date;
  bool has_time = false;
  int hour = 0;
  int minute = 0;
  int second = 0;
  enum class Offset : std::uint8_t { kNone, kZulu, kNumeric } offset = Offset::kNone;
  std::int64_t offset_seconds = 0;
};

// Reads YYYY-MM-DD or YYYYMMDD. A signed year needs six digits, as in +002025-03-31, and minus
// zero is refused. The first hyphen settles the form, so 2025-0331 fails. On failure both the
// cursor and out may already have changed, so the result must be checked before either is used.
bool read_date(Scan& sc, ct::CivilDate& out) {
  std::int32_t year = 0;
  if (sc.peek('+') || sc.peek('-')) {
    const bool negative = sc.s[sc.at] == '-';
    ++sc.at;
    const auto y = sc.digits(6);
    if (!y || (negative && *y == 0)) return false;
    year = negative ? -*y : *y;
  } else {
    const auto y = sc.digits(4);
    if (!y) return false;
    year = *y;
  }
  if (year < -9999 || year > 9999) return false;
  const bool extended = sc.eat('-');
  const auto month = sc.digits(2);
  if (!month) return false;
  if (extended && !sc.eat('-')) return false;
  const auto day = sc.digits(2);
  if (!day) return false;
  out = ct::CivilDate{year, static_cast<std::uint8_t>(*month), static_cast<std::uint8_t>(*day)};
  return *month >= 1 && *month <= 12 && ct::is_valid(out);
}

// hh, hh:mm, hh:mm:ss or their basic forms; with `fraction` a fraction after the seconds.
bool read_clock(Scan& sc, int& h, int& m, int& s, bool fraction) {
  const auto hour = sc.digits(2);
  if (!hour || *hour > 23) return false;
  h = *hour;
  m = 0;
  s = 0;
  const bool extended = sc.eat(':');
  const auto minute = sc.digits(2);
  // Without a colon a bare hour is complete, as in T10; after a colon the minutes are required, so
  // "10:" and "10:5" fail.
  if (!minute) return !extended;
  if (*minute > 59) return false;
  m = *minute;
  const std::size_t before_seconds = sc.at;
  // The separator before the seconds must match the one before the minutes. For 10:30 no second
  // colon follows and the time ends there. For 1030:15 the colon is eaten, then given back, and
  // parse_rfc9557 refuses the text because of what is left over.
  if (extended != sc.eat(':')) {
    sc.at = before_seconds;
    return true;
  }
  const auto second = sc.digits(2);
  if (!second) {
    if (extended) return false;
    return true;
  }
  if (*second > 60) return false;
  // A leap second, 60, is accepted and stored as 59, so that the time stays within the range of an
  // ordinary minute.
  s = std::min(*second, 59);
  if (fraction && (sc.peek('.') || sc.peek(','))) {
    ++sc.at;
    std::size_t n = 0;
    while (!sc.done() && sc.s[sc.at] >= '0' && sc.s[sc.at] <= '9') {
      ++sc.at;
      ++n;
    }
    // A fraction needs one to nine digits; its value is checked for form and then dropped.
    if (n == 0 || n > 9) return false;
  }
  return true;
}

std::optional<Parsed> parse_rfc9557(std::string_view text) {
  Scan sc{text};
  Parsed p;
  if (!read_date(sc, p.date)) return std::nullopt;
  // The time is optional, but a T or a blank after the date commits to one: "2025-03-31 at noon"
  // fails here instead of being read as a plain date.
  if (sc.peek('T') || sc.peek('t') || sc.peek(' ')) {
    ++sc.at;
    if (!read_clock(sc, p.hour, p.minute, p.second, true)) return std::nullopt;
    p.has_time = true;
    if (sc.eat('Z') || sc.eat('z')) {
      p.offset = Parsed::Offset::kZulu;
    } else if (sc.peek('+') || sc.peek('-')) {
      const bool negative = sc.s[sc.at] == '-';
      ++sc.at;
      int h = 0;
      int m = 0;
      int s = 0;
      if (!read_clock(sc, h, m, s, false)) return std::nullopt;
      // For example, +05:30 gives 5 * 3600 + 30 * 60 = 19800 seconds.
      const std::int64_t seconds = h * 3600 + m * 60 + s;
      p.offset = Parsed::Offset::kNumeric;
      p.offset_seconds = negative ? -seconds : seconds;
    }
  }
  // Bracketed annotations (a zone name, a calendar) are allowed and not used.
  while (sc.eat('[')) {
    const auto close = text.find(']', sc.at);
    // An unclosed or empty bracket fails, and the next test refuses a bracket opened inside
    // another. Several annotations in a row are fine.
    if (close == std::string_view::npos || close == sc.at) return std::nullopt;
    if (text.substr(sc.at, close - sc.at).find('[') != std::string_view::npos) return std::nullopt;
    sc.at = close + 1;
  }
  // The whole text has to be consumed, so a date followed by other words is not taken for a date.
  if (!sc.done()) return std::nullopt;
  return p;
}

// The day the text names: as a calendar date (a "Z" offset fails), else as an instant whose
// day is read in the zone.
std::optional<ct::CivilDate> named_day(std::string_view text, const ct::TimeZone& zone) {
  const auto p = parse_rfc9557(text);
  if (!p) return std::nullopt;
  // A text with a numeric offset or none names the day that is written in it, whatever the zone.
  // With Z the day depends on the zone: 2025-03-31T23:30Z is 1 April where clocks are two hours
  // ahead of UTC.
  if (p->offset != Parsed::Offset::kZulu) return p->date;
  // Only a "Z" instant reaches here: a numeric offset already read as a calendar date.
  ct::CivilDateTime local{p->date, static_cast<std::uint8_t>(p->hour),
                          static_cast<std::uint8_t>(p->minute),
                          static_cast<std::uint8_t>(p->second), 0};
  const auto utc = ct::to_instant(local, ct::TimeZone::utc());
  if (!utc) return std::nullopt;
  const auto civil = ct::to_civil(*utc - p->offset_seconds * 1000, zone);
  if (!civil) return std::nullopt;
  return civil->date;
}

// ---- lines ------------------------------------------------------------------------------------

constexpr std::string_view kForwardMarkers[] = {
    "forwarded message",      "begin forwarded message", "original message",
    "пересылаемое сообщение", "пересланное сообщение",   "weitergeleitete nachricht",
    "prosleđena poruka"};
// Written in lower case, like the markers above, because they are compared with lines that
// first_lines has already lower-cased.
constexpr std::string_view kSenderPrefixes[] = {"from:", "от:", "von:", "od:"};

// The first 400 lines, trimmed and lower-cased.
std::vector<std::string> first_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The bound includes text.size(), so empty text, or text ending in a line break, still yields a
  // last empty line. The break below then ends the loop.
  while (out.size() < kLinesRead && at <= text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(base::unicode_lower(base::trim_unicode_space(line), base::IllFormedUtf8::kKeep));
    if (end == text.size()) break;
    at = end + 1;
  }
  return out;
}

// The marker may stand anywhere in the line, so dashes or a colon around it do not matter.
bool has_marker(std::string_view line) {
  return std::ranges::any_of(kForwardMarkers,
                             [&](std::string_view m) { return line.find(m) != line.npos; });
}

std::size_t alphabetic_count(std::string_view text) {
  std::size_t n = 0;
  // Counts code points and not bytes: a Cyrillic word of eight letters takes 16 bytes but counts
  // as 8.
  for (const char32_t cp : base::lossy_code_points(text)) {
    if (base::is_unicode_alphabetic(cp)) ++n;
  }
  return n;
}

std::string numbers(const std::vector<std::size_t>& list) {
  std::string out;
  for (const auto n : list) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n);
  }
  return out;
}

// The comparison is exact, so "Person" is not known and the fact is stored without an entity. The
// returned view points into the argument, which must outlive it.
std::optional<std::string_view> known_kind(const std::optional<std::string>& kind) {
  if (!kind) return std::nullopt;
  if (*kind == "person" || *kind == "company" || *kind == "project") return std::string_view(*kind);
  return std::nullopt;
}

// Anything but company and project becomes a person, so callers pass a kind that known_kind has
// accepted.
tf::KnowledgeEntityKind kind_value(std::string_view kind) {
  if (kind == "company") return tf::KnowledgeEntityKind::kCompany;
  if (kind == "project") return tf::KnowledgeEntityKind::kProject;
  return tf::KnowledgeEntityKind::kPerson;
}

}  // namespace

std::vector<ExtractedFact> facts_of(const Json* answer) {
  std::vector<ExtractedFact> out;
  if (answer == nullptr || !answer->is_object()) return out;
  const auto items = answer->find("items");
  if (items == answer->end() || !items->is_array()) return out;
  for (const auto& element : *items) {
    auto fact = fact_of(element);
    // One unreadable record discards the whole answer, including the records already read. Callers
    // see the same empty list as for an answer with no items.
    if (!fact) return {};
    out.push_back(std::move(*fact));
  }
  return out;
}

// Returns a cleaned copy, or nothing when the text cannot be kept. The limits apply to the
// sanitized text: at least 8 letters, at most 300 characters, no URL and no @ sign. "Ok 12345" has
// two letters and is refused.
std::optional<ExtractedFact> usable_fact(const ExtractedFact& fact) {
  ExtractedFact out = fact;
  out.text = core::classify::sanitize_text(fact.text);
  if (alphabetic_count(out.text) < kFactMinLetters ||
      base::utf8_char_count(out.text) > kFactMaxChars || core::classify::contains_url(out.text) ||
      out.text.find('@') != std::string::npos) {
    return std::nullopt;
  }
  // An unreadable end date does not cost the fact; the date alone is dropped and insert_extracted
  // falls back to the days or the default. UTC serves here just to test that the date reads, and
  // the account of the real zone is taken at insertion.
  out.valid_until.reset();
  if (fact.valid_until) {
    const std::string trimmed(base::trim_unicode_space(*fact.valid_until));
    if (stated_end(trimmed, ct::TimeZone::utc())) out.valid_until = trimmed;
  }
  return out;
}

// Gives the exclusive end of the named day, which is midnight at the start of the next day in the
// zone. "2025-03-31" is therefore valid through all of 31 March and ends as 1 April begins.
std::optional<std::int64_t> stated_end(std::string_view text, const ct::TimeZone& zone) {
  const auto day = named_day(base::trim_unicode_space(text), zone);
  // The last day of 9999 is refused as an end: the day after it would fall in the year 10000.
  if (!day || *day == ct::CivilDate{9999, 12, 31}) return std::nullopt;
  const auto next = ct::add_days(*day, 1);
  if (!next) return std::nullopt;
  // At a gap or a fold the offset before the change holds, which is what the conversion
  // gives for both.
  const auto end = ct::to_instant(ct::CivilDateTime{*next, 0, 0, 0, 0}, zone);
  if (!end) return std::nullopt;
  return *end;
}

// Words the complaint that ask_repaired sends back, or returns nothing when no repair is needed.
// Items are counted from 1. With items 2 and 4 unusable and a bad date in item 3 it reads "item 2,
// 4 had an empty or unreadable text; item 3 had a validUntil that is not a YYYY-MM-DD date".
std::optional<std::string> repair_problem(const std::vector<ExtractedFact>& facts) {
  std::vector<std::size_t> unusable;
  std::vector<std::size_t> bad_dates;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const auto usable = usable_fact(facts[i]);
    if (!usable) {
      unusable.push_back(i + 1);
      // An item with unusable text is reported for that alone, and its date is not looked at.
      continue;
    }
    if (facts[i].valid_until) {
      const auto trimmed = base::trim_unicode_space(*facts[i].valid_until);
      // A blank date counts as no date and is not complained about.
      if (!trimmed.empty() && !stated_end(trimmed, ct::TimeZone::utc())) bad_dates.push_back(i + 1);
    }
  }
  std::vector<std::string> parts;
  if (!unusable.empty())
    parts.push_back("item " + numbers(unusable) + " had an empty or unreadable text");
  if (!bad_dates.empty()) {
    parts.push_back("item " + numbers(bad_dates) +
                    " had a validUntil that is not a YYYY-MM-DD date");
  }
  if (parts.empty()) return std::nullopt;
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += "; " + parts[i];
  return out;
}

bool is_forward(std::string_view text) {
  return std::ranges::any_of(first_lines(text), [](const std::string& l) { return has_marker(l); });
}

// Finds the first forward marker, then the first sender line after it, and tests the address
// there. That one line decides: if it holds no address the answer is false, and later sender lines
// are not read.
bool forwards_automated_mail(std::string_view text) {
  const auto lines = first_lines(text);
  std::size_t i = 0;
  while (i < lines.size() && !has_marker(lines[i])) ++i;
  // Steps past the marker line itself. Where no marker was found, i already equals the number of
  // lines, so the loop does not run and the answer is false.
  for (++i; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const auto prefix = std::ranges::find_if(
        kSenderPrefixes, [&](std::string_view p) { return line.starts_with(p); });
    if (prefix == std::end(kSenderPrefixes)) continue;
    std::string_view rest = std::string_view(line).substr(prefix->size());
    // With a display name the address follows the last "<"; without one the whole rest of the line
    // is searched for a word with an @ in it.
    if (const auto lt = rest.rfind('<'); lt != std::string_view::npos) rest = rest.substr(lt + 1);
    rest = base::trim_unicode_space(rest);
    while (rest.ends_with('>')) rest.remove_suffix(1);
    // Words part at any white space (text taken from HTML keeps its no-break spaces).
    const std::string words = base::collapse_unicode_space(rest);
    std::string_view left = words;
    while (!left.empty()) {
      const auto blank = left.find(' ');
      std::string_view word = left.substr(0, blank);
      left = blank == std::string_view::npos ? std::string_view{} : left.substr(blank + 1);
      if (word.find('@') == std::string_view::npos) continue;
      // Quotes, brackets and commas around the address are stripped, because the no-reply test
      // should see the bare address.
      constexpr std::string_view kStrip = "\"(),<>";
      while (!word.empty() && kStrip.find(word.front()) != std::string_view::npos)
        word.remove_prefix(1);
      while (!word.empty() && kStrip.find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
      return !word.empty() && core::gate::is_noreply_address(word);
    }
    return false;
  }
  return false;
}

// Decides whether a message should go to the model at all. The test on the text comes first
// because it needs no query; then come the headers, an invitation, the sender's address and last a
// forwarded automated sender. A message that is not found gives false, while a failed query is
// returned as an error.
Result<bool> worth_extracting(const ::orvel::store::Connection& conn, std::int64_t message,
                              std::string_view text) {
  if (!knowledge_source::worth_reading(text)) return false;
  // Header values are trimmed of Unicode white space (the engine's trim() keeps a no-break
  // space). They are lower-cased only to be compared with ASCII words, where the KELVIN SIGN
  // is the one character beside A-Z whose lower case is an ASCII letter.
  ORVEL_TRY(
      auto st,
      sqlx::query(conn,
                  "SELECT (orvel_trim(COALESCE(m.list_id, '')) <> '' OR orvel_trim(COALESCE("
                  "m.list_unsubscribe, '')) <> '' OR replace(lower(orvel_trim(COALESCE("
                  "m.precedence, ''))), char(8490), 'k') IN ('bulk', 'list', 'junk') OR "
                  "(orvel_trim(COALESCE(m.auto_submitted, '')) <> '' AND "
                  "lower(substr(orvel_trim(m.auto_submitted), 1, 2)) <> 'no')), "
                  "EXISTS (SELECT 1 FROM v_extraction e WHERE e.message_id = m.id AND e.kind = "
                  "'invite'), COALESCE(p.value_norm, '') FROM v_message m LEFT JOIN "
                  "v_participant p ON p.id = m.from_participant WHERE m.id = ?1",
                  message));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return false;
  if (st.column_int64(0) != 0 || st.column_int64(1) != 0) return false;
  if (core::gate::is_noreply_address(st.column_text(2))) return false;
  return !forwards_automated_mail(text);
}

// Keeps the current facts and at most one durable one, in their original order. From an unusable
// durable fact, a current one and durable facts A and B, the result is the current one and A.
// Current facts are not checked here; insert_extracted drops the unusable ones.
std::vector<ExtractedFact> kept_facts(std::string_view text, std::vector<ExtractedFact> facts) {
  std::vector<ExtractedFact> out;
  const bool forward = is_forward(text);
  bool durable_kept = false;
  for (auto& fact : facts) {
    if (fact.tier == "current") {
      out.push_back(std::move(fact));
    } else if (!forward && !durable_kept && usable_fact(fact)) {
      durable_kept = true;
      out.push_back(std::move(fact));
    }
  }
  return out;
}

// Stores the usable facts of one message and returns the new rows. Current facts are accepted at
// once and have an end; the others are stored as durable, proposed and with no end. Refused,
// repeated and expired facts are skipped without an error.
Result<std::vector<InsertedFact>> insert_extracted(::orvel::store::WriteTx& tx, std::int64_t group,
                                                   std::int64_t account, std::int64_t message,
                                                   const std::vector<ExtractedFact>& facts,
                                                   const ct::TimeZone& zone) {
  const auto& conn = tx.conn();
  const std::int64_t now = tx.now();
  std::vector<InsertedFact> out;
  // The limit counts facts looked at, not rows written, so skipped facts use it up too.
  const std::size_t examined = std::min(facts.size(), kExtractedExamined);
  for (std::size_t i = 0; i < examined; ++i) {
    const auto fact = usable_fact(facts[i]);
    if (!fact) continue;
    const std::string text(base::trim_unicode_space(fact->text));
    const bool current = fact->tier == "current";
    // Compares the trimmed text, which is the form that gets stored. Because the query runs on the
    // transaction's own connection, it also finds a repeat from earlier in the same list.
    ORVEL_TRY(auto seen, sqlx::one_int(conn,
                                       "SELECT id FROM knowledge_item WHERE source_message_id=?1 "
                                       "AND content=?2",
                                       message, text));
    if (seen) continue;
    std::optional<std::int64_t> entity;
    const auto kind = known_kind(fact->entity_kind);
    if (kind && fact->entity_name && !base::trim_unicode_space(*fact->entity_name).empty()) {
      ORVEL_TRY(entity,
                entity_id(conn, group,
                          tf::EntityRef(tf::EntityRefNew{kind_value(*kind), *fact->entity_name})));
    }
    std::optional<std::int64_t> valid_until;
    if (current) {
      std::optional<std::int64_t> end;
      if (fact->valid_until) end = stated_end(*fact->valid_until, zone);
      if (end) {
        if (*end <= now) continue;  // it has already ended
        // A stated end wins over a number of days but is capped, so a date far ahead cannot keep a
        // current fact valid for longer than the limit.
        valid_until = std::min(*end, now + kCurrentLongestMs);
      } else if (fact->valid_days) {
        // The days are clamped before they are multiplied, so a huge number from the model cannot
        // overflow the product.
        valid_until = base::sat_add(
            now, std::clamp(*fact->valid_days, kValidDaysMin, kValidDaysMax) * kDayMs);
      } else {
        valid_until = base::sat_add(now, kCurrentDefaultMs);
      }
    }
    ORVEL_TRY(const auto id, db::next_id(conn, JournaledTable::kKnowledgeItem));
    ORVEL_TRY_VOID(sqlx::run(
        conn,
        "INSERT INTO knowledge_item(id, context_group_id, account_id, tier, entity_id, content, "
        "source_message_id, origin, status, valid_from, valid_until, created_at, updated_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 'ai', ?8, ?9, ?10, ?9, ?9)",
        id, group, account, std::string_view(current ? "current" : "durable"), entity, text,
        message, std::string_view(current ? "accepted" : "proposed"), now, valid_until));
    // The flag is true for a row stored as proposed and false for one already accepted.
    out.push_back({id, !current});
  }
  if (!out.empty()) tx.changed(contract::enums::Topic::kKnowledge);
  return out;
}

// Stores one fact of a kept source, accepted whatever its tier, and logs it. An empty optional,
// not an error, means that nothing was written: the text was empty or too long after cleaning, or
// the same text exists for the message or the source. The letter, URL and @ checks of usable_fact
// do not apply here.
Result<std::optional<std::int64_t>> insert_source_fact(::orvel::store::WriteTx& tx,
                                                       kernel::EffectLog& log,
                                                       const SourceRef& source,
                                                       const tf::KnowledgeFactInput& fact) {
  const auto& conn = tx.conn();
  const std::string cleaned = core::classify::sanitize_text(fact.text);
  const std::string text(base::trim_unicode_space(cleaned));
  if (text.empty() || base::utf8_char_count(text) > kTextLimit)
    return std::optional<std::int64_t>();
  ORVEL_TRY(auto seen, sqlx::one_int(conn,
                                     "SELECT id FROM knowledge_item WHERE (source_message_id=?1 OR "
                                     "source_id=?2) AND content=?3",
                                     source.message, source.source_id, text));
  if (seen) return std::optional<std::int64_t>();
  std::optional<std::int64_t> entity;
  if (fact.entity) {
    ORVEL_TRY(entity, entity_id(conn, source.group, *fact.entity));
  }
  const std::int64_t now = tx.now();
  std::string_view tier = "durable";
  std::optional<std::int64_t> valid_until;
  // Only a current fact gets an end; a valid_until given with a historical or durable one is not
  // stored.
  switch (fact.tier) {
    case tf::KnowledgeTier::kCurrent:
      tier = "current";
      valid_until =
          fact.valid_until ? fact.valid_until->value() : base::sat_add(now, kCurrentDefaultMs);
      break;
    case tf::KnowledgeTier::kHistorical:
      tier = "historical";
      break;
    case tf::KnowledgeTier::kDurable:
      break;
  }
  ORVEL_TRY(const auto id, db::next_id(conn, JournaledTable::kKnowledgeItem));
  ORVEL_TRY_VOID(sqlx::run(
      conn,
      "INSERT INTO knowledge_item(id, context_group_id, account_id, tier, entity_id, content, "
      "source_message_id, origin, status, valid_from, valid_until, created_at, updated_at, "
      "source_id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 'ai', 'accepted', ?8, ?9, ?8, ?8, ?10)",
      id, source.group, source.account, tier, entity, text, source.message, now, valid_until,
      source.source_id));
  // Read back after the insert, so the log holds the row as stored. The empty value before it
  // records that there was no row until now.
  ORVEL_TRY(auto after, item_snapshot(conn, id));
  log.push(kernel::FieldEffect{std::string(kItemEntity), std::to_string(id), "row", std::nullopt,
                               std::move(after)});
  tx.changed_id(contract::enums::Topic::kKnowledge, std::to_string(id));
  return std::optional<std::int64_t>(id);
}

// For example "2025-03-31 (Monday)". The result is empty when the instant does not convert or its
// year needs more than four digits.
std::string day_label(std::int64_t ts, const ct::TimeZone& zone) {
  static constexpr std::string_view kDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  const auto civil = ct::to_civil(ts, zone);
  if (!civil || civil->date.year < -9999 || civil->date.year > 9999) return {};
  const auto& d = civil->date;
  const std::string year =
      d.year < 0 ? fmt::format("-{:04d}", -d.year) : fmt::format("{:04d}", d.year);
  return fmt::format("{}-{:02d}-{:02d} ({})", year, d.month, d.day, kDays[ct::weekday(d) - 1]);
}

// Creates the extraction flow if there is none and returns true only when it did, so repeated
// calls add nothing. The feature must be enabled for the given account.
Result<bool> ensure_flow(::orvel::store::WriteTx& tx, std::int64_t account) {
  const auto& conn = tx.conn();
  namespace af = contract::ai_features;
  if (!af::enabled(af::AiFeature::kKnowledge, ::orvel::store::ai_gate::reader(conn, account))) {
    return false;
  }
  const auto automatic = ::orvel::store::ai_gate::effective(conn, "ai.knowledgeAuto", account);
  // Only an explicit false stops this; a setting that is missing or not a boolean counts as on.
  if (automatic.is_boolean() && !automatic.get<bool>()) return false;
  constexpr std::string_view kTemplate = "knowledge_extraction";
  ORVEL_TRY(const bool exists,
            sqlx::exists(conn, "SELECT 1 FROM flow WHERE template_id = ?1", kTemplate));
  // Any flow made from the template counts, whether or not it is enabled, so one that was switched
  // off is not added again.
  if (exists) return false;
  const auto tpl = templates::get(kTemplate);
  if (!tpl) return false;
  ORVEL_TRY(auto params, templates::effective_params(*tpl, {}));
  // The account passed in is used for the two setting checks; the new flow lists all accounts.
  ORVEL_TRY(auto st, sqlx::query(conn, "SELECT id FROM v_account ORDER BY id"));
  ORVEL_TRY(auto accounts, sqlx::ints(st));
  FlowRow row;
  row.template_id = tpl->id;
  row.template_version = tpl->version;
  row.name = tpl->id;
  row.params = std::move(params);
  for (const auto a : accounts) row.account_ids.push_back(AccountId(a));
  row.enabled = true;
  row.created_at = tx.now();
  ORVEL_TRY(const auto id, store::insert_flow(conn, row));
  tx.changed_id(contract::enums::Topic::kFlow, std::to_string(id.value()));
  return true;
}

}  // namespace orvel::flows::knowledge
