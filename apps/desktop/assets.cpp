/*
 * Serves web files out of a compiled-in table: a request path is cut at its query or fragment,
 * found by binary search and unpacked from its Brotli stream on each request. The security policy
 * builds on the same lookup, hashing the inline scripts of the page that would be served, so page
 * and policy cannot drift apart. The policy and the bridge script are computed on first use and
 * kept for the life of the process.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

#include "orvel/base/base64.h"
#include "orvel/kernel/approval.h"

namespace orvel::desktop::assets {
namespace {

// Unpacks a whole entry through a 16 KiB buffer, appending what each round filled. A stream that
// stops short ends the loop asking for more input, which counts as a failure just as corrupt data
// does, so a partial file is not returned.
std::optional<std::string> decode(const Entry& entry) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = entry.size;
  const std::uint8_t* next_in = entry.data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[16384];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof(buffer);
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// The binary search relies on the table being in byte order of the paths; an unsorted table would
// make existing files look absent. lower_bound gives the first path not less than the wanted one,
// hence the equality check.
const Entry* lookup(std::string_view path) {
  auto entries = table();
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

// The texts of the page's inline scripts (script elements without a src).
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = html.find("<script", at)) != std::string_view::npos) {
    const auto open_end = html.find('>', at);
    if (open_end == std::string_view::npos) break;
    const auto close = html.find("</script>", open_end);
    if (close == std::string_view::npos) break;
    const std::string_view tag = html.substr(at, open_end - at);
    if (tag.find("src=") == std::string_view::npos) {
      out.emplace_back(html.substr(open_end + 1, close - open_end - 1));
    }
    // Continuing at the closing tag skips the script's own text, so a "<script" inside a string
    // there is not taken for another element.
    at = close;
  }
  return out;
}

}  // namespace

std::optional<Asset> find(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  const Entry* entry = lookup(path);
  if (!entry) entry = lookup("/index.html");
  if (!entry) return std::nullopt;
  auto bytes = decode(*entry);
  if (!bytes) return std::nullopt;
  // Path and type come from the entry, not the request: "/inbox/thread/1?x=2" answers as
  // "/index.html" with text/html.
  return Asset{entry->path, std::move(*bytes), content_type(entry->path)};
}

std::string content_type(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  for (const auto& kind : kKinds) {
    if (path.ends_with(kind.ext)) return std::string(kind.type);
  }
  return "application/octet-stream";
}

const std::string& content_security_policy() {
  static const std::string policy = [] {
    std::string hashes;
    if (auto page = find("/index.html")) {
      for (const auto& script : inline_scripts(page->bytes)) {
        const auto digest = kernel::approval::sha256(script);
        // The browser hashes the exact text between the tags, so the script must reach the digest
        // untrimmed.
        hashes += " 'sha256-" + base::base64(std::span<const std::uint8_t>(digest)) + "'";
      }
    }
    return "default-src 'self'; script-src 'self'" + hashes +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: orvel-img:; "
           "font-src 'self' data:; connect-src orvel-ipc:; frame-src 'self'; "
           "object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";
  }();
  return policy;
}

const std::string& bridge_script() {
  static const std::string script = [] {
    // Uses lookup rather than find, whose fall-back would hand back the HTML page as a script. A
    // missing entry gives an empty script.
    const Entry* entry = lookup("/bridge.js");
    auto bytes = entry ? decode(*entry) : std::nullopt;
    return bytes ? *bytes : std::string();
  }();
  return script;
}

}  // namespace orvel::desktop::assets
