// The block half of the Markdown reader: lines, headings, nested lists and paragraphs, and
// the placing of decision nodes over the caller's spans.
#include <algorithm>
#include <optional>
#include <set>

#include "orvel/assist/markdown.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::markdown {
namespace {

namespace node = contract::docv1::node;
using contract::docv1::DocContent;
using contract::docv1::DocNode;
using contract::ids::CommitmentId;

struct Line {
  std::string_view text;
  std::size_t offset = 0;  // of its first byte in the whole Markdown
};

bool blank(const Line& line) { return base::trim_unicode_space(line.text).empty(); }

// The byte length of the leading white space and its width (a tab counts 4).
std::pair<std::size_t, std::size_t> leading_space(std::string_view text) {
  std::size_t bytes = 0;
  std::size_t width = 0;
  while (bytes < text.size()) {
    const auto c = base::decode_utf8_lossy(text, bytes);
    if (!base::is_unicode_space(c.cp)) break;
    width += c.cp == U'\t' ? 4 : 1;
    bytes += c.length;
  }
  return {bytes, width};
}

struct ListMarker {
  std::size_t indent = 0;
  std::uint32_t number = 1;
  bool ordered = false;
  std::size_t content_offset = 0;
};

std::optional<ListMarker> list_marker(const Line& line) {
  const auto text = line.text;
  auto [p, width] = leading_space(text);
  ListMarker m;
  m.indent = width;
  if (p >= text.size()) return std::nullopt;
  if (text[p] == '*' || text[p] == '+' || text[p] == '-') {
    ++p;
  } else {
    std::size_t digits = 0;
    std::uint32_t number = 0;
    while (p + digits < text.size() && digits < 10 && text[p + digits] >= '0' &&
           text[p + digits] <= '9') {
      number = number * 10 + static_cast<std::uint32_t>(text[p + digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
    p += digits;
    if (p >= text.size() || (text[p] != '.' && text[p] != ')')) return std::nullopt;
    ++p;
    m.ordered = true;
    m.number = number;
  }
  const auto [gap, gap_width] = leading_space(text.substr(p));
  if (gap == 0 || p + gap >= text.size()) return std::nullopt;
  if (base::trim_unicode_space(text.substr(p + gap)).empty()) return std::nullopt;
  m.content_offset = p + gap;
  return m;
}

struct Heading {
  std::uint8_t level = 1;
  Line text;
};

std::optional<Heading> heading(const Line& line) {
  const auto text = line.text;
  std::size_t p = 0;
  while (p < text.size() && p < 3 && text[p] == ' ') ++p;
  std::size_t hashes = 0;
  while (p + hashes < text.size() && text[p + hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6) return std::nullopt;
  p += hashes;
  if (p >= text.size() || (text[p] != ' ' && text[p] != '\t')) return std::nullopt;
  auto rest = text.substr(p);
  const auto trimmed = base::trim_unicode_space(rest);
  if (trimmed.empty()) return std::nullopt;
  std::size_t start = static_cast<std::size_t>(trimmed.data() - text.data());
  std::string_view body = trimmed;
  // A closing run of "#" after a space or tab is dropped; a rest of only "#" stays.
  std::size_t end = body.size();
  while (end > 0 && body[end - 1] == '#') --end;
  if (end > 0 && end < body.size() && (body[end - 1] == ' ' || body[end - 1] == '\t')) {
    body = base::trim_unicode_space_end(body.substr(0, end));
  }
  return Heading{static_cast<std::uint8_t>(std::min<std::size_t>(hashes, 3)),
                 Line{body, line.offset + start}};
}

class Conversion {
 public:
  Conversion(std::string_view markdown, std::vector<doctext::Marked> spans,
             std::string_view link_source)
      : markdown_(markdown), spans_(std::move(spans)), source_(link_source) {}

  DocContent blocks(const std::vector<Line>& lines, int depth) {
    DocContent out;
    std::size_t i = 0;
    while (i < lines.size()) {
      if (blank(lines[i])) {
        ++i;
        continue;
      }
      if (depth < kMaxBlockDepth) {
        if (auto h = heading(lines[i])) {
          node::Heading made;
          made.attrs.level = h->level;
          made.content = to_nodes(line_pieces({h->text}));
          out.emplace_back(std::move(made));
          ++i;
          continue;
        }
        if (auto m = list_marker(lines[i])) {
          i = list(lines, i, *m, depth, out);
          continue;
        }
      }
      std::vector<Line> para = {lines[i]};
      ++i;
      while (i < lines.size() && !blank(lines[i]) && !list_marker(lines[i]) && !heading(lines[i])) {
        para.push_back(lines[i]);
        ++i;
      }
      out.emplace_back(node::Paragraph{to_nodes(line_pieces(para))});
    }
    return out;
  }

 private:
  // The list that starts at line `i` with marker `first`; returns the line after it.
  std::size_t list(const std::vector<Line>& lines, std::size_t i, const ListMarker& first,
                   int depth, DocContent& out) {
    DocContent items;
    while (i < lines.size()) {
      const auto m = list_marker(lines[i]);
      if (!m || m->indent != first.indent || m->ordered != first.ordered) break;
      std::vector<Line> own = {
          Line{lines[i].text.substr(m->content_offset), lines[i].offset + m->content_offset}};
      std::vector<Line> nested;
      std::size_t k = i + 1;
      bool ended_blank = false;
      for (; k < lines.size(); ++k) {
        if (!blank(lines[k])) {
          if (leading_space(lines[k].text).second <= first.indent) break;
          if (nested.empty() && !list_marker(lines[k])) {
            own.push_back(lines[k]);
          } else {
            nested.push_back(lines[k]);
          }
          continue;
        }
        const bool more = k + 1 < lines.size() && !blank(lines[k + 1]) &&
                          leading_space(lines[k + 1].text).second > first.indent;
        if (!more) {
          ended_blank = true;
          break;
        }
        nested.push_back(lines[k]);
      }
      node::ListItem item;
      item.content.emplace_back(node::Paragraph{to_nodes(line_pieces(own))});
      for (auto& n : blocks(nested, depth + 1)) item.content.push_back(std::move(n));
      items.emplace_back(std::move(item));
      i = k;
      if (ended_blank) {
        const auto after = k + 1 < lines.size() ? list_marker(lines[k + 1]) : std::nullopt;
        if (after && after->indent == first.indent && after->ordered == first.ordered) {
          i = k + 1;
          continue;
        }
        break;
      }
    }
    if (first.ordered) {
      node::OrderedList made;
      if (first.number != 1) made.attrs = contract::docv1::OrderedListAttrs{first.number};
      made.content = std::move(items);
      out.emplace_back(std::move(made));
    } else {
      out.emplace_back(node::BulletList{std::move(items)});
    }
    return i;
  }

  std::vector<Piece> line_pieces(const std::vector<Line>& lines) const {
    std::vector<Piece> pieces;
    bool first = true;
    for (const auto& line : lines) {
      if (!first) pieces.push_back({Piece::Kind::kBreak, {}, 0, 0, {}});
      first = false;
      const auto trimmed = base::trim_unicode_space(line.text);
      const auto start = static_cast<std::size_t>(trimmed.data() - line.text.data());
      parse_inline(trimmed, line.offset + start, {}, source_, pieces);
    }
    return pieces;
  }

  struct Open {
    CommitmentId id;
    DocContent content;
  };

  void close(std::optional<Open>& open, DocContent& out) {
    if (!open) return;
    placed_.insert(open->id);
    out.emplace_back(node::Decision{{open->id}, std::move(open->content)});
    open.reset();
  }

  std::size_t boundary(std::size_t pos) const {
    while (pos < markdown_.size() && (static_cast<unsigned char>(markdown_[pos]) & 0xC0) == 0x80) {
      ++pos;
    }
    return pos;
  }

  DocContent to_nodes(const std::vector<Piece>& pieces) {
    DocContent out;
    std::optional<Open> open;
    for (const auto& piece : pieces) {
      if (piece.kind == Piece::Kind::kBreak) {
        close(open, out);
        out.emplace_back(node::HardBreak{});
        continue;
      }
      if (piece.kind == Piece::Kind::kLiteral) {
        node::Text text{piece.literal, {}};
        const auto o = piece.start;
        const bool inside =
            open && std::any_of(spans_.begin(), spans_.end(), [&](const doctext::Marked& s) {
              return s.commitment_id == open->id && s.start < o && o < s.end;
            });
        if (inside) {
          open->content.emplace_back(std::move(text));
        } else {
          close(open, out);
          out.emplace_back(std::move(text));
        }
        continue;
      }
      std::size_t c = piece.start;
      const std::size_t e = std::min(piece.end, markdown_.size());
      while (c < e) {
        const doctext::Marked* decided = nullptr;
        std::size_t part_end = e;
        for (const auto& s : spans_) {
          if (s.start <= c && c < s.end && !placed_.contains(s.commitment_id)) {
            decided = &s;
            break;
          }
        }
        if (decided != nullptr) {
          part_end = std::min(e, decided->end);
        } else {
          for (const auto& s : spans_) {
            if (c < s.start && s.start < e && !placed_.contains(s.commitment_id)) {
              part_end = std::min(part_end, s.start);
            }
          }
        }
        part_end = std::min(e, boundary(std::max(part_end, c + 1)));
        node::Text text{std::string(markdown_.substr(c, part_end - c)), piece.marks};
        if (decided != nullptr) {
          if (!open || open->id != decided->commitment_id) {
            close(open, out);
            open = Open{decided->commitment_id, {}};
          }
          open->content.emplace_back(std::move(text));
        } else {
          close(open, out);
          out.emplace_back(std::move(text));
        }
        c = part_end;
      }
    }
    close(open, out);
    return out;
  }

  std::string_view markdown_;
  std::vector<doctext::Marked> spans_;
  std::string_view source_;
  std::set<CommitmentId> placed_;
};

}  // namespace

DocContent markdown_with_decisions(std::string_view markdown,
                                   const std::vector<doctext::Marked>& spans,
                                   std::string_view link_source) {
  // Spans sorted by (start, end); one that overlaps the last kept span is dropped.
  std::vector<doctext::Marked> sorted = spans;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  std::vector<doctext::Marked> kept;
  for (auto& s : sorted) {
    if (kept.empty() || s.start >= kept.back().end) kept.push_back(std::move(s));
  }
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start <= markdown.size()) {
    auto end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    auto text = markdown.substr(start, end - start);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    lines.push_back({text, start});
    if (end == markdown.size()) break;
    start = end + 1;
  }
  Conversion conversion(markdown, std::move(kept), link_source);
  auto nodes = conversion.blocks(lines, 0);
  if (nodes.empty()) nodes.emplace_back(node::Paragraph{});
  return nodes;
}

}  // namespace orvel::assist::markdown
