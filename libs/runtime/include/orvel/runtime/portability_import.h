// Reading the important data out of a database, and bringing an export file or a
// passphrase backup back in: load (blocking file work), preview (read transaction, changes
// nothing) and import (one write transaction: every chosen section lands, or none).
//
//   ORVEL_TRY(auto doc, portability::export_with(conn, now, portability::kAppVersion, true));
//   ORVEL_TRY(auto loaded, portability::load(path, passphrase, now, portability::kAppVersion));
//   ORVEL_TRY(auto report, portability::import(tx, *loaded.document, sections));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/runtime_ops.h"
#include "orvel/runtime/portability_doc.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::runtime::portability {

using contract::types::runtime::ImportPreview;
using contract::types::runtime::ImportReport;
using contract::types::runtime::ImportSection;
using contract::types::runtime::ImportSectionCounts;
using contract::types::runtime::ImportSource;

// The important data of the database on `conn`, read under the caller's read transaction;
// the AI results only with `include_ai`. Rows that cannot travel are left out.
[[nodiscard]] std::expected<ImportantDoc, ApiError> export_with(const store::Connection& conn,
                                                                std::int64_t exported_at,
                                                                std::string_view app_version,
                                                                bool include_ai);

// The four AI sections of an export, in the document's order.
struct AiResults {
  std::vector<AiClassificationRow> classifications;
  std::vector<AiTodoRow> todos;
  std::vector<AiEventRow> events;
  std::vector<AiTranslationRow> translations;
};

// The AI results of the database on `conn`, each row named by its account's address in
// `accounts` (id to address); a row of an account not in it is left out.
[[nodiscard]] std::expected<AiResults, ApiError> export_ai_results(
    const store::Connection& conn, const std::map<std::int64_t, std::string>& accounts);

struct LoadedImport {
  ImportSource source = ImportSource::kImportant;
  std::optional<ImportantDoc> document;  // none: a backup given no passphrase
};

// How many bytes of a file tell an export from a backup.
inline constexpr std::size_t kSniffBytes = 64;
// Whether a file starting with `head` (its first bytes, at most kSniffBytes) is read as an
// export: its first byte after blanks is "{".
[[nodiscard]] bool reads_as_export(std::string_view head);

// An export file (its first non-blank byte is "{") or a passphrase backup of a database.
[[nodiscard]] std::expected<LoadedImport, ApiError> load(
    const std::filesystem::path& path, const std::optional<std::string>& passphrase,
    std::int64_t exported_at, std::string_view app_version);

// A passphrase backup's important data; the field error `passphrase` "mismatch" for a key
// that does not open it.
[[nodiscard]] std::expected<ImportantDoc, ApiError> load_backup(const std::filesystem::path& path,
                                                                std::string_view passphrase,
                                                                std::int64_t exported_at,
                                                                std::string_view app_version);

// What importing every section would do, planned against `conn` without writing.
[[nodiscard]] std::expected<ImportPreview, ApiError> preview(const store::Connection& conn,
                                                             std::string path,
                                                             const LoadedImport& loaded);

// The counts of a plan of `sections` (any order, repeats allowed) against `conn`.
[[nodiscard]] std::expected<std::vector<ImportSectionCounts>, ApiError> plan_counts(
    const store::Connection& conn, const ImportantDoc& doc, std::vector<ImportSection> sections);

// Plans and applies `sections` inside the caller's write transaction; an error leaves the
// transaction to be rolled back.
[[nodiscard]] std::expected<ImportReport, ApiError> import(store::WriteTx& tx,
                                                           const ImportantDoc& doc,
                                                           std::vector<ImportSection> sections);

}  // namespace orvel::runtime::portability
