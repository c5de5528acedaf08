// The on-demand fetch service: other domains ask for particular messages, raw bodies or
// attachment bytes before the account's synchronisation has reached them. What is missing is
// fetched from the account's provider and stored through the engine's apply path, exactly as
// synchronised mail, so that the caller then reads it from the store.
//
//   auto ingest = std::make_shared<SyncIngest>(engine);
//   auto items = co_await ingest->ensure_messages(caller, account, {"18c2..."},
//                                                 MessageFormat::kRaw, Priority::kInteractive);
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/mail_ingest.h"
#include "orvel/sync/engine.h"

namespace orvel::sync {

// Fixed texts of the service's errors.
inline constexpr std::string_view kOutsideScope = "account outside the caller's scope";
inline constexpr std::string_view kTooManyIds = "too many ids";
inline constexpr std::string_view kAttachmentNotFound = "attachment not found";
inline constexpr std::string_view kAttachmentUnreachable =
    "attachment not cached and provider unreachable";
// Provider ids one request may name.
inline constexpr std::size_t kMaxEnsureIds = 500;

class SyncIngest final : public kernel::MailIngestApi {
 public:
  explicit SyncIngest(std::shared_ptr<engine::SyncEngine> engine) : engine_(std::move(engine)) {}

  asio::awaitable<std::expected<std::vector<kernel::IngestItem>, ApiError>> ensure_messages(
      kernel::Caller caller, AccountId account, std::vector<std::string> ids,
      kernel::provider::MessageFormat form, kernel::provider::Priority lane) override;
  asio::awaitable<std::expected<std::vector<kernel::IngestItem>, ApiError>> ensure_hydrated(
      kernel::Caller caller, AccountId account, std::vector<std::string> ids,
      kernel::provider::MessageFormat form, kernel::provider::Priority lane) override;
  // The priority is accepted and unused: a user waits for an attachment, so its provider calls
  // always take the interactive lane.
  asio::awaitable<std::expected<kernel::AttachmentBytes, ApiError>> ensure_attachment(
      kernel::Caller caller, AttachmentId attachment, std::uint8_t priority) override;

 private:
  asio::awaitable<std::expected<std::vector<kernel::IngestItem>, ApiError>> ensure(
      const kernel::Caller& caller, AccountId account, std::vector<std::string> ids,
      kernel::provider::MessageFormat form, kernel::provider::Priority lane,
      std::string_view source);

  std::shared_ptr<engine::SyncEngine> engine_;
};

namespace lazy {

// Makes the message's raw body stored, fetching it on `lane` ("open"). True when it is
// stored afterwards, false when it is not and the provider cannot be reached.
asio::awaitable<Result<bool>> ensure_raw(
    engine::SyncEngine& engine, const MessageRow& row,
    kernel::provider::Priority lane = kernel::provider::Priority::kInteractive);

// One attachment part of a live message fetched and stored with its row: from the provider's
// attachment endpoint when the part has a provider id, else cut out of the raw message
// (fetched first when missing); every provider call on `lane`. NotFound when the part or its
// bytes cannot be found, or the store refused them because the account was reset meanwhile;
// OFFLINE (kAttachmentUnreachable, retryable) when the raw message cannot be fetched.
asio::awaitable<Result<std::string>> fetch_attachment(engine::SyncEngine& engine,
                                                      const MessageRow& owner,
                                                      const std::string& part_id,
                                                      kernel::provider::Priority lane);

}  // namespace lazy
}  // namespace orvel::sync
