// Google answer records are declared for the contract codec engine with the reading rules
// of provider answers: read only from an object, keys the record does not have skipped
// whatever they hold, a key given twice in a read object refused, nulls absent for optional
// keys, nesting stopped at 128 levels of read containers.
#pragma once

#include <string>
#include <string_view>

#include "orvel/contract/codec.h"
#include "orvel/google/calendar.h"
#include "orvel/google/client.h"
#include "orvel/google/people.h"
#include "orvel/google/wire.h"

namespace orvel::google::answer {

using contract::Presence;
using contract::TypeInfo;
inline constexpr Presence kOptional = Presence::kOptional;
inline constexpr Presence kDefaulted = Presence::kDefaulted;

// The builder of one answer record's description.
template <class R>
contract::RecordBuilder<R> record(std::string name) {
  contract::RecordBuilder<R> builder(std::move(name), contract::Strictness::kLenient);
  builder.objects_only().unpublished();
  return builder;
}

}  // namespace orvel::google::answer

namespace orvel::google::client {

// Each answer record's file instantiates this after its description.
template <class R>
std::expected<R, PError> parse_json(std::string_view body) {
  // A key given twice anywhere, kept values included, does not read.
  auto read = contract::from_outside_text<R>(body);
  if (!read) return std::unexpected(PError::permanent("unexpected response shape"));
  return std::move(*read);
}

// Each record is read where it is described; elsewhere, even where this definition is in
// sight (sources built together), the call uses that one instantiation.
extern template std::expected<calendar::CalendarListPage, PError> parse_json(std::string_view);
extern template std::expected<calendar::EventsPage, PError> parse_json(std::string_view);
extern template std::expected<calendar::CalendarEntry, PError> parse_json(std::string_view);
extern template std::expected<calendar::Event, PError> parse_json(std::string_view);
extern template std::expected<people::ConnectionsPage, PError> parse_json(std::string_view);
extern template std::expected<wire::Profile, PError> parse_json(std::string_view);
extern template std::expected<wire::ListMessages, PError> parse_json(std::string_view);
extern template std::expected<wire::Thread, PError> parse_json(std::string_view);
extern template std::expected<wire::Message, PError> parse_json(std::string_view);
extern template std::expected<wire::Sent, PError> parse_json(std::string_view);
extern template std::expected<wire::AttachmentBody, PError> parse_json(std::string_view);
extern template std::expected<wire::HistoryList, PError> parse_json(std::string_view);
extern template std::expected<wire::ListDrafts, PError> parse_json(std::string_view);
extern template std::expected<wire::Draft, PError> parse_json(std::string_view);
extern template std::expected<wire::Label, PError> parse_json(std::string_view);
extern template std::expected<wire::ListLabels, PError> parse_json(std::string_view);
extern template std::expected<wire::SendAs, PError> parse_json(std::string_view);
extern template std::expected<wire::ListSendAs, PError> parse_json(std::string_view);
extern template std::expected<wire::Filter, PError> parse_json(std::string_view);
extern template std::expected<wire::ListFilters, PError> parse_json(std::string_view);

}  // namespace orvel::google::client
