// The style profile build: samples and their headers, batches, the build's calls (one guide
// call, notes per batch, continuation of a cut-off guide) through the LLM service and the fake
// model server, its refusals, and a rebuild that keeps the owner's phrases and language.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../model_run_fixture.h"
#include "orvel/assist/style.h"
#include "orvel/assist/style_build.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::style {
namespace {

using nlohmann::json;
using testing::ApiErrorIs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IsOk;
using Answer = orvel::testing::FakeAnswer;

TEST(StyleSamples, AudienceHeaderAndBatches) {
  // One own address is at an organisation's domain and one at a public mail domain, so the cases
  // can tell a shared employer from a shared mail provider.
  const std::vector<std::string> own = {"me@acme.example", "me@gmail.com"};
  struct Case {
    std::vector<std::string> to;
    Audience want;
  };
  // An own address gives kSelf before its domain is looked at. Ann at gmail.com stays personal
  // although the owner has a gmail.com address too. One recipient at a foreign organisation
  // outweighs a personal one, and an empty address, having no domain, counts as foreign.
  for (const auto& c :
       std::vector<Case>{{{"me@gmail.com"}, Audience::kSelf},
                         {{"bob@acme.example"}, Audience::kColleague},
                         {{"ann@gmail.com"}, Audience::kPersonal},
                         {{"ann@gmail.com", "x@other.example"}, Audience::kOtherOrganisation},
                         {{""}, Audience::kOtherOrganisation}}) {
    EXPECT_EQ(audience(c.to, own), c.want) << c.to[0];
  }
  EXPECT_EQ(audience({"ann@gmail.com"}, {"me@gmail.com"}), Audience::kPersonal);
  // Domains are the text after the last "@", lowered in ASCII only; an own address is matched
  // byte for byte.
  struct Cased {
    std::vector<std::string> to;
    std::vector<std::string> own;
    Audience want;
  };
  for (const auto& c : std::vector<Cased>{
           {{"bob@ACME.Example"}, {"me@acme.example"}, Audience::kColleague},
           {{"ann@GMAIL.COM"}, {"me@acme.example"}, Audience::kPersonal},
           {{"bob@\u00D6rg.example"}, {"me@\u00F6rg.example"}, Audience::kOtherOrganisation},
           {{"a@b@acme.example"}, {"me@acme.example"}, Audience::kColleague},
           {{"ME@acme.example"}, {"me@acme.example"}, Audience::kColleague},
           {{"me@acme.example", "me@acme.example"}, {"me@acme.example"}, Audience::kSelf},
       }) {
    EXPECT_EQ(audience(c.to, c.own), c.want) << c.to[0];
  }

  EXPECT_EQ(sample_text(Audience::kColleague, 2, "  Re: Plan ", " Body \n"),
            "[to: colleague (same organisation) \u00D72; reply; subject: Re: Plan]\nBody");
  // A recipient count of 0 is written as 1, and a forward prefix does not make the mail a reply.
  EXPECT_THAT(sample_text(Audience::kSelf, 0, "Fwd: Plan", "x"),
              HasSubstr("[to: the user themself \u00D71; new;"));
  // The reply prefix is matched in either case and needs no space after the colon.
  EXPECT_THAT(sample_text(Audience::kPersonal, 1, "RE:x", "x"), HasSubstr("; reply;"));
  // Reply prefixes are not limited to English; this one is Cyrillic.
  EXPECT_THAT(sample_text(Audience::kPersonal, 1, "\u041E\u0442\u0432\u0435\u0442: x", "x"),
              HasSubstr("; reply;"));
  // Both inputs are longer than their limits: the subject is cut from 130 to 120 characters and
  // the body from 1,600 to 1,500.
  const auto cut =
      sample_text(Audience::kPersonal, 1, std::string(130, 's'), std::string(1600, 'b'));
  EXPECT_THAT(cut, HasSubstr(std::string(120, 's') + "]\n"));
  // The header is one line, so the text after the first newline is the body alone.
  EXPECT_EQ(cut.size() - cut.find('\n') - 1, 1500u);

  // A batch holds up to 30,000 characters: 18 samples of 1,600 make 28,800, and a 19th would make
  // 30,400, so it opens the next batch.
  std::vector<Sample> twenty(20, Sample{std::string(1600, 'x'), 1});
  const auto groups = batches(twenty);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 18u);
  EXPECT_EQ(groups[1].size(), 2u);
  // A sample larger than the limit is neither split nor dropped. It gets a batch to itself, with
  // no empty batch before it.
  EXPECT_EQ(batches({Sample{std::string(40'000, 'x'), 1}, Sample{"y", 2}}).size(), 2u);

  // Trimming is Unicode white space and the cuts and the batch limit count characters.
  std::string accents;
  for (int i = 0; i < 1600; ++i) accents += "\u00E9";
  // The ideographic space has to go before the prefix is looked for, or "Re:" would not stand at
  // the start and the mail would count as new.
  const auto wide = sample_text(Audience::kPersonal, 1, "\u3000Re: Plan\u2028", accents + "\u0085");
  EXPECT_THAT(wide, HasSubstr("; reply; subject: Re: Plan]\n"));
  // 1,500 characters of two bytes each; a cut made in bytes would leave 1,500 here.
  EXPECT_EQ(wide.size() - wide.find('\n') - 1, 3000u);
  std::string half;
  for (int i = 0; i < 15'000; ++i) half += "\u00E9";
  // Exactly 30,000 characters still fit one batch although they take 60,000 bytes. One character
  // more, as in the next check, needs a second batch.
  EXPECT_EQ(batches({Sample{half, 1}, Sample{half, 2}}).size(), 1u);
  EXPECT_EQ(batches({Sample{half, 1}, Sample{half + "x", 2}}).size(), 2u);

  // Text after the last newline is taken as unfinished and dropped.
  EXPECT_EQ(complete_lines("one\ntwo\nunfinish"), "one\ntwo");
  // Here the last newline is the first character, and cutting there would leave nothing, so the
  // text is kept whole.
  EXPECT_EQ(complete_lines("\nonly"), "\nonly");
  // Without a newline there is no complete line to fall back to, so the text stays and loses just
  // its trailing spaces.
  EXPECT_EQ(complete_lines("single  "), "single");
}

// Stores sent mail for account 1, then either builds a profile against the fake model server or
// reads the samples alone. The constructor turns on the feature setting and the AI switch of the
// accounts, as a build is refused when either is off.
class StyleBuild : public testing::ModelRunTest {
 protected:
  StyleBuild() {
    set("ai.styleProfile", true);
    exec("UPDATE account SET ai_enabled = 1");
  }
  // Every mail gets a thread of its own through the counter, so a label or placement on one
  // conversation does not touch another. The default recipient shares the owner's domain and
  // therefore counts as a colleague.
  std::int64_t sent(std::int64_t at, std::string body,
                    std::vector<std::string> to = {"ann@example.com"},
                    std::vector<std::string> labels = {"SENT"}) {
    return mail({.thread = "s" + std::to_string(++sent_),
                 .at = at,
                 .outgoing = true,
                 .labels = std::move(labels),
                 .from = "owner1@example.com",
                 .subject = "Plan",
                 .to = std::move(to),
                 .text = std::move(body)})
        .message;
  }
  Result<StyleProfile> build(std::int64_t from, std::int64_t to,
                             StyleScope scope = scope::Account{contract::ids::AccountId(1)}) {
    return drive(style::build(call(), {std::move(scope), from, to}));
  }
  // Reads the samples without a model call, so selection can be tested apart from the build.
  Result<std::vector<Sample>> sampled(std::int64_t from, std::int64_t to) {
    return reading([&](const store::Connection& c) {
      return samples(c, scope::Account{contract::ids::AccountId(1)}, from, to);
    });
  }
  int sent_ = 0;
};

TEST_F(StyleBuild, SamplesOnlyTheOwnersUsableSentMail) {
  // The range includes its start and excludes its end: with 100 to 200, the mail at 100 is in and
  // the one at 200 is out.
  const auto at_from = sent(100, "first");
  sent(200, "at the end");
  sent(150, "   ");
  // One barred recipient keeps out the whole mail, even though the other recipient is allowed.
  sent(120, "to a barred domain", {"ann@example.com", "x@secret.example"});
  sent(130, "junk", {"ann@example.com"}, {"SENT", "SPAM"});
  const auto ai = sent(140, "written by AI");
  // The policy is added after the mail was stored, so it has to be applied when samples are read.
  exec("INSERT INTO domain_policy(domain, never_ai) VALUES ('secret.example', 1)");
  // A recipient of any role counts, also one in Bcc marked never-AI by address.
  mail({.thread = "bcc",
        .at = 160,
        .outgoing = true,
        .labels = {"SENT"},
        .from = "owner1@example.com",
        .subject = "Plan",
        .to = {"ann@example.com"},
        .bcc = {"hidden@example.org"},
        .text = "to a barred person in bcc"});
  exec(
      "INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) SELECT id, 1, "
      "'d', 0 FROM participant WHERE value_norm = 'hidden@example.org'");
  // A mail counts as written by AI through its draft: a sent draft of origin 'ai' whose
  // remote_message_id equals the message's remote_id. The message row itself is not changed here.
  exec(
      "INSERT INTO draft(id, account_id, kind, subject, to_json, cc_json, bcc_json, doc_json, "
      "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at, "
      "remote_message_id) SELECT '33333333-3333-4333-8333-333333333333', 1, 'new', 's', '[]', "
      "'[]', '[]', '{\"type\":\"doc\"}', 1, '[]', 'ai', 'sent', 'local_only', 1, 0, remote_id "
      "FROM message WHERE id = " +
      std::to_string(ai));
  auto got = sampled(100, 200);
  ASSERT_THAT(got, IsOk());
  // Six of the seven mails in this test are left out, each for a different reason, so a condition
  // that stops working shows up as an extra sample.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().message_id, at_from);
  EXPECT_EQ(got->front().text,
            "[to: colleague (same organisation) \u00D71; new; subject: Plan]\nfirst");
}

// The header's audience and count come from the To and Cc recipients as stored: none at all
// counts one empty address, the owner's own address is the owner, Bcc is not counted.
TEST_F(StyleBuild, HeadersCountTheToAndCcRecipientsOfEachSample) {
  struct Case {
    std::vector<std::string> to;
    std::vector<std::string> bcc;
    std::string header;
  };
  // In the last case the owner's address is counted, giving 2, but is left out when the audience
  // is chosen. Otherwise its own domain would weigh in beside the personal address.
  const std::vector<Case> cases = {
      {{}, {"hidden@example.org"}, "[to: person at another organisation \u00D71; new;"},
      {{"owner1@example.com"}, {}, "[to: the user themself \u00D71; new;"},
      {{"owner1@example.com", "bo@gmail.com"}, {"x@y.org"}, "[to: personal address \u00D72; new;"},
  };
  // The account address is stored in mixed case while the mail carries it in lower case. Own
  // addresses are compared byte for byte, so the case must be evened out before the comparison for
  // the second header to name the user.
  exec("UPDATE account SET address = 'Owner1@Example.com' WHERE id = 1");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case has its own time, and the one-unit range below then picks out just that mail.
    const auto at = static_cast<std::int64_t>(100 + i);
    mail({.thread = "h" + std::to_string(i),
          .at = at,
          .outgoing = true,
          .labels = {"SENT"},
          .from = "owner1@example.com",
          .subject = "Plan",
          .to = c.to,
          .bcc = c.bcc,
          .text = "body"});
    auto got = sampled(at, at + 1);
    ASSERT_THAT(got, IsOk());
    ASSERT_EQ(got->size(), 1u) << i;
    EXPECT_THAT(got->front().text, ::testing::StartsWith(c.header)) << i;
  }
}

// The not-junk condition reads the intents still on their way: one taking the spam label off
// lets the message in, one putting the trash label on keeps it out.
TEST_F(StyleBuild, LabelIntentsOnTheirWayDecideJunk) {
  const auto unspammed = sent(100, "leaving spam", {"ann@example.com"}, {"SENT", "SPAM"});
  const auto trashed = sent(110, "going to trash");
  // The count helper returns the selected value, which here is the label's id.
  const auto label = [&](const char* remote) {
    return std::to_string(count(std::string("SELECT id FROM label WHERE account_id = 1 AND "
                                            "remote_id = '") +
                                remote + "'"));
  };
  // A desired value of 0 takes the label off and 1 puts it on. One intent is pending and the other
  // in flight, so both states must be taken into account over the labels stored now.
  exec(
      "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
      "next_at) VALUES (" +
      std::to_string(unspammed) + ", " + label("SPAM") + ", 0, 'a', 1, 'pending', 0), (" +
      std::to_string(trashed) + ", " + label("TRASH") + ", 1, 'b', 1, 'in_flight', 0)");
  exec("UPDATE label SET role = 'trash' WHERE remote_id = 'TRASH'");
  // With all conversations placed in the inbox, placement cannot explain the result; the labels
  // and their intents have to.
  exec("UPDATE conv_index SET placement = 'inbox'");
  auto got = sampled(0, 1000);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().message_id, unspammed);
}

// Each scope narrows the same statement: the global one to the group of every AI-enabled
// account, an account to its own mail, a recipient to mail to that person in its group.
TEST_F(StyleBuild, EachScopeSamplesItsOwnSentMail) {
  add_account(2);
  exec("UPDATE account SET ai_enabled = 1");
  // Both accounts must share a context group, as the global and recipient scopes are expected to
  // reach across the two mailboxes.
  exec("UPDATE account SET context_group_id = (SELECT context_group_id FROM account WHERE id = 1)");
  const auto to_ann = sent(100, "to Ann", {"ann@example.com"});
  const auto to_bob = sent(110, "to Bob and Ann in copy", {"bob@example.com"});
  // Adds Ann in copy to the mail sent to Bob, so the recipient scope has to look beyond the To
  // role to find it.
  exec("INSERT INTO message_recipient(message_id, role, ord, participant_id) SELECT " +
       std::to_string(to_bob) +
       ", 'cc', 0, id FROM participant WHERE value_norm = 'ann@example.com'");
  const auto other = mail({.account = 2,
                           .thread = "other account",
                           .at = 120,
                           .outgoing = true,
                           .labels = {"SENT"},
                           .from = "owner2@example.com",
                           .subject = "Plan",
                           .to = {"ann@example.com"},
                           .text = "from the second mailbox"})
                         .message;
  const auto group = count("SELECT context_group_id FROM account WHERE id = 1");
  const auto ann = count("SELECT id FROM participant WHERE value_norm = 'ann@example.com'");
  const auto bob = count("SELECT id FROM participant WHERE value_norm = 'bob@example.com'");
  struct Case {
    const char* name;
    StyleScope scope;
    std::vector<std::int64_t> want;
  };
  // The expected ids run from the newest mail to the oldest: 120, 110, 100. In the last case the
  // person is the same but the group differs, which is enough to find nothing.
  const std::vector<Case> cases = {
      {"global", scope::Global{}, {other, to_bob, to_ann}},
      {"account", scope::Account{contract::ids::AccountId(2)}, {other}},
      {"recipient, any role",
       scope::Recipient{contract::ids::ParticipantId(ann), contract::ids::ContextGroupId(group)},
       {other, to_bob, to_ann}},
      {"recipient",
       scope::Recipient{contract::ids::ParticipantId(bob), contract::ids::ContextGroupId(group)},
       {to_bob}},
      {"recipient in another group",
       scope::Recipient{contract::ids::ParticipantId(ann),
                        contract::ids::ContextGroupId(group + 1)},
       {}},
  };
  for (const auto& c : cases) {
    auto got =
        reading([&](const store::Connection& conn) { return samples(conn, c.scope, 0, 1000); });
    // An empty list is a success at this level; it is the build that turns it into a refusal.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    std::vector<std::int64_t> ids;
    for (const auto& sample : *got) ids.push_back(sample.message_id);
    EXPECT_EQ(ids, c.want) << c.name;
  }
}

TEST_F(StyleBuild, OneBatchIsOneGuideCallAndARebuildKeepsTheOwnersEdits) {
  sent(10, "Hi Ann,\nsee you.\nBo");
  sent(20, "Hello team");
  // The owner's edits are saved first so that the build has a profile to replace. The phrases and
  // the language must survive, while the text "mine" gives way to the new guide and the edited
  // mark is cleared.
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                StyleUpdateInput in;
                in.scope = scope::Account{contract::ids::AccountId(1)};
                in.never_phrases = contract::wire::Patch<std::vector<std::string>>::set({"Cheers"});
                in.preferred_language = contract::wire::Patch<std::string>::set("de");
                in.text = contract::wire::Patch<std::string>::set("mine");
                return update(tx, in);
              }),
              IsOk());
  model_.answer({.text = {"## Audiences: short.\n"}});
  auto built = build(0, 100);
  ASSERT_THAT(built, IsOk());
  EXPECT_EQ(built->text, "## Audiences: short.");
  EXPECT_EQ(built->sample_count, 2u);
  EXPECT_TRUE(built->built_at.has_value());
  EXPECT_FALSE(built->edited_by_user);
  EXPECT_THAT(built->never_phrases, ElementsAre("Cheers"));
  EXPECT_EQ(built->preferred_language, "de");
  // Two short samples fit one batch, so they go straight into the guide call with no notes call
  // before it.
  ASSERT_EQ(model_.count(), 1u);
  const auto text = user_text(bodies()[0]);
  EXPECT_THAT(text,
              HasSubstr("Write the writing guide from these 2 emails, all written by the user."));
  EXPECT_THAT(text, HasSubstr("Hello team"));
}

TEST_F(StyleBuild, SeveralBatchesAreNotedFirstAndGapsKeepTheirNumbers) {
  // A body of 1,400 characters stays under the cut of 1,500. With its header a sample is about
  // 1,460, so 20 make 29,200 and a 21st would pass 30,000, which gives three batches.
  for (int i = 0; i < 60; ++i) sent(10 + i, std::string(1400, 'a' + static_cast<char>(i % 26)));
  // 60 samples of about 1,460 characters: batches of 20.
  model_.answer({.text = {"- notes one"}});
  model_.answer({.text = {"  "}});
  model_.answer({.text = {"- notes three"}});
  model_.answer({.text = {"## Guide"}});
  auto built = build(0, 1000);
  ASSERT_THAT(built, IsOk());
  // Three notes calls and one guide call, the guide last because it needs the notes.
  ASSERT_EQ(model_.count(), 4u);
  const auto guide = user_text(bodies()[3]);
  // The email count covers all 60 samples, also those of the batch whose notes were blank, while
  // the batch count covers just the two that left notes.
  EXPECT_THAT(guide, HasSubstr("taken on 60 emails written by the user in 2 batches."));
  // The calls run at once, so which batch drew the blank answer varies: one number is missing.
  int numbered = 0;
  for (const char* id : {"notes1", "notes2", "notes3"}) {
    numbered += guide.find(id) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(numbered, 2);
}

// A notes call is made once: a cut-off answer loses its unfinished last line and is not
// continued; when no batch leaves any notes, no guide is asked for.
TEST_F(StyleBuild, NotesAreAskedOnceAndNoNotesMeansNoGuide) {
  // At 20 samples a batch these 40 mails make two batches, hence two notes calls in each case.
  for (int i = 0; i < 40; ++i) sent(10 + i, std::string(1400, 'a' + static_cast<char>(i % 26)));
  struct Case {
    const char* name;
    Answer notes;
    std::size_t calls;
    std::optional<std::string> error;
  };
  // Two calls mean the build stopped after the notes; the third is the guide. White space is
  // judged by Unicode, so an answer of exotic spaces is as empty as a blank one.
  const Case cases[] = {
      {"blank notes", {.text = {" \n "}}, 2, "empty style notes"},
      {"notes of Unicode white space",
       {.text = {"\u3000\u2028\u0085\u00A0\t\f\u2007"}},
       2,
       "empty style notes"},
      {"cut-off notes", {.text = {"- kept\n- unfini"}, .stop = "length"}, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's count runs on through all cases, so each case compares against its own start.
    const auto before = model_.count();
    model_.answer(c.notes);
    model_.answer(c.notes);
    // A guide answer is queued just where a guide is asked for, so none is left over for the next
    // case.
    if (!c.error) model_.answer({.text = {"## Guide"}});
    auto built = build(0, 1000);
    EXPECT_EQ(model_.count() - before, c.calls);
    if (c.error) {
      ASSERT_FALSE(built.has_value());
      EXPECT_THAT(built.error(), ApiErrorIs(ErrorCode::kLlmInvalidOutput, *c.error));
      continue;
    }
    ASSERT_THAT(built, IsOk());
    const auto guide = user_text(bodies().back());
    EXPECT_THAT(guide, HasSubstr("- kept"));
    // The stop reason "length" marks the answer as cut off, so the text after its last newline is
    // dropped before the notes reach the guide call.
    EXPECT_THAT(guide, ::testing::Not(HasSubstr("unfini")));
    EXPECT_THAT(guide, HasSubstr("in 2 batches."));
  }
}

TEST_F(StyleBuild, ACutOffGuideIsContinuedTwiceThenEndsOnACompleteLine) {
  sent(10, "Hello");
  // Continuations are joined with nothing in between: "part" and "ial" become "partial". A newline
  // or trim at the seam would break the word.
  model_.answer({.text = {"## One\npart"}, .stop = "length"});
  model_.answer({.text = {"ial\n## Two\n"}, .stop = "length"});
  model_.answer({.text = {"## Three\nunfini"}, .stop = "length"});
  auto built = build(0, 100);
  ASSERT_THAT(built, IsOk());
  // The first call and two continuations. The third answer is cut off as well, but no further call
  // is made and its unfinished last line is dropped.
  EXPECT_EQ(model_.count(), 3u);
  EXPECT_EQ(built->text, "## One\npartial\n## Two\n## Three");
  // The second request carries the text so far under the id "partial", so the model can go on from
  // where it stopped.
  EXPECT_THAT(user_text(bodies()[1]), HasSubstr("(id=partial) was cut off"));
}

TEST_F(StyleBuild, AGuideOverTheLimitIsCutInCharactersAfterItsLastCompleteLine) {
  sent(10, "Hello");
  // 98 characters a line, two bytes each: the limit falls inside the 123rd line.
  std::string line;
  // 97 accented letters and the newline make 98 characters.
  for (int i = 0; i < 97; ++i) line += "\u00E9";
  line += "\n";
  std::string lines;
  // 122 lines are 11,956 characters, and the 44 of the tail bring them to 12,000. In bytes that
  // text is almost twice as long, so a limit counted in bytes would cut the second case too.
  for (int i = 0; i < 122; ++i) lines += line;
  std::string tail;  // 44 characters more make exactly 12,000
  for (int i = 0; i < 44; ++i) tail += "\u00E9";
  // 133 lines in all, 13,034 characters, so the limit is clearly passed.
  std::string over = lines;
  for (int i = 0; i < 11; ++i) over += line;
  struct Case {
    const char* name;
    std::string guide;
    std::string want;
  };
  // Over the limit, the started 123rd line is dropped and the text ends without a newline. At
  // exactly 12,000 nothing is cut, so the last line stays although no newline closes it.
  const Case cases[] = {
      {"over the limit", over, lines.substr(0, lines.size() - 1)},
      {"exactly at the limit", lines + tail, lines + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.answer({.text = {c.guide}});
    auto built = build(0, 100);
    ASSERT_THAT(built, IsOk());
    EXPECT_EQ(built->text, c.want);
  }
}

// A model call that fails ends the build with its error, whether it is a continuation of the
// guide or one batch's notes; the profile stored before stays as it was.
TEST_F(StyleBuild, AFailedModelCallLeavesTheStoredProfile) {
  sent(10, "Hello");
  // The range up to 100 holds just the first mail. The range up to 1000 holds 41, still two
  // batches, because the short mail fits beside 20 long ones: about 29,200 characters plus some
  // 60.
  for (int i = 0; i < 40; ++i) sent(200 + i, std::string(1400, 'a' + static_cast<char>(i % 26)));
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                StyleUpdateInput in;
                in.scope = scope::Account{contract::ids::AccountId(1)};
                in.text = contract::wire::Patch<std::string>::set("mine");
                return update(tx, in);
              }),
              IsOk());
  // Each case queues this refusal once and expects two calls in total, so the refused call is not
  // repeated.
  const Answer refused{.status = 400,
                       .error_body = R"({"type":"error","error":{"type":"invalid_request_error",)"
                                     R"("message":"no"}})"};
  struct Case {
    const char* name;
    std::int64_t to;  // 100: one sample, one guide call; 1000: two batches of notes
    std::vector<Answer> answers;
    std::size_t calls;
  };
  // Notes calls run at once, so either batch may draw the refusal; the build has to fail both
  // ways, even with the other batch's notes at hand.
  const Case cases[] = {
      {"guide continuation", 100, {{.text = {"## One\npart"}, .stop = "length"}, refused}, 2},
      {"one batch's notes", 1000, {{.text = {"- notes"}}, refused}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = model_.count();
    for (const auto& a : c.answers) model_.answer(a);
    auto built = build(0, c.to);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().code, ErrorCode::kProviderUnavailable);
    EXPECT_EQ(model_.count() - before, c.calls);
    auto kept = reading([](const store::Connection& conn) {
      return get(conn, scope::Account{contract::ids::AccountId(1)});
    });
    ASSERT_THAT(kept, IsOk());
    // The read can succeed and still find no profile, so the inner optional is checked before it
    // is used.
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->text, "mine");
    EXPECT_TRUE((*kept)->edited_by_user);
    // No build has ever been stored, so a build time here would mean that the failed one wrote
    // part of its result.
    EXPECT_FALSE((*kept)->built_at.has_value());
  }
}

TEST_F(StyleBuild, Refusals) {
  // The two refusals of the range name the field and the reason.
  struct Range {
    std::int64_t from, to;
    const char* message;
    contract::error::FieldError field;
  };
  // Equal ends are refused like reversed ones, since a range without its end is then empty. The
  // third range is valid but no mail has been sent yet, which is why this loop must run before the
  // first mail below.
  for (const auto& r :
       {Range{5, 5, "from must be before to", {"to", "before_from"}},
        Range{6, 5, "from must be before to", {"to", "before_from"}},
        Range{0, 100, "no sent mail in this date range", {"from", "no_sent_mail"}}}) {
    SCOPED_TRACE(r.message);
    auto refused = build(r.from, r.to);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ApiErrorIs(ErrorCode::kValidationFailed, r.message));
    ASSERT_TRUE(refused.error().details.has_value());
    const auto* fields = std::get_if<contract::error::details::Fields>(&*refused.error().details);
    ASSERT_NE(fields, nullptr);
    EXPECT_THAT(fields->fields, ElementsAre(r.field));
  }
  // There is still no sent mail, yet the error is about the profile: the scope is resolved before
  // the samples are looked at.
  EXPECT_THAT(
      build(0, 100,
            scope::Recipient{contract::ids::ParticipantId(1), contract::ids::ContextGroupId(77)})
          .error(),
      ApiErrorIs(ErrorCode::kNotFound, "style profile not found"));
  sent(10, "Hello");
  // The left-to-right mark is invisible but is not white space, so trimming alone would leave it
  // and store a guide with nothing to read.
  model_.answer({.text = {" \u200E "}});
  EXPECT_THAT(build(0, 100).error(),
              ApiErrorIs(ErrorCode::kLlmInvalidOutput, "empty style description"));
  set("ai.styleProfile", false);
  EXPECT_THAT(build(0, 100).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "this AI feature is off in Settings"));
  // None of the refusals so far may leave a row behind, the empty guide included.
  EXPECT_EQ(count("SELECT count(*) FROM style_profile"), 0);
  // The billing account's own AI switch comes before the feature's.
  set("ai.enabled", false);
  // The feature setting is still off here, so this message shows which switch is asked first.
  EXPECT_THAT(build(0, 100).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "ai is disabled for this account"));
  set("ai.enabled", true);
  // The account's own column has the same effect and the same message as the setting, and it too
  // is reported before the feature that is still off.
  exec("UPDATE account SET ai_enabled = 0");
  EXPECT_THAT(build(0, 100).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "ai is disabled for this account"));
  exec("UPDATE account SET ai_enabled = 1");
  // Without its model client the service is not wired, whatever mail the range holds; an
  // empty range is still refused first.
  set("ai.styleProfile", true);
  assist_->bind_llm(nullptr);
  for (std::int64_t to : {100, 1000}) {
    EXPECT_THAT(build(5, to).error(), ApiErrorIs(ErrorCode::kInternal, "service not wired")) << to;
  }
  // The range is checked before the client is needed, so this refusal does not change when no
  // model is bound.
  EXPECT_THAT(build(5, 5).error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "from must be before to"));
}

// A switch that cannot be read ends the build with the store's error, not with a refusal
// the owner never chose.
TEST_F(StyleBuild, AnUnreadableAiSwitchEndsTheBuild) {
  sent(10, "Hello");
  // Dropping the table makes the switch unreadable instead of absent; an absent setting would fall
  // back to its default and hide the failure.
  exec("DROP TABLE setting");
  EXPECT_THAT(build(0, 100).error(), ApiErrorIs(ErrorCode::kInternal, "database error"));
  // The switches are read before anything is sent, so no mail text has reached the model server.
  EXPECT_TRUE(model_.requests().empty());
}

TEST_F(StyleBuild, AGuideIsNotStoredForAnAccountBeingErased) {
  // The AI switches stay on and there is mail to sample, so the account's status alone is what
  // ends this build.
  sent(10, "Hello");
  model_.answer({.text = {"## Guide"}});
  // The erase marks the account first; a build that finishes meanwhile stores nothing.
  exec("UPDATE account SET status = 'removing' WHERE id = 1");
  EXPECT_THAT(build(0, 100).error(), ApiErrorIs(ErrorCode::kNotFound, "account not found"));
  // A row stored now could outlive the erase of its account, so the error alone is not enough to
  // check.
  EXPECT_EQ(count("SELECT count(*) FROM style_profile"), 0);
}

}  // namespace
}  // namespace orvel::assist::style
