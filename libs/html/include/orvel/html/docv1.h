// docv1.h: the draft document (contract DocV1) to the HTML that is sent, and any HTML (a draft
// edited elsewhere, a pasted body, a stored signature) back to a document. Outgoing HTML
// carries its look in inline styles; quoted history and signatures use the Gmail class names
// so that other clients fold them. Quoted history is not in the document: a quote node names
// a message and the caller's lookup supplies that message's (already safe) HTML.
//
//   auto html = docv1::to_outgoing_html_checked(doc, [&](contract::ids::MessageId id) {
//     return quoted_html(id);  // std::optional<std::string>
//   });
//   if (!html) report_missing(html.error());
//   contract::docv1::DocV1 back = docv1::from_html(draft_html);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/contract/docv1.h"
#include "orvel/html/outgoing.h"

namespace orvel::html::docv1 {

using contract::docv1::DocContent;
using contract::docv1::DocNode;
using contract::docv1::DocV1;
using contract::docv1::Mark;
using contract::ids::MessageId;

// The quoted message's HTML for a quote node, or nothing when it is not available.
using QuoteLookup = std::function<std::optional<std::string>(MessageId)>;

// ---- outgoing HTML --------------------------------------------------------------------------

// Why a document's outgoing HTML is not written: the ids of the quotes (in document order, one
// per quote node) whose HTML the lookup does not supply, or HTML the parser stopped on.
using OutgoingRefusal = std::variant<std::vector<MessageId>, outgoing::Unreadable>;

// The sanitised HTML body; fails, and then writes nothing, when a quote's HTML is missing or
// the body cannot be read as HTML.
[[nodiscard]] std::expected<std::string, OutgoingRefusal> to_outgoing_html_checked(
    const DocV1& doc, const QuoteLookup& lookup);
// The block sequence as outgoing HTML, unsanitised; a quote without HTML is left out.
void write_outgoing_blocks(const DocContent& nodes, const QuoteLookup& lookup, std::string& out);
// Signature lines: each paragraph as a div.
void write_blocks_as_divs(const DocContent& nodes, const QuoteLookup& lookup, std::string& out);
// The message ids of the quote nodes among the blocks (lists, items, blockquotes and
// signatures are searched; inline content is not), appended in order.
void quote_refs(const DocContent& nodes, std::vector<MessageId>& into);

// The order in which the marks of one text are opened: link, bold, italic, underline,
// strike, code, highlight, colour.
[[nodiscard]] int mark_rank(const Mark& mark);
// The trimmed href when it is an http, https or mailto address (scheme in any case).
[[nodiscard]] std::optional<std::string> safe_href(std::string_view href);
// "#rgb" or "#rrggbb" as "#rrggbb" in lower case; nothing for any other form.
[[nodiscard]] std::optional<std::string> normalize_hex_color(std::string_view value);
// The text of a code block's content: paragraphs on new lines, hard breaks as "\n".
[[nodiscard]] std::string code_text(const DocContent& nodes);
// No children, or only hard breaks and texts that are blank.
[[nodiscard]] bool is_blank_paragraph(const DocNode& node);

// A forwarded-message group: header paragraphs from `index` up to `end`, closed by the quote
// node at `end`. When none is found, no group starts before `end` either, so a writer that
// asks at every position need not ask again until then.
struct ForwardGroup {
  bool found = false;
  std::size_t end = 0;
};
[[nodiscard]] ForwardGroup forward_block(const DocContent& nodes, std::size_t index);

// ---- drafts from HTML -----------------------------------------------------------------------

// Never fails: what the document cannot express becomes text or is dropped.
[[nodiscard]] DocV1 from_html(std::string_view html);
// rgb(r, g, b) or a hex colour as "#rrggbb"; nothing otherwise.
[[nodiscard]] std::optional<std::string> css_color_to_hex(std::string_view value);
// An optionally signed decimal that fits 64 bits, nothing around it.
[[nodiscard]] std::optional<std::int64_t> parse_id_attr(std::string_view text);

}  // namespace orvel::html::docv1
