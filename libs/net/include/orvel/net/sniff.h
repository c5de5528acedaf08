// Content sniffing: the type of fetched or stored bytes is read from the bytes themselves,
// never from a Content-Type header or a file name.
//
//   sniff::sniff(body);              // "image/png", "application/pdf", ... or none
//   sniff::is_image(sniff::sniff(b)); // true only for the image types the webview shows
#pragma once

#include <optional>
#include <string_view>

namespace orvel::net::sniff {

// The MIME type recognised from the leading bytes (at most 4,096 are read for SVG).
std::optional<std::string_view> sniff(std::string_view bytes);

bool is_image(std::optional<std::string_view> mime);

}  // namespace orvel::net::sniff
