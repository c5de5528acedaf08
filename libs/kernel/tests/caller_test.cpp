// Caller kinds, windows and scopes against catalogued operation specifications.
#include <nlohmann/json.hpp>

#include "orvel/kernel/caller.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/testing/expected.h"

#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

using orvel::testing::ErrorIs;
using ::testing::Field;

// Looks up the real catalogue row, so the tables below depend on the rows themselves: changing a
// row's callers, scope or flags can change an expected result here. An unknown name is recorded as
// a failure carrying that name, and the default OpSpec keeps the empty optional from being
// dereferenced, so the remaining cases still run.
OpSpec catalogued(const char* name) {
  auto spec = catalogue::spec(name);
  EXPECT_TRUE(spec) << name;
  return spec.value_or(OpSpec{});
}

// Client id and account stay fixed, so two MCP cases differ only in their scopes and in the
// operation asked for.
Caller mcp_with(std::vector<Scope> scopes) {
  return Caller::mcp(7, std::move(scopes), {AccountId(1)});
}

TEST(CallerAuthorize, KindWindowAndScopeTable) {
  struct Case {
    const char* label;
    Caller caller;
    const char* op;
    // Kept apart from the message because refusals come with two codes: kPermissionDenied for the
    // caller mask and the window, kInsufficientScope for a missing scope.
    std::optional<ErrorCode> code;  // none: allowed
    const char* message;
  };
  constexpr const char* kNotHere = "operation not available in this window";
  // Several rows pin the order of the checks as well as their outcome. Window mainx asking for
  // attachment.get breaks two rules, the caller mask and the known window, and must get the mask's
  // message; the same window asking for thread.get passes the mask and gets "unknown window".
  // Swapping those two checks would fail the "mask before window" row. Scopes are not ranked
  // either: an MCP client holding only kAdmin is still refused thread.list.
  const Case cases[] = {
      {"main passes", Caller::ui("main"), "settings.patch", {}, ""},
      {"meeting settings.get", Caller::ui("meeting"), "settings.get", {}, ""},
      {"meeting settings.patch", Caller::ui("meeting"), "settings.patch",
       ErrorCode::kPermissionDenied, kNotHere},
      {"meeting meeting.join", Caller::ui("meeting"), "meeting.join", {}, ""},
      {"meeting main-only", Caller::ui("meeting"), "meeting.preview", ErrorCode::kPermissionDenied,
       kNotHere},
      {"meeting formats", Caller::ui("meeting"), "shell.systemFormats", {}, ""},
      {"print thread.get", Caller::ui("print"), "thread.get", {}, ""},
      {"print command", Caller::ui("print"), "thread.print", ErrorCode::kPermissionDenied,
       kNotHere},
      {"print query that writes", Caller::ui("print"), "search.remote",
       ErrorCode::kPermissionDenied, kNotHere},
      {"print loadHistory", Caller::ui("print"), "thread.loadHistory", ErrorCode::kPermissionDenied,
       kNotHere},
      {"compose draft", Caller::ui("compose-1"), "draft.update", {}, ""},
      {"compose send", Caller::ui("compose-abc"), "draft.send", {}, ""},
      {"compose organize", Caller::ui("compose-1"), "rule.upsert", ErrorCode::kPermissionDenied,
       kNotHere},
      {"compose admin", Caller::ui("compose-1"), "signature.upsert", ErrorCode::kPermissionDenied,
       kNotHere},
      {"unknown window", Caller::ui("mainx"), "thread.get", ErrorCode::kPermissionDenied,
       "unknown window"},
      {"printer", Caller::ui("printer"), "thread.get", ErrorCode::kPermissionDenied,
       "unknown window"},
      {"empty label", Caller::ui(""), "thread.get", ErrorCode::kPermissionDenied, "unknown window"},
      // Labels are matched exactly, case included; the compose prefix alone is a compose window.
      {"Main", Caller::ui("Main"), "thread.get", ErrorCode::kPermissionDenied, "unknown window"},
      {"compose without dash", Caller::ui("compose"), "draft.update", ErrorCode::kPermissionDenied,
       "unknown window"},
      {"bare compose prefix", Caller::ui("compose-"), "draft.update", {}, ""},
      {"mcp not in mask", mcp_with({Scope::kRead}), "thread.print", ErrorCode::kPermissionDenied,
       "caller may not invoke this operation"},
      {"mcp only op", mcp_with({Scope::kRead}), "attachment.get", {}, ""},
      {"ui on mcp-only op", Caller::ui("main"), "attachment.get", ErrorCode::kPermissionDenied,
       "caller may not invoke this operation"},
      {"mask before window", Caller::ui("mainx"), "attachment.get", ErrorCode::kPermissionDenied,
       "caller may not invoke this operation"},
      {"mcp admin lacks read", mcp_with({Scope::kAdmin}), "thread.list",
       ErrorCode::kInsufficientScope, "caller lacks the required scope"},
      {"mcp no scopes", mcp_with({}), "thread.list", ErrorCode::kInsufficientScope,
       "caller lacks the required scope"},
      {"workflow send", Caller::workflow(3, {AccountId(1)}), "draft.send",
       ErrorCode::kPermissionDenied, "caller may not invoke this operation"},
      {"workflow admin", Caller::workflow(3, {AccountId(1)}), "thread.export",
       ErrorCode::kInsufficientScope, "caller lacks the required scope"},
      {"workflow draft", Caller::workflow(3, {AccountId(1)}), "ai.draft.start", {}, ""},
      {"system focus", Caller::system(), "window.focusMain", {}, ""},
      {"system ui-only", Caller::system(), "settings.patch", ErrorCode::kPermissionDenied,
       "caller may not invoke this operation"},
  };
  for (const auto& c : cases) {
    auto result = c.caller.authorize(catalogued(c.op));
    // An allowed case has to leave the loop here, since the checks below read error(), which a
    // successful result does not have.
    if (!c.code) {
      EXPECT_TRUE(result.has_value()) << c.label << ": " << (result ? "" : result.error().message);
      continue;
    }
    // ASSERT rather than EXPECT: going on with a successful result would read an error that is not
    // there. It also ends the whole test, so the rows after a wrongly allowed one are not tried in
    // that run.
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().code, *c.code) << c.label;
    EXPECT_EQ(result.error().message, c.message) << c.label;
    // Holds for refusals of both codes: repeating the same call cannot help, and no details are
    // attached.
    EXPECT_FALSE(result.error().retryable) << c.label;
    EXPECT_FALSE(result.error().details.has_value()) << c.label;
  }
}

// Window rules on an operation's own fields: the flags, kind and writes decide, and labels
// match exactly (Unicode white space around "main" is another label).
TEST(CallerAuthorize, WindowRulesOnSpecFields) {
  // Builds a specification without the catalogue, so one field can be varied at a time. The caller
  // mask is fixed to kUi, which keeps the mask check from refusing first and hiding the window
  // rule under test.
  const auto spec = [](std::string name, Scope scope, OpKind kind, bool main_only,
                       std::vector<Topic> writes) {
    OpSpec s;
    s.name = std::move(name);
    s.callers = caller_bits::kUi;
    s.scope = scope;
    s.kind = kind;
    s.main_only = main_only;
    s.writes = std::move(writes);
    return s;
  };
  struct Case {
    const char* window;
    OpSpec spec;
    // No code is stored, as every refusal in this table is kPermissionDenied; only the text tells
    // a known window without access from an unknown one.
    const char* message;  // empty: allowed
  };
  constexpr const char* kNotHere = "operation not available in this window";
  // Rows are near twins that differ in the deciding field. For print, a kRead query without writes
  // passes, while main_only, scope kDraft or a single written topic each refuse it. For meeting,
  // the dot belongs to the prefix: meeting.x passes and meetingx does not, and settings.get is
  // refused once its kind is a command. A compose window may run a command that writes kThread,
  // but not a main_only one.
  const Case cases[] = {
      {"meeting", spec("meeting.x", Scope::kAdmin, OpKind::kCommand, false, {}), ""},
      {"meeting", spec("meeting.x", Scope::kRead, OpKind::kQuery, true, {}), kNotHere},
      {"meeting", spec("meetingx", Scope::kRead, OpKind::kQuery, false, {}), kNotHere},
      {"meeting", spec("settings.get", Scope::kRead, OpKind::kCommand, false, {}), kNotHere},
      {"meeting", spec("shell.systemFormats", Scope::kRead, OpKind::kQuery, true, {}), kNotHere},
      {"print", spec("a.b", Scope::kRead, OpKind::kQuery, true, {}), kNotHere},
      {"print", spec("a.b", Scope::kDraft, OpKind::kQuery, false, {}), kNotHere},
      {"print", spec("a.b", Scope::kRead, OpKind::kQuery, false, {Topic::kThread}), kNotHere},
      {"print", spec("a.b", Scope::kRead, OpKind::kQuery, false, {}), ""},
      {"compose-1", spec("a.b", Scope::kSend, OpKind::kCommand, true, {}), kNotHere},
      {"compose-1", spec("a.b", Scope::kRead, OpKind::kCommand, false, {Topic::kThread}), ""},
      {"main", spec("a.b", Scope::kAdmin, OpKind::kCommand, true, {Topic::kThread}), ""},
      {"main\u00a0", spec("a.b", Scope::kRead, OpKind::kQuery, false, {}), "unknown window"},
      {" main", spec("a.b", Scope::kRead, OpKind::kQuery, false, {}), "unknown window"},
      {"Compose-1", spec("a.b", Scope::kRead, OpKind::kQuery, false, {}), "unknown window"},
      {"print\u3000", spec("a.b", Scope::kRead, OpKind::kQuery, false, {}), "unknown window"},
  };
  for (const auto& c : cases) {
    auto result = Caller::ui(c.window).authorize(c.spec);
    // Many rows share the operation name a.b, so the window is put in front to help find the
    // failing row.
    const std::string label = std::string(c.window) + " " + c.spec.name;
    // Compares the text; comparing the const char* itself with a literal would compare addresses.
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(result.has_value()) << label << ": " << (result ? "" : result.error().message);
      continue;
    }
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_EQ(result.error().code, ErrorCode::kPermissionDenied) << label;
    EXPECT_EQ(result.error().message, c.message) << label;
  }
}

TEST(CallerAuthorize, UiWithoutWindowIsUnknown) {
  Caller caller = Caller::ui("main");
  // An absent window has to end like an empty label does in the first table: refused, not taken
  // for main.
  caller.window.reset();
  auto result = caller.authorize(catalogued("thread.get"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "unknown window");
}

// An outside caller that lost its identity must not act as the system principal.
TEST(CallerAuthorize, OutsideCallerWithoutIdIsRefused) {
  // The client holds kRead, and a scope failure would carry kInsufficientScope, so the
  // kPermissionDenied expected below comes from the missing identity and not from the scopes.
  Caller mcp = Caller::mcp(7, {Scope::kRead}, {AccountId(1)});
  mcp.client.reset();
  Caller workflow = Caller::workflow(9, {AccountId(1)});
  workflow.run.reset();
  for (const Caller& caller : {mcp, workflow}) {
    auto result = caller.authorize(catalogued("thread.list"));
    ASSERT_THAT(result, ErrorIs(Field(&ApiError::code, ErrorCode::kPermissionDenied)));
    EXPECT_FALSE(caller.principal() == Principal::system());
    // A principal without an id does not even equal itself, much as NaN does not. Two callers that
    // both lost their identity therefore never match each other in an equality test, for instance
    // one asking whether the same principal is back.
    EXPECT_FALSE(caller.principal() == caller.principal());
  }
}

// Equality and text form differ on purpose for windows: main and compose-2 are one principal,
// while encode() keeps the window label. Code that needs to tell windows apart cannot rely on the
// principal.
TEST(CallerPrincipal, EqualityAndTextForm) {
  EXPECT_EQ(Caller::ui("main").principal(), Caller::ui("compose-2").principal());
  EXPECT_EQ(Caller::mcp(7, {}, {}).principal(), Principal::mcp_client(7));
  EXPECT_FALSE(Caller::mcp(7, {}, {}).principal() == Principal::mcp_client(8));
  // The kind is part of the identity: workflow 7 and MCP client 7 share a number and are still
  // different principals.
  EXPECT_FALSE(Caller::workflow(7, {}).principal() == Principal::mcp_client(7));
  EXPECT_EQ(Caller::system().principal(), Principal::system());
  EXPECT_EQ(Caller::mcp(7, {}, {}).encode(), "mcp:7");
  EXPECT_EQ(Caller::ui("main").encode(), "ui:main");
  EXPECT_EQ(Caller::workflow(12, {}).encode(), "workflow:12");
  EXPECT_EQ(Caller::system().encode(), "system");
}

// approval_consumed is held through a pointer, so a plain copy of the caller could share the flag
// with its source. The test therefore checks both that the new flag starts false and that the
// pointer itself differs; the window must survive.
TEST(CallerFresh, NewApprovalFlagEachCall) {
  Caller caller = Caller::ui("main");
  caller.approval_consumed->store(true);
  Caller fresh = caller.fresh();
  EXPECT_FALSE(fresh.approval_consumed->load());
  EXPECT_NE(fresh.approval_consumed, caller.approval_consumed);
  EXPECT_EQ(fresh.window, caller.window);
}

}  // namespace
}  // namespace orvel::kernel
