// The call journal on a real database: what a row keeps of a call, how the front end pages
// through the rows, and the exactly-once marks of send decisions.
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/kernel/notifier.h"
#include "orvel/mcp/journal.h"
#include "orvel/mcp/request_send.h"
#include "orvel/store/blob.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/log_capture.h"

namespace orvel::mcp::testing {
namespace {

using nlohmann::json;

class JournalTest : public McpTest {
 protected:
  static journal::McpCallRecord record(const std::vector<std::int64_t>& accounts,
                                       std::string code = "ok", std::int64_t client = 1) {
    journal::McpCallRecord row;
    row.tool = "get_thread";
    for (auto id : accounts) row.account_ids.push_back(AccountId(id));
    row.result_code = std::move(code);
    row.client = McpClientId(client);
    row.digest = journal::digest(json{{"b", 1}, {"a", 2}});
    row.duration_ms = 3;
    row.created_at = kNow;
    return row;
  }
  std::int64_t add(const std::vector<std::int64_t>& accounts, std::string code = "ok",
                   std::int64_t client = 1) {
    auto row = record(accounts, std::move(code), client);
    auto id =
        write<std::int64_t>([row](store::WriteTx& tx) { return journal::insert(tx.conn(), row); });
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  json calls(json input) {
    auto out = call("mcp.calls", std::move(input));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out ? *out : json();
  }
};

TEST_F(JournalTest, RowsKeepOnlyExistingAccountsSortedOnce) {
  add_account(3, "a3@example.com");
  add_account(7, "a7@example.com");
  add(std::vector<std::int64_t>{7, 3, 7, 99});
  const json page = calls(json::object());
  ASSERT_EQ(page["items"].size(), 1U);
  const json& item = page["items"][0];
  EXPECT_EQ(item["accountIds"], json::array({3, 7}));
  EXPECT_EQ(item["ok"], true);
  EXPECT_EQ(item["resultCode"], nullptr);
  EXPECT_EQ(item["actionId"], nullptr);
  // The digest of the compact text with keys in order, never the arguments themselves.
  EXPECT_EQ(item["argsDigest"], tokens::hex(tokens::hash(R"({"a":2,"b":1})")));
}

// While the writer keeps jobs waiting, a call reserves the journal's write job when it starts,
// so the job waits for the writer while the call runs: a writer that queues meanwhile comes
// after it, and the rows ready when the writer reaches the job go in it together. A job that
// finds no row ready writes none, a row that comes later gets a job of its own, and once a job
// found the writer free nothing is reserved.
TEST_F(JournalTest, AReservedJobTakesTheRowsReadyWhenTheWriterReachesIt) {
  add_account(1, "a@example.org");
  const auto rows = [&] {
    auto n = db_->read([](const store::Connection& conn) {
      return conn.query_int64("SELECT count(*) FROM mcp_call");
    });
    return n && *n ? **n : -1;
  };
  auto queue = journal::Queue::make();
  std::optional<WriterHold> hold;
  hold.emplace(*db_);
  auto waited = orvel::testing::spawn_on(io_, queue->append(*db_, record({1})));
  io_.restart();
  io_.poll();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  hold.reset();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return waited->done; }));
  EXPECT_THAT(waited->get(), IsOk());

  std::atomic<int> commits{0};
  db_->watch_writes([&](std::chrono::nanoseconds) { commits.fetch_add(1); });
  hold.emplace(*db_);
  drive(queue->reserve(*db_));
  io_.restart();
  io_.poll();  // the reserved job is in the writer's queue
  std::atomic<std::int64_t> seen_by_later{-1};
  std::thread later([&] {
    (void)db_->write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      auto n = tx.conn().query_int64("SELECT count(*) FROM mcp_call");
      seen_by_later = n && *n ? **n : -1;
      return {};
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto first = orvel::testing::spawn_on(io_, queue->append(*db_, record({1})));
  auto second = orvel::testing::spawn_on(io_, queue->append(*db_, record({1}, "NOT_FOUND")));
  io_.restart();
  io_.poll();
  hold.reset();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return first->done && second->done; }));
  later.join();
  EXPECT_THAT(first->get(), IsOk());
  EXPECT_THAT(second->get(), IsOk());
  EXPECT_EQ(seen_by_later.load(), 3);
  EXPECT_EQ(commits.load(), 3);  // the hold, the reserved job with both rows, the later writer

  // With the writer free, the reserved job runs before the row is ready.
  drive(queue->reserve(*db_));
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return commits.load() == 4; }));
  EXPECT_THAT(drive(queue->append(*db_, record({1}))), IsOk());
  EXPECT_EQ(commits.load(), 5);
  // That job found the writer free: no job is reserved now.
  drive(queue->reserve(*db_));
  io_.restart();
  io_.poll();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(commits.load(), 5);
  EXPECT_EQ(rows(), 4);
  db_->watch_writes({});
  auto page = read<contract::wire::Page<McpCall>>(
      [](const store::Connection& conn) { return journal::page(conn, std::nullopt, {}, 10, {}); });
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->items.size(), 4u);
  EXPECT_EQ(page->items[1].result_code, "NOT_FOUND");
  EXPECT_FALSE(page->items[1].ok);
  EXPECT_TRUE(page->items[0].ok);
}

TEST_F(JournalTest, CodesReadBackAsErrorCodes) {
  add({}, "RATE_LIMITED");
  add({}, "NOT_A_CODE");
  const json items = calls(json::object())["items"];
  EXPECT_EQ(items[0]["resultCode"], "INTERNAL");
  EXPECT_EQ(items[1]["resultCode"], "RATE_LIMITED");
  EXPECT_EQ(items[1]["ok"], false);
}

TEST_F(JournalTest, PagesByDescendingIdBelowTheCursor) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add({}, "ok", i % 2 == 0 ? 1 : 2));
  // Exactly as many rows as the limit: no cursor.
  EXPECT_EQ(calls({{"limit", 5}})["nextCursor"], nullptr);
  const json first = calls({{"limit", 4}});
  ASSERT_EQ(first["items"].size(), 4U);
  EXPECT_EQ(first["items"][0]["mcpCallId"], ids[4]);
  EXPECT_EQ(first["nextCursor"], std::to_string(ids[1]));
  const json rest = calls({{"limit", 4}, {"cursor", first["nextCursor"]}});
  ASSERT_EQ(rest["items"].size(), 1U);
  EXPECT_EQ(rest["items"][0]["mcpCallId"], ids[0]);
  EXPECT_EQ(rest["nextCursor"], nullptr);
  EXPECT_EQ(calls({{"limit", 0}})["items"].size(), 1U);
  EXPECT_EQ(calls({{"mcpClientId", 2}})["items"].size(), 2U);
  EXPECT_EQ(calls({{"cursor", "+" + std::to_string(ids[2])}})["items"].size(), 2U);
}

// Stored values that do not read back as written are read by their own rules; the page never
// holds more than 200 rows; a duration past the signed range is kept as its largest value.
TEST_F(JournalTest, StoredRowsReadBackByTheirOwnRules) {
  exec(
      "INSERT INTO mcp_call(id, client_id, tool, account_ids_json, args_digest, result_code, "
      "action_id, duration_ms, created_at) VALUES "
      "(1, 1, 't', 'not json', x'00', 'ok', 'nope', -5, 1), "
      "(2, 1, 't', '[2,\"x\"]', x'00', 'ok', '6F9619FF-8B86-D011-B42D-00CF4FC964FF', 4, 2)");
  const json items = calls(json::object())["items"];
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[1]["accountIds"], json::array());
  EXPECT_EQ(items[1]["actionId"], nullptr);
  EXPECT_EQ(items[1]["durationMs"], 0);
  EXPECT_EQ(items[0]["accountIds"], json::array());
  EXPECT_EQ(items[0]["actionId"], "6f9619ff-8b86-d011-b42d-00cf4fc964ff");

  auto row = record({});
  row.duration_ms = std::numeric_limits<std::uint64_t>::max();
  ASSERT_THAT(
      write<std::int64_t>([row](store::WriteTx& tx) { return journal::insert(tx.conn(), row); }),
      IsOk());
  EXPECT_EQ(calls(json::object())["items"][0]["durationMs"],
            std::numeric_limits<std::int64_t>::max());
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO mcp_call(id, client_id, tool, account_ids_json, args_digest, result_code, "
      "duration_ms, created_at) SELECT i, 1, 't', '[]', x'00', 'ok', 0, i FROM n");
  const json page = calls({{"limit", 1000}});
  EXPECT_EQ(page["items"].size(), 200U);
  EXPECT_NE(page["nextCursor"], nullptr);
}

TEST_F(JournalTest, CursorsAndInputsThatDoNotRead) {
  struct Case {
    json input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"cursor", "12a"}}, "bad cursor"},
      {{{"cursor", ""}}, "bad cursor"},
      {{{"cursor", "+"}}, "bad cursor"},
      {{{"cursor", "+-3"}}, "bad cursor"},
      {{{"cursor", "99999999999999999999"}}, "bad cursor"},
      {{{"cursor", 12}}, "input does not match the operation schema"},
      {{{"limit", -1}}, "input does not match the operation schema"},
      {{{"limit", 4294967296}}, "input does not match the operation schema"},
  };
  for (const auto& c : cases) {
    auto out = call("mcp.calls", c.input);
    ASSERT_FALSE(out.has_value()) << c.input.dump();
    EXPECT_EQ(out.error().message, c.message) << c.input.dump();
  }
  EXPECT_EQ(journal::read_cursor("-7"), -7);
}

// Attachment bytes as an outside client gets them: at most 5 MiB by the size column or by the
// bytes, another account's attachment reported like a missing one, and a blob that does not
// read answered with the store's own error.
TEST_F(JournalTest, AttachmentBytesWithinTheirLimits) {
  add_account(1, "a@x.org");
  add_account(2, "b@x.org");
  // Staged in pieces and claimed: larger than one transaction's put takes.
  const auto put = [&](std::size_t size, char fill) {
    const std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(fill));
    auto staged = db_->put_blob_chunked("attachment", bytes);
    EXPECT_TRUE(staged.has_value());
    if (!staged) return std::string("0");
    auto claimed = db_->write([&](store::WriteTx& tx) {
      return store::blob::claim_staged(tx, staged->id, staged->sha256);
    });
    EXPECT_TRUE(claimed.has_value());
    return std::to_string(staged->id);
  };
  const std::int64_t kLimit = 5'242'880;
  const auto at_limit = put(kLimit, 'a');
  const auto past_limit = put(kLimit + 1, 'b');
  const auto small = put(3, 'c');
  const auto partial = put(4, 'd');
  exec("UPDATE blob SET state = 'partial' WHERE id = " + partial);
  exec(
      "INSERT INTO conversation(id, account_id, remote_id) VALUES (10, 1, 'c1'), (20, 2, 'c2');"
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
      "is_outgoing, body_state) VALUES (5, 1, 10, 'r5', 0, 0, 0, 'metadata'), "
      "(6, 2, 20, 'r6', 0, 0, 0, 'metadata');"
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger, blob_id) VALUES "
      "(1, 5, '1', 'full.bin', NULL, 5242880, 0, 'save_only', " +
      at_limit +
      "),"
      "(2, 5, '2', 'over.bin', NULL, 5242881, 0, 'save_only', NULL),"
      "(3, 5, '3', 'unsized.bin', NULL, NULL, 0, 'save_only', " +
      past_limit +
      "),"
      "(4, 6, '4', 'other.txt', 'text/plain', 3, 0, 'in_app', " +
      small +
      "),"
      "(5, 5, '5', 'half.txt', 'text/plain', 4, 0, 'in_app', " +
      partial +
      "),"
      "(6, 5, '6', 'later.txt', 'text/plain', 4, 0, 'in_app', NULL)");
  const auto client = kernel::Caller::mcp(1, {Scope::kRead}, {AccountId(1)});
  struct Case {
    std::int64_t id;
    std::optional<ErrorCode> code;  // none: the bytes come back
    std::string message;
  };
  const Case cases[] = {
      {1, std::nullopt, ""},
      {2, ErrorCode::kValidationFailed, "attachment exceeds 5 MB"},
      {3, ErrorCode::kValidationFailed, "attachment exceeds 5 MB"},
      {4, ErrorCode::kNotFound, "attachment not found"},
      {99, ErrorCode::kNotFound, "attachment not found"},
      {5, ErrorCode::kNotFound, "not found"},
      {6, ErrorCode::kInternal, "service not wired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto out = call("attachment.get", {{"attachmentId", c.id}}, client);
    if (!c.code) {
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ((*out)["size"], kLimit);
      EXPECT_EQ((*out)["mime"], "application/octet-stream");
      EXPECT_EQ((*out)["base64"].get_ref<const std::string&>().size(), (kLimit + 2) / 3 * 4);
      continue;
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error(), ApiErrorIs(*c.code, c.message));
    EXPECT_FALSE(out.error().retryable);
    EXPECT_FALSE(out.error().details.has_value());
  }
}

TEST_F(JournalTest, DecisionRowsAreFoundByTheirApproval) {
  add_account(4, "a4@example.com");
  const auto approval = contract::ids::ApprovalId::generate();
  const auto other = contract::ids::ApprovalId::generate();
  auto seen = [&](const contract::ids::ApprovalId& id) {
    return read<bool>(
        [id](const store::Connection& conn) { return request_send::decision_journaled(conn, id); });
  };
  EXPECT_THAT(seen(approval), IsOkAndHolds(false));
  journal(1, "[4]", kNow);
  journal(1, "[4]", kNow);
  const auto row = write<std::int64_t>([&](store::WriteTx& tx) -> Result<std::int64_t> {
    return request_send::journal_decision(tx.conn(), McpClientId(1), approval, AccountId(4),
                                          request_send::Decision::kExpired, std::nullopt, kNow);
  });
  ASSERT_THAT(row, IsOk());
  EXPECT_THAT(seen(approval), IsOkAndHolds(true));
  EXPECT_THAT(seen(other), IsOkAndHolds(false));
  const json item = calls(json::object())["items"][0];
  EXPECT_EQ(item["mcpCallId"], *row) << "the new row's id";
  EXPECT_EQ(item["tool"], "request_send:decision");
  EXPECT_EQ(item["resultCode"], "APPROVAL_REQUIRED");
  EXPECT_EQ(item["accountIds"], json::array({4}));
  EXPECT_EQ(item["durationMs"], 0);
}

// Only the client named in the draft's creator text sends it: exactly "mcp:" and its decimal
// id, nothing like it.
TEST_F(JournalTest, OnlyTheCreatingClientMaySendADraft) {
  add_account(1, "a@x.org");
  struct Case {
    const char* creator;  // SQL text of the column; none: no draft row
    std::optional<ErrorCode> code;
    std::string message;
  };
  const std::string denied = "only the client that created this draft can send it";
  const std::vector<Case> cases = {
      {"'mcp:7'", std::nullopt, ""},
      {"NULL", ErrorCode::kPermissionDenied, denied},
      {"'mcp:8'", ErrorCode::kPermissionDenied, denied},
      {"'mcp:07'", ErrorCode::kPermissionDenied, denied},
      {"'MCP:7'", ErrorCode::kPermissionDenied, denied},
      {"'mcp:7 '", ErrorCode::kPermissionDenied, denied},
      {"'user'", ErrorCode::kPermissionDenied, denied},
      {nullptr, ErrorCode::kNotFound, "draft not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.creator ? c.creator : "no row");
    const auto draft = contract::ids::DraftId::generate();
    if (c.creator) {
      exec(
          "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, "
          "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at, "
          "creator) VALUES ('" +
          draft.to_string() +
          "', 1, 'new', '[]', '[]', '[]', '{}', 1, '[]', 'mcp', 'editing', 'local_only', 1, 0, " +
          c.creator + ")");
    }
    const auto checked = read<bool>([&](const store::Connection& conn) -> Result<bool> {
      ORVEL_TRY_VOID(request_send::check_creator(conn, draft, McpClientId(7)));
      return true;
    });
    if (!c.code) {
      EXPECT_THAT(checked, IsOk());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_THAT(checked.error(), ApiErrorIs(*c.code, c.message));
    EXPECT_FALSE(checked.error().retryable);
  }
}

TEST(SendNotification, ShowsThreeRecipientsInByteOrderThenTheRest) {
  EXPECT_EQ(request_send::shown_recipients({"c@x", "e@x", "a@x", "d@x", "b@x"}),
            "To: a@x, c@x, e@x +2");
  EXPECT_EQ(request_send::shown_recipients({"b@x"}), "To: b@x");
  // Byte order, not letter order: a letter outside ASCII comes after every ASCII one.
  EXPECT_EQ(request_send::shown_recipients({"\u00e9@x", "z@x", "E@x"}), "To: E@x, z@x, \u00e9@x");
}

// The notification of a new request as the notification policy receives it, and a delivery
// the policy refuses: warned about, never an error of the request.
TEST(SendNotification, AsksTheUserToReviewTheRequest) {
  class Shown final : public kernel::Notifier {
   public:
    std::expected<void, ApiError> notify(const kernel::Notification& n) override {
      seen.push_back(n);
      if (refuse) return std::unexpected(ApiError(ErrorCode::kProviderUnavailable, "no shell"));
      return {};
    }
    std::vector<kernel::Notification> seen;
    bool refuse = false;
  };
  const auto uuid = contract::Uuid::parse("0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B");
  ASSERT_TRUE(uuid.has_value());
  const contract::ids::ApprovalId approval(*uuid);
  const std::string lower = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
  ClientRecord client;
  client.id = McpClientId(7);
  client.name = "Desk \u00c9crit";
  const std::vector<std::string> to = {"d@x", "b@x", "c@x", "a@x"};
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    orvel::testing::LogCapture logs;
    auto shown = std::make_shared<Shown>();
    shown->refuse = refuse;
    const auto ctx = kernel::Ctx::builder().provide<kernel::Notifier>(shown).build();
    request_send::notify(ctx, client, approval, AccountId(3), to);
    ASSERT_EQ(shown->seen.size(), 1u);
    const auto& n = shown->seen[0];
    EXPECT_EQ(n.kind, contract::enums::NotificationKind::kApprovalRequested);
    EXPECT_EQ(n.account, 3);
    EXPECT_EQ(n.title, "Desk \u00c9crit wants to send an email");
    EXPECT_EQ(n.body, "To: b@x, c@x, d@x +1");
    EXPECT_EQ(
        n.actions,
        (std::vector<kernel::NotificationAction>{{"review", "notifications.actions.review"}}));
    EXPECT_EQ(n.identifier, "approval:" + lower);
    EXPECT_EQ(n.link, "orvel://approval/" + lower);
    EXPECT_EQ(n.interruption_level, 2);  // time-sensitive
    const auto warned = logs.find("approval notification failed");
    EXPECT_EQ(warned.has_value(), refuse);
    if (warned) {
      EXPECT_EQ(warned->level, log::Level::kWarn);
    }
  }
  // No notifier: nothing to do, and nothing fails.
  request_send::notify(kernel::Ctx::builder().build(), client, approval, AccountId(3), to);
}

TEST(SendAnswer, SaysNothingWasSent) {
  const auto id = contract::ids::ApprovalId::generate();
  EXPECT_EQ(
      request_send::requested_json(id, AccountId(3), 86'400'000, 2),
      (json{{"accountId", 3},
            {"approvalId", id.to_string()},
            {"expiresAt", 86'400'000},
            {"message", "The user must approve this send in orvel; nothing has been sent yet."},
            {"recipients", 2},
            {"status", "approvalRequested"}}));
}

}  // namespace
}  // namespace orvel::mcp::testing
