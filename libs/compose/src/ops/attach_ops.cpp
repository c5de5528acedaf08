// The attach operations.
#include <nlohmann/json.hpp>

#include "orvel/contract/types/compose.h"
#include "ops_internal.h"

namespace orvel::compose::ops {

namespace cc = contract::types::compose;

bool register_attach_operation(kernel::Registry& registry, std::string_view name) {
  if (name == "draft.attachPaths") {
    kernel::frame::placeholder<cc::DraftAttachPathsInput, Compose>(registry, spec_of(name));
  } else if (name == "draft.attachBytes") {
    kernel::frame::placeholder<cc::DraftAttachBytesInput, Compose>(registry, spec_of(name));
  } else if (name == "draft.attachFromMessages") {
    kernel::frame::placeholder<cc::DraftAttachFromMessagesInput, Compose>(registry, spec_of(name));
  } else {
    return false;
  }
  return true;
}

}  // namespace orvel::compose::ops
