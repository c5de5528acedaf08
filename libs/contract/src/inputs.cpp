// The three reading inputs: a parsed JSON value, buffered content and JSON text.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "codec_internal.h"

namespace orvel::contract::detail {

namespace {

// The argument is the number of containers already open. With a budget of 4, depths 0, 1 and 2
// pass and depth 3 fails, so at most three containers nest: one fewer than the budget.
void check_depth(std::size_t depth) {
  if (depth + 1 >= static_cast<std::size_t>(kNestingBudget)) {
    fail(DecodeErrorKind::kRecursionLimit, "recursion limit exceeded");
  }
}

}  // namespace

// Describes the next value for an error message. A scalar is consumed by this, while an array or
// object is left unopened, so a caller that goes on reading has to skip a container itself.
std::string Input::found() {
  switch (peek()) {
    case Token::kNull:
      take_null();
      return "null";
    case Token::kBool:
      return take_bool() ? "boolean `true`" : "boolean `false`";
    case Token::kUInt:
      return "integer `" + std::to_string(take_uint()) + "`";
    case Token::kInt:
      return "integer `" + std::to_string(take_int()) + "`";
    case Token::kFloat:
      return "floating point `" + found_float_text(take_float()) + "`";
    case Token::kString:
      return "string " + quoted_string(take_string());
    case Token::kArray:
      return "sequence";
    case Token::kObject:
      return "map";
  }
  return "value";
}

// Copies a JSON value into a Content tree. The depth is the number of containers already open
// around the value, so a capture from deep inside a document meets the same limit as direct
// reading.
Content content_from_json(const nlohmann::json& value, int depth) {
  Content c;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      // Nothing is set here: a freshly made Content stands for null.
      break;
    case nlohmann::json::value_t::boolean:
      c.kind = Content::Kind::kBool;
      c.b = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      c.kind = Content::Kind::kUInt;
      c.u = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto i = value.get<std::int64_t>();
      // A non-negative number becomes kUInt even when the JSON value stores it as signed, so kInt
      // made here means a negative number: 5 gives kUInt and -5 gives kInt. ValueInput::peek draws
      // the same line.
      if (i >= 0) {
        c.kind = Content::Kind::kUInt;
        c.u = static_cast<std::uint64_t>(i);
      } else {
        c.kind = Content::Kind::kInt;
        c.i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      c.kind = Content::Kind::kFloat;
      c.f = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      c.kind = Content::Kind::kString;
      c.s = value.get<std::string>();
      break;
    case nlohmann::json::value_t::binary:
      // invalid_type does not return, so control cannot fall through into the array case.
      invalid_type("byte array", "a JSON value");
    case nlohmann::json::value_t::array:
      check_depth(static_cast<std::size_t>(depth));
      c.kind = Content::Kind::kSeq;
      // The cap limits the memory set aside up front; a longer array still fits, because push_back
      // grows the list.
      c.seq.reserve(std::min<std::size_t>(value.size(), kReserveBytes / sizeof(Content)));
      for (const auto& e : value) c.seq.push_back(content_from_json(e, depth + 1));
      break;
    case nlohmann::json::value_t::object:
      check_depth(static_cast<std::size_t>(depth));
      c.kind = Content::Kind::kMap;
      c.map.reserve(std::min<std::size_t>(value.size(), kMaxReservedEntries));
      for (auto it = value.begin(); it != value.end(); ++it) {
        c.map.emplace_back(it.key(), content_from_json(it.value(), depth + 1));
      }
      break;
  }
  return c;
}

// The inverse of content_from_json. It has no depth check of its own; a tree built by that
// function has already passed one.
nlohmann::json json_from_content(const Content& c) {
  switch (c.kind) {
    case Content::Kind::kNull:
      return nullptr;
    case Content::Kind::kBool:
      return c.b;
    case Content::Kind::kUInt:
      return c.u;
    case Content::Kind::kInt:
      return c.i;
    case Content::Kind::kFloat:
      return c.f;
    case Content::Kind::kString:
      return c.s;
    case Content::Kind::kSeq: {
      auto out = nlohmann::json::array();
      for (const auto& e : c.seq) out.push_back(json_from_content(e));
      return out;
    }
    case Content::Kind::kMap: {
      auto out = nlohmann::json::object();
      for (const auto& [k, v] : c.map) out[k] = json_from_content(v);  // the last repeat wins
      return out;
    }
  }
  return nullptr;
}

// ---- parsed JSON value ----------------------------------------------------------------------

Token ValueInput::peek() {
  switch (cur_->type()) {
    case nlohmann::json::value_t::boolean:
      return Token::kBool;
    case nlohmann::json::value_t::number_unsigned:
      return Token::kUInt;
    case nlohmann::json::value_t::number_integer:
      // Signed storage alone does not make a kInt token; the value must be below zero.
      return cur_->get<std::int64_t>() >= 0 ? Token::kUInt : Token::kInt;
    case nlohmann::json::value_t::number_float:
      return Token::kFloat;
    case nlohmann::json::value_t::string:
      return Token::kString;
    case nlohmann::json::value_t::array:
      return Token::kArray;
    case nlohmann::json::value_t::object:
      return Token::kObject;
    default:
      return Token::kNull;
  }
}

std::size_t ValueInput::begin_array() {
  check_depth(stack_.size());
  // The frame remembers the container because cur_ moves on to its elements. The stack size
  // doubles as the nesting depth.
  stack_.push_back(Frame{cur_, 0, {}});
  return cur_->size();
}

bool ValueInput::next_element() {
  // The end of the array is what pops the frame. A caller must therefore go on until false is
  // returned, or the stack stays one level too deep and later calls work on the wrong container.
  auto& f = stack_.back();
  if (f.index < f.container->size()) {
    cur_ = &(*f.container)[f.index++];
    return true;
  }
  stack_.pop_back();
  return false;
}

std::size_t ValueInput::begin_object() {
  check_depth(stack_.size());
  stack_.push_back(Frame{cur_, 0, cur_->begin()});
  return cur_->size();
}

bool ValueInput::next_key(std::string& key) {
  auto& f = stack_.back();
  if (f.it != f.container->end()) {
    key = f.it.key();
    cur_ = &f.it.value();
    // The iterator moves on before the value is read, so a caller may ignore the value and simply
    // ask for the next key.
    ++f.it;
    return true;
  }
  stack_.pop_back();
  return false;
}

// Passing the stack size makes the copy count the containers around it: inside two open containers
// it starts at depth 2.
Content ValueInput::capture() { return content_from_json(*cur_, static_cast<int>(stack_.size())); }

// ---- buffered content -----------------------------------------------------------------------

Token ContentInput::peek() {
  switch (cur_->kind) {
    case Content::Kind::kNull:
      return Token::kNull;
    case Content::Kind::kBool:
      return Token::kBool;
    case Content::Kind::kUInt:
      return Token::kUInt;
    case Content::Kind::kInt:
      return Token::kInt;
    case Content::Kind::kFloat:
      return Token::kFloat;
    case Content::Kind::kString:
      return Token::kString;
    case Content::Kind::kSeq:
      return Token::kArray;
    case Content::Kind::kMap:
      return Token::kObject;
  }
  return Token::kNull;
}

// Integers are accepted as floats, so 3 reads as 3.0; one beyond 2^53 may be rounded. The default
// branch expects that peek has already reported kFloat.
double ContentInput::take_float() {
  switch (cur_->kind) {
    case Content::Kind::kUInt:
      return static_cast<double>(cur_->u);
    case Content::Kind::kInt:
      return static_cast<double>(cur_->i);
    default:
      return cur_->f;
  }
}

std::size_t ContentInput::begin_array() {
  check_depth(stack_.size());
  // The frame and cur_ point into the Content tree, which must outlive this input.
  stack_.push_back(Frame{cur_, 0});
  return cur_->seq.size();
}

bool ContentInput::next_element() {
  auto& f = stack_.back();
  if (f.index < f.container->seq.size()) {
    cur_ = &f.container->seq[f.index++];
    return true;
  }
  stack_.pop_back();
  return false;
}

std::size_t ContentInput::begin_object() {
  check_depth(stack_.size());
  stack_.push_back(Frame{cur_, 0});
  return cur_->map.size();
}

bool ContentInput::next_key(std::string& key) {
  auto& f = stack_.back();
  // Entries are walked in stored order and repeats are kept, which lets read_record notice a
  // duplicate key in buffered content.
  if (f.index < f.container->map.size()) {
    const auto& entry = f.container->map[f.index++];
    key = entry.key;
    cur_ = &entry.value;
    return true;
  }
  stack_.pop_back();
  return false;
}

}  // namespace orvel::contract::detail
