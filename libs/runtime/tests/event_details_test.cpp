// The fill of AI calendar event details that the start-up pass hands its backfilled messages:
// the real LLM service against the fake Anthropic server on loopback, over a real encrypted
// store with proposed events absorbed from stored mail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/llm/service.h"
#include "orvel/runtime/repair_pass.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/testing/tls_files.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/extraction.h"

namespace orvel::runtime::details_fill {
namespace {

using namespace std::chrono_literals;
using contract::types::extraction::MeetingVariant;
using FakeAnswer = orvel::testing::FakeAnswer;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kTwo = kNow + 6 * 3'600'000;
constexpr std::int64_t kDay = 86'400'000;

// The model's reading of a letter that names a place and a note; the phone is not in it.
FakeAnswer read_event() {
  return {.tool = "read_event",
          .tool_input = {R"({"title": "Review", "day": null, "time": null, "end_time": null,
             "duration_minutes": null, "all_day": false, "time_zone": null, "people": [],
             "video": "none", "video_url": null, "place": "Clinic Example, Main Street 5",
             "place_tidy": null, "phone": "+1 555 0100", "with": null, "reference": null,
             "manage_url": null, "notes": "Bring your card.", "confidence": 0.7})"}};
}

// A reading with the given place and notes (JSON values), all else as read_event's.
FakeAnswer read_event_with(const std::string& place, const std::string& notes) {
  auto input = nlohmann::json::parse(read_event().tool_input[0]);
  input["place"] = nlohmann::json::parse(place);
  input["notes"] = nlohmann::json::parse(notes);
  return {.tool = "read_event", .tool_input = {input.dump()}};
}

// The real service, whose admission the test may turn down.
class Admitting final : public kernel::LlmClient {
 public:
  explicit Admitting(std::shared_ptr<llm::LlmService> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<kernel::LlmResponse, kernel::LlmError>> run(
      kernel::LlmRequest request, std::shared_ptr<kernel::FrameSink> sink,
      kernel::CancelToken cancel) override {
    return inner_->run(std::move(request), std::move(sink), std::move(cancel));
  }
  kernel::LlmEstimate estimate(const kernel::LlmRequest& request) override {
    return inner_->estimate(request);
  }
  bool admit(std::optional<kernel::AccountId> account, std::uint8_t flag) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(account, flag);
    return admits && inner_->admit(account, flag);
  }
  std::vector<std::pair<std::optional<kernel::AccountId>, std::uint8_t>> asked_so_far() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::atomic<bool> admits = true;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::optional<kernel::AccountId>, std::uint8_t>> asked_;
  std::shared_ptr<llm::LlmService> inner_;
};

class EventDetailsFill : public sync::testing::SyncRowsTest {
 protected:
  EventDetailsFill()
      : SyncRowsTest(false, store::kDefaultBusyTimeout, [] { return kNow; }),
        clock_(std::make_shared<kernel::ManualClock>(kNow)),
        tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        model_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    auto peers = orvel::testing::llm_peers(model_, tls_);
    peers.keys = {"llm:anthropic"};
    llm_ = std::make_shared<Admitting>(
        orvel::testing::fake_llm_service(db(), clock_, std::move(peers)));
    auto seeded = write([&](sync::SyncTx& tx) {
      return sync::testing::put_account(tx, {.id = 1, .labels = sync::testing::system_labels()});
    });
    EXPECT_TRUE(seeded.has_value());
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('global', "
        "'calendar.ai.fromMail', '\"suggest\"', 0)");
  }
  // A call cut short after its reservation leaves the settlement running on the pool; the
  // pool's own destructor stops without draining and would drop it mid-write, after the
  // store it writes to is gone. Drain the pool while everything it uses is still open.
  ~EventDetailsFill() override { pool_.join(); }

  // A letter announcing a meeting, its proposed AI event absorbed as classification does.
  std::int64_t letter(const std::string& thread, std::int64_t at = kTwo) {
    std::int64_t message = 0;
    auto stored = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto conversation, tx.conversation(sync::AccountId(1), thread));
      auto row = message_row(sync::AccountId(1), conversation, thread + "/1");
      row.sent_at = kNow;
      row.internal_at = kNow;
      row.subject = "Review";
      ORVEL_TRY(row.from_participant, tx.sender_participant("ann@example.com", std::nullopt));
      ORVEL_TRY(auto id, tx.insert_message(row));
      sync::BodyRow body;
      body.text_plain = "Review at Clinic Example, Main Street 5. Bring your card.";
      ORVEL_TRY_VOID(tx.put_body(id, body));
      ORVEL_TRY(auto all, tx.labels(sync::AccountId(1)));
      std::vector<sync::LabelId> inbox;
      for (const auto& label : all) {
        if (label.remote_id == "INBOX") inbox.push_back(label.id);
      }
      ORVEL_TRY_VOID(tx.set_message_labels(id, inbox));
      tx.touch_conversation(conversation);
      message = id.value();
      return {};
    });
    EXPECT_TRUE(stored.has_value()) << sync::to_text(stored.error());
    auto absorbed =
        queries::write_job<bool>(db(), [&](store::WriteTx& tx) -> kernel::ApiResult<bool> {
          ORVEL_TRY_VOID(triage::extraction::upsert(tx, message, triage::extraction::Kind::kMeeting,
                                                    MeetingVariant{{at, "Review"}}, nullptr, true,
                                                    std::nullopt));
          ORVEL_TRY(auto event,
                    triage::ai_events::absorb(tx, message, core::time::TimeZone::utc()));
          return event.has_value();
        });
    EXPECT_TRUE(absorbed.has_value() && *absorbed);
    return message;
  }

  // The id of the message's AI event, as an SQL expression.
  static std::string event_of(std::int64_t message) {
    return "(SELECT ai_event_id FROM calendar_ai_event_source WHERE message_id = " +
           std::to_string(message) + ")";
  }

  struct Row {
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::int64_t> details_at;
    friend bool operator==(const Row&, const Row&) = default;
  };
  Row row_of(std::int64_t message) {
    auto read = db().read([&](const store::Connection& c) -> std::expected<Row, store::StoreError> {
      auto st = c.prepare(
          "SELECT e.location, e.notes, e.details_at FROM calendar_ai_event e JOIN "
          "calendar_ai_event_source s ON s.ai_event_id = e.id WHERE s.message_id = ?1");
      if (!st) return std::unexpected(st.error());
      (void)st->bind(1, message);
      auto step = st->step();
      if (!step) return std::unexpected(step.error());
      Row out;
      if (!*step) return out;
      if (!st->is_null(0)) out.location = st->column_text(0);
      if (!st->is_null(1)) out.notes = st->column_text(1);
      if (!st->is_null(2)) out.details_at = st->column_int64(2);
      return out;
    });
    EXPECT_TRUE(read.has_value());
    return read ? *read : Row{};
  }

  // Runs the task over `messages` to its end.
  void fill(std::vector<std::int64_t> messages, kernel::CancelToken shutdown = {}) {
    auto ctx = kernel::Ctx::builder().clock(clock_).provide<kernel::LlmClient>(llm_).build();
    auto task = domains::spawn_event_details(pool_.get_executor(), ctx, db(), std::move(messages),
                                             std::move(shutdown));
    ASSERT_TRUE(task.wait_for(30s));
  }

  std::shared_ptr<kernel::ManualClock> clock_;
  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer model_;
  std::shared_ptr<Admitting> llm_;
  asio::thread_pool pool_{2};
};

TEST_F(EventDetailsFill, WhatTheMailBearsOutIsStoredOnceAndAUserPlaceIsKept) {
  const std::int64_t plain = letter("a");
  const std::int64_t placed = letter("b", kTwo + kDay);
  exec("UPDATE calendar_ai_event SET location = 'My room' WHERE id = " + event_of(placed));
  model_.answer(read_event());
  model_.answer(read_event());
  fill({plain, placed});
  ASSERT_EQ(model_.requests().size(), 2u);
  EXPECT_EQ(model_.requests()[0].json()["tool_choice"]["name"], "read_event");
  EXPECT_EQ(row_of(plain), (Row{"Clinic Example, Main Street 5", "Bring your card.", kNow}));
  EXPECT_EQ(row_of(placed), (Row{"My room", "Bring your card.", kNow}));
  // Filled events are not pending any more: a second run asks nothing.
  fill({plain, placed});
  EXPECT_EQ(model_.requests().size(), 2u);
}

// A stored place or note that is blank in Unicode white space counts as empty; what the mail
// does not bear out fills nothing, and the event is stamped all the same.
TEST_F(EventDetailsFill, BlankStoredFieldsAreFilledAndAnUngroundedReadingOnlyStamps) {
  struct Case {
    const char* location;  // nullptr: NULL
    const char* notes;
    FakeAnswer answer;
    Row want;
  };
  const std::vector<Case> cases = {
      {"\u3000\u00a0",
       "\t\u2028\u0085",
       read_event(),
       {"Clinic Example, Main Street 5", "Bring your card.", kNow}},
      {"Room 1",
       nullptr,
       read_event_with(R"("Elsewhere Hall 9")", R"("Bring your card.")"),
       {"Room 1", "Bring your card.", kNow}},
      {nullptr,
       "Own note",
       read_event_with(R"("Elsewhere Hall 9")", "null"),
       {std::nullopt, "Own note", kNow}},
  };
  std::vector<std::int64_t> messages;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::int64_t message =
        letter("t" + std::to_string(i), kTwo + static_cast<std::int64_t>(i) * kDay);
    auto quoted = [](const char* v) {
      return v ? "'" + std::string(v) + "'" : std::string("NULL");
    };
    exec("UPDATE calendar_ai_event SET location = " + quoted(c.location) +
         ", notes = " + quoted(c.notes) + " WHERE id = " + event_of(message));
    model_.answer(c.answer);
    messages.push_back(message);
  }
  fill(messages);
  ASSERT_EQ(model_.requests().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(row_of(messages[i]), cases[i].want) << i;
  }
}

// The stamp is the moment the task was started with, not the writer's time of its write; the
// admission is asked with the number 1 for the event's account.
TEST_F(EventDetailsFill, TheTasksOwnMomentStampsTheEventAndAdmissionIsAskedWithOne) {
  const std::int64_t message = letter("a");
  clock_->set(kNow + 7);
  model_.answer(read_event());
  fill({message});
  EXPECT_EQ(row_of(message).details_at, kNow + 7);
  const auto asked = llm_->asked_so_far();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, std::optional(kernel::AccountId(1)));
  EXPECT_EQ(asked[0].second, 1);
}

TEST_F(EventDetailsFill, NoAdmissionNoCallAndAFailedCallLeavesTheEventAsItWas) {
  const std::int64_t first = letter("a");
  const std::int64_t second = letter("b", kTwo + kDay);
  llm_->admits = false;
  fill({first, second});
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_EQ(row_of(first), Row{});

  llm_->admits = true;
  for (int i = 0; i < 2; ++i) {
    model_.answer({.status = 400,
                   .error_body = R"({"type":"error","error":{"type":"invalid_request_error",)"
                                 R"("message":"no"}})"});
  }
  orvel::testing::LogCapture logs(log::Level::kInfo);
  fill({first, second});
  EXPECT_EQ(model_.requests().size(), 2u);
  EXPECT_EQ(std::ranges::count_if(logs.records(),
                                  [](const log::Record& r) {
                                    return r.message == "ai event details: model call failed" &&
                                           r.level == log::Level::kInfo &&
                                           r.field("error").has_value();
                                  }),
            2);
  EXPECT_EQ(row_of(first), Row{});
  EXPECT_EQ(row_of(second), Row{});
}

// A write the store refuses is logged with its code; the messages after it are still filled.
TEST_F(EventDetailsFill, AStoreFailureIsLoggedAndTheNextMessageIsStillFilled) {
  const std::int64_t refused = letter("a");
  const std::int64_t next = letter("b", kTwo + kDay);
  exec("CREATE TRIGGER refuse_fill BEFORE UPDATE ON calendar_ai_event WHEN OLD.id = " +
       event_of(refused) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  model_.answer(read_event());
  model_.answer(read_event());
  orvel::testing::LogCapture logs(log::Level::kInfo);
  fill({refused, next});
  EXPECT_EQ(model_.requests().size(), 2u);
  const auto records = logs.records();
  const auto failed = std::ranges::find_if(records, [](const log::Record& r) {
    return r.message == "ai event details failed" && r.level == log::Level::kWarn;
  });
  ASSERT_NE(failed, records.end());
  EXPECT_TRUE(failed->field("code").has_value());
  EXPECT_EQ(row_of(refused), Row{});
  EXPECT_EQ(row_of(next), (Row{"Clinic Example, Main Street 5", "Bring your card.", kNow}));
}

// Shutdown before the task reaches its messages: nothing is asked or written.
TEST_F(EventDetailsFill, AFillCutShortByShutdownLeavesItsEventsWithoutDetails) {
  const std::int64_t message = letter("a");
  kernel::CancelToken shutdown;
  shutdown.cancel();
  model_.answer(read_event());
  fill({message}, shutdown);
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_EQ(row_of(message), Row{});
}

}  // namespace
}  // namespace orvel::runtime::details_fill
