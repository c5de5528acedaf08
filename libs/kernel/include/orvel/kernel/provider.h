// The provider interfaces through which synchronisation, actions, compose and assist reach
// an account's mail, calendar and contacts (the Google clients implement them), with the
// records they exchange. Every operation gives its result or a PError, except
// MailProvider::send, whose every failure is a SendOutcome.
//
//   auto asking = mail.changes(history_id, std::nullopt, Priority::kDelta);
//   auto page = co_await std::move(asking);   // temporaries stay out of co_await
//   if (!page && page.error().is<PError::CursorExpired>()) restart_full_sync();
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/enums.h"
#include "orvel/contract/types/sync.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/provider_enums.h"

namespace orvel::kernel::provider {

// Header name (lower case) to its values in arrival order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Copying a RemoteMessage copies its strings and headers but shares `raw`, which is immutable, so
// a large message body is held once. `raw` is null unless the message was fetched raw, so test it
// before dereferencing.
struct RemoteMessage {
  std::string id{};
  std::string thread_id{};  // empty when unknown
  std::vector<std::string> label_ids{};
  std::string history_id{};  // empty when unknown
  std::string snippet{};     // character references decoded
  // Lookups must use the lower-case name, since the map compares keys exactly: "Subject" does not
  // match "subject". A repeated header keeps each of its values.
  HeaderMap headers{};
  std::int64_t internal_date = 0;  // epoch ms, 0 when unknown
  std::uint64_t size_estimate = 0;
  std::shared_ptr<const std::string> raw{};  // the whole message, when fetched raw
};

// One message of a get_many: the message, or why that id failed.
struct FetchFailure {
  std::string id{};
  PError error{};
};
using FetchedMessage = std::variant<RemoteMessage, FetchFailure>;

// Exactly one change to one message. A default-constructed value holds an empty Added, the first
// alternative, so an unset change cannot be told from a real one by its type.
struct HistoryChange {
  struct Added {
    std::string id;
    std::string thread_id;
    std::vector<std::string> label_ids;
    bool operator==(const Added&) const = default;
  };
  // Carries the message id alone, so a consumer that needs the thread must already know it from
  // elsewhere.
  struct Deleted {
    std::string id;
    bool operator==(const Deleted&) const = default;
  };
  // Same fields as LabelsRemoved. The alternative's type is the only thing that tells the
  // direction, so dispatch on the type.
  struct LabelsAdded {
    std::string id;
    std::vector<std::string> label_ids;
    bool operator==(const LabelsAdded&) const = default;
  };
  struct LabelsRemoved {
    std::string id;
    std::vector<std::string> label_ids;
    bool operator==(const LabelsRemoved&) const = default;
  };
  std::variant<Added, Deleted, LabelsAdded, LabelsRemoved> value;
  bool operator==(const HistoryChange&) const = default;
};

struct HistoryEntry {
  std::string history_id{};
  std::vector<HistoryChange> changes{};
};

struct HistoryPage {
  std::vector<HistoryEntry> entries{};
  // Belongs to the page rather than to an entry, so a page without entries can still carry a
  // history position.
  std::string history_id{};
  // Passed back as the `page_token` of the next changes() call; the first call of a walk passes
  // nullopt.
  std::optional<std::string> next_page_token{};
};

struct Profile {
  std::string email{};
  std::string history_id{};
  // nullopt means that no total is known, which differs from a mailbox holding 0 messages.
  std::optional<std::uint64_t> messages_total{};
};

// What to list, without the position in the listing: list_ids takes the page token separately, so
// the same query can be passed again unchanged for every page.
struct ListQuery {
  std::optional<std::string> label_id{};
  std::optional<std::string> q{};
  bool include_spam_trash = false;
  std::optional<std::uint32_t> page_size{};
};

struct MessageRef {
  std::string id{};
  // Absence is nullopt here, whereas RemoteMessage::thread_id uses an empty string. Code that
  // moves a value between the two has to translate.
  std::optional<std::string> thread_id{};
  bool operator==(const MessageRef&) const = default;
};

// Carries references only, from both list_ids and search_remote; the messages themselves take a
// further get_many with these ids.
struct MessagePage {
  std::vector<MessageRef> messages{};
  std::optional<std::string> next_page_token{};
  // The provider's guess of how many messages the whole listing holds.
  std::optional<std::uint64_t> result_size_estimate{};
};

// A draft has two ids. draft_get, draft_upsert and draft_delete take `id`; `message_id` names the
// message inside the draft and must not be passed to them.
struct RemoteDraft {
  std::string id{};
  std::string message_id{};
  std::optional<std::string> thread_id{};
  std::shared_ptr<const std::string> raw{};
};

struct DraftPage {
  std::vector<std::pair<std::string, std::string>> drafts{};  // (draft id, message id)
  std::optional<std::string> next_page_token{};
};

struct RemoteIdentity {
  std::string address{};
  std::optional<std::string> display_name{};
  std::optional<std::string> reply_to{};
  std::optional<std::string> signature{};
  bool is_default = false;
  bool verified = false;
  bool operator==(const RemoteIdentity&) const = default;
};

struct RemoteLabel {
  std::string id{};
  std::string name{};
  std::optional<std::string> color{};
  bool system = false;
  bool operator==(const RemoteLabel&) const = default;
};

// One `add` list and one `remove` list cover all `message_ids`. For instance, m1 and m2 can both
// gain A and lose B in one call, but if only m1 is to lose B, two sets are needed.
struct LabelSet {
  std::vector<std::string> message_ids{};
  std::vector<std::string> add{};
  std::vector<std::string> remove{};
};

// What became of one send. Rejected reasons are fixed texts the outbox recognises.
struct SendOutcome {
  struct Accepted {
    std::string id;
    std::optional<std::string> thread_id;
    bool operator==(const Accepted&) const = default;
  };
  struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
  };
  struct RateLimited {
    // A wait in milliseconds, not an absolute time; 0 is also the default, so it may mean that no
    // wait was given.
    std::uint64_t retry_after_ms = 0;
    bool operator==(const RateLimited&) const = default;
  };
  // The request may have reached the provider; whether it went out is unknown.
  struct Ambiguous {
    bool operator==(const Ambiguous&) const = default;
  };
  // Callers should handle all four cases apart. After Rejected or RateLimited the outcome is
  // known, but repeating a send after Ambiguous could deliver the mail twice.
  std::variant<Accepted, Rejected, RateLimited, Ambiguous> value;
  bool operator==(const SendOutcome&) const = default;
};

// The coroutine starts only when awaited, so a Result that is dropped does no work. It is
// move-only and awaited once; ordinary failures arrive as the PError and have to be checked after
// the co_await.
template <class T>
using Result = asio::awaitable<std::expected<T, PError>>;

// Strings, lists and records are taken by value because the calls are coroutines: they may suspend
// and outlive the caller's arguments, and a reference parameter could then dangle.
class MailProvider {
 public:
  virtual ~MailProvider() = default;
  // Five capability bytes; their first is the write access.
  virtual std::array<std::uint8_t, 5> capabilities() const = 0;
  virtual Result<Profile> profile(Priority priority) = 0;
  virtual Result<MessagePage> list_ids(ListQuery query, std::optional<std::string> page_token,
                                       Priority priority) = 0;
  // Failure has two levels. A PError means that the call as a whole gave no list, while a
  // FetchFailure inside the list concerns one id and leaves the other messages usable. Both
  // alternatives carry their id, so results can be matched by it rather than by position.
  virtual Result<std::vector<FetchedMessage>> get_many(std::vector<std::string> ids,
                                                       MessageFormat format, Priority priority) = 0;
  virtual Result<std::vector<std::string>> thread_message_ids(std::string thread_id,
                                                              Priority priority) = 0;
  // A CursorExpired error means that `start_history_id` can no longer be continued from, so the
  // caller has to fall back to a full sync instead of retrying the same id.
  virtual Result<HistoryPage> changes(std::string start_history_id,
                                      std::optional<std::string> page_token, Priority priority) = 0;
  virtual Result<std::map<std::string, std::vector<std::string>>> modify(LabelSet labels,
                                                                         Priority priority) = 0;
  // Returns a bare SendOutcome instead of a Result, so there is no error branch to test: an
  // implementation must map each failure to Rejected, RateLimited or Ambiguous.
  virtual asio::awaitable<SendOutcome> send(std::string raw,
                                            std::optional<std::string> thread_id) = 0;
  // Has three results: a PError when the lookup itself failed, nullopt when it found nothing, and
  // a string when it found the message. Only the second says anything about absence; a failed
  // lookup must not be read as "not sent".
  virtual Result<std::optional<std::string>> find_sent(std::string message_id,
                                                       std::string send_id) = 0;
  virtual Result<DraftPage> drafts_list(std::optional<std::string> page_token) = 0;
  virtual Result<RemoteDraft> draft_get(std::string draft_id, MessageFormat format) = 0;
  // The optional id lets one call serve a new draft and an existing one. Keep the `id` of the
  // returned RemoteDraft and pass it next time, or the following save has no draft to refer to.
  virtual Result<RemoteDraft> draft_upsert(std::optional<std::string> draft_id,
                                           std::string raw) = 0;
  virtual Result<RemoteDraft> draft_upsert_in_thread(std::optional<std::string> draft_id,
                                                     std::string raw, std::string thread_id) = 0;
  virtual Result<void> draft_delete(std::string draft_id) = 0;
  virtual Result<std::vector<RemoteLabel>> labels() = 0;
  // An empty optional is a successful call without a count, so it must not be shown as 0 or
  // treated as an error.
  virtual Result<std::optional<std::uint64_t>> label_total(std::string label_id) = 0;
  virtual Result<RemoteLabel> create_label(std::string name) = 0;
  virtual Result<std::vector<RemoteIdentity>> identities() = 0;
  virtual Result<std::string> block_filter_create(std::string address) = 0;
  // `filter_id` may be missing, in which case the address is all there is to identify the filter
  // by.
  virtual Result<void> block_filter_delete(std::string address,
                                           std::optional<std::string> filter_id) = 0;
  virtual Result<void> signature_update(std::string send_as, std::string signature) = 0;
  // Reports success or failure for the whole list only. After an error the caller cannot tell from
  // the result which ids, if any, are gone.
  virtual Result<void> delete_forever(std::vector<std::string> ids) = 0;
  virtual Result<std::string> attachment(std::string message_id, std::string attachment_id,
                                         Priority priority) = 0;
  // Takes plain query text rather than a ListQuery, so a label, a page size or the spam and trash
  // switch cannot be passed as separate fields here.
  virtual Result<MessagePage> search_remote(std::string q,
                                            std::optional<std::string> page_token) = 0;
};

// ---- calendar ---------------------------------------------------------------------------

using contract::enums::PartStat;
namespace csync = contract::types::sync;

struct RemoteCalendar {
  std::string id{};
  std::string name{};
  std::vector<std::uint32_t> default_reminder_minutes{};
  std::optional<std::string> color{};
  std::optional<std::string> access_role{};
  std::optional<std::string> time_zone{};
  bool primary = false;
  bool operator==(const RemoteCalendar&) const = default;
};

struct RemoteAttendee {
  std::string email{};
  std::optional<std::string> name{};
  // Kept as the provider's text, unlike RemoteEvent::my_answer, which is already a PartStat.
  std::optional<std::string> response_status{};
  bool organizer = false;
  bool self = false;
  bool optional = false;
  bool resource = false;
  bool operator==(const RemoteAttendee&) const = default;
};

enum class EventKind : std::uint8_t {
  kDefault,
  kBirthday,
  kFocusTime,
  kOutOfOffice,
  kWorkingLocation,
  kFromGmail
};

struct RemoteEvent {
  std::string id{};
  std::string calendar_id{};
  std::string title{};
  std::int64_t starts_at = 0;
  // Optional when reading, while NewEvent and EventTimes require an end. Copying a read event into
  // either needs a decision for the nullopt case.
  std::optional<std::int64_t> ends_at{};
  bool all_day = false;
  std::optional<std::string> time_zone{};
  std::optional<std::string> location{};
  std::optional<std::string> description{};
  // A cancelled event is still delivered as an ordinary element of the page, so consumers must
  // test this flag before treating the event as taking place.
  bool cancelled = false;
  bool tentative = false;
  bool free = false;
  EventKind kind = EventKind::kDefault;
  std::optional<std::string> ical_uid{};
  std::optional<std::string> recurring_event_id{};
  // The version read; hand it to EventPatch::expected_etag to tie a later change to the state the
  // user saw.
  std::optional<std::string> etag{};
  std::vector<std::string> recurrence{};
  std::optional<std::string> web_link{};
  std::optional<std::string> video_link{};
  std::optional<std::string> conference_name{};
  std::optional<std::string> thread{};
  std::optional<std::string> ai_event{};
  std::vector<RemoteAttendee> attendees{};
  // When true, someone missing from `attendees` may still be a guest, so the list must not be used
  // as proof of absence or written back as the full list.
  bool guests_incomplete = false;
  std::optional<RemoteAttendee> organizer{};
  std::optional<PartStat> my_answer{};
  // nullopt means that no list was given, while an empty vector is a list with no reminders in it.
  // Keep the two apart when storing or comparing.
  std::optional<std::vector<std::uint32_t>> reminder_minutes{};
  std::optional<std::vector<csync::EventReminder>> reminders{};
  bool operator==(const RemoteEvent&) const = default;
};

struct RemoteEventPage {
  std::vector<RemoteEvent> events{};
  std::optional<std::string> page_token{};
  // Fed to a later events() call as `sync_token`; it is a different token from `page_token` and
  // the two are not interchangeable.
  std::optional<std::string> next_sync_token{};
};

// A half-open interval: 100 to 200 and 200 to 300 touch without overlapping, and the first lasts
// 200 - 100 = 100.
struct Busy {
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
  bool operator==(const Busy&) const = default;
};

struct NewEvent {
  std::string title{};
  std::vector<csync::EventAttendeeInput> attendees{};
  std::vector<std::string> recurrence{};
  std::optional<std::string> location{};
  std::optional<std::string> description{};
  std::optional<std::string> time_zone{};
  std::optional<std::string> thread{};
  std::optional<std::string> source_link{};
  std::optional<std::vector<csync::EventReminder>> reminders{};
  std::optional<std::string> ai_event{};
  // Defaults to ConferenceNone, so a caller that leaves it alone asks for no conference.
  csync::ConferenceInput conference = csync::ConferenceNone{};
  std::int64_t starts_at = 0;
  std::int64_t ends_at = 0;
  bool all_day = false;
  bool free = false;
  std::optional<csync::SendUpdates> send_updates{};
};

// keep / set / clear of one optional event value.
template <class T>
struct Change {
  // `value` means something only with kSet, so read `op` first. Change<std::string>::set("") sets
  // an empty text, whereas clear() also holds "" but asks for removal. The factories fill the
  // members by position, so `op` must stay declared before `value`.
  enum class Op : std::uint8_t { kKeep, kSet, kClear } op = Op::kKeep;
  T value{};
  static Change keep() { return {}; }
  static Change set(T v) { return {Op::kSet, std::move(v)}; }
  static Change clear() { return {Op::kClear, T{}}; }
};

// Times change as one unit: EventPatch holds the whole struct or nothing. To move only the start,
// copy the current end, zone and `all_day` as well, since fields left out fall back to 0, nullopt
// and false.
struct EventTimes {
  std::optional<std::string> time_zone{};
  std::int64_t starts_at = 0;
  std::int64_t ends_at = 0;
  bool all_day = false;
};

struct ConferenceChange {
  enum class Op : std::uint8_t { kKeep, kMeet, kLink, kRemove } op = Op::kKeep;
  // Goes with kLink; the other operations have no use for a link.
  std::string link{};
};

// A default-constructed patch changes nothing. Plain optionals have two states, keep or set, so a
// title can be replaced but not cleared; the Change members add the third. For the lists, nullopt
// keeps and an empty vector is a new, empty value.
struct EventPatch {
  std::optional<std::string> title{};
  std::optional<std::vector<std::string>> recurrence{};
  std::optional<std::vector<csync::EventAttendeeInput>> attendees{};
  std::optional<std::string> expected_etag{};
  std::optional<EventTimes> times{};
  Change<std::string> location{};
  Change<std::string> description{};
  Change<std::vector<csync::EventReminder>> reminders{};
  ConferenceChange conference{};
  std::optional<bool> free{};
};

class CalendarProvider {
 public:
  virtual ~CalendarProvider() = default;
  virtual Result<std::vector<RemoteCalendar>> calendars() = 0;
  virtual Result<RemoteEventPage> events(std::string calendar_id, std::int64_t window_start,
                                         std::int64_t window_end,
                                         std::optional<std::string> sync_token) = 0;
  virtual Result<void> respond(std::string calendar_id, std::string event_id, PartStat answer) = 0;
  // The intervals come back as one flat list without calendar ids. A caller that needs to know
  // which calendar is busy must ask for each one separately.
  virtual Result<std::vector<Busy>> free_busy(std::vector<std::string> calendar_ids,
                                              std::int64_t window_start,
                                              std::int64_t window_end) = 0;
  virtual Result<std::string> insert(std::string calendar_id, NewEvent event) = 0;
  virtual Result<void> remove(std::string calendar_id, std::string event_id,
                              bool notify_guests) = 0;
  // `expected_guests` states whom the caller believes is invited, so pass the list that the user
  // was shown.
  virtual Result<void> cancel_for_guests(std::string calendar_id, std::string event_id,
                                         std::vector<std::string> expected_guests) = 0;
  virtual Result<RemoteEvent> get_event(std::string calendar_id, std::string event_id) = 0;
  // `send_updates` stands outside the patch and has no default, so each caller must decide about
  // guest notification. Use the returned event for the next edit, since its etag may differ from
  // the one held before.
  virtual Result<RemoteEvent> patch_event(std::string calendar_id, std::string event_id,
                                          EventPatch patch, csync::SendUpdates send_updates) = 0;
};

// ---- contacts ---------------------------------------------------------------------------

struct RemoteContact {
  std::string resource_name{};
  std::vector<std::string> names{};
  std::vector<std::string> emails{};
  std::optional<std::string> organization{};
  bool other_contact = false;
  bool operator==(const RemoteContact&) const = default;
};

struct ContactsPage {
  std::vector<RemoteContact> contacts{};
  std::optional<std::string> next_page_token{};
  std::optional<std::string> next_sync_token{};
};

class ContactsProvider {
 public:
  virtual ~ContactsProvider() = default;
  virtual Result<ContactsPage> list(std::optional<std::string> page_token, bool other_contacts) = 0;
  // `sync_token` comes from an earlier ContactsPage::next_sync_token and `page_token` walks the
  // pages of this call's answer. `other_contacts` selects a separate list, so keep the tokens of
  // the two lists apart.
  virtual Result<ContactsPage> changes(std::string sync_token,
                                       std::optional<std::string> page_token,
                                       bool other_contacts) = 0;
};

}  // namespace orvel::kernel::provider
