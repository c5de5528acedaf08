// Data tables as Markdown pipe tables. A table qualifies when it holds only short one-line
// cells (no lists, headings, quotes, rules, code or inner tables), has at least two rows and
// two columns, and looks like data: a border, a header, solid cell borders, or at least two
// rows that fill every column. Layout tables stay with the converter's own text layout.
#include <algorithm>
#include <charconv>
#include <map>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/html/dom.h"
#include "text/text_internal.h"
#include "unicode.h"

namespace orvel::html::text::detail {
namespace {

constexpr std::size_t kRowChildBudget = 8000;   // per document
constexpr std::size_t kTableChildLimit = 2000;  // per table
constexpr std::size_t kCellCharLimit = 400;
constexpr std::size_t kColumnLimit = 32;
constexpr std::uint32_t kSpanLimit = 32;

bool is_heading(std::string_view n) {
  return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6';
}

// A nested "table" counts as structure too, so a table taken for conversion never has another one
// inside it and replacements cannot overlap. The inner table is still tried by itself.
bool holds_structure(std::string_view n) {
  return is_heading(n) || n == "ul" || n == "ol" || n == "hr" || n == "pre" || n == "table" ||
         n == "blockquote";
}

// Reads the whole attribute value as an unsigned count. "+3" gives 3, while "", "+", "-1", "50%"
// and a number too big for 32 bits give nothing.
std::optional<std::uint32_t> read_count(std::string_view value) {
  value = base::trim_unicode_space(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
  return n;
}

// Gives 1 for a missing, unreadable or zero span, so build_rows can subtract 1 without wrapping
// round. The upper limit keeps one cell from adding more than 32 columns.
std::uint32_t span_attr(dom::Node cell, std::string_view name) {
  const auto n = read_count(cell.attr(name).value_or(""));
  if (!n || *n == 0) return 1;
  return std::min(*n, kSpanLimit);
}

// The search goes on after the inserted text, so replacing "|" by "\|" does not find its own pipe
// again. `from` must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

// One line of Markdown for a cell, with its pipes escaped.
std::string cell_markdown(dom::Node cell) {
  const auto md = simplify_links(markdown_of(cell));
  std::string line;
  std::size_t from = 0;
  for (auto nl = md.find('\n');; nl = md.find('\n', from)) {
    if (from > 0) line += ' ';
    line.append(md, from, nl == std::string::npos ? std::string::npos : nl - from);
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  std::string out(base::trim_unicode_space(line));
  replace_all(out, "|", "\\|");
  return out;
}

struct TableRows {
  std::vector<std::vector<std::string>> rows;
  std::size_t data_rows = 0;
};

// The cells of every row with spans spread out; nothing when a cell rules the table out.
std::optional<TableRows> build_rows(const std::vector<dom::Node>& trs) {
  TableRows out;
  // pending[col] is the number of coming rows in which a rowspan from above still covers the
  // column. With rowspan="2" on the first cell of row one, pending[0] is 1, so row two starts with
  // an empty filler and its own first cell lands in column 1.
  std::vector<std::uint32_t> pending;
  const auto pending_at = [&](std::size_t col) -> std::uint32_t& {
    if (pending.size() <= col) pending.resize(col + 1, 0);
    return pending[col];
  };
  for (const auto tr : trs) {
    std::vector<std::string> cells;
    std::size_t filled = 0;
    std::size_t col = 0;
    for (auto cell = tr.first_child(); cell; cell = cell.next_sibling()) {
      if (!cell.is_element() || (cell.name() != "td" && cell.name() != "th")) continue;
      for (; pending_at(col) > 0; ++col) {
        --pending_at(col);
        cells.emplace_back();
      }
      const auto text = dom::text_content(cell);
      if (base::utf8_char_count(text) > kCellCharLimit) return std::nullopt;
      if (base::trim_unicode_space(text).empty()) {
        const auto below = dom::elements_below(cell);
        if (std::any_of(below.begin(), below.end(),
                        [](auto& e) { return e.first.name() == "img"; }))
          return std::nullopt;
      }
      auto md = cell_markdown(cell);
      filled += !md.empty();
      const auto colspan = span_attr(cell, "colspan");
      const auto rows_below = span_attr(cell, "rowspan") - 1;
      pending_at(col) = rows_below;
      cells.push_back(std::move(md));
      for (std::uint32_t k = 1; k < colspan; ++k) {
        pending_at(col + k) = rows_below;
        cells.emplace_back();
      }
      col += colspan;
      if (cells.size() > kColumnLimit) return std::nullopt;
    }
    // Rowspans to the right of the row's last cell still need their fillers, or the row would come
    // out short and fail the equal-width test in pipe_table.
    for (; pending_at(col) > 0; ++col) {
      --pending_at(col);
      cells.emplace_back();
    }
    // Two cells with content make a data row. Fillers are empty and do not count, so a row with
    // one wide cell is not data.
    out.data_rows += filled >= 2;
    out.rows.push_back(std::move(cells));
  }
  return out;
}

bool solid_borders(dom::Node table, const std::vector<std::pair<dom::Node, std::size_t>>& below) {
  const auto solid = [](dom::Node n) {
    return base::ascii_lower(n.attr("style").value_or("")).find("solid") != std::string::npos;
  };
  if (solid(table)) return true;
  return std::any_of(below.begin(), below.end(), [&](auto& e) {
    const auto n = e.first.name();
    return (n == "table" || n == "td" || n == "th") && solid(e.first);
  });
}

std::string table_text(const TableRows& t, std::size_t columns, std::optional<dom::Node> caption) {
  std::string text;
  if (caption) {
    auto c = cell_markdown(*caption);
    // The caption stands above the table as plain text, where a pipe needs no backslash, so the
    // escaping done by cell_markdown is undone.
    replace_all(c, "\\|", "|");
    if (!c.empty()) text += c + "\n\n";
  }
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    text += '|';
    for (std::size_t c = 0; c < columns; ++c) {
      // Short rows are filled up with empty cells to the common width. The cells "a" and "" come
      // out as "| a | |".
      const auto& cell = c < t.rows[r].size() ? t.rows[r][c] : std::string();
      text += ' ';
      text += cell;
      text += cell.empty() ? "|" : " |";
    }
    text += '\n';
    // The first row serves as the header even without th cells, since a pipe table needs the
    // delimiter row right after its first line.
    if (r == 0) {
      text += '|';
      for (std::size_t c = 0; c < columns; ++c) text += " --- |";
      text += '\n';
    }
  }
  return std::string(base::trim_unicode_space_end(text));
}

// The replacement HTML of one table, or nothing when it stays as it is.
std::optional<std::string> pipe_table(dom::Node table, std::size_t& budget) {
  const auto below = dom::elements_below(table);
  std::vector<dom::Node> trs;
  bool header = false;
  std::optional<dom::Node> caption;
  for (const auto& [n, depth] : below) {
    const auto name = n.name();
    if (holds_structure(name)) return std::nullopt;
    if (name == "tr") trs.push_back(n);
    if (name == "th" || name == "thead") header = true;
    if (name == "caption" && !caption) caption = n;
  }
  if (trs.size() < 2) return std::nullopt;
  // Counted before any cell is converted, so an oversized table is turned away cheaply. The limit
  // is the smaller of the per-table one and what the document has left.
  std::size_t children = 0;
  for (const auto tr : trs)
    for (auto c = tr.first_child(); c; c = c.next_sibling()) children += c.is_element();
  if (children > std::min(kTableChildLimit, budget)) return std::nullopt;
  const auto rows = build_rows(trs);
  if (!rows) return std::nullopt;
  std::size_t columns = 0;
  for (const auto& r : rows->rows) columns = std::max(columns, r.size());
  if (columns < 2) return std::nullopt;
  const auto border = read_count(table.attr("border").value_or(""));
  const bool even = std::all_of(rows->rows.begin(), rows->rows.end(),
                                [&](auto& r) { return r.size() == columns; });
  // One sign of data is enough. Without a border, a header or a solid style, two data rows are
  // needed and every row must have the same width, fillers included.
  if (!((border && *border > 0) || (rows->data_rows >= 2 && even) || header ||
        solid_borders(table, below)))
    return std::nullopt;
  // An HTML parser drops the first line break after an opening pre tag, so only one of these two
  // survives. Escaping keeps a "<" in cell text from turning into markup.
  std::string html = "<pre>\n\n";
  dom::escape_text(table_text(*rows, columns, caption), html);
  html += "\n\n</pre>";
  // Only a converted table uses up budget. Four tables of 2000 children each exhaust it, and later
  // tables then stay as they are.
  budget -= children;
  return html;
}

// Swaps elements for ready HTML during a rewrite. The keys are positions in the element list that
// pipe_tables walks, so they fit only while the rewriter numbers elements in that same order. Each
// replacement is moved out and used once.
class ReplaceTables : public dom::Visitor {
 public:
  explicit ReplaceTables(std::map<std::uint32_t, std::string> replacements)
      : replacements_(std::move(replacements)) {}
  dom::OpenResult open(std::uint32_t index, std::string_view, dom::Attrs&,
                       const dom::Ctx&) override {
    const auto it = replacements_.find(index);
    if (it == replacements_.end()) return {};
    dom::Replace replace{std::move(it->second)};
    replacements_.erase(it);
    return {{}, std::move(replace)};
  }

 private:
  std::map<std::uint32_t, std::string> replacements_;
};

}  // namespace

std::string pipe_tables(std::string_view html) {
  const auto doc = dom::Document::parse_fragment(html);
  std::map<std::uint32_t, std::string> replacements;
  std::size_t budget = kRowChildBudget;
  const auto elements = dom::elements_below(doc.html());
  for (std::uint32_t i = 0; i < elements.size(); ++i) {
    if (elements[i].first.name() != "table") continue;
    if (auto replacement = pipe_table(elements[i].first, budget))
      replacements.emplace(i, std::move(*replacement));
  }
  // With nothing to replace, the input goes back byte for byte instead of being serialised again.
  if (replacements.empty()) return std::string(html);
  ReplaceTables replace(std::move(replacements));
  return dom::rewrite_doc(doc, replace);
}

}  // namespace orvel::html::text::detail
