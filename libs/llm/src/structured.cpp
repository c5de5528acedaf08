// Structured answers against the task's own schema: validation with the exact number
// forms, the repairs of common model mistakes, the lenient reader of JSON written as text,
// and the check that logs what failed without showing the answer.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvel/base/ascii.h"
#include "orvel/base/decimal.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/llm/schema.h"

namespace orvel::llm {
namespace schema {
namespace {

using nlohmann::json;

// Goes by how the number is stored, not by its value: 3 passes, while 3.0 is held as a float and
// fails.
bool integer_form(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// A limit counts only when it is a non-negative number in integer form.
std::optional<std::uint64_t> limit(const json& schema, const char* key) {
  const auto it = schema.find(key);
  if (it == schema.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed text stores non-negative integers as unsigned, but a schema built in code may hold them
  // signed, so both forms are read. A negative limit, or one written 5.0, counts as absent.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// A missing or non-numeric member gives nothing, so the caller skips that bound instead of failing
// the value.
std::optional<double> number_member(const json& schema, const char* key) {
  const auto it = schema.find(key);
  if (it == schema.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The pointer looks into the schema itself, so it holds only while that schema lives and is not
// changed.
const json* list_member(const json& schema, const char* key) {
  const auto it = schema.find(key);
  return it != schema.end() && it->is_array() ? &*it : nullptr;
}

bool has_type(const json& schema, std::string_view name) {
  const auto names = type_names(schema);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Compares as double whatever form the number has. Like the other validators it returns nothing
// when the value passes and the path of the failure when it does not.
std::optional<std::string> validate_number(const json& schema, const json& value,
                                           const std::string& path) {
  const double v = value.get<double>();
  if (auto m = number_member(schema, "minimum"); m && v < *m) return path;
  if (auto m = number_member(schema, "maximum"); m && v > *m) return path;
  if (auto m = number_member(schema, "exclusiveMinimum"); m && !(v > *m)) return path;
  if (auto m = number_member(schema, "exclusiveMaximum"); m && !(v < *m)) return path;
  if (auto m = number_member(schema, "multipleOf")) {
    // A zero or negative step refuses each number, which also keeps the division below away from
    // zero.
    if (!(*m > 0)) return path;
    const double q = v / *m;
    // The quotient only has to be near a whole number, because decimal steps are inexact in
    // binary: 0.3 over 0.1 gives 2.9999999999999996 and passes, 0.35 over 0.1 gives about 3.5 and
    // fails.
    if (std::fabs(q - std::round(q)) > 1e-9) return path;
  }
  return std::nullopt;
}

// Checks the member counts first, then the required names, then each member, and stops at the
// first failure, so one path is reported even when several members are wrong.
std::optional<std::string> validate_object(const json& schema, const json& value,
                                           const std::string& path) {
  if (auto m = limit(schema, "maxProperties"); m && value.size() > *m) return path;
  if (auto m = limit(schema, "minProperties"); m && value.size() < *m) return path;
  if (const json* required = list_member(schema, "required")) {
    for (const auto& name : *required) {
      if (name.is_string() && !value.contains(name.get_ref<const std::string&>())) {
        // The path names the absent member, not the object around it: a missing "title" at the
        // root gives "/title".
        return path + "/" + name.get<std::string>();
      }
    }
  }
  const auto props = schema.find("properties");
  const bool has_props = props != schema.end() && props->is_object();
  const auto extra = schema.find("additionalProperties");
  for (const auto& [name, member] : value.items()) {
    const std::string at = path + "/" + name;
    // A declared member is judged by its own schema alone; additionalProperties applies only to
    // undeclared names. The contains test must come first, because operator[] on a const json
    // needs an existing key.
    if (has_props && props->contains(name)) {
      if (auto bad = validate_at((*props)[name], member, at)) return bad;
    } else if (extra != schema.end() && extra->is_object()) {
      if (auto bad = validate_at(*extra, member, at)) return bad;
    } else if (extra != schema.end() && extra->is_boolean() && !extra->get<bool>()) {
      // Only a literal false forbids undeclared members. With the keyword absent or true they pass
      // unchecked.
      return at;
    }
  }
  return std::nullopt;
}

// ---- the lenient reader ---------------------------------------------------------------

class Lenient {
 public:
  explicit Lenient(std::string_view text) : cps_(base::lossy_code_points(text)) {}

  std::optional<json> read() {
    auto value = lenient_value(0);
    if (!value) return std::nullopt;
    while (pos_ < cps_.size()) {
      const char32_t c = cps_[pos_];
      // Surplus closing brackets after the value are forgiven, so "[1]]}" still reads as [1];
      // other trailing text makes the read fail.
      if (!base::is_unicode_space(c) && c != U']' && c != U'}') return std::nullopt;
      ++pos_;
    }
    return value;
  }

 private:
  void skip_space() {
    while (pos_ < cps_.size() && base::is_unicode_space(cps_[pos_])) ++pos_;
  }

  std::optional<json> lenient_value(unsigned depth) {
    // Lists and objects pass depth + 1 for what they hold, so this bounds the recursion on deeply
    // nested text. Going past the bound fails the read rather than cutting the value short.
    if (depth > kMaxDepth) return std::nullopt;
    skip_space();
    if (pos_ >= cps_.size()) return std::nullopt;
    const char32_t c = cps_[pos_];
    if (c == U'"' || c == U'\'') {
      ++pos_;
      auto text = lenient_string(c);
      if (!text) return std::nullopt;
      return json(std::move(*text));
    }
    if (c == U'[') return read_list(depth);
    if (c == U'{') return read_object(depth);
    return bare_word();
  }

  // Commas are skipped wherever they stand and are not needed between elements, so "[1,,2,]" and
  // "[1 2]" both give [1,2].
  std::optional<json> read_list(unsigned depth) {
    ++pos_;
    json out = json::array();
    while (true) {
      skip_space();
      if (pos_ >= cps_.size()) return std::nullopt;
      const char32_t c = cps_[pos_];
      if (c == U',') {
        ++pos_;
      } else if (c == U']') {
        ++pos_;
        return out;
      } else if (c == U'}') {
        // A brace cannot close a list. Refusing it here keeps the list from being silently ended
        // by the bracket of an enclosing object.
        return std::nullopt;
      } else {
        auto element = lenient_value(depth + 1);
        if (!element) return std::nullopt;
        out.push_back(std::move(*element));
      }
    }
  }

  std::optional<json> read_object(unsigned depth) {
    ++pos_;
    json out = json::object();
    while (true) {
      skip_space();
      if (pos_ >= cps_.size()) return std::nullopt;
      const char32_t c = cps_[pos_];
      // A stray "]" is skipped like a comma, so an object survives a wrong bracket before its real
      // "}".
      if (c == U',' || c == U']') {
        ++pos_;
      } else if (c == U'}') {
        ++pos_;
        return out;
      } else if (c == U'"' || c == U'\'') {
        ++pos_;
        auto name = lenient_string(c);
        if (!name) return std::nullopt;
        skip_space();
        if (pos_ >= cps_.size() || cps_[pos_] != U':') return std::nullopt;
        ++pos_;
        auto member = lenient_value(depth + 1);
        if (!member) return std::nullopt;
        // When a name is repeated, the last member replaces the earlier one.
        out[*name] = std::move(*member);
      } else {
        // Names must be quoted; a bare word in name position ends the read.
        return std::nullopt;
      }
    }
  }

  // Takes the longest run of letters, digits, signs and dots, so "1e+5" is one word. Besides the
  // literals and their Python spellings only a valid JSON number is accepted: "-2.5" reads, "+5"
  // and "yes" do not.
  std::optional<json> bare_word() {
    std::string word;
    while (pos_ < cps_.size()) {
      const char32_t c = cps_[pos_];
      if (!(base::is_unicode_alphanumeric(c) || c == U'+' || c == U'-' || c == U'.')) break;
      base::append_utf8(word, c);
      ++pos_;
    }
    if (word == "true" || word == "True") return json(true);
    if (word == "false" || word == "False") return json(false);
    if (word == "null" || word == "None") return json(nullptr);
    // An empty word means the cursor stands on a character no value can start with. Failing here
    // also keeps the callers' loops from spinning without progress.
    if (word.empty()) return std::nullopt;
    // The last argument turns exceptions off, so bad text comes back as a discarded value, which
    // the next line tests.
    json number = json::parse(word, nullptr, false);
    if (number.is_discarded() || !number.is_number()) return std::nullopt;
    return number;
  }

  // What follows a quote closes the string: nothing or white space; then ":", "]" or "}";
  // or "," followed by nothing or by a quote, "[" or "{".
  bool closes_string(std::size_t at) const {
    while (at < cps_.size() && base::is_unicode_space(cps_[at])) ++at;
    if (at >= cps_.size()) return true;
    const char32_t c = cps_[at];
    if (c == U':' || c == U']' || c == U'}') return true;
    if (c != U',') return false;
    ++at;
    while (at < cps_.size() && base::is_unicode_space(cps_[at])) ++at;
    if (at >= cps_.size()) return true;
    const char32_t n = cps_[at];
    // A comma alone is not proof, since it may belong to the text. In 'rock 'n', roll' the quote
    // after n is followed by a comma and then r, so it stays text, and the string ends at the last
    // quote.
    return n == U'"' || n == U'\'' || n == U'[' || n == U'{';
  }

  // Expects the cursor just past the opening quote and leaves it past the closing one. Running out
  // of input before a closing quote fails, so a cut-off string is not passed on as if complete.
  std::optional<std::string> lenient_string(char32_t quote) {
    std::string out;
    while (true) {
      if (pos_ >= cps_.size()) return std::nullopt;
      const char32_t c = cps_[pos_++];
      // A double quote closes a double-quoted string at once, without looking ahead; inside a
      // single-quoted string it is plain text.
      if (c == U'"' && quote == U'"') return out;
      // An apostrophe closes either kind of string, but only if what follows looks like the end of
      // a value, so the one in 'it's' before the s is kept as text.
      if (c == U'\'' && closes_string(pos_)) return out;
      if (c != U'\\') {
        base::append_utf8(out, c);
        continue;
      }
      if (pos_ >= cps_.size()) return std::nullopt;
      const char32_t e = cps_[pos_++];
      // An escaped quote that stands where a string would end is taken as the closing quote. In
      // {"a\": 1} the colon follows, so the name reads as a.
      if (e == quote && closes_string(pos_)) return out;
      switch (e) {
        // These two escapes add nothing to the text.
        case U'b':
        case U'f':
          break;
        case U'n':
          out += '\n';
          break;
        case U'r':
          out += '\r';
          break;
        case U't':
          out += '\t';
          break;
        case U'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          base::append_utf8(out, *cp);
          break;
        }
        default:
          // An unknown escape keeps its character and loses the backslash, which also covers the
          // escaped quote, slash and backslash.
          base::append_utf8(out, e);
      }
    }
  }

  // Reads exactly four digits at the cursor and advances only on success.
  std::optional<char32_t> hex4() {
    if (pos_ + 4 > cps_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char32_t c = cps_[pos_ + i];
      // A plus sign in first place counts as a zero digit, so "+041" gives 0x41, the letter A.
      if (i == 0 && c == U'+') continue;
      std::uint32_t digit = 0;
      if (c >= U'0' && c <= U'9') {
        digit = c - U'0';
      } else if (c >= U'a' && c <= U'f') {
        digit = c - U'a' + 10;
      } else if (c >= U'A' && c <= U'F') {
        digit = c - U'A' + 10;
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    pos_ += 4;
    // Surrogates are not code points and have no UTF-8 form. Halves are not joined, so an escaped
    // pair becomes two replacement characters.
    if (value >= 0xD800 && value <= 0xDFFF) return U'\uFFFD';
    return static_cast<char32_t>(value);
  }

  std::u32string cps_;
  std::size_t pos_ = 0;
};

// ---- text repairs -------------------------------------------------------------------

std::optional<json> read_integer(std::string_view t) {
  const auto value = base::parse_decimal_i64(t);
  if (!value) return std::nullopt;
  return json(*value);
}

// Checks the whole shape before converting, so words such as "nan" or "inf" and tails such as
// "5kg" are refused. The result is stored as a float even for "42", which then does not match the
// integer type.
std::optional<json> read_float(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  // Digits may stand on either side of the dot, so ".5" and "5." pass, but a lone "." or sign does
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  const auto v = base::parse_decimal_double(t);
  // Well-formed text can still exceed the range of a double, as "1e999" does; such a reading is
  // refused because JSON has no infinity.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return json(*v);
}

// Strict parsing goes first so that correct JSON is not subject to the looser quote and comma
// rules.
std::optional<json> read_json_text(std::string_view t) {
  json strict = json::parse(t, nullptr, false);
  if (!strict.is_discarded()) return strict;
  return parse_lenient(t);
}

// A string where the schema does not take one: the first reading its types allow.
bool repair_text(const json& schema, json& value) {
  // If the schema takes strings, the text is left alone even when it looks like a number: "42"
  // stays text under ["string","integer"].
  if (!value.is_string() || has_type(schema, "string")) return false;
  const auto names = type_names(schema);
  const std::string t(base::trim_unicode_space(value.get_ref<const std::string&>()));
  auto allowed = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  std::optional<json> read;
  // Readings are tried from narrow to wide and the first success wins. With both integer and
  // number allowed, "42" becomes the integer 42, and the float reading is tried only if the
  // integer one fails.
  if (!read && allowed("integer") && !t.empty() && t != "+" && t != "-") read = read_integer(t);
  if (!read && allowed("number")) read = read_float(t);
  if (!read && allowed("boolean")) {
    if (base::ascii_iequals(t, "true")) read = json(true);
    if (base::ascii_iequals(t, "false")) read = json(false);
  }
  // The opening bracket only selects the reader; the result may be a list where an object is
  // wanted. That is left to the later steps of repair and to the validation that follows it.
  if (!read && (allowed("object") || allowed("array")) && !t.empty() &&
      (t.front() == '{' || t.front() == '[')) {
    read = read_json_text(t);
  }
  // Where null is allowed, blank text counts as null too. This comes last so that the other
  // readings have had their chance.
  if (!read && allowed("null") && (t.empty() || base::ascii_iequals(t, "null")))
    read = json(nullptr);
  if (!read) return false;
  value = std::move(*read);
  return true;
}

// Runs only on a string that no entry equals exactly. It compares normalized spellings and writes
// back the schema's own entry: "In Progress" matches "in-progress", since both become in_progress.
bool repair_enum(const json& schema, json& value) {
  if (!value.is_string()) return false;
  const json* list = list_member(schema, "enum");
  if (list == nullptr) return false;
  if (std::any_of(list->begin(), list->end(),
                  [&](const json& e) { return json_equal(e, value); })) {
    return false;
  }
  std::string candidate = value.get<std::string>();
  const auto trimmed = base::trim_unicode_space(candidate);
  // Unwraps a choice written as an object with one null member: the text {"high": null} yields the
  // candidate high.
  if (auto read = read_json_text(trimmed);
      read && read->is_object() && read->size() == 1 && read->begin()->is_null()) {
    candidate = read->begin().key();
  }
  const auto wanted = normalize_token(candidate);
  for (const auto& e : *list) {
    // If two entries normalize alike, the earlier one in the list is chosen.
    if (e.is_string() && normalize_token(e.get_ref<const std::string&>()) == wanted) {
      value = e;
      return true;
    }
  }
  return false;
}

bool repair_union(const json& members, json& value) {
  for (const auto& member : members) {
    // If one member already accepts the value, there is nothing to repair. For oneOf this also
    // holds when several accept it, so a value matching too many members is left as it is.
    if (!validate_at(member, value, "")) return false;
  }
  for (const auto& member : members) {
    // The null member is skipped, so the text "null" is not turned into a real null through that
    // branch.
    if (is_null_schema(member)) continue;
    // Each member gets a fresh copy, so a failed attempt leaves no trace on the next one or on the
    // caller's value. The first member whose repair changes the copy and then validates wins.
    json copy = value;
    if (repair(member, copy) && !validate_at(member, copy, "")) {
      value = std::move(copy);
      return true;
    }
  }
  return false;
}

// Works in place and judges nothing: it follows the schema along the value and removes nulls.
// References must already be inlined, since it does not follow them.
void drop_nulls_at(const json& schema, json& value) {
  if (!schema.is_object()) return;
  for (const char* key : {"anyOf", "oneOf"}) {
    const json* list = list_member(schema, key);
    if (list == nullptr || list->empty()) continue;
    const char* wanted = value.is_array() ? "items" : value.is_object() ? "properties" : nullptr;
    if (wanted == nullptr) continue;
    for (const auto& member : *list) {
      // The branch is chosen by shape, not by validation: the first member that has "items" for a
      // list or "properties" for an object is followed, and the rest are ignored.
      if (member.is_object() && member.contains(wanted)) {
        drop_nulls_at(member, value);
        break;
      }
    }
  }
  if (const json* all = list_member(schema, "allOf"); all != nullptr && !all->empty()) {
    for (const auto& member : *all) drop_nulls_at(member, value);
  }
  if (value.is_array()) {
    if (const auto items = schema.find("items"); items != schema.end()) {
      for (auto& element : value) drop_nulls_at(*items, element);
    }
  }
  const auto props = schema.find("properties");
  if (!value.is_object() || props == schema.end() || !props->is_object()) return;
  std::vector<std::string> required;
  if (const json* req = list_member(schema, "required")) {
    for (const auto& n : *req) {
      if (n.is_string()) required.push_back(n.get<std::string>());
    }
  }
  for (auto it = value.begin(); it != value.end();) {
    // Only a declared, non-required member is dropped, even if its schema allows null. With a and
    // b declared and b required, {"a":null,"b":null} becomes {"b":null}; undeclared nulls stay.
    const bool optional_null =
        it->is_null() && props->contains(it.key()) &&
        std::find(required.begin(), required.end(), it.key()) == required.end();
    if (optional_null) {
      // Erasing invalidates the current iterator, so the loop must continue from the one erase
      // returns.
      it = value.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [name, member] : value.items()) {
    if (props->contains(name)) drop_nulls_at((*props)[name], member);
  }
}

}  // namespace

// Stricter than the library's own comparison, which treats 1 and 1.0 as equal. The validators use
// it for enum, const and uniqueItems, so there the two count as different values.
bool json_equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (integer_form(a) != integer_form(b)) return false;
    if (!integer_form(a)) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const json& u = a.is_number_unsigned() ? a : b;
      const json& s = a.is_number_unsigned() ? b : a;
      const auto sv = s.get<std::int64_t>();
      // The sign is tested before the cast, because -1 cast to unsigned would equal the largest
      // 64-bit number.
      return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // This must follow the number branch: signed and unsigned integers have different types here,
  // yet may be equal.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes and unique names, finding each member of a in b is enough; no second pass
    // is needed.
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a.items()) {
      const auto other = b.find(name);
      if (other == b.end() || !json_equal(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool type_matches(std::string_view type, const json& value) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "string") return value.is_string();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "number") return value.is_number();
  // A float such as 5.0 does not count as an integer here; repair turns it into 5 first.
  if (type == "integer") return integer_form(value);
  // An unknown type name restricts nothing.
  return true;
}

// Gives one form for both spellings of "type", a single name or a list. No names means the schema
// states no type, so has_type is false for each name.
std::vector<std::string> type_names(const json& schema) {
  std::vector<std::string> out;
  if (!schema.is_object()) return out;
  const auto type = schema.find("type");
  if (type == schema.end()) return out;
  if (type->is_string()) out.push_back(type->get<std::string>());
  if (type->is_array()) {
    for (const auto& t : *type) {
      if (t.is_string()) out.push_back(t.get<std::string>());
    }
  }
  return out;
}

// Recognizes only the single-name form; a list such as ["null"] does not count here, but
// is_nullable catches it.
bool is_null_schema(const json& schema) {
  if (!schema.is_object()) return false;
  const auto type = schema.find("type");
  return type != schema.end() && type->is_string() && *type == "null";
}

bool is_nullable(const json& schema) {
  if (!schema.is_object()) return false;
  if (has_type(schema, "null")) return true;
  for (const char* key : {"anyOf", "oneOf"}) {
    if (const json* list = list_member(schema, key)) {
      for (const auto& m : *list) {
        if (is_null_schema(m) || is_nullable(m)) return true;
      }
    }
  }
  return false;
}

// Applies the keywords that fit any kind of value first, then those of the value's own kind, and
// returns the path of the first failure. It does not follow references, so callers pass a schema
// that inline_refs has resolved.
std::optional<std::string> validate_at(const json& schema, const json& value,
                                       const std::string& path) {
  if (!schema.is_object()) {
    // A false schema refuses everything; any other non-object schema accepts everything.
    if (schema.is_boolean() && !schema.get<bool>()) return path;
    return std::nullopt;
  }
  if (const auto type = schema.find("type"); type != schema.end()) {
    if (type->is_string() && !type_matches(type->get_ref<const std::string&>(), value)) {
      return path;
    }
    if (type->is_array() && !std::any_of(type->begin(), type->end(), [&](const json& t) {
          return t.is_string() && type_matches(t.get_ref<const std::string&>(), value);
        })) {
      return path;
    }
  }
  if (const json* list = list_member(schema, "enum")) {
    if (!std::any_of(list->begin(), list->end(),
                     [&](const json& e) { return json_equal(e, value); })) {
      return path;
    }
  }
  if (const auto c = schema.find("const"); c != schema.end() && !json_equal(*c, value)) {
    return path;
  }
  if (const json* list = list_member(schema, "anyOf")) {
    // The members' own failure paths are discarded, so a failed union is reported at the value
    // itself and not at a place inside one branch.
    if (!std::any_of(list->begin(), list->end(),
                     [&](const json& m) { return !validate_at(m, value, path); })) {
      return path;
    }
  }
  if (const json* list = list_member(schema, "oneOf")) {
    const auto n = std::count_if(list->begin(), list->end(),
                                 [&](const json& m) { return !validate_at(m, value, path); });
    // Exactly one member must accept: a value that fits two fails just like one that fits none.
    if (n != 1) return path;
  }
  if (const json* list = list_member(schema, "allOf")) {
    for (const auto& m : *list) {
      if (auto bad = validate_at(m, value, path)) return bad;
    }
  }
  if (const auto n = schema.find("not"); n != schema.end() && !validate_at(*n, value, path)) {
    return path;
  }
  if (schema.contains("pattern") && value.is_string()) return path;
  if (value.is_number()) return validate_number(schema, value, path);
  if (value.is_string()) {
    // Lengths count characters, not bytes, so "é" has length 1 although it takes two bytes.
    const auto length = base::utf8_char_count(value.get_ref<const std::string&>());
    if (auto m = limit(schema, "maxLength"); m && length > *m) return path;
    if (auto m = limit(schema, "minLength"); m && length < *m) return path;
    return std::nullopt;
  }
  if (value.is_array()) {
    if (auto m = limit(schema, "maxItems"); m && value.size() > *m) return path;
    if (auto m = limit(schema, "minItems"); m && value.size() < *m) return path;
    if (const auto u = schema.find("uniqueItems"); u != schema.end() && *u == true) {
      // Compares each pair, so the cost grows with the square of the length. Under json_equal, [1,
      // 1.0] has no duplicates.
      for (std::size_t i = 1; i < value.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (json_equal(value[i], value[j])) return path;
        }
      }
    }
    if (const auto items = schema.find("items"); items != schema.end()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto bad = validate_at(*items, value[i], path + "/" + std::to_string(i))) return bad;
      }
    }
    return std::nullopt;
  }
  if (value.is_object()) return validate_object(schema, value, path);
  return std::nullopt;
}

std::optional<std::string> validate(const json& schema, const json& value) {
  auto resolved = inline_refs(schema, schema, 0);
  // "#" marks a schema whose references could not be resolved. It cannot be mistaken for a value's
  // path, which is empty at the root and otherwise starts with "/".
  if (!resolved) return std::string("#");
  return validate_at(*resolved, value, "");
}

// A value that already validates is not touched. Otherwise a copy is repaired, and the caller's
// value is replaced only if that copy passes in full.
TolerantOutcome validate_tolerant(const json& schema, json& value) {
  auto resolved = inline_refs(schema, schema, 0);
  if (!resolved) return {Tolerance::kMismatch, "#"};
  auto bad = validate_at(*resolved, value, "");
  if (!bad) return {Tolerance::kValid, {}};
  json copy = value;
  if (repair(*resolved, copy) && !validate_at(*resolved, copy, "")) {
    value = std::move(copy);
    return {Tolerance::kRepaired, {}};
  }
  // Reports where the original value failed, not where the repaired copy did.
  return {Tolerance::kMismatch, std::move(*bad)};
}

// Changes the value in place and returns whether anything changed, not whether it is now valid;
// callers must validate afterwards. The steps run from the value itself down to its members,
// because an early step may produce the object or list that later ones work on.
bool repair(const json& schema, json& value) {
  if (!schema.is_object()) return false;
  if (const json* members = list_member(schema, "anyOf")) return repair_union(*members, value);
  if (const json* members = list_member(schema, "oneOf")) return repair_union(*members, value);
  bool changed = repair_text(schema, value);
  // The call stands left of || so that it runs even when something has already changed; the other
  // way round would skip it. The same order matters in the loops below.
  changed = repair_enum(schema, value) || changed;
  if (has_type(schema, "integer") && !has_type(schema, "number") && value.is_number_float()) {
    const double v = value.get<double>();
    // Below 2^53 a double holds each whole number exactly, so 5.0 becomes 5 without loss and the
    // cast cannot overflow. 5.5 stays as it is and fails validation.
    if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) {
      value = json(static_cast<std::int64_t>(v));
      changed = true;
    }
  }
  if (value.is_null() && has_type(schema, "array") && !has_type(schema, "null")) {
    value = json::array();
    changed = true;
  } else if (value.is_object() && has_type(schema, "array") && !has_type(schema, "object")) {
    // A lone object where a list is wanted becomes its only element, and the items loop at the end
    // then repairs that element.
    value = json::array({value});
    changed = true;
  }
  const auto props = schema.find("properties");
  if (value.is_object() && props != schema.end() && props->is_object()) {
    if (const json* required = list_member(schema, "required")) {
      for (const auto& name : *required) {
        if (!name.is_string()) continue;
        const auto& key = name.get_ref<const std::string&>();
        // Only a missing name with a declared schema can be filled, since the filler is chosen
        // from that schema.
        if (value.contains(key) || !props->contains(key)) continue;
        const json& declared = (*props)[key];
        // The list test comes first, so a member typed ["array","null"] gets [] rather than null.
        // Missing members of other kinds are not invented and remain a mismatch.
        if (declared.is_object() && has_type(declared, "array")) {
          value[key] = json::array();
          changed = true;
        } else if (is_nullable(declared)) {
          value[key] = nullptr;
          changed = true;
        }
      }
    }
    // Undeclared members are removed only where the schema literally forbids them.
    if (const auto extra = schema.find("additionalProperties");
        extra != schema.end() && *extra == false) {
      for (auto it = value.begin(); it != value.end();) {
        if (!props->contains(it.key())) {
          it = value.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
    }
    for (auto& [name, member] : value.items()) {
      if (props->contains(name)) changed = repair((*props)[name], member) || changed;
    }
  }
  if (value.is_array()) {
    if (const auto items = schema.find("items"); items != schema.end()) {
      for (auto& element : value) changed = repair(*items, element) || changed;
    }
  }
  return changed;
}

void drop_optional_nulls(const json& schema, json& value) {
  auto resolved = inline_refs(schema, schema, 0);
  // If the references cannot be resolved, the value is left unchanged and the caller is not told.
  if (!resolved) return;
  drop_nulls_at(*resolved, value);
}

std::optional<json> parse_lenient(std::string_view text) { return Lenient(text).read(); }

std::string normalize_token(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  // Trims a second time because blanks may have stood inside the quotes: a quoted " High-Risk "
  // ends as high_risk.
  std::string out = base::unicode_lower(base::trim_unicode_space(t), base::IllFormedUtf8::kKeep);
  for (char& c : out) {
    if (c == ' ' || c == '-') c = '_';
  }
  return out;
}

}  // namespace schema

// Keeps ASCII letters, "#", "/" and "_", so the shape of the path stays readable:
// "/items/12/naïve" becomes "/items/NN/na?ve". It stops after 80 code points, each adding one
// byte.
std::string redact_path(std::string_view path) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < path.size() && count < 80; ++count) {
    const auto ch = base::decode_utf8_lossy(path, pos);
    const char32_t c = ch.cp;
    pos += ch.length;
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'#' || c == U'/' ||
        c == U'_') {
      out += static_cast<char>(c);
    } else if (c >= U'0' && c <= U'9') {
      out += 'N';
    } else {
      out += '?';
    }
  }
  return out;
}

// May rewrite value: after a repair the caller holds the repaired answer, and after a mismatch the
// original one. Both outcomes are logged without the value.
std::expected<void, LlmError> check_structured(const nlohmann::json& schema, nlohmann::json& value,
                                               Task task) {
  constexpr std::string_view kDiag = "orvel_diag::ai";
  const auto outcome = schema::validate_tolerant(schema, value);
  switch (outcome.outcome) {
    case schema::Tolerance::kValid:
      return {};
    case schema::Tolerance::kRepaired:
      log::info(kDiag, "llm output repaired to its schema", {{"task", task_log_name(task)}});
      return {};
    case schema::Tolerance::kMismatch:
      break;
  }
  log::info(kDiag, "llm output does not match its schema",
            {{"task", task_log_name(task)}, {"path", redact_path(outcome.path)}});
  // The error carries only a fixed text; the redacted path goes to the log alone.
  return std::unexpected(LlmError::invalid_output("schema mismatch"));
}

}  // namespace orvel::llm
