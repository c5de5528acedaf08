// The contract types the kernel's interfaces speak, named once for the kernel's namespace.
#pragma once

#include <orvel/contract/enums.h>
#include <orvel/contract/error.h>
#include <orvel/contract/ids.h>
#include <orvel/contract/wire.h>

namespace orvel::kernel {

using contract::enums::Scope;
using contract::enums::Topic;
using contract::error::ApiError;
using contract::error::CreditsReason;
using contract::error::ErrorCode;
using contract::ids::AccountId;
using contract::ids::ActionId;
using contract::ids::ApprovalId;
using contract::ids::JobId;
using contract::ids::MessageId;
using contract::ids::OutboxId;
using contract::ids::ThreadId;
using contract::wire::Rev;

}  // namespace orvel::kernel
