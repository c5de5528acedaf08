// The model's texts are shown to the user as reasons and summaries, so nothing of a verdict
// passes without these checks: no links, no invisible or control characters, no unbounded
// length, and confidences inside 0..1.
#include "orvel/core/classify.h"
#include "orvel/base/unicode_class.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"
#include "text_scan.h"

namespace orvel::core::classify {
namespace {

using contract::types::triage::VerdictCategory;
using contract::types::triage::VerdictPaper;

// Limits count code points, not bytes. sanitize cuts to them and validate refuses what exceeds
// them, so both must go on using the same constants.
constexpr std::size_t kReasonLimit = 140;
constexpr std::size_t kViewKeyLimit = 120;
constexpr std::size_t kOneLinerLimit = 200;
constexpr std::size_t kTodoTextLimit = 280;
constexpr std::size_t kShortLimit = 120;  // to-do due, meeting when, paper texts
constexpr std::size_t kLongLimit = 280;   // commitments, meeting what
constexpr std::size_t kMaxViews = 100;
constexpr std::size_t kMaxTodos = 20;
constexpr std::size_t kMaxCommitments = 20;

// Control characters, the soft hyphen, zero-width characters, direction marks and the byte order
// mark. Tab and line breaks are among them, so sanitize_text has to turn those into spaces before
// it asks here.
bool is_invisible(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// ASCII is settled without a table lookup. The bounds 0xAA and 0xB2 are the first code points past
// ASCII that are alphabetic or numeric, so nothing below them needs a lookup either.
bool is_word_char(char32_t c) {
  if (c < 0x80) return text_scan::is_ascii_letter(c) || text_scan::is_ascii_digit(c);
  return (c >= 0xAA && base::is_unicode_alphabetic(c)) ||
         (c >= 0xB2 && base::has_unicode_numeric_type(c));
}

// A scheme counts when something other than white space follows it and it does not end a
// longer word ("somemailto:" is no link).
bool has_scheme(std::u32string_view text, std::u32string_view scheme) {
  // A rejected hit does not end the search: in "data: data:x" the first hit is followed by a
  // blank, and the second one counts.
  for (std::size_t at = text.find(scheme); at != std::u32string_view::npos;
       at = text.find(scheme, at + 1)) {
    const std::size_t after = at + scheme.size();
    if (after >= text.size() || base::is_unicode_space(text[after])) continue;
    if (at > 0 && is_word_char(text[at - 1])) continue;
    return true;
  }
  return false;
}

std::string strip_links(const std::string& text) {
  if (!contains_url(text)) return text;
  std::string out;
  std::size_t start = 0;
  bool first = true;
  // The pass with i equal to size() handles the last piece, which no space follows.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ') continue;
    const std::string_view piece = std::string_view(text).substr(start, i - start);
    if (!contains_url(piece)) {
      if (!first) out.push_back(' ');
      out.append(piece);
      first = false;
    }
    start = i + 1;
  }
  return out;
}

// Cuts by code points, so a multi-byte character is never split. The limit must be at least 1, or
// limit - 1 would wrap.
std::string shorten(const std::string& text, std::size_t limit) {
  const std::u32string chars = base::lossy_code_points(text);
  if (chars.size() <= limit) return text;
  // One place is kept for the ellipsis: with a limit of 140, a text of 141 code points keeps at
  // most 139 and gets "…" as its last. Blanks before the ellipsis go, so the result may be
  // shorter.
  std::u32string head = chars.substr(0, limit - 1);
  while (!head.empty() && base::is_unicode_space(head.back())) head.pop_back();
  head.push_back(0x2026);
  return base::encode_utf8(head);
}

// Links go before the cut. The other way round, a link cut in the middle could leave a stump that
// contains_url no longer recognises, and links would use up room meant for the text.
void clean(std::string& text, std::size_t limit) { text = shorten(strip_links(text), limit); }
void clean(std::optional<std::string>& text, std::size_t limit) {
  if (text) clean(*text, limit);
}

// NaN and both infinities become 0, so a broken number never counts as full confidence; a finite
// 1.7 becomes 1.
float clamp_confidence(float c) {
  if (!std::isfinite(c) || c < 0.0F) return 0.0F;
  return c > 1.0F ? 1.0F : c;
}

// First pass: the text cleaned; an optional one that is blank goes.
void first_pass(std::string& text) { text = sanitize_text(text); }
// Blank means absent for an optional text, while a required text that turns out blank stays as an
// empty string.
void first_pass(std::optional<std::string>& text) {
  if (!text) return;
  *text = sanitize_text(*text);
  if (base::trim_unicode_space(*text).empty()) text.reset();
}

// The seven categories in the order validate walks them.
std::array<std::reference_wrapper<VerdictCategory>, 7> categories_of(VerdictCategories& c) {
  // References rather than copies, so that sanitize changes the verdict itself. The const overload
  // below must list the same categories in the same order.
  return {c.primary, c.notifications, c.paper_trail, c.bullshit, c.spam, c.deliveries, c.other};
}
std::array<std::reference_wrapper<const VerdictCategory>, 7> categories_of(
    const VerdictCategories& c) {
  return {c.primary, c.notifications, c.paper_trail, c.bullshit, c.spam, c.deliveries, c.other};
}

// Visits the texts of a verdict in place; `text` must accept both a string and an optional string.
// sanitize runs its first pass through this walk, so a new text field needs a line here as well as
// its own clean and check.
template <class Verdict, class Text>
void for_each_text(Verdict& v, Text text) {
  for (auto& category : categories_of(v.categories)) text(category.get().why);
  for (auto& view : v.custom_views) text(view.key);
  text(v.urgent.why);
  text(v.needs_reply.why);
  text(v.suggested_action.why);
  text(v.one_liner);
  for (auto& todo : v.todos) {
    text(todo.text);
    text(todo.due);
  }
  for (auto& commitment : v.commitments_requested) text(commitment);
  if (v.meeting) {
    text(v.meeting->when);
    text(v.meeting->what);
  }
  if (v.paper) {
    for (auto* field : {&v.paper->vendor, &v.paper->number, &v.paper->issued, &v.paper->due,
                        &v.paper->currency}) {
      text(*field);
    }
  }
}

// The currency is repaired where possible and dropped otherwise: " eur" becomes "EUR", "EURO" is
// cleared. Only the shape of three letters is tested, not whether such a code exists.
void sanitize_paper(VerdictPaper& paper) {
  for (auto* field : {&paper.vendor, &paper.number, &paper.issued, &paper.due}) {
    clean(*field, kShortLimit);
  }
  if (paper.currency) {
    const std::string code = base::ascii_upper(base::trim_unicode_space(*paper.currency));
    const bool iso = code.size() == 3 && std::all_of(code.begin(), code.end(),
                                                     [](char c) { return c >= 'A' && c <= 'Z'; });
    paper.currency = iso ? std::optional(code) : std::nullopt;
  }
  // A negative amount is removed rather than set to zero, because zero is a valid amount that
  // would then be shown as fact.
  if (paper.amount_minor && *paper.amount_minor < 0) paper.amount_minor.reset();
  if (paper.vat_minor && *paper.vat_minor < 0) paper.vat_minor.reset();
}

// The checks of one text, in their order; kind is the problem of a text over its limit.
std::optional<VerdictProblem> check_text(std::string_view text, std::size_t limit,
                                         VerdictProblem too_long = VerdictProblem::kTextTooLong) {
  const std::u32string chars = base::lossy_code_points(text);
  // Length comes first, so a text that is too long and also holds a link is reported as too long.
  if (chars.size() > limit) return too_long;
  if (std::any_of(chars.begin(), chars.end(), is_invisible)) {
    return VerdictProblem::kControlCharacters;
  }
  if (contains_url(text)) return VerdictProblem::kContainsLink;
  return std::nullopt;
}
std::optional<VerdictProblem> check_optional(const std::optional<std::string>& text,
                                             std::size_t limit) {
  // An absent text has nothing to check and passes.
  return text ? check_text(*text, limit) : std::nullopt;
}

std::optional<VerdictProblem> check_confidence(float c) {
  if (!std::isfinite(c) || c < 0.0F || c > 1.0F) return VerdictProblem::kConfidenceOutOfRange;
  return std::nullopt;
}

// Unlike sanitize_paper this repairs nothing: a currency of "eur" or " EUR" is a problem here, and
// validate expects the form sanitize leaves behind.
std::optional<VerdictProblem> check_paper(const VerdictPaper& paper) {
  for (const auto* field :
       {&paper.vendor, &paper.number, &paper.issued, &paper.due, &paper.currency}) {
    if (auto p = check_optional(*field, kShortLimit)) return p;
  }
  if ((paper.amount_minor && *paper.amount_minor < 0) ||
      (paper.vat_minor && *paper.vat_minor < 0)) {
    return VerdictProblem::kNegativeAmount;
  }
  if (paper.currency) {
    const std::string& code = *paper.currency;
    const bool iso = code.size() == 3 && std::all_of(code.begin(), code.end(),
                                                     [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!iso) return VerdictProblem::kBadCurrency;
  }
  return std::nullopt;
}

// Checks the contents of the lists; validate has compared their sizes with the limits before it
// calls this.
std::optional<VerdictProblem> check_lists(const LlmVerdict& v) {
  for (const auto& todo : v.todos) {
    if (auto p = check_text(todo.text, kTodoTextLimit)) return p;
    if (auto p = check_optional(todo.due, kShortLimit)) return p;
  }
  for (const auto& commitment : v.commitments_requested) {
    if (auto p = check_text(commitment, kLongLimit)) return p;
  }
  if (v.meeting) {
    if (auto p = check_optional(v.meeting->when, kShortLimit)) return p;
    if (auto p = check_optional(v.meeting->what, kLongLimit)) return p;
  }
  return std::nullopt;
}

// The pointer refers to the caller's categories, so a row must not outlive the call to resolve
// that builds it.
struct Ranked {
  Category category;
  const VerdictCategory* verdict;
  float threshold;
};

}  // namespace

// A blank is only noted when met and written once a visible character follows, so runs shrink to
// one space and none is left at either end: "\n a \t b " becomes "a b".
std::string sanitize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space_due = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = base::decode_utf8_lossy(text, pos);
    pos += d.length;
    if (d.cp == U'\t' || d.cp == U'\n' || d.cp == U'\r' || d.cp == U' ') {
      space_due = true;
      continue;
    }
    // Skips without clearing space_due, so blanks on both sides of a zero-width character still
    // give a single space.
    if (is_invisible(d.cp)) continue;
    if (space_due && !out.empty()) out.push_back(' ');
    space_due = false;
    base::append_utf8(out, d.cp);
  }
  return out;
}

bool contains_url(std::string_view text) {
  const std::u32string lowered = base::lossy_code_points(contract::text::lower(text));
  const std::u32string_view t(lowered);
  if (t.find(U"://") != t.npos || t.find(U"www.") != t.npos || t.find(U"hxxp") != t.npos) {
    return true;
  }
  // These schemes need no slashes and "data:" also occurs in plain prose, so they go through the
  // stricter has_scheme: "data: 5 rows" is no link.
  for (std::u32string_view scheme : {U"mailto:", U"javascript:", U"data:", U"vbscript:"}) {
    if (has_scheme(t, scheme)) return true;
  }
  return false;
}

void sanitize(LlmVerdict& v) {
  for_each_text(v, [](auto& text) { first_pass(text); });
  for (auto& category : categories_of(v.categories)) {
    category.get().confidence = clamp_confidence(category.get().confidence);
    clean(category.get().why, kReasonLimit);
  }
  // Keeps the first entries and drops the rest, as with the to-dos and commitments below.
  if (v.custom_views.size() > kMaxViews) v.custom_views.resize(kMaxViews);
  for (auto& view : v.custom_views) {
    view.confidence = clamp_confidence(view.confidence);
    clean(view.key, kViewKeyLimit);
  }
  clean(v.urgent.why, kReasonLimit);
  clean(v.needs_reply.why, kReasonLimit);
  clean(v.suggested_action.why, kReasonLimit);
  clean(v.one_liner, kOneLinerLimit);
  if (v.todos.size() > kMaxTodos) v.todos.resize(kMaxTodos);
  for (auto& todo : v.todos) {
    clean(todo.text, kTodoTextLimit);
    clean(todo.due, kShortLimit);
  }
  if (v.commitments_requested.size() > kMaxCommitments) {
    v.commitments_requested.resize(kMaxCommitments);
  }
  for (auto& commitment : v.commitments_requested) clean(commitment, kLongLimit);
  if (v.meeting) {
    clean(v.meeting->when, kShortLimit);
    clean(v.meeting->what, kLongLimit);
  }
  if (v.paper) sanitize_paper(*v.paper);
}

// There is no default case, so compilers that warn about unhandled enumerators can point here when
// a problem is added. A value outside the enum gives an empty text.
std::string_view message(VerdictProblem problem) {
  switch (problem) {
    case VerdictProblem::kConfidenceOutOfRange:
      return "a confidence was outside 0..1";
    case VerdictProblem::kTextTooLong:
      return "a text was longer than its limit";
    case VerdictProblem::kOneLinerTooLong:
      return "the one-liner was too long";
    case VerdictProblem::kTooManyItems:
      return "it listed too many items";
    case VerdictProblem::kNegativeAmount:
      return "an amount was negative";
    case VerdictProblem::kBadCurrency:
      return "a currency was not a 3-letter ISO code";
    case VerdictProblem::kContainsLink:
      return "a text contained a link";
    case VerdictProblem::kControlCharacters:
      return "a text contained control characters";
  }
  return {};
}

// Reports the first problem in a fixed order and changes nothing; nullopt means that the verdict
// passed. With several problems the caller learns of one, so the order of the checks decides which
// message appears.
std::optional<VerdictProblem> validate(const LlmVerdict& v) {
  for (const auto& category : categories_of(v.categories)) {
    if (auto p = check_confidence(category.get().confidence)) return p;
    if (auto p = check_text(category.get().why, kReasonLimit)) return p;
  }
  for (const auto& view : v.custom_views) {
    if (auto p = check_confidence(view.confidence)) return p;
    if (auto p = check_text(view.key, kViewKeyLimit)) return p;
  }
  for (const auto* why : {&v.urgent.why, &v.needs_reply.why, &v.suggested_action.why}) {
    if (auto p = check_text(*why, kReasonLimit)) return p;
  }
  if (v.one_liner) {
    // The one-liner has a problem kind of its own for its length; its other problems are reported
    // like those of any text.
    if (auto p = check_text(*v.one_liner, kOneLinerLimit, VerdictProblem::kOneLinerTooLong)) {
      return p;
    }
  }
  // The counts are tested before check_lists, so an overlong list is reported as such and not by a
  // fault in one of its entries.
  if (v.todos.size() > kMaxTodos || v.custom_views.size() > kMaxViews ||
      v.commitments_requested.size() > kMaxCommitments) {
    return VerdictProblem::kTooManyItems;
  }
  if (auto p = check_lists(v)) return p;
  if (v.paper) return check_paper(*v.paper);
  return std::nullopt;
}

// Picks the most confident category that says yes and reaches its own threshold. With
// notifications at 0.9 against 0.8 and deliveries at 0.95 against 0.97, notifications wins,
// because deliveries misses its threshold despite the higher number.
Resolution resolve(const VerdictCategories& c, const VerdictFlag& urgent, const Thresholds& t) {
  // Ties go to the earlier category of this order.
  const std::array<Ranked, 7> order = {{
      {Category::kPrimary, &c.primary, t.primary},
      {Category::kOther, &c.other, t.other},
      {Category::kDeliveries, &c.deliveries, t.deliveries},
      {Category::kNotifications, &c.notifications, t.notifications},
      {Category::kPaperTrail, &c.paper_trail, t.paper_trail},
      {Category::kBullshit, &c.bullshit, t.bullshit},
      {Category::kSpam, &c.spam, t.spam},
  }};
  const Ranked* choice = nullptr;
  float best = 0.0F;
  for (const Ranked& r : order) {
    const float confidence = clamp_confidence(r.verdict->confidence);
    // Written as a negated >= so that a threshold of NaN rejects the category; a plain < would let
    // it through.
    if (!r.verdict->yes || !(confidence >= r.threshold)) continue;
    // The strict > is what leaves a tie with the earlier row. The pointer refers to the local
    // array and is used only before the function returns.
    if (choice == nullptr || confidence > best) choice = &r, best = confidence;
  }
  if (choice != nullptr) {
    // Urgency survives only in the primary category; a verdict of urgent spam comes out as not
    // urgent.
    const bool primary = choice->category == Category::kPrimary;
    return {choice->category, best, true, std::nullopt, primary && urgent.yes};
  }
  // Nothing reached its threshold, so the message goes to primary with confidence 0 and keeps the
  // urgent flag.
  Resolution out{Category::kPrimary, 0.0F, false, std::nullopt, urgent.yes};
  float guess_confidence = 0.0F;
  // Starts at 1 because the result is already primary, which must therefore stay the first row.
  // The strongest remaining yes becomes the guess: spam at 0.4 with a threshold of 0.8 gives
  // primary with spam as the guess.
  for (std::size_t i = 1; i < order.size(); ++i) {
    const VerdictCategory& v = *order[i].verdict;
    if (!v.yes || !std::isfinite(v.confidence)) continue;
    // Testing for a missing guess first lets a yes with confidence 0 become the guess; the
    // comparison alone would pass it over.
    if (!out.guess || v.confidence > guess_confidence) {
      out.guess = order[i].category;
      guess_confidence = v.confidence;
    }
  }
  return out;
}

}  // namespace orvel::core::classify
