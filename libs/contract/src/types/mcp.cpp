#include "orvel/contract/types/mcp.h"

namespace orvel::contract::types::mcp {

ORVEL_CONTRACT_TYPE(AttachmentGetInput) {
  static const TypeInfo info =
      RecordBuilder<AttachmentGetInput>("AttachmentGetInput", Strictness::kStrict)
          .field("attachmentId", &AttachmentGetInput::attachment_id)
          .build();
  return info;
}

}  // namespace orvel::contract::types::mcp
