// The place, end and practical notes of an AI calendar event, filled from its letters: from
// an add-to-calendar link in a letter (no model; every letter taken in), and once per event
// from the model's reading of one letter, keeping only what the mail itself bears out.
//
//   ORVEL_TRY(auto job, ai_event_details::pending(conn, message));          // read job
//   auto request = ai_event_details::request(job->mail, job->group, zone, false);
//   auto answer = ai_event_details::answer_of(response.tool.get());
//   auto [place, notes] = answer ? ai_event_details::checked(job->mail, *answer) : {};
//   ORVEL_TRY_VOID(ai_event_details::fill(tx, job->event, place, notes, thread, account));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/core/mail_event.h"
#include "orvel/core/time.h"
#include "orvel/triage/db.h"

namespace orvel::store {
class WriteTx;
}
namespace orvel::kernel {
struct LlmRequest;
}

namespace orvel::triage::ai_event_details {

inline constexpr std::string_view kReadTool = "read_event";
inline constexpr std::string_view kBackfillMark = "triage.aiEvents.details.d21_01";

// A letter as the model is shown it.
struct MailText {
  std::string subject;
  std::string body;  // at most 12000 characters
  std::string plain;
  std::int64_t account = 0;
  std::int64_t thread = 0;
  std::int64_t sent_at = 0;
  friend bool operator==(const MailText&, const MailText&) = default;
};

struct PendingDetails {
  std::int64_t event = 0;
  MailText mail;
  std::int64_t group = 0;
  friend bool operator==(const PendingDetails&, const PendingDetails&) = default;
};

// The proposed event of which the message is a letter and that waits for details; none while
// calendar AI from mail is off or when the mail may not go to the model.
[[nodiscard]] Result<std::optional<PendingDetails>> pending(const store::Connection& conn,
                                                            std::int64_t message);
[[nodiscard]] Result<std::optional<MailText>> mail_text(const store::Connection& conn,
                                                        std::int64_t message);
// The text of sanitised HTML with its stored links; unreadable links count as none.
[[nodiscard]] std::string html_text(std::string_view html,
                                    const std::optional<std::string>& links_json);
[[nodiscard]] kernel::LlmRequest request(const MailText& mail, std::int64_t group,
                                         const core::time::TimeZone& zone, bool short_form);
// The model's answer; none for no value, a non-object or any value of the wrong JSON type.
[[nodiscard]] std::optional<core::mail_event::Answer> answer_of(const nlohmann::json* value);

struct Checked {
  std::optional<std::string> place;
  std::optional<std::string> notes;
  friend bool operator==(const Checked&, const Checked&) = default;
};
// The place and notes of the answer that the mail bears out.
[[nodiscard]] Checked checked(const MailText& mail, const core::mail_event::Answer& answer);

// Stores the model's reading once per event, filling only an empty place and notes; the
// event's details and update moments take `at`, else the transaction's time.
[[nodiscard]] Result<void> fill(store::WriteTx& tx, std::int64_t event,
                                const std::optional<std::string>& place,
                                const std::optional<std::string>& notes, std::int64_t thread,
                                std::int64_t account,
                                std::optional<std::int64_t> at = std::nullopt);
// Fills an empty place and end from an add-to-calendar link of the letter; whether it wrote.
[[nodiscard]] Result<bool> apply_template(store::WriteTx& tx, std::int64_t event,
                                          std::int64_t message);
// Once per database: the links of recent proposed events applied; the letters to read.
[[nodiscard]] Result<std::vector<std::int64_t>> backfill(store::WriteTx& tx, std::int64_t now);

}  // namespace orvel::triage::ai_event_details
