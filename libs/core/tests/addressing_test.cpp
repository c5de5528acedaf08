// Mailbox keys, own addresses, free-mail domains, undeliverable addresses, the addressing
// classification and the automated-sender tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/core/addressing.h"
#include "orvel/core/gate.h"

namespace {

using namespace orvel::core;
using addressing::AddressingFacts;
using addressing::Direct;
using addressing::Indirect;
using addressing::Skip;

TEST(Addressing, MailboxKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"j.doe@gmail.com", "jdoe@gmail.com"},
      {"jdoe+news@gmail.com", "jdoe@gmail.com"},
      {"J.Doe@googlemail.com", "jdoe@gmail.com"},
      {" <J.D.o.e+x+y@GMAIL.com> ", "jdoe@gmail.com"},
      {"j.doe@example.com", "j.doe@example.com"},
      {"jdoe+news@example.com", "jdoe@example.com"},
      {"JDoe@Example.COM", "jdoe@example.com"},
      {"\u00c9lise@Example.com", "\u00e9lise@example.com"},
      // Unicode white space at both ends; full Unicode lower-casing (İ keeps its dot).
      {"\u00a0\u3000<\u0130.X+t@GMAIL.COM>\u2028", "i\u0307x@gmail.com"},
      {"\u0085STRASSE\u00df@\u00d6.example\u2007", "strasse\u00df@\u00f6.example"},
      {"Not An Address", "not an address"},
      {"a@b@c.example", "a@b@c.example"},
      {"", ""},
      // Runs of brackets, an empty tag, tab and form feed; a "+" in the domain stays.
      {"\t<<J.Doe+@GoogleMail.com>>\f", "jdoe@gmail.com"},
      {"jane@x+y.example", "jane@x+y.example"},
      // Only Gmail's two domains exactly fold the dots: a trailing dot makes another domain.
      {"J.Doe@Gmail.Com.", "j.doe@gmail.com."},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(addressing::mailbox_key(address), key);
}

TEST(Addressing, OwnAndFreeMail) {
  const std::vector<std::string> own = {"J.Doe@gmail.com", "jane@work.example"};
  EXPECT_TRUE(addressing::is_own("jdoe+x@googlemail.com", own));
  EXPECT_TRUE(addressing::is_own("Jane+tag@Work.example", own));
  EXPECT_FALSE(addressing::is_own("jane@home.example", own));
  // An empty address is nobody's, even when the list itself contains an empty entry that would
  // compare equal.
  EXPECT_FALSE(addressing::is_own("", std::vector<std::string>{""}));

  EXPECT_TRUE(addressing::is_free_mail_domain("gmail.com"));
  EXPECT_TRUE(addressing::is_free_mail_domain("  GMAIL.COM "));
  EXPECT_TRUE(addressing::is_free_mail_domain("\u00a0GMAIL.COM\u3000"));
  EXPECT_TRUE(addressing::is_free_mail_domain("naver.com"));
  // The domain must match as a whole: a subdomain of a free-mail host does not count, nor does the
  // same name with a trailing dot further down.
  EXPECT_FALSE(addressing::is_free_mail_domain("mail.gmail.com"));
  EXPECT_FALSE(addressing::is_free_mail_domain(""));
  EXPECT_FALSE(addressing::is_free_mail_domain("example.com"));
  EXPECT_TRUE(addressing::is_free_mail_domain("\tGoogleMail.COM\f"));
  EXPECT_FALSE(addressing::is_free_mail_domain("gmail.com."));
}

TEST(Addressing, DropsMail) {
  // A no-reply label in the domain is enough, wherever it stands, with hyphens, underscores or
  // nothing between its words. It must be a complete label: "noreplyx" is another word, and
  // "no.reply" is two labels. A telling local part such as "alerts" also counts, but only when
  // there is a domain.
  const std::pair<const char*, bool> cases[] = {
      {"info@no-reply.acme.example", true},
      {"x@noreply.bounce.acme.example", true},
      {"x@Do_Not_Reply.example", true},
      {"x@no--reply.example", true},
      {"x@noreply", true},
      {"x@noreplyx.example", false},
      {"\u3000<a@NO-REPLY.x.example>\u00a0", true},
      {"noreply@example.com", true},
      {"alerts@example.com", true},
      {"jane@example.com", false},
      {"noreply", false},  // no domain: only the relay test applies
      {"jane", false},
      {"\t<<a@b.Do-Not_Reply>>\f", true},
      {"x@noreply.example.", true},
      {"x@no.reply.example", false},
  };
  // The address is streamed because a true/false mismatch alone would not show which row failed.
  // EXPECT_EQ does not stop the loop, so one run reports each failing row.
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(addressing::drops_mail(address), expected) << address;
  }
}

std::vector<std::string> people(int n, const char* prefix) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i) + "@x.example");
  return out;
}

AddressingFacts to_me(std::vector<std::string> others_to, std::vector<std::string> cc = {}) {
  AddressingFacts f;
  f.from = "boss@x.example";
  f.own = {"me@x.example"};
  f.to = std::move(others_to);
  f.to.emplace_back("Me@x.example");
  f.cc = std::move(cc);
  return f;
}

TEST(Addressing, Classification) {
  struct Case {
    const char* what;
    AddressingFacts facts;
    addressing::Addressing expected;
  };
  // Takes the facts by value, so each row changes its own copy and `base` stays the plain direct
  // mail for the next one.
  auto with = [](AddressingFacts f, auto change) {
    change(f);
    return f;
  };
  const AddressingFacts base = to_me({});
  // Two limits are pinned from both sides. To may name six others, and a seventh makes it a large
  // list. To and Cc together may hold nine other mailboxes, and a tenth makes it group mail. The
  // second limit counts distinct mailboxes: in "duplicates count once" the eleven entries besides
  // the owner reduce to t0 to t4 and c0 to c3, which is nine and still direct.
  const Case cases[] = {
      {"direct", base, Direct{}},
      {"six others in To", to_me(people(6, "t")), Direct{}},
      {"seven others in To", to_me(people(7, "t")), Skip{"large to list"}},
      // The To count is of recipients, not of mailboxes: one person seven times is seven.
      {"one other seven times in To",
       to_me({"t@x.example", "t@x.example", "T@x.example", "t+a@x.example", "t@x.example",
              "t@x.example", "t@x.example"}),
       Skip{"large to list"}},
      {"crowd over nine", to_me(people(5, "t"), people(5, "c")), Skip{"group mail"}},
      {"crowd of nine", to_me(people(5, "t"), people(4, "c")), Direct{}},
      {"duplicates count once",
       to_me(people(5, "t"), {"t0@x.example", "T1+a@x.example", "c0@x.example", "c1@x.example",
                              "c2@x.example", "c3@x.example"}),
       Direct{}},
      {"cc with ten others",
       with(base,
            [](auto& f) {
              // Six in To stays within the first limit, so the skip can only come from the total:
              // six plus four makes ten others. The owner, here in Cc, is not one of them; with
              // the owner counted as well, the outcome would be the same.
              f.to = people(6, "t"), f.cc = people(4, "c"), f.cc.push_back("me@x.example");
            }),
       Skip{"group mail"}},
      {"cc", with(base, [](auto& f) { f.to = {"a@x.example"}, f.cc = {"me+a@x.example"}; }),
       Indirect{Indirect::Place::kCc}},
      {"not listed", with(base, [](auto& f) { f.to = {"a@x.example"}; }),
       Indirect{Indirect::Place::kNotListed}},
      {"auto-submitted", with(base, [](auto& f) { f.auto_submitted = "auto-generated; x=1"; }),
       Skip{"automated"}},
      {"auto-replied", with(base, [](auto& f) { f.auto_submitted = "Auto-Replied"; }),
       Skip{"automated"}},
      {"auto-submitted no", with(base, [](auto& f) { f.auto_submitted = " NO "; }), Direct{}},
      {"auto-submitted semicolon", with(base, [](auto& f) { f.auto_submitted = ";"; }), Direct{}},
      {"precedence", with(base, [](auto& f) { f.precedence = " Junk "; }), Skip{"automated"}},
      // Only Auto-Submitted is cut at ";": a Precedence with parameters is no bulk word.
      {"precedence with parameters", with(base, [](auto& f) { f.precedence = "bulk; x=1"; }),
       Direct{}},
      {"precedence in Unicode blanks",
       with(base, [](auto& f) { f.precedence = "\u00a0LIST\u2028"; }), Skip{"automated"}},
      {"auto-submitted no in Unicode blanks",
       with(base, [](auto& f) { f.auto_submitted = "\u3000No\u00a0; r=1"; }), Direct{}},
      {"list id of Unicode blanks", with(base, [](auto& f) { f.list_id = "\u00a0\u2007"; }),
       Direct{}},
      {"no-reply sender", with(base, [](auto& f) { f.from = "no-reply@x.example"; }),
       Skip{"automated"}},
      {"list id", with(base, [](auto& f) { f.list_id = "<l.x.example>"; }), Skip{"mailing list"}},
      {"blank list id", with(base, [](auto& f) { f.list_id = "  "; }), Direct{}},
      {"unsubscribe", with(base, [](auto& f) { f.list_unsubscribe = "<mailto:u@x>"; }),
       Skip{"bulk mail"}},
      {"automated before list", with(base, [](auto& f) { f.list_id = "l", f.precedence = "bulk"; }),
       Skip{"automated"}},
  };
  // Several rows expect the same result, so `what` is streamed to tell them apart when one fails.
  for (const Case& c : cases) {
    EXPECT_EQ(addressing::addressing(c.facts), c.expected) << c.what;
  }
}

TEST(Gate, BulkTabs) {
  // Tab names match whatever their case and with blanks around them trimmed, Unicode ones
  // included. "primary" and "personal" are tabs too, but must not count as bulk.
  EXPECT_TRUE(gate::is_bulk_tab("social"));
  EXPECT_TRUE(gate::is_bulk_tab(" Promotions "));
  EXPECT_TRUE(gate::is_bulk_tab("UPDATES"));
  EXPECT_TRUE(gate::is_bulk_tab("\u3000Forums\u0085"));
  EXPECT_FALSE(gate::is_bulk_tab("primary"));
  EXPECT_FALSE(gate::is_bulk_tab("personal"));
}

TEST(Gate, NoreplyAddresses) {
  // Whether a word counts depends on its place in the local part: "shipping-updates" ends in one
  // and matches, "sales-updates-team" has it in the middle and does not. Some words need company:
  // "order-confirmation" matches, "order" alone does not. Separators inside a name are ignored, so
  // "Post.Master" is read like "postmaster". Unlike in drops_mail, a bare "no-reply" without a
  // domain is expected to match.
  const std::pair<const char*, bool> cases[] = {
      {"no-reply@x.example", true},
      {"bounces@x.example", true},
      {"mailer-daemon@x.example", true},
      {"Post.Master@x.example", true},
      {"shipping-updates@x.example", true},
      {"order-confirmation@x.example", true},
      {"billing@x.example", true},
      {"alerts@x.example", true},
      {"<noreply+tag@x.example>", true},
      {"\u00a0<No_Reply@x.example>", true},
      {"order@x.example", false},
      {"mail-team@x.example", false},
      {"jane@x.example", false},
      {"sales-updates-team@x.example", false},
      {"", false},
      {"account.update@x.example", true},
      {"bounce-x@x.example", false},
      {"no-reply", true},  // no "@": the whole text is the local part
      {"billing.orders@x.example", true},
      {"mail.system@x.example", false},
      {"postmaster", true},
      {"\f<<Bounces+x@x.example>", true},
      {"billing+2024@x.example", true},
      {"DoNotReply.Team@x.example", true},
      // Only the local part is cut at "+" and read: the domain's words count for nothing.
      {"jane@x+noreply.example", false},
      {"jane@billing.example", false},
      {"a@noreply@x.example", false},
  };
  // Checks the gate's own address test, whose answers differ from drops_mail for some inputs, so
  // the two tables cannot be merged.
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(gate::is_noreply_address(address), expected) << address;
  }
}

TEST(Gate, AutomatedHeaders) {
  using H = gate::AutomationHeaders;
  // Headers not named in a row keep their defaults, so each row shows the effect of a single
  // header. With none set the mail is not automated.
  EXPECT_FALSE(gate::is_automated(H{}));
  // A header of blanks counts as absent, so an empty List-Unsubscribe line does not mark a
  // personal mail.
  EXPECT_FALSE(gate::is_automated(H{.list_unsubscribe = "   "}));
  EXPECT_TRUE(gate::is_automated(H{.list_unsubscribe = "<https://u.example>"}));
  EXPECT_TRUE(gate::is_automated(H{.list_id = "list.example"}));
  // The value is compared as a word, trimmed and without regard to case. A precedence that is
  // merely present is not enough, as "first-class" shows.
  EXPECT_TRUE(gate::is_automated(H{.precedence = "  Bulk "}));
  EXPECT_FALSE(gate::is_automated(H{.precedence = "first-class"}));
  EXPECT_TRUE(gate::is_automated(H{.auto_submitted = "auto-generated"}));
  // The part after ";" is a parameter and is cut before the comparison, which leaves "no", the one
  // value that declares a mail not automated.
  EXPECT_FALSE(gate::is_automated(H{.auto_submitted = "no; reason=x"}));
  // The sender alone can decide, without a telling header. Both rows use the same domain, so the
  // difference comes from the local part.
  EXPECT_TRUE(gate::is_automated(H{.from = "receipts@shop.example"}));
  EXPECT_FALSE(gate::is_automated(H{.from = "jane@shop.example"}));
}

}  // namespace
