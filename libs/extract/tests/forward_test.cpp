/*
 * Checks how a message, as plain text or HTML, is split into the sender's note, the header fields
 * and the forwarded part, and how list previews are drawn from such messages. The text split
 * returns offsets into its input, which the tests cut out again, while the HTML split returns
 * rewritten markup. Most tests are tables of inputs placed on both sides of a rule or limit. The
 * boolean passed to both splits stands for a message already known to be a forward, which lets a
 * header block count without a marker line.
 */
#include "orvel/extract/forward.h"

#include <gtest/gtest.h>

#include "orvel/extract/quote.h"
#include "orvel/extract/quote_text.h"

namespace orvel::extract::forward {
namespace {

// The span holds byte offsets, so it has to be used with the very text that was split.
std::string_view at(std::string_view text, span::Span s) {
  return text.substr(s.start, s.end - s.start);
}

TEST(ForwardTextTest, MarkerBlockAndFields) {
  const std::string_view text =
      "FYI\n\n---------- Forwarded message ---------\nFrom: Ann Lee <ann@x.org>\n"
      "Date: Tue, Mar 5, 2024 at 9:14 AM\nSubject: Plans\nTo: Bo <bo@y.org>\n\nSee the plans.";
  // The marker line is enough by itself, so the flag stays false here.
  const auto fwd = split_text(text, false);
  ASSERT_TRUE(fwd.has_value());
  EXPECT_EQ(fwd->header.from_name, "Ann Lee");
  EXPECT_EQ(fwd->header.from_address, "ann@x.org");
  EXPECT_EQ(fwd->header.date, "Tue, Mar 5, 2024 at 9:14 AM");
  EXPECT_EQ(fwd->header.subject, "Plans");
  EXPECT_EQ(fwd->header.to, "Bo <bo@y.org>");
  // Neither part carries the blank lines around it: the note ends before the empty line above the
  // marker, and the forwarded text starts after the one that closes the header block.
  EXPECT_EQ(at(text, fwd->note), "FYI");
  EXPECT_EQ(at(text, fwd->forwarded), "See the plans.");
}

TEST(ForwardTextTest, BareBlocksNeedTheForwardSubject) {
  struct Case {
    std::string_view text;
    bool is_forward;
    bool found;
  };
  // The first two rows differ in the flag alone. The third has the flag but a "To" line in place
  // of a date, and is refused. In the next two a quoted line or an attribution stands above the
  // marker, so the forward belongs to older quoted text and is not reported. The last shows that
  // "Sent" serves as the date and that a rule of underscores may precede the block.
  const Case cases[] = {
      {"note\nFrom: Ann <ann@x.org>\nDate: today\n\nbody", false, false},
      {"note\nFrom: Ann <ann@x.org>\nDate: today\n\nbody", true, true},
      {"note\nFrom: Ann <ann@x.org>\nTo: bo@y.org\n\nbody", true, false},
      {"> quoted\n---------- Forwarded message ---------\nFrom: a@x.org", false, false},
      {"On Tue, Mar 5, 2024 at 9:14 AM Ann <ann@x.org> wrote:\n"
       "---------- Forwarded message ---------\nFrom: a@x.org",
       false, false},
      {"__________\nFrom: Ann <ann@x.org>\nSent: today\n\nbody", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_text(c.text, c.is_forward).has_value(), c.found) << c.text;
  const std::string_view bare = cases[1].text;
  EXPECT_EQ(at(bare, split_text(bare, true)->note), "note");
}

TEST(ForwardTextTest, ContinuationsAttachmentsAndFromForms) {
  // The comma inside the quoted name does not split it, and the address is found in square
  // brackets after "mailto:". The "To" value runs on to a second line, which is joined with one
  // space. Attachment names are separated by semicolons and lose their quotes.
  const auto fwd = split_text(
      "---------- Forwarded message ---------\nFrom: \"Lee, Ann\" [mailto:ann@x.org]\n"
      "To: bo@y.org,\ncy@z.org\nAttachments: a.pdf; \"b c.doc\"\n\nbody",
      false);
  ASSERT_TRUE(fwd.has_value());
  EXPECT_EQ(fwd->header.from_name, "Lee, Ann");
  EXPECT_EQ(fwd->header.from_address, "ann@x.org");
  EXPECT_EQ(fwd->header.to, "bo@y.org, cy@z.org");
  EXPECT_EQ(fwd->header.attachments, (std::vector<std::string>{"a.pdf", "b c.doc"}));
  const auto bare = split_text("---------- Forwarded message ---------\nFrom: ann@x.org\n", false);
  // With an address alone the name stays unset; the address is not repeated as a name.
  EXPECT_EQ(bare->header.from_name, std::nullopt);
  EXPECT_EQ(bare->header.from_address, "ann@x.org");
}

// Up to two blank lines may stand between the marker and the block, and the block holds the
// sixteen lines from the one after the marker, blanks included.
TEST(ForwardTextTest, BlockBounds) {
  const std::string marker = "---------- Forwarded message ---------\n";
  std::string many;
  std::string fourteen;  // the subjects the block holds
  for (int i = 1; i <= 15; ++i) {
    many += "Subject: s" + std::to_string(i) + "\n";
    // Repeated subjects are joined with a space, so the expected value reads "s1 s2" and so on up
    // to "s14".
    if (i <= 14) fourteen += (i > 1 ? " s" : "s") + std::to_string(i);
  }
  struct Row {
    std::string text;
    std::optional<std::string> subject;
    std::string_view forwarded;
  };
  // With three blank lines the marker still makes a forward, but the block is no longer read as a
  // header and becomes forwarded text. In the third row two blanks and fourteen subjects fill the
  // sixteen lines, so "Subject: s15" falls into the body. A line that is no header ends the block
  // without a blank line, and text that stops right after the header gives an empty forwarded
  // part.
  const Row rows[] = {
      {marker + "\n\nSubject: s\n\nbody", "s", "body"},
      {marker + "\n\n\nSubject: s\n\nbody", std::nullopt, "Subject: s\n\nbody"},
      {marker + "\n\n" + many + "body", fourteen, "Subject: s15\nbody"},
      {marker + "Subject: s\nnot a header\nbody", "s", "not a header\nbody"},
      {marker + "Subject: s", "s", ""},
  };
  for (const auto& r : rows) {
    const auto fwd = split_text(r.text, false);
    ASSERT_TRUE(fwd.has_value()) << r.text;
    EXPECT_EQ(fwd->header.subject, r.subject) << r.text;
    EXPECT_EQ(at(r.text, fwd->forwarded), r.forwarded) << r.text;
  }
  // An attribution written over two lines ends the search as one written on a single line.
  EXPECT_FALSE(split_text("On Tue, Mar 5, 2024 at 9:14 AM Ann <ann@x.org>\nwrote:\n" + marker +
                              "From: a@x.org",
                          false)
                   .has_value());
}

TEST(ForwardHtmlTest, NoteHeaderAndForwardedPart) {
  const auto fwd = split_html(
      "<div>FYI</div><blockquote class=\"gmail_quote x\"><div>---------- Forwarded message "
      "---------<br>From: Ann &lt;ann@x.org&gt;<br>Subject: Plans<br><br></div><p>See "
      "<b>this</b>.</p></blockquote>",
      false);
  ASSERT_TRUE(fwd.has_value());
  EXPECT_EQ(fwd->header.subject, "Plans");
  EXPECT_EQ(fwd->note_html, "<div>FYI</div>");
  // The blockquote around the forward comes back as a plain "div" without its class, and the inner
  // "div", which held nothing but the marker and header, is gone.
  EXPECT_EQ(fwd->forwarded_html, "<div><p>See <b>this</b>.</p></div>");
}

TEST(ForwardHtmlTest, QuotedPartsAndImageNotes) {
  // A part carrying the data-quote attribute is already quoted, so a marker inside it does not
  // count.
  EXPECT_FALSE(split_html("<p>hi</p><div data-quote=\"1\">---------- Forwarded message "
                          "---------<br>From: a@x.org</div>",
                          false)
                   .has_value());
  const auto img = split_html(
      "<img src=x><br><div>---------- Forwarded message ---------<br>From: a@x.org</div><p>b</p>",
      false);
  ASSERT_TRUE(img.has_value());
  // A note without any text is still a note when it holds an image. The markup is written out
  // anew, which is why the attribute value gains quotes.
  EXPECT_EQ(img->note_html, "<img src=\"x\"><br>");
  // An image with no line of its own before the marker's block stays the note.
  const struct {
    std::string_view html;
    std::string_view note;
  } before_marker[] = {
      {"<div><img src=x></div><div>---------- Forwarded message ---------<br>From: a@x.org</div>"
       "<p>b</p>",
       "<div><img src=\"x\"></div>"},
      {"<img src=x><div>---------- Forwarded message ---------<br>From: a@x.org</div><p>b</p>",
       "<img src=\"x\">"},
      {"<div><svg></svg></div><div>---------- Forwarded message ---------<br>From: a@x.org"
       "</div><p>b</p>",
       "<div><svg></svg></div>"},
  };
  // These rows also check that the image is not carried into the forwarded part.
  for (const auto& row : before_marker) {
    const auto got = split_html(row.html, false);
    ASSERT_TRUE(got.has_value()) << row.html;
    EXPECT_EQ(got->note_html, row.note) << row.html;
    EXPECT_EQ(got->forwarded_html, "<p>b</p>") << row.html;
  }
  const auto none = split_html(
      "<div>---------- Forwarded message ---------<br>From: a@x.org</div><p>b</p>", false);
  // With nothing before the marker the note is unset, not an empty string.
  EXPECT_EQ(none->note_html, std::nullopt);
  EXPECT_EQ(none->forwarded_html, "<p>b</p>");
}

// Header blocks laid out as tables read cell after cell; the forwarded part is written back
// with its text and attribute values escaped again.
TEST(ForwardHtmlTest, TableHeadersAndEscapes) {
  const auto fwd = split_html(
      "<p>FYI</p><div>---------- Forwarded message ---------</div><table><tr><td><b>From:</b>"
      "</td><td>Ann &lt;ann@x.org&gt;</td></tr><tr><td>Subject:</td><td>A &amp; B</td></tr>"
      "</table><p title=\"a&quot;b&amp;c\">Body &lt;x&gt;</p>",
      false);
  ASSERT_TRUE(fwd.has_value());
  EXPECT_EQ(fwd->header.from_name, "Ann");
  EXPECT_EQ(fwd->header.from_address, "ann@x.org");
  // Header fields hold decoded text, so "&amp;" reads as "&" here, while forwarded_html is markup
  // and keeps its escapes.
  EXPECT_EQ(fwd->header.subject, "A & B");
  EXPECT_EQ(fwd->note_html, "<p>FYI</p>");
  EXPECT_EQ(fwd->forwarded_html, "<p title=\"a&quot;b&amp;c\">Body &lt;x&gt;</p>");
}

// Line breaks in the source count only inside "pre"; elsewhere they are spaces, so a marker
// and a header line that share a source line break apart only at a "br" or a block.
TEST(ForwardHtmlTest, LineBreaksOnlyInsidePre) {
  struct Row {
    std::string_view html;
    bool found;
    std::optional<std::string> subject;
  };
  // In the second and third rows the marker shares its line with "From:", so it is not recognised
  // at all. In the last row the paragraphs separate marker and header, but the carriage return
  // does not start a new line, so "Subject" is not seen as a field of its own.
  const Row rows[] = {
      {"<pre>---------- Forwarded message ---------\nFrom: a@x.org\nSubject: s\n\nbody</pre>", true,
       "s"},
      {"<div>---------- Forwarded message ---------\nFrom: a@x.org\nSubject: s</div>", false,
       std::nullopt},
      {"<div>---------- Forwarded message ---------\tFrom: a@x.org</div>", false, std::nullopt},
      {"<p>---------- Forwarded message ---------</p><p>From: a@x.org\rSubject: s</p>", true,
       std::nullopt},
  };
  for (const auto& r : rows) {
    const auto fwd = split_html(r.html, false);
    ASSERT_EQ(fwd.has_value(), r.found) << r.html;
    if (fwd) {
      EXPECT_EQ(fwd->header.subject, r.subject) << r.html;
    }
  }
}

// The wrappers around the forwarded part lose their quote marks; what lies inside it keeps them.
TEST(ForwardHtmlTest, AncestorsOfTheForwardedPartAreCleaned) {
  const std::string header =
      "<div>---------- Forwarded message ---------<br>From: a@x.org<br><br></div>";
  struct Row {
    std::string html;
    std::string_view forwarded;
  };
  // A class attribute left empty is dropped, while other classes and the id survive: "yahoo_quoted
  // keep\tprotonmail_quote" becomes "keep". The blockquote in the fourth row follows the header
  // instead of wrapping it, so it is forwarded content and keeps its class. A line break at the
  // start of the forwarded part is removed, and a header with nothing after it still counts as a
  // forward, with an empty body.
  const Row rows[] = {
      {"<div class=\"gmail_quote_container\">" + header + "<p>b</p></div>", "<div><p>b</p></div>"},
      {"<div id=\"w\" class=\"yahoo_quoted  keep\tprotonmail_quote\">" + header + "<p>b</p></div>",
       "<div id=\"w\" class=\"keep\"><p>b</p></div>"},
      {"<blockquote type=\"cite\">" + header + "<p>b</p></blockquote>", "<div><p>b</p></div>"},
      {header + "<blockquote class=\"gmail_quote\">b</blockquote>",
       "<blockquote class=\"gmail_quote\">b</blockquote>"},
      {header + "<br><p>b<img src=\"x\">c</p>", "<p>b<img src=\"x\">c</p>"},
      {header, ""},
  };
  for (const auto& r : rows) {
    const auto fwd = split_html(r.html, false);
    ASSERT_TRUE(fwd.has_value()) << r.html;
    EXPECT_EQ(fwd->forwarded_html, r.forwarded) << r.html;
  }
}

// The input may hold 2,097,152 bytes and the document 50,000 nodes, the root element counted:
// here the root, the header's four nodes and what follows.
TEST(ForwardHtmlTest, SizeLimits) {
  const std::string header = "<div>---------- Forwarded message ---------<br>From: a@x.org</div>";
  // Each empty element adds one node: 1 + 4 + 49,995 is exactly 50,000 and passes, and one more
  // gives no result instead of a shortened document.
  for (const auto& [empty, found] : {std::pair{49'995, true}, std::pair{49'996, false}}) {
    std::string html = header;
    for (int i = 0; i < empty; ++i) html += "<b></b>";
    EXPECT_EQ(split_html(html, false).has_value(), found) << empty << " empty elements";
  }
  for (const auto& [bytes, found] : {std::pair<std::size_t, bool>{2'097'152, true},
                                     std::pair<std::size_t, bool>{2'097'153, false}}) {
    // The 7 is the length of "<!--" plus "-->", which makes the total exact. One long comment
    // reaches the byte limit without coming near the node limit.
    const std::string html = header + "<!--" + std::string(bytes - header.size() - 7, 'x') + "-->";
    ASSERT_EQ(html.size(), bytes);
    EXPECT_EQ(split_html(html, false).has_value(), found) << bytes << " bytes";
  }
}

TEST(ForwardNoteTest, SignatureOnlyNotes) {
  EXPECT_TRUE(note_is_signature("--\nAnn Lee", {}));
  EXPECT_FALSE(note_is_signature("Please review this before Monday.", {}));
  // White space alone is an empty note, not a signature.
  EXPECT_FALSE(note_is_signature("  ", {}));
}

TEST(ListPreviewTest, LooksThroughForwards) {
  const SplitContext ctx;
  // No value means that the text has nothing to look through, so the plain note itself is not
  // returned.
  EXPECT_EQ(quote::list_preview("Just a plain note.", ctx), std::nullopt);
  EXPECT_EQ(quote::list_preview("Take a look\r\n\r\n---------- Forwarded message ---------\r\n"
                                "From: a@x.org\r\n\r\nThe report.",
                                ctx),
            "Take a look");
  // The note is just a signature, so the preview skips it and comes from the forwarded body, with
  // the header lines left out. In the case above, a real note wins over the body.
  EXPECT_EQ(quote::list_preview("--\nAnn Lee\n\n---------- Forwarded message ---------\n"
                                "From: a@x.org\nSubject: R\n\nThe report is ready.",
                                ctx),
            "The report is ready.");
}

// A caller that has split the text already hands its split over; the preview must be the one
// made from scratch, also when carriage returns make the split's offsets not the preview's.
TEST(ListPreviewTest, AGivenSplitOfTheTextGivesTheSamePreview) {
  // The cases point at these contexts, so they have to outlive the table.
  SplitContext named;
  named.sender_name = "Ана Петровић";
  named.sender_address = "ana@example.com";
  SplitContext forward;
  forward.is_forward = true;
  struct Case {
    std::string_view text;
    const SplitContext* ctx;
  };
  const SplitContext plain;
  // The second and third rows are the same reply with different line ends. The others cover a
  // signature that matches the named sender, quotes mixed with own lines, a forward and damaged
  // UTF-8.
  const Case cases[] = {
      {"Just a plain note.", &plain},
      {"Yes, Friday works.\n\nOn Mon, 3 Mar 2025 at 09:12, Ana <ana@example.com> wrote:\n> Can "
       "we meet?\n> Ana",
       &plain},
      {"Yes, Friday works.\r\n\r\nOn Mon, 3 Mar 2025 at 09:12, Ana <ana@example.com> "
       "wrote:\r\n> Can we meet?\r\n> Ana",
       &plain},
      {"Да, може у петак.\n\nАна Петровић\nana@example.com\n\n3 марта 2025 г., в 9:12, Анна "
       "<anna@example.ru> написал(а):\n> Встретимся?",
       &named},
      {"Top line\r\n> quoted\r\nmine\r\n> quoted again\r\n> more\r\nend", &plain},
      {"Take a look\n\n---------- Forwarded message ---------\nFrom: a@x.org\n\nThe report.",
       &forward},
      {"\xEF\xBC\n--\n\xC0\xAF\r\n> x\r\n> y\r\n> z", &plain},
  };
  for (const Case& c : cases) {
    // The split has to be made from the same text and context as the preview. The two ways are
    // compared with each other, so this does not pin down what the preview says.
    EXPECT_EQ(quote::list_preview(c.text, *c.ctx, quote::text::split_text(c.text, *c.ctx)),
              quote::list_preview(c.text, *c.ctx))
        << ::testing::PrintToString(std::string(c.text));
  }
}

TEST(ForwardTextTest, FieldLimits) {
  // Builds a message around one "From" value and one further line; the marker makes it a forward
  // whatever these hold.
  auto header = [](std::string_view from, std::string_view more) {
    return split_text("---------- Forwarded message ---------\nFrom: " + std::string(from) + "\n" +
                          std::string(more) + "\n\nbody",
                      false);
  };
  // An address holds at most 320 bytes.
  const std::string local(320 - 6, 'a');
  // 314 letters and the 6 bytes of "@x.org" make exactly 320. With one letter more the address is
  // left unset, not cut short.
  EXPECT_EQ(header("Ann <" + local + "@x.org>", "")->header.from_address, local + "@x.org");
  EXPECT_EQ(header("Ann <" + local + "a@x.org>", "")->header.from_address, std::nullopt);
  // Past the limit the next address wins, and the name loses the first place its text stands.
  const auto first = header("<" + local + "a@x.org a@x.org", "")->header;
  EXPECT_EQ(first.from_address, "a@x.org");
  EXPECT_EQ(first.from_name, "<" + local + " a@x.org");
  // An attachment name holds 1 to 255 bytes.
  const std::string name(255, 'n');
  // The name of 256 bytes and the empty quoted one are dropped without affecting the one that
  // fits.
  EXPECT_EQ(header("a@x.org", "Attachments: " + name + "; " + name + "n; \"\"")->header.attachments,
            std::vector<std::string>{name});
  // A header line holds at most 1000 bytes.
  const std::string subject = "Subject: ";
  // "Subject: " takes 9 bytes, so 991 letters fill the line to 1000. At 1001 the line is no longer
  // read as a header, though the message is still a forward.
  const auto fits = header("a@x.org", subject + std::string(1000 - subject.size(), 's'));
  EXPECT_TRUE(fits->header.subject.has_value());
  const auto over = header("a@x.org", subject + std::string(1001 - subject.size(), 's'));
  EXPECT_FALSE(over->header.subject.has_value());
}

// Leading "mailto:" prefixes are removed back to back; white space after one ends the run.
TEST(ForwardTextTest, MailtoPrefixes) {
  struct Row {
    std::string_view from;
    std::optional<std::string> address;
  };
  // The prefix is matched in lower case, so "MAILTO:" stays part of the address. In the third row
  // the space stops the removal after the first prefix, and the second one is kept. A no-break
  // space separates name and address as a plain space does.
  const Row rows[] = {{"Ann <mailto:mailto:ann@x.org>", "ann@x.org"},
                      {"Ann <mailto: ann@x.org>", "ann@x.org"},
                      {"Ann <mailto: mailto:ann@x.org>", "mailto:ann@x.org"},
                      {"Ann <MAILTO:ann@x.org>", "MAILTO:ann@x.org"},
                      {"Ann\u00A0ann@x.org", "ann@x.org"}};
  for (const auto& r : rows) {
    const auto fwd = split_text(
        "---------- Forwarded message ---------\nFrom: " + std::string(r.from) + "\n\nbody", false);
    ASSERT_TRUE(fwd.has_value());
    EXPECT_EQ(fwd->header.from_address, r.address) << r.from;
  }
}

// Keys are compared after full lower-casing, in any script, and lines are trimmed of any
// white space first.
TEST(ForwardTextTest, HeaderKeysInAnyCaseAndScript) {
  struct Row {
    std::string_view line;
    std::optional<HeaderKey> key;
    std::string_view value;
  };
  // The whole key has to match, so "Subjects" is no header. Asterisks left from bold text are
  // ignored around the key, and white space may stand before the colon.
  const Row rows[] = {
      {"\u00C4MNE: Plans", HeaderKey::kSubject, "Plans"},
      {"FR\u00C5N: Ann", HeaderKey::kFrom, "Ann"},
      {"\u041E\u0422: \u0410\u043D\u043D\u0430", HeaderKey::kFrom, "\u0410\u043D\u043D\u0430"},
      {"PI\u00C8CES JOINTES: a.pdf", HeaderKey::kAttachments, "a.pdf"},
      {"**Betreff:** Plan\u00A0", HeaderKey::kSubject, "Plan"},
      {"Subject\u3000: Plans", HeaderKey::kSubject, "Plans"},
      // Only a line feed ends a line: other line separators stay inside the value.
      {"Subject: a\u2028b\u0085c\rd\fe", HeaderKey::kSubject, "a\u2028b\u0085c\rd\fe"},
      {"Subject\u0085: Plans", HeaderKey::kSubject, "Plans"},
      {"Subjects: Plans", std::nullopt, ""},
  };
  for (const auto& r : rows) {
    const auto got = header_line(r.line);
    ASSERT_EQ(got.has_value(), r.key.has_value()) << r.line;
    // Rows without a key expect no header line, so there is no value to compare.
    if (!got) continue;
    EXPECT_EQ(got->key, *r.key) << r.line;
    EXPECT_EQ(got->value, r.value) << r.line;
  }
}

}  // namespace
}  // namespace orvel::extract::forward
