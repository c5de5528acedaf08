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

#include "orvel/kernel/errors.h"
#include "orvel/kernel/provider.h"

namespace orvel::google::wire {

using kernel::PError;
namespace kp = kernel::provider;

struct IdRef {
  std::string id{};
  std::optional<std::string> thread_id{};
};

struct Profile {
  std::string email_address{};
  std::optional<std::string> history_id{};
  std::optional<std::uint64_t> messages_total{};
};

struct ListMessages {
  std::vector<IdRef> messages{};
  std::optional<std::string> next_page_token{};
  std::optional<std::uint64_t> result_size_estimate{};
};

struct Thread {
  std::vector<IdRef> messages{};
};

struct Header {
  std::string name{};
  std::string value{};
};

struct Payload {
  std::vector<Header> headers{};
};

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

struct Sent {
  std::string id{};
  std::optional<std::string> thread_id{};
};

struct AttachmentBody {
  std::optional<std::string> data{};
};

struct IdRefWithLabels {
  std::string id{};
  std::optional<std::string> thread_id{};
  std::vector<std::string> label_ids{};
};

struct MessageRef {
  IdRefWithLabels message{};
};

struct LabelChange {
  IdRefWithLabels message{};
  std::vector<std::string> label_ids{};
};

struct History {
  std::optional<std::string> id{};
  std::vector<MessageRef> messages_added{};
  std::vector<MessageRef> messages_deleted{};
  std::vector<LabelChange> labels_added{};
  std::vector<LabelChange> labels_removed{};
};

struct HistoryList {
  std::vector<History> history{};
  std::optional<std::string> next_page_token{};
  std::optional<std::string> history_id{};
};

struct DraftRef {
  std::string id{};
  std::optional<IdRef> message{};
};

struct ListDrafts {
  std::vector<DraftRef> drafts{};
  std::optional<std::string> next_page_token{};
};

struct Draft {
  std::string id{};
  std::optional<Message> message{};
};

struct LabelColor {
  std::optional<std::string> background_color{};
};

struct Label {
  std::string id{};
  std::string name{};
  std::optional<std::string> type{};
  std::optional<LabelColor> color{};
  std::optional<std::uint64_t> messages_total{};
};

struct ListLabels {
  std::vector<Label> labels{};
};

struct SendAs {
  std::string send_as_email{};
  std::optional<std::string> display_name{};
  std::optional<std::string> reply_to_address{};
  std::optional<std::string> signature{};
  bool is_primary = false;
  bool is_default = false;
  std::optional<std::string> verification_status{};
};

struct ListSendAs {
  std::vector<SendAs> send_as{};
};

struct FilterAction {
  std::vector<std::string> add_label_ids{};
  std::vector<std::string> remove_label_ids{};
  std::optional<std::string> forward{};
};

struct Filter {
  std::optional<std::string> id{};
  // Each criteria entry with its value as compact JSON text ("\"a@b.c\"", "null", ...).
  std::map<std::string, std::string> criteria{};
  FilterAction action{};
  // The block filter of `address`: criteria only "from" = address (trimmed, ASCII case
  // ignored), action removing exactly INBOX and UNREAD, adding none, forwarding nowhere.
  bool is_block_filter_for(std::string_view address) const;
};

struct ListFilters {
  std::vector<Filter> filter{};
};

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
