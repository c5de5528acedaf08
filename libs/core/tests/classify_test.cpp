// Cleaning, checking and resolving the classification model's verdict.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "orvel/core/classify.h"
#include "orvel/testing/strings.h"

namespace orvel::core::classify {
// GoogleTest finds this printer by argument-dependent lookup, so it must sit in the enum's own
// namespace and be declared ahead of the tests. With it, a failed comparison of a verdict problem
// prints the message text instead of a raw value.
void PrintTo(VerdictProblem p, std::ostream* os) { *os << message(p); }
}  // namespace orvel::core::classify

namespace {

using namespace orvel::core::classify;
using orvel::contract::types::triage::VerdictMeeting;
using orvel::contract::types::triage::VerdictPaper;
using orvel::contract::types::triage::VerdictTodo;

using orvel::testing::repeated;

TEST(Classify, SanitizeText) {
  // The pairs hold std::string, not C strings, because one row has a NUL inside. Its length of 8
  // is passed by hand; without it the text would end after "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"two\nwords", "two words"},
      {"  padded \t\r\n ", "padded"},
      {"zero\u200bwidth", "zerowidth"},
      {"a \u200b b", "a b"},
      {"no\u00a0break", "no\u00a0break"},
      {"bell\x07 and \x7f del", "bell and del"},
      {"bidi\u202eflip\u2066", "bidiflip"},
      {"", ""},
      {std::string("nul\0byte", 8), "nulbyte"},
      // Form feed and NEL are control characters, dropped without a space; U+2028 is copied.
      {"form\ffeed", "formfeed"},
      {"next\u0085line", "nextline"},
      {"para\u2028sep", "para\u2028sep"},
      {"\t\u200b lead", "lead"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_text(in), out) << in;
}

TEST(Classify, ContainsUrl) {
  const std::pair<const char*, bool> cases[] = {
      {"see www.example.com now", true},
      {"hxxp evil", true},
      {"HTTPS://x.example", true},
      {"WWW.EXAMPLE.COM", true},
      {"write to mailto:jane@example.com", true},
      {"(mailto:jane@example.com)", true},
      {"ends with mailto:", false},
      {"xmailto:jane@example.com", false},
      {"\u00e9mailto:x", false},
      {"mailto: spaced", false},
      {"mailto:\u3000ideographic", false},
      {"mailto:\u0085next", false},
      {"after\u3000mailto:jane@example.com", true},
      {"javascript:alert(1)", true},
      {"Data:text", true},
      {"metadata:x", false},
      {"2mailto:x", false},
      {"\u00b2mailto:x", false},
      {"\u00aamailto:x", false},
      {"\u00a9mailto:x", true},
      {"x\u2028mailto:y", true},
      {"mailto:\u2028y", false},
      {"plain words only", false},
      // The test runs on the lowered text: a dotted capital I lowers to i and a combining dot.
      {"\u0130mailto:x", true},
      {"MAILTO:X", true},
      {"\u03a3mailto:x", false},
      {"_mailto:x", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(contains_url(text), expected) << text;
}

// The baseline for the tests below. It must pass validate unchanged, which the "clean" row further
// down checks, so that a problem found in a changed copy can only come from the change.
LlmVerdict clean_verdict() {
  LlmVerdict v;
  v.categories.primary = {true, 0.9F, "A person wrote"};
  v.urgent.why = "not urgent";
  return v;
}

// Many faults go into one verdict, since sanitize must repair each field on its own and in a
// single call. The closing validate call ties the two functions together: what sanitize returns
// has to be acceptable to validate.
TEST(Classify, SanitizeShortensStripsAndClamps) {
  LlmVerdict v = clean_verdict();
  // One character over the limit of 140. The cut keeps 139 characters and adds the ellipsis, so
  // the result is 140 long again; the 140-character reason on the next line must stay as it is.
  v.categories.primary.why = repeated("a", 141);
  v.categories.spam.why = repeated("b", 140);
  // The link is taken out as a whole word, and the gaps it leaves, like the double space further
  // on, shrink to one space.
  v.categories.other.why = "see https://x.example for  details";
  v.categories.bullshit.why = "www.x.example";
  v.categories.notifications.confidence = 1.2F;
  // NaN needs a case of its own, because every ordered comparison with it is false and a plain
  // clamp to 0..1 would let it through. It becomes 0.
  v.categories.deliveries.confidence = NAN;
  v.categories.paper_trail.confidence = -0.5F;
  // After the zero-width character is dropped only spaces remain, so the text ends up empty and
  // the optional is cleared rather than left holding "".
  v.one_liner = " \u200b ";
  v.todos.assign(25, VerdictTodo{"call back", " ", {}, {}});
  v.commitments_requested.assign(21, "send the deck");
  v.meeting = VerdictMeeting{"", "Lunch at www.x.example"};
  // Negative amounts are removed, not raised to 0, so that a made-up zero never looks like a real
  // sum. The currency is trimmed and upper-cased.
  v.paper = VerdictPaper{"Shop", -5, " eur ", -1, "A-1", {}, {}};
  v.custom_views.resize(101);
  // A view's key has a tighter limit than a reason: 130 characters are cut to 119 plus the
  // ellipsis, 120 in all.
  v.custom_views[0].key = repeated("k", 130);
  v.custom_views[0].confidence = 3.0F;
  sanitize(v);

  EXPECT_EQ(v.categories.primary.why, repeated("a", 139) + "\u2026");
  EXPECT_EQ(v.categories.spam.why, repeated("b", 140));
  EXPECT_EQ(v.categories.other.why, "see for details");
  EXPECT_EQ(v.categories.bullshit.why, "");
  EXPECT_EQ(v.categories.notifications.confidence, 1.0F);
  EXPECT_EQ(v.categories.deliveries.confidence, 0.0F);
  EXPECT_EQ(v.categories.paper_trail.confidence, 0.0F);
  EXPECT_EQ(v.one_liner, std::nullopt);
  ASSERT_EQ(v.todos.size(), 20U);
  EXPECT_EQ(v.todos[0].due, std::nullopt);
  EXPECT_EQ(v.commitments_requested.size(), 20U);
  EXPECT_EQ(v.meeting->when, std::nullopt);
  EXPECT_EQ(v.meeting->what, "Lunch at");
  EXPECT_EQ(v.paper->currency, "EUR");
  EXPECT_EQ(v.paper->amount_minor, std::nullopt);
  EXPECT_EQ(v.paper->vat_minor, std::nullopt);
  EXPECT_EQ(v.custom_views.size(), 100U);
  EXPECT_EQ(v.custom_views[0].key, repeated("k", 119) + "\u2026");
  EXPECT_EQ(v.custom_views[0].confidence, 1.0F);
  EXPECT_EQ(validate(v), std::nullopt);

  // The limit counts characters, not bytes.
  LlmVerdict wide = clean_verdict();
  // Each of these letters takes two bytes in UTF-8. A cut after 139 bytes would keep 69 letters
  // and half of the next, leaving broken text.
  wide.categories.primary.why = repeated("\u00e9", 141);
  sanitize(wide);
  EXPECT_EQ(wide.categories.primary.why, repeated("\u00e9", 139) + "\u2026");

  // A cut that lands after a space drops the space before the ellipsis.
  LlmVerdict spaced = clean_verdict();
  // The text has 142 characters, and the first 139 end with the space. Dropping it gives 138
  // letters and the ellipsis, one less than the limit allows.
  spaced.urgent.why = repeated("a", 138) + " bcd";
  sanitize(spaced);
  EXPECT_EQ(spaced.urgent.why, repeated("a", 138) + "\u2026");
}

// Spaces other than the plain one survive the cleaning, yet still count as white space where
// a text is trimmed or cut; links are split out at plain spaces only.
TEST(Classify, SanitizeWithOtherSpaces) {
  LlmVerdict v = clean_verdict();
  v.one_liner = "\u00a0\u3000";
  v.todos = {VerdictTodo{"call back", "\u2007", {}, {}}};
  // Splitting at plain spaces makes "see", the no-break space and the link one word, so "see" is
  // lost along with the link.
  v.categories.primary.why = "see\u00a0www.x.example then call";
  v.categories.other.why = repeated("a", 138) + "\u00a0bcd";
  v.paper = VerdictPaper{};
  v.paper->currency = "\u3000usd\u00a0";
  sanitize(v);
  EXPECT_EQ(v.one_liner, std::nullopt);
  EXPECT_EQ(v.todos[0].due, std::nullopt);
  EXPECT_EQ(v.categories.primary.why, "then call");
  EXPECT_EQ(v.categories.other.why, repeated("a", 138) + "\u2026");
  EXPECT_EQ(v.paper->currency, "USD");
  EXPECT_EQ(validate(v), std::nullopt);
}

// A currency must be exactly three ASCII letters after trimming, otherwise it is cleared. The euro
// sign is the tricky row: it is one character but three bytes in UTF-8, so a test of the byte
// length alone would accept it.
TEST(Classify, CurrencyForms) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"eur", "EUR"},           {"USD", "USD"},        {"euro", std::nullopt},
      {"\u20ac", std::nullopt}, {"e1r", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    LlmVerdict v = clean_verdict();
    v.paper = VerdictPaper{};
    v.paper->currency = in;
    sanitize(v);
    EXPECT_EQ(v.paper->currency, out) << in;
  }
}

// Some rows carry two faults at once to fix which one is reported. Within one text, length comes
// before control characters and those come before links; a negative amount comes before a bad
// currency. Reordering the checks in validate changes these results.
TEST(Classify, ValidateReportsFirstProblem) {
  struct Case {
    const char* what;
    void (*change)(LlmVerdict&);
    std::optional<VerdictProblem> expected;
  };
  using P = VerdictProblem;
  const Case cases[] = {
      {"clean", [](LlmVerdict&) {}, std::nullopt},
      {"confidence", [](LlmVerdict& v) { v.categories.spam.confidence = 1.2F; },
       P::kConfidenceOutOfRange},
      {"nan", [](LlmVerdict& v) { v.categories.other.confidence = NAN; }, P::kConfidenceOutOfRange},
      {"reason of 141", [](LlmVerdict& v) { v.categories.primary.why = repeated("x", 141); },
       P::kTextTooLong},
      {"reason of 140", [](LlmVerdict& v) { v.categories.primary.why = repeated("x", 140); },
       std::nullopt},
      {"reason counts characters",
       [](LlmVerdict& v) { v.categories.primary.why = repeated("\u00e9", 140); }, std::nullopt},
      {"one-liner", [](LlmVerdict& v) { v.one_liner = repeated("x", 201); }, P::kOneLinerTooLong},
      {"too many to-dos", [](LlmVerdict& v) { v.todos.resize(21); }, P::kTooManyItems},
      {"too many views", [](LlmVerdict& v) { v.custom_views.resize(101); }, P::kTooManyItems},
      {"too many commitments", [](LlmVerdict& v) { v.commitments_requested.resize(21); },
       P::kTooManyItems},
      {"negative vat", [](LlmVerdict& v) { v.paper = VerdictPaper{}, v.paper->vat_minor = -1; },
       P::kNegativeAmount},
      {"bad currency", [](LlmVerdict& v) { v.paper = VerdictPaper{}, v.paper->currency = "eur"; },
       P::kBadCurrency},
      {"negative before currency",
       [](LlmVerdict& v) {
         // The comma operator runs left to right, so the optional is filled before its members are
         // written. Both values are bad, and the amount is reported.
         v.paper = VerdictPaper{}, v.paper->amount_minor = -1, v.paper->currency = "x";
       },
       P::kNegativeAmount},
      {"link", [](LlmVerdict& v) { v.needs_reply.why = "go to www.x.example"; }, P::kContainsLink},
      {"control", [](LlmVerdict& v) { v.suggested_action.why = "line\nbreak"; },
       P::kControlCharacters},
      {"control before link", [](LlmVerdict& v) { v.urgent.why = "\u200bwww.x"; },
       P::kControlCharacters},
      {"length before control", [](LlmVerdict& v) { v.urgent.why = repeated("\t", 141); },
       P::kTextTooLong},
      {"confidence before earlier text",
       [](LlmVerdict& v) {
         // The over-long reason of the primary category is the problem reported, not the bad
         // confidence in notifications.
         v.categories.primary.why = repeated("x", 141);
         v.categories.notifications.confidence = -1;
       },
       P::kTextTooLong},
      {"meeting what",
       [](LlmVerdict& v) {
         v.meeting = VerdictMeeting{{}, repeated("m", 281)};
       },
       P::kTextTooLong},
      {"to-do due",
       [](LlmVerdict& v) {
         v.todos = {VerdictTodo{"a", repeated("d", 121), {}, {}}};
       },
       P::kTextTooLong},
      {"preset id is not tested", [](LlmVerdict& v) { v.suggested_action.preset_id = "https://x"; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's fault from leaking into the next.
    LlmVerdict v = clean_verdict();
    c.change(v);
    EXPECT_EQ(validate(v), c.expected) << c.what;
  }
}

// A category can win only if it is marked yes and its confidence reaches its own threshold: 0.8 is
// enough for notifications but not for spam. With no winner the result is primary at 0, and the
// strongest yes is kept as a guess. The urgent flag survives only where the result is primary.
TEST(Classify, Resolve) {
  struct Case {
    const char* what;
    void (*change)(VerdictCategories&);
    bool urgent;
    Resolution expected;
  };
  using C = Category;
  const Case cases[] = {
      {"notifications over primary",
       [](auto& c) {
         c.primary = {true, 0.3F, ""}, c.notifications = {true, 0.8F, ""};
       },
       true,
       {C::kNotifications, 0.8F, true, std::nullopt, false}},
      {"notifications under threshold",
       [](auto& c) {
         c.primary = {true, 0.3F, ""}, c.notifications = {true, 0.6F, ""};
       },
       true,
       {C::kPrimary, 0.3F, true, std::nullopt, true}},
      {"spam under threshold is a guess",
       [](auto& c) {
         c.spam = {true, 0.8F, ""};
       },
       true,
       {C::kPrimary, 0.0F, false, C::kSpam, true}},
      {"tie goes to the earlier category",
       [](auto& c) {
         // Equal confidences need a fixed winner, and it is the category that comes earlier, not
         // the one set first here.
         c.spam = {true, 0.9F, ""}, c.other = {true, 0.9F, ""};
       },
       false,
       {C::kOther, 0.9F, true, std::nullopt, false}},
      {"clamped confidence",
       [](auto& c) {
         c.deliveries = {true, 7.0F, ""};
       },
       false,
       {C::kDeliveries, 1.0F, true, std::nullopt, false}},
      {"nothing marked yes", [](auto&) {}, true, {C::kPrimary, 0.0F, false, std::nullopt, true}},
      {"guess compares raw confidences",
       [](auto& c) {
         c.bullshit = {true, 0.5F, ""}, c.spam = {true, 0.6F, ""};
       },
       false,
       {C::kPrimary, 0.0F, false, C::kSpam, false}},
      {"guess skips NaN",
       [](auto& c) {
         c.other = {true, NAN, ""}, c.paper_trail = {true, 0.1F, ""};
       },
       false,
       {C::kPrimary, 0.0F, false, C::kPaperTrail, false}},
      {"guess takes negative raw confidences",
       [](auto& c) {
         // Clamping would turn both values into 0 and make a tie, which the earlier category would
         // win. Compared raw, -0.2 is above -0.5, so spam is the guess.
         c.other = {true, -0.5F, ""}, c.spam = {true, -0.2F, ""};
       },
       false,
       {C::kPrimary, 0.0F, false, C::kSpam, false}},
      {"no is never a candidate",
       [](auto& c) {
         c.other = {false, 0.99F, ""};
       },
       false,
       {C::kPrimary, 0.0F, false, std::nullopt, false}},
  };
  for (const Case& c : cases) {
    VerdictCategories categories;
    c.change(categories);
    VerdictFlag urgent{c.urgent, ""};
    EXPECT_EQ(resolve(categories, urgent, Thresholds{}), c.expected) << c.what;
  }
}

}  // namespace
