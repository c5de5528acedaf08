// The embedded front end: every file of apps/desktop/ui, Brotli-compressed at build time and
// compiled in, looked up by URL path. Paths that are not files answer "/index.html", so the
// front end's own routes load the single page.
//
//   auto page = assets::find("/inbox/thread/1");   // the bytes of /index.html
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvel::desktop::assets {

struct Entry {
  const char* path;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
};

// The table, sorted by path (generated).
std::span<const Entry> table();

struct Asset {
  std::string path;  // the path served (after the fall-back)
  std::string bytes;
  std::string content_type;
};

// The decoded file of a path, "/index.html" for an unknown one; none only when the table
// itself is damaged.
std::optional<Asset> find(std::string_view path);
// The MIME type of a path by its extension.
std::string content_type(std::string_view path);
// The content security policy of the HTML pages, admitting the page's inline scripts.
const std::string& content_security_policy();
// The bridge script injected at document start into every window's main frame.
const std::string& bridge_script();

}  // namespace orvel::desktop::assets
