// The generic writers: a JSON value (keys end up in byte order) and compact text (keys in
// declaration order, a union's tag first).
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "codec_internal.h"
#include "orvel/base/json_string.h"

namespace orvel::contract::detail {

namespace {

// Steps from the start of a record to one of its fields by the byte offset kept in the type
// description. record must point at an object of the type that f was taken from, since nothing
// here can check it.
const void* cfield(const void* record, const FieldInfo& f) {
  return static_cast<const char*>(record) + f.offset;
}

// Decides emptiness by shape and looks through newtypes, so a newtype over an empty list is itself
// empty. Numbers, booleans, records and unions fall to the default and are not empty: a 0 or false
// is still written even where the field's presence omits empty values. An optional that holds an
// empty list counts as present.
bool is_empty(const TypeInfo& t, const void* p) {
  switch (t.shape) {
    case Shape::kOptional:
      return t.ops.index(p) == 0;
    case Shape::kList:
    case Shape::kMap:
      return t.ops.size(p) == 0;
    case Shape::kString:
      return t.ops.empty(p);
    case Shape::kNewtype:
      return is_empty(t.inner(), t.ops.cinner(p));
    case Shape::kAny:
      // A type with its own to_json is not looked into, so it is written even if it would come out
      // as null.
      return !t.ops.to_json && static_cast<const AnyValue*>(p)->is_null();
    default:
      return false;
  }
}

// Whether a record key is left out when written.
bool skipped(const FieldInfo& f, const void* record) {
  if (f.presence == Presence::kOmitEmpty || f.presence == Presence::kOmitEmptyNotNull) {
    return is_empty(f.type(), cfield(record, f));
  }
  if (f.presence == Presence::kPatchKeep) {
    const TypeInfo& t = f.type();
    // Index 0 is keep, the first entry of kNames in value_of; leaving the key out says the same as
    // writing it.
    return t.shape == Shape::kPatch && t.ops.index(cfield(record, f)) == 0;
  }
  return false;
}

void check_text(const std::string& s) {
  if (!base::is_valid_utf8(s)) throw EncodeFailure{"text is not valid UTF-8"};
}

// A unit is a variant whose body is a record without fields. A newtype body is not a unit, even if
// the type it wraps has no fields.
bool is_unit(const VariantInfo& v) {
  return v.body->shape == Shape::kRecord && v.body->fields.empty();
}

// ---- JSON value -----------------------------------------------------------------------------

nlohmann::json value_of(const TypeInfo& t, const void* p);

// Adds to an object that exists already, so union_value can fill the same object that gets the
// tag.
void record_into(const TypeInfo& rec, const void* p, nlohmann::json& obj) {
  for (const auto& f : rec.fields) {
    if (skipped(f, p)) continue;
    obj[f.key] = value_of(f.type(), cfield(p, f));
  }
}

// Walks the map through ops.each. The callback captures nothing, so what it needs, the item type
// and the target object, travels through the void pointer as a Ctx on this stack frame.
nlohmann::json map_value(const TypeInfo& t, const void* p) {
  struct Ctx {
    const TypeInfo* item;
    nlohmann::json* obj;
  };
  auto obj = nlohmann::json::object();
  Ctx ctx{&t.inner(), &obj};
  t.ops.each(
      p,
      [](void* c, const std::string& k, const void* v) {
        auto* x = static_cast<Ctx*>(c);
        check_text(k);
        (*x->obj)[k] = value_of(*x->item, v);
      },
      &ctx);
  return obj;
}

// A union as its style tags it: in the body, around it, or not at all.
nlohmann::json union_value(const TypeInfo& t, const void* p) {
  const std::size_t k = t.ops.index(p);
  const VariantInfo& v = t.variants[k];
  const void* payload = t.ops.payload(p);
  nlohmann::json body;
  // A newtype body stands for what it wraps, so the wrapped value is written and no object is put
  // around it.
  if (v.body->shape == Shape::kNewtype) {
    body = value_of(v.body->inner(), v.body->ops.cinner(payload));
  } else {
    body = nlohmann::json::object();
    record_into(*v.body, payload, body);
  }
  switch (t.style) {
    case UnionStyle::kInternal:
      // The tag is added last, yet its place in the object follows from the key order. body has to
      // be an object by now: the library's operator[] throws for a string key on a list, text or
      // number, and write_value reports that as an error.
      body[t.tag_key] = v.name;
      return body;
    case UnionStyle::kExternal:
      if (is_unit(v)) return v.name;
      // object() asks for an object outright; a bare braced list would leave the library to choose
      // between object and array.
      return nlohmann::json::object({{v.name, std::move(body)}});
    case UnionStyle::kUntagged:
      return is_unit(v) ? nlohmann::json(nullptr) : body;
  }
  return body;
}

// The recursive core of write_value: the type description says how to read the bytes behind p, and
// nested values go through here again. p must point at a value of exactly that type. An optional,
// a list or a map hands its content on with t.inner(), a record each field with the type of that
// field.
nlohmann::json value_of(const TypeInfo& t, const void* p) {
  switch (t.shape) {
    case Shape::kBool:
      return *static_cast<const bool*>(p);
    case Shape::kI64:
      return *static_cast<const std::int64_t*>(p);
    case Shape::kI32:
      return *static_cast<const std::int32_t*>(p);
    case Shape::kU64:
      return *static_cast<const std::uint64_t*>(p);
    case Shape::kU32:
      return *static_cast<const std::uint32_t*>(p);
    case Shape::kU16:
      return *static_cast<const std::uint16_t*>(p);
    case Shape::kU8:
      return *static_cast<const std::uint8_t*>(p);
    case Shape::kF64: {
      // JSON has no infinity or NaN: such a number is written as null.
      double d = *static_cast<const double*>(p);
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case Shape::kF32: {
      float f = *static_cast<const float*>(p);
      if (!std::isfinite(f)) return nullptr;
      // Widening is exact but shows the digits of the double: 0.1f becomes 0.10000000149011612
      // here, while text_of prints 0.1 for the same value.
      return static_cast<double>(f);
    }
    case Shape::kString: {
      const auto& s = *static_cast<const std::string*>(p);
      check_text(s);
      return s;
    }
    case Shape::kUuid:
      return static_cast<const Uuid*>(p)->to_string();
    case Shape::kAny: {
      if (!t.ops.to_json) return static_cast<const AnyValue*>(p)->json();
      nlohmann::json kept;
      t.ops.to_json(p, kept);
      return kept;
    }
    case Shape::kNewtype:
      return value_of(t.inner(), t.ops.cinner(p));
    case Shape::kOptional: {
      const void* v = t.ops.payload(p);
      return v ? value_of(t.inner(), v) : nlohmann::json(nullptr);
    }
    case Shape::kList: {
      auto arr = nlohmann::json::array();
      const TypeInfo& item = t.inner();
      const std::size_t n = t.ops.size(p);
      for (std::size_t k = 0; k < n; ++k) arr.push_back(value_of(item, t.ops.at(p, k)));
      return arr;
    }
    case Shape::kMap:
      return map_value(t, p);
    case Shape::kRecord: {
      auto obj = nlohmann::json::object();
      record_into(t, p, obj);
      return obj;
    }
    case Shape::kEnum:
      return t.values[t.ops.index(p)];
    case Shape::kUnion:
      return union_value(t, p);
    case Shape::kPatch: {
      const std::size_t k = t.ops.index(p);
      static const char* const kNames[] = {"keep", "set", "clear"};
      auto obj = nlohmann::json::object({{"type", kNames[k]}});
      // Index 1 is set, the one state with a value: a patch comes out as {"type":"set","value":5}
      // or as its type alone.
      if (k == 1) obj["value"] = value_of(t.inner(), t.ops.payload(p));
      return obj;
    }
  }
  return nullptr;
}

// ---- compact text ---------------------------------------------------------------------------

void text_of(const TypeInfo& t, const void* p, std::string& out);

// first belongs to the whole object being written: a comma goes before each key but the first, so
// skipped fields leave no stray comma.
void key_text(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  base::append_json_string(out, key, base::JsonShortEscapes::kAll);
  out += ':';
}

// Writes the fields without braces, so a caller can put a tag in front and go on with the same
// first flag.
void record_text(const TypeInfo& rec, const void* p, std::string& out, bool& first) {
  for (const auto& f : rec.fields) {
    if (skipped(f, p)) continue;
    key_text(out, first, f.key);
    text_of(f.type(), cfield(p, f), out);
  }
}

void string_text(const std::string& s, std::string& out) {
  check_text(s);
  base::append_json_string(out, s, base::JsonShortEscapes::kAll);
}

// A finite double in the shortest digits that read back as it, laid out as the JSON library
// lays its numbers out (positional from 1e-4 up to fifteen integer digits, an exponent of at
// least two digits beyond).
std::string shortest_double(double d) {
  std::string out;
  // signbit also catches minus zero, which compares equal to 0 and comes out as -0.0.
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  if (d == 0) return out + "0.0";
  char buf[64];
  // Without a precision to_chars gives the fewest digits that read back as d, for example 1.5e+03
  // for 1500. Then digits is 15 and exponent is 3, so n is 4.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // The sign after e is stepped over because from_chars does not accept a plus; a minus is applied
  // to the parsed number below.
  const std::string_view power = sci.substr(e + 2);
  std::from_chars(power.data(), power.data() + power.size(), exponent);
  if (sci[e + 1] == '-') exponent = -exponent;
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // where the decimal point falls in the digits
  constexpr int kMaxPositional = 15;
  // Whole numbers: 1500 has two digits and n = 4, so two zeros are added and the text is 1500.0.
  // 1e15 has n = 16 and goes to the exponent form instead.
  if (k <= n && n <= kMaxPositional) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxPositional) {
    // 12.5 has the digits 125 and n = 2: 12, the point, then 5. The second append takes a start
    // position, not a count, and so adds the rest of the digits.
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-4 < n && n <= 0) {
    // 0.00125 has the digits 125 and n = -2, which gives two zeros after the point. The smallest n
    // here is -3, the case of 0.0001; 0.00001 has n = -4 and comes out as 1e-05.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int shown = n - 1;
    out += shown < 0 ? "e-" : "e+";
    const int magnitude = shown < 0 ? -shown : shown;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
  return out;
}

// The library's own text of a double unless it carries a digit too many, which its quick
// conversion does for a few doubles; a number that is not finite is null.
void double_text(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  std::string quick = nlohmann::json(d).dump();
  std::string shortest = shortest_double(d);
  out += shortest.size() < quick.size() ? shortest : quick;
}

// Compact text of a free JSON value: keys in the object's (byte) order, the library's
// string escapes, numbers as double_text says.
void json_text(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float:
      return double_text(v.get<double>(), out);
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        json_text(item, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += nlohmann::json(it.key()).dump();
        out += ':';
        json_text(it.value(), out);
      }
      out += '}';
      return;
    }
    default:
      out += v.dump();
      return;
  }
}

void any_text(const TypeInfo& t, const void* p, std::string& out) {
  try {
    if (t.ops.to_json) {
      nlohmann::json kept;
      t.ops.to_json(p, kept);
      json_text(kept, out);
    } else {
      json_text(static_cast<const AnyValue*>(p)->json(), out);
    }
  } catch (const nlohmann::json::exception& e) {
    // The library throws when, for one, it dumps text that is not valid UTF-8; its message goes on
    // as an EncodeFailure.
    throw EncodeFailure{e.what()};
  }
}

void map_text(const TypeInfo& t, const void* p, std::string& out) {
  struct Ctx {
    const TypeInfo* item;
    std::string* out;
    bool first;
  };
  // first starts true for each map and lives in Ctx, so it keeps its state from one callback to
  // the next.
  Ctx ctx{&t.inner(), &out, true};
  out += '{';
  t.ops.each(
      p,
      [](void* c, const std::string& k, const void* v) {
        auto* x = static_cast<Ctx*>(c);
        check_text(k);
        key_text(*x->out, x->first, k);
        text_of(*x->item, v, *x->out);
      },
      &ctx);
  out += '}';
}

// A union as its style tags it: in the body, around it, or not at all.
void union_text(const TypeInfo& t, const void* p, std::string& out) {
  const std::size_t k = t.ops.index(p);
  const VariantInfo& v = t.variants[k];
  const void* payload = t.ops.payload(p);
  const bool newtype = v.body->shape == Shape::kNewtype;
  bool first = true;
  switch (t.style) {
    case UnionStyle::kInternal:
      out += '{';
      key_text(out, first, t.tag_key);
      base::append_json_string(out, v.name, base::JsonShortEscapes::kAll);
      // first is false after the tag, so the first field of the body gets its comma.
      record_text(*v.body, payload, out, first);
      out += '}';
      return;
    case UnionStyle::kExternal:
      if (is_unit(v)) {
        base::append_json_string(out, v.name, base::JsonShortEscapes::kAll);
        return;
      }
      // The brace opened here stays open until the end of the function, after the shared code
      // below has written the body.
      out += '{';
      key_text(out, first, v.name);
      break;
    case UnionStyle::kUntagged:
      if (is_unit(v)) {
        out += "null";
        return;
      }
      break;
  }
  if (newtype) {
    text_of(v.body->inner(), v.body->ops.cinner(payload), out);
  } else {
    bool inner_first = true;
    out += '{';
    record_text(*v.body, payload, out, inner_first);
    out += '}';
  }
  if (t.style == UnionStyle::kExternal) out += '}';
}

void text_of(const TypeInfo& t, const void* p, std::string& out) {
  switch (t.shape) {
    case Shape::kBool:
      out += *static_cast<const bool*>(p) ? "true" : "false";
      return;
    case Shape::kI64:
      out += std::to_string(*static_cast<const std::int64_t*>(p));
      return;
    case Shape::kI32:
      out += std::to_string(*static_cast<const std::int32_t*>(p));
      return;
    case Shape::kU64:
      out += std::to_string(*static_cast<const std::uint64_t*>(p));
      return;
    case Shape::kU32:
      out += std::to_string(*static_cast<const std::uint32_t*>(p));
      return;
    case Shape::kU16:
      out += std::to_string(*static_cast<const std::uint16_t*>(p));
      return;
    case Shape::kU8:
      out += std::to_string(*static_cast<const std::uint8_t*>(p));
      return;
    case Shape::kF64: {
      double d = *static_cast<const double*>(p);
      out += std::isfinite(d) ? float_text(d) : "null";
      return;
    }
    case Shape::kF32: {
      // Shortest text that reads back as the same single-precision value.
      float f = *static_cast<const float*>(p);
      if (!std::isfinite(f)) {
        out += "null";
        return;
      }
      std::string s = fmt::format("{}", f);
      // A whole number such as 3 may print without point or exponent; the added .0 keeps it a
      // floating-point number for readers that tell the two apart.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      out += s;
      return;
    }
    case Shape::kString:
      return string_text(*static_cast<const std::string*>(p), out);
    case Shape::kUuid:
      base::append_json_string(out, static_cast<const Uuid*>(p)->to_string(),
                               base::JsonShortEscapes::kAll);
      return;
    case Shape::kAny:
      return any_text(t, p, out);
    case Shape::kNewtype:
      return text_of(t.inner(), t.ops.cinner(p), out);
    case Shape::kOptional: {
      const void* v = t.ops.payload(p);
      if (v) return text_of(t.inner(), v, out);
      out += "null";
      return;
    }
    case Shape::kList: {
      out += '[';
      const TypeInfo& item = t.inner();
      const std::size_t n = t.ops.size(p);
      for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) out += ',';
        text_of(item, t.ops.at(p, k), out);
      }
      out += ']';
      return;
    }
    case Shape::kMap:
      return map_text(t, p, out);
    case Shape::kRecord: {
      bool first = true;
      out += '{';
      record_text(t, p, out, first);
      out += '}';
      return;
    }
    case Shape::kEnum:
      base::append_json_string(out, t.values[t.ops.index(p)], base::JsonShortEscapes::kAll);
      return;
    case Shape::kUnion:
      return union_text(t, p, out);
    case Shape::kPatch: {
      const std::size_t k = t.ops.index(p);
      static const char* const kNames[] = {"{\"type\":\"keep\"}",
                                           "{\"type\":\"set\",\"value\":", "{\"type\":\"clear\"}"};
      // The piece for set is left open for its value and closed after it; the other two are
      // complete objects.
      out += kNames[k];
      if (k == 1) {
        text_of(t.inner(), t.ops.payload(p), out);
        out += '}';
      }
      return;
    }
  }
}

}  // namespace

std::optional<EncodeError> write_value(const TypeInfo& type, const void* value,
                                       nlohmann::json& out) {
  try {
    // The assignment happens after value_of has returned, so out keeps its old content when
    // writing fails.
    out = value_of(type, value);
    return std::nullopt;
  } catch (const EncodeFailure& f) {
    return EncodeError{f.message};
  } catch (const std::exception& e) {
    return EncodeError{e.what()};
  }
}

std::optional<EncodeError> write_text(const TypeInfo& type, const void* value, std::string& out) {
  // Text is appended to what out already holds. On failure the string is cut back to this length,
  // which removes a half-written value and leaves the earlier text.
  const std::size_t mark = out.size();
  try {
    text_of(type, value, out);
    return std::nullopt;
  } catch (const EncodeFailure& f) {
    out.resize(mark);
    return EncodeError{f.message};
  } catch (const std::exception& e) {
    out.resize(mark);
    return EncodeError{e.what()};
  }
}

}  // namespace orvel::contract::detail
