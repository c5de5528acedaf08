// Loading an export file or a passphrase backup, and the preview of its import.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/utf8.h"
#include "orvel/runtime/paths.h"
#include "orvel/runtime/portability_import.h"
#include "orvel/store/backup.h"
#include "orvel/store/baseline.h"
#include "orvel/store/connection.h"
#include "portability_sql.h"

namespace orvel::runtime::portability {
namespace {

using contract::error::ErrorCode;
using sql::each;
using sql::Result;

// Reads up to `limit` bytes; false on a failed read. The buffer grows with what arrives, so
// a small file never takes memory by the limit.
bool read_fd(int fd, std::string& out, std::size_t limit) {
  // The buffer starts at 64 KiB and then doubles: 65536, 131072, 262144 bytes and so on, cut to
  // `limit` at the last step. A limit below 64 KiB is taken in one step.
  constexpr std::size_t kChunk = 1 << 16;
  out.clear();
  std::size_t done = 0;
  while (done < limit) {
    // Grows only when the buffer is full. As `done < limit` holds here, the new size is above
    // `done`, so the read below never asks for zero bytes; that would return 0 and pass for the
    // end of the file.
    if (out.size() == done) out.resize(std::min(limit, std::max(done * 2, done + kChunk)));
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    // A signal came before any byte was read. Nothing was stored and `done` stands, so the same
    // read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Only 0 means the end of the file. A short read just adds to `done` and the loop asks again.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cuts the zero bytes that `resize` put behind the last byte read; otherwise they would become
  // part of the text that is sniffed or parsed.
  out.resize(done);
  return true;
}

ApiError unreadable() { return ApiError(ErrorCode::kInternal, "file not readable"); }

}  // namespace

// Turns an encrypted backup into the same document type that an export file parses to, so the
// preview and the plan need not know which one they got. The schema status is settled before
// `export_with` queries the tables.
std::expected<ImportantDoc, ApiError> load_backup(const std::filesystem::path& path,
                                                  std::string_view passphrase,
                                                  std::int64_t exported_at,
                                                  std::string_view app_version) {
  auto conn = store::backup::open_with_passphrase(path, passphrase);
  if (!conn) {
    // A wrong passphrase is reported on the `passphrase` field, so that the caller can tell it
    // from a store failure, which goes through `to_api_error`.
    if (conn.error().kind() == store::StoreErrorKind::kWrongKey) {
      return std::unexpected(ApiError::fields({{"passphrase", "mismatch"}}));
    }
    return std::unexpected(store::to_api_error(conn.error()));
  }
  // The opened database is measured against the migrations built into this program. The three
  // checks that follow turn away the states that cannot be exported, each with its own message.
  auto status = store::baseline::status_with(*conn, store::baseline::builtin_migrations());
  if (!status) return std::unexpected(store::to_api_error(status.error()));
  const auto& s = *status;
  if (std::holds_alternative<store::baseline::Ahead>(s)) {
    return std::unexpected(
        ApiError(ErrorCode::kUnsupported, "backup from a newer orvel: update first"));
  }
  if (std::holds_alternative<store::baseline::TooOld>(s)) {
    return std::unexpected(ApiError(ErrorCode::kUnsupported,
                                    "backup from orvel before 0.7.6: open it in 0.7.6 first"));
  }
  if (std::holds_alternative<store::baseline::Fresh>(s) ||
      std::holds_alternative<store::baseline::Foreign>(s)) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "not a orvel backup"));
  }
  // Reached by every status not refused above, so a new alternative of the status type would be
  // exported too unless it gets a check of its own.
  return export_with(*conn, exported_at, app_version, true);
}

// Looks past leading white space for an opening brace: "\n  {" gives true, while an empty head, a
// head of spaces only, or one whose brace comes after `kSniffBytes` gives false. It does not show
// that the JSON is valid; `parse` does that later.
bool reads_as_export(std::string_view head) {
  head = head.substr(0, kSniffBytes);
  std::size_t first = 0;
  while (first < head.size() && base::ascii_is_html_space(head[first])) ++first;
  return first < head.size() && head[first] == '{';
}

std::expected<LoadedImport, ApiError> load(const std::filesystem::path& path,
                                           const std::optional<std::string>& passphrase,
                                           std::int64_t exported_at, std::string_view app_version) {
  // Checked before the path reaches the system, which would read it only up to the NUL.
  if (holds_nul(path)) return std::unexpected(ApiError(ErrorCode::kNotFound, "file not readable"));
  // `stat` follows symbolic links, so a link to a regular file is accepted. The size taken here
  // also serves the early limit check below.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "file not found"));
  }
  // Tested before `open`, because opening a FIFO for reading would wait until some process opens
  // it for writing.
  if (!S_ISREG(info.st_mode))
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "not a file"));
  // A plain descriptor with no owner object: each return from here on has to close it first.
  // `O_CLOEXEC` keeps it from passing to a program started by `exec`.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ApiError(ErrorCode::kNotFound, "file not readable"));
  std::string head;
  const bool read_ok = read_fd(fd, head, kSniffBytes);
  if (!read_ok) {
    ::close(fd);
    return std::unexpected(unreadable());
  }
  if (reads_as_export(head)) {
    // Refuses a large file before reading it whole. A file of exactly `kImportLimit` bytes is
    // still accepted.
    if (static_cast<std::uint64_t>(info.st_size) > kImportLimit) {
      ::close(fd);
      return std::unexpected(ApiError(ErrorCode::kValidationFailed, "export file too large"));
    }
    std::string rest;
    // The sniff moved the file offset, so it is set back to 0 first. Reading one byte more than
    // the limit tells a file that has just the allowed size from one that is longer.
    const bool whole = ::lseek(fd, 0, SEEK_SET) == 0 && read_fd(fd, rest, kImportLimit + 1);
    ::close(fd);
    if (!whole) return std::unexpected(unreadable());
    // The file grew after it was measured.
    if (rest.size() > kImportLimit) {
      return std::unexpected(ApiError(ErrorCode::kValidationFailed, "export file too large"));
    }
    ORVEL_TRY(auto doc, parse(rest));
    return LoadedImport{ImportSource::kImportant, std::move(doc)};
  }
  ::close(fd);
  // Without a passphrase the result is not an error but a backup with no document, which `preview`
  // answers with `needs_passphrase`. Nothing has yet been checked except that the file does not
  // start like an export.
  if (!passphrase || passphrase->empty()) return LoadedImport{ImportSource::kBackup, std::nullopt};
  // The store opens the path by itself; the descriptor used for sniffing is closed by now.
  ORVEL_TRY(auto doc, load_backup(path, *passphrase, exported_at, app_version));
  return LoadedImport{ImportSource::kBackup, std::move(doc)};
}

std::expected<ImportPreview, ApiError> preview(const store::Connection& conn, std::string path,
                                               const LoadedImport& loaded) {
  ImportPreview out;
  // A file name is bytes; the preview shows it as text, so that a name that is not UTF-8
  // still reaches the user instead of failing the answer's encoding.
  out.path = base::lossy_utf8(path);
  out.source = loaded.source;
  // Only the path, the source and this flag are filled in; the counts need a document.
  if (!loaded.document) {
    out.needs_passphrase = true;
    return out;
  }
  const ImportantDoc& doc = *loaded.document;
  // Addresses of the accounts in this database. One that is being removed is left out, so the
  // preview lists it under the missing accounts. Addresses are compared as exact strings.
  std::set<std::string> here;
  ORVEL_TRY_VOID(each(conn,
                      "SELECT id, address FROM account WHERE status != 'removing' ORDER BY id",
                      [&](const store::Statement& st) -> Result<void> {
                        here.insert(st.column_text(1));
                        return {};
                      }));
  std::vector<ImportSection> all;
  // Relies on the sections being numbered from 0 without gaps and on `kAiTranslations` being the
  // last one. A section added behind it would be missing from the preview until this bound is
  // moved.
  for (std::uint8_t s = 0; s <= static_cast<std::uint8_t>(ImportSection::kAiTranslations); ++s) {
    all.push_back(static_cast<ImportSection>(s));
  }
  // The counts come from matching the document against this database, so they hold for its present
  // state and may differ once it changes.
  ORVEL_TRY(out.sections, plan_counts(conn, doc, std::move(all)));
  out.format_version = doc.version;
  out.exported_at = doc.exported_at;
  out.app_version = doc.app_version;
  out.accounts = doc.accounts;
  for (const auto& a : doc.accounts) {
    if (!here.contains(a)) out.missing_accounts.push_back(a);
  }
  if (doc.journal) {
    contract::types::runtime::ImportJournal journal;
    journal.actions = doc.journal->actions;
    journal.first_at = doc.journal->first_at;
    journal.last_at = doc.journal->last_at;
    for (const auto& [kind, count] : doc.journal->by_kind) journal.by_kind.push_back({kind, count});
    out.journal = std::move(journal);
  }
  return out;
}

}  // namespace orvel::runtime::portability
