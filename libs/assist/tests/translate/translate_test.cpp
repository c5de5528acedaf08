// Translation: the paragraph split with its noise and link-button rules, batching and output
// budgets, the reading and alignment of answers, the draft rewrite; then message and draft
// translation on a real encrypted database through the LLM service and the fake model server,
// with the cache per message and language.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../model_run_fixture.h"
#include "orvel/assist/doctext.h"
#include "orvel/assist/translate.h"
#include "orvel/contract/codec.h"
#include "orvel/testing/log_capture.h"

namespace orvel::assist::translate {
namespace {

using nlohmann::json;
using testing::ApiErrorIs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IsOk;
using Answer = orvel::testing::FakeAnswer;
namespace docv1 = contract::docv1;
namespace node = contract::docv1::node;

// A bare link on its own line is noise, and it makes the short line before it a button caption, so
// many cases below use this one URL for both roles.
constexpr const char* kUrl = "https://shop.example/o/1";

// ---- paragraphs -------------------------------------------------------------------------------

TEST(TranslateText, SplitsParagraphsAndDropsLinkButtons) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Hello\r\n\r\nWorld", {"Hello", "World"}},
      {"Hello\n\n\n\nWorld", {"Hello", "World"}},
      {"Dear Ann,\nthanks!", {"Dear Ann,\nthanks!"}},
      {"View order (https://shop.example/o/1)\nYour parcel", {"Your parcel"}},
      {"View order \u203A (HTTPS://shop.example/o/1)", {}},
      {"Total: 5 items (https://shop.example/o/1)", {"Total: 5 items"}},
      {"See the docs (https://docs.example) for details.", {"See the docs  for details."}},
      {"One\n(https://x.example)\nTwo", {"One\nTwo"}},
      {"Keep (this) and (https://a b)", {"Keep (this) and (https://a b)"}},
      {"a&nbsp;b&#160;c\u00A0d   \n\n  ", {"a b c d"}},
      {"One\n\u3000\u2028\nTwo", {"One", "Two"}},
      {"\u041e\u0442\u0441\u043b\u0435\u0434\u0438\u0442\u044c \u00bb (https://x.example)\nKept",
       {"Kept"}},
      {"Wait for it\u2026 (https://x.example)", {"Wait for it\u2026"}},
      // Only spaces and arrows come off the caption's end: a tab after the full stop is its
      // last character, so the line is a button caption.
      {"Done.\t> (https://x.example)", {}},
      {"Done. > (https://x.example)", {"Done. >"}},
      {"(https://x.example) (https://y.example)\nKept", {"Kept"}},
      {"See ((https://x.example)) now", {"See () now"}},
      {"Keep (https://a\u3000b) here", {"Keep (https://a\u3000b) here"}},
      {"Step 2 of 3 (https://x.example)", {"Step 2 of 3"}},
      {"a b c d e f g h (https://x.example)", {"a b c d e f g h"}},
      {"a b c d e f g (https://x.example)\n\u00bb", {"\u00bb"}},
      // White space of any kind after the closing bracket; a digit outside ASCII keeps no line.
      {"Read more (https://x.example)\u0085\nKept", {"Kept"}},
      {"Step \u0662 (https://x.example)", {}},
      {"Go (https://x.example", {"Go (https://x.example"}},
  };
  // The order of two rules shows in the cases: a line that is nothing but a link disappears
  // without splitting its paragraph ("One\nTwo" stays one entry), while a line of white space,
  // even U+3000 and U+2028, ends the paragraph.
  for (const auto& c : cases) {
    EXPECT_EQ(split_paragraphs(c.text), c.want) << c.text;
  }
  // The split keeps at most 200 paragraphs and drops the rest from the end: of p0 to p200 the last
  // one kept is p199.
  std::string many;
  for (int i = 0; i < 201; ++i) many += "p" + std::to_string(i) + "\n\n";
  const auto kept = split_paragraphs(many);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.back(), "p199");
}

TEST(TranslateText, NoiseLinksAndCaptions) {
  struct Line {
    std::string text;
    bool noise;
  };
  // A phone number needs 6 to 15 digits: "12345" has five and is text, "123456" is noise, 15
  // digits still are and 16 are not. Signs such as "+", brackets, dots and slashes may stand
  // between the digits, but a letter makes the line text. Wide spaces are trimmed at the ends, yet
  // inside the number U+3000 or a tab ends the match. An address needs a dot in its domain, so
  // "ann@localhost" stays text.
  for (const auto& l : std::vector<Line>{{"+1 (555) 123-4567", true},
                                         {"12345", false},
                                         {"\u2014", true},
                                         {"", true},
                                         {"ann@example.com", true},
                                         {"<https://x.example/a>", true},
                                         {"Write to ann@example.com", false},
                                         {"www.example.com", true},
                                         {"ann@localhost", false},
                                         {"123456", true},
                                         {"123456789012345", true},
                                         {"1234567890123456", false},
                                         {"12.34.56 / 78", true},
                                         {"1234567 ext", false},
                                         {"\u3000+49 123456\u3000", true},
                                         {"+49\u3000123\u3000456", false},
                                         {"+49\t123456", false}}) {
    EXPECT_EQ(is_noise_line(l.text), l.noise) << l.text;
  }
  // Brackets and punctuation around the word are peeled off before the link is judged, so the
  // closing bracket and comma here do no harm.
  EXPECT_TRUE(is_bare_link("(mailto:a@b.c),"));
  EXPECT_FALSE(is_bare_link("ann@localhost"));
  EXPECT_FALSE(only_links("---"));
  // With nothing left after peeling, is_bare_link says yes. only_links has to find a real link as
  // well, which is why "<> ()" is refused below although its words are made of the same signs.
  EXPECT_TRUE(is_bare_link("\"'(),.;<>[]"));
  EXPECT_TRUE(is_bare_link("[WWW.Example.com]."));
  EXPECT_FALSE(is_bare_link("a@b"));
  EXPECT_FALSE(only_links("<> ()"));
  // Words are split at Unicode white space here, so U+3000 separates the two links and may also
  // stand at both ends.
  EXPECT_TRUE(only_links("\u3000https://x.example\u3000ann@example.com\u3000"));

  // The next paragraph is part of the input because a caption is known by the link that follows
  // it. An empty optional stands for the last paragraph, which needs a link of its own at the end.
  struct Caption {
    std::string paragraph;
    std::optional<std::string> next;
    bool caption;
  };
  // The text without its link must be one line of at most seven words and 60 characters, with no
  // digit and no closing punctuation: "Details:" fails by its colon, "Track 2 packages" by its
  // digit, eight words or 61 characters by length. The link comes either at the paragraph's own
  // end, on the same line or the next, or from the following paragraph.
  const std::vector<Caption> cases = {
      {"Track package", std::string(kUrl), true},
      {"Track package", std::string("Your parcel left the depot."), false},
      {"Track package", std::nullopt, false},
      {std::string("Track package ") + kUrl, std::nullopt, true},
      {std::string("Track 2 packages ") + kUrl, std::nullopt, false},
      {std::string("Read this. ") + kUrl, std::nullopt, false},
      {std::string("Details:\n") + kUrl, std::nullopt, false},
      {std::string("My orders\n") + kUrl, std::nullopt, true},
      {"Two lines\nof text", std::string(kUrl), false},
      // The next paragraph must be noise holding a link line; two links leave the line whole.
      {"Track package", std::string("+1 555 123 4567"), false},
      {"Track package", std::string("\u2014\n") + kUrl, true},
      {std::string("Go www.a.example ") + kUrl, std::nullopt, false},
      {"a\u3000b\u3000c\u3000d\u3000e\u3000f\u3000g", std::string(kUrl), true},
      {"a\u3000b\u3000c\u3000d\u3000e\u3000f\u3000g\u3000h", std::string(kUrl), false},
      {std::string(60, 'x'), std::string(kUrl), true},
      {[] {
         std::string s;
         for (int i = 0; i < 61; ++i) s += "\u0436";
         return s;
       }(),
       std::string(kUrl), false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> next;
    // The view points into the string held by the case, which outlives the call; a view of a
    // temporary string would dangle.
    if (c.next) next = *c.next;
    EXPECT_EQ(is_button_caption(c.paragraph, next), c.caption) << c.paragraph;
  }
  // The result holds indexes into the full list, not texts, so skipped paragraphs can later be
  // paired with an empty target at their own place. Here 1 is a caption because 2 is a link, 2 and
  // 3 are noise, and 0 and 4 remain.
  EXPECT_THAT(targets({"Hello there", "Track package", kUrl, "+1 555 123 4567", "Bye."}),
              ElementsAre(0, 4));
}

TEST(TranslateText, BatchesByCountAndCharacters) {
  // Every paragraph is taken as a target, so the sizes show the batching rule alone, without the
  // noise and caption rules of targets().
  const auto run = [](const std::vector<std::string>& paragraphs) {
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) all.push_back(i);
    std::vector<std::size_t> sizes;
    for (const auto& b : batches(all, paragraphs)) sizes.push_back(b.size());
    return sizes;
  };
  // A batch closes at 30 paragraphs however short they are, so the 31st starts a second one.
  EXPECT_THAT(run(std::vector<std::string>(31, "short")), ElementsAre(30, 1));
  // 3,000 and 2,500 characters make 5,500, too many for one call, so the first paragraph goes
  // alone; 2,500 and 100 then fit together.
  EXPECT_THAT(run({std::string(3000, 'a'), std::string(2500, 'b'), std::string(100, 'c')}),
              ElementsAre(1, 2));
  // A paragraph longer than the limit is neither split nor dropped: it gets a batch of its own.
  EXPECT_THAT(run({std::string(7000, 'a')}), ElementsAre(1));
  EXPECT_TRUE(run({}).empty());
  // Characters, not bytes: 2,500 two-byte letters twice fit one call.
  std::string cyrillic;
  for (int i = 0; i < 2500; ++i) cyrillic += "\u0436";
  EXPECT_THAT(run({cyrillic, cyrillic}), ElementsAre(2));
}

TEST(TranslateText, LanguageCodesNamesAndBudgets) {
  // The first part has two or three ASCII letters in any case; each further part, after a hyphen,
  // has two to eight letters or digits. So "es-419" and "en-abcdefgh" pass.
  for (const char* ok :
       {"de", "pt-BR", "zh-Hant", "es-419", "DEU", "EN", "zh-Hant-TW", "en-abcdefgh"}) {
    EXPECT_TRUE(valid_lang(ok)) << ok;
  }
  // These sit just outside the limits: a first part of one or seven letters, a further part of
  // none, one or nine characters, an underscore for the hyphen, a space at either end, and digits
  // or a non-ASCII letter in the first part.
  for (const char* bad : {"english", "e", "en-", "-en", "en_US", "x-klingon", "en-a", "", "en--us",
                          " en", "en ", "en-abcdefghi", "d\u00e9", "12"}) {
    EXPECT_FALSE(valid_lang(bad)) << bad;
  }
  // The name is looked up by the part before the hyphen, without regard to case. A code not in the
  // table comes back whole and unchanged, as "sv-SE" does, so the prompt can still name the
  // language by its code.
  EXPECT_EQ(language_name("PT-br"), "Portuguese");
  EXPECT_EQ(language_name("fil"), "fil");
  EXPECT_EQ(language_name("sv-SE"), "sv-SE");
  EXPECT_EQ(language_name(""), "");
  EXPECT_EQ(language_name("-en"), "-en");
  EXPECT_EQ(language_name("heb"), "heb");
  // The budget grows with the text but stays between 4,096 and 16,384: empty and short input get
  // the floor, the long Japanese case the ceiling. Between the two the target language counts,
  // since the same 8,992 characters give 6,512 for "en" and 11,762 for "ru-RU".
  EXPECT_EQ(output_budget({}, "de"), 4096u);
  EXPECT_EQ(output_budget(std::vector<std::string>(3, std::string(100, 'a')), "de"), 4096u);
  EXPECT_EQ(output_budget({std::string(19'992, 'a')}, "ja"), 16'384u);
  EXPECT_EQ(output_budget({std::string(8'992, 'a')}, "en"), 6'512u);
  EXPECT_EQ(output_budget({std::string(8'992, 'a')}, "ru-RU"), 11'762u);
  // Numbers start at 0 and a line feed inside a paragraph is kept, so the tags, not the lines,
  // mark where one ends. Messages use this form, drafts the bracketed one below.
  EXPECT_EQ(numbered_paragraphs({"Hello", "a\nb"}), "<p n=\"0\">Hello</p>\n<p n=\"1\">a\nb</p>");
  EXPECT_EQ(numbered_units({"Hi", "Bye"}), "[0] Hi\n\n[1] Bye");
}

// ---- answers ------------------------------------------------------------------------------------

json items(const std::vector<std::pair<json, std::string>>& entries) {
  // The number is passed as JSON rather than int so that cases can hold a fraction, a negative
  // number or one beyond the signed range.
  json list = json::array();
  for (const auto& [i, text] : entries) list.push_back({{"i", i}, {"text", text}});
  return {{"items", list}};
}

// An empty optional means the answer cannot be matched to its paragraphs and is refused as a
// whole. An empty string in the list means just that one paragraph was left unanswered.
TEST(TranslateText, ReadsAndAlignsAnswers) {
  using V = std::optional<std::vector<std::string>>;
  struct Case {
    json answer;
    std::size_t n;
    V want;
  };
  // Numbers count from 0 if a 0 occurs and from 1 otherwise. At least half the slots must be
  // filled: two of four pass with "" in the gaps, one of four does not. A whole number out of
  // range refuses the answer even if enough slots are filled, while -1 and 1.0 are skipped. Texts
  // with the same number are joined by a line feed. A plain paragraphs list has no numbers, so its
  // length must match exactly once extra blank entries at the end are gone.
  const std::vector<Case> cases = {
      {items({{1, "a"}, {2, "b"}, {3, "c"}}), 3, V({"a", "b", "c"})},
      {items({{0, "a"}, {1, "b"}, {2, "c"}}), 3, V({"a", "b", "c"})},
      {items({{1, "a"}, {3, "c"}}), 3, V({"a", "", "c"})},
      {items({{0, "a"}, {1, "b"}}), 3, V({"a", "b", ""})},
      {items({{0, "a"}, {7, "b"}}), 4, std::nullopt},
      {items({{0, "a"}}), 4, std::nullopt},
      {items({{0, "a"}, {2, "c"}}), 4, V({"a", "", "c", ""})},
      {items({{0, "Hello"}, {0, "world"}}), 1, V({"Hello\nworld"})},
      {items({{0, "Hello"}, {0, "  "}}), 1, V({"Hello"})},
      {items({{1.0, "x"}, {-1, "y"}, {0, "a"}, {1, "b"}}), 2, V({"a", "b"})},
      {json{{"paragraphs", {"a", "b", "", "  "}}}, 2, V({"a", "b"})},
      {json{{"paragraphs", {"a", "b", "c"}}}, 2, std::nullopt},
      {json{{"paragraphs", {"a"}}}, 2, std::nullopt},
      {json::array({json::array({"a", "b"})}), 2, V({"a", "b"})},
      {json{{"other", 1}}, 1, std::nullopt},
      {items({}), 0, V(std::vector<std::string>{})},
      {items({{0, "x"}}), 0, std::nullopt},
      {items({{std::numeric_limits<std::uint64_t>::max(), "x"}, {0, "a"}}), 1, std::nullopt},
      {items({{0, "Hello"}, {0, "\u3000\u00A0"}}), 1, V({"Hello"})},
      {items({{0, "\u3000"}, {0, "x"}}), 1, V({"\u3000x"})},  // no break after a blank text
      {items({{2, "b"}}), 2, V({"", "b"})},                   // one of two is half
      {json{{"paragraphs", {"a", "b", "\u3000", "\u2028"}}}, 2, V({"a", "b"})},
      // An item numbered 0 makes the answer count from 0, so n itself is out of range.
      {items({{2, "b"}, {0, "a"}}), 2, std::nullopt},
      // Items that do not count: a number that is no integer, a text that is no string, a
      // missing text, an element that is no object.
      {json{{"items",
             {{{"i", true}, {"text", "x"}},
              {{"i", 0}, {"text", 5}},
              {{"i", 0}},
              7,
              {{"i", 0}, {"text", "a"}}}}},
       1, V({"a"})},
      // A slot answered with "" is filled: two of three answered, though both are blank.
      {items({{0, ""}, {1, ""}}), 3, V({"", "", ""})},
      // Only an object without an "items" array is read as paragraphs.
      {json{{"items", "x"}, {"paragraphs", {"a"}}}, 1, V({"a"})},
      {json{{"items", json::array()}, {"paragraphs", {"a"}}}, 1, std::nullopt},
      {json{{"paragraphs", {"a", nullptr}}}, 2, std::nullopt},
      {json::array({json::array({"a"}), 1}), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_targets(c.answer, c.n), c.want) << c.answer.dump();
  }
}

TEST(TranslateText, CleansTranslationsAgainstTheirParagraphs) {
  // A translation may have four times the characters of its source plus 200: 4 * 125 + 200 = 700,
  // so 700 pass and 701 are refused.
  const std::string source(125, 's');
  EXPECT_THAT(clean_content({source}, {std::string(701, 't')}), ::testing::Not(IsOk()));
  EXPECT_THAT(clean_content({source}, {std::string(701, 't')}).error(),
              ApiErrorIs(ErrorCode::kLlmInvalidOutput, "translation misaligned"));
  EXPECT_THAT(clean_content({source}, {std::string(700, 't')}), IsOk());
  // The limit counts characters, not bytes of UTF-8.
  std::string wide_source, wide_700;
  for (int i = 0; i < 125; ++i) wide_source += "\u00E9";
  // 700 of these letters take 1,400 bytes, so a limit counted in bytes would refuse them: the 125
  // source letters take 250 bytes, which gives 4 * 250 + 200 = 1,200.
  for (int i = 0; i < 700; ++i) wide_700 += "\u00FC";
  EXPECT_THAT(clean_content({wide_source}, {wide_700}), IsOk());
  EXPECT_THAT(clean_content({wide_source}, {wide_700 + "\u00FC"}).error(),
              ApiErrorIs(ErrorCode::kLlmInvalidOutput, "translation misaligned"));
  // One answer for two sources has its own message, apart from the one for length, because here no
  // translation can be matched to its paragraph.
  EXPECT_THAT(clean_content({"a", "b"}, {"x"}).error(),
              ApiErrorIs(ErrorCode::kLlmInvalidOutput, "translation paragraph count"));
  // The first text shows three steps: the invisible mark U+200E goes, the line holding just a link
  // goes, and the ends are trimmed. The second stays whole, since its link stands within a
  // sentence and "---" is not a link.
  auto cleaned = clean_content({"Siehe", "Text"}, {"  See\u200E it\nhttps://x.example/a  ",
                                                   "Read https://x.example here\n---"});
  ASSERT_THAT(cleaned, IsOk());
  EXPECT_THAT(*cleaned, ElementsAre("See it", "Read https://x.example here\n---"));
  // An empty source still allows 200 characters; the count is checked before any length.
  EXPECT_THAT(clean_content({""}, {std::string(200, 't')}), IsOk());
  EXPECT_THAT(clean_content({""}, {std::string(201, 't')}).error(),
              ApiErrorIs(ErrorCode::kLlmInvalidOutput, "translation misaligned"));
  EXPECT_THAT(clean_content({"a", "b"}, {std::string(1000, 't'), "x", "y"}).error(),
              ApiErrorIs(ErrorCode::kLlmInvalidOutput, "translation paragraph count"));
}

// Only a line feed breaks lines; a carriage return right before it belongs to the break.
TEST(TranslateText, StripsLinkLinesAtLineFeedsOnly) {
  // The carriage returns belong to the removed breaks, so the lines left are joined with a plain
  // line feed.
  EXPECT_EQ(strip_noise_lines("Hello\r\nhttps://x.example\r\nBye"), "Hello\nBye");
  EXPECT_EQ(strip_noise_lines("a\rhttps://x.example"), "a\rhttps://x.example");
  // One carriage return is taken with the line feed; the one before it is ordinary text and stays.
  EXPECT_EQ(strip_noise_lines("a\r\r\nb"), "a\r\nb");
  // Lines made of links go, however many links they hold, but a line of dots stays. The empty line
  // before the removed one ends up last and is trimmed with the outer white space.
  EXPECT_EQ(strip_noise_lines("\u3000Hi\n...\n\nhttps://x.example https://y.example\n"), "Hi\n...");
}

docv1::DocNode text(std::string t, std::vector<docv1::Mark> marks = {}) {
  return node::Text{std::move(t), std::move(marks)};
}
// Builds a marker node around the given content, which may hold further markers or whole
// paragraphs. The id must be a well-formed UUID, because the parse result is dereferenced
// unchecked.
docv1::DocNode decision(const char* id, docv1::DocContent content) {
  node::Decision d;
  d.attrs.commitment_id = contract::ids::CommitmentId(*contract::Uuid::parse(id));
  d.content = std::move(content);
  return d;
}

// Two different ids let a comparison notice when nested markers are swapped, merged or lost.
constexpr const char* kC1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kC2 = "22222222-2222-4222-8222-222222222222";

TEST(TranslateText, RewritesParagraphsInPlace) {
  // The top-level order matters, as the map below addresses it: 0 heading, 1 list, 2 paragraph
  // with nested markers, 3 code block, 4 signature.
  docv1::DocV1 doc;
  node::Heading heading;
  heading.attrs.level = 2;
  heading.content = {text("Bold", {docv1::Mark(docv1::mark::Bold{})}), text(" title")};
  doc.content.push_back(heading);
  node::BulletList list;
  node::ListItem item;
  item.content.push_back(node::Paragraph{{text("Item")}});
  list.content.push_back(item);
  doc.content.push_back(list);
  doc.content.push_back(node::Paragraph{
      {text("I will "), decision(kC1, {text("call "), decision(kC2, {text("you")})})}});
  node::CodeBlock code;
  code.content.push_back(text("x = 1"));
  doc.content.push_back(code);
  node::Signature signature;
  signature.content.push_back(node::Paragraph{{text("Ann")}});
  doc.content.push_back(signature);

  // A key is the path of child indexes from the root: {1, 0, 0} is the second block, its first
  // item, that item's first paragraph. The entries for the code block and the signature show that
  // rewrite leaves such nodes alone even when the map names them.
  const TranslationMap map = {{{0}, "Titel"},
                              {{1, 0, 0}, "Punkt"},
                              {{2}, "Ich rufe dich an"},
                              {{3}, "nope"},
                              {{4, 0}, "nope"}};
  const auto out = rewrite(doc, map);
  const auto& h = std::get<node::Heading>(out.content[0]);
  EXPECT_EQ(h.attrs.level, 2);
  // The translation comes in as one plain run of text: the bold mark covered part of the old words
  // and has no place in the new ones. The level belongs to the node and is kept.
  EXPECT_EQ(h.content, docv1::DocContent{text("Titel")});
  const auto& li = std::get<node::ListItem>(std::get<node::BulletList>(out.content[1]).content[0]);
  EXPECT_EQ(std::get<node::Paragraph>(li.content[0]).content, docv1::DocContent{text("Punkt")});
  EXPECT_EQ(std::get<node::Paragraph>(out.content[2]).content,
            (docv1::DocContent{decision(kC1, {decision(kC2, {text("Ich rufe dich an")})})}));
  EXPECT_EQ(out.content[3], doc.content[3]);
  EXPECT_EQ(out.content[4], doc.content[4]);
  EXPECT_EQ(rewrite(doc, {}), doc);
}

TEST(TranslateText, RewritesABlockLevelDecisionItWasGivenAsOneBlock) {
  // The block split gives a decision node at block level as one block under the decision's own
  // path; its translation goes back into that node, the marker and its inner markers kept.
  docv1::DocV1 doc;
  doc.content.push_back(node::Paragraph{{text("Hello")}});
  doc.content.push_back(
      decision(kC1, {node::Paragraph{{text("I will "), decision(kC2, {text("send it")})}}}));
  TranslationMap map;
  // Taking the paths from the block split itself checks that blocks() and rewrite() agree on them.
  // The angle brackets mark what came through the map.
  for (const auto& b : doctext::blocks(doc)) map[b.path] = "<" + b.text + ">";
  ASSERT_EQ(map.size(), 2u);
  const auto out = rewrite(doc, map);
  EXPECT_EQ(std::get<node::Paragraph>(out.content[0]).content, docv1::DocContent{text("<Hello>")});
  EXPECT_EQ(out.content[1],
            decision(kC1, {node::Paragraph{{decision(kC2, {text("<I will send it>")})}}}));
  // A decision whose path is not in the map stays as it is.
  EXPECT_EQ(rewrite(doc, {{{0}, "x"}}).content[1], doc.content[1]);
}

// ---- message translation ------------------------------------------------------------------------

Answer answer_items(const std::vector<std::pair<int, std::string>>& entries,
                    std::string model = {}) {
  // The numbers are given by the caller, so a test can answer from 0 or from 1, or leave
  // paragraphs out.
  json list = json::array();
  for (const auto& [i, t] : entries) list.push_back({{"i", i}, {"text", t}});
  return {.tool = "translation", .tool_input = {json{{"items", list}}.dump()}, .model = model};
}

class MessageTranslate : public testing::ModelRunTest {
 protected:
  // The feature must be switched on for each test; the tests of the gates switch it off again
  // themselves.
  MessageTranslate() { set("ai.translate", true); }

  Result<MessageTranslation> translate(std::int64_t message, std::string lang,
                                       std::optional<std::string> source = std::nullopt,
                                       kernel::Caller caller = kernel::Caller::ui("main")) {
    // The qualified name reaches the free function in the namespace: before "::" the lookup passes
    // over functions, so this method of the same name does not hide it.
    return drive(translate::message(call(std::move(caller)), {contract::ids::MessageId(message),
                                                              std::move(lang), std::move(source)}));
  }
  // Each letter gets a thread of its own, t1, t2 and so on, so several mails in one test do not
  // fall into one conversation.
  std::int64_t letter(std::string body) {
    return mail({.thread = "t" + std::to_string(++letters_), .subject = "S", .text = body}).message;
  }
  int letters_ = 0;
};

TEST_F(MessageTranslate, TranslatesOnceAndServesTheCachePerLanguage) {
  const auto m = letter("Hallo Welt\n\nBis bald");
  // The model named in the answer becomes the first part of the tag stored with the row, checked
  // below as "claude-test#content-v3".
  model_.answer(answer_items({{0, "Hello world"}, {1, "See you"}}, "claude-test"));
  auto first = translate(m, "en");
  ASSERT_THAT(first, IsOk());
  EXPECT_FALSE(first->cached);
  EXPECT_THAT(first->pairs, ElementsAre(TranslationPair{"Hallo Welt", "Hello world"},
                                        TranslationPair{"Bis bald", "See you"}));
  ASSERT_EQ(model_.count(), 1u);
  const auto body = bodies()[0];
  EXPECT_THAT(user_text(body), HasSubstr("<p n=\"0\">Hallo Welt</p>\n<p n=\"1\">Bis bald</p>"));
  EXPECT_THAT(user_text(body), HasSubstr("Target language: en (English). Paragraph count: 2."));

  auto again = translate(m, "en");
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->cached);
  // Equal pairs with an unchanged call count show that the stored row was read, not that the model
  // happened to answer the same.
  EXPECT_EQ(again->pairs, first->pairs);
  EXPECT_EQ(model_.count(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM translation WHERE model = 'claude-test#content-v3'"), 1);

  // EN is a row of its own, copied as given.
  model_.answer(answer_items({{0, "HELLO"}, {1, "BYE"}}));
  auto upper = translate(m, "EN");
  ASSERT_THAT(upper, IsOk());
  EXPECT_EQ(upper->lang, "EN");
  EXPECT_FALSE(upper->cached);
  EXPECT_EQ(count("SELECT count(*) FROM translation"), 2);

  // A changed paragraph misses the cache.
  exec("UPDATE message_body SET text_plain = 'Hallo Welt\n\nBis morgen' WHERE message_id = " +
       std::to_string(m));
  model_.answer(answer_items({{0, "Hello world"}, {1, "See you tomorrow"}}));
  auto changed = translate(m, "en");
  ASSERT_THAT(changed, IsOk());
  EXPECT_FALSE(changed->cached);
  // One call each for "en", "EN" and the changed text; the cached run in between added none.
  EXPECT_EQ(model_.count(), 3u);
}

TEST_F(MessageTranslate, NamedSourceLanguageEntersTheRequestAndTheCacheKey) {
  const auto m = letter("Bonjour");
  // An invalid code is ignored: the row is made without a named source.
  model_.answer(answer_items({{0, "Hallo"}}));
  // The underscore makes the code invalid, yet the run succeeds, unlike one with an invalid target
  // language, which is refused.
  auto plain = translate(m, "de", "en_US");
  ASSERT_THAT(plain, IsOk());
  EXPECT_NE(plain->source_lang, "en_US");
  EXPECT_THAT(user_text(bodies().back()), ::testing::Not(HasSubstr("Source language")));
  model_.answer(answer_items({{0, "Hallo"}}));
  // The row just made without a named source cannot serve this request, so a second answer has to
  // be queued although message and target are the same.
  auto named = translate(m, "de", "fr");
  ASSERT_THAT(named, IsOk());
  EXPECT_EQ(named->source_lang, "fr");
  EXPECT_THAT(user_text(bodies().back()), HasSubstr(" Source language: fr (French)."));
  EXPECT_EQ(count("SELECT count(*) FROM translation WHERE model LIKE '%#from#content-v3'"), 1);
  const auto before = model_.count();
  EXPECT_TRUE(translate(m, "de", "fr")->cached);
  // A request that names no source takes what is stored, and "auto" counts as naming none. Naming
  // another language, "it" below, needs a new call.
  EXPECT_TRUE(translate(m, "de")->cached);
  EXPECT_TRUE(translate(m, "de", "auto")->cached);
  EXPECT_EQ(model_.count(), before);
  model_.answer(answer_items({{0, "Hallo!"}}));
  EXPECT_FALSE(translate(m, "de", "it")->cached);
}

TEST_F(MessageTranslate, SendsOnlyContentInBatchesAndKeepsEveryPair) {
  std::string body;
  // The mail has 35 sentences and five pairs of caption and link, 45 paragraphs in all. Only the
  // 35 go to the model, in batches of 30 and 5.
  for (int i = 0; i < 35; ++i) body += "Satz " + std::to_string(i) + ".\n\n";
  for (int i = 0; i < 5; ++i) body += "Track package\n\n" + std::string(kUrl) + "\n\n";
  const auto m = letter(body);
  std::vector<std::pair<int, std::string>> first, second;
  for (int i = 0; i < 30; ++i) first.emplace_back(i, "Sentence " + std::to_string(i));
  for (int i = 0; i < 5; ++i) second.emplace_back(i + 1, "Sentence " + std::to_string(30 + i));
  model_.answer(answer_items(first));
  model_.answer(answer_items(second));  // numbered from 1: taken as it is
  auto out = translate(m, "en");
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(out->pairs.size(), 45u);
  EXPECT_EQ(out->pairs[34].target, "Sentence 34");
  // Captions and links keep their place with an empty target, so the pairs still cover the whole
  // mail in its order.
  EXPECT_EQ(out->pairs[35].source, "Track package");
  EXPECT_EQ(out->pairs[35].target, "");
  EXPECT_EQ(out->pairs[36].target, "");
  ASSERT_EQ(model_.count(), 2u);
  // Numbering starts again at 0 in each batch: sentence 34 is the fifth of the second batch and so
  // has number 4.
  EXPECT_THAT(user_text(bodies()[1]), HasSubstr("<p n=\"4\">Satz 34.</p>"));
  EXPECT_THAT(user_text(bodies()[1]), HasSubstr("Paragraph count: 5."));
}

TEST_F(MessageTranslate, RepeatsABadAnswerOnceAndFailsOnTheSecond) {
  // Four paragraphs make a single item too few: one of four is under half, so the first answer
  // cannot be aligned and the batch is sent again.
  const auto m = letter("a\n\nb\n\nc\n\nd");
  model_.answer(answer_items({{0, "A"}}));
  model_.answer(answer_items({{0, "A"}, {1, "B"}, {2, "C"}, {3, "D"}}));
  orvel::testing::LogCapture logs;
  auto repaired = translate(m, "en");
  ASSERT_THAT(repaired, IsOk());
  EXPECT_EQ(model_.count(), 2u);
  EXPECT_EQ(logs.line("asked once more"),
            "debug orvel_assist::translate translation misaligned or cut off; asked once more "
            "sent=4");

  // The second failure decides the error: the first answer was misaligned, the second calls no
  // tool, and the caller sees "no tool call".
  const auto n = letter("e\n\nf\n\ng\n\nh");
  model_.answer(answer_items({{0, "E"}}));
  model_.answer({.text = {"no tool"}});
  auto failed = translate(n, "en");
  EXPECT_THAT(failed.error(), ApiErrorIs(ErrorCode::kLlmInvalidOutput, "no tool call"));
  EXPECT_EQ(model_.count(), 4u);

  // These align but are too long: for the one-letter source "e" the limit is 4 * 1 + 200 = 204
  // characters, and 300 came. Length is thus a reason to ask again too, and the second refusal is
  // final.
  model_.answer(answer_items({{0, std::string(300, 'x')}, {1, "F"}, {2, "G"}, {3, "H"}}));
  model_.answer(answer_items({{0, std::string(300, 'x')}, {1, "F"}, {2, "G"}, {3, "H"}}));
  EXPECT_THAT(translate(n, "fr").error(),
              ApiErrorIs(ErrorCode::kLlmInvalidOutput, "translation misaligned"));
  EXPECT_EQ(model_.count(), 6u);

  // Any other model failure ends at once; nothing was cached for these.
  model_.answer(
      {.status = 400,
       .error_body =
           R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"});
  EXPECT_FALSE(translate(n, "de").has_value());
  // Just one more call than before: a request the model server refuses is not repeated.
  EXPECT_EQ(model_.count(), 7u);
  EXPECT_EQ(count("SELECT count(*) FROM translation WHERE message_id = " + std::to_string(n)), 0);
}

TEST_F(MessageTranslate, NoiseOnlyMailCallsNoModelAndIsCached) {
  // A link and a phone number are both noise, so no paragraph is a target.
  const auto m = letter(std::string(kUrl) + "\n\n+49 30 1234567");
  auto out = translate(m, "en");
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->pairs.size(), 2u);
  EXPECT_EQ(model_.count(), 0u);
  // No model answered, so the tag starts with an empty name. The row still saves later requests
  // the work.
  EXPECT_EQ(count("SELECT count(*) FROM translation WHERE model = '#content-v3'"), 1);
}

TEST_F(MessageTranslate, GatesAndFailures) {
  const auto m = letter("Hallo");
  // The message lies in account 1 and this caller may see account 2 alone. The answer is the same
  // as for a message that does not exist, so it does not reveal that there is one.
  kernel::Caller other = kernel::Caller::ui("mcp");
  other.accounts = std::vector<kernel::AccountId>{kernel::AccountId(2)};
  EXPECT_THAT(translate(m, "en", std::nullopt, other).error(),
              ApiErrorIs(ErrorCode::kNotFound, "message not found"));
  EXPECT_THAT(translate(m, "english").error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "lang must be a language code"));
  EXPECT_THAT(translate(999, "en").error(), ApiErrorIs(ErrorCode::kNotFound, "message not found"));
  set("ai.translate", false);
  EXPECT_THAT(translate(m, "en").error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "this AI feature is off in Settings"));
  set("ai.translate", true);
  // A stored one-time code shuts the mail out of AI even with the feature on.
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" + std::to_string(m) +
       ", 'otp', '{}', 1)");
  EXPECT_THAT(translate(m, "en").error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "this message is excluded from AI"));
  set("ai.enabled", false, 1);
  // The one-time code row is still there, so this also shows that the account switch is checked
  // before the message's own exclusion.
  EXPECT_THAT(translate(m, "en").error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "ai is disabled for this account"));
  // Each refusal above came before a request was sent.
  EXPECT_EQ(model_.count(), 0u);
  // Without its model client the service is not wired: that refusal comes first.
  assist_->bind_llm(nullptr);
  // The last two would fail on their language or their id if the model client were not checked
  // first.
  for (const auto& [message, lang] :
       std::vector<std::pair<std::int64_t, std::string>>{{m, "en"}, {m, "english"}, {999, "en"}}) {
    EXPECT_THAT(translate(message, lang).error(),
                ApiErrorIs(ErrorCode::kInternal, "service not wired"))
        << message << " " << lang;
  }
}

// Two gates closed at once answer with the earlier one; an account switch that is no boolean
// leaves AI on.
TEST_F(MessageTranslate, GatesAnswerInTheirOrderAndANonBooleanSwitchIsOn) {
  // Together with the test above this fixes the order: model client, language code, account
  // switch, exclusion of the message, feature switch. Both the exclusion and the feature switch
  // are closed here, and the exclusion answers.
  const auto m = letter("Hallo");
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" + std::to_string(m) +
       ", 'magic_link', '{}', 1)");
  set("ai.translate", false);
  EXPECT_THAT(translate(m, "en").error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "this message is excluded from AI"));
  EXPECT_THAT(translate(m, "english").error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "lang must be a language code"));
  set("ai.translate", true);
  // A second mail is needed because the first stays excluded through its magic link row.
  const auto n = letter("Guten Tag");
  set("ai.enabled", "no", 1);
  model_.answer(answer_items({{0, "Good day"}}));
  auto out = translate(n, "en");
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->pairs[0].target, "Good day");
  EXPECT_EQ(model_.count(), 1u);
}

TEST_F(MessageTranslate, ASnippetIsTranslatedButNeverCached) {
  // The mail has no body, just a snippet, which stands in as the text to translate.
  const auto m = mail({.thread = "bare", .subject = "S", .snippet = "Guten Morgen"}).message;
  model_.answer(answer_items({{0, "Good morning"}}));
  auto out = translate(m, "en");
  ASSERT_THAT(out, IsOk());
  EXPECT_THAT(out->pairs, ElementsAre(TranslationPair{"Guten Morgen", "Good morning"}));
  EXPECT_EQ(count("SELECT count(*) FROM translation"), 0);
}

// What a stored row gives: a row of another model tag (in any letter case) is never used, a row
// made without a named source does not serve a named one, and pairs that do not read fail the run.
TEST_F(MessageTranslate, StoredRowsThatServeAndThoseThatDoNot) {
  // A case ends in one of three ways: the row is served, the model is asked anew, or the run
  // fails. The failure text is set for the last alone.
  struct Row {
    std::string pairs;
    std::string model;
    std::optional<std::string> source;
    bool hit;
    std::optional<std::string> failure;
  };
  // The stored target is "Hi" and the model's is "Hello", so the text itself tells where a result
  // came from.
  const std::string good = R"([{"source":"Hallo","target":"Hi"}])";
  for (const auto& c : std::vector<Row>{
           {good, "m#content-v3", std::nullopt, true, std::nullopt},
           {good, "m#content-v2", std::nullopt, false, std::nullopt},
           {good, "m#CONTENT-V3", std::nullopt, false, std::nullopt},
           {good, "m#content-v3", std::string("de"), false, std::nullopt},
           {good, "m#from#content-v3", std::string("de"), true, std::nullopt},
           {"{", "m#content-v3", std::nullopt, false, std::string("stored json is invalid")},
       }) {
    // A fresh mail for each case keeps a row from serving or clashing with the next one.
    const auto m = letter("Hallo");
    exec(
        "INSERT INTO translation(message_id, lang, pairs_json, model, source_lang, created_at) "
        "VALUES (" +
        std::to_string(m) + ", 'en', '" + c.pairs + "', '" + c.model + "', " +
        (c.model.find("#from") != std::string::npos ? "'de'" : "NULL") + ", 1)");
    // An answer is queued just where a call is expected, so a row wrongly passed over finds no
    // answer waiting.
    if (!c.hit && !c.failure) model_.answer(answer_items({{0, "Hello"}}));
    auto out = translate(m, "en", c.source);
    if (c.failure) {
      EXPECT_THAT(out.error(), ApiErrorIs(ErrorCode::kInternal, *c.failure)) << c.model;
      // A failed run holds no pairs, so the checks below must not touch it.
      continue;
    }
    ASSERT_THAT(out, IsOk()) << c.model;
    EXPECT_EQ(out->cached, c.hit) << c.model << " " << c.source.value_or("-");
    EXPECT_EQ(out->pairs[0].target, c.hit ? "Hi" : "Hello") << c.model;
  }
}

TEST_F(MessageTranslate, TheCacheWriteNeedsTheMessageStillThere) {
  const auto m = letter("Hallo");
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(m));
  MessageTranslation out{contract::ids::MessageId(m), "en", std::nullopt, {{"Hallo", "Hi"}}, false};
  // store_from looks at the message again inside the write transaction. A mail deleted after its
  // text was read therefore gains no row, even though the translation is complete.
  auto written = writing([&](store::WriteTx& tx) { return store_from(tx, out, "model", false); });
  EXPECT_THAT(written.error(), ApiErrorIs(ErrorCode::kNotFound, "message not found"));
  EXPECT_EQ(count("SELECT count(*) FROM translation"), 0);
}

TEST(TranslateRecords, SourceLanguageIsLeftOutWhenUnknown) {
  // The unknown language is missing from the JSON altogether rather than written as null, and the
  // full text comparison also fixes the order of the members.
  MessageTranslation out{contract::ids::MessageId(4), "en", std::nullopt, {{"a", "b"}}, true};
  EXPECT_EQ(*contract::to_text(out),
            R"({"messageId":4,"lang":"en","pairs":[{"source":"a","target":"b"}],"cached":true})");
  out.source_lang = "de";
  EXPECT_THAT(*contract::to_text(out), HasSubstr(R"("sourceLang":"de")"));
}

// ---- draft translation
// ---------------------------------------------------------------------------

class DraftTranslate : public testing::ModelRunTest {
 protected:
  DraftTranslate() { set("ai.translate", true); }

  // The row is written directly with account 1, no recipients and local_rev 3, so 3 is the current
  // revision and 2 a stale one in the tests below. The document goes into a quoted SQL literal as
  // it is, so its text must hold no single quote.
  contract::ids::DraftId put_draft(const docv1::DocV1& doc) {
    const auto id = contract::ids::DraftId::generate();
    exec(
        "INSERT INTO draft(id, account_id, conversation_id, kind, subject, to_json, cc_json, "
        "bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
        "local_rev, updated_at) VALUES ('" +
        id.to_string() + "', 1, NULL, 'new', 'Subject', '[]', '[]', '[]', '" +
        *contract::docv1::doc_text(doc) + "', 1, '[]', 'user', 'editing', 'local_only', 3, 0)");
    return id;
  }
  Result<DraftTranslation> translate(const contract::ids::DraftId& id, std::uint32_t rev,
                                     std::string lang = "de") {
    return drive(translate::draft(call(), {id, rev, std::move(lang)}));
  }
  // A signature is not translated, so this draft has no units: it passes the gates and succeeds
  // without a model call, which lets tests check the gates with no answer queued.
  static docv1::DocV1 signature_only() {
    docv1::DocV1 doc;
    node::Signature signature;
    signature.content.push_back(node::Paragraph{{text("Ann")}});
    doc.content.push_back(signature);
    return doc;
  }
  // Draft answers are a plain list matched by position, without the numbers message answers carry.
  static Answer paragraphs(std::vector<std::string> list) {
    return {.tool = "translation", .tool_input = {json{{"paragraphs", list}}.dump()}};
  }
};

TEST_F(DraftTranslate, TranslatesBlocksInPlaceAndLeavesTheSignature) {
  docv1::DocV1 doc;
  node::Heading heading;
  heading.attrs.level = 2;
  heading.content = {text("Plan")};
  doc.content.push_back(heading);
  node::BulletList list;
  for (const char* t : {"one", "two", "three"}) {
    node::ListItem item;
    item.content.push_back(node::Paragraph{{text(t)}});
    list.content.push_back(item);
  }
  doc.content.push_back(list);
  doc.content.push_back(node::Paragraph{{text("   ")}});
  // Blank in Unicode terms too: no unit.
  doc.content.push_back(node::Paragraph{{text("\u00a0\u3000\u2028")}});
  node::Signature signature;
  signature.content.push_back(node::Paragraph{{text("Ann")}});
  doc.content.push_back(signature);
  const auto id = put_draft(doc);

  // Five entries answer four units. The last is blank and dropped, so the count fits; five real
  // ones are refused further down.
  model_.answer(paragraphs({"Plan DE", "eins", "zwei", std::string(500, 'x'), " "}));
  auto out = translate(id, 3, "pt-BR");
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(model_.count(), 1u);
  EXPECT_THAT(user_text(bodies()[0]), HasSubstr("[0] Plan\n\n[1] one\n\n[2] two\n\n[3] three"));
  // The two blank paragraphs and the signature are not counted. The draft prompt gives the
  // language by its code alone, where the message prompt adds a name.
  EXPECT_THAT(user_text(bodies()[0]), HasSubstr("Target language: pt-BR. Paragraph count: 4."));
  EXPECT_EQ(std::get<node::Heading>(out->body.content[0]).attrs.level, 2);
  EXPECT_EQ(std::get<node::Heading>(out->body.content[0]).content,
            docv1::DocContent{text("Plan DE")});
  const auto& items = std::get<node::BulletList>(out->body.content[1]).content;
  ASSERT_EQ(items.size(), 3u);
  // Cut to four times its unit plus 200 characters, not refused.
  EXPECT_EQ(std::get<node::Paragraph>(std::get<node::ListItem>(items[2]).content[0]).content,
            docv1::DocContent{text(std::string(220, 'x'))});
  EXPECT_EQ(out->body.content[3], doc.content[3]);
  EXPECT_EQ(out->body.content[4], doc.content[4]);

  model_.answer(paragraphs({"a", "b", "c", "d", "e"}));
  EXPECT_THAT(translate(id, 3).error(),
              ApiErrorIs(ErrorCode::kLlmInvalidOutput, "translation paragraph count"));
  // One call for this run: a wrong count is not asked again for drafts, unlike for messages.
  EXPECT_EQ(model_.count(), 2u);
}

// The draft's numbered text and each translation's cut count characters, not bytes.
TEST_F(DraftTranslate, LimitsCountCharacters) {
  std::string long_unit;
  for (int i = 0; i < 50'000; ++i) long_unit += "\u00e9";
  // The numbered text is cut at 48,000 characters. The start "[0] a\n\n[1] " takes 11, which
  // leaves 47,989 letters of two bytes each, 95,989 bytes in all.
  const std::string numbered = numbered_units({"a", long_unit});
  EXPECT_EQ(numbered.substr(0, 11), "[0] a\n\n[1] ");
  EXPECT_EQ(numbered.size(), 11 + 2 * (48'000 - 11));

  std::string ten, three_hundred;
  for (int i = 0; i < 10; ++i) ten += "\u00e9";
  for (int i = 0; i < 300; ++i) three_hundred += "\u00e9";
  docv1::DocV1 doc;
  doc.content.push_back(node::Paragraph{{text(ten)}});
  const auto id = put_draft(doc);
  // The unit has 10 characters, so 4 * 10 + 200 = 240 of the 300 are kept. Counted in bytes, the
  // cut would fall elsewhere and could split a letter.
  model_.answer(paragraphs({three_hundred}));
  auto out = translate(id, 3);
  ASSERT_THAT(out, IsOk());
  std::string cut;
  for (int i = 0; i < 4 * 10 + 200; ++i) cut += "\u00e9";
  EXPECT_EQ(std::get<node::Paragraph>(out->body.content[0]).content, docv1::DocContent{text(cut)});
}

// Members the answer's record does not know are ignored; an answer of another shape is an
// invalid output, and the call is not made again.
TEST_F(DraftTranslate, ReadsTheAnswerAsItsRecord) {
  docv1::DocV1 doc;
  doc.content.push_back(node::Paragraph{{text("one")}});
  doc.content.push_back(node::Paragraph{{text("two")}});
  const auto id = put_draft(doc);
  model_.answer(
      {.tool = "translation", .tool_input = {R"({"paragraphs": ["eins", "zwei"], "note": 1})"}});
  auto out = translate(id, 3);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(std::get<node::Paragraph>(out->body.content[1]).content,
            docv1::DocContent{text("zwei")});
  std::size_t calls = model_.count();
  // Each in its own language, so that no answer comes from the model cache.
  for (const auto& [answer, lang] :
       std::vector<std::pair<std::string, std::string>>{{R"({"items": ["eins", "zwei"]})", "fr"},
                                                        {R"(["eins"])", "it"},
                                                        {R"({"paragraphs": "eins"})", "es"}}) {
    model_.answer({.tool = "translation", .tool_input = {answer}});
    auto bad = translate(id, 3, lang);
    ASSERT_FALSE(bad.has_value()) << answer;
    EXPECT_EQ(bad.error().code, ErrorCode::kLlmInvalidOutput) << answer;
    // Raising the count by exactly one for each answer proves both that the model was asked and
    // that it was not asked twice.
    EXPECT_EQ(model_.count(), ++calls) << answer;
  }
}

TEST_F(DraftTranslate, ChecksBeforeAnyCall) {
  const auto only_signature = signature_only();
  const auto id = put_draft(only_signature);
  auto same = translate(id, 3);
  ASSERT_THAT(same, IsOk());
  // With nothing to translate the document comes back unchanged, and this still counts as success.
  EXPECT_EQ(same->body, only_signature);
  EXPECT_THAT(translate(id, 2).error(), ApiErrorIs(ErrorCode::kConflict, "draft revision changed"));
  EXPECT_THAT(translate(id, 3, "Portuguese").error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "lang must be a language code"));
  EXPECT_THAT(translate(contract::ids::DraftId::generate(), 3).error(),
              ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
  set("ai.translate", false);
  EXPECT_THAT(translate(id, 3).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "this AI feature is off in Settings"));
  EXPECT_EQ(model_.count(), 0u);
}

// The gates in their order: the caller's accounts, the revision, the account's AI flag and its
// "ai.enabled" setting (only false turns AI off), then the recipients.
TEST_F(DraftTranslate, GatesRunInTheirOrder) {
  // With no units, an open gate shows as plain success, so the whole order can be checked without
  // a model answer.
  const auto id = put_draft(signature_only());
  kernel::Caller other = kernel::Caller::ui("mcp");
  other.accounts = std::vector<kernel::AccountId>{kernel::AccountId(2)};
  EXPECT_THAT(drive(translate::draft(call(other), {id, 3, "de"})).error(),
              ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
  set("ai.enabled", "no", 1);
  EXPECT_THAT(translate(id, 3), IsOk());
  set("ai.enabled", false, 1);
  // The account is switched off as well here, so the conflict shows that the revision is checked
  // first.
  EXPECT_THAT(translate(id, 2).error(), ApiErrorIs(ErrorCode::kConflict, "draft revision changed"));
  EXPECT_THAT(translate(id, 3).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "ai is disabled for this account"));
  set("ai.enabled", true, 1);
  // The flag on the account row and the "ai.enabled" setting are separate switches, and both must
  // allow AI: the setting is true again, yet the flag alone refuses.
  exec("UPDATE account SET ai_enabled = 0 WHERE id = 1");
  EXPECT_THAT(translate(id, 3).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "ai is disabled for this account"));
  // A never-AI recipient is checked last.
  exec("INSERT INTO domain_policy(domain, never_ai) VALUES ('closed.example', 1)");
  // The policy names "closed.example" and the address has a capital letter, so the domain must be
  // matched without regard to case.
  exec("UPDATE draft SET to_json = '[{\"address\":\"Bob@Closed.example\"}]' WHERE id = '" +
       id.to_string() + "'");
  EXPECT_THAT(translate(id, 3).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "ai is disabled for this account"));
  // With the flag still off, the account refused first. Once it is on again, the same draft is
  // stopped by its recipient.
  exec("UPDATE account SET ai_enabled = 1 WHERE id = 1");
  EXPECT_THAT(translate(id, 3).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "a recipient is excluded from AI"));
  EXPECT_EQ(model_.count(), 0u);
}

TEST_F(DraftTranslate, AServiceWithoutItsModelIsRefusedBeforeTheInputAndTheDraft) {
  const auto only_signature = signature_only();
  const auto id = put_draft(only_signature);
  assist_->bind_llm(nullptr);
  // The first entry is valid; the others have a stale revision, an invalid language and an unknown
  // draft. Each would give its own error if the model client were not checked before them.
  for (const auto& [draft, rev, lang] :
       std::vector<std::tuple<contract::ids::DraftId, std::uint32_t, std::string>>{
           {id, 3, "de"},
           {id, 2, "de"},
           {id, 3, "Portuguese"},
           {contract::ids::DraftId::generate(), 3, "de"}}) {
    EXPECT_THAT(translate(draft, rev, lang).error(),
                ApiErrorIs(ErrorCode::kInternal, "service not wired"))
        << rev << " " << lang;
  }
}

}  // namespace
}  // namespace orvel::assist::translate
