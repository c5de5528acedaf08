/*
 * Builds the runtime descriptors that tie C++ enums, structs and variant types to the string names
 * of their values, fields and alternatives. Each accessor runs one fluent builder chain, ends it
 * with build() and keeps the resulting TypeInfo in a function-local static. The chain therefore
 * runs on the first call only, with initialization guarded by the language against concurrent
 * callers, and later calls reuse the same object. Enum and record descriptors come first, through
 * a macro inside the fixtures namespace; the unions follow as TypeOf members in the enclosing
 * namespace.
 */
#include "codec_fixtures.h"

namespace orvel::contract::fixtures {

ORVEL_CONTRACT_TYPE(Color) {
  // Static storage keeps this array alive as long as the descriptor, so the names stay valid even
  // if the builder holds on to the pointers.
  static const char* const kNames[] = {"red", "dark_blue"};
  static const TypeInfo info = EnumBuilder<Color>("Color").values(kNames).build();
  return info;
}

// Covers a field with no presence argument plus four different explicit modes in one strict
// record, so changing a single mode here removes that case from the set.
ORVEL_CONTRACT_TYPE(Probe) {
  static const TypeInfo info = RecordBuilder<Probe>("Probe", Strictness::Strict)
                                   .field("id", &Probe::id)
                                   .field("note", &Probe::note, Presence::Optional)
                                   .field("tags", &Probe::tags, Presence::OmitEmpty)
                                   .field("flag", &Probe::flag, Presence::Defaulted)
                                   .field("title", &Probe::title, Presence::PatchKeep)
                                   .build();
  return info;
}

// Repeats the id and note fields of Probe with the same presence settings but passes no
// strictness, which leaves strictness as the difference to compare between the two.
ORVEL_CONTRACT_TYPE(LooseProbe) {
  static const TypeInfo info = RecordBuilder<LooseProbe>("LooseProbe")
                                   .field("id", &LooseProbe::id)
                                   .field("note", &LooseProbe::note, Presence::Optional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(Widths) {
  static const TypeInfo info = RecordBuilder<Widths>("Widths")
                                   .field("small", &Widths::small, Presence::Defaulted)
                                   .field("medium", &Widths::medium, Presence::Defaulted)
                                   .field("big", &Widths::big, Presence::Defaulted)
                                   .field("signed32", &Widths::signed32, Presence::Defaulted)
                                   .field("tiny", &Widths::tiny, Presence::Defaulted)
                                   .build();
  return info;
}

// The string name and the member name are independent: "accountIds" is bound to account_ids, so
// renaming the member leaves the external name unchanged.
ORVEL_CONTRACT_TYPE(Request) {
  static const TypeInfo info = RecordBuilder<Request>("Request", Strictness::Strict)
                                   .field("kind", &Request::kind)
                                   .field("accountIds", &Request::account_ids, Presence::Optional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(Free) {
  static const TypeInfo info = RecordBuilder<Free>("Free")
                                   .field("value", &Free::value, Presence::Defaulted)
                                   .field("counts", &Free::counts, Presence::Defaulted)
                                   .field("ratio", &Free::ratio, Presence::Defaulted)
                                   .field("score", &Free::score, Presence::Defaulted)
                                   .build();
  return info;
}

}  // namespace orvel::contract::fixtures

namespace orvel::contract {
using namespace fixtures;

// TypeOf members have to be defined in a namespace that encloses TypeOf, hence the move out of
// fixtures; the using directive lets the fixture types still be named without a prefix.
const TypeInfo& TypeOf<LabelRef>::get() {
  static const TypeInfo info = UnionBuilder<LabelRef>("LabelRef")
                                   .variant<ref::Id>("id", "Id")
                                   .field("labelId", &ref::Id::label_id)
                                   .variant<ref::Name>("name", "Name")
                                   .field("name", &ref::Name::name)
                                   .build();
  return info;
}

// Order matters in this chain: a field call belongs to the variant named just before it, as the
// member pointers show. For example, "until" and "why" point into act::Snooze, so they must stay
// between "snooze" and "label". Archive is followed directly by another variant and so has no
// fields. Strictness is given per variant here, and only act::Strict asks for it.
const TypeInfo& TypeOf<Kind>::get() {
  static const TypeInfo info = UnionBuilder<Kind>("ActionKind", "kind")
                                   .variant<act::Archive>("archive", "Archive")
                                   .variant<act::Snooze>("snooze", "Snooze")
                                   .field("until", &act::Snooze::until)
                                   .field("why", &act::Snooze::why, Presence::Optional)
                                   .variant<act::Label>("label", "Label")
                                   .field("label", &act::Label::label)
                                   .field("color", &act::Label::color, Presence::Defaulted)
                                   .field("note", &act::Label::note, Presence::PatchKeep)
                                   .variant<act::Strict>("strict", "Strict", Strictness::Strict)
                                   .field("n", &act::Strict::n)
                                   .build();
  return info;
}

// External style is exercised with zero, one and two fields: Off has none, Text has one and Span
// has two.
const TypeInfo& TypeOf<ExtValue>::get() {
  static const TypeInfo info = UnionBuilder<ExtValue>("ExtValue", "", UnionStyle::External)
                                   .variant<ext::Off>("off", "Off")
                                   .variant<ext::Text>("text", "Text")
                                   .field("text", &ext::Text::text)
                                   .variant<ext::Span>("span", "Span")
                                   .field("from", &ext::Span::from)
                                   .field("to", &ext::Span::to)
                                   .build();
  return info;
}

// Reuses ext::Span and ext::Text, but describes them again because variants are registered per
// union. With no tag to select a variant, the shape has to do it: "from" and "to" share no name
// with "text", and a field name common to both would blur that distinction.
const TypeInfo& TypeOf<Loose>::get() {
  static const TypeInfo info = UnionBuilder<Loose>("Loose", "", UnionStyle::Untagged)
                                   .variant<ext::Span>("span", "Span")
                                   .field("from", &ext::Span::from)
                                   .field("to", &ext::Span::to)
                                   .variant<ext::Text>("text", "Text")
                                   .field("text", &ext::Text::text)
                                   .build();
  return info;
}

}  // namespace orvel::contract
