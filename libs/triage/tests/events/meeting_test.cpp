// The meeting card's pure helpers: video services and join links, the split of an
// invitation's description into notes and conference block, places with map links, the
// local city and the time-zone hint.
#include <gtest/gtest.h>

#include "orvel/triage/meeting.h"

namespace orvel::triage::meeting {
namespace {

using core::time::TimeZone;

TEST(MeetingLinks, VideoKindTable) {
  struct Case {
    const char* url;
    // Empty means the URL belongs to no known service, either by host or by path.
    std::optional<VideoKind> want;
  };
  // Subdomains match on a dot boundary, so acme.webex.com counts and notwebex.com does not. Zoom
  // and teams.microsoft.com also need a meeting path: /j/123 passes, while /signin, a bare /j and
  // /l/chat/0 fail. The path ends at ? or #, which is why "zoom.us?j/123" has none to match.
  const Case cases[] = {
      {"https://meet.google.com/abc-defg-hij", VideoKind::kMeet},
      {"https://user@MEET.Google.com:443/abc", VideoKind::kMeet},
      {"https://meet.google.com.evil.example/abc", std::nullopt},
      {"http://meet.google.com/abc", std::nullopt},
      {"https://", std::nullopt},
      {"https://zoom.us/j/123", VideoKind::kZoom},
      {"https://acme.zoom.us/my/room", VideoKind::kZoom},
      {"https://zoom.com/wc/1/join", VideoKind::kZoom},
      {"https://x.zoomgov.com/s/9", VideoKind::kZoom},
      {"https://zoom.us/signin", std::nullopt},
      {"https://zoom.us/j", std::nullopt},
      {"https://teams.live.com/anything", VideoKind::kTeams},
      {"https://teams.microsoft.com/l/meetup-join/19%3a", VideoKind::kTeams},
      {"https://teams.microsoft.com/l/chat/0", std::nullopt},
      {"https://acme.webex.com/meet/x", VideoKind::kWebex},
      {"https://notwebex.com/meet/x", std::nullopt},
      {"https://example.com/j/1", std::nullopt},
      {"HTTPS://meet.google.com/abc", std::nullopt},
      {"https://zoom.us?j/123", std::nullopt},
      {"https://zoom.us#/j/123", std::nullopt},
      {"https://a@b@Zoom.US:8443/j/1", VideoKind::kZoom},
      {"https://teams.microsoft.com", std::nullopt},
      // A browser ends the host at a backslash, so what follows it names no service.
      {"https://evil.example\\@meet.google.com/abc", std::nullopt},
      {"https://evil.example\\@zoom.us/j/1", std::nullopt},
      {"https://meet.google.com\\abc", VideoKind::kMeet},
  };
  for (const auto& c : cases) EXPECT_EQ(video_kind(c.url), c.want) << c.url;
}

// Sources are tried in argument order: the conference link, then the first text, then the second.
// The first one that yields a link decides, and the URL is returned as written.
TEST(MeetingLinks, JoinLinkPrefersTheConferenceThenTheFirstText) {
  using Link = std::optional<JoinLink>;
  EXPECT_EQ(join_link("https://meet.google.com/a", "https://zoom.us/j/1", std::nullopt),
            (Link{{VideoKind::kMeet, "https://meet.google.com/a"}}));
  // An https conference link is taken even when its host is no known service, and is then marked
  // kOther. Links found in the texts get no such fallback.
  EXPECT_EQ(join_link("https://video.example/room", std::nullopt, std::nullopt),
            (Link{{VideoKind::kOther, "https://video.example/room"}}));
  // An http conference link is not used; the texts are scanned.
  EXPECT_EQ(
      join_link("http://meet.google.com/a", "Join (https://zoom.us/j/77?pwd=x).", std::nullopt),
      (Link{{VideoKind::kZoom, "https://zoom.us/j/77?pwd=x"}}));
  // "Room 4" holds no link, so the second text is read. Within a text the earliest video link wins
  // whatever its service, here Teams before Meet, and the angle brackets and comma around it are
  // dropped.
  EXPECT_EQ(join_link(std::nullopt, "Room 4",
                      "Call <https://teams.live.com/meet/9>, or https://meet.google.com/b!"),
            (Link{{VideoKind::kTeams, "https://teams.live.com/meet/9"}}));
  EXPECT_EQ(join_link(std::nullopt, "https://meet.google.com/loc", "https://zoom.us/j/1"),
            (Link{{VideoKind::kMeet, "https://meet.google.com/loc"}}));
  // An unknown host in free text may be any web page, so it gives no join link, unlike the same
  // kind of URL in the conference argument.
  EXPECT_EQ(join_link(std::nullopt, "see https://example.com/x", std::nullopt), std::nullopt);
  // Words end at any white space and at quotes and brackets; closing stops are not the link's.
  EXPECT_EQ(
      join_link(std::nullopt, "Join:\u00a0https://meet.google.com/x?!;\u3000later", std::nullopt),
      (Link{{VideoKind::kMeet, "https://meet.google.com/x"}}));
  EXPECT_EQ(join_link(std::nullopt, "[\"https://zoom.us/j/5\"]", std::nullopt),
            (Link{{VideoKind::kZoom, "https://zoom.us/j/5"}}));
  // A link to an unknown host is skipped and does not end the scan; the next word is still tried.
  EXPECT_EQ(join_link(std::nullopt, "https://example.com/x https://acme.webex.com/m", std::nullopt),
            (Link{{VideoKind::kWebex, "https://acme.webex.com/m"}}));
  // A link that would open another host than the service's is no video link.
  EXPECT_EQ(join_link(std::nullopt, "https://evil.example\\@meet.google.com/a https://zoom.us/j/2",
                      std::nullopt),
            (Link{{VideoKind::kZoom, "https://zoom.us/j/2"}}));
  // The host here ends at the backslash, so the link must not be labelled Meet. As a conference
  // link it is still kept, unchanged, under kOther.
  EXPECT_EQ(join_link("https://evil.example\\@meet.google.com/a", std::nullopt, std::nullopt),
            (Link{{VideoKind::kOther, "https://evil.example\\@meet.google.com/a"}}));
  // Any conference text past the scheme counts, so the texts are not read at all.
  EXPECT_EQ(join_link("https://", "https://meet.google.com/b", std::nullopt),
            (Link{{VideoKind::kOther, "https://"}}));
}

// The conference block is cut out of the description, and the text above and below it is joined by
// one blank line to form the notes. Either half is empty, not an empty string, when nothing
// belongs to it.
TEST(MeetingDescription, SplitTable) {
  struct Case {
    const char* name;
    std::string description;
    std::optional<std::string> notes;
    std::optional<Boilerplate> block;
  };
  // The same line is used above and below the Teams text, because a rule line both opens and
  // closes that block.
  const std::string rule(80, '_');
  // A block ends at its closing separator if there is one, otherwise at the end of the text, so
  // "Join by phone" stays in the second row's block. Runs of blank lines shrink to one in notes
  // and block alike, and \r\n becomes \n. Markers match in any letter case, but the block keeps
  // the original spelling.
  const std::vector<Case> cases = {
      {"meet block between separators",
       "Agenda first\n-::~:~::~:~::-\nJoin with Google Meet: https://meet.google.com/a\n"
       "-::~:~::~:~::-\nBring slides",
       "Agenda first\n\nBring slides",
       Boilerplate{"-::~:~::~:~::-\nJoin with Google Meet: https://meet.google.com/a\n"
                   "-::~:~::~:~::-",
                   VideoKind::kMeet}},
      {"meet block without closing separator",
       "Hi\nJOIN with Google Meet\nhttps://meet.google.com/a\nJoin by phone", "Hi",
       Boilerplate{"JOIN with Google Meet\nhttps://meet.google.com/a\nJoin by phone",
                   VideoKind::kMeet}},
      {"zoom invitation to the end",
       "Notes\nAnn Is Inviting You To A Scheduled Zoom Meeting.\nMeeting ID: 1\n\nEnd", "Notes",
       Boilerplate{"Ann Is Inviting You To A Scheduled Zoom Meeting.\nMeeting ID: 1\n\nEnd",
                   VideoKind::kZoom}},
      {"teams block framed by rule lines",
       "Prep the numbers\n" + rule + "\n\n\nMicrosoft Teams meeting\nJoin now\n" + rule +
           "\nAfter the block",
       "Prep the numbers\n\nAfter the block",
       Boilerplate{rule + "\n\nMicrosoft Teams meeting\nJoin now\n" + rule, VideoKind::kTeams}},
      {"only conference text", "Join Zoom Meeting\nhttps://zoom.us/j/1", std::nullopt,
       Boilerplate{"Join Zoom Meeting\nhttps://zoom.us/j/1", VideoKind::kZoom}},
      {"windows line breaks and blank runs", "\r\n\r\nOne\r\n\r\n\r\n\r\nTwo\r\n\r\n", "One\n\nTwo",
       std::nullopt},
      {"a < without > is not HTML", "a < b\nc", "a < b\nc", std::nullopt},
      {"HTML", "<p>Hello <b>there</b></p>", "Hello there", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = split_description(c.description);
    EXPECT_EQ(split.notes, c.notes) << c.name;
    EXPECT_EQ(split.boilerplate, c.block) << c.name;
  }
}

// Markers and blank lines are read after trimming any white space, a rule line counts its
// bytes, and a Teams block with only blank lines above starts at the top.
TEST(MeetingDescription, UnicodeSpaceAndRuleLineEdges) {
  struct Case {
    const char* name;
    std::string description;
    std::optional<std::string> notes;
    std::optional<Boilerplate> block;
  };
  const std::string box4 = "\u2500\u2500\u2500\u2500";  // 12 bytes: a rule line
  // U+2500 takes three bytes in UTF-8. Too short to be a rule line, this text above the marker
  // stays in the notes, and the one below does not close the block, which then runs on through
  // "After".
  const std::string box3 = "\u2500\u2500\u2500";        // 9 bytes: text
  // A second phrase that marks a Teams block, without the words "Microsoft Teams meeting".
  const std::string teams = "Join on your computer, mobile app or room device";
  // White space is trimmed at the outer ends of a block but kept inside it. In the last row the
  // no-break space before the closing separator survives, while the one after it is gone. A line
  // of nothing but white space, such as the U+2028 one, becomes an empty line.
  const std::vector<Case> cases = {
      {"ideographic space before the marker",
       "Notes\n\u3000JOIN WITH GOOGLE MEET\nhttps://meet.google.com/a", "Notes",
       Boilerplate{"JOIN WITH GOOGLE MEET\nhttps://meet.google.com/a", VideoKind::kMeet}},
      {"no-break space lines are blank", "One\n\u00a0\n\u2007\nTwo\n\u00a0", "One\n\nTwo",
       std::nullopt},
      {"rule line of box-drawing characters",
       "Prep\n" + box4 + "\nMicrosoft Teams meeting\n" + box4 + "\nAfter", "Prep\n\nAfter",
       Boilerplate{box4 + "\nMicrosoft Teams meeting\n" + box4, VideoKind::kTeams}},
      {"nine bytes are no rule line",
       "Prep\n" + box3 + "\nMicrosoft Teams meeting\n" + box3 + "\nAfter", "Prep\n" + box3,
       Boilerplate{"Microsoft Teams meeting\n" + box3 + "\nAfter", VideoKind::kTeams}},
      {"teams with only blank lines above", "\n \nMicrosoft Teams meeting\nJoin", std::nullopt,
       Boilerplate{"Microsoft Teams meeting\nJoin", VideoKind::kTeams}},
      {"webex to the end", "Hi\nJoin Webex meeting\n\n\nAt 5", "Hi",
       Boilerplate{"Join Webex meeting\n\nAt 5", VideoKind::kWebex}},
      {"teams rule line and blank lines of other white space",
       "Prep\n\u3000" + box4 + "\u00a0\n\u2028\n\t" + teams + "\n" + box4 + "\nAfter",
       "Prep\n\nAfter",
       Boilerplate{box4 + "\u00a0\n\n\t" + teams + "\n" + box4, VideoKind::kTeams}},
      // The Kelvin sign lowers to an ASCII "k": markers are read after full lowering.
      {"a marker lowered beyond ASCII", "Hi\nJoin from the meeting lin\u212A\nAt 5", "Hi",
       Boilerplate{"Join from the meeting lin\u212A\nAt 5", VideoKind::kWebex}},
      {"next-line marks around a marker", "A\n\u0085Join by phone\u0085", "A",
       Boilerplate{"Join by phone", VideoKind::kMeet}},
      {"meet closing separator set in by a no-break space",
       "A\n-::~:~::-\nJoin\n\u00a0-::~:~::-\u00a0\nB", "A\n\nB",
       Boilerplate{"-::~:~::-\nJoin\n\u00a0-::~:~::-", VideoKind::kMeet}},
  };
  for (const auto& c : cases) {
    const auto split = split_description(c.description);
    EXPECT_EQ(split.notes, c.notes) << c.name;
    EXPECT_EQ(split.boilerplate, c.block) << c.name;
  }
}

TEST(MeetingPlaces, MapLinksAndLinksThatAreNoPlace) {
  // Outer white space is trimmed before the links are built. The query is percent-encoded byte by
  // byte in UTF-8, so "ö" becomes %C3%B6, and a space becomes %20, not a plus sign.
  const auto p = place("  Main St 5/2, Köln \n");
  // The checks below dereference p, so the test has to stop here if it is empty.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->text, "Main St 5/2, Köln");
  EXPECT_EQ(p->google_url,
            "https://www.google.com/maps/search/?api=1&query=Main%20St%205%2F2%2C%20K%C3%B6ln");
  EXPECT_EQ(p->apple_url, "https://maps.apple.com/?q=Main%20St%205%2F2%2C%20K%C3%B6ln");
  EXPECT_EQ(place("https://meet.google.com/a"), std::nullopt);
  // Any host will do for this rule, and http counts too: a location that is just a link gets no
  // map search.
  EXPECT_EQ(place("http://x"), std::nullopt);
  EXPECT_EQ(place(" \t "), std::nullopt);
}

TEST(MeetingZones, LocalCityAndHints) {
  // For names the zone database knows, since the lookup result is unwrapped directly. The unknown
  // "Mars/Olympus" below is handed to tz_hint as text instead.
  const auto zone = [](const char* name) { return *TimeZone::named(name); };
  // The city is the last part of the zone name, with underscores turned into spaces.
  EXPECT_EQ(local_city(zone("America/Argentina/Buenos_Aires")), "Buenos Aires");
  EXPECT_EQ(local_city(TimeZone::utc()), "UTC");

  constexpr std::int64_t kWinter = 1'800'000'000'000;  // 2027-01-15
  const auto berlin = zone("Europe/Berlin");
  // The difference is the event's zone minus the local one: New York at -300 minutes less Berlin
  // at +60 gives -360. The name is trimmed before lookup, and the short name "ET" does not vary
  // with the season.
  EXPECT_EQ(tz_hint(kWinter, false, " America/New_York ", berlin),
            (TzHint{"America/New_York", "ET", "New York", -360}));
  // Same offset at that moment: no hint.
  EXPECT_EQ(tz_hint(kWinter, false, "Europe/Paris", berlin), std::nullopt);
  const auto india = tz_hint(kWinter, false, "Asia/Kolkata", TimeZone::utc());
  ASSERT_TRUE(india.has_value());
  // Either the abbreviation or the written offset is accepted here.
  EXPECT_TRUE(india->short_name == "IST" || india->short_name == "UTC+5:30") << india->short_name;
  EXPECT_EQ(india->diff_minutes, 330);
  const auto sao_paulo = tz_hint(kWinter, false, "America/Sao_Paulo", TimeZone::utc());
  ASSERT_TRUE(sao_paulo.has_value());
  // The expected sign is U+2212, the true minus, not an ASCII hyphen.
  EXPECT_EQ(sao_paulo->short_name, "UTC\u22123");  // the database gives "-03"
  EXPECT_EQ(sao_paulo->city, "Sao Paulo");
  // The flag alone suppresses the hint; the same zones gave one above with it unset.
  EXPECT_EQ(tz_hint(kWinter, true, "America/New_York", berlin), std::nullopt);
  EXPECT_EQ(tz_hint(kWinter, false, std::nullopt, berlin), std::nullopt);
  EXPECT_EQ(tz_hint(kWinter, false, "Mars/Olympus", berlin), std::nullopt);
  EXPECT_EQ(tz_hint(core::time::kMaxMoment + 1, false, "America/New_York", berlin), std::nullopt);
}

// Short names for zones off the whole hour, the signed minute difference, the range limits
// and a fixed-offset local zone.
TEST(MeetingZones, OffsetsOffTheHourAndRangeLimits) {
  const auto zone = [](const char* name) { return *TimeZone::named(name); };
  constexpr std::int64_t kWinter = 1'800'000'000'000;  // 2027-01-15
  struct Case {
    const char* iana;
    TimeZone local;
    std::optional<std::string> short_name;  // none: no hint
    // Not compared when short_name is empty, so those rows hold a plain 0.
    std::int32_t diff;
  };
  // Kathmandu gives 5 * 60 + 45 = 345 against UTC, but no hint against a fixed clock of the same
  // offset: offsets are compared, not names. Los Angeles against a clock at -1:00 gives -480 + 60
  // = -420. Etc names carry the reversed POSIX sign, so Etc/GMT+5 lies five hours behind UTC.
  const std::vector<Case> cases = {
      {"Asia/Kathmandu", TimeZone::utc(), "UTC+5:45", 345},
      {"Pacific/Marquesas", TimeZone::utc(), "UTC\u22129:30", -570},
      {"America/St_Johns", TimeZone::utc(), "NST", -210},
      {"Asia/Kathmandu", TimeZone::fixed(5 * 3600 + 45 * 60), std::nullopt, 0},
      {"America/Los_Angeles", TimeZone::fixed(-3600), "PT", -420},
      {"US/Pacific", zone("America/New_York"), "PT", -180},
      {"Etc/GMT+5", TimeZone::utc(), "UTC\u22125", -300},
  };
  for (const auto& c : cases) {
    const auto hint = tz_hint(kWinter, false, std::string(c.iana), c.local);
    if (!c.short_name) {
      EXPECT_EQ(hint, std::nullopt) << c.iana;
      // There is no hint to read in these rows, so the field checks are skipped.
      continue;
    }
    ASSERT_TRUE(hint.has_value()) << c.iana;
    EXPECT_EQ(hint->short_name, *c.short_name) << c.iana;
    EXPECT_EQ(hint->diff_minutes, c.diff) << c.iana;
  }
  const auto berlin = zone("Europe/Berlin");
  // Both range limits are themselves valid moments; one millisecond beyond either gives no hint.
  EXPECT_NE(tz_hint(core::time::kMaxMoment, false, "America/New_York", berlin), std::nullopt);
  EXPECT_NE(tz_hint(core::time::kMinMoment, false, "America/New_York", berlin), std::nullopt);
  EXPECT_EQ(tz_hint(core::time::kMinMoment - 1, false, "America/New_York", berlin), std::nullopt);
  // Trimmed of any white space, not only spaces.
  const auto trimmed = tz_hint(kWinter, false, "\u00a0Asia/Tokyo\u3000", berlin);
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(trimmed->iana, "Asia/Tokyo");
  EXPECT_EQ(trimmed->diff_minutes, 480);
  // A fixed-offset zone has no city in its name, so "UTC" is shown even though this one is an hour
  // ahead.
  EXPECT_EQ(local_city(TimeZone::fixed(3600)), "UTC");
  // Local mean time is off the minute: the difference is cut toward zero, not floored
  // (New York's -4:56:02 is -296 minutes, Amsterdam's +0:19:32, named AMT, is 19).
  constexpr std::int64_t k1850 = -3'786'825'600'000;  // 1850-01-01
  const auto new_york = tz_hint(k1850, false, "America/New_York", TimeZone::utc());
  ASSERT_TRUE(new_york.has_value());
  EXPECT_EQ(new_york->diff_minutes, -296);
  const auto utc_from_new_york = tz_hint(k1850, false, "Etc/UTC", zone("America/New_York"));
  ASSERT_TRUE(utc_from_new_york.has_value());
  // Swapping the two zones changes only the sign. The gap is 17762 seconds, or 296.03 minutes;
  // flooring would give 296 one way and -297 the other.
  EXPECT_EQ(utc_from_new_york->diff_minutes, 296);
  const auto amsterdam = tz_hint(k1850, false, "Europe/Amsterdam", TimeZone::utc());
  ASSERT_TRUE(amsterdam.has_value());
  EXPECT_EQ(amsterdam->short_name, "AMT");
  EXPECT_EQ(amsterdam->diff_minutes, 19);
  // A link keeps the name it was stored under, not the zone it points to.
  const auto link = tz_hint(kWinter, false, "Asia/Calcutta", TimeZone::utc());
  ASSERT_TRUE(link.has_value());
  // Asia/Calcutta is an alias of Asia/Kolkata, and the city follows the alias as well.
  EXPECT_EQ(link->iana, "Asia/Calcutta");
  EXPECT_EQ(link->city, "Calcutta");
}

// The compiled zone files list their changes only up to 2037; later summers follow the
// zone's rule all the same, on both clocks.
TEST(MeetingZones, SummersPastTheListedChanges) {
  const auto zone = [](const char* name) { return *TimeZone::named(name); };
  constexpr std::int64_t kSummer2045 = 2'383'300'800'000;  // 2045-07-10 12:00 UTC
  constexpr std::int64_t kWinter2045 = 2'368'267'200'000;  // 2045-01-17 12:00 UTC
  struct Case {
    const char* name;
    std::int64_t at;
    const char* iana;
    TimeZone local;
    std::optional<std::string> short_name;  // none: no hint
    std::int32_t diff;
  };
  // New York against Berlin gives -240 - 120 = -360, the same as in winter, so that row would also
  // pass if both clocks missed their summer time. The London and Tokyo rows test each side alone:
  // 60 and 540 - 120 = 420. Chicago in summer stands at -300, equal to the fixed clock, hence no
  // hint.
  const std::vector<Case> cases = {
      {"British summer seen from UTC", kSummer2045, "Europe/London", TimeZone::utc(), "UK", 60},
      {"British winter seen from UTC", kWinter2045, "Europe/London", TimeZone::utc(), std::nullopt,
       0},
      {"a zone without summer seen from Berlin's summer", kSummer2045, "Asia/Tokyo",
       zone("Europe/Berlin"), "JST", 420},
      {"both clocks in summer", kSummer2045, "America/New_York", zone("Europe/Berlin"), "ET", -360},
      {"summer against a fixed clock", kSummer2045, "America/Chicago", TimeZone::fixed(-5 * 3600),
       std::nullopt, 0},
      // The zone files name only the standard time of those years: the offset is shown.
      {"summer of a zone outside the table", kSummer2045, "Europe/Berlin", TimeZone::utc(), "UTC+2",
       120},
  };
  for (const auto& c : cases) {
    const auto hint = tz_hint(c.at, false, std::string(c.iana), c.local);
    if (!c.short_name) {
      EXPECT_EQ(hint, std::nullopt) << c.name;
      continue;
    }
    if (!hint) {
      // Recording the failure and moving on lets the remaining rows run, where an ASSERT would end
      // the whole test.
      ADD_FAILURE() << c.name << ": no hint";
      continue;
    }
    EXPECT_EQ(hint->short_name, *c.short_name) << c.name;
    EXPECT_EQ(hint->diff_minutes, c.diff) << c.name;
  }
}

}  // namespace
}  // namespace orvel::triage::meeting
