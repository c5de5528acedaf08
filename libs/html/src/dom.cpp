// The walk of a parsed tree: iterative (an explicit frame stack), so hostile nesting costs
// memory, never native stack.
#include "orvel/html/dom.h"

#include <algorithm>
#include <array>

namespace orvel::html::dom {
namespace {

constexpr std::array<std::string_view, 14> kVoidElements = {
    "area",  "base", "br",   "col",   "embed",  "hr",    "img",
    "input", "link", "meta", "param", "source", "track", "wbr"};

bool is_void(std::string_view name) {
  return std::find(kVoidElements.begin(), kVoidElements.end(), name) != kVoidElements.end();
}

struct Frame {
  std::string name;
  Node node;
  std::uint32_t index = 0;
  bool unwrapped = false;
  bool wrapper_open = false;
};

void write_start_tag(std::string_view name, Attrs attrs, std::string& out) {
  out += '<';
  out += name;
  std::stable_sort(attrs.begin(), attrs.end(),
                   [](const Attr& a, const Attr& b) { return a.first < b.first; });
  for (const auto& [key, value] : attrs) {
    out += ' ';
    out += key;
    out += "=\"";
    escape_attr(value, out);
    out += '"';
  }
  out += '>';
}

class Walk {
 public:
  Walk(Visitor& visitor, std::string& out) : visitor_(visitor), out_(out) {}

  void run(Node walk_root) {
    Node node = walk_root.first_child();
    while (true) {
      if (node) {
        node = visit(node);
        continue;
      }
      if (frames_.empty()) break;
      node = pop_frame();
    }
    if (top_wrapper_open_) out_ += "</div>";
  }

 private:
  // Handles one node and returns the next one to visit (a child, a sibling, or none).
  Node visit(Node node) {
    switch (node.kind()) {
      case NodeKind::kText:
        write_text(node.text());
        return node.next_sibling();
      case NodeKind::kElement:
        return visit_element(node);
      default:
        return node.next_sibling();
    }
  }

  void write_text(std::string_view text) {
    TextOut result = visitor_.text_out(text, ctx_);
    if (std::holds_alternative<KeepText>(result)) {
      escape_text(text, out_);
    } else if (auto* replaced = std::get_if<ReplaceText>(&result)) {
      escape_text(replaced->text, out_);
    } else {
      out_ += std::get<RawHtml>(result).html;
    }
  }

  Node visit_element(Node node) {
    std::string name(node.name());
    Attrs attrs = node.attrs();
    const std::uint32_t index = counter_;
    OpenResult result = visitor_.open(index, name, attrs, ctx_);
    if (result.wrap) open_wrapper(std::move(*result.wrap));
    const auto skip = [&] {
      counter_ += 1 + static_cast<std::uint32_t>(element_count_below(node));
      return node.next_sibling();
    };
    if (std::holds_alternative<Keep>(result.action)) {
      write_start_tag(name, std::move(attrs), out_);
      if (is_void(name)) {
        visitor_.close(index, name, ctx_);
        return skip();
      }
      if (name == "pre" || name == "textarea" || name == "listing") {
        Node first = node.first_child();
        if (first && first.kind() == NodeKind::kText && !first.text().empty() &&
            first.text().front() == '\n') {
          out_ += '\n';
        }
      }
      return enter(node, std::move(name), index, false);
    }
    if (std::holds_alternative<Unwrap>(result.action)) {
      if (is_void(name)) return skip();
      return enter(node, std::move(name), index, true);
    }
    if (auto* replace = std::get_if<Replace>(&result.action)) out_ += replace->html;
    return skip();
  }

  Node enter(Node node, std::string name, std::uint32_t index, bool unwrapped) {
    ctx_.names.push_back(name);
    frames_.push_back(Frame{std::move(name), node, index, unwrapped, false});
    ++counter_;
    return node.first_child();
  }

  void open_wrapper(Attrs wrap) {
    bool& flag = frames_.empty() ? top_wrapper_open_ : frames_.back().wrapper_open;
    if (flag) return;
    flag = true;
    write_start_tag("div", std::move(wrap), out_);
  }

  Node pop_frame() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.wrapper_open) out_ += "</div>";
    ctx_.names.pop_back();
    if (!frame.unwrapped) {
      out_ += "</";
      out_ += frame.name;
      out_ += '>';
    }
    visitor_.close(frame.index, frame.name, ctx_);
    return frame.node.next_sibling();
  }

  Visitor& visitor_;
  std::string& out_;
  Ctx ctx_;
  std::vector<Frame> frames_;
  std::uint32_t counter_ = 0;
  bool top_wrapper_open_ = false;
};

constexpr std::string_view kNbsp = "\xC2\xA0";

int base64_digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

bool Ctx::inside(std::string_view name) const {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<std::string> Visitor::text(std::string_view, const Ctx&) { return std::nullopt; }

TextOut Visitor::text_out(std::string_view text_in, const Ctx& ctx) {
  if (auto replaced = text(text_in, ctx)) return ReplaceText{std::move(*replaced)};
  return KeepText{};
}

void Visitor::close(std::uint32_t, std::string_view, const Ctx&) {}

std::string rewrite(std::string_view html, Visitor& visitor) {
  return rewrite_doc(Document::parse_fragment(html), visitor);
}

std::string rewrite_doc(const Document& doc, Visitor& visitor) {
  std::string out;
  out.reserve(1024);
  Node root = doc.html();
  // The parser always builds the html element; a tree without it is a programming fault.
  if (!root) std::abort();
  Walk(visitor, out).run(root);
  return out;
}

void escape_text(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == kNbsp[0] && text.substr(i, 2) == kNbsp) {
      out += "&nbsp;";
      ++i;
    } else {
      out += c;
    }
  }
}

void escape_attr(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == kNbsp[0] && text.substr(i, 2) == kNbsp) {
      out += "&nbsp;";
      ++i;
    } else {
      out += c;
    }
  }
}

std::optional<std::string> get(const Attrs& attrs, std::string_view name) {
  for (const auto& [key, value] : attrs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

void set(Attrs& attrs, std::string_view name, std::string_view value) {
  for (auto& [key, existing] : attrs) {
    if (key == name) {
      existing.assign(value);
      return;
    }
  }
  attrs.emplace_back(std::string(name), std::string(value));
}

void remove(Attrs& attrs, std::string_view name) {
  std::erase_if(attrs, [&](const Attr& attr) { return attr.first == name; });
}

std::vector<std::pair<Node, std::size_t>> elements_below(Node node) {
  std::vector<std::pair<Node, std::size_t>> out;
  std::vector<std::pair<Node, std::size_t>> stack;
  const auto push_children = [&](Node parent, std::size_t depth) {
    for (Node child = parent.last_child(); child; child = child.prev_sibling()) {
      if (child.is_element()) stack.emplace_back(child, depth);
    }
  };
  push_children(node, 1);
  while (!stack.empty()) {
    auto [current, depth] = stack.back();
    stack.pop_back();
    out.emplace_back(current, depth);
    push_children(current, depth + 1);
  }
  return out;
}

std::size_t element_count_below(Node node) {
  std::size_t count = 0;
  std::vector<Node> stack;
  for (Node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.is_element()) stack.push_back(child);
  }
  while (!stack.empty()) {
    Node current = stack.back();
    stack.pop_back();
    ++count;
    for (Node child = current.first_child(); child; child = child.next_sibling()) {
      if (child.is_element()) stack.push_back(child);
    }
  }
  return count;
}

std::string text_content(Node node) {
  std::string out;
  Node n = node.first_child();
  while (n && n != node) {
    if (n.kind() == NodeKind::kText) out.append(n.text());
    if (n.is_element() && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != node && !n.next_sibling()) n = n.parent();
    if (n && n != node) n = n.next_sibling();
  }
  return out;
}

std::optional<std::string> decode_base64_capped(std::string_view text, std::size_t cap) {
  std::string out;
  out.reserve(std::min(cap, text.size() / 4 * 3 + 3));
  std::uint32_t bits = 0;
  int bit_count = 0;
  bool padding = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    if (padding) return std::nullopt;
    const int digit = base64_digit(c);
    if (digit < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      if (out.size() >= cap) return std::nullopt;
      out += static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  return out;
}

}  // namespace orvel::html::dom
