// Received attachments as the attachment operations use them: the row read for a caller
// inside its accounts, the bytes (fetched from the provider first when they are not stored),
// whether the file may go to another application, the downloads folder, files written under
// a name that never overwrites one, the register of saved files, and the in-app preview of
// attached calendars and messages.
//
//   auto row = co_await attachments::row(db, caller, id);          // "attachment not found"
//   auto bytes = co_await attachments::fetch_bytes(ctx, db, caller, *row);
//   auto path = attachments::write_unique(folder, "a.txt", *bytes, /*private_copy=*/true);
#pragma once

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvel/kernel/caller.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/errors.h"
#include "orvel/mail/mime.h"

namespace date {
class time_zone;
}  // namespace date

namespace orvel::store {
class Connection;
class Db;
}  // namespace orvel::store

namespace orvel::runtime::attachments {

namespace fs = std::filesystem;
using kernel::ApiError;
template <class T>
using ApiResult = std::expected<T, ApiError>;

struct AttachmentFileRow {
  std::optional<std::int64_t> blob_id;  // none while the bytes are not downloaded
  std::string file_name;                // the stored safe name
  std::string mime;                     // sniffed, else declared, else empty
  std::string danger;                   // "openable", "in_app", "save_only"
  std::int64_t attachment_id = 0;
  std::int64_t message_id = 0;
  std::int64_t account_id = 0;
};

// A file-system failure with the text the operations log.
struct FileError {
  std::error_code code;
  std::string what;
};
template <class T>
using FileResult = std::expected<T, FileError>;

// Rows of deleted messages and of accounts being removed are not found.
ApiResult<std::optional<AttachmentFileRow>> load_row(const store::Connection& conn,
                                                     std::int64_t attachment);
// NOT_FOUND "attachment not found" also for another account's row.
asio::awaitable<ApiResult<AttachmentFileRow>> row(const store::Db& db, kernel::Caller caller,
                                                  std::int64_t attachment);
// The stored bytes; without them, fetched through the context's MailIngestApi first.
asio::awaitable<ApiResult<std::vector<std::uint8_t>>> fetch_bytes(kernel::Ctx ctx,
                                                                  const store::Db& db,
                                                                  kernel::Caller caller,
                                                                  AttachmentFileRow row);
// Whether the stored class lets the file go to another application.
bool may_open(const AttachmentFileRow& row);

// XDG_DOWNLOAD_DIR of the user's dirs file ($XDG_CONFIG_HOME, else ~/.config), when set.
std::optional<fs::path> xdg_download_dir(const std::optional<std::string>& home,
                                         const std::optional<std::string>& config_home);
// "general.downloadsDir" when it is an absolute path, else `fallback`, else $HOME/Downloads,
// else /tmp. Neither created nor tested here.
ApiResult<fs::path> downloads_dir(const store::Connection& conn,
                                  const std::optional<fs::path>& fallback);
// The fallback the operations pass: the XDG download folder of this user.
std::optional<fs::path> default_downloads_fallback();

// Creates the file new in `folder` (made with its parents; 0700 when private), trying
// "name (1).ext" up to 9999 when taken; a symbolic link in the way counts as taken. The
// file is 0600 when private, else 0666 before the umask, and flushed before it counts.
FileResult<fs::path> write_unique(const fs::path& folder, std::string_view name,
                                  std::span<const std::uint8_t> bytes, bool private_copy);
// write_unique into a folder the user chose, for a name that is one plain path component.
FileResult<fs::path> save_into(const fs::path& folder, std::string_view name,
                               std::span<const std::uint8_t> bytes);
// Writes the file at a path the user chose in the save dialog, replacing one that exists;
// the new bytes go to a fresh file renamed over it, so a link there is replaced, not followed.
FileResult<fs::path> replace_at(const fs::path& path, std::span<const std::uint8_t> bytes);
// Removes the folder with everything in it and makes it again, 0700.
FileResult<void> clear_open_copies(const fs::path& folder);

// The account's address and its sending identities' addresses, lower-cased.
ApiResult<std::vector<std::string>> my_addresses(const store::Connection& conn,
                                                 std::int64_t account);

// Where each attachment was last saved in this run; never written to disk.
class SavedFiles {
 public:
  void record(std::int64_t attachment, fs::path path);
  std::optional<fs::path> get(std::int64_t attachment) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, fs::path> paths_;
};

// An attached message's HTML parts rendered with every link made inert (none when it has no
// HTML part), and the profile of what was rendered.
struct EmlHtml {
  std::optional<std::string> html;
  nlohmann::json profile;
};
EmlHtml eml_html(const mail::mime::ParsedMessage& message, const AttachmentFileRow& row,
                 const std::optional<std::string>& text);

// The in-app preview: {"type": "invite", "invite"} for a calendar file, {"type": "eml",
// "subject", "from", "to", "date", "body"} for an attached message with its links inert.
ApiResult<nlohmann::json> preview(const AttachmentFileRow& row, std::span<const std::uint8_t> bytes,
                                  const std::vector<std::string>& my_addresses,
                                  const date::time_zone* zone);

}  // namespace orvel::runtime::attachments
