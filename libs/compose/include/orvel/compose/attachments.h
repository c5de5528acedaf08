// Draft attachments: files from disk, pasted bytes and attachments of received mail made
// into entries of a draft's attachment list, with exact blob references. Loading and
// staging run outside any transaction (on a blocking worker); adding, copying, re-binding,
// resolving and releasing run in the writer transaction that saves the draft.
//
//   auto loaded = attachments::load_path("/home/me/report.pdf");   // LoadedFile or Rejected
//   std::uint64_t budget = attachments::kMemoryBudget;
//   auto staged = attachments::stage(db, std::get<LoadedFile>(loaded), budget);
//   db.write(... attachments::add_loaded(tx, row, *staged); drafts::save(tx, row) ...);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/compose/db.h"
#include "orvel/compose/draft_row.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"

namespace orvel::store {
class Connection;
class Db;
class WriteTx;
}  // namespace orvel::store

namespace orvel::compose::attachments {

inline constexpr std::size_t kMaxCount = 100;
inline constexpr std::uint64_t kMaxFileBytes = 26'214'400;
inline constexpr std::uint64_t kMaxDraftBytes = 52'428'800;
inline constexpr std::uint64_t kMemoryBudget = 4'194'304;
inline constexpr std::size_t kMaxBase64Chars = 34'952'539;
inline constexpr std::size_t kMaxNameChars = 255;

struct LoadedFile {
  std::string name;
  std::string mime;
  std::vector<std::uint8_t> bytes;
  std::uint64_t size = 0;
  DangerClass danger = DangerClass::kSaveOnly;

  // Sized and classified by its name, type and content.
  static LoadedFile make(std::string name, std::string mime, std::vector<std::uint8_t> bytes);
};

// A file that was not attached, with its reason code ("too_large", "not_a_file", ...).
struct RejectedPath {
  std::string name;
  std::string reason;
  friend bool operator==(const RejectedPath&, const RejectedPath&) = default;
};

// A loaded file ready for the transaction: held in memory, or already written as a blob.
struct StoredBlob {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  DangerClass danger = DangerClass::kSaveOnly;
  std::int64_t blob_id = 0;
  store::blob::Digest sha256{};
};
using Staged = std::variant<LoadedFile, StoredBlob>;

// The file name part of a path; empty for the root, "." and "..".
[[nodiscard]] std::string display_name(std::string_view path);
// Standard and URL-safe base64 alike, white space skipped, padding optional.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text,
                                                                     std::size_t max);
// The name without control characters, cut to 255 characters.
[[nodiscard]] std::string clean_name(std::string_view name);
// The type for the file name's extension; "application/octet-stream" when none is known.
[[nodiscard]] std::string guess_mime(std::string_view name);
[[nodiscard]] std::variant<LoadedFile, RejectedPath> load_bytes(std::string_view name,
                                                                std::string_view mime,
                                                                std::string_view base64);
[[nodiscard]] std::variant<LoadedFile, RejectedPath> load_path(const std::string& path);
// Keeps the file in memory while the call's budget lasts, else writes it as a chunked blob.
[[nodiscard]] ApiResult<Staged> stage(const store::Db& db, LoadedFile file, std::uint64_t& budget);
// "a" and one more than the largest numbered id of the draft.
[[nodiscard]] std::string next_id(const DraftRow& row);
[[nodiscard]] ApiResult<StoredAttachment> add_loaded(store::WriteTx& tx, DraftRow& row,
                                                     const Staged& staged);
// The forwarded message's attachments; answers how many stay pending.
[[nodiscard]] ApiResult<std::size_t> copy_from_message(store::WriteTx& tx, DraftRow& row,
                                                       std::int64_t message);
struct Rebound {
  std::size_t rebound = 0;
  std::vector<std::string> missing;  // remote ids of messages not found
  friend bool operator==(const Rebound&, const Rebound&) = default;
};
[[nodiscard]] ApiResult<Rebound> rebind_pending(store::WriteTx& tx, DraftRow& row);
[[nodiscard]] ApiResult<std::size_t> resolve_pending(store::WriteTx& tx, DraftRow& row);
// A failed release answers the store's error as `map` makes it: the store's own mapping, or
// the library's one database error where the caller answers every database failure alike.
[[nodiscard]] ApiResult<void> release_all(
    store::WriteTx& tx, const DraftRow& row,
    ApiError (*map)(const store::StoreError&) = store::to_api_error);
[[nodiscard]] ApiResult<std::vector<std::uint8_t>> bytes(const store::Connection& conn,
                                                         const StoredAttachment& entry);

}  // namespace orvel::compose::attachments
