// render.h: a received message's HTML made into the display document: sanitised, links turned
// into local anchors, images into local image URLs with tokens, hidden text and trackers marked,
// the message's dark-mode rules kept as one own style block; or the escaped plain-text fallback
// when the document is too big, too deep or the render fails. Renders run on a thread of their
// own with a bounded stack and a time budget.
//
//   RenderedBody body = render::render({.html = html, .key = "1234"}, RenderOptions{});
//   if (body.mode.kind == RenderMode::Kind::kFallback) ... // plain text shown
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// The JSON form of an image token: {"token", "source": {"kind": "remote"|"cid"|"data", ...}};
// inline image bytes are never written.
[[nodiscard]] nlohmann::json image_token_json(const ImageToken& token);
[[nodiscard]] std::optional<ImageToken> image_token_from_json(const nlohmann::json& value);
// A stored token list (JSON text holding one array of tokens), whole or not at all.
[[nodiscard]] std::optional<std::vector<ImageToken>> image_tokens_from_text(std::string_view text);

// True for every token a render writes after "r/" or "c/" of the image base: a prefix of up to
// 40 ASCII letters, digits or "_", "-", and a decimal index. The image scheme accepts exactly
// these.
[[nodiscard]] bool is_image_token(std::string_view token);

}  // namespace orvel::html

namespace orvel::html::render {

// How long a render may run before it is given up for the plain-text fallback.
inline constexpr std::chrono::milliseconds kTimeBudget{10'000};

// Renders on the render thread and waits for it. Never fails.
[[nodiscard]] RenderedBody render(const RenderInput& input, const RenderOptions& options);
// Runs `work` on a fresh render thread (16 MiB stack) and finishes its body: the own media
// block stays in front, the flags come from the rest. A throw, a missing thread or an
// exhausted budget give the fallback. `work` may use the caller's data.
[[nodiscard]] RenderedBody render_with(const RenderInput& input,
                                       const std::function<RenderedBody()>& work,
                                       std::chrono::milliseconds budget = kTimeBudget);

namespace detail {
struct Running;
}

// Renders whose caller waits no longer than the budget: each runs on a fresh render thread like
// render_with's, and one that overruns is left to end on its own (at its next budget check)
// while the caller gets the timed-out fallback. Going away waits for such renders.
//
//   BoundedRenders renders(std::chrono::seconds(10));
//   RenderedBody body = renders.render(input, [owned = copy] { return work(owned); });
class BoundedRenders {
 public:
  explicit BoundedRenders(std::chrono::milliseconds budget);
  ~BoundedRenders();
  BoundedRenders(const BoundedRenders&) = delete;
  BoundedRenders& operator=(const BoundedRenders&) = delete;

  // As render_with, but `work` may outlive this call, so it must own what it reads; `input` is
  // read only here, for the fallback. Never fails; safe to call from many threads.
  [[nodiscard]] RenderedBody render(const RenderInput& input,
                                    std::function<RenderedBody()> work) const;
  // Renders started and not yet ended, overrunning ones included.
  [[nodiscard]] std::size_t running() const;
  [[nodiscard]] std::chrono::milliseconds budget() const { return budget_; }

 private:
  std::chrono::milliseconds budget_;
  std::shared_ptr<detail::Running> running_;
};

// The links of render's body with their visible texts, in the order render numbers them,
// found by the same stages without writing the display document. Analysed with
// links::analyse_all(found, 0) they are render's links exactly.
[[nodiscard]] std::vector<links::FoundLink> render_links(const RenderInput& input,
                                                         const RenderOptions& options);
// The same as render, every stage reading the one before through the parser (the slow way the
// stages' trees are checked against).
[[nodiscard]] RenderedBody render_reparsing(const RenderInput& input, const RenderOptions& options);
// The whole display pipeline on the calling thread.
[[nodiscard]] RenderedBody render_on_current_thread(const RenderInput& input,
                                                    const RenderOptions& options);
// The escaped plain text of the message as the display document.
[[nodiscard]] RenderedBody text_fallback(const RenderInput& input, RenderLimit reason);

// One of the class names that mail programs use for quotes, signatures and layout.
[[nodiscard]] bool is_known_client_class(std::string_view name);

}  // namespace orvel::html::render
