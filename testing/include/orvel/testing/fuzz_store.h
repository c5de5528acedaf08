// A scratch folder with one encrypted store for the whole run of a fuzz target that reads
// into or plans against a store: opening a store per input would leave nothing of the run for
// the readers. Header only; the target links orvel::store.
//
//   static orvel::testing::fuzz::ScratchStore scratch("imports");
//   (void)scratch.db->read(...);  const auto path = scratch.file("export.json", bytes);
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "orvel/store/db.h"

namespace orvel::testing::fuzz {

struct ScratchStore {
  std::filesystem::path dir;
  std::optional<store::Db> db;

  explicit ScratchStore(std::string_view name) {
    std::string path =
        (std::filesystem::temp_directory_path() / ("orvel-fuzz-" + std::string(name) + "-XXXXXX"))
            .string();
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    dir = path;
    std::array<std::uint8_t, store::DbKey::kSize> bytes{};
    bytes.fill(0x5a);
    store::DbOptions options(dir / "orvel.db", store::DbKey(bytes));
    options.vector = false;
    options.readers = 1;
    auto opened = store::Db::open(std::move(options));
    if (!opened) std::abort();
    db.emplace(std::move(*opened));
  }
  ~ScratchStore() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  // `bytes` as the file `name` in the folder.
  std::filesystem::path file(std::string_view name, std::string_view bytes) const {
    const std::filesystem::path path = dir / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

}  // namespace orvel::testing::fuzz
