// A parsed search as Gmail search text. Terms Gmail has no notion of (our own states,
// categories, accounts below the top level) make the whole search local-only.
#include <fmt/format.h>

#include "orvel/base/unicode_space.h"
#include "orvel/core/search.h"
#include "search_lex.h"

namespace orvel::core::search {
namespace {

using Rendered = std::optional<std::string>;

bool contains_space(std::string_view text) {
  // Decoding first lets spaces outside ASCII, such as U+00A0, count as well.
  const lex::Text decoded = lex::decode(text);
  for (char32_t c : decoded.chars) {
    if (lex::is_space(c)) return true;
  }
  return false;
}

// "text" with inner quotation marks blanked, since Gmail has no escape for them.
std::string quoted(std::string_view text) {
  std::string inner(text);
  for (char& c : inner) {
    if (c == '"') c = ' ';
  }
  // Trimming comes after the blanking, so a mark at either edge leaves no space behind: a"b"
  // becomes "a b".
  return "\"" + std::string(base::trim_unicode_space(inner)) + "\"";
}

std::string term(std::string_view key, std::string_view value) {
  // Left bare, a value with a space would end at the space, and parentheses or braces would read
  // as grouping. An empty value is written as key:"".
  const bool needs_quotes =
      value.empty() || contains_space(value) || value.find_first_of("\"(){}") != value.npos;
  return std::string(key) + ":" + (needs_quotes ? quoted(value) : std::string(value));
}

std::string text_term(const Atom::Text& atom) {
  const std::string_view text = atom.text;
  // Quoting keeps plain text from turning into syntax: a leading dash would negate, a colon could
  // name an operator, and OR or AND would connect terms. A phrase the user quoted stays quoted
  // even when it is a single word.
  const bool needs_quotes = atom.quoted || text.starts_with('-') || contains_space(text) ||
                            text.find_first_of("\"():{}") != text.npos || text == "OR" ||
                            text == "AND";
  return needs_quotes ? quoted(text) : atom.text;
}

std::string day(const time::CivilDate& date) {
  return fmt::format("{:04}/{:02}/{:02}", date.year, date.month, date.day);
}

// Turns one atom into Gmail text. An empty result means Gmail cannot express the atom; render and
// render_list hand it upward until remote_query gives up the whole search.
struct AtomRenderer {
  Rendered operator()(const Atom::Text& a) const { return text_term(a); }
  Rendered operator()(const Atom::Value& a) const {
    switch (a.key) {
      // remote_query takes out the accounts that stand directly among the top-level conjuncts, so
      // one that arrives here is negated or inside a group.
      case Key::kAccount:
        return std::nullopt;
      case Key::kWith:
        // Braces are Gmail's "any of" group. They hold the four address fields together, so a dash
        // put in front by render negates them all.
        return "{" + term("from", a.value) + " " + term("to", a.value) + " " + term("cc", a.value) +
               " " + term("bcc", a.value) + "}";
      default:
        return term(name(a.key), a.value);
    }
  }
  Rendered operator()(const Atom::Has& a) const {
    // Gmail has no has:invite; invitations travel as .ics attachments.
    return a.what == HasWhat::kAttachment ? "has:attachment" : "filename:ics";
  }
  Rendered operator()(const Atom::In& a) const {
    switch (a.folder) {
      case Folder::kInbox:
        return "in:inbox";
      case Folder::kSent:
        return "in:sent";
      case Folder::kTrash:
        return "in:trash";
      case Folder::kSpam:
        return "in:spam";
      case Folder::kDrafts:
        return "in:drafts";
      case Folder::kAnywhere:
        return "in:anywhere";
      // Gmail treats starred as a state, so in:starred and is:starred render alike.
      case Folder::kStarred:
        return "is:starred";
      case Folder::kSnoozed:
        return std::nullopt;
    }
    return std::nullopt;
  }
  Rendered operator()(const Atom::Is& a) const {
    switch (a.state) {
      case State::kUnread:
        return "is:unread";
      case State::kRead:
        return "is:read";
      // Pins are kept as stars on the server.
      case State::kStarred:
      case State::kPinned:
        return "is:starred";
      default:
        return std::nullopt;
    }
  }
  Rendered operator()(const Atom::InCategory&) const { return std::nullopt; }
  Rendered operator()(const Atom::Date& a) const {
    return std::string(a.key == Key::kBefore ? "before:" : "after:") + day(a.date);
  }
  Rendered operator()(const Atom::Age& a) const {
    const char* key = a.key == Key::kOlderThan ? "older_than:" : "newer_than:";
    switch (a.unit) {
      case AgeUnit::kDay:
        return fmt::format("{}{}d", key, a.count);
      case AgeUnit::kWeek:
        // Gmail ages have no week unit, so 2w is sent as 14d. The ULL factor makes the product 64
        // bits wide.
        return fmt::format("{}{}d", key, 7ULL * a.count);
      case AgeUnit::kMonth:
        return fmt::format("{}{}m", key, a.count);
      case AgeUnit::kYear:
        return fmt::format("{}{}y", key, a.count);
    }
    return std::nullopt;
  }
  Rendered operator()(const Atom::Size& a) const {
    // Sizes travel as plain bytes: larger:5m was parsed to 5242880 and is sent as larger:5242880.
    return fmt::format("{}{}", a.key == Key::kLarger ? "larger:" : "smaller:", a.bytes);
  }
};

Rendered render(const Node& node, bool in_group);

Rendered render_list(const Node& node, std::string_view separator) {
  std::string out;
  for (const auto& member : node.members) {
    Rendered text = render(member, true);
    // One member without a Gmail form fails the list. Leaving it out would change the meaning: an
    // OR would lose matches and an AND would gain them.
    if (!text) return std::nullopt;
    if (!out.empty()) out += separator;
    out += *text;
  }
  return out;
}

Rendered render(const Node& node, bool in_group) {
  switch (node.kind) {
    case Node::Kind::kAtom:
      return std::visit(AtomRenderer{}, node.atom.kind);
    case Node::Kind::kNot: {
      const Node& member = node.members.front();
      Rendered text = render(member, true);
      if (!text) return std::nullopt;
      // Groups of two or more arrive in their own parentheses, since the member is rendered with
      // in_group set. That leaves a nested negation, which is wrapped here: -(-a) and not --a.
      if (member.kind != Node::Kind::kAtom && !text->starts_with('(')) return "-(" + *text + ")";
      return "-" + *text;
    }
    case Node::Kind::kAllOf: {
      Rendered text = render_list(node, " ");
      // Top-level conjuncts are joined by spaces, which already means AND, so only a nested list
      // needs parentheses.
      if (!text || !in_group) return text;
      return "(" + *text + ")";
    }
    case Node::Kind::kAnyOf: {
      Rendered text = render_list(node, " OR ");
      if (!text) return std::nullopt;
      // Parenthesized at the top level too, because the neighbouring conjuncts would otherwise mix
      // with the alternatives.
      return "(" + *text + ")";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<RemoteQuery> remote_query(const std::optional<Node>& tree) {
  if (!tree) return std::nullopt;
  // The pointers refer into the caller's tree, which has to stay unchanged while they are in use.
  std::vector<const Node*> conjuncts;
  if (tree->kind == Node::Kind::kAllOf) {
    for (const auto& member : tree->members) conjuncts.push_back(&member);
  } else {
    conjuncts.push_back(&*tree);
  }
  RemoteQuery remote;
  std::vector<std::string> texts;
  for (const Node* conjunct : conjuncts) {
    if (conjunct->kind == Node::Kind::kAtom) {
      const auto* value = std::get_if<Atom::Value>(&conjunct->atom.kind);
      // Accounts select where to search and are not part of the text: account:work from:bob
      // is:unread gives the account work and the query "from:bob is:unread". Repeated accounts are
      // all kept.
      if (value != nullptr && value->key == Key::kAccount) {
        remote.accounts.push_back(value->value);
        continue;
      }
    }
    Rendered text = render(*conjunct, false);
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  // A search made up of accounts alone has no text to send, so it yields nothing, accounts
  // included.
  if (texts.empty()) return std::nullopt;
  for (const auto& text : texts) {
    if (!remote.query.empty()) remote.query += ' ';
    remote.query += text;
  }
  return remote;
}

}  // namespace orvel::core::search
