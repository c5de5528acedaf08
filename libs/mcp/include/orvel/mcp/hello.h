// The first line a client sends on the socket, {"orvelHello": 1, "client": name or null,
// "token": ...}, and the one-line answer. The reader takes the object form or the array of
// the three values in key order; unknown keys are skipped however deep they nest; a repeated
// key, a missing version or token, a wrong type or text after the value refuses the line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::mcp {

inline constexpr std::size_t kMaxHelloLine = 4096;  // bytes, its "\n" included

struct Hello {
  std::uint32_t version = 0;
  std::optional<std::string> client;
  std::string token;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Why a hello is refused; the text is the answer's "error" and the log line's reason.
enum class HelloRefusal : std::uint8_t { kMalformed, kUnauthorized, kDisabled };

std::string_view refusal_text(HelloRefusal refusal);
[[nodiscard]] std::optional<Hello> read_hello(std::string_view line);
// {"ok":true,"orvelHello":1} or {"error":"...","ok":false,"orvelHello":1}, then "\n".
std::string hello_answer(std::optional<HelloRefusal> refusal);

}  // namespace orvel::mcp
