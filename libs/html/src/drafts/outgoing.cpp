// The outgoing allow-list sanitiser, written over the DOM walk.
#include "orvel/html/outgoing.h"
#include "orvel/base/unicode_space.h"

#include <algorithm>
#include <array>
#include "orvel/base/ascii.h"
#include "orvel/base/url.h"

#include "orvel/html/css.h"
#include "orvel/html/style.h"
#include "style/style_memo.h"
#include "style/style_properties.h"
#include "unicode.h"

namespace orvel::html::outgoing {
namespace {

// Filters HTML in two directions with visitors over the DOM. sanitize runs Sanitizer, which drops,
// unwraps or keeps each element by the fixed lists here, then takes each allowed attribute through
// the URL check, the style property filter and outgoing_attribute_filter, in that order. Restore
// goes the other way: it turns placeholder links and image addresses back into real ones, looked
// up in tables it sorts once when built. filter_style_properties hands its answers to the style
// memo, which later calls ask first. List lookups are exact, so names must arrive in lower case.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Sanitizer unwraps other elements unless kDroppedWithContent lists them. The count is part of the
// type: too many names do not compile, while too few leave empty views at the end, which contains
// would match against an empty string.
constexpr std::array<std::string_view, 42> kElements = {
    "p",     "br",     "div",  "span", "b",          "strong",  "i",        "em",    "u",
    "s",     "strike", "code", "pre",  "blockquote", "ul",      "ol",       "li",    "h1",
    "h2",    "h3",     "h4",   "h5",   "h6",         "hr",      "a",        "table", "thead",
    "tbody", "tfoot",  "tr",   "td",   "th",         "caption", "colgroup", "col",   "img",
    "font",  "center", "sub",  "sup",  "small",      "big"};

constexpr std::array<std::string_view, 15> kGenericAttributes = {
    "style",  "class",       "dir",         "align",   "valign",  "width", "height", "bgcolor",
    "border", "cellpadding", "cellspacing", "colspan", "rowspan", "lang",  "title"};

// None of these is in kElements, so without this list they would be unwrapped and their inner
// text, such as script source or a page title, would stay in the message.
constexpr std::array<std::string_view, 7> kDroppedWithContent = {
    "script", "style", "title", "noscript", "template", "head", "textarea"};

// One list serves both link attributes, and outgoing_attribute_filter narrows it by element: a cid
// address in an href passes here and is removed there, as is a mailto address in an img src.
constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "mailto", "cid"};

// Compared with the lower-cased property name, so entries must be in lower case. A declaration
// whose property is missing here, such as position or z-index, goes as a whole.
constexpr std::array<std::string_view, 76> kStyleProperties = {"color",
                                                               "background-color",
                                                               "background",
                                                               "background-image",
                                                               "background-position",
                                                               "background-repeat",
                                                               "background-size",
                                                               "font",
                                                               "font-family",
                                                               "font-size",
                                                               "font-style",
                                                               "font-weight",
                                                               "font-variant",
                                                               "line-height",
                                                               "letter-spacing",
                                                               "word-spacing",
                                                               "text-align",
                                                               "text-decoration",
                                                               "text-transform",
                                                               "text-indent",
                                                               "vertical-align",
                                                               "white-space",
                                                               "word-break",
                                                               "word-wrap",
                                                               "overflow-wrap",
                                                               "direction",
                                                               "margin",
                                                               "margin-top",
                                                               "margin-right",
                                                               "margin-bottom",
                                                               "margin-left",
                                                               "padding",
                                                               "padding-top",
                                                               "padding-right",
                                                               "padding-bottom",
                                                               "padding-left",
                                                               "border",
                                                               "border-top",
                                                               "border-right",
                                                               "border-bottom",
                                                               "border-left",
                                                               "border-color",
                                                               "border-style",
                                                               "border-width",
                                                               "border-radius",
                                                               "border-collapse",
                                                               "border-spacing",
                                                               "border-top-color",
                                                               "border-bottom-color",
                                                               "border-left-color",
                                                               "border-right-color",
                                                               "border-top-width",
                                                               "border-bottom-width",
                                                               "border-left-width",
                                                               "border-right-width",
                                                               "border-top-style",
                                                               "border-bottom-style",
                                                               "border-left-style",
                                                               "border-right-style",
                                                               "width",
                                                               "height",
                                                               "max-width",
                                                               "min-width",
                                                               "max-height",
                                                               "min-height",
                                                               "display",
                                                               "table-layout",
                                                               "list-style-type",
                                                               "float",
                                                               "clear",
                                                               "box-sizing",
                                                               "overflow",
                                                               "opacity",
                                                               "visibility",
                                                               "mso-line-height-rule",
                                                               "mso-hide"};

constexpr std::array<std::string_view, 4> kQuoteClasses = {
    "gmail_attr", "gmail_quote", "gmail_signature", "gmail_quote_container"};

// Restore::open strips these from the elements it keeps, so that they do not stay in its output.
constexpr std::array<std::string_view, 7> kRenderMarkers = {
    "data-ov-m",         "data-quote",      "data-signature",     "data-orvel-tracker",
    "data-orvel-hidden", "data-orvel-body", "data-orvel-fallback"};

// Generic attributes are tested first, so the element branches name only what is added to them. An
// attribute found in neither place is refused, which is how event handlers such as onclick fall
// out.
bool attribute_allowed(std::string_view element, std::string_view attribute) {
  if (contains(kGenericAttributes, attribute)) return true;
  if (element == "a") return attribute == "href";
  if (element == "img") return attribute == "src" || attribute == "alt";
  if (element == "ol") return attribute == "start" || attribute == "type";
  if (element == "ul") return attribute == "type";
  if (element == "font") return attribute == "color" || attribute == "face" || attribute == "size";
  if (element == "blockquote") return attribute == "type";
  return false;
}

// Link attributes must be absolute and use one of the allowed schemes.
bool url_allowed(std::string_view value) {
  const auto parsed = base::url::parse(value);
  // The test of parsed comes first because a value that does not parse has no scheme to read.
  return parsed && contains(kSchemes, parsed->scheme);
}

}  // namespace

// Splits the text at top-level semicolons and keeps the declarations whose property is listed and
// whose value passes value_reads. From "color: red; position: fixed; width: 1px" comes "color:
// red; width: 1px". Text with nothing to keep gives an empty string.
std::string filter_style_properties(std::string_view style_text) {
  using style::memo::Answer;
  if (const auto* known = style::memo::answer(Answer::kProperties, style_text)) return **known;
  const auto shared = style::memo::tokens(style_text);
  // list refers to what shared points at, so shared has to stay in scope while list is used.
  const css::TokenList& list = *shared;
  std::string out;
  std::size_t begin = 0;
  // Judges the tokens from first up to, but not including, last as one declaration and appends it
  // to out or leaves out alone. An empty range, as between two semicolons, adds nothing.
  const auto take = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; i = list.block_end(i)) {
      const auto& token = list.tokens[i];
      if (token.kind == css::TokenKind::kWhitespace || token.kind == css::TokenKind::kComment)
        continue;
      const std::string name = base::ascii_lower(token.value);
      if (token.kind == css::TokenKind::kIdent && contains(kStyleProperties, name)) {
        std::size_t colon = i + 1;
        while (colon < last && (list.tokens[colon].kind == css::TokenKind::kWhitespace ||
                                list.tokens[colon].kind == css::TokenKind::kComment))
          ++colon;
        if (colon == last || list.tokens[colon].kind != css::TokenKind::kColon) return;
        if (!value_reads(name, list, colon + 1, last)) return;
        // Copies the source bytes of the range, so case, spacing and comments stay as written; the
        // lower-cased name serves only for the lookup and value_reads.
        const std::size_t start = list.tokens[first].start;
        if (!out.empty()) out += ';';
        out.append(style_text.substr(start, list.tokens[last - 1].end - start));
      }
      return;
    }
  };
  // Stepping by block_end instead of by one passes over a bracketed block whole, so a semicolon
  // inside it does not split the declaration.
  for (std::size_t i = 0; i < list.tokens.size(); i = list.block_end(i)) {
    if (list.tokens[i].kind == css::TokenKind::kSemicolon) {
      take(begin, i);
      begin = i + 1;
    }
  }
  // The last declaration may lack a semicolon. When the text ends with one, begin equals the token
  // count and nothing is left to take.
  if (begin < list.tokens.size()) take(begin, list.tokens.size());
  style::memo::keep(Answer::kProperties, style_text, out);
  return out;
}

namespace {

class Sanitizer : public dom::Visitor {
 public:
  // Gives one of three results: drop with the content, unwrap, or the default result, which keeps
  // the element with attrs as rewritten here.
  dom::OpenResult open(std::uint32_t, std::string_view name, dom::Attrs& attrs,
                       const dom::Ctx&) override {
    if (contains(kDroppedWithContent, name)) return {{}, dom::Drop{}};
    if (!contains(kElements, name)) return {{}, dom::Unwrap{}};
    // Survivors are moved here in their old order and attrs is replaced after the loop, so nothing
    // is erased from a list while it is being walked.
    dom::Attrs kept;
    for (auto& [key, value] : attrs) {
      if (!attribute_allowed(name, key)) continue;
      if ((key == "href" || key == "src") && !url_allowed(value)) continue;
      // Written back into value first, so that outgoing_attribute_filter sees only listed
      // properties.
      if (key == "style") value = filter_style_properties(value);
      const AttributeVerdict verdict = outgoing_attribute_filter(name, key, value);
      // A refused attribute does not take its element with it: an img whose src is refused stays,
      // without the src.
      if (std::holds_alternative<RemoveAttribute>(verdict)) continue;
      if (auto* replaced = std::get_if<ReplaceAttribute>(&verdict)) value = replaced->value;
      kept.emplace_back(std::move(key), std::move(value));
    }
    attrs = std::move(kept);
    return {};
  }
};

bool starts_with_any(std::string_view v, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return v.starts_with(p); });
}

// Keeps the listed classes in their order, joined by single spaces: "gmail_quote big gmail_attr"
// gives "gmail_quote gmail_attr". The comparison is case-sensitive.
std::string filter_classes(std::string_view value) {
  std::string out;
  for (const std::string_view token : base::ascii_split_space(value)) {
    if (contains(kQuoteClasses, token)) {
      if (!out.empty()) out += ' ';
      out.append(token);
    }
  }
  return out;
}

// An unsigned 32-bit decimal: optional '+', at least one digit, nothing else, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value below 2^32 before the next multiplication, so the
    // 64-bit sum cannot overflow. 4294967295 passes and 4294967296 does not.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Judges the value, not whether the attribute is allowed: a name with no branch here is kept
// unless its value holds one of the strings tested last. Sanitizer::open therefore has to call
// attribute_allowed first.
AttributeVerdict outgoing_attribute_filter(std::string_view element, std::string_view attribute,
                                           std::string_view value) {
  // v serves only for comparison. On KeepAttribute the caller's value stays as it was, and the
  // style and class branches work on value, not on v.
  const std::string v = base::ascii_lower(base::trim_unicode_space(value));
  if (element == "img" && attribute == "src") {
    if (starts_with_any(v, {"https://", "http://", "cid:"})) return KeepAttribute{};
    return RemoveAttribute{};
  }
  if (element == "a" && attribute == "href") {
    if (starts_with_any(v, {"https://", "http://", "mailto:"})) return KeepAttribute{};
    return RemoveAttribute{};
  }
  if (attribute == "style") {
    if (auto cleaned = clean_style_attr(value)) return ReplaceAttribute{std::move(*cleaned)};
    return RemoveAttribute{};
  }
  if (attribute == "class") {
    std::string kept = filter_classes(value);
    if (kept.empty()) return RemoveAttribute{};
    return ReplaceAttribute{std::move(kept)};
  }
  if (element == "blockquote" && attribute == "type") {
    if (v == "cite") return ReplaceAttribute{"cite"};
    return RemoveAttribute{};
  }
  // Reached by attributes with no branch of their own, such as title, alt or width. The strings
  // are searched for anywhere in the lowered value, so a title with "data:" in mid-sentence is
  // removed as well.
  if (v.find("javascript:") != std::string::npos || v.find("data:") != std::string::npos ||
      v.find("orvel-img") != std::string::npos) {
    return RemoveAttribute{};
  }
  return KeepAttribute{};
}

std::expected<std::string, Unreadable> sanitize(std::string_view html) {
  const auto doc = dom::Document::parse_fragment(html);
  Sanitizer sanitizer;
  std::string out = dom::rewrite_doc(doc, sanitizer);
  // The document has been rewritten by now, so the error carries the visitor's output and not the
  // raw input.
  if (doc.parse_failed()) return std::unexpected(Unreadable{std::move(out)});
  return out;
}

// Gives the rewritten text from the result or from the error, so its caller cannot tell a failed
// parse from a good one.
std::string sanitize_or_text(std::string_view html) {
  auto clean = sanitize(html);
  return clean ? std::move(*clean) : std::move(clean.error().text);
}

// Builds two indexes of key and position, sorted for the binary searches in link and image. The
// positions point into links_ and images_, so neither may be reordered or shortened afterwards.
Restore::Restore(const std::vector<links::LinkEntry>& links, const std::vector<ImageToken>& images,
                 std::string_view prefix)
    : links_(links), images_(images), prefix_(prefix) {
  link_order_.reserve(links_.size());
  for (std::size_t i = 0; i < links_.size(); ++i) link_order_.emplace_back(links_[i].idx, i);
  std::sort(link_order_.begin(), link_order_.end());
  image_order_.reserve(images_.size());
  for (std::size_t i = 0; i < images_.size(); ++i) image_order_.emplace_back(images_[i].token, i);
  std::sort(image_order_.begin(), image_order_.end());
}

// Searching with position 0 finds the lowest position among equal keys, so the first of several
// entries with one idx wins: with idx 3 at positions 1 and 4, {3, 0} lands on {3, 1}. An absent
// idx gives null.
const links::LinkEntry* Restore::link(std::uint32_t idx) const {
  const auto it = std::lower_bound(link_order_.begin(), link_order_.end(),
                                   std::pair<std::uint32_t, std::size_t>{idx, 0});
  return it != link_order_.end() && it->first == idx ? &links_[it->second] : nullptr;
}

const ImageToken* Restore::image(std::string_view token) const {
  const auto it = std::lower_bound(image_order_.begin(), image_order_.end(),
                                   std::pair<std::string_view, std::size_t>{token, 0});
  return it != image_order_.end() && it->first == token ? &images_[it->second] : nullptr;
}

// Takes the address apart as prefix, then "r/" or "c/", then token, and gives a URL only when the
// token's source is a RemoteImage. A mismatch, an unknown token or another kind of source gives
// nothing.
std::optional<std::string> restore_image_url(const Restore& restore, std::string_view address) {
  std::string_view value = base::trim_unicode_space(address);
  if (!value.starts_with(restore.prefix())) return std::nullopt;
  value.remove_prefix(restore.prefix().size());
  if (!value.starts_with("r/") && !value.starts_with("c/")) return std::nullopt;
  value.remove_prefix(2);
  const ImageToken* image = restore.image(value);
  if (image == nullptr) return std::nullopt;
  if (const auto* remote = std::get_if<RemoteImage>(&image->source)) return remote->url;
  return std::nullopt;
}

dom::OpenResult Restore::open(std::uint32_t, std::string_view name, dom::Attrs& attrs,
                              const dom::Ctx&) {
  if (name == "style") return {{}, dom::Drop{}};
  // This test must come before the loop below, which removes the two attributes it looks for.
  if (dom::get(attrs, "data-orvel-hidden") || dom::get(attrs, "data-orvel-tracker")) {
    return {{}, dom::Drop{}};
  }
  for (const std::string_view marker : kRenderMarkers) dom::remove(attrs, marker);
  if (name == "a") {
    const links::LinkEntry* entry = nullptr;
    // For "#nl-12", substr(4) skips "#nl-" and leaves 12 to look up. A bad number, an unknown idx
    // or an href of another form leaves entry null; the href is then removed while the element
    // stays.
    if (auto href = dom::get(attrs, "href"); href && href->starts_with("#nl-")) {
      if (auto idx = parse_u32(std::string_view(*href).substr(4))) entry = link(*idx);
    }
    dom::remove(attrs, "rel");
    if (entry != nullptr) {
      dom::set(attrs, "href", entry->href);
    } else {
      dom::remove(attrs, "href");
    }
  }
  if (name == "img") {
    dom::remove(attrs, "srcset");
    const auto src = dom::get(attrs, "src");
    if (!src) return {{}, dom::Drop{}};
    // Only remote images have a URL to restore, so cid and data images are dropped here too.
    auto restored = restore_image_url(*this, *src);
    if (!restored) return {{}, dom::Drop{}};
    dom::set(attrs, "src", *restored);
  }
  // Declarations that hold the image prefix are cut out, not restored, and the attribute goes when
  // strip_declarations_containing gives nothing back.
  if (auto style_text = dom::get(attrs, "style");
      style_text && style_text->find(prefix_) != std::string::npos) {
    if (auto kept = strip_declarations_containing(*style_text, prefix_)) {
      dom::set(attrs, "style", *kept);
    } else {
      dom::remove(attrs, "style");
    }
  }
  // Tested on each element that gets this far, whatever its name. Unlike an img, the element stays
  // when its address cannot be restored.
  if (auto background = dom::get(attrs, "background")) {
    if (auto restored = restore_image_url(*this, *background)) {
      dom::set(attrs, "background", *restored);
    } else {
      dom::remove(attrs, "background");
    }
  }
  return {};
}

}  // namespace orvel::html::outgoing
