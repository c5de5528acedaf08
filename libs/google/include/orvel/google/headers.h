// The header block of a raw RFC 5322 message read into a header map (lower-case name to
// values in arrival order), the first value of a header, and a bare Message-ID. Small and
// forgiving: never fails, reads at most the first 256 KiB, decodes nothing.
//
//   auto map = headers::parse_header_block(raw);
//   headers::first(map, "Message-ID");              // "<a@b>"
//   headers::normalize_msg_id("  <<a@b>> ");         // "a@b"
#pragma once

#include <optional>
#include <string_view>

#include "orvel/kernel/provider.h"

namespace orvel::google::headers {

using kernel::provider::HeaderMap;

HeaderMap parse_header_block(std::string_view raw);
std::optional<std::string_view> first(const HeaderMap& headers, std::string_view name);
std::string_view normalize_msg_id(std::string_view text);

}  // namespace orvel::google::headers
