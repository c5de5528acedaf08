// What the ingest steps share: the label roles of a message's links, the full-text row of a
// message, and the metadata step that the raw step runs with its body in the same pass.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/sync/ingest.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::headers {
struct ParsedHeaders;
}  // namespace orvel::sync::headers

namespace orvel::sync::ingest {

// Whether one of `ids` names a label of `labels` with exactly this role.
bool has_role(std::span<const LabelRow> labels, std::span<const LabelId> ids,
              std::string_view role);
// Whether the message's stored links include a label with this role.
Result<bool> stored_with_role(SyncTx& tx, const MessageRow& row, std::string_view role);

// The people column of a message's full-text row, from the header record its sender and
// recipients were stored from: each one's address (the participant's value), then its name.
std::string people_text(const headers::ParsedHeaders& h);
// The message's full-text row: held in the write's rows when the context has them, else
// written at once.
Result<void> index_text(SyncTx& tx, const AccountCtx& ctx, const MessageRow& row,
                        std::string people, std::string_view body, std::string_view stems,
                        std::span<const AttachmentRow> attachments);

// The raw message's body processed, and the row given what the body says of it (language,
// snippet, hash, attachments, the raw state), touching no table: the row can be written whole
// before the body's rows, which write_raw writes once it is.
ProcessedBody process_raw(MessageRow& row, std::string_view raw, const BodyProcessor& processor);
// With `sha256`, the raw message's digest computed before the write.
Result<void> write_raw(SyncTx& tx, const MessageRow& row, std::string_view raw,
                       const Sha256* sha256, const ProcessedBody& body);
// store_body in its two halves: the body processed and the row's language, snippet and hash
// set from it; then the body's rows (its processed body and inline images).
ProcessedBody process_body(MessageRow& row, std::string_view raw, const BodyProcessor& processor);
Result<void> write_body(SyncTx& tx, MessageId id, const ProcessedBody& body);

// The metadata step of a fetched message; with a processor, its raw step in the same pass.
Result<Applied> apply_message(SyncTx& tx, const AccountCtx& ctx, const RemoteMessage& message,
                              std::int64_t generation, std::string_view source,
                              const BodyProcessor* processor);

}  // namespace orvel::sync::ingest
