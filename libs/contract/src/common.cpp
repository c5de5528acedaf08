// Error texts, scalar type descriptions, AnyValue and JSON parsing with a nesting budget.
#include <charconv>
#include <cmath>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "codec_internal.h"

namespace orvel::contract {

namespace detail {

// The helpers below report through this throw, which is why they can be declared noreturn;
// parse_json catches it and turns it into a returned error.
void fail(DecodeErrorKind kind, std::string message) {
  throw DecodeFailure{DecodeError{kind, std::move(message)}};
}

void invalid_type(const std::string& found, std::string_view expected) {
  fail(DecodeErrorKind::kInvalidType,
       fmt::format("invalid type: {}, expected {}", found, expected));
}

void invalid_value(const std::string& found, std::string_view expected) {
  fail(DecodeErrorKind::kInvalidValue,
       fmt::format("invalid value: {}, expected {}", found, expected));
}

void invalid_length(std::size_t n, std::string_view expected) {
  fail(DecodeErrorKind::kInvalidLength, fmt::format("invalid length {}, expected {}", n, expected));
}

namespace {
// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string name_list(const std::vector<std::string>& names) {
  // An empty list would come out as a bare "one of ", so callers deal with that case before
  // calling.
  if (names.size() == 1) return "`" + names[0] + "`";
  if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += "`" + names[k] + "`";
  }
  return out;
}
}  // namespace

void unknown_variant(std::string_view name, const std::vector<std::string>& names) {
  if (names.empty()) {
    // fail() does not return, so the general message below is reached only with at least one name.
    fail(DecodeErrorKind::kUnknownVariant,
         fmt::format("unknown variant `{}`, there are no variants", name));
  }
  fail(DecodeErrorKind::kUnknownVariant,
       fmt::format("unknown variant `{}`, expected {}", name, name_list(names)));
}

void unknown_field(std::string_view key, const std::vector<std::string>& names) {
  if (names.empty()) {
    fail(DecodeErrorKind::kUnknownField,
         fmt::format("unknown field `{}`, there are no fields", key));
  }
  fail(DecodeErrorKind::kUnknownField,
       fmt::format("unknown field `{}`, expected {}", key, name_list(names)));
}

void missing_field(std::string_view key) {
  fail(DecodeErrorKind::kMissingField, fmt::format("missing field `{}`", key));
}

void duplicate_field(std::string_view key) {
  fail(DecodeErrorKind::kDuplicateField, fmt::format("duplicate field `{}`", key));
}

std::string in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", n);
}

std::string float_text(double value) {
  std::string s = fmt::format("{}", value);
  // The "n" keeps nan and inf from getting a suffix, and "e" does the same for exponents; 5 has
  // none of these characters and becomes "5.0".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Error texts show a number by its shortest digits: positional while the decimal point
// stays within 16 digits of the first one (1e3 is `1000.0`), scientific beyond (`1e-7`,
// `1.8446744073709552e19`); whole numbers keep ".0".
std::string found_float_text(double value) {
  // Infinities and NaN have no digits or exponent for the steps below to split.
  if (!std::isfinite(value)) return fmt::format("{}", value);
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, far
  // fewer than the buffer holds.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  // Drops the point to leave the bare digits: 1500 arrives as "1.5e+03" and leaves "15".
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus, so leaving it in would keep the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const long length = static_cast<long>(digits.size());
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  // Whole numbers: 1500 has digits "15" and point 4, so two zeros are added to give "1500.0". Zero
  // has digit "0" and point 1 and gives "0.0".
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and point 2.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small fractions: 0.00015 is 1.5e-4, so point is -3 and three zeros go before "15". The
    // smallest power of ten shown this way is 0.00001, with point -4.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // One digit goes before the decimal point, so the printed exponent is point - 1: 1e-7 has
    // point -6 and gives "1e-7".
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

// Quotes text for an error message: quote, backslash, tab, line feed, carriage return and
// NUL get their short escapes, other control characters (C0, DEL, C1) show as \u{hex}, so
// that a message stays on one line and shows what was sent.
std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    switch (c) {
      case '"':
        out += "\\\"";
        // Moves on to the next byte of the text, past the control character tests after the
        // switch.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && k + 1 < text.size() &&
               static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[k + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[k + 1]));
      // The second byte was used here and must not be copied again as text.
      ++k;
    } else {
      // Other bytes pass through one at a time, which keeps longer UTF-8 characters whole.
      out += text[k];
    }
  }
  out += '"';
  return out;
}

// Keeps a description for the rest of the program and returns a lasting reference. A deque does
// not move its elements on push_back, so references given out earlier stay valid, which a vector
// would not promise. The lock covers different types being set up on different threads. Equal
// descriptions are not merged.
const TypeInfo& intern(TypeInfo info) {
  static std::mutex mutex;
  static std::deque<TypeInfo> store;
  std::lock_guard lock(mutex);
  store.push_back(std::move(info));
  return store.back();
}

// Fields keep the order of the calls. Key and description are copied, so the views need to last
// only for the call.
void add_field(TypeInfo& record, std::string_view key, TypeRef type, Presence presence,
               std::string_view description, std::size_t offset) {
  record.fields.push_back(
      FieldInfo{std::string(key), type, presence, std::string(description), offset});
}

namespace {
// There is one static per T, whatever the arguments: the first call fixes shape and name, so a T
// must not be shared between two shapes.
template <class T>
const TypeInfo& scalar(Shape shape, const char* name) {
  static const TypeInfo& info = [&]() -> const TypeInfo& {
    TypeInfo i;
    i.shape = shape;
    i.name = name;
    i.ops = basic_ops<T>();
    if constexpr (std::is_same_v<T, std::string>) {
      // The pointer arrives untyped and must point at a std::string.
      i.ops.empty = [](const void* p) { return static_cast<const std::string*>(p)->empty(); };
    }
    return intern(std::move(i));
  }();
  return info;
}
}  // namespace

}  // namespace detail

const TypeInfo& TypeOf<bool>::get() { return detail::scalar<bool>(Shape::kBool, "bool"); }
const TypeInfo& TypeOf<std::int64_t>::get() {
  return detail::scalar<std::int64_t>(Shape::kI64, "i64");
}
const TypeInfo& TypeOf<std::int32_t>::get() {
  return detail::scalar<std::int32_t>(Shape::kI32, "i32");
}
const TypeInfo& TypeOf<std::uint64_t>::get() {
  return detail::scalar<std::uint64_t>(Shape::kU64, "u64");
}
const TypeInfo& TypeOf<std::uint32_t>::get() {
  return detail::scalar<std::uint32_t>(Shape::kU32, "u32");
}
const TypeInfo& TypeOf<std::uint16_t>::get() {
  return detail::scalar<std::uint16_t>(Shape::kU16, "u16");
}
const TypeInfo& TypeOf<std::uint8_t>::get() {
  return detail::scalar<std::uint8_t>(Shape::kU8, "u8");
}
const TypeInfo& TypeOf<double>::get() { return detail::scalar<double>(Shape::kF64, "f64"); }
const TypeInfo& TypeOf<float>::get() { return detail::scalar<float>(Shape::kF32, "f32"); }
const TypeInfo& TypeOf<std::string>::get() {
  return detail::scalar<std::string>(Shape::kString, "String");
}
const TypeInfo& TypeOf<Uuid>::get() { return detail::scalar<Uuid>(Shape::kUuid, "Uuid"); }
const TypeInfo& TypeOf<AnyValue>::get() {
  return detail::scalar<AnyValue>(Shape::kAny, "AnyValue");
}

// Works on a copy, so the flag does not reach the shared description of plain strings.
const TypeInfo& number_text() {
  static const TypeInfo info = [] {
    TypeInfo i = TypeOf<std::string>::get();
    i.digits_as_text = true;
    return i;
  }();
  return info;
}
const TypeInfo& optional_number_text() {
  static const TypeInfo info = [] {
    TypeInfo i = TypeOf<std::optional<std::string>>::get();
    // Stores the function itself, not its result. The operations copied from the optional string
    // still fit, as the inner value is a std::string in both cases.
    i.inner = &number_text;
    return i;
  }();
  return info;
}

// ---- AnyValue -------------------------------------------------------------------------------

AnyValue::AnyValue() : value_(std::make_unique<nlohmann::json>()) {}
AnyValue::AnyValue(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
// Copies through json(), so copying a moved-from value gives a null instead of following an empty
// pointer.
AnyValue::AnyValue(const AnyValue& other)
    : value_(std::make_unique<nlohmann::json>(other.json())) {}
// Leaves the source without storage; both json() accessors allow for that, so it then reads as
// null.
AnyValue::AnyValue(AnyValue&& other) noexcept : value_(std::move(other.value_)) {}
AnyValue& AnyValue::operator=(const AnyValue& other) {
  // The new copy is complete before the old value is released, so a failed allocation leaves this
  // object unchanged.
  if (this != &other) value_ = std::make_unique<nlohmann::json>(other.json());
  return *this;
}
AnyValue& AnyValue::operator=(AnyValue&& other) noexcept {
  value_ = std::move(other.value_);
  return *this;
}
AnyValue::~AnyValue() = default;

// Without storage it returns one shared null and allocates nothing, while the non-const form below
// creates storage because its caller may write to it.
const nlohmann::json& AnyValue::json() const {
  static const nlohmann::json kNull;
  return value_ ? *value_ : kNull;
}
nlohmann::json& AnyValue::json() {
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}
bool AnyValue::is_null() const { return json().is_null(); }
// Compares through json(), so a moved-from value equals an explicit null.
bool operator==(const AnyValue& a, const AnyValue& b) { return a.json() == b.json(); }

// ---- JSON parsing ---------------------------------------------------------------------------

std::expected<nlohmann::json, DecodeError> parse_json(std::string_view text) {
  // Declared outside the try so that the handler can still ask it where reading stopped. Refusal
  // of every repeated key is not switched on here.
  detail::TextInput in(text);
  try {
    nlohmann::json value = in.capture_json();
    // Refuses anything but white space after the value, so "1 2" fails instead of giving 1.
    in.finish();
    return value;
  } catch (detail::DecodeFailure& f) {
    f.error.message += in.position();
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace orvel::contract
