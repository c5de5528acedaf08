// The important-data export document: what the user made or decided and what a fresh
// synchronisation cannot bring back, keyed by account address, provider ids and parties
// instead of row ids, so that it imports into any database. Written compact (free JSON
// with sorted keys) and read strictly: a repeated member, a required member missing or of
// the wrong type, a number that does not fit, trailing text or nesting past 127 levels
// fails the whole document.
//
//   ORVEL_TRY(auto bytes, portability::encode(doc));     // at most kImportLimit bytes
//   ORVEL_TRY(auto back, portability::parse(bytes));     // "not a orvel export", ...
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/error.h"
#include "orvel/runtime/portability_rows.h"

namespace orvel::runtime::portability {

using contract::AnyValue;
using contract::error::ApiError;

// No export larger than this is written and no export file larger than this is read.
inline constexpr std::size_t kImportLimit = 268'435'456;
inline constexpr std::string_view kFormat = "orvel.important";
inline constexpr std::string_view kAppVersion = "0.1.0";

struct JournalDoc {
  std::uint32_t actions = 0;
  std::optional<std::int64_t> first_at;
  std::optional<std::int64_t> last_at;
  std::map<std::string, std::uint32_t> by_kind;
  friend bool operator==(const JournalDoc&, const JournalDoc&) = default;
};

struct ImportantDoc {
  std::string format = std::string(kFormat);
  std::uint32_t version = 1;
  std::int64_t exported_at = 0;
  std::string app_version;
  std::uint32_t schema_version = 1;
  std::vector<std::string> accounts;
  std::vector<SettingRow> settings;
  std::vector<ThreadStateRow> thread_states;
  std::vector<SenderRow> senders;
  std::vector<DomainRow> domains;
  std::vector<ViewRow> views;
  std::vector<SavedSearchRow> saved_searches;
  std::vector<RuleRow> rules;
  KnowledgeDoc knowledge;
  std::vector<StyleRow> style_profiles;
  std::vector<ContactRow> contacts;
  std::vector<ClassificationRow> classifications;
  std::vector<LanguageFeedbackRow> language_feedback;
  std::vector<AiClassificationRow> ai_classifications;
  std::vector<AiTodoRow> ai_todos;
  std::vector<AiEventRow> ai_events;
  std::vector<AiTranslationRow> ai_translations;
  std::optional<JournalDoc> journal;
  friend bool operator==(const ImportantDoc&, const ImportantDoc&) = default;
};

// The two members a reader checks before it reads the document.
struct Head {
  std::string format;
  std::uint32_t version = 0;
};

ORVEL_CONTRACT_TYPE(JournalDoc);
ORVEL_CONTRACT_TYPE(ImportantDoc);
ORVEL_CONTRACT_TYPE(Head);

// The bytes of an export file: compact UTF-8 JSON, no line break after it. VALIDATION_FAILED
// "export larger than the import limit" above kImportLimit bytes; INTERNAL "export encoding
// failed" when a text is not UTF-8.
[[nodiscard]] std::expected<std::string, ApiError> encode(const ImportantDoc& doc);

// Reads an export file's bytes: VALIDATION_FAILED "not a orvel export" (not JSON, no valid
// head, another format), UNSUPPORTED "export from a newer orvel: update first" (version
// above 2), VALIDATION_FAILED "damaged orvel export" (any other reading rule broken).
[[nodiscard]] std::expected<ImportantDoc, ApiError> parse(std::string_view bytes);

// A backup passphrase: at least 8 characters, at most 1024 bytes, no NUL. The field error
// `passphrase` "too_short" or "invalid".
[[nodiscard]] std::expected<void, ApiError> check_passphrase(std::string_view passphrase);

}  // namespace orvel::runtime::portability
