// Files the workflow library writes to the user's disk. A file never replaces or truncates
// one that is there, and exists under its final name only once its whole content is on
// stable storage: it is written to a temporary file in the same folder, flushed, and
// published by a hard link (a taken name is CONFLICT "file already exists"). Also free
// names ("report (2).pdf"), new folders that never reuse an existing one, Base64 for
// outside tools, and the two loaders of attachment and blob bytes.
//
//   ORVEL_TRY(auto path, files::write_new(folder, "report.pdf", bytes));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/contract/ids.h"
#include "orvel/flows/db.h"

namespace orvel::kernel {
class Ctx;
struct Caller;
}  // namespace orvel::kernel
namespace orvel::store {
class Connection;
}

namespace orvel::flows {

// One file of a set: a relative path with "/" between segments, and its content.
struct FileEntry {
  std::string path;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};
// The unit in which exports are written into a new folder or handed to an outside tool.
using FileSet = std::vector<FileEntry>;

namespace files {

// Creates the file with exactly these bytes, creating missing parent folders; never
// overwrites ("file already exists"), never leaves a partial file ("file write failed").
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes);
// The first free path for the name inside the folder: the name, else its numbered variants
// 1 to 9999, else the name with ".dup" (untested). A dangling link counts as taken.
[[nodiscard]] std::filesystem::path unique_path(const std::filesystem::path& folder,
                                                std::string_view name);
// Writes under the first free name, trying again when another writer takes it first;
// the path written.
[[nodiscard]] Result<std::filesystem::path> write_new(const std::filesystem::path& folder,
                                                      std::string_view name,
                                                      std::span<const std::uint8_t> bytes);
// A new folder named so under the parent or, when taken, a numbered variant.
[[nodiscard]] Result<std::filesystem::path> create_new_dir(const std::filesystem::path& parent,
                                                           std::string_view name);
[[nodiscard]] std::string base64(std::span<const std::uint8_t> bytes);

// The attachment's blob, if its content is stored.
[[nodiscard]] Result<std::optional<std::int64_t>> attachment_blob_id(
    const ::orvel::store::Connection& conn, contract::ids::AttachmentId attachment);
// The blob's bytes, its stored digest checked.
[[nodiscard]] Result<std::vector<std::uint8_t>> blob_bytes(const ::orvel::store::Connection& conn,
                                                           std::int64_t blob);
// The attachment's content, fetched for `caller` through the context's MailIngestApi when it
// is not stored yet: the fetch's error as it came, or PROVIDER_UNAVAILABLE "attachment
// unavailable", retryable, when the fetch succeeded and the content still is not stored.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint8_t>>> attachment_bytes(
    kernel::Ctx ctx, kernel::Caller caller, contract::ids::AttachmentId attachment);
// The same for content read once and handed on (an export): the reader's page cache is
// held small for the read, so hundreds of megabytes of chunks pass through without
// filling it with pages nobody reads again. The reader's cache size is put back after.
[[nodiscard]] Result<std::vector<std::uint8_t>> blob_bytes_once(
    const ::orvel::store::Connection& conn, std::int64_t blob);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint8_t>>> attachment_bytes_once(
    kernel::Ctx ctx, kernel::Caller caller, contract::ids::AttachmentId attachment);

}  // namespace files
}  // namespace orvel::flows
