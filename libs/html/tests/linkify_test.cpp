/*
 * Runs the address finder over short plain texts and checks which stretches it reports. Some cases
 * compare the full Found record, with its target, offsets and mail flag; the others go through
 * spans and compare just the matched text.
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

// In the first case the hit starts at 6 and is 15 bytes long, so it ends at 21, before the full
// stop.
TEST(Linkify, WebAddresses) {
  EXPECT_THAT(find("Visit www.example.com."),
              ElementsAre(Found{"https://www.example.com", 6, 21, false}));
  EXPECT_THAT(spans("(see https://example.com/a)"), ElementsAre("https://example.com/a"));
  EXPECT_THAT(spans("https://en.wikipedia.org/wiki/A_(b)"),
              ElementsAre("https://en.wikipedia.org/wiki/A_(b)"));
  EXPECT_THAT(spans("xhttps://example.com /https://example.com .www.example.com @www.example.com"),
              IsEmpty());
  EXPECT_THAT(spans("http://localhost/x"), IsEmpty());
  // An address with user details gives nothing, not even a mail hit for the part around the @.
  EXPECT_THAT(spans("https://user:pw@example.com/ https://user@example.com/"), IsEmpty());
  EXPECT_THAT(spans("\u201chttps://example.com/q\u201d and \u00abwww.example.org\u00bb"),
              ElementsAre("https://example.com/q", "www.example.org"));
  EXPECT_THAT(find(""), IsEmpty());
}

TEST(Linkify, EmailAddresses) {
  EXPECT_THAT(find("mail john.doe@example.com now"),
              ElementsAre(Found{"mailto:john.doe@example.com", 5, 25, true}));
  EXPECT_THAT(spans("'bob@example.com"), ElementsAre("bob@example.com"));
  EXPECT_THAT(spans(".bob@example.com"), IsEmpty());
  EXPECT_THAT(spans("-bob@example.com"), IsEmpty());
  EXPECT_THAT(spans("bo..b@example.com"), IsEmpty());
  EXPECT_THAT(spans("bob.@example.com"), IsEmpty());
  // The part before the @ may have 64 characters but not 65.
  EXPECT_THAT(spans(std::string(65, 'a') + "@example.com"), IsEmpty());
  EXPECT_THAT(spans(std::string(64, 'a') + "@example.com"),
              ElementsAre(std::string(64, 'a') + "@example.com"));
  EXPECT_THAT(spans("bob@example.com/x"), IsEmpty());
  EXPECT_THAT(spans("bob@example.c"), IsEmpty());
  EXPECT_THAT(spans("bob@example.com."), ElementsAre("bob@example.com"));
  EXPECT_THAT(spans("a@example.com b@example.org"), ElementsAre("a@example.com", "b@example.org"));
}

}  // namespace
}  // namespace orvel::html::linkify
