// GmailProvider: the kernel's MailProvider over the Gmail REST API v1 on the signed-in
// user's mailbox. Every operation is one or more Calls through the account's Gmail
// GoogleClient; messages are fetched in batches that ask only failed parts again; a send
// is one attempt whose every result is a SendOutcome.
//
//   auto gmail = std::make_shared<GmailProvider>(client, /*writable=*/true);
//   auto items = co_await gmail->get_many(ids, MessageFormat::kMetadata, Priority::kDelta);
//   auto outcome = co_await gmail->send(raw, thread_id);   // Accepted, Rejected, ...
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/google/client.h"
#include "orvel/kernel/provider.h"

namespace orvel::google {

namespace kp = kernel::provider;

namespace gmail {

// Raw messages up to this size go inline as base64url JSON; larger ones are uploaded.
inline constexpr std::size_t kSimpleUploadLimit = 4'194'304;

// The headers a metadata fetch asks for.
const std::vector<std::string>& metadata_headers();

// Why a send got no answer: transport kinds 0-2 with the may-have-been-sent mark, no
// quota permit (3), no token (4, with the token failure kind).
struct SendFailure {
  enum class Kind : std::uint8_t {
    kOffline = 0,
    kTimeout = 1,
    kConnection = 2,
    kQuota = 3,
    kToken = 4
  };
  Kind kind = Kind::kConnection;
  bool may_have_been_sent = false;
  TokenError token_error = TokenError::kFailed;
};

// The outcome of one send from its answer or from the failure without one.
kp::SendOutcome classify_send(const std::expected<HttpResponse, SendFailure>& result);
// The fixed rejection reason of a refusal status and body.
std::string_view reject_reason(std::uint16_t status, std::string_view body);
// The trimmed address of a block filter, or Permanent "invalid filter address".
std::expected<std::string, PError> block_filter_from(std::string_view address);

}  // namespace gmail

class GmailProvider final : public kp::MailProvider,
                            public std::enable_shared_from_this<GmailProvider> {
 public:
  GmailProvider(std::shared_ptr<const GoogleClient> client, bool writable)
      : client_(std::move(client)), writable_(writable) {}

  const GoogleClient& client() const { return *client_; }

  std::array<std::uint8_t, 5> capabilities() const override;
  kp::Result<kp::Profile> profile(Priority priority) override;
  kp::Result<kp::MessagePage> list_ids(kp::ListQuery query, std::optional<std::string> page_token,
                                       Priority priority) override;
  kp::Result<std::vector<kp::FetchedMessage>> get_many(std::vector<std::string> ids,
                                                       MessageFormat format,
                                                       Priority priority) override;
  kp::Result<std::vector<std::string>> thread_message_ids(std::string thread_id,
                                                          Priority priority) override;
  kp::Result<kp::HistoryPage> changes(std::string start_history_id,
                                      std::optional<std::string> page_token,
                                      Priority priority) override;
  kp::Result<std::map<std::string, std::vector<std::string>>> modify(kp::LabelSet labels,
                                                                     Priority priority) override;
  asio::awaitable<kp::SendOutcome> send(std::string raw,
                                        std::optional<std::string> thread_id) override;
  kp::Result<std::optional<std::string>> find_sent(std::string message_id,
                                                   std::string send_id) override;
  kp::Result<kp::DraftPage> drafts_list(std::optional<std::string> page_token) override;
  kp::Result<kp::RemoteDraft> draft_get(std::string draft_id, MessageFormat format) override;
  kp::Result<kp::RemoteDraft> draft_upsert(std::optional<std::string> draft_id,
                                           std::string raw) override;
  kp::Result<kp::RemoteDraft> draft_upsert_in_thread(std::optional<std::string> draft_id,
                                                     std::string raw,
                                                     std::string thread_id) override;
  kp::Result<void> draft_delete(std::string draft_id) override;
  kp::Result<std::vector<kp::RemoteLabel>> labels() override;
  kp::Result<std::optional<std::uint64_t>> label_total(std::string label_id) override;
  kp::Result<kp::RemoteLabel> create_label(std::string name) override;
  kp::Result<std::vector<kp::RemoteIdentity>> identities() override;
  kp::Result<std::string> block_filter_create(std::string address) override;
  kp::Result<void> block_filter_delete(std::string address,
                                       std::optional<std::string> filter_id) override;
  kp::Result<void> signature_update(std::string send_as, std::string signature) override;
  kp::Result<void> delete_forever(std::vector<std::string> ids) override;
  kp::Result<std::string> attachment(std::string message_id, std::string attachment_id,
                                     Priority priority) override;
  kp::Result<kp::MessagePage> search_remote(std::string q,
                                            std::optional<std::string> page_token) override;

  // "messages/<id>?format=..[&metadataHeaders=..]".
  static std::string get_path(std::string_view id, MessageFormat format,
                              const std::vector<std::string>& header_names);
  // The Call that carries a whole message: inline JSON "raw" up to the simple-upload
  // limit, a multipart/related upload above it. `value` is a JSON object text.
  Call raw_call(ApiMethod method, MessageFormat format, HttpVerb verb, std::string_view path,
                std::string_view raw, std::string_view value_json, bool wrap_in_message);
  // "<prefix>_<16 hex digits>" from the boundary counter.
  std::string next_boundary(std::string_view prefix);

 private:
  struct Listing {
    std::optional<std::string> label_id;
    std::optional<std::string> q;
    bool include_spam_trash = false;
    std::optional<std::uint32_t> page_size;
    std::optional<std::string> page_token;
  };
  std::string url(std::string_view path) const;
  kp::Result<kp::MessagePage> list_page(Listing listing, Priority priority);
  kp::Result<std::vector<kp::FetchedMessage>> fetch(std::vector<std::string> ids,
                                                    MessageFormat format, Priority priority,
                                                    const std::vector<std::string>& headers);
  kp::Result<std::vector<kp::FetchedMessage>> fetch_chunk(std::vector<std::string> ids,
                                                          MessageFormat format, Priority priority,
                                                          const std::vector<std::string>& headers);
  kp::Result<std::optional<std::string>> match_sent(std::vector<kp::MessageRef> candidates,
                                                    std::string expected_id,
                                                    std::string expected_send_id);
  kp::Result<kp::RemoteDraft> upsert(std::optional<std::string> draft_id, std::string raw,
                                     std::optional<std::string> thread_id);
  kp::Result<std::optional<std::string>> find_block_filter(std::string address);
  asio::awaitable<std::expected<HttpResponse, gmail::SendFailure>> send_once(Call call);

  std::shared_ptr<const GoogleClient> client_;
  bool writable_;
  std::atomic<std::uint64_t> boundary_counter_{1};
};

}  // namespace orvel::google
