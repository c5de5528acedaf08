// Meeting links in free text, their providers and the openable test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/core/conference.h"

namespace {

using namespace orvel::core::conference;
using Found = std::pair<std::string, std::string>;
using std::nullopt;

// A host matches by its whole name or, for some providers, as a subdomain that starts after a dot:
// "acme.zoom.us" passes and "notzoom.us" does not. User name, password and port are removed before
// the comparison, and letter case is ignored. A bare host is not a meeting, and shared sites such
// as discord.com or vk.com also need the right path.
TEST(Conference, Providers) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://meet.google.com/abc-defg-hij", "Google Meet"},
      {"https://acme.zoom.us/j/123?pwd=x", "Zoom"},
      {"https://notzoom.us/j/123", nullopt},
      {"https://user:pw@zoom.us:443/j/1", "Zoom"},
      {"https://zoom.us", nullopt},
      {"https://zoom.us/", nullopt},
      {"https://teams.microsoft.com/l/meetup-join/x", "Microsoft Teams"},
      {"https://discord.com/channels/1/2", "Discord"},
      {"https://discord.com/invite/x", nullopt},
      {"https://discord.gg/abc", "Discord"},
      {"https://app.slack.com/huddle/T1/C2", "Slack huddle"},
      {"https://app.slack.com/client/T1", nullopt},
      {"https://slack.com/huddle/T1", nullopt},
      {"https://vk.com/call/join/abc", "VK Calls"},
      {"https://vk.com/id1", nullopt},
      {"https://telemost.360.yandex.ru/j/123", "Yandex Telemost"},
      {"https://talk.kontur.ru/room", "Kontur.Talk"},
      {"HTTPS://MEET.GOOGLE.COM/ABC", "Google Meet"},
      {"http://meet.google.com/abc", nullopt},
      {"https://example.com/meet.google.com/x", nullopt},
      {"https:///x", nullopt},
      // The path starts at the first "/" after the scheme, even past a query or fragment mark.
      {"https://zoom.us#/", nullopt},
      {"https://meet.google.com?x", nullopt},
      {"https://zoom.us.example.com/j/1", nullopt},
      {"https://Acme.Zoom.US:8443/j/1", "Zoom"},
  };
  for (const auto& [link, provider] : cases) EXPECT_EQ(provider_of(link), provider) << link;
}

// Only an https link with something after the scheme may be opened. White space, control
// characters, backslash, backtick and angle brackets each rule a link out wherever they stand,
// including the non-ASCII forms U+0085 and U+00A0.
TEST(Conference, Openable) {
  EXPECT_TRUE(is_openable("https://meet.google.com/abc"));
  EXPECT_TRUE(is_openable("HTTPS://x.example"));
  EXPECT_FALSE(is_openable("http://x.example"));
  EXPECT_FALSE(is_openable("https://"));
  EXPECT_FALSE(is_openable("https://x.example/a b"));
  EXPECT_FALSE(is_openable("https://x.example/a\\b"));
  EXPECT_FALSE(is_openable("https://x.example/a`b"));
  EXPECT_FALSE(is_openable("https://x.example/a\u0085b"));
  EXPECT_FALSE(is_openable("https://x.example/a\u00a0b"));
  EXPECT_FALSE(is_openable("https://x.example/<b>"));
  // The prefix is 18 characters long, so this link has exactly 2048, the longest allowed. The next
  // line adds one more and must fail.
  EXPECT_TRUE(is_openable("https://x.example/" + std::string(2048 - 18, 'a')));
  EXPECT_FALSE(is_openable("https://x.example/" + std::string(2049 - 18, 'a')));
}

TEST(Conference, Find) {
  const std::pair<std::string, std::optional<Found>> cases[] = {
      {"Join us: https://meet.google.com/abc-defg-hij.",
       Found{"https://meet.google.com/abc-defg-hij", "Google Meet"}},
      {"Link <https://zoom.us/j/1?pwd=AbC> here", Found{"https://zoom.us/j/1?pwd=AbC", "Zoom"}},
      {"(https://zoom.us/j/1)!", Found{"https://zoom.us/j/1", "Zoom"}},
      {"HTTPS://Zoom.US/j/1?!:;", Found{"HTTPS://Zoom.US/j/1", "Zoom"}},
      {"see https://example.com/x then https://meet.google.com/a",
       Found{"https://meet.google.com/a", "Google Meet"}},
      {"bare https://zoom.us/ then https://zoom.us/j/9", Found{"https://zoom.us/j/9", "Zoom"}},
      {"bad https://zoom.us/j/1\\x good https://zoom.us/j/2", Found{"https://zoom.us/j/2", "Zoom"}},
      {"too long https://zoom.us/j/" + std::string(2100, '1') + " ok https://zoom.us/j/3",
       Found{"https://zoom.us/j/3", "Zoom"}},
      // A link ends at any Unicode white space and at the closing marks of running text.
      {"Zoom\u3000https://zoom.us/j/5\u3000next", Found{"https://zoom.us/j/5", "Zoom"}},
      {"https://zoom.us/j/6\u2028line", Found{"https://zoom.us/j/6", "Zoom"}},
      {"[https://zoom.us/j/7]", Found{"https://zoom.us/j/7", "Zoom"}},
      {"{https://zoom.us/j/8}|", Found{"https://zoom.us/j/8", "Zoom"}},
      {"'https://zoom.us/j/9'", Found{"https://zoom.us/j/9", "Zoom"}},
      {"https://zoom.us/j/10\u0085next", Found{"https://zoom.us/j/10", "Zoom"}},
      {"https://zoom.us/j/11\u00a0next", Found{"https://zoom.us/j/11", "Zoom"}},
      {"Call https://zoom.us/j/12...?!", Found{"https://zoom.us/j/12", "Zoom"}},
      {"only http://meet.google.com/abc", nullopt},
      {"https://https://meet.google.com/x", nullopt},
      {"", nullopt},
      {"https://", nullopt},
  };
  // The shortened text keeps the row with 2100 digits from flooding a failure message.
  for (const auto& [text, expected] : cases) EXPECT_EQ(find(text), expected) << text.substr(0, 60);
}

}  // namespace
