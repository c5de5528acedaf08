// outgoing.h: HTML made fit to leave the machine. `sanitize` keeps a strict allow-list of
// formatting elements, attributes, link schemes and style properties; `Restore` turns a stored
// display rendering back into what the sender wrote before it is quoted in a reply.
//
//   auto body = outgoing::sanitize(html);  // or the words alone when the parser stops on it
//   outgoing::Restore restore(rendered_links, rendered_images, "orvel-img://localhost/");
//   std::string quoted = dom::rewrite(rendered_html, restore);
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/html/dom.h"
#include "orvel/html/image_token.h"
#include "orvel/html/links.h"

namespace orvel::html::outgoing {

// HTML the parser stopped on (one of its own checks failed on it). It is not cleaned into a form
// nobody wrote: `text` holds its words without the markup, escaped as HTML, for a caller that
// may keep them; the send refuses it.
struct Unreadable {
  std::string text;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

// Cleans HTML through the outgoing allow-list.
[[nodiscard]] std::expected<std::string, Unreadable> sanitize(std::string_view html);
// The cleaned HTML, or the words of HTML the parser stopped on: for the readers that bring
// outside HTML in (a signature, a remote draft), where the words are better than nothing.
[[nodiscard]] std::string sanitize_or_text(std::string_view html);

struct KeepAttribute {};
struct ReplaceAttribute {
  std::string value;
};
struct RemoveAttribute {};
using AttributeVerdict = std::variant<KeepAttribute, ReplaceAttribute, RemoveAttribute>;

// The sanitiser's verdict on one attribute that survived the allow-lists.
[[nodiscard]] AttributeVerdict outgoing_attribute_filter(std::string_view element,
                                                         std::string_view attribute,
                                                         std::string_view value);

// Undoes the display rendering's links, image addresses and markers. Borrows its lists for
// one rewrite.
class Restore : public dom::Visitor {
 public:
  Restore(const std::vector<links::LinkEntry>& links, const std::vector<ImageToken>& images,
          std::string_view prefix);

  dom::OpenResult open(std::uint32_t index, std::string_view name, dom::Attrs& attrs,
                       const dom::Ctx& ctx) override;

  [[nodiscard]] const std::vector<ImageToken>& images() const { return images_; }
  [[nodiscard]] std::string_view prefix() const { return prefix_; }
  // The first link with this number, and the first image with this token; null without one.
  [[nodiscard]] const links::LinkEntry* link(std::uint32_t idx) const;
  [[nodiscard]] const ImageToken* image(std::string_view token) const;

 private:
  const std::vector<links::LinkEntry>& links_;
  const std::vector<ImageToken>& images_;
  std::string prefix_;
  // (number or token, position), sorted: a body of many links and images is looked up in
  // logarithmic time per element, not by a scan of the whole list.
  std::vector<std::pair<std::uint32_t, std::size_t>> link_order_;
  std::vector<std::pair<std::string_view, std::size_t>> image_order_;
};

// The remote address behind an image address of the rendering, or nothing.
[[nodiscard]] std::optional<std::string> restore_image_url(const Restore& restore,
                                                           std::string_view url);

}  // namespace orvel::html::outgoing
