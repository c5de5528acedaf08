/*
 * Turns a JSON body into a Node tree and reads typed values out of it. parse feeds nlohmann's SAX
 * events to a TreeBuilder, which hangs each value where the innermost open container expects it
 * and stops storing below a fixed depth. The read overloads then test a node's kind before they
 * write a value, and to_value copies a subtree back into nlohmann form. Fields::find serves the
 * field readers of the class and records a repeated key in ok_, which stays false from then on.
 */
#include "strict_json.h"

#include <limits>

namespace orvel::google::json {
namespace {

// Containers that may be open at once: the 127th is stored, and the 128th finds 127 on the stack
// and becomes kTooDeep.
constexpr int kMaxReadDepth = 127;

// Builds the tree from parser events without recursion; containers deeper than the read
// limit are only counted.
class TreeBuilder {
 public:
  using Json = nlohmann::json;
  Node root;

  bool null() { return put(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::kBool;
    n.flag = v;
    return put(std::move(n));
  }
  // The sign picks the kind, so each whole number from zero up has one form: -0 arrives here as 0
  // and is stored as kUnsigned.
  bool number_integer(Json::number_integer_t v) {
    Node n;
    n.kind = v < 0 ? Node::Kind::kSigned : Node::Kind::kUnsigned;
    n.i = v;
    n.u = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    return put(std::move(n));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::kUnsigned;
    n.u = v;
    return put(std::move(n));
  }
  // Only the form is kept. The integer readers take no kFloat, so 1.0 or 1e3 fails where a count
  // is read.
  bool number_float(Json::number_float_t, const std::string&) {
    Node n;
    n.kind = Node::Kind::kFloat;
    return put(std::move(n));
  }
  bool string(std::string& v) {
    Node n;
    n.kind = Node::Kind::kString;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::kObject); }
  // Adds the member with a null node, which slot() then hands out for the value. Equal keys are
  // not merged, so that find can see a repeat.
  bool key(std::string& k) {
    if (skip_ == 0) stack_.back()->members.emplace_back(std::move(k), Node{});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::kArray); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Pointers in stack_ stay valid because only the innermost open container grows: a parent's
  // vector gets its next element after the child has been popped.
  Node* slot() {
    if (stack_.empty()) return &root;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::kArray) return &top->items.emplace_back();
    return &top->members.back().value;
  }
  // While skipping, slot() must not be called, since in an array it would append an element.
  bool put(Node n) {
    if (skip_ == 0) *slot() = std::move(n);
    return true;
  }
  // skip_ counts the open containers from the too-deep one inwards. With 127 open, [[1]] takes it
  // through 1, 2, 1 and 0 while stack_ stays as it was, so close() pops only what open() pushed.
  bool open(Node::Kind kind) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    Node* n = slot();
    if (static_cast<int>(stack_.size()) >= kMaxReadDepth) {
      n->kind = Node::Kind::kTooDeep;
      skip_ = 1;
      return true;
    }
    n->kind = kind;
    stack_.push_back(n);
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  std::vector<Node*> stack_;
  std::size_t skip_ = 0;
};

}  // namespace

std::optional<Node> parse(std::string_view body) {
  // nlohmann's parser would skip a byte-order mark silently, so it is refused before parsing.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &builder,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return std::move(builder.root);
}

// Recursion is bounded for a tree from parse, which stores no container below the depth limit. One
// kTooDeep node anywhere makes the whole result none.
std::optional<nlohmann::json> to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return nlohmann::json(nullptr);
    case Node::Kind::kBool:
      return nlohmann::json(node.flag);
    case Node::Kind::kUnsigned:
      return nlohmann::json(node.u);
    case Node::Kind::kSigned:
      return nlohmann::json(node.i);
    case Node::Kind::kFloat:
      return nlohmann::json(0.0);
    case Node::Kind::kString:
      return nlohmann::json(node.text);
    case Node::Kind::kArray: {
      auto out = nlohmann::json::array();
      for (const Node& item : node.items) {
        auto v = to_value(item);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case Node::Kind::kObject: {
      auto out = nlohmann::json::object();
      for (const auto& [k, item] : node.members) {
        auto v = to_value(item);
        if (!v) return std::nullopt;
        out[k] = std::move(*v);
      }
      return out;
    }
    case Node::Kind::kTooDeep:
      return std::nullopt;
  }
  return std::nullopt;
}

bool read(const Node& node, std::string& out) {
  if (node.kind != Node::Kind::kString) return false;
  out = node.text;
  return true;
}

bool read(const Node& node, std::uint64_t& out) {
  if (node.kind != Node::Kind::kUnsigned) return false;
  out = node.u;
  return true;
}

// Numbers from zero up are stored as kUnsigned, so both kinds are taken: 9223372036854775807 fits,
// and one more is refused.
bool read(const Node& node, std::int64_t& out) {
  if (node.kind == Node::Kind::kSigned) {
    out = node.i;
    return true;
  }
  if (node.kind != Node::Kind::kUnsigned ||
      node.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return false;
  }
  out = static_cast<std::int64_t>(node.u);
  return true;
}

bool read(const Node& node, bool& out) {
  if (node.kind != Node::Kind::kBool) return false;
  out = node.flag;
  return true;
}

bool read(const Node& node, nlohmann::json& out) {
  if (node.kind != Node::Kind::kObject) return false;
  auto v = to_value(node);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// After a false return, out may hold the members copied before the one that was not a string.
bool read(const Node& node, std::map<std::string, std::string>& out) {
  if (node.kind != Node::Kind::kObject) return false;
  out.clear();
  for (const auto& [k, v] : node.members) {
    if (v.kind != Node::Kind::kString) return false;
    out[k] = v.text;
  }
  return true;
}

bool read_number_text(const Node& node, std::string& out) {
  if (node.kind == Node::Kind::kString) {
    out = node.text;
    return true;
  }
  if (node.kind != Node::Kind::kUnsigned) return false;
  out = std::to_string(node.u);
  return true;
}

// Scans on after a hit, because a later repeat must fail the record. Null means absent or failed,
// so callers look at ok_ as well.
const Node* Fields::find(std::string_view key) {
  if (!ok_) return nullptr;
  const Node* found = nullptr;
  for (const auto& [k, v] : node_.members) {
    if (k != key) continue;
    if (found) {
      ok_ = false;
      return nullptr;
    }
    found = &v;
  }
  return found;
}

}  // namespace orvel::google::json
