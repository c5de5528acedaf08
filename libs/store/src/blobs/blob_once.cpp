#include "orvel/store/blob_once.h"

#include <string>
#include <utility>

#include "orvel/store/blob.h"
#include "orvel/store/connection.h"

namespace orvel::store::blob {
namespace {

// Enough pages for the chunk table's b-tree and one chunk's overflow pages at a time.
constexpr std::int64_t kPassingCacheKib = 2048;

}  // namespace

std::expected<std::vector<std::uint8_t>, StoreError> read_once(const Connection& conn,
                                                               std::int64_t id) {
  auto kept = conn.query_int64("PRAGMA cache_size");
  if (!kept) return std::unexpected(std::move(kept.error()));
  // Lowering the size frees the cached pages above it at once; the read then recycles the
  // few it keeps instead of growing the cache to its full size.
  if (auto small = conn.exec("PRAGMA cache_size = -" + std::to_string(kPassingCacheKib)); !small) {
    return std::unexpected(std::move(small.error()));
  }
  auto bytes = read(conn, id);
  if (*kept) {
    if (auto back = conn.exec("PRAGMA cache_size = " + std::to_string(**kept)); !back) {
      return std::unexpected(std::move(back.error()));
    }
  }
  return bytes;
}

}  // namespace orvel::store::blob
