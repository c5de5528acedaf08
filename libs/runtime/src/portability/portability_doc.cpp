// The export document, its writer and its strict reader.
#include "orvel/runtime/portability_doc.h"

#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/contract/declare.h"

namespace orvel::runtime::portability {
namespace {

using contract::Presence;
using contract::RecordBuilder;
using contract::TypeInfo;
using contract::error::ErrorCode;

constexpr std::string_view kDocLog = "orvel_runtime::portability";

// The one refusal for a text whose head cannot be read, a foreign format name and version 0.
ApiError not_an_export() { return ApiError(ErrorCode::kValidationFailed, "not a orvel export"); }

}  // namespace

ORVEL_CONTRACT_TYPE(JournalDoc) {
  using R = JournalDoc;
  static const TypeInfo info = RecordBuilder<R>("JournalDoc")
                                   .field("actions", &R::actions)
                                   .field("firstAt", &R::first_at, Presence::kOptional)
                                   .field("lastAt", &R::last_at, Presence::kOptional)
                                   .field("byKind", &R::by_kind)
                                   .unpublished()
                                   .build();
  return info;
}

// The quoted names are the members of the exported JSON, so renaming one changes the file format.
// The journal must stay the last field: encode adds a missing one at the very end of the text.
ORVEL_CONTRACT_TYPE(ImportantDoc) {
  using R = ImportantDoc;
  static const TypeInfo info =
      RecordBuilder<R>("ImportantDoc")
          .field("format", &R::format)
          .field("version", &R::version)
          .field("exportedAt", &R::exported_at)
          .field("appVersion", &R::app_version)
          .field("schemaVersion", &R::schema_version)
          .field("accounts", &R::accounts)
          .field("settings", &R::settings, Presence::kDefaulted)
          .field("threadStates", &R::thread_states, Presence::kDefaulted)
          .field("senders", &R::senders, Presence::kDefaulted)
          .field("domains", &R::domains, Presence::kDefaulted)
          .field("views", &R::views, Presence::kDefaulted)
          .field("savedSearches", &R::saved_searches, Presence::kDefaulted)
          .field("rules", &R::rules, Presence::kDefaulted)
          .field("knowledge", &R::knowledge, Presence::kDefaulted)
          .field("styleProfiles", &R::style_profiles, Presence::kDefaulted)
          .field("contacts", &R::contacts, Presence::kDefaulted)
          .field("classifications", &R::classifications, Presence::kDefaulted)
          .field("languageFeedback", &R::language_feedback, Presence::kDefaulted)
          .field("aiClassifications", &R::ai_classifications, Presence::kDefaulted)
          .field("aiTodos", &R::ai_todos, Presence::kDefaulted)
          .field("aiEvents", &R::ai_events, Presence::kDefaulted)
          .field("aiTranslations", &R::ai_translations, Presence::kDefaulted)
          .field("journal", &R::journal, Presence::kOmitEmpty)
          .unpublished()
          .build();
  return info;
}

// Only the two members that identify an export, so that parse can judge format and version before
// it reads the whole document.
ORVEL_CONTRACT_TYPE(Head) {
  using R = Head;
  static const TypeInfo info = RecordBuilder<R>("Head")
                                   .field("format", &R::format)
                                   .field("version", &R::version)
                                   .unpublished()
                                   .build();
  return info;
}

// Writes the document as JSON text. Without a journal summary, a text ending in "[]}" is made to
// end in "[],"journal":null}", the member going in just before the closing brace.
std::expected<std::string, ApiError> encode(const ImportantDoc& doc) {
  std::string out;
  out.reserve(128);
  if (auto err = contract::detail::write_text(contract::type_of<ImportantDoc>(), &doc, out)) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "export encoding failed"));
  }
  // The journal's presence lets a positional document end before it, so the record writer
  // leaves a missing summary out; the document still ends with the member, as null.
  if (!doc.journal && out.ends_with('}')) out.insert(out.size() - 1, R"(,"journal":null)");
  // Measured on the finished text, the added journal member included. A text of exactly the limit
  // is still accepted; a larger one is refused now rather than when the user tries to import it.
  if (out.size() > kImportLimit) {
    log::warn(kDocLog, "export larger than the import limit: not written",
              {{"bytes", static_cast<std::uint64_t>(out.size())}});
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "export larger than the import limit"));
  }
  return out;
}

std::expected<ImportantDoc, ApiError> parse(std::string_view bytes) {
  // The text is read twice, the head first: a newer export may not fit ImportantDoc, and the user
  // should then hear that an update is needed, not that the file is damaged.
  auto head = contract::from_text<Head>(bytes);
  if (!head || head->format != kFormat) return std::unexpected(not_an_export());
  // Versions 1 and 2 go on to the full reading; 3 and above are refused as unsupported.
  if (head->version > 2) {
    return std::unexpected(
        ApiError(ErrorCode::kUnsupported, "export from a newer orvel: update first"));
  }
  // No export carries version 0.
  if (head->version == 0) return std::unexpected(not_an_export());
  // Format and version are already accepted, so a failure from here on is reported as damage.
  auto doc = contract::from_text<ImportantDoc>(bytes);
  if (!doc) return std::unexpected(ApiError(ErrorCode::kValidationFailed, "damaged orvel export"));
  return std::move(*doc);
}

std::expected<void, ApiError> check_passphrase(std::string_view passphrase) {
  std::size_t chars = 0;
  for (const char c : passphrase) {
    // Counts characters, not bytes, by passing over UTF-8 continuation bytes, which have the form
    // 10xxxxxx. "pässword" is 9 bytes but 8 characters, and is long enough.
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++chars;
  }
  if (chars < 8) return std::unexpected(ApiError::fields({{"passphrase", "too_short"}}));
  // The upper limit is in bytes, unlike the lower one: 400 characters of three bytes each make
  // 1200 and are refused. A passphrase that is both short and holds a NUL is reported as too
  // short, since that test comes first.
  if (passphrase.find('\0') != std::string_view::npos || passphrase.size() > 1024) {
    return std::unexpected(ApiError::fields({{"passphrase", "invalid"}}));
  }
  return {};
}

}  // namespace orvel::runtime::portability
