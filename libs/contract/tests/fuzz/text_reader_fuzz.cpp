// Fuzz target for the JSON text reader: any input either fails cleanly or reads a value
// whose written text reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/contract/enums.h"
#include "orvel/contract/error.h"
#include "orvel/contract/wire.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_contract_text_reader {

namespace {

using namespace orvel::contract;

template <class T>
void round_trip(std::string_view text) {
  auto read = from_text<T>(text);
  if (!read) return;
  auto written = to_text(*read);
  if (!written) return;  // text that is not UTF-8 cannot come from the reader
  auto again = from_text<T>(*written);
  if (!again || to_text(*again).value() != *written) std::abort();
  auto value = to_value(*read);
  if (!value || nlohmann::json::parse(*written) != *value) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(contract_text_reader)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<error::ApiError>(text);
  round_trip<std::vector<enums::Badge>>(text);
  round_trip<wire::Patch<std::vector<wire::Money>>>(text);
  round_trip<AnyValue>(text);
  if (auto parsed = parse_json(text)) {
    (void)from_value<error::ApiError>(*parsed);
  }
  return 0;
}

}  // namespace fuzz_contract_text_reader
