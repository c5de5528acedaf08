/*
 * Checks the HTML side of quote splitting from the bottom up: first the flattened node list and
 * the texts taken from it, then the search for quote containers, then split_html's body, method,
 * marks and signature. Nearly all tests take the same path: markup goes through flatten into a
 * numbered node vector, by_id turns an id into an index, and the function under test works on that
 * vector plus indices or a NodeSet of flags. Node 0 is the root, so expected runs with parent 0
 * lie at the top level. Table-driven tests compare whole results, so positions must be counted
 * with text and comment nodes included.
 */
#include "orvel/extract/quote_html.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::extract::quote::html {
namespace {

// Flattens markup for a test and reports a refusal as a failure. The check is the non-fatal kind
// because gtest's ASSERT macros work only in functions returning void, and this one has to hand
// back nodes.
Nodes parse(std::string_view html) {
  auto nodes = flatten(html);
  EXPECT_TRUE(nodes.has_value());
  // After a refusal the caller gets an empty list, so by_id on it reports a second failure rather
  // than finding anything.
  return nodes.value_or(Nodes{});
}

// The first element with this id.
std::size_t by_id(const Nodes& nodes, std::string_view id) {
  // Goes by node number, not document order, so of two elements with the same id the
  // lower-numbered one wins. The comparison is exact in case, which is why lookups spell an id
  // just as the markup does.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (const auto* e = nodes[i].element(); e != nullptr && e->id == id) return i;
  // Records the failure and goes on; the returned 0 is the root's index, so later expectations in
  // the same test may fail as a consequence.
  ADD_FAILURE() << "no element " << id;
  return 0;
}

TEST(QuoteHtmlTreeTest, NodeTextPutsBlocksBetweenLineFeeds) {
  const auto nodes = parse("<div id=d>a<br><p>b</p><script>x()</script></div>");
  // Piece by piece: the div opens with a line feed, "a" follows, the br gives one, the paragraph
  // opens with one, "b" follows, then the paragraph and the div each close with one. The script's
  // text adds nothing.
  EXPECT_EQ(node_text(nodes, by_id(nodes, "d")), "\na\n\nb\n\n");
}

TEST(QuoteHtmlTreeTest, RenderedTextPrefixesQuotesAndRecordsRanges) {
  const auto nodes = parse("<p>Hi</p><blockquote><p>quoted</p></blockquote>");
  // A NodeSet holds one flag per node and must be as long as the node list. All zeros means
  // nothing is left out of the rendering.
  const auto r = render::to_text(nodes, NodeSet(nodes.size(), 0));
  EXPECT_EQ(r.text, "Hi\n> quoted\n");
  // Stays empty if no text node reads "quoted", which makes the comparison below fail instead of
  // passing by accident.
  std::optional<span::Span> quoted;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].text() && nodes[i].text()->text == "quoted") quoted = r.ranges[i];
  // Offsets are into the rendered text and the end is exclusive: "Hi" and its line feed take 0 to
  // 2, the prefix "> " takes 3 and 4, so the six letters cover 5 up to 11. The prefix is not part
  // of the node's range.
  EXPECT_EQ(quoted, (span::Span{5, 11}));
}

TEST(QuoteHtmlTreeTest, RenderedTextSpacing) {
  struct Case {
    std::string_view html;
    std::string_view text;
  };
  // Runs of white space between inline texts collapse to one space, whether it sits inside an
  // element or between two. In the nested quote the empty line's prefix is ">>" with no blanks,
  // while lines with text get "> > ".
  const Case cases[] = {
      {"<span>a</span><span>  b</span>", "a b"},
      {"<span>a</span><span>b</span>", "ab"},
      {"<span>a</span>   <span>b</span>", "a b"},
      {"<blockquote><blockquote>x<br><br>y</blockquote></blockquote>", "> > x\n>>\n> > y\n"},
      // White space is Unicode's: a no-break space opens a word's gap, an ideographic one
      // alone is a gap.
      {"<span>a</span><span>\u00a0b</span>", "a b"},
      {"<span>a</span>\u3000<span>b</span>", "a b"},
      // Cells are no blocks; a space the text ends with stays before the line feed.
      {"<table><tr><td>a</td><td>b</td></tr></table>", "ab\n"},
      {"<p>a </p><p>b</p>", "a \nb\n"},
  };
  for (const auto& c : cases) {
    const auto nodes = parse(c.html);
    EXPECT_EQ(render::to_text(nodes, NodeSet(nodes.size(), 0)).text, c.text) << c.html;
  }
}

TEST(QuoteHtmlTreeTest, EmptinessAndIds) {
  const auto nodes = parse(
      "<div id=i><img src=x></div><div id=s><style>p{color:red}</style></div>"
      "<div id=AppleMailSignature></div><div id=AppleMailSignatureX></div>");
  // An image counts as content although it has no text; a style element's text does not.
  EXPECT_FALSE(is_empty(nodes, by_id(nodes, "i")));
  EXPECT_TRUE(is_empty(nodes, by_id(nodes, "s")));
  // The second id differs in case from the first and still matches, while the id with one more
  // letter fails below: id_is ignores case but compares the whole id, not a prefix.
  EXPECT_TRUE(id_is(nodes, by_id(nodes, "AppleMailSignature"), "applemailsignature"));
  EXPECT_FALSE(id_is(nodes, by_id(nodes, "AppleMailSignatureX"), "applemailsignature"));
}

// The texts and tests over node sets: only the topmost marked nodes give text, a marked
// subtree counts as showing nothing outside the set, and a left-out quote leaves no prefix.
TEST(QuoteHtmlTreeTest, NodeSetsAndRuns) {
  // The outer div has four children: the paragraph at 0, the quote at 1, a div with only blanks
  // and a style at 2, and a div around a span at 3. The position checks below count on this order.
  const auto nodes = parse(
      "<div id=r><p id=a>one <b id=b>two</b></p><blockquote id=q>x<br>y</blockquote>"
      "<div id=e> <style>p{}</style>\u3000</div><div id=h><span id=s>z</span></div></div>");
  // Builds a set from ids, starting with every flag clear. It sets only the named nodes, not their
  // descendants, so the functions under test have to work out what a marked subtree covers.
  const auto marked = [&](std::initializer_list<std::string_view> ids) {
    NodeSet set(nodes.size(), 0);
    for (auto id : ids) set[by_id(nodes, id)] = 1;
    return set;
  };
  // "b" lies inside "a", so "two" must come out once, not twice. Separate marked nodes are joined
  // by one space, and the br inside the quote becomes a space as well.
  EXPECT_EQ(marked_text(nodes, marked({"a", "b", "q"})), "one two x y");
  const auto span = marked({"s"});
  // The div's only content is the marked span, so nothing remains outside the set. The next check
  // asks about the marked node itself, and the one after shows the same div is not empty when no
  // set is considered.
  EXPECT_TRUE(is_empty_outside(nodes, span, by_id(nodes, "h")));
  EXPECT_TRUE(is_empty_outside(nodes, span, by_id(nodes, "s")));
  EXPECT_FALSE(is_empty(nodes, by_id(nodes, "h")));
  // The span is a grandchild of this div, so the search reaches below the direct children.
  EXPECT_TRUE(has_marked(nodes, span, by_id(nodes, "r")));
  EXPECT_FALSE(has_marked(nodes, span, by_id(nodes, "a")));
  const auto r = by_id(nodes, "r");
  // The end position is exclusive: 0 to 4 looks at all four children and drops the blank one at 2.
  // On the next line, 1 to 3 stops before the div at 3 and drops 2, leaving only the quote.
  EXPECT_EQ(content_positions(nodes, r, 0, 4), (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(content_positions(nodes, r, 1, 3), (std::vector<std::size_t>{1}));
  // Here both ends are inclusive, unlike in content_positions: 0 to 1 takes the paragraph and the
  // quote. The double line feed is the paragraph's close followed by the quote's opening.
  EXPECT_EQ(region_text(nodes, r, 0, 1), "\none two\n\nx\ny\n");
  // With the quote flagged, its lines and its "> " prefixes both vanish and the neighbours join
  // without an empty line. The next check renders the same tree with nothing left out.
  EXPECT_EQ(render::to_text(nodes, marked({"q"})).text, "one two\nz\n");
  EXPECT_EQ(render::to_text(nodes, NodeSet(nodes.size(), 0)).text, "one two\n> x\n> y\nz\n");
}

// Siblings get consecutive numbers before anything below them, so an index does not tell document
// order. Code that needs document order has to go through preorder, which must still yield as many
// nodes as the list holds.
TEST(QuoteHtmlTreeTest, FlatteningNumbersChildrenBeforeGrandchildren) {
  const auto nodes = parse("<div id=a><p>1</p></div><div id=b><p>2</p></div>");
  EXPECT_EQ(by_id(nodes, "a"), 1U);
  EXPECT_EQ(by_id(nodes, "b"), 2U);
  EXPECT_EQ(nodes[2].children.front(), 3U);  // B's paragraph before A's
  EXPECT_EQ(preorder(nodes).size(), nodes.size());
}

TEST(QuoteHtmlTreeTest, ElementFactsOfAttributes) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    std::string_view html;
    // Set only when both width and height parse; one bad or absent dimension leaves no size at
    // all.
    Size size;
    std::string_view style;
    bool cite;
  };
  // A number may have Unicode white space around it and a leading plus. 4294967295 is the largest
  // 32-bit unsigned value and is kept; one more overflows and voids the size, as do a lone plus, a
  // minus even before 0, and an empty value. In the style, letters become lower case and the blank
  // goes, but the tab stays.
  const Case cases[] = {
      {"<img id=x width='\u00a0+12\u3000' height=4294967295>", Size({12, 4294967295U}), "", false},
      {"<img id=x width=4294967296 height=1>", std::nullopt, "", false},
      {"<img id=x width=+ height=1>", std::nullopt, "", false},
      {"<img id=x width=-0 height=1>", std::nullopt, "", false},
      {"<img id=x width='' height=1>", std::nullopt, "", false},
      {"<img id=x width=1>", std::nullopt, "", false},
      {"<blockquote id=x type=CITE style='A: B\tC'>", std::nullopt, "a:b\tc", true},
  };
  for (const auto& c : cases) {
    const auto nodes = parse(c.html);
    const auto* e = nodes[by_id(nodes, "x")].element();
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(e, nullptr) << c.html;
    EXPECT_EQ(e->size, c.size) << c.html;
    EXPECT_EQ(e->style, c.style) << c.html;
    EXPECT_EQ(e->type_cite, c.cite) << c.html;
  }
}

TEST(QuoteHtmlContainersTest, MarkupOfMailPrograms) {
  struct Case {
    std::string_view name;
    std::string html;           // owned: some cases are built from pieces
    // Each run is the parent's node number, then the first and last child position, both
    // inclusive. An empty list means that no container may be found.
    std::vector<NodeRun> runs;  // under the root
  };
  const std::string attribution =
      "<div>On Mon, Mar 4, 2024 at 10:02 AM Ann &lt;ann@x.org&gt; wrote:</div>";
  // Positions count every child, blank text and comments included. With an attribution, the reply
  // is at 0, the attribution block at 1 and the container at 2, so the run is 1 to 2. When the
  // attribution is in pieces, the text, two spans and more text take 1 to 4 and the container is
  // 5, giving 1 to 5. A container inside another yields no run of its own.
  const Case cases[] = {
      {"gmail with attribution",
       "<div>Sure.</div>" + attribution + "<div class=gmail_quote>old</div>",
       {{0, 1, 2}}},
      {"gmail alone", "<div>Sure.</div><div class=gmail_quote>old</div>", {{0, 1, 1}}},
      {"span is not a container", "<p>a</p><span class=gmail_quote>old</span>", {}},
      {"span container",
       "<p>a</p><span class='gmail_quote gmail_quote_container'>o</span>",
       {{0, 1, 1}}},
      {"forward container",
       "<p>a</p><div class=gmail_quote>---------- Forwarded message ---------<br>From: b</div>",
       {}},
      {"nested",
       "<p>a</p><div class=gmail_quote>x<div class=gmail_quote>y</div></div>",
       {{0, 1, 1}}},
      {"plain blockquote alone", "<p>a</p><blockquote>old</blockquote>", {}},
      {"cite type in capitals", "<p>a</p><blockquote type=CITE>old</blockquote>", {{0, 1, 1}}},
      {"thunderbird",
       "<p>a</p><div class=moz-cite-prefix>On 1/2/24 Bo wrote:</div> <blockquote>q</blockquote>",
       {{0, 1, 3}}},
      {"yahoo id", "<p>a</p><div id=yahoo_quoted_123>q</div>", {{0, 1, 1}}},
      {"yahoo id capital", "<p>a</p><div id=Yahoo_quoted_123>q</div>", {}},
      // Class names part at any white space, the no-break and em spaces included.
      {"class after a no-break space",
       "<p>a</p><div class='x&nbsp;gmail_quote'>q</div>",
       {{0, 1, 1}}},
      {"class after an em space", "<p>a</p><div class='gmail_quote\u2003x'>q</div>", {{0, 1, 1}}},
      {"inline attribution in pieces",
       "<p>a</p>On Mon, Mar 4, 2024 at 10:02 AM Ann<span></span><span> </span>"
       "&lt;ann@x.org&gt; wrote:<span class=gmail_quote_container>old</span>",
       {{0, 1, 5}}},
      {"blockquote after an attribution block",
       "<p>a</p>" + attribution + "<blockquote>o</blockquote>",
       {{0, 1, 2}}},
      {"blockquote after loose attribution text",
       "<p>a</p>On Mon, Mar 4, 2024 at 10:02 AM Ann &lt;ann@x.org&gt; "
       "wrote:<br><blockquote>o</blockquote>",
       {}},
      {"thunderbird over no-break space and br",
       "<p>a</p><div class=moz-cite-prefix>x</div>&nbsp;\u3000<br><blockquote>q</blockquote>",
       {{0, 1, 4}}},
      {"thunderbird with text before the blockquote",
       "<p>a</p><div class=moz-cite-prefix>x</div>y<blockquote>q</blockquote>",
       {}},
      {"outlook body section in lower case",
       "<p>a</p><div id=olk_src_body_section>x</div><p>b</p>",
       {{0, 1, 2}}},
      {"forward after a blank first line",
       "<p>a</p><div class=gmail_quote>\u3000<br>---------- Forwarded message ---------<br>From: "
       "b</div>",
       {}},
      {"outlook separator behind a comment and blank text",
       "<p>t</p><hr><!-- c -->&nbsp;<div id=x_divrplyfwdmsg>From: b</div><p>old</p>",
       {{0, 1, 5}}},
      {"outlook walk back stops at a br",
       "<p>t</p><hr><br><div id=appendonsend></div><p>old</p>",
       {{0, 3, 4}}},
      {"yahoo class", "<p>a</p><div class=yahoo_quoted>q</div><p>b</p>", {{0, 1, 1}}},
      {"outlook forwarded message",
       "<p>t</p><div><div id=divRplyFwdMsg>---------- Forwarded message ---------<br>From: b"
       "</div></div><p>old</p>",
       {}},
      // The separator's run starts at the covered rule: it overlaps the container's run and is
      // dropped, not merged into it.
      {"outlook style with the blue border",
       "<p>t</p><div style='border:none;border-top:solid #B5C4DF 1pt'>From: b</div><p>o</p>",
       {{0, 1, 2}}},
      {"yahoo id of exactly the prefix", "<p>a</p><div id=yahoo_quoted>q</div>", {{0, 1, 1}}},
      {"yahoo id shorter than the prefix", "<p>a</p><div id=yahoo_quote>q</div>", {}},
      // An inline cite prefix is an attribution, but a plain blockquote needs a block one;
      // the prefix's own rule still takes the blockquote.
      {"inline cite prefix before a plain blockquote",
       "<p>a</p><span class=moz-cite-prefix>x</span><blockquote>q</blockquote>",
       {{0, 1, 2}}},
      {"thunderbird with nothing after", "<p>a</p><div class=moz-cite-prefix>x</div>", {}},
      {"attribution block in Unicode white space",
       "<div>On Mon,\u00a0Mar 4, 2024 at 10:02\u2007AM Ann &lt;ann@x.org&gt;\u3000\u2028wrote:"
       "</div><div class=gmail_quote>o</div>",
       {{0, 0, 1}}},
      {"inline attribution over a comment",
       "<p>a</p>On Mon, Mar 4, 2024 at 10:02 AM Ann<!--c-->\u0085&lt;ann@x.org&gt; <i>wrote:</i>"
       "<div class=gmail_quote>o</div>",
       {{0, 1, 5}}},
      {"outlook climb over comments and Unicode blank text",
       "<p>t</p><div><!--c-->\u2028<div id=divrplyfwdmsg>From: b</div>\u00a0\f</div>"
       "<p>old</p>",
       {{0, 1, 2}}},
      {"forward after a figure space and a form feed",
       "<p>a</p><div class=gmail_quote>\u2007\f<br>---------- Forwarded message ---------<br>"
       "From: b</div>",
       {}},
      {"thunderbird over a form feed and a line separator",
       "<p>a</p><div class=moz-cite-prefix>x</div>\f\u2028<blockquote>q</blockquote>",
       {{0, 1, 3}}},
      {"container inside an outlook run is covered",
       "<p>t</p><div id=appendonsend></div><div class=gmail_quote>q</div>",
       {{0, 1, 2}}},
      {"cited blockquote after loose attribution text",
       "<p>a</p>On Mon, Mar 4, 2024 at 10:02 AM Ann &lt;ann@x.org&gt; wrote:<br>"
       "<blockquote type=cite>o</blockquote>",
       {{0, 1, 3}}},
      {"overlapping run of the same parent dropped",
       "<p>a</p><hr class=gmail_quote><div id=appendonsend></div><p>old</p>",
       {{0, 1, 1}}},
  };
  for (const auto& c : cases) {
    const auto nodes = parse(c.html);
    // Compares the whole list, so an extra, missing or reordered run fails as well as a wrong
    // position.
    EXPECT_EQ(find_containers(nodes, ContainerMode::kNormal), c.runs) << c.name;
  }
  // The index picks the "forward container" case, so a case inserted before it would shift this
  // check to other markup. The container that normal mode leaves alone is taken as a run in
  // forward mode.
  const auto fwd = parse(cases[4].html);
  EXPECT_EQ(find_containers(fwd, ContainerMode::kForward), (std::vector<NodeRun>{{0, 1, 1}}));
}

TEST(QuoteHtmlContainersTest, AttributionInFrontAndForwardTest) {
  struct Case {
    std::string_view name;
    std::string html;
    std::size_t q;  // position among the root's children
    // Whether an attribution stands directly in front, then the position where the examined block
    // or inline run starts. That position is reported even when the answer is no: a plain div at 1
    // gives false and 1.
    std::pair<bool, std::size_t> want;
  };
  const std::string said = "On Mon, Mar 4, 2024 at 10:02 AM Ann &lt;ann@x.org&gt; wrote:";
  // "From: x...x a@b.org", `bytes` long, whole or after its "From:" (then in two pieces).
  const auto from_line = [](std::size_t bytes) {
    return "From: " + std::string(bytes - 14, 'x') + " a@b.org";
  };
  const auto from_tail = [](std::size_t bytes) {
    // Same total as from_line once the case has put "From:" and a blank in front. The tags add no
    // bytes to the text, so the limit is tested on text gathered from several nodes.
    return std::string(bytes - 14, 'x') + "<i> a@b.org</i>";
  };
  // The position asked about may be one past the last child, as in most of these cases. Blank text
  // and breaks directly in front are skipped: with the attribution block at 1 and a blank at 2,
  // asking at 3 yields 1. An inline run reaches back to the nearest block or break, so after "a"
  // and a br it starts at 2.
  const Case cases[] = {
      {"first position", "<p>a</p>", 0, {false, 0}},
      {"only breaks in front", "<br> <br><div>x</div>", 3, {false, 0}},
      {"cite prefix", "<div class=moz-cite-prefix>x</div><br>", 2, {true, 0}},
      {"block attribution over blank text", "<p>a</p><div>" + said + "</div> ", 3, {true, 1}},
      {"block that is no attribution", "<p>a</p><div>hello there</div>", 2, {false, 1}},
      {"inline run after a block",
       "<div>x</div>On Mon, Mar 4, 2024 at 10:02 AM Ann<b> &lt;ann@x.org&gt;</b> wrote:",
       4,
       {true, 1}},
      {"inline run after a break", "a<br>" + said, 3, {true, 2}},
      {"inline text that is no attribution", "<p>a</p>b<i>c</i>", 3, {false, 1}},
      // A From line counts up to 400 bytes of normalised text, in a block or an inline run.
      {"from block of 400 bytes", "<div>\u3000 " + from_line(400) + " \u00a0</div>", 1, {true, 0}},
      {"from block of 401 bytes", "<div>" + from_line(401) + "</div>", 1, {false, 0}},
      {"from run of 400 bytes", "<p>x</p><b>From:</b> " + from_tail(400), 4, {true, 1}},
      {"from run of 401 bytes", "<p>x</p><b>From:</b> " + from_tail(401), 4, {false, 1}},
      {"block attribution over a break",
       "<div>On Mon, Mar 4, 2024 at 10:02 AM<br>Ann &lt;ann@x.org&gt; wrote:</div>",
       1,
       {true, 0}},
  };
  for (const auto& c : cases) {
    const auto nodes = parse(c.html);
    EXPECT_EQ(attribution_before(nodes, 0, c.q), c.want) << c.name;
  }

  // Only the first line with something on it decides. The first div has blank lines ended by
  // carriage return and line feed before the forward line and counts; the second has "x" on an
  // earlier line; the third has nothing but a blank.
  const auto nodes = parse(
      "<div id=a>\r\n \u3000\r\n---------- Forwarded message ---------\r\nFrom: b</div>"
      "<div id=b>x<br>---------- Forwarded message ---------</div><div id=c> </div>");
  EXPECT_TRUE(starts_with_forward(nodes, by_id(nodes, "a")));
  EXPECT_FALSE(starts_with_forward(nodes, by_id(nodes, "b")));
  EXPECT_FALSE(starts_with_forward(nodes, by_id(nodes, "c")));
}

TEST(QuoteHtmlContainersTest, OutlookSeparators) {
  const auto nodes = parse(
      "<div id=w><p>Thanks</p><div id=appendonsend></div><hr><div id=DivRplyFwdMsg>"
      "<b>From:</b> Bo</div><div>old text</div></div>");
  const auto w = by_id(nodes, "w");
  // Two separators and a rule stand in a row, yet one run comes out, from the first separator at 1
  // to the parent's last child. The end is computed from the children so that it need not be
  // counted by hand.
  EXPECT_EQ(find_containers(nodes, ContainerMode::kNormal),
            (std::vector<NodeRun>{{w, 1, nodes[w].children.size() - 1}}));
  // The border style is written with mixed case and uneven blanks, and still marks a separator.
  // Its div is the only content of a wrapper div, so the run starts at the wrapper, position 1,
  // and takes in the old text at 2.
  const auto styled = parse(
      "<p>Thanks</p><div><div style='BORDER:none; border-top: solid #E1E1E1 1.0pt; padding:3pt'>"
      "<p>From: Bo</p></div></div><p>old</p>");
  EXPECT_EQ(find_containers(styled, ContainerMode::kNormal), (std::vector<NodeRun>{{0, 1, 2}}));
  // The climb stops at a wrapper holding text, and at one that is not a div.
  for (const auto* html :
       {"<p>t</p><div id=w>x<div id=divrplyfwdmsg>From: b</div></div><p>o</p>",
        "<p>t</p><section id=w><div id=divrplyfwdmsg>x</div></section><p>o</p>"}) {
    const auto n = parse(html);
    const auto w = by_id(n, "w");
    // The separator sits at 1 behind the loose "x" but at 0 in the section, so the expected
    // position is looked up. In both cases the run stays inside the wrapper and the paragraph
    // after it is not covered.
    const auto sep = position_in_parent(n, by_id(n, "divrplyfwdmsg"));
    EXPECT_EQ(find_containers(n, ContainerMode::kNormal), (std::vector<NodeRun>{{w, sep, sep}}))
        << html;
  }
  // A forwarded message behind a separator is kept in normal mode and found in forward mode.
  const auto forwarded = parse(
      "<p>t</p><div><div id=divRplyFwdMsg>---------- Forwarded message ---------<br>From: b"
      "</div></div><p>old</p>");
  EXPECT_EQ(find_containers(forwarded, ContainerMode::kForward), (std::vector<NodeRun>{{0, 1, 2}}));
}

// A value-initialised context for the splits that need nothing set. The forward test builds its
// own and sets is_forward.
SplitContext no_context() { return {}; }

TEST(QuoteHtmlSplitTest, RepliesOfCommonMailPrograms) {
  struct Case {
    std::string_view name;
    std::string html;
    std::string_view body;
    SplitMethod method;
    // Each mark is an element's number, a flag that is true for signatures, and a flag that
    // extends the mark over the siblings after the element.
    std::vector<QuoteMark> marks;
  };
  // Mark numbers are not node numbers: they count elements in document order from 0, without the
  // root and without text, but with each br. In the first case the reply div is 0, the br is 1 and
  // the quote div is 2. Where the quote is a run of siblings, only its first element is marked and
  // the last flag is true, as with the separator at 1 that is followed by a rule and two divs.
  const Case cases[] = {
      {"gmail",
       "<div dir=ltr>Works for me.</div><br><div class=gmail_quote><div dir=ltr "
       "class=gmail_attr>On Tue, Mar 5, 2024 at 9:14 AM Ann &lt;ann@x.org&gt; wrote:<br></div>"
       "<blockquote class=gmail_quote>Lunch?</blockquote></div>",
       "Works for me.",
       SplitMethod::kMarkup,
       {{2, false, false}}},
      {"apple mail",
       "<div>Sounds good</div><div><br><blockquote type=cite>On Mar 5, 2024, at 09:14, Ann "
       "&lt;ann@x.org&gt; wrote:<br><div>Lunch?</div></blockquote></div>",
       "Sounds good",
       SplitMethod::kMarkup,
       {{3, false, false}}},
      {"outlook",
       "<div>Yes.</div><div id=appendonsend></div><hr><div id=divRplyFwdMsg><b>From:</b> Ann "
       "&lt;ann@x.org&gt;<br><b>Sent:</b> Tuesday</div><div>Lunch?</div>",
       "Yes.",
       SplitMethod::kMarkup,
       {{1, false, true}}},
      {"thunderbird",
       "<p>Fine</p><div class=moz-cite-prefix>On 05.03.24 09:14, Ann wrote:<br></div>"
       "<blockquote type=cite>Lunch?</blockquote>",
       "Fine",
       SplitMethod::kMarkup,
       {{1, false, true}}},
      {"plain quote markers",
       "<div>ok then</div><div>On Tue, Mar 5, 2024 at 9:14 AM Ann &lt;ann@x.org&gt; wrote:</div>"
       "<div>&gt; Lunch?</div>",
       "ok then",
       SplitMethod::kTextMapped,
       {{1, false, true}}},
      {"no quote", "<p>Just a note.</p>", "Just a note.", SplitMethod::kNoQuote, {}},
  };
  for (const auto& c : cases) {
    const auto split = split_html(c.html, no_context());
    EXPECT_EQ(split.body_text, c.body) << c.name;
    EXPECT_EQ(split.method, c.method) << c.name;
    EXPECT_EQ(split.marks, c.marks) << c.name;
  }
  // Compared for exact float equality, so the constant must carry the F suffix: the double 0.97 is
  // a different value.
  EXPECT_EQ(split_html(cases[0].html, no_context()).confidence, 0.97F);
  // The text-mapped split keeps the text split's confidence times 0.95.
  const auto mapped = parse(cases[4].html);
  // Renders the same markup with nothing left out and runs the text split on it directly, so the
  // expectation follows that split's own confidence instead of repeating a number.
  const auto text = render::to_text(mapped, NodeSet(mapped.size(), 0)).text;
  EXPECT_EQ(split_html(cases[4].html, no_context()).confidence,
            quote::text::split_text(text, no_context()).confidence * 0.95F);
}

TEST(QuoteHtmlSplitTest, LimitsGiveTheEmptyResult) {
  std::string big = "<p>a</p><div class=gmail_quote>b</div>";
  // Pads with blanks to exactly one byte over the limit, so the container is still there but the
  // input is refused. Removing one blank below reaches the limit itself, which is accepted: the
  // bound is inclusive.
  big.append(kHtmlInputLimit - big.size() + 1, ' ');
  EXPECT_EQ(split_html(big, no_context()).method, SplitMethod::kNoQuote);
  big.pop_back();
  EXPECT_EQ(split_html(big, no_context()).method, SplitMethod::kMarkup);
  std::string many;
  for (int i = 0; i < 49'999; ++i) many += "<b></b>";  // the root makes 50,000 nodes
  EXPECT_TRUE(flatten(many).has_value());
  // One more element makes 50,001 nodes, and flatten then returns no list at all rather than a
  // shortened one.
  EXPECT_FALSE(flatten(many + "<b></b>").has_value());
}

TEST(QuoteHtmlSplitTest, ForwardKeepsForwardedPartAndIgnoresItsSignature) {
  SplitContext ctx;
  // Without this flag the container's forwarded text would be judged as in a normal reply; with it
  // the method is kForward, no quote is recorded, and the forwarded message stays in the body.
  ctx.is_forward = true;
  const auto split = split_html(
      "<div>FYI</div><div class=gmail_quote>---------- Forwarded message ---------<br>From: Bo "
      "&lt;bo@x.org&gt;<br><br>Report attached.<br>--<br>Bo Smith<br>Director</div>",
      ctx);
  EXPECT_EQ(split.method, SplitMethod::kForward);
  EXPECT_EQ(split.confidence, 0.9F);
  EXPECT_TRUE(split.quotes.empty());
  // The dash line and the names after it belong to the forwarded message, not to the sender of
  // this one, so they must not be reported as a signature.
  EXPECT_FALSE(split.signature.has_value());
  EXPECT_NE(split.body_text.find("Report attached."), std::string::npos);
}

TEST(QuoteHtmlSplitTest, MarkRule) {
  struct Case {
    std::string_view name;
    std::string_view html;
    std::vector<QuoteMark> marks;
    std::size_t quotes = 1;
  };
  // If the quoted run is all that its parent shows, the parent is marked: the paragraph is 0 and
  // the div 1, so the mark is 1 without the sibling flag. With own text in front, the quoted p is
  // marked and the flag takes the loose text after it. If an own paragraph follows, the flag stays
  // false, because it would sweep that paragraph into the quote. The root has no element number to
  // mark, so there the run's first element is used.
  const Case cases[] = {
      {"p and text fill the div",
       "<p>mine</p><div>\n<p>On Tue, Mar 5, 2024 at 9:14 AM Ann &lt;a@x.org&gt; wrote:</p>&gt; "
       "old</div>",
       {{1, false, false}}},
      {"own text then quoted p and loose text",
       "<div>mine<p>On Tue, Mar 5, 2024 at 9:14 AM Ann &lt;a@x.org&gt; wrote:</p>&gt; old</div>",
       {{1, false, true}}},
      {"own p after the quoted p and loose text",
       "<div>mine<p>On Tue, Mar 5, 2024 at 9:14 AM Ann &lt;a@x.org&gt; wrote:</p>&gt; old"
       "<p>mine again</p></div>",
       {{1, false, false}}},
      {"only white space of any kind beside the run",
       "<p>mine</p><div>\u3000\u2028<p>On Tue, Mar 5, 2024 at 9:14 AM Ann &lt;a@x.org&gt; "
       "wrote:</p>&gt; old\u00a0</div>",
       {{1, false, false}}},
      {"a lone element with only blank text after it is marked alone",
       "<div>mine<div>On Tue, Mar 5, 2024 at 9:14 AM Ann &lt;a@x.org&gt; wrote:<br>&gt; old</div>"
       "\u2028 </div>",
       {{1, false, false}}},
      {"the root is never marked whole",
       "<p>mine</p><p>On Tue, Mar 5, 2024 at 9:14 AM Ann &lt;a@x.org&gt; wrote:</p>&gt; old",
       {{1, false, true}}},
  };
  for (const auto& c : cases) {
    const auto split = split_html(c.html, no_context());
    EXPECT_EQ(split.quotes.size(), c.quotes) << c.name;
    EXPECT_EQ(split.marks, c.marks) << c.name;
  }
}

// The text-mapped split: a quoted run ends at its last quoted child, unless it reaches the end
// of its parent, where the blank children after it belong to it.
TEST(QuoteHtmlSplitTest, TextMappedRunsReachTheParentsEndOverBlankChildren) {
  struct Case {
    std::string_view name;
    std::string html;
    // A range names its parent by a path of child positions from the root, then gives the first
    // and last position, both inclusive. An empty path is the root; {0} is the root's first child.
    std::vector<NodeRange> ranges;
  };
  const std::string kWrote = "On Tue, Mar 5, 2024 at 9:14 AM Ann &lt;a@x.org&gt; wrote:";
  // All quotes sit in the outer div, where "ok then" is 0 and the two quoted divs are 1 and 2. A
  // blank and a comment after them take 3 and 4 and are included, since nothing shown follows.
  // With "Sure." at 4 the run ends at 2, and the blank at 3 stays outside too.
  const Case cases[] = {
      {"quote last",
       "<div>ok then<div>" + kWrote + "</div><div>&gt; Lunch?</div></div>",
       {{{0}, 1, 2}}},
      {"blank text after it",
       "<div>ok then<div>" + kWrote + "</div><div>&gt; Lunch?</div> <!-- x --></div>",
       {{{0}, 1, 4}}},
      {"own text after it",
       "<div>ok then<div>" + kWrote + "</div><div>&gt; Lunch?</div> <p>Sure.</p></div>",
       {{{0}, 1, 2}}},
  };
  for (const auto& c : cases) {
    const auto split = split_html(c.html, no_context());
    EXPECT_EQ(split.method, SplitMethod::kTextMapped) << c.name;
    std::vector<NodeRange> ranges;
    for (const auto& q : split.quotes) ranges.push_back(q.range);
    EXPECT_EQ(ranges, c.ranges) << c.name;
  }
}

// Runs sort by their parents' node numbers, not by document order: the root's children are
// numbered first, then the last one's children, so a quote under the second "div" comes
// before one under the first, and the marks follow that order.
TEST(QuoteHtmlSplitTest, QuotesFollowTheNodeNumbersOfTheirParents) {
  const auto split = split_html(
      "<div><div><blockquote type=cite>x</blockquote></div></div>own<div><div>"
      "<blockquote type=cite>y</blockquote></div></div>",
      no_context());
  ASSERT_EQ(split.method, SplitMethod::kMarkup);
  std::vector<NodeRange> ranges;
  for (const auto& q : split.quotes) ranges.push_back(q.range);
  // The root's children are div, "own" and div, so path {2, 0} is the inner div of the second one.
  // Being numbered right after the root's children, it sorts ahead of the inner div under position
  // 0.
  EXPECT_EQ(ranges, (std::vector<NodeRange>{{{2, 0}, 0, 0}, {{0, 0}, 0, 0}}));
  // The marks count elements in document order, so the second quote is 5 and the first is 2; "own"
  // is text and takes no number. Numbers in the list can therefore decrease.
  EXPECT_EQ(split.marks, (std::vector<QuoteMark>{{5, false, false}, {2, false, false}}));
  EXPECT_EQ(split.body_text, "own");
}

TEST(QuoteHtmlSignatureTest, Rules) {
  struct Case {
    std::string_view name;
    std::string html;
    std::optional<NodeRange> signature;
  };
  // Limits count characters: "é" is two bytes.
  const auto e_acute = [](int n) {
    // Writes the UTF-8 bytes of the letter directly: 300 of them are 600 bytes, so a limit counted
    // in bytes would reject the case that must pass.
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xc3\xa9";
    return s;
  };
  // Leaves its second paragraph open after "Thanks,"; a case appends the line to test, and the
  // piece below closes the paragraph and adds two images. The closing paragraph is position 1 and
  // the image block 2, which is why a match is reported as 2 to 2.
  const std::string plan = "<p>Here is the plan for next week.</p><p>Thanks,<br>";
  const std::string logos = "</p><div><a href=x><img src=a></a><img src=b></div>";
  // Ends inside an open div that already holds an image and a legal link, so the case supplies the
  // last line and the closing tag. Only that line decides whether the block still passes as a
  // signature.
  const std::string legal =
      "<p>Here is the plan.</p><p>Thanks,</p><div><img src=a><a href=p>Privacy</a><br>";
  // Limits come in pairs, one case at the bound and one just past it. "Ann Lee Acme" has 12
  // characters and counts as repeated in the quote, "Ann Lee Acm" has 11 and does not. The dash
  // block's line count leaves out the dash line: two lines of contact data plus a to h make 10,
  // and i makes 11. Two blocks of 20 letters with a blank between them make 41, so a closing line
  // is measured across elements.
  const Case cases[] = {
      {"signature id in capitals", "<div>Hello</div><div id=SIGNATURE>Ann</div>",
       NodeRange{{}, 1, 1}},
      {"apple mail 300 characters",
       "<div>Hello</div><div id=AppleMailSignature>\u3000" + e_acute(300) + "\u00a0</div>",
       NodeRange{{}, 1, 1}},
      {"apple mail 301 characters",
       "<div>Hello</div><div id=AppleMailSignature>" + e_acute(301) + "</div>", std::nullopt},
      {"closing line of 40 characters", plan + e_acute(40) + logos, NodeRange{{}, 2, 2}},
      {"closing line of 41 characters", plan + e_acute(41) + logos, std::nullopt},
      {"closing line of 41 characters over two elements",
       plan + "<b>" + e_acute(20) + "</b> <i> " + e_acute(20) + "</i>" + logos, std::nullopt},
      {"closing line of four lines", plan + "a<br>b<br>c" + logos, std::nullopt},
      {"closing line split by a space between elements",
       "<p>Here is the plan for next week.</p><p><span>Best</span>\u00a0<span>regards,</span>"
       "<style>p{}</style></p><p>Ann Lee" +
           logos,
       NodeRange{{}, 2, 3}},
      {"two small images",
       "<p>Here is the plan.</p><p>Thanks,</p><div><img src=a width=64 height=64>"
       "<img src=b width=1 height=64></div>",
       NodeRange{{}, 2, 2}},
      {"an image of 65 pixels is not small",
       "<p>Here is the plan.</p><p>Thanks,</p><div><img src=a width=65 height=64>"
       "<img src=b width=1 height=64></div>",
       std::nullopt},
      {"legal link in capitals of another script",
       "<p>Here is the plan.</p><p>Thanks,</p><div><img src=a><a href=p>ПОЛИТИКА</a></div>",
       NodeRange{{}, 2, 2}},
      {"prose line of four words", legal + "one\u3000two\u3000three four.</div>", std::nullopt},
      {"line of three words", legal + "one two three.</div>", NodeRange{{}, 2, 2}},
      {"block line of 81 characters", legal + e_acute(81) + "</div>", std::nullopt},
      {"trailing block followed by own text",
       "<div><p>Here is the plan.</p><p>Thanks,</p><div><img src=a><a href=p>Privacy</a></div>"
       "</div><p>More</p>",
       std::nullopt},
      {"trailing block followed by nothing shown",
       "<div><p>Here is the plan.</p><p>Thanks,</p><div><img src=a><a href=p>Privacy</a></div>"
       "</div><p>\u00a0<style>x</style></p>",
       NodeRange{{0}, 2, 2}},
      {"dash between no-break spaces",
       "<p>See you there.</p><div>\u00a0--\u00a0<br>Ann Lee<br>Phone: +1 555 0100</div>",
       NodeRange{{}, 1, 1}},
      {"dash after inline text",
       "<p>See you there. <span>x</span>--<br>Ann Lee<br>Phone: +1 555 0100</p>", std::nullopt},
      {"gmail signature", "<div>Hello</div><div class=gmail_signature>Ann</div>",
       NodeRange{{}, 1, 1}},
      {"gmail signature in quote only",
       "<div>Hello</div><div class=gmail_quote><div class=gmail_signature>Ann</div></div>",
       std::nullopt},
      {"apple mail", "<div>Hello</div><div id=AppleMailSignature>Sent from my iPhone</div>",
       NodeRange{{}, 1, 1}},
      {"apple mail alone", "<div id=AppleMailSignature>Sent from my iPhone</div>", std::nullopt},
      {"apple mail six lines",
       "<div>Hello</div><div id=AppleMailSignature>a<br>b<br>c<br>d<br>e<br>f</div>",
       NodeRange{{}, 1, 1}},
      {"apple mail seven lines",
       "<div>Hello</div><div id=AppleMailSignature>a<br>b<br>c<br>d<br>e<br>f<br>g</div>",
       std::nullopt},
      // Its lines end at line feeds only: a lone carriage return is no line end.
      {"apple mail carriage returns",
       "<div>Hello</div><div id=AppleMailSignature>a&#13;b&#13;c&#13;d&#13;e&#13;f&#13;g</div>",
       NodeRange{{}, 1, 1}},
      {"apple mail with quote",
       "<div>Hello</div><div id=AppleMailSignature>Ann<blockquote>x</blockquote></div>",
       std::nullopt},
      {"smartmail",
       "<div>Hello</div><div id=AppleMailSignature data-smartmail=gmail_signature>"
       "a<br>b<br>c<br>d<br>e<br>f<br>g</div>",
       NodeRange{{}, 1, 1}},
      {"closing and logos",
       "<p>Here is the plan for next week.</p><p>Best regards,</p><p>Ann Lee</p>"
       "<div><a href=x><img src=a></a><img src=b></div>",
       NodeRange{{}, 2, 3}},
      {"closing and legal link",
       "<p>Here is the plan.</p><p>Thanks,</p><div><img src=a><a href=p>PRIVACY notice</a></div>",
       NodeRange{{}, 2, 2}},
      // Only the last three closing lines are tried: a block behind an earlier one is not.
      {"fourth closing line from the end",
       "<p>Here is the plan for next week.</p><p>Thanks,</p>"
       "<div><a href=x><img src=a></a><img src=b></div>"
       "<p>Regards,</p><p>Cheers,</p><p>Best,</p>",
       std::nullopt},
      {"third closing line from the end",
       "<p>Here is the plan for next week.</p><p>Thanks,</p>"
       "<div><a href=x><img src=a></a><img src=b></div>"
       "<p>Cheers,</p><p>Best,</p>",
       NodeRange{{}, 2, 4}},
      {"closing and one big image",
       "<p>Here is the plan.</p><p>Thanks,</p><div><img src=a width=300 height=100></div>",
       std::nullopt},
      {"dash block", "<p>See you there.</p><div>--<br>Ann Lee<br>Phone: +1 555 0100</div>",
       NodeRange{{}, 1, 1}},
      {"leading dash", "<div>--<br>Ann Lee<br>Phone: +1 555 0100</div>", std::nullopt},
      // A link around the whole block links its images too.
      {"logos inside an enclosing link",
       "<p>Here is the plan.</p><a href=x><p>Thanks,</p><div><img src=a><img src=b></div></a>",
       NodeRange{{1}, 1, 1}},
      {"one legal link and no image",
       "<p>Here is the plan.</p><p>Thanks,</p><div><a href=p>Privacy</a></div>", std::nullopt},
      {"two links, one of them legal",
       "<p>Here is the plan.</p><p>Thanks,</p><div><a href=w>Acme</a> <a "
       "href=p>Impressum</a></div>",
       NodeRange{{}, 2, 2}},
      {"block of 12 characters repeated in the quote",
       "<p>Here is the plan.</p><p>Thanks,</p><div><img src=a width=300 height=100>Ann Lee Acme"
       "</div><div class=gmail_quote>From Ann Lee Acme</div>",
       NodeRange{{}, 2, 2}},
      {"block of 11 characters repeated in the quote",
       "<p>Here is the plan.</p><p>Thanks,</p><div><img src=a width=300 height=100>Ann Lee Acm"
       "</div><div class=gmail_quote>From Ann Lee Acm</div>",
       std::nullopt},
      {"dash block of ten lines",
       "<p>See you there.</p><div>--<br>Ann Lee<br>Phone: +1 555 0100<br>a<br>b<br>c<br>d<br>e"
       "<br>f<br>g<br>h</div>",
       NodeRange{{}, 1, 1}},
      {"dash block of eleven lines",
       "<p>See you there.</p><div>--<br>Ann Lee<br>Phone: +1 555 0100<br>a<br>b<br>c<br>d<br>e"
       "<br>f<br>g<br>h<br>i</div>",
       std::nullopt},
      {"dash block with a prose line holding a link",
       "<p>See you there.</p><div>--<br>Ann Lee<br>Phone: +1 555 0100<br>"
       "Read more about us at www.acme.example today.</div>",
       NodeRange{{}, 1, 1}},
      {"dash block with a prose line",
       "<p>See you there.</p><div>--<br>Ann Lee<br>Phone: +1 555 0100<br>"
       "Read more about us right here today.</div>",
       std::nullopt},
      {"two links, none legal",
       "<p>Here is the plan.</p><p>Thanks,</p><div><a href=w>Acme</a> <a href=p>Blog</a></div>",
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_html(c.html, no_context()).signature, c.signature) << c.name;
}

TEST(QuoteHtmlSignatureTest, TwoDashBlocksAreBothMarked) {
  const auto split = split_html(
      "<p>See you there.</p><div>--<br>Ann Lee<br>Phone: +1 555 0100</div>"
      "<div>--<br>Acme Inc<br>Phone: +1 555 0199</div>",
      no_context());
  // The result has room for a single range, and it is the first block's. The marks still list
  // both, so whoever hides signatures by marks covers the second block as well.
  EXPECT_EQ(split.signature, (NodeRange{{}, 1, 1}));
  // The paragraph is 0, the first div 1 and its two br elements 2 and 3, so the second div is 4.
  EXPECT_EQ(split.marks, (std::vector<QuoteMark>{{1, true, false}, {4, true, false}}));
}

// Each container looks back along its inline run for an attribution: a long run of them is
// read once, not once per container.
TEST(QuoteHtmlContainersTest, LongRunOfInlineContainers) {
  // Each span brings a text node, so with the root this makes 40,001 nodes, under the 50,000 that
  // flatten accepts. A larger count would have to keep to that limit.
  std::string html;
  for (int i = 0; i < 20'000; ++i) html += "<span class=gmail_quote_container>x</span>";
  const auto nodes = parse(html);
  // None of the "x" texts is an attribution, so neighbouring containers do not merge and each span
  // gives its own run.
  EXPECT_EQ(find_containers(nodes, ContainerMode::kNormal).size(), 20'000U);
}

}  // namespace
}  // namespace orvel::extract::quote::html
