// The pure rules behind message images, links, copies and attachment files: link verdicts,
// image tokens and types, visible plain text, and files written without overwriting.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/attachments.h"
#include "media/message_copy.h"
#include "orvel/runtime/image_host.h"
#include "orvel/runtime/link_open.h"
#include "orvel/testing/stored_json.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::runtime {
namespace {

namespace fs = std::filesystem;
using shell_ops::LinkWarning;
using ::testing::ElementsAre;
using W = LinkWarning;

// Table-driven: each address goes through `url_verdict`, which either refuses it (no value) or
// gives the host it would reach plus the warnings to show. The rows pin the host after
// lower-casing, percent-decoding and removal of brackets, user information and port.
TEST(UrlVerdict, SchemeAuthorityAndWarnings) {
  struct Case {
    const char* url;
    std::optional<std::string> host;  // none: refused
    // Compared as a vector, so the order counts: an IP host on an unusual port expects `kIpHost`
    // before `kUntrusted`, and user information or a port adds one `kUntrusted` at the end.
    std::vector<W> reasons;
  };
  // The port is judged against the scheme: https with 443 or with an empty port gives no warning,
  // while https with 80 and http with 443 both do. An IPv6 host loses its brackets, and an escape
  // is decoded before the host is judged, so `%65xample` becomes `example` without a warning.
  const Case cases[] = {
      {"HTTPS://Example.COM:443/a", "example.com", {}},
      {"http://example.com:80", "example.com", {}},
      {"https://example.com:8443/", "example.com", {W::kUntrusted}},
      {"https://example.com:080/", "example.com", {W::kUntrusted}},
      {"https://example.com:/", "example.com", {}},
      {"https://user:pw@example.com/", "example.com", {W::kUntrusted}},
      {"https://a@b@example.com/", "example.com", {W::kUntrusted}},
      {"http://192.168.1.10/x", "192.168.1.10", {W::kIpHost}},
      {"http://[::1]/", "::1", {W::kIpHost}},
      {"http://[2001:db8::1]:8080/", "2001:db8::1", {W::kIpHost, W::kUntrusted}},
      {"http://example.123/", "example.123", {W::kIpHost}},
      {"http://example.0x1F./", "example.0x1f.", {W::kIpHost}},
      {"http://xn--80ak6aa92e.com/", "xn--80ak6aa92e.com", {W::kPunycode}},
      {"http://пример.рф/", "пример.рф", {W::kPunycode}},
      {"http://%65xample.com/", "example.com", {}},
      {"https://example.com/a b", "example.com", {}},
      {"ftp://example.com/", std::nullopt, {}},
      {"mailto:ann@example.com", std::nullopt, {}},
      {"https:/example.com", std::nullopt, {}},
      {"https:///path", std::nullopt, {}},
      {"https://exa mple.com/", std::nullopt, {}},
      {"https://ex%zzample.com/", std::nullopt, {}},
      {"https://ex%ffample.com/", std::nullopt, {}},
      {"https://[::1/", std::nullopt, {}},
      {"https://exa\tmple.com/", std::nullopt, {}},
      // Escapes that decode to a NUL, other controls or white space beyond ASCII; an escape
      // cut short at the end of the host; white space and controls beyond ASCII as written.
      {"https://ex%00ample.com/", std::nullopt, {}},
      {"https://ex%c2%9fample.com/", std::nullopt, {}},
      {"https://ex%e3%80%80ample.com/", std::nullopt, {}},
      {"https://example.com%", std::nullopt, {}},
      {"https://example.com%4", std::nullopt, {}},
      {"https://exa\u00a0mple.com/", std::nullopt, {}},
      {"https://exa\u2028mple.com/", std::nullopt, {}},
      {"https://exa\u009fmple.com/", std::nullopt, {}},
      // Capitals beyond ASCII lower-case in full.
      {"https://\u00d6BB.example/", "\u00f6bb.example", {W::kPunycode}},
      {"https://\u0130.example/", "i\u0307.example", {W::kPunycode}},
      {"http://[::1]x/", "::1", {W::kIpHost}},
      {"http://example.0x/", "example.0x", {W::kIpHost}},
      {"http://example../", "example..", {}},
      {"http://xn--/", "xn--", {W::kPunycode}},
      {"http://xn-/", "xn-", {}},
      // A last label of digits wins over letters beyond ASCII: one warning, never both.
      {"http://\u043f\u0440\u0438\u043c\u0435\u0440.1/",
       "\u043f\u0440\u0438\u043c\u0435\u0440.1",
       {W::kIpHost}},
      {"https://exa\u3000mple.com/", std::nullopt, {}},
      {"https://exa\u1680mple.com/", std::nullopt, {}},
      {"https://example.com\u0085/", std::nullopt, {}},
      {"https://user@[::1]:443/", "::1", {W::kIpHost, W::kUntrusted}},
      // The authority ends at a backslash, "?" or "#": what follows names no host.
      {"https://example.com\\@evil.com/", "example.com", {}},
      {"https://example.com#@evil.com", "example.com", {}},
      {"https://example.com?@evil.com", "example.com", {}},
      // Empty user information is still user information; each scheme has its own default port.
      {"https://@example.com/", "example.com", {W::kUntrusted}},
      {"http://example.com:443/", "example.com", {W::kUntrusted}},
      {"https://example.com:80/", "example.com", {W::kUntrusted}},
      {"https://exa\u2007mple.com/", std::nullopt, {}},
      {"https://exa\fmple.com/", std::nullopt, {}},
      {"https://exa\x7fmple.com/", std::nullopt, {}},
      {"https://[]/", std::nullopt, {}},
      {"https://:443/", std::nullopt, {}},
      {"https://user@/", std::nullopt, {}},
      {"https://[%3A%3A1]/", "::1", {W::kIpHost}},
      {"https://%C3%96bb.example/", "\u00f6bb.example", {W::kPunycode}},
      {"https://example.com%e2%80%a8/", std::nullopt, {}},
      // A final sigma lower-cases as one.
      {"https://example.\u03a3\u0391\u03a3/", "example.\u03c3\u03b1\u03c2", {W::kPunycode}},
  };
  for (const auto& c : cases) {
    const auto verdict = shell_ops::url_verdict(c.url);
    // A row without a host expects a refusal; its `reasons` are not looked at, since a refused
    // address has no verdict to carry them.
    if (!c.host) {
      EXPECT_FALSE(verdict.has_value()) << c.url;
      continue;
    }
    // The verdict is dereferenced just below, so a refusal here has to end the test; `c.url` in
    // the message tells which row stopped it.
    ASSERT_TRUE(verdict.has_value()) << c.url;
    EXPECT_EQ(verdict->host, *c.host) << c.url;
    EXPECT_EQ(verdict->reasons, c.reasons) << c.url;
  }
}

// Calls the host check directly, without an address around it. The second argument lists the hosts
// that a lookalike is measured against.
TEST(HostReasons, PunycodeAndLookalikeOnceEach) {
  // A host equal to a listed one is the real one, so it must not be reported as a lookalike of
  // itself.
  EXPECT_TRUE(shell_ops::host_reasons("example.com", {"example.com"}).empty());
  EXPECT_THAT(shell_ops::host_reasons("xn--80ak6aa92e.com", {}), ElementsAre(W::kPunycode));
  // The digit one stands where the listed host has the letter l. The host is plain ASCII, so the
  // lookalike warning comes alone, without `kPunycode`.
  EXPECT_THAT(shell_ops::host_reasons("examp1e.com", {"example.com"}), ElementsAre(W::kLookalike));
}

// A token reads as message id, dash, number, and `token_message` returns the first part. Zero and
// negative ids are refused, as are a missing or non-numeric second part and a third part, as in
// "7-0-1".
TEST(ImageTokens, MessageIdOfToken) {
  // "+12-3" gives 12 because a leading plus is accepted, while "-4-1" gives nothing. The row of
  // twenty nines exceeds a signed 64-bit integer and must be refused rather than wrapped or
  // capped.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"12-3", 12},
      {"+12-3", 12},
      {"0-3", std::nullopt},
      {"-4-1", std::nullopt},
      {"12", std::nullopt},
      {"12-", std::nullopt},
      {"12-a", std::nullopt},
      {"a1-2", std::nullopt},
      {"99999999999999999999-1", std::nullopt},
      {"7-0-1", std::nullopt},
  };
  for (const auto& [token, id] : cases) EXPECT_EQ(image_host::token_message(token), id) << token;
}

// Maps a declared media type to the extension an opened image gets. The type is trimmed of Unicode
// white space and compared without regard to case, so " IMAGE/JPEG " gives "jpg".
TEST(ImageTokens, OpenExtensionByType) {
  // SVG is an image type yet has no extension here, so it takes the same path as text: no value.
  // "image/pjpeg" shares "jpg" with the ordinary JPEG type.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" IMAGE/JPEG ", "jpg"},      {"image/pjpeg", "jpg"},           {"image/png", "png"},
      {"image/heic", "heic"},       {"image/svg+xml", std::nullopt},  {"", std::nullopt},
      {"text/plain", std::nullopt}, {"\u00A0image/png\u3000", "png"}, {"\timage/GIF\n", "gif"},
  };
  for (const auto& [mime, ext] : cases) EXPECT_EQ(image_host::open_image_ext(mime), ext) << mime;
}

// Window labels match exactly or by prefix, and case counts. Adding a kind of window that shows
// images means extending the accepted labels as well as the list below.
TEST(ImageTokens, WindowsThatShowImages) {
  // "compose-" and "print-" are accepted with nothing after the dash, so the prefix alone decides
  // and the rest of the label is not examined.
  for (const char* window : {"main", "print", "compose-", "compose-7", "print-", "print-2"}) {
    EXPECT_TRUE(image_host::window_shows_images(window)) << window;
  }
  // "compose" without its dash is refused although "print" without one is accepted: "print" is a
  // label in its own right, "compose" is just the start of a prefix.
  for (const char* window : {"meeting", "Main", "compose", "settings", ""}) {
    EXPECT_FALSE(image_host::window_shows_images(window)) << window;
  }
}

// `read_tokens` gives the whole list or nothing. Callers can therefore rely on a list that was
// read having an entry for each one that was stored.
TEST(ImageTokens, OneBadEntrySpoilsTheList) {
  EXPECT_EQ(image_host::read_tokens(
                R"([{"token":"1-0","source":{"kind":"remote","url":"https://a/x.png"}}])")
                ->size(),
            1u);
  // The second entry has a source kind that is not known. The result is no list at all, not a list
  // of one holding the first entry.
  EXPECT_FALSE(image_host::read_tokens(R"([{"token":"1-0","source":{"kind":"remote","url":"u"}},
      {"token":"1-1","source":{"kind":"ftp"}}])"));
  // The top level must be an array; even an empty object is refused instead of being read as an
  // empty list.
  EXPECT_FALSE(image_host::read_tokens("{}"));
  // A token or a source named twice spoils its entry; other members are read over.
  EXPECT_FALSE(image_host::read_tokens(
      R"([{"token":"1-0","token":"1-1","source":{"kind":"remote","url":"https://a/x.png"}}])"));
  // Both sources are of shapes that are accepted when alone, so it is the repetition that spoils
  // the entry. Taking the first or the last one would leave it open which image the token names.
  EXPECT_FALSE(image_host::read_tokens(R"([{"token":"1-0","source":{"kind":"cid","contentId":"a"},)"
                                       R"("source":{"kind":"remote","url":"https://a/x.png"}}])"));
  // The unknown member "x" is given twice and still does no harm: repetition matters for the
  // members that are read, not for those that are passed over.
  EXPECT_EQ(image_host::read_tokens(
                R"([{"token":"1-0","x":1,"x":2,"source":{"kind":"cid","contentId":"a"}}])")
                ->size(),
            1u);
  // Inside the source too: a key of it given twice spoils the list, as does a data length
  // outside 32 bits.
  EXPECT_FALSE(image_host::read_tokens(
      R"([{"token":"1-0","source":{"kind":"remote","url":"https://b/y.png","url":"https://a/x.png"}}])"));
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit length can hold. Cut to
  // 32 bits it would become 0.
  EXPECT_FALSE(image_host::read_tokens(
      R"([{"token":"1-0","source":{"kind":"data","mime":"image/png","len":4294967296}}])"));
}

// `visible_text` works line by line: it drops quoted lines and the signature when asked to, trims
// line ends, and folds runs of blank lines into one. The rows switch the two flags separately to
// show which rule removes what.
TEST(VisibleText, SignatureQuotesAndForwardedHeaders) {
  using message_copy::QuotedSpan;
  // Several rules in one text: three blank lines between "Hi" and "Bye" become one, the blanks
  // after "Bye" go, the separator starts the signature, and the final newline is not kept.
  const std::string sig = "Hi\n\n\n\nBye  \n-- \nJane\nPhone 1\n";
  // The forwarded header follows a signature. The signature must stop there, or hiding it would
  // also hide the whole forwarded message.
  const std::string fwd = "Top\n-- \nJane\nBegin forwarded message:\nFrom: Bob\nBody\n";
  // Byte offsets for the spans: "Mine" starts at 0, "> old line" at 5, "> more" at 16 and "After"
  // at 23. A line counts as quoted when its first byte lies in a quoted span, so 5 to 20 takes the
  // lines at 5 and 16, although 20 falls in the middle of the second.
  const std::string quoted = "Mine\n> old line\n> more\nAfter\n";
  // The quoted span starts inside "> old line" and ends mid-line of "> more".
  const std::vector<QuotedSpan> spans = {{5, 20, true}, {0, 4, false}};
  struct Case {
    const char* name;
    // Some rows name the strings above and others a literal. For a literal the reference binds to
    // a temporary, which lives as long as the array because the array is brace-initialised;
    // building a `Case` in another way could leave it dangling.
    const std::string& text;
    // Start, end and whether the span is a quotation. The span 0 to 4 with `false` covers "Mine",
    // which stays visible even when quotes are hidden.
    std::vector<QuotedSpan> spans;
    bool show_quoted;
    bool show_signature;
    std::string out;
  };
  // A separator is two dashes, then a blank or no-break space, then nothing but white space. The
  // end of a span is exclusive: in the last row the span 8 to 33 covers the header line, while "X"
  // begins at byte 33 and is kept.
  const Case cases[] = {
      {"signature dropped", sig, {}, true, false, "Hi\n\nBye"},
      {"signature kept", sig, {}, true, true, "Hi\n\nBye\n--\nJane\nPhone 1"},
      {"forward ends the signature",
       fwd,
       {},
       true,
       false,
       "Top\nBegin forwarded message:\nFrom: Bob\nBody"},
      {"quoted lines dropped", quoted, spans, false, true, "Mine\nAfter"},
      {"quoted lines kept", quoted, spans, true, true, "Mine\n> old line\n> more\nAfter"},
      // A span from the second byte of "> old line" leaves that line, which begins before it.
      {"line begun before the span",
       quoted,
       {{6, 20, true}},
       false,
       true,
       "Mine\n> old line\nAfter"},
      {"span past the end", quoted, {{16, 900, true}}, false, true, "Mine\n> old line"},
      {"two dashes alone are text", "A\n--\nB\n", {}, true, false, "A\n--\nB"},
      {"two dashes and words are text", "A\n-- x\nB\n", {}, true, false, "A\n-- x\nB"},
      {"no-break space separator", "A\n--\xc2\xa0\nB\n", {}, true, false, "A"},
      {"only blank lines", "\n\n  \n", {}, true, true, ""},
      // White space is Unicode's: an ideographic space indents a header and ends a line.
      {"indented forward header",
       "A\n-- \nJane\n\u3000-----Original Message-----\nOld\n",
       {},
       true,
       false,
       "A\n\u3000-----Original Message-----\nOld"},
      {"separator with trailing wide space", "A\n-- \u3000\r\nB\n", {}, true, false, "A"},
      {"line ends trimmed", "A\u3000\u00a0\nB\u2007\n", {}, true, true, "A\nB"},
      // Only a blank or a no-break space may follow the dashes; after it any Unicode white
      // space, the next-line and line-separator characters included.
      {"tab after the dashes is text", "A\n--\t\nB\n", {}, true, false, "A\n--\nB"},
      {"separator with next-line and line separator",
       "A\n-- \u0085\u2028\nB\n",
       {},
       true,
       false,
       "A"},
      {"wide space after the dashes is text", "A\n--\u3000\nB\n", {}, true, false, "A\n--\nB"},
      {"only Unicode white space", "\u2028\n\u0085\f\n\u3000\n", {}, true, true, ""},
      // The header test lowers ASCII letters only and reads the line trimmed.
      {"capital forward header",
       "A\n-- \nJ\n\t---------- FORWARDED MESSAGE ---------\nX\n",
       {},
       true,
       false,
       "A\n\t---------- FORWARDED MESSAGE ---------\nX"},
      // A quoted header line is quoted first: dropped without quotes, it still ends the
      // signature, as every quoted line does.
      {"quoted forward header",
       "A\n-- \nJ\nBegin forwarded message:\nX\n",
       {{8, 33, true}},
       false,
       false,
       "A\nX"},
  };
  for (const auto& c : cases) {
    // The spans are offsets into the text as stored, so they are passed with the untrimmed text;
    // trimming it beforehand would shift them.
    EXPECT_EQ(message_copy::visible_text(c.text, c.spans, c.show_quoted, c.show_signature), c.out)
        << c.name;
  }
}

// `trusted_links` keeps a link when the stored list has an entry with its number and host that is
// neither mismatched nor suspicious, and the link itself passes too. Each rejected link below
// fails for a different reason.
TEST(TrustedLinks, OnlyLinksTheStoredListVouchesFor) {
  using message_copy::LinkEntry;
  // Builds a link as the message body gives it. The strings are taken by value and moved, so rows
  // can pass literals.
  const auto link = [](std::uint32_t idx, std::string target, std::string host, bool mismatch) {
    LinkEntry e;
    e.idx = idx;
    e.target = std::move(target);
    e.host = std::move(host);
    e.mismatch = mismatch;
    return e;
  };
  // Stored entries for the numbers 0 to 4. Only entry 2 is marked suspicious; the others would
  // vouch for a link that agrees with them.
  const std::string stored = R"([
    {"idx":0,"host":"a.example","displayUrl":"a.example","mismatch":false,"suspicious":false},
    {"idx":1,"host":"b.example","displayUrl":"b.example","mismatch":false,"suspicious":false},
    {"idx":2,"host":"c.example","displayUrl":"c.example","mismatch":false,"suspicious":true},
    {"idx":3,"host":"d.example","displayUrl":"d.example","mismatch":false,"suspicious":false},
    {"idx":4,"host":"e.example","displayUrl":"e.example","mismatch":false,"suspicious":false}])";
  // Link 0 matches its entry apart from capitals. Link 1 names another host, 2 is suspicious in
  // the store, 3 has a target that is no web address, 4 is itself marked as a mismatch, and 5 has
  // no stored entry.
  const std::vector<LinkEntry> raw = {
      link(0, "https://A.example/x", "A.EXAMPLE", false),
      link(1, "https://other.example/", "other.example", false),
      link(2, "https://c.example/", "c.example", false),
      link(3, "javascript:alert(1)", "d.example", false),
      link(4, "https://e.example/", "e.example", true),
      link(5, "https://f.example/", "f.example", false),
  };
  const auto kept = message_copy::trusted_links(raw, stored);
  // The size is asserted before `kept[0]` is read, and it also proves that the other five links
  // were dropped.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].idx, 0u);
  // An empty list and an unreadable one lead to the same answer: no link is kept. A failed read
  // must not mean that there was nothing to object to.
  EXPECT_TRUE(message_copy::trusted_links(raw, "[]").empty());
  EXPECT_TRUE(message_copy::trusted_links(raw, "not json").empty());
  // Any entry of the link's number may vouch for it, not only the first.
  const std::string twice = R"([
    {"idx":0,"host":"z.example","displayUrl":"z.example","mismatch":false,"suspicious":false},
    {"idx":0,"host":"a.example","displayUrl":"a.example","mismatch":false,"suspicious":false},
    {"idx":1,"host":"other.example","displayUrl":"o","mismatch":false,"suspicious":true},
    {"idx":1,"host":"other.example","displayUrl":"o","mismatch":true,"suspicious":false}])";
  const auto vouched = message_copy::trusted_links(raw, twice);
  // Link 0 is kept through its second entry, although the first names another host. Link 1 has the
  // right host in both entries, but one is suspicious and the other a mismatch, so neither vouches
  // for it.
  ASSERT_EQ(vouched.size(), 1u);
  EXPECT_EQ(vouched[0].idx, 0u);
  // An index past 32 bits is no link number: the list does not read, rather than naming link 0.
  const std::string wide =
      R"([{"idx":4294967296,"host":"a.example","displayUrl":"a.example","mismatch":false,)"
      R"("suspicious":false}])";
  // Cut to 32 bits, 4294967296 is 0, and the entry's host is that of link 0. A truncating read
  // would therefore vouch for link 0 by an entry that never named it.
  EXPECT_FALSE(shell_ops::read_links(wide));
  EXPECT_TRUE(message_copy::trusted_links(raw, wide).empty());
}

// A stored link list that is not a JSON text vouches for no link: the link is "not found"
// rather than opened on the strength of a damaged row.
TEST(TrustedLinks, StoredListsThatAreNotJsonReadAsNone) {
  const std::string stored =
      R"([{"idx":0,"host":"a.example","displayUrl":"a.example","mismatch":false,)"
      R"("suspicious":false}])";
  // The undamaged text must read first; otherwise the refusals in the loop could come from
  // something else in the text than the damage.
  ASSERT_TRUE(shell_ops::read_links(stored));
  // Each copy carries the damaged `text` and a `what` that names the damage, which is printed when
  // such a copy is read after all.
  for (const auto& d : orvel::testing::not_json_copies(stored)) {
    EXPECT_FALSE(shell_ops::read_links(d.text)) << d.what;
  }
}

// Stored spans are read all or nothing, like the image tokens. A list that lost one damaged record
// would show quoted text as the sender's own.
TEST(StoredQuoteSpans, ReadOnlyAsWholeRecords) {
  // The kind becomes a flag: "quoted" gives true and "inline" gives false. The order of the stored
  // records is kept.
  EXPECT_EQ(message_copy::read_spans(R"([{"span":{"start":5,"end":20},"kind":"quoted"},)"
                                     R"({"span":{"start":0,"end":4},"kind":"inline"}])"),
            (std::vector<message_copy::QuotedSpan>{{5, 20, true}, {0, 4, false}}));
  // One defect per text: a kind in the wrong case, a negative offset, a fractional one, a missing
  // end, a null kind, and text left over after the closing bracket.
  for (const char* bad : {R"([{"span":{"start":5,"end":20},"kind":"Quoted"}])",
                          R"([{"span":{"start":-1,"end":20},"kind":"quoted"}])",
                          R"([{"span":{"start":1.5,"end":20},"kind":"quoted"}])",
                          R"([{"span":{"start":5},"kind":"quoted"}])",
                          R"([{"span":{"start":5,"end":20},"kind":null}])",
                          R"([{"span":{"start":5,"end":20},"kind":"quoted"}] x)"}) {
    EXPECT_FALSE(message_copy::read_spans(bad)) << bad;
  }
}

// Shared helpers for tests that work on real files. GoogleTest builds a new fixture object for
// each test, so each one has its own `dir_` and the same folder names can be used again without
// meeting files of another test.
class AttachmentFiles : public ::testing::Test {
 protected:
  static std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
  }
  // Gives the permission bits alone, without the file type. `lstat` does not follow links, so a
  // link would be reported with its own mode and not that of its target.
  static unsigned mode_of(const fs::path& path) {
    // Zeroed first because the result of `lstat` is not checked: for a path that does not exist
    // the function returns 0, which fails the comparisons with 0700 and 0600.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  // A file that cannot be opened reads as an empty string, just like an empty file. Tests
  // therefore compare with non-empty content such as "keep".
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  orvel::testing::TempDir dir_;
};

// `write_unique` picks the first free name and returns the path it wrote. The folder is not made
// here, so the first call has to create it.
TEST_F(AttachmentFiles, NamesAreNumberedAndNothingIsOverwritten) {
  const fs::path folder = dir_.path() / "downloads";
  std::vector<std::string> names;
  for (const char* text : {"one", "two", "three"}) {
    auto written = attachments::write_unique(folder, "a.txt", bytes(text), false);
    ASSERT_TRUE(written.has_value()) << written.error().what;
    names.push_back(written->filename().string());
  }
  // The number goes before the extension and starts at 1 with the second file, so the names still
  // open with the same application.
  EXPECT_THAT(names, ElementsAre("a.txt", "a (1).txt", "a (2).txt"));
  // The first file must still hold its own text after two more writes under the same wanted name.
  EXPECT_EQ(read(folder / "a.txt"), "one");
  // The process mask can be read only by setting it. It is set to 0 for a moment and then put
  // back, so that the expectation below fits whatever mask the test runs under.
  const auto umask_now = ::umask(0);
  ::umask(umask_now);
  // An ordinary download gets the usual mode for new files: with a mask of 022 that is 0644. The
  // private copies in the next test ignore this rule.
  EXPECT_EQ(mode_of(folder / "a.txt"), 0666u & ~umask_now);

  // A link planted at the name is never written through: the next number is taken.
  const fs::path target = dir_.path() / "victim";
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // content is on disk before the link is made.
  std::ofstream(target) << "keep";
  fs::create_symlink(target, folder / "b.txt");
  auto beside = attachments::write_unique(folder, "b.txt", bytes("new"), false);
  ASSERT_TRUE(beside.has_value());
  // The link itself occupies the name "b.txt", whatever it points to, so the first free name is
  // the one with 1.
  EXPECT_EQ(beside->filename(), "b (1).txt");
  EXPECT_EQ(read(target), "keep");
}

// With the last argument true, the folder gets mode 0700 and the file 0600, both exact and not
// dependent on the process mask.
TEST_F(AttachmentFiles, PrivateCopiesAreOwnerOnly) {
  const fs::path folder = dir_.path() / "open" / "1" / "42";
  auto written = attachments::write_unique(folder, "x.pdf", bytes("%PDF"), true);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(*written), 0600u);
  // An attachment without content is still an attachment: the file must be made, with size 0, and
  // not be reported as a failure.
  auto empty = attachments::write_unique(folder, "empty.txt", {}, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST_F(AttachmentFiles, AllTenThousandNamesTaken) {
  const fs::path folder = dir_.path() / "full";
  fs::create_directories(folder);
  std::ofstream(folder / "r.txt") << "";
  // The plain name plus the numbers 1 to 9999 make 10000 names, which is as far as the search goes
  // before it gives up.
  for (std::uint32_t n = 1; n <= 9999; ++n) {
    std::ofstream(folder / ("r (" + std::to_string(n) + ").txt")) << "";
  }
  auto written = attachments::write_unique(folder, "r.txt", bytes("x"), false);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().what, "no free file name");
  // The count is unchanged after the failure, so the refused write left neither an extra name nor
  // a temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 10000);
}

// `save_into` takes a bare file name, not a path. Everything that could lead to another folder is
// refused before anything is written.
TEST_F(AttachmentFiles, SaveIntoRefusesPathTricks) {
  const fs::path folder = dir_.path() / "chosen";
  // The backslash is refused too, although it is an ordinary character in a POSIX file name. The
  // empty name and the two dot names would denote a folder and not a file.
  for (const char* name : {"", ".", "..", "../escape.txt", "a/b.txt", "a\\b.txt", "/etc/passwd"}) {
    auto written = attachments::save_into(folder, name, bytes("x"));
    ASSERT_FALSE(written.has_value()) << name;
    EXPECT_EQ(written.error().what, "not a plain file name") << name;
  }
  // The folder does not exist even after seven refused saves, which shows that the name is checked
  // before the folder is made.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
  auto plain = attachments::save_into(folder, "ok.txt", bytes("x"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->parent_path(), folder);
}

// A folder written with a trailing slash or a "." step is still the folder: the saved file
// stays where it was written.
TEST_F(AttachmentFiles, SaveIntoTakesEverySpellingOfTheFolder) {
  const fs::path folder = dir_.path() / "chosen";
  const std::string base = folder.string();
  for (const std::string& spelled : {base, base + "/", base + "//", base + "/.", base + "/./"}) {
    SCOPED_TRACE(spelled);
    // The same file name is used for each spelling. Each save has to find the files of the earlier
    // ones and take a name of its own, which the count at the end confirms.
    auto written = attachments::save_into(spelled, "ok.txt", bytes("x"));
    ASSERT_TRUE(written.has_value()) << written.error().what;
    EXPECT_TRUE(fs::exists(*written));
    // `equivalent` asks the file system whether both paths are the same folder. Comparing the path
    // texts would fail for spellings such as a trailing "/.".
    EXPECT_TRUE(fs::equivalent(written->parent_path(), folder));
  }
  // Five spellings, five files in one folder: no spelling led elsewhere and no save replaced an
  // earlier file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 5);
}

// `replace_at` is for a path the user has picked, so unlike `write_unique` it does overwrite. What
// it replaces is the directory entry itself.
TEST_F(AttachmentFiles, ReplaceAtReplacesTheChosenFileNotALinkTarget) {
  const fs::path target = dir_.path() / "victim";
  std::ofstream(target) << "keep";
  const fs::path chosen = dir_.path() / "chosen.txt";
  fs::create_symlink(target, chosen);
  ASSERT_TRUE(attachments::replace_at(chosen, bytes("new")).has_value());
  EXPECT_EQ(read(chosen), "new");
  // The link is gone and a regular file has taken its place. Writing through the link would have
  // left it standing and changed "victim" instead.
  EXPECT_FALSE(fs::is_symlink(chosen));
  EXPECT_EQ(read(target), "keep");
}

TEST_F(AttachmentFiles, OpenCopiesAreClearedAndMadeAgainOwnerOnly) {
  const fs::path open = dir_.path() / "caches" / "open";
  // The folder and its parent do not exist yet; clearing must create them, so that the caller need
  // not distinguish a first run.
  ASSERT_TRUE(attachments::clear_open_copies(open).has_value());
  EXPECT_EQ(mode_of(open), 0700u);
  ASSERT_TRUE(attachments::write_unique(open / "1" / "2", "a.txt", bytes("x"), true).has_value());
  ASSERT_TRUE(attachments::clear_open_copies(open).has_value());
  // The nested folders "1" and "2" are removed along with the file, while the open folder itself
  // remains.
  EXPECT_TRUE(fs::is_empty(open));
}

// A stored downloads folder may hold a NUL byte, which no file-system path can: the system
// would see only the part before it, so the work must fail there and touch nothing, neither
// making the shorter folder nor emptying it.
TEST_F(AttachmentFiles, AFolderWithANulByteIsRefusedAndNothingElseIsTouched) {
  // The length 2 is needed: built from the literal alone, the string would end at the NUL and be
  // empty. The result is the stem, a NUL and an "x".
  const auto with_nul = [&](const char* stem) {
    return fs::path(dir_.path().string() + "/" + stem + std::string("\0x", 2));
  };
  // "kept" really exists and holds a file, so a path cut at its NUL would reach a real folder
  // where damage can be seen.
  fs::create_directories(dir_.path() / "kept");
  std::ofstream(dir_.path() / "kept" / "file.txt") << "keep";
  // Generic because the calls return results with different value types; it reduces them to the
  // error, or to nothing when the call succeeded.
  const auto error_of = [](const auto& result) -> std::optional<attachments::FileError> {
    if (result) return std::nullopt;
    return result.error();
  };
  struct Case {
    const char* name;
    std::function<std::optional<attachments::FileError>()> run;
  };
  // The stems are chosen by what a cut path would do: "made" and "chosen" do not exist and would
  // be created, while "kept" would gain a file or be emptied.
  const Case cases[] = {
      {"save to the downloads folder",
       [&] {
         return error_of(attachments::write_unique(with_nul("made"), "a.txt", bytes("x"), false));
       }},
      {"private copy",
       [&] {
         return error_of(attachments::write_unique(with_nul("kept"), "b.txt", bytes("x"), true));
       }},
      {"save into a chosen folder",
       [&] { return error_of(attachments::save_into(with_nul("chosen"), "c.txt", bytes("x"))); }},
      {"open copies emptied",
       [&] { return error_of(attachments::clear_open_copies(with_nul("kept"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.run();
    // Reports the unexpected success and goes on, so that the remaining operations and the checks
    // of the folders still run.
    if (!error) {
      ADD_FAILURE() << "succeeded";
      continue;
    }
    EXPECT_EQ(error->code, std::make_error_code(std::errc::invalid_argument)) << error->what;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "made"));
  EXPECT_FALSE(fs::exists(dir_.path() / "chosen"));
  EXPECT_EQ(read(dir_.path() / "kept" / "file.txt"), "keep");
  // The content of the old file was checked above; the count shows in addition that the private
  // copy was not written beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "kept"), fs::directory_iterator()),
            1);
}

// `may_open` decides from the stored class first. "openable" and "in_app" open; "save_only" opens
// just for some pairs of name and type; "unknown" does not open, even for a plain text file.
TEST_F(AttachmentFiles, MayOpenByStoredClassAndName) {
  struct Case {
    const char* danger;
    const char* name;
    const char* mime;
    bool opens;
  };
  // Under "save_only" name and type have to agree: "report.docx" opens with its own office type
  // and is refused when declared as a PDF. The same "scan.pdf" opens as "openable" and is refused
  // as "save_only", so the class is not overruled by a familiar type.
  const Case cases[] = {
      {"openable", "scan.pdf", "application/pdf", true},
      {"in_app", "invite.ics", "text/calendar", true},
      {"save_only", "notes.txt", "text/plain", true},
      {"save_only", "song.mp3", "audio/mpeg", true},
      {"save_only", "report.docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", true},
      {"save_only", "scan.pdf", "application/pdf", false},
      // An office name whose declared type disagrees is no office document to the classifier.
      {"save_only", "report.docx", "application/pdf", false},
      {"save_only", "budget.xls", "text/plain", false},
      {"save_only", "invite.ics", "text/calendar", false},
      {"save_only", "run.exe", "application/octet-stream", false},
      {"unknown", "notes.txt", "text/plain", false},
  };
  for (const auto& c : cases) {
    attachments::AttachmentFileRow row;
    row.danger = c.danger;
    row.file_name = c.name;
    row.mime = c.mime;
    EXPECT_EQ(attachments::may_open(row), c.opens) << c.danger << " " << c.name;
  }
}

// `xdg_download_dir` reads the folder from "user-dirs.dirs" in the given configuration folder, and
// returns nothing when no usable one is named there.
TEST_F(AttachmentFiles, XdgDownloadFolder) {
  const fs::path config = dir_.path() / "config";
  fs::create_directories(config);
  // This folder is never created: the function works on the text of the path and does not require
  // the home to exist.
  const std::string home = (dir_.path() / "home").string();
  EXPECT_EQ(attachments::xdg_download_dir(home, config.string()), std::nullopt);
  // The comment line is passed over and `$HOME` is replaced by the home handed in, not by that of
  // the running process. Opening the stream truncates the file, so the later writes replace this
  // content.
  std::ofstream(config / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(attachments::xdg_download_dir(home, config.string()), fs::path(home) / "Fetched");
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
  // A value that is the home folder itself counts as not set; otherwise downloads would land
  // directly in the home.
  EXPECT_EQ(attachments::xdg_download_dir(home, config.string()), std::nullopt);
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"relative\"\n";
  // A relative value has no defined starting point, so it is refused instead of being resolved
  // against the current folder.
  EXPECT_EQ(attachments::xdg_download_dir(home, config.string()), std::nullopt);
}

}  // namespace
}  // namespace orvel::runtime
namespace orvel::runtime {
namespace {

// The calendar preview takes the first event without RECURRENCE-ID, else the first event, and
// refuses a calendar with no event at all; a message's text parts join with a blank line.
TEST(AttachmentPreview, EventChoiceAndJoinedText) {
  // Runs a preview with the class "in_app", without which no preview is made at all. The message
  // id 7 reappears in the result for an attached message.
  const auto run = [](std::string name, std::string mime, std::string_view body) {
    attachments::AttachmentFileRow row;
    row.file_name = std::move(name);
    row.mime = std::move(mime);
    row.danger = "in_app";
    row.attachment_id = 42;
    row.message_id = 7;
    const std::vector<std::uint8_t> bytes(body.begin(), body.end());
    return attachments::preview(row, bytes, {"me@x.example"}, nullptr);
  };
  const std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  const std::string tail = "END:VCALENDAR\r\n";
  // `moved` adds a RECURRENCE-ID, which marks a single changed occurrence of a series as opposed
  // to the event that defines it.
  const auto event = [](std::string_view title, bool moved) {
    // The first operand is made a `std::string` so that the conditional literal and the title can
    // be joined with `+`.
    return std::string("BEGIN:VEVENT\r\nUID:u\r\n") +
           (moved ? "RECURRENCE-ID:20300102T100000Z\r\n" : "") +
           "DTSTART:20300102T110000Z\r\nSUMMARY:" + std::string(title) + "\r\nEND:VEVENT\r\n";
  };
  struct Case {
    const char* name;
    std::string calendar;
    std::optional<std::string> title;  // none: "calendar has no event"
  };
  // With two moved events the first is taken, although neither is a master; with a moved one
  // before a master the master wins. The byte 0xFF in a title is no valid UTF-8 and comes back as
  // the replacement character, three bytes long.
  const Case cases[] = {
      {"only a to-do", head + "BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n" + tail, std::nullopt},
      {"only moved ones", head + event("First \xff", true) + event("Second", true) + tail,
       "First \xEF\xBF\xBD"},
      {"master after a moved one", head + event("Moved", true) + event("Master", false) + tail,
       "Master"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The type wins over the name: an .eml named calendar is an invitation.
    auto got = run("x.eml", "text/calendar", c.calendar);
    if (!c.title) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "calendar has no event");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ((*got)["type"], "invite");
    EXPECT_EQ((*got)["invite"]["title"], *c.title);
  }

  // Here the type says nothing, so the name decides, and its capitals do not matter. The two text
  // parts of the mixed message are to be joined.
  auto eml = run("x.EML", "application/octet-stream",
                 "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                 "Content-Type: text/plain\r\n\r\none\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                 "two\r\n--b--\r\n");
  ASSERT_TRUE(eml.has_value()) << eml.error().message;
  EXPECT_EQ((*eml)["body"]["text"], "one\n\ntwo");
  EXPECT_TRUE((*eml)["body"]["html"].is_null());
  EXPECT_EQ((*eml)["body"]["messageId"], 7);
  // The attached message has no such headers: a missing subject becomes an empty text, while
  // sender and date become null.
  EXPECT_EQ((*eml)["subject"], "");
  EXPECT_TRUE((*eml)["from"].is_null());
  EXPECT_TRUE((*eml)["date"].is_null());
}

// The kind comes from the class first, then the calendar type, the calendar name, the message
// type and the message name, in that order; type and name in ASCII case only, the class exactly.
TEST(AttachmentPreview, KindByClassTypeThenName) {
  // All rows use this one calendar text, even those that are read as a message, so a difference in
  // the result can come only from the name, the type and the class.
  const std::string calendar =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:u\r\n"
      "DTSTART:20300102T110000Z\r\nSUMMARY:Planning\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::vector<std::uint8_t> bytes(calendar.begin(), calendar.end());
  struct Case {
    const char* name;
    const char* mime;
    const char* danger;
    const char* type;  // empty: "no in-app preview for this type"
  };
  const Case cases[] = {
      {"x.ics", "message/rfc822", "in_app", "invite"},
      {"x.txt", "TEXT/Calendar", "in_app", "invite"},
      {"x.txt", "Message/RFC822", "in_app", "eml"},
      {"X.EmL", "application/octet-stream", "in_app", "eml"},
      {".ics", "application/octet-stream", "in_app", "invite"},
      {"x.eml", "text/calendar", "In_App", ""},
      {"x.ics", "text/calendar", "save_only", ""},
      {"x.ics", "text/calendar", "openable", ""},
      {"ics", "text/plain", "in_app", ""},
      {"x.ics ", "text/calendar; method=REQUEST", "in_app", ""},
      {"x.\u0130CS", "application/octet-stream", "in_app", ""},
      {"x.eml.txt", "text/plain", "in_app", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mime + " " + c.danger);
    attachments::AttachmentFileRow row;
    row.file_name = c.name;
    row.mime = c.mime;
    row.danger = c.danger;
    row.attachment_id = 3;
    row.message_id = 4;
    const auto got = attachments::preview(row, bytes, {}, nullptr);
    // An empty `type` marks a refused row; the code is checked along with the text because callers
    // tell an unsupported type from a failed read by it.
    if (*c.type == '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, kernel::ErrorCode::kUnsupported);
      EXPECT_EQ(got.error().message, "no in-app preview for this type");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ((*got)["type"], c.type);
  }
}

// The attached message's HTML comes back rendered with no working link; without an HTML part
// there is none, and the profile is the simple one.
TEST(AttachmentPreview, AnAttachedMessagesHtmlIsRenderedInert) {
  attachments::AttachmentFileRow row;
  row.attachment_id = 42;
  // Parses a raw message with the default limits and renders its HTML for the attachment in `row`,
  // whose id ends up in the image names.
  const auto html_of = [&](std::string_view raw) {
    auto parsed = mail::mime::parse(raw, mail::mime::MimeLimits{});
    EXPECT_TRUE(parsed.has_value());
    return attachments::eml_html(*parsed, row, std::nullopt);
  };
  const auto linked = html_of(
      "Content-Type: text/html\r\n\r\n<p><a href=\"https://x.example/\">one</a> <a "
      "href=\"https://y.example/\">two</a></p>\r\n");
  ASSERT_TRUE(linked.html.has_value());
  EXPECT_THAT(*linked.html, ::testing::HasSubstr("data-inert-link=\""));
  // Both links lose their `href`; what remains is the marker attribute, so a click in the preview
  // has no address to follow.
  EXPECT_THAT(*linked.html, ::testing::Not(::testing::HasSubstr("href=")));
  EXPECT_TRUE(linked.profile.contains("simple"));
  // Its images are named under "eml" and the attachment id, through the image scheme.
  const auto pictured =
      html_of("Content-Type: text/html\r\n\r\n<p>logo <img src=\"cid:logo@x\" alt=\"l\"></p>\r\n");
  ASSERT_TRUE(pictured.html.has_value());
  // The name is built from "eml", the attachment id 42 and, after a dash, the number 0 for the
  // message's one image.
  EXPECT_THAT(*pictured.html, ::testing::HasSubstr("orvel-img://localhost/c/eml42-0"));
  const auto plain = html_of("Content-Type: text/plain\r\n\r\nonly text\r\n");
  EXPECT_EQ(plain.html, std::nullopt);
  // The whole profile is compared, so a member added to it later has to be added here as well,
  // even for a message without HTML.
  EXPECT_EQ(plain.profile, nlohmann::json::parse(R"({"remoteImages":0,"trackersRemoved":0,
                                                    "explicitBg":false,"hasDarkCss":false,
                                                    "simple":true})"));
}

}  // namespace
}  // namespace orvel::runtime
