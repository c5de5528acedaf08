// Spoils a database file the way a failing disk would, for the tests of damaged pages.
//
//   orvel::testing::damage_last_page(dir.path() / "orvel.db");
//   auto page = orvel::testing::overwrite_page_at(dir.path() / "orvel.db", 40);  // 40 % in
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace orvel::testing {

// Flips one byte in the middle of the file's last page, so that the encrypted page no longer
// passes its check. Throws when the file is not a whole number of pages.
void damage_last_page(const std::filesystem::path& file, std::size_t page_size = 4096);

// Overwrites 8 bytes in the middle of one page with a fixed pattern, as a failed write
// would: page number `page` (counted from 1). Throws when the file has no such page.
void overwrite_page(const std::filesystem::path& file, std::int64_t page,
                    std::size_t page_size = 4096);
// The same for the page that lies `percent` % into the file (0 to 100, the last page for
// 100); gives that page's number.
std::int64_t overwrite_page_at(const std::filesystem::path& file, int percent,
                               std::size_t page_size = 4096);
// The number of whole pages of the file.
std::int64_t file_pages(const std::filesystem::path& file, std::size_t page_size = 4096);

}  // namespace orvel::testing
