// The draft operations through the kernel's dispatcher on a real encrypted database, with
// the real actions service journaling discards: creation by mode and caller, the list and
// its filters, autosave under a lease, quick and journaled discard with its undo, AI jobs
// stopped by a user edit, and mailto links.
#include <asio/io_context.hpp>
#include <clocale>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/actions/actions.h"
#include "orvel/actions/selection.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/compose/effects.h"
#include "orvel/compose/leases.h"
#include "orvel/compose/mailto.h"
#include "orvel/compose/ops.h"
#include "orvel/compose/service.h"
#include "orvel/contract/operation.h"
#include "orvel/contract/types/draft.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/offload.h"
#include "orvel/store/blob.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/recording_shell.h"
#include "orvel/testing/stored_json.h"

namespace orvel::compose {
namespace {

using kernel::Caller;
using nlohmann::json;
using testing::ApiErrorIs;
using testing::ComposeTest;
using testing::IsOk;
namespace node = contract::docv1::node;

// A workflow caller that reaches both test mailboxes, so a refusal in a test using it is not
// caused by its scope.
Caller flow(std::int64_t run) {
  return Caller::workflow(run, {kernel::AccountId(1), kernel::AccountId(2)});
}

using DraftOps = testing::ComposeOpsTest;
using testing::mcp;

// ---- creation -----------------------------------------------------------------------------

TEST_F(DraftOps, CreationByModeAndCaller) {
  struct Case {
    const char* name;
    json input;
    Caller caller;
    std::string origin, state, kind, remote;
    std::int64_t account;
    // The outside client that made the draft, as stored text such as "mcp:4". For the others the
    // column is expected to read as empty text, which is what value_or("") compares with.
    std::optional<std::string> creator;
  };
  // The user's drafts start as "editing", those of other callers as "ai_proposed". Of the user's
  // drafts here only the one with a recipient starts "dirty", that is, due for a push; blank ones
  // stay "local_only". With no account named the first by ord is taken, which is account 2 and not
  // the lowest id. A workflow and the system share the origin "ai", while an MCP client has its
  // own.
  const std::vector<Case> cases = {
      {"blank new from the front end: first account by ord",
       {{"mode", "new"}},
       Caller::ui("main"),
       "user",
       "editing",
       "new",
       "local_only",
       2,
       std::nullopt},
      {"new with a recipient is pushed",
       {{"mode", "new"}, {"accountId", 1}, {"to", json::array({{{"address", "bo@x.org"}}})}},
       Caller::ui("main"),
       "user",
       "editing",
       "new",
       "dirty",
       1,
       std::nullopt},
      {"blank subject stays local, white space beyond ASCII too",
       {{"mode", "new"}, {"accountId", 1}, {"subject", "  \u3000\u00a0\u2007 "}},
       Caller::ui("main"),
       "user",
       "editing",
       "new",
       "local_only",
       1,
       std::nullopt},
      {"reply by thread from MCP",
       {{"mode", "reply"}, {"threadId", 10}},
       mcp(4),
       "mcp",
       "ai_proposed",
       "reply",
       "local_only",
       1,
       std::string("mcp:4")},
      {"reply all by message from a workflow",
       {{"mode", "reply_all"}, {"messageId", 5}},
       flow(3),
       "ai",
       "ai_proposed",
       "reply_all",
       "local_only",
       1,
       std::nullopt},
      {"forward from the system",
       {{"mode", "forward"}, {"messageId", 5}},
       Caller::system(),
       "ai",
       "ai_proposed",
       "forward",
       "local_only",
       1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto draft = created(c.input, c.caller);
    ASSERT_TRUE(draft.is_object()) << c.name;
    EXPECT_EQ(draft.at("origin"), c.origin == "ai" ? "ai" : c.origin) << c.name;
    EXPECT_EQ(draft.at("state"), c.state) << c.name;
    EXPECT_EQ(draft.at("mode"), c.kind) << c.name;
    EXPECT_EQ(draft.at("accountId"), c.account) << c.name;
    EXPECT_EQ(draft.at("rev"), 1) << c.name;
    // These three are read from the stored row, not from the answer, so a right answer over a
    // wrongly written row would still fail.
    EXPECT_EQ(column(draft, "remote_state"), c.remote) << c.name;
    EXPECT_EQ(column(draft, "origin"), c.origin) << c.name;
    EXPECT_EQ(column(draft, "creator"), c.creator.value_or("")) << c.name;
  }
  // Creating a draft also writes its first revision, one per draft: the six cases must leave six
  // revision rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft_revision"), static_cast<std::int64_t>(cases.size()));
}

// The conversation and references come from the source message; without one a new draft
// joins the named thread only when the thread is its account's.
TEST_F(DraftOps, ConversationAndReferencesComeFromTheSourceOrAThreadOfTheAccount) {
  struct Case {
    const char* name;
    json input;
    std::string conversation, reply_to, quote_ref;  // "-": none
  };
  // Thread 20 belongs to account 2, so a draft of account 1 naming it is still created, only
  // outside any conversation. A new draft made from message 5 answers that message but quotes
  // nothing, hence no quote reference. A reply by thread resolves thread 10 to message 5 and then
  // stores both references.
  const std::vector<Case> cases = {
      {"new in a thread of its account",
       {{"mode", "new"}, {"accountId", 1}, {"threadId", 10}},
       "10",
       "-",
       "-"},
      {"new naming another account's thread",
       {{"mode", "new"}, {"accountId", 1}, {"threadId", 20}},
       "-",
       "-",
       "-"},
      {"new from a message", {{"mode", "new"}, {"messageId", 5}}, "10", "5", "-"},
      {"reply by thread", {{"mode", "reply"}, {"threadId", 10}}, "10", "5", "5"},
      {"forward of a message", {{"mode", "forward"}, {"messageId", 5}}, "10", "5", "5"},
  };
  for (const auto& c : cases) {
    const auto draft = created(c.input);
    ASSERT_TRUE(draft.is_object()) << c.name;
    // NULL is turned into "-" so that a missing reference has a text of its own to compare with.
    EXPECT_EQ(column(draft, "ifnull(conversation_id, '-')"), c.conversation) << c.name;
    EXPECT_EQ(column(draft, "ifnull(reply_to_message_id, '-')"), c.reply_to) << c.name;
    EXPECT_EQ(column(draft, "ifnull(quote_ref_message_id, '-')"), c.quote_ref) << c.name;
  }
}

// A draft of any origin but the user's reaches the provider only when its account syncs them.
TEST_F(DraftOps, OtherOriginsPushDraftsOnlyWhereTheAccountSyncsThem) {
  // The setting is scoped to account 1. Account 2 has no row, and the workflow's reply to its
  // message 6 shows that absence counts as no.
  exec(
      "INSERT INTO setting(key, scope, value_json, updated_at) VALUES ('ai.syncAiDrafts', "
      "'account:1', 'true', 0)");
  const json on_one = {{"mode", "reply"}, {"messageId", 5}};
  const json on_two = {{"mode", "reply"}, {"messageId", 6}};
  // The workflow and the MCP client are treated alike: under the setting the drafts of both start
  // as due for a push.
  EXPECT_EQ(column(created(on_one, flow(3)), "remote_state"), "dirty");
  EXPECT_EQ(column(created(on_one, mcp(4)), "remote_state"), "dirty");
  EXPECT_EQ(column(created(on_two, flow(3)), "remote_state"), "local_only");
  // The user's blank draft stays local whatever the setting says.
  EXPECT_EQ(column(created({{"mode", "new"}, {"accountId", 1}}), "remote_state"), "local_only");
}

// Without the actions service no draft is deleted, not even a blank one the direct path could
// discard alone.
TEST_F(DraftOps, DeleteWithoutTheActionsServiceIsNotWiredAndDiscardsNothing) {
  auto blank = created({{"mode", "new"}, {"accountId", 1}});
  // Takes the actions service away for the next call and gives it back later. The second delete
  // succeeds on the same draft, which shows that the refusal neither closed nor locked it.
  with_actions_ = false;
  auto deleted = call("draft.delete", {{"draftId", blank.at("draftId")}});
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().code, ErrorCode::kInternal);
  EXPECT_EQ(deleted.error().message, "service not wired");
  EXPECT_EQ(column(blank, "state"), "editing");
  with_actions_ = true;
  EXPECT_TRUE(call("draft.delete", {{"draftId", blank.at("draftId")}}).has_value());
  EXPECT_EQ(column(blank, "state"), "discarded");
}

// An outside client's edit of a draft nobody else touched reaches the provider only when the
// account's setting is the JSON value true; a number or a text saying so keeps it local.
TEST_F(DraftOps, AnOutsideEditPushesAnUntouchedDraftOnlyUnderTheSettingTrue) {
  // The first member is the stored JSON text. The number 1 and the quoted text both look like a
  // yes, yet only the JSON value true makes the draft "dirty".
  const std::pair<const char*, const char*> cases[] = {{"true", "dirty"},
                                                       {"1", "local_only"},
                                                       {"'\"true\"'", "local_only"},
                                                       {"false", "local_only"}};
  for (const auto& [stored, want] : cases) {
    SCOPED_TRACE(stored);
    // The row left by the previous case goes before the draft is created, and the new one is
    // written after it. The creation therefore happens without the setting, and the state seen at
    // the end is the update's own decision.
    exec("DELETE FROM setting WHERE key='ai.syncAiDrafts'");
    auto draft = created({{"mode", "new"}, {"accountId", 1}}, mcp(4));
    // Values that already carry SQL quotes go in as they are, the others are quoted here: 1
    // becomes '1', a JSON number in a text column.
    exec(
        "INSERT INTO setting(key, scope, value_json, updated_at) VALUES ('ai.syncAiDrafts', "
        "'account:1', " +
        (stored[0] == '\'' ? std::string(stored) : "'" + std::string(stored) + "'") + ", 0)");
    auto saved = call("draft.update",
                      {{"draftId", draft.at("draftId")},
                       {"baseRev", 1},
                       {"patch", {{"subject", set("From the client")}}}},
                      mcp(4));
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(saved->at("rev"), 2);
    EXPECT_EQ(column(draft, "remote_state"), want);
  }
}

// A forward copies the source's attachments; those without stored bytes wait for Send, and
// one line says how many.
TEST_F(DraftOps, AForwardLogsItsUncachedAttachmentsOnce) {
  // Both attachments have a NULL blob_id, meaning no stored bytes. The forward still lists both,
  // which is why the log line below must give a pending count of 2.
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger, blob_id) VALUES "
      "(1, 5, '1', 'one.pdf', 'application/pdf', 12, 0, 'openable', NULL),"
      "(2, 5, '2', 'two.pdf', 'application/pdf', 12, 0, 'openable', NULL)");
  ::orvel::testing::LogCapture logs;
  const auto forward = created({{"mode", "forward"}, {"messageId", 5}});
  ASSERT_TRUE(forward.is_object());
  EXPECT_EQ(forward.at("attachments").size(), 2u);
  const std::string_view line =
      "forward: attachments not cached yet stay pending until Send fetches them";
  // The matching records are collected and not just searched for, because one line per attachment
  // would be as wrong as no line.
  std::vector<log::Record> said;
  for (const auto& r : logs.records()) {
    if (r.message == line) said.push_back(r);
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].level, log::Level::kInfo);
  EXPECT_EQ(said[0].field("pending"), "2");
  // A reply copies nothing and says nothing.
  ::orvel::testing::LogCapture quiet;
  created({{"mode", "reply"}, {"messageId", 5}});
  EXPECT_FALSE(quiet.find(line).has_value());
}

TEST_F(DraftOps, AReplyIsPrefilledAndAnEmptyToListRemovesItsRecipients) {
  // A subject of "Lunch" becomes "Re: Lunch", and the message's sender becomes the recipient; the
  // thread and the answered message come from the same source.
  auto reply = created({{"mode", "reply"}, {"messageId", 5}});
  EXPECT_EQ(reply.at("subject"), "Re: Lunch");
  ASSERT_EQ(reply.at("to").size(), 1u);
  EXPECT_EQ(reply.at("to")[0].at("address"), "ann@x.org");
  EXPECT_EQ(reply.at("threadId"), 10);
  EXPECT_EQ(reply.at("replyToMessageId"), 5);
  // A "to" that is absent and one that is an empty list mean different things: the first takes the
  // prefilled sender, the second replaces it with nobody.
  auto emptied = created({{"mode", "reply"}, {"messageId", 5}, {"to", json::array()}});
  EXPECT_TRUE(emptied.at("to").empty());
}

// The quote header's clock: "format.time" decides when it says 12h or 24h; any other value
// follows the system's preference, its override first, else the locale.
TEST_F(DraftOps, TheQuoteHeaderFollowsTheClockChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> format;  // JSON text of the stored value
    // As the case names show, 1 forces the 24-hour clock, 2 the 12-hour clock, and 0 leaves the
    // choice to the locale.
    std::uint8_t override;
    bool locale_24h;
    bool twelve_hour;
  };
  // The first two cases set the override and the locale against the setting to show that the
  // setting wins. "12H" is not the accepted spelling "12h", so that case falls through to override
  // 1 and prints 24 hours. With no setting and override 0 the locale decides, and a locale not
  // known as 24-hour gives 12 hours.
  const std::vector<Case> cases = {
      {"24h over a forced 12-hour clock", "\"24h\"", 2, false, false},
      {"12h over a forced 24-hour clock", "\"12h\"", 1, true, true},
      {"other text, override 24-hour", "\"12H\"", 1, false, false},
      {"not a text, override 12-hour", "12", 2, true, true},
      {"absent, 24-hour locale", std::nullopt, 0, true, false},
      {"absent, nothing known", std::nullopt, 0, false, true},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM setting WHERE key='format.time'");
    if (c.format) {
      exec(
          "INSERT INTO setting(key, scope, value_json, updated_at) VALUES ('format.time', "
          "'global', '" +
          *c.format + "', 0)");
    }
    // Both values live in the shared compose_ object, so each case sets both; a value left from
    // the case before could otherwise decide this one.
    compose_->set_clock_override(c.override);
    compose_->set_locale_24h(c.locale_24h);
    auto reply = created({{"mode", "reply"}, {"messageId", 5}});
    // The body is searched as JSON text. From " wrote:" the search goes back to the nearest quote
    // mark followed by "On ", the start of the text node, so only the header line is looked at.
    const std::string body = reply.at("body").dump();
    const auto header = body.find(" wrote:");
    ASSERT_NE(header, std::string::npos) << c.name;
    const auto start = body.rfind("\"On ", header);
    ASSERT_NE(start, std::string::npos) << c.name;
    const std::string lead_in = body.substr(start, header - start);
    // The mark must be followed by a comma, as it is in the header's time; a bare "AM" inside a
    // name does not count.
    const bool marked =
        lead_in.find(" AM, ") != std::string::npos || lead_in.find(" PM, ") != std::string::npos;
    EXPECT_EQ(marked, c.twelve_hour) << c.name << ": " << lead_in;
  }
}

TEST_F(DraftOps, CreationRefusals) {
  struct Case {
    const char* name;
    json input;
    Caller caller;
    ErrorCode code;
    std::string message;
  };
  // A source outside the caller's scope gets the same answer as one that does not exist, so the
  // refusal tells nothing about other mailboxes. A thread with no messages yields no source at all
  // and is therefore reported like a reply that names none. An explicit account that differs from
  // the source's is refused and not quietly replaced.
  const std::vector<Case> cases = {
      {"reply without source",
       {{"mode", "reply"}},
       Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "reply and forward need a message or thread"},
      {"source of another account",
       {{"mode", "reply"}, {"messageId", 5}, {"accountId", 2}},
       Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "message belongs to another account"},
      {"source outside the scope",
       {{"mode", "reply"}, {"messageId", 6}},
       mcp(4, {kernel::AccountId(1)}),
       ErrorCode::kNotFound,
       "message not found"},
      {"bad subject",
       {{"mode", "new"}, {"subject", "a\x01"}},
       Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "subject contains control characters"},
      {"address that is no mailbox",
       {{"mode", "new"}, {"cc", json::array({{{"address", "bo@"}}})}},
       Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "invalid recipient address"},
      {"new from a missing message",
       {{"mode", "new"}, {"messageId", 999}},
       Caller::ui("main"),
       ErrorCode::kNotFound,
       "message not found"},
      {"reply to a missing message",
       {{"mode", "reply"}, {"messageId", 999}},
       Caller::ui("main"),
       ErrorCode::kNotFound,
       "message not found"},
      {"reply in a thread without messages",
       {{"mode", "reply"}, {"threadId", 999}},
       Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "reply and forward need a message or thread"},
      {"an account that does not exist",
       {{"mode", "new"}, {"accountId", 99}},
       Caller::ui("main"),
       ErrorCode::kNotFound,
       "account not found"},
  };
  // A refused creation commits nothing: no row and no new store revision.
  const std::string rev = "SELECT CAST(value AS INTEGER) FROM meta WHERE key='rev'";
  const auto rev_before = count(rev);
  for (const auto& c : cases) {
    auto out = call("draft.create", c.input, c.caller);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().code, c.code) << c.name;
    EXPECT_EQ(out.error().message, c.message) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft"), 0);
  EXPECT_EQ(count(rev), rev_before);
  // Runs last because the cases above need working accounts. With both being removed, a creation
  // that names no account has none to fall back on.
  exec("UPDATE account SET status='removing' WHERE id IN (1, 2)");
  auto none = call("draft.create", {{"mode", "new"}});
  EXPECT_THAT(none, ApiErrorIs(ErrorCode::kValidationFailed, "no account to write from"));
}

// ---- get, list ----------------------------------------------------------------------------

TEST_F(DraftOps, ListFiltersByAuthorScopeAndThread) {
  auto mine = created({{"mode", "new"}, {"accountId", 1}, {"subject", "Mine"}});
  // A user draft is listed once the user edited it.
  ASSERT_TRUE(call("draft.update",
                   {{"draftId", mine.at("draftId")}, {"baseRev", 1}, {"patch", json::object()}})
                  .has_value());
  // Each draft gets its own update time, so the newest-first order compared below is fixed and
  // does not hang on a tie.
  tick(1);
  auto blank = created({{"mode", "new"}, {"accountId", 1}});
  tick(1);
  auto by_mcp = created({{"mode", "reply"}, {"messageId", 5}}, mcp(4));
  tick(1);
  auto by_flow = created({{"mode", "reply"}, {"messageId", 6}}, flow(1));
  // Returns the ids in the order of the answer, so the comparisons check the sorting along with
  // the filter.
  auto names = [&](json input, Caller caller = Caller::ui("main")) {
    auto out = call("draft.list", std::move(input), std::move(caller));
    EXPECT_TRUE(out.has_value()) << out.error().message;
    std::vector<std::string> ids;
    if (out) {
      for (const auto& item : out->at("items")) ids.push_back(item.at("draftId"));
    }
    return ids;
  };
  using V = std::vector<std::string>;
  const auto id = [](const json& d) { return d.at("draftId").get<std::string>(); };
  // Newest first; the untouched blank user draft is not listed.
  EXPECT_EQ(names(json::object()), (V{id(by_flow), id(by_mcp), id(mine)}));
  EXPECT_EQ(names({{"filter", "mine"}}), (V{id(mine)}));
  EXPECT_EQ(names({{"filter", "ai"}}), (V{id(by_flow)}));
  EXPECT_EQ(names({{"filter", "mcp"}}), (V{id(by_mcp)}));
  // Thread 20 holds message 6, which the workflow's draft answers, so the thread filter finds that
  // draft alone.
  EXPECT_EQ(names({{"threadId", 20}}), (V{id(by_flow)}));
  EXPECT_EQ(names({{"accountIds", {2}}}), (V{id(by_flow)}));
  // The caller's scope narrows the list just as the accountIds input does, here without any filter
  // in the input.
  EXPECT_EQ(names(json::object(), Caller::workflow(9, {kernel::AccountId(2)})), (V{id(by_flow)}));
  // An empty list of mailboxes asks for none.
  EXPECT_EQ(names({{"accountIds", json::array()}}), V{});
  // Once a provider copy exists, the untouched blank draft is listed. It was created after the
  // draft named "Mine" and so comes before it.
  exec("UPDATE draft SET remote_draft_id='r-blank' WHERE id='" + id(blank) + "'");
  EXPECT_EQ(names({{"filter", "mine"}}), (V{id(blank), id(mine)}));
  // A running job hides a proposal that has no text yet and that the user has not touched, even
  // from the "ai" filter.
  exec("UPDATE draft SET active_job_id='" + ids::JobId::generate().to_string() + "' WHERE id='" +
       id(by_flow) + "'");
  EXPECT_EQ(names({{"filter", "ai"}}), V{});
}

// A running AI draft the user already touched is listed, in the mailboxes asked for only.
TEST_F(DraftOps, ListShowsARunningAiDraftTheUserTouched) {
  auto mine = created({{"mode", "new"}, {"accountId", 1}, {"subject", "Mine"}});
  ASSERT_TRUE(call("draft.update",
                   {{"draftId", mine.at("draftId")}, {"baseRev", 1}, {"patch", json::object()}})
                  .has_value());
  tick(1);
  auto by_flow = created({{"mode", "reply"}, {"messageId", 6}}, flow(1));
  const auto id = [](const json& d) { return d.at("draftId").get<std::string>(); };
  // Sets the job and the touch together. The job alone would hide the draft, as the test above
  // shows; the user's touch is what brings it back.
  exec("UPDATE draft SET active_job_id='" + ids::JobId::generate().to_string() +
       "', untouched_by_user=0 WHERE id='" + id(by_flow) + "'");
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    json input;
    Caller caller;
    V listed;
  };
  // Being touched lifts only the rule about running jobs. The mailbox filter still applies: asking
  // for account 1 leaves this draft of account 2 out.
  const std::vector<Case> cases = {
      {"every mailbox", json::object(), Caller::ui("main"), V{id(by_flow), id(mine)}},
      {"its mailbox", {{"accountIds", {2}}}, Caller::ui("main"), V{id(by_flow)}},
      {"another mailbox", {{"accountIds", {1}}}, Caller::ui("main"), V{id(mine)}},
      {"the AI filter", {{"filter", "ai"}}, Caller::ui("main"), V{id(by_flow)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = call("draft.list", c.input, c.caller);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    V listed;
    for (const auto& item : out->at("items")) listed.push_back(item.at("draftId"));
    EXPECT_EQ(listed, c.listed);
  }
}

// Only drafts still open are listed, locked ones included; of more than a thousand, the
// thousand most recently updated, newest first.
TEST_F(DraftOps, ListShowsOpenDraftsAndTheThousandNewest) {
  auto base = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  const std::string base_id = base.at("draftId");
  // Time 0 puts the original below all its copies, which are numbered from 1. Marking it touched
  // matters for the copies too, since they take the column over and would otherwise be passed over
  // as blank.
  exec("UPDATE draft SET untouched_by_user = 0, updated_at = 0 WHERE id = '" + base_id + "'");
  // The column names are read from the table itself, so the copying keeps working when the table
  // gains a column.
  const std::string columns =
      text("SELECT group_concat(name, ',') FROM pragma_table_info('draft')");
  std::string copied;
  // Cuts the list at its commas. For the last name find() gives no position, the end of the text
  // stands in for it, and the following step past the end stops the loop.
  for (std::size_t at = 0; at <= columns.size();) {
    auto comma = columns.find(',', at);
    if (comma == std::string::npos) comma = columns.size();
    const std::string name = columns.substr(at, comma - at);
    if (!copied.empty()) copied += ",";
    // The id must be unique and the time decides the order, so these two become placeholders to
    // fill in per row; every other column is copied by name.
    copied += name == "id" ? "?id" : name == "updated_at" ? "?at" : name;
    at = comma + 1;
  }
  std::vector<std::string> ids;
  std::string sql;
  // Times 1 to 1,003 make the last id the newest. Together with the original there are 1,004 rows,
  // and they are inserted in one go to keep the test quick.
  for (int i = 1; i <= 1'003; ++i) {
    ids.push_back(ids::DraftId::generate().to_string());
    std::string row = copied;
    row.replace(row.find("?id"), 3, "'" + ids.back() + "'");
    row.replace(row.find("?at"), 3, std::to_string(i));
    sql += "INSERT INTO draft(" + columns + ") SELECT " + row + " FROM draft WHERE id = '" +
           base_id + "';";
  }
  exec(sql);
  // The three newest are closed; the next two are open in other states.
  const std::vector<std::pair<std::string, bool>> states = {{"sent", false},
                                                            {"discarded", false},
                                                            {"conflict_copy", false},
                                                            {"locked", true},
                                                            {"ai_proposed", true}};
  // Counts back from the newest: i = 0 changes the row with time 1,003, i = 4 the one with time
  // 999. Three rows are closed this way, which leaves 1,001 open drafts for a list of 1,000.
  for (std::size_t i = 0; i < states.size(); ++i) {
    exec("UPDATE draft SET state = '" + states[i].first + "' WHERE id = '" +
         ids[ids.size() - 1 - i] + "'");
  }
  auto out = call("draft.list", json::object());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const auto& items = out->at("items");
  ASSERT_EQ(items.size(), 1'000u);
  // The fourth from the end, time 1,000, is the newest draft still open. Being locked does not
  // close it.
  EXPECT_EQ(items[0].at("draftId"), ids[ids.size() - 4]);  // locked
  EXPECT_EQ(items[1].at("draftId"), ids[ids.size() - 5]);  // ai_proposed
  EXPECT_EQ(items[999].at("draftId"), ids[0]);             // the oldest, the original, is left out
  EXPECT_EQ(items[2].at("draftId"), ids[ids.size() - 6]);
}

// An AI draft whose job is running and whose AI data does not read has no text yet, and is
// passed over like one; the list still shows the drafts beside it.
TEST_F(DraftOps, AnAiDraftWhoseDataDoesNotReadIsListedAsOneWithoutText) {
  auto written = created({{"mode", "reply"}, {"messageId", 5}}, flow(1));
  auto broken = created({{"mode", "reply"}, {"messageId", 6}}, flow(1));
  // Names a running job and replaces the AI data as raw text, so text that is not JSON can be
  // stored as well.
  const auto running = [&](const json& d, const std::string& meta) {
    exec("UPDATE draft SET active_job_id='" + ids::JobId::generate().to_string() +
         "', ai_meta_json='" + meta + "' WHERE id='" + d.at("draftId").get<std::string>() + "'");
  };
  running(written, R"({"aiText":"Thanks"})");
  // Only the opening brace: the data cannot be parsed. The call must still succeed and show the
  // written draft; failing on one broken row would hide every other draft from the user.
  running(broken, "{");
  auto out = call("draft.list", {{"filter", "ai"}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  std::vector<std::string> ids;
  for (const auto& item : out->at("items")) ids.push_back(item.at("draftId"));
  EXPECT_EQ(ids, std::vector<std::string>{written.at("draftId").get<std::string>()});
}

TEST_F(DraftOps, GetShowsTheLeaseAsEachWindowSeesIt) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  const json in = {{"draftId", draft.at("draftId")}};
  auto acquired = call("draft.lease.acquire", in, Caller::ui("compose-1"));
  ASSERT_TRUE(acquired.has_value());
  EXPECT_EQ(acquired->at("acquired"), true);
  // The end of the lease as granted; the ticks below are measured from it, so the test does not
  // depend on the length of a lease.
  const auto until = acquired->at("expiresAt").get<std::int64_t>();
  auto own = call("draft.get", in, Caller::ui("compose-1"));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->at("lease").at("acquired"), true);
  auto other = call("draft.get", in);
  EXPECT_EQ(other->at("lease").at("holder"), "compose-1");
  EXPECT_EQ(other->at("lease").at("acquired"), false);
  // The other window cannot take it without asking, and can with takeOver.
  auto refused = call("draft.lease.acquire", in);
  EXPECT_EQ(refused->at("acquired"), false);
  EXPECT_EQ(refused->at("holder"), "compose-1");
  // Lands 59 seconds past the end, where the holder is still named. One second more makes 60, and
  // the holder is gone: the grace time is 60,000 ms and its last moment is already outside.
  tick(until - now() + 59'000);
  EXPECT_EQ(call("draft.get", in)->at("lease").at("holder"), "compose-1");
  tick(1'000);
  auto gone = call("draft.get", in);
  EXPECT_TRUE(gone->at("lease").at("holder").is_null());
  EXPECT_EQ(gone->at("lease").at("acquired"), false);
  // By now the old lease is past its grace time too, so this call both takes it and moves the
  // holder from compose-1 to main for the checks that follow.
  auto taken = call("draft.lease.acquire", {{"draftId", draft.at("draftId")}, {"takeOver", true}});
  EXPECT_EQ(taken->at("acquired"), true);
  // The lease is now the main window's: a caller without a window compares as "main".
  for (const auto& [caller, mine] : std::vector<std::pair<Caller, bool>>{
           {Caller::system(), true}, {flow(1), true}, {Caller::ui("compose-1"), false}}) {
    // The holder's name is shown alike to every caller here; only the "acquired" flag depends on
    // who asks.
    auto seen = call("draft.get", in, caller);
    ASSERT_TRUE(seen.has_value()) << caller.encode();
    EXPECT_EQ(seen->at("lease").at("holder"), "main") << caller.encode();
    EXPECT_EQ(seen->at("lease").at("acquired"), mine) << caller.encode();
  }
  // Reading is scoped as well: a workflow limited to account 2 is told the draft does not exist,
  // and learns nothing of its lease.
  EXPECT_THAT(call("draft.get", in, Caller::workflow(1, {kernel::AccountId(2)})),
              ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
}

// Only a change of holder tells the windows: a grant and a release of the caller's own lease
// announce the draft, a renewal and every call that leaves the row alone announce nothing.
TEST_F(DraftOps, OnlyGrantsAndOwnReleasesAnnounceTheDraft) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  const json in = {{"draftId", draft.at("draftId")}};
  const std::string id = draft.at("draftId");
  // The steps run in order on one draft, and each starts from the lease the one before it left, so
  // a step cannot be moved or removed alone.
  struct Step {
    const char* what;
    const char* op;
    Caller caller;
    bool take_over;
    bool announced;
  };
  // A holder that acquires again counts as granted and is announced, though the holder stays the
  // same; a renewal by that holder is not. The last step renews where no lease is left: that makes
  // a new lease, so it is announced like an acquisition. Refused calls answer normally and only
  // leave the row alone.
  const Step steps[] = {
      {"first acquire", "draft.lease.acquire", Caller::ui("compose-1"), false, true},
      {"renew by the holder", "draft.lease.renew", Caller::ui("compose-1"), false, false},
      {"refused acquire", "draft.lease.acquire", Caller::ui("main"), false, false},
      {"refused renew", "draft.lease.renew", Caller::ui("main"), false, false},
      {"release by another window", "draft.lease.release", Caller::ui("main"), false, false},
      {"acquire again by the holder", "draft.lease.acquire", Caller::ui("compose-1"), false, true},
      {"take over", "draft.lease.acquire", Caller::ui("main"), true, true},
      {"release by the holder", "draft.lease.release", Caller::ui("main"), false, true},
      {"release of no lease", "draft.lease.release", Caller::ui("main"), false, false},
      {"renew of no lease", "draft.lease.renew", Caller::ui("compose-1"), false, true},
  };
  for (const auto& step : steps) {
    // A new subscription per step sees only changes committed after it, so an announcement from an
    // earlier step cannot be taken for this one.
    auto changes = db().subscribe();
    json input = in;
    if (step.take_over) input["takeOver"] = true;
    auto out = call(step.op, input, step.caller);
    ASSERT_TRUE(out.has_value()) << step.what << ": " << out.error().message;
    bool announced = false;
    // Reads until nothing is waiting, since a step may publish changes on other topics before or
    // after the one looked for.
    while (auto next = changes.try_recv()) {
      const auto& change = **next;
      if (change.topics.contains(store::Topic::kDraft)) {
        announced = true;
        // The topic alone is not enough: the change must also name this draft, or a window could
        // not tell which one to reload.
        const auto ids = change.ids.find(store::Topic::kDraft);
        EXPECT_TRUE(ids != change.ids.end() && ids->second.contains(id)) << step.what;
      }
    }
    EXPECT_EQ(announced, step.announced) << step.what;
  }
}

// Every lease call names its draft: a draft that is not there, or one of an account outside
// the caller's reach, is not found and nothing is written; an input outside the record is
// refused.
TEST_F(DraftOps, LeaseCallsRefuseMissingDraftsAndForeignInput) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  const auto id = draft.at("draftId");
  // A well-formed id that no row has, so the refusal comes from the lookup and not from the check
  // of the input.
  const std::string nobody = ids::DraftId::generate().to_string();
  // A window that may reach account 2 only, while the draft belongs to account 1.
  Caller elsewhere = Caller::ui("compose-2");
  elsewhere.accounts = std::vector{kernel::AccountId(2)};
  struct Case {
    const char* op;
    json input;
    Caller caller;
    ErrorCode code;
    const char* message;
  };
  // takeOver does not help a caller outside the account, since the draft is looked up under the
  // caller's scope first. The inputs refused as not matching the schema each break it in another
  // way: an unknown key, a text where a flag belongs, a missing draft id, and a takeOver on a
  // release, which does not take one.
  const Case cases[] = {
      {"draft.lease.acquire",
       {{"draftId", nobody}},
       Caller::ui("main"),
       ErrorCode::kNotFound,
       "draft not found"},
      {"draft.lease.renew",
       {{"draftId", nobody}},
       Caller::ui("main"),
       ErrorCode::kNotFound,
       "draft not found"},
      {"draft.lease.release",
       {{"draftId", nobody}},
       Caller::ui("main"),
       ErrorCode::kNotFound,
       "draft not found"},
      {"draft.lease.acquire",
       {{"draftId", id}, {"takeOver", true}},
       elsewhere,
       ErrorCode::kNotFound,
       "draft not found"},
      {"draft.lease.renew", {{"draftId", id}}, elsewhere, ErrorCode::kNotFound, "draft not found"},
      {"draft.lease.release",
       {{"draftId", id}},
       elsewhere,
       ErrorCode::kNotFound,
       "draft not found"},
      {"draft.lease.acquire",
       {{"draftId", id}, {"window", "x"}},
       Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {"draft.lease.acquire",
       {{"draftId", id}, {"takeOver", "yes"}},
       Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {"draft.lease.renew", json::object(), Caller::ui("main"), ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {"draft.lease.release",
       {{"draftId", id}, {"takeOver", true}},
       Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(call(c.op, c.input, c.caller), ApiErrorIs(c.code, c.message))
        << c.op << " " << c.input.dump();
  }
  // Neither the missing draft nor the refused inputs may leave a lease row behind, least of all
  // one for a draft id that does not exist.
  EXPECT_EQ(count("SELECT count(*) FROM draft_lease"), 0);
}

// A release wakes the remote-draft worker once it has committed, whether or not the caller
// held the lease (provider work may have waited for the editor); a release that fails wakes
// nobody.
TEST_F(DraftOps, AReleaseWakesTheRemoteWorkerOnlyWhenItCommits) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  const json in = {{"draftId", draft.at("draftId")}};
  ASSERT_TRUE(call("draft.lease.acquire", in, Caller::ui("compose-1")).has_value());
  (void)compose_->signals().take_wake();
  struct Case {
    const char* what;
    json input;
    Caller caller;
    bool ok;
  };
  // The order matters: main's release leaves the lease of compose-1 in place, the next case
  // removes it, and the third finds none. All three succeed and wake the worker; the missing draft
  // fails and does not.
  const Case cases[] = {
      {"another window's release", in, Caller::ui("main"), true},
      {"the holder's release", in, Caller::ui("compose-1"), true},
      {"release of no lease", in, Caller::ui("compose-1"), true},
      {"a draft that is not there",
       {{"draftId", ids::DraftId::generate().to_string()}},
       Caller::ui("compose-1"),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("draft.lease.release", c.input, c.caller).has_value(), c.ok) << c.what;
    // take_wake() answers and clears the signal, so each pass sees the wake of its own release.
    // The call before the loop clears what the setup left in the same way.
    EXPECT_EQ(compose_->signals().take_wake(), c.ok) << c.what;
  }
  // Acquiring and renewing leave the worker alone.
  ASSERT_TRUE(call("draft.lease.acquire", in, Caller::ui("compose-1")).has_value());
  ASSERT_TRUE(call("draft.lease.renew", in, Caller::ui("compose-1")).has_value());
  // One check covers both calls, since a wake from either would still be waiting here.
  EXPECT_FALSE(compose_->signals().take_wake());
  // A statement that fails rolls the release back and wakes nobody.
  exec(
      "CREATE TRIGGER refuse_release BEFORE DELETE ON draft_lease BEGIN SELECT RAISE(ABORT, "
      "'no'); END");
  // The trigger aborts the deletion inside the transaction. The lease row must then still be
  // there, and the wake must not have been sent ahead of a commit that did not come.
  EXPECT_THAT(call("draft.lease.release", in, Caller::ui("compose-1")),
              ApiErrorIs(ErrorCode::kInternal, "database error"));
  EXPECT_FALSE(compose_->signals().take_wake());
  EXPECT_EQ(count("SELECT count(*) FROM draft_lease"), 1);
}

// Renewing another window's stale lease takes it as an acquisition would: a new generation
// and the holder's change announced.
TEST_F(DraftOps, RenewingAnotherWindowsStaleLeaseTakesIt) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  const json in = {{"draftId", draft.at("draftId")}};
  auto first = call("draft.lease.acquire", in, Caller::ui("compose-1"));
  ASSERT_TRUE(first.has_value());
  // Goes to exactly 60,000 ms past the end of the lease, the first moment at which another
  // window's renewal is not refused.
  tick(first->at("expiresAt").get<std::int64_t>() - now() + 60'000);
  auto changes = db().subscribe();
  auto renewed = call("draft.lease.renew", in, Caller::ui("compose-2"));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message;
  EXPECT_EQ(renewed->at("acquired"), true);
  EXPECT_EQ(renewed->at("holder"), "compose-2");
  // The new term counts from the time of the renewal, 30,000 ms on, and not from the end of the
  // old lease.
  EXPECT_EQ(renewed->at("expiresAt"), now() + 30'000);
  // The first grant has generation 1. The raised number marks this as a new lease, where a plain
  // extension would only move the end.
  EXPECT_EQ(count("SELECT generation FROM draft_lease"), 2);
  bool announced = false;
  // Gathers the answer over all waiting changes, since the draft topic may not be in the first
  // one.
  while (auto next = changes.try_recv())
    announced |= (**next).topics.contains(store::Topic::kDraft);
  EXPECT_TRUE(announced);
}

// A lease whose end lies at the far end of the clock stays live: the grace period added to it
// must not wrap it into the past.
TEST_F(DraftOps, ALeaseAtTheEndOfTimeStaysLive) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  const json in = {{"draftId", draft.at("draftId")}};
  ASSERT_TRUE(call("draft.lease.acquire", in, Caller::ui("compose-1")).has_value());
  // One below the largest signed 64-bit number. Adding 60,000 ms of grace to it would overflow, so
  // the end has to be compared without that sum wrapping round.
  exec("UPDATE draft_lease SET lease_until=9223372036854775806");
  auto seen = call("draft.get", in);
  ASSERT_TRUE(seen.has_value()) << seen.error().message;
  EXPECT_EQ(seen->at("lease").at("holder"), "compose-1");
  auto refused = call("draft.lease.acquire", in);
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  // The lease still counts as live, so a second window is refused as usual instead of taking it
  // over.
  EXPECT_EQ(refused->at("acquired"), false);
  EXPECT_EQ(refused->at("holder"), "compose-1");
}

// Whatever answers a whole draft answers the draft record, which reads back as written: the
// lease is always there, naming no holder while none is live.
TEST_F(DraftOps, WholeDraftAnswersReadBackAsTheDraftRecord) {
  auto made = call("draft.create", {{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  ASSERT_TRUE(made.has_value());
  // Decodes the answer into the contract's record, which fails if a field is missing or has the
  // wrong type. The local name hides the fixture's helper of the same name inside this test.
  auto created = contract::decode_output<contract::types::compose::Draft>(*made);
  ASSERT_TRUE(created.has_value()) << made->dump();
  // No holder, no end, and not acquired, but with the draft's id: a reader of the record does not
  // have to handle an absent lease.
  EXPECT_EQ(created->lease, (contract::types::compose::LeaseInfo{created->draft_id, std::nullopt,
                                                                 std::nullopt, false}));
  EXPECT_EQ(made->at("lease").at("draftId"), made->at("draftId"));
  auto got = call("draft.get", {{"draftId", made->at("draftId")}});
  ASSERT_TRUE(got.has_value());
  auto read = contract::decode_output<contract::types::compose::Draft>(*got);
  ASSERT_TRUE(read.has_value()) << got->dump();
  // Creation and a later read must agree in every field of the record, so a window can use the
  // creation's answer without loading the draft again.
  EXPECT_EQ(*read, *created);
  ASSERT_TRUE(read->from.has_value());
  EXPECT_FALSE(read->from->address.empty());
}

// ---- update -------------------------------------------------------------------------------

TEST_F(DraftOps, AutosaveUnderTheLeaseAndTakeOver) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  const auto id = draft.at("draftId");
  // Saves one subject against the revision the caller believes to be current; varying base and
  // caller separately shows which of the two gates refuses.
  auto save = [&](std::uint32_t base, const std::string& subject, Caller caller) {
    return call("draft.update",
                {{"draftId", id}, {"baseRev", base}, {"patch", {{"subject", set(subject)}}}},
                std::move(caller));
  };
  ASSERT_TRUE(call("draft.lease.acquire", {{"draftId", id}}, Caller::ui("compose-1")).has_value());
  auto first = save(1, "One", Caller::ui("compose-1"));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->at("rev"), 2);
  // The base revision 2 is right here, so the lease is the sole reason for the refusal.
  EXPECT_THAT(save(2, "Two", Caller::ui("main")),
              ApiErrorIs(ErrorCode::kConflict, "draft is being edited in another window"));
  // The holder itself is refused when its base is behind: the draft stands at 2 and the save was
  // made against 1. Holding the lease does not excuse a stale base.
  EXPECT_THAT(save(1, "Two", Caller::ui("compose-1")),
              ApiErrorIs(ErrorCode::kConflict, "draft changed since baseRev"));
  ASSERT_TRUE(call("draft.lease.acquire", {{"draftId", id}, {"takeOver", true}}).has_value());
  // After the take-over the former holder loses the right to save at once, even with the right
  // revision. The refused saves have not raised it, so main still saves against 2 and gets 3.
  EXPECT_THAT(save(2, "Three", Caller::ui("compose-1")),
              ApiErrorIs(ErrorCode::kConflict, "draft is being edited in another window"));
  EXPECT_EQ(save(2, "Three", Caller::ui("main"))->at("rev"), 3);
  ASSERT_TRUE(call("draft.lease.release", {{"draftId", id}}).has_value());
  // With no lease at all, any window may save, provided its base revision is right.
  EXPECT_EQ(save(3, "Four", Caller::ui("compose-1"))->at("rev"), 4);
  EXPECT_EQ(column(draft, "subject"), "Four");
}

TEST_F(DraftOps, AnIdentityOfAnotherMailboxMovesTheDraftForTheUserOnly) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  // Identity 21 belongs to account 2. The patch also carries a subject, to show that the move and
  // the rest of the edit are stored by the same update.
  const json patch = {{"draftId", draft.at("draftId")},
                      {"baseRev", 1},
                      {"patch", {{"identityId", set(21)}, {"subject", set("Moved")}}}};
  auto by_mcp = created({{"mode", "new"}, {"accountId", 1}}, mcp(4));
  json mcp_patch = patch;
  mcp_patch["draftId"] = by_mcp.at("draftId");
  // The client may edit its own draft, but it may not choose the mailbox it is sent from, so the
  // same patch that works for the user is refused here.
  EXPECT_THAT(call("draft.update", mcp_patch, mcp(4)),
              ApiErrorIs(ErrorCode::kValidationFailed, "identity belongs to another account"));
  auto moved = call("draft.update", patch);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  // Account and identity change together; a draft left with the identity of one account under
  // another could not be sent properly.
  EXPECT_EQ(column(draft, "account_id"), "2");
  EXPECT_EQ(column(draft, "subject"), "Moved");
  EXPECT_EQ(column(draft, "identity_id"), "21");
}

// Whether the caller may move comes before the draft's own gates; the gates then run before
// the move, so a refused move leaves the draft where it was.
TEST_F(DraftOps, AMoveIsAskedForBeforeTheGatesAndGatedBeforeItRuns) {
  struct Case {
    const char* name;
    Caller caller;
    const char* setup;  // SQL run on the new draft, "{}" standing for its id
    int base_rev;
    ErrorCode code;
    const char* message;
  };
  // Several cases carry two faults, so the message shows which check comes first. The MCP draft
  // stands at revision 1 and is patched against 7, yet the answer is about the identity. The user
  // may move a draft, so for the user the state is tested next: locked at a stale base answers
  // "draft is locked".
  const std::vector<Case> cases = {
      {"MCP at a stale revision", mcp(4), "", 7, ErrorCode::kValidationFailed,
       "identity belongs to another account"},
      {"workflow on a locked draft", flow(3), "UPDATE draft SET state='locked' WHERE id='{}'", 1,
       ErrorCode::kValidationFailed, "identity belongs to another account"},
      {"user on a locked draft", Caller::ui("main"),
       "UPDATE draft SET state='locked' WHERE id='{}'", 7, ErrorCode::kConflict, "draft is locked"},
      {"user at a stale revision", Caller::ui("main"), "", 7, ErrorCode::kConflict,
       "draft changed since baseRev"},
      {"user under another window's lease", Caller::ui("main"),
       "INSERT INTO draft_lease VALUES ('{}', 'compose-9', 1, 9000000000000000)", 1,
       ErrorCode::kConflict, "draft is being edited in another window"},
  };
  for (const auto& c : cases) {
    auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}}, c.caller);
    std::string setup = c.setup;
    // An empty setup has no placeholder, so nothing is run for those cases.
    if (auto at = setup.find("{}"); at != std::string::npos) {
      setup.replace(at, 2, draft.at("draftId").get<std::string>());
      exec(setup);
    }
    EXPECT_THAT(call("draft.update",
                     {{"draftId", draft.at("draftId")},
                      {"baseRev", c.base_rev},
                      {"patch", {{"identityId", set(21)}}}},
                     c.caller),
                ApiErrorIs(c.code, c.message))
        << c.name;
    // Each refusal must come before any part of the move is written, so the draft still belongs to
    // account 1.
    EXPECT_EQ(column(draft, "account_id"), "1") << c.name;
  }
}

// ---- discard and restore ------------------------------------------------------------------

TEST_F(DraftOps, DeleteIsQuickForBlankDraftsAndJournaledOtherwise) {
  struct Case {
    const char* name;
    json input;
    Caller caller;
    const char* setup;  // SQL run on the new draft, "{}" standing for its id
    // True when the draft is dropped directly, with no journal entry and therefore nothing to
    // undo.
    bool quick;
    json patch = nullptr;  // saved on the new draft at its first revision
  };
  // The quick way is for the user's drafts with nothing of the user's in them: a blank new one, or
  // a reply that still holds only its prefilled parts. A forward, any recipient on a new draft,
  // even in Bcc alone, text of one's own, or a provider copy makes the discard worth an undo.
  // Drafts of MCP and AI are journaled even when blank.
  const std::vector<Case> cases = {
      {"blank new", {{"mode", "new"}, {"accountId", 1}}, Caller::ui("main"), "", true},
      {"unedited reply", {{"mode", "reply"}, {"messageId", 5}}, Caller::ui("main"), "", true},
      {"new with a subject",
       {{"mode", "new"}, {"accountId", 1}, {"subject", "x"}},
       Caller::ui("main"),
       "",
       false},
      {"forward", {{"mode", "forward"}, {"messageId", 5}}, Caller::ui("main"), "", false},
      // A subject of white space only is blank; one recipient is something written.
      {"new with a white-space subject",
       {{"mode", "new"}, {"accountId", 1}, {"subject", "\u3000\u00a0\t"}},
       Caller::ui("main"),
       "",
       true},
      {"new with one recipient",
       {{"mode", "new"}, {"accountId", 1}, {"to", json::array({{{"address", "bo@x.org"}}})}},
       Caller::ui("main"),
       "",
       false},
      {"blank with a provider copy",
       {{"mode", "new"}, {"accountId", 1}},
       Caller::ui("main"),
       "UPDATE draft SET remote_draft_id='r1' WHERE id='{}'",
       false},
      {"MCP draft", {{"mode", "new"}, {"accountId", 1}}, mcp(4), "", false},
      {"AI draft", {{"mode", "reply"}, {"messageId", 5}}, flow(1), "", false},
      {"unedited reply to all",
       {{"mode", "reply_all"}, {"messageId", 5}},
       Caller::ui("main"),
       "",
       true},
      {"new with only a Bcc",
       {{"mode", "new"}, {"accountId", 1}},
       Caller::ui("main"),
       "",
       false,
       {{"bcc", set(json::array({{{"address", "bo@x.org"}}}))}}},
      // The authored text is trimmed of every white-space code point, not of ASCII alone.
      {"reply whose text is white space",
       {{"mode", "reply"}, {"messageId", 5}},
       Caller::ui("main"),
       "",
       true,
       {{"body", set(paragraph_body("\u0085\u2028\u2007\u3000\f"))}}},
      {"reply with text of its own",
       {{"mode", "reply"}, {"messageId", 5}},
       Caller::ui("main"),
       "",
       false,
       {{"body", set(paragraph_body("Thanks"))}}},
  };
  for (const auto& c : cases) {
    auto draft = created(c.input, c.caller);
    // A JSON null stands for no patch. The save runs as the case's caller against revision 1,
    // which the creation has just made.
    if (!c.patch.is_null()) {
      ASSERT_TRUE(call("draft.update",
                       {{"draftId", draft.at("draftId")}, {"baseRev", 1}, {"patch", c.patch}},
                       c.caller)
                      .has_value())
          << c.name;
    }
    std::string setup = c.setup;
    if (auto at = setup.find("{}"); at != std::string::npos) {
      setup.replace(at, 2, draft.at("draftId").get<std::string>());
      exec(setup);
    }
    // Counted anew for each case, because the journal keeps growing through the loop and only the
    // difference belongs to this delete.
    const auto journal = count("SELECT COUNT(*) FROM action");
    auto out = call("draft.delete", {{"draftId", draft.at("draftId")}});
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message;
    EXPECT_EQ(out->at("summaryKey"), "toast.draftDiscarded") << c.name;
    // The undo in the answer and the journal row go together: both are there or neither is.
    EXPECT_EQ(out->at("undo").is_null(), c.quick) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM action") - journal, c.quick ? 0 : 1) << c.name;
    EXPECT_EQ(column(draft, "state"), "discarded") << c.name;
    if (c.quick) {
      EXPECT_EQ(out->at("affected"), 0) << c.name;
      EXPECT_EQ(out->at("partial"), false) << c.name;
      // A draft already discarded is closed, and deleting it again is refused with the wording
      // used for locked drafts.
      EXPECT_THAT(call("draft.delete", {{"draftId", draft.at("draftId")}}),
                  ApiErrorIs(ErrorCode::kConflict, "draft is locked"))
          << c.name;
    }
  }
  // A draft outside the caller's mailboxes looks missing, on either path, and stays as it was.
  const auto journal = count("SELECT COUNT(*) FROM action");
  // A front-end caller limited to account 2, while both drafts below belong to account 1.
  auto mailbox_two = Caller::ui("main");
  mailbox_two.accounts = std::vector{kernel::AccountId(2)};
  // The first draft is blank and would go the quick way, the second has a subject and would be
  // journaled, so the scope is tested on each path.
  for (const auto& input : {json{{"mode", "new"}, {"accountId", 1}},
                            json{{"mode", "new"}, {"accountId", 1}, {"subject", "x"}}}) {
    auto draft = created(input);
    EXPECT_THAT(call("draft.delete", {{"draftId", draft.at("draftId")}}, mailbox_two),
                ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
    EXPECT_EQ(column(draft, "state"), "editing");
  }
  EXPECT_THAT(call("draft.delete", {{"draftId", ids::DraftId::generate().to_string()}}),
              ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM action"), journal);
}

TEST_F(DraftOps, AJournaledDiscardIsUndoneIntoItsFormerState) {
  auto draft = created({{"mode", "reply"}, {"messageId", 5}}, flow(1));
  // Kept to compare after the undo. The clock moves on before the discard, so an undo that wrote
  // its own time would be noticed.
  const auto before = column(draft, "updated_at");
  ASSERT_TRUE(call("draft.lease.acquire", {{"draftId", draft.at("draftId")}}).has_value());
  tick(5'000);
  auto discarded = call("draft.delete", {{"draftId", draft.at("draftId")}});
  ASSERT_TRUE(discarded.has_value()) << discarded.error().message;
  // A discarded draft has no editor any more, so its lease goes with it, even though it was still
  // live.
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft_lease"), 0);
  EXPECT_THAT(call("draft.delete", {{"draftId", draft.at("draftId")}}),
              ApiErrorIs(ErrorCode::kConflict, "draft is locked"));
  auto undone = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    // The undo runs inside a write transaction of the store. A failure is reported by the
    // expectation and not returned, since the two error types differ.
    auto done = actions_->undo(
        tx, Caller::ui("main"),
        ids::ActionId(*contract::Uuid::parse(discarded->at("actionId").get<std::string>())));
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
    return {};
  });
  ASSERT_TRUE(undone.has_value());
  // The draft returns to being a proposal with its former time, and not to a plain "editing": what
  // the journal recorded decides, not a default.
  EXPECT_EQ(column(draft, "state"), "ai_proposed");
  EXPECT_EQ(column(draft, "updated_at"), before);
}

TEST_F(DraftOps, RestoreAndTheRevertOfADiscard) {
  auto ai = insert([&] {
    auto row = new_row();
    row.origin = Origin::kAi;
    row.state = DraftState::kDiscarded;
    row.pushed_rev = 3;
    return row;
  }());
  auto user = insert([&] {
    auto row = new_row();
    row.state = DraftState::kDiscarded;
    row.pushed_rev = 3;
    return row;
  }());
  auto editing = insert(new_row());
  // The time asked for lies 9,000 ms ahead of the writer's clock. The check below expects now(),
  // so a time from the future is cut back to the present.
  EXPECT_THAT(write([&](store::WriteTx& tx) {
                return Compose::restore_at(tx, ai.id, DraftState::kAiProposed, now() + 9'000);
              }),
              testing::IsOkAndHolds(true));
  EXPECT_THAT(write([&](store::WriteTx& tx) {
                return Compose::restore_at(tx, user.id, DraftState::kEditing, std::nullopt);
              }),
              testing::IsOkAndHolds(true));
  // This draft was not discarded, so there is nothing to restore: the answer is false and the
  // state asked for is not written.
  EXPECT_THAT(write([&](store::WriteTx& tx) {
                return Compose::restore_at(tx, editing.id, DraftState::kSent, std::nullopt);
              }),
              testing::IsOkAndHolds(false));
  // Where a restored draft goes depends on its origin: the user's is due for a push again, the
  // AI's stays local while its account has no setting to sync such drafts.
  EXPECT_EQ(load(ai.id).remote_state, RemoteState::kLocalOnly);
  EXPECT_EQ(load(ai.id).updated_at, now());
  EXPECT_EQ(load(user.id).remote_state, RemoteState::kDirty);
  EXPECT_EQ(load(editing.id).state, DraftState::kEditing);
  // The revert writer reads the before value leniently.
  struct Case {
    std::optional<std::string> before;
    DraftState state;
  };
  // A bare state string or an object with a state is understood. Text that is not JSON, no value,
  // an array, a state in the wrong case, or a number for a state all give "editing". The last case
  // also carries the time 5, which is read after the loop, so it has to stay last.
  for (const auto& c : std::vector<Case>{
           {"\"locked\"", DraftState::kLocked},
           {"not json", DraftState::kEditing},
           {std::nullopt, DraftState::kEditing},
           {"[\"sent\"]", DraftState::kEditing},
           {"\"Sent\"", DraftState::kEditing},
           {R"({"state":5,"updatedAt":1.5})", DraftState::kEditing},
           {R"({"state":"conflict_copy","updatedAt":5})", DraftState::kConflictCopy}}) {
    // Each pass discards the draft again, because the revert acts on a discarded draft and leaves
    // one that is open alone.
    exec("UPDATE draft SET state='discarded' WHERE id='" + editing.id.to_string() + "'");
    ASSERT_THAT(write([&](store::WriteTx& tx) {
                  return effects::revert_state(tx, editing.id.to_string(), "state", c.before);
                }),
                IsOk());
    EXPECT_EQ(load(editing.id).state, c.state) << c.before.value_or("");
  }
  EXPECT_EQ(load(editing.id).updated_at, 5);
  // A time past the signed 64-bit range is no time: the draft takes the writer's.
  exec("UPDATE draft SET state='discarded' WHERE id='" + editing.id.to_string() + "'");
  // The number is the largest unsigned 64-bit value. Read as a signed one it would wrap to -1, a
  // time that was not recorded.
  ASSERT_THAT(write([&](store::WriteTx& tx) {
                return effects::revert_state(
                    tx, editing.id.to_string(), "state",
                    R"({"state":"editing","updatedAt":18446744073709551615})");
              }),
              IsOk());
  EXPECT_EQ(load(editing.id).updated_at, now());
  // The time is kept at both ends of the signed range; one past them, or any time of a bare
  // state string, is none.
  for (const auto& [before, at] : std::vector<std::pair<std::string, std::int64_t>>{
           {R"({"updatedAt":-9223372036854775808})", INT64_MIN},
           {R"({"updatedAt":-9223372036854775809})", now()},
           {R"({"state":7,"updatedAt":-3})", -3},
           {R"( "ai_proposed" )", now()}}) {
    // The time is set to 1 first, a value no case expects, so an unchanged row cannot be mistaken
    // for a written one. State and time are judged apart: an object with the state 7 still hands
    // back its time -3, while its state falls back to "editing".
    exec("UPDATE draft SET state='discarded', updated_at=1 WHERE id='" + editing.id.to_string() +
         "'");
    ASSERT_THAT(write([&](store::WriteTx& tx) {
                  return effects::revert_state(tx, editing.id.to_string(), "state", before);
                }),
                IsOk());
    EXPECT_EQ(load(editing.id).updated_at, at) << before;
  }
  // Left by the last pair, a bare string with spaces around it: JSON allows the spaces, so the
  // state is taken, and only its time is missing.
  EXPECT_EQ(load(editing.id).state, DraftState::kAiProposed);
  // The state is the one field this writer can put back; for any other name it refuses instead of
  // guessing.
  EXPECT_THAT(write([&](store::WriteTx& tx) {
                return effects::revert_state(tx, editing.id.to_string(), "subject", std::nullopt);
              }),
              ApiErrorIs(ErrorCode::kInternal, "unknown draft field"));
}

// A journaled before value that is not a JSON text is "not JSON": the draft comes back as
// editing with the writer's time, not as the state a damaged copy still spells.
TEST_F(DraftOps, ABeforeValueThatIsNotJsonRevertsToEditing) {
  auto draft = insert(new_row());
  const std::string stored = R"({"state":"locked","updatedAt":5})";
  struct Case {
    std::string what;
    std::string before;
    DraftState state;
    std::int64_t at;
  };
  // The undamaged text comes first as the control: it must give "locked" and 5, so the damaged
  // copies differ from it in the damage alone.
  std::vector<Case> cases = {{"sound", stored, DraftState::kLocked, 5}};
  // A damaged copy may still contain the word "locked" and the 5. Expecting "editing" and the
  // writer's time shows that nothing is picked out of a text that does not parse as a whole.
  for (const auto& d : orvel::testing::not_json_copies(stored)) {
    cases.push_back({d.what, d.text, DraftState::kEditing, now()});
  }
  for (const auto& d : orvel::testing::not_json_copies("\"locked\"")) {
    cases.push_back({std::string("string, ") + d.what, d.text, DraftState::kEditing, now()});
  }
  for (const auto& c : cases) {
    // Discarded again with the time 1 before each copy, so that what is read afterwards was
    // written by this revert.
    exec("UPDATE draft SET state='discarded', updated_at=1 WHERE id='" + draft.id.to_string() +
         "'");
    ASSERT_THAT(write([&](store::WriteTx& tx) {
                  return effects::revert_state(tx, draft.id.to_string(), "state", c.before);
                }),
                IsOk())
        << c.what;
    EXPECT_EQ(load(draft.id).state, c.state) << c.what;
    EXPECT_EQ(load(draft.id).updated_at, c.at) << c.what;
  }
}

// The send hook passes only a draft locked at the revision sent; the signature hook only
// the user's own edit. Neither records an effect.
TEST_F(DraftOps, SendAndSignatureHooksAndTheirRefusals) {
  auto locked = insert([&] {
    auto row = new_row();
    row.state = DraftState::kLocked;
    row.locked_rev = 3;
    return row;
  }());
  auto editing = insert(new_row());
  // Sent at the revision asked, or locked with no revision recorded: neither is a lock at it.
  auto sent = insert([&] {
    auto row = new_row();
    row.state = DraftState::kSent;
    row.locked_rev = 3;
    return row;
  }());
  auto unrevised = insert([&] {
    auto row = new_row();
    row.state = DraftState::kLocked;
    row.locked_rev = std::nullopt;
    return row;
  }());
  namespace kind = contract::actions::kind;
  // An empty target is enough, because these hooks find the draft through the id inside the
  // action.
  const ::orvel::actions::ResolvedTarget target;
  struct Case {
    const char* name;
    kernel::ActionKind action;
    Origin origin;
    std::optional<std::pair<ErrorCode, std::string>> refused;
  };
  // A send needs both things at once: the state locked and the same revision. The draft that is
  // sent at revision 3 and the one locked at 3 but asked for 2 each miss one. The draft without a
  // recorded revision is asked for 0, to show that "none" is not read as 0.
  const std::vector<Case> cases = {
      {"locked at the revision", kind::Send{locked.id, 3}, Origin::kUser, std::nullopt},
      {"another revision", kind::Send{locked.id, 2}, Origin::kUser,
       std::pair{ErrorCode::kConflict, std::string("draft is not locked at this revision")}},
      {"not locked", kind::Send{editing.id, 1}, Origin::kUser,
       std::pair{ErrorCode::kConflict, std::string("draft is not locked at this revision")}},
      {"no draft", kind::Send{ids::DraftId::generate(), 1}, Origin::kUser,
       std::pair{ErrorCode::kNotFound, std::string("draft not found")}},
      {"sent at the revision", kind::Send{sent.id, 3}, Origin::kUser,
       std::pair{ErrorCode::kConflict, std::string("draft is not locked at this revision")}},
      {"locked without a revision", kind::Send{unrevised.id, 0}, Origin::kUser,
       std::pair{ErrorCode::kConflict, std::string("draft is not locked at this revision")}},
      {"send hook on a discard", kind::DiscardDraft{locked.id}, Origin::kUser,
       std::pair{ErrorCode::kInternal, std::string("send hook on another kind")}},
  };
  for (const auto& c : cases) {
    kernel::EffectLog log;
    ::orvel::actions::EffectCtx ctx{};
    ctx.caller = Caller::ui("main");
    ctx.origin = c.origin;
    auto out = write(
        [&](store::WriteTx& tx) { return effects::send_hook(tx, ctx, target, c.action, log); });
    if (c.refused) {
      EXPECT_THAT(out, ApiErrorIs(c.refused->first, c.refused->second)) << c.name;
    } else {
      EXPECT_THAT(out, IsOk()) << c.name;
    }
    // Checked for the send that passes as well: the hook only tests the draft and leaves nothing
    // in the log that an undo could take back.
    EXPECT_TRUE(log.empty()) << c.name;
  }
  const kernel::ActionKind signature = kind::SignatureEdit{};
  for (const auto& [origin, refused] :
       std::vector<std::pair<Origin, bool>>{{Origin::kUser, false}, {Origin::kAi, true}}) {
    // The caller is the main window in both passes, so the origin of the action alone decides: the
    // AI may not change signatures even through the user's window.
    kernel::EffectLog log;
    ::orvel::actions::EffectCtx ctx{};
    ctx.caller = Caller::ui("main");
    ctx.origin = origin;
    auto out = write([&](store::WriteTx& tx) {
      return effects::signature_hook(tx, ctx, target, signature, log);
    });
    if (refused) {
      EXPECT_THAT(
          out, ApiErrorIs(ErrorCode::kPermissionDenied, "signatures are changed by the user only"));
    } else {
      EXPECT_THAT(out, IsOk());
    }
    EXPECT_TRUE(log.empty());
  }
  kernel::EffectLog log;
  const ::orvel::actions::EffectCtx ctx{};
  // A hook called for an action it was not registered for answers an internal error, not one of
  // the user's.
  EXPECT_THAT(write([&](store::WriteTx& tx) {
                return effects::signature_hook(tx, ctx, target, kind::Send{locked.id, 3}, log);
              }),
              ApiErrorIs(ErrorCode::kInternal, "signature hook on another kind"));
}

// The discard hook records the state and time the draft had, and refuses what a discard
// refuses: another mailbox's draft for a caller limited to its own, a closed draft.
TEST_F(DraftOps, TheDiscardHookRecordsWhatTheDraftWas) {
  auto proposed = insert([&] {
    auto row = new_row();
    row.state = DraftState::kAiProposed;
    row.updated_at = 1'234;
    return row;
  }());
  auto editing = insert(new_row());
  auto locked = insert([&] {
    auto row = new_row();
    row.state = DraftState::kLocked;
    row.locked_rev = 1;
    return row;
  }());
  auto sent = insert([&] {
    auto row = new_row();
    row.state = DraftState::kSent;
    return row;
  }());
  auto copy = insert([&] {
    auto row = new_row();
    row.state = DraftState::kConflictCopy;
    // A time before the epoch, to show later that the recorded value keeps its sign.
    row.updated_at = -7;
    return row;
  }());
  namespace kind = contract::actions::kind;
  const ::orvel::actions::ResolvedTarget target;
  struct Case {
    const char* name;
    kernel::ActionKind action;
    kernel::Caller caller;
    std::optional<std::pair<ErrorCode, std::string>> refused;
  };
  // The cases share their drafts and run in order: "proposed" discards the draft, and "discarded
  // twice" depends on that. The workflow limited to account 2 gets "draft not found", not a
  // refusal that would reveal the draft. Locked, sent and discarded drafts all answer "draft is
  // locked".
  const std::vector<Case> cases = {
      {"another mailbox's draft", kind::DiscardDraft{editing.id},
       kernel::Caller::workflow(1, {kernel::AccountId(2)}),
       std::pair{ErrorCode::kNotFound, std::string("draft not found")}},
      {"locked", kind::DiscardDraft{locked.id}, Caller::ui("main"),
       std::pair{ErrorCode::kConflict, std::string("draft is locked")}},
      {"sent", kind::DiscardDraft{sent.id}, Caller::ui("main"),
       std::pair{ErrorCode::kConflict, std::string("draft is locked")}},
      {"no draft", kind::DiscardDraft{ids::DraftId::generate()}, Caller::ui("main"),
       std::pair{ErrorCode::kNotFound, std::string("draft not found")}},
      {"discard hook on a send", kind::Send{proposed.id, 1}, Caller::ui("main"),
       std::pair{ErrorCode::kInternal, std::string("discard hook on another kind")}},
      {"proposed", kind::DiscardDraft{proposed.id}, Caller::ui("main"), std::nullopt},
      {"discarded twice", kind::DiscardDraft{proposed.id}, Caller::ui("main"),
       std::pair{ErrorCode::kConflict, std::string("draft is locked")}},
  };
  std::optional<std::string> recorded;
  for (const auto& c : cases) {
    // A new log per case, so a refused discard can be shown to have recorded nothing.
    kernel::EffectLog log;
    ::orvel::actions::EffectCtx ctx{};
    ctx.caller = c.caller;
    ctx.origin = Origin::kUser;
    auto out = write(
        [&](store::WriteTx& tx) { return effects::discard_hook(tx, ctx, target, c.action, log); });
    if (c.refused) {
      EXPECT_THAT(out, ApiErrorIs(c.refused->first, c.refused->second)) << c.name;
      EXPECT_TRUE(log.empty()) << c.name;
    } else {
      EXPECT_THAT(out, IsOk()) << c.name;
      // The value before holds state and time, since an undo must bring back both. The value after
      // is the bare state, still in its JSON quotes.
      EXPECT_THAT(log.effects(),
                  ::testing::ElementsAre(kernel::FieldEffect{
                      "draft", proposed.id.to_string(), "state",
                      R"({"state":"ai_proposed","updatedAt":1234})", "\"discarded\""}))
          << c.name;
      // Kept beyond the loop so that the undo below works with the text the hook really wrote and
      // not with one typed into the test.
      if (!log.effects().empty()) recorded = log.effects().front().before;
    }
  }
  EXPECT_EQ(load(editing.id).state, DraftState::kEditing);
  EXPECT_EQ(load(sent.id).state, DraftState::kSent);
  EXPECT_EQ(load(proposed.id).state, DraftState::kDiscarded);
  // A conflict copy is recorded as one, with its own time, negative as it may be.
  {
    kernel::EffectLog log;
    ::orvel::actions::EffectCtx ctx{};
    ctx.caller = Caller::ui("main");
    ctx.origin = Origin::kUser;
    ASSERT_THAT(write([&](store::WriteTx& tx) {
                  return effects::discard_hook(tx, ctx, target, kind::DiscardDraft{copy.id}, log);
                }),
                IsOk());
    EXPECT_THAT(log.effects(),
                ::testing::ElementsAre(kernel::FieldEffect{
                    "draft", copy.id.to_string(), "state",
                    R"({"state":"conflict_copy","updatedAt":-7})", "\"discarded\""}));
  }
  // The undo hands the recorded value back: the proposal and its own time return.
  ASSERT_THAT(write([&](store::WriteTx& tx) {
                // Closes the circle: the text made by discard_hook() is read by revert_state(), so
                // a change to the format on one side only fails here.
                return effects::revert_state(tx, proposed.id.to_string(), "state", recorded);
              }),
              IsOk());
  EXPECT_EQ(load(proposed.id).state, DraftState::kAiProposed);
  EXPECT_EQ(load(proposed.id).updated_at, 1'234);
  // The revert writer checks the field before the entity id.
  EXPECT_THAT(write([&](store::WriteTx& tx) {
                // Both arguments are wrong here, and the answer is about the field. With a known
                // field in the next call the id is parsed and refused in turn.
                return effects::revert_state(tx, "draft-7", "subject", std::nullopt);
              }),
              ApiErrorIs(ErrorCode::kInternal, "unknown draft field"));
  EXPECT_THAT(write([&](store::WriteTx& tx) {
                return effects::revert_state(tx, "draft-7", "state", std::nullopt);
              }),
              ApiErrorIs(ErrorCode::kInternal, "bad uuid in database"));
  // Registered as the compose library, in the order send, discard, signature edit.
  kernel::EffectRegistry registry;
  effects::register_effects(registry);
  for (const auto tag :
       {contract::actions::ActionKindTag::kSend, contract::actions::ActionKindTag::kDiscardDraft,
        contract::actions::ActionKindTag::kSignatureEdit}) {
    // One hook per kind: a second registration would run a second effect for the same action.
    ASSERT_EQ(registry.hooks(tag).size(), 1u);
    EXPECT_EQ(registry.hooks(tag)[0].registrar, "compose");
  }
  // Without a writer registered for "draft", the journal could record a discard but not undo it.
  EXPECT_NE(registry.revert_writer("draft"), nullptr);
}

// ---- AI drafts ----------------------------------------------------------------------------

TEST_F(DraftOps, AiCheckpointsStopAtTheFirstUserEdit) {
  auto id = write([&](store::WriteTx& tx) {
    // The instruction of 600 characters is longer than what is kept; the row below holds the first
    // 500.
    return compose_->create_ai_draft(tx,
                                     AiDraftRequest{1, 10, 5, std::nullopt, std::string(600, 'i')});
  });
  ASSERT_TRUE(id.has_value()) << id.error().message;
  auto row = load(*id);
  EXPECT_EQ(row.state, DraftState::kAiProposed);
  EXPECT_EQ(row.ai_meta.instruction->size(), 500u);
  // Everything after the first node. That node is where the AI's text goes, and the rest must
  // survive each checkpoint unchanged.
  const auto tail_before = std::vector(row.doc.content.begin() + 1, row.doc.content.end());
  // A checkpoint names the revision it builds on and answers the new one, which the job has to use
  // for its next checkpoint.
  auto checkpoint = [&](std::uint32_t rev, const std::string& text) {
    return write([&](store::WriteTx& tx) {
      return Compose::checkpoint_text(tx, *id, rev, testing::doc_of({text}).content);
    });
  };
  EXPECT_THAT(checkpoint(1, "Hello Ann"), testing::IsOkAndHolds(2u));
  // The draft now stands at 2, so a second write based on 1 is refused. This keeps two writers
  // from overwriting each other.
  EXPECT_THAT(checkpoint(1, "Again"), ApiErrorIs(ErrorCode::kConflict, "draft changed since rev"));
  row = load(*id);
  // The text of a paragraph ends with a line break in the stored AI text, which is later compared
  // with what was sent.
  EXPECT_EQ(row.ai_meta.ai_text, "Hello Ann\n");
  // The quote header and the quote stay as they were.
  EXPECT_EQ(std::vector(row.doc.content.begin() + 1, row.doc.content.end()), tail_before);
  auto edited = call("draft.update", {{"draftId", id->to_string()},
                                      {"baseRev", 2},
                                      {"patch", {{"body", set(paragraph_body("Hello Ann!"))}}}});
  ASSERT_TRUE(edited.has_value()) << edited.error().message;
  // Revision 3 is the right one after the user's save, so the refusal is due to the edit and not
  // to a stale number.
  EXPECT_THAT(checkpoint(3, "Overwrite"),
              ApiErrorIs(ErrorCode::kConflict, "draft was edited by the user"));
  EXPECT_EQ(drafts::authored_text(load(*id).doc), "Hello Ann!\n");
  EXPECT_THAT(write([&](store::WriteTx& tx) { return Compose::mark_facts_changed(tx, *id); }),
              testing::IsOkAndHolds(true));
  // Unlike a checkpoint, a rewrite may replace text the user has edited. It also clears the mark
  // of changed facts set just before, but it does not make the draft untouched again, and so the
  // withdrawal below answers false.
  EXPECT_THAT(write([&](store::WriteTx& tx) {
                return Compose::replace_ai_text(tx, *id, 3, testing::doc_of({"Rewritten"}).content);
              }),
              testing::IsOkAndHolds(4u));
  row = load(*id);
  EXPECT_FALSE(row.facts_changed_at.has_value());
  EXPECT_FALSE(row.untouched_by_user);
  EXPECT_THAT(write([&](store::WriteTx& tx) { return Compose::withdraw_ai_draft(tx, *id); }),
              testing::IsOkAndHolds(false));
}

TEST_F(DraftOps, AnUntouchedAiDraftIsWithdrawn) {
  auto id = write([&](store::WriteTx& tx) {
    // No message is named here, only thread 10, and identity 11 is given as the sender.
    return compose_->create_ai_draft(tx, AiDraftRequest{1, 10, std::nullopt, 11, std::nullopt});
  });
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_THAT(write([&](store::WriteTx& tx) { return Compose::withdraw_ai_draft(tx, *id); }),
              testing::IsOkAndHolds(true));
  EXPECT_EQ(load(*id).state, DraftState::kDiscarded);
  // The revision 1 is still right, so the refusal comes from the state: a withdrawn draft is
  // discarded and takes no more text.
  EXPECT_THAT(write([&](store::WriteTx& tx) { return Compose::replace_ai_text(tx, *id, 1, {}); }),
              ApiErrorIs(ErrorCode::kConflict, "draft is not editable"));
}

// Which AI drafts a change of facts marks and which a withdrawal discards, by state: a
// withdrawn one loses its editor lease, the others keep theirs and answer false.
TEST_F(DraftOps, FactsAndWithdrawalsFollowTheDraftsState) {
  struct Case {
    DraftState state;
    bool untouched;
    Origin origin;
    bool marked;
    bool withdrawn;
  };
  // Facts are marked on an AI draft that the user has touched while it is open, a conflict copy
  // included; an untouched proposal is withdrawn instead. So no draft here answers true to both. A
  // draft of the user or of an MCP client gets neither, whatever its state.
  const std::vector<Case> cases = {
      {DraftState::kAiProposed, true, Origin::kAi, false, true},
      {DraftState::kAiProposed, false, Origin::kAi, true, false},
      {DraftState::kEditing, false, Origin::kAi, true, false},
      {DraftState::kConflictCopy, false, Origin::kAi, true, false},
      {DraftState::kLocked, false, Origin::kAi, false, false},
      {DraftState::kSent, false, Origin::kAi, false, false},
      {DraftState::kDiscarded, false, Origin::kAi, false, false},
      {DraftState::kEditing, false, Origin::kUser, false, false},
      {DraftState::kAiProposed, true, Origin::kMcp, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto row = new_row();
    row.state = c.state;
    row.untouched_by_user = c.untouched;
    row.origin = c.origin;
    if (c.state == DraftState::kLocked) row.locked_rev = 1;
    row = insert(row);
    // Every draft gets a live lease, so that its removal can be put down to the withdrawal and not
    // to its running out.
    exec("INSERT INTO draft_lease VALUES ('" + row.id.to_string() + "', 'compose-1', 1, " +
         std::to_string(now() + 30'000) + ")");
    EXPECT_THAT(write([&](store::WriteTx& tx) { return Compose::mark_facts_changed(tx, row.id); }),
                testing::IsOkAndHolds(c.marked))
        << i;
    EXPECT_EQ(load(row.id).facts_changed_at.has_value(), c.marked) << i;
    // Runs on the same row right after the marking; where that answered true, this must answer
    // false and leave the state alone.
    EXPECT_THAT(write([&](store::WriteTx& tx) { return Compose::withdraw_ai_draft(tx, row.id); }),
                testing::IsOkAndHolds(c.withdrawn))
        << i;
    EXPECT_EQ(load(row.id).state, c.withdrawn ? DraftState::kDiscarded : c.state) << i;
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM draft_lease WHERE draft_id = '" + row.id.to_string() + "'"),
        c.withdrawn ? 0 : 1)
        << i;
  }
  const auto gone = ids::DraftId::generate();
  // For a draft that does not exist the two calls differ: marking reports it as not found,
  // withdrawing just answers false, since there is nothing left to withdraw.
  EXPECT_THAT(write([&](store::WriteTx& tx) { return Compose::mark_facts_changed(tx, gone); }),
              ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
  EXPECT_THAT(write([&](store::WriteTx& tx) { return Compose::withdraw_ai_draft(tx, gone); }),
              testing::IsOkAndHolds(false));

  // Other subsystems reach the same answers through the kernel's drafts interface.
  ComposeDrafts port(compose_);
  // Called through the interface and not the class, the way a part of the program that knows only
  // the kernel would do it.
  kernel::DraftsApi& drafts = port;
  auto edited = new_row();
  edited.state = DraftState::kEditing;
  edited.untouched_by_user = false;
  edited.origin = Origin::kAi;
  edited = insert(edited);
  EXPECT_THAT(write([&](store::WriteTx& tx) { return drafts.mark_facts_changed(tx, edited.id); }),
              testing::IsOkAndHolds(true));
  EXPECT_TRUE(load(edited.id).facts_changed_at.has_value());
  EXPECT_THAT(write([&](store::WriteTx& tx) { return drafts.mark_facts_changed(tx, gone); }),
              ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
}

// The identity an AI job names is taken only when it is one of the account's own.
TEST_F(DraftOps, AnAiDraftSendsFromTheNamedIdentityOfItsOwnAccount) {
  // A second identity on account 1, so that naming it differs from what the draft would get by
  // itself.
  add_identity(12, 1, "alias@example.com");
  auto identity_of = [&](std::optional<std::int64_t> named) {
    auto id = write([&](store::WriteTx& tx) {
      return compose_->create_ai_draft(tx, AiDraftRequest{1, 10, 5, named, std::nullopt});
    });
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id ? load(*id).identity_id : std::nullopt;
  };
  // What an AI draft gets when no identity is named; it is the expected fallback for the cases
  // below.
  const auto chosen = identity_of(std::nullopt);
  ASSERT_TRUE(chosen.has_value());
  // Identity 21 belongs to account 2 and 99 does not exist. Both fall back to the account's own
  // choice instead of failing the job, and neither lets a draft go out under another mailbox's
  // address.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {12, 12}, {*chosen, *chosen}, {21, *chosen}, {99, *chosen}};
  for (const auto& [named, want] : cases) {
    EXPECT_EQ(identity_of(named), want) << named;
  }
}

// Which remote state each AI write leaves; the instruction is cut by characters.
TEST_F(DraftOps, AiWritesLeaveTheRemoteStateTheirKindAllows) {
  std::string instruction;
  // This letter takes two bytes in UTF-8, so 500 characters are 1,000 bytes. A cut counted in
  // bytes would keep only 250 letters, and at an odd limit it could split one.
  for (int i = 0; i < 600; ++i) instruction += "\u00e9";
  auto id = write([&](store::WriteTx& tx) {
    return compose_->create_ai_draft(tx, AiDraftRequest{1, 10, 5, std::nullopt, instruction});
  });
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(*load(*id).ai_meta.instruction, instruction.substr(0, 1000));
  struct Case {
    const char* before;
    bool rewrite;
    RemoteState want;
  };
  // "local_only" stays as it is under both writes, since such a draft is not to be pushed.
  // "synced" and "pushing" become "dirty", because the provider lacks the new text. A conflict is
  // where they differ: a checkpoint moves it to "dirty", a rewrite leaves it for the user to
  // resolve.
  const std::vector<Case> cases = {
      {"local_only", false, RemoteState::kLocalOnly}, {"conflict", false, RemoteState::kDirty},
      {"synced", false, RemoteState::kDirty},         {"local_only", true, RemoteState::kLocalOnly},
      {"conflict", true, RemoteState::kConflict},     {"pushing", true, RemoteState::kDirty}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + (c.rewrite ? " rewrite" : " checkpoint"));
    exec("UPDATE draft SET remote_state='" + std::string(c.before) + "' WHERE id='" +
         id->to_string() + "'");
    // Read again in each pass, since the write before it raised the revision by one.
    const auto rev = load(*id).local_rev;
    const auto nodes = testing::doc_of({"Text"}).content;
    auto done = write([&](store::WriteTx& tx) {
      return c.rewrite ? Compose::replace_ai_text(tx, *id, rev, nodes)
                       : Compose::checkpoint_text(tx, *id, rev, nodes);
    });
    ASSERT_THAT(done, testing::IsOkAndHolds(rev + 1));
    EXPECT_EQ(load(*id).remote_state, c.want);
  }
  // Naming the job changes neither the revision nor the time.
  const auto before = load(*id);
  tick(5'000);
  // The clock has moved on, so an update of the time would show. A raised revision would make the
  // job's own next write, based on the old one, fail.
  ASSERT_THAT(write([&](store::WriteTx& tx) {
                return Compose::set_active_job(tx, *id, ids::JobId::generate());
              }),
              IsOk());
  EXPECT_EQ(load(*id).updated_at, before.updated_at);
  EXPECT_EQ(load(*id).local_rev, before.local_rev);
}

// With two things wrong at once the refusal is the first in the write's own order: for a
// checkpoint the state before the revision, for a rewrite the state, then the revision, then
// the origin. A write that goes through is an "ai" revision at the transaction's time.
TEST_F(DraftOps, AiWritesRefuseInTheirOwnOrder) {
  // rev is what the write claims to build on; the rows themselves start at revision 1, so 9 is
  // stale.
  struct Case {
    const char* name;
    DraftState state;
    bool untouched;
    Origin origin;
    std::uint32_t rev;
    bool rewrite;
    std::optional<std::pair<ErrorCode, std::string>> refused;
  };
  const auto refusal = [](ErrorCode code, const char* text) {
    return std::optional(std::pair{code, std::string(text)});
  };
  // The rewrite of a conflict copy has three faults, state, revision and origin, and hears of the
  // state. Without the first fault it hears of the revision, and without the second of the origin.
  // A checkpoint gives one message for a closed draft and an edited one alike, so its caller has
  // one signal to stop on.
  const std::vector<Case> cases = {
      {"checkpoint, locked and stale", DraftState::kLocked, true, Origin::kAi, 9, false,
       refusal(ErrorCode::kConflict, "draft was edited by the user")},
      {"checkpoint, conflict copy", DraftState::kConflictCopy, true, Origin::kAi, 1, false,
       refusal(ErrorCode::kConflict, "draft was edited by the user")},
      {"rewrite, conflict copy, stale, user draft", DraftState::kConflictCopy, false, Origin::kUser,
       9, true, refusal(ErrorCode::kConflict, "draft is not editable")},
      {"rewrite, stale user draft", DraftState::kEditing, false, Origin::kUser, 9, true,
       refusal(ErrorCode::kConflict, "draft changed since rev")},
      {"rewrite, MCP draft", DraftState::kEditing, false, Origin::kMcp, 1, true,
       refusal(ErrorCode::kValidationFailed, "not an AI draft")},
      {"rewrite, untouched", DraftState::kAiProposed, true, Origin::kAi, 1, true, std::nullopt},
      {"checkpoint, untouched", DraftState::kAiProposed, true, Origin::kAi, 1, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = new_row();
    row.state = c.state;
    row.untouched_by_user = c.untouched;
    row.origin = c.origin;
    if (c.state == DraftState::kLocked) row.locked_rev = 1;
    row = insert(row);
    // Puts a distance between the creation and the write, so the expected time can only come from
    // the write.
    tick(1000);
    const auto nodes = testing::doc_of({"New"}).content;
    auto out = write([&](store::WriteTx& tx) {
      return c.rewrite ? Compose::replace_ai_text(tx, row.id, c.rev, nodes)
                       : Compose::checkpoint_text(tx, row.id, c.rev, nodes);
    });
    // Looks for revision 2 with the source "ai". After a refusal it must not exist, which also
    // shows that nothing was written before the check that failed.
    const std::string revisions =
        "SELECT COUNT(*) FROM draft_revision WHERE source='ai' AND rev=2 AND draft_id='" +
        row.id.to_string() + "'";
    if (c.refused) {
      EXPECT_THAT(out, ApiErrorIs(c.refused->first, c.refused->second));
      EXPECT_EQ(count(revisions), 0);
      continue;
    }
    EXPECT_THAT(out, testing::IsOkAndHolds(2u));
    const auto after = load(row.id);
    EXPECT_EQ(after.updated_at, now());
    // The AI's own writes do not count as a touch, so the draft can still be withdrawn or written
    // to again.
    EXPECT_TRUE(after.untouched_by_user);
    EXPECT_EQ(count(revisions), 1);
  }
}

// The new head takes the place of the authored nodes only: those before the first signature
// (even one below the quote), else those before the quote's header line, else all of them.
TEST(AiText, TheSpliceKeepsWhatFollowsTheAuthoredHead) {
  namespace node = contract::docv1::node;
  const DocNode sig =
      node::Signature{{std::nullopt, "a@x.org", false}, {DocNode(node::Text{"Bob", {}})}};
  const DocNode quote = node::Quote{{ids::MessageId(5), false}};
  const auto p = [](const char* text) { return testing::doc_of({text}).content.front(); };
  struct Case {
    const char* name;
    contract::docv1::DocContent body, want;
  };
  // The rules are tried in order. In a, h, quote, signature the signature decides although it
  // comes last, so a, h and the quote all go. In a, b, h, quote, z there is none: h, the node just
  // before the quote, is taken as the header line and stays. A quote at the very start has nothing
  // before it, and the new text is simply put ahead.
  const std::vector<Case> cases = {
      {"signature first", {sig, p("x")}, {p("N"), sig, p("x")}},
      {"text then signature and quote", {p("a"), p("b"), sig, quote}, {p("N"), sig, quote}},
      {"signature below the quote", {p("a"), p("h"), quote, sig}, {p("N"), sig}},
      {"quote first", {quote, p("a")}, {p("N"), quote, p("a")}},
      {"header line then quote", {p("h"), quote}, {p("N"), p("h"), quote}},
      {"text, header line, quote",
       {p("a"), p("b"), p("h"), quote, p("z")},
       {p("N"), p("h"), quote, p("z")}},
      {"no signature, no quote", {p("a"), p("b")}, {p("N")}},
      {"empty body", {}, {p("N")}},
  };
  for (const auto& c : cases) {
    // Works on a row in memory, with no database: the splice touches only the content of the body.
    DraftRow row;
    row.doc.content = c.body;
    Compose::replace_authored(row, {p("N")});
    EXPECT_EQ(row.doc.content, c.want) << c.name;
  }
}

TEST(EditRatio, WordEditsOverTheLongerText) {
  struct Case {
    std::string ai, sent;
    float want;
  };
  // The number of words added, removed or replaced, over the word count of the longer text. One
  // word of three changed gives 1/3. "one" against four other words takes four edits over four
  // words, which is 1. Case counts, so b against B is one edit in four. Two empty texts give 0,
  // and not a division by zero.
  for (const auto& c : std::vector<Case>{{"a b c", "a b c", 0.0F},
                                         {"a b c", "a x c", 1.0F / 3},
                                         {"", "a b c", 1.0F},
                                         {"", "", 0.0F},
                                         {"a b c d", "a B c d", 0.25F},
                                         {"one", "two three four five", 1.0F},
                                         // Words split at any Unicode white space.
                                         {"a\u00a0b\u3000c", "a b\u2028c", 0.0F},
                                         {"a\u0085b", "a b c d", 0.5F}}) {
    EXPECT_FLOAT_EQ(Compose::edit_ratio(c.ai, c.sent), c.want) << c.ai << " / " << c.sent;
  }
  // Only the first 2000 words of each text count.
  std::string many;
  // Exactly the limit of words. What follows them in the next line is beyond it and changes
  // nothing.
  for (int i = 0; i < 2000; ++i) many += "w ";
  EXPECT_FLOAT_EQ(Compose::edit_ratio(many + "extra words here", many), 0.0F);
  // With "x" in front, the first 2,000 words are x and 1,999 times w, set against 2,000 times w:
  // one replacement, so 1/2000.
  EXPECT_FLOAT_EQ(Compose::edit_ratio("x " + many, many), 1.0F / 2000);
}

// ---- mailto -------------------------------------------------------------------------------

TEST(Mailto, ParsesTheLinksOfTheStandard) {
  using mailto::ParseError;
  // Gives an empty list when the URL is refused, so a failed parse shows up as a mismatch and does
  // not end the test run.
  auto to_of = [](std::string_view url) {
    std::vector<std::string> out;
    auto fields = mailto::parse(url);
    if (fields) {
      for (const auto& a : fields->to) out.push_back(a.address);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(to_of("mailto:chris@example.com"), V{"chris@example.com"});
  EXPECT_EQ(to_of("mailto:infobot@example.com?subject=current-issue").size(), 1u);
  EXPECT_EQ(mailto::parse("mailto:infobot@example.com?body=send%20current-issue")->body,
            "send current-issue");
  // The encoded CR LF pair arrives as a single line break in the body.
  EXPECT_EQ(mailto::parse("mailto:infobot@example.com?body=send%20current-issue%0D%0A"
                          "send%20index")
                ->body,
            "send current-issue\nsend index");
  auto reply =
      mailto::parse("mailto:list@example.org?In-Reply-To=%3C3469A91.D10AF4C@example.com%3E");
  // The angle brackets around the message id are removed, leaving the bare form that is compared
  // with stored messages.
  EXPECT_EQ(reply->in_reply_to, "3469A91.D10AF4C@example.com");
  EXPECT_EQ(to_of("mailto:?to=joe@example.com&cc=bob@example.com&body=hello"),
            V{"joe@example.com"});
  EXPECT_EQ(
      mailto::parse("mailto:?to=joe@example.com&cc=bob@example.com&body=hello")->cc[0].address,
      "bob@example.com");
  EXPECT_EQ(to_of("mailto:joe@example.com?cc=bob@example.com&body=hello"), V{"joe@example.com"});
  // Percent signs are decoded once: %25 becomes a plain % that is part of the address, and the
  // letters behind it are not decoded again.
  EXPECT_EQ(to_of("mailto:gorby%25kremvax@example.com"), V{"gorby%kremvax@example.com"});
  EXPECT_EQ(to_of("mailto:Mike%26family@example.org"), V{"Mike&family@example.org"});
  // Addresses are compared without regard to case, so the second spelling is dropped as a
  // duplicate and the first one stays. The third piece shows the form with a quoted name.
  EXPECT_EQ(to_of("mailto:a@x.org,A@X.org,%22Bo%20B%22%20%3Cb@x.org%3E"),
            (V{"a@x.org", "b@x.org"}));
  EXPECT_EQ(mailto::parse("mailto:%22Bo%20B%22%20%3Cb@x.org%3E")->to[0].name, "Bo B");
  // The scheme may be written in capitals, a plus sign is kept and not turned into a space, and
  // everything from the # on is cut off, including what looks like another query.
  EXPECT_EQ(mailto::parse("MAILTO:a@x.org?subject=a+b#frag?subject=x")->subject, "a+b");
  // A subject with a line break is dropped as a whole; let through, it could start a new header
  // line in the message. The body, by contrast, only loses its forbidden characters: NUL goes, the
  // tab stays, a lone CR becomes a line break.
  EXPECT_FALSE(mailto::parse("mailto:a@x.org?subject=a%0Ab")->subject.has_value());
  EXPECT_EQ(mailto::parse("mailto:a@x.org?body=a%00b%09c%0Dd")->body, "ab\tc\nd");
  EXPECT_FALSE(mailto::parse("mailto:a@x.org?in-reply-to=noat")->in_reply_to.has_value());
  // No-break spaces around the brackets are white space too.
  EXPECT_EQ(
      mailto::parse("mailto:a@x.org?in-reply-to=%C2%A0%3Corig@x.org%3E%E2%80%83")->in_reply_to,
      "orig@x.org");
  // What fails as a whole.
  EXPECT_EQ(mailto::parse("mailto").error(), ParseError::kNotMailto);
  EXPECT_EQ(mailto::parse("http://x.org").error(), ParseError::kNotMailto);
  // A percent sign must be followed by two hex digits, and the decoded bytes must be UTF-8. One
  // failure of this kind refuses the URL as a whole, unlike a single bad field, which is only left
  // out.
  EXPECT_EQ(mailto::parse("mailto:a@x.org?subject=%").error(), ParseError::kBadEncoding);
  EXPECT_EQ(mailto::parse("mailto:a@x.org?subject=%4").error(), ParseError::kBadEncoding);
  EXPECT_EQ(mailto::parse("mailto:a@x.org?subject=%G1").error(), ParseError::kBadEncoding);
  EXPECT_EQ(mailto::parse("mailto:a@x.org?subject=%C3%28").error(), ParseError::kBadEncoding);
  const std::string prefix = "mailto:a@x.org?body=";
  // Exactly the largest length allowed passes; the next check adds one byte and is refused.
  EXPECT_TRUE(mailto::parse(prefix + std::string(mailto::kMaxUrlBytes - prefix.size(), 'b')));
  EXPECT_EQ(
      mailto::parse(prefix + std::string(mailto::kMaxUrlBytes - prefix.size() + 1, 'b')).error(),
      ParseError::kTooLong);
  // A link with no address at all is valid and simply opens a draft without recipients.
  EXPECT_TRUE(mailto::parse("mailto:"));
  // Unicode white space around the URL is trimmed before the scheme is looked for.
  auto spaced = mailto::parse("\u3000\u00a0\tmailto:a@x.org?subject=Hi%41\u2028\u0085");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->subject, "HiA");
  EXPECT_EQ(to_of("\u2007mailto:a@x.org\u3000"), V{"a@x.org"});
}

// The edges of what is left out entry by entry: the shared limit of a list and the C1
// control characters.
TEST(Mailto, LeavesOutEntriesAtTheirLimits) {
  std::string many = "mailto:";
  // Addresses a0 to a59 stand before the query and a60 to a109 in its "to", 110 in all. Both
  // places fill one list, which is full at 100, so a99 is the last one kept. The trailing commas
  // leave empty pieces, which count for nothing.
  for (int i = 0; i < 60; ++i) many += "a" + std::to_string(i) + "@x.org,";
  many += "?to=";
  for (int i = 60; i < 110; ++i) many += "a" + std::to_string(i) + "@x.org,";
  auto listed = mailto::parse(many);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->to.size(), mailto::kMaxPerList);
  EXPECT_EQ(listed->to.back().address, "a99@x.org");
  // U+0085 and U+009F are control characters; U+00A0 is not.
  EXPECT_FALSE(mailto::parse("mailto:a@x.org?subject=a%C2%85b")->subject.has_value());
  EXPECT_EQ(mailto::parse("mailto:a@x.org?subject=a%C2%A0b")->subject, "a\u00a0b");
  EXPECT_EQ(mailto::parse("mailto:a@x.org?body=a%C2%9Fb%C2%A0c")->body, "ab\u00a0c");
  // The control character sits inside the name here, so this one recipient is left out while the
  // link itself stays valid.
  EXPECT_TRUE(mailto::parse("mailto:B%C2%85o%20%3Cb@x.org%3E")->to.empty());
  // U+0085 is white space too: at the ends of an entry it is trimmed, not refused.
  EXPECT_EQ(mailto::parse("mailto:%C2%85Bo%20%3Cb@x.org%3E")->to.at(0).name, "Bo");
}

// How the query's parameters combine: a key without a value, an encoded key, a later value
// that is left out.
TEST(Mailto, CombinesTheQueryParameters) {
  struct Case {
    std::string url;
    std::optional<std::string> subject;
    std::optional<std::string> body;
    std::optional<std::string> in_reply_to;
  };
  // A key without a value gives an empty subject, which is not the same as none. Keys are decoded
  // before they are compared, so %53UBJECT is read as "subject". Of two good values the later one
  // wins, but a later one that is refused does not erase the earlier. CR followed by CR LF makes
  // two line breaks, not three.
  const Case cases[] = {
      {"mailto:a@x.org?subject", "", std::nullopt, std::nullopt},
      {"mailto:a@x.org?%53UBJECT=%20Hi%20&=x&other=y", "Hi", std::nullopt, std::nullopt},
      {"mailto:a@x.org?subject=one&subject=two", "two", std::nullopt, std::nullopt},
      {"mailto:a@x.org?subject=one&subject=t%07wo", "one", std::nullopt, std::nullopt},
      {"mailto:a@x.org?in-reply-to=%3Cm@x.org%3E&in-reply-to=bad", std::nullopt, std::nullopt,
       "m@x.org"},
      {"mailto:a@x.org?body=a%0D%0D%0Ab", std::nullopt, "a\n\nb", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    auto fields = mailto::parse(c.url);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->subject, c.subject);
    EXPECT_EQ(fields->body, c.body);
    EXPECT_EQ(fields->in_reply_to, c.in_reply_to);
    // Whatever happens to the parameters, the address in front of the query is kept.
    EXPECT_EQ(fields->to.size(), 1u);
  }
  // A name of quotes only is no name; a '<' without a '>' after it leaves the piece whole.
  auto named = mailto::parse("mailto:%22%22%20%3Ca@x.org%3E,b@x.org%3E%20%3C");
  ASSERT_TRUE(named);
  // The second piece has a closing bracket before the opening one, so no address can be taken from
  // between them, and the piece as a whole is none either. Only the first address is left.
  ASSERT_EQ(named->to.size(), 1u);
  EXPECT_FALSE(named->to[0].name.has_value());
}

// What percent-decoding accepts as UTF-8, and where the splits fall: a decoded comma splits
// addresses, a decoded '=' stays in its key or value, every bracket pair goes.
TEST(Mailto, DecodesStrictUtf8AndSplitsAfterDecoding) {
  // An overlong form, a surrogate, a value above U+10FFFF and a sequence that breaks off are all
  // refused. So are bad bytes in an address, in a key, and in the value of a parameter that is
  // otherwise ignored: the whole URL has to decode.
  for (const char* bad : {"mailto:a@x.org?subject=%C0%80", "mailto:a@x.org?subject=%ED%A0%80",
                          "mailto:a@x.org?subject=%F4%90%80%80", "mailto:a@x.org?subject=%E2%82",
                          "mailto:%FF@x.org", "mailto:a@x.org?%FF=1", "mailto:a@x.org?x=%"}) {
    EXPECT_EQ(mailto::parse(bad).error(), mailto::ParseError::kBadEncoding) << bad;
  }
  struct Case {
    std::string url;
    std::vector<std::pair<std::optional<std::string>, std::string>> to;
    std::vector<std::string> bcc;
    std::optional<std::string> subject;
    std::optional<std::string> in_reply_to;
  };
  using Names = std::vector<std::pair<std::optional<std::string>, std::string>>;
  // In sub%3Dject the decoded = belongs to the key, which then matches nothing, while subject=a=b
  // is split at its first = and keeps the second in the value. A bracket inside another leaves no
  // usable address. A message id with a line separator in the middle is dropped, though the same
  // kind of character at the ends would be trimmed.
  const Case cases[] = {
      {"mailto:a@x.org%2Cb@x.org",
       Names{{std::nullopt, "a@x.org"}, {std::nullopt, "b@x.org"}},
       {},
       std::nullopt,
       std::nullopt},
      {"mailto:%22%20Bo%20%22%20%3Cb@x.org%3E",
       Names{{"Bo", "b@x.org"}},
       {},
       std::nullopt,
       std::nullopt},
      {"mailto:Bo%09B%20%3Cb@x.org%3E",
       Names{{"Bo\tB", "b@x.org"}},
       {},
       std::nullopt,
       std::nullopt},
      {"mailto:A%20%3Cb%20%3Cc@x.org%3E%3E", Names{}, {}, std::nullopt, std::nullopt},
      {"mailto:?BCC=c@x.org&sub%3Dject=x&subject=a=b", Names{}, {"c@x.org"}, "a=b", std::nullopt},
      {"mailto:?in-reply-to=%3C%3Cm@x.org%3E%3E", Names{}, {}, std::nullopt, "m@x.org"},
      {"mailto:?in-reply-to=m%E2%80%A8n@x.org", Names{}, {}, std::nullopt, std::nullopt},
      {"mailto:?subject=%E3%80%80Hi%E2%80%87", Names{}, {}, "Hi", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto fields = mailto::parse(c.url);
    ASSERT_TRUE(fields);
    // Names and addresses are compared in pairs, so an address kept under the wrong name is
    // noticed too.
    Names to;
    for (const auto& a : fields->to) to.emplace_back(a.name, a.address);
    EXPECT_EQ(to, c.to);
    std::vector<std::string> bcc;
    for (const auto& a : fields->bcc) bcc.push_back(a.address);
    EXPECT_EQ(bcc, c.bcc);
    EXPECT_EQ(fields->subject, c.subject);
    EXPECT_EQ(fields->in_reply_to, c.in_reply_to);
  }
}

// A creation that fails leaves no draft, no revision and no new store revision behind.
TEST_F(DraftOps, AFailedCreationLeavesNothingBehind) {
  struct Case {
    const char* op;
    json input;
  };
  // The cases fail at different depths: an encoding that does not decode, another scheme, a reply
  // with no source, and a forward of a message that is not there.
  const Case cases[] = {
      {"draft.fromMailto", {{"url", "mailto:a@x.org?subject=%zz"}}},
      {"draft.fromMailto", {{"url", "https://x.org"}, {"accountId", 1}}},
      {"draft.create", {{"mode", "reply"}}},
      {"draft.create", {{"mode", "forward"}, {"messageId", 999}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    // Read before each case, so a revision used up by one case is not blamed on the next.
    const auto rev = db().current_rev();
    EXPECT_FALSE(call(c.op, c.input).has_value());
    EXPECT_EQ(db().current_rev(), rev);
    EXPECT_EQ(count("SELECT COUNT(*) FROM draft"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM draft_revision"), 0);
  }
}

// The body's lines stand in for the empty first paragraph of a new draft: none is left
// above them.
TEST_F(DraftOps, FromMailtoPutsTheBodyInPlaceOfTheFirstNodeAndAnswersTheMessage) {
  auto draft =
      call("draft.fromMailto", {{"url",
                                 "mailto:bo@x.org?bcc=c@x.org&subject=Hi&body=one%0Atwo%0Athree"
                                 "&in-reply-to=orig@x.org"},
                                {"accountId", 1}});
  ASSERT_TRUE(draft.has_value()) << draft.error().message;
  // The link names a message that account 1 holds, so the draft becomes a reply in that message's
  // thread, while its subject is still the one from the link and not a "Re:" of the original.
  EXPECT_EQ(draft->at("mode"), "reply");
  EXPECT_EQ(draft->at("threadId"), 10);
  EXPECT_EQ(draft->at("subject"), "Hi");
  EXPECT_EQ(draft->at("bcc")[0].at("address"), "c@x.org");
  const auto& content = draft->at("body").at("content");
  // At least three, since other nodes may follow the body's lines; the loop then checks that the
  // lines are the very first ones.
  ASSERT_GE(content.size(), 3u);
  const std::vector<std::string> lines{"one", "two", "three"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(content[i].at("type"), "paragraph") << i;
    ASSERT_EQ(content[i].at("content").size(), 1u) << i;
    EXPECT_EQ(content[i].at("content")[0].at("text"), lines[i]) << i;
  }
  EXPECT_EQ(column(*draft, "remote_state"), "dirty");
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft_revision"), 1);
  EXPECT_THAT(call("draft.fromMailto", {{"url", "mailto:a@x.org?subject=%zz"}}),
              ApiErrorIs(ErrorCode::kValidationFailed, "invalid mailto URL"));
  // The refused link has added nothing to the one draft made above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft"), 1);
  // A final line break adds no empty paragraph; an empty line in between keeps its own.
  auto nodes = [&](const std::string& body) {
    // Counts the nodes of the whole body, whatever follows the text included, so only differences
    // between two bodies mean anything. A refused link counts as 0.
    auto made = call("draft.fromMailto", {{"url", "mailto:bo@x.org?body=" + body}});
    return made ? made->at("body").at("content").size() : 0u;
  };
  EXPECT_EQ(nodes("a%0A"), nodes("a"));
  EXPECT_EQ(nodes("a%0A%0Ab"), nodes("a") + 2);
  // The answered message is looked for in the draft's own account only.
  for (const auto& [account, mode] : {std::pair{1, "new"}, std::pair{2, "reply"}}) {
    // The id belongs to a message of account 2. The same link therefore gives a plain new draft in
    // account 1 and a reply in account 2.
    auto made = call("draft.fromMailto",
                     {{"url", "mailto:bo@x.org?in-reply-to=other@x.org"}, {"accountId", account}});
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(made->at("mode"), mode) << account;
  }
}

// ---- sent -------------------------------------------------------------------------------

class FeedbackRows final : public kernel::FeedbackSink {
 public:
  // Keeps each record for the test to look at, or refuses like a broken database once fail is set.
  // It writes nothing to the store.
  std::expected<void, ApiError> record(store::WriteTx&, const kernel::FeedbackRecord& r) override {
    if (fail) return std::unexpected(ApiError(ErrorCode::kInternal, "database error"));
    records.push_back(r);
    return {};
  }
  std::vector<kernel::FeedbackRecord> records;
  bool fail = false;
};

// The desktop shell runs under the user's locale, whose decimal mark may be a comma; the
// edit ratio is still written as a JSON number.
TEST_F(DraftOps, TheEditRatioIsAJsonNumberUnderADecimalCommaLocale) {
  auto sink = std::make_shared<FeedbackRows>();
  // A service of its own around the recording sink, so the feedback does not go where the
  // fixture's compose_ would send it.
  const Compose service(sink);
  auto row = new_row();
  row.origin = Origin::kAi;
  row.state = DraftState::kLocked;
  row.locked_rev = 1;
  row.untouched_by_user = false;
  // "a b" against "a x" is one changed word of two, a ratio of 0.5. It has to have a fractional
  // part, or the decimal mark would not show.
  row.ai_meta.ai_text = "a b";
  row.doc = testing::doc_of({"a x"});
  const auto edited = insert(row);
  // Copied into a string at once, because the next setlocale() call may overwrite the text its
  // pointer refers to.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
  auto sent = write([&](store::WriteTx& tx) { return service.mark_sent(tx, edited.id); });
  // Put back before the first assertion: a failed ASSERT leaves the function, and the tests that
  // follow would run under the German number format.
  std::setlocale(LC_NUMERIC, before.c_str());
  ASSERT_TRUE(sent.has_value() && sent->has_value());
  ASSERT_EQ(sink->records.size(), 1u);
  ASSERT_TRUE(sink->records[0].detail_json.has_value());
  // Parses without exceptions. A ratio written as 0,5 would not be valid JSON, and the result
  // would then fail the check for an object.
  const auto detail = nlohmann::json::parse(*sink->records[0].detail_json, nullptr, false);
  ASSERT_TRUE(detail.is_object()) << *sink->records[0].detail_json;
  EXPECT_EQ(detail.value("draftId", ""), edited.id.to_string());
  ASSERT_TRUE(detail.contains("editRatio") && detail["editRatio"].is_number());
  EXPECT_EQ(detail["editRatio"].get<double>(), 0.5);
}

TEST_F(DraftOps, AFailingFeedbackSinkStillMarksTheDraftSent) {
  auto sink = std::make_shared<FeedbackRows>();
  const Compose service(sink);
  // An AI draft locked for sending whose text differs from the AI's in one word; the flag says
  // whether the user has touched it.
  auto locked_ai = [&](bool touched) {
    auto row = new_row();
    row.origin = Origin::kAi;
    row.state = DraftState::kLocked;
    row.locked_rev = 1;
    row.untouched_by_user = !touched;
    row.ai_meta.ai_text = "a b c";
    row.doc = testing::doc_of({"a x c"});
    return insert(row);
  };
  auto untouched = locked_ai(false);
  auto edited = locked_ai(true);
  auto editing = insert(new_row());
  EXPECT_THAT(write([&](store::WriteTx& tx) { return service.mark_sent(tx, untouched.id); }),
              IsOk());
  // The text differs here as well, but the user did not touch the draft, so there is no edit to
  // learn from.
  EXPECT_TRUE(sink->records.empty());
  auto sent = write([&](store::WriteTx& tx) { return service.mark_sent(tx, edited.id); });
  // Two layers: the outer one is the success of the call, the inner one says whether there was a
  // draft to mark.
  ASSERT_TRUE(sent.has_value() && sent->has_value());
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].kind, "draft_edit");
  EXPECT_NE(sink->records[0].detail_json->find(edited.id.to_string()), std::string::npos);
  // Marked again: unchanged, no second feedback.
  EXPECT_THAT(write([&](store::WriteTx& tx) { return service.mark_sent(tx, edited.id); }), IsOk());
  EXPECT_EQ(sink->records.size(), 1u);
  auto again = locked_ai(true);
  sink->fail = true;
  auto failed_sink = write([&](store::WriteTx& tx) { return service.mark_sent(tx, again.id); });
  // The message has already gone out by now, so losing the feedback must not undo the mark;
  // otherwise the draft would look unsent.
  ASSERT_TRUE(failed_sink.has_value()) << failed_sink.error().message;
  EXPECT_EQ(load(again.id).state, DraftState::kSent);
  auto nothing = write([&](store::WriteTx& tx) { return service.mark_sent(tx, editing.id); });
  ASSERT_TRUE(nothing.has_value());
  // A draft that is not locked is no error, but nothing is marked and the inner value is empty.
  EXPECT_FALSE(nothing->has_value());
  EXPECT_EQ(load(editing.id).state, DraftState::kEditing);

  // The signature a sent draft carried is the one last used; a draft not sent leaves it.
  exec(
      "INSERT INTO signature(id, account_id, name, doc_json, source, updated_at) "
      "VALUES (7, 1, 's', '{}', 'local', 0)");
  auto signed_row = new_row();
  signed_row.signature_id = 7;
  // Stored as editing, so the call leaves it alone, and the signature's time of last use must stay
  // NULL.
  const auto unsent = insert(signed_row);
  ASSERT_THAT(write([&](store::WriteTx& tx) { return service.mark_sent(tx, unsent.id); }), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM signature WHERE id=7 AND last_used_at IS NULL"), 1);
  signed_row = new_row();
  signed_row.signature_id = 7;
  signed_row.state = DraftState::kLocked;
  signed_row.locked_rev = 1;
  const auto signed_draft = insert(signed_row);
  ASSERT_THAT(write([&](store::WriteTx& tx) { return service.mark_sent(tx, signed_draft.id); }),
              IsOk());
  EXPECT_EQ(count("SELECT last_used_at FROM signature WHERE id=7"), now());
  EXPECT_EQ(load(signed_draft.id).updated_at, now());
}

TEST_F(DraftOps, PreSendChecksInTheirOrder) {
  // A row that passes every check. The cases below change one thing in it, or two where the order
  // of the checks is in question.
  auto sendable = [&] {
    auto row = new_row();
    row.to = {{std::nullopt, "bo@x.org"}};
    row.identity_id = 11;
    return row;
  };
  // With pending set, the entry names a source attachment whose bytes are still to be fetched.
  auto with_size = [&](std::uint64_t size, bool pending) {
    auto row = sendable();
    StoredAttachment a;
    a.id = "a";
    a.filename = "f.bin";
    a.size = size;
    if (pending) a.pending_source = 1;
    row.attachments.push_back(a);
    return row;
  };
  // An AI span whose decision marker is still in the body; without its marker it is settled.
  auto with_span = [&](DraftRow row, bool resolved, bool marked) {
    const auto span = ids::CommitmentId::generate();
    if (marked) {
      namespace node = contract::docv1::node;
      row.doc.content.push_back(
          node::Decision{{span}, {contract::docv1::DocNode(node::Text{"Tuesday", {}})}});
    }
    row.commitments = {{span, CommitmentKind::kDate, "Tuesday", resolved}};
    return row;
  };
  struct Case {
    const char* name;
    DraftRow row;
    std::uint32_t rev;
    std::string error;  // empty: passes
    std::pair<std::string, std::string> field{};
  };
  auto proposed = sendable();
  proposed.state = DraftState::kAiProposed;
  auto locked = sendable();
  locked.state = DraftState::kLocked;
  auto nobody = sendable();
  nobody.to.clear();
  auto unverified = sendable();
  unverified.identity_id = 12;
  auto no_identity_row = sendable();
  no_identity_row.identity_id = 99;
  // Sizes as a provider reported them: their sum must not wrap back under the limit.
  auto wrapping = with_size(std::uint64_t{1} << 63, false);
  wrapping.attachments.push_back(wrapping.attachments.front());
  wrapping.attachments.back().id = "b";
  exec(
      "INSERT INTO identity(id, account_id, address, is_default, verified) "
      "VALUES (12, 1, 'alias@x.org', 0, 0)");
  // The order seen in the cases with two faults: the state before the revision, recipients before
  // open commitments, these before the size, and the size before attachments still to be fetched.
  // The limit is 26,214,400 bytes, which itself passes. An identity whose row is gone does not
  // stop the draft; only one that is there and unverified does.
  const std::vector<Case> cases = {
      {"sendable", sendable(), 1, ""},
      {"locked", locked, 1, "draft is not editable"},
      {"stale", sendable(), 2, "draft changed since rev"},
      {"no recipients", nobody, 1, "draft has no recipients"},
      {"exactly 25 MiB", with_size(26'214'400, false), 1, ""},
      {"one byte more",
       with_size(26'214'401, false),
       1,
       "attachments exceed 25 MB",
       {"attachments", "too_large"}},
      {"sum past 2^64", wrapping, 1, "attachments exceed 25 MB"},
      {"pending",
       with_size(3, true),
       1,
       "a forwarded attachment is not downloaded yet: retry, or remove it to send without it",
       {"attachments", "pending"}},
      {"unverified", unverified, 1, "From address is not verified", {"identityId", "unverified"}},
      {"identity row gone", no_identity_row, 1, ""},
      // Two faults at once: the earlier check answers.
      {"locked and stale", locked, 2, "draft is not editable"},
      {"too large and pending", with_size(26'214'401, true), 1, "attachments exceed 25 MB"},
      {"proposed by the AI", proposed, 1, ""},
      {"unresolved commitment",
       with_span(sendable(), false, true),
       1,
       "unresolved AI commitments block Send",
       {"body", "unresolved_commitments"}},
      {"resolved commitment", with_span(sendable(), true, true), 1, ""},
      {"commitment without its marker", with_span(sendable(), false, false), 1, ""},
      {"no recipients and unresolved",
       with_span(nobody, false, true),
       1,
       "draft has no recipients",
       {"to", "required"}},
      {"unresolved and too large", with_span(with_size(26'214'401, false), false, true), 1,
       "unresolved AI commitments block Send"},
  };
  for (const auto& c : cases) {
    // The rows are handed over in memory and are not stored, so the check needs only a read
    // connection, here to look up the identity.
    auto checked = read(
        [&](const store::Connection& conn) { return Compose::check_sendable(conn, c.row, c.rev); });
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().message, c.error) << c.name;
      // Cases without a field compare the message alone. Where one is given, the pair is the field
      // and the reason that the window uses to show the error in its place.
      if (!c.field.first.empty()) {
        EXPECT_EQ(checked.error().code, ErrorCode::kValidationFailed) << c.name;
        EXPECT_EQ(testing::field_error(checked.error()), c.field) << c.name;
      }
    }
  }
}

// ---- attach -------------------------------------------------------------------------------

class DraftAttach : public DraftOps {
 protected:
  static void write_file(const std::filesystem::path& path, std::size_t size, char fill = 'x') {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
  }

  // Gives the draft `held` stored attachments, the first of `first_size` bytes, the rest of one.
  void hold(const json& draft, std::size_t held, std::uint64_t first_size) {
    // The entries are marked as pending so that they need no blobs. The count and the sizes are
    // all that the limits look at, which lets a test fill a draft with 40 MB without writing a
    // byte.
    auto row = load(id_of(draft));
    for (std::size_t i = 0; i < held; ++i) {
      StoredAttachment a;
      a.id = "h" + std::to_string(i);
      a.filename = a.id + ".bin";
      a.size = i == 0 ? first_size : 1;
      a.pending_source = static_cast<std::int64_t>(i) + 1;
      row.attachments.push_back(a);
    }
    ASSERT_THAT(write([&](store::WriteTx& tx) { return drafts::save(tx, row); }), IsOk());
  }

  json attach(const json& draft, std::vector<std::string> paths,
              Caller caller = Caller::ui("main")) {
    // For calls expected to succeed as a whole; single files may still be refused inside the
    // answer. On a failure it reports that and returns a JSON null.
    auto out = call("draft.attachPaths", {{"draftId", draft.at("draftId")}, {"paths", paths}},
                    std::move(caller));
    EXPECT_TRUE(out.has_value()) << out.error().message;
    return out ? *out : json();
  }

  static std::vector<std::string> reasons(const json& out) {
    std::vector<std::string> list;
    for (const auto& r : out.at("rejected")) {
      // One text per refusal, name and reason. Where the answer gives no name, the text starts
      // with the colon, as in ":not_found".
      list.push_back(r.at("name").get<std::string>() + ":" + r.at("reason").get<std::string>());
    }
    return list;
  }

  ::orvel::testing::TempDir files_;
};

TEST_F(DraftAttach, PathsKeepTheirOrderAndAUserAttachTurnsAProposalIntoAnEdit) {
  const auto& dir = files_.path();
  write_file(dir / "a.txt", 10);
  std::filesystem::create_symlink(dir / "a.txt", dir / "link.txt");
  std::filesystem::create_directory(dir / "folder");
  write_file(dir / "b.pdf", 20);
  // A workflow's proposal, so that the change of state and the touch checked below can be put down
  // to the user's attach.
  auto draft = created({{"mode", "reply"}, {"messageId", 5}}, flow(1));
  auto out = attach(
      draft, {(dir / "a.txt").string(), (dir / "link.txt").string(), (dir / "folder").string(),
              (dir / "gone.txt").string(), (dir / "b.pdf").string()});
  // The symlink is followed and the file attached under the link's name.
  ASSERT_EQ(out.at("attachments").size(), 3u);
  EXPECT_EQ(out.at("attachments")[0].at("filename"), "a.txt");
  EXPECT_EQ(out.at("attachments")[1].at("filename"), "link.txt");
  EXPECT_EQ(out.at("attachments")[2].at("filename"), "b.pdf");
  // The two bad paths are refused one by one, in the order they were given, and do not keep the
  // good ones around them from being attached.
  EXPECT_EQ(reasons(out), (std::vector<std::string>{"folder:not_a_file", "gone.txt:not_found"}));
  EXPECT_EQ(out.at("overLimit"), false);
  EXPECT_EQ(column(draft, "state"), "editing");
  EXPECT_EQ(column(draft, "remote_state"), "dirty");
  EXPECT_EQ(column(draft, "untouched_by_user"), "0");
  // Three files in one call are one edit, so the revision goes from 1 to 2.
  EXPECT_EQ(column(draft, "local_rev"), "2");
  // One reference per entry; the file and its link share one blob.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blob WHERE kind='attachment'"), 2);
  // Two entries share the blob of a.txt and one has that of b.pdf: counts of 2 and 1. Removing the
  // link later must not take the bytes away from a.txt.
  EXPECT_EQ(count("SELECT SUM(refcount) FROM blob WHERE kind='attachment'"), 3);
  // Only refusals: nothing is written, and the remote draft worker is woken all the same.
  EXPECT_TRUE(compose_->signals().take_wake());
  // The wake of the first call was cleared by the check just above, so the one seen after this
  // call is its own.
  auto refused = attach(draft, {(dir / "folder").string()});
  EXPECT_TRUE(refused.at("attachments").empty());
  EXPECT_EQ(column(draft, "local_rev"), "2");
  EXPECT_TRUE(compose_->signals().take_wake());
}

// A user attach makes a proposal the user's edit and sends it to the provider whatever the
// setting says; a remote conflict stays one and a conflict copy keeps its remote state.
TEST_F(DraftAttach, AUserAttachDecidesTheStateWhateverTheSetting) {
  struct Case {
    const char* state;
    const char* remote_before;
    const char* state_after;
    const char* remote_after;
  };
  // The second and third cases are the exceptions: a conflict is not overwritten by "dirty", since
  // that would push over the provider's version, and a conflict copy takes the file without
  // becoming a draft of its own.
  const Case cases[] = {
      {"ai_proposed", "local_only", "editing", "dirty"},
      {"ai_proposed", "conflict", "editing", "conflict"},
      {"conflict_copy", "local_only", "conflict_copy", "local_only"},
      {"editing", "synced", "editing", "dirty"},
  };
  // The setting says no for this account, so a "dirty" result shows that it is not asked for a
  // change the user makes.
  exec(
      "INSERT INTO setting(key, scope, value_json, updated_at) VALUES ('ai.syncAiDrafts', "
      "'account:1', 'false', 0)");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.remote_before);
    auto draft = created({{"mode", "reply"}, {"messageId", 5}}, flow(1));
    exec(std::string("UPDATE draft SET state = '") + c.state + "', remote_state = '" +
         c.remote_before + "' WHERE id = '" + draft.at("draftId").get<std::string>() + "'");
    const std::string rev_before = column(draft, "local_rev");
    auto out = call("draft.attachBytes", {{"draftId", draft.at("draftId")},
                                          {"filename", "p.txt"},
                                          {"mime", "text/plain"},
                                          {"dataBase64", "aGk="}});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->at("attachments").size(), 1u);
    EXPECT_EQ(column(draft, "state"), c.state_after);
    EXPECT_EQ(column(draft, "remote_state"), c.remote_after);
    EXPECT_EQ(column(draft, "untouched_by_user"), "0");
    // The files count as one edit whatever the state was before, conflict copies included.
    EXPECT_EQ(std::stoll(column(draft, "local_rev")), std::stoll(rev_before) + 1);
  }
}

// overLimit sums every attachment the draft holds, also when this call added none; sizes a
// provider reported must not wrap the sum back under the limit.
TEST_F(DraftAttach, OverLimitCountsTheWholeDraft) {
  std::filesystem::create_directory(files_.path() / "folder");
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    bool over;
  };
  // 26,214,000 + 400 is exactly 26,214,400 and not over; 401 is. Two sizes of 2^63 would add up to
  // 0 in 64 bits, so the sum must stop at the top instead of starting over.
  const std::vector<Case> cases = {
      {"exactly 25 MiB", {26'214'000, 400}, false},
      {"one byte more", {26'214'000, 401}, true},
      {"sum past 2^64", {std::uint64_t{1} << 63, std::uint64_t{1} << 63}, true},
  };
  for (const auto& c : cases) {
    auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", c.name}});
    auto row = load(id_of(draft));
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      StoredAttachment a;
      a.id = "a" + std::to_string(i);
      a.filename = a.id + ".bin";
      a.size = c.sizes[i];
      a.pending_source = 1;
      row.attachments.push_back(a);
    }
    ASSERT_THAT(write([&](store::WriteTx& tx) { return drafts::save(tx, row); }), IsOk());
    // A folder is always refused here, so nothing is added, and the flag can only come from what
    // the draft already holds.
    auto out = attach(draft, {(files_.path() / "folder").string()});
    EXPECT_TRUE(out.at("attachments").empty()) << c.name;
    EXPECT_EQ(out.at("overLimit"), c.over) << c.name;
  }
}

// An empty list with the dialog flag opens the file dialog; its choice is attached, its
// failure is the call's, and given paths never open it.
TEST_F(DraftAttach, TheDialogChoosesWhenNoPathIsGiven) {
  const auto& dir = files_.path();
  write_file(dir / "a.txt", 10);
  write_file(dir / "b.txt", 20);
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  // Answers the raw result, since some of the calls below are expected to fail.
  auto attach_with = [&](std::vector<std::string> paths, bool dialog) {
    return call("draft.attachPaths",
                {{"draftId", draft.at("draftId")}, {"paths", paths}, {"dialog", dialog}});
  };
  // Without a shell the lookup fails; without the flag nothing looks for one.
  EXPECT_FALSE(attach_with({}, true).has_value());
  auto shell = std::make_shared<::orvel::testing::RecordingShell>();
  shell_ = shell;
  auto nothing = attach_with({}, false);
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message;
  EXPECT_TRUE(nothing->at("attachments").empty());
  EXPECT_TRUE(shell->calls().empty());

  // The shell has been given no files to answer, as when the user closes the dialog: the call
  // succeeds and attaches nothing.
  auto none_chosen = attach_with({}, true);
  ASSERT_TRUE(none_chosen.has_value()) << none_chosen.error().message;
  EXPECT_TRUE(none_chosen->at("attachments").empty());
  shell->answer_files({(dir / "a.txt").string(), (dir / "gone.txt").string()});
  auto chosen = attach_with({}, true);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
  ASSERT_EQ(chosen->at("attachments").size(), 1u);
  EXPECT_EQ(chosen->at("attachments")[0].at("filename"), "a.txt");
  // A path from the dialog is treated like a given one: a file that is gone by the time it is read
  // is refused on its own.
  EXPECT_EQ(reasons(*chosen), std::vector<std::string>{"gone.txt:not_found"});
  EXPECT_EQ(shell->calls().size(), 2u);

  auto given = attach_with({(dir / "b.txt").string()}, true);
  ASSERT_TRUE(given.has_value()) << given.error().message;
  EXPECT_EQ(given->at("attachments")[0].at("filename"), "b.txt");
  // Still the two dialogs from before; the flag was set, but a path was given.
  EXPECT_EQ(shell->calls().size(), 2u);

  shell->fail("pick_files", ApiError(ErrorCode::kUnsupported, "no file dialog"));
  EXPECT_THAT(attach_with({}, true), ApiErrorIs(ErrorCode::kUnsupported, "no file dialog"));
  // Two calls attached a file, which takes the revision from 1 to 3. The empty choice and the
  // failed dialogs have not raised it.
  EXPECT_EQ(column(draft, "local_rev"), "3");
}

// A blocking task that throws answers the failure it was given, and its pool goes on working.
TEST(BlockingTask, AThrowAnswersTheGivenFailure) {
  asio::io_context io;
  // A single worker thread: if the exception had ended it, the second task below would have nobody
  // to run it.
  asio::thread_pool pool(1);
  using Answer = std::expected<int, ApiError>;
  // The answer to give in place of an exception. The text of the exception itself does not reach
  // the caller.
  const Answer failed = std::unexpected(ApiError(ErrorCode::kInternal, "attachment reader failed"));
  auto thrown = orvel::testing::run(
      io, kernel::offload(
              pool, []() -> Answer { throw std::runtime_error("disk vanished"); }, failed));
  EXPECT_EQ(thrown, failed);
  // The first run has left the io_context stopped, and without a restart the next run would return
  // at once.
  io.restart();
  auto later = orvel::testing::run(io, kernel::offload(
                                           pool, []() -> Answer { return 7; }, failed));
  EXPECT_EQ(later, Answer(7));
  pool.join();
}

TEST_F(DraftAttach, AStoreFailureOnOneChunkRollsBackThatFileAlone) {
  const auto& dir = files_.path();
  // Two chunks, kept in memory, so its blob is written inside the transaction.
  write_file(dir / "big.bin", store::blob::kChunkSize + 5, 'b');
  write_file(dir / "small.txt", 7, 's');
  // Chunks are numbered from 0, so this refuses the second one. The first has been written by then
  // and has to be taken back, while the call's transaction goes on to the next file.
  exec(
      "CREATE TEMP TRIGGER fail_second_chunk BEFORE INSERT ON blob_chunk WHEN NEW.n = 1 "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  auto out = attach(draft, {(dir / "big.bin").string(), (dir / "small.txt").string()});
  EXPECT_EQ(reasons(out), std::vector<std::string>{"big.bin:store_failed"});
  ASSERT_EQ(out.at("attachments").size(), 1u);
  EXPECT_EQ(out.at("attachments")[0].at("filename"), "small.txt");
  // No blob of the failed file is left behind, with or without a reference.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM blob WHERE size=" + std::to_string(store::blob::kChunkSize + 5)),
      0);
  // The one chunk left is that of small.txt; the first chunk of the failed file is gone as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blob_chunk"), 1);
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE size=7"), 1);
  exec("DROP TRIGGER fail_second_chunk");
}

TEST_F(DraftAttach, RefusalsBeforeAnyFileIsStored) {
  const auto& dir = files_.path();
  write_file(dir / "a.txt", 10);
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  // Held by compose-1, so the main window's attach below is refused although its path is good.
  ASSERT_TRUE(
      call("draft.lease.acquire", {{"draftId", draft.at("draftId")}}, Caller::ui("compose-1"))
          .has_value());
  EXPECT_THAT(call("draft.attachPaths",
                   {{"draftId", draft.at("draftId")}, {"paths", {(dir / "a.txt").string()}}}),
              ApiErrorIs(ErrorCode::kConflict, "draft is being edited in another window"));
  // The window holding the lease attaches while it lasts.
  EXPECT_EQ(
      attach(draft, {(dir / "a.txt").string()}, Caller::ui("compose-1")).at("attachments").size(),
      1u);
  // Moves to the end of the lease. As with other edits, no grace time is added, and the main
  // window may attach although nobody released the lease.
  tick(leases::kLeaseMs);
  EXPECT_EQ(attach(draft, {(dir / "a.txt").string()}).at("attachments").size(), 1u);
  exec("UPDATE draft SET state='sent' WHERE id='" + draft.at("draftId").get<std::string>() + "'");
  EXPECT_THAT(call("draft.attachBytes", {{"draftId", draft.at("draftId")},
                                         {"filename", "p.txt"},
                                         {"mime", "text/plain"},
                                         {"dataBase64", "aGk="}}),
              ApiErrorIs(ErrorCode::kConflict, "draft is locked"));
  // The file was attached twice with the same bytes, which makes one blob. The refused calls have
  // added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blob"), 1);
}

// Which states take attachments: a conflict copy does, a locked, sent or discarded draft
// refuses before anything is stored.
TEST_F(DraftAttach, EditableStatesTakeAttachmentsAndClosedOnesRefuse) {
  const std::pair<const char*, bool> cases[] = {
      {"editing", true}, {"ai_proposed", true}, {"conflict_copy", true},
      {"locked", false}, {"sent", false},       {"discarded", false},
  };
  for (const auto& [state, editable] : cases) {
    SCOPED_TRACE(state);
    auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
    // The state is set by SQL, because reaching some of these states through the operations would
    // take a whole send.
    exec("UPDATE draft SET state='" + std::string(state) + "' WHERE id='" +
         draft.at("draftId").get<std::string>() + "'");
    auto out = call("draft.attachBytes", {{"draftId", draft.at("draftId")},
                                          {"filename", "p.txt"},
                                          {"mime", "text/plain"},
                                          {"dataBase64", "aGk="}});
    if (editable) {
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(out->at("attachments").size(), 1u);
    } else {
      // The three closed states give the same refusal; the draft's state is a failure of the whole
      // call and not a reason listed per file.
      EXPECT_THAT(out, ApiErrorIs(ErrorCode::kConflict, "draft is locked"));
    }
  }
}

TEST_F(DraftAttach, PastedBytesRefusedForTheTotalKeepTheNameTheyCameWith) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  exec(
      "UPDATE draft SET attachments_json='[{\"id\":\"a1\",\"filename\":\"big.bin\","
      "\"mime\":\"application/octet-stream\",\"size\":52428800,\"danger\":\"save_only\","
      "\"blobId\":0}]' WHERE id='" +
      draft.at("draftId").get<std::string>() + "'");
  // The draft holds 52,428,800 bytes, its full total, so even this small paste is too much. The
  // name in the call is written as two literals because a hex escape runs on as long as hex digits
  // follow, and the d of "draft" is one.
  auto out = call("draft.attachBytes", {{"draftId", draft.at("draftId")},
                                        {"filename",
                                         "notes/<2024>:\x01"
                                         "draft?.txt"},
                                        {"mime", "text/plain"},
                                        {"dataBase64", "aGk="}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->at("rejected").size(), 1u);
  EXPECT_EQ(out->at("rejected")[0].at("reason"), "too_large");
  // Only its control characters are gone: the name is not the one it would be stored under.
  EXPECT_EQ(out->at("rejected")[0].at("name"), "notes/<2024>:draft?.txt");
  // Sizes a provider reported, whose sum would wrap past 2^64 back under the limit.
  exec(
      "UPDATE draft SET attachments_json='[{\"id\":\"a1\",\"filename\":\"a.bin\","
      "\"mime\":\"application/octet-stream\",\"size\":9223372036854775808,"
      "\"danger\":\"save_only\",\"blobId\":0,\"pendingSource\":1},{\"id\":\"a2\","
      "\"filename\":\"b.bin\",\"mime\":\"application/octet-stream\","
      "\"size\":9223372036854775808,\"danger\":\"save_only\",\"blobId\":0,"
      "\"pendingSource\":2}]' WHERE id='" +
      draft.at("draftId").get<std::string>() + "'");
  auto wrapped = call("draft.attachBytes", {{"draftId", draft.at("draftId")},
                                            {"filename", "small.txt"},
                                            {"mime", "text/plain"},
                                            {"dataBase64", "aGk="}});
  // Each of the two sizes is 2^63, so their sum in 64 bits would be 0 and leave room for anything.
  // The refusal shows that the sum is capped.
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message;
  EXPECT_TRUE(wrapped->at("attachments").empty());
  ASSERT_EQ(wrapped->at("rejected").size(), 1u);
  EXPECT_EQ(wrapped->at("rejected")[0].at("reason"), "too_large");
}

// Files dropped together are measured one after another: each accepted file counts against
// the ones after it, for the number of entries and for their total size.
TEST_F(DraftAttach, DroppedFilesSpendTheCountAndTotalInTurn) {
  const auto& dir = files_.path();
  write_file(dir / "small.txt", 3);
  write_file(dir / "seven.bin", 7'000'000);
  struct Case {
    const char* name;
    std::size_t held;
    std::uint64_t held_size;
    std::vector<std::string> files;
    std::size_t attached;
    std::vector<std::string> refused;
    bool over;
  };
  // With 98 held, two more reach the limit of 100 entries and the third is refused. With
  // 40,000,000 bytes held, the first file makes 47,000,000, and the second would make 54,000,000,
  // past the total of 52,428,800. The same 47,000,000 is above what can be sent, so overLimit is
  // set without the file being refused.
  const std::vector<Case> cases = {
      {"98 held, three dropped",
       98,
       1,
       {"small.txt", "small.txt", "small.txt"},
       2,
       {"small.txt:too_many"},
       false},
      {"40 MB held, two 7 MB files",
       1,
       40'000'000,
       {"seven.bin", "seven.bin"},
       1,
       {"seven.bin:too_large"},
       true},
  };
  for (const auto& c : cases) {
    auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", c.name}});
    // Fills the draft directly, past the checks under test, so the starting count and size are
    // exactly those of the case.
    hold(draft, c.held, c.held_size);
    std::vector<std::string> paths;
    for (const auto& f : c.files) paths.push_back((dir / f).string());
    auto out = attach(draft, paths);
    EXPECT_EQ(out.at("attachments").size(), c.attached) << c.name;
    EXPECT_EQ(reasons(out), c.refused) << c.name;
    EXPECT_EQ(out.at("overLimit"), c.over) << c.name;
  }
}

// The count is tested before a file is read, so a full draft refuses a missing path or bad
// pasted data as "too_many"; the total takes a file that reaches it exactly.
TEST_F(DraftAttach, TheCountComesFirstAndTheTotalTakesItsOwnLimit) {
  const auto& dir = files_.path();
  write_file(dir / "two.bin", 2);
  struct Case {
    const char* name;
    std::size_t held;
    std::uint64_t held_size;
    const char* op;  // "paths" or "bytes"
    std::string file;
    std::size_t attached;
    std::vector<std::string> refused;
  };
  // The pair with 100 and 99 held shows the order: only when there is room is the path looked at
  // and reported as missing. For the total, 52,428,798 + 2 is exactly the limit and is taken; one
  // byte more held and the same file is refused. Pasted data follows the same limits as paths.
  const std::vector<Case> cases = {
      {"full draft, missing path", 100, 1, "paths", "gone.txt", 0, {"gone.txt:too_many"}},
      {"full draft, bad pasted data", 100, 1, "bytes", "p.txt", 0, {"p.txt:too_many"}},
      {"99 held, missing path", 99, 1, "paths", "gone.txt", 0, {"gone.txt:not_found"}},
      {"total reached exactly", 1, 52'428'798, "paths", "two.bin", 1, {}},
      {"total passed by one", 1, 52'428'799, "paths", "two.bin", 0, {"two.bin:too_large"}},
      {"pasted, total reached exactly", 1, 52'428'798, "bytes", "p.txt", 1, {}},
      {"pasted, total passed by one", 1, 52'428'799, "bytes", "p.txt", 0, {"p.txt:too_large"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", c.name}});
    hold(draft, c.held, c.held_size);
    json out;
    if (std::string(c.op) == "paths") {
      // The path is passed on even when no such file was written; that is the point of the two
      // cases with gone.txt.
      out = attach(draft, {(dir / c.file).string()});
    } else {
      // Two bytes when the total is measured; not base64 at all when the count refuses.
      auto called = call("draft.attachBytes", {{"draftId", draft.at("draftId")},
                                               {"filename", c.file},
                                               {"mime", "text/plain"},
                                               {"dataBase64", c.held == 100 ? "%%%" : "aGk="}});
      ASSERT_TRUE(called.has_value()) << called.error().message;
      out = *called;
    }
    EXPECT_EQ(out.at("attachments").size(), c.attached);
    EXPECT_EQ(reasons(out), c.refused);
  }
}

TEST_F(DraftAttach, PastedBytesAndAttachmentsOfReceivedMail) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  auto pasted = call("draft.attachBytes", {{"draftId", draft.at("draftId")},
                                           {"filename", "p\x01.txt"},
                                           {"mime", "text/plain"},
                                           {"dataBase64", "aGVsbG8="}});
  ASSERT_TRUE(pasted.has_value()) << pasted.error().message;
  // The control character is removed from the name before it is stored, and the rest of it is left
  // as it was.
  EXPECT_EQ(pasted->at("attachments")[0].at("filename"), "p.txt");
  EXPECT_EQ(pasted->at("attachments")[0].at("size"), 5);
  // Puts the bytes in with one reference of its own, which stands for the one held by the received
  // mail.
  auto blob = put_attachment_blob("stored bytes");
  ASSERT_TRUE(blob.has_value());
  // Message 8 is live; message 9 has a deletion time, so its attachments are to be treated as gone
  // even though their bytes are stored.
  exec(
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
      "is_outgoing, body_state, deleted_at) VALUES (8, 1, 10, 'r8', 0, 0, 0, 'metadata', NULL),"
      "(9, 1, 10, 'r9', 0, 0, 0, 'metadata', 5)");
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger, blob_id) VALUES "
      "(1, 8, '1', 'one.pdf', 'application/pdf', 12, 0, 'openable', " +
      std::to_string(*blob) +
      "), (2, 8, '2', 'two.pdf', NULL, 3, 0, 'save_only', NULL),"
      "(3, 9, '1', 'deleted.pdf', NULL, 3, 0, 'save_only', " +
      std::to_string(*blob) +
      "),"
      "(4, 6, '1', 'elsewhere.pdf', NULL, 3, 0, 'save_only', " +
      std::to_string(*blob) + ")");
  // A blob whose download broke off holds some chunks but is not the attachment yet.
  auto partial = put_attachment_blob("half a file");
  ASSERT_TRUE(partial.has_value());
  exec("UPDATE blob SET state = 'partial' WHERE id = " + std::to_string(*partial));
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger, blob_id) VALUES (5, 8, '3', 'five.pdf', NULL, 11, 0, 'save_only', " +
      std::to_string(*partial) + ")");
  // Of the ids asked for, 1 is complete, 2 has no bytes, 3 hangs on the deleted message, 77 does
  // not exist and 5 is stored in part. For 3 and 77 the answer gives no name, so a deleted
  // attachment looks just like one that was never there.
  auto out = call("draft.attachFromMessages",
                  {{"draftId", draft.at("draftId")}, {"attachmentIds", {1, 2, 3, 77, 5}}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->at("attachments").size(), 1u);
  EXPECT_EQ(out->at("attachments")[0].at("filename"), "one.pdf");
  EXPECT_EQ(out->at("attachments")[0].at("mime"), "application/pdf");
  // No mail ingest service: what is not stored, or stored only in part, cannot be fetched.
  EXPECT_EQ(reasons(*out), (std::vector<std::string>{"two.pdf:not_found", ":not_found",
                                                     ":not_found", "five.pdf:not_found"}));
  // One reference from the received attachment and one from the draft. The mail can be removed
  // later without taking the bytes from the draft.
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE id=" + std::to_string(*blob)), 2);
  Caller scoped_ui = Caller::ui("main");
  scoped_ui.accounts = std::vector{kernel::AccountId(1)};
  // Attachment 4 hangs on message 6 of account 2. For a caller limited to account 1 it is refused
  // without its name, as if it did not exist.
  auto scoped = call("draft.attachFromMessages",
                     {{"draftId", draft.at("draftId")}, {"attachmentIds", {4}}}, scoped_ui);
  EXPECT_EQ(reasons(*scoped), std::vector<std::string>{":not_found"});
}

// On a full draft a received attachment that reads is refused by the count, one that does
// not exist keeps its own "not_found".
TEST_F(DraftAttach, AFullDraftRefusesReceivedAttachmentsByCountAfterTheirReads) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  auto row = load(id_of(draft));
  // Fills the draft to its limit of 100 entries. They are marked as pending, so no bytes have to
  // be stored for them.
  for (std::size_t i = 0; i < 100; ++i) {
    StoredAttachment a;
    a.id = "h" + std::to_string(i);
    a.filename = a.id + ".bin";
    a.size = 1;
    a.pending_source = static_cast<std::int64_t>(i) + 1;
    row.attachments.push_back(a);
  }
  ASSERT_THAT(write([&](store::WriteTx& tx) { return drafts::save(tx, row); }), IsOk());
  auto blob = put_attachment_blob("stored bytes");
  ASSERT_TRUE(blob.has_value());
  exec(
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
      "is_outgoing, body_state, deleted_at) VALUES (8, 1, 10, 'r8', 0, 0, 0, 'metadata', NULL)");
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger, blob_id) VALUES (1, 8, '1', 'one.pdf', 'application/pdf', 12, 0, "
      "'openable', " +
      std::to_string(*blob) + ")");
  // The missing id comes first in the call and keeps its own reason. Were the count tested before
  // the lookup, both would come back as "too_many".
  auto out = call("draft.attachFromMessages",
                  {{"draftId", draft.at("draftId")}, {"attachmentIds", {77, 1}}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_TRUE(out->at("attachments").empty());
  EXPECT_EQ(reasons(*out), (std::vector<std::string>{":not_found", "one.pdf:too_many"}));
}

// A received attachment whose stored bytes do not read is refused as "not_found" on its own;
// the other files of the call are attached.
TEST_F(DraftAttach, AReceivedAttachmentThatDoesNotReadIsRefusedAlone) {
  struct Case {
    const char* name;
    std::string damage;  // run after the rows are in; {blob} is the damaged blob's id
    std::vector<std::string> refused;
    std::size_t attached;
  };
  // In the first case the stored bytes are replaced, so they no longer fit the digest recorded for
  // the blob; in the second the size is one no file can have. Either way the good file beside it
  // is attached, so one is expected in the list.
  const std::vector<Case> cases = {
      {"bytes no longer match their digest",
       "UPDATE blob_chunk SET bytes = X'00' WHERE blob_id = {blob}",
       {"damaged.pdf:not_found"},
       1},
      {"recorded size below zero",
       "UPDATE blob SET size = -1 WHERE id = {blob}",
       {"damaged.pdf:not_found"},
       1},
  };
  // The cases share one store, so each has its own rows and blobs.
  std::int64_t n = 0;
  for (const auto& c : cases) {
    // The numbers keep the rows of the two cases apart: the first uses message 101 with
    // attachments 102 and 103, the second message 102 with 104 and 105.
    n += 1;
    const std::string msg = std::to_string(100 + n);
    const std::string a = std::to_string(2 * n + 100);
    const std::string b = std::to_string(2 * n + 101);
    auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", c.name}});
    // The name of the case is part of the content. Equal bytes would share one blob, and the
    // damage done in one case would then reach the next.
    auto good = put_attachment_blob(std::string("stored bytes ") + c.name);
    auto damaged = put_attachment_blob(std::string("other bytes ") + c.name);
    ASSERT_TRUE(good.has_value() && damaged.has_value());
    exec(
        "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
        "is_outgoing, body_state, deleted_at) VALUES (" +
        msg + ", 1, 10, 'r" + msg + "', 0, 0, 0, 'metadata', NULL)");
    exec(
        "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
        "is_inline, danger, blob_id) VALUES (" +
        a + ", " + msg + ", '1', 'good.pdf', 'application/pdf', 12, 0, 'openable', " +
        std::to_string(*good) + "), (" + b + ", " + msg +
        ", '2', 'damaged.pdf', 'application/pdf', 11, 0, 'openable', " + std::to_string(*damaged) +
        ")");
    std::string damage = c.damage;
    if (auto at = damage.find("{blob}"); at != std::string::npos)
      damage.replace(at, 6, std::to_string(*damaged));
    exec(damage);
    auto out = call("draft.attachFromMessages", {{"draftId", draft.at("draftId")},
                                                 {"attachmentIds", {2 * n + 100, 2 * n + 101}}});
    // Reports the failure and goes on, so that the other case is still tested.
    if (!out) {
      ADD_FAILURE() << c.name << ": " << out.error().message;
      continue;
    }
    EXPECT_EQ(reasons(*out), c.refused) << c.name;
    EXPECT_EQ(out->at("attachments").size(), c.attached) << c.name;
    // Checked in the stored draft too: an entry without readable bytes must not have been saved
    // although the answer refused it.
    EXPECT_EQ(load(id_of(draft)).attachments.size(), c.attached) << c.name;
  }
}

// The type of a received attachment: the sniffed one, else the declared one, else none,
// which the draft records as "application/octet-stream".
TEST_F(DraftAttach, AReceivedAttachmentKeepsItsSniffedElseItsDeclaredType) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  auto blob = put_attachment_blob("stored bytes");
  ASSERT_TRUE(blob.has_value());
  exec(
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
      "is_outgoing, body_state, deleted_at) VALUES (8, 1, 10, 'r8', 0, 0, 0, 'metadata', NULL)");
  const std::string b = std::to_string(*blob);
  // The three rows share one blob and differ only in their two type columns: both set, only the
  // declared one, and neither.
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, "
      "mime_sniffed, size, is_inline, danger, blob_id) VALUES "
      "(1, 8, '1', 'both.bin', 'application/pdf', 'image/png', 12, 0, 'save_only', " +
      b + "), (2, 8, '2', 'declared.bin', 'text/csv', NULL, 12, 0, 'save_only', " + b +
      "), (3, 8, '3', 'none.bin', NULL, NULL, 12, 0, 'save_only', " + b + ")");
  auto out = call("draft.attachFromMessages",
                  {{"draftId", draft.at("draftId")}, {"attachmentIds", {1, 2, 3}}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  std::vector<std::string> mimes;
  // The answer keeps the order of the ids asked for, so each type can be matched to its row.
  for (const auto& a : out->at("attachments")) mimes.push_back(a.at("mime").get<std::string>());
  EXPECT_EQ(mimes, (std::vector<std::string>{"image/png", "text/csv", "application/octet-stream"}));
}

// Received mail is not held to a dropped file's 25 MiB: only the draft's count and total apply,
// and a draft holding more than the send limit says so.
TEST_F(DraftAttach, AReceivedAttachmentIsMeasuredByTheDraftTotalAlone) {
  auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  // Too large for one write: staged in chunks, then claimed, as a finished download is.
  const std::string big(30'000'000, 'b');
  // The chunks are written in steps of their own, before the short transaction below that claims
  // them.
  auto staged = db().put_blob_chunked(
      "attachment", std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
  ASSERT_TRUE(staged.has_value()) << staged.error().display();
  // Until it is claimed, the staged blob has no owner. The claim checks it by id and digest and
  // answers an error if that fails, and no attachment row is then written.
  auto blob = db().write([&](store::WriteTx& tx) -> std::expected<std::int64_t, store::StoreError> {
    auto claimed = store::blob::claim_staged(tx, staged->id, staged->sha256);
    if (!claimed) return std::unexpected(claimed.error());
    return staged->id;
  });
  ASSERT_TRUE(blob.has_value()) << blob.error().display();
  exec(
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
      "is_outgoing, body_state, deleted_at) VALUES (8, 1, 10, 'r8', 0, 0, 0, 'metadata', NULL)");
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger, blob_id) VALUES (1, 8, '1', 'big.bin', NULL, 30000000, 0, "
      "'save_only', " +
      std::to_string(*blob) + ")");
  auto out =
      call("draft.attachFromMessages", {{"draftId", draft.at("draftId")}, {"attachmentIds", {1}}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->at("attachments").size(), 1u);
  EXPECT_EQ(out->at("attachments")[0].at("size"), 30'000'000);
  EXPECT_TRUE(out->at("rejected").empty());
  // 30,000,000 bytes are below the draft's total of 52,428,800 and so are taken, but above the
  // 26,214,400 that can be sent, and the flag tells the user so before Send does.
  EXPECT_EQ(out->at("overLimit"), true);
}

}  // namespace
}  // namespace orvel::compose
