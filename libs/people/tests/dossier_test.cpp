// What the screener and the people settings show about senders: the dossier of one sender
// (counts, authentication, known-via reasons, subjects, the suggested decision), the stored
// authentication summary it reads, and the four policy lists with their deciding actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/mail/auth.h"
#include "orvel/people/card.h"
#include "orvel/people/dossier.h"
#include "orvel/people/lists.h"
#include "people_fixture.h"

namespace orvel::people::testing {
namespace {

namespace kind = contract::actions::kind;
using mail::auth::AuthStatus;
using ::testing::ElementsAre;

TEST(PeopleDossier, SubjectKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Re: Fwd: Invoice", "invoice"},
      {"invoice", "invoice"},
      {"AW: WG: Termin", "termin"},
      {"RE : Hello   World", "hello world"},
      {"Ответ: Привет", "привет"},
      {"  re:re:  Lunch\tplans ", "lunch plans"},
      {"Re:", ""},
      {"Re", "re"},  // under three bytes: no prefix test
      // Any Unicode white space trims, follows a prefix and separates words.
      {"\u00A0RE:\u3000Fwd :\u2028Invoice\u0085due\u2007now\f", "invoice due now"},
      {"ОТВЕТ: Привет", "привет"},
      {"\vRe:\u1680a\u202Fb\u205Fc\u2029", "a b c"},
      // Format and control characters that are not white space stay in the key.
      {"Re:\u200Bx\u180E", "\u200Bx\u180E"},
      {" a\x1F"
       "b ",
       "a\x1F"
       "b"},
      {"FW:STRASSE Straße", "strasse straße"},
      {"Ré: x", "ré: x"},
      // After a prefix, a remainder under three bytes is not tested again; the key lowers
      // the whole remainder at once (a word-final sigma).
      {"Re:Re", "re"},
      {"fwd :x", "x"},
      {"Re: ΣΑΣ ΟΔΟΣ", "σας οδος"},
      {"", ""},
  };
  for (const auto& [subject, key] : cases) EXPECT_EQ(dossier::subject_key(subject), key) << subject;
  // A hostile subject of a long run of prefixes costs a bounded amount per prefix, or one
  // message stalls the dossier.
  std::string run;
  for (int i = 0; i < 300000; ++i) run += i % 2 == 0 ? "Re: " : "FWD:";
  EXPECT_EQ(dossier::subject_key(run + "Final  Notice"), "final notice");
}

TEST(PeopleDossier, StoredAuthenticationSummaries) {
  using S = std::optional<mail::auth::AuthSummary>;
  const auto summary = [](AuthStatus spf, AuthStatus dkim, AuthStatus dmarc, bool ok) {
    return S(mail::auth::AuthSummary{spf, dkim, dmarc, ok});
  };
  const std::vector<std::pair<std::string, S>> cases = {
      {R"({"spf":"softfail","dkim":"none","dmarc":"unknown","ok":false})",
       summary(AuthStatus::kSoftfail, AuthStatus::kNone, AuthStatus::kUnknown, false)},
      // The ingest's own keys are skipped; the order does not matter.
      {R"({"authV":2,"ok":true,"listUnsubscribeCovered":true,"dmarc":"pass","dkim":"pass","spf":"fail"})",
       summary(AuthStatus::kFail, AuthStatus::kPass, AuthStatus::kPass, true)},
      {R"(["pass", {"fail": null}, "neutral", true] )",
       summary(AuthStatus::kPass, AuthStatus::kFail, AuthStatus::kNeutral, true)},
      {R"({"spf":"pass","dkim":"pass","ok":true})", std::nullopt},                 // no dmarc
      {R"({"spf":"Pass","dkim":"pass","dmarc":"pass","ok":true})", std::nullopt},  // case
      {R"({"spf":"pass","spf":"fail","dkim":"pass","dmarc":"pass","ok":true})", std::nullopt},
      {R"(["pass","pass","pass"])", std::nullopt},
      {R"(["pass","pass","pass",true,1])", std::nullopt},
      {R"({"spf":"pass","dkim":"pass","dmarc":"pass","ok":1})", std::nullopt},
      {R"({"spf":{"pass":null,"fail":null},"dkim":"pass","dmarc":"pass","ok":true})", std::nullopt},
      {R"({"spf":"pass","dkim":"pass","dmarc":"pass","ok":true} x)", std::nullopt},
      {"", std::nullopt},
      // Nothing but white space may stand around the value, and a result name is named once.
      {"\xEF\xBB\xBF"
       R"({"spf":"pass","dkim":"pass","dmarc":"pass","ok":true})",
       std::nullopt},
      {R"({"spf":{"pass":null,"pass":null},"dkim":"pass","dmarc":"pass","ok":true})", std::nullopt},
      {R"({"spf":{"pass":{}},"dkim":"pass","dmarc":"pass","ok":true})", std::nullopt},
      {R"({"spf":"pass","dkim":"pass","dmarc":"pass","ok":true})"
       "\xC2\xA0",
       std::nullopt},
      {"\r\n\t "
       R"({"spf":"pass","dkim":"pass","dmarc":"pass","ok":true})"
       "\r\n\t ",
       summary(AuthStatus::kPass, AuthStatus::kPass, AuthStatus::kPass, true)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(mail::auth::read_summary(text), want) << text;
}

class Dossier : public PeopleTest {
 protected:
  Dossier() {
    add_account(1);
    add_account(2);
  }
  Result<dossier::SenderDossier> of(std::int64_t p,
                                    store::AccountFilter f = store::AccountFilter::all()) {
    return look([&](const store::Connection& c) { return dossier::dossier(c, f, p); });
  }
  void auth(std::int64_t message, const std::string& json_text) {
    exec("UPDATE message SET auth_json='" + json_text + "' WHERE id=" + std::to_string(message));
  }
  void classify(std::int64_t message, const std::string& category, const std::string& by = "llm") {
    exec(
        "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) "
        "VALUES (" +
        std::to_string(message) + ", '" + category + "', 0, '" + by + "', 1)");
  }
  std::int64_t conversation_of(std::int64_t message) {
    return n("SELECT conversation_id FROM message WHERE id=" + std::to_string(message));
  }
  std::int64_t pending(std::int64_t conversation, const std::string& params,
                       const std::optional<std::string>& action, const std::string& why,
                       std::int64_t at) {
    exec(
        "INSERT INTO suggestion(account_id, conversation_id, kind, params_json, why, "
        "source_version, status, action_id, created_at) VALUES (1, " +
        std::to_string(conversation) + ", 'gate', '" + params + "', '" + why + "', 1, 'pending', " +
        (action ? "'" + *action + "'" : "NULL") + ", " + std::to_string(at) + ")");
    return n("SELECT MAX(id) FROM suggestion");
  }
};

TEST_F(Dossier, CountsAuthenticationSubjectsAndVisibility) {
  const auto p = participant("news@shop.example.org", "Shop");
  letter({.account = 1, .from = "news@shop.example.org", .at = 10, .subject = "invoice"});
  const auto newest = letter(
      {.account = 1, .from = "news@shop.example.org", .at = 30, .subject = "Re: Fwd: Invoice"});
  letter({.account = 1, .from = "news@shop.example.org", .at = 20, .subject = std::nullopt});
  const auto other =
      letter({.account = 2, .from = "news@shop.example.org", .at = 40, .subject = "Elsewhere"});
  const auto gone = letter({.account = 1, .from = "news@shop.example.org", .at = 50});
  exec("UPDATE message SET deleted_at=1 WHERE id=" + std::to_string(gone));
  exec(
      "INSERT INTO received_archive(account_id, remote_id, participant_id, sent_at, "
      "internal_at) VALUES (1, 'old', " +
      std::to_string(p) + ", 5, 5)");
  auth(newest, R"({"spf":"fail","dkim":"pass","dmarc":"fail","ok":false})");
  auth(other, R"({"spf":"pass","dkim":"pass","dmarc":"pass","ok":true})");

  auto one = of(p, store::AccountFilter::only({1}));
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->sender.address, "news@shop.example.org");
  EXPECT_EQ(one->sender.name, "Shop");
  EXPECT_EQ(one->domain, "shop.example.org");
  EXPECT_EQ(one->first_seen, 5);
  EXPECT_EQ(one->message_count, 4U);  // three live and one archived; not the deleted one
  EXPECT_EQ(one->spf, AuthStatus::kFail);
  EXPECT_EQ(one->dkim, AuthStatus::kPass);
  EXPECT_THAT(one->recent_subjects, ElementsAre("Re: Fwd: Invoice", ""));
  EXPECT_THAT(one->known_via, ElementsAre("triage.gate.knownVia.none"));
  // The contact comes from every account.
  EXPECT_EQ(one->contact_id, std::nullopt);

  auto all = of(p);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->spf, AuthStatus::kPass);
  EXPECT_THAT(all->recent_subjects, ElementsAre("Elsewhere", "Re: Fwd: Invoice", ""));

  // An auth_json that lacks "ok" does not read: both unknown.
  auth(other, R"({"spf":"pass","dkim":"pass","dmarc":"pass"})");
  EXPECT_EQ(of(p)->dkim, AuthStatus::kUnknown);
  // The keys the ingest adds are skipped, in any order; a text that does not read is none.
  const std::pair<const char*, AuthStatus> stored[] = {
      {R"({"authV":2,"ok":true,"dmarc":"pass","listUnsubscribeCovered":true,"dkim":"fail",)"
       R"("spf":"pass"})",
       AuthStatus::kFail},
      {"{", AuthStatus::kUnknown},
  };
  for (const auto& [text, dkim] : stored) {
    auth(other, text);
    auto read = of(p);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->dkim, dkim) << text;
  }
  // Of two messages sent at once the later row is the newest; its missing text is no summary,
  // though an older message holds one.
  auth(other, R"({"spf":"pass","dkim":"pass","dmarc":"pass","ok":true})");
  const auto tie = letter({.account = 2, .from = "news@shop.example.org", .at = 40});
  EXPECT_EQ(of(p)->dkim, AuthStatus::kUnknown);
  auth(tie, R"({"spf":"pass","dkim":"fail","dmarc":"pass","ok":true})");
  EXPECT_EQ(of(p)->dkim, AuthStatus::kFail);

  // Known only through a contact address of the caller's accounts: no mail to count.
  const auto card = participant("card@x.org");
  exec(
      "INSERT INTO contact(name, source, provenance_json, device_id, updated_at) VALUES "
      "('C', 'manual', '{}', 'd', 1)");
  exec(
      "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id) "
      "VALUES (last_insert_rowid(), " +
      std::to_string(card) + ", 1, 2)");
  auto carded = of(card, store::AccountFilter::only({2}));
  ASSERT_THAT(carded, IsOk());
  EXPECT_EQ(carded->first_seen, std::nullopt);
  EXPECT_EQ(carded->message_count, 0U);
  EXPECT_EQ(carded->spf, AuthStatus::kUnknown);
  EXPECT_TRUE(carded->recent_subjects.empty());
  EXPECT_NE(carded->contact_id, std::nullopt);
  EXPECT_THAT(carded->known_via, ElementsAre("triage.gate.knownVia.contact"));
  EXPECT_THAT(of(card, store::AccountFilter::only({1})),
              ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "sender not found")));
  // Every account sees any participant; an address without an at sign has no domain.
  const auto bare = participant("postmaster");
  auto b = of(bare);
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->domain, "");

  const auto out = dossier::to_json(*one);
  EXPECT_FALSE(out.contains("suggestion"));
  EXPECT_TRUE(out.at("lookalikeOf").is_null());
  EXPECT_EQ(out.at("spf"), "fail");
}

// Absent values of the people outputs: an optional one is written as null, one that is
// omitted when absent leaves its key out.
TEST(PeopleOutputs, AbsentValuesAreNullOrLeftOut) {
  card::ContactCard c;
  c.contact_id = 4;
  c.display_name = "Ann";
  c.source = "mail";
  c.participants = {{7, "ann@x.org", std::nullopt}};
  auto encoded = card::to_json(c);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->dump(),
            R"({"accountIds":[],"blocked":false,"company":null,"contactId":4,"displayName":"Ann",)"
            R"("gateDecision":"none","imagePolicy":null,"neverAi":false,"notes":null,)"
            R"("participants":[{"address":"ann@x.org","name":null,"participantId":7}],)"
            R"("recentThreads":[],"source":"mail","stats":{"firstSeen":null,"lastSeen":null,)"
            R"("receivedCount":0,"sentCount":0},"title":null,"usualIdentityId":null,"vip":false})");

  dossier::SenderDossier d;
  d.sender.address = "ann@x.org";
  d.domain = "x.org";
  d.known_via = {"triage.gate.knownVia.none"};
  d.suggestion = dossier::Suggestion{"paper_trail", "k", std::nullopt, std::nullopt};
  EXPECT_EQ(dossier::to_json(d).dump(),
            R"({"contactId":null,"dkim":"unknown","domain":"x.org","firstSeen":null,)"
            R"("knownVia":["triage.gate.knownVia.none"],"lookalikeOf":null,"messageCount":0,)"
            R"("recentSubjects":[],"sender":{"address":"ann@x.org","name":null,)"
            R"("participantId":null},"spf":"unknown","suggestion":{"route":"paper_trail",)"
            R"("suggestionId":null,"why":null,"whyKey":"k"}})");
}

TEST_F(Dossier, KnownViaReasons) {
  struct Case {
    dossier::Facts facts;
    std::vector<std::string> want;
  };
  dossier::Facts vip_approved;
  vip_approved.vip = true;
  vip_approved.gate_decision = GateDecision::kApproved;
  dossier::Facts blocked_sent;
  blocked_sent.gate_decision = GateDecision::kBlocked;
  blocked_sent.has_sent_to = true;
  dossier::Facts everything;
  everything.blocked = true;
  everything.has_sent_to = everything.vip = everything.has_contact = everything.contact_sent_to =
      true;
  const std::vector<Case> cases = {
      {{}, {"triage.gate.knownVia.none"}},
      {vip_approved, {"triage.gate.knownVia.vip", "triage.gate.knownVia.approved"}},
      {blocked_sent, {"triage.gate.knownVia.blocked", "triage.gate.knownVia.sentTo"}},
      {everything,
       {"triage.gate.knownVia.blocked", "triage.gate.knownVia.sentTo", "triage.gate.knownVia.vip",
        "triage.gate.knownVia.contact", "triage.gate.knownVia.contactHistory"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dossier::known_via(c.facts), c.want);
}

TEST_F(Dossier, SuggestionPrecedence) {
  // A pending gate suggestion about exactly this sender comes first.
  const auto p = participant("ann@new.org");
  const auto m1 = letter({.from = "ann@new.org", .at = 10, .thread = "a1"});
  const auto m2 = letter({.from = "ann@new.org", .at = 20, .thread = "a2"});
  const auto other = participant("bo@new.org");
  letter({.from = "bo@new.org", .at = 15, .thread = "a1"});
  const auto c1 = conversation_of(m1);
  const auto c2 = conversation_of(m2);
  auth(m2, R"({"spf":"fail","dkim":"fail","dmarc":"fail","ok":false})");
  classify(m2, "notifications");
  const std::string approve = R"({"kind":"gateApprove","route":"paper_trail"})";
  const std::string threads =
      "target:{\"type\":\"threads\",\"threadIds\":[" + std::to_string(c2) + "]}";
  const std::string both = "target:{\"type\":\"senders\",\"participantIds\":[" + std::to_string(p) +
                           "," + std::to_string(other) + "]}";
  // Newest first: one about two senders, one into a view that is no route, one that is no
  // gate kind; all are passed over for the one about this sender alone.
  const auto mine = pending(c2, approve, threads, "Looks like receipts", 1);
  pending(c2, approve, both, "", 2);
  pending(c2, R"({"kind":"gateApprove","route":"urgent"})", threads, "", 3);
  pending(c2, R"({"kind":"archive"})", threads, "", 4);

  auto first = of(p);
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->suggestion.has_value());
  EXPECT_EQ(*first->suggestion, (dossier::Suggestion{"paper_trail", "triage.gate.suggest.review",
                                                     "Looks like receipts", mine}));

  // Without it: the lookalike reason (not here), then failed authentication, then category.
  exec("UPDATE suggestion SET status='rejected'");
  // c1's latest incoming message is bo's: a suggestion on it by conversation is not ann's.
  pending(c1, R"({"kind":"gateBlock"})", std::nullopt, "  ", 5);
  EXPECT_EQ(of(p)->suggestion,
            (dossier::Suggestion{"block", "triage.gate.suggest.authFail", {}, {}}));
  auth(m2, R"({"spf":"fail","dkim":"pass","dmarc":"fail","ok":false})");
  EXPECT_EQ(of(p)->suggestion,
            (dossier::Suggestion{"notifications", "triage.gate.suggest.category", {}, {}}));
  exec("UPDATE classification SET category='spam'");
  EXPECT_EQ(of(p)->suggestion, (dossier::Suggestion{"block", "triage.gate.suggest.spam", {}, {}}));
  exec("UPDATE classification SET decided_by='fallback'");
  EXPECT_EQ(of(p)->suggestion, std::nullopt);
  // A gate block by conversation about this sender alone, with a blank reason.
  const auto by_conv = pending(c2, R"({"kind":"gateBlock"})", std::nullopt, " ", 6);
  EXPECT_EQ(of(p)->suggestion,
            (dossier::Suggestion{"block", "triage.gate.suggest.review", {}, by_conv}));
  const auto out = dossier::to_json(*of(p));
  EXPECT_TRUE(out.at("suggestion").at("why").is_null());

  // Lookalikes win over authentication: the owner writes to new-billing.org.
  exec("UPDATE suggestion SET status='rejected'");
  auth(m2, R"({"spf":"fail","dkim":"fail","dmarc":"fail","ok":false})");
  const auto known = participant("desk@paypal-billing.com");
  auto sent = write([&](sync::SyncTx& t) {
    return t.bump_sent_recipient(sync::AccountId(1), sync::ParticipantId(known), 1);
  });
  ASSERT_TRUE(sent.has_value());
  const auto fake = participant("desk@paypal-bi11ing.com");
  const auto fm = letter({.from = "desk@paypal-bi11ing.com", .at = 5, .thread = "f"});
  auth(fm, R"({"spf":"fail","dkim":"fail","dmarc":"fail","ok":false})");
  auto imitation = of(fake);
  ASSERT_THAT(imitation, IsOk());
  EXPECT_EQ(imitation->lookalike_of, "paypal-billing.com");
  EXPECT_EQ(imitation->suggestion,
            (dossier::Suggestion{"block", "triage.gate.suggest.lookalike", {}, {}}));
  // A known sender gets no suggestion.
  exec("UPDATE sender_policy SET vip=0");
  exec("INSERT INTO sender_policy(participant_id, vip, device_id, updated_at) VALUES (" +
       std::to_string(p) + ", 1, 'd', 1)");
  EXPECT_EQ(of(p)->suggestion, std::nullopt);
}

// Subjects that differ only by prefixes, case or the kind of white space share one key; the
// newest of each is listed, five at most. A reason of nothing but white space of any kind is
// no reason; any other is kept as written.
TEST_F(Dossier, RecentSubjectsAndReasonTexts) {
  const auto p = participant("eve@new.org");
  const std::vector<std::string> subjects = {"Lunch\u00a0plans",
                                             "RE:\u3000lunch  plans",
                                             "One",
                                             "Two",
                                             "Fwd:ONE",
                                             "Three",
                                             "Four",
                                             "Five"};
  std::int64_t at = 100;
  std::int64_t last = 0;
  for (const auto& subject : subjects) {
    last = letter({.from = "eve@new.org", .at = at--, .thread = "t", .subject = subject});
  }
  auto d = of(p);
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(d->recent_subjects, ElementsAre("Lunch\u00a0plans", "One", "Two", "Three", "Four"));

  const auto c = conversation_of(last);
  const std::string block = R"({"kind":"gateBlock"})";
  struct Case {
    std::string why;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"\u3000\u2028\u00a0\t", std::nullopt},
      {"\u0085\u2007\f", std::nullopt},
      {"\u00a0odd sender ", "\u00a0odd sender "},
      {"\u200b", "\u200b"},
  };
  std::int64_t when = 1;
  for (const auto& k : cases) {
    exec("UPDATE suggestion SET status='rejected'");
    const auto id = pending(c, block, std::nullopt, k.why, when++);
    auto got = of(p);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->suggestion,
              (dossier::Suggestion{"block", "triage.gate.suggest.review", k.want, id}))
        << k.why;
  }
}

// Which senders a pending gate suggestion is about: its stored target when that reads, else
// its conversation's latest incoming sender; a target of another kind names nobody.
TEST_F(Dossier, PendingSuggestionTargets) {
  const auto p = participant("ann@new.org");
  const auto m1 = letter({.from = "ann@new.org", .at = 10, .thread = "a1"});
  const auto m2 = letter({.from = "ann@new.org", .at = 20, .thread = "a2"});
  letter({.from = "bo@new.org", .at = 15, .thread = "a1"});
  const auto sent = letter({.from = "ann@new.org", .at = 30, .outgoing = true, .thread = "a2"});
  const auto gone = letter({.from = "ann@new.org", .at = 5, .thread = "a1"});
  exec("UPDATE message SET deleted_at=1 WHERE id=" + std::to_string(gone));
  const auto c1 = conversation_of(m1);
  const auto c2 = conversation_of(m2);
  const auto ids = [](std::initializer_list<std::int64_t> list) {
    std::string out;
    for (auto id : list) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
  };
  struct Case {
    const char* what;
    std::int64_t conversation;
    std::string action;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"messages of this sender", c1,
       "target:{\"type\":\"messages\",\"messageIds\":[" + ids({m1, m2}) + "]}", true},
      {"a sent message names nobody", c2,
       "target:{\"type\":\"messages\",\"messageIds\":[" + ids({sent}) + "]}", false},
      {"a thread whose latest incoming mail is another's", c2,
       "target:{\"type\":\"threads\",\"threadIds\":[" + ids({c1}) + "]}", false},
      {"a target that does not read: the conversation decides", c2, "target:{\"type\":", true},
      {"a target that does not read on another's conversation", c1, "target:[", false},
      {"a target of another kind", c2, "target:{\"type\":\"none\"}", false},
      {"a target of no threads", c2, "target:{\"type\":\"threads\",\"threadIds\":[]}", false},
      // A deleted message still names its sender; a sender listed twice is one sender.
      {"a deleted message of this sender", c1,
       "target:{\"type\":\"messages\",\"messageIds\":[" + ids({gone}) + "]}", true},
      {"this sender listed twice", c1,
       "target:{\"type\":\"senders\",\"participantIds\":[" + ids({p, p}) + "]}", true},
      {"an action id that is no target", c2, "0190a0b0-0000-7000-8000-0000000000aa", true},
  };
  for (const auto& c : cases) {
    exec("UPDATE suggestion SET status='rejected'");
    const auto id = pending(c.conversation, R"({"kind":"gateBlock"})", c.action, "", 1);
    auto d = of(p);
    ASSERT_THAT(d, IsOk()) << c.what;
    const auto want =
        c.matches
            ? std::optional(dossier::Suggestion{"block", "triage.gate.suggest.review", {}, id})
            : std::nullopt;
    EXPECT_EQ(d->suggestion, want) << c.what;
  }
}

class Lists : public PeopleTest {
 protected:
  Lists() {
    add_account(1);
    add_account(2);
  }
  template <class F>
  auto read(F f) {
    return look([&](const store::Connection& c) { return f(c); });
  }
  static std::vector<std::string> who(const auto& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      out.push_back((e.participant_id ? std::to_string(*e.participant_id) : *e.domain) + "@" +
                    std::to_string(e.set_at));
    }
    return out;
  }
};

TEST_F(Lists, EachListWithItsDecidingAction) {
  const auto a = participant("a@x.org");
  const auto b = participant("b@x.org");
  const auto c = participant("c@y.org");
  // a: by hand (no version row), decided 40; b: updated 40, no decision; c: by action.
  exec(
      "INSERT INTO sender_policy(participant_id, vip, decided_at, device_id, updated_at) VALUES "
      "(" +
      std::to_string(a) + ", 1, 40, 'd', 1), (" + std::to_string(b) + ", 1, NULL, 'd', 40)");
  auto vip = apply(on_senders(kind::Vip{true}, {c}));
  ASSERT_THAT(vip, IsOk());
  auto listed = read([](const store::Connection& conn) { return lists::vip(conn); });
  ASSERT_THAT(listed, IsOk());
  // Ordered by the row's own time; the action's time is shown.
  EXPECT_THAT(who(*listed), ElementsAre(std::to_string(c) + "@" + std::to_string(kNow),
                                        std::to_string(b) + "@40", std::to_string(a) + "@40"));
  EXPECT_EQ((*listed)[0].action_id, vip->action_id);
  EXPECT_EQ((*listed)[1].action_id, std::nullopt);
  EXPECT_EQ((*listed)[0].sender->address, "c@y.org");

  // Blocked through the screener alone still lists, under the field "blocked".
  exec("UPDATE sender_policy SET gate_decision='blocked' WHERE participant_id=" +
       std::to_string(a));
  auto blocked = read([](const store::Connection& conn) { return lists::blocked(conn); });
  ASSERT_THAT(blocked, IsOk());
  EXPECT_THAT(who(*blocked), ElementsAre(std::to_string(a) + "@40"));

  // Never-AI: senders, then domains; a domain no action wrote is dated 0.
  exec(
      "INSERT INTO domain_policy(domain, never_ai, image_policy) VALUES ('zz.org', 1, 'never'),"
      " ('aa.org', 1, 'Always')");
  auto never = apply(on_senders(kind::NeverAi{true, contract::enums::PolicyScope::kDomain}, {c}));
  ASSERT_THAT(never, IsOk());
  exec("UPDATE sender_policy SET never_ai=1 WHERE participant_id=" + std::to_string(b));
  auto nai = read([](const store::Connection& conn) { return lists::never_ai(conn); });
  ASSERT_THAT(nai, IsOk());
  EXPECT_THAT(who(*nai), ElementsAre(std::to_string(b) + "@40", "aa.org@0",
                                     "y.org@" + std::to_string(kNow), "zz.org@0"));
  EXPECT_EQ((*nai)[2].action_id, never->action_id);
  EXPECT_EQ((*nai)[1].action_id, std::nullopt);

  // Image policies: only the three names; senders by update time, then domains.
  exec("UPDATE sender_policy SET image_policy='Always' WHERE participant_id=" + std::to_string(a));
  exec("UPDATE sender_policy SET image_policy='primary_only' WHERE participant_id=" +
       std::to_string(b));
  auto images = read([](const store::Connection& conn) { return lists::image_policy(conn); });
  ASSERT_THAT(images, IsOk());
  EXPECT_THAT(who(*images), ElementsAre(std::to_string(b) + "@40", "zz.org@0"));
  const auto out = lists::to_json(*images);
  EXPECT_EQ(out.at("items")[0].at("policy"), "primary_only");
  EXPECT_EQ(out.at("items")[1].at("scope"), "domain");
  EXPECT_TRUE(out.at("items")[1].at("sender").is_null());
  EXPECT_FALSE(out.at("items")[0].contains("actionId"));

  // A participant without its row still lists, with an empty address.
  exec(
      "INSERT INTO sender_policy(participant_id, vip, device_id, updated_at) VALUES (999999, "
      "1, 'd', 2)");
  auto orphan = read([](const store::Connection& conn) { return lists::vip(conn); });
  ASSERT_THAT(orphan, IsOk());
  EXPECT_EQ(orphan->back().sender->address, "");
  // A version row naming no action, or one whose id is no UUID: no action id; the joined
  // action's time still dates the entry, else the row's own time.
  exec(
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, status, device_id, created_at) VALUES ('not-a-uuid', 999, "
      "'vip', 'user', 'ui', '[]', '{}', '{}', 'none', 'applied', 'd', 77)");
  exec(
      "INSERT INTO field_version(entity, entity_key, field, last_action_id, version) VALUES "
      "('sender_policy', '999999', 'vip', 'not-a-uuid', 1), ('sender_policy', '" +
      std::to_string(b) + "', 'vip', NULL, 1)");
  auto odd = read([](const store::Connection& conn) { return lists::vip(conn); });
  ASSERT_THAT(odd, IsOk());
  EXPECT_THAT(who(*odd),
              ElementsAre(std::to_string(c) + "@" + std::to_string(kNow), std::to_string(b) + "@40",
                          std::to_string(a) + "@40", "999999@77"));
  EXPECT_EQ(odd->back().action_id, std::nullopt);
  EXPECT_EQ((*odd)[1].action_id, std::nullopt);
  EXPECT_TRUE(lists::to_json(std::vector<lists::SenderPolicyEntry>{}).at("items").empty());
}

// Senders of one sort time go by the higher participant id first, a negative id is looked up
// under its signed decimal key, and domains keep the store's plain byte order (upper case
// before lower case).
TEST_F(Lists, TiesSignedKeysAndTheDomainsByteOrder) {
  exec(
      "INSERT INTO sender_policy(participant_id, vip, decided_at, device_id, updated_at) VALUES "
      "(-7, 1, 50, 'd', 1), (4, 1, 50, 'd', 1), (9, 1, NULL, 'd', 50), (2, 1, 60, 'd', 99)");
  exec(
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, status, device_id, created_at) VALUES "
      "('0190a0b0-0000-7000-8000-0000000000c7', 998, 'vip', 'user', 'ui', '[]', '{}', '{}', "
      "'none', 'applied', 'd', 5)");
  exec(
      "INSERT INTO field_version(entity, entity_key, field, last_action_id, version) VALUES "
      "('sender_policy', '-7', 'vip', '0190a0b0-0000-7000-8000-0000000000c7', 1), "
      "('sender_policy', '7', 'vip', NULL, 1)");
  auto listed = read([](const store::Connection& conn) { return lists::vip(conn); });
  ASSERT_THAT(listed, IsOk());
  EXPECT_THAT(who(*listed), ElementsAre("2@60", "9@50", "4@50", "-7@5"));
  ASSERT_TRUE(listed->back().action_id.has_value());
  EXPECT_EQ(listed->back().action_id->to_string(), "0190a0b0-0000-7000-8000-0000000000c7");
  EXPECT_EQ(listed->back().sender->address, "");

  exec(
      "INSERT INTO domain_policy(domain, never_ai, image_policy) VALUES ('b.org', 1, 'never'),"
      " ('B.org', 1, 'always'), ('a.org', 1, 'primary_only')");
  auto nai = read([](const store::Connection& conn) { return lists::never_ai(conn); });
  ASSERT_THAT(nai, IsOk());
  EXPECT_THAT(who(*nai), ElementsAre("B.org@0", "a.org@0", "b.org@0"));
  auto images = read([](const store::Connection& conn) { return lists::image_policy(conn); });
  ASSERT_THAT(images, IsOk());
  EXPECT_THAT(who(*images), ElementsAre("B.org@0", "a.org@0", "b.org@0"));
}

// A statement that fails anywhere in a list, the last lookups included, ends it with the
// people database error: no list of the entries read so far.
TEST_F(Lists, AFailingStatementEndsTheListWithTheDatabaseError) {
  const auto a = participant("a@x.org");
  exec(
      "INSERT INTO sender_policy(participant_id, vip, blocked, never_ai, image_policy, "
      "device_id, updated_at) VALUES (" +
      std::to_string(a) + ", 1, 1, 1, 'never', 'd', 3)");
  exec("INSERT INTO domain_policy(domain, never_ai, image_policy) VALUES ('x.org', 1, 'never')");
  using Reader = std::function<Result<std::size_t>(const store::Connection&)>;
  const auto count = [](auto list) -> Reader {
    return [list](const store::Connection& c) -> Result<std::size_t> {
      ORVEL_TRY(auto entries, list(c));
      return entries.size();
    };
  };
  struct Case {
    std::string what;
    std::string breaks;
    std::string mends;
    Reader reader;
  };
  // Each case breaks one statement after the sender rows were read.
  const Case cases[] = {
      {"the address lookup", "ALTER TABLE participant RENAME COLUMN value_norm TO gone",
       "ALTER TABLE participant RENAME COLUMN gone TO value_norm",
       count([](const store::Connection& c) { return lists::vip(c); })},
      {"the image list's domains after its senders", "ALTER TABLE domain_policy RENAME TO gone",
       "ALTER TABLE gone RENAME TO domain_policy",
       count([](const store::Connection& c) { return lists::image_policy(c); })},
      {"the never-AI domains after the senders", "ALTER TABLE domain_policy RENAME TO gone",
       "ALTER TABLE gone RENAME TO domain_policy",
       count([](const store::Connection& c) { return lists::never_ai(c); })},
      {"the last decision", "ALTER TABLE field_version RENAME TO gone",
       "ALTER TABLE gone RENAME TO field_version",
       count([](const store::Connection& c) { return lists::blocked(c); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_THAT(read(c.reader), IsOk());
    exec(c.breaks);
    auto failed = read(c.reader);
    exec(c.mends);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error(), ApiErrorIs(ErrorCode::kInternal, "database error"));
  }
}

}  // namespace
}  // namespace orvel::people::testing
