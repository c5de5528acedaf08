// Hostile markup through every entry point of the pipeline: deep nesting, huge attributes,
// malformed tags, stray bytes. Nothing may crash, hang or overflow the stack; run it under
// AddressSanitizer (-DORVEL_SANITIZE=address,undefined) to catch memory faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/html/linkify.h"
#include "orvel/html/media.h"
#include "orvel/html/outgoing.h"
#include "orvel/html/prescan.h"
#include "orvel/html/style.h"
#include "orvel/testing/strings.h"

namespace orvel::html {
namespace {

using ::orvel::testing::repeated;

// Each string strains something different: depth, attribute size (the title alone is 1 MiB),
// unclosed constructs, foreign content, invalid UTF-8 or sheer numbers of entities. The string
// with NUL bytes passes its length of 11 explicitly, since a plain literal would end at the first
// NUL.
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

// Returns a default OpenResult, which keeps the element, so the walk goes on into its children.
struct Counter : dom::Visitor {
  std::size_t elements = 0;
  dom::OpenResult open(std::uint32_t, std::string_view, dom::Attrs&, const dom::Ctx&) override {
    ++elements;
    return {};
  }
};

// Nothing is asserted about results; the test passes when each call returns. Style functions get
// whole HTML documents too, because they must withstand text that is not CSS.
TEST(HostileHtml, EveryEntryPointSurvives) {
  // Link analysis sees at most the first 5000 bytes, and substr accepts shorter inputs as they
  // are.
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

// The spans nest, so the last element in document order is the innermost. Depth starts at 1 below
// the root, which makes its depth equal the element count of 30000; the final x is text and is not
// counted.
TEST(HostileHtml, DepthCostsHeapNotStack) {
  const std::string html = repeated("<span>", 30000) + "x";
  const dom::Document doc = dom::Document::parse_fragment(html);
  EXPECT_EQ(dom::element_count_below(doc.html()), 30000u);
  EXPECT_EQ(dom::elements_below(doc.html()).back().second, 30000u);
}

}  // namespace
}  // namespace orvel::html
