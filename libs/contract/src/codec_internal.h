// Internal machinery of the codec engine: buffered content, the three reading inputs and
// the error helpers. Reading failures unwind as DecodeFailure inside the library only; the
// public entry points turn them into DecodeError values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"

namespace orvel::contract::detail {

// Arrays and objects read into typed values may nest this deep; the next level fails.
inline constexpr int kNestingBudget = 128;
// Reserve no more than 1 MiB ahead of the elements actually read.
inline constexpr std::size_t kReserveBytes = 1 << 20;
inline constexpr std::size_t kMaxReservedEntries = 16384;

// A JSON value captured without knowing its type: object entries keep their order and
// repeats.
struct ContentEntry;

struct Content {
  enum class Kind : std::uint8_t { kNull, kBool, kUInt, kInt, kFloat, kString, kSeq, kMap };
  Kind kind = Kind::kNull;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Content> seq;
  // A record of its own rather than std::pair, which may not hold the still incomplete
  // Content (clang refuses it).
  std::vector<ContentEntry> map;
};

// One key of a map and its value, in the order given.
struct ContentEntry {
  std::string key;
  Content value;
};

Content content_from_json(const nlohmann::json& value, int depth = 0);
nlohmann::json json_from_content(const Content& content);

struct DecodeFailure {
  DecodeError error;
  bool positioned = false;  // the text position is in the message already
};
struct EncodeFailure {
  std::string message;
};

[[noreturn]] void fail(DecodeErrorKind kind, std::string message);
[[noreturn]] void invalid_type(const std::string& found, std::string_view expected);
[[noreturn]] void invalid_value(const std::string& found, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t n, std::string_view expected);
[[noreturn]] void unknown_variant(std::string_view name, const std::vector<std::string>& names);
[[noreturn]] void unknown_field(std::string_view key, const std::vector<std::string>& names);
[[noreturn]] void missing_field(std::string_view key);
[[noreturn]] void duplicate_field(std::string_view key);

// "N elements in sequence" / "1 element in sequence".
std::string in_sequence(std::size_t n);
std::string float_text(double value);         // shortest form, keeping ".0" on whole numbers
std::string found_float_text(double value);   // for error texts: 1e3 is `1000.0`
std::string quoted_string(std::string_view);  // for error texts: "a\tb"

enum class Token : std::uint8_t { kNull, kBool, kUInt, kInt, kFloat, kString, kArray, kObject };
enum class Mode : std::uint8_t { kValue, kBuffered, kText };

inline constexpr std::size_t kUnknownSize = std::numeric_limits<std::size_t>::max();

// A cursor over one JSON value tree. peek() tells the kind of the next value; take_*()
// consume it; containers are walked with begin_*() and next_*() (false consumes the end).
class Input {
 public:
  virtual ~Input() = default;
  virtual Mode mode() const = 0;
  virtual Token peek() = 0;
  virtual bool take_bool() = 0;
  virtual std::uint64_t take_uint() = 0;
  virtual std::int64_t take_int() = 0;
  virtual double take_float() = 0;
  virtual std::string take_string() = 0;
  virtual void take_null() = 0;
  virtual std::size_t begin_array() = 0;  // element count, or kUnknownSize
  virtual bool next_element() = 0;
  virtual std::size_t begin_object() = 0;  // entry count, or kUnknownSize
  virtual bool next_key(std::string& key) = 0;
  virtual void skip() = 0;
  virtual Content capture() = 0;
  virtual nlohmann::json capture_json() { return json_from_content(capture()); }

  // Describes the next value for an error text ("integer `5`", "map"); scalars are
  // consumed so that text positions point past them.
  std::string found();
};

class ValueInput final : public Input {
 public:
  explicit ValueInput(const nlohmann::json& root) : cur_(&root) {}
  Mode mode() const override { return Mode::kValue; }
  Token peek() override;
  bool take_bool() override { return cur_->get<bool>(); }
  std::uint64_t take_uint() override { return cur_->get<std::uint64_t>(); }
  std::int64_t take_int() override { return cur_->get<std::int64_t>(); }
  double take_float() override { return cur_->get<double>(); }
  std::string take_string() override { return cur_->get<std::string>(); }
  void take_null() override {}
  std::size_t begin_array() override;
  bool next_element() override;
  std::size_t begin_object() override;
  bool next_key(std::string& key) override;
  void skip() override {}
  Content capture() override;
  nlohmann::json capture_json() override { return *cur_; }

 private:
  struct Frame {
    const nlohmann::json* container;
    std::size_t index;
    nlohmann::json::const_iterator it;
  };
  const nlohmann::json* cur_;
  std::vector<Frame> stack_;
};

class ContentInput final : public Input {
 public:
  explicit ContentInput(const Content& root) : cur_(&root) {}
  Mode mode() const override { return Mode::kBuffered; }
  Token peek() override;
  bool take_bool() override { return cur_->b; }
  std::uint64_t take_uint() override { return cur_->u; }
  std::int64_t take_int() override { return cur_->i; }
  double take_float() override;
  std::string take_string() override { return cur_->s; }
  void take_null() override {}
  std::size_t begin_array() override;
  bool next_element() override;
  std::size_t begin_object() override;
  bool next_key(std::string& key) override;
  void skip() override {}
  Content capture() override { return *cur_; }

 private:
  struct Frame {
    const Content* container;
    std::size_t index;
  };
  const Content* cur_;
  std::vector<Frame> stack_;
};

// Reads straight from JSON text, one pass, no parsed value built first.
class TextInput final : public Input {
 public:
  explicit TextInput(std::string_view text) : text_(text) {}
  // Text from outside the process: a key repeated in any object is refused, in free
  // values, buffered bodies and skipped values too; otherwise only a record's own keys
  // are checked.
  void refuse_every_repeat() { every_repeat_refused_ = true; }
  Mode mode() const override { return Mode::kText; }
  Token peek() override;
  bool take_bool() override;
  std::uint64_t take_uint() override;
  std::int64_t take_int() override;
  double take_float() override;
  std::string take_string() override;
  void take_null() override;
  std::size_t begin_array() override;
  bool next_element() override;
  std::size_t begin_object() override;
  bool next_key(std::string& key) override;
  void skip() override;
  Content capture() override;
  nlohmann::json capture_json() override;

  // Fails unless only white space is left.
  void finish();
  // Fails on the next character: an array goes on past its declared elements.
  [[noreturn]] void fail_trailing();
  // " at line L column C" for the current position.
  std::string position() const;

 private:
  struct Number {
    Token kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  void skip_ws();
  [[noreturn]] void syntax(std::string message);
  void enter();
  Number parse_number();
  // A skipped string (`skipped`) may hold escaped lone surrogates, which JSON's grammar
  // allows; they come back as their three-byte forms, only to tell skipped keys apart.
  std::string parse_string(bool skipped = false);
  void expect_word(std::string_view word);
  void take_colon();
  bool next_entry(char close, const char* eof, const char* expected);
  Content capture_at(int depth);

  std::string_view text_;
  bool every_repeat_refused_ = false;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // One entry per open container: whether its first element or key was read.
  std::vector<bool> started_;
  // The keys met so far in each open object, kept only when every repeat is refused.
  std::vector<std::set<std::string>> object_keys_;
  bool colon_pending_ = false;
  // Inside skip(): a number too large for a double is read over rather than refused.
  bool skipping_ = false;
  bool have_number_ = false;
  Number number_{};
};

// The generic reader: reads `type` from the input into `out`.
void read(const TypeInfo& type, Input& in, void* out);

// Pieces of the reader shared by the record and union readers.
// `what` is "struct Name" or "struct variant Union::Variant".
void read_record(const TypeInfo& rec, Input& in, void* out, const std::string& what);
void read_unit(Input& in, std::string_view expected);  // null, or {} from buffered content
// Names a value by text or by a single-key object; inside the object the input is left
// at the key's value (*in_object set).
std::size_t read_enum_index(const std::vector<std::string>& names, Input& in, bool* in_object);
void end_single_key_object(Input& in);
// The whole enumeration value: its name, or the single-key object around a unit.
std::size_t read_enum_value(const std::vector<std::string>& names, Input& in);
std::size_t read_variant_identifier(const std::vector<std::string>& names, Input& in,
                                    bool index_allowed = true);
[[noreturn]] void read_extra_elements(Input& in, std::size_t total, std::size_t declared);
void read_internal_union(const TypeInfo& u, Input& in, void* out);
void read_external_union(const TypeInfo& u, Input& in, void* out);
void read_untagged_union(const TypeInfo& u, Input& in, void* out);
void read_patch(const TypeInfo& t, Input& in, void* out);

}  // namespace orvel::contract::detail
