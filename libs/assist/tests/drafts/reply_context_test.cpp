// What a reply rests on beyond the thread (the owner's role, attachment names, knowledge and
// research notes, the writing style) on a real encrypted database, the request lines and
// blocks they give, and the judgement of the model's answer.
#include <clocale>
#include <string>
#include <vector>

#include "../assist_fixture.h"
#include "orvel/assist/draft_reply.h"
#include "orvel/assist/refresh.h"
#include "orvel/assist/reply.h"
#include "orvel/assist/style.h"
#include "orvel/store/write_tx.h"

namespace orvel::assist {
namespace {

using contract::wire::Patch;
using testing::ApiErrorIs;
using testing::AssistTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Stored;

// Account 1's own address: a mail with it in To loads as role "to", one with it only in Cc as role
// "cc".
const std::string kMe = "owner1@example.com";

// Every test starts with account 1 in place; tests that need a second mailbox add account 2
// themselves. The helpers below assume account 1 and write rows with plain SQL.
class ReplyContextTest : public AssistTest {
 protected:
  void SetUp() override { add_account(1); }

  // Loads the context for answering one given mail as account 1. It cannot express "no message
  // asked for", since it sets reply_to from the target; tests of that case, or of an expected
  // refusal, build a ReplyInput themselves.
  reply::ReplyContext load(const Stored& target, bool prepared = false,
                           std::optional<std::vector<std::int64_t>> scope = std::nullopt) {
    reply::ReplyInput input;
    input.account = 1;
    input.thread = target.conversation;
    input.reply_to = target.message;
    input.prepared = prepared;
    auto ctx = reading(
        [&](const store::Connection& c) { return reply::load_input(c, input, kNow, scope); });
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and does not compile in
    // a function that returns one. The streamed error() is evaluated only when the check fails, so
    // a success never has its missing error read.
    EXPECT_TRUE(ctx.has_value()) << ctx.error().message;
    // After a failed load the test goes on with an empty context, so later failures in the same
    // test may only be consequences of this one.
    return ctx.value_or(reply::ReplyContext{});
  }
  // The values are pasted into the SQL text, so a name or type with a single quote would break the
  // statement. A missing size is stored as NULL, which is different from 0.
  void attach(std::int64_t message, const std::string& name, const std::string& mime,
              std::optional<std::int64_t> size, bool inline_part = false) {
    // Shared by all calls in the process, so part ids differ even between mails and tests: 'p1',
    // 'p2' and so on.
    static int part = 0;
    exec(
        "INSERT INTO attachment(message_id, part_id, filename_safe, mime_declared, size, "
        "is_inline, danger) VALUES (" +
        std::to_string(message) + ", 'p" + std::to_string(++part) + "', '" + name + "', '" + mime +
        "', " + (size ? std::to_string(*size) : std::string("NULL")) + ", " +
        (inline_part ? "1" : "0") + ", 'save_only')");
  }
  // Keeps the order of the blocks, so a test can check their sequence and not only which ones are
  // present.
  static std::vector<std::string> ids(const std::vector<kernel::Untrusted>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(b.id);
    return out;
  }
};

// Every text block of a signature is one line, an empty one included, wherever it stands.
TEST_F(ReplyContextTest, SignatureLinesKeepTheirEmptyLines) {
  const std::string empty = R"({"type":"paragraph","content":[]})";
  // The text goes unescaped into JSON and then into a quoted SQL value, so it must hold neither
  // kind of quote nor a backslash.
  const auto line = [](const std::string& text) {
    return R"({"type":"paragraph","content":[{"type":"text","text":")" + text + R"("}]})";
  };
  exec(std::string("INSERT INTO signature(account_id, name, doc_json, source, updated_at) ") +
       "VALUES (1, 's', '" + R"({"type":"doc","content":[)" + empty + "," + line("Ann") + "," +
       empty + "," + line("Ann Co") + "]}', 'local', 0)");
  auto text = reading([&](const store::Connection& c) { return ai_draft::signature_text(c, 1); });
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The four paragraphs "", "Ann", "" and "Ann Co" are joined by three newlines: the first empty
  // one gives the leading newline, the second the doubled one in the middle.
  EXPECT_EQ(*text, "\nAnn\n\nAnn Co");
}

// A signature that does not read as a document is left out; the global ones and the
// account's own still give their lines, another account's give none.
TEST_F(ReplyContextTest, SignaturesThatDoNotReadAreSkipped) {
  const auto doc = [](const std::string& text) {
    return R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")" +
           text + R"("}]}]})";
  };
  // 'b' is not JSON at all, while 'c' is valid JSON whose block type is unknown; both ways of
  // failing must be skipped without failing the whole read. A NULL account makes 'd' global, and
  // 'e' belongs to account 2.
  exec(std::string("INSERT INTO signature(account_id, name, doc_json, source, updated_at) ") +
       "VALUES (1, 'a', '" + doc("Ann") + "', 'local', 0), (1, 'b', 'not json', 'local', 0), " +
       R"((1, 'c', '{"type":"doc","content":[{"type":"nope"}]}', 'local', 0), )" + "(NULL, 'd', '" +
       doc("Team") + "', 'local', 0), (2, 'e', '" + doc("Eve") + "', 'local', 0)");
  auto text = reading([&](const store::Connection& c) { return ai_draft::signature_text(c, 1); });
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The skipped rows leave no blank line behind: "Ann" and "Team" are separated by a single
  // newline.
  EXPECT_EQ(*text, "Ann\nTeam");
}

// The reply load refuses only the JSON value false of "ai.enabled" as the account's scope
// resolves it; any other stored value passes.
TEST_F(ReplyContextTest, TheLoadRefusesOnlyAStoredFalseSwitch) {
  const auto m = mail({.thread = "switch", .at = 100, .to = {kMe}, .text = "Slides?"});
  // One combination of the global and the account's value. std::nullopt means that no row is
  // stored, whereas nullptr becomes a stored JSON null; the two are different cases.
  struct Case {
    const char* name;
    std::optional<nlohmann::json> global, account;
    bool refused;
  };
  // The first and fifth rows show that the account's value wins over the global one in both
  // directions. The text "false" and the number 0 are not the JSON value false, so both pass.
  const Case cases[] = {
      {"false for the account, true globally", true, false, true},
      {"null for the account", true, nullptr, false},
      {"a text for the account", true, "false", false},
      {"a number for the account", true, 0, false},
      {"true for the account, false globally", false, true, false},
      {"false globally, nothing for the account", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database. Without this, the account's true from the fifth case would
    // still be there in the sixth and hide the global false.
    exec("DELETE FROM setting WHERE key = 'ai.enabled'");
    if (c.global) set("ai.enabled", *c.global);
    if (c.account) set("ai.enabled", *c.account, 1);
    // Built here and not through load(), which would record a failure for the cases where a
    // refusal is the expected result.
    reply::ReplyInput input{1, m.conversation, m.message, std::nullopt, {}, 0, true};
    auto ctx = reading(
        [&](const store::Connection& conn) { return reply::load_input(conn, input, kNow); });
    if (c.refused) {
      // Must stop the test here, since reading error() from a successful result is undefined.
      ASSERT_FALSE(ctx.has_value());
      EXPECT_THAT(ctx.error(),
                  ApiErrorIs(ErrorCode::kPermissionDenied, "ai is disabled for this account"));
      // A switched-off account stays off until someone changes the setting, so the error must not
      // invite a retry.
      EXPECT_FALSE(ctx.error().retryable);
    } else {
      EXPECT_TRUE(ctx.has_value()) << ctx.error().message;
    }
  }
}

TEST_F(ReplyContextTest, TheOwnersRoleOnTheMessageRepliedTo) {
  // Recipients of one mail and the role account 1 should get from them.
  struct Case {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string role;
  };
  // In the second row the owner stands in both lists and To wins; the address there also differs
  // in letter case, so the comparison must ignore case. A mail without any recipients gives
  // "other", not an absent role.
  const std::vector<Case> cases = {
      {{kMe}, {}, "to"},
      {{"bob@example.com", "OWNER1@example.com"}, {kMe}, "to"},
      {{"bob@example.com"}, {kMe}, "cc"},
      {{"bob@example.com"}, {"eve@example.com"}, "other"},
      {{}, {}, "other"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets its own thread ("role0", "role1" and so on), so no other mail of the
    // conversation can influence the role.
    const auto m = mail({.thread = "role" + std::to_string(i),
                         .at = 100,
                         .to = cases[i].to,
                         .cc = cases[i].cc,
                         .text = "Could you send the slides?"});
    EXPECT_EQ(load(m).my_role, cases[i].role) << i;
  }
  // The owner's own mails only: no message to answer, no role.
  const auto mine = mail({.thread = "own",
                          .at = 100,
                          .outgoing = true,
                          .labels = {"SENT"},
                          .from = kMe,
                          .to = {"bob@example.com"},
                          .text = "Here are the slides."});
  // The first std::nullopt leaves the message to answer open, so the load has to look for one and
  // finds only the owner's mail.
  reply::ReplyInput input{1, mine.conversation, std::nullopt, std::nullopt, {}, 0, false};
  auto ctx = reading([&](const store::Connection& c) { return reply::load_input(c, input, kNow); });
  ASSERT_TRUE(ctx.has_value());
  // An absent role means there is nothing to answer; it must stay distinct from "other", which
  // describes a mail that reached the owner some other way.
  EXPECT_FALSE(ctx->my_role.has_value());
}

// The message a context answers is the asked one whatever its flags, else the newest that is not
// the owner's, excluded or not; the request still shows the model no excluded mail and no
// excluded message as the one to answer.
TEST_F(ReplyContextTest, TheMessageRepliedToIsTheAskedOneWhateverItsFlags) {
  const auto asked = mail({.thread = "flags", .at = 100, .to = {kMe}, .text = "Slides?"});
  const auto own = mail({.thread = "flags",
                         .at = 110,
                         .outgoing = true,
                         .labels = {"SENT"},
                         .from = kMe,
                         .to = {"bob@example.com"},
                         .text = "Bob, can you?"});
  // The newest mail of the thread, with the owner in Cc only. Its role therefore differs from the
  // "to" of the first mail, which shows which of the two a context was built on.
  const auto code = mail(
      {.thread = "flags", .at = 120, .to = {"bob@example.com"}, .cc = {kMe}, .text = "code mail"});
  // The 'otp' extraction is what excludes this mail from what the model is shown.
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(code.message) + ", 'otp', '{}', 1)");
  // Keeps the two choices apart: the role comes from the message the context answers, the id in
  // the instruction from the message the request names.
  struct Case {
    const char* name;
    std::optional<std::int64_t> reply_to;
    std::string role;
    std::int64_t answered;  // the mail the request asks to answer
  };
  // In the third row the role is "cc", from the excluded mail, yet the request names the first
  // mail. In the last row the newest mail not the owner's is again the excluded one at 120, so the
  // role is "cc" and the request falls back to the mail at 100.
  const Case cases[] = {
      {"a mail to me", asked.message, "to", asked.message},
      {"my own mail", own.message, "other", own.message},
      {"an excluded mail", code.message, "cc", asked.message},
      {"none asked: the newest not mine", std::nullopt, "cc", asked.message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply::ReplyInput input{1, asked.conversation, c.reply_to, std::nullopt, {}, 0, false};
    auto ctx = reading(
        [&](const store::Connection& conn) { return reply::load_input(conn, input, kNow); });
    ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
    EXPECT_EQ(ctx->my_role, c.role);
    const auto request = reply::build_request(*ctx);
    // Blocks of mails carry the id "m" plus the message id, so this proves that the excluded
    // mail's text was not handed over.
    EXPECT_THAT(ids(request.untrusted),
                Not(::testing::Contains("m" + std::to_string(code.message))));
    // The closing ".\n" is part of the check: without it, an expected id m1 would also match a
    // request that names m12.
    EXPECT_THAT(request.instruction, ::testing::StartsWith("Write the reply to email id=m" +
                                                           std::to_string(c.answered) + ".\n"));
  }
}

// An AI draft is written from the mailbox its draft is in now, also after the draft moved to
// another mailbox than the one its AI record was made for.
TEST_F(ReplyContextTest, AnOpenDraftIsAnsweredFromTheDraftsMailbox) {
  // The draft below is stored in this account, while its conversation and the mail it answers
  // belong to account 1.
  add_account(2);
  const auto m = mail({.thread = "moved", .at = 100, .to = {kMe}, .text = "Slides?"});
  const auto draft = contract::ids::DraftId::generate();
  // Written directly so that the draft's account (2) and revision (3) are known values that differ
  // from those in the AI record.
  exec(
      "INSERT INTO draft(id, account_id, conversation_id, kind, subject, to_json, cc_json, "
      "bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
      "local_rev, updated_at) VALUES ('" +
      draft.to_string() + "', 2, " + std::to_string(m.conversation) +
      ", 'reply', 'Re', '[]', '[]', '[]', '{\"type\":\"doc\",\"content\":[]}', 1, '[]', 'ai', "
      "'ai_proposed', 'local_only', 3, 0)");
  // The callback has to return a store error type, so the outcome of the insert is carried out
  // through this variable and checked after the transaction.
  Result<void> inserted;
  (void)db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    // The record is made for account 1, which is the mismatch with the draft row that the test
    // needs.
    inserted = refresh::insert(tx, draft, 1, m.conversation, m.message, std::nullopt);
    return {};
  });
  ASSERT_TRUE(inserted.has_value());
  auto ctx =
      reading([&](const store::Connection& c) { return reply::load_context(c, draft, kNow); });
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
  // 2 comes from the draft row; 1 would mean that the account had been taken from the AI record.
  EXPECT_EQ(ctx->account.id, 2);
  EXPECT_EQ(ctx->draft_rev, 3u);
}

// Covers which files are listed, how each is named by kind, and how sizes are rounded. The
// attached files sit on the edges of those rules.
TEST_F(ReplyContextTest, AttachmentLinesNameListableFilesWithKindAndSize) {
  const auto m = mail({.thread = "a", .at = 100, .to = {kMe}, .text = "See attached."});
  // The declared type says nothing useful, so the kind must come from the extension, whatever its
  // letter case. One byte is shown as 1 KB, since sizes in KB round up.
  attach(m.message, "Report.DOCX", "application/octet-stream", 1);
  // One byte below 1 MB: still shown in KB, rounded up to 1024. The extension also wins over the
  // declared text/plain.
  attach(m.message, "numbers.csv", "text/plain", 1'048'575);
  // Exactly 1,048,576 bytes is where the unit changes to MB with one decimal.
  attach(m.message, "scan.pdf", "application/pdf", 1'048'576);
  // 2,044,724 / 1,048,576 is just over 1.95, so one decimal gives 2.0.
  attach(m.message, "film.zip", "application/zip", 2'044'724);
  // Calendar files are left out, recognised by the extension here and by the declared type alone
  // for the next one.
  attach(m.message, "invite.ics", "application/octet-stream", 900);
  attach(m.message, "meeting", "text/calendar", 900);
  // A 5,000-byte image is left out while the 20,000-byte photo below is listed, so small pictures
  // do not fill the line.
  attach(m.message, "logo.png", "image/png", 5'000);
  attach(m.message, "photo.heic", "image/heic", 20'000);
  // Large enough to be listed by size; it is left out because it is an inline part.
  attach(m.message, "inline.png", "image/png", 90'000, true);
  // Without a stored size the brackets hold the kind alone. The message/rfc822 type also makes the
  // whole mail count as a forward further down.
  attach(m.message, "noext", "message/rfc822", std::nullopt);
  // A name ending in a dot has an empty extension and the type is unknown, so the kind falls back
  // to "file"; 3,000 bytes round up to 3 KB.
  attach(m.message, "blob.", "application/x", 3'000);
  const auto only_calendar = mail({.thread = "b", .at = 100, .to = {kMe}, .text = "Invitation."});
  attach(only_calendar.message, "x.ics", "text/calendar", 100);
  attach(only_calendar.message, "small.jpg", "image/jpeg", 5'000);

  auto ctx = load(m);
  // One entry per mail, keyed by message id, however many files it has.
  ASSERT_EQ(ctx.attachment_lines.size(), 1u);
  EXPECT_EQ(
      ctx.attachment_lines.at(m.message),
      "Attachments (names only, contents not read): Report.DOCX (document, 1 KB); "
      "numbers.csv (spreadsheet, 1024 KB); scan.pdf (PDF, 1.0 MB); film.zip (archive, 2.0 MB); "
      "photo.heic (image, 20 "
      "KB); noext (forwarded email); blob. (file, 3 KB)");
  // A mail whose files are all left out gets no entry at all, rather than a heading with nothing
  // after it.
  EXPECT_TRUE(load(only_calendar).attachment_lines.empty());
  // The same line under a locale whose decimal mark is a comma (the desktop shell's user's).
  const std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
  // A null result means the locale is not installed, and the check is then skipped. The old name
  // was copied into a string because a later setlocale call may overwrite the buffer it returned.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) {
    const auto under_comma = load(m).attachment_lines.at(m.message);
    // The locale belongs to the whole process, so it is restored before the check and does not
    // leak into the tests that follow.
    std::setlocale(LC_NUMERIC, numeric.c_str());
    EXPECT_THAT(under_comma, HasSubstr("scan.pdf (PDF, 1.0 MB); film.zip (archive, 2.0 MB)"));
  }

  // The block of the mail carries the line; the target's attachments and the attached mail
  // add their instruction lines.
  const auto request = reply::build_request(ctx);
  // Guards the index below: reading element 0 of an empty list would be undefined.
  ASSERT_EQ(request.untrusted.size(), 1u);
  EXPECT_THAT(request.untrusted[0].text,
              HasSubstr("See attached.\nAttachments (names only, contents not read): "));
  // Neither subject nor text marks this mail as a forward; the attached message alone must trigger
  // the line.
  EXPECT_THAT(request.instruction, HasSubstr("That email forwards another message: I answer the "
                                             "person who forwarded it (its From)"));
  EXPECT_THAT(request.instruction,
              HasSubstr("That email has attachments; only their names are known (listed in "
                        "it). Never claim to have read, reviewed or signed them.\n"));
  // Left-out files must not cause the warning either, or the model would be told of attachments
  // that the mail's block does not list.
  EXPECT_THAT(reply::build_request(load(only_calendar)).instruction, Not(HasSubstr("attachments")));

  // A file name and declared type with the kind they should give; calling the function directly
  // covers pairs that the mail above does not hold.
  struct Kind {
    std::string name, mime, kind;
  };
  // With an empty type the extension decides alone, and with no extension the type does. "imag"
  // shows that the type must really start as an image type, not merely resemble one.
  for (const auto& k : std::vector<Kind>{{"a.KEY", "", "presentation"},
                                         {"a.7z", "", "archive"},
                                         {"mail.eml", "", "forwarded email"},
                                         {"a", "image/x", "image"},
                                         {"a", "imag", "file"},
                                         {"a.txt", "text/plain", "file"}}) {
    EXPECT_EQ(ai_draft::attachment_kind(k.name, k.mime), k.kind) << k.name << " " << k.mime;
  }
}

TEST_F(ReplyContextTest, KnowledgeAndResearchNotesBecomeTheirBlocks) {
  // Needed for knowledge item 6, which belongs to a second account in the same context group.
  add_account(2);
  const auto m = mail({.thread = "k", .at = 100, .to = {kMe}, .text = "What is the price?"});
  const auto group = count("SELECT context_group_id FROM account WHERE id = 1");
  const auto g = std::to_string(group);
  // Items 3, 4 and 5 must be dropped: expired, historical and merely proposed. Items 2 and 3 fix
  // the edge of the date: kNow + 1 is still valid, kNow itself is not. The updated_at values
  // differ, so the expected order newest first is 6, 2, 1, 7.
  exec(
      "INSERT INTO knowledge_item(id, context_group_id, account_id, tier, content, origin, "
      "status, valid_until, updated_at) VALUES "
      "(1, " +
      g +
      ", NULL, 'durable', 'Prices rise in May.', 'user', 'accepted', NULL, 50), "
      "(2, " +
      g + ", 1, 'current', 'Offer valid until Friday.', 'ai', 'accepted', " +
      std::to_string(kNow + 1) +
      ", 60), "
      "(3, " +
      g + ", 1, 'current', 'An expired offer.', 'ai', 'accepted', " + std::to_string(kNow) +
      ", 70), "
      "(4, " +
      g +
      ", NULL, 'historical', 'Old news.', 'user', 'accepted', NULL, 80), "
      "(5, " +
      g +
      ", NULL, 'durable', 'Only proposed.', 'ai', 'proposed', NULL, 90), "
      "(6, " +
      g +
      ", 2, 'durable', 'Another account''s note.', 'user', 'accepted', NULL, 95), "
      "(7, " +
      g + ", NULL, 'durable', '" + std::string(2'100, 'x') + "', 'user', 'accepted', NULL, 40)");
  const auto c = std::to_string(m.conversation);
  // Note 13 failed and must be passed over. Of the four that are done, 11 is the oldest and falls
  // outside the three that are taken.
  exec(
      "INSERT INTO research_note(id, conversation_id, account_id, context_group_id, status, "
      "queries_json, content_json, created_at, updated_at) VALUES "
      "(11, " +
      c + ", 1, " + g +
      ", 'done', '[]', '{\"n\":1}', 10, 10), "
      "(12, " +
      c + ", 1, " + g +
      ", 'done', '[]', '{\"n\":2}', 20, 20), "
      "(13, " +
      c + ", 1, " + g +
      ", 'failed', '[]', '{\"n\":3}', 30, 30), "
      "(14, " +
      c + ", 1, " + g +
      ", 'done', '[]', '{\"n\":4}', 40, 40), "
      "(15, " +
      c + ", 1, " + g + ", 'done', '[]', '{\"n\":5}', 50, 50)");

  // The feature is off by default: no knowledge is read.
  auto off = load(m);
  EXPECT_TRUE(off.knowledge.empty());
  // Research notes do not depend on the knowledge switch; the newest three that are done come
  // back, newest first.
  EXPECT_EQ(off.research,
            (std::vector<reply::Note>{{15, "{\"n\":5}"}, {14, "{\"n\":4}"}, {12, "{\"n\":2}"}}));

  set("ai.knowledge", true);
  // Reduces notes to their ids, so the checks are about choice and order and not the long texts.
  const auto note_ids = [](const std::vector<reply::Note>& notes) {
    std::vector<std::int64_t> out;
    for (const auto& n : notes) out.push_back(n.id);
    return out;
  };
  // Without a scope, the note of account 2 in the same group is included, and it comes first as
  // the most recently updated.
  EXPECT_EQ(note_ids(load(m).knowledge), (std::vector<std::int64_t>{6, 2, 1, 7}));
  // A scope of account 1 removes item 6 but keeps 1 and 7, whose NULL account makes them valid for
  // the whole group.
  auto scoped = load(m, false, std::vector<std::int64_t>{1});
  EXPECT_EQ(note_ids(scoped.knowledge), (std::vector<std::int64_t>{2, 1, 7}));

  const auto request = reply::build_request(scoped);
  // The order is part of the check: mails first, then knowledge with prefix k, then research with
  // prefix r. The indexes used below rely on it.
  EXPECT_THAT(ids(request.untrusted),
              ElementsAre("m" + std::to_string(m.message), "k2", "k1", "k7", "r15", "r14", "r12"));
  EXPECT_EQ(request.untrusted[1].kind, kernel::UntrustedKind::kDocument);
  // Index 3 is k7, stored with 2,100 characters; the request cuts it to 2,000.
  EXPECT_EQ(request.untrusted[3].text, std::string(2'000, 'x'));
  EXPECT_EQ(request.untrusted[4].kind, kernel::UntrustedKind::kWebResult);
  // Knowledge texts count as sources for links, each on a line of its own.
  EXPECT_THAT(reply::link_sources(scoped), HasSubstr("\nOffer valid until Friday.\n"));

  set("ai.knowledge", false);
  // The switch is read at each load, so turning it off takes effect at once even though the items
  // are still stored.
  EXPECT_TRUE(load(m).knowledge.empty());
}

// The newest 80 notes are read and the caller's scope is applied to those: notes of another
// account use up places of the window, they do not widen it. A durable note outlives its date.
TEST_F(ReplyContextTest, KnowledgeIsTakenFromTheNewestEightyWithinTheCallersScope) {
  add_account(2);
  set("ai.knowledge", true);
  const auto m = mail({.thread = "w", .at = 100, .to = {kMe}, .text = "When?"});
  const auto g = std::to_string(count("SELECT context_group_id FROM account WHERE id = 1"));
  std::string rows;
  // updated_at is 1,000 - id, so no two notes tie and the order is fixed. From 71 on, even ids
  // belong to account 1 and odd ones are global, so all twenty would pass the scope.
  for (int id = 1; id <= 90; ++id) {
    // Id 1 is the newest; the seventy newest belong to the other account.
    const std::string account = id <= 70 ? "2" : (id % 2 == 0 ? "1" : "NULL");
    // Only note 71 has a date, already past; as a durable note it must still be returned.
    const std::string until = id == 71 ? std::to_string(kNow - 1) : std::string("NULL");
    rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(id) + ", " + g + ", " +
            account + ", 'durable', 'note " + std::to_string(id) + "', 'user', 'accepted', " +
            until + ", " + std::to_string(1'000 - id) + ")";
  }
  exec(
      "INSERT INTO knowledge_item(id, context_group_id, account_id, tier, content, origin, "
      "status, valid_until, updated_at) VALUES " +
      rows);
  // The window holds ids 1 to 80; the scope drops 1 to 70 and leaves ten. Applying the scope
  // before the limit would return 71 to 90 instead.
  std::vector<std::int64_t> want;
  for (std::int64_t id = 71; id <= 80; ++id) want.push_back(id);
  std::vector<std::int64_t> got;
  for (const auto& note : load(m, false, std::vector<std::int64_t>{1}).knowledge) {
    got.push_back(note.id);
  }
  EXPECT_EQ(got, want);
}

// Checks what a stored style adds to the request's trusted part and pins the settings that are the
// same for every reply.
TEST_F(ReplyContextTest, StyleBlocksAndTheRequestsFixedSettings) {
  const auto m = mail({.thread = "s", .at = 100, .to = {kMe}, .text = "Can we meet?"});
  const StyleScope mine = scope::Account{contract::ids::AccountId(1)};
  ASSERT_TRUE(writing([&](store::WriteTx& tx) {
                return style::store_built(tx, mine, "Short and warm.", 1, 2, 9);
              }).has_value());
  // Sets only the phrases; the style text stored just before must survive this update, as the
  // trusted blocks below show.
  StyleUpdateInput phrases;
  phrases.scope = mine;
  phrases.never_phrases = Patch<std::vector<std::string>>::set({"Per my last email", "Kindly"});
  ASSERT_TRUE(writing([&](store::WriteTx& tx) { return style::update(tx, phrases); }).has_value());
  auto ctx = load(m);
  const auto request = reply::build_request(ctx);
  // Turned into pairs so that label and text are compared together and a mismatch prints both.
  std::vector<std::pair<std::string, std::string>> trusted;
  for (const auto& t : request.trusted) trusted.emplace_back(t.label, t.text);
  // The style comes before the banned phrases, which are joined into one line with " | ".
  EXPECT_THAT(trusted,
              ElementsAre(std::pair<std::string, std::string>{"style", "Short and warm."},
                          std::pair<std::string, std::string>{
                              "never_use", "Never use these phrases: Per my last email | Kindly"}));
  // These values are pinned on purpose: changing the output limit, the timeout or the prompt
  // version must be done here too.
  EXPECT_EQ(request.max_output, 1'500u);
  EXPECT_EQ(request.timeout, std::chrono::seconds(120));
  EXPECT_EQ(request.prompt_version, 5u);
  EXPECT_TRUE(request.system.starts_with(
      "You write a reply email on behalf of the user, in the user's style."));
}

// Follows one Cc mail, one list mail and one direct mail through the instruction. The lines are
// compared as exact text, so rewording the prompt means changing them here.
TEST_F(ReplyContextTest, RoleLinesAndTheAddressedToOwnerTest) {
  // The name is quoted in the test the model is given, so it must be stored before the loads
  // below.
  exec("UPDATE account SET sender_name = 'Jane Roe' WHERE id = 1");
  const auto cc = mail({.thread = "c",
                        .at = 100,
                        .to = {"bob@example.com"},
                        .cc = {kMe},
                        .text = "Bob, please send the figures."});
  const std::string target = "Write the reply to email id=m" + std::to_string(cc.message) + ".\n";
  // The three escaped bytes are the UTF-8 form of a dash.
  const std::string cc_line =
      "That email was addressed to others; I was only in Cc. Answer only for my own part; the "
      "addressees answer for theirs \xe2\x80\x94 never say what they will do.\n";
  const std::string test_line =
      "Because I was not in To, first decide whether that email plainly addresses me personally "
      "(my name: Jane Roe): it greets me by name, or asks me something or asks me to do "
      "something directly.";
  const std::string prepared = "I did not ask for this reply: it is prepared in advance.";

  const auto in_advance = reply::build_request(load(cc, true)).instruction;
  // starts_with on the joined text proves that the three parts follow each other directly, with
  // nothing in between.
  EXPECT_TRUE(in_advance.starts_with(target + cc_line + test_line)) << in_advance;
  EXPECT_THAT(in_advance, HasSubstr("[[addressed_to_owner:yes]]"));
  // The note about preparing in advance comes straight after the rule for answering "no".
  EXPECT_THAT(in_advance,
              HasSubstr("\"[[addressed_to_owner:no]]\" and nothing else.\n" + prepared));

  // The same Cc mail, now asked for by the owner: the Cc line stays, but the model is not asked to
  // decide whether the mail addresses the owner, since the request settles that.
  const auto asked = reply::build_request(load(cc, false)).instruction;
  EXPECT_TRUE(asked.starts_with(target + cc_line + "I asked for this reply")) << asked;

  // The owner is in neither To nor Cc, which gives the role "other"; the "Fwd:" subject alone
  // marks it as a forward.
  const auto other = mail({.thread = "o",
                           .at = 100,
                           .subject = "Fwd: the plan",
                           .to = {"list@example.com"},
                           .text = "FYI"});
  const auto listed = reply::build_request(load(other, false)).instruction;
  EXPECT_THAT(listed, HasSubstr("That email was not addressed to me directly (Bcc, a list or an "
                                "alias).\nThat email forwards another message"));

  // In To there is neither a role line nor a test, even when prepared in advance. Here the forward
  // is recognised from the separator in the text.
  const auto direct = reply::build_request(load(mail({.thread = "d",
                                                      .at = 100,
                                                      .to = {kMe},
                                                      .text = "Hi\n\n---------- Forwarded "
                                                              "message ---------\nFrom: x"}),
                                                true))
                          .instruction;
  EXPECT_THAT(direct, Not(HasSubstr("Because I was not in To")));
  EXPECT_THAT(direct, Not(HasSubstr("I was only in Cc")));
  EXPECT_THAT(direct, HasSubstr("That email forwards another message"));
}

TEST_F(ReplyContextTest, JudgingTheModelsAnswer) {
  const auto to_me = mail({.thread = "j1", .at = 100, .to = {kMe}, .text = "Lunch on Friday?"});
  const auto cc_me = mail({.thread = "j2",
                           .at = 100,
                           .to = {"bob@example.com"},
                           .cc = {kMe},
                           .text = "Bob, lunch on Friday?"});
  // Two mails, each prepared and asked for. These contexts must outlive the table below, which
  // keeps pointers to them.
  const auto direct_prepared = load(to_me, true);
  const auto direct_asked = load(to_me, false);
  const auto cc_prepared = load(cc_me, true);
  const auto cc_asked = load(cc_me, false);
  const std::string good = "Friday works for me, see you at noon.";
  // The model's answer as text, its reason for not replying and its statement on whether the owner
  // is addressed, with the expected verdict. An absent verdict means the reply is accepted.
  struct Case {
    const reply::ReplyContext* ctx;
    std::string text;
    std::optional<std::string> reason;
    std::optional<bool> addressed;
    std::optional<std::string> verdict;
  };
  // A reason for no reply wins over a good text only when the reply was prepared; when the owner
  // asked, it counts only if the text is blank. For a prepared Cc mail a missing statement counts
  // like false, and after true the text is still checked, so "Hi Bob," is rejected. A question
  // repeated three times passes.
  const std::vector<Case> cases = {
      {&direct_prepared, "", "fyi", std::nullopt, "no_reply:fyi"},
      {&direct_prepared, good, "fyi", std::nullopt, "no_reply:fyi"},
      {&direct_asked, good, "fyi", std::nullopt, std::nullopt},
      {&direct_asked, "  ", "fyi", std::nullopt, "no_reply:fyi"},
      {&direct_prepared, good, std::nullopt, std::nullopt, std::nullopt},
      {&cc_prepared, good, std::nullopt, std::nullopt, "no_reply:not_addressed"},
      {&cc_prepared, good, std::nullopt, false, "no_reply:not_addressed"},
      {&cc_prepared, good, std::nullopt, true, std::nullopt},
      {&cc_prepared, "Hi Bob,", std::nullopt, true, "greeting_only"},
      {&cc_asked, good, std::nullopt, std::nullopt, std::nullopt},
      {&direct_asked, "Thanks!", std::nullopt, std::nullopt, "greeting_only"},
      {&direct_asked, "See you on [date].", std::nullopt, std::nullopt, "placeholder"},
      {&direct_asked, "Lunch on Friday? Lunch on Friday? Lunch on Friday?", std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(ai_draft::judge_reply(c.text, c.reason, c.addressed, *c.ctx), c.verdict) << i;
  }
}

TEST_F(ReplyContextTest, MissingBodiesAreTheTargetTheLastEightAndTheHistory) {
  std::vector<Stored> thread;
  for (int i = 0; i < 12; ++i) {
    // Mails with a preview but no text, so all twelve lack a body and the result shows purely
    // which ones are chosen.
    thread.push_back(mail(
        {.thread = "long", .at = 100 + i, .snippet = "preview " + std::to_string(i), .to = {kMe}}));
  }
  auto ctx = load(thread[1]);
  // Nine ids: the target at index 1 first, although it is older than the last eight, then indexes
  // 4 to 11 from old to new. Indexes 0, 2 and 3 are left out.
  std::vector<std::int64_t> expected{thread[1].message};
  for (int i = 4; i < 12; ++i) expected.push_back(thread[static_cast<std::size_t>(i)].message);
  EXPECT_EQ(reply::missing_bodies(ctx), expected);

  // With no message asked for only the last eight count: an older mail without a body is not
  // fetched because it is the newest that is not the owner's.
  const auto older = mail({.thread = "quiet", .at = 100, .snippet = "preview", .to = {kMe}});
  // Eight later mails of the owner, all with text, fill the last eight places and push the mail
  // without a body out of them.
  for (int i = 0; i < 8; ++i) {
    mail({.thread = "quiet",
          .at = 200 + i,
          .outgoing = true,
          .labels = {"SENT"},
          .from = kMe,
          .to = {"bob@example.com"},
          .text = "Mine " + std::to_string(i)});
  }
  reply::ReplyInput unasked{1, older.conversation, std::nullopt, std::nullopt, {}, 0, false};
  auto quiet =
      reading([&](const store::Connection& c) { return reply::load_input(c, unasked, kNow); });
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message;
  // The eight mails that count have their bodies, and the older one is not added since nobody
  // asked to answer it.
  EXPECT_THAT(reply::missing_bodies(*quiet), ::testing::IsEmpty());
}

}  // namespace
}  // namespace orvel::assist
