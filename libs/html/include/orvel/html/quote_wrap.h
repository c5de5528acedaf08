// quote_wrap.h: the quoted part and the signature of a rendered body marked for the viewer and
// for every later reader of the HTML: "data-quote" or "data-signature" set to "1" on an element,
// or on a new div that folds the element and its later siblings.
//
//   quote_wrap::Apply apply(marks);
//   std::string marked = dom::rewrite(rendered.html, apply);
#pragma once

#include <cstdint>
#include <vector>

#include "orvel/html/dom.h"

namespace orvel::html::quote_wrap {

struct Mark {
  std::uint32_t element = 0;  // the element's index in the rewrite's document order
  bool signature = false;     // "data-signature" rather than "data-quote"
  bool wrap = false;          // a new div around the element and its later siblings
  friend bool operator==(const Mark&, const Mark&) = default;
};

// Borrows its marks for one rewrite.
class Apply : public dom::Visitor {
 public:
  explicit Apply(const std::vector<Mark>& marks) : marks_(marks) {}
  dom::OpenResult open(std::uint32_t index, std::string_view name, dom::Attrs& attrs,
                       const dom::Ctx& ctx) override;

 private:
  const std::vector<Mark>& marks_;
};

}  // namespace orvel::html::quote_wrap
