// The visible-content profile of a rendered body: two walks over its fragment tree, the first
// to find images and tables near the end of the text (signature material), the second to count.
#include "orvel/html/profile.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <set>
#include <vector>

#include "dom_walk.h"
#include "orvel/base/ascii.h"
#include "orvel/html/style.h"
#include "style/style_memo.h"
#include "unicode.h"

namespace orvel::html::profile {
namespace {

constexpr std::size_t kSignatureLead = 39;   // characters of text a signature follows
constexpr std::size_t kSignatureTail = 300;  // characters a signature may hold
constexpr float kRoundedBox = 8.0F;          // px of corner radius

bool light_color(std::string_view value) {
  const auto rgb = style::parse_rgb(value);
  return rgb && (rgb->alpha == 0 || (rgb->red >= 235 && rgb->green >= 235 && rgb->blue >= 235));
}

bool says_something(std::string_view value) {
  return !style::is_transparent(value) && value != "none" && !is_bare_var(value);
}

bool is_background(std::string_view name) {
  return name == "background" || name == "background-color";
}

bool rounded(const std::vector<style::Declaration>& decls) {
  for (const auto& [name, value] : decls) {
    if (name != "border-radius") continue;
    // The pieces between '/' and white space of any kind.
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto slash = std::min(rest.find('/'), rest.size());
      for (const auto piece : base::split_unicode_space(rest.substr(0, slash))) {
        const auto px = style::length_px(piece);
        if (px && *px >= kRoundedBox) return true;
      }
      rest.remove_prefix(std::min(slash + 1, rest.size()));
    }
  }
  return false;
}

std::size_t trimmed_chars(std::string_view text) {
  return base::utf8_char_count(base::trim_unicode_space(text));
}

bool marks_excluded(dom::Node n) {
  return n.is_element() && (n.has_attr("data-quote") || n.has_attr("data-orvel-hidden"));
}

// The characters of every text below the table, walked through the parent links: no list of
// the elements below is built for each table. Counting stops past `cap`: only whether the text
// fits matters.
std::size_t text_chars_below(dom::Node table, std::size_t cap) {
  std::size_t n = 0;
  dom::Node node = table.first_child();
  while (node) {
    if (node.kind() == dom::NodeKind::kText) n += trimmed_chars(node.text());
    if (n > cap) return n;
    if (node.is_element() && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (node == table) return n;
    }
    if (node) node = node.next_sibling();
  }
  return n;
}

struct FirstPass {
  std::set<const void*> tail_images;
  std::set<const void*> signature_tables;
};

FirstPass first_pass(dom::Node root) {
  struct Item {
    dom::Node node;
    bool excluded;  // by an ancestor
    bool in_table;  // by an ancestor
  };
  std::size_t total = 0;
  std::size_t outside = 0;
  std::vector<std::pair<const void*, std::size_t>> images;
  FirstPass out;
  std::vector<Item> stack;
  // Children go on the stack last first, straight from the sibling links.
  const auto push_children = [&](dom::Node n, bool excluded, bool in_table) {
    for (auto c = n.last_child(); c; c = c.prev_sibling()) stack.push_back({c, excluded, in_table});
  };
  // The root is every node's ancestor: an <html> tag in the text leaves its marks there.
  push_children(root, marks_excluded(root), false);
  while (!stack.empty()) {
    const auto item = stack.back();
    stack.pop_back();
    const auto n = item.node;
    if (n.kind() == dom::NodeKind::kText && !item.excluded) {
      const auto c = trimmed_chars(n.text());
      total += c;
      if (!item.in_table) outside += c;
    }
    if (!n.is_element()) continue;
    if (!item.excluded && n.name() == "img") images.emplace_back(n.raw(), total);
    if (!item.excluded && !item.in_table && n.name() == "table" && outside > kSignatureLead &&
        text_chars_below(n, kSignatureTail) <= kSignatureTail)
      out.signature_tables.insert(n.raw());
    push_children(n, item.excluded || marks_excluded(n), item.in_table || n.name() == "table");
  }
  for (const auto& [img, before] : images)
    if (before > kSignatureLead && total - before <= kSignatureTail) out.tail_images.insert(img);
  return out;
}

// Over (name, value) pairs of strings or of views into the tree alike.
template <typename Pairs>
void count_backgrounds(const Pairs& attrs, ProfileStats& stats) {
  for (const auto& [name, value] : attrs) {
    if (name == "background" && !base::trim_unicode_space(value).empty()) stats.background = true;
    if (name != "style") continue;
    const bool image = style::memo::fact_or(style::memo::Fact::kBackgroundImage, value, [&] {
      const auto decls = style::memo::declarations(value);
      for (const auto& [prop, v] : *decls)
        if (prop.starts_with("background") && v.find("url(") != std::string::npos) return true;
      return false;
    });
    stats.background = stats.background || image;
  }
}

// What one style text adds to the profile: a decorated box, or else whether it paints a
// background of its own.
struct StyleProfile {
  bool box = false;
  bool background = false;
};

StyleProfile style_profile(std::string_view style_text) {
  using style::memo::Fact;
  const auto box = style::memo::fact(Fact::kDecoratedBox, style_text);
  const auto paints = style::memo::fact(Fact::kPaintsBackground, style_text);
  if (box && paints) return {*box, *paints};
  const auto shared = style::memo::declarations(style_text);
  const auto& decls = *shared;
  StyleProfile out;
  bool light = false;
  for (const auto& [prop, v] : decls) {
    if (is_background(prop) && says_something(v) && is_light_background(prop, v)) {
      light = true;
      break;
    }
  }
  if (light && rounded(decls)) {
    out.box = true;
  } else {
    for (const auto& [prop, v] : decls)
      if (is_background(prop) && says_something(v) && !is_light_background(prop, v))
        out.background = true;
  }
  style::memo::keep(Fact::kDecoratedBox, style_text, out.box);
  style::memo::keep(Fact::kPaintsBackground, style_text, out.background);
  return out;
}

template <typename Pairs>
void observe_pairs(ProfileStats& stats, std::string_view tag, const Pairs& attrs) {
  if (tag == "table") ++stats.tables;
  for (const auto& [name, value] : attrs) {
    if (name == "style") {
      const StyleProfile found = style_profile(value);
      if (found.box) {
        ++stats.decorated_boxes;
        continue;
      }
      if (found.background) stats.background = true;
    } else if (name == "bgcolor" && !style::is_transparent(value)) {
      const auto rgb = style::parse_rgb(value);
      if (!rgb || (rgb->alpha != 0 && (rgb->red < 235 || rgb->green < 235 || rgb->blue < 235)))
        stats.background = true;
    }
  }
}

}  // namespace

bool is_bare_var(std::string_view value) {
  // Any white space ahead of the var( counts, a no-break or ideographic space too.
  const auto t = base::ascii_lower(base::trim_unicode_space_start(value));
  return t.starts_with("var(") && t.find(',') == std::string::npos;
}

bool is_light_background(std::string_view name, std::string_view value) {
  if (name == "background-color") return light_color(value);
  for (auto f : {"url(", "gradient(", "image-set("})
    if (value.find(f) != std::string_view::npos) return false;
  if (style::parse_rgb(value)) return light_color(value);
  const auto t = base::trim_unicode_space(value);
  const auto sp = t.find_first_of(" \t\n\f\r");
  if (sp != std::string_view::npos && !base::trim_unicode_space(t.substr(sp)).empty()) return false;
  return light_color(t.substr(0, sp));
}

void ProfileStats::observe(std::string_view tag, const dom::Attrs& attrs) {
  observe_pairs(*this, tag, attrs);
}

ProfileStats visible_stats(std::string_view html) {
  const auto doc = dom::Document::parse_fragment(html);
  return visible_stats(doc.html());
}

ProfileStats visible_stats(dom::Node root, const std::optional<dom::Attrs>& around) {
  ProfileStats stats;
  if (!root) return stats;
  if (around) {
    stats.observe("div", *around);
    count_backgrounds(*around, stats);
  }
  const auto first = first_pass(root);
  struct Item {
    dom::Node node;
    bool signature;     // inherited signature flag
    bool sig_ancestor;  // an ancestor carries data-signature
  };
  std::vector<Item> stack;
  const auto push_children = [&](dom::Node n, bool sig, bool sig_ancestor) {
    for (auto c = n.last_child(); c; c = c.prev_sibling())
      if (c.is_element()) stack.push_back({c, sig, sig_ancestor});
  };
  push_children(root, false, root.has_attr("data-signature"));
  while (!stack.empty()) {
    const auto item = stack.back();
    stack.pop_back();
    const auto n = item.node;
    if (marks_excluded(n)) continue;
    const bool sig =
        item.signature || n.has_attr("data-signature") || first.signature_tables.contains(n.raw());
    if (n.name() == "img" && !n.has_attr("data-orvel-tracker") &&
        !n.attr("src").value_or("").empty()) {
      if (item.sig_ancestor || first.tail_images.contains(n.raw())) {
        ++stats.signature_images;
      } else {
        ++stats.images;
      }
    }
    if (sig) {
      if (n.name() == "table") ++stats.tables;
    } else {
      const auto attrs = dom::walk::attr_views(n);
      observe_pairs(stats, n.name(), attrs);
      count_backgrounds(attrs, stats);
    }
    push_children(n, sig, item.sig_ancestor || n.has_attr("data-signature"));
  }
  return stats;
}

bool is_simple(const ProfileStats& s) {
  return !s.background && s.images <= 2 && s.signature_images <= 8 && s.decorated_boxes <= 1 &&
         (s.tables <= 3 || s.images + s.signature_images < 2);
}

}  // namespace orvel::html::profile
