// MailIngestApi: how other domains ask synchronisation to make messages, raw bodies and
// attachment bytes present in the local store, fetched from the account's provider when they
// are not. Everything fetched is stored like synchronised mail; callers then read the store.
//
//   auto ingest = ctx.get<MailIngestApi>();
//   auto items = co_await ingest->ensure_messages(caller, account, ids, MessageFormat::kRaw,
//                                                 Priority::kInteractive);
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/ids.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/provider_enums.h"

namespace orvel::kernel {

// One requested id that is not stored, and why.
struct IngestFailure {
  std::string id;
  PError error;
  friend bool operator==(const IngestFailure&, const IngestFailure&) = default;
};
// Per requested id: the local message, or the failure.
using IngestItem = std::variant<MessageId, IngestFailure>;

// An attachment's content with what the opener needs to know of it.
struct AttachmentBytes {
  std::string file_name;
  std::string mime_type;
  std::string bytes;
  std::uint8_t flag = 1;
  bool is_inline = false;
  // 0 openable, 1 in the app, 2 save only.
  std::uint8_t danger = 2;
  // 1 when a save-only file may still be opened after a warning, else 2.
  std::uint8_t open_verdict = 2;
  friend bool operator==(const AttachmentBytes&, const AttachmentBytes&) = default;
};

class MailIngestApi {
 public:
  virtual ~MailIngestApi() = default;
  // The messages stored at least at `form` (minimal counts as metadata); one item per id in
  // request order.
  virtual asio::awaitable<std::expected<std::vector<IngestItem>, ApiError>> ensure_messages(
      Caller caller, AccountId account, std::vector<std::string> ids, provider::MessageFormat form,
      provider::Priority lane) = 0;
  // The same for messages that are not new arrivals (older mail, search hits).
  virtual asio::awaitable<std::expected<std::vector<IngestItem>, ApiError>> ensure_hydrated(
      Caller caller, AccountId account, std::vector<std::string> ids, provider::MessageFormat form,
      provider::Priority lane) = 0;
  // The attachment's bytes, stored with its row.
  virtual asio::awaitable<std::expected<AttachmentBytes, ApiError>> ensure_attachment(
      Caller caller, contract::ids::AttachmentId attachment, std::uint8_t priority) = 0;
};

}  // namespace orvel::kernel
