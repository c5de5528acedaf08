/*
 * Exercises the path from a message's HTML to its display document: the attribute filter, the
 * later pass over elements and text, the size and depth limits, the plain-text fallback and the
 * quote wrapper. Many tests render a small message whole and compare the exact HTML, tokens and
 * links. Others drive the filter or the post pass directly with hand-made state, so that numbering
 * and in-place changes can be read back. The filter replaces addresses with local numbers and
 * records the real targets; the post pass then reads those numbers to judge trackers, hidden text
 * and links. The last tests compare whole newsletters with recorded files, which can be rewritten
 * by setting an environment variable.
 */
#include "orvel/html/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "../fixture.h"
#include "orvel/html/dom.h"
#include "orvel/html/quote_wrap.h"
#include "orvel/testing/newsletters.h"
#include "render/render_internal.h"
#include "render/render_post.h"

namespace orvel::html::render {
namespace {

using Kind = RenderMode::Kind;

// Renders on the calling thread with default options and without a text part. The default key "m1"
// is the prefix of the image tokens, which is why so many expectations below name "m1-0" and
// "m1-1".
RenderedBody rich(std::string_view html, std::string_view key = "m1") {
  return render_on_current_thread({html, key, std::nullopt}, RenderOptions{});
}

// A token is the message key reduced to the characters allowed in a token, a hyphen, and the
// image's number counted from 0. The later checks follow one token through its JSON form and back.
TEST(RenderRecordsTest, TokenPrefixesAndImageTokens) {
  const std::string_view html =
      R"v(<p><img src="https://img.example.com/a.png" width=200 height=80></p>)v";
  EXPECT_EQ(rich(html, "1234").image_tokens.at(0).token, "1234-0");
  // The hyphen inside the key is dropped, so the one hyphen left in the token separates the prefix
  // from the number.
  EXPECT_EQ(rich(html, "abc-def").image_tokens.at(0).token, "abcdef-0");
  // A key that leaves nothing behind falls back to "m". Without that the token would start with
  // its hyphen, a form that is_image_token refuses.
  EXPECT_EQ(rich(html, "").image_tokens.at(0).token, "m-0");
  // Skipped characters do not count towards the 40 kept.
  EXPECT_EQ(rich(html, "\u00ab-" + std::string(45, 'a')).image_tokens.at(0).token,
            std::string(40, 'a') + "-0");
  // Three images go in and two tokens come out: the content id loses its angle brackets, the PNG
  // is accepted although its type and "BASE64" are in capitals, and the SVG is refused and takes
  // no number.
  const auto body = rich(
      R"v(<img src="cid:<logo@x>"><img src="data:IMAGE/PNG;BASE64,iVBORw0KGgo="><img src="data:image/svg+xml;base64,PHN2Zz4=">)v");
  ASSERT_EQ(body.image_tokens.size(), 2U);
  EXPECT_EQ(std::get<CidImage>(body.image_tokens[0].source).content_id, "logo@x");
  const auto& data = std::get<DataImage>(body.image_tokens[1].source);
  EXPECT_EQ(data.mime, "image/png");
  EXPECT_EQ(body.html.find("svg"), std::string::npos);
  // The stored form of an inline image holds its type and decoded length but not its bytes. The
  // length is 8 because 12 base64 characters stand for 9 bytes, less one for the single "=".
  const auto json = image_token_json(body.image_tokens[1]);
  EXPECT_EQ(json, nlohmann::json::parse(
                      R"v({"token":"m1-1","source":{"kind":"data","mime":"image/png","len":8}})v"));
  EXPECT_EQ(image_token_from_json(json)->token, "m1-1");
  // Only shown, non-tracker images keep tokens; the remote count follows the kept ones.
  const auto counted = rich(
      R"v(<img src="https://img.example.com/a.png"><img src="https://mailtrack.io/t.png"><img src="cid:c@x"><img src="HTTPS://IMG.example.com/b c.png">)v");
  // Four images are written and the tracking one loses its token. The last source is stored
  // normalised: scheme and host in lower case, and the space in the path as "%20".
  ASSERT_EQ(counted.image_tokens.size(), 3U);
  EXPECT_EQ(std::get<RemoteImage>(counted.image_tokens[2].source).url,
            "https://img.example.com/b%20c.png");
  // The two remote images that stay are a.png and the one with a space in its name; the content-id
  // image is shown but is not a remote load.
  EXPECT_EQ(counted.remote_images, 2U);
  EXPECT_EQ(counted.trackers_removed, 1U);
  EXPECT_EQ(counted.trackers, 1U);
}

// A stored token list reads whole or not at all: each source by its "kind", the "len" of a
// data source an unsigned 32-bit integer, object and array forms alike, no key twice.
TEST(RenderRecordsTest, StoredImageTokenListsReadWholeOrNotAtAll) {
  // Each row pairs a stored text with a short summary of what was read from it. Sources are joined
  // by "|", so one string checks their number, order, kind and values together.
  const struct {
    std::string_view text;
    std::string_view read;  // the sources' kinds and values, or "none" when the list fails
  } cases[] = {
      {R"([{"token":"5-0","source":{"kind":"remote","url":"https://a.example/l.png","x":1}}])",
       "remote https://a.example/l.png"},
      {R"([["5-0",["cid","logo@x"]],{"token":"5-1","source":["data","image/png",8]}])",
       "cid logo@x|data image/png 8"},
      {R"([{"token":"5-0","source":{"kind":"data","mime":"image/png","len":4294967295}}])",
       "data image/png 4294967295"},
      // The bytes of an inline image are never read from the stored form.
      {R"([{"token":"5-0","source":{"kind":"data","mime":"","len":0,"bytes":"iVBORw0K"}}])",
       "data  0"},
      {"[]", ""},
      {R"([{"token":"5-0","source":{"kind":"data","mime":"image/png","len":-1}}])", "none"},
      {R"([{"token":"5-0","source":{"kind":"data","mime":"image/png","len":4294967296}}])", "none"},
      {R"([{"token":"5-0","source":{"kind":"data","mime":"image/png","len":1.5}}])", "none"},
      {R"([{"token":"5-0","source":{"kind":"data","mime":"image/png"}}])", "none"},
      {R"([{"token":"5-0","source":{"kind":"inline","url":"x"}}])", "none"},
      {R"([{"token":"5-0","source":"remote"}])", "none"},
      {R"([["5-0",["remote"]]])", "none"},
      {R"([{"token":"5-0","source":{"kind":"remote","url":"a","url":"b"}}])", "none"},
      {R"([{"token":"5-0","source":{"kind":"remote","kind":"cid","url":"a"}}])", "none"},
      {R"([{"token":"5-0","source":{"kind":"cid","contentId":"x"}}] x)", "none"},
      // Texts are taken as they are, the empty one too; every other type under them fails.
      {R"([{"token":"5-0","source":{"kind":"cid","contentId":""}},["5-1",["remote",""]]])",
       "cid |remote "},
      {R"([{"token":"5-0","source":{"kind":"remote","url":5}}])", "none"},
      {R"([{"token":"5-0","source":{"kind":"data","mime":null,"len":1}}])", "none"},
      {R"([{"token":"5-0","source":{"kind":5,"url":"u"}}])", "none"},
      {R"([{"token":"5-0","source":{"url":"u"}}])", "none"},
      {R"([{"token":"5-0","source":["remote","u","v"]}])", "none"},
      {R"([{"token":"5-0","source":{"kind":"data","mime":"image/png","len":1e3}}])", "none"},
  };
  // Every row is read through the same steps, and the trace adds the stored text to a failure
  // message, since the summary "none" is shared by many rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto tokens = image_tokens_from_text(c.text);
    // A list that was read starts as the empty summary and a refused one as "none". That keeps
    // "[]", a valid list of no tokens, apart from a failure.
    std::string read = tokens ? "" : "none";
    // A refused list is replaced by an empty one here, so the loop does nothing and "none" stays
    // in place.
    for (const auto& t : tokens.value_or(std::vector<ImageToken>{})) {
      if (!read.empty()) read += "|";
      // A source holds one alternative at a time, so exactly one of the three tests below can add
      // to the summary for a given token.
      if (const auto* r = std::get_if<RemoteImage>(&t.source)) read += "remote " + r->url;
      if (const auto* i = std::get_if<CidImage>(&t.source)) read += "cid " + i->content_id;
      // The bytes are appended with no separator, so a reader that filled them from the stored
      // text would break the expected string. An empty type leaves two spaces in a row, as in
      // "data  0".
      if (const auto* d = std::get_if<DataImage>(&t.source)) {
        read += "data " + d->mime + " " + std::to_string(d->len) + d->bytes;
      }
    }
    EXPECT_EQ(read, c.read);
  }
  // One token given as a parsed value follows the same rules.
  EXPECT_FALSE(image_token_from_json(
                   nlohmann::json::parse(
                       R"({"token":"5-0","source":{"kind":"data","mime":"image/png","len":-1}})"))
                   .has_value());
}

// Ties the writer of tokens to the check that later accepts them: whatever the key looks like, the
// token made from it has to pass. The keys cover digits, a hyphen, nothing at all, more than 40
// characters and an underscore.
TEST(RenderRecordsTest, EveryTokenTheRendererWritesIsAcceptedByTheImageCheck) {
  for (const std::string& key :
       std::vector<std::string>{"1234", "abc-def", "", std::string(60, 'k'), "a_b"}) {
    // Two images per key, a remote one and a content id, so the check sees both number 0 and
    // number 1 behind the same prefix.
    const auto body = rich(R"v(<img src="https://x.example/a.png"><img src="cid:y">)v", key);
    for (const auto& t : body.image_tokens) EXPECT_TRUE(is_image_token(t.token)) << t.token;
  }
  // The refused forms lack a prefix or a number, have letters where the number belongs, hold path
  // characters or a space, or carry a number of eleven digits.
  for (std::string_view bad : {"", "-1", "a-", "a-b", "../x-1", "a b-1", "a-12345678901"})
    EXPECT_FALSE(is_image_token(bad)) << bad;
}

// Shows what is left of a link, an image or an attribute after filtering. A refused value removes
// its attribute and keeps the element, so "<img>" and an "a" with nothing but its "rel" are normal
// results.
TEST(RenderFilterTest, LinksImagesAndAttributes) {
  struct Case {
    std::string_view html;
    std::string_view display;
  };
  // An accepted link shows "#nl-0" in place of its address; the address itself goes into the link
  // list. Scripts, relative paths and in-page anchors get no number. A title that contains a web
  // address is dropped whole, while "plain" stays, and a srcset falls as a whole when one
  // candidate is refused.
  const Case cases[] = {
      {R"v(<a href="  HTTPS://Example.COM/a  ">x</a>)v",
       R"v(<a href="#nl-0" rel="noopener noreferrer">x</a>)v"},
      {R"v(<a href="javascript:alert(1)">x</a><a href="/rel">y</a><a href="#top">z</a>)v",
       R"v(<a rel="noopener noreferrer">x</a><a rel="noopener noreferrer">y</a><a rel="noopener noreferrer">z</a>)v"},
      {R"v(<img src="http://orvel-img.localhost/r/m1-0">)v", "<img>"},
      {R"v(<p title="see http://x">a</p><p title="plain">b</p>)v",
       R"v(<p>a</p><p title="plain">b</p>)v"},
      {R"v(<div class="gmail_quote other GMAIL_QUOTE">q</div>)v",
       R"v(<div class="gmail_quote">q</div>)v"},
      {R"v(<div data-quote="1" id=" Signature " onclick="x()">q</div>)v",
       R"v(<div id="Signature">q</div>)v"},
      {R"v(<img srcset="https://x.example/a.png 1x, javascript:alert(1) 2x">)v", "<img>"},
      {R"v(<blockquote type="CITE" cite="http://x">q</blockquote>)v",
       R"v(<blockquote type="cite">q</blockquote>)v"},
  };
  // The whole display document is compared, so an attribute that should have gone, or a changed
  // attribute order, fails the row.
  for (const auto& c : cases) EXPECT_EQ(rich(c.html).html, c.display) << c.html;
  // Addresses that start with "//" have no scheme of their own. With the default options both the
  // link and the image are read as https, and the stored targets show the scheme added.
  const auto body = rich(R"v(<a href="//example.com/p">p</a><img src="//example.com/i.png">)v");
  ASSERT_EQ(body.links.size(), 1U);
  EXPECT_EQ(body.links[0].href, "https://example.com/p");
  EXPECT_EQ(std::get<RemoteImage>(body.image_tokens.at(0).source).url, "https://example.com/i.png");
  // With the upgrade switched off the same link is refused: the element and its text stay, but
  // there is no "href" and so no link number.
  RenderOptions no_upgrade;
  no_upgrade.upgrade_protocol_relative = false;
  EXPECT_EQ(
      render_on_current_thread({R"v(<a href="//example.com/p">p</a>)v", "k", {}}, no_upgrade).html,
      R"v(<a rel="noopener noreferrer">p</a>)v");
}

// Values at the filter's edges: any white space trimmed, class tokens split at HTML white
// space only, content ids up to 512 bytes, inline images that must say base64, scheme words in
// any case.
TEST(RenderFilterTest, ValuesAtTheFiltersEdges) {
  // A content id of exactly the longest accepted length. The rows below wrap it in angle brackets,
  // which do not count; one more "c" inside them makes 513 bytes and the image loses its source.
  const std::string id512(512, 'c');
  struct Case {
    std::string html;
    std::string display;
  };
  // The vertical tab row shows that it does not split class names: the text around it is one
  // unknown token and the class goes. A form feed and a carriage return do split. An id is
  // compared after trimming, and an inline image may carry further parameters and spaces as long
  // as base64 is named before the comma.
  const Case cases[] = {
      {"<a href=\"\u00a0https://example.com/a\u3000\">x</a>",
       R"v(<a href="#nl-0" rel="noopener noreferrer">x</a>)v"},
      {"<div id=\"\u2007Signature\u00a0\">q</div>", R"v(<div id="Signature">q</div>)v"},
      {"<div class=\"gmail_quote\vx\">q</div>", "<div>q</div>"},
      {"<div class=\"x\fgmail_quote\rmoz-signature\">q</div>",
       R"v(<div class="gmail_quote moz-signature">q</div>)v"},
      {"<img src=\"cid:<" + id512 + ">\">", "<img src=\"orvel-img://localhost/c/m1-0\">"},
      {"<img src=\"cid:<" + id512 + "c>\">", "<img>"},
      {R"v(<img src="cid: <> ">)v", "<img>"},
      {R"v(<img src="data:image/png,iVBORw0KGgo=">)v", "<img>"},
      {R"v(<img src="data:image/gif ; x=y ;base64 ,R0lGODlh">)v",
       "<img src=\"orvel-img://localhost/c/m1-0\">"},
      {R"v(<p title="JavaScript:x">a</p><p lang="DATA:x">b</p>)v", "<p>a</p><p>b</p>"},
      {R"v(<a href="#nl-5">x</a>)v", R"v(<a rel="noopener noreferrer">x</a>)v"},
  };
  for (const auto& c : cases) EXPECT_EQ(rich(c.html).html, c.display) << c.html;
  // A mail address is trimmed but otherwise stored as written, capitals included. Web links are
  // different: theirs is the normalised form.
  const auto mail = rich(R"v(<a href="  MAILTO:Ann@Example.com ">m</a>)v");
  ASSERT_EQ(mail.links.size(), 1U);
  EXPECT_EQ(mail.links[0].href, "MAILTO:Ann@Example.com");
}

// The filter's answer for one attribute, with and without trust in own markup and with and
// without media rules: the kept value, or nothing when the attribute is removed.
TEST(RenderFilterTest, OwnMarkupMediaMarkersAndElementBoundAttributes) {
  // One call of the filter per row. "own" becomes the own_markup option and "media" the filter's
  // last constructor argument, so the same attribute can be tried under different settings.
  struct Case {
    bool own;
    bool media;
    const char* element;
    const char* attribute;
    const char* value;
    // Holds the value after rewriting, not the input. It is empty when the filter returns false,
    // whatever is left in the value by then.
    std::optional<std::string> kept;
  };
  // Marker numbers need the media setting, allow six digits at most and must be ASCII digits:
  // "123456" stays and "1234567" goes. Already local addresses pass in own markup alone. An
  // address is also bound to its element, so "background" is accepted on "td" and refused on
  // "div", and "src" on "td" is refused.
  const Case cases[] = {
      {false, true, "p", "data-ov-m", "\u00a07\u3000", "7"},
      {false, true, "p", "data-ov-m", "123456", "123456"},
      {false, true, "p", "data-ov-m", "1234567", std::nullopt},
      {false, true, "p", "data-ov-m", "", std::nullopt},
      {false, true, "p", "data-ov-m", "\u0661", std::nullopt},
      {false, false, "p", "data-ov-m", "12", std::nullopt},
      {true, false, "p", "data-quote", "x y", "x y"},
      {false, false, "p", "data-quote", "x", std::nullopt},
      {true, false, "a", "href", " #nl-12 ", "#nl-12"},
      {true, false, "a", "href", "#nl-", std::nullopt},
      {true, false, "img", "src", " orvel-img://localhost/r/m1-0 ", "orvel-img://localhost/r/m1-0"},
      {true, false, "img", "src", "orvel-img://localhost/x/m1-0", std::nullopt},
      {true, false, "img", "src", "orvel-img://localhost/c/m1.0", std::nullopt},
      {false, false, "img", "src", "orvel-img://localhost/r/m1-0", std::nullopt},
      {false, false, "a", "href", "http://exa mple.com/", std::nullopt},
      {false, false, "area", "href", "mailto:x@y", "#nl-0"},
      {false, false, "div", "href", "https://x.example/", std::nullopt},
      {false, false, "div", "background", "https://x.example/a.png", std::nullopt},
      {false, false, "td", "background", "https://x.example/a.png", "orvel-img://localhost/r/m-0"},
      {false, false, "td", "src", "https://x.example/a.png", std::nullopt},
      {false, false, "td", "srcset", "https://x.example/a.png 1x", std::nullopt},
      {false, false, "img", "src", "data:image/png;base64,", std::nullopt},
      {false, false, "img", "src", "data: image/webp ;base64,iV-_", "orvel-img://localhost/c/m-0"},
      {false, false, "img", "src", "DATA:IMAGE/PNG;BASE64,iVBO", "orvel-img://localhost/c/m-0"},
      {false, false, "img", "src", "data:image/png;base64", std::nullopt},
      {false, false, "img", "src", "data:image/svg+xml;base64,PHN2Zz4=", std::nullopt},
      {false, false, "img", "src", "data:base64;image/png,iVBO", std::nullopt},
      {true, false, "img", "src", "HTTP://ORVEL-IMG.LOCALHOST/r/m-0", std::nullopt},
      {false, false, "img", "src", "\u3000CID:<a@b>\u00a0", "orvel-img://localhost/c/m-0"},
      {false, false, "img", "srcset", "https://x.example/a.png 1x, javascript:x 2x", std::nullopt},
      {false, false, "img", "srcset", "https://x.example/a.png 1x, //x.example/b.png 2x",
       "orvel-img://localhost/r/m-0 1x, orvel-img://localhost/r/m-1 2x"},
      // An own candidate stays as written; only the ones registered here are rewritten.
      {true, false, "img", "srcset",
       "\u00a0orvel-img://localhost/r/m1-0 1x, https://x.example/b.png 2x",
       "\u00a0orvel-img://localhost/r/m1-0 1x, orvel-img://localhost/r/m-0 2x"},
      {false, false, "blockquote", "type", "\u00a0CiTe\u2028", "cite"},
      {false, false, "blockquote", "type", "cites", std::nullopt},
      {false, false, "p", "type", "cite", "cite"},
      {false, false, "p", "title", "a VBScript:b", std::nullopt},
      {false, false, "p", "title", "see example.com", "see example.com"},
      {false, false, "p", "sizes", "100vw", std::nullopt},
      {true, false, "p", "xlink:href", "x", std::nullopt},
      {false, false, "p", "id", "signature", std::nullopt},
      {false, false, "p", "class", "Gmail_quote gmail_quote\u00a0x gmail_attr", "gmail_attr"},
  };
  for (const auto& c : cases) {
    // Options and filter state are made anew for every row, so numbering restarts and an accepted
    // target gets number 0. With the prefix "m" the first image is therefore "m-0" in all rows.
    RenderOptions options;
    options.own_markup = c.own;
    detail::AttributeFilter filter(options, "m", std::make_shared<detail::FilterState>(), c.media);
    // The filter rewrites the string it is given, so it needs a copy that can be changed; the
    // row's own value is still wanted for the failure message.
    std::string value = c.value;
    const bool kept = filter.filter(c.element, c.attribute, value);
    // The value is looked at only when the filter kept it. A refusal counts as "no value", even if
    // the string was altered before the refusal.
    EXPECT_EQ(kept ? std::optional(value) : std::nullopt, c.kept)
        << c.element << " " << c.attribute << "=" << c.value;
  }
}

// What the filter registers: a web link in the URL parser's normalised form, a content id
// without its brackets, and inline images up to the decoded-size limit and not one byte more.
TEST(RenderFilterTest, RegisteredTargetsAndTheInlineImageLimit) {
  // One filter and one state serve the whole test, so the order of the calls matters: each
  // accepted target takes the next number, and the lists checked at the end hold the targets in
  // that order.
  RenderOptions options;
  // Three decoded bytes is the limit for this test. "AAAA" decodes to 4 / 4 * 3 = 3 bytes and
  // fits, while "AAAAAA==" decodes to 6 - 2 = 4 bytes and is one too many.
  options.data_image_limit = 3;
  // The state is shared with the filter so that the test can read the registered links and images
  // after the calls.
  auto state = std::make_shared<detail::FilterState>();
  detail::AttributeFilter filter(options, "m", state, false);
  std::string link = "\u00a0HTTPS://EXAMPLE.COM/A?b ";
  // The address is replaced in place by its local number, after the no-break space in front and
  // the space behind have been trimmed.
  ASSERT_TRUE(filter.filter("a", "href", link));
  EXPECT_EQ(link, "#nl-0");
  std::string cid = "cid:<<part1@x>>";
  // This takes image number 0. Links and images are counted separately, so the link registered
  // above does not move it on.
  ASSERT_TRUE(filter.filter("img", "src", cid));
  std::string three = "data:image/png;base64,AAAA";
  ASSERT_TRUE(filter.filter("img", "src", three));
  // The second image gets number 1, and an inline image is addressed under "/c/" like a content
  // id, not under "/r/" as remote ones are.
  EXPECT_EQ(three, "orvel-img://localhost/c/m-1");
  std::string four = "data:image/png;base64,AAAAAA==";
  EXPECT_FALSE(filter.filter("img", "src", four));
  // A srcset refused for one candidate registers none of the others.
  std::string srcset = "https://x.example/a.png 1x, javascript:x 2x";
  EXPECT_FALSE(filter.filter("img", "srcset", srcset));
  // Scheme and host are in lower case here, but the path and query keep their case, so "/A?b" must
  // not become "/a?b".
  ASSERT_EQ(state->anchor_urls, (std::vector<std::string>{"https://example.com/A?b"}));
  // Two sources, not four: neither the oversized inline image nor the refused srcset may leave an
  // entry behind, or later numbers would point at the wrong source.
  ASSERT_EQ(state->image_sources.size(), 2U);
  EXPECT_EQ(std::get<CidImage>(state->image_sources[0]).content_id, "part1@x");
  const auto& data = std::get<DataImage>(state->image_sources[1]);
  EXPECT_EQ(data.mime, "image/png");
  EXPECT_EQ(data.len, 3U);
}

// A render reads each style text once; a style that loads an image still registers the image
// every time it appears, under a token of its own.
TEST(RenderFilterTest, ARepeatedStyleWithAnImageRegistersItEachTime) {
  // The style mixes a plain declaration with one that loads an image, so the answer for its text
  // cannot simply be repeated: the second use needs a local address with its own number.
  const std::string style = "color:#333;background:url('https://x.example/bg.png') no-repeat";
  const auto body = rich("<p style=\"" + style + "\">a</p><p style=\"" + style +
                         "\">b</p><p style=\"color:#333\">c</p><p style=\"color:#333\">d</p>");
  ASSERT_EQ(body.image_tokens.size(), 2U);
  EXPECT_EQ(body.image_tokens[0].token, "m1-0");
  EXPECT_EQ(body.image_tokens[1].token, "m1-1");
  // The list of tokens and the document must agree, so both numbers are looked for in the markup
  // as well.
  EXPECT_NE(body.html.find("m1-0"), std::string::npos) << body.html;
  EXPECT_NE(body.html.find("m1-1"), std::string::npos) << body.html;
  // The same style without an image gives identical output at both places, with the closing ";"
  // that the sanitiser adds.
  EXPECT_NE(body.html.find(R"v(<p style="color:#333;">c</p><p style="color:#333;">d</p>)v"),
            std::string::npos)
      << body.html;
}

// A style met again in the same render is sanitised as it was the first time, whether its value
// is kept, cut down or dropped.
TEST(RenderFilterTest, ARepeatedStyleIsSanitisedAsTheFirstTime) {
  // The rows cover a value kept whole, a value that loses one of its declarations and a value from
  // which nothing remains, with position, viewport heights and script addresses as the refused
  // parts.
  const std::string_view styles[] = {
      "color:#333",
      "color:#333;position:absolute",
      "position:absolute",
      "height:50vh",
      "color:red;height:50vh",
      "background:url(javascript:alert(1))",
      "color:red;background:url(javascript:alert(1))",
  };
  for (const auto style : styles) {
    const std::string one = "<p style=\"" + std::string(style) + "\">a</p>";
    const auto once = rich(one).html;
    // Three copies must give three times the output of one. That comparison works because none of
    // these styles registers an image or link, so no running number appears in the document.
    EXPECT_EQ(rich(one + one + one).html, once + once + once) << style;
  }
}

// Styles met again are answered from what the render kept of them: many distinct ones, more text
// than one piece of the keeps' memory holds, and single styles longer than such a piece.
TEST(RenderFilterTest, ManyAndLongStylesMetAgainAreSanitisedAsTheFirstTime) {
  // Builds one message of 400 different short styles and one very long one. They are rendered
  // first once each and then twice over in a single message, where the second half meets every
  // style again.
  std::string once_each;
  for (int i = 0; i < 400; ++i) {
    // The numbers run from 100000 to 100399, so every colour has six digits and no two styles are
    // equal. The position declaration makes each style one that has to be cut down, not just
    // copied.
    once_each += "<p style=\"color:#" + std::to_string(100000 + i) +
                 ";margin:0 0 12px;font-family:Helvetica,Arial,sans-serif;line-height:22px;"
                 "position:absolute\">s" +
                 std::to_string(i) + "</p>";
  }
  // Each added margin is the length of the text so far: 9 bytes give ";margin:9px", then 20 bytes
  // give ";margin:20px". The values grow, so the style does not repeat itself on its way to 6,000
  // bytes.
  std::string long_style = "color:red";
  while (long_style.size() < 6000)
    long_style += ";margin:" + std::to_string(long_style.size()) + "px";
  once_each += "<p style=\"" + long_style + "\">long</p>";
  const auto once = rich(once_each).html;
  // Checks that the last of the 400 styles really is in the output. Without it, a render that
  // dropped everything would compare as equal to itself below.
  ASSERT_NE(once.find("color:#100399;"), std::string::npos) << once.substr(0, 400);
  EXPECT_EQ(rich(once_each + once_each).html, once + once);
}

// Follows the three jobs of the pass that runs after filtering: marking text the reader cannot
// see, taking out tracking images, and turning bare web addresses in text into links.
TEST(RenderPostTest, HiddenTextTrackersAndLinkify) {
  const auto hidden = rich(R"v(<div style="display:none">one <b>two</b></div><p>shown</p>)v");
  EXPECT_EQ(
      hidden.html,
      R"v(<div data-orvel-hidden="1" style="display:none;">one <b>two</b></div><p>shown</p>)v");
  // Text from nested elements inside one hidden part is joined into one segment, "one two", not
  // listed piece by piece.
  EXPECT_EQ(hidden.hidden.segments, (std::vector<std::string>{"one two"}));
  // A zero font size is marked on the text and not on the element, by a span around it. An element
  // inside could set a larger size again, so its parent cannot be marked as hidden as a whole.
  EXPECT_EQ(rich(R"v(<span style="font-size:0">psst</span>)v").html,
            R"v(<span style="font-size:0;"><span data-orvel-hidden="1">psst</span></span>)v");
  // The one-pixel image was numbered 0 by the filter before it was judged a tracker. Its token is
  // dropped but the other image keeps number 1; numbers are not closed up, since the document
  // already uses them.
  const auto tracker = rich(
      R"v(<img src="https://x.example/a.png" width="1" height="1"><img src="https://x.example/b.png">)v");
  EXPECT_EQ(tracker.trackers_removed, 1U);
  EXPECT_EQ(tracker.image_tokens.size(), 1U);
  EXPECT_EQ(tracker.image_tokens[0].token, "m1-1");
  // The written link has number 0 although it comes second in the text, because links found in
  // text are numbered after all written ones. The address inside the existing link is left alone,
  // so links are not nested.
  const auto linked =
      rich(R"v(<p>See www.example.com today</p><a href="https://a.example">www.b.example</a>)v");
  EXPECT_EQ(linked.html,
            R"v(<p>See <a href="#nl-1" rel="noopener noreferrer">www.example.com</a> today</p>)v"
            R"v(<a href="#nl-0" rel="noopener noreferrer">www.b.example</a>)v");
  ASSERT_EQ(linked.links.size(), 2U);
  // The list is in order of link number, not of position: entry 1 is the address found in the
  // paragraph.
  EXPECT_EQ(linked.links[1].text, "www.example.com");
  EXPECT_EQ(linked.links[0].text, "www.b.example");
}

// A comment is white space to the web view: the hidden-text check must read the style the same
// way, whether the style is the element's own or copied in from a style block, and the stored
// style must carry what was judged.
TEST(RenderPostTest, StylesThatHideBehindACommentAreStillHidden) {
  // Besides comments before and after the value, the rows hold a semicolon inside a comment and
  // one inside a quoted font name. Splitting the style at every semicolon would read those two
  // wrongly.
  const std::string_view styles[] = {
      "display:none/**/",      "display:/**/none",    "opacity:/**/0",
      "visibility:hidden/**/", "font-size:0/**/",     "overflow:hidden;max-height:0/**/",
      "display:none/*;*/",     "display/* x */:none", "font-family:\"a;b\";display:none",
  };
  for (const std::string_view style : styles) {
    // The attribute is in single quotes because one of the styles contains double quotes, which
    // would otherwise end it early.
    const std::string own =
        "<div style='" + std::string(style) + "'>secret words</div><p>shown</p>";
    // The same declarations reach the element through a class rule, so here the inliner has to
    // write them into the element before the hidden-text check can see them.
    const std::string sheet = "<style>.h{" + std::string(style) +
                              "}</style><div class=\"h\">secret words</div><p>shown</p>";
    for (const std::string& html : {own, sheet}) {
      const auto body = rich(html);
      EXPECT_EQ(body.hidden.segments, (std::vector<std::string>{"secret words"})) << html;
      EXPECT_NE(body.html.find("data-orvel-hidden=\"1\""), std::string::npos) << body.html;
      // No comment may be left in the output, so that the stored style is the text the check
      // judged and has nothing in it to be read another way.
      EXPECT_EQ(body.html.find("/*"), std::string::npos) << body.html;
    }
  }
}

// A link's text is kept up to its limit: one huge piece fills it, and the many pieces after it
// are turned away without counting the huge one again each time.
TEST(RenderPostTest, ALinkTextFilledByOneHugePieceTakesNoMore) {
  // A single text piece of two million characters, far over the limit for link text, followed by
  // 50,000 short pieces. Measuring the stored text anew for each piece would make this message
  // take very long.
  std::string html = "<a href=\"https://a.example/\">" + std::string(2'000'000, 'y');
  for (int i = 0; i < 50'000; ++i) html += "<br>z";
  html += "</a>";
  const auto body = rich(html);
  ASSERT_EQ(body.links.size(), 1U);
  // The link record holds the first 200 characters, so none of the later "z" pieces can show in
  // it.
  EXPECT_EQ(body.links[0].text, std::string(200, 'y'));
}

// The limit counts characters: a piece still joins a stored text of 1,999 wide spaces and a
// letter, and the claim it makes is read; one more space closes the text.
TEST(RenderPostTest, ALinkTextTakesPiecesUntilTwoThousandCharacters) {
  // Wide spaces take three bytes each in UTF-8, so 1,998 of them are 5,994 bytes. A limit counted
  // in bytes would have turned the second piece away in both rows.
  std::string spaces;
  for (int i = 0; i < 1998; ++i) spaces += "\u3000";
  // The two rows differ by a single space: with the shorter padding the domain after the line
  // break still joins the link text, with the longer one it does not.
  for (const auto& [pad, mismatch] :
       {std::pair{spaces, true}, std::pair{spaces + "\u3000", false}}) {
    const auto body = rich("<a href=\"https://evil.example/\">a" + pad + "<br>paypal.com</a>");
    ASSERT_EQ(body.links.size(), 1U);
    // The mismatch flag shows whether the second piece was taken in: only then does the text name
    // a domain that differs from the link's own host.
    EXPECT_EQ(body.links[0].mismatch, mismatch) << body.links[0].text;
  }
}

// A media rule reaches only what the reader sees: the marker goes from an element clipped by an
// ancestor's overflow and height, from hidden parts and from a neutralised tracker.
TEST(RenderPostTest, MediaMarkersStayOnlyOnShownUnclippedElements) {
  // Five elements carry the class and are numbered 0 to 4 in document order: x, y, z, the image
  // and w. Only 1 and 4 stay. The last one shows that hidden overflow without a height does not
  // count as clipping.
  const auto body = rich(
      R"v(<style>@media (max-width:600px){ .a{padding:1px} }</style>)v"
      R"v(<div style="overflow:hidden;height:10px"><p class="a">x</p></div><p class="a">y</p>)v"
      R"v(<div style="display:none"><p class="a">z</p></div>)v"
      R"v(<img class="a" src="https://x.example/a.png" width="1" height="1">)v"
      R"v(<div style="overflow:hidden"><p class="a">w</p></div>)v");
  // The rule is written once for each surviving marker, so a marker that is removed must take its
  // rule with it. "!important" is added because the inlined styles would otherwise win over the
  // media rule.
  EXPECT_EQ(body.html,
            R"v(<style data-orvel-media="1">@media (max-width:600px){[data-ov-m="1"]{padding:1px)v"
            R"v(!important;}[data-ov-m="4"]{padding:1px!important;}}</style>)v"
            R"v(<div style="overflow:hidden;height:10px;"><p>x</p></div><p data-ov-m="1">y</p>)v"
            R"v(<div data-orvel-hidden="1" style="display:none;"><p>z</p></div>)v"
            R"v(<img data-orvel-tracker="1" height="1" width="1">)v"
            R"v(<div style="overflow:hidden;"><p data-ov-m="4">w</p></div>)v");
}

// One relative size under a tiny and under a large parent: what the style does is kept once per
// style text for the render, and each use must still apply it to its own parent.
TEST(RenderPostTest, ARepeatedRelativeSizeHidesOnlyUnderATinyParent) {
  // Half of 2px is 1px, which counts as hidden. The same 50% under the 20px parent below is 10px
  // and stays readable.
  const std::string tiny =
      R"v(<div style="font-size:2px"><span style="font-size:50%">tiny</span></div>)v";
  const std::string large =
      R"v(<div style="font-size:20px"><span style="font-size:50%">plain</span></div>)v";
  // Both orders are tried. If the outcome of the first use were kept for the style text, one of
  // the two orders would mark the wrong span.
  for (const auto& html : {tiny + large, large + tiny}) {
    const auto body = rich(html);
    EXPECT_EQ(body.hidden.segments, (std::vector<std::string>{"tiny"})) << html;
    EXPECT_NE(body.html.find(R"v(<span data-orvel-hidden="1">tiny</span>)v"), std::string::npos)
        << body.html;
    EXPECT_EQ(body.html.find(R"v(<span data-orvel-hidden="1">plain</span>)v"), std::string::npos)
        << body.html;
  }
}

// A marker or local anchor number is an unsigned 32-bit decimal with an optional "+"; anything
// else is no number, so the element keeps no mark and the link collects no text.
TEST(RenderPostTest, MarkerAndAnchorNumbersReadOnlyAsUnsigned32BitDecimals) {
  struct Case {
    std::string_view value;
    std::optional<std::uint32_t> number;
  };
  // The rows sit on both sides of the largest 32-bit value: 4294967295 is read and 4294967296 is
  // not. The last one is 2^64 + 1, which would come out as 1 if a 64-bit sum were allowed to wrap.
  const Case cases[] = {
      {"7", 7U},
      {"+7", 7U},
      {"007", 7U},
      {"4294967295", 4294967295U},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"-1", {}},
      {"+-1", {}},
      {"4294967296", {}},
      {"1 ", {}},
      {"\xd9\xa3", {}},
      {"18446744073709551617", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::marker_number(c.value), c.number) << c.value;
    const std::string value(c.value);
    // The media set names the two numbers that the readable rows produce, so a marker goes missing
    // here because it could not be read and not because its number was unknown.
    detail::Post post("orvel-img://localhost/", {}, 0, false,
                      std::set<std::uint32_t>{7U, 4294967295U});
    // The same text is used as marker and as link number in one document, so both readers are held
    // to one rule.
    const auto out = dom::rewrite(
        "<p data-ov-m=\"" + value + "\">x</p><a href=\"#nl-" + value + "\">y</a>", post);
    EXPECT_EQ(out.find("data-ov-m") != std::string::npos, c.number.has_value()) << out;
    EXPECT_EQ(post.media_marked.size(), c.number ? 1U : 0U) << c.value;
    if (c.number) {
      // The map is keyed by the number and not by its spelling: "7", "+7" and "007" all store the
      // link text under 7.
      EXPECT_EQ(post.texts_by_anchor, (std::map<std::uint32_t, std::string>{{*c.number, "y"}}));
    } else {
      EXPECT_TRUE(post.texts_by_anchor.empty()) << c.value;
    }
  }
}

// Text of only white space is never marked hidden, whatever kind of space it is; one letter is.
TEST(RenderPostTest, BlankTextInATinyFontIsNotWrapped) {
  // The rows mix one-byte white space such as a tab with spaces of two and three bytes, so a check
  // of single ASCII characters would not be enough.
  for (const std::string_view blank : {"\xc2\xa0", "\xe2\x80\x87", "\xe3\x80\x80", "\xe2\x80\xa8",
                                       "\t", "\f", "\xc2\xa0 \xe3\x80\x80"}) {
    // A new pass object for each row, because its list of hidden segments gathers over a run and
    // the check below expects it to be empty.
    detail::Post post("orvel-img://localhost/", {}, 0, false, std::nullopt);
    const auto out =
        dom::rewrite("<span style=\"font-size:0\">" + std::string(blank) + "</span>", post);
    EXPECT_EQ(out.find("data-orvel-hidden"), std::string::npos) << out;
    EXPECT_TRUE(post.collector.segments.empty()) << out;
  }
  // The counterpart: one letter between two wide spaces makes the text count, and it gets the
  // hidden span.
  detail::Post post("orvel-img://localhost/", {}, 0, false, std::nullopt);
  const auto out = dom::rewrite("<span style=\"font-size:0\">\xc2\xa0x\xe3\x80\x80</span>", post);
  EXPECT_NE(out.find("<span data-orvel-hidden=\"1\">"), std::string::npos) << out;
}

// Links made from text past the last link number all take that number; the stored text is the
// newest link's.
TEST(RenderPostTest, LinkifiedNumbersStopAtTheLastLinkNumber) {
  // The third argument is the number that the first link made from text takes, here the second
  // largest a 32-bit number can hold. The fourth switches on making links from text.
  detail::Post post("orvel-img://localhost/", {}, 4294967294U, true, std::nullopt);
  const auto out = dom::rewrite("<p>www.a.example www.b.example www.c.example</p>", post);
  // All three addresses become links even though just two numbers were left, so the list of new
  // links can be longer than the map of texts.
  EXPECT_EQ(post.linkified.size(), 3U);
  EXPECT_NE(out.find("href=\"#nl-4294967294\""), std::string::npos) << out;
  // This number would appear if the count went on in a wider type; wrapping round to 0 is ruled
  // out by the map below, which has no such key.
  EXPECT_EQ(out.find("#nl-4294967296"), std::string::npos) << out;
  EXPECT_EQ(post.texts_by_anchor,
            (std::map<std::uint32_t, std::string>{{4294967294U, "www.a.example"},
                                                  {4294967295U, "www.c.example"}}));
}

// A tracking image in a style: only the declarations that load it go, each kept one is
// trimmed and ends in ";"; a style of nothing but such declarations goes entirely.
TEST(RenderPostTest, StylesLoseOnlyTheDeclarationsOfTrackingImages) {
  // Sources are looked up by the number behind the hyphen: the address ending in "m-0" leads to
  // the entry "0", the tracking one, whether it is written under "/r/" or "/c/".
  const std::map<std::string, ImageSource> sources = {
      {"0", RemoteImage{"https://mailtrack.io/trace/mail/abc.png"}},
      {"1", RemoteImage{"https://example.com/logo.png"}}};
  struct Case {
    std::string style;
    std::optional<std::string> kept;
    std::uint32_t trackers;
  };
  // In the first row the background is dropped, the empty declaration goes too and the rest is
  // trimmed. In the second, two declarations load the same tracker and count as two. The third has
  // nothing to remove and stays exactly as written, without a ";" added.
  const Case cases[] = {
      {"\xc2\xa0"
       "color:red ;\tbackground:url(orvel-img://localhost/r/m-0) ;; margin:0\xe3\x80\x80",
       "color:red;margin:0;", 1},
      {"background:url(orvel-img://localhost/r/m-0);background-image:url('orvel-img://localhost/c/"
       "m-0')",
       std::nullopt, 2},
      {"background:url(orvel-img://localhost/r/m-1)", "background:url(orvel-img://localhost/r/m-1)",
       0},
  };
  for (const auto& c : cases) {
    detail::Post post("orvel-img://localhost/", sources, 0, false, std::nullopt);
    dom::Attrs attrs = {{"style", c.style}};
    // The element is opened by hand, without a parser. The call changes the attribute list in
    // place, which is where the result is read from.
    post.open(0, "div", attrs, dom::Ctx{});
    // Stays empty when the attribute is gone from the list, so a removed style and a style left as
    // an empty string are told apart.
    std::optional<std::string> style;
    for (const auto& [k, v] : attrs)
      if (k == "style") style = v;
    EXPECT_EQ(style, c.kept) << c.style;
    EXPECT_EQ(post.stats.tracker_images, c.trackers) << c.style;
  }
}

// An image counts as shown or as a tracker once, with every local id it names; a tiny image
// with no local id is neutralised without being counted. A background loads the same way.
TEST(RenderPostTest, ImagesAndBackgroundsAreShownOrNeutralisedWithAllTheirIds) {
  const std::map<std::string, ImageSource> sources = {
      {"0", RemoteImage{"https://mailtrack.io/trace/mail/abc.png"}},
      {"1", RemoteImage{"https://example.com/logo.png"}}};
  // Describes one element with its attributes and everything the pass should record for it: the
  // attributes taken away, the ids on each side, the counts and the background flag.
  struct Case {
    const char* name;
    std::string element;
    dom::Attrs attrs;
    std::vector<std::string> gone;  // attributes removed
    std::set<std::string> visible, trackers;
    std::uint32_t images, tracker_images;
    bool background;
  };
  const std::string shown = "orvel-img://localhost/r/m-1";
  const std::string tracking = "orvel-img://localhost/r/m-0";
  // A tracker among the candidates of a srcset condemns the whole image, so the ordinary "m-1" is
  // listed with the trackers as well. A shown background sets the flag and adds nothing to the
  // image count, while a tracking one does count as a tracker.
  const Case cases[] = {
      {"a shown image",
       "img",
       {{"src", "\xe3\x80\x80" + shown + " "}},
       {},
       {"m-1"},
       {},
       1,
       0,
       false},
      {"a tracker", "img", {{"src", tracking}}, {"src"}, {}, {"m-0"}, 0, 1, false},
      {"one tracker among its candidates",
       "img",
       {{"srcset", shown + " 1x, orvel-img://localhost/c/m-0 2x"}},
       {"srcset"},
       {},
       {"m-1", "m-0"},
       0,
       1,
       false},
      {"a tiny image of no local id",
       "img",
       {{"src", "https://x.example/a.png"}, {"width", "1"}},
       {"src"},
       {},
       {},
       0,
       0,
       false},
      {"a shown background", "td", {{"background", shown}}, {}, {"m-1"}, {}, 0, 0, true},
      {"a tracking background",
       "td",
       {{"background", tracking}},
       {"background"},
       {},
       {"m-0"},
       0,
       1,
       false},
      {"two tracking images in a style",
       "div",
       {{"style", "background:url(" + tracking + "),url(orvel-img://localhost/c/m-0)"}},
       {"style"},
       {},
       {"m-0"},
       0,
       2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::Post post("orvel-img://localhost/", sources, 0, false, std::nullopt);
    // The pass edits the list it is given. The row's own list must stay whole, because the loop
    // below compares each original attribute with what is left.
    dom::Attrs attrs = c.attrs;
    post.open(0, c.element, attrs, dom::Ctx{});
    const auto has = [&](std::string_view name) {
      return std::any_of(attrs.begin(), attrs.end(),
                         [&](const auto& a) { return a.first == name; });
    };
    for (const auto& [name, value] : c.attrs) {
      const bool removed = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
      EXPECT_EQ(has(name), !removed) << name;
    }
    // The tracker marker is put on "img" elements alone. A table cell or a div that loses its
    // background or style gets none.
    EXPECT_EQ(has("data-orvel-tracker"), c.element == "img" && !c.gone.empty());
    EXPECT_EQ(post.visible_ids, c.visible);
    // The ids form a set while the count is a number: the style row names "m-0" twice, which gives
    // one id and a count of 2.
    EXPECT_EQ(post.tracker_ids, c.trackers);
    EXPECT_EQ(post.stats.images, c.images);
    EXPECT_EQ(post.stats.tracker_images, c.tracker_images);
    EXPECT_EQ(post.stats.background, c.background);
  }
  // Inside a hidden part every image is a tracker.
  detail::Post post("orvel-img://localhost/", sources, 0, false, std::nullopt);
  // The image used here is the ordinary logo, which was shown in the rows above. Being inside a
  // hidden element is enough to have it neutralised.
  const auto out = dom::rewrite("<div hidden><img src=\"" + shown + "\"></div>", post);
  EXPECT_EQ(post.tracker_ids, (std::set<std::string>{"m-1"}));
  EXPECT_TRUE(post.visible_ids.empty());
  EXPECT_NE(out.find("data-orvel-tracker=\"1\""), std::string::npos) << out;
}

// Checks the limits on a message's size and depth from the outside. Going over one does not fail
// the render but lowers its mode, first to a rich document without inlining and then to the text
// fallback.
TEST(RenderPipelineTest, LimitsAndInlining) {
  RenderOptions small;
  // "<p>0123</p>" is 3 + 4 + 4 = 11 bytes and still renders in full; one more digit makes 12 and
  // gives the fallback.
  small.byte_limit = 11;
  EXPECT_EQ(render_on_current_thread({"<p>0123</p>", "k", {}}, small).mode.kind, Kind::kRich);
  const auto over = render_on_current_thread({"<p>01234</p>", "k", {}}, small);
  EXPECT_EQ(over.mode, (RenderMode{Kind::kFallback, RenderLimit::kTooLarge}));
  std::string deep;
  // 1,001 nested divs are too deep for the inliner but not for the renderer, so the styles go
  // uninlined and the document stays rich.
  for (int i = 0; i < 1001; ++i) deep += "<div>";
  EXPECT_EQ(rich(deep + "x").mode, (RenderMode{Kind::kRichUninlined, RenderLimit::kTooDeep}));
  // Adding 4,000 more makes 5,001 levels, which is past the renderer's own depth limit as well.
  // The reason is the same in both cases; only the mode tells them apart.
  for (int i = 0; i < 4000; ++i) deep += "<div>";
  EXPECT_EQ(rich(deep + "x").mode, (RenderMode{Kind::kFallback, RenderLimit::kTooDeep}));
  // The rule from the sheet is written in front of the element's own style, so the own declaration
  // comes last and wins where both set the same property. The class has served its purpose and is
  // gone.
  EXPECT_EQ(rich("<style>p.x{color:red}</style><p class=x style='margin:0'>a</p>").html,
            R"v(<p style="color:red;margin:0;">a</p>)v");
}

// The style blocks the inliner keeps reach the media pass as the message wrote them: a child
// combinator in them is not escaped into other text on the way.
TEST(RenderPipelineTest, KeptStyleBlocksReachTheMediaPassAsWritten) {
  struct Case {
    std::string_view name;
    std::string_view style;
    std::string_view html;  // the whole display document
  };
  // The marker goes on the element that the selector matches: the paragraph in the first two rows
  // and the div in the third. A rule for the dark scheme loses its media query and depends on a
  // "data-ov-dark" ancestor instead, so dark mode can be switched by the page.
  const Case cases[] = {
      {"child combinator", "@media (max-width:600px){ div > p {padding:0 !important} }",
       R"v(<style data-orvel-media="1">@media (max-width:600px){[data-ov-m="0"]{padding:0)v"
       R"v(!important;}}</style><div><p data-ov-m="0">a</p></div>)v"},
      {"child combinator without spaces",
       "@media (max-width:600px){ div>p {padding:0 !important} }",
       R"v(<style data-orvel-media="1">@media (max-width:600px){[data-ov-m="0"]{padding:0)v"
       R"v(!important;}}</style><div><p data-ov-m="0">a</p></div>)v"},
      {"dark rule under the body",
       "@media (prefers-color-scheme: dark){ body > div {color:#ffffff !important} }",
       R"v(<style data-orvel-media="1">[data-ov-dark] [data-ov-m="0"]{color:#ffffff)v"
       R"v(!important;}</style><div data-ov-m="0"><p>a</p></div>)v"},
  };
  for (const auto& c : cases) {
    // Every message says in its head that it supports both colour schemes, and the sheet under
    // test is the single style block in it.
    const std::string html = R"v(<html><head><meta name="color-scheme" content="light dark">)v"
                             "<style>" +
                             std::string(c.style) +
                             "</style></head><body><div><p>a</p></div></body></html>";
    const auto body = rich(html);
    EXPECT_EQ(body.mode.kind, Kind::kRich) << c.name;
    EXPECT_EQ(body.html, c.html) << c.name;
  }
}

// Each limit is compared with its own measure and the first that applies names the mode.
TEST(RenderPipelineTest, LimitsChooseTheModeInOrder) {
  // Five levels deep (html, body and three divs) and six elements (head too).
  const std::string deep = "<div><div><div>x</div></div></div>";
  // One row sets all four limits at once. A mode is the outcome together with the limit that
  // caused it.
  struct Case {
    std::string_view name;
    std::uint64_t depth, elements, inline_bytes, inline_depth;
    bool own_markup;
    RenderMode mode;
  };
  // The rows fix the order of the checks: depth before element count, and both before the
  // inliner's limits, where size comes before depth. A measure equal to its limit still passes.
  // The message is 34 bytes long, so an inline limit of 3 bytes is exceeded and one of 100 is not.
  const Case cases[] = {
      {"elements at the limit", 10, 6, 100, 10, false, {Kind::kRich, RenderLimit::kTooLarge}},
      {"one element over", 10, 5, 100, 10, false, {Kind::kFallback, RenderLimit::kTooManyElements}},
      {"depth at the limit",
       5,
       5,
       100,
       10,
       false,
       {Kind::kFallback, RenderLimit::kTooManyElements}},
      {"too deep before too many", 4, 5, 100, 10, false, {Kind::kFallback, RenderLimit::kTooDeep}},
      {"inline depth at the limit", 10, 100, 100, 5, false, {Kind::kRich, RenderLimit::kTooLarge}},
      {"inline depth over", 10, 100, 100, 4, false, {Kind::kRichUninlined, RenderLimit::kTooDeep}},
      {"inline size before depth",
       10,
       100,
       3,
       3,
       false,
       {Kind::kRichUninlined, RenderLimit::kTooLarge}},
      {"own markup over the inline size",
       10,
       100,
       3,
       10,
       true,
       {Kind::kRichUninlined, RenderLimit::kTooLarge}},
      {"own markup", 10, 100, 100, 10, true, {Kind::kRich, RenderLimit::kTooLarge}},
  };
  for (const auto& c : cases) {
    RenderOptions options;
    options.depth_limit = c.depth;
    options.element_limit = c.elements;
    options.inline_byte_limit = c.inline_bytes;
    options.inline_depth_limit = c.inline_depth;
    options.own_markup = c.own_markup;
    const auto mode = render_on_current_thread({deep, "k", {}}, options).mode;
    EXPECT_EQ(mode.kind, c.mode.kind) << c.name;
    // A full render has no limit to name, so the reason written in the rich rows is a filler and
    // is not compared.
    if (mode.kind != Kind::kRich) {
      EXPECT_EQ(mode.reason, c.mode.reason) << c.name;
    }
  }
}

// Without inlining the body tag is read from the message's own text, up to its first ">" in
// the first 262,144 bytes.
TEST(RenderPipelineTest, BodyColourOfAnUninlinedMessage) {
  const std::string tag = "<body bgcolor=#000>";
  // Pads with a comment so that the tag's ">" lands at a chosen offset, counted from 0. The
  // comment's own marks take 7 bytes and the tag 19, so for offset 262,143 there are 262,144 - 26
  // = 262,118 "x" characters and the text up to the tag's end is 262,144 bytes.
  const auto tag_ending_at = [&](std::size_t end) {
    return "<!--" + std::string(end + 1 - tag.size() - 7, 'x') + "-->" + tag + "<p>a</p>";
  };
  struct Case {
    std::string html;
    bool coloured;
  };
  // The reader works on plain text and not on parsed HTML. So the ">" inside the first row's
  // quoted value ends the tag, spaces around "=" hide the colour, and a body tag inside a comment
  // is taken. The last two rows put the ">" on the last byte looked at and one byte after it.
  const Case cases[] = {
      {R"v(<body x="a>b" bgcolor=#000><p>a</p>)v", false},
      {R"v(<body bgcolor = #000><p>a</p>)v", false},
      {R"v(<body bgcolor="#000><p>a</p>)v", true},
      {R"v(<!-- <body bgcolor=#000> --><body><p>a</p>)v", true},
      {tag_ending_at(262'143), true},
      {tag_ending_at(262'144), false},
  };
  RenderOptions options;
  // A limit of zero bytes sends every row down the path without inlining, which the assertion
  // below confirms before the colour is judged.
  options.inline_byte_limit = 0;
  for (const auto& c : cases) {
    const auto body = render_on_current_thread({c.html, "k", {}}, options);
    ASSERT_EQ(body.mode.kind, Kind::kRichUninlined);
    EXPECT_EQ(body.html.starts_with(R"v(<div data-orvel-body="1" style="background-color:#000">)v"),
              c.coloured)
        << c.html.substr(0, 60);
  }
}

// After inlining the body tag is read from the inliner's output: the style blocks it keeps for
// a media query stand before the tag and count towards the bytes looked at.
TEST(RenderPipelineTest, BodyColourOfAnInlinedMessageIsReadFromItsOutput) {
  // The sheet is about 349,000 bytes long: 20,000 rules of 13 bytes plus the digits of their
  // numbers. Kept in front of the body tag, it pushes the tag beyond the 262,144 bytes that are
  // searched.
  const auto message = [](std::string_view at_rule) {
    std::string sheet = std::string(at_rule) + " (max-width:600px){p{margin:0}}";
    for (int i = 0; i < 20'000; ++i) sheet += ".c" + std::to_string(i) + "{color:red}";
    return "<html><head><style>" + sheet +
           "</style></head><body bgcolor=\"#000000\"><p>a</p></body></html>";
  };
  struct Case {
    std::string html;
    bool coloured;
  };
  // The two messages differ in the name of the at-rule alone. The "@media" block is kept in the
  // inliner's output and the "@supports" one is not, so only the second message loses its colour.
  const Case cases[] = {
      {message("@supports"), true},
      {message("@media"), false},
  };
  for (const auto& c : cases) {
    const auto body = rich(c.html);
    // Makes sure that both messages were inlined, because otherwise the tag would have been read
    // from the message's own text.
    ASSERT_EQ(body.mode.kind, Kind::kRich);
    EXPECT_EQ(body.html.find(R"v(<div data-orvel-body="1" style="background-color:#000000">)v") !=
                  std::string::npos,
              c.coloured)
        << c.html.substr(0, 30);
  }
}

// The body tag itself is not part of the display document; its background moves to a wrapping div.
// The flag explicit_bg is a separate answer and says whether that colour counts as a background
// chosen by the sender.
TEST(RenderPipelineTest, BodyColour) {
  struct Case {
    std::string_view html;
    std::string_view start;
    bool explicit_bg;
  };
  // White gives a wrapper but does not set the flag. A transparent background gives no wrapper at
  // all, so the document starts with the paragraph. Where attribute and style disagree, the
  // style's colour is used, and a style without a background leaves the attribute's colour in
  // force.
  const Case cases[] = {
      {R"v(<BODY BGCOLOR="#FFFFFF"><p>a</p></BODY>)v",
       R"v(<div data-orvel-body="1" style="background-color:#ffffff">)v", false},
      {R"v(<body style="background-color:#202124"><p>a</p></body>)v",
       R"v(<div data-orvel-body="1" style="background-color:#202124">)v", true},
      {R"v(<body bgcolor="transparent"><p>a</p></body>)v", "<p>", false},
      {R"v(<body bgcolor="#ffffff" style="background:#000000"><p>a</p></body>)v",
       R"v(<div data-orvel-body="1" style="background-color:#000000">)v", true},
      // The tag is read from its own text: entities decoded, "/" skipped, bare values.
      {R"v(<body bgcolor="&#35;000000"><p>a</p></body>)v",
       R"v(<div data-orvel-body="1" style="background-color:#000000">)v", true},
      {R"v(<body/bgcolor=#000000 text=red><p>a</p></body>)v",
       R"v(<div data-orvel-body="1" style="background-color:#000000">)v", true},
      {R"v(<body bgcolor='#000000' style="color:red"><p>a</p></body>)v",
       R"v(<div data-orvel-body="1" style="background-color:#000000">)v", true},
  };
  for (const auto& c : cases) {
    const auto body = render({c.html, "k", {}}, RenderOptions{});
    // Just the start is compared, since the rows are about the wrapper and not about the content
    // behind it.
    EXPECT_TRUE(body.html.starts_with(c.start)) << body.html;
    EXPECT_EQ(body.explicit_bg, c.explicit_bg) << c.html;
  }
}

// A render that takes too long must end in the fallback instead of holding up its caller. The
// sheet has 799 rules with three div ancestors each, to be tried against 40,000 elements.
TEST(RenderThreadTest, APathologicalSheetFallsBackWithinTheBudget) {
  std::string html = "<style>";
  for (int i = 0; i < 799; ++i) html += "div div div p.c" + std::to_string(i) + "{color:red}";
  html += "</style>";
  // The divs stand side by side and the paragraphs have no class, so none of the rules can match.
  // The time goes into trying them.
  for (int i = 0; i < 20'000; ++i) html += "<div><p>x</p></div>";
  const RenderInput input{html, "k", std::nullopt};
  // The work is passed in as a function, so this test can give it a budget of 50 milliseconds and
  // leave the render itself unchanged.
  const auto body = render_with(
      input, [&] { return render_on_current_thread(input, RenderOptions{}); },
      std::chrono::milliseconds(50));
  EXPECT_EQ(body.mode.kind, Kind::kFallback);
  // Either reason is right, because it depends on the machine's speed whether the time runs out
  // first or the inliner gives up first.
  EXPECT_TRUE(body.mode.reason == RenderLimit::kTimedOut ||
              body.mode.reason == RenderLimit::kInlinerFailed);
}

// The fallback shows the message's text part when there is one with something in it, and otherwise
// the text of the HTML. Both are escaped, since the result is placed in an HTML document.
TEST(RenderFallbackTest, TextChoiceAndEscaping) {
  const auto own = text_fallback({"<p>x</p>", "k", "a < b & c > d"}, RenderLimit::kTooLarge);
  EXPECT_EQ(
      own.html,
      R"v(<div data-orvel-fallback="1" style="white-space:pre-wrap">a &lt; b &amp; c &gt; d</div>)v");
  // A text part of nothing but white space counts as missing. From the HTML, the title, style and
  // script go with their content, the hidden word becomes a segment, and the two spaces left
  // around it are joined into one.
  const auto blank = text_fallback(
      {R"v(<title>T</title><style>p{}</style><p>one <span style="display:none">two</span> three</p><script>s()</script>)v",
       "k", "  \n "},
      RenderLimit::kTooDeep);
  EXPECT_EQ(blank.html,
            R"v(<div data-orvel-fallback="1" style="white-space:pre-wrap">one three</div>)v");
  EXPECT_EQ(blank.hidden.segments, (std::vector<std::string>{"two"}));
}

// The fallback gets its text in one of three ways: from the text part, from parsed HTML with
// hidden text set apart, or from a plain tag stripper that knows nothing about hiding. The rows
// tell the last two apart by whether the hidden "b" shows up in the text.
TEST(RenderFallbackTest, SourcesHiddenTextAndCap) {
  struct Case {
    std::string_view name;
    RenderInput input;
    RenderLimit reason;
    std::string_view text;
    std::vector<std::string> hidden;
  };
  const std::string head = R"v(<div data-orvel-fallback="1" style="white-space:pre-wrap">)v";
  // HTML of exactly the parse limit is still parsed; one byte more goes to the tag stripper.
  const auto padded = [](std::size_t size) {
    // The visible content is short and the rest is a comment, so the size can be set exactly
    // without changing the text that is expected.
    std::string html = "<p>a<span hidden>b</span>c</p><!--";
    // The 3 stands for the closing "-->". The size asked for must be larger than the fixed parts,
    // as the subtraction is unsigned and would wrap round to a huge number.
    html += std::string(size - html.size() - 3, ' ');
    return html + "-->";
  };
  // 16,777,216 is 16 * 1024 * 1024. At that size "b" is set apart as hidden and the text is "ac";
  // one byte more gives "abc" and an empty hidden list.
  const std::string at_limit = padded(16'777'216);
  const std::string over_limit = padded(16'777'217);
  // The reason also decides the way taken: after a panicked render, or when no render thread could
  // be had, the HTML is not parsed again, so hidden text stays in the output. Void elements such
  // as "img" have no content, so hiding one must not swallow the text that follows.
  const Case cases[] = {
      {"html at the parse limit",
       {at_limit, "k", std::nullopt},
       RenderLimit::kTooLarge,
       "ac",
       {"b"}},
      {"html over the parse limit",
       {over_limit, "k", std::nullopt},
       RenderLimit::kTooLarge,
       "abc",
       {}},
      {"ideographic-space text part",
       {"<p>a<span hidden>b</span></p>", "k", "\u3000\u2028"},
       RenderLimit::kTooDeep,
       "a",
       {"b"}},
      {"nested hiding is one segment",
       {R"v(<div style="display:none">x<span style="display:none">y</span>z</div>w)v", "k",
        std::nullopt},
       RenderLimit::kTooManyElements,
       "w",
       {"xyz"}},
      {"tiny type",
       {R"v(<p style="font-size:1px">tiny</p><p>big</p>)v", "k", std::nullopt},
       RenderLimit::kTooDeep,
       "big",
       {"tiny"}},
      {"a panicked render does not parse",
       {"<p>a<span hidden>b</span></p>", "k", std::nullopt},
       RenderLimit::kRenderPanicked,
       "ab",
       {}},
      {"no render thread",
       {R"v(<p>a<b style="font-size:0">b</b></p>)v", "k", std::nullopt},
       RenderLimit::kNoRenderThread,
       "ab",
       {}},
      {"a hidden void element ends at once",
       {R"v(<p>a<img hidden src="x.png">b<input style="display:none">c</p>)v", "k", std::nullopt},
       RenderLimit::kTooLarge,
       "abc",
       {}},
      {"entities of the HTML are escaped once, a no-break space read as a space",
       {"<p>a &lt; b &amp;&nbsp;c</p>", "k", std::nullopt},
       RenderLimit::kTooManyElements,
       "a &lt; b &amp; c",
       {}},
      {"every non-content element goes with its content",
       {"<xmp>a</xmp><noembed>b</noembed><template>c</template><noscript>d</noscript>"
        "<noframes>e</noframes><title>t</title>f",
        "k", std::nullopt},
       RenderLimit::kTooDeep,
       "f",
       {}},
      {"hidden visibility and transparent colour",
       {R"v(<p><i style="visibility:hidden">v</i> <b style="color:transparent">c</b> w</p>)v", "k",
        std::nullopt},
       RenderLimit::kTooManyElements,
       "w",
       {"v", "c"}},
      {"text part blank in next-line and figure spaces",
       {"<p>a<span hidden>b</span></p>", "k", "\u0085\u2007\t\f"},
       RenderLimit::kTooLarge,
       "a",
       {"b"}},
      // A figure space in tiny type is white space, so it stays as visible text (the tag
      // stripper reads it as a space); a hidden run of white space alone leaves no trace.
      {"white space alone in tiny type is not hidden text",
       {"<p>a<span style=\"font-size:1px\">\u2007</span>b<i hidden>\u3000</i>c</p>", "k",
        std::nullopt},
       RenderLimit::kTooDeep,
       "a bc",
       {}},
      {"no-break space and markup of the text part",
       {"<p>x</p>", "k", "\u00a0<b>\u00a0"},
       RenderLimit::kRenderPanicked,
       "&nbsp;&lt;b&gt;&nbsp;",
       {}},
  };
  for (const auto& c : cases) {
    // Called directly with the reason, without rendering first, so each row sets the input and the
    // cause of the fallback independently.
    const auto body = text_fallback(c.input, c.reason);
    EXPECT_EQ(body.html, head + std::string(c.text) + "</div>") << c.name;
    EXPECT_EQ(body.hidden.segments, c.hidden) << c.name;
    EXPECT_EQ(body.mode, (RenderMode{RenderMode::Kind::kFallback, c.reason})) << c.name;
    // A fallback has no images and no links, and its counters stay at zero even where the HTML
    // contained an image.
    EXPECT_TRUE(body.image_tokens.empty() && body.links.empty()) << c.name;
    EXPECT_EQ(body.remote_images, 0U) << c.name;
    EXPECT_EQ(body.trackers_removed, 0U) << c.name;
    EXPECT_EQ(body.trackers, 0U) << c.name;
    EXPECT_TRUE(body.simple && !body.explicit_bg && !body.has_dark_css) << c.name;
    // Fallback bodies carry the sanitiser version as well, so raising that version means changing
    // the number here too.
    EXPECT_EQ(body.sanitizer_version, 14U) << c.name;
  }
  // Each of these letters takes two bytes, which shows whether the cap counts characters or bytes.
  // One more than the cap is built.
  std::string long_text;
  for (int i = 0; i < 1'000'001; ++i) long_text += "\u00e9";
  const auto cut = text_fallback({"", "k", long_text}, RenderLimit::kTooLarge);
  // One million characters are 2,000,000 bytes, and the 6 is the length of the closing "</div>". A
  // cap in bytes would leave half as much text.
  EXPECT_EQ(cut.html.size(), head.size() + 2 * 1'000'000 + 6);
  // A text of exactly the cap is kept whole.
  long_text.resize(2 * 1'000'000);
  // The resize took off exactly one two-byte letter, so the text still ends on a whole character.
  const auto whole = text_fallback({"", "k", long_text}, RenderLimit::kTooLarge);
  EXPECT_EQ(whole.html, head + long_text + "</div>");
}

// Marks come from elsewhere as element numbers and are applied while the HTML is rewritten. The
// test fixes how the elements are counted and where a wrapper opens and closes.
TEST(QuoteWrapTest, MarksAndWrappers) {
  struct Case {
    // A mark is the element's number in document order, counted from 0, then whether it is a
    // signature or a quote, then whether to open a wrapper before the element or to set the
    // attribute on the element itself.
    std::vector<quote_wrap::Mark> marks;
    std::string_view html;
    std::string_view out;
  };
  // A wrapper runs from the marked element to the end of its parent and takes in all later
  // siblings. In the second row the div is 0 and "a" is 1, so mark 2 opens before "b" and closes
  // after "c". Line breaks are counted too. A number beyond the last element, as 9 here, changes
  // nothing.
  const Case cases[] = {
      {{{0, false, false}},
       "<blockquote>q</blockquote>",
       R"v(<blockquote data-quote="1">q</blockquote>)v"},
      {{{2, true, true}},
       "<div><p>a</p><p>b</p><p>c</p></div>",
       R"v(<div><p>a</p><div data-signature="1"><p>b</p><p>c</p></div></div>)v"},
      {{{1, false, true}, {2, false, true}},
       "<p>a</p><p>b</p><p>c</p>",
       R"v(<p>a</p><div data-quote="1"><p>b</p><p>c</p></div>)v"},
      {{{0, false, true}, {0, true, false}},
       "<p>a</p>",
       R"v(<div data-quote="1"><p data-signature="1">a</p></div>)v"},
      {{{9, false, false}}, "<p>a</p>", "<p>a</p>"},
      // A later wrapping mark for the same element replaces the earlier wrapper; a mark on
      // the element itself replaces an attribute of that name.
      {{{0, false, true}, {0, true, true}},
       "<p>a</p><p>b</p>",
       R"v(<div data-signature="1"><p>a</p><p>b</p></div>)v"},
      {{{0, false, false}},
       R"v(<blockquote data-quote="0" id="x">q</blockquote>)v",
       R"v(<blockquote data-quote="1" id="x">q</blockquote>)v"},
      // The wrapper takes in the later text too, a second kind of wrapper under the same
      // parent opens nothing, and a wrapper inside a wrapped element closes with its parent.
      {{{2, false, true}, {3, true, true}},
       "<p>a<br>b</p><p>c</p><p>d</p>tail",
       R"v(<p>a<br>b</p><div data-quote="1"><p>c</p><p>d</p>tail</div>)v"},
      {{{0, false, true}, {1, true, true}},
       "<div><p>a</p></div><p>b</p>",
       R"v(<div data-quote="1"><div><div data-signature="1"><p>a</p></div></div><p>b</p></div>)v"},
      // Wrappers under two parents each close before their own parent ends.
      {{{1, false, true}, {5, true, true}},
       "<div><p>a</p><p>b</p></div><div><p>c</p><p>d</p></div>",
       R"v(<div><div data-quote="1"><p>a</p><p>b</p></div></div><div><p>c</p><div data-signature="1"><p>d</p></div></div>)v"},
  };
  for (const auto& c : cases) {
    // A new object for each row, because the rewriting pass has to count the elements from 0
    // again.
    quote_wrap::Apply apply(c.marks);
    EXPECT_EQ(dom::rewrite(c.html, apply), c.out) << c.html;
  }
}

// The names are compared whole and with their case. A prefix, a name with a space or tab behind it
// and a list of two names are all unknown, so a class attribute has to be split into tokens before
// this question is asked.
TEST(QuoteWrapTest, KnownClientClassesAreWholeNamesInTheirOwnCase) {
  for (const std::string_view name :
       {"gmail_attr", "gmail_quote", "gmail_extra", "gmail_quote_container", "gmail_signature",
        "yahoo_quoted", "moz-cite-prefix", "moz-signature", "protonmail_quote",
        "protonmail_signature_block", "WordSection1", "OutlookMessageHeader"}) {
    EXPECT_TRUE(is_known_client_class(name)) << name;
  }
  for (const std::string_view name : {"", "gmail", "gmail_quote ", "gmail_quote_", "Gmail_quote",
                                      "wordsection1", "moz-signature\t", "x gmail_attr"}) {
    EXPECT_FALSE(is_known_client_class(name)) << name;
  }
}

// Vectors from the published XSS filter-evasion and sanitiser test lists.
constexpr std::string_view kXssVectors[] = {
    R"v(<script>alert(1)</script>)v",
    R"v(<SCRIPT SRC=http://xss.example/xss.js></SCRIPT>)v",
    R"v(<IMG SRC="javascript:alert('XSS');">)v",
    R"v(<IMG SRC=javascript:alert('XSS')>)v",
    R"v(<IMG SRC=JaVaScRiPt:alert('XSS')>)v",
    R"v(<IMG SRC=`javascript:alert("RSnake says, 'XSS'")`>)v",
    R"v(<a onmouseover="alert(document.cookie)">xxs link</a>)v",
    R"v(<IMG """><SCRIPT>alert("XSS")</SCRIPT>">)v",
    R"v(<IMG SRC=javascript:alert(String.fromCharCode(88,83,83))>)v",
    R"v(<IMG SRC=# onmouseover="alert('xxs')">)v",
    R"v(<IMG SRC= onmouseover="alert('xxs')">)v",
    R"v(<IMG onmouseover="alert('xxs')">)v",
    R"v(<IMG SRC=/ onerror="alert(String.fromCharCode(88,83,83))"></img>)v",
    R"v(<img src=x onerror="&#0000106&#0000097&#0000118&#0000097&#0000115&#0000099&#0000114&#0000105&#0000112&#0000116&#0000058&#0000097&#0000108&#0000101&#0000114&#0000116&#0000040&#0000039&#0000088&#0000083&#0000083&#0000039&#0000041">)v",
    R"v(<IMG SRC=&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;&#97;&#108;&#101;&#114;&#116;&#40;&#39;&#88;&#83;&#83;&#39;&#41;>)v",
    R"v(<IMG SRC=&#x6A&#x61&#x76&#x61&#x73&#x63&#x72&#x69&#x70&#x74&#x3A&#x61&#x6C&#x65&#x72&#x74&#x28&#x27&#x58&#x53&#x53&#x27&#x29>)v",
    "<IMG SRC=\"jav\tascript:alert('XSS');\">",
    "<IMG SRC=\"jav&#x09;ascript:alert('XSS');\">",
    "<IMG SRC=\"jav&#x0A;ascript:alert('XSS');\">",
    "<IMG SRC=\" &#14;  javascript:alert('XSS');\">",
    R"v(<SCRIPT/XSS SRC="http://xss.example/xss.js"></SCRIPT>)v",
    R"v(<BODY onload!#$%&()*~+-_.,:;?@[/|\]^`=alert("XSS")>)v",
    R"v(<<SCRIPT>alert("XSS");//<</SCRIPT>)v",
    R"v(<SCRIPT SRC=http://xss.example/xss.js?< B >)v",
    R"v(<IMG SRC="`<javascript:alert>`('XSS')")v",
    R"v(<iframe src=http://xss.example/scriptlet.html <)v",
    R"v(</TITLE><SCRIPT>alert("XSS");</SCRIPT>)v",
    R"v(<INPUT TYPE="IMAGE" SRC="javascript:alert('XSS');">)v",
    R"v(<BODY BACKGROUND="javascript:alert('XSS')">)v",
    R"v(<IMG DYNSRC="javascript:alert('XSS')">)v",
    R"v(<IMG LOWSRC="javascript:alert('XSS')">)v",
    R"v(<STYLE>li {list-style-image: url("javascript:alert('XSS')");}</STYLE><UL><LI>XSS</br>)v",
    R"v(<svg/onload=alert('XSS')>)v",
    R"v(<BODY ONLOAD=alert('XSS')>)v",
    R"v(<BGSOUND SRC="javascript:alert('XSS');">)v",
    R"v(<BR SIZE="&{alert('XSS')}">)v",
    R"v(<LINK REL="stylesheet" HREF="javascript:alert('XSS');">)v",
    R"v(<LINK REL="stylesheet" HREF="http://xss.example/xss.css">)v",
    R"v(<STYLE>@import'http://xss.example/xss.css';</STYLE>)v",
    R"v(<META HTTP-EQUIV="Link" Content="<http://xss.example/xss.css>; REL=stylesheet">)v",
    R"v(<STYLE>BODY{-moz-binding:url("http://xss.example/xssmoz.xml#xss")}</STYLE>)v",
    R"v(<XSS STYLE="behavior: url(xss.htc);">)v",
    R"v(<IMG STYLE="xss:expr/*XSS*/ession(alert('XSS'))">)v",
    R"v(<div style="background-image: url(javascript:alert('XSS'))">)v",
    R"v(<div style="width: expression(alert('XSS'));">)v",
    R"v(<div style="background:url(http://tracker.example/p.gif)">x</div>)v",
    R"v(<META HTTP-EQUIV="refresh" CONTENT="0;url=javascript:alert('XSS');">)v",
    R"v(<META HTTP-EQUIV="refresh" CONTENT="0;url=data:text/html base64,PHNjcmlwdD5hbGVydCgnWFNTJyk8L3NjcmlwdD4K">)v",
    R"v(<IFRAME SRC="javascript:alert('XSS');"></IFRAME>)v",
    R"v(<IFRAME SRC=# onmouseover="alert(document.cookie)"></IFRAME>)v",
    R"v(<FRAMESET><FRAME SRC="javascript:alert('XSS');"></FRAMESET>)v",
    R"v(<TABLE BACKGROUND="javascript:alert('XSS')">)v",
    R"v(<TABLE><TD BACKGROUND="javascript:alert('XSS')">)v",
    R"v(<DIV STYLE="background-image: url(&#1;javascript:alert('XSS'))">)v",
    R"v(<BASE HREF="javascript:alert('XSS');//">)v",
    R"v(<OBJECT TYPE="text/x-scriptlet" DATA="http://xss.example/scriptlet.html"></OBJECT>)v",
    R"v(<EMBED SRC="data:image/svg+xml;base64,PHN2ZyB4bWxuczpzdmc9Imh0dH A6Ly93d3cudzMub3JnLzIwMDAvc3ZnIiB4bWxucz0iaHR0cDovL3d3dy53My5vcmcv MjAwMC9zdmciIHhtbG5zOnhsaW5rPSJodHRwOi8vd3d3LnczLm9yZy8xOTk5L3hs aW5rIiB2ZXJzaW9uPSIxLjAiIHg9IjAiIHk9IjAiIHdpZHRoPSIxOTQiIGhlaWdodD0iMjAw IiBpZD0ieHNzIj48c2NyaXB0IHR5cGU9InRleHQvZWNtYXNjcmlwdCI+YWxlcnQoIlh TUyIpOzwvc2NyaXB0Pjwvc3ZnPg==" type="image/svg+xml" AllowScriptAccess="always"></EMBED>)v",
    R"v(<a href="data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==">x</a>)v",
    R"v(<a href="vbscript:msgbox(1)">x</a>)v",
    R"v(<a href="&#106;avascript:alert(1)">x</a>)v",
    R"v(<a href=" javascript:alert(1)">x</a>)v",
    R"v(<a href="java&#x0D;script:alert(1)">x</a>)v",
    R"v(<form action="javascript:alert(1)"><button formaction="javascript:alert(1)">x</button></form>)v",
    R"v(<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>)v",
    R"v(<svg><p><style><img src=x onerror=alert(1)></style></p></svg>)v",
    R"v(<noscript><p title="</noscript><img src=x onerror=alert(1)>">)v",
    R"v(<svg><a xlink:href="javascript:alert(1)"><text x="20" y="20">XSS</text></a></svg>)v",
    R"v(<svg><animate onbegin=alert(1) attributeName=x dur=1s>)v",
    R"v(<details open ontoggle=alert(1)>)v",
    R"v(<video><source onerror="alert(1)"></video>)v",
    R"v(<audio src=x onerror=alert(1)>)v",
    R"v(<marquee onstart=alert(1)>x</marquee>)v",
    R"v(<template><script>alert(1)</script></template>)v",
    R"v(<xmp><img src=x onerror=alert(1)></xmp>)v",
    R"v(<textarea><img src=x onerror=alert(1)></textarea>)v",
    R"v(<img src="x` `<script>alert(1)</script>"` `>)v",
    R"v(<a href="#" title="a" data-x="javascript:alert(1)">x</a>)v",
    R"v(<img srcset="http://evil.example/a.png 1x, https://evil.example/b.png 2x">)v",
    R"v(<img src="https://evil.example/pixel.gif" data-orvel-tracker="0">)v",
    R"v(<p style="background:url(&quot;https://evil.example/bg.png&quot;)">x</p>)v",
    R"v(<div data-orvel-body="1" data-orvel-hidden="0" data-quote="1">x</div>)v",
    R"v(<img src="orvel-img://localhost/r/other-0">)v",
    R"v(<a href="orvel-img://localhost/r/x">x</a>)v",
    R"v(<!--<img src=x onerror=alert(1)>--><p>ok</p>)v",
    R"v(<![CDATA[<script>alert(1)</script>]]>)v",
    R"v(<p id="x" name="y" accesskey="z" tabindex="1" contenteditable="true">x</p>)v",
};

// Says whether an address stays inside the display document. A link may only be a numbered anchor;
// any other loading attribute must name one of the two local image paths, so an image address in
// an "href" is not accepted. Just the beginning is compared.
bool is_local_url(std::string_view attr, std::string_view value) {
  if (attr == "href") return value.starts_with("#nl-");
  return value.starts_with("orvel-img://localhost/r/") ||
         value.starts_with("orvel-img://localhost/c/");
}

// Everything a display document may not carry: scripts, handlers, script URLs, remote loads.
void expect_inert(std::string_view vector, const std::string& html) {
  // The output is parsed again, so the checks see the elements and attributes a parser makes of
  // it. Script text that merely stands there as visible text is no finding.
  const auto doc = dom::Document::parse_fragment(html);
  for (const auto& [el, depth] : dom::elements_below(doc.html())) {
    const auto name = el.name();
    // The renderer writes a style element of its own for media rules. None of the vectors has such
    // a rule, which is why "style" can be on this list; a vector with one would fail here.
    for (auto bad : {"script", "style", "iframe", "object", "embed", "link", "meta", "base", "form",
                     "svg", "math", "frame", "frameset", "input", "button", "textarea"})
      EXPECT_NE(name, bad) << vector << "\n" << html;
    for (const auto& [attr, value] : el.attrs()) {
      EXPECT_FALSE(attr.starts_with("on")) << vector << "\n" << html;
      // The value is compared in lower case, as browsers accept a scheme in any case. The cast
      // matters because tolower is undefined for negative values, which bytes of non-ASCII text
      // have where char is signed.
      std::string low;
      for (char c : value) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(low.find("javascript:"), std::string::npos) << vector << "\n" << html;
      EXPECT_EQ(low.find("vbscript:"), std::string::npos) << vector << "\n" << html;
      if (attr == "href" || attr == "src" || attr == "background") {
        EXPECT_TRUE(is_local_url(attr, value)) << vector << "\n" << html;
      }
      if (attr == "srcset" || attr == "style") {
        // The local prefix contains "//" itself, so its 22 characters are cut out before remote
        // addresses are looked for. The search starts again from the beginning after each cut,
        // since the positions have moved.
        for (auto p = low.find("orvel-img://localhost/"); p != std::string::npos;
             p = low.find("orvel-img://localhost/"))
          low.erase(p, 22);
        for (auto scheme : {"http:", "https:", "data:", "//"})
          EXPECT_EQ(low.find(scheme), std::string::npos) << vector << "\n" << html;
      }
      // One vector writes these attributes itself to pass for the renderer's own markup. No vector
      // sets a body background, so a "data-orvel-body" found here could only be a forged one.
      EXPECT_FALSE(attr == "data-orvel-body" || attr == "data-quote") << vector << "\n" << html;
    }
  }
}

// Each vector goes through two renders. The second takes the first one's output as own markup,
// where local addresses and quote marks are accepted as they stand, so whatever the first render
// let through would stay.
TEST(RenderXssTest, PublishedVectorsRenderInert) {
  for (auto v : kXssVectors) {
    const auto body = render({v, "k", std::nullopt}, RenderOptions{});
    expect_inert(v, body.html);
    // Rendered again as own markup, the display document stays inert.
    RenderOptions own;
    own.own_markup = true;
    expect_inert(v, render({body.html, "k", std::nullopt}, own).html);
  }
}

// The display document and the facts a golden file holds for one message.
std::string golden_text(const RenderedBody& body) {
  // The object's keys are written in sorted order, so the order in this list does not affect the
  // text. The mode is written as a number, which means that reordering its enumerators changes
  // every recorded file.
  nlohmann::json facts = {
      {"mode", static_cast<int>(body.mode.kind)},
      {"simple", body.simple},
      {"explicitBg", body.explicit_bg},
      {"hasDarkCss", body.has_dark_css},
      {"trackers", body.trackers},
      {"remoteImages", body.remote_images},
      {"links", body.links.size()},
      {"hiddenSegments", body.hidden.segments},
  };
  // The key comes into being with the first token. A message without images therefore has no
  // "imageTokens" entry at all, not an empty list.
  for (const auto& t : body.image_tokens) facts["imageTokens"].push_back(image_token_json(t));
  // Starting from an array makes a message without links print "[]"; a default value would print
  // "null".
  nlohmann::json links = nlohmann::json::array();
  // Links are written as plain arrays, so a field is known by its position alone. Adding a field
  // or changing the order alters the recorded text.
  for (const auto& l : body.links)
    links.push_back({l.idx, static_cast<int>(l.kind), l.href, l.target, l.host, l.display_url,
                     l.text, l.mismatch, l.suspicious, l.unwrapped});
  // The order and the line breaks are relied on elsewhere: the links go on one line at the very
  // end, because the newsletter test cuts off exactly the last line.
  return body.html + "\n" + facts.dump(1) + "\n" + links.dump() + "\n";
}

// Compares four newsletters with their recorded documents. The paths are relative, so the test has
// to run from the directory that holds "tests".
TEST(RenderGoldenTest, NewslettersMatchTheirDisplayDocuments) {
  for (std::string name : {"newsletter_tables", "newsletter_dark", "newsletter_trackers",
                           "newsletter_hidden_preheader"}) {
    const auto input = testing::read_file("tests/data/render/" + name + ".html");
    // Stops the test if nothing was read. An empty input would otherwise be rendered and, in
    // update mode, recorded.
    ASSERT_FALSE(input.empty()) << name;
    const auto body = render({input, "m1", std::nullopt}, RenderOptions{});
    // The text ends in a line break, so the cut below searches from the character before it. In
    // "doc\nfacts\nlinks\n" the last break is at 15, the search from 14 finds the one at 9, and
    // the first 10 characters remain: "doc\nfacts\n".
    const auto actual = golden_text(body);
    // The golden files predate the link list; they hold the document and the facts.
    const auto kept = actual.substr(0, actual.rfind('\n', actual.size() - 2) + 1);
    const auto golden_path = "tests/data/render/" + name + ".golden";
    // In update mode the file is written first and then compared with itself, so the check passes.
    // The stream is a temporary and is closed at the end of this statement, before the file is
    // read again.
    if (std::getenv("ORVEL_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path) << kept;
    EXPECT_EQ(kept, testing::read_file(golden_path)) << name;
  }
}

// 64-bit FNV-1a: a short fingerprint of a long display document.
std::string fingerprint(std::string_view text) {
  // This start value is also the result for an empty text, since the loop then does nothing.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // Without the cast a byte above 127 would be widened with its sign where char is signed,
    // flipping the upper bits and giving a different result from one platform to another.
    h ^= static_cast<unsigned char>(c);
    // The product is meant to overflow; unsigned arithmetic keeps the lower 64 bits, so the result
    // is well defined.
    h *= 0x100000001b3ULL;
  }
  std::ostringstream out;
  // Written without leading zeros, so a fingerprint can be shorter than 16 digits.
  out << std::hex << h;
  return out.str();
}

// The benchmark's corpus renders to the same documents, facts and links as recorded: a change
// made for speed must not change one byte of what the user sees. One line per message, then the
// full text of the first (a single story) so a difference can be read.
TEST(RenderGoldenTest, NewsletterCorpusRendersAsRecorded) {
  const auto corpus = orvel::testing::newsletter_corpus();
  std::string actual;
  std::string first;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    // The message's position is its key, so the first message has image tokens such as "0-0".
    // Reordering the corpus changes both the tokens and the line numbers, and with them the
    // recorded file.
    const auto text =
        golden_text(render({corpus[i], std::to_string(i), std::nullopt}, RenderOptions{}));
    // The fingerprint covers the whole text including the link line, unlike the newsletter test,
    // which leaves that line out.
    actual += std::to_string(i) + " " + fingerprint(text) + "\n";
    if (i == 0) first = text;
  }
  actual += first;
  const std::string golden_path = "tests/data/render/newsletter_corpus.golden";
  // Updating records whatever the renderer gives now, and the comparison then passes. Of the later
  // messages the file holds nothing but fingerprints, so a change there shows which message
  // differs but not how.
  if (std::getenv("ORVEL_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path) << actual;
  EXPECT_EQ(actual, testing::read_file(golden_path));
}

}  // namespace
}  // namespace orvel::html::render
