// The search grammar: tokens into chips, errors and a condition tree. Parsing never fails;
// every problem is recorded where it is and reading goes on, so that the front end can
// mark each term the user typed.
#include <algorithm>
#include <array>

#include "orvel/base/unicode_space.h"
#include "orvel/core/search.h"
#include "search_lex.h"
#include "search_values.h"

namespace orvel::core::search {
namespace {

using lex::Tok;

// Groups nest at most this deep; the recursion of the parser is bounded by it.
constexpr std::uint32_t kMaxDepth = 16;

Node atom_node(Atom atom) {
  Node node;
  node.kind = Node::Kind::kAtom;
  node.atom = std::move(atom);
  return node;
}

Node wrap(Node::Kind kind, std::vector<Node> members) {
  Node node;
  node.kind = kind;
  node.members = std::move(members);
  return node;
}

Node negate(Node inner) {
  std::vector<Node> members;
  members.push_back(std::move(inner));
  return wrap(Node::Kind::kNot, std::move(members));
}

// One node, or a group of kind over two or more; nothing for an empty list.
std::optional<Node> join(Node::Kind kind, std::vector<Node> nodes) {
  if (nodes.empty()) return std::nullopt;
  if (nodes.size() == 1) return std::move(nodes.front());
  return wrap(kind, std::move(nodes));
}

bool only_dashes(std::string_view text) {
  return !text.empty() && text.find_first_not_of('-') == std::string_view::npos;
}

class Parser {
 public:
  explicit Parser(std::vector<Tok> toks) : toks_(std::move(toks)) {}

  ParseResult run() {
    ParseResult result;
    result.tree = sequence(false, false);
    auto by_span = [](const auto& a, const auto& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    };
    std::stable_sort(chips_.begin(), chips_.end(), by_span);
    std::stable_sort(errors_.begin(), errors_.end(), by_span);
    result.chips = std::move(chips_);
    result.errors = std::move(errors_);
    return result;
  }

 private:
  [[nodiscard]] const Tok* peek() const { return pos_ < toks_.size() ? &toks_[pos_] : nullptr; }

  [[nodiscard]] bool next_is(Tok::Kind kind) const {
    const Tok* tok = peek();
    return tok != nullptr && tok->kind == kind;
  }

  void error(std::uint32_t start, std::uint32_t end, const char* reason) {
    errors_.push_back({start, end, reason});
  }

  void connective_chip(const Tok& tok) {
    const bool is_or = tok.kind == Tok::Kind::kOr;
    chips_.push_back(
        {std::string(is_or ? "or" : "and"), is_or ? "OR" : "AND", false, tok.start, tok.end});
  }

  // Terms up to the end or, inside a group, up to the close parenthesis (left in place).
  std::optional<Node> sequence(bool parity, bool in_group) {
    std::vector<Node> nodes;
    // A term is expected at the start and right after AND; a skipped ")" or OR leaves it so.
    bool term_expected = true;
    while (const Tok* tok = peek()) {
      if (tok->kind == Tok::Kind::kClose) {
        if (in_group) break;
        error(tok->start, tok->end, "unbalanced_paren");
        ++pos_;
      } else if (tok->kind == Tok::Kind::kOr && term_expected) {
        connective_chip(*tok);
        error(tok->start, tok->end, "dangling_or");
        ++pos_;
      } else if (tok->kind == Tok::Kind::kAnd) {
        connective_chip(*tok);
        term_expected = true;
        ++pos_;
      } else {
        // Alternatives consume every OR right after a term, so an OR met here follows a
        // stray ")": it is read as a unit, which takes it and yields nothing.
        term_expected = false;
        if (auto node = alternatives(parity)) nodes.push_back(std::move(*node));
      }
    }
    return join(Node::Kind::kAllOf, std::move(nodes));
  }

  // unit (OR unit)*
  std::optional<Node> alternatives(bool parity) {
    std::vector<Node> options;
    if (auto first = unit(parity)) options.push_back(std::move(*first));
    while (next_is(Tok::Kind::kOr)) {
      const Tok& connective = toks_[pos_++];
      connective_chip(connective);
      const Tok* next = peek();
      if (next == nullptr || next->kind == Tok::Kind::kClose || next->kind == Tok::Kind::kOr ||
          next->kind == Tok::Kind::kAnd) {
        error(connective.start, connective.end, "dangling_or");
        continue;
      }
      if (auto option = unit(parity)) options.push_back(std::move(*option));
    }
    return join(Node::Kind::kAnyOf, std::move(options));
  }

  std::optional<Node> unit(bool parity) {
    const Tok& tok = toks_[pos_++];
    switch (tok.kind) {
      case Tok::Kind::kOpen:
        return group(tok, parity);
      case Tok::Kind::kWord:
        return word(tok, parity);
      default:
        return std::nullopt;
    }
  }

  std::optional<Node> group(const Tok& open, bool parity) {
    if (depth_ >= kMaxDepth) {
      // The tokens after it are read by the enclosing sequence as if it were absent.
      error(open.start, open.end, "too_deep");
      return std::nullopt;
    }
    ++depth_;
    std::optional<Node> inner = sequence(parity != open.negated, true);
    --depth_;
    if (next_is(Tok::Kind::kClose)) {
      ++pos_;
    } else {
      error(open.start, open.end, "unbalanced_paren");
    }
    if (inner && open.negated) return negate(std::move(*inner));
    return inner;
  }

  std::optional<Node> word(const Tok& tok, bool parity) {
    std::optional<std::string> op;
    if (tok.key) op = std::string(name(*tok.key));
    chips_.push_back({op, tok.value, tok.negated != parity, tok.start, tok.end});
    if (!tok.key && !tok.quoted && only_dashes(tok.value)) return std::nullopt;
    if (tok.unterminated) error(tok.start, tok.end, "unterminated_quote");
    const std::string_view value = base::trim_unicode_space(tok.value);
    std::optional<Atom> atom;
    if (tok.key) {
      if (value.empty()) {
        error(tok.start, tok.end, "empty_value");
        return std::nullopt;
      }
      auto built = values::operator_atom(*tok.key, value);
      if (!built) {
        error(tok.start, tok.end, built.error());
        return std::nullopt;
      }
      atom = std::move(*built);
    } else {
      if (value.empty()) return std::nullopt;
      atom = Atom{Atom::Text{std::string(value), tok.quoted}};
    }
    Node node = atom_node(std::move(*atom));
    if (tok.negated) return negate(std::move(node));
    return node;
  }

  std::vector<Tok> toks_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
  std::vector<SearchChip> chips_;
  std::vector<SearchParseError> errors_;
};

constexpr std::array<std::string_view, 18> kKeyNames = {
    "from",     "to",    "cc",         "with",       "subject",  "has",
    "filename", "label", "in",         "is",         "category", "account",
    "before",   "after", "older_than", "newer_than", "larger",   "smaller"};

}  // namespace

std::string_view name(Key key) {
  const auto index = static_cast<std::size_t>(key);
  return index < kKeyNames.size() ? kKeyNames[index] : std::string_view{};
}

bool Node::operator==(const Node& other) const {
  return kind == other.kind && atom == other.atom && members == other.members;
}

ParseResult parse(std::string_view query) {
  const lex::Text text = lex::decode(query);
  return Parser(lex::tokenize(text)).run();
}

}  // namespace orvel::core::search
