// Group moderation notices read from their plain text: who may send one, the approval and
// spam-report forms, the markers of listed messages, excerpts and what the model is shown.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel/triage/moderation.h"

namespace orvel::triage::testing {
namespace {

using moderation::ModerationNotice;

// The accounts' own domains for nearly all cases here. A group is accepted when its domain is one
// of these or a sub-domain of one, as lists.example.com is below example.com; the exception is the
// groups service with an approval address, which needs no entry in this list.
const std::vector<std::string> kOwn = {"example.com"};

// An approval request carries no marker lines: one header run, a blank line, then the body. The
// blanks after "units." and the support link in mid-body are there for the excerpt check, so keep
// them when editing the text.
constexpr const char* kApproval =
    "A message to Team needs a moderator's approval.\n"
    "\n"
    "From: Sales Desk <Sales@Buyer.Example>\n"
    "Subject: Hello\n"
    "Date: Mon, 4 Jan 2027 10:00\n"
    "\n"
    "We'd like to order 40 units.   \n"
    "Learn about moderation: https://support.google.com/groups/answer/1\n"
    "Please call back.\n"
    "\n"
    "Approve: https://groups.google.com/g/team/pending\n";

// The two blocks differ on purpose. The first has English labels, no date line and a "Review:"
// link; the second starts with a blank line, gives the sender under a person's name instead of a
// From label, and has its link in parentheses.
constexpr const char* kSpamReport =
    "Messages held as likely spam in Team:\n"
    "\n"
    "--- 1 of 2 ---\n"
    "From: Cold Pitch <pitch@seo.example>\n"
    "Subject: Boost your ranking\n"
    "We rank sites.\n"
    "\n"
    "Note:\n"
    "Review: https://groups.google.com/g/team/pending/1\n"
    "\n"
    "--- 2 of 2 ---\n"
    "\n"
    "Ann Buyer: ann@customer.example\n"
    "Betreff: Order question\n"
    "Datum: 5 Jan\n"
    "Is my order ready?\n"
    "Review (https://groups.google.com/g/team/pending/2)\n";

// Passes no unsubscribe header, so the approval suffix on the sender is what opens the way to a
// notice. The default signer matches the sender's domain; callers can vary the text alone.
std::optional<ModerationNotice> approval(std::string_view text,
                                         std::optional<std::string_view> dkim = "example.com") {
  return moderation::detect("Team+msgappr@Example.com", "Team", dkim, std::nullopt, text, kOwn);
}

TEST(Moderation, AnApprovalRequestListsTheHeldMessage) {
  const auto n = approval(kApproval);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->group_name, "Team");
  EXPECT_EQ(n->group_address, "team@example.com");
  EXPECT_TRUE(n->pending_approval);
  EXPECT_EQ(n->held_count, 1U);
  ASSERT_EQ(n->held.size(), 1U);
  const auto& h = n->held[0];
  EXPECT_EQ(h.from, "Sales Desk <Sales@Buyer.Example>");
  EXPECT_EQ(h.address, "sales@buyer.example");
  EXPECT_EQ(h.subject, "Hello");
  EXPECT_EQ(h.date, "Mon, 4 Jan 2027 10:00");
  // Google's own links never reach the excerpt; trailing blanks are cut.
  EXPECT_EQ(h.excerpt, "We'd like to order 40 units.\nPlease call back.");
  EXPECT_FALSE(h.known);
  // With one held message the task names the sender by display name, without the address, and adds
  // the subject after a dash.
  EXPECT_EQ(n->review_task(), "Review the message held for Team: Sales Desk \u2014 Hello");
  // Everything from the first plus is dropped; a blank name gives way to the address.
  const auto plus = moderation::detect("team+x+msgappr@example.com", "\u3000", "example.com",
                                       std::nullopt, kApproval, kOwn);
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus->group_address, "team@example.com");
  EXPECT_EQ(plus->group_name, "team@example.com");

  // Detection leaves the known flag false, so it is set by hand, on a copy, to bring out the "yes"
  // line of the model text.
  ModerationNotice known = *n;
  known.held[0].known = true;
  // The whole text is pinned, with its blank lines and final newline, so a change of wording or
  // spacing in the model's view shows up here.
  EXPECT_EQ(known.model_text(),
            "Group: Team <team@example.com>\n"
            "This message to the group waits for a moderator's approval. Held messages: 1 "
            "(listed: 1).\n"
            "\n--- held message 1 ---\n"
            "From: Sales Desk <Sales@Buyer.Example>\n"
            "Address known to the owner (unverified): yes\n"
            "Subject: Hello\n"
            "Date: Mon, 4 Jan 2027 10:00\n"
            "\nWe'd like to order 40 units.\nPlease call back.\n");
}

TEST(Moderation, ASpamReportListsEachMarkedBlockWithAnActionLine) {
  // The sender has no approval suffix, so this notice rests on the unsubscribe header and the
  // markers. The signer is a Workspace one, whose first label writes example.com as example-com.
  // No name is passed, which is why the address serves as the group's name.
  const auto n =
      moderation::detect("team@example.com", std::nullopt, "example-com.20230601.gappssmtp.com",
                         "<https://groups.google.com/g/team/unsubscribe>", kSpamReport, kOwn);
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->pending_approval);
  EXPECT_EQ(n->group_name, "team@example.com");
  EXPECT_EQ(n->held_count, 2U);
  ASSERT_EQ(n->held.size(), 2U);
  EXPECT_EQ(n->held[0].address, "pitch@seo.example");
  EXPECT_EQ(n->held[0].subject, "Boost your ranking");
  EXPECT_EQ(n->held[0].date, "Boost your ranking");  // no date label: the pair after the sender
  // A label with an empty value just before the action line is cut off.
  EXPECT_EQ(n->held[0].excerpt, "We rank sites.");
  // No label says From: the first pair with an address that is no subject is the sender.
  EXPECT_EQ(n->held[1].from, "ann@customer.example");
  EXPECT_EQ(n->held[1].subject, "Order question");
  EXPECT_EQ(n->held[1].date, "5 Jan");
  EXPECT_EQ(n->held[1].excerpt, "Is my order ready?");
  // From two messages on, the task gives the count and names no sender or subject.
  EXPECT_EQ(n->review_task(), "Review 2 messages held for team@example.com");

  // A header run that takes the action line in leaves no excerpt region.
  const auto run_over = moderation::detect("team@example.com", std::nullopt, "example.com",
                                           "<https://groups.google.com/u>",
                                           "--- 1 of 1 ---\n\u00a0\nFrom: a@b.example\nSubject: s\n"
                                           "Approve: https://groups.google.com/p\ntail\n",
                                           kOwn);
  ASSERT_TRUE(run_over.has_value());
  ASSERT_EQ(run_over->held.size(), 1U);
  EXPECT_EQ(run_over->held[0].excerpt, "");
}

TEST(Moderation, TheSecondPairWithAnAddressIsTheSenderWhenNoLabelSaysFrom) {
  const std::string text =
      "--- 1 of 1 ---\n"
      "Order question\n"
      "Ann Buyer: ann@customer.example\n"
      "Betreff: Order question\n"
      "Datum: 5 Jan\n"
      "Is my order ready?\n"
      "https://groups.google.com/g/team/pending/2\n";
  // The block's first line is no header, so its run is empty; a run must start there.
  EXPECT_FALSE(moderation::detect("team@example.com", std::nullopt, "example.com",
                                  "<https://groups.google.com/g/team/unsubscribe>", text, kOwn));
  // The same block with a label on its first line. The run now holds three pairs, Thema, Ann Buyer
  // and Datum, and the second is the first with an address in its value.
  const std::string direct =
      "--- 1 of 1 ---\n"
      "Thema: Order question\n"
      "Ann Buyer: ann@customer.example\n"
      "Datum: 5 Jan\n"
      "Is my order ready?\n"
      "https://groups.google.com/g/team/pending/2\n";
  const auto n = moderation::detect("team@example.com", std::nullopt, "example.com",
                                    "<https://groups.google.com/g/team/unsubscribe>", direct, kOwn);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(n->held.size(), 1U);
  EXPECT_EQ(n->held[0].from, "ann@customer.example");
  EXPECT_EQ(n->held[0].subject, "Order question");  // the pair just before the sender
  EXPECT_EQ(n->held[0].date, "5 Jan");
  EXPECT_EQ(n->held[0].excerpt, "Is my order ready?");
}

// A header run stops at six lines, and an approval's excerpt comes from the sixty lines after
// the run at most.
TEST(Moderation, AnApprovalExcerptIsTakenFromSixtyLinesAfterASixLineRun) {
  // Seven lines in header form: the run takes From to C, and "D: 4" falls to the body although it
  // looks like a header.
  std::string text = "From: a@b.example\nSubject: s\nDate: d\nA: 1\nB: 2\nC: 3\nD: 4\n";
  // Sixty lines are expected: "D: 4" and then l1 to l59, hence the bound of i < 60. Seventy are
  // added so that the line limit really cuts, and they are short enough (about 230 characters in
  // all) to stay below the 800 character limit of a single excerpt.
  std::string want = "D: 4";
  for (int i = 1; i <= 70; ++i) {
    text += "l" + std::to_string(i) + "\n";
    if (i < 60) want += "\nl" + std::to_string(i);
  }
  const auto n = approval(text);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(n->held.size(), 1U);
  EXPECT_EQ(n->held[0].subject, "s");
  EXPECT_EQ(n->held[0].excerpt, want);
}

TEST(Moderation, WhoMaySendANotice) {
  // Group name, text and the missing unsubscribe header are the same for each row, so the result
  // depends on sender, signer and own domains alone.
  struct Case {
    const char* name;
    const char* from;
    std::optional<std::string_view> dkim;
    std::vector<std::string> own;
    bool notice;
  };
  // A signer must equal the group's domain or be a parent of it with at least two labels:
  // example.com may sign for lists.example.com, com may not. In the Workspace form, the part
  // between the hyphenated domain and the suffix may hold digits or be empty, but 2023x is
  // refused. Being listed as an own domain does not help a free-mail domain, even with a matching
  // signature.
  const std::vector<Case> cases = {
      {"own domain signed by itself", "team+msgappr@example.com", "example.com", kOwn, true},
      {"sub-domain signed by the parent", "team+msgappr@lists.example.com", "example.com", kOwn,
       true},
      {"signed by a single-label parent", "team+msgappr@lists.example.com", "com", kOwn, false},
      {"signed by another domain", "team+msgappr@example.com", "other.example", kOwn, false},
      {"no signature", "team+msgappr@example.com", std::nullopt, kOwn, false},
      {"Workspace signer", "team+msgappr@example.com", "example-com.20230601.gappssmtp.com", kOwn,
       true},
      {"Workspace signer with letters", "team+msgappr@example.com",
       "example-com.2023x.gappssmtp.com", kOwn, false},
      {"Workspace signer without digits", "team+msgappr@example.com", "example-com..gappssmtp.com",
       kOwn, true},
      {"the Workspace suffix alone", "team+msgappr@example.com", ".gappssmtp.com", kOwn, false},
      {"parent signer in capitals with trailing dots", "team+msgappr@lists.example.com",
       "EXAMPLE.COM..", kOwn, true},
      {"blank signer", "team+msgappr@example.com", "\u3000", kOwn, false},
      {"groups service approval address", "team+msgappr@googlegroups.com", "googlegroups.com", kOwn,
       true},
      {"groups service unsigned", "team+msgappr@googlegroups.com", std::nullopt, kOwn, false},
      {"groups address signed by another", "team+msgappr@googlegroups.com", "example.com", kOwn,
       false},
      {"free-mail own domain", "team+msgappr@gmail.com", "gmail.com", {"gmail.com"}, false},
      {"no own domains", "team+msgappr@example.com", "example.com", {}, false},
      {"not an address", "team-example.com", "example.com", kOwn, false},
      // Domains compare trimmed, without trailing dots and in ASCII lower case; empty and
      // free-mail own domains are passed over.
      {"capitals, blanks and trailing dots",
       " Team+msgappr@Example.COM.\u3000",
       "Example.COM.",
       {"\u00a0EXAMPLE.com "},
       true},
      {"own domain after a free-mail one",
       "team+msgappr@example.com",
       "example.com",
       {"", "gmail.com", "example.com"},
       true},
  };
  // EXPECT lets the later rows run after a failure, and the row's name in the message tells which
  // one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(
        moderation::detect(c.from, "Team", c.dkim, std::nullopt, kApproval, c.own).has_value(),
        c.notice)
        << c.name;
  }
  // A plain group address (no approval suffix) at the groups service is never trusted.
  EXPECT_FALSE(moderation::trusted_group("team", "googlegroups.com", "googlegroups.com", kOwn));
}

TEST(Moderation, ASpamReportIsKnownByItsUnsubscribeHeaderAndItsMarkers) {
  // The sender here is the plain group address without an approval suffix, so the header and the
  // markers have to prove the report.
  const auto report = [](std::optional<std::string_view> unsubscribe, std::string_view text) {
    return moderation::detect("team@example.com", "Team", "example.com", unsubscribe, text, kOwn);
  };
  // Either form is enough: a link whose host is groups.google.com, or a mailto address at
  // googlegroups.com or one of its sub-domains.
  EXPECT_TRUE(report("<https://groups.google.com/g/team/unsubscribe>", kSpamReport));
  EXPECT_TRUE(report("<mailto:team+unsubscribe@googlegroups.com>", kSpamReport));
  EXPECT_TRUE(report("<mailto:team+unsubscribe@eu.googlegroups.com>", kSpamReport));
  EXPECT_FALSE(report("<mailto:leave@example.com>, <https://example.com/u>", kSpamReport));
  // The mailto scheme is matched in lower case, whereas the domain after it may have capitals, as
  // the GoogleGroups.com case below shows.
  EXPECT_FALSE(report("<MAILTO:team+unsubscribe@googlegroups.com>", kSpamReport));
  // A sub-domain must begin at a dot, so a name that merely ends in the same letters does not
  // count. Likewise the link's host is compared whole, not by how it starts.
  EXPECT_FALSE(report("<mailto:team+unsubscribe@notgooglegroups.com>", kSpamReport));
  EXPECT_FALSE(report("<https://groups.google.com.evil.example/u>", kSpamReport));
  // Entries may come without angle brackets and be parted by a semicolon, and a later entry can
  // qualify when the first does not.
  EXPECT_TRUE(report("mailto:x@y.example;mailto:team@GoogleGroups.com", kSpamReport));
  EXPECT_FALSE(report(std::nullopt, kSpamReport));
  // A spam report without markers gives nothing, unlike an approval request.
  EXPECT_FALSE(report("<https://groups.google.com/g/team/unsubscribe>", kApproval));

  // Markers must be numbered 1..n of n.
  const std::string partial =
      "--- 1 of 3 ---\nFrom: a@b.example\nSubject: x\nhttps://groups.google.com/p\n"
      "--- 2 of 3 ---\nFrom: c@d.example\nSubject: y\nhttps://groups.google.com/p\n";
  // Both markers are in order, but they promise three messages and only two blocks exist.
  EXPECT_FALSE(report("<https://groups.google.com/g/team/unsubscribe>", partial));
  EXPECT_FALSE(approval(partial));  // inconsistent markers: no notice of either kind
  const std::string twice =
      "--- 1 of 2 ---\nFrom: a@b.example\nSubject: x\nhttps://groups.google.com/p\n"
      "--- 1 of 2 ---\nFrom: c@d.example\nSubject: y\nhttps://groups.google.com/p\n";
  // Here the total agrees with the number of blocks, but the second marker repeats number 1 where
  // 2 is due.
  EXPECT_FALSE(report("<https://groups.google.com/g/team/unsubscribe>", twice));

  // An approval request whose markers list held messages reads as a spam report.
  const std::string listed =
      "--- 1 of 2 ---\nFrom: a@b.example\nSubject: x\nhttps://groups.google.com/p\n"
      "--- 2 of 2 ---\nFrom: c@d.example\nSubject: y\nno action line here\n";
  // The second block has no action line and is not listed, yet the count still comes from the
  // markers: one listed, two held. The model text reports the difference as "+1 more".
  const auto n = approval(listed);
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->pending_approval);
  EXPECT_EQ(n->held.size(), 1U);
  EXPECT_EQ(n->held_count, 2U);
  EXPECT_TRUE(n->model_text().ends_with("\n(+1 more held messages not listed)\n"));
}

TEST(Moderation, LinePieces) {
  // A marker is dashes at both ends around exactly three words: number, a word without digits in
  // any language, total. The number runs from 1 to the total. A plus sign is accepted, a minus
  // sign is not, and digits must be ASCII. Values must fit 64 unsigned bits: 18446744073709551615
  // is the largest accepted, one more is refused instead of wrapping round.
  const std::vector<std::pair<const char*, bool>> markers = {
      {"--- 1 of 3 ---", true},
      {"---2 \u0438\u0437 2---", true},
      {"  --- +1 of 2 ---  ", true},
      {"--- 0 of 2 ---", false},
      {"--- 3 of 2 ---", false},
      {"--- 1 of 3 held ---", false},
      {"---", false},
      {"--- 1 of 2", false},
      {"--- 1 o2f 2 ---", false},
      {"--- + of 2 ---", false},
      {"--- 1 of 99999999999999999999 ---", false},
      {"--- 1 of 18446744073709551615 ---", true},
      {"--- 1 of 18446744073709551616 ---", false},
      {"--- -1 of 2 ---", false},
      {"\u2028--- 1 of 2 ---\u0085", true},
      {"--- \u0661 of 2 ---", false},
  };
  for (const auto& [line, yes] : markers) {
    EXPECT_EQ(moderation::marker_line(4, line).has_value(), yes) << line;
  }
  // The first argument is the line's position, handed back unchanged in the marker ahead of number
  // and total.
  EXPECT_EQ(moderation::marker_line(4, "--- 2 of 3 ---"), (moderation::Marker{4, 2, 3}));

  const std::vector<std::pair<const char*, std::optional<moderation::HeaderPair>>> headers = {
      {"From: Ann <a@b.example>", moderation::HeaderPair{"From", "Ann <a@b.example>"}},
      {" \u0422\u0435\u043c\u0430 :  \u041f\u0440\u0438\u0432\u0435\u0442 ",
       moderation::HeaderPair{"\u0422\u0435\u043c\u0430", "\u041f\u0440\u0438\u0432\u0435\u0442"}},
      {"Note:", moderation::HeaderPair{"Note", ""}},
      {"https://groups.google.com/x", std::nullopt},
      {"Re2: x", std::nullopt},
      {": x", std::nullopt},
      {"A label of twenty-five ch: x", std::nullopt},
      {"A label of twenty-four c: x", moderation::HeaderPair{"A label of twenty-four c", "x"}},
      {"From\t: x\u00a0", moderation::HeaderPair{"From", "x"}},
      {"From: //x", moderation::HeaderPair{"From", "//x"}},
      {"From://x", std::nullopt},
  };
  for (const auto& [line, want] : headers) EXPECT_EQ(moderation::header_line(line), want) << line;

  // Brackets, quotes and commas around an address are stripped and the result is in lower case.
  // The domain needs a dot, so ann@localhost is refused. White space, Unicode kinds included, ends
  // a word: "<ann @x.example>" leaves nothing in front of the at sign and gives no address. An
  // angle bracket that is never closed does not hide an address before it.
  const std::vector<std::pair<const char*, std::optional<std::string>>> addresses = {
      {"Sales Desk <Sales@Buyer.Example>", "sales@buyer.example"},
      {"\"Desk\" (sales@buyer.example),", "sales@buyer.example"},
      {"write to me at ann@x.example today", "ann@x.example"},
      {"<@buyer.example>", std::nullopt},
      // A leading at sign alone does not refuse the text when a later one follows.
      {"<@Ann@buyer.example>", "@ann@buyer.example"},
      {"ann@localhost", std::nullopt},
      {"<ann @x.example>", std::nullopt},
      {"<ann\u2028@x.example>", std::nullopt},
      {"write to\u00a0ann@x.example\u2007today", "ann@x.example"},
      {"a@b.example <x", "a@b.example"},
      {"no address", std::nullopt},
  };
  for (const auto& [text, want] : addresses) {
    EXPECT_EQ(moderation::address_in(text), want) << text;
  }

  // The scheme is matched without regard to case, and the user part, the port and the path are
  // dropped, so the result can be compared directly with a host name.
  EXPECT_EQ(moderation::host_of_link("HTTPS://user@Groups.Google.com:443/g?x"),
            "groups.google.com");
  EXPECT_EQ(moderation::host_of_link("http://example.com#frag"), "example.com");
  EXPECT_EQ(moderation::host_of_link("ftp://example.com"), std::nullopt);
  // An empty host gives no value instead of an empty string.
  EXPECT_EQ(moderation::host_of_link("https:///path"), std::nullopt);
}

TEST(Moderation, UnicodeLabelsAndSeparators) {
  // Capital Cyrillic labels meet the lower-case table entries only by a Unicode fold; words
  // of a marker may be parted by any white space, and a label's length counts characters.
  EXPECT_TRUE(moderation::marker_line(0, "--- 1\u3000of\u00a02 ---").has_value());
  // Each of these letters takes two bytes in UTF-8, so the label is 24 characters but 48 bytes
  // long. A limit counted in bytes would refuse it; one more letter makes 25 characters and is
  // refused.
  std::string label24;
  for (int i = 0; i < 24; ++i) label24 += "\u00c4";
  EXPECT_TRUE(moderation::header_line(label24 + ": x").has_value());
  EXPECT_FALSE(moderation::header_line(label24 + "\u00c4: x").has_value());

  const std::vector<moderation::HeaderPair> pairs = {
      {"\u0422\u0415\u041c\u0410", "Hello"},
      {"\u041e\u0422 \u041a\u041e\u0413\u041e", "Ann <Ann@X.example>"},
      {"\u0414\u0410\u0422\u0410", "today"},
  };
  const auto held = moderation::held_from(pairs, {});
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->address, "ann@x.example");
  EXPECT_EQ(held->subject, "Hello");
  EXPECT_EQ(held->date, "today");
}

TEST(Moderation, ExcerptsShareOneBudgetAndTheModelSeesTwentyMessages) {
  // The excerpts share 3000 characters: four messages get 750 each. At 751 each text is one over
  // its share, so it is cut, and the ellipsis comes on top of the 750.
  std::vector<moderation::Held> held(4);
  for (auto& h : held) h.excerpt = std::string(751, 'x');
  moderation::fit_excerpts(held);
  for (const auto& h : held) EXPECT_EQ(h.excerpt, std::string(750, 'x') + "\u2026");

  // The budget is split among eight messages at most, 3000 / 8 = 375, and the ninth is left with
  // no excerpt. What the short text does not use is not added to the first one's share.
  std::vector<moderation::Held> nine(9);
  for (auto& h : nine) h.excerpt = std::string(376, 'y');
  nine[1].excerpt = "short";
  moderation::fit_excerpts(nine);
  EXPECT_EQ(nine[0].excerpt, std::string(375, 'y') + "\u2026");
  EXPECT_EQ(nine[1].excerpt, "short");
  EXPECT_EQ(nine[8].excerpt, "");

  // Characters, not bytes: 801 two-byte letters are cut to 800.
  std::vector<moderation::Held> one(1);
  for (int i = 0; i < 801; ++i) one[0].excerpt += "\u00e9";
  moderation::fit_excerpts(one);
  // One message alone is held to 800 characters, not the full 3000. The size is in bytes: 800
  // letters of two bytes plus three for the ellipsis.
  EXPECT_EQ(one[0].excerpt.size(), 800U * 2 + 3);

  ModerationNotice n;
  n.group_name = "Team";
  n.group_address = "team@example.com";
  // The list and the count are separate fields. Of the 25 entries 20 are shown, and the closing
  // line counts from held_count: 30 - 20 = 10 not listed.
  n.held.resize(25);
  n.held_count = 30;
  const std::string text = n.model_text();
  EXPECT_NE(text.find("Held messages: 30 (listed: 20)."), std::string::npos);
  EXPECT_NE(text.find("--- held message 20 ---"), std::string::npos);
  EXPECT_EQ(text.find("--- held message 21 ---"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n(+10 more held messages not listed)\n"));
  EXPECT_EQ(n.review_task(), "Review 30 messages held for Team");

  // One held message without a display name is named by its address.
  n.held = {moderation::Held{"<ann@x.example>", "ann@x.example", "Hi", "", "", false}};
  // The count has to be set along with the list, because the task's wording follows held_count and
  // would otherwise still speak of 30 messages.
  n.held_count = 1;
  EXPECT_EQ(n.review_task(), "Review the message held for Team: ann@x.example \u2014 Hi");
}

}  // namespace
}  // namespace orvel::triage::testing
