// The CSS inliner of the display render: the qualified rules of a message's style blocks are
// written into the style attributes of the elements they select, lowest specificity first and
// the element's own declarations last.
#include <algorithm>

#include "media/selector.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/html/css.h"
#include "orvel/html/dom.h"
#include "orvel/html/media.h"
#include "render/render_internal.h"
#include "unicode.h"

namespace orvel::html::render::detail {
namespace {

// Rule-element tests one inlining may make; more means a hostile sheet.
constexpr std::size_t kMaxMatches = 20'000'000;

struct Applied {
  media::Specificity specificity;
  std::size_t order = 0;
  std::string block;
};

std::string style_text(dom::Node style) {
  std::string out;
  for (auto c = style.first_child(); c; c = c.next_sibling()) out += c.text();
  return out;
}

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const auto comma = s.find(',', from);
    out.push_back(s.substr(from, comma == std::string_view::npos ? comma : comma - from));
    if (comma == std::string_view::npos) return out;
    from = comma + 1;
  }
}

class Writer : public dom::Visitor {
 public:
  Writer(std::vector<std::vector<Applied>> applied, bool keep_blocks)
      : applied_(std::move(applied)), keep_blocks_(keep_blocks) {}

  // An element no rule selected stays as it is.
  bool keeps_as_is(std::uint32_t index, std::string_view name, const dom::Node&) override {
    return !(name == "style" && !keep_blocks_) &&
           (index >= applied_.size() || applied_[index].empty());
  }

  // A kept style block is read as CSS again by the media pass, so its text is written as the
  // message has it: escaped, a child combinator ">" would read back as "&gt;" and its rule
  // would select nothing. Text that could close the block early, or a style element inside
  // SVG or MathML (whose text is markup), keeps the escaping.
  dom::TextOut text_out(std::string_view text, const dom::Ctx& ctx) override {
    if (!keep_blocks_ || ctx.names.empty() || ctx.names.back() != "style" || ctx.inside("svg") ||
        ctx.inside("math") ||
        (text.find_first_of("&<>") == std::string_view::npos &&
         text.find("\u00A0") == std::string_view::npos) ||
        base::ascii_ifind(text, "</style") != std::string_view::npos) {
      return dom::KeepText{};
    }
    return dom::RawHtml{std::string(text)};
  }

  dom::OpenResult open(std::uint32_t index, std::string_view name, dom::Attrs& attrs,
                       const dom::Ctx&) override {
    if (name == "style" && !keep_blocks_) return {{}, dom::Drop{}};
    if (index >= applied_.size() || applied_[index].empty()) return {};
    auto& rules = applied_[index];
    std::stable_sort(rules.begin(), rules.end(), [](const Applied& a, const Applied& b) {
      return std::tie(a.specificity, a.order) < std::tie(b.specificity, b.order);
    });
    std::string style;
    for (const auto& r : rules) {
      auto block = base::trim_unicode_space(r.block);
      while (block.ends_with(';'))
        block = base::trim_unicode_space(block.substr(0, block.size() - 1));
      if (!block.empty()) style += std::string(block) + ";";
    }
    if (auto own = dom::get(attrs, "style")) style += *own;
    if (!style.empty()) dom::set(attrs, "style", style);
    return {};
  }

 private:
  std::vector<std::vector<Applied>> applied_;
  bool keep_blocks_;
};

}  // namespace

std::optional<dom::detail::Written> inline_css(const dom::Document& doc, bool keep_blocks) {
  const auto elements = dom::elements_below(doc.html());
  std::vector<media::RawRule> rules;
  for (const auto& [node, depth] : elements) {
    if (node.name() != "style") continue;
    const auto text = style_text(node);
    const auto list = css::tokenize(text);
    media::scan_rules(list, text, 0, list.tokens.size(), rules);
  }
  std::vector<std::vector<Applied>> applied(elements.size());
  std::size_t work = 0;
  for (std::size_t order = 0; order < rules.size(); ++order) {
    for (const auto part : split_commas(rules[order].selector)) {
      const auto trimmed = base::ascii_lower(base::trim_unicode_space(part));
      std::optional<selector::Selector> compiled;
      media::Specificity spec{0, 0, 1};
      if (trimmed != "body") {
        const auto parsed = media::parse_selector(part);
        if (!parsed) continue;
        compiled = selector::compile(parsed->first);
        if (!compiled) continue;
        spec = parsed->second;
      }
      work += elements.size();
      if (work > kMaxMatches) return std::nullopt;
      for (std::size_t i = 0; i < elements.size(); ++i) {
        check_deadline();
        const auto el = elements[i].first;
        const bool hit = compiled ? selector::matches(*compiled, el) : el.name() == "body";
        if (hit) applied[i].push_back({spec, order, rules[order].block});
      }
    }
  }
  Writer writer(std::move(applied), keep_blocks);
  return dom::detail::write(doc, writer);
}

}  // namespace orvel::html::render::detail
