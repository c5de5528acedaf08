// Relay and automated addresses, service names behind them and the names lists show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/core/relay.h"

namespace {

using namespace orvel::core::relay;
using Opt = std::optional<std::string_view>;
using std::nullopt;

// The part before the @ and the host are judged separately. "jira" counts on an atlassian.net host
// but not on example.com, and there it must be the whole local part, so "jira-bot" and "jira+x"
// fail. A noreply.github.com host matches at a label boundary: "users.noreply.github.com" passes
// and "xnoreply.github.com" does not. "noreply" and "noreply@" fail because one side of the
// address is absent.
TEST(Relay, RelayAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"noreply@example.com", true},        {"no-reply@example.com", true},
      {"do.not.reply@example.com", true},   {"noreply+bounce@example.com", true},
      {"<No_Reply@Example.com>", true},     {"alerts@bank.example", true},
      {"notifications@shop.example", true}, {"12345+jane@users.noreply.github.com", true},
      {"jira@acme.atlassian.net", true},    {"confluence@acme.atlassian.net", true},
      {"jira@example.com", false},          {"jira-bot@acme.atlassian.net", false},
      {"jane@example.com", false},          {"noreply", false},
      {"noah.replyson@example.com", false}, {"", false},
      {"x@xnoreply.github.com", false},     {"a@b@noreply.github.com", true},
      {"\u3000<noreply@x.org>", true},      {"<noreply@x.org>\u00a0", true},
      {"JIRA@acme.atlassian.net", true},    {"noreply@", false},
      {"jira+x@acme.atlassian.net", false}, {"Alerts+x@bank.example", true},
  };
  for (const auto& [address, expected] : cases) {
    // EXPECT lets the loop go on after a wrong row, and the streamed address tells which row it
    // was.
    EXPECT_EQ(is_relay_address(address), expected) << address;
  }
}

// Works on the bare local part. Phrases such as "no-reply" are matched across separators but need
// whole words: "no.replyson" fails on its second word and "do-not" is an unfinished phrase. A plus
// sign does not set a word free here, so "x+alerts" fails, while the address test above accepts
// "Alerts+x", where the word comes before the plus.
TEST(Relay, AutomatedTokens) {
  const std::pair<const char*, bool> cases[] = {
      {"no-reply", true},
      {"do_not_reply", true},
      {"alerts", true},
      {"team.notifications", true},
      {"Team.Notifications", true},
      {"x+alerts", false},
      {"noah.replyson", false},
      {"no.replyson", false},
      {"do-not", false},
      {"benachrichtigung", true},
      {"", false},
      {"--", false},
  };
  for (const auto& [local, expected] : cases) {
    EXPECT_EQ(has_automated_token(local), expected) << local;
  }
}

// The rows accept two to four words: "J. R. R. Tolkien" has four and passes, while one word or
// five fail. A digit rules a name out. An apostrophe may stand inside a word but not open it, and
// the row with U+00AA and U+00B5 shows that a word need not begin with a capital.
TEST(Relay, LooksLikePerson) {
  const std::pair<const char*, bool> cases[] = {
      {"Jane Doe", true},
      {"Jane-Ann Doe", true},
      {"Mary O\u2019Doe", true},
      {"J. R. R. Tolkien", true},
      {"\u00c9lodie Dupont", true},
      {"Jane", false},
      {"Team 42 Updates", false},
      {"One Two Three Four Five", false},
      {"Jane D0e", false},
      {"'Jane Doe", false},
      {"Jane  Doe ", true},
      {"Jane\u00a0Doe", true},
      {"Jane\u3000Doe", true},
      {"Jane\tDoe", true},
      {"Jane\u2028Doe", true},
      {"Jane\u0085Doe", true},
      {"Jane\u2007Doe", true},
      {"Jane\fDoe", true},
      // A zero-width space is no white space, and no letter either.
      {"Jane\u200bDoe Smith", false},
      {"\u00aa\u00b5 Doe", true},
      // A letter with its accent as a separate combining mark: the mark is no letter.
      {"Jose\u0301 Doe", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(looks_like_person(name), expected) << name;
  }
}

// The result pairs the person's name with the service. A "via" in the open wins over a trailing
// parenthesis, so "Jane (x) via Acme (Sales)" keeps both parentheses. Without "via", a parenthesis
// must hold a known service word: "(Slack)" splits and "(Marketing)" does not. The name may be
// empty for "(via Acme)", but not for "(Slack)" or a leading "via Acme".
TEST(Relay, SplitVia) {
  using Pair = std::pair<std::string_view, std::string_view>;
  // An outer nullopt means that the text does not split, which differs from a pair whose first
  // half is empty.
  const std::pair<const char*, std::optional<Pair>> cases[] = {
      {"Jane Doe via Google Docs", Pair{"Jane Doe", "Google Docs"}},
      {"  Jane Doe VIA Acme  ", Pair{"Jane Doe", "Acme"}},
      {"Jane Doe (via Acme Docs)", Pair{"Jane Doe", "Acme Docs"}},
      {"(via Acme)", Pair{"", "Acme"}},
      {"Jane Doe (Slack)", Pair{"Jane Doe", "Slack"}},
      {"Jane Doe (Google Docs)", Pair{"Jane Doe", "Google Docs"}},
      {"(Slack)", nullopt},
      {"Jane Doe (Marketing)", nullopt},
      {"Jane Doe (via )", nullopt},
      {"via Acme", nullopt},
      {"Jane via ", nullopt},
      {"Olivia Smith", nullopt},
      {"Jane (x) via Acme (Sales)", Pair{"Jane (x)", "Acme (Sales)"}},
      // Service words and "via " compare without case; only a plain space stands around "via".
      {"Jane Doe (SLACK)", Pair{"Jane Doe", "SLACK"}},
      {"Jane Doe (VIA Acme)", Pair{"Jane Doe", "Acme"}},
      {"\u3000Jane Doe ( via Acme )\u2028", Pair{"Jane Doe", "Acme"}},
      {"Jane Doe\u00a0via Acme", nullopt},
      {"Jane Doe (Google  Docs)", nullopt},
      {"\u2007Jane Doe (\u2007Slack\u2007)\f", Pair{"Jane Doe", "Slack"}},
      {"Jane Doe ()", nullopt},
      {"Jane Doe (via Acme", nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(split_via(name), expected) << name;
  }
}

// One row feeds both relay_name and relay_display, so the service name and the text built from it
// are checked on the same input.
struct NameCase {
  const char* address;
  // Either nullopt or an empty string makes the name come from the address's own domain:
  // "mail.acme-corp.com" then gives "Mail" instead of "Acme-corp".
  Opt registrable;
  Opt display;
  // The bare service name, or nullopt when neither the address nor the display name points to a
  // service.
  std::optional<std::string> relay;
  // The text for a list. The person's name is joined with "via" unless the display name already
  // names the service, as "Jane Ab" does for "Ab".
  std::optional<std::string> shown;
};

TEST(Relay, NamesAndDisplays) {
  const NameCase cases[] = {
      {"notifications@github.com", "github.com", "Jane Doe", "GitHub", "Jane Doe via GitHub"},
      {"notifications@github.com", "github.com", "GitHub", "GitHub", "GitHub"},
      {"notifications@github.com", "github.com", nullopt, "GitHub", "GitHub"},
      {"comments-noreply@docs.google.com", "google.com", "Jane Doe", "Google Docs",
       "Jane Doe via Google Docs"},
      {"drive-shares-dm-noreply@google.com", "google.com", "Jane Doe (via Google Drive)",
       "Google Drive", "Jane Doe via Google Drive"},
      {"jane@example.com", "example.com", "Jane Doe (via Acme Docs)", "Acme Docs",
       "Jane Doe via Acme Docs"},
      {"jane@example.com", "example.com", "Jane Doe (Slack)", "Slack", "Jane Doe via Slack"},
      {"jane@example.com", "example.com", "Jane Doe (Marketing)", nullopt, nullopt},
      {"jane@example.com", "example.com", "(via Acme)", "Acme", "Acme"},
      {"alerts@mail.acme-corp.com", "acme-corp.com", nullopt, "Acme-corp", "Acme-corp"},
      {"alerts@mail.acme-corp.com", "acme-corp.com", "Jane Doe", "Acme-corp",
       "Jane Doe via Acme-corp"},
      {"alerts@mail.acme-corp.com", "acme-corp.com", "Acme Corp Alerts", "Acme Corp Alerts",
       "Acme Corp Alerts"},
      {"alerts@mail.acme-corp.com", nullopt, nullopt, "Mail", "Mail"},
      {"noreply@shop.example", "shop.example", "The Shop Team!", "The Shop Team!",
       "The Shop Team!"},
      {"noreply@Xy.Example", "Xy.example", nullopt, "Xy", "Xy"},
      {"noreply@9lives.example", "9lives.example", nullopt, "9lives", "9lives"},
      {"noreply@github.com", "github.com", "\u201cJane Doe\u201d", "GitHub", "Jane Doe via GitHub"},
      // Lower-cased before the letters are kept: the dot that lower-casing adds to the
      // capital dotted I is no letter and must not split the name.
      {"alerts@istanbul.example", "istanbul.example", "\u0130STANBUL Alerts",
       "\u0130STANBUL Alerts", "\u0130STANBUL Alerts"},
      // The label's length counts characters, not bytes: a two-letter label of four bytes is
      // not looked for in a person's name, a three-letter one is.
      {"alerts@\u00f1\u00e1.example", "\u00f1\u00e1.example", "Jane \u00d1\u00e1", "\u00f1\u00e1",
       "Jane \u00d1\u00e1"},
      {"alerts@\u00f1\u00e1.example", "\u00f1\u00e1.example", "Jane Doe", "\u00f1\u00e1",
       "Jane Doe via \u00f1\u00e1"},
      {"alerts@\u00f1\u00e1x.example", "\u00f1\u00e1x.example", "Jane \u00d1\u00e1x",
       "Jane \u00d1\u00e1x", "Jane \u00d1\u00e1x"},
      {"alerts@ab.example", "ab.example", "Jane Ab", "Ab", "Jane Ab"},
      // A blank display name is none: the service is named by its label, never by blanks.
      {"alerts@acme.example", "acme.example", "\u00a0 \u3000", "Acme", "Acme"},
      // An empty registrable domain falls back to the address's own domain.
      {"alerts@mail.acme.example", "", nullopt, "Mail", "Mail"},
  };
  for (const NameCase& c : cases) {
    // Several rows share an address, so the display name is needed to tell them apart; "-" stands
    // for an absent one in the trace alone.
    SCOPED_TRACE(std::string(c.address) + " / " + std::string(c.display.value_or("-")));
    EXPECT_EQ(relay_name(c.address, c.registrable, c.display), c.relay);
    // The argument order differs from relay_name: the display name comes first here and last
    // there. Both optional fields have the same type, so swapping them would still compile.
    EXPECT_EQ(relay_display(c.display, c.address, c.registrable), c.shown);
  }
}

// The arguments are the current name, a fallback name, the address and its registrable domain.
TEST(Relay, SenderDisplayFallsBack) {
  EXPECT_EQ(sender_display("'Jane Doe'", nullopt, "jane@example.com", nullopt), "Jane Doe");
  EXPECT_EQ(sender_display("\u2018Jane\u2019", nullopt, "jane@example.com", nullopt), "Jane");
  // A blank first name counts as absent, so the second one is taken, with its outer spaces
  // removed.
  EXPECT_EQ(sender_display("  ", " Last Seen ", "jane@example.com", nullopt), "Last Seen");
  EXPECT_EQ(sender_display(nullopt, nullopt, "jane@example.com", nullopt), nullopt);
  // The current name is present, so "Old" is not used, and the relay address adds the service.
  EXPECT_EQ(sender_display("Jane Doe", "Old", "alerts@github.com", "github.com"),
            "Jane Doe via GitHub");
  // U+201A is not one of the stripped quotes.
  EXPECT_EQ(sender_display("\u201aJane", nullopt, "jane@example.com", nullopt), "\u201aJane");
}

}  // namespace
