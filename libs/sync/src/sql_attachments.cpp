// Attachment rows, their bytes, and the inline images of message bodies.
#include "orvel/sync/sql_tx.h"

#include "sql_common.h"

namespace orvel::sync {

// Placeholder until the declared-type rules land.
bool AttachmentRow::is_file() const { return !is_inline; }

Result<void> SqlTx::put_attachments(MessageId /*id*/, std::span<const AttachmentRow> /*rows*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<AttachmentRow>> SqlTx::attachments(MessageId /*id*/) {
  return std::unexpected(not_implemented());
}

Result<std::optional<std::pair<AttachmentRow, MessageId>>> SqlTx::attachment_by_id(
    AttachmentId /*id*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::put_attachment_blob(MessageId /*id*/, std::string_view /*part_id*/,
                                        ByteView /*bytes*/) {
  return std::unexpected(not_implemented());
}

Result<std::optional<Bytes>> SqlTx::attachment_blob(MessageId /*id*/,
                                                    std::string_view /*part_id*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::put_inline_image(MessageId /*id*/, std::string_view /*token*/,
                                     std::string_view /*mime*/, ByteView /*bytes*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::release_inline_images(MessageId /*id*/) {
  return std::unexpected(not_implemented());
}

}  // namespace orvel::sync
