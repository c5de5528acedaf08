// The display pipeline of one message body: size guards, CSS inlining, the body colour, the
// dark-mode preparation, sanitising with the attribute filter, the post walk and the records.
#include "orvel/html/render.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "media/media_stage.h"
#include "orvel/base/ascii.h"
#include "orvel/html/media.h"
#include "orvel/html/prescan.h"
#include "orvel/html/profile.h"
#include "orvel/html/style.h"
#include "render/render_internal.h"
#include "render/render_post.h"
#include "style/style_memo.h"
#include "unicode.h"

namespace orvel::html::render {
namespace {

using detail::AttributeFilter;
using detail::FilterState;
using detail::Post;

constexpr std::size_t kBodyScan = 262'144;  // bytes looked at for the body tag

bool has_media_query(std::string_view html, const RenderOptions& options) {
  if (options.own_markup || html.size() < 6) return false;
  for (std::size_t i = 0; i + 6 <= html.size(); ++i)
    if (html[i] == '@' && base::ascii_istarts_with(html.substr(i), "@media")) return true;
  return false;
}

// The attributes of the first body start tag, read from the text itself.
std::optional<std::vector<std::pair<std::string, std::string>>> body_attributes(
    std::string_view source) {
  auto head = source.substr(0, std::min(source.size(), kBodyScan));
  while (!head.empty() && head.size() < source.size() &&
         (static_cast<unsigned char>(source[head.size()]) & 0xC0) == 0x80)
    head.remove_suffix(1);
  const auto low = base::ascii_lower(head);
  const auto open = low.find("<body");
  if (open == std::string::npos) return std::nullopt;
  const auto close = low.find('>', open);
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::size_t i = open + 5;
  while (i < close) {
    while (i < close && (base::ascii_is_html_space(source[i]) || source[i] == '/')) ++i;
    const auto name_start = i;
    while (i < close && !base::ascii_is_html_space(source[i]) && source[i] != '=') ++i;
    if (i == name_start) break;
    std::string name = base::ascii_lower(source.substr(name_start, i - name_start));
    std::string value;
    if (i < close && source[i] == '=') {
      ++i;
      if (i < close && (source[i] == '"' || source[i] == '\'')) {
        const char q = source[i++];
        const auto end = std::min(source.find(q, i), close);
        value = source.substr(i, end - i);
        i = end + 1;
      } else {
        const auto start = i;
        while (i < close && !base::ascii_is_html_space(source[i])) ++i;
        value = source.substr(start, i - start);
      }
    }
    attrs.emplace_back(std::move(name), prescan::decode_entities(value));
  }
  return attrs;
}

std::optional<std::string> body_color(std::string_view source) {
  const auto attrs = body_attributes(source);
  if (!attrs) return std::nullopt;
  std::optional<std::string> candidate;
  std::optional<std::string> style;
  for (const auto& [k, v] : *attrs) {
    if (k == "bgcolor" && !candidate) candidate = v;
    if (k == "style" && !style) style = v;
  }
  if (style) {
    for (const auto& [name, value] : style::declarations(*style)) {
      if (name == "background" || name == "background-color") {
        candidate = value;
        break;
      }
    }
  }
  if (!candidate || style::is_transparent(*candidate)) return std::nullopt;
  return style::safe_color(*candidate);
}

bool dark_background_flag(const std::string& color) {
  const auto rgb = style::parse_rgb(color);
  if (!rgb) return true;
  return rgb->alpha > 0 && (rgb->red < 235 || rgb->green < 235 || rgb->blue < 235);
}

// Takes the addresses and texts out of the filter's list and the post walk: their last use.
std::vector<links::FoundLink> found_links(std::vector<std::string>& filter_links,
                                          detail::Post& post) {
  std::vector<links::FoundLink> found;
  found.reserve(filter_links.size() + post.linkified.size());
  const auto add = [&](std::string& url) {
    const auto i = static_cast<std::uint32_t>(std::min<std::size_t>(found.size(), UINT32_MAX));
    const auto text = post.texts_by_anchor.find(i);
    found.push_back(
        {std::move(url), text == post.texts_by_anchor.end() ? "" : std::move(text->second)});
  };
  for (auto& u : filter_links) add(u);
  for (auto& u : post.linkified) add(u);
  return found;
}

// The body's own media sheet when it is this renderer's earlier output, and the rest of it.
std::pair<std::optional<media::MediaSheet>, std::string> own_sheet(std::string source) {
  auto [block, rest] = media::split_own(source);
  if (!block) return {std::nullopt, std::move(source)};
  auto sheet = media::parse_own(*block);
  if (sheet.rules.empty()) return {std::nullopt, std::move(rest)};
  return {std::move(sheet), std::move(rest)};
}

// Text the parser reads back as it is inside a double-quoted attribute value.
bool plain_attribute_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '&' && c != '"';
  });
}

// An iframe below `root`. Its text is raw text, escaped once more each time a stage's output is
// read back; the sanitiser keeps that text, so the number of stages it passes shows.
bool holds_iframe(dom::Node root) {
  dom::Node node = root.first_child();
  while (node && node != root) {
    if (node.is_element() && node.name() == "iframe") return true;
    if (dom::Node child = node.first_child()) {
      node = child;
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node != root) node = node.next_sibling();
  }
  return false;
}

struct PreparedMedia {
  std::optional<dom::Document> body;  // the rewritten body, when it was written out
  std::optional<media::MediaSheet> sheet;
  std::optional<media::Marker> marker;  // the rewrite, when the sanitiser's walk makes it
};

// The media pass over the inlined body `fragment` of the message `source` (parsed as `doc`).
PreparedMedia prepare_media(const dom::Document& doc, const dom::Document& fragment,
                            std::string_view source, bool through_parser) {
  std::optional<dom::Document> received;
  const media::SourceElements source_elements = [&]() -> std::optional<std::vector<dom::Node>> {
    if (!through_parser) {
      if (auto elements = dom::detail::fragment_elements(doc)) return elements;
    }
    received = dom::Document::parse_fragment(source);
    std::vector<dom::Node> out;
    for (const auto& [node, depth] : dom::elements_below(received->html())) out.push_back(node);
    return out;
  };
  PreparedMedia out;
  // A plain body reads the rewrite's tree back directly, so the sanitiser may walk the body
  // itself; otherwise the rewritten text goes through the parser first, as it would be read.
  if (!through_parser && dom::detail::Access::state(fragment).shape.plain &&
      !holds_iframe(fragment.html())) {
    if (auto prepared = media::prepare_marks(fragment, source, source_elements)) {
      out.marker.emplace(std::move(prepared->first));
      out.sheet = std::move(prepared->second);
    }
  } else if (auto prepared = media::prepare_tree(fragment, source, source_elements)) {
    out.body = dom::detail::reread(std::move(prepared->first), through_parser);
    out.sheet = std::move(prepared->second);
  }
  return out;
}

}  // namespace

namespace detail {

RenderedBody render_body(const RenderInput& input, const RenderOptions& options,
                         bool through_parser, bool profile, std::vector<links::FoundLink>* links) {
  // Every stage below reads the same style texts; each is worked out once for the render.
  const style::memo::Scope styles;
  if (input.html.size() > options.byte_limit) return text_fallback(input, RenderLimit::kTooLarge);
  const auto doc = dom::Document::parse_document(input.html);
  // The parser gave up on the message: shown as its text, as for any render that fails.
  if (doc.parse_failed()) return text_fallback(input, RenderLimit::kRenderPanicked);
  const auto m = prescan::measure(doc, input.html.size());
  if (m.max_depth > options.depth_limit) return text_fallback(input, RenderLimit::kTooDeep);
  if (m.elements > options.element_limit)
    return text_fallback(input, RenderLimit::kTooManyElements);
  const bool has_media = has_media_query(input.html, options);

  RenderMode mode;
  std::optional<dom::detail::Written> inlined_tree;
  if (m.bytes > options.inline_byte_limit) {
    mode = {RenderMode::Kind::kRichUninlined, RenderLimit::kTooLarge};
  } else if (m.max_depth > options.inline_depth_limit) {
    mode = {RenderMode::Kind::kRichUninlined, RenderLimit::kTooDeep};
  } else if (!options.own_markup) {
    inlined_tree = inline_css(doc, has_media);
    if (!inlined_tree) mode = {RenderMode::Kind::kRichUninlined, RenderLimit::kInlinerFailed};
  }
  const bool inlined = mode.kind == RenderMode::Kind::kRich && !options.own_markup;

  std::optional<std::string> color;
  std::optional<dom::Document> body_doc;
  std::optional<media::MediaSheet> sheet;
  // The media pass's rewrite, made by the sanitiser's walk instead of a walk of its own.
  std::optional<media::Marker> marker;
  if (inlined) {
    color = body_color(through_parser ? dom::detail::serialize(*inlined_tree)
                                      : dom::detail::serialize_through_body(*inlined_tree));
    auto fragment = dom::detail::reread(std::move(*inlined_tree), through_parser);
    if (has_media) {
      auto media = prepare_media(doc, fragment, input.html, through_parser);
      body_doc = std::move(media.body);
      sheet = std::move(media.sheet);
      marker = std::move(media.marker);
    }
    if (!body_doc) body_doc = std::move(fragment);
  } else {
    color = body_color(input.html);
    std::string source(input.html);
    if (options.own_markup) std::tie(sheet, source) = own_sheet(std::move(source));
    // Too large or deep to inline: the sanitiser reads the message as a fragment of its own.
    body_doc = dom::Document::parse_fragment(source);
  }

  if (body_doc->parse_failed()) return text_fallback(input, RenderLimit::kRenderPanicked);
  auto state = std::make_shared<FilterState>();
  AttributeFilter filter(options, token_prefix(input.key), state, sheet.has_value());
  const auto sanitized = dom::detail::reread(
      sanitize(*body_doc, options, filter, marker ? &*marker : nullptr), through_parser);
  if (sanitized.parse_failed()) return text_fallback(input, RenderLimit::kRenderPanicked);

  std::vector<std::string> filter_links;
  std::vector<links::SharedUrl> filter_parsed;
  std::vector<ImageSource> images;
  {
    std::lock_guard guard(state->lock);
    filter_links = std::move(state->anchor_urls);
    filter_parsed = std::move(state->anchor_parsed);
    images = std::move(state->image_sources);
  }
  std::map<std::string, ImageSource> by_index;
  for (std::size_t i = 0; i < images.size(); ++i) by_index.emplace(std::to_string(i), images[i]);
  std::optional<std::set<std::uint32_t>> markers;
  if (sheet) {
    markers.emplace();
    for (const auto& [mark, rules] : sheet->rules) markers->insert(mark);
  }
  Post post(options.image_base, std::move(by_index),
            static_cast<std::uint32_t>(std::min<std::size_t>(filter_links.size(), UINT32_MAX)),
            !options.own_markup, std::move(markers));
  post.count_profile = !profile && links == nullptr;
  if (links) {
    // The post walk alone numbers the links; the display document is not wanted.
    dom::detail::visit(sanitized, post);
    *links = found_links(filter_links, post);
    RenderedBody body;
    body.mode = mode;
    return body;
  }
  auto shown = dom::detail::write(sanitized, post);
  RenderedBody body;

  std::optional<dom::Attrs> around;
  std::optional<std::string> block;
  bool clean_split = true;
  if (sheet) {
    block = media::generate(*sheet, post.media_marked);
    if (block) {
      body.has_dark_css = block->find(media::kDarkPrefix) != std::string::npos;
      clean_split =
          block->starts_with(media::kBlockStart) && block->find("</style>") + 8 == block->size();
    }
  }
  // The body is written once, in place after its media block and colour wrapper: no copy of
  // the whole text for each piece put around it.
  constexpr std::string_view kWrapOpen = "<div data-orvel-body=\"1\" style=\"background-color:";
  body.html.reserve((block ? block->size() : 0) + kWrapOpen.size() + (color ? color->size() : 0) +
                    input.html.size() + 16);
  if (block) body.html += *block;
  if (color) {
    around = dom::Attrs{{"data-orvel-body", "1"}, {"style", "background-color:" + *color}};
    body.html += kWrapOpen;
    body.html += *color;
    body.html += "\">";
    if (dark_background_flag(*color)) post.stats.background = true;
  }
  dom::detail::serialize_to(shown, body.html);
  if (color) body.html += "</div>";
  body.simple = profile::is_simple(post.stats);
  body.explicit_bg = post.stats.background;
  if (profile) {
    // What the body shows, read from its tree unless only the parser can tell.
    profile::ProfileStats stats;
    if (through_parser || !clean_split || (color && !plain_attribute_text(*color))) {
      stats = profile::visible_stats(media::split_own(body.html).second);
    } else {
      const auto final_doc = dom::detail::reread(std::move(shown), false);
      stats = profile::visible_stats(final_doc.html(), around);
    }
    body.explicit_bg = stats.background;
    body.simple = profile::is_simple(stats);
  }
  body.trackers_removed = body.trackers = post.stats.tracker_images;
  const auto prefix = token_prefix(input.key);
  for (std::size_t i = 0; i < images.size(); ++i) {
    auto token = prefix + "-" + std::to_string(i);
    if (!post.visible_ids.contains(token) || post.tracker_ids.contains(token)) continue;
    if (std::holds_alternative<RemoteImage>(images[i])) ++body.remote_images;
    body.image_tokens.push_back({std::move(token), std::move(images[i])});
  }
  body.links = links::analyse_all(found_links(filter_links, post), 0, filter_parsed);
  body.hidden = std::move(post.collector);
  body.mode = mode;
  return body;
}

}  // namespace detail

RenderedBody render_on_current_thread(const RenderInput& input, const RenderOptions& options) {
  return detail::render_body(input, options, false, false);
}

}  // namespace orvel::html::render
