// Small enumerations of provider calls, shared by the provider interfaces, the Google
// clients and the quota scheduler that serves them.
#pragma once

#include <cstdint>

namespace orvel::kernel::provider {

// The priority of a call at an account's quota gate. Serving order: lower values first.
enum class Priority : std::uint8_t {
  kInteractive = 0,
  kDelta = 1,
  kBootstrapCritical = 2,
  kBackground = 3
};

// The message form asked of the mail provider.
enum class MessageFormat : std::uint8_t { kMinimal = 0, kMetadata = 1, kRaw = 2 };

}  // namespace orvel::kernel::provider
