/*
 * Describes the one MCP input record, a strict object whose single required field is an attachment
 * id, and adds it to the catalogue when register_mcp_types is called.
 */
#include "orvel/contract/types/mcp.h"
#include "orvel/contract/catalogue.h"
#include "type_registration.h"

namespace orvel::contract::types::mcp {

ORVEL_CONTRACT_TYPE(AttachmentGetInput) {
  static const TypeInfo info =
      RecordBuilder<AttachmentGetInput>("AttachmentGetInput", Strictness::kStrict)
          .field("attachmentId", &AttachmentGetInput::attachment_id)
          .build();
  return info;
}

}  // namespace orvel::contract::types::mcp

namespace orvel::contract {

void register_mcp_types(Catalogue& catalogue) { catalogue.add<types::mcp::AttachmentGetInput>(); }

}  // namespace orvel::contract
