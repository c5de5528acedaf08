// Meetings read out of mail as AI calendar events: one event per meeting however many letters
// speak of it. The letter of one classified mail, the records and their letters, the
// candidates a letter may belong to (the owner's calendar events and earlier AI events of
// that day), the rule judge and the model's question for close calls, the listing with the
// status computed at read time, settling the model's answer, dismissal and its undo, and the
// intake the classify commit runs. Everything runs inside the caller's transaction.
//
//   ORVEL_TRY(auto id, ai_events::absorb(tx, message, zone));        // classify commit
//   ORVEL_TRY(auto items, ai_events::list(conn, filter, from, to, false, zone));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/types/extraction.h"
#include "orvel/core/time.h"
#include "orvel/triage/db.h"

namespace orvel::store {
class WriteTx;
}
namespace orvel::kernel {
struct LlmRequest;
}

namespace orvel::triage::ai_events {

using contract::types::extraction::AiEvent;
using contract::types::extraction::AiEventDismissOutput;
using contract::types::extraction::AiEventMode;
using contract::types::extraction::AiEventStatus;

// ---- records and letters ------------------------------------------------------------------

// The meeting as read from one classified mail.
struct Letter {
  std::string title;
  std::vector<std::string> people;  // lower case, the owner's own addresses left out
  std::int64_t message = 0;
  std::int64_t account = 0;
  std::int64_t thread = 0;
  std::int64_t sent_at = 0;
  std::int64_t starts_at = 0;
  friend bool operator==(const Letter&, const Letter&) = default;
};

// None for a deleted message, no meeting row, unreadable JSON or a meeting without a start.
[[nodiscard]] Result<std::optional<Letter>> letter(const store::Connection& conn,
                                                   std::int64_t message);
// The sender and recipients, lower case, without `own` (ASCII case ignored) and repeats.
[[nodiscard]] Result<std::vector<std::string>> people_of(const store::Connection& conn,
                                                         std::int64_t message,
                                                         std::span<const std::string> own);

struct SourceFacts {
  std::vector<std::int64_t> threads;
  std::vector<std::string> people;
};
// The threads and people of an event's letters, oldest letter first.
[[nodiscard]] Result<SourceFacts> source_facts(const store::Connection& conn,
                                               std::int64_t ai_event);
// Adds the letter to the event; a newer letter of the same thread moves the start.
[[nodiscard]] Result<void> join(store::WriteTx& tx, std::int64_t ai_event, const Letter& letter,
                                std::string_view by, std::int64_t now);
// A new event with the letter as its first letter; its id.
[[nodiscard]] Result<std::int64_t> create(store::WriteTx& tx, const Letter& letter,
                                          AiEventStatus status, std::optional<std::int64_t> linked,
                                          const nlohmann::json& match, std::int64_t now);
// The AI event a calendar event was created from, while that AI event exists.
[[nodiscard]] Result<std::optional<std::int64_t>> event_of_calendar(const store::Connection& conn,
                                                                    std::int64_t calendar_event);
[[nodiscard]] Result<std::optional<std::int64_t>> event_thread(const store::Connection& conn,
                                                               std::int64_t ai_event);

// ---- matching -----------------------------------------------------------------------------

enum class CandidateKind : std::uint8_t { kCalendarEvent, kAiEvent };

// One event a letter may belong to.
struct Candidate {
  CandidateKind kind = CandidateKind::kCalendarEvent;
  std::int64_t id = 0;
  std::optional<std::int64_t> ends_at;
  std::string title;
  std::vector<std::string> people;
  std::vector<std::int64_t> threads;
  std::int64_t starts_at = 0;
  bool all_day = false;
  bool has_guests = false;
  // "e42" for calendar event 42, "a7" for AI event 7.
  [[nodiscard]] std::string key() const;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct Matched {
  std::size_t index = 0;
  std::string rule;  // "thread", "people", "title" or "time"
  friend bool operator==(const Matched&, const Matched&) = default;
};
struct Ask {
  std::vector<std::size_t> indexes;  // at most five, in candidate order
  friend bool operator==(const Ask&, const Ask&) = default;
};
struct New {
  friend bool operator==(const New&, const New&) = default;
};
using Judgement = std::variant<Matched, Ask, New>;

// Whether two instants fall on one local day of the owner.
using SameDay = std::function<bool(std::int64_t, std::int64_t)>;
[[nodiscard]] SameDay same_day(const core::time::TimeZone& zone);

// The civil date of an instant in the zone; none outside the supported range.
[[nodiscard]] std::optional<core::time::CivilDate> local_date(std::int64_t t,
                                                              const core::time::TimeZone& zone);
// The local day around t as [start, end); one day either side when the zone cannot place it.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> day_bounds(std::int64_t t,
                                                               const core::time::TimeZone& zone);
// "2025-03-07 14:30"; empty outside the supported range.
[[nodiscard]] std::string local_text(std::int64_t t, const core::time::TimeZone& zone);

// The accounts of the account's context group that are not being removed, ascending.
[[nodiscard]] Result<std::vector<std::int64_t>> group_accounts(const store::Connection& conn,
                                                               std::int64_t account);
// The calendar candidates, then the AI candidates of the letter's day and thread.
[[nodiscard]] Result<std::vector<Candidate>> candidates(const store::Connection& conn,
                                                        const Letter& letter,
                                                        const core::time::TimeZone& zone,
                                                        std::optional<std::int64_t> left_out);
[[nodiscard]] Result<std::vector<Candidate>> calendar_candidates(
    const store::Connection& conn, std::span<const std::int64_t> accounts, std::int64_t start,
    std::int64_t end);
[[nodiscard]] Result<std::vector<Candidate>> ai_candidates(const store::Connection& conn,
                                                           std::span<const std::int64_t> accounts,
                                                           std::int64_t start, std::int64_t end,
                                                           std::int64_t thread,
                                                           std::optional<std::int64_t> left_out);

// Lower-cased words without stop words, one-letter words (digits stay) and repeats.
[[nodiscard]] std::vector<std::string> title_words(std::string_view text);
// The share of the shorter title's words that the other title matches, 0 to 1.
[[nodiscard]] float title_similarity(std::string_view a, std::string_view b);
[[nodiscard]] Judgement judge(const Letter& letter, std::span<const Candidate> candidates,
                              const SameDay& same_day);

inline constexpr std::string_view kMatchTool = "match_event";
// The question whether the letter's meeting is one of the candidates.
[[nodiscard]] kernel::LlmRequest match_request(const Letter& letter,
                                               std::span<const Candidate> candidates,
                                               std::int64_t group,
                                               const core::time::TimeZone& zone);
[[nodiscard]] nlohmann::json match_schema(std::span<const std::string> keys);
// The answer's "same_as" when it is a text; none for null, a missing member or another type.
[[nodiscard]] std::optional<std::string> answer_key(const nlohmann::json* answer);

// ---- listing, settling and dismissal ------------------------------------------------------

// "off" when AI is off or the setting says so; "create" on request; "suggest" otherwise.
[[nodiscard]] AiEventMode mode(const store::Connection& conn);

// One stored row as the listing reads it.
struct Row {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> thread_id;
  std::string title;
  std::int64_t starts_at = 0;
  std::optional<std::int64_t> ends_at;
  bool all_day = false;
  std::optional<std::string> location;
  std::string status;
  std::optional<std::int64_t> event_id;
  std::optional<std::string> notes;
};

// Events starting in [from, to) of the filter's accounts; only those still proposed at read
// time unless `include_all`. Empty while the mode is off.
[[nodiscard]] Result<std::vector<AiEvent>> list(const store::Connection& conn,
                                                const store::AccountFilter& filter,
                                                std::int64_t from, std::int64_t to,
                                                bool include_all, const core::time::TimeZone& zone);
// NOT_FOUND "event not found" outside the filter.
[[nodiscard]] Result<AiEvent> get(const store::Connection& conn, const store::AccountFilter& filter,
                                  std::int64_t id, const core::time::TimeZone& zone);
// The event with its status at read time; writes nothing.
[[nodiscard]] Result<AiEvent> event_of_row(const store::Connection& conn, const Row& row,
                                           const core::time::TimeZone& zone);
[[nodiscard]] Result<AiEventDismissOutput> dismiss(store::WriteTx& tx,
                                                   const store::AccountFilter& filter,
                                                   std::int64_t id, bool restore,
                                                   const core::time::TimeZone& zone);

// What the model is to be asked about one letter's event.
struct Pending {
  std::int64_t event = 0;
  Letter letter;
  std::vector<Candidate> candidates;
  std::int64_t group = 0;
  friend bool operator==(const Pending&, const Pending&) = default;
};
[[nodiscard]] Result<std::optional<Pending>> pending_for(const store::Connection& conn,
                                                         std::int64_t message,
                                                         const core::time::TimeZone& zone);
// Whether an event read from this message is still proposed, so the model may yet be asked
// about it (its match or its details).
[[nodiscard]] Result<bool> awaits_model(const store::Connection& conn, std::int64_t message);
// Applies the model's answer: link, merge into another AI event, or keep as new.
[[nodiscard]] Result<void> settle(store::WriteTx& tx, std::int64_t id,
                                  const std::optional<std::string>& key,
                                  std::span<const Candidate> candidates);
[[nodiscard]] Result<void> erase_account(const store::Connection& conn, std::int64_t account);

// ---- intake -------------------------------------------------------------------------------

// Takes the meeting of a classified mail into the AI events; the event it now belongs to,
// none when the message has no meeting letter.
[[nodiscard]] Result<std::optional<std::int64_t>> absorb(store::WriteTx& tx, std::int64_t message,
                                                         const core::time::TimeZone& zone);

}  // namespace orvel::triage::ai_events
