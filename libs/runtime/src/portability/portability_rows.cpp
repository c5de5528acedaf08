// The descriptors of the export document's rows: the generic reader and writer walk them.
#include "orvel/runtime/portability_rows.h"

#include <nlohmann/json.hpp>

#include <cstdint>

#include "orvel/contract/declare.h"
#include "orvel/contract/json_int.h"

namespace orvel::runtime::portability {
namespace {

using contract::Presence;
using contract::RecordBuilder;
using contract::Shape;
using contract::TypeInfo;

// Short forms of the presence modes, so that the field tables below stay narrow. A field listed
// without a mode gets the builder's own default, and kOmitEmptyNotNull is spelt out at the two
// places that use it.
constexpr auto kRequired = Presence::kRequired;
constexpr auto kOptional = Presence::kOptional;
constexpr auto kDefaulted = Presence::kDefaulted;
constexpr auto kOmitEmpty = Presence::kOmitEmpty;

// A record kept as a JSON array of its values by a rule of its own: the pairs of the
// document are arrays of exactly two elements, never objects.
template <class T>
TypeInfo array_pair(RecordBuilder<T> builder, bool (*from)(nlohmann::json&&, void*),
                    void (*to)(const void*, nlohmann::json&)) {
  // The builder fills in the general parts of the descriptor for T. What it says about the
  // record's form is then overwritten, so the assignments have to come after build().
  TypeInfo info = builder.unpublished().build();
  // The record shape is dropped because the value on the wire is an array. With the field list
  // emptied as well, nothing is left for a generic walker to look up by name, and the two
  // functions set below are the only rule for the pair.
  info.shape = Shape::kAny;
  info.fields.clear();
  // These are plain function pointers, so the lambdas passed in cannot capture anything. They
  // receive the value as void* and cast it themselves, which means that the type in the cast must
  // be the same T the builder was made for; the compiler does not check this.
  info.ops.from_json = from;
  info.ops.to_json = to;
  return info;
}

}  // namespace

// A participant named by kind and value instead of a row id, which would mean nothing in another
// store. On import the apply step compares both texts exactly with the participant table and does
// not normalise them, so the value has to be in its normalised form already.
ORVEL_CONTRACT_TYPE(Party) {
  using R = Party;
  // The descriptor is a function-local static: it is built on the first call, under the language's
  // thread-safe initialisation, and later calls return that same object. The other descriptors
  // here follow the same pattern, so a builder chain must not depend on anything that changes
  // between calls.
  static const TypeInfo info = RecordBuilder<R>("Party")
                                   .field("kind", &R::kind)
                                   .field("value", &R::value)
                                   .unpublished()
                                   .build();
  return info;
}

// Two texts written as an array, for example ["Hello","Hallo"]. The position carries the meaning,
// so the reader and the writer below must keep the same order.
ORVEL_CONTRACT_TYPE(TextPair) {
  static const TypeInfo info = array_pair(
      RecordBuilder<TextPair>("TextPair"),
      [](nlohmann::json&& v, void* out) {
        // The order of the checks matters. Indexing a JSON object by number throws, and indexing a
        // non-const array past its end grows it with nulls, so the type and the size are settled
        // before v[0] is touched. ["a"] fails on size and ["a",1] on the second element. Because
        // all checks come before the first assignment, a refused value leaves the target as it
        // was.
        if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return false;
        auto& p = *static_cast<TextPair*>(out);
        p.first = v[0].get<std::string>();
        p.second = v[1].get<std::string>();
        return true;
      },
      [](const void* in, nlohmann::json& out) {
        const auto& p = *static_cast<const TextPair*>(in);
        // The explicit array() fixes the shape. A bare brace list leaves the choice between array
        // and object to the library's inference, which turns a list made only of pairs that start
        // with a string into an object.
        out = nlohmann::json::array({p.first, p.second});
      });
  return info;
}

// A message and the time it was added, written as a mixed array such as ["m1",1700000000]. The
// message is text here, so a JSON number in the first place is refused even if it looks like an
// id.
ORVEL_CONTRACT_TYPE(SourcePair) {
  static const TypeInfo info = array_pair(
      RecordBuilder<SourcePair>("SourcePair"),
      [](nlohmann::json&& v, void* out) {
        // json_i64 has to accept the second element before get is called on it. On its own,
        // get<std::int64_t>() would cut a fraction such as 1.5 down to 1 without any error, and
        // would throw on a string. As in TextPair, nothing is written to the target until the
        // whole value has passed.
        if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !contract::json_i64(v[1])) {
          return false;
        }
        auto& p = *static_cast<SourcePair*>(out);
        p.message = v[0].get<std::string>();
        p.added_at = v[1].get<std::int64_t>();
        return true;
      },
      [](const void* in, nlohmann::json& out) {
        const auto& p = *static_cast<const SourcePair*>(in);
        out = nlohmann::json::array({p.message, p.added_at});
      });
  return info;
}

// One stored setting, addressed by scope and key together. The apply step hands scope, key and
// value to the settings store, and joins the first two as "scope|key" to find the field's version
// entry.
ORVEL_CONTRACT_TYPE(SettingRow) {
  using R = SettingRow;
  // The strings are the keys of the exported document and the member pointers are the C++ side. A
  // member can be renamed freely, but changing a string changes what an export writes and what an
  // import looks for in documents that already exist.
  static const TypeInfo info = RecordBuilder<R>("SettingRow")
                                   .field("scope", &R::scope)
                                   .field("key", &R::key)
                                   .field("value", &R::value)
                                   .field("updatedAt", &R::updated_at)
                                   .unpublished()
                                   .build();
  return info;
}

// The user's state for one thread, found by account and thread. Everything except those two and
// updatedAt is optional, since a thread may for instance be pinned without being snoozed or
// tracked. The write that applies such a state replaces the whole row, so a value that is none in
// the operation ends up cleared.
ORVEL_CONTRACT_TYPE(ThreadStateRow) {
  using R = ThreadStateRow;
  static const TypeInfo info = RecordBuilder<R>("ThreadStateRow")
                                   .field("account", &R::account)
                                   .field("thread", &R::thread)
                                   .field("pinnedAt", &R::pinned_at, kOptional)
                                   .field("asideAt", &R::aside_at, kOptional)
                                   .field("snoozedUntil", &R::snoozed_until, kOptional)
                                   .field("snoozeReturnedAt", &R::snooze_returned_at, kOptional)
                                   .field("trackUntil", &R::track_until, kOptional)
                                   .field("trackMessage", &R::track_message, kOptional)
                                   .field("trackStatus", &R::track_status, kOptional)
                                   .field("trackReturnedAt", &R::track_returned_at, kOptional)
                                   .field("categoryOverride", &R::category_override, kOptional)
                                   .field("overrideAnchor", &R::override_anchor, kOptional)
                                   .field("urgentOverride", &R::urgent_override, kOptional)
                                   .field("updatedAt", &R::updated_at)
                                   .unpublished()
                                   .build();
  return info;
}

// The policy for one sender, who is named by a Party and not by a participant id. The three flags
// carry no optional mark, while the route, the image policy and the decision time do. A route to a
// custom view is carried as "view:<name>" and only turned into an id when it is written.
ORVEL_CONTRACT_TYPE(SenderRow) {
  using R = SenderRow;
  static const TypeInfo info = RecordBuilder<R>("SenderRow")
                                   .field("party", &R::party)
                                   .field("vip", &R::vip)
                                   .field("blocked", &R::blocked)
                                   .field("gateDecision", &R::gate_decision)
                                   .field("routeView", &R::route_view, kOptional)
                                   .field("neverAi", &R::never_ai)
                                   .field("imagePolicy", &R::image_policy, kOptional)
                                   .field("decidedAt", &R::decided_at, kOptional)
                                   .field("updatedAt", &R::updated_at)
                                   .unpublished()
                                   .build();
  return info;
}

// The policy for a whole domain, with the domain itself as its key. Unlike SenderRow it has no
// decision or update time, and the domain_policy write has no such columns to fill either.
ORVEL_CONTRACT_TYPE(DomainRow) {
  using R = DomainRow;
  static const TypeInfo info = RecordBuilder<R>("DomainRow")
                                   .field("domain", &R::domain)
                                   .field("imagePolicy", &R::image_policy, kOptional)
                                   .field("neverAi", &R::never_ai)
                                   .unpublished()
                                   .build();
  return info;
}

// A view, identified to other rows by its name: routes in the form "view:<name>" are resolved
// against it, so the name has to survive the trip unchanged. The key is optional, and a view
// inserted by an import is stored without one.
ORVEL_CONTRACT_TYPE(ViewRow) {
  using R = ViewRow;
  static const TypeInfo info = RecordBuilder<R>("ViewRow")
                                   .field("kind", &R::kind)
                                   .field("key", &R::key, kOptional)
                                   .field("name", &R::name)
                                   .field("ord", &R::ord)
                                   .field("visible", &R::visible)
                                   .field("prompt", &R::prompt, kOptional)
                                   .field("rule", &R::rule, kOptional)
                                   .field("icon", &R::icon, kOptional)
                                   .field("accounts", &R::accounts, kOptional)
                                   .unpublished()
                                   .build();
  return info;
}

// A saved search with its place in the list. It has no id or time, and the apply step inserts it
// without looking for an earlier copy, so any comparison with the stored searches has to happen
// before that step.
ORVEL_CONTRACT_TYPE(SavedSearchRow) {
  using R = SavedSearchRow;
  static const TypeInfo info = RecordBuilder<R>("SavedSearchRow")
                                   .field("name", &R::name)
                                   .field("query", &R::query)
                                   .field("accounts", &R::accounts, kOptional)
                                   .field("ord", &R::ord)
                                   .unpublished()
                                   .build();
  return info;
}

// A routing rule. When the import matches it to a stored rule, only its account scope, priority
// and enabled flag are written; predicate, route, origin and createdAt matter for a rule that is
// newly inserted.
ORVEL_CONTRACT_TYPE(RuleRow) {
  using R = RuleRow;
  static const TypeInfo info = RecordBuilder<R>("RuleRow")
                                   .field("accounts", &R::accounts, kOptional)
                                   .field("priority", &R::priority)
                                   .field("predicate", &R::predicate)
                                   .field("route", &R::route)
                                   .field("enabled", &R::enabled)
                                   .field("origin", &R::origin)
                                   .field("createdAt", &R::created_at)
                                   .unpublished()
                                   .build();
  return info;
}

// An entity is identified by group, kind and name together, which is also how the apply step finds
// the stored row. The attributes are then replaced as a whole, not merged key by key.
ORVEL_CONTRACT_TYPE(KnowledgeEntityRow) {
  using R = KnowledgeEntityRow;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeEntityRow")
                                   .field("group", &R::group)
                                   .field("kind", &R::kind)
                                   .field("name", &R::name)
                                   .field("attributes", &R::attributes)
                                   .unpublished()
                                   .build();
  return info;
}

// An item has no id of its own in the document. The apply step recognises it by group, tier and
// exact content, so an item whose content differs by one character is stored as a second item. The
// two ends of the validity range are optional independently of each other.
ORVEL_CONTRACT_TYPE(KnowledgeItemRow) {
  using R = KnowledgeItemRow;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeItemRow")
                                   .field("group", &R::group)
                                   .field("account", &R::account, kOptional)
                                   .field("tier", &R::tier)
                                   .field("entity", &R::entity, kOptional)
                                   .field("content", &R::content)
                                   .field("source", &R::source, kOptional)
                                   .field("origin", &R::origin)
                                   .field("status", &R::status)
                                   .field("validFrom", &R::valid_from, kOptional)
                                   .field("validUntil", &R::valid_until, kOptional)
                                   .field("createdAt", &R::created_at)
                                   .field("updatedAt", &R::updated_at)
                                   .unpublished()
                                   .build();
  return info;
}

// The two knowledge lists, both explicitly required, so a list with nothing in it still has to be
// present. They are kept together because an item can refer to an entity, which must be stored
// before the item that points to it.
ORVEL_CONTRACT_TYPE(KnowledgeDoc) {
  using R = KnowledgeDoc;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeDoc")
                                   .field("entities", &R::entities, kRequired)
                                   .field("items", &R::items, kRequired)
                                   .unpublished()
                                   .build();
  return info;
}

// A writing-style profile. Scope is the one part of its address without an optional mark; account,
// recipient and group are optional beside it. The source range and the phrase list may also be
// absent, and the apply step then hands on no value instead of a JSON text.
ORVEL_CONTRACT_TYPE(StyleRow) {
  using R = StyleRow;
  static const TypeInfo info = RecordBuilder<R>("StyleRow")
                                   .field("scope", &R::scope)
                                   .field("account", &R::account, kOptional)
                                   .field("recipient", &R::recipient, kOptional)
                                   .field("group", &R::group, kOptional)
                                   .field("preferredLanguage", &R::preferred_language, kOptional)
                                   .field("profile", &R::profile)
                                   .field("sourceRange", &R::source_range, kOptional)
                                   .field("neverPhrases", &R::never_phrases, kOptional)
                                   .field("sampleCount", &R::sample_count)
                                   .field("editedByUser", &R::edited_by_user)
                                   .field("builtAt", &R::built_at, kOptional)
                                   .field("updatedAt", &R::updated_at)
                                   .unpublished()
                                   .build();
  return info;
}

// A contact with its addresses. The four text fields are optional, and on a stored contact an
// absent one keeps the text already there. The manual list holds names of fields; an empty list
// adds nothing on import, which is why it can be left out of the document.
ORVEL_CONTRACT_TYPE(ContactRow) {
  using R = ContactRow;
  static const TypeInfo info = RecordBuilder<R>("ContactRow")
                                   .field("name", &R::name, kOptional)
                                   .field("company", &R::company, kOptional)
                                   .field("title", &R::title, kOptional)
                                   .field("notes", &R::notes, kOptional)
                                   .field("source", &R::source)
                                   .field("addresses", &R::addresses)
                                   .field("updatedAt", &R::updated_at)
                                   .field("manual", &R::manual, Presence::kOmitEmptyNotNull)
                                   .unpublished()
                                   .build();
  return info;
}

// A classification with just the category and the urgent flag. It has no confidence, model or
// decidedBy field, which sets it apart from AiClassificationRow, where those are recorded.
ORVEL_CONTRACT_TYPE(ClassificationRow) {
  using R = ClassificationRow;
  static const TypeInfo info = RecordBuilder<R>("ClassificationRow")
                                   .field("account", &R::account)
                                   .field("message", &R::message)
                                   .field("category", &R::category)
                                   .field("urgent", &R::urgent)
                                   .field("createdAt", &R::created_at)
                                   .unpublished()
                                   .build();
  return info;
}

// Feedback on one piece of text. Both references to a message are optional, so a row can stand
// without either. The prompt version is not marked optional here, although it is in
// AiClassificationRow, so the two tables cannot be copied from one another.
ORVEL_CONTRACT_TYPE(LanguageFeedbackRow) {
  using R = LanguageFeedbackRow;
  static const TypeInfo info = RecordBuilder<R>("LanguageFeedbackRow")
                                   .field("account", &R::account)
                                   .field("message", &R::message, kOptional)
                                   .field("rfcMessageId", &R::rfc_message_id, kOptional)
                                   .field("lang", &R::lang, kOptional)
                                   .field("category", &R::category, kOptional)
                                   .field("original", &R::original)
                                   .field("corrected", &R::corrected)
                                   .field("explanation", &R::explanation, kOptional)
                                   .field("context", &R::context)
                                   .field("verdict", &R::verdict)
                                   .field("model", &R::model, kOptional)
                                   .field("promptVersion", &R::prompt_version)
                                   .field("createdAt", &R::created_at)
                                   .field("updatedAt", &R::updated_at)
                                   .unpublished()
                                   .build();
  return info;
}

// One piece of extracted data. The kind decides what happens to it on import: "paper" and
// "meeting" are stored and other kinds are skipped. With no expiresAt, the stored row gets no
// expiry time.
ORVEL_CONTRACT_TYPE(AiExtractionRow) {
  using R = AiExtractionRow;
  static const TypeInfo info = RecordBuilder<R>("AiExtractionRow")
                                   .field("kind", &R::kind)
                                   .field("data", &R::data)
                                   .field("trusted", &R::trusted)
                                   .field("expiresAt", &R::expires_at, kOptional)
                                   .unpublished()
                                   .build();
  return info;
}

// A classification together with what produced it. The last two fields use different modes on
// purpose of their content: in the import operation the outputs can be absent as a whole, which
// skips recording them, while extractions is a plain list whose empty form simply means that there
// is nothing to store.
ORVEL_CONTRACT_TYPE(AiClassificationRow) {
  using R = AiClassificationRow;
  static const TypeInfo info =
      RecordBuilder<R>("AiClassificationRow")
          .field("account", &R::account)
          .field("message", &R::message)
          .field("category", &R::category)
          .field("urgent", &R::urgent)
          // A double goes out in its shortest round-trip form, one that is not finite as null.
          .field("confidence", &R::confidence, kOptional)
          .field("scores", &R::scores, kOptional)
          .field("why", &R::why, kOptional)
          .field("needsReply", &R::needs_reply, kOptional)
          .field("decidedBy", &R::decided_by)
          .field("model", &R::model)
          .field("promptVersion", &R::prompt_version, kOptional)
          .field("oneLiner", &R::one_liner, kOptional)
          .field("createdAt", &R::created_at)
          .field("outputs", &R::outputs, kOmitEmpty)
          .field("extractions", &R::extractions, Presence::kOmitEmptyNotNull)
          .unpublished()
          .build();
  return info;
}

// A task taken from a message. For a stored task the import writes dueAt, owner, status and
// confidence; the text, the message and createdAt are used only when the task is inserted.
ORVEL_CONTRACT_TYPE(AiTodoRow) {
  using R = AiTodoRow;
  static const TypeInfo info = RecordBuilder<R>("AiTodoRow")
                                   .field("account", &R::account)
                                   .field("message", &R::message)
                                   .field("text", &R::text)
                                   .field("dueAt", &R::due_at, kOptional)
                                   .field("owner", &R::owner)
                                   .field("status", &R::status)
                                   .field("confidence", &R::confidence, kOptional)
                                   .field("createdAt", &R::created_at)
                                   .unpublished()
                                   .build();
  return info;
}

// An event with the messages it was drawn from. The thread is optional and separate from the
// sources, which may belong to other threads. On a stored event, an absent event, match or
// detailsAt leaves the old value in place, whereas an absent endsAt, location or notes clears it.
ORVEL_CONTRACT_TYPE(AiEventRow) {
  using R = AiEventRow;
  static const TypeInfo info = RecordBuilder<R>("AiEventRow")
                                   .field("account", &R::account)
                                   .field("thread", &R::thread, kOptional)
                                   .field("sources", &R::sources)
                                   .field("title", &R::title)
                                   .field("startsAt", &R::starts_at)
                                   .field("endsAt", &R::ends_at, kOptional)
                                   .field("allDay", &R::all_day)
                                   .field("location", &R::location, kOptional)
                                   .field("status", &R::status)
                                   .field("event", &R::event, kOptional)
                                   .field("match", &R::match, kOptional)
                                   .field("notes", &R::notes, kOptional)
                                   .field("detailsAt", &R::details_at, kOptional)
                                   .field("createdAt", &R::created_at)
                                   .field("updatedAt", &R::updated_at)
                                   .field("dismissedAt", &R::dismissed_at, kOptional)
                                   .unpublished()
                                   .build();
  return info;
}

// A translation of one message into one language. Message and language form the key of the stored
// row, so an import replaces the pairs of that language and leaves those of other languages alone.
ORVEL_CONTRACT_TYPE(AiTranslationRow) {
  using R = AiTranslationRow;
  static const TypeInfo info = RecordBuilder<R>("AiTranslationRow")
                                   .field("account", &R::account)
                                   .field("message", &R::message)
                                   .field("lang", &R::lang)
                                   .field("pairs", &R::pairs)
                                   .field("model", &R::model, kOptional)
                                   .field("sourceLang", &R::source_lang, kOptional)
                                   .field("createdAt", &R::created_at)
                                   .unpublished()
                                   .build();
  return info;
}

}  // namespace orvel::runtime::portability
