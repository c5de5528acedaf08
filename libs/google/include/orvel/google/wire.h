// The Gmail answer records: each holds only the keys the program uses and is read by the
// strict rules of client::parse_json; the conversions turn them into the kernel's
// provider records. Also the base64url codec of raw messages and attachment data, and the
// test that recognises the filter that blocks a sender.
//
//   auto message = client::parse_json<wire::Message>(answer.body);
//   auto remote = wire::into_remote(std::move(*message));   // RemoteMessage or PError
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/type_info.h"
#include "orvel/google/client.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/provider.h"

namespace orvel::google::wire {

using kernel::PError;
namespace kp = kernel::provider;

struct IdRef {
  std::string id{};
  std::optional<std::string> thread_id{};
};
ORVEL_CONTRACT_TYPE(IdRef);

struct Profile {
  std::string email_address{};
  std::optional<std::string> history_id{};
  std::optional<std::uint64_t> messages_total{};
};
ORVEL_CONTRACT_TYPE(Profile);

struct ListMessages {
  std::vector<IdRef> messages{};
  std::optional<std::string> next_page_token{};
  std::optional<std::uint64_t> result_size_estimate{};
};
ORVEL_CONTRACT_TYPE(ListMessages);

struct Thread {
  std::vector<IdRef> messages{};
};
ORVEL_CONTRACT_TYPE(Thread);

struct Header {
  std::string name{};
  std::string value{};
};
ORVEL_CONTRACT_TYPE(Header);

struct Payload {
  std::vector<Header> headers{};
};
ORVEL_CONTRACT_TYPE(Payload);

struct Message {
  std::string id{};
  std::optional<std::string> thread_id{};
  std::vector<std::string> label_ids{};
  std::optional<std::string> snippet{};
  std::optional<std::string> history_id{};
  std::optional<std::string> internal_date{};
  std::optional<std::uint64_t> size_estimate{};
  std::optional<std::string> raw{};
  std::optional<Payload> payload{};
};
ORVEL_CONTRACT_TYPE(Message);

struct Sent {
  std::string id{};
  std::optional<std::string> thread_id{};
};
ORVEL_CONTRACT_TYPE(Sent);

struct AttachmentBody {
  std::optional<std::string> data{};
};
ORVEL_CONTRACT_TYPE(AttachmentBody);

struct IdRefWithLabels {
  std::string id{};
  std::optional<std::string> thread_id{};
  std::vector<std::string> label_ids{};
};
ORVEL_CONTRACT_TYPE(IdRefWithLabels);

struct MessageRef {
  IdRefWithLabels message{};
};
ORVEL_CONTRACT_TYPE(MessageRef);

struct LabelChange {
  IdRefWithLabels message{};
  std::vector<std::string> label_ids{};
};
ORVEL_CONTRACT_TYPE(LabelChange);

struct History {
  std::optional<std::string> id{};
  std::vector<MessageRef> messages_added{};
  std::vector<MessageRef> messages_deleted{};
  std::vector<LabelChange> labels_added{};
  std::vector<LabelChange> labels_removed{};
};
ORVEL_CONTRACT_TYPE(History);

struct HistoryList {
  std::vector<History> history{};
  std::optional<std::string> next_page_token{};
  std::optional<std::string> history_id{};
};
ORVEL_CONTRACT_TYPE(HistoryList);

struct DraftRef {
  std::string id{};
  std::optional<IdRef> message{};
};
ORVEL_CONTRACT_TYPE(DraftRef);

struct ListDrafts {
  std::vector<DraftRef> drafts{};
  std::optional<std::string> next_page_token{};
};
ORVEL_CONTRACT_TYPE(ListDrafts);

struct Draft {
  std::string id{};
  std::optional<Message> message{};
};
ORVEL_CONTRACT_TYPE(Draft);

struct LabelColor {
  std::optional<std::string> background_color{};
};
ORVEL_CONTRACT_TYPE(LabelColor);

struct Label {
  std::string id{};
  std::string name{};
  std::optional<std::string> type{};
  std::optional<LabelColor> color{};
  std::optional<std::uint64_t> messages_total{};
};
ORVEL_CONTRACT_TYPE(Label);

struct ListLabels {
  std::vector<Label> labels{};
};
ORVEL_CONTRACT_TYPE(ListLabels);

struct SendAs {
  std::string send_as_email{};
  std::optional<std::string> display_name{};
  std::optional<std::string> reply_to_address{};
  std::optional<std::string> signature{};
  bool is_primary = false;
  bool is_default = false;
  std::optional<std::string> verification_status{};
};
ORVEL_CONTRACT_TYPE(SendAs);

struct ListSendAs {
  std::vector<SendAs> send_as{};
};
ORVEL_CONTRACT_TYPE(ListSendAs);

struct FilterAction {
  std::vector<std::string> add_label_ids{};
  std::vector<std::string> remove_label_ids{};
  std::optional<std::string> forward{};
};
ORVEL_CONTRACT_TYPE(FilterAction);

struct Filter {
  std::optional<std::string> id{};
  // Each criteria entry with its value as compact JSON text ("\"a@b.c\"", "null", ...).
  std::map<std::string, std::string> criteria{};
  FilterAction action{};
  // The block filter of `address`: criteria only "from" = address (trimmed, ASCII case
  // ignored), action removing exactly INBOX and UNREAD, adding none, forwarding nowhere.
  bool is_block_filter_for(std::string_view address) const;
};
ORVEL_CONTRACT_TYPE(Filter);

struct ListFilters {
  std::vector<Filter> filter{};
};
ORVEL_CONTRACT_TYPE(ListFilters);

// ---- conversions --------------------------------------------------------------------------

std::expected<kp::RemoteMessage, PError> into_remote(Message message);
std::expected<kp::RemoteDraft, PError> into_remote(Draft draft);
kp::RemoteIdentity into_remote(SendAs send_as);
kp::RemoteLabel into_remote(Label label);
kp::HistoryPage into_page(HistoryList list);

// Base64url (white space ignored, padding optional but correct when present, zero
// trailing bits); failure is Permanent "invalid base64 payload".
std::expected<std::string, PError> b64url_decode(std::string_view text);
std::string b64url_encode(std::string_view bytes);

}  // namespace orvel::google::wire

namespace orvel::google::client {

// These records are read where they are described, in the library; elsewhere, even where
// the reading's definition is in sight (sources built together), a call uses that one
// instantiation.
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
