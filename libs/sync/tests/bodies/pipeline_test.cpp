// The pipeline body processor on raw messages: text, HTML and hostile mail, inline images and
// attachment rows, the MIME reader's refusal, and the render time bound with its fallback.
#include "orvel/sync/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bodies/pipeline_parts.h"
#include "orvel/base/crash_guard.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::sync {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A raw message with CRLF line ends from a text written with "\n".
std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The input must use bare "\n": a "\r\n" already in it would come out as "\r\r\n".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The type must come without a charset, as one is appended here. The body goes in unencoded and
// gets a final line end.
std::string single_part(std::string_view type, std::string_view body,
                        std::string_view subject = "Plans") {
  return with_crlf(
      "From: Ann Example <ann@example.com>\nTo: me@example.com\nSubject: " + std::string(subject) +
      "\nMIME-Version: 1.0\nContent-Type: " + std::string(type) + "; charset=utf-8\n\n" +
      std::string(body) + "\n");
}

// The text part comes first and the HTML second, in the order of rising preference that
// multipart/alternative asks for. Neither argument may contain a line starting with --alt, which
// would end its part early.
std::string alternative(std::string_view text, std::string_view html) {
  return with_crlf(
      "From: Ann Example <ann@example.com>\nSubject: Both\nMIME-Version: 1.0\n"
      "Content-Type: multipart/alternative; boundary=\"alt\"\n\n--alt\n"
      "Content-Type: text/plain; charset=utf-8\n\n" +
      std::string(text) + "\n--alt\nContent-Type: text/html; charset=utf-8\n\n" +
      std::string(html) + "\n--alt--\n");
}

nlohmann::json parsed_json(const std::optional<std::string>& text) {
  // ASSERT_TRUE cannot be used in a function that returns a value. A missing text is therefore
  // recorded as a failure and then parsed as JSON null, so the caller goes on without reading an
  // empty optional.
  EXPECT_TRUE(text.has_value());
  return nlohmann::json::parse(text.value_or("null"));
}

class Pipeline : public ::testing::Test {
 protected:
  // Built anew for each test with the default settings; tests that need other settings make their
  // own processor.
  PipelineBodyProcessor bodies_;
};

TEST_F(Pipeline, PlainTextMessageHasTextFieldsAndLinksButNoDisplayHtml) {
  const auto body = bodies_.process(
      single_part("text/plain",
                  "See https://example.org/plan for the plan.\n\nOn Mon, 3 Mar 2025 at 09:12, Bob "
                  "<bob@example.com> wrote:\n> old words\n> more"));
  // The HTML fields are unset rather than empty when the message has no HTML part. An HTML message
  // without images has "[]" as its image tokens instead.
  EXPECT_EQ(body.html_sanitized, std::nullopt);
  EXPECT_EQ(body.html_profile_json, std::nullopt);
  EXPECT_EQ(body.image_tokens_json, std::nullopt);
  EXPECT_FALSE(body.hidden_text_flag);
  ASSERT_TRUE(body.text_plain.has_value());
  EXPECT_THAT(*body.text_plain, HasSubstr("> old words"));
  ASSERT_TRUE(body.reply_text.has_value());
  // The full text keeps the quoted lines and only the reply text loses them, so both must be
  // checked.
  EXPECT_THAT(*body.reply_text, Not(HasSubstr("old words")));
  const auto links = parsed_json(body.links_json);
  ASSERT_EQ(links.size(), 2u);  // the web address and the quoted sender's address
  // The raw string is compared because the parsed object sorts its keys and would hide a change of
  // field order. The display address is taken from the parsed value and dumped again, so this
  // check fixes its place but not its wording.
  EXPECT_TRUE(body.links_json->starts_with(R"([{"idx":0,"host":"example.org","displayUrl":)" +
                                           links[0]["displayUrl"].dump() +
                                           R"(,"mismatch":false,"suspicious":false},)"));
  const auto spans = parsed_json(body.quote_spans_json);
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans[0]["kind"], "quoted");
  // The hash is taken over the normalised text, so two bodies that differ only in case or white
  // space share one hash.
  EXPECT_EQ(body.body_hash, body::body_hash(body::normalise_text(*body.text_plain)));
  EXPECT_EQ(body.fts_body, body::normalise_text(*body.text_plain));
  EXPECT_EQ(std::pair(body.sanitizer_version, body.extractor_version), bodies_.versions());
  // The numbers are written out on purpose: a change of either version must be made here and in
  // the tests below that expect 14 and 11.
  EXPECT_EQ(bodies_.versions(), (std::pair<std::uint32_t, std::uint32_t>{14, 11}));
}

TEST_F(Pipeline, UnquotedTextStoresAnEmptySpanList) {
  const auto body = bodies_.process(single_part("text/plain", "Just a short note."));
  // An empty list says that the text was searched and holds no quote, which differs from an unset
  // field.
  EXPECT_EQ(body.quote_spans_json, "[]");
  EXPECT_EQ(body.reply_text, "Just a short note.");
}

TEST_F(Pipeline, HtmlOnlyMessageTakesItsTextFromTheRenderedHtml) {
  const auto body = bodies_.process(single_part(
      "text/html",
      "<p>Hello <b>there</b>, see <a href=\"https://news.example.com/a\">news</a></p>"));
  ASSERT_TRUE(body.html_sanitized.has_value());
  ASSERT_TRUE(body.text_plain.has_value());
  EXPECT_THAT(*body.text_plain, HasSubstr("Hello there"));
  const auto profile = parsed_json(body.html_profile_json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : profile.items()) keys.push_back(key);
  // The stored order, not nlohmann's sorted one: check the text itself.
  EXPECT_TRUE(body.html_profile_json->starts_with(R"({"explicitBg":)"));
  EXPECT_THAT(*body.html_profile_json, HasSubstr(R"("trackersRemoved":)"));
  const auto links = parsed_json(body.links_json);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["host"], "news.example.com");
  EXPECT_EQ(body.image_tokens_json, "[]");
}

TEST_F(Pipeline, BothPartsShowTheHtmlAndKeepTheTextPart) {
  const auto body = bodies_.process(alternative("The text part.", "<p>The <i>HTML</i> part.</p>"));
  // The text part is kept word for word although the HTML is what gets displayed; text is taken
  // from the HTML only when no text part supplies it.
  EXPECT_EQ(body.text_plain, "The text part.");
  ASSERT_TRUE(body.html_sanitized.has_value());
  EXPECT_THAT(*body.html_sanitized, HasSubstr("HTML"));
  // Nothing to trim: the provider's own snippet stays in use.
  EXPECT_EQ(body.snippet, std::nullopt);
}

TEST_F(Pipeline, HostileHtmlIsSanitised) {
  const auto body = bodies_.process(single_part(
      "text/html",
      "<p onclick=\"steal()\">Hi</p><script>alert(1)</script>"
      "<a href=\"javascript:alert(2)\">x</a><iframe src=\"https://evil.example\"></iframe>"
      "<img src=\"https://t.example/p.gif\" onerror=\"x()\">"));
  ASSERT_TRUE(body.html_sanitized.has_value());
  // These are lower-case substring checks over the whole output, so a banned name must not survive
  // even as visible text.
  for (const char* banned : {"<script", "onclick", "onerror", "javascript:", "<iframe"}) {
    EXPECT_THAT(*body.html_sanitized, Not(HasSubstr(banned))) << banned;
  }
}

// The web view reads a comment as white space, so a style that hides behind one hides; the
// stored body must say so, or the readers that leave hidden text out hand it on as visible.
TEST_F(Pipeline, TextHiddenBehindACommentInItsStyleIsFlagged) {
  // The comment stands after the value, before it, or at the end of a second declaration, so it
  // has to be dropped wherever it falls before the value is compared.
  for (const std::string_view style :
       {"display:none/**/", "display:/**/none", "opacity:/**/0", "visibility:hidden/**/",
        "font-size:0/**/", "overflow:hidden;max-height:0/**/"}) {
    // Each style is tried both in a style attribute and through a class rule, as the two reach the
    // element by different routes.
    for (const bool sheet : {false, true}) {
      const std::string html =
          sheet ? "<style>.h{" + std::string(style) +
                      "}</style><p>Hello</p><div class=\"h\">secret words</div>"
                : "<p>Hello</p><div style=\"" + std::string(style) + "\">secret words</div>";
      const auto body = bodies_.process(single_part("text/html", html));
      EXPECT_TRUE(body.hidden_text_flag) << html;
      ASSERT_TRUE(body.html_sanitized.has_value());
      // The hidden element is marked in the stored HTML as well as flagged on the body, so a
      // reader of either one can tell.
      EXPECT_THAT(*body.html_sanitized, HasSubstr("data-orvel-hidden=\"1\"")) << html;
    }
  }
}

TEST_F(Pipeline, TooDeepHtmlFallsBackToText) {
  std::string html;
  // None of the 6000 elements is closed, so the words sit at the very bottom of the nesting. The
  // fallback must still bring them out as text.
  for (int i = 0; i < 6000; ++i) html += "<div>";
  html += "deep words";
  const auto body = bodies_.process(single_part("text/html", html));
  ASSERT_TRUE(body.html_sanitized.has_value());
  EXPECT_THAT(*body.html_sanitized, HasSubstr("data-orvel-fallback=\"1\""));
  EXPECT_THAT(body.text_plain.value_or(""), HasSubstr("deep words"));
}

TEST_F(Pipeline, QuotedHistoryInHtmlIsMarked) {
  const auto body = bodies_.process(
      single_part("text/html",
                  "<div>My answer is yes.</div><div class=\"gmail_quote\"><div>On Mon, Bob "
                  "&lt;bob@example.com&gt; wrote:</div><blockquote class=\"gmail_quote\">Shall we?"
                  "</blockquote></div>"));
  EXPECT_THAT(body.html_sanitized.value_or(""), HasSubstr("data-quote=\"1\""));
}

TEST_F(Pipeline, ForwardSubjectTakesTheSnippetFromTheWholeText) {
  // The sender's own text is just "FYI" and the rest is forwarded. The subject starts with "Fwd:",
  // so a snippet is set here, whereas an ordinary message with nothing to trim leaves it unset.
  const std::string text =
      "FYI\n\n---------- Forwarded message ---------\nFrom: Bob <bob@example.com>\n"
      "Subject: Numbers\n\nThe quarterly numbers are in.";
  const auto body = bodies_.process(single_part("text/plain", text, "Fwd: Numbers"));
  ASSERT_TRUE(body.snippet.has_value());
}

TEST_F(Pipeline, ProcessIsProcessScopedWithTheDefaultScope) {
  // The embedded image makes the comparison cover image tokens and stored images as well as the
  // text.
  const std::string raw =
      alternative("Text", "<p>Html <img src=\"data:image/png;base64,iVBORw0KGgo=\"></p>");
  EXPECT_EQ(bodies_.process(raw), bodies_.process_scoped(raw, "m"));
}

TEST_F(Pipeline, RefusedMessagesComeFromThePlainProcessorWithPipelineVersions) {
  std::string raw = single_part("text/plain", "hello");
  // The padding alone is 64 MiB, so with its headers the message is larger than that and the MIME
  // reader refuses it. The result then comes from the plain processor, whose own versions are 0
  // and 0.
  raw.append(67'108'864, 'x');
  const auto body = bodies_.process(raw);
  // Had the plain processor's zeros been kept, the stored row would look as if the pipeline had
  // not handled the message.
  EXPECT_EQ(body.sanitizer_version, 14u);
  EXPECT_EQ(body.extractor_version, 11u);
  EXPECT_EQ(body.html_sanitized, std::nullopt);
  // Read, and none: the hooks need not parse the raw bytes again to learn that.
  EXPECT_EQ(body.calendar_parts, std::vector<std::string>{});
}

TEST_F(Pipeline, CalendarPartsAreHandedOnInPartOrder) {
  const std::string raw = with_crlf(
      "From: Ann Example <ann@example.com>\nSubject: Plans\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
      "Content-Type: text/plain; charset=utf-8\n\nSee you.\n--b\n"
      "Content-Type: text/calendar; method=REQUEST\n\nBEGIN:VCALENDAR\nEND:VCALENDAR\n--b\n"
      "Content-Type: text/calendar; method=CANCEL\n\nBEGIN:VCALENDAR\nMETHOD:CANCEL\n"
      "END:VCALENDAR\n--b--\n");
  const auto body = bodies_.process(raw);
  ASSERT_TRUE(body.calendar_parts.has_value());
  ASSERT_EQ(body.calendar_parts->size(), 2U);
  // CANCEL appears in the second part's headers and content but nowhere in the first, so finding
  // it tells the two apart and proves the order. The first part's REQUEST stands in its header
  // only.
  EXPECT_THAT((*body.calendar_parts)[0], Not(HasSubstr("CANCEL")));
  EXPECT_THAT((*body.calendar_parts)[1], HasSubstr("METHOD:CANCEL"));
  EXPECT_EQ(bodies_.process(single_part("text/plain", "No invitation.")).calendar_parts,
            std::vector<std::string>{});
}

TEST_F(Pipeline, BlankOrUnknownLanguageTextHasNoHashLanguageOrStems) {
  const auto blank = bodies_.process(single_part("text/plain", "   "));
  // White space normalises to nothing, and such a body gets no hash at all rather than the hash of
  // an empty string, which would make all blank messages look alike.
  EXPECT_EQ(blank.body_hash, std::nullopt);
  EXPECT_EQ(blank.lang, std::nullopt);
  EXPECT_EQ(blank.stems, "");
  const auto english = bodies_.process(single_part(
      "text/plain",
      "The committee will meet on Thursday afternoon to review the budget and the schedule for "
      "the coming quarter, and everyone is welcome to attend and share their thoughts."));
  EXPECT_EQ(english.lang, "en");
  EXPECT_FALSE(english.stems.empty());
}

// A related message: HTML that shows two cid images, one a real PNG part, one declared as
// octet-stream, and a PDF attachment.
std::string with_cid_images() {
  return with_crlf(
      "From: ann@example.com\nSubject: Pics\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"mix\"\n\n--mix\n"
      "Content-Type: multipart/related; boundary=\"rel\"\n\n--rel\n"
      "Content-Type: text/html; charset=utf-8\n\n"
      "<p>Logo <img src=\"cid:logo@x\"> and <img src=\"cid:blob@x\"></p>\n--rel\n"
      "Content-Type: image/PNG\nContent-ID: <logo@x>\nContent-Transfer-Encoding: base64\n"
      "Content-Disposition: inline\n\niVBORw0KGgo=\n--rel\n"
      "Content-Type: application/octet-stream\nContent-ID: <blob@x>\n"
      "Content-Transfer-Encoding: base64\nContent-Disposition: inline\n\nAAECAw==\n--rel--\n--mix\n"
      "Content-Type: application/pdf; name=\"report.pdf\"\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"\n"
      "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--mix--\n");
}

TEST_F(Pipeline, CidImagesOfImagePartsAreKeptWithTheirLowerCasedType) {
  const auto body = bodies_.process_scoped(with_cid_images(), "42");
  // The HTML refers to two cid images, and both get a token, but only the part declared as an
  // image is stored. The octet-stream part is left out whatever its bytes are.
  ASSERT_EQ(body.inline_images.size(), 1u);
  EXPECT_EQ(body.inline_images[0].mime, "image/png");
  // The stored bytes are the decoded ones: the twelve base64 characters in the message give these
  // eight.
  EXPECT_EQ(body.inline_images[0].bytes,
            (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  const auto tokens = parsed_json(body.image_tokens_json);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_TRUE(body.image_tokens_json->starts_with(R"([{"token":)"));
  EXPECT_EQ(tokens[0]["source"]["kind"], "cid");
  // The token is what ties a stored image to its place in the HTML, so both lists must carry the
  // same one.
  EXPECT_EQ(tokens[0]["token"], body.inline_images[0].token);
  // The row is looked up by name rather than by position, because the octet-stream part is listed
  // among the attachments too.
  const auto pdf = std::ranges::find(body.attachments, std::optional<std::string>("report.pdf"),
                                     &AttachmentRow::filename_raw);
  ASSERT_NE(pdf, body.attachments.end());
  EXPECT_EQ(pdf->mime_declared, "application/pdf");
  EXPECT_FALSE(pdf->is_inline);
  EXPECT_TRUE(pdf->is_file());
}

// A cid is looked up among the inline parts first, then among attachments with a content id,
// both compared with their angle brackets stripped; the first match decides.
TEST(PipelineInline, CidImagesComeFromTheFirstPartWithThatContentId) {
  const std::string raw = with_cid_images();
  const auto parsed = mail::mime::parse(raw, pipeline::kMimeLimits);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->body.inline_images.size(), 1u);  // the octet-stream part is an attachment
  const mail::mime::InlinePart png = parsed->body.inline_images[0];
  struct Case {
    std::string name;
    // Edits a copy of the parsed body before the lookup, which allows combinations that the sample
    // message does not contain.
    std::function<void(mail::mime::MessageBody&)> change;
    std::string cid;
    std::optional<std::string> mime;  // of the one image kept, none when nothing is kept
  };
  // Borrows the PNG's part and size, so the new attachment points at real content in the raw
  // message. A case that yields no image then does so because of its id or type, not for want of
  // bytes.
  const auto attachment_like_png = [&](std::optional<std::string> id, std::string type) {
    mail::mime::Attachment a;
    a.content_type = std::move(type);
    a.content_id = std::move(id);
    a.part = png.part;
    a.size = png.size;
    return a;
  };
  // In "an empty type ends the search" the inline part matches logo@x but has no type. The GIF
  // attachment with the same id is not tried after it, so nothing is kept. With the inline parts
  // cleared, the same kind of attachment is found, and Image/GIF comes back in lower case.
  const std::vector<Case> cases = {
      {"brackets on both sides", [](auto&) {}, "<<logo@x>>", "image/png"},
      {"an empty type ends the search",
       [&](auto& body) {
         body.inline_images[0].content_type = "";
         body.attachments.push_back(attachment_like_png("<logo@x>", "image/gif"));
       },
       "logo@x", std::nullopt},
      {"an attachment when no inline part matches",
       [&](auto& body) {
         body.inline_images.clear();
         body.attachments.push_back(attachment_like_png("<<logo@x>", "Image/GIF"));
       },
       "logo@x", "image/gif"},
      {"an attachment without a content id is not looked at",
       [&](auto& body) {
         body.inline_images.clear();
         body.attachments.push_back(attachment_like_png(std::nullopt, "image/gif"));
       },
       "logo@x", std::nullopt},
      {"not an image", [](auto&) {}, "blob@x", std::nullopt},
      {"a content id no part has", [](auto&) {}, "other@x", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, as the changes clear and extend the lists and must not reach the
    // next case.
    mail::mime::MessageBody body = parsed->body;
    c.change(body);
    // The token is made by hand and must come back unchanged on the image that was found for it.
    const std::vector<html::ImageToken> tokens = {{"m-0", html::CidImage{c.cid}}};
    const auto images = pipeline::inline_images(raw, body, tokens, pipeline::kMimeLimits);
    if (c.mime) {
      ASSERT_EQ(images.size(), 1u) << c.name;
      EXPECT_EQ(images[0].mime, *c.mime) << c.name;
      EXPECT_EQ(images[0].token, "m-0") << c.name;
      EXPECT_FALSE(images[0].bytes.empty()) << c.name;
    } else {
      EXPECT_TRUE(images.empty()) << c.name;
    }
  }
}

TEST(PipelineInline, ImagesMarkedInlineAreShownInlineBySizeAndName) {
  struct Case {
    const char* type;
    std::optional<std::string> name;
    std::uint64_t size;
    bool marked;
    bool shown;
  };
  // An image marked inline is shown inline up to 16,384 bytes whatever its name, and up to 65,536
  // bytes if its name is "image" plus digits, in either case of letters. So photo.png passes at
  // 10,000 and fails at 40,000, where image001.png passes; image0a1.png fails at 20,000 for the
  // letter among its digits. For other types, and for an empty one, the mark alone decides.
  // Without the mark even a tiny image is not shown inline.
  const std::vector<Case> cases = {
      {"image/png", "image001.png", 40'000, true, true},
      {"image/png", "photo.png", 40'000, true, false},
      {"image/png", "photo.png", 10'000, true, true},
      {"image/jpeg", "IMAGE123.JPEG", 65'536, true, true},
      {"image/jpeg", "image123.jpeg", 65'537, true, false},
      {"image/png", std::nullopt, 16'384, true, true},
      {"image/png", std::nullopt, 16'385, true, false},
      {"image/png", std::nullopt, 20'000, true, false},
      {"image/png", "image0a1.png", 20'000, true, false},
      {"application/pdf", "a.pdf", 900'000, true, true},
      {"", std::nullopt, 900'000, true, true},
      {"image/png", "image001.png", 100, false, false},
  };
  for (const auto& c : cases) {
    mail::mime::Attachment part;
    part.content_type = c.type;
    part.filename = c.name;
    part.size = c.size;
    part.is_inline = c.marked;
    EXPECT_EQ(pipeline::shown_inline(part), c.shown)
        << c.type << " " << c.name.value_or("-") << " " << c.size;
  }
}

TEST(PipelineText, AnalysisLooksAtTheFirst200000Characters) {
  // These are 200,002 bytes but 200,001 characters. Clipping to 200,000 characters keeps the
  // two-byte one and 199,999 others, which makes 200,001 bytes; a clip by bytes would give
  // 200,000.
  std::string text(200'002, 'a');
  text[0] = '\xc3';  // a two-byte character first, so bytes and characters differ
  text[1] = '\xa9';
  EXPECT_EQ(pipeline::clip_for_analysis(text).size(), 200'001u);
  EXPECT_EQ(pipeline::clip_for_analysis("short"), "short");
  // The Cyrillic letter counts, so the check is not limited to ASCII; digits, signs and blanks do
  // not count.
  EXPECT_TRUE(pipeline::has_letter("12 Ж"));
  EXPECT_FALSE(pipeline::has_letter("12 -- 34 !"));
}

TEST(PipelineBudget, RenderThatOverrunsItsBudgetFallsBackToText) {
  PipelineSettings settings;
  // One millisecond against 20,000 styled paragraphs makes the overrun as good as certain on a
  // fast machine too. A shorter input would make the test depend on the speed of the machine.
  settings.render_budget = std::chrono::milliseconds(1);
  PipelineBodyProcessor bodies(settings);
  std::string html;
  for (int i = 0; i < 20'000; ++i)
    html += "<p style=\"color:red\">paragraph <b>" + std::to_string(i) + "</b></p>";
  const auto body = bodies.process(single_part("text/html", html));
  ASSERT_TRUE(body.html_sanitized.has_value());
  EXPECT_THAT(*body.html_sanitized, HasSubstr("data-orvel-fallback=\"1\""));
  // The last paragraph is checked because the fallback must read the whole HTML, not just what the
  // render had reached when its time ran out.
  EXPECT_THAT(body.text_plain.value_or(""), HasSubstr("paragraph 19999"));
  EXPECT_EQ(body.sanitizer_version, 14u);
  // The processor goes away while the abandoned render may still be finishing.
}

TEST(PipelineRender, QuotedHistoryAndSignatureAreMarkedAndTheMediaBlockStaysInFront) {
  // The job is filled in by hand and rendered directly, so the marking is tested without the MIME
  // reader in front of it.
  pipeline::RenderJob job;
  job.html =
      "<style>@media (max-width: 600px) { .x { padding-top: 4px } }</style>"
      "<div class=\"x\">Yes, Thursday works.</div><div>--<br>Ann Example<br>Example Ltd</div>"
      "<div class=\"gmail_quote\">On Mon, Bob wrote:<blockquote class=\"gmail_quote\">"
      "Does Thursday work?</blockquote></div>";
  job.scope = "7";
  // The same name stands under the dashes in the HTML, so the signature block and the sender
  // agree.
  job.quotes.sender_name = "Ann Example";
  job.quotes.sender_address = "ann@example.com";
  const auto body = pipeline::render_marked(job);
  EXPECT_THAT(body.html, HasSubstr("data-quote=\"1\""));
  // The mark sits on the outer element, so the line that introduces the quote is covered along
  // with the quoted words.
  EXPECT_THAT(body.html,
              HasSubstr("<div class=\"gmail_quote\" data-quote=\"1\">On Mon, Bob wrote:"));
  EXPECT_THAT(body.html, HasSubstr("<div data-signature=\"1\">--<br>Ann Example"));
  // The media rules must be the very first thing in the output, with nothing wrapped around them.
  // They are also written anew, which is why the blank after the colon is gone.
  EXPECT_TRUE(body.html.starts_with("<style data-orvel-media=\"1\">@media (max-width:600px)"))
      << body.html;
}

// A message that ended an earlier run in one of the body's steps skips that step from then on:
// barred from the whole preparation it keeps the text the small walker reads; barred from the
// render its HTML is read as text without the parser; barred from indexing it has no terms.
TEST(PipelineGuard, AMessageThatEndedARunSkipsTheStepItEnded) {
  namespace guard = base::crash_guard;
  const std::string mixed = alternative("Soup today.", "<p>Soup <b>today</b>.</p>");
  const std::string html_only = single_part("text/html", "<p>Soup <b>today</b>.</p>");
  const PipelineBodyProcessor bodies;
  struct Case {
    std::string name;
    guard::Step step;
    std::string raw;
  };
  // The prepare case needs a message with a text part: the small walker finds no text in an
  // HTML-only message, and the check for text below would fail. The other two use HTML only, so
  // their text has to come from the HTML.
  const std::vector<Case> cases = {{"prepare", guard::Step::kPrepare, mixed},
                                   {"render", guard::Step::kRender, html_only},
                                   {"index", guard::Step::kIndex, html_only}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that the bar counted below can come only from this case's
    // run.
    const ::orvel::testing::TempDir dir;
    // The key is made from the raw message, so the processor meets the bar only if it is given
    // exactly the same bytes.
    const std::uint64_t key = guard::key_of(c.raw);
    // The statement runs in a child process. It aborts while the scope is still held, and abort
    // runs no destructors, so the step stays on record as unfinished. If the guard cannot be
    // opened the child exits with 3 instead, which does not match the expected signal and fails
    // the test.
    EXPECT_EXIT(
        {
          if (!guard::open(dir.path())) std::_Exit(3);
          const guard::Scope hold(c.step, key, "message 7");
          std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    // Opening the same directory in the parent turns the child's unfinished step into a bar. It
    // also replaces the bars of the case before: render and index use the same message and so the
    // same key, and the index case needs its HTML rendered again.
    const auto opened = guard::open(dir.path());
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->newly_barred.size(), 1u);
    const ProcessedBody body = bodies.process(c.raw);
    // Skipping a step does not change the version, so the row still counts as the pipeline's work.
    EXPECT_EQ(body.sanitizer_version, pipeline::kSanitizerVersion);
    ASSERT_TRUE(body.text_plain.has_value());
    switch (c.step) {
      case guard::Step::kPrepare:
        EXPECT_EQ(body.html_sanitized, std::nullopt);
        EXPECT_EQ(*body.text_plain, "Soup today.");
        break;
      case guard::Step::kRender:
        EXPECT_EQ(body.html_sanitized, std::nullopt);
        // The HTML reads "Soup", a bold "today" and a full stop, so finding "Soup today." shows
        // that the tags were removed without adding blanks. The search text is still made from it.
        EXPECT_THAT(*body.text_plain, HasSubstr("Soup today."));
        EXPECT_FALSE(body.fts_body.empty());
        break;
      case guard::Step::kIndex:
        // Indexing is a step of its own, so the rendered HTML and the text stay and only the
        // search text and the stems are empty.
        EXPECT_NE(body.html_sanitized, std::nullopt);
        EXPECT_TRUE(body.fts_body.empty());
        EXPECT_TRUE(body.stems.empty());
        break;
    }
  }
  // Later cases of this process meet no bar.
  const ::orvel::testing::TempDir clean;
  ASSERT_TRUE(guard::open(clean.path()).has_value());
}

}  // namespace
}  // namespace orvel::sync
