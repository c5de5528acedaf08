// The display pipeline carries one parsed tree through its stages; reading every stage's output
// through the parser instead must give the same body, on the golden mails, the fuzz seeds and
// generated tag soup full of the shapes the parser reads differently once written out. The
// links found without writing the display document are the rendered body's links.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/html/render.h"

namespace orvel::html::render {
namespace {

// Flattens a body into one string, so that a single comparison covers it and a failure can print
// both sides. Only the fields named here are compared: a new field of RenderedBody goes unchecked
// until it is added.
std::string describe(const RenderedBody& b) {
  nlohmann::json j;
  j["html"] = b.html;
  // The first push_back turns the missing key into an array, so a body without images or links has
  // no such key at all.
  for (const auto& t : b.image_tokens) j["images"].push_back(image_token_json(t));
  for (const auto& l : b.links)
    j["links"].push_back({l.idx, static_cast<int>(l.kind), l.href, l.target, l.host, l.display_url,
                          l.text, l.mismatch, l.suspicious, l.unwrapped});
  j["hidden"] = {b.hidden.segments, b.hidden.leading_hidden.value_or("-"), b.hidden.hidden_chars,
                 b.hidden.instructions, b.hidden.saw_visible};
  j["counts"] = {b.remote_images, b.trackers_removed, b.trackers};
  j["flags"] = {b.explicit_bg, b.has_dark_css, b.simple};
  j["mode"] = {static_cast<int>(b.mode.kind), static_cast<int>(b.mode.reason)};
  // dump() throws on a string that is not valid UTF-8, so the html and the link texts must be
  // valid whatever bytes the source held.
  return j.dump(1);
}

// An empty ext takes every regular file; otherwise it must include the dot, as extension() does. A
// missing directory throws, which fails the test instead of skipping its files.
std::vector<std::string> files_under(const std::string& dir, std::string_view ext) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (!ext.empty() && entry.path().extension() != ext) continue;
    out.push_back(entry.path().string());
  }
  // Directory iteration has no set order; sorting makes the first failing file the same on each
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

// Tag soup over elements, attributes and text that move when written out and parsed again:
// scope boundaries, list items, headings, tables, raw text, foreign content, stray end tags.
class Soup {
 public:
  // Adding 1 keeps seed 0 from giving a zero state, which the shifts and xors in pick() could
  // never leave.
  explicit Soup(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}

  // Each piece is chosen on its own, so a body may open without a head and end tags may close
  // nothing. Every choice advances the same state: a pick() added or removed anywhere changes what
  // follows it, and a seed then no longer stands for the same document.
  std::string document() {
    std::string out;
    if (pick(2) == 0) out += "<!DOCTYPE html>";
    if (pick(3) == 0) out += "<html><head><meta name=\"color-scheme\" content=\"light dark\">";
    if (pick(2) == 0) out += style_block();
    if (pick(4) == 0) out += "</p>";
    if (pick(3) == 0)
      out += "</head><body bgcolor=\"#" + std::string(pick(2) ? "222" : "fff") + "\">";
    // Between 5 and 64 tokens.
    const int tokens = 5 + pick(60);
    for (int i = 0; i < tokens; ++i) out += token();
    if (pick(3) == 0) out += "</body></html>";
    // Markup after the closing tags is not lost: the parser puts it back into the body, so its
    // place in the tree differs from its place in the source.
    if (pick(5) == 0) out += "<p>after</p>";
    return out;
  }

 private:
  // Gives 0 to n - 1 by a xorshift step. The remainder is taken unsigned, before the cast, so it
  // cannot be negative; n must be above zero.
  int pick(int n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<int>(state_ % static_cast<std::uint64_t>(n));
  }

  template <std::size_t N>
  std::string_view one(const std::array<std::string_view, N>& list) {
    // The array's own size is the bound, so each entry can be drawn. The lists are static, so the
    // returned view stays valid.
    return list[static_cast<std::size_t>(pick(static_cast<int>(N)))];
  }

  std::string style_block() {
    // The size is written out here and in the lists below: a longer list does not compile, but a
    // shorter one would be padded with empty views, so change the number together with the
    // entries.
    static constexpr std::array<std::string_view, 8> kRules = {
        ".a{color:#111;background-color:#fefefe}",
        "p{margin:0 0 12px}",
        "@media (prefers-color-scheme:dark){.a{color:#eee!important;background-color:#111}}",
        "@media only screen and (max-width:600px){.a{padding:4px!important}td{width:100%}}",
        "@media (prefers-color-scheme:dark){.a > .b{color:#fff}}",
        "body{background:#f4f4f4}",
        "td .a, h1{font-size:20px;border-radius:9px;background:#fff}",
        "@media (max-width:480px){.b{display:none}}"};
    std::string out = "<style>";
    for (int i = 0, n = 1 + pick(4); i < n; ++i) out += one(kRules);
    return out + "</style>";
  }

  // Adds up to two attributes, each with its own leading space so that it can follow a tag name
  // directly. The same name may come twice, in which case the parser keeps the first: the entry
  // with two styles is red, not blue.
  std::string attributes() {
    static constexpr std::array<std::string_view, 22> kAttrs = {
        " class=\"a\"",
        " class=\"b a\"",
        " style=\"color:#000;background-color:#fff\"",
        " style=\"display:none\"",
        " style=\"font-size:0;color:transparent\"",
        " style=\"background:url(https://img.example.com/bg.png)\"",
        " style=\"border-radius:12px;background:#fff\"",
        " hidden",
        " href=\"https://example.com/a?b=1&amp;c=2\"",
        " href=\"javascript:alert(1)\"",
        " src=\"https://img.example.com/x.png\"",
        " src=\"https://open.example.com/wf/open?u=1\" width=\"1\" height=\"1\"",
        " srcset=\"https://img.example.com/a.png 1x, https://img.example.com/b.png 2x\"",
        " bgcolor=\"#333\"",
        " data-ov-m=\"3\"",
        " id=\"Signature\"",
        " title=\"a&#13;b\"",
        " onclick=\"x()\"",
        " style=\"color:red\" style=\"color:blue\"",
        " data-quote=\"1\"",
        " value=\"&nbsp;x\"",
        " background=\"cid:part1\""};
    std::string out;
    for (int i = 0, n = pick(3); i < n; ++i) out += one(kAttrs);
    return out;
  }

  std::string token() {
    // Some names swallow what follows: after plaintext the rest of the document is text, and
    // script, style, xmp or textarea run to their own end tag.
    static constexpr std::array<std::string_view, 56> kTags = {
        "p",        "div",       "span",     "table",    "tr",     "td",       "tbody",
        "a",        "b",         "i",        "font",     "h1",     "h2",       "li",
        "ul",       "ol",        "dd",       "dl",       "pre",    "textarea", "title",
        "form",     "select",    "option",   "button",   "object", "section",  "main",
        "svg",      "math",      "noscript", "template", "iframe", "xmp",      "img",
        "br",       "center",    "o:p",      "x-card",   "nobr",   "address",  "blockquote",
        "marquee",  "caption",   "listing",  "label",    "th",     "ruby",     "rt",
        "frameset", "plaintext", "head",     "body",     "html",   "script",   "style"};
    // A carriage return written as a reference stays one in the tree, but written out raw it reads
    // back as a line feed. A line feed right after a pre, listing or textarea tag is dropped by
    // the parser.
    static constexpr std::array<std::string_view, 12> kTexts = {
        "Hello there",
        " ",
        "\n",
        "\nleading newline",
        "see https://example.com/path?q=1 now",
        "mail me at someone@example.org",
        "a &amp; b &lt;c&gt; &nbsp;d",
        "caf\xC3\xA9 \xE2\x80\x94 ok",
        "x&#13;y",
        "5 > 3 < 4",
        "Read more",
        "\t\t"};
    // Of nine outcomes two are text, one an end tag, one a style block or, a quarter of the time,
    // a comment, and the other five a start tag. With more tags opened than closed, elements nest
    // deeply and are often closed by the parser itself.
    switch (pick(9)) {
      case 0:
      case 1:
        return std::string(one(kTexts));
      case 2:
        return "</" + std::string(one(kTags)) + ">";
      case 3:
        return pick(4) == 0 ? "<!-- note -->" : style_block();
      default:
        return "<" + std::string(one(kTags)) + attributes() + ">";
    }
  }

  // Advanced by pick() alone. Each of its three steps can be undone, so a nonzero state never
  // becomes zero.
  std::uint64_t state_;
};

// The name is used only in failure messages: a path, the markup itself, or "soup" with the seed
// that rebuilds it.
struct Source {
  std::string name;
  std::string html;
};

std::vector<Source> sources() {
  std::vector<Source> out;
  // The paths are relative, so the tests must run from the directory that holds tests/.
  for (const auto& path : files_under("tests/data/render", ".html"))
    out.push_back({path, testing::read_file(path)});
  // The seeds are taken whatever their extension; only the C++ sources beside them are left out.
  for (const auto& path : files_under("tests/fuzz", ""))
    if (!path.ends_with(".cpp")) out.push_back({path, testing::read_file(path)});
  // Trees only a table's foster parenting builds (gumbo does not mark it): each puts an element
  // inside one of its own kind or splits a text, and written out reads back otherwise.
  for (const char* html :
       {"<a href=\"https://one.example/\">1<table><a href=\"https://two.example/\">2</a></table>",
        "<p>1<table><p>2", "<li>1<table><li>2", "<h1>1<table><h2>2", "<nobr>1<table><nobr>2",
        "<button>1<table><button>2", "<option>1<table><option>2",
        "<p>https://split.exa<table>mple/ me@exa<tr>mple.org"})
    out.push_back({html, html});
  // Characters only a reference puts in the tree: written out as they are, the parser reads
  // each as U+FFFD.
  for (const char* html : {"&#1", "<p title=\"&#1;\">x&#127;&#x81;&#xFDD0;&#x1FFFE;</p>"})
    out.push_back({html, html});
  for (std::uint64_t seed = 0; seed < 3000; ++seed)
    out.push_back({"soup " + std::to_string(seed), Soup(seed).document()});
  return out;
}

TEST(RenderPaths, OneTreeEqualsReadingEveryStageThroughTheParser) {
  std::size_t compared = 0;
  for (const auto& [name, html] : sources()) {
    const RenderInput input{html, "k1", std::nullopt};
    const auto expected = describe(render_reparsing(input, RenderOptions{}));
    const auto actual = describe(render(input, RenderOptions{}));
    // Stops at the first mismatch and prints the source with both bodies, so a failure does not
    // repeat over thousands of documents.
    ASSERT_TRUE(actual == expected) << name << "\n"
                                    << html << "\ntree:   " << actual << "\nparser: " << expected;
    ++compared;
  }
  // An empty list of sources would pass the loop without comparing anything.
  EXPECT_GT(compared, 3000U);
}

// Lists the same ten fields in the same order as describe(); a field added to one belongs in the
// other too. Starting from an array makes an empty list print as [] and not null.
std::string describe_links(const std::vector<links::LinkEntry>& list) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& l : list)
    j.push_back({l.idx, static_cast<int>(l.kind), l.href, l.target, l.host, l.display_url, l.text,
                 l.mismatch, l.suspicious, l.unwrapped});
  return j.dump(1);
}

// Documents whose link numbering depends on what the render does to them: the parser moving or
// cloning anchors, the sanitiser dropping or keeping them, hidden text never linkified, style
// blocks that hide, and the limits that fall back to plain text (which has no links).
struct LinkCase {
  std::string name;
  std::string html;
  // The number of links the rendered body must have, which is not always the number of anchors
  // written.
  std::size_t links;
};

std::vector<LinkCase> link_cases() {
  std::string deep;
  for (int i = 0; i < 5100; ++i) deep += "<div>";
  // The anchor is the innermost node here, but in the next string it comes before all the other
  // elements. Finding no link in either shows that the whole body falls back, not just the part
  // past the limit.
  deep += "<a href=\"https://deep.example/\">x</a>";
  std::string many = "<a href=\"https://many.example/\">first</a>";
  // Each element is closed at once, so the tree stays shallow and it is the count, not the depth,
  // that goes over.
  for (int i = 0; i < 60'001; ++i) many += "<b></b>";
  // In the misnested case the end tag inside the div makes the parser close the first anchor and
  // open a copy around "two"; with the later anchor that gives 3. Among the bare addresses the
  // shown URL, the anchor and the shown mail address count: the URL written inside the anchor gets
  // no link of its own, and the hidden ones are skipped.
  return {
      {"foster-parented anchor moves before its table",
       "<table><tr><td><a href=\"https://cell.example/\">cell</a></td></tr>"
       "<a href=\"https://fostered.example/\">stray</a></table>",
       2},
      {"misnested anchor cloned by the parser",
       "<a href=\"https://one.example/\">one<div>two</a>three</div>"
       "<a href=\"https://after.example/\">after</a>",
       3},
      {"nested anchors closed by the parser",
       "<a href=\"https://outer.example/\">outer<a href=\"https://inner.example/\">inner</a></a>",
       2},
      // Before the body the parser ends the noscript at the anchor, so that one is shown.
      {"anchors in dropped containers",
       "<template><a href=\"https://t.example/\">t</a></template>"
       "<script>document.write('<a href=\"https://s.example/\">')</script>"
       "<noscript><a href=\"https://n.example/\">n</a></noscript>"
       "<a href=\"https://kept.example/\">kept</a>",
       2},
      {"schemes the sanitiser refuses",
       "<a href=\"javascript:alert(1)\">js</a>"
       "<a href=\" //cdn.example/x \">relative</a><a href=\"MAILTO:a@example.org\">mail</a>"
       "<a href=\"http://[::1\">broken</a><map><area href=\"https://area.example/\"></map>",
       2},
      {"bare addresses in shown, hidden and anchored text",
       "<p>see https://shown.example/a</p><div style=\"display:none\">https://hidden.example/</div>"
       "<a href=\"https://x.example/\">https://text.example/ in an anchor</a>"
       "<p hidden>me@hidden.example</p><p>me@shown.example</p>",
       3},
      {"a style block hides a bare address",
       "<html><head><style>.h{display:none}</style></head><body><p class=\"h\">"
       "https://classhidden.example/</p><p>https://visible.example/</p></body></html>",
       1},
      {"link text with controls and an IP host",
       "<a href=\"http://203.0.113.9/x\">paypal\x01.com</a><svg><a href=\"https://svg.example/\">"
       "s</a></svg>",
       2},
      {"too deep falls back to plain text", deep, 0},
      {"too many elements falls back to plain text", many, 0},
  };
}

// render() finds the links on its way to a full body, while render_links() with analyse_all() gets
// them without one. The two must agree in every field, numbering included, or a link's idx would
// mean different links on the two paths.
TEST(RenderPaths, LinksAloneAreTheRenderedBodysLinks) {
  for (const auto& c : link_cases()) {
    const RenderInput input{c.html, "k1", std::nullopt};
    const auto rendered = render(input, RenderOptions{}).links;
    // The count is checked against a fixed number first, because two paths that are wrong in the
    // same way would still agree with each other.
    EXPECT_EQ(rendered.size(), c.links) << c.name << "\n" << describe_links(rendered);
    const auto alone = links::analyse_all(render_links(input, RenderOptions{}), 0);
    EXPECT_EQ(describe_links(alone), describe_links(rendered)) << c.name;
  }
  for (const auto& [name, html] : sources()) {
    const RenderInput input{html, "k1", std::nullopt};
    const auto rendered = describe_links(render(input, RenderOptions{}).links);
    const auto alone = describe_links(links::analyse_all(render_links(input, RenderOptions{}), 0));
    // The named cases above all run even if one fails; here the first mismatch ends the test.
    ASSERT_TRUE(alone == rendered) << name << "\n"
                                   << html << "\nalone:    " << alone << "\nrendered: " << rendered;
  }
}

}  // namespace
}  // namespace orvel::html::render
