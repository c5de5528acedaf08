#include "orvel/mcp/hello.h"

#include <array>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::mcp {
namespace {

// Reads the hello in one pass without building a document, so that an ignored member may
// nest as deep as the line allows.
class HelloReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  bool null() override { return scalar(Kind::kNull, {}); }
  bool boolean(bool) override { return scalar(Kind::kOther, {}); }
  bool number_integer(json::number_integer_t) override { return scalar(Kind::kOther, {}); }
  bool number_unsigned(json::number_unsigned_t value) override {
    return scalar(Kind::kUnsigned, {}, value);
  }
  bool number_float(json::number_float_t, const json::string_t&) override {
    return scalar(Kind::kOther, {});
  }
  bool string(json::string_t& value) override { return scalar(Kind::kString, value); }
  bool binary(json::binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (depth_ == 0) form_ = Form::kObject;
    if (!open_container()) return false;
    ++depth_;
    object_keys_.emplace_back();
    return true;
  }
  bool end_object() override {
    object_keys_.pop_back();
    return close_container();
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) form_ = Form::kArray;
    if (!open_container()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override { return close_container(); }

  bool key(json::string_t& key) override {
    // A repeated key of the hello itself refuses the line; an ignored member is read over
    // whatever it holds.
    if (depth_ != 1) return true;
    if (!object_keys_.back().insert(key).second) return false;
    slot_ = Slot::kSkip;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (key != kKeys[i]) continue;
      seen_[i] = true;
      slot_ = static_cast<Slot>(i);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<Hello> result() const {
    if (form_ == Form::kArray && elements_ > 3) return std::nullopt;
    if (!seen_[0] || !seen_[2]) return std::nullopt;
    return hello_;
  }

 private:
  enum class Kind : std::uint8_t { kNull, kUnsigned, kString, kOther };
  enum class Form : std::uint8_t { kNone, kObject, kArray };
  enum class Slot : std::uint8_t { kVersion, kClient, kToken, kSkip };
  static constexpr std::array<std::string_view, 3> kKeys = {"orvelHello", "client", "token"};

  // A container is only ever the root or inside a skipped member.
  bool open_container() {
    if (depth_ == 0) return true;
    if (depth_ == 1 && current_slot() != Slot::kSkip) return false;
    return true;
  }
  bool close_container() {
    --depth_;
    return true;
  }

  // Which field a value at depth 1 fills: by key in the object form, by position in the
  // array form (whose fourth element refuses the line).
  Slot current_slot() {
    if (form_ == Form::kObject) return slot_;
    const std::size_t index = elements_++;
    if (index >= 3) return Slot::kSkip;
    seen_[index] = true;
    return static_cast<Slot>(index);
  }

  bool scalar(Kind kind, const std::string& text, std::uint64_t number = 0) {
    if (depth_ == 0) return false;  // the line must be an object or an array
    if (depth_ != 1) return true;
    const Slot slot = current_slot();
    if (form_ == Form::kArray && elements_ > 3) return false;
    switch (slot) {
      case Slot::kVersion:
        if (kind != Kind::kUnsigned || number > std::numeric_limits<std::uint32_t>::max()) {
          return false;
        }
        hello_.version = static_cast<std::uint32_t>(number);
        return true;
      case Slot::kClient:
        if (kind == Kind::kNull) {
          hello_.client.reset();
          return true;
        }
        if (kind != Kind::kString) return false;
        hello_.client = text;
        return true;
      case Slot::kToken:
        if (kind != Kind::kString) return false;
        hello_.token = text;
        return true;
      case Slot::kSkip:
        return true;
    }
    return false;
  }

  Hello hello_;
  std::array<bool, 3> seen_{};
  std::vector<std::set<std::string, std::less<>>> object_keys_;
  Form form_ = Form::kNone;
  Slot slot_ = Slot::kSkip;
  std::size_t depth_ = 0;
  std::size_t elements_ = 0;
};

}  // namespace

std::string_view refusal_text(HelloRefusal refusal) {
  switch (refusal) {
    case HelloRefusal::kMalformed:
      return "malformed";
    case HelloRefusal::kUnauthorized:
      return "unauthorized";
    case HelloRefusal::kDisabled:
      return "disabled";
  }
  return "malformed";
}

std::optional<Hello> read_hello(std::string_view line) {
  // The parser would step over a leading byte-order mark; the line allows only white space
  // before its value.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser also takes a NUL byte for the end of its input, which would let anything
  // after it through; JSON holds none outside its strings, and in them only escaped.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  HelloReader reader;
  bool read = false;
  try {
    read = nlohmann::json::sax_parse(line, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!read) return std::nullopt;
  return reader.result();
}

std::string hello_answer(std::optional<HelloRefusal> refusal) {
  if (!refusal) return "{\"ok\":true,\"orvelHello\":1}\n";
  return "{\"error\":\"" + std::string(refusal_text(*refusal)) +
         "\",\"ok\":false,\"orvelHello\":1}\n";
}

}  // namespace orvel::mcp
