// Short builders of draft documents for the draft writer and reader tests.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/html/docv1.h"

namespace orvel::html::testing::doc {

namespace cd = contract::docv1;
namespace node = cd::node;
namespace mark = cd::mark;
using cd::DocContent;
using cd::DocNode;
using cd::DocV1;
using cd::Mark;

inline DocNode t(std::string text, std::vector<Mark> marks = {}) {
  return node::Text{std::move(text), std::move(marks)};
}
// Called without an argument, it gives a paragraph with no children. That is a different tree from
// p(""), where the paragraph holds one empty text node.
inline DocNode p(DocContent content = {}) { return node::Paragraph{std::move(content)}; }
inline DocNode p(std::string text) { return p(DocContent{t(std::move(text))}); }
inline DocNode br() { return node::HardBreak{}; }
inline DocNode hr() { return node::HorizontalRule{}; }
// Even an empty text becomes a child, so h(1, "") is a heading around one empty text node, not one
// without content.
inline DocNode h(std::uint8_t level, std::string text) {
  return node::Heading{{level}, {t(std::move(text))}};
}
inline DocNode li(DocContent content) { return node::ListItem{std::move(content)}; }
inline DocNode ul(DocContent items) { return node::BulletList{std::move(items)}; }
inline DocNode ol(std::optional<std::uint32_t> start, DocContent items) {
  node::OrderedList list{{}, std::move(items)};
  // The attributes are set only when a start is passed: std::nullopt leaves them at their default,
  // while a passed value, even 0, is stored.
  if (start) list.attrs = cd::OrderedListAttrs{*start};
  return list;
}
inline DocNode bq(DocContent content) { return node::Blockquote{std::move(content)}; }
inline DocNode code(std::string text) { return node::CodeBlock{{t(std::move(text))}}; }
inline DocNode quote(std::int64_t id) { return node::Quote{{contract::ids::MessageId{id}, false}}; }
inline Mark link(std::string href) { return mark::Link{{std::move(href)}}; }
inline Mark color(std::string c) { return mark::Color{{std::move(c)}}; }
inline Mark highlight(std::string c) { return mark::Highlight{{std::move(c)}}; }
inline DocV1 doc(DocContent content) { return DocV1{cd::DocTag::kDoc, std::move(content)}; }

// A quote lookup over a fixed table of message ids.
inline docv1::QuoteLookup lookup(std::map<std::int64_t, std::string> table) {
  // The table moves into the closure, so the returned lookup owns its HTML and does not depend on
  // the caller's map. A hit copies the string out and leaves the entry in place, so one lookup can
  // serve several documents; an id without an entry gives std::nullopt.
  return [table = std::move(table)](contract::ids::MessageId id) -> std::optional<std::string> {
    const auto it = table.find(id.value());
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace orvel::html::testing::doc
