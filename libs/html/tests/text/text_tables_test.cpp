/*
 * Checks how HTML tables, links, images and long lines come out of to_markdown and to_text_with.
 * Data tables turn into pipe tables; layout tables, oversized ones and those with block content
 * are left to the converter. Accepted tables are mostly compared as whole output, refused ones by
 * the absence of a delimiter row. The image part also covers copy_image_source, which finds a
 * message part by its normalised content ID.
 */
#include <gtest/gtest.h>

#include "orvel/html/text.h"

namespace orvel::html::text {
namespace {

struct TableCase {
  const char* name;
  std::string html;
  std::string markdown;
};

// Each character takes two UTF-8 bytes, 800 in all, so a limit counted in bytes would refuse the
// cell.
std::string e400() {
  std::string s;
  for (int i = 0; i < 400; ++i) s += "\u00e9";
  return s;
}

// attrs is pasted right after the tag name, so it must bring its own leading space.
std::string grid(const std::string& attrs, const std::string& rows) {
  return "<table" + attrs + ">" + rows + "</table>";
}

TEST(PipeTableTest, DataTablesBecomePipeTables) {
  // The first row becomes the header even when it has no th cells. A slot covered by a span prints
  // as an empty cell: rowspan 2 on "k" holds column 0 of the second row, so "2" lands in column 1.
  // Short rows are padded. 4294967296 is 2^32, one more than 32 bits hold, and must not wrap to 0.
  const std::vector<TableCase> cases = {
      {"two by two", grid("", "<tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr>"),
       "| a | b |\n| --- | --- |\n| c | d |"},
      {"colspan leaves an empty cell",
       grid(" border=\"1\"", "<tr><td colspan=\"2\">wide</td></tr><tr><td>c</td><td>d</td></tr>"),
       "| wide | |\n| --- | --- |\n| c | d |"},
      {"counts read after Unicode trimming, with a plus sign; a negative span is 1",
       grid(" border=\"+1\"",
            "<tr><td colspan=\"\u3000+2\u00a0\">wide</td></tr>"
            "<tr><td colspan=\"-2\">c</td><td>d</td></tr>"),
       "| wide | |\n| --- | --- |\n| c | d |"},
      {"rowspan fills the cell below",
       grid("", "<tr><th rowspan=\"2\">k</th><td>1</td></tr><tr><td>2</td></tr>"),
       "| k | 1 |\n| --- | --- |\n| | 2 |"},
      {"pipes escaped in cells, plain in the caption",
       grid("",
            "<caption>a|b</caption><tr><td>x|y</td><td>z</td></tr><tr><td>1</td><td>2</td></tr>"),
       "a|b\n\n| x\\|y | z |\n| --- | --- |\n| 1 | 2 |"},
      {"solid borders",
       grid("", "<tr><td style=\"border:1px SOLID #000\">a</td><td></td></tr><tr><td>c</td></tr>"),
       "| a | |\n| --- | --- |\n| c | |"},
      {"cells keep their Markdown on one line",
       grid("",
            "<thead><tr><th>Name</th><th>Site</th></tr></thead>"
            "<tr><td><b>Ann</b><br>Lee</td><td><a "
            "href=\"https://a.example/\">a.example</a></td></tr>"),
       "| Name | Site |\n| --- | --- |\n| **Ann** Lee | a.example |"},
      {"a cell of 400 characters fits (the limit counts characters, not bytes)",
       grid(" border=\"1\"",
            "<tr><td>" + e400() + "</td><td>b</td></tr><tr><td>c</td><td>d</td></tr>"),
       "| " + e400() + " | b |\n| --- | --- |\n| c | d |"},
      {"an overflowing or unreadable span is 1",
       grid(" border=\"1\"",
            "<tr><td colspan=\"4294967296\">a</td><td rowspan=\"1e2\">b</td></tr>"
            "<tr><td>c</td><td>d</td></tr>"),
       "| a | b |\n| --- | --- |\n| c | d |"},
      {"a row span in the last column fills the row below; an empty caption is left out",
       grid(" border=\"1\"",
            "<caption>\u00a0</caption><tr><td>a</td><td rowspan=\"2\">b</td></tr>"
            "<tr><td>c</td></tr>"),
       "| a | b |\n| --- | --- |\n| c | |"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_markdown(c.html, {}), c.markdown) << c.name;
}

TEST(PipeTableTest, LayoutTablesStayWithTheConverter) {
  // Each input breaks a condition: uneven rows without a border, a single row or column, a list,
  // heading or image in a cell, or 401 characters. border="0" counts as no border, so its short
  // second row refuses the table.
  const std::vector<std::string> cases = {
      grid("", "<tr><td>a</td><td>b</td></tr><tr><td>only one</td></tr>"),
      grid("", "<tr><td>a</td><td>b</td></tr>"),
      grid("", "<tr><td>a</td></tr><tr><td>b</td></tr>"),
      grid(" border=\"1\"",
           "<tr><td><ul><li>x</li></ul></td><td>b</td></tr><tr><td>c</td><td>d</td></tr>"),
      grid(" border=\"1\"", "<tr><td><h2>x</h2></td><td>b</td></tr><tr><td>c</td><td>d</td></tr>"),
      grid(" border=\"1\"", "<tr><td>" + std::string(401, 'x') +
                                "</td><td>b</td></tr><tr><td>c</td><td>d</td></tr>"),
      grid(" border=\"1\"",
           "<tr><td><img "
           "src=\"https://x.example/i.png\"></td><td>b</td></tr><tr><td>c</td><td>d</td></tr>"),
      grid(" border=\"0\"", "<tr><td>a</td><td>b</td></tr><tr><td>c</td></tr>"),
  };
  // The delimiter row of a pipe table contains "| --- |", so its absence shows that none was
  // written, whatever the converter made of the content.
  for (const auto& html : cases)
    EXPECT_EQ(to_markdown(html, {}).find("| --- |"), std::string::npos) << html;
}

TEST(PipeTableTest, InnerTablesConvertOnTheirOwnAndLimitsHold) {
  const auto inner = grid("", "<tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr>");
  // The inner table converts on its own terms, while the outer one, holding a table in a cell,
  // must not; otherwise "side" would stand between pipes.
  const auto md = to_markdown(
      grid("", "<tr><td>" + inner + "</td><td>side</td></tr><tr><td>x</td><td>y</td></tr>"), {});
  EXPECT_NE(md.find("| a | b |\n| --- | --- |\n| c | d |"), std::string::npos) << md;
  EXPECT_EQ(md.find("| side |"), std::string::npos) << md;
  std::string wide = "<tr>";
  // Two equal bordered rows meet the other conditions, so the width of 33 columns alone refuses
  // the table.
  for (int i = 0; i < 33; ++i) wide += "<td>c</td>";
  wide += "</tr>";
  EXPECT_EQ(to_markdown(grid(" border=\"1\"", wide + wide), {}).find("| --- |"), std::string::npos);
  // Here the width comes from a span: 999 + 1 makes 1000 columns out of two cells. Were the span
  // read as 1, like an unreadable one, the table would convert.
  std::string spans = "<tr><td colspan=\"999\">a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr>";
  EXPECT_EQ(to_markdown(grid(" border=\"1\"", spans), {}).find("| --- |"), std::string::npos);
  std::string rows;
  // One row too many: the tables of 1000 rows below convert.
  for (int i = 0; i < 1001; ++i) rows += "<tr><td>a</td><td>b</td></tr>";
  EXPECT_EQ(to_markdown(grid("", rows), {}).find("| --- |"), std::string::npos);
  // The document budget: four tables of 2000 row children fit, the fifth does not.
  std::string big;
  // 1000 rows of two cells make the 2000. Four tables use 8000 and a fifth would bring 10000; each
  // is within the row limit, so the shared budget is what refuses the last.
  for (int i = 0; i < 1000; ++i) big += "<tr><td>a</td><td>b</td></tr>";
  std::string five;
  for (int i = 0; i < 5; ++i) five += grid("", big);
  const auto all = to_markdown(five, {});
  std::size_t converted = 0;
  // A two-column table matches once. With a third column, stepping by one character would count it
  // twice.
  for (auto at = all.find("| --- | --- |"); at != std::string::npos;
       at = all.find("| --- | --- |", at + 1))
    ++converted;
  EXPECT_EQ(converted, 4u);
}

TEST(MarkdownLinksTest, AddressTextLinksBecomeBare) {
  // Text equal to the target without its scheme and final slash stays bare. In a written link ")"
  // is encoded because it would end the target. The x delimiter is needed where the HTML itself
  // holds )", which would close a plain raw string.
  const std::vector<TableCase> cases = {
      {"own address", R"(<a href="https://x.example/">x.example</a>)", "x.example"},
      {"mail address", R"(<a href="mailto:a@b.example">a@b.example</a>)", "a@b.example"},
      {"other text", R"(<a href="https://x.example/a b">site</a>)",
       "[site](https://x.example/a%20b)"},
      {"paren in target", R"x(<a href="https://x.example/(a)">site</a>)x",
       "[site](https://x.example/(a%29)"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_markdown(c.html, {}), c.markdown) << c.name;
}

TEST(MarkdownImagesTest, ImageTableEntriesAndCopySources) {
  TextOptions o;
  // The token at the end of a local source is looked up here: t1 gives the remote address, while
  // t2 has no entry and falls back to the alt text.
  o.images = std::vector<ImageToken>{{"t1", RemoteImage{"https://x.example/a b.png"}}};
  EXPECT_EQ(to_markdown(R"(<img alt="pic" src="orvel-img://localhost/r/t1">)", o),
            "![pic](https://x.example/a%20b.png)");
  EXPECT_EQ(to_markdown(R"(<img alt="pic" src="orvel-img://localhost/r/t2">)", o), "pic");
  // Brackets leave the alt text and its words are joined by single spaces.
  EXPECT_EQ(to_markdown("<img alt=\" a [b]\u00a0 c \" src=\"https://x.example/p.png\">", {}),
            "![a b c](https://x.example/p.png)");
  EXPECT_EQ(to_markdown(R"(x<img src="https://t.example/o.gif" width="1" height="1">)", o), "x");

  const std::vector<MessagePart> parts = {{"<Logo@Mail>", " logo.png "}, {"<x@y>", ""}};
  // Outer spaces, repeated angle brackets and letter case are dropped, which lets "logo@mail"
  // match the part stored as "<Logo@Mail>" below.
  EXPECT_EQ(normalize_cid("  <<Logo@Mail.Example>> "), "logo@mail.example");
  const auto inline_copy = copy_image_source(parts, {"c1", CidImage{"logo@mail"}});
  // ASSERT leaves the test when there is no value, before the lines below dereference it.
  ASSERT_TRUE(inline_copy.has_value());
  EXPECT_EQ(inline_copy->token, "c1");
  EXPECT_EQ(std::get<CidImage>(inline_copy->source).content_id, "logo.png");
  // A matching part with an empty second field gives no source, just like an ID that matches no
  // part.
  EXPECT_FALSE(copy_image_source(parts, {"c2", CidImage{"x@y"}}).has_value());
  EXPECT_FALSE(copy_image_source(parts, {"c3", CidImage{"none@y"}}).has_value());
  // The scheme is compared without regard to case, and the address is passed on as written.
  const auto remote = copy_image_source(parts, {"r1", RemoteImage{"HTTPS://x.example/a.png"}});
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(std::get<RemoteImage>(remote->source).url, "HTTPS://x.example/a.png");
  EXPECT_FALSE(copy_image_source(parts, {"r2", RemoteImage{"ftp://x.example/a.png"}}).has_value());
  EXPECT_FALSE(copy_image_source(parts, {"d1", DataImage{"image/png", 3, "abc"}}).has_value());
}

TEST(TextWrapTest, ConverterWrapsAtTheWidthKeepingPrefixes) {
  TextOptions o;
  o.width = 20;
  // "one two three four" takes 18 columns; " five" would make 23.
  EXPECT_EQ(to_text_with("<p>one two three four five six seven</p>", o),
            "one two three four\nfive six seven");
  // The prefix counts towards the width, 2 + 18 = 20, an exact fit, and is repeated on the next
  // line. A list item continues with two spaces instead.
  EXPECT_EQ(to_text_with("<blockquote>one two three four five six seven</blockquote>", o),
            "> one two three four\n> five six seven");
  EXPECT_EQ(to_text_with("<ul><li>one two three four five six</li></ul>", o),
            "* one two three four\n  five six");
  // A word longer than the width is not broken: it overflows, and the next word starts a new line.
  EXPECT_EQ(to_text_with("<p>" + std::string(30, 'x') + " y</p>", o), std::string(30, 'x') + "\ny");
  // Preformatted text keeps its 33 columns on one line.
  EXPECT_EQ(to_text_with("<pre>one two three four five six seven</pre>", o),
            "one two three four five six seven");
  // Width 0 means 10000 columns.
  std::string words;
  // About 2500 columns: far beyond the width of 20 above, yet within the default.
  for (int i = 0; i < 500; ++i) words += "word ";
  EXPECT_EQ(to_text_with("<p>" + words + "</p>", {}).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace orvel::html::text
