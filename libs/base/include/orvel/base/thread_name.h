// Thread names as the system shows them (ps, top, /proc/<pid>/task/<tid>/comm). Linux keeps
// 15 bytes of a name, so the product prefix "orvel-" goes first and the rest is then cut:
// "orvel-store-writer" shows as "store-writer".
#pragma once

#include <string>
#include <string_view>

namespace orvel::base {

[[nodiscard]] std::string system_thread_name(std::string_view full_name);

// Names the calling thread with the system form of `full_name`.
void name_this_thread(std::string_view full_name);

}  // namespace orvel::base
