// Readers of the unions: internally tagged, externally tagged, untagged, and the
// adjacently tagged field patch.
#include <optional>

#include "codec_internal.h"

namespace orvel::contract::detail {

namespace {

std::string variant_text(const TypeInfo& u, const VariantInfo& v) {
  return "struct variant " + u.name + "::" + v.contract_name;
}

// Reads a variant's body from buffered content (a map or a sequence).
void read_variant_body(const TypeInfo& u, const VariantInfo& v, const Content& body,
                       void* payload) {
  // The input replays buffered content, so it can be built once the variant is known, even if the
  // tag came after the fields in the source.
  ContentInput in(body);
  const TypeInfo& rec = *v.body;
  if (rec.shape == Shape::kNewtype) {
    read(rec.inner(), in, rec.ops.inner(payload));
    return;
  }
  if (rec.fields.empty()) {
    // The tag has already been taken off the array. For a unit variant sent as ["x", 1], body.seq
    // still holds one element, and the length error reports 1.
    if (body.kind == Content::Kind::kSeq && !body.seq.empty()) {
      invalid_length(body.seq.size(), in_sequence(0));
    }
    return;  // a unit variant ignores the other keys of its object
  }
  read_record(rec, in, payload, variant_text(u, v));
}

}  // namespace

// Sets the tag aside and buffers everything else, because fields may precede the tag that says how
// to read them. With tag key "t", {"a":1,"t":"x"} leaves body.map holding just "a". The array form
// takes its tag from the first element and buffers the rest. Both forms then meet at the selection
// of the variant.
void read_internal_union(const TypeInfo& u, Input& in, void* out) {
  const auto& names = u.values;
  Content body;
  std::size_t tag = names.size();
  const Token t = in.peek();
  if (t == Token::kObject) {
    body.kind = Content::Kind::kMap;
    in.begin_object();
    // The whole object is read before a tag that names nothing is reported, so that a
    // repeated tag is the error then; the report keeps the place of the tag it is about.
    bool tag_seen = false;
    std::optional<DecodeFailure> unnamed;
    std::string key;
    while (in.next_key(key)) {
      if (key == u.tag_key) {
        if (tag_seen) duplicate_field(u.tag_key);
        tag_seen = true;
        // The tag value is captured before it is looked up, so the input has moved past it even
        // when the lookup fails, and the loop can go on to the next key.
        const Content value = in.capture();
        ContentInput tag_in(value);
        try {
          // The flag is worked out from the outer input's mode, since tag_in reads buffered
          // content whatever the source was.
          tag = read_variant_identifier(names, tag_in,
                                        in.mode() == Mode::kBuffered && !u.tags_by_name);
        } catch (DecodeFailure& failure) {
          // The cast relies on text mode meaning that the input is a TextInput. The position is
          // added now, while the input stands just after the tag; once the loop ends it would
          // point at the end of the object.
          if (in.mode() == Mode::kText) {
            failure.error.message += static_cast<TextInput&>(in).position();
            failure.positioned = true;
          }
          unnamed = std::move(failure);
        }
      } else {
        Content v = in.capture();
        // Repeated keys other than the tag are kept as separate entries in source order; this loop
        // does not reject them.
        body.map.emplace_back(std::move(key), std::move(v));
      }
    }
    if (!tag_seen) missing_field(u.tag_key);
    if (unnamed) throw std::move(*unnamed);
  } else if (t == Token::kArray) {
    body.kind = Content::Kind::kSeq;
    in.begin_array();
    if (!in.next_element()) missing_field(u.tag_key);
    tag = read_variant_identifier(names, in, !u.tags_by_name);
    while (in.next_element()) body.seq.push_back(in.capture());
  } else {
    invalid_type(in.found(), "internally tagged enum " + u.name);
  }
  // The tag indexes both u.values and u.variants, so the two must run in the same order. A
  // missing, repeated or unnamed tag has thrown by now, before out is switched; a failure in the
  // body comes after the switch.
  void* payload = u.ops.select(out, tag);
  read_variant_body(u, u.variants[tag], body, payload);
}

// Accepts a bare variant name or an object whose single key is that name. When in_object is set,
// the input stands at the key's value, and the object still has to be closed after the body.
void read_external_union(const TypeInfo& u, Input& in, void* out) {
  const auto& names = u.values;
  bool in_object = false;
  std::size_t k = read_enum_index(names, in, &in_object);
  const VariantInfo& v = u.variants[k];
  void* payload = u.ops.select(out, k);
  const bool unit = v.body->shape == Shape::kRecord && v.body->fields.empty();
  // A bare name has no room for a body, so it suits a unit variant alone.
  if (!in_object) {
    if (!unit) {
      invalid_type("unit variant",
                   v.body->shape == Shape::kNewtype ? "newtype variant" : "struct variant");
    }
    return;
  }
  if (unit) {
    read_unit(in, "unit");  // as for an enumeration named by a single-key object
  } else if (v.body->shape == Shape::kNewtype) {
    read(v.body->inner(), in, v.body->ops.inner(payload));
  } else {
    read_record(*v.body, in, payload, variant_text(u, v));
  }
  end_single_key_object(in);
}

// Captures the value once and replays it from the start for each variant in declaration order. The
// first that reads without a DecodeFailure wins, so a variant that accepts more must be declared
// after a narrower one. The variants' own errors are dropped, and out may have been switched
// several times before a match.
void read_untagged_union(const TypeInfo& u, Input& in, void* out) {
  const Content content = in.capture();
  for (std::size_t k = 0; k < u.variants.size(); ++k) {
    const VariantInfo& v = u.variants[k];
    try {
      void* payload = u.ops.select(out, k);
      ContentInput body(content);
      if (v.body->shape == Shape::kNewtype) {
        read(v.body->inner(), body, v.body->ops.inner(payload));
      } else if (v.body->fields.empty()) {
        read_unit(body, "unit variant " + u.name + "::" + v.contract_name);
      } else {
        read_record(*v.body, body, payload, variant_text(u, v));
      }
      return;
    } catch (const DecodeFailure&) {
      // try the next variant
    }
  }
  fail(DecodeErrorKind::kNoVariantMatched,
       "data did not match any variant of untagged enum " + u.name);
}

namespace {

// The order is fixed: the patch readers compare the resulting index with 0 for keep and 1 for set.
const std::vector<std::string>& patch_names() {
  static const std::vector<std::string> names = {"keep", "set", "clear"};
  return names;
}

// Selects the variant first, then reads the content into the storage that gives back. Keep and
// clear accept nothing but null as content.
void read_patch_content(const TypeInfo& t, std::size_t tag, Input& in, void* out) {
  void* value = t.ops.select(out, tag);
  if (tag == 1) {
    read(t.inner(), in, value);
    return;
  }
  if (in.peek() == Token::kNull) {
    in.take_null();
    return;
  }
  invalid_type(in.found(), tag == 0 ? "unit variant Patch::Keep" : "unit variant Patch::Clear");
}

}  // namespace

// The value may come before the type, so it is held until the type is known. For
// {"value":5,"type":"set"}, 5 goes into held, then "set" gives index 1 and 5 is read into out. A
// tag equal to names.size(), here 3, means that no type has been seen.
void read_patch(const TypeInfo& t, Input& in, void* out) {
  const auto& names = patch_names();
  const Token token = in.peek();
  if (token == Token::kObject) {
    in.begin_object();
    std::size_t tag = names.size();
    bool value_read = false;
    std::optional<Content> held;
    std::string key;
    while (in.next_key(key)) {
      if (key == "type") {
        if (tag != names.size()) duplicate_field("type");
        // The object form names its variant like an enumeration, never by position, in
        // every reading path; only the array form's tag takes an index (buffered only).
        tag = read_enum_value(names, in);
        if (held) {
          ContentInput content(*held);
          read_patch_content(t, tag, content, out);
          value_read = true;
        }
      } else if (key == "value") {
        // A first value is either already read into out or still waiting in held, so both are
        // checked.
        if (value_read || held) duplicate_field("value");
        if (tag != names.size()) {
          read_patch_content(t, tag, in, out);
          value_read = true;
        } else {
          held = in.capture();
        }
      } else {
        in.skip();
      }
    }
    if (tag == names.size()) missing_field("type");
    // Keep and clear may leave the value out, and then selecting the variant is all there is to
    // do; set may not.
    if (!value_read) {
      if (tag == 1) missing_field("value");
      t.ops.select(out, tag);
    }
    return;
  }
  if (token == Token::kArray) {
    const std::size_t total = in.begin_array();
    if (!in.next_element()) invalid_length(0, "adjacently tagged enum Patch");
    std::size_t tag = read_variant_identifier(names, in);
    // The array form needs its second element even for keep and clear: ["keep", null] is read,
    // while ["keep"] fails with length 1.
    if (!in.next_element()) invalid_length(1, "adjacently tagged enum Patch");
    read_patch_content(t, tag, in, out);
    if (in.next_element()) {
      if (in.mode() == Mode::kBuffered) invalid_length(total, in_sequence(2));
      read_extra_elements(in, total, 2);
    }
    return;
  }
  invalid_type(in.found(), "adjacently tagged enum Patch");
}

}  // namespace orvel::contract::detail
