// The display sanitiser and its attribute filter: every link becomes a local anchor and every
// image a local image URL, whose real targets are registered by index; marker attributes only
// this renderer may write are stripped from foreign mail.
#include <algorithm>
#include <array>

#include "dom_walk.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/url.h"
#include "orvel/html/dom.h"
#include "orvel/html/media.h"
#include "orvel/html/render.h"
#include "orvel/html/srcset.h"
#include "orvel/html/style.h"
#include "render/render_internal.h"
#include "style/style_memo.h"
#include "style/style_properties.h"
#include "unicode.h"

namespace orvel::html::render::detail {
namespace {

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view v) {
  return dom::walk::listed(list, v);
}

// Searched for every element of every message: the names layout mail uses most come first.
constexpr std::array<std::string_view, 78> kElements = {
    "td",     "tr",      "table",   "tbody",   "a",    "img",     "p",          "span",
    "div",    "br",      "b",       "strong",  "i",    "em",      "u",          "font",
    "center", "h1",      "h2",      "h3",      "h4",   "h5",      "h6",         "th",
    "thead",  "tfoot",   "ul",      "ol",      "li",   "hr",      "blockquote", "small",
    "sup",    "sub",     "abbr",    "acronym", "area", "article", "aside",      "bdi",
    "bdo",    "big",     "caption", "cite",    "code", "col",     "colgroup",   "data",
    "dd",     "del",     "details", "dfn",     "dl",   "dt",      "figcaption", "figure",
    "footer", "header",  "hgroup",  "ins",     "kbd",  "map",     "mark",       "nav",
    "pre",    "q",       "rp",      "rt",      "rtc",  "ruby",    "s",          "samp",
    "strike", "summary", "time",    "tt",      "var",  "wbr"};
// Looked up before kElements. A name in neither list is unwrapped: its tag goes and its children
// stay.
constexpr std::array<std::string_view, 9> kDroppedWithContent = {
    "script", "style", "title", "noscript", "template", "head", "xmp", "noembed", "noframes"};
// Being listed lets an attribute reach the filter on any kept element; it does not settle the
// matter. For id, class and the data- names the filter has narrower rules.
constexpr std::array<std::string_view, 22> kGenericAttributes = {"style",
                                                                 "width",
                                                                 "height",
                                                                 "align",
                                                                 "class",
                                                                 "bgcolor",
                                                                 "border",
                                                                 "cellpadding",
                                                                 "cellspacing",
                                                                 "valign",
                                                                 "lang",
                                                                 "title",
                                                                 "dir",
                                                                 "id",
                                                                 "hidden",
                                                                 "data-quote",
                                                                 "data-signature",
                                                                 "data-orvel-tracker",
                                                                 "data-orvel-hidden",
                                                                 "data-orvel-body",
                                                                 "data-orvel-fallback",
                                                                 "data-ov-m"};
constexpr std::array<std::string_view, 4> kCellAttributes = {"align", "char", "charoff",
                                                             "background"};
// The values of these get a scheme check before the filter sees them, so a refused scheme does not
// get as far as registering an image or a link.
constexpr std::array<std::string_view, 5> kUrlAttributes = {"href", "src", "cite", "background",
                                                            "srcset"};
// Compared after trimming and with case, so "signature" is not kept.
constexpr std::array<std::string_view, 5> kKeptIds = {"Signature", "appendonsend", "divRplyFwdMsg",
                                                      "x_divRplyFwdMsg", "AppleMailSignature"};
// Kept or dropped by own_markup alone, whatever the value. data-ov-m is not among them because it
// has a rule of its own in the filter.
constexpr std::array<std::string_view, 6> kOwnMarkers = {
    "data-quote",        "data-signature",  "data-orvel-tracker",
    "data-orvel-hidden", "data-orvel-body", "data-orvel-fallback"};
// Refused for any value. This list has the last word over element_attribute: cite on a blockquote
// is admitted there and still dropped by the filter.
constexpr std::array<std::string_view, 18> kRemoved = {
    "cite",       "data",    "longdesc", "poster",  "action", "formaction",
    "xlink:href", "lowsrc",  "dynsrc",   "profile", "usemap", "codebase",
    "classid",    "archive", "manifest", "icon",    "ping",   "sizes"};
// Matched against the lowered and trimmed type of a data address; a type not listed, such as
// image/svg+xml, is refused.
constexpr std::array<std::string_view, 6> kImageTypes = {"image/png", "image/jpg",  "image/gif",
                                                         "image/bmp", "image/jpeg", "image/webp"};

// Attributes admitted for particular elements on top of kGenericAttributes. A new element has to
// go under the case of its first letter, or its comparison is not reached.
bool element_attribute(std::string_view el, std::string_view a) {
  // By first letter: an element name meets at most a few comparisons.
  switch (el.empty() ? '\0' : el.front()) {
    case 'a':
      if (el == "a") return a == "href" || a == "hreflang";
      break;
    case 'b':
      if (el == "bdo") return a == "dir";
      if (el == "blockquote") return a == "cite" || a == "type";
      break;
    case 'c':
      if (el == "col" || el == "colgroup")
        return a == "align" || a == "char" || a == "charoff" || a == "span";
      break;
    case 'd':
      if (el == "del") return a == "cite" || a == "datetime";
      break;
    case 'f':
      if (el == "font") return a == "color" || a == "face" || a == "size";
      break;
    case 'h':
      if (el == "hr") return a == "align" || a == "size" || a == "width";
      break;
    case 'i':
      if (el == "ins") return a == "cite" || a == "datetime";
      if (el == "img")
        return a == "align" || a == "alt" || a == "height" || a == "src" || a == "srcset" ||
               a == "width";
      break;
    case 'o':
      if (el == "ol") return a == "start";
      break;
    case 'q':
      if (el == "q") return a == "cite";
      break;
    case 't':
      if (el == "table") return in(kCellAttributes, a) || a == "summary";
      if (el == "tbody" || el == "tfoot" || el == "thead")
        return a == "align" || a == "char" || a == "charoff";
      if (el == "td" || el == "th")
        return in(kCellAttributes, a) || a == "colspan" || a == "headers" || a == "rowspan" ||
               (el == "th" && a == "scope");
      if (el == "tr") return in(kCellAttributes, a);
      break;
    default:
      break;
  }
  return false;
}

// A URL's scheme as written; nothing for a relative reference.
std::optional<std::string_view> scheme_of(std::string_view url) {
  const auto t = base::trim_unicode_space(url);
  const auto colon = t.find(':');
  // A colon in first place leaves no scheme name; ruling it out here also makes head.front() below
  // valid.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto head = t.substr(0, colon);
  // A colon after one of these belongs to a path, query or fragment: for "a/b:c" the head is
  // "a/b", so the address is relative.
  if (head.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  const auto c0 = head.front();
  if (!(base::ascii_is_alpha(c0))) return std::nullopt;
  return head;
}

bool scheme_allowed(std::string_view value, const RenderOptions& options) {
  const auto scheme = scheme_of(value);
  // Relative references pass this check; link and classify_image decide later what becomes of
  // them.
  if (!scheme) return true;
  const auto is = [&](std::string_view name) { return base::ascii_iequals(*scheme, name); };
  if (is("http") || is("https") || is("mailto") || is("cid") || is("data")) return true;
  // The local image scheme is accepted in this renderer's own markup, or when the image base
  // itself uses it.
  return is("orvel-img") && (options.own_markup || options.image_base.starts_with("orvel-img:"));
}

bool url_attribute_allowed(std::string_view attr, std::string_view value,
                           const RenderOptions& options) {
  // One refused candidate refuses the whole srcset. An empty candidate list passes here and is
  // left to the filter's strict parse.
  if (attr != "srcset") return scheme_allowed(value, options);
  const auto candidates = srcset::parse(value);
  return std::all_of(candidates.begin(), candidates.end(),
                     [&](const srcset::Candidate& c) { return scheme_allowed(c.url, options); });
}

// Returns the serialised form of the address, which can differ from the text as written; nothing
// for a failed parse or another scheme.
std::optional<std::string> parsed_web_url(std::string_view text) {
  const auto shared = style::memo::url(text);
  const auto& u = *shared;
  if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  return base::url::serialize(*u);
}

// False for an empty string, so a bare "#nl-" is not taken for a numbered anchor.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The caller has matched "data:", hence the 5 skipped characters. For "data:image/png;base64,AAAA"
// the comma is at 21, the header is "image/png;base64" and the four characters decode to 3 bytes.
std::optional<ImageSource> data_image(std::string_view trimmed, std::uint64_t limit) {
  const auto comma = trimmed.find(',', 5);
  if (comma == std::string_view::npos) return std::nullopt;
  const auto header = base::ascii_lower(trimmed.substr(5, comma - 5));
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  // The parts are views into header, so header has to stay alive and unchanged while they are
  // used. Without a semicolon the whole header becomes the single part, which keeps parts.front()
  // valid.
  for (;;) {
    const auto semi = header.find(';', from);
    parts.push_back(std::string_view(header).substr(
        from, semi == std::string::npos ? std::string::npos : semi - from));
    if (semi == std::string::npos) break;
    from = semi + 1;
  }
  const auto mime = base::trim_unicode_space(parts.front());
  if (!in(kImageTypes, mime)) return std::nullopt;
  // The base64 marker may stand at any place after the type, so parameters in between do no harm;
  // without it the image is refused.
  if (std::none_of(parts.begin() + 1, parts.end(),
                   [](std::string_view p) { return base::trim_unicode_space(p) == "base64"; }))
    return std::nullopt;
  auto bytes = base64_decode_limited(trimmed.substr(comma + 1), limit);
  if (!bytes || bytes->empty()) return std::nullopt;
  // The recorded length is capped at the largest 32-bit value instead of wrapping round.
  const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(bytes->size(), UINT32_MAX));
  return DataImage{std::string(mime), len, std::move(*bytes)};
}

}  // namespace

// Keeps ASCII letters, digits and underscores, at most 40 of them: "<ab.c-d@x>" gives "abcdx", and
// a key with none gives "m". Hyphens are dropped, so the one before the index is the token's only
// hyphen. render_body builds the same prefix again to match the tokens seen in the output, so the
// result must depend on the key alone.
std::string token_prefix(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (out.size() == 40) break;
    if (base::ascii_is_alnum(c) || c == '_') out += c;
  }
  return out.empty() ? "m" : out;
}

// Stores the image and returns the local address that stands for it: with prefix "abc", the first
// remote image becomes the image base followed by "r/abc-0", and an embedded one has "c" instead.
// The class letter is read before the source is moved away.
std::string AttributeFilter::register_image(ImageSource source) {
  const char cls = std::holds_alternative<RemoteImage>(source) ? 'r' : 'c';
  // Held over both the push and the reading of the size, so that the index belongs to the image
  // just added.
  std::lock_guard guard(state_->lock);
  state_->image_sources.push_back(std::move(source));
  const auto index = std::to_string(state_->image_sources.size() - 1);
  std::string out;
  // The 3 covers the class letter, the slash and the hyphen.
  out.reserve(options_.image_base.size() + prefix_.size() + index.size() + 3);
  out += options_.image_base;
  out += cls;
  out += '/';
  out += prefix_;
  out += '-';
  out += index;
  return out;
}

// Registers the serialised address, not the text, and returns the local anchor for it; nothing
// when the text is no http or https address.
std::optional<std::string> AttributeFilter::web_link(std::string_view text) {
  auto parsed = style::memo::url(text);
  const auto& u = *parsed;
  if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  auto address = base::url::serialize(*u);
  // Link analysis reads the address again: when it is the text itself, this is its parse.
  if (address != text) parsed.reset();
  return register_link(std::move(address), std::move(parsed));
}

// Both lists grow together, so one index fits both; an entry without a usable parse holds an empty
// pointer. The first link gets "#nl-0", and render_body starts the numbers of the links found
// later in the text at the count reached here.
std::string AttributeFilter::register_link(std::string url, links::SharedUrl parsed) {
  std::lock_guard guard(state_->lock);
  state_->anchor_urls.push_back(std::move(url));
  state_->anchor_parsed.push_back(std::move(parsed));
  return "#nl-" + std::to_string(state_->anchor_urls.size() - 1);
}

// Decides what an image address is without registering anything, which lets srcset check all its
// candidates first. The order matters: own addresses are settled before the web schemes, because
// the image base may itself be a web address.
ImageClass AttributeFilter::classify_image(std::string_view value) const {
  const auto t = base::trim_unicode_space(value);
  const auto starts = [t](std::string_view prefix) { return base::ascii_istarts_with(t, prefix); };
  if (options_.own_markup && t.starts_with(options_.image_base)) {
    const auto rest = t.substr(options_.image_base.size());
    if ((rest.starts_with("r/") || rest.starts_with("c/")) &&
        std::all_of(rest.begin() + 2, rest.end(),
                    [](char c) { return base::ascii_is_alnum(c) || c == '-' || c == '_'; }))
      return OwnImage{};
    // An address under the image base that does not have the expected form stops here; falling
    // through could turn it into a remote image.
    return RejectedImage{};
  }
  const auto remote = [](std::string_view text) -> ImageClass {
    if (auto u = parsed_web_url(text)) return RemoteImage{std::move(*u)};
    return RejectedImage{};
  };
  if (starts("https://") || starts("http://")) {
    // A message that names the local image host is refused, not registered as a remote image. The
    // test is on the prefix, so longer host names that begin this way are refused too.
    if (starts("http://orvel-img.localhost")) return RejectedImage{};
    return remote(t);
  }
  if (t.starts_with("//") && options_.upgrade_protocol_relative)
    return remote("https:" + std::string(t));
  if (starts("cid:")) {
    // Angle brackets around the id are removed, so "cid:<a@b>" gives "a@b"; what remains must be 1
    // to 512 bytes long.
    auto id = base::trim_unicode_space(t.substr(4));
    while (id.starts_with('<')) id.remove_prefix(1);
    while (id.ends_with('>')) id.remove_suffix(1);
    if (id.empty() || id.size() > 512) return RejectedImage{};
    return CidImage{std::string(id)};
  }
  if (starts("data:")) {
    if (auto d = data_image(t, options_.data_image_limit)) return std::move(*d);
  }
  return RejectedImage{};
}

// An own address is kept, trimmed; a new source is registered and replaced by its local address; a
// rejected one gives nullopt, which makes the caller drop the attribute.
std::optional<std::string> AttributeFilter::image(std::string_view value) {
  auto c = classify_image(value);
  if (std::holds_alternative<OwnImage>(c)) return std::string(base::trim_unicode_space(value));
  if (auto* s = std::get_if<ImageSource>(&c)) return register_image(std::move(*s));
  return std::nullopt;
}

// Local anchors are accepted in own markup alone, since in foreign mail "#nl-3" would point at a
// link of this renderer's numbering. Other fragments and relative addresses give nullopt.
std::optional<std::string> AttributeFilter::link(std::string_view value) {
  const auto t = base::trim_unicode_space(value);
  if (options_.own_markup && t.starts_with("#nl-") && all_digits(t.substr(4)))
    return std::string(t);
  if (base::ascii_istarts_with(t, "https://") || base::ascii_istarts_with(t, "http://"))
    return web_link(t);
  // A mail address is registered as written, trimmed but neither parsed nor serialised.
  if (base::ascii_istarts_with(t, "mailto:")) return register_link(std::string(t));
  if (t.starts_with("//") && options_.upgrade_protocol_relative)
    return web_link("https:" + std::string(t));
  return std::nullopt;
}

// Works in two passes: every candidate is classified before one is registered. A single rejected
// candidate drops the attribute, and registering along the way would then leave images in the
// state that no markup refers to.
std::optional<std::string> AttributeFilter::srcset(std::string_view value) {
  auto candidates = srcset::parse_strict(value);
  if (!candidates) return std::nullopt;
  std::vector<ImageClass> classes;
  for (const auto& c : *candidates) {
    classes.push_back(classify_image(c.url));
    if (std::holds_alternative<RejectedImage>(classes.back())) return std::nullopt;
  }
  // An own candidate stays as written: only src and style URLs are trimmed.
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    // Candidates are registered in written order, so their indexes rise from left to right.
    // classes and candidates share their positions.
    if (auto* s = std::get_if<ImageSource>(&classes[i])) {
      (*candidates)[i].url = register_image(std::move(*s));
    }
  }
  return srcset::serialize(*candidates);
}

// Rewrites the value in place; false means that the attribute is to be dropped.
bool AttributeFilter::style_attribute(std::string& value) {
  // A style seen before in this render is copied from its kept answer, not from a fresh one.
  if (const auto* known = style::memo::answer(style::memo::Answer::kSanitized, value)) {
    // Two levels of absence: a null pointer means that the style was not seen yet, an empty
    // optional that it was seen and refused.
    if (!*known) return false;
    value.assign(**known);
    return true;
  }
  // Sanitising has a side effect: each accepted address in the style registers an image through
  // this callback. Repeating the call for the same text therefore adds new entries and yields
  // different local addresses.
  auto sanitized =
      style::sanitize(value, [this](std::string_view url) -> std::optional<std::string> {
        auto c = classify_image(url);
        if (std::holds_alternative<OwnImage>(c)) return std::string(base::trim_unicode_space(url));
        if (auto* s = std::get_if<ImageSource>(&c)) return register_image(std::move(*s));
        return std::nullopt;
      });
  if (!sanitized) return false;
  value.assign(*sanitized);
  return true;
}

// Returns whether the attribute stays, and may rewrite its value. A name with a rule of its own is
// settled in the switch; the rest pass the own markers, the removed names and last the patterns in
// the value. A new special name must go under the case of its exact length.
bool AttributeFilter::filter(std::string_view el, std::string_view attr, std::string& value) {
  const auto replace = [&value](std::optional<std::string> verdict) {
    if (!verdict) return false;
    value.assign(*verdict);
    return true;
  };
  // The names with rules of their own, told apart by length first: most attributes of a
  // message are none of them and pass a single comparison of sizes.
  switch (attr.size()) {
    case 2:
      if (attr == "id") {
        const auto t = base::trim_unicode_space(value);
        if (!in(kKeptIds, t)) return false;
        value.assign(t);
        return true;
      }
      break;
    case 3:
      if (attr == "src") return el == "img" && replace(image(value));
      break;
    case 4:
      if (attr == "href") return (el == "a" || el == "area") && replace(link(value));
      if (attr == "type" && el == "blockquote") {
        // The value is normalised as well as checked: " CITE " is stored as "cite", and any other
        // type is dropped.
        if (base::ascii_lower(base::trim_unicode_space(value)) != "cite") return false;
        value.assign("cite");
        return true;
      }
      break;
    case 5:
      if (attr == "style") return style_attribute(value);
      if (attr == "class") {
        std::string kept;
        // Known client classes survive one by one: "foo gmail_quote bar" becomes "gmail_quote".
        // When none is left the attribute goes, not just its value.
        for (const auto tok : base::ascii_split_space(value)) {
          if (is_known_client_class(tok)) kept += (kept.empty() ? "" : " ") + std::string(tok);
        }
        return !kept.empty() && replace(std::move(kept));
      }
      break;
    case 6:
      if (attr == "srcset") return el == "img" && replace(srcset(value));
      break;
    case 9:
      if (attr == "data-ov-m") {
        const auto t = base::trim_unicode_space(value);
        // Kept when the render has a media sheet for the number to refer to. At most six digits
        // means at most 999999, which fits a 32-bit number.
        if (!media_rules_ || t.size() > 6 || !all_digits(t)) return false;
        value.assign(t);
        return true;
      }
      break;
    case 10:
      if (attr == "background") {
        // A background address is accepted on table parts and becomes a local image address like
        // that of an img.
        const bool cell = el == "table" || el == "td" || el == "th" || el == "tr";
        return cell && replace(image(value));
      }
      break;
    default:
      break;
  }
  if (in(kOwnMarkers, attr)) return options_.own_markup;
  if (in(kRemoved, attr)) return false;
  // Each refused pattern holds a ":": a value without one needs no lowered copy.
  if (value.find(':') == std::string_view::npos) return true;
  const auto low = base::ascii_lower(value);
  // The patterns are searched anywhere in the value, not just at its start: the alt text "New
  // data: 5 items" contains "data:" and loses its attribute.
  for (auto bad : {"javascript:", "vbscript:", "data:", "://"})
    if (low.find(bad) != std::string::npos) return false;
  return true;
}

namespace {

// The visitor that applies the lists and the filter to each element of the body. With a marker it
// also makes the media rewrite in the same walk, before the attributes are checked, so the
// marker's changes go through the filter too.
class Sanitizer : public dom::Visitor {
 public:
  Sanitizer(const RenderOptions& options, AttributeFilter& filter, media::Marker* marker)
      : options_(options), filter_(filter), marker_(marker) {}

  dom::OpenResult open(std::uint32_t index, std::string_view name, dom::Attrs& attrs,
                       const dom::Ctx& ctx) override {
    check_deadline();
    if (in(kDroppedWithContent, name)) return {{}, dom::Drop{}};
    if (!in(kElements, name)) return {{}, dom::Unwrap{}};
    // Only elements kept here keep the marker's changes; it drops none of them.
    if (marker_ != nullptr && marker_->touches(index, attrs))
      (void)marker_->open(index, name, attrs, ctx);
    // Kept attributes move to the front in place: the walk reuses the list and its strings.
    std::size_t kept = 0;
    // kept counts the attributes accepted so far and does not pass i, so a swap touches a slot
    // that is already decided.
    for (std::size_t i = 0; i < attrs.size(); ++i) {
      auto& [key, value] = attrs[i];
      // The three checks run from name to scheme to filter. The filter comes last because it can
      // register images and links, which should not happen for an attribute that an earlier check
      // drops.
      if (!in(kGenericAttributes, key) && !element_attribute(name, key)) continue;
      if (in(kUrlAttributes, key) && !url_attribute_allowed(key, value, options_)) continue;
      if (dom::walk::same_name(key, "style") ? !display_style(name, value)
                                             : !filter_.filter(name, key, value))
        continue;
      // With a dropped attribute at 0 and a kept one at 1, the swap puts the kept one at 0 and
      // leaves the dropped strings at 1 for reuse.
      if (kept != i) {
        std::swap(attrs[kept].first, key);
        std::swap(attrs[kept].second, value);
      }
      ++kept;
    }
    // A rel from the message is on neither attribute list and has been dropped by now, so the
    // element ends up with this one alone.
    if (name == "a") {
      // An anchor's added rel takes the memory of an attribute dropped above, when there is one.
      if (kept == attrs.size()) attrs.emplace_back();
      attrs[kept].first.assign("rel");
      attrs[kept].second.assign("noopener noreferrer");
      ++kept;
    }
    // Cuts off the dropped attributes, which the swaps have gathered at the end.
    attrs.resize(kept);
    return {};
  }

 private:
  // The style attribute as shown, its allowed properties sanitised; false when none is left.
  // Newsletters repeat a style on every story: one seen before is answered by one lookup of its
  // text, unless its addresses make the filter register images each time it is seen.
  bool display_style(std::string_view name, std::string& value) {
    using style::memo::Answer;
    // The full answer, from the written style to the shown one, is looked up first; the steps
    // below run when there is none.
    if (const auto* known = style::memo::answer(Answer::kDisplayStyle, value)) {
      if (!*known) return false;
      value.assign(**known);
      return true;
    }
    // The texts the answer is kept under are copied into buffers that keep their memory.
    std::string& text = text_buffer_;
    // The value is overwritten below, so the original text is saved as the key for the answer.
    text.assign(value);
    if (const auto* known = style::memo::answer(Answer::kProperties, value)) {
      value.assign(**known);
    } else {
      value = outgoing::filter_style_properties(value);
    }
    if (value.empty()) {
      // A style with no allowed property is remembered as refused, which spares the next element
      // with it both steps.
      style::memo::keep(Answer::kDisplayStyle, text, std::nullopt);
      return false;
    }
    std::string& properties = properties_buffer_;
    properties.assign(value);
    const bool kept = filter_.filter(name, "style", value);
    // An answer held for the filtered properties shows that the result can be repeated, so the
    // whole result is kept too. Without one, keeping it would give a later element the image
    // addresses of the first and skip its own registrations. The question uses the saved
    // properties because the filter may have changed the value.
    if (style::memo::answer(Answer::kSanitized, properties) != nullptr)
      style::memo::keep(Answer::kDisplayStyle, text,
                        kept ? std::optional<std::string>(value) : std::nullopt);
    return kept;
  }

  const RenderOptions& options_;
  AttributeFilter& filter_;
  media::Marker* marker_;
  std::string text_buffer_;
  std::string properties_buffer_;
};

}  // namespace

// Runs the sanitiser in one walk over doc. Besides the written tree it fills the filter's shared
// state with link addresses and image sources, which render_body takes out afterwards. The marker
// may be null, which means no media rewrite.
dom::detail::Written sanitize(const dom::Document& doc, const RenderOptions& options,
                              AttributeFilter& filter, media::Marker* marker) {
  Sanitizer s(options, filter, marker);
  return dom::detail::write(doc, s);
}

}  // namespace orvel::html::render::detail
