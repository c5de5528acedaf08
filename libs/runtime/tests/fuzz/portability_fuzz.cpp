// Fuzz target for export files: any bytes either fail with one of the reader's messages or
// give a document that writes back to text which reads as the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/contract/codec.h"
#include "orvel/runtime/portability_doc.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_portability {

namespace {

namespace pt = orvel::runtime::portability;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(portability)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orvel::contract::from_text<pt::Head>(text);
  auto doc = pt::parse(text);
  if (!doc) {
    const auto& m = doc.error().message;
    require(m == "not a orvel export" || m == "damaged orvel export" ||
            m == "export from a newer orvel: update first");
    return 0;
  }
  auto written = pt::encode(*doc);
  if (!written) return 0;  // a text that is not UTF-8 inside a free value
  auto again = pt::parse(*written);
  require(again.has_value());
  require(pt::encode(*again).value() == *written);
  return 0;
}

}  // namespace fuzz_portability
