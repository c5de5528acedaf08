// Plain HTTP request and answer records shared by the clients of the network layer.
//
//   Request req{.method = "POST", .url = "https://oauth2.example.com/token"};
//   req.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
//   header_value(answer.headers, "Retry-After");   // first value, name compared in ASCII case
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Replaces the client's configured request time-out for this exchange.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;  // in the order received, names as sent
  std::string body;
};

// The first value of the header `name` (ASCII case ignored), or none.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);

// An RFC 9110 token: the form of a header name and of a request method.
bool is_token(std::string_view text);

// A header value without control characters other than tab (and so without CR or LF).
bool is_header_value(std::string_view text);

// Sets `name` to `value`, replacing every earlier value of that name (ASCII case ignored).
void set_header(Headers& headers, std::string_view name, std::string value);

}  // namespace orvel::net
