// The engine's probe records, unions and enumerations, declared once for the contract tests.
#include "fixture.h"

namespace orvel::contract::fixtures {

// kNames follows the declaration order of Color, kRed then kDarkBlue. The builder gets only the
// strings, with no enumerator beside them, so the order carries the pairing: a new enumerator
// needs its name at the same index.
ORVEL_CONTRACT_TYPE(Color) {
  static const char* const kNames[] = {"red", "dark_blue"};
  static const TypeInfo info = EnumBuilder<Color>("Color").values(kNames).build();
  return info;
}

// Each field uses a different presence rule. No default value is passed for flag, so an absent key
// can only leave the member initializer from the header, which is true. The order of the calls is
// the key order that the text writer's output is compared with.
ORVEL_CONTRACT_TYPE(Probe) {
  static const TypeInfo info = RecordBuilder<Probe>("Probe", Strictness::kStrict)
                                   .field("id", &Probe::id)
                                   .field("note", &Probe::note, Presence::kOptional)
                                   .field("tags", &Probe::tags, Presence::kOmitEmpty)
                                   .field("flag", &Probe::flag, Presence::kDefaulted)
                                   .field("title", &Probe::title, Presence::kPatchKeep)
                                   .build();
  return info;
}

// Gives no Strictness, so the builder's default applies. The id and note fields match those of
// Probe, so a difference in how the two records read comes from strictness alone.
ORVEL_CONTRACT_TYPE(LooseProbe) {
  static const TypeInfo info = RecordBuilder<LooseProbe>("LooseProbe")
                                   .field("id", &LooseProbe::id)
                                   .field("note", &LooseProbe::note, Presence::kOptional)
                                   .build();
  return info;
}

// Every field is defaulted, so a case can give one key by itself and probe the range of that
// integer type: 255 is the last value tiny can hold, 65535 the last for small.
ORVEL_CONTRACT_TYPE(Widths) {
  static const TypeInfo info = RecordBuilder<Widths>("Widths")
                                   .field("small", &Widths::small, Presence::kDefaulted)
                                   .field("medium", &Widths::medium, Presence::kDefaulted)
                                   .field("big", &Widths::big, Presence::kDefaulted)
                                   .field("signed32", &Widths::signed32, Presence::kDefaulted)
                                   .field("tiny", &Widths::tiny, Presence::kDefaulted)
                                   .build();
  return info;
}

// The wire key accountIds and the member account_ids are spelled differently on purpose of the
// format: JSON keys are camel case, members snake case. The kind field has no presence rule and so
// cannot be left out.
ORVEL_CONTRACT_TYPE(Request) {
  static const TypeInfo info = RecordBuilder<Request>("Request", Strictness::kStrict)
                                   .field("kind", &Request::kind)
                                   .field("accountIds", &Request::account_ids, Presence::kOptional)
                                   .build();
  return info;
}

// A double and a float sit side by side because they keep the same decimal differently: 0.1 stored
// as a float and widened to double is 0.10000000149011612.
ORVEL_CONTRACT_TYPE(Free) {
  static const TypeInfo info = RecordBuilder<Free>("Free")
                                   .field("value", &Free::value, Presence::kDefaulted)
                                   .field("counts", &Free::counts, Presence::kDefaulted)
                                   .field("ratio", &Free::ratio, Presence::kDefaulted)
                                   .field("score", &Free::score, Presence::kDefaulted)
                                   .build();
  return info;
}

}  // namespace orvel::contract::fixtures

namespace orvel::contract {
using namespace fixtures;

// The header declares this explicit specialization, so its member is defined without "template <>"
// and inside orvel::contract, where TypeOf lives. Each field call belongs to the variant call
// before it.
const TypeInfo& TypeOf<LabelRef>::get() {
  static const TypeInfo info = UnionBuilder<LabelRef>("LabelRef")
                                   .variant<ref::Id>("id", "Id")
                                   .field("labelId", &ref::Id::label_id)
                                   .variant<ref::Name>("name", "Name")
                                   .field("name", &ref::Name::name)
                                   .build();
  return info;
}

// The schema name is ActionKind although the alias is Kind. Variants are listed in the order of
// the std::variant alias. Only Strict sets its own strictness, and Archive has no fields, so its
// tag is its whole body.
const TypeInfo& TypeOf<Kind>::get() {
  static const TypeInfo info = UnionBuilder<Kind>("ActionKind", "kind")
                                   .variant<act::Archive>("archive", "Archive")
                                   .variant<act::Snooze>("snooze", "Snooze")
                                   .field("until", &act::Snooze::until)
                                   .field("why", &act::Snooze::why, Presence::kOptional)
                                   .variant<act::Label>("label", "Label")
                                   .field("label", &act::Label::label)
                                   .field("color", &act::Label::color, Presence::kDefaulted)
                                   .field("note", &act::Label::note, Presence::kPatchKeep)
                                   .variant<act::Strict>("strict", "Strict", Strictness::kStrict)
                                   .field("n", &act::Strict::n)
                                   .build();
  return info;
}

// In the external style the variant's name is the key around its body, as in
// {"span":{"from":1,"to":2}}, so no tag key sits among the fields.
const TypeInfo& TypeOf<ExtValue>::get() {
  static const TypeInfo info = UnionBuilder<ExtValue>("ExtValue", "", UnionStyle::kExternal)
                                   .variant<ext::Off>("off", "Off")
                                   .variant<ext::Text>("text", "Text")
                                   .field("text", &ext::Text::text)
                                   .variant<ext::Span>("span", "Span")
                                   .field("from", &ext::Span::from)
                                   .field("to", &ext::Span::to)
                                   .build();
  return info;
}

// With no tag, only the body's shape can tell the variants apart; Span and Text share no key. Span
// comes first here, as in the alias, which is the reverse of ExtValue.
const TypeInfo& TypeOf<Loose>::get() {
  static const TypeInfo info = UnionBuilder<Loose>("Loose", "", UnionStyle::kUntagged)
                                   .variant<ext::Span>("span", "Span")
                                   .field("from", &ext::Span::from)
                                   .field("to", &ext::Span::to)
                                   .variant<ext::Text>("text", "Text")
                                   .field("text", &ext::Text::text)
                                   .build();
  return info;
}

}  // namespace orvel::contract
