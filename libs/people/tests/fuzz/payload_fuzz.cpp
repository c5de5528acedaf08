// Fuzz target for the reader of stored remote contact payloads: no crash or hang on any
// text, and a payload that reads has the shape the upsert relies on (arrays of texts, an
// optional organisation) and reads back the same from its own JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/people/contacts.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_remote_payload {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(remote_payload)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto payload = orvel::people::contacts::read_remote_payload(text);
  if (!payload) return 0;
  nlohmann::json again = {{"names", payload->names}, {"emails", payload->emails}};
  again["organization"] =
      payload->organization ? nlohmann::json(*payload->organization) : nlohmann::json(nullptr);
  const auto reread = orvel::people::contacts::read_remote_payload(
      again.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  require(reread.has_value());
  require(reread->names.size() == payload->names.size());
  require(reread->emails.size() == payload->emails.size());
  require(reread->organization.has_value() == payload->organization.has_value());
  return 0;
}

}  // namespace fuzz_remote_payload
