// The text form of a 32-byte digest, as the approval and job rows show it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace orvel::kernel::kstore {

// 64 lowercase hexadecimal digits, high half of each byte first.
std::string hex32(const std::array<std::uint8_t, 32>& bytes);

}  // namespace orvel::kernel::kstore
