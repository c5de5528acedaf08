// The proposed event of calendar quick add and of "event from mail", and how it is put
// together in one read transaction: the accounts and calendars the caller may use, the
// calendar the note names, the target mailbox, attendees resolved from the owner's
// correspondents and details filled from recent events with them. Also the two operation
// bodies, "calendar.quickAdd" and "calendar.eventFromMail".
//
//   ORVEL_TRY(auto proposal, quick_add::propose(conn, caller, in, answer, offline, now, zone));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/assist/db.h"
#include "orvel/assist/quick_add.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::store {
class Connection;
}

namespace orvel::assist {

class Assist;
struct QuickAddInput;
struct EventFromMailInput;

enum class QuickAddField : std::uint8_t { kDuration, kCalendar, kVideo, kLocation, kTitle };
ORVEL_CONTRACT_TYPE(QuickAddField);

enum class QuickAddVideo : std::uint8_t { kNone, kMeet, kUrl };
ORVEL_CONTRACT_TYPE(QuickAddVideo);

// How the proposal was made: by a model call, or by the offline parser.
enum class QuickAddVia : std::uint8_t { kAi, kOffline };
ORVEL_CONTRACT_TYPE(QuickAddVia);

struct QuickAddCandidate {
  std::optional<std::string> name;
  std::string address;
  friend bool operator==(const QuickAddCandidate&, const QuickAddCandidate&) = default;
};
ORVEL_CONTRACT_TYPE(QuickAddCandidate);

struct QuickAddAttendee {
  std::string name;
  std::optional<std::string> address;
  std::vector<QuickAddCandidate> candidates;
  friend bool operator==(const QuickAddAttendee&, const QuickAddAttendee&) = default;
};
ORVEL_CONTRACT_TYPE(QuickAddAttendee);

struct QuickAddProposal {
  std::string title;
  std::int64_t starts_at = 0;
  std::int64_t ends_at = 0;
  bool all_day = false;
  std::string time_zone;
  std::vector<QuickAddAttendee> attendees;
  QuickAddVideo video = QuickAddVideo::kNone;
  std::optional<std::string> video_url;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  contract::ids::AccountId account_id;
  std::optional<contract::ids::CalendarId> calendar_id;
  contract::wire::FiniteOrNull confidence = 0.0F;  // null when not finite
  QuickAddVia via = QuickAddVia::kOffline;
  std::vector<QuickAddField> from_history;
  std::vector<contract::ids::EventId> history_event_ids;
  std::optional<bool> busy;
  friend bool operator==(const QuickAddProposal&, const QuickAddProposal&) = default;
};
ORVEL_CONTRACT_TYPE(QuickAddProposal);

namespace quick_add {

struct VisibleAccount {
  std::int64_t id = 0;
  std::int64_t context_group = 0;
  bool ai = false;
};

struct ActiveCalendar {
  std::int64_t id = 0;
  std::int64_t account = 0;
  std::string name;
  std::string mailbox_domain;
  bool primary = false;
  bool shared = false;
  bool personal_mailbox = false;
};

struct DefaultCalendar {
  bool usable = false;
  std::int64_t calendar = 0;
  std::int64_t account = 0;
};

struct HistoryEvent {
  std::int64_t id = 0;
  std::int64_t calendar = 0;
  std::int64_t account = 0;
  std::string title;
  std::optional<std::int64_t> length;  // whole minutes
  std::optional<std::string> location;
  bool meet = false;
};

struct HistoryFill {
  std::optional<std::int64_t> length;
  std::optional<std::pair<std::int64_t, std::int64_t>> calendar;  // calendar, account
  std::optional<bool> meet;                                       // none without events
  std::optional<std::string> location;
  std::optional<std::string> title;
};

// What the first read of quick add gives the model call: the account and its calendars.
struct AiContext {
  bool usable = false;  // false: no model call
  std::int64_t account = 0;
  std::int64_t context_group = 0;
  std::vector<ActiveCalendar> calendars;
};

[[nodiscard]] Result<std::vector<VisibleAccount>> accounts_of(const store::Connection& conn,
                                                              const kernel::Caller& caller);
[[nodiscard]] Result<std::vector<ActiveCalendar>> active_calendars(
    const store::Connection& conn, const std::vector<std::int64_t>& accounts);
[[nodiscard]] std::string calendars_block(const std::vector<ActiveCalendar>& calendars);
[[nodiscard]] Result<std::optional<std::int64_t>> calendar_account(const store::Connection& conn,
                                                                   std::int64_t calendar);
[[nodiscard]] Result<DefaultCalendar> default_calendar(const store::Connection& conn,
                                                       const std::vector<std::int64_t>& accounts);
[[nodiscard]] std::optional<ActiveCalendar> named_calendar(
    const std::vector<ActiveCalendar>& calendars, const QuickAddAnswer& answer,
    std::string_view note);
[[nodiscard]] std::optional<ActiveCalendar> match_calendar_name(
    const std::vector<ActiveCalendar>& calendars, std::string_view name, bool strict);
[[nodiscard]] bool has_calendar_scope(std::string_view granted);

[[nodiscard]] Result<QuickAddAttendee> resolve_person(const store::Connection& conn,
                                                      const std::vector<std::int64_t>& ai_accounts,
                                                      const std::vector<std::string>& own,
                                                      std::string_view person);
[[nodiscard]] Result<std::vector<HistoryEvent>> history(const store::Connection& conn,
                                                        const std::vector<std::int64_t>& accounts,
                                                        const std::vector<std::string>& addresses,
                                                        std::int64_t reference);
[[nodiscard]] HistoryFill fill_from_history(const std::vector<HistoryEvent>& events);

// The AI gate and account of quick add; none when the model may not be used.
[[nodiscard]] Result<std::optional<AiContext>> ai_context(const store::Connection& conn,
                                                          const kernel::Caller& caller,
                                                          const QuickAddInput& input);
[[nodiscard]] kernel::LlmRequest request(std::string_view note, std::int64_t now,
                                         const TimeZone& zone, const AiContext& context);
[[nodiscard]] nlohmann::json schema();

// The hints the proposal is built for.
struct ProposalInput {
  std::optional<std::int64_t> account;
  std::optional<std::int64_t> calendar;
  std::string note;
};
[[nodiscard]] Result<QuickAddProposal> propose(const store::Connection& conn,
                                               const kernel::Caller& caller,
                                               const ProposalInput& input,
                                               const QuickAddAnswer& answer, bool offline,
                                               std::int64_t reference, const TimeZone& zone);

// "calendar.quickAdd".
asio::awaitable<Result<QuickAddProposal>> quick_add_op(kernel::frame::Call<Assist> call,
                                                       QuickAddInput input);

}  // namespace quick_add

namespace event_from_mail {

using core::time::TimeZone;

struct Mail {
  std::string subject;
  std::string text;   // the reading text, at most 12,000 characters
  std::string plain;  // the plain text, not cut
  std::vector<std::string> addresses;
  std::int64_t account = 0;
  std::int64_t date = 0;
};

[[nodiscard]] Result<Mail> mail(const store::Connection& conn,
                                const std::optional<std::vector<kernel::AccountId>>& accounts,
                                std::int64_t message);
// The account's context group when the mail may go to the model.
[[nodiscard]] Result<std::int64_t> gate(const store::Connection& conn, const Mail& mail);
[[nodiscard]] kernel::LlmRequest request(const Mail& mail, std::int64_t context_group,
                                         const TimeZone& zone);
// The model's reading, kept only where the mail bears it out; none when the tool input is
// not an object of the answer's form.
[[nodiscard]] std::optional<quick_add::QuickAddAnswer> reading(const Mail& mail,
                                                               const nlohmann::json& input);

// "calendar.eventFromMail".
asio::awaitable<Result<QuickAddProposal>> event_op(kernel::frame::Call<Assist> call,
                                                   EventFromMailInput input);

}  // namespace event_from_mail
}  // namespace orvel::assist
