/*
 * Corrupts a page of a file in place, near its middle, without changing the file's length. Pages
 * are counted from 1, and a file whose size is no multiple of the page size is refused with an
 * exception; choosing a page by percentage ends in the same overwrite as choosing it by number.
 */
#include "orvel/testing/page_damage.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>

namespace orvel::testing {

void damage_last_page(const std::filesystem::path& file, std::size_t page_size) {
  std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
  bytes.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(bytes.tellg());
  if (!bytes || size < page_size || size % page_size != 0) {
    throw std::runtime_error("not a file of whole pages: " + file.string());
  }
  const auto offset = static_cast<std::streamoff>(size - page_size + page_size / 2);
  char byte = 0;
  bytes.seekg(offset);
  bytes.read(&byte, 1);
  // XOR with a nonzero value changes the byte whatever it was; a second call restores it.
  byte = static_cast<char>(byte ^ 0x5A);
  // Reading moved the position on, and a file stream needs a seek between reading and writing.
  bytes.seekp(offset);
  bytes.write(&byte, 1);
}

std::int64_t file_pages(const std::filesystem::path& file, std::size_t page_size) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size % page_size != 0) {
    throw std::runtime_error("not a file of whole pages: " + file.string());
  }
  return static_cast<std::int64_t>(size / page_size);
}

void overwrite_page(const std::filesystem::path& file, std::int64_t page, std::size_t page_size) {
  const std::int64_t pages = file_pages(file, page_size);
  if (page < 1 || page > pages) {
    throw std::runtime_error("no page " + std::to_string(page) + " in " + file.string());
  }
  std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
  // The pattern's eight bytes stay within the page only if it has at least 16.
  const auto offset =
      static_cast<std::streamoff>(static_cast<std::size_t>(page - 1) * page_size + page_size / 2);
  const char pattern[8] = {'\x00', '\x11', '\x22', '\x33', '\x44', '\x55', '\x66', '\x77'};
  bytes.seekp(offset);
  bytes.write(pattern, sizeof pattern);
  // Flushed first so that a failed write shows in the check.
  bytes.flush();
  if (!bytes) throw std::runtime_error("cannot write " + file.string());
}

std::int64_t overwrite_page_at(const std::filesystem::path& file, int percent,
                               std::size_t page_size) {
  const std::int64_t pages = file_pages(file, page_size);
  std::int64_t page = pages * percent / 100 + 1;
  // Of 10 pages, 50 percent gives page 6, and 100 gives 11, capped to 10. An empty file gives 0,
  // which overwrite_page refuses.
  page = std::min(std::max<std::int64_t>(page, 1), pages);
  overwrite_page(file, page, page_size);
  return page;
}

}  // namespace orvel::testing
