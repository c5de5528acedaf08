#include "orvel/testing/page_damage.h"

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
  byte = static_cast<char>(byte ^ 0x5A);
  bytes.seekp(offset);
  bytes.write(&byte, 1);
}

}  // namespace orvel::testing
