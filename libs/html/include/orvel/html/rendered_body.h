// rendered_body.h: what a display render is given (the message HTML and the options) and what
// it gives back (the display document with its images, links, hidden text and mode).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/html/hidden.h"
#include "orvel/html/image_token.h"
#include "orvel/html/links.h"

namespace orvel::html::dom {
class Document;
}  // namespace orvel::html::dom

namespace orvel::html {

struct RenderInput {
  std::string_view html;                 // the message HTML as decoded from its MIME part
  std::string_view key;                  // the caller's id of the message; names image tokens
  std::optional<std::string_view> text;  // the plain-text alternative, for the fallback only
};

struct RenderOptions {
  std::string image_base = "orvel-img://localhost/";
  std::uint64_t inline_byte_limit = 2'097'152;  // CSS is inlined only up to this size
  std::uint64_t inline_depth_limit = 1000;      // and up to this nesting
  std::uint64_t depth_limit = 5000;             // deeper documents fall back to plain text
  std::uint64_t byte_limit = 8'388'608;         // larger ones too
  std::uint64_t element_limit = 60'000;         // and those with more elements
  std::uint64_t data_image_limit = 2'097'152;   // largest decoded inline image
  bool upgrade_protocol_relative = true;        // "//host/x" read as "https://host/x"
  bool own_markup = false;  // the input is this renderer's earlier output: own markers trusted
};

enum class RenderLimit : std::uint8_t {
  kTooLarge = 0,
  kTooDeep = 1,
  kTooManyElements = 2,
  kInlinerFailed = 3,
  kRenderPanicked = 4,
  kNoRenderThread = 5,
  kTimedOut = 6,  // the render ran past its time budget
};

struct RenderMode {
  enum class Kind : std::uint8_t { kRich = 0, kRichUninlined = 1, kFallback = 2 };
  Kind kind = Kind::kRich;
  RenderLimit reason = RenderLimit::kTooLarge;  // meaningless for kRich
  friend bool operator==(const RenderMode&, const RenderMode&) = default;
};

inline constexpr std::uint32_t kSanitizerVersion = 14;

struct RenderedBody {
  std::string html;
  std::vector<ImageToken> image_tokens;  // shown, non-tracker images, in registration order
  std::vector<links::LinkEntry> links;   // in anchor order
  hidden::Collector hidden;
  std::uint32_t remote_images = 0;
  std::uint32_t trackers_removed = 0;
  bool explicit_bg = false;
  bool has_dark_css = false;
  bool simple = true;
  std::uint32_t trackers = 0;
  std::uint32_t sanitizer_version = kSanitizerVersion;
  RenderMode mode;
  // The fragment parse of the HTML without its own media block, when the render made one: a
  // later reader of the same text takes it (dom::fragment_of) instead of parsing again.
  std::shared_ptr<const dom::Document> shown_tree;
};

}  // namespace orvel::html
