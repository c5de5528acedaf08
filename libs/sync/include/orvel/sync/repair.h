// One-time repairs of stored messages: rows written by earlier versions of the ingest can
// carry encoded words left undecoded, previews taken from the provider's escaped snippet or
// derived by an older rule, and languages decided on a short reply. Each pass walks the
// messages in id order, 200 to a write, and marks itself done in `meta` once it reached the
// end, so it never runs again; an interrupted pass starts over at the next start-up (rows it
// already repaired then report no change).
//
//   ORVEL_TRY(std::uint64_t fixed, repair::repair_previews(store));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/sync/pipeline.h"
#include "orvel/sync/sql_store.h"

namespace orvel::sync::repair {

inline constexpr std::string_view kPreviewsKey = "sync.previewRepair.v1";
inline constexpr std::string_view kShortLangsKey = "sync.langRepair.short.v2";
inline constexpr std::string_view kPreviewMarkupKey = "sync.previewRepair.markup.v1";
inline constexpr std::string_view kForwardPreviewsKey = "sync.previewRepair.forward.v1";
inline constexpr std::string_view kSignaturePreviewsKey = "sync.previewRepair.signature.v1";

// The passes; each gives how many messages it changed.
// Subjects, names and previews of every live message.
[[nodiscard]] Result<std::uint64_t> repair_previews(SqlStore& store);
// Languages of raw messages whose reply is shorter than 2000 characters.
[[nodiscard]] Result<std::uint64_t> repair_short_langs(SqlStore& store);
// Previews holding image placeholders or heading marks.
[[nodiscard]] Result<std::uint64_t> repair_preview_markup(SqlStore& store);
// Previews of forwarded raw messages.
[[nodiscard]] Result<std::uint64_t> repair_forward_previews(SqlStore& store);
// Previews of raw messages whose HTML marks a signature.
[[nodiscard]] Result<std::uint64_t> repair_signature_previews(SqlStore& store);

// One message's subject, names and preview by the current rules; whether it changed.
[[nodiscard]] Result<bool> repair_message(SyncTx& tx, MessageId id);
// One raw message's language decided again; whether it changed.
[[nodiscard]] Result<bool> repair_lang(SyncTx& tx, MessageId id);

// The list preview of a body: its own words (from the HTML) first, else the text's.
[[nodiscard]] std::optional<std::string> preview_from_body(std::string_view text,
                                                           std::optional<std::string_view> html,
                                                           const pipeline::QuoteContext& ctx,
                                                           std::string_view subject);
// The list preview of a plain text, at most 200 characters.
[[nodiscard]] std::optional<std::string> preview_from_text(std::string_view text,
                                                           const pipeline::QuoteContext& ctx);
// The language of the writer's own words in a body.
[[nodiscard]] std::optional<std::string> lang_from_body(std::string_view text,
                                                        std::optional<std::string_view> html,
                                                        const pipeline::QuoteContext& ctx);

}  // namespace orvel::sync::repair
