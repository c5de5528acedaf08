// Host parsing and host serialisation of the URL reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::base::url::detail {

std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text);
bool ends_in_a_number(std::string_view domain);
std::string ipv4_text(std::uint32_t address);
std::string ipv6_text(const std::array<std::uint16_t, 8>& groups);

}  // namespace orvel::base::url::detail
