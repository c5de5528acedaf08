// Located text of Word documents built with the system's archive writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "orvel/mail/package.h"
#include "orvel/testing/expected.h"
#include "package_fixture.h"

namespace orvel::mail::package {
namespace {

using mail::testing::docx;
using mail::testing::to_bytes;
using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Field;

// The text goes in unescaped, which lets the cases pass references, comments and sections as
// markup. A literal "&" or "<" must be escaped by the caller.
std::string para(std::string_view text) {
  return "<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>";
}

// Each cell is markup, not text: it must hold complete paragraphs or a nested table, as made by
// para() or table() itself.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "<w:tbl>";
  for (const auto& row : rows) {
    out += "<w:tr>";
    for (const auto& cell : row) out += "<w:tc>" + cell + "</w:tc>";
    out += "</w:tr>";
  }
  return out + "</w:tbl>";
}

// A failure becomes a block located at "failed", so the comparison shows it. An empty list would
// not do, because that is the proper result for a document without any text.
std::vector<TextBlock> blocks_of(std::string_view body) {
  const auto text = docx_text(docx(body));
  return text ? text->blocks : std::vector<TextBlock>{{"failed", ""}};
}

// Paragraphs outside tables are counted even when blank, so p3 may follow p1; those inside a table
// do not count. Tables are numbered in order of their start, nested ones included, which is why
// the table after a nested one is t3. The nested text itself joins the outer cell, with a line
// break between paragraphs.
TEST(DocxText, ParagraphsAndTablesAreLocated) {
  struct Case {
    const char* label;
    std::string body;
    // Blocks are expected in document order. A reference to a surrogate, to a value past U+10FFFF
    // or to an unknown name adds nothing, and the text around it is joined. The case with a zero
    // byte gives its length of 8, and splits its literal so that "\x01" does not swallow the "b"
    // after it.
    std::vector<TextBlock> want;
  } cases[] = {
      {"empty paragraph keeps its number",
       para("Hello") + "<w:p/>" + para("World"),
       {{"p1", "Hello"}, {"p3", "World"}}},
      {"blank paragraph keeps its number",
       para("a") + para("  ") + para("b"),
       {{"p1", "a"}, {"p3", "b"}}},
      {"table then paragraph",
       para("x") + table({{para("1"), para("2")}, {para("3"), para("4")}}) + para("y"),
       {{"p1", "x"},
        {"t1.r1.c1", "1"},
        {"t1.r1.c2", "2"},
        {"t1.r2.c1", "3"},
        {"t1.r2.c2", "4"},
        {"p2", "y"}}},
      {"cell paragraphs and a nested table share the cell",
       table({{para("a") + para("b") + table({{para("n")}})}}) + table({{para("c")}}),
       {{"t1.r1.c1", "a\nb\nn"}, {"t3.r1.c1", "c"}}},
      {"breaks and tabs",
       "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:t>c</w:t></w:r></w:p>",
       {{"p1", "a\nb\tc"}}},
      {"deleted text is left out",
       "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:ins><w:r><w:t>kept</w:t></"
       "w:r></w:ins></w:p>",
       {{"p1", "kept"}}},
      {"references", para("&amp; &#8364; &#xD800;&lt;"), {{"p1", "& \xE2\x82\xAC <"}}},
      {"unknown entity appends nothing", para("a&nbsp;b"), {{"p1", "ab"}}},
      {"hexadecimal references with either x", para("&#X41;&#x42;&#0067;"), {{"p1", "ABC"}}},
      {"references outside runs of text append nothing",
       "<w:p><w:r><w:instrText>&amp;</w:instrText><w:t>a</w:t></w:r></w:p>",
       {{"p1", "a"}}},
      {"highest scalar value kept, one past it dropped",
       para("&#x10FFFF;&#x110000;&#1114112;x"),
       {{"p1", "\U0010FFFFx"}}},
      {"blank in Unicode white space is no block",
       para("\u00A0\u3000\u2028") + para("z"),
       {{"p2", "z"}}},
      {"character-data sections are not read", para("a<![CDATA[b]]>c"), {{"p1", "ac"}}},
      {"a scalar value that XML text cannot hold is still appended",
       para("a&#1;b&#xFFFE;&#0;c"),
       {{"p1", std::string("a\x01"
                           "b\xEF\xBF\xBE\0c",
                           8)}}},
      {"such a reference in an attribute or a comment, or deleted, adds nothing",
       "<w:p w:rsidR=\"&#1;\"><!-- &#1; < --><w:r><w:t>a</w:t></w:r><w:del><w:r><w:t>&#2;</"
       "w:t></w:r></w:del></w:p>",
       {{"p1", "a"}}},
      {"an instruction in the text is not read as a character",
       para("a<?orvel-char #65?><?pi x?>b"),
       {{"p1", "ab"}}},
      {"an empty paragraph inside a table takes no number",
       para("a") + table({{"<w:p/>" + para("c")}}) + para("b"),
       {{"p1", "a"}, {"t1.r1.c1", "c"}, {"p2", "b"}}},
      {"a paragraph outside any cell is dropped",
       "<w:tbl>" + para("lost") + "<w:tr><w:tc>" + para("x") + "</w:tc></w:tr></w:tbl>",
       {{"t1.r1.c1", "x"}}},
      {"text outside runs of text is not read",
       "<w:p><w:r><w:instrText>HYPERLINK</w:instrText></w:r></w:p>",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks_of(c.body), c.want) << c.label;
}

// Whatever the reason, docx_text() reports the same kNoText, so each input here has to carry just
// one fault for the test to mean anything.
TEST(DocxText, RefusesRiskyAndBrokenDocuments) {
  // The text itself is fine; a relationship whose target lies outside the package is enough to
  // refuse the document.
  const auto with_link = docx(
      para("x"),
      {{"word/_rels/document.xml.rels",
        to_bytes(mail::testing::relationships(
            R"(<Relationship Id="r" Type="http://x/image" Target="https://t.example/p.png" TargetMode="External"/>)"))}});
  const auto with_macros = docx(para("x"), {{"word/vbaProject.bin", to_bytes("vba")}});
  const auto no_document =
      mail::testing::zip_of({{"[Content_Types].xml", to_bytes(mail::testing::kContentTypes)}});
  auto declared = mail::testing::docx_files();
  // Entry 2 of docx_files() is the main document part, so these cases depend on the order of that
  // list. The entity declared here is never expanded, as the document type declaration already
  // gets the document refused.
  declared[2].content = to_bytes(R"(<!DOCTYPE d [<!ENTITY x "y">]><d><p><t>&x;</t></p></d>)");
  const auto with_doctype = mail::testing::zip_of(declared);
  auto broken = mail::testing::docx_files();
  broken[2].content = to_bytes("<w:document><w:body><w:p>");
  const auto unclosed = mail::testing::zip_of(broken);
  // Here the root element is complete and only the instruction after it is left open, so the
  // reader has to go on checking past the end of the root.
  broken[2].content = to_bytes("<w:document><w:body/></w:document><?orvel-char #65");
  const auto unclosed_instruction = mail::testing::zip_of(broken);
  for (const auto& bytes : {with_link, with_macros, no_document, with_doctype, unclosed,
                            unclosed_instruction, to_bytes("not a zip")}) {
    EXPECT_THAT(docx_text(bytes), ErrorIs(TextError::kNoText));
  }
  // A reference outside the root element is malformed whatever it names.
  for (const std::string part :
       {"&#1;<w:document><w:body/></w:document>", "<w:document><w:body/></w:document>&#1;",
        "<w:document><w:body/></w:document>&nbsp;", "&#65;<w:document><w:body/></w:document>"}) {
    // Starts from a new set of files each time, so only the main part differs from a document that
    // can be read.
    auto files = mail::testing::docx_files();
    files[2].content = to_bytes(part);
    EXPECT_THAT(docx_text(mail::testing::zip_of(files)), ErrorIs(TextError::kNoText)) << part;
  }
}

// Letters that do not compress far enough to look like a compression bomb.
std::string random_letters(std::size_t n) {
  // The fixed seed makes the text the same on every run. It also means that a shorter result is a
  // prefix of a longer one, so texts from two calls are not independent.
  std::mt19937 rng(11);
  std::string out(n, 'a');
  for (char& c : out) c = static_cast<char>('a' + rng() % 26);
  return out;
}

TEST(DocxText, StopsAtTheCharacterLimit) {
  // The limit is two million characters for the document as a whole. The first paragraph uses
  // 1,500,000, the cell is cut to the remaining 500,000, and "after" gets no block at all.
  // Reaching the limit is not an error: the text read so far is returned.
  const std::string long_text = random_letters(1'500'000);
  const auto text = docx_text(docx(para(long_text) + table({{para(long_text)}}) + para("after")));
  ASSERT_TRUE(text);
  ASSERT_EQ(text->blocks.size(), 2u);
  EXPECT_EQ(text->blocks[0].text.size(), 1'500'000u);
  EXPECT_EQ(text->blocks[1].location, "t1.r1.c1");
  EXPECT_EQ(text->blocks[1].text.size(), 500'000u);

  // The limit counts characters, not bytes: of three two-byte letters two still fit.
  const auto wide = docx_text(docx(para(random_letters(1'999'998)) + para("\u00E9\u00E9\u00E9")));
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->blocks.size(), 2u);
  EXPECT_EQ(wide->blocks[1], (TextBlock{"p2", "\u00E9\u00E9"}));
}

TEST(DocxText, StopsAtTheBlockLimit) {
  // Letters that differ from paragraph to paragraph, so that the part does not compress
  // like a bomb.
  const std::string letters = random_letters(300'006);
  std::string body;
  for (int i = 0; i < 100'001; ++i) body += para(std::string_view(letters).substr(i * 3, 3));
  const auto text = docx_text(docx(body));
  ASSERT_TRUE(text);
  // One paragraph more than the limit was given. The last is dropped without an error, and the
  // 100,000 before it keep their numbers.
  ASSERT_EQ(text->blocks.size(), 100'000u);
  EXPECT_EQ(text->blocks.back().location, "p100000");
}

TEST(DocxText, LocatedTextNamesEachBlock) {
  const DocxText text{{{"p1", "Hi"}, {"t1.r1.c1", "x"}}};
  // One line for each block, with its location in brackets and a line end after the last block
  // too.
  EXPECT_EQ(text.to_located_text(), "[p1] Hi\n[t1.r1.c1] x\n");
  EXPECT_THAT(docx_text(docx(para("Hi"))),
              IsOkAndHolds(Field(&DocxText::blocks, ElementsAre(TextBlock{"p1", "Hi"}))));
}

// Clean parts past the XML parser's default caps (a text node of ten million bytes, 256
// levels of nesting) still give their text.
TEST(DocxText, ReadsPartsPastTheParsersDefaultCaps) {
  std::string open;
  std::string close;
  // Each round adds two elements, so 300 rounds put the paragraph about 600 levels deep. These
  // wrappers do not affect numbering, and the paragraph is still p1.
  for (int i = 0; i < 300; ++i) {
    open += "<w:sdt><w:sdtContent>";
    close = "</w:sdtContent></w:sdt>" + close;
  }
  // A single run of 10,500,000 letters must be accepted by the parser whole before the limit of
  // two million characters cuts it. The paragraph after it then gets no block.
  const std::string long_run = random_letters(10'500'000);
  struct Case {
    const char* label;
    std::string body;
    std::vector<TextBlock> want;
  } cases[] = {
      {"a run of text past ten million bytes",
       para(long_run) + para("after"),
       {{"p1", long_run.substr(0, 2'000'000)}}},
      {"a paragraph 600 levels deep", open + para("deep") + close, {{"p1", "deep"}}},
  };
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both texts of two million characters
  // on a failure.
  for (const auto& c : cases) EXPECT_TRUE(blocks_of(c.body) == c.want) << c.label;
}

// The part is read as the UTF-8 it was decoded as, whatever encoding its declaration names.
TEST(DocxText, ReadsThePartAsUtf8WhateverItsDeclarationSays) {
  // Following the first declaration would turn the two bytes of each accented letter into two
  // characters, and the unknown name would stop the parser. The last case has a byte order mark
  // before the declaration, which must neither fail nor show up in the text.
  for (const std::string declaration : {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
                                        "<?xml version=\"1.0\" encoding=\"windows-1252\"?>",
                                        "<?xml version=\"1.0\" encoding=\"no-such-charset\"?>",
                                        "\xEF\xBB\xBF<?xml version=\"1.0\"?>"}) {
    auto files = mail::testing::docx_files();
    files[2].content = to_bytes(declaration + "<w:document xmlns:w=\"urn:w\"><w:body>" +
                                para("caf\u00E9 \u20AC") + "</w:body></w:document>");
    const auto text = docx_text(mail::testing::zip_of(files));
    EXPECT_THAT(text, IsOkAndHolds(Field(&DocxText::blocks,
                                         ElementsAre(TextBlock{"p1", "caf\u00E9 \u20AC"}))))
        << declaration;
  }
}

}  // namespace
}  // namespace orvel::mail::package
