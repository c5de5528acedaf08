// The walk written as text: rewrite_doc runs a visitor over a parsed tree through the string
// sink of the one walk the display stages also use.
#include <cstdlib>
#include <string>
#include <string_view>

#include "dom_walk.h"
#include "orvel/html/dom.h"

namespace orvel::html::dom {

std::string rewrite(std::string_view html, Visitor& visitor) {
  return rewrite_doc(Document::parse_fragment(html), visitor);
}

std::string rewrite_doc(const Document& doc, Visitor& visitor) {
  std::string out;
  out.reserve(1024);
  Node root = doc.html();
  // The parser always builds the html element; a tree without it is a programming fault.
  if (!root) std::abort();
  walk::StringSink sink(out);
  walk::Walk<walk::StringSink>(visitor, sink).run(root);
  return out;
}

}  // namespace orvel::html::dom
