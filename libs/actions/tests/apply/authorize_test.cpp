// Caller authorisation: the matrix of caller kind, origin and kind class with the first
// failing rule's answer, the AI ceiling over every kind, and the sender-wide rule over the
// accounts a caller may touch.
#include "orvel/actions/authorize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../fixture.h"

namespace orvel::actions {
namespace {

using contract::actions::ActionKindTag;
using contract::actions::kActionKindCount;
using contract::enums::Origin;
using contract::enums::Scope;
using contract::error::ApiError;
using contract::error::ErrorCode;
using kernel::Caller;
using Tag = ActionKindTag;
using testing::ErrorIs;

// Every MCP row shares the same first argument, so rows differ only in the scopes they hold. An
// empty list gives a client without any scope, which must fail the scope test and not be read as
// unlimited.
Caller mcp(std::vector<Scope> scopes) { return Caller::mcp(7, std::move(scopes), {}); }
Caller workflow(std::vector<Scope> scopes) {
  // The scopes are assigned after construction and replace whatever the factory set, so a workflow
  // row holds exactly the scopes it names.
  auto caller = Caller::workflow(3, {});
  caller.scopes = std::move(scopes);
  return caller;
}

// One row is one call of `authz::check` with its expected answer. The middle four fields are its
// arguments in order; `code` and `message` are the expected refusal.
struct Case {
  const char* name;
  Caller caller;
  Origin origin;
  Tag kind;
  // Passed straight through as the last argument. Rows that set it and still expect a refusal show
  // that an approval does not lift the AI ceiling, the scope test or the user-only rule.
  bool approved;
  std::optional<ErrorCode> code;  // none: allowed
  // Read only when `code` holds a value; the default lets allowed rows end at `{}`.
  const char* message = "";
};

// The texts matter as much as the codes: the AI, MCP and two user-only refusals share
// kPermissionDenied, so only the text tells which rule answered. Rewording one in the authoriser
// means changing it here too.
constexpr const char* kAiOnlySuggests = "AI may only suggest this action";
constexpr const char* kNotForMcp = "action not available to MCP clients";
constexpr const char* kLacksScope = "caller lacks the required scope";
constexpr const char* kNeedsApproval = "outbound action needs a payload-bound user approval";
constexpr const char* kUnsubUser = "unsubscribe requires the user";
constexpr const char* kDeleteUser = "deleting for good requires the user";

// Several rows break more than one rule at once, and the answer they expect fixes the order. An
// MCP client sending kTrash with origin kAi must hear the AI text, not the MCP one. A workflow
// unsubscribing with the send scope gets kApprovalRequired without approval and the user-only text
// with it, so approval is asked before the user-only rule.
TEST(AuthorizeTest, FirstFailingRuleAnswers) {
  using enum ErrorCode;
  // Many rows come in pairs that change a single input: a kRule send is refused with
  // kApprovalRequired when unapproved and allowed once approved. Keep both halves when editing,
  // since one alone does not show which input decided.
  const std::vector<Case> cases = {
      // The user's own window passes every rule, outbound and user-only kinds included.
      {"ui send", Caller::ui("main"), Origin::kUser, Tag::kSend, false, {}},
      {"ui unsubscribe", Caller::ui("main"), Origin::kUser, Tag::kUnsubscribe, false, {}},
      {"ui delete forever", Caller::ui("main"), Origin::kUser, Tag::kDeleteForever, false, {}},
      {"ui event create", Caller::ui("main"), Origin::kUser, Tag::kEventCreate, false, {}},
      // Only a window acting as the user counts as the user's hand.
      {"ui rule send", Caller::ui("main"), Origin::kRule, Tag::kSend, false, kApprovalRequired,
       kNeedsApproval},
      {"system as user send", Caller::system(), Origin::kUser, Tag::kSend, false, kApprovalRequired,
       kNeedsApproval},
      // The AI ceiling comes first, whatever the caller.
      {"ai trash", Caller::system(), Origin::kAi, Tag::kTrash, false, kPermissionDenied,
       kAiOnlySuggests},
      {"ai trash from mcp", mcp({Scope::kOrganize}), Origin::kAi, Tag::kTrash, false,
       kPermissionDenied, kAiOnlySuggests},
      {"ai send approved", Caller::system(), Origin::kAi, Tag::kSend, true, kPermissionDenied,
       kAiOnlySuggests},
      {"ai archive", Caller::system(), Origin::kAi, Tag::kArchive, false, {}},
      {"ai account disconnect", Caller::system(), Origin::kAi, Tag::kAccountDisconnect, false, {}},
      // System callers: no scope test, but outbound needs the approval.
      {"rule send", Caller::system(), Origin::kRule, Tag::kSend, false, kApprovalRequired,
       kNeedsApproval},
      {"rule send approved", Caller::system(), Origin::kRule, Tag::kSend, true, {}},
      {"system event create", Caller::system(), Origin::kSystem, Tag::kEventCreate, false,
       kApprovalRequired, kNeedsApproval},
      {"system rsvp", Caller::system(), Origin::kSystem, Tag::kRsvp, false, kApprovalRequired,
       kNeedsApproval},
      {"system delete forever", Caller::system(), Origin::kSystem, Tag::kDeleteForever, false,
       kPermissionDenied, kDeleteUser},
      {"rule unsubscribe approved", Caller::system(), Origin::kRule, Tag::kUnsubscribe, true,
       kPermissionDenied, kUnsubUser},
      {"system trash", Caller::system(), Origin::kSystem, Tag::kTrash, false, {}},
      // MCP clients: a few kinds under their scopes.
      {"mcp archive organize", mcp({Scope::kOrganize}), Origin::kMcp, Tag::kArchive, false, {}},
      {"mcp label organize", mcp({Scope::kOrganize}), Origin::kMcp, Tag::kLabel, false, {}},
      {"mcp snooze organize", mcp({Scope::kOrganize}), Origin::kMcp, Tag::kSnooze, false, {}},
      {"mcp archive send only", mcp({Scope::kSend}), Origin::kMcp, Tag::kArchive, false,
       kInsufficientScope, kLacksScope},
      {"mcp unpin no scopes", mcp({}), Origin::kMcp, Tag::kUnpin, false, kInsufficientScope,
       kLacksScope},
      {"mcp star", mcp({Scope::kOrganize}), Origin::kMcp, Tag::kStar, false, kPermissionDenied,
       kNotForMcp},
      {"mcp delete forever all scopes",
       mcp({Scope::kRead, Scope::kDraft, Scope::kOrganize, Scope::kSend, Scope::kAdmin}),
       Origin::kMcp, Tag::kDeleteForever, true, kPermissionDenied, kNotForMcp},
      {"mcp unsubscribe", mcp({Scope::kSend}), Origin::kMcp, Tag::kUnsubscribe, true,
       kPermissionDenied, kNotForMcp},
      {"mcp send organize", mcp({Scope::kOrganize}), Origin::kMcp, Tag::kSend, true,
       kInsufficientScope, kLacksScope},
      {"mcp send", mcp({Scope::kSend}), Origin::kMcp, Tag::kSend, false, kApprovalRequired,
       kNeedsApproval},
      {"mcp send approved", mcp({Scope::kSend}), Origin::kMcp, Tag::kSend, true, {}},
      // Workflows: organize for the rest, send for outbound kinds.
      {"workflow archive",
       workflow({Scope::kOrganize}),
       Origin::kWorkflow,
       Tag::kArchive,
       false,
       {}},
      {"workflow trash read only", workflow({Scope::kRead}), Origin::kWorkflow, Tag::kTrash, false,
       kInsufficientScope, kLacksScope},
      {"workflow archive send only", workflow({Scope::kSend}), Origin::kWorkflow, Tag::kArchive,
       false, kInsufficientScope, kLacksScope},
      {"workflow delete forever", workflow({Scope::kOrganize}), Origin::kWorkflow,
       Tag::kDeleteForever, false, kPermissionDenied, kDeleteUser},
      {"workflow send organize", workflow({Scope::kOrganize}), Origin::kWorkflow, Tag::kSend, true,
       kInsufficientScope, kLacksScope},
      {"workflow send", workflow({Scope::kSend}), Origin::kWorkflow, Tag::kSend, false,
       kApprovalRequired, kNeedsApproval},
      {"workflow send approved", workflow({Scope::kSend}), Origin::kWorkflow, Tag::kSend, true, {}},
      {"workflow unsubscribe", workflow({Scope::kSend}), Origin::kWorkflow, Tag::kUnsubscribe,
       false, kApprovalRequired, kNeedsApproval},
      {"workflow unsubscribe approved", workflow({Scope::kSend}), Origin::kWorkflow,
       Tag::kUnsubscribe, true, kPermissionDenied, kUnsubUser},
  };
  for (const auto& c : cases) {
    // The row name is attached to a failure, which would otherwise report only the shared line in
    // this loop.
    SCOPED_TRACE(c.name);
    auto answer = authz::check(c.caller, c.origin, c.kind, c.approved);
    // An empty `code` means the call must succeed. The streamed `answer.error()` is evaluated only
    // after the expectation has failed, so it is not read from a successful answer.
    if (!c.code) {
      EXPECT_TRUE(answer.has_value()) << answer.error().message;
    } else {
      EXPECT_THAT(answer, ErrorIs(ApiError(*c.code, c.message)));
    }
  }
}

TEST(AuthorizeTest, AiAppliesOnlyItsOwnKindsAndTheUserAppliesEveryKind) {
  // Written out by hand so that the test does not repeat the authoriser's own table. A kind added
  // to the enum is expected to be refused to the AI until it is listed here. Near neighbours
  // differ: kSpam is in, kSpamBlock is not; kUntrash is in, kTrash is not.
  const std::vector<Tag> permitted = {
      Tag::kArchive,          Tag::kMoveToInbox, Tag::kUntrash,         Tag::kSpam,
      Tag::kNotSpam,          Tag::kMarkRead,    Tag::kMarkUnread,      Tag::kStar,
      Tag::kUnstar,           Tag::kPin,         Tag::kUnpin,           Tag::kAside,
      Tag::kUnaside,          Tag::kSnooze,      Tag::kUnsnooze,        Tag::kTrack,
      Tag::kUntrack,          Tag::kLabel,       Tag::kRecategorize,    Tag::kAcceptSuggestion,
      Tag::kRejectSuggestion, Tag::kOtpConsume,  Tag::kKnowledgeUpsert, Tag::kNotarize,
      Tag::kSavedSearchEdit,  Tag::kFlowEdit,    Tag::kSignatureEdit,   Tag::kAccountDisconnect,
      Tag::kTodoEdit};
  // The cast visits every kind only while the enumerators run without gaps from 0 to
  // kActionKindCount - 1.
  for (std::size_t k = 0; k < kActionKindCount; ++k) {
    const auto tag = static_cast<Tag>(k);
    SCOPED_TRACE(contract::actions::wire_kind(tag));
    const bool ai = std::find(permitted.begin(), permitted.end(), tag) != permitted.end();
    // The predicate is tested apart from `check` below, so the two cannot drift from each other
    // unnoticed.
    EXPECT_EQ(authz::ai_permitted(tag), ai);
    // Approved, so only the AI ceiling and the user-only kinds can refuse.
    auto answer = authz::check(Caller::system(), Origin::kAi, tag, true);
    if (ai) {
      EXPECT_TRUE(answer.has_value());
    } else {
      // kUnsubscribe and kDeleteForever land here as well and must give the AI text, not their
      // user-only one, which puts the ceiling ahead of that rule.
      EXPECT_THAT(answer, ErrorIs(ApiError(ErrorCode::kPermissionDenied, kAiOnlySuggests)));
    }
    // No approval is passed, so outbound kinds such as kSend must succeed on the user's own hand
    // alone.
    EXPECT_TRUE(authz::check(Caller::ui("main"), Origin::kUser, tag, false).has_value());
  }
}

// The kind classes behind the rules, checked over every kind through the answers they give.
TEST(AuthorizeTest, KindClassesOverEveryKind) {
  // kUnsubscribe is both outbound and user-only, which lets the checks below show which of the two
  // rules answers first.
  const std::vector<Tag> outbound = {Tag::kUnsubscribe, Tag::kRsvp,        Tag::kEventRsvp,
                                     Tag::kEventCancel, Tag::kEventCreate, Tag::kEventUpdate,
                                     Tag::kEventDelete, Tag::kSend};
  // kSend is left out because it needs a different scope; the MCP check below adds it by name.
  const std::vector<Tag> organize_for_mcp = {Tag::kArchive, Tag::kMarkRead, Tag::kMarkUnread,
                                             Tag::kPin,     Tag::kUnpin,    Tag::kSnooze,
                                             Tag::kLabel};
  const std::vector<Tag> sender_wide = {Tag::kSpamBlock, Tag::kVip,         Tag::kBlock,
                                        Tag::kNeverAi,   Tag::kImagePolicy, Tag::kGateApprove,
                                        Tag::kGateBlock};
  const auto in = [](const std::vector<Tag>& set, Tag tag) {
    return std::find(set.begin(), set.end(), tag) != set.end();
  };
  for (std::size_t k = 0; k < kActionKindCount; ++k) {
    const auto tag = static_cast<Tag>(k);
    SCOPED_TRACE(contract::actions::wire_kind(tag));
    // Both kinds are named, but kUnsubscribe is caught by the outbound branches first, so in the
    // two `!user_only` expectations below this flag turns only kDeleteForever into a refusal.
    const bool user_only = tag == Tag::kUnsubscribe || tag == Tag::kDeleteForever;
    // A system caller without approval: only outbound and user-only kinds refuse.
    const auto system = authz::check(Caller::system(), Origin::kSystem, tag, false);
    if (in(outbound, tag)) {
      EXPECT_THAT(system, ErrorIs(ApiError(ErrorCode::kApprovalRequired, kNeedsApproval)));
    } else {
      EXPECT_EQ(system.has_value(), !user_only);
    }
    // An MCP client holding every scope but organize and send.
    const auto mcp_answer =
        authz::check(mcp({Scope::kRead, Scope::kDraft, Scope::kAdmin}), Origin::kMcp, tag, true);
    // With both useful scopes missing, the answer reveals the class: a kind open to MCP fails on
    // scope, any other is refused as unavailable. kStar must give the second answer although
    // organize is missing too, so availability is tested before scope.
    if (in(organize_for_mcp, tag) || tag == Tag::kSend) {
      EXPECT_THAT(mcp_answer, ErrorIs(ApiError(ErrorCode::kInsufficientScope, kLacksScope)));
    } else {
      EXPECT_THAT(mcp_answer, ErrorIs(ApiError(ErrorCode::kPermissionDenied, kNotForMcp)));
    }
    // A workflow holding only organize passes the scope test exactly for non-outbound kinds.
    const auto flow = authz::check(workflow({Scope::kOrganize}), Origin::kWorkflow, tag, true);
    // The approval is given, so only the missing send scope can explain this refusal. For
    // kUnsubscribe it also shows that the scope test precedes the user-only rule.
    if (in(outbound, tag)) {
      EXPECT_THAT(flow, ErrorIs(ApiError(ErrorCode::kInsufficientScope, kLacksScope)));
    } else {
      EXPECT_EQ(flow.has_value(), !user_only);
    }
    // Equality checks both directions: a listed kind without the flag fails, and so does a flagged
    // kind missing from the list.
    EXPECT_EQ(contract::actions::meta(tag).sender_scoped, in(sender_wide, tag));
  }
}

// Unlike `check`, the sender-wide rule takes a store connection, so these tests need a fixture
// with accounts in it.
class SenderWideTest : public testing::MailboxTest {};

TEST_F(SenderWideTest, CallerMustReachEveryActiveMailbox) {
  add_account(1);
  add_account(2);
  add_account(3);
  // Account 3 is being removed, which leaves 1 and 2 as the mailboxes a caller must reach.
  removing(3);
  auto limited = [](const std::vector<std::int64_t>& ids) {
    auto caller = Caller::ui("main");
    // Creates the list even when `ids` is empty. A caller without a list is unrestricted, while
    // one with an empty list reaches no mailbox, and the rows expect opposite answers for the two.
    // The loop below also dereferences the optional, so it must hold a value first.
    caller.accounts.emplace();
    for (auto id : ids) caller.accounts->emplace_back(id);
    return caller;
  };
  const ApiError refused(ErrorCode::kPermissionDenied,
                         "sender-wide action needs access to all mailboxes");
  struct Row {
    const char* name;
    Caller caller;
    Tag kind;
    bool allowed;
  };
  // {1, 3} has as many entries as there are active accounts yet is refused, since 2 is missing:
  // membership counts, not the number. {2, 1} shows that order does not matter, and the kArchive
  // row that a limited caller is held back only for sender-wide kinds.
  const std::vector<Row> rows = {
      {"no account list", Caller::ui("main"), Tag::kBlock, true},
      {"every active and a removing one", limited({1, 2, 3}), Tag::kSpamBlock, true},
      {"every active one", limited({2, 1}), Tag::kGateApprove, true},
      {"one active missing", limited({1, 3}), Tag::kVip, false},
      {"empty list", limited({}), Tag::kNeverAi, false},
      {"not sender-wide", limited({1}), Tag::kArchive, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = query([&](const store::Connection& c) {
      return authz::check_sender_wide(c, row.caller, row.kind);
    });
    if (row.allowed) {
      EXPECT_TRUE(answer.has_value()) << answer.error().message;
    } else {
      // Every refused row expects the same error, whether one mailbox is missing or all of them.
      EXPECT_THAT(answer, ErrorIs(refused));
    }
  }
}

}  // namespace
}  // namespace orvel::actions
