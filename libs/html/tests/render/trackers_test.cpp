/*
 * Checks two separate signs of mail tracking: a URL that points to a tracking host or an open
 * endpoint, and image attributes that make the image tiny or unseen. `is_tracker_url` is given
 * only the URL text and `is_pixel` only the attributes, and no test joins the two answers. Within
 * a URL, the host and the path are each enough: mailtrack.io/x matches by its host, /wf/open on
 * links.shop.example by its path.
 */
#include "orvel/html/trackers.h"

#include <gtest/gtest.h>

namespace orvel::html::trackers {
namespace {

TEST(TrackerUrl, HostsAndPaths) {
  EXPECT_TRUE(is_tracker_url("https://mailtrack.io/trace/mail/abc.png"));
  EXPECT_TRUE(is_tracker_url("https://eu.mailtrack.io/x"));
  EXPECT_TRUE(is_tracker_url("https://EU.MailTrack.IO/x"));
  // A listed host matches itself and its subdomains, but only at a dot: eu.mailtrack.io counts, a
  // longer name with the same ending does not.
  EXPECT_FALSE(is_tracker_url("https://notmailtrack.io/x"));
  EXPECT_TRUE(is_tracker_url("https://mail.example.com/Track/OPEN?id=1"));
  EXPECT_TRUE(is_tracker_url("https://us1.list-manage.com/track/open.php?u=1"));
  // This host is no ground by itself; the open path on the line above is what matched.
  EXPECT_FALSE(is_tracker_url("https://us1.list-manage.com/track/click?u=1"));
  EXPECT_TRUE(is_tracker_url("https://links.shop.example/wf/open?upn=x"));
  EXPECT_FALSE(is_tracker_url("not a url"));
  EXPECT_FALSE(is_tracker_url("https://example.com/logo.png"));
  // Only the path counts: a query or fragment naming an open endpoint does not.
  EXPECT_FALSE(is_tracker_url("https://example.com/logo.png?next=/track/open"));
  EXPECT_FALSE(is_tracker_url("https://example.com/logo.png#/wf/open"));
  // What stands before the @ is user information, so the host here is example.com.
  EXPECT_FALSE(is_tracker_url("https://mailtrack.io@example.com/logo.png"));
  // The URL is read as a browser reads it: backslashes and dot segments make the path.
  EXPECT_TRUE(is_tracker_url("https://mail.example.com\\Track\\Open"));
  // The dot segments take /x away, which leaves /e/o/1.
  EXPECT_TRUE(is_tracker_url("https://mail.example.com/x/../e/o/1"));
  EXPECT_TRUE(is_tracker_url("foo://mailtrack.io/x"));
  EXPECT_FALSE(is_tracker_url("https://mailtrack.io.example.com/x"));
  // A host written with its final dot is not the listed host; the path rows still apply.
  EXPECT_FALSE(is_tracker_url("https://mailtrack.io./x"));
  EXPECT_TRUE(is_tracker_url("https://shop.example./E/O/1"));
  EXPECT_TRUE(is_tracker_url("https://news.example/c/OPEN.ASPX?x=1"));
  // Only the Salesforce host matches the fragment without its slash.
  EXPECT_FALSE(is_tracker_url("https://news.example/c/xopen.aspx"));
  EXPECT_TRUE(is_tracker_url("https://click.exct.net/c/xopen.aspx"));
}

TEST(TrackerPixel, SizeAndVisibility) {
  struct Case {
    dom::Attrs attrs;
    bool pixel;
  };
  // One small side is enough, and 2px is the largest that counts: 0.1em is 1.6px at a 16px font,
  // 1.5pt about 2px, while 2pt is about 2.7px. Percentages and vw give no size, and a negative
  // number counts as small. Opacity hides up to 0.01 and is not read from a percentage. When an
  // attribute is given twice the first one holds, so width 3 followed by width 1 is no pixel.
  const Case cases[] = {
      {{{"width", "1"}, {"height", "400"}}, true},
      {{{"width", "1%"}}, false},
      {{{"width", "2px"}}, true},
      {{{"width", "2pt"}}, false},
      {{{"width", "0.1em"}}, true},
      {{{"width", "3"}}, false},
      {{{"width", "1;"}}, true},
      {{{"hidden", ""}}, true},
      {{{"style", "display: none"}}, true},
      {{{"style", "visibility:hidden"}}, true},
      {{{"style", "opacity:0"}}, true},
      {{{"style", "opacity:0.5"}}, false},
      {{{"style", "max-height:1px"}}, true},
      {{{"src", "a.png"}}, false},
      {{{"width", "3"}, {"width", "1"}}, false},
      {{{"style", "opacity:0.01"}}, true},
      {{{"style", "opacity:0.011"}}, false},
      {{{"style", "DISPLAY: None"}}, true},
      {{{"style", "width:50%;height:1.5pt"}}, true},
      {{{"width", " 1\u00A0"}}, true},
      {{{"width", "-4"}}, true},
      {{{"width", "1.5vw"}}, false},
      {{{"width", "3"}, {"hidden", "hidden"}}, true},
      {{{"style", "width:1px !important"}}, true},
      {{{"style", "opacity:.005"}}, true},
      {{{"style", "opacity:1e-3"}}, true},
      {{{"style", "opacity:0%"}}, false},
      {{{"style", "opacity:\u00A00\u3000"}}, true},
      {{{"style", "visibility:\u2007HIDDEN"}}, true},
      {{{"style", "display:none\u0085"}}, true},
      {{{"style", "opacity:-1"}}, true},
      {{{"style", "width:2;;"}}, true},
      {{{"style", "display:none; width:1px"}, {"style", "opacity:0"}}, true},
      {{{"style", "opacity:1"}, {"style", "opacity:0"}}, false},
      {{{"height", "2.01"}}, false},
      {{{"width", "\t2px\f"}}, true},
  };
  for (const auto& c : cases) {
    // The label shows the first attribute alone, so each row needs at least one, and the three
    // rows that start with width=3 print the same label.
    EXPECT_EQ(is_pixel(c.attrs), c.pixel) << c.attrs.front().first << "=" << c.attrs.front().second;
  }
}

}  // namespace
}  // namespace orvel::html::trackers
