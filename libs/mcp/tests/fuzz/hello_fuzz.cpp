// Fuzz target for the hello reader: no crash or hang on any line, and a hello that reads
// reads the same again from the object form it stands for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/mcp/hello.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_mcp_hello {

ORVEL_FUZZ_TARGET(mcp_hello)(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto hello = orvel::mcp::read_hello(line);
  if (!hello) return 0;
  nlohmann::json again = {{"orvelHello", hello->version}, {"token", hello->token}};
  if (hello->client) again["client"] = *hello->client;
  if (orvel::mcp::read_hello(again.dump()) != hello) std::abort();
  return 0;
}

}  // namespace fuzz_mcp_hello
