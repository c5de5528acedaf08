// Where the attachment round of automatic tracking gets an attachment's bytes: the store,
// else the mail ingest port, which fetches the content into the store first.
//
//   auto_track::StoreAttachments source(db, ingest);   // ingest may be null
//   auto bytes = co_await source.bytes(attachment_id);  // or an ApiError
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "orvel/store/db.h"
#include "orvel/triage/db.h"

namespace orvel::kernel {
class MailIngestApi;
}

namespace orvel::triage::auto_track {

// The source of an attachment's bytes.
class AttachmentBytes {
 public:
  virtual ~AttachmentBytes() = default;
  [[nodiscard]] virtual asio::awaitable<Result<std::vector<std::uint8_t>>> bytes(
      std::int64_t attachment) = 0;
};

// The stored bytes; content not stored yet is fetched through the ingest port and read
// again from the store.
class StoreAttachments final : public AttachmentBytes {
 public:
  StoreAttachments(store::Db db, std::shared_ptr<kernel::MailIngestApi> ingest);
  [[nodiscard]] asio::awaitable<Result<std::vector<std::uint8_t>>> bytes(
      std::int64_t attachment) override;

 private:
  store::Db db_;
  std::shared_ptr<kernel::MailIngestApi> ingest_;
};

}  // namespace orvel::triage::auto_track
