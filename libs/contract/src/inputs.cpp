// The three reading inputs: a parsed JSON value, buffered content and JSON text.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "codec_internal.h"

namespace orvel::contract::detail {

namespace {

void check_depth(std::size_t depth) {
  if (depth + 1 >= static_cast<std::size_t>(kNestingBudget)) {
    fail(DecodeErrorKind::RecursionLimit, "recursion limit exceeded");
  }
}

}  // namespace

std::string Input::found() {
  switch (peek()) {
    case Token::Null:
      take_null();
      return "null";
    case Token::Bool:
      return take_bool() ? "boolean `true`" : "boolean `false`";
    case Token::UInt:
      return "integer `" + std::to_string(take_uint()) + "`";
    case Token::Int:
      return "integer `" + std::to_string(take_int()) + "`";
    case Token::Float:
      return "floating point `" + found_float_text(take_float()) + "`";
    case Token::String:
      return "string " + quoted_string(take_string());
    case Token::Array:
      return "sequence";
    case Token::Object:
      return "map";
  }
  return "value";
}

Content content_from_json(const nlohmann::json& value, int depth) {
  Content c;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      c.kind = Content::Kind::Bool;
      c.b = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      c.kind = Content::Kind::UInt;
      c.u = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto i = value.get<std::int64_t>();
      if (i >= 0) {
        c.kind = Content::Kind::UInt;
        c.u = static_cast<std::uint64_t>(i);
      } else {
        c.kind = Content::Kind::Int;
        c.i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      c.kind = Content::Kind::Float;
      c.f = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      c.kind = Content::Kind::String;
      c.s = value.get<std::string>();
      break;
    case nlohmann::json::value_t::binary:
      invalid_type("byte array", "a JSON value");
    case nlohmann::json::value_t::array:
      check_depth(static_cast<std::size_t>(depth));
      c.kind = Content::Kind::Seq;
      c.seq.reserve(std::min<std::size_t>(value.size(), kReserveBytes / sizeof(Content)));
      for (const auto& e : value) c.seq.push_back(content_from_json(e, depth + 1));
      break;
    case nlohmann::json::value_t::object:
      check_depth(static_cast<std::size_t>(depth));
      c.kind = Content::Kind::Map;
      c.map.reserve(std::min<std::size_t>(value.size(), kMaxReservedEntries));
      for (auto it = value.begin(); it != value.end(); ++it) {
        c.map.emplace_back(it.key(), content_from_json(it.value(), depth + 1));
      }
      break;
  }
  return c;
}

nlohmann::json json_from_content(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null:
      return nullptr;
    case Content::Kind::Bool:
      return c.b;
    case Content::Kind::UInt:
      return c.u;
    case Content::Kind::Int:
      return c.i;
    case Content::Kind::Float:
      return c.f;
    case Content::Kind::String:
      return c.s;
    case Content::Kind::Seq: {
      auto out = nlohmann::json::array();
      for (const auto& e : c.seq) out.push_back(json_from_content(e));
      return out;
    }
    case Content::Kind::Map: {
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
      return Token::Bool;
    case nlohmann::json::value_t::number_unsigned:
      return Token::UInt;
    case nlohmann::json::value_t::number_integer:
      return cur_->get<std::int64_t>() >= 0 ? Token::UInt : Token::Int;
    case nlohmann::json::value_t::number_float:
      return Token::Float;
    case nlohmann::json::value_t::string:
      return Token::String;
    case nlohmann::json::value_t::array:
      return Token::Array;
    case nlohmann::json::value_t::object:
      return Token::Object;
    default:
      return Token::Null;
  }
}

std::size_t ValueInput::begin_array() {
  check_depth(stack_.size());
  stack_.push_back(Frame{cur_, 0, {}});
  return cur_->size();
}

bool ValueInput::next_element() {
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
    ++f.it;
    return true;
  }
  stack_.pop_back();
  return false;
}

Content ValueInput::capture() { return content_from_json(*cur_, static_cast<int>(stack_.size())); }

// ---- buffered content -----------------------------------------------------------------------

Token ContentInput::peek() {
  switch (cur_->kind) {
    case Content::Kind::Null:
      return Token::Null;
    case Content::Kind::Bool:
      return Token::Bool;
    case Content::Kind::UInt:
      return Token::UInt;
    case Content::Kind::Int:
      return Token::Int;
    case Content::Kind::Float:
      return Token::Float;
    case Content::Kind::String:
      return Token::String;
    case Content::Kind::Seq:
      return Token::Array;
    case Content::Kind::Map:
      return Token::Object;
  }
  return Token::Null;
}

double ContentInput::take_float() {
  switch (cur_->kind) {
    case Content::Kind::UInt:
      return static_cast<double>(cur_->u);
    case Content::Kind::Int:
      return static_cast<double>(cur_->i);
    default:
      return cur_->f;
  }
}

std::size_t ContentInput::begin_array() {
  check_depth(stack_.size());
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
  if (f.index < f.container->map.size()) {
    const auto& entry = f.container->map[f.index++];
    key = entry.first;
    cur_ = &entry.second;
    return true;
  }
  stack_.pop_back();
  return false;
}

}  // namespace orvel::contract::detail
