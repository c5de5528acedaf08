// JSON Schema (draft 2020-12) built from the type declarations.
#include "orvel/contract/schema.h"

#include <set>
#include <unordered_map>

#include "codec_internal.h"

namespace orvel::contract {

using Schema = nlohmann::ordered_json;

// The names given to published types and the definitions built for them. Types are told apart by
// address, so two declarations that share a name get separate entries, and taken keeps their
// published names distinct.
struct SchemaGenerator::State {
  Schema defs = Schema::object();
  std::vector<std::pair<std::string, const TypeInfo*>> named;
  std::unordered_map<const TypeInfo*, std::string> names;
  std::set<std::string> taken;
};

namespace {

// Types for which this is true are placed in $defs and referred to; all others are written out
// where they are used.
bool is_named(const TypeInfo& t) {
  switch (t.shape) {
    case Shape::kRecord:
    case Shape::kEnum:
    case Shape::kUnion:
    case Shape::kNewtype:
    case Shape::kPatch:
      return t.published;
    default:
      return false;
  }
}

// Looks at the keywords type and anyOf, not through $ref or oneOf. A reference to a type that
// already admits null therefore yields false, and nullable then wraps it in an anyOf that also
// names null.
bool admits_null(const Schema& s) {
  if (s.is_boolean()) return s.get<bool>();
  if (s.contains("type")) {
    const auto& type = s["type"];
    if (type.is_string()) return type == "null";
    for (const auto& x : type) {
      if (x == "null") return true;
    }
    return false;
  }
  if (s.contains("anyOf")) {
    for (const auto& x : s["anyOf"]) {
      if (admits_null(x)) return true;
    }
  }
  return false;
}

// A field that may be absent also admits null.
Schema nullable(Schema s) {
  // Null is added in the shortest form the schema allows: {"type":"integer"} becomes
  // {"type":["integer","null"]}, while a $ref becomes an anyOf of the reference and null.
  if (admits_null(s)) return s;
  if (s.is_object() && s.contains("type")) {
    auto& type = s["type"];
    if (type.is_string()) {
      type = Schema::array({type, "null"});
    } else {
      type.push_back("null");
    }
    // The keywords type and enum must both hold, so null has to be listed in each of them.
    if (s.contains("enum")) s["enum"].push_back(nullptr);
    return s;
  }
  if (s.is_object() && s.contains("enum") && !s.contains("$ref")) {
    s["enum"].push_back(nullptr);
    return s;
  }
  // References and oneOf schemas end up here. A type keyword set beside them would narrow them
  // rather than add null, so the whole schema becomes one alternative.
  return Schema{{"anyOf", Schema::array({std::move(s), Schema{{"type", "null"}}})}};
}

// Replaces a description that is already there, so a field's text takes precedence over that of a
// type written out in place. A boolean schema cannot hold keywords and is left as it is.
void describe(Schema& s, const std::string& description) {
  if (!description.empty() && s.is_object()) s["description"] = description;
}

// The upper limit of the width is given by the format alone; for signed types the lower one is
// too.
Schema integer(const char* format, bool unsigned_width) {
  Schema s{{"type", "integer"}, {"format", format}};
  if (unsigned_width) s["minimum"] = 0;
  return s;
}

}  // namespace

SchemaGenerator::SchemaGenerator() : state_(std::make_unique<State>()) {}
// Defined here because the unique_ptr needs the complete State in order to delete it.
SchemaGenerator::~SchemaGenerator() = default;

// The reference lasts as long as the generator, and later subschema calls can add to what it
// shows.
const Schema& SchemaGenerator::defs() const { return state_->defs; }

const std::vector<std::pair<std::string, const TypeInfo*>>& SchemaGenerator::named() const {
  return state_->named;
}

// Gives a published type its entry in $defs at first use and returns a reference from then on. If
// two other types already hold Item and Item2, a third type named Item becomes Item3.
Schema SchemaGenerator::subschema(const TypeInfo& type) {
  if (!is_named(type)) return inline_schema(type);
  auto& st = *state_;
  auto found = st.names.find(&type);
  if (found == st.names.end()) {
    std::string name = type.name;
    for (int n = 2; st.taken.contains(name); ++n) name = type.name + std::to_string(n);
    st.taken.insert(name);
    st.names.emplace(&type, name);
    st.named.emplace_back(name, &type);
    // Entered before it is built, so that recursive types refer to themselves.
    st.defs[name] = Schema::object();
    // Building the body can add other definitions, and ordered_json keeps its members in a vector
    // that moves them as it grows. The slot is therefore looked up again afterwards instead of
    // being held by reference.
    Schema body = inline_schema(type);
    st.defs[name] = std::move(body);
    // The iterator was end() before the insertion, and nested types may have rehashed the map
    // since, so it is looked up afresh.
    found = st.names.find(&type);
  }
  return Schema{{"$ref", "#/$defs/" + found->second}};
}

namespace {

// The "properties" and "required" of an object schema, filled key by key.
struct ObjectKeys {
  Schema properties = Schema::object();
  Schema required = Schema::array();
};

// Adds to the keys it is given, so a caller can put entries of its own, such as a union's tag,
// ahead of the fields.
void add_fields(SchemaGenerator& gen, const TypeInfo& rec, ObjectKeys& keys) {
  for (const auto& f : rec.fields) {
    const TypeInfo& ft = f.type();
    Schema s = gen.subschema(ft);
    bool required = false;
    switch (f.presence) {
      case Presence::kRequired:
        // A field of optional type may be left out even when declared required, so it is not
        // listed.
        required = ft.shape != Shape::kOptional;
        break;
      case Presence::kOptional:
      case Presence::kOmitEmpty:
        s = nullable(std::move(s));
        break;
      case Presence::kDefaulted: {
        // The text writer keeps declaration order, so a record default is published with its
        // keys in the order the writer gives them.
        DynamicValue sample(rec);
        std::string text;
        // The default is read from a newly made record at the field's offset. If write_text
        // returns an error, the field is published without a default.
        if (!detail::write_text(ft, static_cast<const char*>(sample.get()) + f.offset, text)) {
          s["default"] = Schema::parse(text);
        }
        break;
      }
      // These fields may be absent as well, but their schema is not widened to admit null.
      case Presence::kOmitEmptyNotNull:
      case Presence::kPatchKeep:
        break;
    }
    describe(s, f.description);
    keys.properties[f.key] = std::move(s);
    if (required) keys.required.push_back(f.key);
  }
}

// Empty parts are left out. Without strict, additionalProperties is not set, and the schema then
// admits unknown keys.
Schema object_schema(ObjectKeys keys, bool strict) {
  Schema s{{"type", "object"}};
  if (!keys.properties.empty()) s["properties"] = std::move(keys.properties);
  if (!keys.required.empty()) s["required"] = std::move(keys.required);
  if (strict) s["additionalProperties"] = false;
  return s;
}

// One variant of a union as its style tags it: the tag among the fields (internal), the
// body under the variant's name (external), or the bare body (untagged).
Schema union_alternative(SchemaGenerator& gen, const TypeInfo& t, const VariantInfo& v) {
  const TypeInfo& body = *v.body;
  const bool unit = body.shape == Shape::kRecord && body.fields.empty();
  Schema alt;
  if (t.style == UnionStyle::kInternal) {
    ObjectKeys keys;
    keys.properties[t.tag_key] = Schema{{"type", "string"}, {"const", v.name}};
    keys.required.push_back(t.tag_key);
    // A newtype's inner record is spread out beside the tag, so its fields and its strictness are
    // the ones that count. The tag is itself among the properties, so a strict record does not
    // rule it out.
    const TypeInfo& rec = body.shape == Shape::kNewtype ? body.inner() : body;
    add_fields(gen, rec, keys);
    alt = object_schema(std::move(keys), rec.strictness == Strictness::kStrict);
  } else {
    Schema payload;
    if (unit) {
      payload = Schema{{"type", "null"}};
    } else if (body.shape == Shape::kNewtype) {
      payload = gen.subschema(body.inner());
    } else {
      ObjectKeys keys;
      add_fields(gen, body, keys);
      payload = object_schema(std::move(keys), body.strictness == Strictness::kStrict);
    }
    if (t.style == UnionStyle::kUntagged) {
      alt = std::move(payload);
    } else if (unit) {
      // With external tagging a unit is the bare name. Any other variant is a closed object with
      // one key: name "move" and payload P give properties {"move": P}, with "move" required.
      alt = Schema{{"type", "string"}, {"const", v.name}};
    } else {
      alt = Schema{{"type", "object"},
                   {"properties", Schema{{v.name, std::move(payload)}}},
                   {"required", Schema::array({v.name})},
                   {"additionalProperties", false}};
    }
  }
  return alt;
}

}  // namespace

// Writes out the type itself even if it is published, while most nested types go through
// subschema. A type that contains itself must therefore do so by way of a published type, whose
// early entry in $defs ends the recursion.
Schema SchemaGenerator::inline_schema(const TypeInfo& t) {
  Schema s;
  switch (t.shape) {
    case Shape::kBool:
      return Schema{{"type", "boolean"}};
    case Shape::kI64:
      return integer("int64", false);
    case Shape::kI32:
      return integer("int32", false);
    case Shape::kU64:
      return integer("uint64", true);
    case Shape::kU32:
      return integer("uint32", true);
    case Shape::kU16:
      return integer("uint16", true);
    case Shape::kU8:
      return integer("uint8", true);
    case Shape::kF64:
      return Schema{{"type", "number"}, {"format", "double"}};
    case Shape::kF32:
      return Schema{{"type", "number"}, {"format", "float"}};
    case Shape::kString:
      return Schema{{"type", "string"}};
    case Shape::kUuid:
      return Schema{{"type", "string"}, {"format", "uuid"}};
    case Shape::kAny:
      return Schema(true);
    case Shape::kNewtype:
      // The inner type is written out rather than referred to, so the newtype's own description
      // can replace the inner one without touching a shared definition.
      s = inline_schema(t.inner());
      if (t.published) describe(s, t.description);
      return s;
    case Shape::kOptional:
      return nullable(subschema(t.inner()));
    case Shape::kList:
      return Schema{{"type", "array"}, {"items", subschema(t.inner())}};
    case Shape::kMap:
      return Schema{{"type", "object"}, {"additionalProperties", subschema(t.inner())}};
    case Shape::kRecord: {
      ObjectKeys keys;
      add_fields(*this, t, keys);
      s = object_schema(std::move(keys), t.strictness == Strictness::kStrict);
      describe(s, t.description);
      return s;
    }
    case Shape::kEnum: {
      // A plain enum list has no place for a text per value, so described values become a oneOf of
      // constants. The descriptions must then match the values index by index.
      if (t.value_descriptions.empty()) {
        s = Schema{{"type", "string"}, {"enum", t.values}};
      } else {
        auto alternatives = Schema::array();
        for (std::size_t k = 0; k < t.values.size(); ++k) {
          Schema v{{"type", "string"}, {"const", t.values[k]}};
          describe(v, t.value_descriptions[k]);
          alternatives.push_back(std::move(v));
        }
        s = Schema{{"oneOf", std::move(alternatives)}};
      }
      describe(s, t.description);
      return s;
    }
    case Shape::kUnion: {
      auto alternatives = Schema::array();
      for (const auto& v : t.variants) {
        Schema alt = union_alternative(*this, t, v);
        describe(alt, v.description);
        alternatives.push_back(std::move(alt));
      }
      // Untagged variants may overlap, and the reader takes the first that fits, so anyOf is used;
      // oneOf would refuse a value that fits two of them.
      s = Schema{{t.style == UnionStyle::kUntagged ? "anyOf" : "oneOf", std::move(alternatives)}};
      describe(s, t.description);
      return s;
    }
    case Shape::kPatch: {
      // The objects stay open to other keys, in line with read_patch, which skips keys it does not
      // know.
      auto unit = [](const char* name) {
        return Schema{{"type", "object"},
                      {"properties", Schema{{"type", Schema{{"type", "string"}, {"const", name}}}}},
                      {"required", Schema::array({"type"})}};
      };
      Schema set{{"type", "object"},
                 {"properties", Schema{{"type", Schema{{"type", "string"}, {"const", "set"}}},
                                       {"value", subschema(t.inner())}}},
                 {"required", Schema::array({"type", "value"})}};
      s = Schema{{"oneOf", Schema::array({unit("keep"), std::move(set), unit("clear")})}};
      describe(s, t.description);
      return s;
    }
  }
  return s;
}

namespace detail {

// The root type's body is merged into the top level instead of being referred to; if the type is
// published and contains itself, it appears in $defs as well. The definitions are copied last
// because building the body is what fills them. A boolean body adds no keys, which leaves the root
// unrestricted.
Schema root_schema(const TypeInfo& type) {
  SchemaGenerator gen;
  Schema body = gen.inline_schema(type);
  Schema root{{"$schema", kSchemaDialect}, {"title", type.name}};
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) root[it.key()] = it.value();
  }
  if (!gen.defs().empty()) root["$defs"] = gen.defs();
  return root;
}

}  // namespace detail

}  // namespace orvel::contract
