// The network layer's secret texts are the one Secret of the base library.
#pragma once

#include "orvel/base/secret.h"

namespace orvel::net {

using base::Secret;
using base::wipe;

}  // namespace orvel::net
