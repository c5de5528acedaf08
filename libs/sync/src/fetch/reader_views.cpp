// The derived parts of the reader's view: UTF-16 ranges of quotes and links in the plain text,
// and a forwarded message split out of the body with its note.
#include "reader_views.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "bodies/pipeline_parts.h"
#include "orvel/base/ascii.h"
#include "orvel/contract/codec.h"
#include "orvel/extract/forward.h"
#include "orvel/extract/quote_html.h"
#include "orvel/extract/quote_text.h"
#include "orvel/html/dom.h"
#include "orvel/html/linkify.h"
#include "orvel/html/links.h"
#include "orvel/html/media.h"
#include "orvel/html/quote_wrap.h"
#include "orvel/html/text.h"
#include "text_util.h"

namespace orvel::sync::lazy {
namespace {

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte < 0xC0; }

// UTF-16 offsets of one text, counted once.
class Utf16Index {
 public:
  explicit Utf16Index(std::string_view text) : text_(text) {}
  std::optional<std::uint32_t> at(std::size_t byte) {
    if (byte > text_.size()) return std::nullopt;
    if (byte < text_.size() && is_continuation(static_cast<unsigned char>(text_[byte]))) {
      return std::nullopt;
    }
    if (byte < pos_) {
      pos_ = 0;
      count_ = 0;
    }
    for (; pos_ < byte; ++pos_) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b < 0x80 || (b >= 0xC0 && b < 0xF0))
        count_ += 1;
      else if (b >= 0xF0)
        count_ += 2;
    }
    if (count_ > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(count_);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t count_ = 0;
};

std::optional<TextSpan> span_of(Utf16Index& index, std::size_t start, std::size_t end) {
  const auto from = index.at(start);
  const auto to = index.at(end);
  if (!from || !to) return std::nullopt;
  return TextSpan{*from, *to};
}

// Quoted spans of a split, in UTF-16 offsets of the text it was made on.
std::vector<TextSpan> quoted_spans(std::string_view text,
                                   const std::vector<extract::quote::QuoteSpan>& spans) {
  std::vector<TextSpan> out;
  Utf16Index index(text);
  for (const auto& quote : spans) {
    if (quote.kind != extract::quote::QuoteKind::kQuoted || quote.span.start >= quote.span.end) {
      continue;
    }
    if (auto span = span_of(index, quote.span.start, quote.span.end)) out.push_back(*span);
  }
  return out;
}

// The quote context of a forwarded message's sender (or of the message's own sender).
pipeline::QuoteContext sender_quotes(const std::optional<std::string>& name,
                                     const std::optional<std::string>& address) {
  return {.sender_name = name, .sender_address = address, .forward_subject = false};
}

// The style block the body pipeline keeps in front of a body, put back in front of a part.
std::string with_style(const std::optional<std::string>& style, std::string html) {
  if (!style || text::trim(html).empty()) return html;
  return std::string(html::media::kBlockStart) + *style + "</style>" + html;
}

// The forwarded HTML with its quoted history marked, signatures left alone.
std::string mark_forwarded_quotes(std::string html, const extract::ForwardHeader& header) {
  if (html.find("data-quote") != std::string::npos) return html;
  const auto quotes = sender_quotes(header.from_name, header.from_address);
  const auto split = extract::quote::html::split_html(html, pipeline::split_context(quotes));
  std::vector<html::quote_wrap::Mark> marks;
  for (const auto& mark : split.marks) {
    if (!mark.signature) marks.push_back({mark.element, false, mark.wrap});
  }
  if (marks.empty()) return html;
  html::quote_wrap::Apply apply(marks);
  return html::dom::rewrite(html, apply);
}

void take_header(const extract::ForwardHeader& header, ForwardedMessage& out) {
  out.from_name = header.from_name;
  out.from_address = header.from_address;
  out.date = header.date;
  out.subject = header.subject;
  out.to = header.to;
  out.cc = header.cc;
  out.attachment_names = header.attachments;
}

std::optional<ForwardView> html_forward(const std::string& body_html, bool forward_subject,
                                        const SenderContext& sender) {
  auto [style, rest] = html::media::split_own(body_html);
  auto split = extract::forward::split_html(rest, forward_subject);
  if (!split) return std::nullopt;
  ForwardView view;
  if (split->note_html) {
    const std::string note_text =
        html::text::to_text_with(*split->note_html, html::text::TextOptions{});
    const auto quotes = sender_quotes(sender.name, sender.address);
    view.note_is_signature =
        extract::forward::note_is_signature(note_text, pipeline::split_context(quotes));
    view.note.html = with_style(style, *split->note_html);
  }
  view.message.body.html =
      with_style(style, mark_forwarded_quotes(std::move(split->forwarded_html), split->header));
  take_header(split->header, view.message);
  return view;
}

std::optional<ForwardView> text_forward(const std::string& text,
                                        const std::optional<std::vector<TextSpan>>& quotes,
                                        const std::optional<std::vector<TextLink>>& links,
                                        bool forward_subject, const SenderContext& sender) {
  const auto split = extract::forward::split_text(text, forward_subject);
  if (!split) return std::nullopt;
  ForwardView view;
  const auto note = part_of_range(text, quotes, links, split->note.start, split->note.end);
  if (auto body =
          part_of_range(text, quotes, links, split->forwarded.start, split->forwarded.end)) {
    view.message.body = std::move(*body);
  }
  BodyPart& body = view.message.body;
  if (body.text && (!body.text_quotes || body.text_quotes->empty())) {
    const auto quotes = sender_quotes(split->header.from_name, split->header.from_address);
    const auto own = extract::quote::text::split_text(*body.text, pipeline::split_context(quotes));
    body.text_quotes = quoted_spans(*body.text, own.quotes);
  }
  if (note) {
    const auto quotes = sender_quotes(sender.name, sender.address);
    view.note_is_signature = extract::forward::note_is_signature(note->text.value_or(""),
                                                                 pipeline::split_context(quotes));
    view.note = *note;
  }
  take_header(split->header, view.message);
  return view;
}

}  // namespace

std::optional<std::uint32_t> utf16_offset(std::string_view text, std::size_t byte) {
  return Utf16Index(text).at(byte);
}

std::optional<std::vector<TextSpan>> text_quotes(std::string_view text,
                                                 const std::optional<std::string>& spans_json) {
  if (!spans_json) return std::nullopt;
  auto spans = contract::from_text<std::vector<extract::quote::QuoteSpan>>(*spans_json);
  if (!spans) return std::nullopt;
  return quoted_spans(text, *spans);
}

std::optional<std::vector<TextLink>> text_links(std::string_view text, bool has_html,
                                                const std::vector<LinkInfo>& links) {
  if (links.empty() || has_html) return std::nullopt;
  const auto hits = html::linkify::find(text);
  std::vector<html::links::FoundLink> found;
  found.reserve(hits.size());
  for (const auto& hit : hits) {
    found.push_back({hit.href, std::string(text.substr(hit.start, hit.end - hit.start))});
  }
  const auto entries = html::links::analyse_all(found, 0);
  if (entries.size() != links.size()) return std::nullopt;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].idx != links[i].idx || !base::ascii_iequals(entries[i].host, links[i].host)) {
      return std::nullopt;
    }
  }
  std::vector<TextLink> out;
  Utf16Index index(text);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto span = span_of(index, hits[i].start, hits[i].end);
    if (!span) return std::nullopt;
    out.push_back({span->start, span->end, entries[i].idx});
  }
  return out;
}

std::optional<BodyPart> part_of_range(std::string_view text,
                                      const std::optional<std::vector<TextSpan>>& quotes,
                                      const std::optional<std::vector<TextLink>>& links,
                                      std::size_t from, std::size_t to) {
  if (from >= to) return std::nullopt;
  Utf16Index index(text);
  const auto range = span_of(index, from, to);
  if (!range) return std::nullopt;
  BodyPart part;
  part.text = std::string(text.substr(from, to - from));
  if (quotes) {
    std::vector<TextSpan> inside;
    for (const auto& quote : *quotes) {
      const std::uint32_t start = std::max(quote.start, range->start);
      const std::uint32_t end = std::min(quote.end, range->end);
      if (start < end) inside.push_back({start - range->start, end - range->start});
    }
    part.text_quotes = std::move(inside);
  }
  if (links) {
    std::vector<TextLink> inside;
    for (const auto& link : *links) {
      if (link.start >= range->start && link.end <= range->end) {
        inside.push_back({link.start - range->start, link.end - range->start, link.idx});
      }
    }
    part.text_links = std::move(inside);
  }
  return part;
}

std::optional<ForwardView> forward_view(const std::optional<std::string>& html,
                                        const std::optional<std::string>& text,
                                        const std::optional<std::vector<TextSpan>>& quotes,
                                        const std::optional<std::vector<TextLink>>& links,
                                        bool forward_subject, const SenderContext& sender) {
  if (html) return html_forward(*html, forward_subject, sender);
  if (text) return text_forward(*text, quotes, links, forward_subject, sender);
  return std::nullopt;
}

}  // namespace orvel::sync::lazy
