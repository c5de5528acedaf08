// The AI calendar event questions through the real LLM service against the fake Anthropic
// server on loopback: the match question and the details reading go over the wire with their
// forced tools, and the recorded tool answers settle the event and fill its details.
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "../ai_fixture.h"
#include "orvel/kernel/auth.h"
#include "orvel/llm/envelope.h"
#include "orvel/llm/service.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/ai_event_details.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/extraction.h"

namespace orvel::triage::testing {
namespace {

using contract::types::extraction::MeetingVariant;
using core::time::TimeZone;

// Joins the calendar helpers to a real LLM service whose peers are two fake servers. A test queues
// the tool answer first, sends a request through call, and then inspects both the parsed answer
// and the JSON the server received.
class AiModelTest : public AiTest {
 protected:
  AiModelTest()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        anthropic_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_),
        openai_(orvel::testing::FakeLlmServer::Kind::kOpenAi, tls_) {
    auto peers = orvel::testing::llm_peers(anthropic_, tls_, &openai_);
    peers.keys = {"llm:anthropic"};
    service_ = orvel::testing::fake_llm_service(db(), clock_, std::move(peers));
  }

  // Each call drives the service's coroutine on an io_context of its own until it ends, so a test
  // reads like plain sequential code and no work is left over for the next call.
  std::expected<kernel::LlmResponse, kernel::LlmError> call(kernel::LlmRequest request) {
    asio::io_context io;
    return orvel::testing::run(io, service_->run(std::move(request), nullptr, {}));
  }

  // The declaration order matters: the certificate is written into dir_, the servers are built
  // from tls_, and service_ talks to the servers. Members are destroyed in reverse, so the service
  // goes before the servers it uses.
  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer anthropic_;
  orvel::testing::FakeLlmServer openai_;
  std::shared_ptr<llm::LlmService> service_;
};

TEST_F(AiModelTest, TheMatchQuestionAndTheDetailsReadingGoOverTheWire) {
  // The event stands at kTwo, the same moment as the meeting stored from the mail below, which
  // makes it a candidate for the match question.
  const std::int64_t board =
      event({.title = "Board", .at = kTwo, .attendees = R"([{"email":"x@y.z"}])"});
  const auto m = mail({.thread = "m",
                       .at = kNow,
                       .subject = "Review",
                       .text = "Review at Clinic Example, Main Street 5. Bring your card."});
  ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<std::optional<std::int64_t>> {
                // absorb receives only the message id, so the meeting has to be stored as an
                // extraction before it runs; both steps share one transaction.
                ORVEL_TRY_VOID(extraction::upsert(tx, m.message, extraction::Kind::kMeeting,
                                                  MeetingVariant{{kTwo, "Review"}}, nullptr, true,
                                                  std::nullopt));
                return ai_events::absorb(tx, m.message, TimeZone::utc());
              }),
              IsOk());

  // The match question: the model names the calendar event.
  const auto pending = reading([&](const store::Connection& c) {
    return ai_events::pending_for(c, m.message, TimeZone::utc());
  });
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  // Candidates are named to the model as "e" plus the event's id. With id 1 the queued answer
  // reads {"same_as": "e1"}, and the same key must come back from answer_key.
  anthropic_.answer({.tool = "match_event",
                     .tool_input = {R"({"same_as": "e)" + std::to_string(board) + R"("})"}});
  auto answer = call(ai_events::match_request((*pending)->letter, (*pending)->candidates,
                                              (*pending)->group, TimeZone::utc()));
  ASSERT_TRUE(answer.has_value());
  const auto sent = anthropic_.requests().back().json();
  EXPECT_EQ(sent["tool_choice"]["name"], "match_event");
  // The needle holds escaped quotes because dump writes the prompt as a JSON string, where each
  // inner quote is preceded by a backslash.
  EXPECT_NE(sent.dump().find("Meeting from the mail: \\\"Review\\\""), std::string::npos);
  const auto key = ai_events::answer_key(answer->tool.get());
  EXPECT_EQ(key, "e" + std::to_string(board));
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                // settle gets the candidates that were shown to the model along with the key, and
                // links the event to the one the key names.
                return ai_events::settle(tx, (*pending)->event, key, (*pending)->candidates);
              }),
              IsOk());
  EXPECT_EQ(reading([&](const store::Connection& c) {
              return ai_events::get(c, store::AccountFilter::all(), (*pending)->event,
                                    TimeZone::utc());
            })->status,
            ai_events::AiEventStatus::kLinked);

  // The details reading of a proposed event: only what the mail bears out is kept.
  exec("UPDATE calendar_ai_event SET status = 'proposed'");
  // The event was linked by the match above, and the details job is looked for on a proposed one,
  // hence the status set back by hand just before.
  const auto job =
      reading([&](const store::Connection& c) { return ai_event_details::pending(c, m.message); });
  ASSERT_TRUE(job.has_value() && job->has_value());
  // Place and notes are word for word in the mail, while the phone number is not. Title and
  // confidence are plausible, so nothing but the comparison with the mail can tell the fields
  // apart.
  anthropic_.answer(
      {.tool = "read_event", .tool_input = {R"({"title": "Review", "day": null, "time": null,
                       "end_time": null, "duration_minutes": null, "all_day": false,
                       "time_zone": null, "people": [], "video": "none", "video_url": null,
                       "place": "Clinic Example, Main Street 5", "place_tidy": null,
                       "phone": "+1 555 0100", "with": null, "reference": null,
                       "manage_url": null, "notes": "Bring your card.", "confidence": 0.7})"}});
  answer = call(ai_event_details::request((*job)->mail, (*job)->group, TimeZone::utc(), false));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(anthropic_.requests().back().json()["tool_choice"]["name"], "read_event");
  const auto read = ai_event_details::answer_of(answer->tool.get());
  ASSERT_TRUE(read.has_value());
  // answer_of only parses the tool input; checked compares the parsed fields with the mail, so
  // both steps are needed before anything is kept.
  const auto kept = ai_event_details::checked((*job)->mail, *read);
  EXPECT_EQ(kept.place, "Clinic Example, Main Street 5");
  EXPECT_EQ(kept.notes, "Bring your card.");  // the invented phone number is dropped
}

}  // namespace
}  // namespace orvel::triage::testing
