// Inputs that the MCP tools publish beside their operations: `AttachmentGetInput` is the
// input of attachment.get and of the tool "get_attachment".
#pragma once

#include "orvel/contract/codec.h"
#include "orvel/contract/ids.h"

namespace orvel::contract::types::mcp {

struct AttachmentGetInput {
  ids::AttachmentId attachment_id;
  friend bool operator==(const AttachmentGetInput&, const AttachmentGetInput&) = default;
};
ORVEL_CONTRACT_TYPE(AttachmentGetInput);

}  // namespace orvel::contract::types::mcp
