// Gmail operations that only read the mailbox.
#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/google/gmail.h"
#include "orvel/google/headers.h"
#include "orvel/google/wire.h"

namespace orvel::google {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds the GET requests that read a mailbox and converts the wire answers into the provider's
// own types. Most methods follow one path: url() and client::query form the target, call_json
// sends it and parses the answer, and an error returns early through ORVEL_CO_TRY. Listing methods
// share list_page, which yields only ids and a token for the next page. find_sent combines that
// listing with the batch fetch, through match_sent, to learn whether a given message is already in
// the sent mail.
std::string GmailProvider::url(std::string_view path) const {
  return client_->endpoints.gmail + "/gmail/v1/users/me/" + std::string(path);
}

// Positions 0, 2 and 3 follow writable_, while 1 and 4 are set for read-only accounts as well. The
// array is read by position, so the order is part of the contract.
std::array<std::uint8_t, 5> GmailProvider::capabilities() const {
  const std::uint8_t w = writable_ ? 1 : 0;
  return {w, 1, w, w, 1};
}

// Returns a path relative to the mailbox, so that url() and the batch parts can each put their own
// prefix before it. The id goes through client::seg because it becomes a path segment.
std::string GmailProvider::get_path(std::string_view id, MessageFormat format,
                                    const std::vector<std::string>& header_names) {
  // Indexed by the numeric value of MessageFormat, so the names must stay in the order of the
  // enumerators.
  static constexpr std::string_view kFormats[] = {"minimal", "metadata", "raw"};
  Pairs pairs{{"format", std::string(kFormats[static_cast<int>(format)])}};
  if (format == MessageFormat::kMetadata) {
    // The key is repeated once per header name, which is how the API takes a list. Pairs is a
    // vector for this reason; a map would keep a single name.
    for (const auto& name : header_names) pairs.emplace_back("metadataHeaders", name);
  }
  return "messages/" + client::seg(id) + client::query(pairs);
}

kp::Result<kp::Profile> GmailProvider::profile(Priority priority) {
  Call call = Call::get(url("profile"), ApiMethod::kUsersGetProfile, priority);
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<wire::Profile>(std::move(call)));
  // The history id is the point from which changes() can later be asked, so a profile lacking it
  // is refused. The error is permanent, as the request itself was answered.
  if (!answer.history_id) {
    co_return std::unexpected(PError::permanent("profile without history id"));
  }
  co_return kp::Profile{std::move(answer.email_address), std::move(*answer.history_id),
                        answer.messages_total};
}

// Sends only the filters that are set. The page holds message and thread ids without content; a
// caller that needs more passes the ids to a fetch, as match_sent does.
kp::Result<kp::MessagePage> GmailProvider::list_page(Listing listing, Priority priority) {
  Pairs pairs;
  if (listing.label_id) pairs.emplace_back("labelIds", *listing.label_id);
  if (listing.q) pairs.emplace_back("q", *listing.q);
  if (listing.include_spam_trash) pairs.emplace_back("includeSpamTrash", "true");
  // An unset page size becomes 500 and a larger one is cut to 500: 100 stays 100, 2000 becomes
  // 500.
  pairs.emplace_back("maxResults",
                     std::to_string(std::min<std::uint32_t>(listing.page_size.value_or(500), 500)));
  if (listing.page_token) pairs.emplace_back("pageToken", *listing.page_token);
  Call call = Call::get(url("messages" + client::query(pairs)), ApiMethod::kMessagesList, priority);
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<wire::ListMessages>(std::move(call)));
  kp::MessagePage page;
  page.messages.reserve(answer.messages.size());
  for (auto& m : answer.messages) {
    page.messages.push_back({std::move(m.id), std::move(m.thread_id)});
  }
  // An empty token is treated like a missing one, so a caller that loops while a token is present
  // stops at the last page.
  if (answer.next_page_token && !answer.next_page_token->empty()) {
    page.next_page_token = std::move(answer.next_page_token);
  }
  page.result_size_estimate = answer.result_size_estimate;
  co_return page;
}

kp::Result<kp::MessagePage> GmailProvider::list_ids(kp::ListQuery query,
                                                    std::optional<std::string> page_token,
                                                    Priority priority) {
  // A named listing: g++ 12 destroys a braced temporary argument of a coroutine twice.
  Listing listing{std::move(query.label_id), std::move(query.q), query.include_spam_trash,
                  query.page_size, std::move(page_token)};
  co_return co_await list_page(std::move(listing), priority);
}

// Fixed to pages of 100 without spam and trash, at interactive priority. The Listing fields are
// filled by position: label, query, spam and trash, page size, page token.
kp::Result<kp::MessagePage> GmailProvider::search_remote(std::string q,
                                                         std::optional<std::string> page_token) {
  Listing listing{std::nullopt, std::move(q), false, 100, std::move(page_token)};
  co_return co_await list_page(std::move(listing), Priority::kInteractive);
}

// Asks for the minimal format since only the ids are kept; they stay in the order of the answer.
kp::Result<std::vector<std::string>> GmailProvider::thread_message_ids(std::string thread_id,
                                                                       Priority priority) {
  Call call = Call::get(url("threads/" + client::seg(thread_id) + "?format=minimal"),
                        ApiMethod::kThreadsGet, priority);
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<wire::Thread>(std::move(call)));
  std::vector<std::string> ids;
  ids.reserve(answer.messages.size());
  for (auto& m : answer.messages) ids.push_back(std::move(m.id));
  co_return ids;
}

// The same start_history_id has to accompany each page_token while paging, because both are sent
// as parameters of one query.
kp::Result<kp::HistoryPage> GmailProvider::changes(std::string start_history_id,
                                                   std::optional<std::string> page_token,
                                                   Priority priority) {
  Pairs pairs{{"startHistoryId", std::move(start_history_id)}, {"maxResults", "500"}};
  if (page_token) pairs.emplace_back("pageToken", *page_token);
  Call call = Call::get(url("history" + client::query(pairs)), ApiMethod::kHistoryList, priority);
  // Marks the call so that its errors are mapped as history errors rather than as those of a plain
  // request.
  call.error_context = ErrorContext::kHistory;
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<wire::HistoryList>(std::move(call)));
  co_return wire::into_page(std::move(answer));
}

kp::Result<std::vector<kp::RemoteLabel>> GmailProvider::labels() {
  Call call = Call::get(url("labels"), ApiMethod::kLabelsList, Priority::kDelta);
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<wire::ListLabels>(std::move(call)));
  std::vector<kp::RemoteLabel> out;
  out.reserve(answer.labels.size());
  for (auto& label : answer.labels) out.push_back(wire::into_remote(std::move(label)));
  co_return out;
}

// An answer without a total is a success holding nullopt, which callers must tell apart from both
// zero and an error.
kp::Result<std::optional<std::uint64_t>> GmailProvider::label_total(std::string label_id) {
  Call call = Call::get(url("labels/" + client::seg(label_id)), ApiMethod::kLabelsGet,
                        Priority::kBackground);
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<wire::Label>(std::move(call)));
  co_return answer.messages_total;
}

kp::Result<std::vector<kp::RemoteIdentity>> GmailProvider::identities() {
  Call call = Call::get(url("settings/sendAs"), ApiMethod::kSendAsList, Priority::kDelta);
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<wire::ListSendAs>(std::move(call)));
  std::vector<kp::RemoteIdentity> out;
  out.reserve(answer.send_as.size());
  for (auto& s : answer.send_as) out.push_back(wire::into_remote(std::move(s)));
  co_return out;
}

kp::Result<std::string> GmailProvider::attachment(std::string message_id, std::string attachment_id,
                                                  Priority priority) {
  Call call = Call::get(
      url("messages/" + client::seg(message_id) + "/attachments/" + client::seg(attachment_id)),
      ApiMethod::kAttachmentsGet, priority);
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<wire::AttachmentBody>(std::move(call)));
  // A missing data field is an error, so it cannot be mistaken for an attachment of zero bytes.
  if (!answer.data) co_return std::unexpected(PError::permanent("attachment without data"));
  co_return wire::b64url_decode(*answer.data);
}

// Looks in two steps: first a search by Message-ID, then, if that finds nothing and a send id is
// given, a look through recent sent mail. An empty optional means no match was found; a failed
// listing is returned as an error instead.
kp::Result<std::optional<std::string>> GmailProvider::find_sent(std::string message_id,
                                                                std::string send_id) {
  const std::string expected_id(headers::normalize_msg_id(message_id));
  const std::string expected_send_id(base::trim_unicode_space(send_id));
  // The id is pasted into a search query, where white space would end the rfc822msgid term and
  // turn the rest into further search words. Such an id, or an empty one, ends the search before
  // any request.
  if (expected_id.empty() || base::has_unicode_space(expected_id)) co_return std::nullopt;
  // Spam and trash are included so that a sent message moved there is still found.
  Listing by_id{std::nullopt, "rfc822msgid:" + expected_id, true, 10, std::nullopt};
  ORVEL_CO_TRY(auto first, co_await list_page(std::move(by_id), Priority::kInteractive));
  ORVEL_CO_TRY(auto found,
               co_await match_sent(std::move(first.messages), expected_id, expected_send_id));
  if (found || expected_send_id.empty()) co_return found;
  // Covers a message whose Message-ID search gave no match. The send id header can still identify
  // it among at most 25 messages of the last three days.
  Listing recent{"SENT", "newer_than:3d", true, 25, std::nullopt};
  ORVEL_CO_TRY(auto second, co_await list_page(std::move(recent), Priority::kInteractive));
  co_return co_await match_sent(std::move(second.messages), expected_id, expected_send_id);
}

// Returns the first candidate that passes, in listing order. expected_id must already be
// normalized and expected_send_id trimmed, as find_sent does, because only the header side is
// normalized here.
kp::Result<std::optional<std::string>> GmailProvider::match_sent(
    std::vector<kp::MessageRef> candidates, std::string expected_id, std::string expected_send_id) {
  if (candidates.empty()) co_return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (auto& c : candidates) ids.push_back(std::move(c.id));
  // Only the two headers compared below are requested. The vector is static because fetch holds it
  // by reference while suspended.
  static const std::vector<std::string> kNames{"Message-ID", "X-Orvel-Send-Id"};
  ORVEL_CO_TRY(auto items, co_await fetch(std::move(ids), MessageFormat::kMetadata,
                                          Priority::kInteractive, kNames));
  for (const auto& item : items) {
    const auto* m = std::get_if<kp::RemoteMessage>(&item);
    if (!m) continue;
    const auto& labels = m->label_ids;
    const bool sent = std::find(labels.begin(), labels.end(), "SENT") != labels.end();
    const bool draft = std::find(labels.begin(), labels.end(), "DRAFT") != labels.end();
    // A draft can carry the same headers as the message made from it, so the SENT label is
    // required and DRAFT rules a candidate out.
    if (!sent || draft) continue;
    bool id_match = false;
    if (!expected_id.empty()) {
      auto header = headers::first(m->headers, "message-id");
      id_match = header && headers::normalize_msg_id(*header) == expected_id;
    }
    auto send_header = headers::first(m->headers, "x-orvel-send-id");
    bool matches = id_match;
    if (!expected_send_id.empty() && send_header) {
      // When both sides have a send id, it decides alone and replaces the Message-ID result. A
      // candidate with the right Message-ID but another send id is no match; one without the
      // header still counts by its Message-ID.
      matches = base::trim_unicode_space(*send_header) == expected_send_id;
    }
    if (matches) co_return m->id;
  }
  co_return std::nullopt;
}

}  // namespace orvel::google
