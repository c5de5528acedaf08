#include <algorithm>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/extract/forward.h"
#include "orvel/extract/quote.h"
#include "orvel/extract/quote_patterns.h"
#include "orvel/extract/quote_text.h"
#include "unicode.h"

namespace orvel::extract::quote {
namespace {

struct RawLine {
  std::size_t offset;
  std::string_view text;  // without the line feed
};

std::vector<RawLine> split_lf(std::string_view text) {
  std::vector<RawLine> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto nl = text.find('\n', from);
    const auto end = nl == std::string_view::npos ? text.size() : nl;
    out.push_back({from, text.substr(from, end - from)});
    from = end + 1;
  }
  return out;
}

std::vector<std::string_view> views(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const auto nl = text.find('\n', from);
    out.push_back(
        text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) return out;
    from = nl + 1;
  }
}

bool is_reference(std::string_view t) {
  if (!t.starts_with('[')) return false;
  const auto close = t.find(']');
  if (close == std::string_view::npos || close < 2) return false;
  return std::all_of(t.begin() + 1, t.begin() + static_cast<std::ptrdiff_t>(close),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The offset of a "Links:" footer with its dashed underline and reference lines.
std::optional<std::size_t> links_footer(const std::vector<RawLine>& lines) {
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!base::ascii_iequals(base::trim_unicode_space(lines[i].text), "links:")) continue;
    const auto rule = base::trim_unicode_space(lines[i + 1].text);
    if (rule.size() < 3 || rule.find_first_not_of('-') != std::string_view::npos) continue;
    std::size_t refs = 0;
    bool abandoned = false;
    for (std::size_t k = i + 2; k < lines.size(); ++k) {
      const auto t = base::trim_unicode_space(lines[k].text);
      if (t.empty()) break;
      if (is_reference(t)) {
        ++refs;
      } else if (refs == 0 || base::has_unicode_space(t)) {
        abandoned = true;
        break;
      }
    }
    if (!abandoned && refs > 0) return lines[i].offset;
  }
  return std::nullopt;
}

std::string forwarded_preview(std::string_view text, std::size_t offset) {
  const auto lines = views(text.substr(offset));
  std::size_t i = 1;
  auto blank = [&](std::size_t k) { return base::trim_unicode_space(lines[k]).empty(); };
  while (i < lines.size() && blank(i)) ++i;
  bool header = false;
  while (i < lines.size() && !blank(i)) {
    if (patterns::is_header_field(lines[i])) {
      header = true;
    } else if (!header) {
      break;
    }
    ++i;
  }
  while (i < lines.size() && blank(i)) ++i;
  return clean_lines(
      {lines.begin() + static_cast<std::ptrdiff_t>(std::min(i, lines.size())), lines.end()});
}

}  // namespace

std::string body_text(const TextSplit& split, std::string_view text) {
  auto spans = quoted_spans(split);
  if (split.signature) spans.push_back(split.signature->span);
  std::stable_sort(spans.begin(), spans.end());
  return strip_spans(text, spans);
}

std::optional<std::string> preview_text(const TextSplit& split, std::string_view text) {
  const auto lines = split_lf(text);
  std::optional<std::size_t> forward;
  bool marker = false;
  bool dash = false;
  bool seen_non_blank = false;
  for (const auto& l : lines) {
    if (!forward && patterns::is_forward_line(base::trim_unicode_space_end(l.text)))
      forward = l.offset;
    marker = marker || base::trim_unicode_space_start(l.text).starts_with('>');
    if (!seen_non_blank && !base::trim_unicode_space(l.text).empty()) {
      seen_non_blank = true;
      dash = base::trim_unicode_space(l.text) == "--";
    }
  }
  const auto footer = links_footer(lines);
  if (split.quotes.empty() && !split.signature && !forward && !footer && !marker && !dash)
    return std::nullopt;
  const std::size_t cut = std::min(footer.value_or(text.size()), forward.value_or(text.size()));
  std::vector<span::Span> spans;
  auto take = [&](span::Span s) {
    if (s.start < cut) spans.push_back({s.start, std::min<std::uint64_t>(s.end, cut)});
  };
  for (const auto& s : quoted_spans(split)) take(s);
  if (split.signature) take(split.signature->span);
  std::stable_sort(spans.begin(), spans.end());
  const auto body = strip_spans(text.substr(0, cut), spans);
  auto body_lines = views(body);
  if (!body_lines.empty() && base::trim_unicode_space(body_lines.front()) == "--")
    body_lines.clear();
  auto preview = clean_lines(body_lines);
  if (!preview.empty()) return preview;
  if (forward) return forwarded_preview(text, *forward);
  return std::string();
}

namespace {

std::optional<std::string> preview_of(std::string_view text, const SplitContext& ctx,
                                      const TextSplit* split_of_text) {
  std::string norm;
  norm.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) norm += text[i];
  if (const auto fwd = forward::split_text(norm, ctx.is_forward)) {
    const auto piece_of = [&](span::Span s) {
      return std::string_view(norm).substr(s.start, s.end - s.start);
    };
    const auto note = base::trim_unicode_space(piece_of(fwd->note));
    SplitContext piece_ctx;
    std::string_view piece = piece_of(fwd->forwarded);
    if (!note.empty() && !forward::note_is_signature(note, ctx)) {
      piece_ctx = ctx;
      piece_ctx.is_forward = false;
      piece = note;
    }
    auto preview = preview_text(text::split_text(piece, piece_ctx), piece);
    if (!preview) preview = clean_lines(views(piece));
    if (!base::trim_unicode_space(*preview).empty()) return preview;
  }
  // Without carriage returns the text is its own normal form, so a split of it serves.
  if (split_of_text != nullptr && norm.size() == text.size()) {
    return preview_text(*split_of_text, norm);
  }
  return preview_text(text::split_text(norm, ctx), norm);
}

}  // namespace

std::optional<std::string> list_preview(std::string_view text, const SplitContext& ctx) {
  return preview_of(text, ctx, nullptr);
}

std::optional<std::string> list_preview(std::string_view text, const SplitContext& ctx,
                                        const TextSplit& split_of_text) {
  return preview_of(text, ctx, &split_of_text);
}

}  // namespace orvel::extract::quote
