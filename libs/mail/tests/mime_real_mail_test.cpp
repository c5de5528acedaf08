// MIME reading of mail as the common programs write it, broken habits included: each case
// is what a person expects to see of one message (sender, recipients, subject, texts,
// attachments, inline images, nested messages).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "orvel/mail/mime.h"

namespace orvel::mail::mime {
namespace {

using ::orvel::mail::testing::read_message;

// Turns each parsed message into a short plain-text view and compares it with the view a reader
// would expect, so one string comparison covers senders, subject, texts and attachments together.
// person_view drives this: it renders the outer message through render_message, then each nested
// one with an indent, and the helpers format address lists and body text. The cases are a table of
// raw message and expected view, and a new mail habit needs just a new row. Calendars, dates, part
// numbers and the malformed and truncated flags are not rendered, so a change in them goes
// unnoticed here.
std::string mailbox_list(const std::vector<Mailbox>& list) {
  std::string out;
  for (const Mailbox& m : list) {
    if (!out.empty()) out += ", ";
    out += m.name ? *m.name + " <" + m.address + ">" : m.address;
  }
  return out;
}

// A body as it reads on screen: line ends as LF, the last ones dropped.
std::string on_screen(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Drops every CR, not just one before an LF, so a stray CR in a decoded text would not show up
    // in the comparison.
    if (c != '\r') out += c;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Inner line breaks are still there, but the number of line breaks at the end has been lost.
  // Checks on exact endings therefore belong in tests that compare body.texts directly.
  return out;
}

// Appends to out, so the caller can put several messages into one string. Lines are grouped by
// kind, not by place in the message: all texts, then all HTML, then attachments, then inline
// images. Expected views must follow that order even where an attachment comes before a text in
// the source.
void render_message(std::string& out, const ParsedHeaders& h, const MessageBody& body,
                    std::string_view indent) {
  // The indent goes in front of the label only. A value with line breaks continues at the left
  // edge, as in the last case, where the second line of the text has neither label nor indent.
  const auto line = [&](std::string_view label, const std::string& value) {
    out.append(indent).append(label).append(": ").append(value).append("\n");
  };
  // An empty list gives no line at all, so a header that was wrongly dropped shows up as a missing
  // line in the failure output.
  if (!h.from.empty()) line("From", mailbox_list(h.from));
  if (!h.to.empty()) line("To", mailbox_list(h.to));
  if (!h.cc.empty()) line("Cc", mailbox_list(h.cc));
  // Tests whether there is a subject, not whether it has text: an empty but present one would
  // print as "Subject: ", an absent one prints nothing.
  if (h.subject) line("Subject", *h.subject);
  for (const std::string& text : body.texts) line("Text", on_screen(text));
  for (const std::string& html : body.htmls) line("Html", on_screen(html));
  for (const Attachment& a : body.attachments) {
    // The size is that of the decoded content, with each line break counted as CRLF. The uuencoded
    // "hello" plus its LF gives 6 bytes. The PGP signature gives 29 + 2 + 27 + 2 = 60: the empty
    // line after it supplies the line break that belongs to the delimiter.
    line("Attachment", a.filename.value_or("(no name)") + " (" + a.content_type + ", " +
                           std::to_string(a.size) + " bytes)");
  }
  for (const InlinePart& p : body.inline_images) {
    // Inline images are shown by Content-ID, the key the HTML uses, and not by file name;
    // image001.png in the Content-Disposition of the logo case does not appear by itself.
    line("Inline",
         p.content_id + " (" + p.content_type + ", " + std::to_string(p.size) + " bytes)");
  }
}

std::string person_view(const ParsedMessage& msg) {
  std::string out;
  render_message(out, msg.headers, msg.body, "");
  // The nested messages come as one flat list, so each gets the same two-space indent whatever its
  // depth. The digest case gives two "Nested:" blocks in a row, in the order of the digest.
  for (const NestedMessage& nested : msg.nested) {
    out += "Nested:\n";
    // A nested message has the same header and body types as the outer one, so both share one
    // renderer and cannot drift apart in format.
    render_message(out, nested.headers, nested.body, "  ");
  }
  return out;
}

// One row of the table: what is unusual about the mail, its source, and the view expected from it.
struct RealMail {
  const char* habit;
  // Bytes outside ASCII are written as hex escapes where the charset matters. A hex escape takes
  // in as many hex digits as follow, so a literal is closed and reopened when the next letter is
  // one: "Gr\xFC\xDF" and then "e\n", since \xDFe would be read as a single escape.
  std::string message;  // written with LF
  // Written in UTF-8, as the decoded values are, and in the exact line format and order of
  // render_message, including the LF after the last line.
  std::string seen;
};

// Many rows turn on guessing a charset. Bytes 93, 94, 96 and 80 labelled ISO-8859-1 are expected
// as curly quotes, dash and euro sign, which is their Windows-1252 meaning. Raw FC in a header
// reads as ü without any label, even inside an encoded word, while the raw pair C3 A9 reads as one
// é because it is valid UTF-8. In UTF-7, +AOk- is U+00E9, also é. A change to the fallback order
// tends to break several of these rows at once.
TEST(MimeRealMail, WhatAPersonSees) {
  // The forwarded message is 308 bytes because its attachment covers the whole inner source,
  // headers and inner parts included, up to but not including the line break before the outer
  // delimiter. In the digest the parts have no headers of their own and start with an empty line;
  // inside multipart/digest such a part defaults to message/rfc822, so each is listed as an
  // attachment without a name and again as a nested message. The first has 23 + 16 + 2 + 4 = 45
  // bytes, and the second is one longer because "second" has one letter more than "first".
  const RealMail cases[] = {
      {"raw Latin-1 bytes in the header block, one decoding for all of it",
       "From: \"J\xFCrgen Schm\xFCrgen\" <js@example.de>\n"
       "To: Fr\xE4nzi <f@example.de>, \"M\xFCller, Heinz\" <hm@example.de>\n"
       "Subject: Fr\xF6sche\n"
       "Content-Type: text/plain; charset=iso-8859-1\n"
       "Content-Transfer-Encoding: 8bit\n"
       "\n"
       "Gr\xFC\xDF"
       "e\n",
       "From: Jürgen Schmürgen <js@example.de>\n"
       "To: Fränzi <f@example.de>, Müller, Heinz <hm@example.de>\n"
       "Subject: Frösche\n"
       "Text: Grüße\n"},
      {"raw UTF-8 in the header block",
       "From: Zo\xC3\xAB \xC3\x9Cnal <z@example.tr>\n"
       "To: \"Fran\xC3\xA7ois\" <f@example.fr>\n"
       "Subject: R\xC3\xA9sum\xC3\xA9\n"
       "MIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=m\n"
       "\n"
       "--m\n"
       "Content-Type: text/plain; charset=utf-8\n"
       "\n"
       "Voil\xC3\xA0.\n"
       "--m\n"
       "Content-Type: application/pdf\n"
       "Content-Disposition: attachment; filename=\"CV \xC3\xA9t\xC3\xA9.pdf\"\n"
       "\n"
       "%PDF\n"
       "--m--\n",
       "From: Zoë Ünal <z@example.tr>\n"
       "To: François <f@example.fr>\n"
       "Subject: Résumé\n"
       "Text: Voilà.\n"
       "Attachment: CV été.pdf (application/pdf, 4 bytes)\n"},
      {"a raw 8-bit byte inside encoded words",
       "From: Anna <a@example.com>\n"
       "To: Heinz =?iso-8859-1?Q?M\xFCller?= <m@example.com>\n"
       "Cc: =?iso-8859-1?Q?J\xFCrgen?= <j@example.com>\n"
       "Subject: =?iso-8859-1?Q?M\xFCller?=\n"
       "Content-Type: multipart/mixed; boundary=\"b1\"\n"
       "\n"
       "--b1\n"
       "Content-Type: text/plain\n"
       "\n"
       "Anbei.\n"
       "--b1\n"
       "Content-Type: application/pdf; name=\"=?iso-8859-1?Q?M\xFCller.pdf?=\"\n"
       "Content-Disposition: attachment\n"
       "\n"
       "%PDF\n"
       "--b1--\n",
       "From: Anna <a@example.com>\n"
       "To: Heinz Müller <m@example.com>\n"
       "Cc: Jürgen <j@example.com>\n"
       "Subject: Müller\n"
       "Text: Anbei.\n"
       "Attachment: Müller.pdf (application/pdf, 4 bytes)\n"},
      {"Windows-1252 names and text",
       "From: =?Windows-1252?Q?Ren=E9_=93Bob=94_Smith?= <bob@example.com>\n"
       "To: team@example.com\n"
       "Subject: =?windows-1252?Q?Budget_=80_2024?=\n"
       "MIME-Version: 1.0\n"
       "Content-Type: multipart/mixed;\n"
       "\tboundary=\"----=_NextPart_000_0001_01D9A1B2.C3D4E5F0\"\n"
       "\n"
       "This is a multi-part message in MIME format.\n"
       "\n"
       "------=_NextPart_000_0001_01D9A1B2.C3D4E5F0\n"
       "Content-Type: text/plain;\n"
       "\tcharset=\"windows-1252\"\n"
       "Content-Transfer-Encoding: quoted-printable\n"
       "\n"
       "It=92s =80 10.\n"
       "------=_NextPart_000_0001_01D9A1B2.C3D4E5F0\n"
       "Content-Type: application/vnd.ms-excel;\n"
       "\tname=\"=?windows-1252?Q?Budget_=80.xls?=\"\n"
       "Content-Transfer-Encoding: base64\n"
       "Content-Disposition: attachment;\n"
       "\tfilename=\"=?windows-1252?Q?Budget_=80.xls?=\"\n"
       "\n"
       "0M8R4KGxGuE=\n"
       "------=_NextPart_000_0001_01D9A1B2.C3D4E5F0--\n",
       "From: René “Bob” Smith <bob@example.com>\n"
       "To: team@example.com\n"
       "Subject: Budget € 2024\n"
       "Text: It’s € 10.\n"
       "Attachment: Budget €.xls (application/vnd.ms-excel, 8 bytes)\n"},
      {"Windows-1252 punctuation labelled ISO-8859-1, or written raw",
       "From: =?iso-8859-1?Q?Ren=E9_=93Bob=94?= <r@example.com>\n"
       "Subject: =?ISO-8859-1?Q?Caf=E9_=96?= \x93menu\x94\n"
       "Content-Type: text/plain; charset=\"iso-8859-1\"\n"
       "Content-Transfer-Encoding: quoted-printable\n"
       "\n"
       "=93Quoted=94 =96 it=92s =80 5, caf=E9.\n",
       "From: René “Bob” <r@example.com>\n"
       "Subject: Café – “menu”\n"
       "Text: “Quoted” – it’s € 5, café.\n"},
      {"a long file name in continued RFC 2231 parameters",
       "From: tb@example.org\n"
       "Subject: Bericht\n"
       "Content-Type: multipart/mixed; boundary=\"------------t2231\"\n"
       "\n"
       "--------------t2231\n"
       "Content-Type: text/plain; charset=UTF-8\n"
       "\n"
       "Anbei.\n"
       "--------------t2231\n"
       "Content-Type: application/pdf;\n"
       " name*0*=UTF-8''Jahresbericht%20f%C3%BCr%20die%20Gesch%C3%A4ftsf%C3%BChrung;\n"
       " name*1*=%20%E2%80%93%20Entwurf.pdf\n"
       "Content-Disposition: attachment;\n"
       " filename*0*=UTF-8''Jahresbericht%20f%C3%BCr%20die%20Gesch%C3%A4ftsf%C3%BChrung;\n"
       " filename*1*=%20%E2%80%93%20Entwurf.pdf\n"
       "Content-Transfer-Encoding: base64\n"
       "\n"
       "JVBERg==\n"
       "--------------t2231--\n",
       "From: tb@example.org\n"
       "Subject: Bericht\n"
       "Text: Anbei.\n"
       "Attachment: Jahresbericht für die Geschäftsführung – Entwurf.pdf (application/pdf, 4 "
       "bytes)\n"},
      {"ISO-2022-JP names and text",
       "From: =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?= <t@example.jp>\n"
       "To: yamada@example.jp\n"
       "Subject: =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=\n"
       "MIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=\"jp\"\n"
       "\n"
       "--jp\n"
       "Content-Type: text/plain; charset=ISO-2022-JP\n"
       "Content-Transfer-Encoding: 7bit\n"
       "\n"
       "\x1b$B%F%9%H\x1b(B\n"
       "--jp\n"
       "Content-Type: application/pdf; name=\"=?ISO-2022-JP?B?GyRCO3FOQRsoQi5wZGY=?=\"\n"
       "Content-Disposition: attachment; filename=\"=?ISO-2022-JP?B?GyRCO3FOQRsoQi5wZGY=?=\"\n"
       "Content-Transfer-Encoding: base64\n"
       "\n"
       "JVBERg==\n"
       "--jp--\n",
       "From: テスト <t@example.jp>\n"
       "To: yamada@example.jp\n"
       "Subject: テスト\n"
       "Text: テスト\n"
       "Attachment: 資料.pdf (application/pdf, 4 bytes)\n"},
      {"UTF-7",
       "From: =?utf-7?Q?Andr+AOk-?= <a@example.com>\n"
       "Subject: =?UTF-7?Q?Caf+AOk-?=\n"
       "Content-Type: text/plain; charset=UTF-7\n"
       "\n"
       "Hi +AOk-\n",
       "From: André <a@example.com>\n"
       "Subject: Café\n"
       "Text: Hi é\n"},
      {"uuencoded attachment",
       "From: old@example.com\n"
       "Subject: file\n"
       "Content-Type: multipart/mixed; boundary=u\n"
       "\n"
       "--u\n"
       "Content-Type: text/plain\n"
       "\n"
       "The file.\n"
       "--u\n"
       "Content-Type: application/octet-stream; name=\"hello.txt\"\n"
       "Content-Transfer-Encoding: x-uuencode\n"
       "Content-Disposition: attachment; filename=\"hello.txt\"\n"
       "\n"
       "begin 644 hello.txt\n"
       "&:&5L;&\\*\n"
       "`\n"
       "end\n"
       "--u--\n",
       "From: old@example.com\n"
       "Subject: file\n"
       "Text: The file.\n"
       "Attachment: hello.txt (application/octet-stream, 6 bytes)\n"},
      {"OpenPGP signed",
       "From: Signer <s@example.org>\n"
       "To: r@example.org\n"
       "Subject: signed\n"
       "MIME-Version: 1.0\n"
       "Content-Type: multipart/signed; micalg=pgp-sha256;\n"
       " protocol=\"application/pgp-signature\";\n"
       " boundary=\"------------sig0123\"\n"
       "\n"
       "This is an OpenPGP/MIME signed message (RFC 4880 and 3156)\n"
       "--------------sig0123\n"
       "Content-Type: multipart/mixed; boundary=\"------------mix4567\"\n"
       "\n"
       "--------------mix4567\n"
       "Content-Type: text/plain; charset=UTF-8; format=flowed\n"
       "Content-Transfer-Encoding: 7bit\n"
       "\n"
       "Signed hello.\n"
       "--------------mix4567--\n"
       "\n"
       "--------------sig0123\n"
       "Content-Type: application/pgp-signature; name=\"OpenPGP_signature.asc\"\n"
       "Content-Description: OpenPGP digital signature\n"
       "Content-Disposition: attachment; filename=\"OpenPGP_signature.asc\"\n"
       "\n"
       "-----BEGIN PGP SIGNATURE-----\n"
       "-----END PGP SIGNATURE-----\n"
       "\n"
       "--------------sig0123--\n",
       "From: Signer <s@example.org>\n"
       "To: r@example.org\n"
       "Subject: signed\n"
       "Text: Signed hello.\n"
       "Attachment: OpenPGP_signature.asc (application/pgp-signature, 60 bytes)\n"},
      {"S/MIME signed",
       "From: Signer <s@example.org>\n"
       "Subject: smime\n"
       "Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\";\n"
       "\tmicalg=SHA1; boundary=\"----=_NextPart_000_0010\"\n"
       "\n"
       "------=_NextPart_000_0010\n"
       "Content-Type: multipart/alternative; boundary=\"----=_NextPart_001_0011\"\n"
       "\n"
       "------=_NextPart_001_0011\n"
       "Content-Type: text/plain; charset=\"us-ascii\"\n"
       "\n"
       "Plain.\n"
       "------=_NextPart_001_0011\n"
       "Content-Type: text/html; charset=\"us-ascii\"\n"
       "\n"
       "<p>Plain.</p>\n"
       "------=_NextPart_001_0011--\n"
       "\n"
       "------=_NextPart_000_0010\n"
       "Content-Type: application/x-pkcs7-signature; name=\"smime.p7s\"\n"
       "Content-Transfer-Encoding: base64\n"
       "Content-Disposition: attachment; filename=\"smime.p7s\"\n"
       "\n"
       "MIAGCSqGSIb3DQEHAqCAMIACAQE=\n"
       "\n"
       "------=_NextPart_000_0010--\n",
       "From: Signer <s@example.org>\n"
       "Subject: smime\n"
       "Text: Plain.\n"
       "Html: <p>Plain.</p>\n"
       "Attachment: smime.p7s (application/x-pkcs7-signature, 20 bytes)\n"},
      {"a forwarded message with its own attachment",
       "From: Fwd <f@example.com>\n"
       "To: boss@example.com\n"
       "Subject: Fwd: Report\n"
       "Content-Type: multipart/mixed; boundary=\"outer\"\n"
       "\n"
       "--outer\n"
       "Content-Type: text/plain\n"
       "\n"
       "See below.\n"
       "--outer\n"
       "Content-Type: message/rfc822\n"
       "Content-Disposition: attachment; filename=\"Report.eml\"\n"
       "\n"
       "From: =?utf-8?Q?Orig=C3=AFnal?= <o@example.com>\n"
       "To: f@example.com\n"
       "Subject: Report\n"
       "Content-Type: multipart/mixed; boundary=\"inner\"\n"
       "\n"
       "--inner\n"
       "Content-Type: text/plain\n"
       "\n"
       "Numbers attached.\n"
       "--inner\n"
       "Content-Type: text/csv; name=\"q1.csv\"\n"
       "Content-Disposition: attachment; filename=\"q1.csv\"\n"
       "\n"
       "a,b\n"
       "--inner--\n"
       "--outer--\n",
       "From: Fwd <f@example.com>\n"
       "To: boss@example.com\n"
       "Subject: Fwd: Report\n"
       "Text: See below.\n"
       "Attachment: Report.eml (message/rfc822, 308 bytes)\n"
       "Nested:\n"
       "  From: Origïnal <o@example.com>\n"
       "  To: f@example.com\n"
       "  Subject: Report\n"
       "  Text: Numbers attached.\n"
       "  Attachment: q1.csv (text/csv, 3 bytes)\n"},
      {"an inline image of an HTML message",
       "From: Designer <d@example.com>\n"
       "Subject: logo\n"
       "Content-Type: multipart/related; type=\"multipart/alternative\"; boundary=\"rel\"\n"
       "\n"
       "--rel\n"
       "Content-Type: multipart/alternative; boundary=\"alt\"\n"
       "\n"
       "--alt\n"
       "Content-Type: text/plain; charset=utf-8\n"
       "\n"
       "Logo below.\n"
       "--alt\n"
       "Content-Type: text/html; charset=utf-8\n"
       "\n"
       "<p>Logo below.</p><img src=\"cid:image001.png@01D9ABCD.12345670\">\n"
       "--alt--\n"
       "--rel\n"
       "Content-Type: image/png; name=\"image001.png\"\n"
       "Content-Transfer-Encoding: base64\n"
       "Content-ID: <image001.png@01D9ABCD.12345670>\n"
       "Content-Disposition: inline; filename=\"image001.png\"\n"
       "\n"
       "iVBORw0KGgo=\n"
       "--rel--\n",
       "From: Designer <d@example.com>\n"
       "Subject: logo\n"
       "Text: Logo below.\n"
       "Html: <p>Logo below.</p><img src=\"cid:image001.png@01D9ABCD.12345670\">\n"
       "Inline: image001.png@01D9ABCD.12345670 (image/png, 8 bytes)\n"},
      {"8-bit text without MIME headers, as older Unix programs send it",
       "From: root@example.org\n"
       "Subject: cron\n"
       "\n"
       "Gr\xFC\xDF"
       "e aus M\xFCnchen\n",
       "From: root@example.org\n"
       "Subject: cron\n"
       "Text: Grüße aus München\n"},
      {"a list digest",
       "From: list@example.org\n"
       "Subject: Digest, Vol 1\n"
       "Content-Type: multipart/mixed; boundary=\"d1\"\n"
       "\n"
       "--d1\n"
       "Content-Type: text/plain\n"
       "\n"
       "Today's topics: 2\n"
       "--d1\n"
       "Content-Type: multipart/digest; boundary=\"d2\"\n"
       "\n"
       "--d2\n"
       "\n"
       "From: one@example.org\n"
       "Subject: first\n"
       "\n"
       "One.\n"
       "--d2\n"
       "\n"
       "From: two@example.org\n"
       "Subject: second\n"
       "\n"
       "Two.\n"
       "--d2--\n"
       "--d1--\n",
       "From: list@example.org\n"
       "Subject: Digest, Vol 1\n"
       "Text: Today's topics: 2\n"
       "Attachment: (no name) (message/rfc822, 45 bytes)\n"
       "Attachment: (no name) (message/rfc822, 46 bytes)\n"
       "Nested:\n"
       "  From: one@example.org\n"
       "  Subject: first\n"
       "  Text: One.\n"
       "Nested:\n"
       "  From: two@example.org\n"
       "  Subject: second\n"
       "  Text: Two.\n"},
      {"a multipart whose boundary never appears",
       "From: a@example.com\n"
       "Subject: lost\n"
       "Content-Type: multipart/mixed; boundary=\"ab\"\n"
       "\n"
       "Hello, the body without any delimiter.\n",
       "From: a@example.com\n"
       "Subject: lost\n"
       "Text: Hello, the body without any delimiter.\n"},
      {"a content type without its subtype",
       "From: a@example.com\n"
       "Subject: no subtype\n"
       "Content-Type: text; charset=iso-8859-1\n"
       "\n"
       "Gr\xFC\xDF"
       "e\n",
       "From: a@example.com\n"
       "Subject: no subtype\n"
       "Text: Grüße\n"},
      {"parameters folded onto the next line without their semicolon",
       "From: a@example.com\n"
       "Subject: photo\n"
       "Content-Type: multipart/mixed\n"
       "\tboundary=\"b\"\n"
       "\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "Photo attached.\n"
       "--b\n"
       "Content-Type: image/jpeg\n"
       "Content-Transfer-Encoding: base64\n"
       "Content-Disposition: attachment\n"
       "\tfilename=\"photo.jpg\"\n"
       "\n"
       "/9j/4AAQ\n"
       "--b--\n",
       "From: a@example.com\n"
       "Subject: photo\n"
       "Text: Photo attached.\n"
       "Attachment: photo.jpg (image/jpeg, 6 bytes)\n"},
      {"no blank line between the header block and the first part",
       "From: a@example.com\n"
       "Subject: tight\n"
       "Content-Type: multipart/mixed; boundary=\"b\"\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "Hello.\n"
       "--b\n"
       "Content-Type: application/pdf; name=\"a.pdf\"\n"
       "\n"
       "%PDF\n"
       "--b--\n",
       "From: a@example.com\n"
       "Subject: tight\n"
       "Text: Hello.\n"
       "Attachment: a.pdf (application/pdf, 4 bytes)\n"},
      {"a header block that no empty line ends",
       "From: script@example.com\n"
       "Subject: report\n"
       "Disk almost full.\n"
       "X-Not-A-Header: it is the text now\n",
       "From: script@example.com\n"
       "Subject: report\n"
       "Text: Disk almost full.\nX-Not-A-Header: it is the text now\n"},
  };
  // The last rows cover damaged structure, where the rule is that no text gets lost. A boundary
  // that never appears leaves the whole body as one text. A type of just "text" still has its
  // charset applied. A parameter on a folded line counts even without the semicolon before it. A
  // delimiter line directly after the headers ends them and opens the first part. A line that is
  // no header, such as "Disk almost full.", ends the block too, and whatever follows is text, even
  // when it looks like a header.
  for (const RealMail& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the habit names
    // the row that failed. Comparing whole views also catches extra output: a signature listed
    // twice, or an inline image that is also an attachment, adds a line and fails the row. In the
    // signed cases the inner multiparts leave no trace of their own; their texts and HTML appear
    // directly in the one body.
    EXPECT_EQ(person_view(read_message(c.message)), c.seen) << c.habit;
  }
}

}  // namespace
}  // namespace orvel::mail::mime
