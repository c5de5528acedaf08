// Writes the store refused for lack of space, counted since the process started. The terminal
// says a full disk from it, since on a full disk the sync's own status may not be written or
// read.
#pragma once

#include <cstdint>

namespace orvel::runtime {

std::uint64_t disk_full_reports();

}  // namespace orvel::runtime
