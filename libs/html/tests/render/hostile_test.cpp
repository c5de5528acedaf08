// Hostile markup through every entry point of the pipeline: deep nesting, huge attributes,
// malformed tags, stray bytes. Nothing may crash, hang or overflow the stack; run it under
// AddressSanitizer (-DORVEL_SANITIZE=address,undefined) to catch memory faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/html/doc_text.h"
#include "orvel/html/docv1.h"
#include "orvel/html/linkify.h"
#include "orvel/html/media.h"
#include "orvel/html/outgoing.h"
#include "orvel/html/prescan.h"
#include "orvel/html/render.h"
#include "orvel/html/style.h"
#include "orvel/html/text.h"
#include "orvel/testing/strings.h"

namespace orvel::html {
namespace {

using ::orvel::testing::repeated;

// Each entry is built at run time from a size, so an input can reach 1 << 20 bytes of title while
// the source stays short. No expected output is kept beside an entry, as the test asks only that
// the calls return. The entry with NUL bytes passes its length, 11, because a string made from the
// bare literal would end at the first NUL and hold just "a".
std::vector<std::string> hostile_corpus() {
  return {
      repeated("<div>", 8000) + "deep",
      repeated("<b><i><u>", 3000) + "formatting" + repeated("</p>", 100),
      repeated("<table><tr><td>", 2000),
      "<p title=\"" + std::string(1 << 20, 'a') + "\" style=\"" + repeated("color:red;", 20000) +
          "\">x</p>",
      "<a href=\"https://" + std::string(100000, 'x') + ".com/\">" + std::string(100000, 'y') +
          "</a>",
      "<p <<<a href='x></b></i><table><td>1<tr><select><option>",
      "<!-- unterminated comment <p>x</p>",
      "<![CDATA[x]]><?php echo 1; ?><!DOCTYPE html><x:y a:b=c>",
      std::string("a\0b<p>\0</p>", 11),
      "\xff\xfe<p>\xc3\x28\xe2\x82</p>\xf0\x90\x80",
      "<style>" + repeated("@media (max-width:1px){", 5000) + repeated("(", 50000) +
          "</style><p>x</p>",
      "<style>@media (max-width:600px){" + repeated(".a .b .c .d{padding:1px} ", 400) +
          "}</style>" + repeated("<div class=\"a b c d\">", 2000),
      "<svg><foreignObject><math><mi><table><td><svg><style>x</style>" + repeated("<g>", 3000),
      "<template>" + repeated("<template>", 2000) + "</template>",
      "<img src=\"data:image/png;base64," + std::string(500000, 'A') + "\">",
      repeated("&#x10FFFF;&#0;&amp;&lt;", 10000),
  };
}

// The smallest visitor that rewrite() can drive: it leaves the attributes alone and returns a
// default OpenResult for each element.
struct Counter : dom::Visitor {
  std::size_t elements = 0;
  dom::OpenResult open(std::uint32_t, std::string_view, dom::Attrs&, const dom::Ctx&) override {
    ++elements;
    return {};
  }
};

// There is nothing to compare: the test passes when each call returns, and results are cast to
// void because a refusal is as good an answer as a body. links::analyse gets at most the first
// 5000 bytes, as both of its strings.
TEST(HostileHtml, EveryEntryPointSurvives) {
  for (const std::string& html : hostile_corpus()) {
    Counter counter;
    (void)dom::rewrite(html, counter);
    (void)outgoing::sanitize(html);
    (void)media::prepare_with(html, html);
    (void)prescan::measure(html);
    (void)prescan::strip_tags(html);
    (void)linkify::find(html);
    (void)style::sanitize(html);
    (void)style::scan_urls(html);
    (void)links::analyse(1, html.substr(0, 5000), html.substr(0, 5000),
                         testing::test_domain_rules());
  }
}

// Markup on which one of the parser's own checks fails. It ends that parse only: each reader
// goes on with the words, the display shows its text fallback, and the send refuses it.
TEST(HostileHtml, MarkupThatStopsTheParserIsReadAsText) {
  // The readers below must give back the words ahead of the table without the space that follows
  // them, and without the "r" left at the very end.
  const std::string stopper = "Lunch on Friday? <table><svg><title><![CDATA[>]]>r";
  for (const bool fragment : {true, false}) {
    SCOPED_TRACE(fragment);
    const auto doc =
        fragment ? dom::Document::parse_fragment(stopper) : dom::Document::parse_document(stopper);
    EXPECT_TRUE(doc.parse_failed());
    // ASSERT, not EXPECT: a failed parse must still have an html node, and the next line reads its
    // text.
    ASSERT_TRUE(doc.html());
    EXPECT_EQ(dom::text_content(doc.html()), "Lunch on Friday?");
  }
  // The thread parses whole documents again afterwards.
  EXPECT_FALSE(dom::Document::parse_fragment("<p>after</p>").parse_failed());

  // Without a text part the fallback takes its words from the markup; with one, the text part is
  // shown instead.
  for (const std::optional<std::string_view> text :
       {std::optional<std::string_view>(), std::optional<std::string_view>("The text part")}) {
    const auto body = render::render({.html = stopper, .key = "m1", .text = text}, {});
    EXPECT_EQ(body.mode.kind, RenderMode::Kind::kFallback);
    EXPECT_EQ(body.mode.reason, RenderLimit::kRenderPanicked);
    // A substring search, because the fallback body may wrap the words in markup of its own.
    EXPECT_NE(body.html.find(text.value_or("Lunch on Friday?")), std::string::npos) << body.html;
  }
  EXPECT_EQ(doc_text::to_plain_text(docv1::from_html(stopper), {}), "Lunch on Friday?");
  const auto sanitized = outgoing::sanitize(stopper);
  // The error is read next, so the test must stop here if the send was accepted.
  ASSERT_FALSE(sanitized.has_value());
  EXPECT_EQ(sanitized.error().text, "Lunch on Friday?");
  EXPECT_EQ(outgoing::sanitize_or_text(stopper), "Lunch on Friday?");
  EXPECT_EQ(text::to_text_with(stopper, {}), "Lunch on Friday?");
}

TEST(HostileHtml, DepthCostsHeapNotStack) {
  const std::string html = repeated("<span>", 30000) + "x";
  const dom::Document doc = dom::Document::parse_fragment(html);
  // The spans form a single chain, so the number of elements and the last one's depth are both
  // 30000; the outermost span counts as 1. The "x" is text and adds nothing.
  EXPECT_EQ(dom::element_count_below(doc.html()), 30000u);
  EXPECT_EQ(dom::elements_below(doc.html()).back().second, 30000u);
}

}  // namespace
}  // namespace orvel::html
