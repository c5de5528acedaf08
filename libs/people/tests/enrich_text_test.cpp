// The text rules of enrichment: signature blocks, name lines, company forms, role names and
// role mailboxes, the order-free name key, and the names a recipient suggestion shows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel/people/enrich.h"
#include "orvel/people/suggest.h"

namespace orvel::people::testing {
namespace {

using enrich::SignatureFields;

struct Block {
  std::string text;
  std::optional<std::string> name;
  SignatureFields want;
};

TEST(Signature, BlocksYieldNameTitleAndCompany) {
  const std::vector<Block> cases = {
      {"", std::nullopt, {}},
      {"Thanks!\n--\nhttps://x.org\nann@x.org\n____", std::nullopt, {}},
      {"Best regards,\nJane Doe\nHead of Sales\nAcme GmbH\n+49 30 1234567",
       std::nullopt,
       {"Jane Doe", "Head of Sales", "Acme GmbH"}},
      {"Jane Doe\r\nHead of Sales | Acme Ltd",
       std::nullopt,
       {"Jane Doe", "Head of Sales", "Acme Ltd"}},
      {"Jane Doe\nHead of Sales, Berlin", std::nullopt, {"Jane Doe", "Head of Sales, Berlin", {}}},
      // A line that normalises to the given name is the name line.
      {"jane doe\nEngineer", "Jane Doe", {"jane doe", "Engineer", {}}},
      // One word inside the given name is no name line.
      {"Jane\nEngineer", "Jane Doe", {}},
      {"nobody\nwrote this\nacme inc", "Jane Doe", {}},
      // Only three lines after the name line are read.
      {"Jane Doe\nEngineer\nplain words here\nmore words here\nAcme Inc",
       std::nullopt,
       {"Jane Doe", "Engineer", "plain words here"}},
      // Only the first 8 candidate lines count.
      {"a\nb\nc\nd\ne\nf\ng\nh\nJane Doe", std::nullopt, {}},
      // Once the company is set later lines are ignored, even without a title.
      {"Jane Doe\nAcme GmbH\nChief Officer", std::nullopt, {"Jane Doe", {}, "Acme GmbH"}},
      // Nine words are never a title; a second name-like line is not one either.
      {"Jane Doe\none two three four five six seven eight nine\nJohn Smith",
       std::nullopt,
       {"Jane Doe", {}, {}}},
      {"Sincerely!!!\nThanks.\nThanks so much\nJane Doe", std::nullopt, {"Jane Doe", {}, {}}},
      {"С уважением,\nИван Петров\nООО Ромашка", std::nullopt, {"Иван Петров", {}, "ООО Ромашка"}},
      // The split takes the first of its marks; with nothing before it the whole line is read.
      {"Jane Doe\nCTO \u00b7 Board, Acme Inc.",
       std::nullopt,
       {"Jane Doe", "CTO", "Board, Acme Inc."}},
      {"Jane Doe\n| Acme Ltd", std::nullopt, {"Jane Doe", {}, "| Acme Ltd"}},
      // With a title set the split is not tried: a company line is the company.
      {"Jane Doe\nEngineer\nSales, Acme Ltd",
       std::nullopt,
       {"Jane Doe", "Engineer", "Sales, Acme Ltd"}},
      // The given name inside a longer line, or a two-word line inside the given name.
      {"jane doe phd\nEngineer", "Jane  Doe", {"jane doe phd", "Engineer", {}}},
      {"jane doe\nEngineer", "Dr Jane Doe", {"jane doe", "Engineer", {}}},
      // Sign-offs lose every trailing mark; "sent from" and its Russian form in any case.
      {"Best Regards!.,\nSENT FROM my "
       "phone\n\u041e\u0442\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u043e "
       "\u0441 iPhone\nJane Doe",
       std::nullopt,
       {"Jane Doe", {}, {}}},
      // White space beyond ASCII is trimmed from each line; a last line without a line feed
      // counts.
      {"\u3000Jane Doe\u00a0\n\tEngineer", std::nullopt, {"Jane Doe", "Engineer", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enrich::parse_signature(c.text, c.name), c.want) << c.text;
  }
}

TEST(Signature, LineRules) {
  EXPECT_FALSE(enrich::is_signature_line("Call 12345 678"));  // six digits
  EXPECT_TRUE(enrich::is_signature_line("Room 12345"));
  EXPECT_FALSE(enrich::is_signature_line("Sent from my phone"));
  EXPECT_FALSE(enrich::is_signature_line("-- \u2014 --"));
  EXPECT_FALSE(enrich::is_signature_line(std::string(81, 'a')));
  EXPECT_FALSE(enrich::is_signature_line("www.acme.org"));
  EXPECT_TRUE(enrich::is_name_line("Jean-Luc O'Brien"));
  EXPECT_TRUE(enrich::is_name_line("Dr. Jane Doe"));
  EXPECT_FALSE(enrich::is_name_line("Jane"));
  EXPECT_FALSE(enrich::is_name_line("jane Doe"));
  EXPECT_FALSE(enrich::is_name_line("Jane Doe 2"));
  EXPECT_TRUE(enrich::is_company_line("Talent Agency"));
  EXPECT_TRUE(enrich::is_company_line("ООО Ромашка"));
  EXPECT_FALSE(enrich::is_company_line("ОООшка"));
  EXPECT_FALSE(enrich::is_company_line("Head of Sales"));

  // Characters, not bytes; Unicode case and white space.
  const auto times = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Line {
    std::string text;
    bool signature;
    bool name;
  };
  for (const auto& c : std::vector<Line>{
           {times("\u0436", 80), true, false},
           {times("\u0436", 81), false, false},
           {"\u0421 \u0423\u0412\u0410\u0416\u0415\u041d\u0418\u0415\u041c,", false, false},
           {"\u0401\u043b\u043a\u0430\u3000\u0418\u0432\u0430\u043d\u043e\u0432\u0430", true, true},
           {"\u00d6" + times("\u00f6", 28) + " \u00d6" + times("\u00f6", 29), true, true},
           {"\u00d6" + times("\u00f6", 29) + " \u00d6" + times("\u00f6", 29), true, false},
       }) {
    EXPECT_EQ(enrich::is_signature_line(c.text), c.signature) << c.text;
    EXPECT_EQ(enrich::is_name_line(c.text), c.name) << c.text;
  }
}

TEST(RoleNames, NamesAndMailboxes) {
  for (const char* name : {"Support Team", "John via LinkedIn", "Acme Inc", "ann <a@b.org>",
                           "Room 42", "Sales & Marketing", "jane.doe", "The Office"}) {
    EXPECT_TRUE(enrich::is_role_name(name)) << name;
  }
  // A full stop with white space beyond ASCII is no bare domain; digits are ASCII only.
  for (const char* name : {"Dr. Jane Doe", "Jean-Luc Picard", "O'Brien", "Anna Team-Lead",
                           "jane.doe\u00a0smith", "Room \u0664\u0662"}) {
    EXPECT_FALSE(enrich::is_role_name(name)) << name;
  }
  for (const char* local : {"support", "Support+eu", "reply-7f3a", "bounces",
                            "notifications-noreply", "user123456", "hello"}) {
    EXPECT_TRUE(enrich::is_role_local(local)) << local;
  }
  EXPECT_TRUE(enrich::is_role_local(std::string(41, 'a')));
  // Characters, not bytes: 40 Cyrillic letters are 80 bytes and still no role.
  std::string cyrillic;
  for (int i = 0; i < 40; ++i) cyrillic += "\u0436";
  EXPECT_FALSE(enrich::is_role_local(cyrillic));
  EXPECT_TRUE(enrich::is_role_local(cyrillic + "\u0436"));
  EXPECT_TRUE(enrich::is_role_local("\u0436" + cyrillic + "+tag"));
  for (const char* local : {"jane.doe", "jdoe+news", "hello.world", "user12345"}) {
    EXPECT_FALSE(enrich::is_role_local(local)) << local;
  }
  EXPECT_FALSE(enrich_ai::role_contact(std::nullopt, {}));
  EXPECT_TRUE(enrich_ai::role_contact("Jane Doe", {"support@acme.org"}));
  EXPECT_FALSE(enrich_ai::role_contact("Jane Doe", {"support@acme.org", "jane@acme.org"}));
  EXPECT_TRUE(enrich_ai::role_contact(std::nullopt, {"noreply@x.org", "alerts@x.org"}));
}

TEST(RoleNames, NameKeys) {
  EXPECT_EQ(enrich::norm_name("Smith, John"), "john smith");
  EXPECT_EQ(enrich::norm_name("john  SMITH"), "john smith");
  EXPECT_EQ(enrich::norm_name("O'Neil-Smith, Dr. John"), "dr john o'neil-smith");
  EXPECT_EQ(enrich::norm_name("'-' -- ''"), "");
  EXPECT_EQ(enrich::name_key("Jane Doe"), "doe jane");
  EXPECT_EQ(enrich::name_key("J. Doe"), std::nullopt);
  EXPECT_EQ(enrich::name_key("a b c d e"), std::nullopt);
  EXPECT_EQ(enrich::name_key("Support Team"), std::nullopt);
  EXPECT_EQ(enrich::name_key("DOE  jane"), enrich::name_key("Jane Doe"));
  // Words are counted, and their characters, after the normal form: four words at most, two
  // of them longer than one character (a two-byte letter is one character).
  const std::pair<const char*, std::optional<std::string>> keys[] = {
      {"Al Bo Cy Di", "al bo cy di"},
      {"Al Bo Cy Di Ed", std::nullopt},
      {"Jo Do", "do jo"},
      {"\u00d6 Strom", std::nullopt},
      {"\u00d6z Ba", "ba \u00f6z"},
      {"Ann\u00a0Lee", "ann lee"},
      {"Ann\u3000Lee", "ann lee"},
      {"Ann\u2028Lee", "ann lee"},
      {"Ann\tLee", "ann lee"},
      {"Ann", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : keys) EXPECT_EQ(enrich::name_key(name), want) << name;
  EXPECT_TRUE(enrich::name_matches_domain("Acme", {"acme.org"}));
  EXPECT_TRUE(enrich::name_matches_domain("Acme Org", {"acme.org"}));
  EXPECT_FALSE(enrich::name_matches_domain("Jane Doe", {"acme.org"}));
  EXPECT_TRUE(enrich::name_matches_domain("ÖKO Strom", {"öko-strom.de"}));
  // Only letters are compared: a name of digits is the letterless label of a numeric domain.
  EXPECT_TRUE(enrich::name_matches_domain("12 34", {"163.com"}));
  EXPECT_FALSE(enrich::name_matches_domain("12 34", {"gmail.com"}));
}

struct NameCase {
  std::string address;
  std::optional<std::string> contact, received, sent, seen;
  bool authoritative;
  suggest::Names want;
};

TEST(SuggestNames, PickNames) {
  const std::vector<NameCase> cases = {
      {"ann@x.org", "Ann Lee", "Annie", std::nullopt, std::nullopt, true, {"Ann Lee", "Annie"}},
      {"ann@x.org", "Ann Lee", "Ann Lee", "A", std::nullopt, true, {"Ann Lee", {}}},
      {"ann@x.org", "Ann Lee", std::nullopt, "Annie L", std::nullopt, true, {"Ann Lee", "Annie L"}},
      {"ann@x.org", "Ann", " Annie ", std::nullopt, std::nullopt, false, {"Annie", {}}},
      {"ann@x.org", "Ann", std::nullopt, std::nullopt, std::nullopt, false, {"Ann", {}}},
      {"ann@x.org", std::nullopt, std::nullopt, "Sent Name", "Seen", false, {"Sent Name", {}}},
      {"ann@x.org", std::nullopt, "  ", std::nullopt, "Seen", false, {"Seen", {}}},
      // A From name through a service is never a person's name.
      {"ann@x.org", std::nullopt, "Jane Doe via Docs", "Jane", std::nullopt, false, {"Jane", {}}},
      {"noreply@github.com", std::nullopt, "Jane Doe", "Jane", "GitHub", false, {"GitHub", {}}},
      // Trimming is Unicode white space; the sent-name fallback holds for relay addresses.
      {"ann@x.org",
       "\u00A0Ann Lee\u2028",
       "Ann Lee\u3000",
       std::nullopt,
       std::nullopt,
       true,
       {"Ann Lee", {}}},
      {"ann@x.org", std::nullopt, "\u3000\u0085", "\u2007", "\tSeen\f", false, {"Seen", {}}},
      {"noreply@github.com", "GitHub", "Jane", "Jane S", std::nullopt, true, {"GitHub", "Jane S"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        suggest::pick_names(c.address, c.contact, c.received, c.sent, c.seen, c.authoritative),
        c.want)
        << c.address << " " << c.received.value_or("-");
  }
}

}  // namespace
}  // namespace orvel::people::testing
