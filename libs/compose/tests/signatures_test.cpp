// Signatures on a real database: saving with its limits and default flags, the choice for a
// new draft, presence in a body, link normalisation and the Gmail import plan.
#include "orvel/compose/signatures.h"
#include "fixture.h"
#include "orvel/base/unicode_space.h"

namespace orvel::compose {
namespace {

namespace node = contract::docv1::node;
namespace mark = contract::docv1::mark;
using contract::docv1::DocNode;
using contract::types::compose::SignatureUpsertInput;
using testing::ApiErrorIs;
using testing::ComposeTest;
using testing::doc_of;
using ::testing::ElementsAre;

// Calls the signature functions directly, each in a read or a write transaction, and compares the
// results and the rows they leave behind. The fixture puts identities 11 and 12 on account 1 and
// identity 21 on account 2, and the tests build on those ids. Rows that need a Gmail source, an
// unreadable document or a mismatched account are written with SQL. The Autolink tests need no
// database: link_spans() finds addresses in a string and autolink() applies them to a document.
// The Gmail tests follow a circle, in which an identity's HTML is planned into steps, the import
// carries them out, and a save with pushed HTML must leave the next plan empty.
class Signatures : public ComposeTest {
 protected:
  Signatures() {
    add_account(1);
    add_account(2);
    add_identity(11, 1, "me@one.org");
    add_identity(12, 1, "alias@one.org");
    add_identity(21, 2, "me@two.org");
  }

  // One save in a write transaction of its own. The filter stands for the accounts the caller may
  // see and lets every account through unless a test narrows it.
  ApiResult<signatures::SignatureRow> upsert(
      SignatureUpsertInput in, store::AccountFilter visible = store::AccountFilter::all()) {
    return write([&](store::WriteTx& tx) { return signatures::upsert(tx, in, visible); });
  }
  // Saves a signature whose body is its own name as a single line, which the presence tests rely
  // on. A refused save is reported and gives the id 0.
  std::int64_t make(const std::string& name, std::optional<std::int64_t> identity,
                    bool is_default = false) {
    SignatureUpsertInput in;
    in.name = name;
    in.body = doc_of({name});
    if (identity) in.identity_id = ids::IdentityId(*identity);
    // With false the field stays unset, which is not the same as asking for the flag to be
    // cleared.
    if (is_default) in.is_default = true;
    auto row = upsert(in);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message);
    return row ? row->id : 0;
  }
  // The id of the signature picked for a new draft, or nothing when none is picked. A failed read
  // gives nothing too, but the expectation reports it.
  std::optional<std::int64_t> chosen(std::int64_t account, std::optional<std::int64_t> identity) {
    auto out =
        read([&](const store::Connection& c) { return signatures::choose(c, account, identity); });
    EXPECT_TRUE(out.has_value());
    return out && *out ? std::optional((*out)->id) : std::nullopt;
  }
  // Stores a draft as sent, for the choice to look back on. A draft with cleared set and no
  // signature stands for a mail whose signature was removed.
  void sent_draft(std::optional<std::int64_t> identity, std::optional<std::int64_t> signature,
                  bool cleared) {
    auto row = new_row();
    row.identity_id = identity;
    row.signature_id = signature;
    row.signature_cleared = cleared;
    row.state = DraftState::kSent;
    // Time moves on before it is read, so each sent draft is later than the one before and the
    // last call is the one that counts.
    advance(1);
    row.updated_at = now();
    insert(row);
  }
};

TEST_F(Signatures, NamesAndBodiesAreHeldToTheirLimits) {
  std::string name120;
  // Each letter takes two bytes, so the name has 120 characters in 240 bytes. It is accepted,
  // which shows that the limit counts characters.
  for (int i = 0; i < 120; ++i) name120 += "\xc3\xa9";
  DocV1 empty = doc_of({""});
  // The size of the stored text when its one line is empty. Every added 'a' is one more byte, so
  // kMaxDocBytes - base letters make a document of exactly the limit, which is still accepted.
  const auto base = contract::docv1::doc_text(empty)->size();
  struct Case {
    std::string name;
    DocV1 body;
    std::string refused;
  };
  // The first name has 120 letters and three spaces around them. It passes because the name is
  // trimmed before it is counted, and for the same reason three spaces alone are refused as an
  // empty name.
  const std::vector<Case> cases = {
      {"  " + name120 + " ", doc_of({"x"}), ""},
      {name120 + "a", doc_of({"x"}), "signature name must be 1\u2013120 characters"},
      {"   ", doc_of({"x"}), "signature name must be 1\u2013120 characters"},
      {"big", doc_of({std::string(signatures::kMaxDocBytes - base, 'a')}), ""},
      {"bigger", doc_of({std::string(signatures::kMaxDocBytes - base + 1, 'a')}),
       "signature too large"},
  };
  for (const auto& c : cases) {
    SignatureUpsertInput in;
    in.name = c.name;
    in.body = c.body;
    auto row = upsert(in);
    if (c.refused.empty()) {
      ASSERT_TRUE(row.has_value()) << row.error().message;
      EXPECT_EQ(row->name, std::string(base::trim_unicode_space(c.name)));
    } else {
      EXPECT_THAT(row, ApiErrorIs(ErrorCode::kValidationFailed, c.refused));
    }
  }
}

// A new default takes the flag from rows of the same account and identity and from no others: b
// replaces a, g2 replaces g1, and c on identity 12 keeps its flag beside b.
TEST_F(Signatures, ADefaultIsOnePerAccountAndIdentity) {
  const auto a = make("a", 11, true);
  const auto b = make("b", 11, true);
  const auto other_identity = make("c", 12, true);
  const auto global1 = make("g1", std::nullopt, true);
  const auto global2 = make("g2", std::nullopt, true);
  auto defaults = [&] {
    // The inner query puts the rows in order of id before group_concat joins them, so the text can
    // be compared as a whole.
    return text(
        "SELECT group_concat(name, ',') FROM (SELECT name FROM signature WHERE "
        "is_default=1 ORDER BY id)");
  };
  EXPECT_EQ(defaults(), "b,c,g2");
  SignatureUpsertInput off;
  off.signature_id = ids::SignatureId(b);
  off.name = "b";
  off.body = doc_of({"b"});
  off.identity_id = ids::IdentityId(11);
  // An explicit false clears the flag of b and passes it to no other row: a, which held it
  // earlier, does not get it back.
  off.is_default = false;
  ASSERT_TRUE(upsert(off).has_value());
  EXPECT_EQ(defaults(), "c,g2");
  (void)a;
  (void)other_identity;
  (void)global1;
  (void)global2;
}

// A plain save aimed at a Gmail row leaves that row alone and answers with a new local one under
// another id.
TEST_F(Signatures, SavingAGmailRowAddsALocalOneAndScopeHidesOtherMailboxes) {
  exec(
      "INSERT INTO signature(id, account_id, identity_id, name, doc_json, source, updated_at) "
      "VALUES (50, 2, 21, 'Gmail \u00b7 me@two.org', '{\"type\":\"doc\",\"content\":[]}', 'gmail', "
      "0)");
  SignatureUpsertInput in;
  in.signature_id = ids::SignatureId(50);
  in.name = "edited";
  in.body = doc_of({"new"});
  auto copy = upsert(in);
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(copy->id, 50);
  EXPECT_FALSE(copy->is_gmail);
  EXPECT_EQ(text("SELECT name FROM signature WHERE id=50"), "Gmail \u00b7 me@two.org");
  // Row 50 belongs to account 2, so for a caller limited to account 1 the same save finds no
  // signature.
  const auto only_one = store::AccountFilter::only({1});
  EXPECT_THAT(upsert(in, only_one), ApiErrorIs(ErrorCode::kNotFound, "signature not found"));
  // Without the signature id the input asks for a new row. What refuses it now is identity 21,
  // which is hidden along with its account.
  in.signature_id.reset();
  in.identity_id = ids::IdentityId(21);
  EXPECT_THAT(upsert(in, only_one), ApiErrorIs(ErrorCode::kNotFound, "identity not found"));
}

// The write-back target exists only for a Gmail row whose identity and account are still
// there and visible; a save that finds its row deleted in between fails and writes nothing.
TEST_F(Signatures, AGmailTargetNeedsItsIdentityAndAccountAndASaveItsRow) {
  // This gives the expected target of row 50 its false at the end.
  exec("UPDATE account SET can_write=0 WHERE id=2");
  // Row 50 is complete. Row 51 is local, row 52 names an identity that does not exist, and row 53
  // has an identity but no account, so these three have no target under any filter.
  exec(
      "INSERT INTO signature(id, account_id, identity_id, name, doc_json, source, updated_at) "
      "VALUES (50, 2, 21, 'g', '{}', 'gmail', 0), (51, 1, 11, 'l', '{}', 'local', 0), "
      "(52, 1, 99, 'g', '{}', 'gmail', 0), (53, NULL, 12, 'g', '{}', 'gmail', 0)");
  struct Case {
    std::int64_t id;
    store::AccountFilter visible;
    std::optional<signatures::GmailTarget> target;
  };
  const Case cases[] = {
      {50, store::AccountFilter::all(), signatures::GmailTarget{"me@two.org", 2, 21, false}},
      {50, store::AccountFilter::only({1}), std::nullopt},
      {51, store::AccountFilter::all(), std::nullopt},
      {52, store::AccountFilter::all(), std::nullopt},
      {53, store::AccountFilter::all(), std::nullopt},
  };
  for (const auto& c : cases) {
    // A missing target is a successful answer without a value, not an error.
    EXPECT_THAT(read([&](const store::Connection& conn) {
                  return signatures::gmail_target(conn, c.id, c.visible);
                }),
                testing::IsOkAndHolds(c.target))
        << c.id;
  }
  SignatureUpsertInput in;
  // A no-break space in front and an ideographic space behind: the trimming covers Unicode white
  // space, and "Mine" is what gets stored.
  in.name = "\u00a0Mine\u3000";
  in.body = doc_of({"new"});
  // The target is handed to the save as a value. It says true at the end here although the account
  // is still set to can_write=0.
  const signatures::GmailTarget target{"me@two.org", 2, 21, true};
  auto saved = write([&](store::WriteTx& tx) {
    return signatures::save_gmail(tx, 50, target, in, std::string("<div>new</div>"));
  });
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(saved->name, "Mine");
  EXPECT_EQ(text("SELECT remote_signature_html FROM identity WHERE id=21"), "<div>new</div>");
  // Takes the row away after the target was made, as a delete during a push would. The HTML of the
  // first save must still be there after the second one fails.
  exec("DELETE FROM signature WHERE id=50");
  EXPECT_THAT(write([&](store::WriteTx& tx) {
                return signatures::save_gmail(tx, 50, target, in, std::string("<div>x</div>"));
              }),
              ApiErrorIs(ErrorCode::kInternal, "signature vanished"));
  EXPECT_EQ(text("SELECT remote_signature_html FROM identity WHERE id=21"), "<div>new</div>");
}

// Works down the order of preference by taking away the strongest candidate each time, then adds
// sent drafts, which come before every default.
TEST_F(Signatures, TheChoiceFollowsTheLastSentDraftThenTheDefaults) {
  const auto global = make("global", std::nullopt, true);
  // make() ties a row to an identity or to nothing. A default of the account as a whole, with no
  // identity, has to be written with SQL.
  exec(
      "INSERT INTO signature(account_id, identity_id, name, doc_json, source, updated_at, "
      "is_default) VALUES (1, NULL, 'account', '{\"type\":\"doc\",\"content\":[]}', 'local', 0, "
      "1)");
  const auto account_default = count("SELECT id FROM signature WHERE name='account'");
  const auto gmail = make("gmail", 11);
  // Saving produces a local row, so the source is changed afterwards to get the Gmail row of
  // identity 11.
  exec("UPDATE signature SET source='gmail' WHERE id=" + std::to_string(gmail));
  const auto identity_default = make("identity", 11, true);
  // Among the defaults the identity's own comes first, then its Gmail row, then the default of the
  // account and last the global one. The four expectations from here on show them in that order.
  EXPECT_EQ(chosen(1, 11), identity_default);
  exec("UPDATE signature SET is_default=0 WHERE id=" + std::to_string(identity_default));
  EXPECT_EQ(chosen(1, 11), gmail);
  EXPECT_EQ(chosen(1, std::nullopt), account_default);
  // Account 2 has no default of its own, so the global one is left.
  EXPECT_EQ(chosen(2, std::nullopt), global);
  // The last sent draft of that From wins; a removed signature chooses none.
  const auto remembered = make("remembered", 11);
  sent_draft(11, remembered, false);
  EXPECT_EQ(chosen(1, 11), remembered);
  // The later draft was sent with its signature removed. That counts as a choice of none, although
  // the Gmail row and two defaults would still be available.
  sent_draft(11, std::nullopt, true);
  EXPECT_EQ(chosen(1, 11), std::nullopt);
  // A remembered signature now of another mailbox falls back to the defaults.
  sent_draft(12, remembered, false);
  // The last draft from identity 12 still names this row, but the row is now of account 2.
  // Identity 12 has no default and no Gmail row, so the account's default is the next in line.
  exec("UPDATE signature SET account_id=2 WHERE id=" + std::to_string(remembered));
  EXPECT_EQ(chosen(1, 12), account_default);
}

TEST_F(Signatures, TheListHasGlobalsFirstThenTheAccountsByNameInByteOrder) {
  make("beta", 11);
  make("Zed", std::nullopt);
  make("alpha", 12);
  make("Alpha", 11);
  make("other", 21);
  make("\u00c5sa", 11);
  const auto names = [&](std::optional<std::int64_t> account, store::AccountFilter visible) {
    auto rows =
        read([&](const store::Connection& c) { return signatures::list(c, account, visible); });
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.name);
    }
    return out;
  };
  EXPECT_THAT(names(1, store::AccountFilter::all()),
              ElementsAre("Zed", "Alpha", "alpha", "beta", "\u00c5sa"));
  // Without an account the list covers all visible ones: the filter leaves the row of account 2,
  // and the global row is visible to everyone.
  EXPECT_THAT(names(std::nullopt, store::AccountFilter::only({2})), ElementsAre("Zed", "other"));
}

// Stored rows are read as they are: a document that does not read is empty, one that does
// is normalised; the list and the single read answer for every row.
TEST_F(Signatures, StoredRowsReadWithEmptyOrNormalisedDocuments) {
  // The first three documents cannot be read as one: '{' is not complete JSON, '[]' is an array
  // and '"x"' a string. Row 63 is a proper document with an address that is not yet linked.
  exec(
      "INSERT INTO signature(id, account_id, identity_id, name, doc_json, source, updated_at) "
      "VALUES (60, NULL, NULL, 'a', '{', 'local', 0), (61, NULL, NULL, 'b', '[]', 'local', 0), "
      "(62, NULL, NULL, 'c', '\"x\"', 'gmail', 0), (63, 1, 11, 'd', "
      "'{\"type\":\"doc\",\"content\":[{\"type\":\"paragraph\",\"content\":[{\"type\":"
      "\"text\",\"text\":\"www.x.org\"}]}]}', 'local', 0)");
  auto rows = read([&](const store::Connection& c) {
    return signatures::list(c, 1, store::AccountFilter::all());
  });
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 4u);
  // All four names are in order a to d with the global rows in front, so the first three entries
  // are the unreadable ones.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE((*rows)[i].doc.content.empty()) << (*rows)[i].name;
  }
  EXPECT_TRUE((*rows)[2].is_gmail);
  EXPECT_EQ((*rows)[3].doc, signatures::autolink(doc_of({"www.x.org"})));
  // Makes sure that autolink() changed something here; otherwise the equality above would also
  // hold for a row that was not normalised.
  EXPECT_NE((*rows)[3].doc, doc_of({"www.x.org"}));
  // The document goes only to a draft of an account the row may be used with.
  const auto doc_for = [&](std::int64_t id, std::int64_t account) {
    return read([&](const store::Connection& c) { return signatures::doc_for(c, id, account); });
  };
  // Row 60 is global and can be used with any account, while row 63 is bound to account 1 and is
  // not found for account 2.
  EXPECT_TRUE(doc_for(60, 2).has_value());
  EXPECT_TRUE(doc_for(63, 1).has_value());
  EXPECT_THAT(doc_for(63, 2), ApiErrorIs(ErrorCode::kNotFound, "signature not found"));
  EXPECT_THAT(doc_for(99, 1), ApiErrorIs(ErrorCode::kNotFound, "signature not found"));
  // Noting the use of a row that does not exist succeeds without doing anything, unlike the
  // removal of a missing row below.
  EXPECT_TRUE(
      write([&](store::WriteTx& tx) { return signatures::mark_used(tx, 99, 5); }).has_value());
  // A hidden row and a missing one are refused in the same words, and the count at the end shows
  // that neither attempt removed anything.
  EXPECT_THAT(write([&](store::WriteTx& tx) {
                return signatures::remove(tx, 63, store::AccountFilter::only({2}));
              }),
              ApiErrorIs(ErrorCode::kNotFound, "signature not found"));
  EXPECT_THAT(write([&](store::WriteTx& tx) {
                return signatures::remove(tx, 99, store::AccountFilter::all());
              }),
              ApiErrorIs(ErrorCode::kNotFound, "signature not found"));
  EXPECT_EQ(count("SELECT count(*) FROM signature"), 4);
}

TEST_F(Signatures, PresenceLooksAtTheAuthorsPartOnly) {
  make("Bob Builder", std::nullopt);
  // First lines of three and of four characters, each one byte longer in UTF-8.
  for (const char* first : {"\u00c5sa", "J\u00f6rg"}) {
    SignatureUpsertInput in;
    in.name = first;
    // A stored signature is looked for by its first line. The bodies below do not contain "Phone
    // 123" and yet some of them match.
    in.body = doc_of({first, "Phone 123"});
    ASSERT_TRUE(upsert(in).has_value());
  }
  struct Case {
    const char* name;
    DocV1 body;
    bool present;
  };
  // The separator and the footer both stand below the line that ends in "wrote:", which is where
  // the author's part stops.
  DocV1 quoted = doc_of({"Hi", "On Mon, Ann wrote:", "-- ", "Sent from my phone"});
  // A block quote is passed over; a quote node ends the author's part.
  DocV1 in_blockquote = doc_of({"Hi", "x"});
  // The block quote goes between "Hi" and "x", so the author's part goes on after it, but neither
  // of its own lines counts.
  in_blockquote.content.insert(in_blockquote.content.begin() + 1,
                               DocNode(node::Blockquote{doc_of({"-- ", "Bob Builder"}).content}));
  DocV1 after_quote = doc_of({"Hi", "Bob Builder"});
  // Here the signature text comes after the quote node and is therefore no longer searched.
  after_quote.content.insert(after_quote.content.begin() + 1, DocNode(node::Quote{}));
  DocV1 hard_break = doc_of({});
  // A hard break starts a new line within a paragraph, so "--" stands alone on its line and counts
  // as a separator.
  hard_break.content.emplace_back(node::Paragraph{
      {DocNode(node::Text{"Hi", {}}), DocNode(node::HardBreak{}), DocNode(node::Text{"--", {}})}});
  // The space after the colon keeps this line from being taken as the header of a quote, so "Bob
  // Builder" below it still counts.
  DocV1 header_with_space = doc_of({"Hi", "Ann wrote: ", "Bob Builder"});
  const std::vector<Case> cases = {
      {"separator", doc_of({"Hi", "-- ", "Me"}), true},
      {"em dash separator", doc_of({"Hi", "\u2014"}), true},
      {"client footer", doc_of({"Hi", "SENT FROM MY   iPhone", "x"}), true},
      {"long footer", doc_of({"Hi", "Sent from my " + std::string(80, 'a')}), false},
      {"stored signature text", doc_of({"Hi", "bob   builder"}), true},
      {"only in the quote", quoted, false},
      {"plain", doc_of({"Hi", "Thanks"}), false},
      // Lines are normalised over Unicode white space and case.
      {"separator with no-break space", doc_of({"Hi", "\u3000--\u00A0"}), true},
      {"upper-case Cyrillic footer",
       doc_of({"Hi",
               "\u041e\u0422\u041f\u0420\u0410\u0412\u041b"
               "\u0415\u041d\u041e \u0421 iPhone"}),
       true},
      {"upper-case accented footer", doc_of({"Hi", "ENVOY\u00c9 DE MON iPhone"}), true},
      {"footer of 80 characters", doc_of({"Hi", "Sent from my " + std::string(67, 'a')}), true},
      {"footer three lines up", doc_of({"Sent from my phone", "a", "b"}), false},
      {"signature over odd white space", doc_of({"Hi", "BOB\u2007BUILDER"}), true},
      {"a first line of three characters in the tail", doc_of({"Hi", "\u00c5SA"}), false},
      {"a first line of four characters in the tail", doc_of({"Hi", "J\u00d6RG"}), true},
      // The tail is the last four lines.
      {"a first line four lines up", doc_of({"J\u00f6rg", "a", "b", "c"}), true},
      {"a first line five lines up", doc_of({"J\u00f6rg", "a", "b", "c", "d"}), false},
      {"only in a block quote", in_blockquote, false},
      {"only after a quote", after_quote, false},
      {"a separator after a hard break", hard_break, true},
      {"text after a line that does not end in wrote:", header_with_space, true},
      {"only below a forward header",
       doc_of({"Hi", "---------- Forwarded message ---------", "Bob Builder"}), false},
  };
  for (const auto& c : cases) {
    auto out =
        read([&](const store::Connection& conn) { return signatures::present(conn, c.body, 1); });
    EXPECT_THAT(out, testing::IsOkAndHolds(c.present)) << c.name;
  }
}

// Only the account's own and the global signatures are looked for, and a signature with no
// text but its separator would otherwise be found in every body.
TEST_F(Signatures, PresenceLooksForTheAccountsSignaturesThatHaveText) {
  // Identity 21 ties this signature to account 2, so the same words in a body of account 1 do not
  // count.
  make("Carol Office", 21);
  for (const auto& lines : {std::vector<std::string>{"--"}, std::vector<std::string>{"", " "},
                            std::vector<std::string>{"\u00a0--\u3000", ""}}) {
    SignatureUpsertInput in;
    // No identity is set, so these three are global and would be looked for in the bodies of both
    // accounts.
    in.name = "blank";
    in.body = doc_of({});
    for (const auto& line : lines) {
      in.body.content.emplace_back(node::Paragraph{{DocNode(node::Text{line, {}})}});
    }
    ASSERT_TRUE(upsert(in).has_value());
  }
  struct Case {
    const char* name;
    std::int64_t account;
    DocV1 body;
    bool present;
  };
  const std::vector<Case> cases = {
      {"another account's signature", 1, doc_of({"Hi", "Carol Office"}), false},
      {"the account's own signature", 2, doc_of({"Hi", "carol\u00a0office"}), true},
      {"a body under signatures without text", 1, doc_of({"Hi", "Thanks"}), false},
      {"an empty body", 1, doc_of({}), false},
  };
  for (const auto& c : cases) {
    auto out = read([&](const store::Connection& conn) {
      return signatures::present(conn, c.body, c.account);
    });
    EXPECT_THAT(out, testing::IsOkAndHolds(c.present)) << c.name;
  }
}

// The first part checks which addresses are found in a string, the second how a document is split
// around them and that a second pass changes nothing.
TEST(Autolink, LinksBareAddressesAsWrittenAndIsIdempotent) {
  struct Case {
    std::string text;
    std::vector<std::string> hrefs;
  };
  const std::vector<Case> cases = {
      {"(see www.Example.com).", {"https://www.Example.com"}},
      {"HTTPS://a.example.org/x?y", {"HTTPS://a.example.org/x?y"}},
      {"mail bob@example.org, thanks", {"mailto:bob@example.org"}},
      {"mailto:bob@example.org?subject=x", {}},
      {"http:// https://host http://a.b1 http://a.b http://-a.com 10.0.0.1", {}},
      {"https://user@host.example.com:8080/p", {"https://user@host.example.com:8080/p"}},
      {"([\"'", {}},
      // Words end at any Unicode white space and nowhere else; letters beyond ASCII count.
      {"a@b.com\u3000www.x.org\u0085c@d.de",
       {"mailto:a@b.com", "https://www.x.org", "mailto:c@d.de"}},
      {"x\u200bwww.a.com", {}},
      {"\u00abmailto:Bob@Example.org\u00bb", {"mailto:Bob@Example.org"}},
      {"WWW.Ex\u00e4mple.de", {"https://WWW.Ex\u00e4mple.de"}},
      {"bob@a.com:80", {}},
      {std::string(64, 'l') + "@x.de " + std::string(65, 'l') + "@x.de",
       {"mailto:" + std::string(64, 'l') + "@x.de"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> hrefs;
    for (const auto& span : signatures::link_spans(c.text)) hrefs.push_back(span.href);
    EXPECT_EQ(hrefs, c.hrefs) << c.text;
  }
  // Offsets are bytes; marks stay on every piece; the link mark comes last.
  node::Text bold{"\xc3\xa9t\xc3\xa9 www.ex.com!", {mark::Bold{}}};
  DocV1 doc;
  doc.content.emplace_back(node::Paragraph{{DocNode(bold)}});
  // An en dash with spaces around it, alone in its paragraph, is one of the forms of the separator
  // and comes out as "-- ".
  doc.content.emplace_back(node::Paragraph{{DocNode(node::Text{" \u2013 ", {}})}});
  // The address in this code block must stay plain text, so the block is compared unchanged below.
  doc.content.emplace_back(node::CodeBlock{{DocNode(node::Text{"www.code.com", {}})}});
  const DocV1 once = signatures::autolink(doc);
  const auto& p = std::get<node::Paragraph>(once.content[0]);
  ASSERT_EQ(p.content.size(), 3u);
  EXPECT_EQ(std::get<node::Text>(p.content[0]).text, "\xc3\xa9t\xc3\xa9 ");
  const auto& linked = std::get<node::Text>(p.content[1]);
  EXPECT_EQ(linked.text, "www.ex.com");
  ASSERT_EQ(linked.marks.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<mark::Bold>(linked.marks[0]));
  EXPECT_EQ(std::get<mark::Link>(linked.marks[1]).attrs.href, "https://www.ex.com");
  EXPECT_EQ(std::get<node::Text>(std::get<node::Paragraph>(once.content[1]).content[0]).text,
            "-- ");
  EXPECT_EQ(once.content[2], doc.content[2]);
  // Documents are normalised again whenever they are read or saved, so a second pass must neither
  // add a second link mark nor split the text further.
  EXPECT_EQ(signatures::autolink(once), once);
}

// Hosts, addresses and their lengths: labels of Unicode letters and digits that do not begin
// with a hyphen, a last label of two letters or more, a local part of at most 64 bytes.
TEST(Autolink, HostsAndAddressesByTheirRules) {
  // 32 letters of two bytes each are 64 bytes, just within the limit for a local part. With one
  // more "a" it is 65 bytes but only 33 characters, and its refusal shows that bytes are counted.
  const std::string e32 = [] {
    std::string out;
    for (int i = 0; i < 32; ++i) out += "\u00e9";
    return out;
  }();
  struct Case {
    std::string text;
    std::vector<std::string> hrefs;
  };
  const std::vector<Case> cases = {
      {"http://a-.com", {"http://a-.com"}},
      {"http://a.com:80/x", {"http://a.com:80/x"}},
      {"www. www.a", {}},
      {"a..b@x.com .a@x.com a.@x.com a@b@c.com", {"mailto:a..b@x.com"}},
      {"MAILTO:A@B.COM Www.A.Io", {"MAILTO:A@B.COM", "https://Www.A.Io"}},
      {"http://\u4f8b\u3048.jp http://ab.c\u0663", {"http://\u4f8b\u3048.jp"}},
      {e32 + "@x.de " + e32 + "a@x.de", {"mailto:" + e32 + "@x.de"}},
      {"a@b.com\u1680c@d.de\u2028e@f.de", {"mailto:a@b.com", "mailto:c@d.de", "mailto:e@f.de"}},
      {"a@b.com\u180ec@d.de", {}},
      {"\"<(a@b.com)>\"!", {"mailto:a@b.com"}},
      // The host is what follows the last "@": a host-looking user part links nothing.
      {"http://a.com@evil https://x@y.com", {"https://x@y.com"}},
      {"www.a.com#x?y https://a.com/(x)", {"https://www.a.com#x?y", "https://a.com/(x"}},
      {"a@b.de\tc@d.de\fe@f.de\u2007g@h.de\u00a0i@j.de\u205fk@l.de",
       {"mailto:a@b.de", "mailto:c@d.de", "mailto:e@f.de", "mailto:g@h.de", "mailto:i@j.de",
        "mailto:k@l.de"}},
      // An apostrophe belongs to a local part but is trimmed from either end of a word.
      {"o'brien@x.ie' 'x@y.de'", {"mailto:o'brien@x.ie", "mailto:x@y.de"}},
      // A byte that is not UTF-8 is no letter: neither in a local part nor in a host.
      {"a\xff@x.de www.a\xff.com", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> hrefs;
    for (const auto& span : signatures::link_spans(c.text)) hrefs.push_back(span.href);
    EXPECT_EQ(hrefs, c.hrefs) << c.text;
  }
}

// Only a top-level paragraph of text alone that reads as a separator becomes "-- ", unmarked;
// links stay out of text already linked, quotes and decisions, and go into signature nodes.
TEST(Autolink, SeparatorsAtTheTopAndLinksWhereTheyBelong) {
  // Makes a text node, without marks unless some are given.
  auto text = [](std::string t, std::vector<contract::docv1::Mark> marks = {}) {
    return DocNode(node::Text{std::move(t), std::move(marks)});
  };
  auto para = [](contract::docv1::DocContent content) {
    return DocNode(node::Paragraph{std::move(content)});
  };
  // The one form that every accepted separator must come out as: a single text node without marks.
  const DocNode separator = para({text("-- ")});
  struct Case {
    const char* what;
    DocNode in;
    bool becomes_separator;
  };
  const std::vector<Case> cases = {
      {"two runs", para({text("-"), text("-")}), true},
      {"bold", para({text("\u2014", {mark::Bold{}})}), true},
      {"odd white space", para({text("\u00a0\u2013\u2003")}), true},
      {"three hyphens", para({text("---")}), false},
      {"separator and words", para({text("-- Me")}), false},
      {"with a break", para({text("--"), DocNode(node::HardBreak{})}), false},
      {"empty", para({}), false},
      {"heading", DocNode(node::Heading{{1}, {text("--")}}), false},
      {"in a list", DocNode(node::BulletList{{DocNode(node::ListItem{{para({text("--")})}})}}),
       false},
  };
  for (const auto& c : cases) {
    DocV1 doc;
    doc.content.push_back(c.in);
    const DocV1 out = signatures::autolink(doc);
    ASSERT_EQ(out.content.size(), 1u) << c.what;
    // Whole nodes are compared. An accepted paragraph must therefore have lost its marks and
    // merged its runs, and a refused one must be exactly what went in.
    EXPECT_EQ(out.content[0], c.becomes_separator ? separator : c.in) << c.what;
  }

  // The mark points somewhere else than the text does, so a link added or replaced by mistake
  // would show in the comparison.
  const contract::docv1::Mark link = mark::Link{{"https://elsewhere.org"}};
  const node::Signature signature{{std::nullopt, "me@x.org", true}, {para({text("me@x.org")})}};
  DocV1 doc;
  doc.content = {
      para({text("see www.a.com", {link})}),
      DocNode(node::Quote{{}}),
      DocNode(node::Decision{{}, {text("www.a.com")}}),
      DocNode(signature),
  };
  const DocV1 out = signatures::autolink(doc);
  ASSERT_EQ(out.content.size(), 4u);
  EXPECT_EQ(out.content[0], doc.content[0]);
  EXPECT_EQ(out.content[1], doc.content[1]);
  EXPECT_EQ(out.content[2], doc.content[2]);
  const auto& signed_out = std::get<node::Signature>(out.content[3]);
  // Inside a signature node just the content is linked; the attributes have to come through
  // unchanged.
  EXPECT_EQ(signed_out.attrs, signature.attrs);
  EXPECT_EQ(signed_out.content[0], para({text("me@x.org", {mark::Link{{"mailto:me@x.org"}}})}));
}

// Identity 11 has HTML but no row and leads to an insert. Identity 12 has a row, but its HTML
// holds no text, and that leads to a delete.
TEST_F(Signatures, TheGmailPlanInsertsUpdatesAndDeletesInIdentityOrder) {
  exec("UPDATE identity SET remote_signature_html='<div>Me <b>One</b></div>' WHERE id=11");
  exec(
      "INSERT INTO signature(id, account_id, identity_id, name, doc_json, source, updated_at) "
      "VALUES (60, 1, 12, 'Gmail \u00b7 alias@one.org', '{}', 'gmail', 0)");
  // Markup around nothing but white space counts as no signature, so row 60 has lost its source.
  exec("UPDATE identity SET remote_signature_html='<div>  </div>' WHERE id=12");
  auto plan = read([&](const store::Connection& c) { return signatures::gmail_plan(c, 1); });
  ASSERT_TRUE(plan.has_value());
  // The count is the number of signatures the account has, not the number of steps: one signature
  // remains although there are two steps.
  EXPECT_EQ(plan->count, 1u);
  ASSERT_EQ(plan->steps.size(), 2u);
  const auto& insert = std::get<signatures::step::Insert>(plan->steps[0]);
  EXPECT_EQ(insert.identity_id, 11);
  EXPECT_EQ(insert.name, "Gmail \u00b7 me@one.org");
  EXPECT_EQ(std::get<signatures::step::Delete>(plan->steps[1]).signature_id, 60);

  EXPECT_THAT(write([&](store::WriteTx& tx) { return signatures::import_gmail(tx, 1); }),
              testing::IsOkAndHolds(1u));
  // A second import finds nothing to do: it answers the same count and notes no change.
  const auto rev = db().current_rev();
  EXPECT_THAT(write([&](store::WriteTx& tx) { return signatures::import_gmail(tx, 1); }),
              testing::IsOkAndHolds(1u));
  EXPECT_EQ(db().current_rev(), rev);
  // White space in any of its Unicode forms is no signature either.
  exec(
      "UPDATE identity SET remote_signature_html='<div>&nbsp;\u3000\u2007</div><p>\u2028</p>' "
      "WHERE id=12");
  auto again = read([&](const store::Connection& c) { return signatures::gmail_plan(c, 1); });
  EXPECT_TRUE(again->steps.empty());
  // Stale means that the plan has something to do. With no steps planned the answer is false.
  EXPECT_THAT(read([&](const store::Connection& c) { return signatures::gmail_stale(c, 1); }),
              testing::IsOkAndHolds(false));
  // The same document under another account, or under none, is brought back to this one.
  for (const char* other : {"2", "NULL"}) {
    exec(std::string("UPDATE signature SET account_id=") + other + " WHERE identity_id=11");
    // The row is found through its identity whatever account it names. The plan is therefore a
    // single update, not an insert beside the old row.
    auto moved = read([&](const store::Connection& c) { return signatures::gmail_plan(c, 1); });
    ASSERT_EQ(moved->steps.size(), 1u) << other;
    EXPECT_TRUE(std::holds_alternative<signatures::step::Update>(moved->steps[0])) << other;
  }
  // A signature too large fails the whole plan.
  exec("UPDATE identity SET remote_signature_html='<div>" + std::string(70'000, 'x') +
       "</div>' WHERE id=12");
  EXPECT_THAT(read([&](const store::Connection& c) { return signatures::gmail_stale(c, 1); }),
              ApiErrorIs(ErrorCode::kValidationFailed, "signature too large"));
}

// A Gmail row saved with the HTML pushed for it is what the next import converts that HTML
// to, so the import finds nothing to change; an empty paragraph travels as a line break.
TEST_F(Signatures, AGmailRowSavedWithItsPushedHtmlIsWhatTheNextImportFinds) {
  exec(
      "INSERT INTO signature(id, account_id, identity_id, name, doc_json, source, updated_at) "
      "VALUES (70, 2, 21, 'Gmail \u00b7 me@two.org', '{}', 'gmail', 0)");
  // Paragraphs of one text node each; "" is an empty paragraph.
  const auto lines = [](std::initializer_list<std::string> texts) {
    DocV1 doc;
    for (const auto& t : texts) {
      node::Paragraph p;
      // An empty line becomes a paragraph without nodes, not one with an empty text node. The two
      // are different documents, and the comparison with the imported one would notice it.
      if (!t.empty()) p.content.emplace_back(node::Text{t, {}});
      doc.content.emplace_back(std::move(p));
    }
    return doc;
  };
  const struct {
    const char* name;
    DocV1 body;
  } cases[] = {
      {"lines with an empty one", lines({"Ann Lee", "", "ann@two.org \u00b7 www.two.org"})},
      {"one line", lines({"Ann"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same HTML is passed to the save below, as it would be after a push, and becomes the
    // identity's remote signature.
    auto html = signatures::gmail_html(c.body);
    ASSERT_TRUE(html.has_value());
    SignatureUpsertInput in;
    in.name = "Gmail";
    in.body = c.body;
    const signatures::GmailTarget target{"me@two.org", 2, 21, true};
    ASSERT_TRUE(write([&](store::WriteTx& tx) {
                  return signatures::save_gmail(tx, 70, target, in, *html);
                }).has_value());
    auto plan =
        read([&](const store::Connection& conn) { return signatures::gmail_plan(conn, 2); });
    ASSERT_TRUE(plan.has_value());
    // An empty plan means that converting the stored HTML gives the stored document again. If the
    // two conversions disagreed, an update step would be left here.
    EXPECT_TRUE(plan->steps.empty()) << *html;
    EXPECT_EQ(plan->count, 1u);
  }
  EXPECT_EQ(*signatures::gmail_html(lines({"Bob", "", "Phone"})),
            "<div>Bob</div><div><br></div><div>Phone</div>");
  // Bare addresses are linked before the HTML is written, as the import would link them.
  EXPECT_THAT(*signatures::gmail_html(lines({"Write to ann@two.org"})),
              ::testing::HasSubstr("href=\"mailto:ann@two.org\""));
}

// What an import writes: a new row named after the address exactly as stored, under the
// importing account and at the transaction's time, never a default; an update brings the
// row back to the account and leaves its name and flags; a row of an identity that is not
// the account's is left alone.
TEST_F(Signatures, AnImportWritesOnlyTheRowsOfTheAccountsIdentities) {
  // Capitals, a dot and a tag in the address show that the name of the new row takes it over
  // without changing its case.
  exec(
      "UPDATE identity SET address='Me.Name+Tag@One.ORG', "
      "remote_signature_html='<div>Me</div>' WHERE id=11");
  exec("UPDATE identity SET remote_signature_html='<div>Alias</div>' WHERE id=12");
  // An identity without HTML would have its row deleted in an import of account 2. This import is
  // for account 1 and must not do that.
  exec("UPDATE identity SET remote_signature_html=NULL WHERE id=21");
  // Row 90 belongs to identity 12 but has no account, and it has a name, a default flag and a time
  // of use worth keeping. Row 91 claims account 1 while its identity is of account 2.
  exec(
      "INSERT INTO signature(id, account_id, identity_id, name, doc_json, source, is_default, "
      "last_used_at, updated_at) VALUES (90, NULL, 12, 'Edited', '{}', 'gmail', 1, 5, 0), "
      "(91, 1, 21, 'Gmail \u00b7 me@two.org', '{}', 'gmail', 0, NULL, 0)");
  advance(1000);
  // The count of 2 stands for identities 11 and 12: the first gets a new row and the second has
  // row 90 updated.
  ASSERT_THAT(write([&](store::WriteTx& tx) { return signatures::import_gmail(tx, 1); }),
              testing::IsOkAndHolds(2u));
  // Joining with NULL gives NULL in SQL and would wipe out the whole text. The time of last use,
  // which a new row does not have, is therefore asked for with IS NULL.
  EXPECT_EQ(text("SELECT name || '|' || account_id || '|' || source || '|' || is_default || '|' "
                 "|| (updated_at = " +
                 std::to_string(now()) +
                 ") || '|' || (last_used_at IS NULL) FROM signature WHERE identity_id=11"),
            "Gmail \u00b7 Me.Name+Tag@One.ORG|1|gmail|0|1|1");
  // The account is now 1 and the time is that of the import, while the name, the default flag and
  // the last use of 5 are as before.
  EXPECT_EQ(text("SELECT name || '|' || account_id || '|' || is_default || '|' || last_used_at "
                 "|| '|' || (updated_at = " +
                 std::to_string(now()) + ") FROM signature WHERE id=90"),
            "Edited|1|1|5|1");
  // The document was '{}' before, so any other text shows that the converted HTML was written to
  // it.
  EXPECT_NE(text("SELECT doc_json FROM signature WHERE id=90"), "{}");
  // Row 91 goes by its identity and not by the account it claims, so nothing about it has changed.
  EXPECT_EQ(text("SELECT doc_json || '|' || account_id || '|' || updated_at FROM signature "
                 "WHERE id=91"),
            "{}|1|0");
}

// The save after a push writes Gmail rows only: given the id of a local row it changes none.
TEST_F(Signatures, AGmailSaveLeavesALocalRowAsItWas) {
  exec(
      "INSERT INTO signature(id, account_id, identity_id, name, doc_json, source, updated_at) "
      "VALUES (95, 1, 11, 'local', '{}', 'local', 0)");
  SignatureUpsertInput in;
  in.name = "Changed";
  in.body = doc_of({"changed"});
  const signatures::GmailTarget target{"me@one.org", 1, 11, true};
  // The save reports success because the row exists, and only a look at the row itself shows that
  // nothing was written. No pushed HTML is given here.
  auto saved = write(
      [&](store::WriteTx& tx) { return signatures::save_gmail(tx, 95, target, in, std::nullopt); });
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(text("SELECT name || '|' || doc_json || '|' || updated_at FROM signature WHERE id=95"),
            "local|{}|0");
}

// A converted signature of exactly 65,536 bytes of JSON is imported; one byte more is not.
TEST_F(Signatures, TheGmailSizeLimitIsInclusive) {
  // Gives identity 21 a signature of so many letters and returns the size of the JSON it is
  // converted to, or nothing if the plan fails or is empty. The plan is never carried out, so no
  // row appears and its step is an insert each time.
  auto json_size = [&](std::size_t letters) -> std::optional<std::size_t> {
    exec("UPDATE identity SET remote_signature_html='<div>" + std::string(letters, 'x') +
         "</div>' WHERE id=21");
    auto plan = read([&](const store::Connection& c) { return signatures::gmail_plan(c, 2); });
    if (!plan || plan->steps.empty()) return std::nullopt;
    return std::get<signatures::step::Insert>(plan->steps[0]).doc_json.size();
  };
  const auto one = json_size(1);
  ASSERT_TRUE(one.has_value());
  // One letter gives the size *one, so *one - 1 bytes belong to the JSON around the text. If *one
  // were 100, for example, the frame would be 99 bytes and 65,437 letters would fill the limit
  // exactly.
  const std::size_t fitting = 65'536 - (*one - 1);
  EXPECT_EQ(json_size(fitting), 65'536u);
  EXPECT_THAT(read([&](const store::Connection& c) { return signatures::gmail_plan(c, 2); }),
              testing::IsOk());
  // Written out instead of calling json_size(), which would turn the error into an empty answer
  // and hide its code and message.
  exec("UPDATE identity SET remote_signature_html='<div>" + std::string(fitting + 1, 'x') +
       "</div>' WHERE id=21");
  EXPECT_THAT(read([&](const store::Connection& c) { return signatures::gmail_plan(c, 2); }),
              ApiErrorIs(ErrorCode::kValidationFailed, "signature too large"));
}

// Saving a Gmail row: a refused name or body writes nothing, not even the pushed HTML; a
// default taken leaves one among the rows of the target's account and identity, and a save
// that gives no default flag leaves every flag as it was.
TEST_F(Signatures, AGmailSaveChecksBeforeItWritesAndKeepsOneDefault) {
  // Rows 80 and 81 share identity 11 and so compete for one default. Row 82 is of identity 12 and
  // must keep its flag throughout.
  exec(
      "INSERT INTO signature(id, account_id, identity_id, name, doc_json, source, is_default, "
      "updated_at) VALUES (80, 1, 11, 'Gmail \u00b7 me@one.org', '{}', 'gmail', 0, 0), "
      "(81, 1, 11, 'mine', '{}', 'local', 1, 0), (82, 1, 12, 'alias', '{}', 'local', 1, 0)");
  exec("UPDATE identity SET remote_signature_html='<div>old</div>' WHERE id=11");
  const signatures::GmailTarget target{"me@one.org", 1, 11, true};
  // Every save is aimed at row 80 and brings the same pushed HTML, so "<div>old</div>" on the
  // identity means that nothing of it was written.
  const auto save = [&](std::string name, DocV1 body, std::optional<bool> is_default) {
    SignatureUpsertInput in;
    in.name = std::move(name);
    in.body = std::move(body);
    in.is_default = is_default;
    return write([&](store::WriteTx& tx) {
      return signatures::save_gmail(tx, 80, target, in, std::string("<div>pushed</div>"));
    });
  };
  const auto defaults = [&] {
    return text(
        "SELECT group_concat(id, ',') FROM (SELECT id FROM signature WHERE is_default=1 "
        "ORDER BY id)");
  };
  // The letters alone fill the limit, so the document around them makes it too large.
  const std::string too_big(signatures::kMaxDocBytes, 'a');
  // The first name consists of white space and is empty once trimmed. The second case breaks both
  // rules and is answered with the one about the name, so the name is checked before the size.
  const struct {
    std::string name;
    DocV1 body;
    std::string refused;
  } refusals[] = {
      {"\u2028\u0085\t", doc_of({"x"}), "signature name must be 1\u2013120 characters"},
      {"", doc_of({too_big}), "signature name must be 1\u2013120 characters"},
      {"ok", doc_of({too_big}), "signature too large"},
  };
  for (const auto& r : refusals) {
    // The default flag is asked for as well, so a save that took it before checking the input
    // would show up in the list of defaults.
    EXPECT_THAT(save(r.name, r.body, true), ApiErrorIs(ErrorCode::kValidationFailed, r.refused))
        << r.name;
    EXPECT_EQ(text("SELECT remote_signature_html FROM identity WHERE id=11"), "<div>old</div>");
    EXPECT_EQ(text("SELECT name FROM signature WHERE id=80"), "Gmail \u00b7 me@one.org");
    EXPECT_EQ(defaults(), "81,82");
  }
  // Without a flag in the input the save goes through and row 81 remains the default of identity
  // 11.
  ASSERT_TRUE(save("Mine", doc_of({"x"}), std::nullopt).has_value());
  EXPECT_EQ(defaults(), "81,82");
  auto saved = save("Mine", doc_of({"x"}), true);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_TRUE(saved->is_default);
  // Row 80 has taken the flag from row 81, which has the same account and identity. Row 82 keeps
  // its own.
  EXPECT_EQ(defaults(), "80,82");
  EXPECT_EQ(text("SELECT remote_signature_html FROM identity WHERE id=11"), "<div>pushed</div>");
}

}  // namespace
}  // namespace orvel::compose
