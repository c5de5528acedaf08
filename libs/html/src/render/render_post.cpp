/*
 * Walks the sanitised document with a stack of frames, pushed by open() or keeps_as_is() and
 * popped by close(). A frame carries the inherited text state, clipping, and whether its element
 * began a hidden region or is a numbered link. Images, style URLs and backgrounds that point at a
 * local image are sorted into shown and tracker ids, and the tracker ones are taken out of the
 * attributes. Text goes to the collector as visible or hidden, is stored under the innermost
 * numbered link, and may be split into spans that hide it or link the addresses in it. The results
 * stay in the public members, to be read after the walk.
 */
#include "render/render_post.h"

#include <algorithm>
#include <charconv>

#include "dom_walk.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/html/css.h"
#include "orvel/html/linkify.h"
#include "orvel/html/srcset.h"
#include "orvel/html/style.h"
#include "orvel/html/text_clean.h"
#include "orvel/html/trackers.h"
#include "render/render_internal.h"
#include "style/style_memo.h"
#include "unicode.h"

namespace orvel::html::render::detail {
namespace {

// Tested before a piece is appended, not after, so a stored link text can pass this limit by the
// length of its last piece.
constexpr std::size_t kLinkTextChars = 2000;

// The first attribute of that name wins when there are duplicates. The result points into `attrs`,
// so read it before changing them.
std::optional<std::string_view> first(const dom::Attrs& attrs, std::string_view name) {
  for (const auto& [k, v] : attrs)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

bool has(const dom::Attrs& attrs, std::string_view name) { return first(attrs, name).has_value(); }

std::string capped_index(std::uint64_t n) {
  return std::to_string(std::min<std::uint64_t>(n, UINT32_MAX));
}

// The declarations of a style text split at top-level semicolons, trimmed, without empty ones.
std::vector<std::string> split_declarations(std::string_view style) {
  const auto shared = style::memo::tokens(style);
  const css::TokenList& list = *shared;
  std::vector<std::string> out;
  std::size_t begin = 0;
  // Adds the text from `begin` up to `end`, with surrounding space and trailing semicolons cut,
  // and skips it when nothing is left.
  const auto take = [&](std::size_t end) {
    auto d = base::trim_unicode_space(style.substr(begin, end - begin));
    while (d.ends_with(';')) d = base::trim_unicode_space(d.substr(0, d.size() - 1));
    if (!d.empty()) out.emplace_back(d);
  };
  // Stepping by block_end passes over a bracketed block whole, so "x:f(1;2);y:3" splits into
  // "x:f(1;2)" and "y:3".
  for (std::size_t i = 0; i < list.tokens.size(); i = list.block_end(i)) {
    if (list.tokens[i].kind != css::TokenKind::kSemicolon) continue;
    take(list.tokens[i].start);
    begin = list.tokens[i].end;
  }
  // The last declaration may have no semicolon after it.
  take(style.size());
  return out;
}

// Whether a link's stored text still takes pieces: fewer than kLinkTextChars characters. A
// character has 1 to 4 bytes, so the count is read only between those byte bounds; a link
// whose one piece is huge is not counted again for each later piece.
bool link_text_open(std::string_view stored) {
  if (stored.size() < kLinkTextChars) return true;
  if (stored.size() >= 4 * kLinkTextChars) return false;
  return base::utf8_char_count(stored) < kLinkTextChars;
}

}  // namespace

std::optional<std::uint32_t> marker_number(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t n = 0;
  // The digit check has already refused a sign or space; what can still fail here is the range:
  // 4294967295 is read, 4294967296 gives nothing. Leading zeros are accepted, so "007" is 7.
  const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return std::nullopt;
  return n;
}

// No `markers` turns the dark-mode marks off, and open() then removes every "data-ov-m" it meets.
// An empty set leaves them on, but no element gets its text state reset.
Post::Post(std::string image_base, std::map<std::string, ImageSource> sources,
           std::uint32_t anchor_base, bool linkify, std::optional<std::set<std::uint32_t>> markers)
    : image_base_(std::move(image_base)),
      sources_(std::move(sources)),
      anchor_base_(anchor_base),
      linkify_(linkify),
      media_active_(markers.has_value()),
      markers_(std::move(markers).value_or(std::set<std::uint32_t>{})) {}

// Gives what follows the base and "r/" or "c/": with base "b/", "b/r/k-5" gives "k-5". Any other
// URL gives nothing, and the callers then neither record nor judge it.
std::optional<std::string> Post::local_image_id(std::string_view url) const {
  const auto t = base::trim_unicode_space(url);
  if (!t.starts_with(image_base_)) return std::nullopt;
  const auto rest = t.substr(image_base_.size());
  if (!rest.starts_with("r/") && !rest.starts_with("c/")) return std::nullopt;
  return std::string(rest.substr(2));
}

// The key in `sources_` is the part after the last dash, so "k-5" looks up "5"; an id without a
// dash is looked up whole. Unknown ids and sources that are not remote are no trackers.
bool Post::is_tracker_id(const std::string& id) const {
  const auto dash = id.rfind('-');
  const auto it = sources_.find(dash == std::string::npos ? id : id.substr(dash + 1));
  if (it == sources_.end()) return false;
  const auto* remote = std::get_if<RemoteImage>(&it->second);
  return remote != nullptr && trackers::is_tracker_url(remote->url);
}

// Text inside a hidden region is left out because text() buffers it for close(). The form controls
// and title are left out because text_out() marks hidden text by wrapping it in a span, and a
// textarea or title can hold nothing but text.
bool Post::text_hides(std::string_view text, const dom::Ctx& ctx) const {
  return !in_hidden_ && !frames_.empty() && frames_.back().text_state.hides() &&
         !base::trim_unicode_space(text).empty() && !ctx.inside("textarea") &&
         !ctx.inside("option") && !ctx.inside("select") && !ctx.inside("title");
}

void Post::open_image(dom::Attrs& attrs) {
  std::vector<std::string> ids;
  if (auto src = first(attrs, "src"))
    if (auto id = local_image_id(*src)) ids.push_back(std::move(*id));
  if (auto set = first(attrs, "srcset"))
    for (const auto& c : srcset::parse(*set))
      if (auto id = local_image_id(c.url)) ids.push_back(std::move(*id));
  // One tracking candidate condemns the whole image, and all its ids then go to `tracker_ids`,
  // since the browser might pick any of them.
  const bool tracker =
      in_hidden_ || trackers::is_pixel(attrs) ||
      std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return is_tracker_id(id); });
  if (!tracker) {
    ++stats.images;
    visible_ids.insert(ids.begin(), ids.end());
    return;
  }
  // An image without a local id still loses its sources below, but is not counted as a tracker.
  if (!ids.empty()) {
    ++stats.tracker_images;
    tracker_ids.insert(ids.begin(), ids.end());
  }
  dom::remove(attrs, "src");
  dom::remove(attrs, "srcset");
  dom::set(attrs, "data-orvel-tracker", "1");
}

void Post::style_images(dom::Attrs& attrs) {
  const auto style = first(attrs, "style");
  // Every url() and url token holds a literal "(": a style without one loads no image.
  if (!style || style->find('(') == std::string_view::npos) return;
  bool tracker = false;
  // Counts per URL, not per element. The same id can end up in both sets when one use is hidden
  // and another is shown.
  for (const auto& url : style::scan_urls(*style).urls) {
    const auto id = local_image_id(url);
    if (!id) continue;
    if (in_hidden_ || is_tracker_id(*id)) {
      tracker_ids.insert(*id);
      ++stats.tracker_images;
      tracker = true;
    } else {
      visible_ids.insert(*id);
      stats.background = true;
    }
  }
  if (!tracker) return;
  // Whole declarations are dropped, so colours and sizes written in separate ones survive; the
  // attribute goes when none is left.
  if (auto kept = strip_image_declarations(*style)) {
    dom::set(attrs, "style", *kept);
  } else {
    dom::remove(attrs, "style");
  }
}

void Post::background_image(dom::Attrs& attrs) {
  const auto bg = first(attrs, "background");
  if (!bg) return;
  const auto id = local_image_id(*bg);
  if (!id) return;
  if (in_hidden_ || is_tracker_id(*id)) {
    tracker_ids.insert(*id);
    ++stats.tracker_images;
    dom::remove(attrs, "background");
  } else {
    visible_ids.insert(*id);
    stats.background = true;
  }
}

// Clipping is inherited: once an ancestor clips, its whole subtree counts as clipped. The link and
// hidden-start flags belong to one element and start out false.
Post::Frame Post::child_frame(std::optional<std::string_view> style, bool reset) const {
  const Frame parent =
      frames_.empty() ? Frame{false, 0, hidden::TextState::root(), false, false} : frames_.back();
  Frame frame;
  frame.text_state = hidden::TextState::child(parent.text_state, style, reset);
  frame.clipped = parent.clipped || (style && style::clips(*style));
  return frame;
}

// `open_anchors_` must equal the number of link frames on the stack; close() takes one off for
// each it pops. "#nl-12" makes link 12, while "#nl-x" leaves an ordinary frame.
void Post::push_frame(Frame frame, std::optional<std::string_view> href) {
  if (href && href->starts_with("#nl-")) {
    if (auto n = marker_number(href->substr(4))) {
      frame.is_anchor = true;
      frame.anchor_number = *n;
    }
  }
  if (frame.is_anchor) ++open_anchors_;
  frames_.push_back(frame);
}

bool Post::keeps_as_is(std::uint32_t, std::string_view name, const dom::Node& node) {
  // Whatever open() might change goes through it: images, hidden or marked elements, images
  // in styles or backgrounds, and the profile's counting.
  if (count_profile || name == "img") return false;
  std::optional<std::string_view> style;
  std::optional<std::string_view> href;
  for (const auto& [key, value] : dom::walk::attr_views(node)) {
    if (key == "hidden" || key == "data-orvel-hidden" || key == "data-ov-m" || key == "background")
      return false;
    if (key == "style" && !style) style = value;
    if (key == "href" && !href) href = value;
  }
  if (style && (style->find('(') != std::string_view::npos || hidden::subtree_hides(*style)))
    return false;
  // open() is skipped for this element, so the budget check and the frame have to happen here;
  // without the frame, close() would pop the parent's.
  check_deadline();
  push_frame(child_frame(style, false), name == "a" ? href : std::nullopt);
  return true;
}

dom::OpenResult Post::open(std::uint32_t, std::string_view name, dom::Attrs& attrs,
                           const dom::Ctx&) {
  check_deadline();
  const auto style = first(attrs, "style");
  // An img never starts a hidden region; open_image() judges it by itself.
  const bool hides = name != "img" && !attrs.empty() &&
                     (has(attrs, "hidden") || has(attrs, "data-orvel-hidden") ||
                      (style && hidden::subtree_hides(*style)));
  const auto marker = first(attrs, "data-ov-m");
  const auto number = marker ? marker_number(*marker) : std::nullopt;
  const bool reset = number && media_active_ && markers_.contains(*number);
  // Built before any attribute is changed, because `style` points into `attrs`. Later steps look
  // their attributes up again.
  Frame frame = child_frame(style, reset);
  if (hides) {
    // Only the outermost hiding element starts the region, so closing a nested one does not end
    // it. The flag is set before the images are judged, so this element's own background already
    // counts as hidden.
    if (!in_hidden_) {
      in_hidden_ = true;
      hidden_buffer_.clear();
      frame.starts_hidden = true;
    }
    dom::set(attrs, "data-orvel-hidden", "1");
  }
  if (name == "img") open_image(attrs);
  if (marker) {
    // Comes after open_image(), whose tracker attribute is tested here, and before style_images(),
    // which may rewrite the style being recorded.
    if (media_active_ && number && !in_hidden_ && !has(attrs, "data-orvel-tracker") &&
        !frame.clipped) {
      media_marked.push_back({*number, std::string(first(attrs, "style").value_or(""))});
    } else {
      dom::remove(attrs, "data-ov-m");
    }
  }
  style_images(attrs);
  background_image(attrs);
  // Observed last, so the profile sees the attributes with the tracking images already gone.
  if (count_profile) stats.observe(name, attrs);
  push_frame(frame, name == "a" ? first(attrs, "href") : std::nullopt);
  return {};
}

std::optional<std::string> Post::text(std::string_view text, const dom::Ctx& ctx) {
  if (in_hidden_) {
    hidden_buffer_ += text;
  } else if (text_hides(text, ctx)) {
    collector.hidden_segment(text);
  } else {
    collector.visible_text(text);
  }
  if (open_anchors_ == 0) return std::nullopt;
  // A nonzero `open_anchors_` guarantees a match, so the iterator can be dereferenced. Searching
  // from the top finds the innermost link.
  const auto anchor =
      std::find_if(frames_.rbegin(), frames_.rend(), [](const Frame& f) { return f.is_anchor; });
  auto cleaned = strip_controls(text);
  auto& stored = texts_by_anchor[anchor->anchor_number];
  if (link_text_open(stored)) stored += cleaned;
  // Stripping only shortens the text, so an equal size means it is unchanged and no replacement is
  // needed.
  if (cleaned.size() != text.size()) return cleaned;
  return std::nullopt;
}

dom::TextOut Post::text_out(std::string_view t, const dom::Ctx& ctx) {
  const bool hides = text_hides(t, ctx);
  // Called exactly once per piece, as it appends to the collector and to the link text.
  auto replacement = text(t, ctx);
  if (hides) {
    dom::Spans out;
    out.spans.push_back({"span",
                         {{"data-orvel-hidden", "1"}},
                         replacement ? std::move(*replacement) : std::string(t)});
    return out;
  }
  const bool in_anchor = open_anchors_ != 0;
  // `in_anchor` covers numbered links, and the context test covers any other "a" element, so links
  // are never nested.
  if (!in_anchor && !replacement && linkify_ && !in_hidden_ && !ctx.inside("a")) {
    const auto found = linkify::find(t);
    if (found.empty()) return dom::KeepText{};
    dom::Spans out;
    std::size_t at = 0;
    for (const auto& f : found) {
      out.spans.push_back({"", {}, std::string(t.substr(at, f.start - at))});
      // Numbers go on from the base: with base 10 and two addresses already found, the next is
      // "#nl-12". The sum is 64-bit so that it cannot wrap before it is capped, and it must be
      // taken before `linkified` grows.
      const auto n = static_cast<std::uint64_t>(anchor_base_) + linkified.size();
      const auto link_text = t.substr(f.start, f.end - f.start);
      out.spans.push_back({"a",
                           {{"href", "#nl-" + capped_index(n)}, {"rel", "noopener noreferrer"}},
                           std::string(link_text)});
      texts_by_anchor[static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX))] =
          strip_controls(link_text);
      linkified.push_back(f.href);
      at = f.end;
    }
    // The text after the last address; this span may be empty, as may those between addresses.
    out.spans.push_back({"", {}, std::string(t.substr(at))});
    return out;
  }
  if (replacement) return dom::ReplaceText{std::move(*replacement)};
  return dom::KeepText{};
}

void Post::close(std::uint32_t, std::string_view, const dom::Ctx&) {
  if (frames_.empty()) return;
  const bool starts = frames_.back().starts_hidden;
  if (frames_.back().is_anchor) --open_anchors_;
  frames_.pop_back();
  if (!starts) return;
  in_hidden_ = false;
  // The region's text is handed over as one segment, however many elements it was spread over.
  collector.hidden_segment(hidden_buffer_);
  hidden_buffer_.clear();
}

// Depends on the walk's current state: inside a hidden region any local image drops its
// declaration, elsewhere only a tracking one does.
std::optional<std::string> Post::strip_image_declarations(std::string_view style) const {
  std::string out;
  for (const auto& d : split_declarations(style)) {
    bool drop = false;
    for (const auto& url : style::scan_urls(d).urls) {
      const auto id = local_image_id(url);
      drop = drop || (id && (in_hidden_ || is_tracker_id(*id)));
    }
    if (!drop) out += d + ";";
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace orvel::html::render::detail
