// The generic reader: one walk over a type's declaration serves all three inputs.
#include <algorithm>
#include <cmath>
#include <limits>

#include "codec_internal.h"

namespace orvel::contract::detail {

namespace {

const char* width_name(Shape s) {
  switch (s) {
    case Shape::kI64:
      return "i64";
    case Shape::kI32:
      return "i32";
    case Shape::kU64:
      return "u64";
    case Shape::kU32:
      return "u32";
    case Shape::kU16:
      return "u16";
    case Shape::kU8:
      return "u8";
    case Shape::kF64:
      return "f64";
    case Shape::kF32:
      return "f32";
    default:
      return "integer";
  }
}

// T must be the type that out points to; the shape serves just to name the width in messages. For
// kU8, 255 is stored and 256 is refused. A float token is refused even when it is whole, such as
// 3.0.
template <class T>
void read_int(Shape shape, Input& in, void* out) {
  using L = std::numeric_limits<T>;
  switch (in.peek()) {
    case Token::kUInt: {
      std::uint64_t u = in.take_uint();
      // The comparison is done in 64 bits, before the narrowing cast, so a large number is refused
      // instead of wrapping.
      if (u > static_cast<std::uint64_t>(L::max())) {
        invalid_value("integer `" + std::to_string(u) + "`", width_name(shape));
      }
      *static_cast<T*>(out) = static_cast<T>(u);
      return;
    }
    case Token::kInt: {
      std::int64_t i = in.take_int();
      // A negative number is refused for an unsigned T. For a signed T the lower bound is enough,
      // because kInt stands for values below zero: an i32 takes -2147483648 but not -2147483649.
      if constexpr (L::is_signed) {
        if (i >= static_cast<std::int64_t>(L::min())) {
          *static_cast<T*>(out) = static_cast<T>(i);
          return;
        }
      }
      invalid_value("integer `" + std::to_string(i) + "`", width_name(shape));
    }
    default:
      invalid_type(in.found(), width_name(shape));
  }
}

void read_float(Shape shape, Input& in, void* out) {
  switch (in.peek()) {
    case Token::kUInt:
    case Token::kInt:
    case Token::kFloat: {
      double d = in.take_float();
      if (shape == Shape::kF32) {
        // Infinity and NaN stop here. A finite 1e39 goes on to the clamp and is stored as about
        // 3.4e38.
        if (!std::isfinite(d)) {
          invalid_value("floating point `" + found_float_text(d) + "`", width_name(shape));
        }
        // Every JSON number reads. One beyond single precision holds the largest value of
        // its sign, the nearest one there is: as infinity it would be written as null and
        // the stored text would no longer read.
        constexpr double kMax = std::numeric_limits<float>::max();
        *static_cast<float*>(out) = static_cast<float>(std::clamp(d, -kMax, kMax));
      } else {
        if (!std::isfinite(d)) {
          invalid_value("floating point `" + found_float_text(d) + "`", width_name(shape));
        }
        *static_cast<double*>(out) = d;
      }
      return;
    }
    default:
      invalid_type(in.found(), width_name(shape));
  }
}

// Returns names.size() when there is no match, so a caller must compare before using the result as
// an index.
std::size_t find_name(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) return k;
  }
  return names.size();
}

// Collects the declared keys for the unknown-field message of a strict record.
std::vector<std::string> field_names(const TypeInfo& rec) {
  std::vector<std::string> names;
  names.reserve(rec.fields.size());
  for (const auto& f : rec.fields) names.push_back(f.key);
  return names;
}

// The offset is in bytes, hence the cast to char*. The record must be an object of the type that
// declared the field.
void* field_ptr(void* record, const FieldInfo& f) { return static_cast<char*>(record) + f.offset; }

}  // namespace

// A unit value: null, or (from buffered content) an empty object.
void read_unit(Input& in, std::string_view expected) {
  Token t = in.peek();
  if (t == Token::kNull) {
    in.take_null();
    return;
  }
  // The order of the conditions matters: begin_object opens the object, so it is called just when
  // the token and the mode already fit. An object with entries falls through to the error below.
  if (t == Token::kObject && in.mode() == Mode::kBuffered && in.begin_object() == 0) {
    std::string key;
    // Returns false on the empty object, and that call closes it; without it the input would stay
    // one level deep.
    in.next_key(key);
    return;
  }
  invalid_type(in.found(), expected);
}

// Names a value by text, or by a single-key object whose value is a unit; returns the
// index and leaves the input inside the object (if any) positioned at its value.
// For enumerations and a Patch tag.
std::size_t read_enum_index(const std::vector<std::string>& names, Input& in, bool* in_object) {
  *in_object = false;
  switch (in.peek()) {
    case Token::kString: {
      std::string name = in.take_string();
      std::size_t k = find_name(names, name);
      if (k == names.size()) unknown_variant(name, names);
      return k;
    }
    case Token::kObject: {
      std::size_t n = in.begin_object();
      std::string key;
      // An input that knows its size refuses {} and objects with several keys here, before looking
      // at a name. With kUnknownSize the check is left to next_key below and to
      // end_single_key_object.
      if (n != kUnknownSize && n != 1) invalid_value("map", "map with a single key");
      if (!in.next_key(key)) invalid_value("map", "map with a single key");
      std::size_t k = find_name(names, key);
      if (k == names.size()) unknown_variant(key, names);
      *in_object = true;
      return k;
    }
    default:
      invalid_type(in.found(), "string or map");
  }
}

// Must be called after the value has been read. Asking for one more key detects a second entry
// and, when there is none, closes the object.
void end_single_key_object(Input& in) {
  std::string key;
  if (in.next_key(key)) invalid_value("map", "map with a single key");
}

namespace {

// The single-key object read from text, where its keys come one at a time: a second key is
// the fault whatever the first one named or held, so a fault of the first entry waits for
// the end of the object, keeping the place where it was met.
std::size_t read_enum_object_text(const std::vector<std::string>& names, TextInput& in) {
  in.begin_object();
  std::string key;
  if (!in.next_key(key)) invalid_value("map", "map with a single key");
  // Holds the first fault until the end. {"x":1} with x unknown reports the unknown variant, not
  // the bad value; {"x":1,"y":2} reports the second key instead.
  std::optional<DecodeFailure> fault;
  const auto note = [&](auto&& raise) {
    if (fault) return;
    try {
      raise();
    } catch (DecodeFailure& failure) {
      // The position is added now, while the input still stands at the fault. The flag keeps
      // read_text from adding a later one when the failure arrives there.
      failure.error.message += in.position();
      failure.positioned = true;
      fault = std::move(failure);
    }
  };
  const std::size_t k = find_name(names, key);
  if (k == names.size()) note([&] { unknown_variant(key, names); });
  const Token value = in.peek();
  if (value == Token::kNull) {
    in.take_null();
  } else {
    const std::string what = in.found();  // consumes a scalar, not a container
    note([&] { invalid_type(what, "unit"); });
    // The container has to be passed over whole so that next_key finds the next key of the outer
    // object.
    if (value == Token::kArray || value == Token::kObject) in.skip();
  }
  if (in.next_key(key)) invalid_value("map", "map with a single key");
  if (fault) throw std::move(*fault);
  return k;
}

}  // namespace

// Accepts both "user" and {"user":null} and returns the same index for them. The cast relies on
// kText being the mode of a TextInput.
std::size_t read_enum_value(const std::vector<std::string>& names, Input& in) {
  if (in.mode() == Mode::kText && in.peek() == Token::kObject) {
    return read_enum_object_text(names, static_cast<TextInput&>(in));
  }
  bool in_object = false;
  std::size_t k = read_enum_index(names, in, &in_object);
  if (in_object) {
    read_unit(in, "unit");
    end_single_key_object(in);
  }
  return k;
}

// The tag of a union in its array form or of an internally tagged object.
std::size_t read_variant_identifier(const std::vector<std::string>& names, Input& in,
                                    bool index_allowed) {
  Token t = in.peek();
  if (t == Token::kString) {
    std::string name = in.take_string();
    std::size_t k = find_name(names, name);
    if (k == names.size()) unknown_variant(name, names);
    return k;
  }
  // A number may select a variant by its position, but just from buffered content and when the
  // caller allows it. With three names, 2 is accepted and 3 is refused.
  if (t == Token::kUInt && in.mode() == Mode::kBuffered && index_allowed) {
    std::uint64_t k = in.take_uint();
    if (k >= names.size()) {
      invalid_value("integer `" + std::to_string(k) + "`",
                    "variant index 0 <= i < " + std::to_string(names.size()));
    }
    return static_cast<std::size_t>(k);
  }
  invalid_type(in.found(), "variant identifier");
}

// Lists the presences that a short array may leave out at its end. kOptional is not one of them,
// so such a field needs an explicit null in the array form.
bool defaulted_in_array(const FieldInfo& f) {
  return f.presence == Presence::kDefaulted || f.presence == Presence::kPatchKeep ||
         f.presence == Presence::kOmitEmpty || f.presence == Presence::kOmitEmptyNotNull;
}

void read_field(const FieldInfo& f, Input& in, void* record) {
  const TypeInfo& type = f.type();
  void* target = field_ptr(record, f);
  // The target is left untouched, so the field keeps what the record was constructed with. An
  // optional type goes on to read, which handles null itself; a kDefaulted list goes there too and
  // refuses null.
  if ((f.presence == Presence::kOptional || f.presence == Presence::kOmitEmpty) &&
      type.shape != Shape::kOptional && in.peek() == Token::kNull) {
    in.take_null();  // null is the empty value of this key
    return;
  }
  read(type, in, target);
}

std::string length_text(const std::string& what, std::size_t n) {
  return what + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Reports an array longer than the record. Value input names the actual length and buffered input
// the declared count, while text has not counted its elements and fails at the trailing one. These
// calls throw, so no case runs into the next.
void read_extra_elements(Input& in, std::size_t total, std::size_t declared) {
  switch (in.mode()) {
    case Mode::kValue:
      invalid_length(total, "fewer elements in array");
    case Mode::kBuffered:
      invalid_length(total, in_sequence(declared));
    case Mode::kText:
      static_cast<TextInput&>(in).fail_trailing();
  }
  invalid_length(total, "fewer elements in array");
}

// `what` is "struct Name" or "struct variant Union::Variant".
void read_record(const TypeInfo& rec, Input& in, void* out, const std::string& what) {
  const auto& fields = rec.fields;
  const Token t = in.peek();
  if (t == Token::kObject) {
    in.begin_object();
    // Tracks which declared fields have appeared, to catch repeats in the loop and missing fields
    // after it.
    std::vector<bool> seen(fields.size(), false);
    std::string key;
    while (in.next_key(key)) {
      std::size_t k = 0;
      while (k < fields.size() && fields[k].key != key) ++k;
      if (k == fields.size()) {
        if (rec.strictness == Strictness::kStrict) unknown_field(key, field_names(rec));
        // The value has to be consumed along with its key, or a text input would not stand at the
        // next key.
        in.skip();
        continue;
      }
      // Checked before the second value is read, so a repeat does not overwrite the first. Repeats
      // of unknown keys are not noticed here.
      if (seen[k]) duplicate_field(key);
      seen[k] = true;
      read_field(fields[k], in, out);
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      // A required field of an optional type may be absent too. Fields that pass this test unseen
      // keep their constructed value.
      if (!seen[k] && fields[k].presence == Presence::kRequired &&
          fields[k].type().shape != Shape::kOptional) {
        missing_field(fields[k].key);
      }
    }
    return;
  }
  if (t == Token::kArray && !rec.objects_only) {
    const std::size_t total = in.begin_array();
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (!in.next_element()) {
        // The array ended at position k. The remaining fields must all be ones it may leave out,
        // and the error names the first that is not: with a required, a defaulted and a required
        // field, a one-element array passes j = 1 and fails with length 2. With whole_array set,
        // nothing may be left out.
        for (std::size_t j = k; j < fields.size(); ++j) {
          if (rec.whole_array || !defaulted_in_array(fields[j])) {
            invalid_length(j, length_text(what, fields.size()));
          }
        }
        return;
      }
      read_field(fields[k], in, out);
    }
    // This extra call also closes an array of exactly the right length.
    if (in.next_element()) read_extra_elements(in, total, fields.size());
    return;
  }
  invalid_type(in.found(), what);
}

// Dispatches on the shape and recurses into fields and elements. out must point to a constructed
// object of the described type. Faults are thrown, so after a failure the object may be partly
// filled.
void read(const TypeInfo& type, Input& in, void* out) {
  switch (type.shape) {
    case Shape::kBool:
      if (in.peek() != Token::kBool) invalid_type(in.found(), "a boolean");
      *static_cast<bool*>(out) = in.take_bool();
      return;
    case Shape::kI64:
      return read_int<std::int64_t>(type.shape, in, out);
    case Shape::kI32:
      return read_int<std::int32_t>(type.shape, in, out);
    case Shape::kU64:
      return read_int<std::uint64_t>(type.shape, in, out);
    case Shape::kU32:
      return read_int<std::uint32_t>(type.shape, in, out);
    case Shape::kU16:
      return read_int<std::uint16_t>(type.shape, in, out);
    case Shape::kU8:
      return read_int<std::uint8_t>(type.shape, in, out);
    case Shape::kF64:
    case Shape::kF32:
      return read_float(type.shape, in, out);
    case Shape::kString:
      // Lets an unsigned number stand for a string: 42 is stored as "42". Negative numbers and
      // floats are still refused.
      if (type.digits_as_text && in.peek() == Token::kUInt) {
        *static_cast<std::string*>(out) = std::to_string(in.take_uint());
        return;
      }
      if (in.peek() != Token::kString) invalid_type(in.found(), "a string");
      *static_cast<std::string*>(out) = in.take_string();
      return;
    case Shape::kUuid: {
      if (in.peek() != Token::kString) invalid_type(in.found(), "a formatted UUID string");
      auto parsed = Uuid::parse(in.take_string());
      if (!parsed) throw DecodeFailure{parsed.error()};
      *static_cast<Uuid*>(out) = *parsed;
      return;
    }
    case Shape::kAny:
      // A type with its own from_json hook converts the captured JSON itself and returns false to
      // refuse it. Without a hook the target must be an AnyValue.
      if (type.ops.from_json) {
        if (!type.ops.from_json(in.capture_json(), out)) invalid_value("value", type.name);
        return;
      }
      static_cast<AnyValue*>(out)->json() = in.capture_json();
      return;
    case Shape::kNewtype:
      // The wrapper has no form of its own in the input; the value is read straight into the
      // wrapped member.
      return read(type.inner(), in, type.ops.inner(out));
    case Shape::kOptional:
      if (in.peek() == Token::kNull) {
        in.take_null();
        type.ops.select(out, 0);
        return;
      }
      // select(out, 1) yields the place for the contained value, which is then read there; index 0
      // above stands for empty.
      return read(type.inner(), in, type.ops.select(out, 1));
    case Shape::kList: {
      if (in.peek() != Token::kArray) invalid_type(in.found(), "a sequence");
      const TypeInfo& item = type.inner();
      std::size_t n = in.begin_array();
      if (n != kUnknownSize) {
        // Reserve for what the input announces, but never more than 1 MiB ahead.
        const std::size_t item_size = std::max<std::size_t>(item.ops.byte_size, 1);
        // For items of 64 bytes at most 16384 places are reserved, whatever length is announced.
        // The lower bound of 1 on the size avoids a division by zero.
        type.ops.reserve(out, std::min<std::size_t>(n, kReserveBytes / item_size));
      }
      while (in.next_element()) read(item, in, type.ops.push(out));
      return;
    }
    case Shape::kMap: {
      if (in.peek() != Token::kObject) invalid_type(in.found(), "a map");
      const TypeInfo& item = type.inner();
      in.begin_object();
      std::string key;
      // The last repeat wins; text from outside refuses a repeat before it gets here.
      while (in.next_key(key)) read(item, in, type.ops.insert(out, key));
      return;
    }
    case Shape::kRecord:
      return read_record(type, in, out, "struct " + type.name);
    case Shape::kEnum:
      // The index is read before select runs, so an unknown name leaves the old value in place.
      type.ops.select(out, read_enum_value(type.values, in));
      return;
    case Shape::kUnion:
      // The repeated call runs in buffered mode, so this branch is not entered a second time. The
      // captured content is a local declared before the input that points into it, and so outlives
      // it.
      if (type.always_buffered && in.mode() != Mode::kBuffered) {
        const Content buffered = in.capture();
        ContentInput body(buffered);
        return read(type, body, out);
      }
      switch (type.style) {
        case UnionStyle::kInternal:
          return read_internal_union(type, in, out);
        case UnionStyle::kExternal:
          return read_external_union(type, in, out);
        case UnionStyle::kUntagged:
          return read_untagged_union(type, in, out);
      }
      return;
    case Shape::kPatch:
      return read_patch(type, in, out);
  }
}

// The boundary where thrown faults become a return value: an empty optional means success. No
// position is added, as a parsed value has none to give.
std::optional<DecodeError> read_value(const TypeInfo& type, const nlohmann::json& value,
                                      void* out) {
  try {
    ValueInput in(value);
    read(type, in, out);
    return std::nullopt;
  } catch (const DecodeFailure& f) {
    return f.error;
  } catch (const std::exception& e) {
    // Other exceptions, such as a failed allocation, are reported as kOther with their own
    // message.
    return DecodeError{DecodeErrorKind::kOther, e.what()};
  }
}

std::optional<DecodeError> read_text(const TypeInfo& type, std::string_view text, void* out,
                                     bool from_outside) {
  TextInput in(text);
  // Has to be set before reading starts. It makes the input refuse repeated keys that the map case
  // of read would otherwise overwrite.
  if (from_outside) in.refuse_every_repeat();
  try {
    read(type, in, out);
    // Called inside the try, so a fault found after the value is reported like one found within
    // it.
    in.finish();
    return std::nullopt;
  } catch (DecodeFailure& f) {
    // A fault held back by read_enum_object_text already carries the place where it was met;
    // adding another would name the wrong spot.
    if (!f.positioned) f.error.message += in.position();
    return std::move(f.error);
  } catch (const std::exception& e) {
    return DecodeError{DecodeErrorKind::kOther, e.what()};
  }
}

}  // namespace orvel::contract::detail
