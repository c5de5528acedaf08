// Recognition of a forwarded-message group in a draft: a paragraph that starts the forward
// header, more header paragraphs, and the quote node of the forwarded message right after.
#include "drafts/docv1_internal.h"
#include "orvel/base/unicode_space.h"
#include "unicode.h"

namespace orvel::html::docv1 {
namespace {

namespace node = contract::docv1::node;

constexpr std::string_view kForwardHeader = "---------- Forwarded message";

std::string direct_text(const node::Paragraph& p) {
  std::string out;
  for (const auto& c : p.content)
    if (const auto* t = std::get_if<node::Text>(&c)) out += t->text;
  return out;
}

}  // namespace

const DocContent* block_children(const DocNode& n) {
  if (const auto* v = std::get_if<node::BulletList>(&n)) return &v->content;
  if (const auto* v = std::get_if<node::OrderedList>(&n)) return &v->content;
  if (const auto* v = std::get_if<node::ListItem>(&n)) return &v->content;
  if (const auto* v = std::get_if<node::Blockquote>(&n)) return &v->content;
  if (const auto* v = std::get_if<node::Signature>(&n)) return &v->content;
  return nullptr;
}

ForwardGroup forward_block(const DocContent& nodes, std::size_t index) {
  if (index >= nodes.size()) return {false, index};
  const ForwardGroup none{false, index + 1};
  const auto* first = std::get_if<node::Paragraph>(&nodes[index]);
  if (!first) return none;
  const auto text = direct_text(*first);
  const auto trimmed = base::trim_unicode_space(text);
  // Only leading white space goes: the header may run on after the marker.
  const std::string_view lead = trimmed.empty()
                                    ? std::string_view()
                                    : std::string_view(text).substr(trimmed.data() - text.data());
  if (!lead.starts_with(kForwardHeader)) return none;
  // The header lines up to the node that ends the run: a group starting on any of them would
  // run into that same node, so none starts before it.
  for (std::size_t i = index + 1; i < nodes.size(); ++i) {
    if (std::holds_alternative<node::Quote>(nodes[i])) return {true, i};
    if (!std::holds_alternative<node::Paragraph>(nodes[i]) || is_blank_paragraph(nodes[i]))
      return {false, i};
  }
  return {false, nodes.size()};
}

}  // namespace orvel::html::docv1
