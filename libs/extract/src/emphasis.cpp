// The short texts of a mail's HTML that it shows emphasised: codes are often set in bold or in
// a large font.
#include <algorithm>
#include <charconv>
#include <string>

#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/extract/otp.h"
#include "orvel/html/dom.h"
#include "otp_words.h"
#include "unicode.h"

namespace orvel::extract::otp {
namespace {

namespace dom = orvel::html::dom;

constexpr std::size_t kMaxText = 40;  // bytes of a trimmed emphasised text

// Each white-space run is followed by ":", a digit or a unit's letter, which it can never match.
const Regex& font_size_re() {
  static const Regex re(possessive("(?i)font-size\\s*:\\s*(\\d+(?:\\.\\d+)?)\\s*(px|pt|em|rem)"));
  return re;
}

// All text below `node`, or nothing once its trimmed form is over the limit.
std::optional<std::string> text_below(dom::Node node) {
  std::string acc;
  dom::Node n = node.first_child();
  while (n && !(n == node)) {
    if (n.kind() == dom::NodeKind::kText) {
      acc.append(n.text());
      if (base::trim_unicode_space(acc).size() > kMaxText) return std::nullopt;
    }
    if (auto c = n.first_child()) {
      n = c;
      continue;
    }
    while (n && !(n == node) && !n.next_sibling()) n = n.parent();
    if (!n || n == node) break;
    n = n.next_sibling();
  }
  return std::string(base::trim_unicode_space(acc));
}

bool large_font(std::string_view style) {
  const auto m = font_size_re().find(style);
  if (!m) return false;
  double size = 0;
  const auto num = m->text(style, 1);
  if (std::from_chars(num.data(), num.data() + num.size(), size).ec != std::errc{}) size = 0;
  const auto unit = base::unicode_lower(m->text(style, 2), base::IllFormedUtf8::kReplace);
  if (unit == "px") return size >= 18;
  if (unit == "pt") return size >= 14;
  return size >= 1.3;  // em, rem
}

}  // namespace

std::vector<std::string> emphasized_texts(std::string_view html) {
  constexpr std::string_view kSelected[] = {"strong", "b",    "h1",  "h2", "h3",
                                            "td",     "span", "div", "p"};
  constexpr std::string_view kEmphatic[] = {"b", "h1", "h2", "h3", "strong"};
  const auto doc = dom::Document::parse_document(html);
  std::vector<std::string> out;
  for (const auto& [el, depth] : dom::elements_below(doc.root())) {
    const auto name = el.name();
    const auto style = el.attr("style");
    const bool listed =
        std::find(std::begin(kSelected), std::end(kSelected), name) != std::end(kSelected);
    if (!listed && !style) continue;
    auto text = text_below(el);
    if (!text || text->empty()) continue;
    const bool emphatic =
        std::find(std::begin(kEmphatic), std::end(kEmphatic), name) != std::end(kEmphatic) ||
        (style && large_font(*style));
    bool code_shaped = false;
    if (!emphatic) {
      const auto m = code_shape_re().find(*text);
      code_shaped = m && m->start() == 0 && m->end() == text->size();
    }
    if (emphatic || code_shaped) out.push_back(std::move(*text));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace orvel::extract::otp
