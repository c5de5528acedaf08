// TEMPORARY: the earlier display pipeline, parsing between stages, kept to compare against.
// The display pipeline of one message body: size guards, CSS inlining, the body colour, the
// dark-mode preparation, sanitising with the attribute filter, the post walk and the records.
#include "orvel/html/render.h"

#include <map>
#include <set>

#include "orvel/base/ascii.h"
#include "orvel/html/media.h"
#include "orvel/html/prescan.h"
#include "orvel/html/profile.h"
#include "orvel/html/style.h"
#include "render_internal.h"
#include "render_post.h"
#include "unicode.h"

namespace orvel::html::render {
namespace earlier {

using detail::AttributeFilter;
using detail::FilterState;

constexpr std::size_t kBodyScan = 262'144;  // bytes looked at for the body tag

// A cheap hint and not a parse: the text @media counts wherever it stands, in any letter case. Own
// markup gives false, since prepare_media handles its media block separately.
bool has_media_query(std::string_view html, const RenderOptions& options) {
  if (options.own_markup || html.size() < 6) return false;
  for (std::size_t i = 0; i + 6 <= html.size(); ++i)
    if (html[i] == '@' && base::ascii_istarts_with(html.substr(i), "@media")) return true;
  return false;
}

bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The attributes of the first body start tag, read from the text itself.
std::optional<std::vector<std::pair<std::string, std::string>>> body_attributes(
    std::string_view source) {
  auto head = source.substr(0, std::min(source.size(), kBodyScan));
  // If the cut falls inside a UTF-8 character, back up until the first byte left out is no
  // continuation byte, so that the head ends on a whole character.
  while (!head.empty() && head.size() < source.size() &&
         (static_cast<unsigned char>(source[head.size()]) & 0xC0) == 0x80)
    head.remove_suffix(1);
  // Lowering ASCII letters keeps the length, so positions found in low also hold in source, from
  // which the values are taken with their case.
  const auto low = base::ascii_lower(head);
  const auto open = low.find("<body");
  if (open == std::string::npos) return std::nullopt;
  const auto close = low.find('>', open);
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::size_t i = open + 5;
  while (i < close) {
    while (i < close && (is_tag_space(source[i]) || source[i] == '/')) ++i;
    const auto name_start = i;
    while (i < close && !is_tag_space(source[i]) && source[i] != '=') ++i;
    // The name is empty when only white space was left in the tag or when an equals sign has no
    // name before it. Reading stops there and keeps the attributes found so far.
    if (i == name_start) break;
    std::string name = base::ascii_lower(source.substr(name_start, i - name_start));
    std::string value;
    if (i < close && source[i] == '=') {
      ++i;
      if (i < close && (source[i] == '"' || source[i] == '\'')) {
        const char q = source[i++];
        // Without a closing quote inside the tag, the value stops at close; i then moves past
        // close and ends the loop.
        const auto end = std::min(source.find(q, i), close);
        value = source.substr(i, end - i);
        i = end + 1;
      } else {
        const auto start = i;
        while (i < close && !is_tag_space(source[i])) ++i;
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
  // The first attribute of each name wins, as HTML ignores repeated ones.
  for (const auto& [k, v] : *attrs) {
    if (k == "bgcolor" && !candidate) candidate = v;
    if (k == "style" && !style) style = v;
  }
  if (style) {
    for (const auto& [name, value] : style::declarations(*style)) {
      if (name == "background" || name == "background-color") {
        // The first background declaration replaces bgcolor, so a transparent one gives no colour
        // even when bgcolor names one.
        candidate = value;
        break;
      }
    }
  }
  if (!candidate || style::is_transparent(*candidate)) return std::nullopt;
  return style::safe_color(*candidate);
}

struct Media {
  std::string source;
  std::optional<media::MediaSheet> sheet;
};

// Own markup has its media block split off and parsed, and loses it when it holds no rules. Other
// markup gets a sheet only if it was inlined and has a media query; when preparing gives nothing,
// source goes on without a sheet.
Media prepare_media(std::string source, std::string_view html, const RenderOptions& options,
                    bool inlined, bool has_media) {
  if (options.own_markup) {
    auto [block, rest] = media::split_own(source);
    if (!block) return {std::move(source), std::nullopt};
    auto sheet = media::parse_own(*block);
    if (sheet.rules.empty()) return {std::move(rest), std::nullopt};
    return {std::move(rest), std::move(sheet)};
  }
  if (inlined && has_media) {
    if (auto prepared = media::prepare_with(source, html))
      return {std::move(prepared->first), std::move(prepared->second)};
  }
  return {std::move(source), std::nullopt};
}

// A colour that does not parse counts as dark. Otherwise one channel below 235 is enough:
// 255,255,255 gives false and 255,255,200 gives true, while a fully transparent colour gives
// false.
bool dark_background_flag(const std::string& color) {
  const auto rgb = style::parse_rgb(color);
  if (!rgb) return true;
  return rgb->alpha > 0 && (rgb->red < 235 || rgb->green < 235 || rgb->blue < 235);
}

std::vector<links::LinkEntry> link_entries(const std::vector<std::string>& filter_links,
                                           const detail::Post& post) {
  std::vector<links::FoundLink> found;
  const auto add = [&](const std::string& url) {
    // The position in found is the number texts_by_anchor is keyed by. The filter's links must
    // therefore come first and the linkified ones after them, matching the link count handed to
    // Post.
    const auto i = static_cast<std::uint32_t>(std::min<std::size_t>(found.size(), UINT32_MAX));
    const auto text = post.texts_by_anchor.find(i);
    found.push_back({url, text == post.texts_by_anchor.end() ? "" : text->second});
  };
  for (const auto& u : filter_links) add(u);
  for (const auto& u : post.linkified) add(u);
  return links::analyse_all(found, 0);
}

}  // namespace earlier



// Catches nothing itself: whatever a stage throws leaves this function, and render_old supplies
// the thread that turns it into the fallback.
RenderedBody render_old_on_current_thread(const RenderInput& input, const RenderOptions& options) {
  if (input.html.size() > options.byte_limit) return text_fallback(input, RenderLimit::kTooLarge);
  const auto m = prescan::measure(input.html);
  if (m.max_depth > options.depth_limit) return text_fallback(input, RenderLimit::kTooDeep);
  if (m.elements > options.element_limit)
    return text_fallback(input, RenderLimit::kTooManyElements);
  const bool has_media = earlier::has_media_query(input.html, options);

  RenderMode mode;
  std::string source;
  // Past these limits the body is still shown rich, only without inlining. Size is tested before
  // depth, so a body over both reports kTooLarge.
  if (m.bytes > options.inline_byte_limit) {
    mode = {RenderMode::Kind::kRichUninlined, RenderLimit::kTooLarge};
  } else if (m.max_depth > options.inline_depth_limit) {
    mode = {RenderMode::Kind::kRichUninlined, RenderLimit::kTooDeep};
  } else if (!options.own_markup) {
    if (auto inlined = detail::inline_css(input.html, has_media)) {
      source = std::move(*inlined);
    } else {
      mode = {RenderMode::Kind::kRichUninlined, RenderLimit::kInlinerFailed};
    }
  }
  const bool inlined = mode.kind == RenderMode::Kind::kRich && !options.own_markup;
  if (!inlined) source = std::string(input.html);

  // Has to see the inlined text, and has to run before source is moved away on the next line.
  const auto color = earlier::body_color(source);
  auto media = earlier::prepare_media(std::move(source), input.html, options, inlined, has_media);

  auto state = std::make_shared<FilterState>();
  AttributeFilter filter(options, detail::token_prefix(input.key), state, media.sheet.has_value());
  const auto sanitized = detail::sanitize(media.source, options, filter);

  std::vector<std::string> filter_links;
  std::vector<ImageSource> images;
  {
    std::lock_guard guard(state->lock);
    filter_links = std::move(state->anchor_urls);
    images = std::move(state->image_sources);
  }
  std::map<std::string, ImageSource> by_index;
  // Copied, not moved, because the images are needed again for the records below. The key is the
  // decimal position, the same number that ends each image token.
  for (std::size_t i = 0; i < images.size(); ++i) by_index.emplace(std::to_string(i), images[i]);
  // No value means that there is no sheet, which is kept distinct from a sheet with an empty set
  // of marks.
  std::optional<std::set<std::uint32_t>> markers;
  if (media.sheet) {
    markers.emplace();
    for (const auto& [mark, rules] : media.sheet->rules) markers->insert(mark);
  }
  detail::Post post(
      options.image_base, std::move(by_index),
      static_cast<std::uint32_t>(std::min<std::size_t>(filter_links.size(), UINT32_MAX)),
      !options.own_markup, std::move(markers));
  RenderedBody body;
  // The walk fills post, so its statistics, ids, link texts and marks can be read only after this
  // call.
  body.html = dom::rewrite(sanitized, post);

  if (color) {
    body.html = "<div data-orvel-body=\"1\" style=\"background-color:" + *color + "\">" +
                body.html + "</div>";
    // The wrapper is added after the walk, which could not count it, so the flag is set by hand
    // before is_simple reads the statistics.
    if (earlier::dark_background_flag(*color)) post.stats.background = true;
  }
  if (media.sheet) {
    if (auto block = media::generate(*media.sheet, post.media_marked)) {
      body.has_dark_css = block->find(media::kDarkPrefix) != std::string::npos;
      body.html = *block + body.html;
    }
  }
  body.simple = profile::is_simple(post.stats);
  body.explicit_bg = post.stats.background;
  body.trackers_removed = body.trackers = post.stats.tracker_images;
  const auto prefix = detail::token_prefix(input.key);
  for (std::size_t i = 0; i < images.size(); ++i) {
    auto token = prefix + "-" + std::to_string(i);
    // Invisible images and trackers get no record and are not counted as remote. The others keep
    // their numbers, so gaps in the numbering are normal.
    if (!post.visible_ids.contains(token) || post.tracker_ids.contains(token)) continue;
    if (std::holds_alternative<RemoteImage>(images[i])) ++body.remote_images;
    body.image_tokens.push_back({std::move(token), std::move(images[i])});
  }
  body.links = earlier::link_entries(filter_links, post);
  body.hidden = std::move(post.collector);
  body.mode = mode;
  return body;
}

// The lambda may hold references because render_with waits for its thread. For a body that is no
// fallback, it also recomputes simple and explicit_bg from the final text, replacing the values
// set above.
RenderedBody render_old(const RenderInput& input, const RenderOptions& options) {
  return render_with(input, [&] { return render_old_on_current_thread(input, options); });
}

}  // namespace orvel::html::render
