// Body lists of each message as a mail client shows it: alternatives resolved, text and
// HTML parts in the body flow, everything else attached.
#include <algorithm>

#include "mime_tree.h"

namespace orvel::mail::mime::detail {
namespace {

struct Lists {
  std::vector<BodyRef> text;
  std::vector<BodyRef> html;
  std::vector<std::uint32_t> attachments;
};

bool shown_in_body(const Part& part) {
  if (part.kind != BodyKind::kText && part.kind != BodyKind::kHtml) return false;
  if (part.content_type.subtype == "calendar") return false;
  if (part.disposition == "attachment") return false;
  return !part.name.has_value() || part.disposition == "inline";
}

bool has_own(const std::vector<BodyRef>& list) {
  return std::any_of(list.begin(), list.end(), [](const BodyRef& r) { return !r.substitute; });
}

void append(std::vector<BodyRef>& to, const std::vector<BodyRef>& from, bool as_substitute) {
  for (const BodyRef& r : from) to.push_back(BodyRef{r.part, r.substitute || as_substitute});
}

void classify(const Tree& tree, std::uint32_t number, Lists& out);

// Alternatives: the first alternative with its own plain text and the last with its own
// HTML are shown; each stands in for the other when one is missing. Attachments of every
// alternative are kept (a calendar alternative among them).
void classify_alternative(const Tree& tree, const Part& part, Lists& out) {
  std::vector<Lists> children(part.children.size());
  std::optional<std::size_t> text_child;
  std::optional<std::size_t> html_child;
  for (std::size_t i = 0; i < part.children.size(); ++i) {
    classify(tree, part.children[i], children[i]);
    if (!text_child && has_own(children[i].text)) text_child = i;
    if (has_own(children[i].html)) html_child = i;
  }
  if (text_child) {
    append(out.text, children[*text_child].text, false);
  } else if (html_child) {
    append(out.text, children[*html_child].text, true);
  }
  if (html_child) {
    append(out.html, children[*html_child].html, false);
  } else if (text_child) {
    append(out.html, children[*text_child].html, true);
  }
  for (const Lists& child : children) {
    out.attachments.insert(out.attachments.end(), child.attachments.begin(),
                           child.attachments.end());
  }
}

void classify(const Tree& tree, std::uint32_t number, Lists& out) {
  const Part& part = tree.parts[number];
  if (part.kind == BodyKind::kMultipart) {
    if (part.content_type.subtype == "alternative") {
      classify_alternative(tree, part, out);
    } else {
      for (std::uint32_t child : part.children) classify(tree, child, out);
    }
    return;
  }
  if (!shown_in_body(part)) {
    out.attachments.push_back(number);
    return;
  }
  const bool html = part.kind == BodyKind::kHtml;
  (html ? out.html : out.text).push_back(BodyRef{number, false});
  (html ? out.text : out.html).push_back(BodyRef{number, true});
}

}  // namespace

void classify_bodies(Tree& tree) {
  for (Message& message : tree.messages) {
    Lists lists;
    classify(tree, message.root, lists);
    message.text_body = std::move(lists.text);
    message.html_body = std::move(lists.html);
    message.attachments = std::move(lists.attachments);
  }
}

}  // namespace orvel::mail::mime::detail
