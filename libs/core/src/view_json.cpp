// The JSON form of the view predicate: {"op": ..., payload keys in declaration order}.
//
// Written by hand rather than declared for the contract's codec engine, because stored
// predicates rely on rules the engine does not have: this reader takes objects with a text
// "op" and text enumeration values only (the engine also reads the array form and, inside a
// union body, a variant index as tag and a single-key object as value); it counts nesting
// in predicates (the engine counts JSON containers, two per And/Or level); the writer
// replaces text that is not UTF-8 (the engine refuses it); and Not owns its child through a
// pointer (the engine declares unions of plain default-constructible structs).
#include <array>
#include <nlohmann/json.hpp>

#include "orvel/contract/json_int.h"
#include "orvel/core/view.h"

namespace orvel::core::view {
namespace {

// The "op" tag of each alternative, in the order of Pred::Node.
constexpr std::array<std::string_view, 22> kOpNames = {"true",
                                                       "false",
                                                       "and",
                                                       "or",
                                                       "not",
                                                       "flag",
                                                       "placement",
                                                       "accounts",
                                                       "account_address",
                                                       "last_message_at",
                                                       "from_participants",
                                                       "address",
                                                       "subject",
                                                       "fts",
                                                       "filename",
                                                       "label",
                                                       "has_outgoing",
                                                       "size",
                                                       "view_member",
                                                       "snoozed_until_set",
                                                       "label_id",
                                                       "contact"};
// Catches a missing or surplus tag but not a swapped one. The reader also dispatches on literal
// positions in this list, so moving an entry means renumbering the cases in read, read_compound
// and read_leaf.
static_assert(kOpNames.size() == std::variant_size_v<Pred::Node>);

}  // namespace

namespace {

// ordered_json keeps the tag first and the payload keys in declaration order.
using Ordered = nlohmann::ordered_json;

// Declared ahead because list_json and Writer call back into it for child predicates.
Ordered to_ordered(const Pred& pred);

// Keeps member order, which And and Or equality depends on. An empty group is written as [], which
// the reader accepts.
Ordered list_json(const std::vector<Pred>& members) {
  auto array = Ordered::array();
  for (const auto& member : members) array.push_back(to_ordered(member));
  return array;
}

// Picks the name overload by the element type. An enumerator outside its table would be written as
// "", a name the lookups do not know.
template <typename Enum>
Ordered names_json(const std::vector<Enum>& values) {
  auto array = Ordered::array();
  for (auto value : values) array.push_back(std::string(name(value)));
  return array;
}

// Adds the payload to an object that already holds "op". std::visit needs an overload for each
// alternative, so a new one without a writer does not compile. The keys must match those that
// read_leaf, read_compound and read_placements ask for. The empty bodies belong to predicates that
// consist of their tag alone.
struct Writer {
  Ordered& out;
  void operator()(const Pred::True&) const {}
  void operator()(const Pred::False&) const {}
  void operator()(const Pred::And& p) const { out["all"] = list_json(p.all); }
  void operator()(const Pred::Or& p) const { out["any"] = list_json(p.any); }
  // Holds the child object itself, not an array: Not{True} becomes
  // {"op":"not","not":{"op":"true"}}.
  void operator()(const Pred::Not& p) const { out["not"] = to_ordered(p.child()); }
  void operator()(const Pred::Flag& p) const { out["flag"] = std::string(name(p.flag)); }
  void operator()(const Pred::Placement& p) const { out["placements"] = names_json(p.placements); }
  void operator()(const Pred::Accounts& p) const { out["account_ids"] = p.account_ids; }
  void operator()(const Pred::AccountAddress& p) const { out["text"] = p.text; }
  // Assignment order is output order here: {"op":"last_message_at","cmp":"ge","at":5}.
  void operator()(const Pred::LastMessageAt& p) const {
    out["cmp"] = std::string(name(p.cmp));
    out["at"] = p.at;
  }
  void operator()(const Pred::FromParticipants& p) const {
    out["participant_ids"] = p.participant_ids;
  }
  void operator()(const Pred::Address& p) const {
    out["role"] = std::string(name(p.role));
    out["text"] = p.text;
  }
  void operator()(const Pred::Subject& p) const { out["text"] = p.text; }
  void operator()(const Pred::Fts& p) const { out["query"] = p.query; }
  void operator()(const Pred::Filename& p) const { out["text"] = p.text; }
  void operator()(const Pred::Label& p) const { out["name"] = p.name; }
  void operator()(const Pred::HasOutgoing&) const {}
  void operator()(const Pred::Size& p) const {
    out["cmp"] = std::string(name(p.cmp));
    out["bytes"] = p.bytes;
  }
  void operator()(const Pred::ViewMember& p) const { out["view_id"] = p.view_id; }
  void operator()(const Pred::SnoozedUntilSet&) const {}
  void operator()(const Pred::LabelId& p) const { out["label_id"] = p.label_id; }
  void operator()(const Pred::Contact& p) const { out["contact_id"] = p.contact_id; }
};

// The variant index selects the tag, and "op" has to be set before the visit to come first, since
// ordered_json keeps insertion order.
Ordered to_ordered(const Pred& pred) {
  Ordered out = Ordered::object();
  out["op"] = std::string(kOpNames[pred.node.index()]);
  std::visit(Writer{out}, pred.node);
  return out;
}

}  // namespace

// Plain nlohmann::json sorts its keys, so this overload gives "at", "cmp", "op" where the ordered
// one gives "op", "cmp", "at". Code that needs the declared order must use ordered_json or
// to_json_text.
void to_json(nlohmann::json& out, const Pred& pred) { out = nlohmann::json(to_ordered(pred)); }
void to_json(nlohmann::ordered_json& out, const Pred& pred) { out = to_ordered(pred); }

// Texts built elsewhere may hold invalid UTF-8; it is replaced rather than thrown on.
std::string to_json_text(const Pred& pred) {
  return to_ordered(pred).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// --- reading ---------------------------------------------------------------------------

namespace {

// Deeper trees than this are refused rather than recursed into.
constexpr int kMaxDepth = 128;

using Result = std::expected<Pred, std::string>;

// Gives messages such as: predicate "size": missing or malformed payload. For an unknown op the
// quoted text comes straight from the input.
std::unexpected<std::string> fail(std::string_view op, std::string_view what) {
  return std::unexpected(std::string("predicate \"") + std::string(op) +
                         "\": " + std::string(what));
}

// The pointer refers into `json` and is valid only as long as that value is alive and unmodified.
// A key that is present with a JSON null gives a non-null pointer; the callers' type checks turn
// it down.
const nlohmann::json* member(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  return it == json.end() ? nullptr : &*it;
}

// No coercion: a number under the key counts as malformed, just like a missing key. An empty
// string is accepted.
std::optional<std::string> text_of(const nlohmann::json& json, const char* key) {
  const auto* value = member(json, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> int_of(const nlohmann::json& json, const char* key) {
  const auto* value = member(json, key);
  if (value == nullptr) return std::nullopt;
  return contract::json_i64(*value);
}

// All or nothing: a single item that json_i64 refuses voids the list instead of being skipped,
// which would silently change what the predicate selects. An empty array is valid and gives an
// empty list.
std::optional<std::vector<std::int64_t>> ints_of(const nlohmann::json& json, const char* key) {
  const auto* value = member(json, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::int64_t> out;
  for (const auto& item : *value) {
    const auto id = contract::json_i64(item);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

// Enum is deduced from the lookup function passed in. A missing key, a value that is not text and
// an unknown name all end as nullopt, so the caller cannot tell them apart.
template <typename Enum>
std::optional<Enum> enum_of(const nlohmann::json& json, const char* key,
                            std::optional<Enum> (*lookup)(std::string_view)) {
  auto text = text_of(json, key);
  return text ? lookup(*text) : std::nullopt;
}

// Declared ahead for the mutual recursion: read calls read_compound, which comes back here
// directly for "not" and through read_list for "and" and "or".
Result read(const nlohmann::json& json, int depth);

// `depth` is that of the group itself; its members are read one deeper. The first bad member ends
// the read, and its error is passed up unchanged, so the message names the innermost failing op
// and not the group around it.
std::expected<std::vector<Pred>, std::string> read_list(const nlohmann::json& json, const char* key,
                                                        std::string_view op, int depth) {
  const auto* value = member(json, key);
  if (value == nullptr || !value->is_array()) {
    return fail(op, std::string("\"") + key + "\" must be an array");
  }
  std::vector<Pred> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    auto pred = read(item, depth + 1);
    if (!pred) return std::unexpected(pred.error());
    out.push_back(std::move(*pred));
  }
  return out;
}

// Kept out of read_leaf, so it can report a missing array and an unknown name separately. An item
// that is not text is reported as unknown too. Duplicates and an empty array are kept as they are.
Result read_placements(const nlohmann::json& json, std::string_view op) {
  const auto* value = member(json, "placements");
  if (value == nullptr || !value->is_array()) return fail(op, "\"placements\" must be an array");
  Pred::Placement out;
  for (const auto& item : *value) {
    auto placement = item.is_string() ? placement_from_name(item.get<std::string>()) : std::nullopt;
    if (!placement) return fail(op, "unknown placement");
    out.placements.push_back(*placement);
  }
  return out;
}

// `index` is a position in kOpNames and must be 2, 3 or 4; read guarantees that, which is why the
// default branch can stand for "not".
Result read_compound(const nlohmann::json& json, std::size_t index, std::string_view op,
                     int depth) {
  switch (index) {
    case 2: {
      auto all = read_list(json, "all", op, depth);
      if (!all) return std::unexpected(all.error());
      return Pred::And{std::move(*all)};
    }
    case 3: {
      auto any = read_list(json, "any", op, depth);
      if (!any) return std::unexpected(any.error());
      return Pred::Or{std::move(*any)};
    }
    default: {
      const auto* child = member(json, "not");
      if (child == nullptr) return fail(op, "\"not\" is missing");
      // Counts as one level, like a list member: for an "and" holding a "not" holding a "flag",
      // the depths are 0, 1 and 2. A "not" whose value is null passes the check above and is
      // refused by read as not being an object.
      auto inner = read(*child, depth + 1);
      if (!inner) return inner;
      return Pred::Not{std::move(*inner)};
    }
  }
}

// Reads the payload of a leaf alternative; nullopt when a key is missing or malformed.
std::optional<Pred> read_leaf(const nlohmann::json& json, std::size_t index) {
  // Case numbers are positions in kOpNames. The gaps at 2, 3, 4 and 6 are the ops that read routes
  // elsewhere. A new alternative without a case here compiles, but falls to the default and is
  // reported as a malformed payload.
  switch (index) {
    case 0:
      return Pred::True{};
    case 1:
      return Pred::False{};
    case 5: {
      auto flag = enum_of(json, "flag", &thread_flag_from_name);
      // The explicit optional<Pred> gives the conditional a type that nullopt converts to; a bare
      // Pred::Flag and nullopt have no common type.
      return flag ? std::optional<Pred>(Pred::Flag{*flag}) : std::nullopt;
    }
    case 7: {
      auto ids = ints_of(json, "account_ids");
      return ids ? std::optional<Pred>(Pred::Accounts{std::move(*ids)}) : std::nullopt;
    }
    case 8: {
      auto text = text_of(json, "text");
      return text ? std::optional<Pred>(Pred::AccountAddress{std::move(*text)}) : std::nullopt;
    }
    case 9: {
      auto cmp = enum_of(json, "cmp", &cmp_from_name);
      auto at = int_of(json, "at");
      // Tests that both values were read, not what they are, so a time of 0 is accepted.
      return cmp && at ? std::optional<Pred>(Pred::LastMessageAt{*cmp, *at}) : std::nullopt;
    }
    case 10: {
      auto ids = ints_of(json, "participant_ids");
      return ids ? std::optional<Pred>(Pred::FromParticipants{std::move(*ids)}) : std::nullopt;
    }
    case 11: {
      auto role = enum_of(json, "role", &address_role_from_name);
      auto text = text_of(json, "text");
      return role && text ? std::optional<Pred>(Pred::Address{*role, std::move(*text)})
                          : std::nullopt;
    }
    case 12: {
      auto text = text_of(json, "text");
      return text ? std::optional<Pred>(Pred::Subject{std::move(*text)}) : std::nullopt;
    }
    case 13: {
      auto query = text_of(json, "query");
      return query ? std::optional<Pred>(Pred::Fts{std::move(*query)}) : std::nullopt;
    }
    case 14: {
      auto text = text_of(json, "text");
      return text ? std::optional<Pred>(Pred::Filename{std::move(*text)}) : std::nullopt;
    }
    case 15: {
      auto label = text_of(json, "name");
      return label ? std::optional<Pred>(Pred::Label{std::move(*label)}) : std::nullopt;
    }
    // Nothing to read, so this cannot fail. Keys that an op does not use are ignored throughout
    // the reader: {"op":"has_outgoing","x":1} is still accepted.
    case 16:
      return Pred::HasOutgoing{};
    case 17: {
      auto cmp = enum_of(json, "cmp", &cmp_from_name);
      auto bytes = int_of(json, "bytes");
      return cmp && bytes ? std::optional<Pred>(Pred::Size{*cmp, *bytes}) : std::nullopt;
    }
    case 18: {
      auto id = int_of(json, "view_id");
      return id ? std::optional<Pred>(Pred::ViewMember{*id}) : std::nullopt;
    }
    case 19:
      return Pred::SnoozedUntilSet{};
    case 20: {
      auto id = int_of(json, "label_id");
      return id ? std::optional<Pred>(Pred::LabelId{*id}) : std::nullopt;
    }
    case 21: {
      auto id = int_of(json, "contact_id");
      return id ? std::optional<Pred>(Pred::Contact{*id}) : std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// The depth test comes before anything else, so it bounds the recursion whatever the input holds.
// The root has depth 0 and the test is "greater than", so a predicate at depth 128 is read and one
// at 129 refuses the whole tree.
Result read(const nlohmann::json& json, int depth) {
  if (depth > kMaxDepth) return std::unexpected(std::string("predicate nested too deeply"));
  if (!json.is_object()) return std::unexpected(std::string("predicate must be an object"));
  auto op = text_of(json, "op");
  if (!op) return std::unexpected(std::string("predicate without \"op\""));
  // The position found serves as the variant index. Matching is exact, so "And" is an unknown op.
  std::size_t index = 0;
  while (index < kOpNames.size() && kOpNames[index] != *op) ++index;
  if (index == kOpNames.size()) return fail(*op, "unknown op");
  // These ops must be taken out before read_leaf, which has no case for them and would report a
  // malformed payload.
  if (index >= 2 && index <= 4) return read_compound(json, index, *op, depth);
  if (index == 6) return read_placements(json, *op);
  auto leaf = read_leaf(json, index);
  if (!leaf) return fail(*op, "missing or malformed payload");
  return std::move(*leaf);
}

}  // namespace

// Gives the tree as written, without simplifying: {"op":"and","all":[]} becomes an And with no
// members, not True. A caller that wants the folded form has to run Pred::simplify.
std::expected<Pred, std::string> pred_from_json(const nlohmann::json& json) {
  return read(json, 0);
}

}  // namespace orvel::core::view
