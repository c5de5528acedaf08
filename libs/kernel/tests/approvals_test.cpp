// The approvals host and the approval operations on a real database: summary limits,
// digest binding, one consumption, lazy expiry, decisions and their handlers.
#include "test_support.h"

#include "orvel/kernel/approvals.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/testing/expected.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvel::kernel {
namespace {

using nlohmann::json;
using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using testing_support::ApiErrorIs;

// Drives approvals from request to consumption against a kernel fixture, checking the answers and
// the stored rows together. A request binds a summary and a payload digest to a caller and an
// expiry; the tests then check, decide or consume it, either through the host inside a write
// transaction or through the registered operations. Expiry is lazy, so tests move the shared fake
// clock first and then make a call that notices it. Several tests write a state straight into the
// row store to reach a starting point without a decision, while the operation tests go through the
// dispatcher or the raw handler.
constexpr TimeMs kHour = 3'600'000;

// Adds approval shortcuts to the kernel fixture. Each host or row call gets a write transaction of
// its own, so a later step in a test reads what an earlier one committed.
struct ApprovalsTest : testing_support::KernelFixture {
  ApprovalHost& host() { return *kernel.approvals; }

  // Builds a request that passes validation, so a test changes just the part it is about. The
  // digest covers the payload text, and a later check or consume must present the same text. The
  // expiry is one hour from the clock at the time of this call, not of the later request. The
  // account argument sets the approval's own account; the one inside the summary stays 1.
  ApprovalRequest send_request(Caller caller, const std::string& payload = "draft v1",
                               std::optional<AccountId> account = AccountId(1)) {
    return ApprovalRequest{
        .caller = std::move(caller),
        .kind = ApprovalKind::kMcpSend,
        .account_id = account,
        .summary = SendSummary{contract::ids::DraftId::generate(), 3, AccountId(1), {}, "Hello"},
        .payload_hash = approval::sha256(payload),
        .expires_at = clock->now() + kHour};
  }

  // Unwraps to the new id, or to the ApiError that the host refused the request with.
  std::expected<ApprovalId, ApiError> request(const ApprovalRequest& ask) {
    return tx<ApprovalId>([&](store::WriteTx& t) { return host().request(t, ask); });
  }

  // Hashes the payload here, so a test names the text being sent and the host compares digests.
  std::expected<void, ApiError> consume(const Caller& caller, const ApprovalId& id,
                                        const std::string& payload) {
    return tx<void>([&](store::WriteTx& t) {
      return host().consume(t, caller, id, approval::sha256(payload));
    });
  }

  // Reads the stored row, not an answer built from it, which is how tests tell a written state
  // from a computed one. When the read fails or finds nothing, the expectation is recorded and a
  // default row comes back, so the caller never dereferences an empty value.
  ApprovalRow row(const ApprovalId& id) {
    auto found = tx<std::optional<ApprovalRow>>(
        [&](store::WriteTx& t) { return kernel.rows->approval_get(t, id); });
    EXPECT_TRUE(found && *found);
    return found.value_or(std::nullopt).value_or(ApprovalRow{});
  }

  // Overwrites the state and decision time directly in the store. No decision runs, so on_decided
  // handlers are not called and the expiry is not extended, unlike an approval through
  // approval.decide. The assertion leaves this helper only; the calling test goes on after a
  // failure.
  void set_state(const ApprovalId& id, ApprovalState state, std::optional<TimeMs> decided) {
    auto stored = row(id);
    stored.state = state;
    stored.decided_at = decided;
    ASSERT_THAT(tx<void>([&](store::WriteTx& t) { return kernel.rows->approval_put(t, stored); }),
                IsOk());
  }

  // Registers the approval operations in a fresh registry that the dispatcher then owns. Handlers
  // added with on_decided live in the host, so they apply to dispatchers built before or after
  // them.
  Dispatcher dispatcher() {
    Registry registry;
    register_approval_ops(registry);
    return Dispatcher(std::move(registry), ctx(), io.get_executor());
  }

  // Runs one operation to its result. The default caller is the main window, the one that
  // approval.decide accepts.
  OpResult call(Dispatcher& d, const std::string& op, json input,
                Caller caller = Caller::ui("main")) {
    return drive(d.call(op, std::move(caller), std::move(input)));
  }
};

TEST_F(ApprovalsTest, RequestLimitsByVariant) {
  const std::string query200(200, 'q');
  // 200 characters in 400 bytes: a limit that counted bytes would refuse it where 200 characters
  // are allowed.
  const std::string multibyte200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC3\xA9";  // one character, two bytes
    return s;
  }();
  // A research request whose digest matches its queries unless a case passes another one, so a
  // case can break the binding without breaking the query rule.
  auto research = [&](std::vector<std::string> queries, std::optional<Digest> digest = {}) {
    ApprovalRequest ask = send_request(Caller::system());
    ask.kind = ApprovalKind::kResearchQueries;
    // The hash must be taken before the queries are moved into the summary below; afterwards the
    // vector would no longer hold them.
    ask.payload_hash = digest.value_or(approval::research_queries_hash(queries));
    ask.summary =
        ResearchQueriesSummary{contract::ids::ResearchId(1), ThreadId(2), std::move(queries)};
    return ask;
  };
  // A workflow step whose digest is the hash of the preview text itself. As with the queries, the
  // text is hashed before it is moved.
  auto preview = [&](std::string text, std::string key = "flow.step") {
    ApprovalRequest ask = send_request(Caller::workflow(5, {AccountId(1)}));
    ask.kind = ApprovalKind::kWorkflowStep;
    ask.payload_hash = approval::sha256(text);
    ask.summary =
        WorkflowStepPreviewSummary{contract::ids::FlowRunId(5), 1, std::move(key), std::move(text)};
    return ask;
  };
  // Takes the request by value and hands back the changed copy, which lets a case alter one field
  // inside the table's initializer.
  auto with = [&](ApprovalRequest ask, auto change) {
    change(ask);
    return ask;
  };
  const std::string research_message =
      "research queries: 1-5 non-empty queries of at most 200 chars";
  struct Case {
    const char* name;
    ApprovalRequest ask;
    std::optional<ApiError> error;  // none: accepted
  };
  // Each refused case names the exact code and message, so a request turned down by a different
  // rule fails the test. The digest case hashes the array with a space after its comma, while the
  // binding uses the compact form without one, so equal JSON values are not enough: the bytes must
  // match. In the last case the caller has account 2 and the approval account 1, and the answer is
  // not found rather than a permission error.
  const Case cases[] = {
      {"five queries of 200 characters", research({query200, multibyte200, "a", "b", "c"}), {}},
      {"six queries", research({"a", "b", "c", "d", "e", "f"}),
       ApiError(ErrorCode::kValidationFailed, research_message)},
      {"a blank query", research({"a", " \t\xE2\x80\x83"}),
       ApiError(ErrorCode::kValidationFailed, research_message)},
      {"201 characters", research({query200 + "x"}),
       ApiError(ErrorCode::kValidationFailed, research_message)},
      {"a query of next-line and line separators", research({"a", "\xC2\x85\xE2\x80\xA8"}),
       ApiError(ErrorCode::kValidationFailed, research_message)},
      {"a zero-width space is no white space", research({"\xE2\x80\x8B"}), {}},
      // Of two faults, the query rule is reported before the digest, and the expiry first.
      {"six queries and a wrong digest",
       research({"a", "b", "c", "d", "e", "f"}, approval::sha256("x")),
       ApiError(ErrorCode::kValidationFailed, research_message)},
      {"expiry past and six queries",
       with(research({"a", "b", "c", "d", "e", "f"}),
            [&](auto& a) { a.expires_at = clock->now() - 1; }),
       ApiError(ErrorCode::kValidationFailed, "approval expiry must be in the future")},
      {"digest with spaces", research({"a", "b"}, approval::sha256("[\"a\", \"b\"]")),
       ApiError(ErrorCode::kValidationFailed, "approval hash does not bind the research queries")},
      {"expiry now",
       with(send_request(Caller::system()), [&](auto& a) { a.expires_at = clock->now(); }),
       ApiError(ErrorCode::kValidationFailed, "approval expiry must be in the future")},
      {"long subject",
       with(send_request(Caller::system()),
            [](auto& a) { std::get<SendSummary>(a.summary).subject = std::string(1001, 's'); }),
       ApiError(ErrorCode::kValidationFailed, "approval subject too long")},
      {"preview", preview("Send the report"), {}},
      {"blank preview", preview("   "),
       ApiError(ErrorCode::kValidationFailed, "approval preview must be 1-1000 characters")},
      {"long description key", preview("ok", std::string(201, 'k')),
       ApiError(ErrorCode::kValidationFailed, "approval description key too long")},
      {"preview digest",
       with(preview("Send the report"), [](auto& a) { a.payload_hash = approval::sha256("x"); }),
       ApiError(ErrorCode::kValidationFailed, "approval hash does not bind the preview")},
      {"external write",
       with(send_request(Caller::system()),
            [](auto& a) {
              // The kind stays kMcpSend in this case and in the other external-write ones, and the
              // one within its limits is accepted. The length rules therefore follow the summary's
              // variant, not the kind.
              a.summary = ExternalWriteSummary{"s", std::string(201, 't'), "{}"};
            }),
       ApiError(ErrorCode::kValidationFailed, "approval summary text too long")},
      // Each limit counts characters, not bytes: at the limit passes, one more fails.
      {"preview of 1000 characters",
       preview(multibyte200 + multibyte200 + multibyte200 + multibyte200 + multibyte200),
       {}},
      {"preview of 1001 characters",
       preview(multibyte200 + multibyte200 + multibyte200 + multibyte200 + multibyte200 + "x"),
       ApiError(ErrorCode::kValidationFailed, "approval preview must be 1-1000 characters")},
      {"description key of 200 characters", preview("ok", multibyte200), {}},
      {"step without preview, long key",
       with(
           send_request(Caller::system()),
           [](auto& a) {
             // The key limit holds for this variant too, which has no preview text, and it is the
             // same 200 characters.
             a.summary = WorkflowStepSummary{contract::ids::FlowRunId(5), 1, std::string(201, 'k')};
           }),
       ApiError(ErrorCode::kValidationFailed, "approval description key too long")},
      {"subject of 1000 characters",
       with(send_request(Caller::system()),
            [&](auto& a) {
              // Five times 200 gives 1000 characters in 2000 bytes, exactly at the subject limit.
              std::get<SendSummary>(a.summary).subject =
                  multibyte200 + multibyte200 + multibyte200 + multibyte200 + multibyte200;
            }),
       {}},
      {"external write at its limits",
       with(send_request(Caller::system()),
            [&](auto& a) {
              // The limits differ by field: 200 characters for each of the first two texts and
              // 1000 for the arguments. The digest is still that of "draft v1", so a request does
              // not tie it to the arguments for this variant.
              a.summary = ExternalWriteSummary{multibyte200, multibyte200, std::string(1000, 'a')};
            }),
       {}},
      {"external write server of 201",
       with(send_request(Caller::system()),
            [](auto& a) {
              // One over in the first field alone, with the others short, so the refusal can come
              // from no other field.
              a.summary = ExternalWriteSummary{std::string(201, 's'), "t", "{}"};
            }),
       ApiError(ErrorCode::kValidationFailed, "approval summary text too long")},
      {"external write arguments of 1001",
       with(send_request(Caller::system()),
            [](auto& a) {
              // 1001 passes the arguments' limit by one and gives the same message as the two
              // shorter fields.
              a.summary = ExternalWriteSummary{"s", "t", std::string(1001, 'a')};
            }),
       ApiError(ErrorCode::kValidationFailed, "approval summary text too long")},
      {"another account", send_request(Caller::mcp(3, {}, {AccountId(2)})),
       ApiError(ErrorCode::kNotFound, "account not found")},
  };
  for (const auto& c : cases) {
    auto id = request(c.ask);
    if (!c.error) {
      EXPECT_THAT(id, IsOk()) << c.name;
      continue;
    }
    EXPECT_THAT(id, ErrorIs(ApiErrorIs(c.error->code, c.error->message))) << c.name;
  }
  // Pins the digest to the hash of compact JSON text: a line feed, a quote and a backslash are
  // written as two-character escapes.
  EXPECT_EQ(approval::research_queries_hash({"a", "b\n\"c\\"}),
            approval::sha256("[\"a\",\"b\\n\\\"c\\\\\"]"));
}

// Needs no database, since the hash depends on the queries alone. The bytes of the escaped text
// are part of the binding: another JSON writer that escapes differently would give another digest
// for the same queries.
TEST(ResearchQueriesHash, EscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string query;
    std::string json;
  };
  const Case cases[] = {
      {"\b\f\r\t", "\\b\\f\\r\\t"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {std::string("\0", 1), "\\u0000"},
      {"\x7f/", "\x7f/"},
      {"\u00e9\u2028\u3000", "\u00e9\u2028\u3000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval::research_queries_hash({c.query}), approval::sha256("[\"" + c.json + "\"]"))
        << c.json;
  }
}

// Follows one accepted request into its three outcomes: the stored row, the event on the bus and
// the info shown to a client.
TEST_F(ApprovalsTest, RequestStoresPendingRowAndAnnouncesIt) {
  // Subscribes before the request is made, so that the event has a receiver when it is sent.
  auto listener = bus.subscribe();
  auto id = request(send_request(Caller::mcp(7, {}, {AccountId(1)})));
  ASSERT_THAT(id, IsOk());
  auto stored = row(*id);
  EXPECT_EQ(stored.state, ApprovalState::kPending);
  // The caller is kept as text; approval::info below parses the origin and the client id back out
  // of it.
  EXPECT_EQ(stored.caller, "mcp:7");
  EXPECT_EQ(stored.created_at, kStart);
  EXPECT_EQ(stored.id.value().version(), 7);
  // try_recv does not wait, so the event must already be queued by the time the request has
  // returned.
  auto event = listener.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<ApprovalEvent>(*event), (ApprovalEvent{*id, ApprovalKind::kMcpSend}));
  auto shown = approval::info(stored);
  EXPECT_EQ(shown.requester.origin, contract::enums::Origin::kMcp);
  EXPECT_EQ(shown.requester.mcp_client_id, contract::ids::McpClientId(7));
  // The row holds the raw digest, and the shown info carries it as hex text.
  EXPECT_EQ(shown.payload_hash, kstore::hex32(approval::sha256("draft v1")));
  EXPECT_EQ(shown.decided_at, std::nullopt);
  EXPECT_EQ(shown.account_ids, (std::vector<AccountId>{AccountId(1)}));
}

// The digest is compared before the expiry is looked at, so a wrong payload learns nothing of the
// expiry and does not trigger the write that stores it.
TEST_F(ApprovalsTest, CheckBindsTheDigestAndExpiresLazily) {
  auto id = request(send_request(Caller::system())).value();
  auto check = [&](const std::string& payload) {
    return tx<ApprovalCheck>(
        [&](store::WriteTx& t) { return host().check(t, id, approval::sha256(payload)); });
  };
  EXPECT_THAT(check("draft v1"), IsOkAndHolds(ApprovalCheck::kPending));
  EXPECT_THAT(check("draft v2"), IsOkAndHolds(ApprovalCheck::kMismatch));
  set_state(id, ApprovalState::kApproved, kStart + 5);
  // The request was made at the start time with one hour to run, so this puts the clock exactly on
  // the expiry.
  clock->advance(kHour);
  // The database revision shows whether anything was written, which the returned check value alone
  // could not.
  const auto rev = db->current_rev();
  EXPECT_THAT(check("draft v2"), IsOkAndHolds(ApprovalCheck::kMismatch));
  EXPECT_EQ(db->current_rev(), rev) << "a mismatch writes nothing, even past expiry";
  // The same moment with the right payload: this check both answers Expired and stores it.
  EXPECT_THAT(check("draft v1"), IsOkAndHolds(ApprovalCheck::kExpired));
  EXPECT_EQ(row(id).state, ApprovalState::kExpired);
  EXPECT_EQ(row(id).decided_at, kStart + 5) << "an approved row keeps its decision time";
  // An unknown id is an error, not one of the ApprovalCheck values.
  EXPECT_THAT(tx<ApprovalCheck>([&](store::WriteTx& t) {
                return host().check(t, ApprovalId::generate(), approval::sha256("x"));
              }),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "approval not found")));
}

// An approval lives until its expiry and not at it: a check one millisecond before sees the
// state as it is, at the expiry it sees Expired, and a consume at the expiry is refused as
// not approved (pending ones take the expiry as their decision time, approved ones keep
// theirs).
TEST_F(ApprovalsTest, ExpiryTakesEffectAtTheExpiryMoment) {
  struct Case {
    const char* name;
    ApprovalState state;
    TimeMs offset;  // from the expiry
    ApprovalCheck seen;
  };
  // A rejected approval stays rejected past its expiry; only the pending and approved rows here
  // turn into Expired.
  const Case cases[] = {
      {"pending before", ApprovalState::kPending, -1, ApprovalCheck::kPending},
      {"pending at", ApprovalState::kPending, 0, ApprovalCheck::kExpired},
      {"approved before", ApprovalState::kApproved, -1, ApprovalCheck::kApproved},
      {"approved at", ApprovalState::kApproved, 0, ApprovalCheck::kExpired},
      {"rejected after", ApprovalState::kRejected, 5, ApprovalCheck::kRejected},
  };
  const TimeMs start = clock->now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case moves the clock forward, so it is set back first; otherwise the next request and
    // its expiry would start from the previous case's end.
    clock->set(start);
    const ApprovalRequest ask = send_request(Caller::system());
    auto id = request(ask).value();
    // A pending row has no decision time. The others get start + 1, which differs from the expiry
    // and so shows which of the two was kept.
    const std::optional<TimeMs> decided =
        c.state == ApprovalState::kPending ? std::nullopt : std::optional<TimeMs>(start + 1);
    set_state(id, c.state, decided);
    clock->set(ask.expires_at + c.offset);
    EXPECT_THAT(tx<ApprovalCheck>([&](store::WriteTx& t) {
                  return host().check(t, id, approval::sha256("draft v1"));
                }),
                IsOkAndHolds(c.seen));
    if (c.seen == ApprovalCheck::kExpired) {
      EXPECT_EQ(row(id).state, ApprovalState::kExpired);
      // With the clock standing at the expiry, a pending row ends with expires_at as its decision
      // time, and an approved one still has start + 1.
      EXPECT_EQ(row(id).decided_at, decided.value_or(ask.expires_at));
    }
    // The check before this has already stored any expiry, so the consume meets a row in its final
    // state. Pending, expired and rejected rows get the same refusal.
    auto consumed = consume(Caller::ui("main"), id, "draft v1");
    if (c.seen == ApprovalCheck::kApproved) {
      EXPECT_THAT(consumed, IsOk());
    } else {
      ASSERT_FALSE(consumed);
      EXPECT_EQ(consumed.error().code, ErrorCode::kApprovalRequired);
      EXPECT_EQ(consumed.error().message, "user approval required");
    }
  }
}

// Walks one approval through its refusals before the one consume that succeeds. The order matters:
// each refused attempt must leave the row usable, or the successful consume further down would
// fail.
TEST_F(ApprovalsTest, ConsumedOnceByItsOwnClientWithItsOwnPayload) {
  const Caller client = Caller::mcp(7, {}, {AccountId(1)});
  auto id = request(send_request(client)).value();
  auto required = consume(client, id, "draft v1");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().code, ErrorCode::kApprovalRequired);
  // The error carries the approval's id, so the client can tell which approval it has to wait for.
  EXPECT_EQ(required.error().details,
            contract::error::ErrorDetails{contract::error::details::Approval{id}});
  set_state(id, ApprovalState::kApproved, kStart);

  // A different client, or the same client without the approval's account, gets the answer for an
  // unknown id, which does not reveal that the approval exists.
  EXPECT_THAT(consume(Caller::mcp(8, {}, {AccountId(1)}), id, "draft v1"),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "approval not found")));
  EXPECT_THAT(consume(Caller::mcp(7, {}, {AccountId(2)}), id, "draft v1"),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "approval not found")));
  // The right client with another payload gets a conflict instead, and the row stays approved.
  EXPECT_THAT(consume(client, id, "draft v2"),
              ErrorIs(ApiErrorIs(ErrorCode::kConflict, "approval binds a different payload")));
  // The caller's flag is still false after the refused attempts and turns true with the successful
  // consume.
  EXPECT_FALSE(client.approval_consumed->load());
  EXPECT_THAT(consume(client, id, "draft v1"), IsOk());
  EXPECT_TRUE(client.approval_consumed->load());
  EXPECT_EQ(row(id).state, ApprovalState::kConsumed);
  // The row is now consumed, so even the same client and payload need a new approval.
  auto again = consume(client, id, "draft v1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::kApprovalRequired);

  // The front end may consume any approval.
  auto other = request(send_request(client, "other")).value();
  set_state(other, ApprovalState::kApproved, kStart);
  EXPECT_THAT(consume(Caller::ui("main"), other, "other"), IsOk());
}

// The result is nested on purpose. The outer layer says whether the transaction committed, the
// inner one whether the caller may go on. Returning the refusal as an ordinary value lets the new
// approval row commit along with it; as an outer error it would roll the row back.
TEST_F(ApprovalsTest, RequireAsksOnlyOutsideCallers) {
  auto by_user = tx<std::expected<void, ApiError>>(
      [&](store::WriteTx& t) { return host().require(t, send_request(Caller::ui("main"))); });
  ASSERT_THAT(by_user, IsOk());
  EXPECT_THAT(*by_user, IsOk());
  // The main window goes straight through and leaves no approval row behind.
  EXPECT_TRUE(tx<std::vector<ApprovalRow>>([&](store::WriteTx& t) {
                return kernel.rows->approval_list(t, false);
              })->empty());
  auto by_client = tx<std::expected<void, ApiError>>([&](store::WriteTx& t) {
    return host().require(t, send_request(Caller::mcp(2, {}, {}), "x", std::nullopt));
  });
  ASSERT_THAT(by_client, IsOk()) << "the approval row commits";
  ASSERT_FALSE(*by_client);
  EXPECT_EQ(by_client->error().code, ErrorCode::kApprovalRequired);
  auto rows = tx<std::vector<ApprovalRow>>(
      [&](store::WriteTx& t) { return kernel.rows->approval_list(t, false); });
  ASSERT_EQ(rows->size(), 1u);
  // The id in the refusal is that of the row just stored, so the client can refer to it once the
  // user has decided.
  EXPECT_EQ(by_client->error().details,
            contract::error::ErrorDetails{contract::error::details::Approval{(*rows)[0].id}});
}

// The origin comes from the text before the colon and the client id from the number after it. A
// number that cannot be read drops the id but keeps the origin.
TEST_F(ApprovalsTest, InfoReadsTheRequesterFromTheCallerText) {
  struct Case {
    std::string caller;
    contract::enums::Origin origin;
    std::optional<std::int64_t> client;
  };
  using contract::enums::Origin;
  // One leading plus is accepted, so "+5" gives 5, but "+-3" is no number. Twenty nines exceed the
  // 64-bit range and give no id rather than a clipped one. An unknown prefix falls back to the
  // system origin.
  const Case cases[] = {
      {"ui:main", Origin::kUser, {}},  {"workflow:12", Origin::kWorkflow, {}},
      {"mcp:42", Origin::kMcp, 42},    {"mcp:+5", Origin::kMcp, 5},
      {"mcp:-3", Origin::kMcp, -3},    {"mcp:+-3", Origin::kMcp, {}},
      {"mcp:abc", Origin::kMcp, {}},   {"mcp:99999999999999999999", Origin::kMcp, {}},
      {"system", Origin::kSystem, {}}, {"other:1", Origin::kSystem, {}}};
  for (const auto& c : cases) {
    ApprovalRow r;
    r.caller = c.caller;
    auto shown = approval::info(r);
    EXPECT_EQ(shown.requester.origin, c.origin) << c.caller;
    // Presence is compared first, so a missing id is reported here; the value is looked at only
    // where one is expected.
    EXPECT_EQ(shown.requester.mcp_client_id.has_value(), c.client.has_value()) << c.caller;
    if (c.client) {
      EXPECT_EQ(shown.requester.mcp_client_id->value(), *c.client) << c.caller;
    }
    EXPECT_EQ(shown.requester.name, std::nullopt);
    EXPECT_TRUE(shown.account_ids.empty());
  }
  // A kind with no registered handlers yields an empty list.
  EXPECT_TRUE(host().handlers_for(ApprovalKind::kExternalWrite).empty());
}

// ---- the operations ------------------------------------------------------------------------

TEST_F(ApprovalsTest, OperationsCarryTheirReviewDescriptions) {
  Registry registry;
  register_approval_ops(registry);
  const std::pair<const char*, const char*> cases[] = {
      {"approval.list", " Pending (or all) approvals for Review."},
      {"approval.decide",
       " Approve or reject (user only; never from a notification). `on_decided` handlers "
       "enqueue the continuation."},
  };
  for (const auto& [name, description] : cases) {
    const OpEntry* entry = registry.find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->spec.description, description) << name;
  }
}

// Three approvals are made at 0, 10 and 20 ms. The second expires at 110 ms, the others after an
// hour, and the third is rejected at once.
TEST_F(ApprovalsTest, ListFiltersAndStoresExpiry) {
  auto d = dispatcher();
  auto first = request(send_request(Caller::system(), "a")).value();
  clock->advance(10);
  auto ask = send_request(Caller::system(), "b");
  ask.expires_at = clock->now() + 100;
  auto second = request(ask).value();
  clock->advance(10);
  auto decided = request(send_request(Caller::system(), "c")).value();
  set_state(decided, ApprovalState::kRejected, clock->now());

  auto ids = [](const OpResult& out) {
    std::vector<std::string> got;
    for (const auto& item : (*out)["items"]) got.push_back(item["approvalId"]);
    return got;
  };
  auto pending = call(d, "approval.list", json::object());
  ASSERT_THAT(pending, IsOk());
  // Newest first: the second request comes before the first, and the rejected one is left out.
  EXPECT_EQ(ids(pending), (std::vector<std::string>{second.to_string(), first.to_string()}));
  // A null status means the same as leaving it out.
  EXPECT_EQ(ids(call(d, "approval.list", json{{"status", nullptr}})), ids(pending));
  EXPECT_EQ(ids(call(d, "approval.list", json{{"status", "all"}})).size(), 3u);
  // An empty kinds list matches nothing; it is not read as no filter.
  EXPECT_EQ(*call(d, "approval.list", json{{"kinds", json::array()}}),
            (json{{"items", json::array()}}));
  EXPECT_EQ(ids(call(d, "approval.list", json{{"status", "all"}, {"kinds", {"mcp_send"}}})).size(),
            3u);

  // The clock now stands at 120 ms, 10 ms past the second approval's expiry.
  clock->advance(100);
  EXPECT_EQ(ids(call(d, "approval.list", json::object())),
            (std::vector<std::string>{first.to_string()}));
  EXPECT_EQ(row(second).state, ApprovalState::kExpired) << "listing stores the expiry";
  // The decision time is the moment the listing noticed the expiry, 120 ms, not the expiry itself
  // at 110 ms.
  EXPECT_EQ(row(second).decided_at, clock->now());
  auto all = call(d, "approval.list", json{{"status", "all"}});
  // In the full list the rejected approval is newest at index 0, so index 1 is the one that
  // expired.
  EXPECT_EQ((*all)["items"][1]["status"], "expired");

  // Status names are case-sensitive, unknown members are refused, and the input must be an object:
  // null is fine as a status but not as the whole input.
  for (const json& bad :
       {json{{"status", "Pending"}}, json{{"state", "all"}}, json(nullptr), json("pending")}) {
    EXPECT_THAT(call(d, "approval.list", bad),
                ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                   "input does not match the operation schema")))
        << bad.dump();
  }
  // An account-limited caller sees only approvals of its accounts.
  Caller limited = Caller::ui("main");
  limited.accounts = std::vector<AccountId>{AccountId(9)};
  EXPECT_EQ(ids(call(d, "approval.list", json{{"status", "all"}}, limited)).size(), 0u);
}

// Handlers run in the same transaction as the decision, so both are kept or neither is. One
// approval serves the whole test: the refused attempts must leave it pending for the later
// approval.
TEST_F(ApprovalsTest, DecideRunsHandlersInsideTheDecision) {
  auto d = dispatcher();
  std::vector<ApprovalDecided> seen;
  bool fail_next = false;
  // The handler holds references to the two locals above, so they have to outlive every decide
  // call below.
  host().on_decided(
      ApprovalKind::kResearchQueries,
      [&](store::WriteTx&, const ApprovalDecided& decided) -> std::expected<void, ApiError> {
        if (fail_next) return std::unexpected(ApiError(ErrorCode::kInternal, "handler broke"));
        seen.push_back(decided);
        return {};
      });
  ApprovalRequest ask = send_request(Caller::system());
  ask.kind = ApprovalKind::kResearchQueries;
  ask.summary = ResearchQueriesSummary{contract::ids::ResearchId(4), ThreadId(5), {"old query"}};
  ask.payload_hash = approval::research_queries_hash({"old query"});
  auto id = request(ask).value();
  // Adds the id to each input, so the cases state just the decision and its edit.
  auto decide = [&](json input) {
    input["approvalId"] = id.to_string();
    return call(d, "approval.decide", std::move(input));
  };

  fail_next = true;
  EXPECT_THAT(decide({{"decision", "approve"}}),
              ErrorIs(ApiErrorIs(ErrorCode::kInternal, "handler broke")));
  EXPECT_EQ(row(id).state, ApprovalState::kPending) << "a failing handler rolls the decision back";
  fail_next = false;

  EXPECT_THAT(
      decide({{"decision", "reject"}, {"edit", {{"type", "researchQueries"}, {"queries", {"x"}}}}}),
      ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "an edit is only valid with approve")));
  EXPECT_THAT(decide({{"decision", "approve"}, {"extra", 1}}),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                 "input does not match the operation schema")));
  EXPECT_THAT(decide({{"decision", "approved"}}),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                 "input does not match the operation schema")));

  // Puts the clock at 3,540,000 ms of the 3,600,000 allowed. Approving then moves the expiry to
  // 3,540,000 + 900,000 = 4,440,000 ms, because the old one would leave less than fifteen minutes
  // to consume it.
  clock->advance(kHour - 60'000);  // one minute before expiry
  auto approved =
      decide({{"decision", "approve"},
              {"edit", {{"type", "researchQueries"}, {"queries", {"new one", "two"}}}}});
  ASSERT_THAT(approved, IsOk());
  EXPECT_EQ((*approved)["status"], "approved");
  EXPECT_EQ((*approved)["summary"]["queries"], (json{"new one", "two"}));
  EXPECT_EQ((*approved)["decidedAt"], clock->now());
  EXPECT_EQ((*approved)["expiresAt"], clock->now() + 900'000) << "consumable 15 minutes on";
  // An edit rebinds the approval: the digest is computed anew from the edited queries, so the old
  // queries would no longer match.
  const auto edited_digest = approval::research_queries_hash({"new one", "two"});
  EXPECT_EQ((*approved)["payloadHash"], kstore::hex32(edited_digest));
  // The failed first attempt returned before recording anything, so the single entry is from the
  // approval that succeeded.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].edited_queries, (std::vector<std::string>{"new one", "two"}));
  // The handler receives the digest of the edited queries, the same one that the answer shows.
  EXPECT_EQ(seen[0].payload_hash, edited_digest);
  EXPECT_EQ(seen[0].decision, ApprovalDecision::kApprove);

  EXPECT_THAT(decide({{"decision", "reject"}}),
              ErrorIs(ApiErrorIs(ErrorCode::kConflict, "approval already decided")));
}

TEST_F(ApprovalsTest, DecideEdgeCases) {
  auto d = dispatcher();
  auto id = request(send_request(Caller::system())).value();
  auto decide = [&](const ApprovalId& which, json input, Caller caller = Caller::ui("main")) {
    input["approvalId"] = which.to_string();
    return call(d, "approval.decide", std::move(input), std::move(caller));
  };
  // An edit needs an approval of research queries; this one is a send. The refusal leaves it
  // pending, as do the next two, which the expiry step further down relies on.
  EXPECT_THAT(decide(id, {{"decision", "approve"},
                          {"edit", {{"type", "researchQueries"}, {"queries", {"q"}}}}}),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "this approval cannot be edited")));
  EXPECT_THAT(decide(ApprovalId::generate(), {{"decision", "approve"}}),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "approval not found")));
  Caller limited = Caller::ui("main");
  limited.accounts = std::vector<AccountId>{AccountId(2)};
  // The approval belongs to account 1 and the caller to account 2, so it is answered like an
  // unknown id.
  EXPECT_THAT(decide(id, {{"decision", "approve"}}, limited),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "approval not found")));

  // A day to run: approving keeps the later expiry. Null edit decides without one.
  auto long_lived = send_request(Caller::system(), "long");
  long_lived.expires_at = clock->now() + 24 * kHour;
  auto kept = request(long_lived).value();
  auto approved = decide(kept, {{"decision", "approve"}, {"edit", nullptr}});
  ASSERT_THAT(approved, IsOk());
  // Approval takes the later of the present expiry and now plus fifteen minutes, so here the 24
  // hours stand.
  EXPECT_EQ((*approved)["expiresAt"], clock->now() + 24 * kHour);

  // Reaches the first approval's expiry exactly; the decision that follows comes too late to
  // approve it.
  clock->advance(kHour);
  auto expired = decide(id, {{"decision", "approve"}});
  ASSERT_THAT(expired, IsOk()) << "deciding an expired approval answers its state";
  EXPECT_EQ((*expired)["status"], "expired");

  // At the end of time the fifteen minutes stop at the last moment rather than wrap.
  constexpr TimeMs kLast = std::numeric_limits<TimeMs>::max();
  clock->set(kLast - 1000);
  auto late_ask = send_request(Caller::system(), "late");
  // The expiry must still lie in the future for the request to pass: 500 ms remain after the
  // clock's position. Approval would add 900,000 ms with only 1000 left in the type, so the sum is
  // held at the maximum.
  late_ask.expires_at = kLast - 500;
  auto late = request(late_ask).value();
  auto late_approved = decide(late, {{"decision", "approve"}});
  ASSERT_THAT(late_approved, IsOk());
  EXPECT_EQ((*late_approved)["expiresAt"], kLast);
}

// An approval without an account belongs to no caller limited to accounts, in the list and in
// a decision alike; a caller with every account sees and decides it.
TEST_F(ApprovalsTest, AccountLimitedCallersNeverReachAnApprovalWithoutAnAccount) {
  auto d = dispatcher();
  auto own = request(send_request(Caller::system(), "own", AccountId(1))).value();
  auto loose = request(send_request(Caller::system(), "loose", std::nullopt)).value();
  Caller limited = Caller::ui("main");
  limited.accounts = std::vector<AccountId>{AccountId(1)};
  auto listed = [&](const Caller& caller) {
    std::vector<std::string> got;
    auto out = call(d, "approval.list", json{{"status", "all"}}, caller);
    EXPECT_THAT(out, IsOk());
    // A failed expectation does not stop the lambda, so this test keeps an error result from being
    // dereferenced.
    if (out) {
      for (const auto& item : (*out)["items"]) got.push_back(item["approvalId"]);
    }
    return got;
  };
  EXPECT_EQ(listed(limited), (std::vector<std::string>{own.to_string()}));
  EXPECT_EQ(listed(Caller::ui("main")).size(), 2u);
  EXPECT_THAT(call(d, "approval.decide",
                   {{"approvalId", loose.to_string()}, {"decision", "reject"}}, limited),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "approval not found")));
  // The refused decision must not have touched the row, or the main window's decision below would
  // meet a conflict.
  EXPECT_EQ(row(loose).state, ApprovalState::kPending);
  auto decided =
      call(d, "approval.decide", {{"approvalId", loose.to_string()}, {"decision", "reject"}});
  ASSERT_THAT(decided, IsOk());
  EXPECT_EQ((*decided)["status"], "rejected");

  // Past its expiry an approval answers its state before the edit is looked at.
  clock->advance(kHour);
  // With a live approval this input would fail, since an edit is not allowed with reject. Here the
  // expired state is answered instead.
  auto expired = call(d, "approval.decide",
                      {{"approvalId", own.to_string()},
                       {"decision", "reject"},
                       {"edit", {{"type", "researchQueries"}, {"queries", {"x"}}}}});
  ASSERT_THAT(expired, IsOk());
  EXPECT_EQ((*expired)["status"], "expired");
}

// The handler checks its caller itself, past the record's limits: only the main window
// decides, and an unreadable input is refused before the caller is looked at.
TEST_F(ApprovalsTest, DecideHandlerRefusesEveryCallerButTheMainWindow) {
  Registry registry;
  register_approval_ops(registry);
  const OpEntry* entry = registry.find("approval.decide");
  ASSERT_NE(entry, nullptr);
  // Takes the handler out of the registry entry and calls it without a dispatcher, so the refusals
  // below come from the handler itself. The reference stays valid because the entry's shared
  // pointer keeps the function alive while the registry exists.
  const auto& fn = *std::get<std::shared_ptr<const UnaryFn>>(entry->handler.fn);
  auto id = request(send_request(Caller::system())).value();
  const json good = {{"approvalId", id.to_string()}, {"decision", "reject"}};
  struct Case {
    const char* name;
    Caller caller;
    json input;
    ErrorCode code;
    const char* message;
  };
  // Being a window is not enough: other window labels are refused like the system caller. The last
  // case has both a bad input, lacking the approval id, and a refused caller, so its error code
  // shows which check comes first.
  const Case cases[] = {
      {"compose window", Caller::ui("compose-1"), good, ErrorCode::kPermissionDenied,
       "approvals are decided by the user in the main window"},
      {"settings window", Caller::ui("settings"), good, ErrorCode::kPermissionDenied,
       "approvals are decided by the user in the main window"},
      {"system", Caller::system(), good, ErrorCode::kPermissionDenied,
       "approvals are decided by the user in the main window"},
      {"bad input first", Caller::system(), json{{"decision", "reject"}},
       ErrorCode::kValidationFailed, "input does not match the operation schema"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(drive(fn(ctx(), c.caller, c.input)), ErrorIs(ApiErrorIs(c.code, c.message)))
        << c.name;
  }
  EXPECT_EQ(row(id).state, ApprovalState::kPending);
  // The same input that was refused above succeeds for the main window, so those refusals were due
  // to the caller alone.
  auto decided = drive(fn(ctx(), Caller::ui("main"), good));
  ASSERT_THAT(decided, IsOk());
  EXPECT_EQ((*decided)["status"], "rejected");
}

}  // namespace
}  // namespace orvel::kernel
