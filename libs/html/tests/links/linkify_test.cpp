/*
 * Pins down where the address finder starts and ends a hit in plain text, for web and mail
 * addresses alike. Beyond the basic cases it covers trimming of closing punctuation, the byte
 * limits, Unicode on either side of a candidate, and inputs built to make a naive scan quadratic.
 * Most checks go through spans, which reduces each hit to its matched text.
 */
#include "orvel/html/linkify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::html::linkify {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The matched text of each hit, for compact expectations.
std::vector<std::string> spans(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& hit : find(text)) out.emplace_back(text.substr(hit.start, hit.end - hit.start));
  return out;
}

TEST(Linkify, WebAddresses) {
  EXPECT_THAT(find("Visit www.example.com."),
              ElementsAre(Found{"https://www.example.com", 6, 21, false}));
  EXPECT_THAT(spans("(see https://example.com/a)"), ElementsAre("https://example.com/a"));
  EXPECT_THAT(spans("https://en.wikipedia.org/wiki/A_(b)"),
              ElementsAre("https://en.wikipedia.org/wiki/A_(b)"));
  // A letter, slash, dot or @ directly before the candidate blocks it.
  EXPECT_THAT(spans("xhttps://example.com /https://example.com .www.example.com @www.example.com"),
              IsEmpty());
  EXPECT_THAT(spans("http://localhost/x"), IsEmpty());
  // User details rule out the web address, and the part around the @ must not come back as a mail
  // hit either.
  EXPECT_THAT(spans("https://user:pw@example.com/ https://user@example.com/"), IsEmpty());
  EXPECT_THAT(spans("\u201chttps://example.com/q\u201d and \u00abwww.example.org\u00bb"),
              ElementsAre("https://example.com/q", "www.example.org"));
  // Broken UTF-8 right before an address never swallows its first letter.
  EXPECT_THAT(spans("\xe2https://example.com/a \xf0\x90www.example.org \xc3@x"),
              ElementsAre("https://example.com/a", "www.example.org"));
  EXPECT_THAT(find(""), IsEmpty());
}

TEST(Linkify, TrailingPunctuationAndTheLengthLimit) {
  // A closing bracket at the end stays while it has an opening partner inside the address: one "("
  // here saves one ")" and the other two are trimmed.
  EXPECT_THAT(spans("https://example.com/a_(b)))"), ElementsAre("https://example.com/a_(b)"));
  EXPECT_THAT(spans("https://example.com/x]..!)"), ElementsAre("https://example.com/x"));
  // Round, square and curly brackets are balanced separately, so each kind keeps its one pair.
  EXPECT_THAT(spans("https://example.com/(a)[b]{c})]},."),
              ElementsAre("https://example.com/(a)[b]{c}"));
  // Trimming stops at the first character that may stay, so the dot before the balanced last
  // bracket is kept.
  EXPECT_THAT(spans("https://example.com/((a).)"), ElementsAre("https://example.com/((a).)"));
  // 4,096 bytes after trimming is the longest hit, whatever punctuation follows.
  const std::string longest = "https://example.com/" + std::string(4076, 'a');
  // The prefix is 20 bytes and 4076 letters follow, which makes exactly 4096 once the punctuation
  // is trimmed.
  EXPECT_THAT(spans(longest + ")..."), ElementsAre(longest));
  // One letter more gives 4097 bytes, and the candidate is dropped, not shortened.
  EXPECT_THAT(spans(longest + "a..."), IsEmpty());
}

// Hostile bodies: every candidate of a long run, and every character of a long tail of
// punctuation, must cost a bounded amount, or one message stalls the reader.
TEST(Linkify, LongRunsOfCandidatesAndPunctuation) {
  EXPECT_THAT(spans("see www.example.com" + std::string(3000000, ')')),
              ElementsAre("www.example.com"));
  std::string run;
  // Each repeat is 6 bytes and offers a new start after its bracket, so the run holds 400,000
  // candidates that all reach to its end.
  for (int i = 0; i < 400000; ++i) run += "(www.a";
  const auto hits = find(run + std::string(2400000, '.'));
  // Must be an ASSERT, since the lines below index the first hit.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].end, run.size());
  EXPECT_LE(hits[0].end - hits[0].start, 4096u);
  // Starts lie 6 bytes apart, so the earliest one that fits the limit is less than 6 bytes short
  // of it: 682 repeats without the first bracket make 4091 bytes, while 683 would make 4097.
  EXPECT_GT(hits[0].end - hits[0].start, 4096u - 6u);
}

TEST(Linkify, EmailAddresses) {
  EXPECT_THAT(find("mail john.doe@example.com now"),
              ElementsAre(Found{"mailto:john.doe@example.com", 5, 25, true}));
  EXPECT_THAT(spans("'bob@example.com"), ElementsAre("bob@example.com"));
  EXPECT_THAT(spans(".bob@example.com"), IsEmpty());
  EXPECT_THAT(spans("-bob@example.com"), IsEmpty());
  EXPECT_THAT(spans("bo..b@example.com"), IsEmpty());
  EXPECT_THAT(spans("bob.@example.com"), IsEmpty());
  // 65 bytes before the @ is one too many, and the finder does not fall back to the last 64.
  EXPECT_THAT(spans(std::string(65, 'a') + "@example.com"), IsEmpty());
  EXPECT_THAT(spans(std::string(64, 'a') + "@example.com"),
              ElementsAre(std::string(64, 'a') + "@example.com"));
  EXPECT_THAT(spans("bob@example.com/x"), IsEmpty());
  EXPECT_THAT(spans("bob@example.c"), IsEmpty());
  EXPECT_THAT(spans("bob@example.com."), ElementsAre("bob@example.com"));
  EXPECT_THAT(spans("a@example.com b@example.org"), ElementsAre("a@example.com", "b@example.org"));
}

// Unicode at each edge of a candidate: white space and wide punctuation stop it, Unicode
// letters glue it to what stands before, and lengths of local parts count bytes.
TEST(Linkify, UnicodeEdges) {
  struct Case {
    std::string text;
    std::vector<std::string> hits;
  };
  const std::string e_acute = "\u00e9";
  // Each accented letter takes two bytes in UTF-8, so 33 of them make 66 bytes, over the limit of
  // 64 although far fewer characters. Cutting 2 bytes removes one whole letter and leaves exactly
  // 64.
  std::string wide_local;
  for (int i = 0; i < 33; ++i) wide_local += e_acute;
  // 253 bytes: three labels of 63, one of 57 and "com".
  const std::string long_domain = std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                                  std::string(63, 'a') + "." + std::string(57, 'b') + ".com";
  // The last label of a mail domain needs two characters, not two bytes: a single u-umlaut fails
  // and two pass. A quote inside an overlong local part gives a new start, so "b'" before 64
  // letters still yields a hit, while "b" alone does not. One letter put before long_domain breaks
  // both limits, with 254 bytes in all and a first label of 64.
  const std::vector<Case> cases = {
      {"see www.x.com\u1680more", {"www.x.com"}},
      {"see www.x.com\u205fmore", {"www.x.com"}},
      {"see www.x.com\uff01", {"www.x.com"}},
      {"see www.x.com\u2026", {"www.x.com"}},
      {"see (www.x.com/a)\u2026)", {"www.x.com/a"}},
      {"see www.x.com/(a)\u2026)", {"www.x.com/(a)"}},
      {"\u00a0www.x.com", {"www.x.com"}},
      {e_acute + "www.x.com", {}},
      {"\u0663www.x.com", {}},
      {"WWW.X.COM", {"WWW.X.COM"}},
      {"a@b\u00fc.de", {"a@b\u00fc.de"}},
      {"a@bu.\u00fc", {}},
      {"a@bu.\u00fc\u00fc", {"a@bu.\u00fc\u00fc"}},
      {"a@bu.d3", {}},
      {"''a@x.com", {"a@x.com"}},
      {e_acute + "'a@x.com", {e_acute + "'a@x.com"}},
      {"-'a@x.com", {"a@x.com"}},
      {".a@x.com", {}},
      {wide_local + "@x.com", {}},
      {wide_local.substr(2) + "@x.com", {wide_local.substr(2) + "@x.com"}},
      {"http://x.com/@y.de", {"http://x.com/@y.de"}},
      {"see http://a.bc/(x]) end", {"http://a.bc/(x])"}},
      {"see http://a.bc/x).) end", {"http://a.bc/x"}},
      {"see http://a.bc/(x.) end", {"http://a.bc/(x.)"}},
      {"HtTpS://x.com", {"HtTpS://x.com"}},
      {"http://x.com\u007fz", {"http://x.com"}},
      {"http://x.com\u3001z", {"http://x.com"}},
      {"http://x.com\u0085z", {"http://x.com"}},
      {"1http://x.com", {}},
      {"www.x.com@y.de", {"www.x.com@y.de"}},
      {"a@-b.com", {}},
      {"a@b..com", {}},
      {"a@b.com-", {"a@b.com"}},
      {"a@b.com./", {"a@b.com"}},
      {"%www.x.com &www.x.com +www.x.com -www.x.com :www.x.com =www.x.com _www.x.com", {}},
      {"?www.x.com !www.x.com #www.x.com", {"www.x.com", "www.x.com", "www.x.com"}},
      {"http://.x.com http://x.com./a http://x.com:99999/ https://", {}},
      {"https://:@x.com/", {"https://:@x.com/"}},
      {"'" + std::string(64, 'a') + "@x.com", {std::string(64, 'a') + "@x.com"}},
      {"b'" + std::string(64, 'a') + "@x.com", {std::string(64, 'a') + "@x.com"}},
      {"b" + std::string(64, 'a') + "@x.com", {}},
      {"a@b.com+x@c.de", {"a@b.com"}},
      {"a@b.com@c.de", {}},
      {"a@b.c\u00f6m", {"a@b.c\u00f6m"}},
      {"x@" + std::string(63, 'a') + ".com", {"x@" + std::string(63, 'a') + ".com"}},
      {"x@" + std::string(64, 'a') + ".com", {}},
      {"x@" + long_domain, {"x@" + long_domain}},
      {"x@b" + long_domain, {}},
      {"a+b%c_d@x.com", {"a+b%c_d@x.com"}},
      {"\u2019www.x.com http://x.com/a' http://x.com/b* http://1.2.3.4/ http://[::1]/",
       {"www.x.com", "http://x.com/a", "http://x.com/b", "http://1.2.3.4/"}},
      {"http://x.com/a\u200bb", {"http://x.com/a\u200bb"}},
      {"\u00b2www.x.com \u00bdwww.x.com \u2160www.x.com", {}},
      {"a@x.co\u00b2 a@x.com\u0663", {}},
  };
  // Whole lists are compared, so an extra hit or a wrong order fails as well; the input is printed
  // to identify the case.
  for (const auto& c : cases) EXPECT_EQ(spans(c.text), c.hits) << c.text;
}

}  // namespace
}  // namespace orvel::html::linkify
