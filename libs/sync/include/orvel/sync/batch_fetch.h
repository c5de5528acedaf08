// Messages fetched from the provider by id: one batch, a batch whose transient failure is
// narrowed down to the messages that keep failing, and the raw bodies of a list of messages.
// Every fetch carries the account's reconcile generation as read before it, so that the
// appliers can refuse data of an older generation.
//
//   ORVEL_CO_TRY(auto batch, co_await phases::fetch_isolating(host, account, ids,
//                                                              Priority::kBackground,
//                                                              MessageFormat::kMetadata));
//   ORVEL_CO_TRY_VOID(co_await phases::fetch_bodies(host, account, ids));
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/provider.h"
#include "orvel/sync/probe.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::engine {
struct PreparedFetch;
}  // namespace orvel::sync::engine

namespace orvel::sync::phases {

using kernel::provider::FetchedMessage;
using kernel::provider::MailProvider;
using kernel::provider::MessageFormat;
using kernel::provider::Priority;

// What a fetch brought back.
struct Fetched {
  // In the provider's order; after isolation, the single fetches in the order asked.
  std::vector<FetchedMessage> items{};
  // The account's reconcile generation before the fetch (0 without a cursor).
  std::int64_t generation = 0;
  MessageFormat format = MessageFormat::kMinimal;
  // The ids isolation singled out as failing; empty when the batch succeeded whole.
  std::vector<std::string> failed{};
  // What its write takes ready, made where it came: one for each piece, in order (see
  // SyncEngine::prepare_fetched); none when its write prepares it.
  std::vector<std::shared_ptr<engine::PreparedFetch>> prepared{};
};

// What the fetch and history steps use of the sync engine.
class StepHost {
 public:
  virtual ~StepHost() = default;
  virtual engine::StoreAccess& access() = 0;
  // The account's mail provider.
  virtual Result<std::shared_ptr<MailProvider>> mail(AccountId account) = 0;
  virtual Ts now() = 0;
  // Message ids fetched from the provider in one call (at least 1).
  virtual std::uint64_t fetch_batch(AccountId account) = 0;
  // Stores the fetched messages through ingest in one write.
  virtual Result<void> apply_fetched(AccountId account, const Fetched& batch,
                                     std::string_view source) = 0;
  // Counts transient item failures; gives the ids now given up on.
  virtual std::vector<std::string> item_strikes(AccountId account, const Fetched& batch,
                                                std::span<const std::string> isolated) = 0;
};

// Fixed failure texts.
inline constexpr std::string_view kGenerationChanged = "generation changed while isolating";
inline constexpr std::string_view kEverySingleFailed = "batch and every single fetch failed";

// One provider batch.
asio::awaitable<Result<Fetched>> fetch_messages(StepHost& host, AccountId account,
                                                std::vector<std::string> ids, Priority lane,
                                                MessageFormat format);
// One batch; a transient failure of two or more ids is retried id by id and only the ids
// that fail alone are set aside.
asio::awaitable<Result<Fetched>> fetch_isolating(StepHost& host, AccountId account,
                                                 std::vector<std::string> ids, Priority lane,
                                                 MessageFormat format);
// Raw bodies fetched and applied; messages whose body did not come, or that were given up
// on, leave the bodies work for good (body state failed).
asio::awaitable<Result<void>> fetch_bodies(StepHost& host, AccountId account,
                                           std::vector<std::string> ids);
// The second half of fetch_bodies: a batch fetched in the raw form stored and settled.
[[nodiscard]] Result<void> store_bodies(StepHost& host, AccountId account, const Fetched& batch);
// Its last step: of the `settled` messages (fetched raw or given up on), those still without a
// body leave the bodies work for good, unless a reconcile started since `generation`.
[[nodiscard]] Result<void> give_up_bodies(StepHost& host, AccountId account,
                                          std::int64_t generation,
                                          std::span<const std::string> settled);

}  // namespace orvel::sync::phases
