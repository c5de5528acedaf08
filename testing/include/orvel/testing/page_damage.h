// Spoils a database file the way a failing disk would, for the tests of damaged pages.
//
//   orvel::testing::damage_last_page(dir.path() / "orvel.db");
#pragma once

#include <cstddef>
#include <filesystem>

namespace orvel::testing {

// Flips one byte in the middle of the file's last page, so that the encrypted page no longer
// passes its check. Throws when the file is not a whole number of pages.
void damage_last_page(const std::filesystem::path& file, std::size_t page_size = 4096);

}  // namespace orvel::testing
