// The rows of the important-data export document, one record per kind of row it carries:
// keyed by account address, provider ids and parties instead of row ids. The document that
// holds them, its writer and its reader are in portability_doc.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/contract/codec.h"

namespace orvel::runtime::portability {

using contract::AnyValue;

// A participant named by kind and normalised value.
struct Party {
  std::string kind;
  std::string value;
  friend bool operator==(const Party&, const Party&) = default;
};

// Two texts, written as a two-element array: an entity [kind, name], a message
// [account, remote id], a calendar event [calendar remote id, event remote id].
struct TextPair {
  // In the written array only the position tells the two texts apart, so their order is part of
  // the file format. The pair ("a", "b") does not equal ("b", "a").
  std::string first;
  std::string second;
  friend bool operator==(const TextPair&, const TextPair&) = default;
};

// [message remote id, added at] of an AI event's source.
struct SourcePair {
  std::string message;
  std::int64_t added_at = 0;
  friend bool operator==(const SourcePair&, const SourcePair&) = default;
};

// One setting with the scope it applies to spelled out as text. An account or contact scope
// carries the address or party itself, so it still makes sense in a database with other row ids.
struct SettingRow {
  std::string scope;  // "global", "account:<address>", "contact:<kind>:<value>"
  std::string key;
  AnyValue value;
  std::int64_t updated_at = 0;
  friend bool operator==(const SettingRow&, const SettingRow&) = default;
};

// The user's state of one thread, found by account address and provider thread id. In the optional
// members absent and zero are different: a pinned_at of 0 is a value, and a row holding it does
// not equal a row without one.
struct ThreadStateRow {
  std::string account;
  std::string thread;
  std::optional<std::int64_t> pinned_at;
  std::optional<std::int64_t> aside_at;
  std::optional<std::int64_t> snoozed_until;
  std::optional<std::int64_t> snooze_returned_at;
  std::optional<std::int64_t> track_until;
  std::optional<std::string> track_message;
  std::optional<std::string> track_status;
  std::optional<std::int64_t> track_returned_at;
  std::optional<std::string> category_override;
  std::optional<Party> override_anchor;
  std::optional<std::int64_t> urgent_override;
  std::int64_t updated_at = 0;
  friend bool operator==(const ThreadStateRow&, const ThreadStateRow&) = default;
};

// Decisions about one sender, keyed by the party and not tied to an account. gate_decision is
// plain text that starts out empty, so code that builds a row has to fill it.
struct SenderRow {
  Party party;
  bool vip = false;
  bool blocked = false;
  std::string gate_decision;
  std::optional<std::string> route_view;
  bool never_ai = false;
  std::optional<std::string> image_policy;
  std::optional<std::int64_t> decided_at;
  std::int64_t updated_at = 0;
  friend bool operator==(const SenderRow&, const SenderRow&) = default;
};

struct DomainRow {
  std::string domain;
  std::optional<std::string> image_policy;
  bool never_ai = false;
  friend bool operator==(const DomainRow&, const DomainRow&) = default;
};

// The accounts list has three forms: absent, empty, and a list of addresses. Absent and empty do
// not compare equal, so code that copies a view must not turn one into the other.
struct ViewRow {
  std::string kind;
  std::optional<std::string> key;
  std::string name;
  std::int64_t ord = 0;
  bool visible = true;
  std::optional<std::string> prompt;
  std::optional<std::string> rule;
  std::optional<std::string> icon;
  std::optional<std::vector<std::string>> accounts;
  friend bool operator==(const ViewRow&, const ViewRow&) = default;
};

struct SavedSearchRow {
  std::string name;
  std::string query;
  std::optional<std::vector<std::string>> accounts;
  std::int64_t ord = 0;
  friend bool operator==(const SavedSearchRow&, const SavedSearchRow&) = default;
};

// A rule carries no id or name, so its content is all there is to recognise it by: two rules with
// equal members cannot be told apart.
struct RuleRow {
  std::optional<std::vector<std::string>> accounts;
  std::int64_t priority = 0;
  AnyValue predicate;
  std::string route;
  bool enabled = true;
  std::string origin;
  std::int64_t created_at = 0;
  friend bool operator==(const RuleRow&, const RuleRow&) = default;
};

struct KnowledgeEntityRow {
  std::string group;
  std::string kind;
  std::string name;
  AnyValue attributes;
  friend bool operator==(const KnowledgeEntityRow&, const KnowledgeEntityRow&) = default;
};

struct KnowledgeItemRow {
  std::string group;
  std::optional<std::string> account;
  std::string tier;
  // The [kind, name] pair leaves out the group, though each entity has one. With a "person" named
  // "Ann" in both group "a" and group "b", the pair alone fits both, and only this item's own
  // group can settle which is meant.
  std::optional<TextPair> entity;
  std::string content;
  std::optional<TextPair> source;
  std::string origin;
  std::string status;
  std::optional<std::int64_t> valid_from;
  std::optional<std::int64_t> valid_until;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const KnowledgeItemRow&, const KnowledgeItemRow&) = default;
};

// Items refer to entities by name and not by position, so reordering either list breaks no
// reference. It does make two documents unequal, because vectors compare element by element in
// order.
struct KnowledgeDoc {
  std::vector<KnowledgeEntityRow> entities;
  std::vector<KnowledgeItemRow> items;
  friend bool operator==(const KnowledgeDoc&, const KnowledgeDoc&) = default;
};

// The record does not tie scope to the optional members: a "global" row with an account set can be
// built and compared, so code that reads rows has to handle such combinations itself.
struct StyleRow {
  std::string scope;  // "global", "account", "recipient"
  std::optional<std::string> account;
  std::optional<Party> recipient;
  std::optional<std::string> group;
  std::optional<std::string> preferred_language;
  AnyValue profile;
  std::optional<AnyValue> source_range;
  std::optional<AnyValue> never_phrases;
  std::int64_t sample_count = 0;
  bool edited_by_user = false;
  std::optional<std::int64_t> built_at;
  std::int64_t updated_at = 0;
  friend bool operator==(const StyleRow&, const StyleRow&) = default;
};

struct ContactRow {
  std::optional<std::string> name;
  std::optional<std::string> company;
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::string source;
  std::vector<Party> addresses;
  std::int64_t updated_at = 0;
  std::vector<std::string> manual;
  friend bool operator==(const ContactRow&, const ContactRow&) = default;
};

struct ClassificationRow {
  std::string account;
  std::string message;
  std::string category;
  bool urgent = false;
  std::int64_t created_at = 0;
  friend bool operator==(const ClassificationRow&, const ClassificationRow&) = default;
};

// Both message identifiers are optional, so a row may name no message at all. The original and
// corrected texts are held here in full and do not depend on finding the mail again.
struct LanguageFeedbackRow {
  std::string account;
  std::optional<std::string> message;
  std::optional<std::string> rfc_message_id;
  std::optional<std::string> lang;
  std::optional<std::string> category;
  std::string original;
  std::string corrected;
  std::optional<std::string> explanation;
  std::string context;
  std::string verdict;
  std::optional<std::string> model;
  std::int64_t prompt_version = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const LanguageFeedbackRow&, const LanguageFeedbackRow&) = default;
};

// Has no account or message of its own: it belongs to the classification row whose extractions
// list holds it, and loses that link if moved out.
struct AiExtractionRow {
  std::string kind;
  AnyValue data;
  bool trusted = false;
  std::optional<std::int64_t> expires_at;
  friend bool operator==(const AiExtractionRow&, const AiExtractionRow&) = default;
};

struct AiClassificationRow {
  std::string account;
  std::string message;
  std::string category;
  bool urgent = false;
  // A NaN here would make the row unequal even to itself, since the defaulted comparison uses the
  // rules for double.
  std::optional<double> confidence;
  std::optional<AnyValue> scores;
  std::optional<std::string> why;
  std::optional<bool> needs_reply;
  std::string decided_by;
  std::string model;
  std::optional<std::int64_t> prompt_version;
  std::optional<std::string> one_liner;
  std::int64_t created_at = 0;
  std::optional<std::vector<std::string>> outputs;
  std::vector<AiExtractionRow> extractions;
  friend bool operator==(const AiClassificationRow&, const AiClassificationRow&) = default;
};

struct AiTodoRow {
  std::string account;
  std::string message;
  std::string text;
  std::optional<std::int64_t> due_at;
  std::string owner;
  std::string status;
  std::optional<double> confidence;
  std::int64_t created_at = 0;
  friend bool operator==(const AiTodoRow&, const AiTodoRow&) = default;
};

struct AiEventRow {
  std::string account;
  std::optional<std::string> thread;
  // Each source gives a message id but no account, so the ids have to be read together with this
  // row's account. An event can have several sources, whereas a to-do names exactly one message.
  std::vector<SourcePair> sources;
  std::string title;
  std::int64_t starts_at = 0;
  std::optional<std::int64_t> ends_at;
  bool all_day = false;
  std::optional<std::string> location;
  std::string status;
  std::optional<TextPair> event;
  std::optional<AnyValue> match;
  std::optional<std::string> notes;
  std::optional<std::int64_t> details_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> dismissed_at;
  friend bool operator==(const AiEventRow&, const AiEventRow&) = default;
};

struct AiTranslationRow {
  std::string account;
  std::string message;
  std::string lang;
  AnyValue pairs;
  std::optional<std::string> model;
  std::optional<std::string> source_lang;
  std::int64_t created_at = 0;
  friend bool operator==(const AiTranslationRow&, const AiTranslationRow&) = default;
};

// Each record above has its line here, including those found only inside other rows, such as
// SourcePair and AiExtractionRow.
ORVEL_CONTRACT_TYPE(Party);
ORVEL_CONTRACT_TYPE(TextPair);
ORVEL_CONTRACT_TYPE(SourcePair);
ORVEL_CONTRACT_TYPE(SettingRow);
ORVEL_CONTRACT_TYPE(ThreadStateRow);
ORVEL_CONTRACT_TYPE(SenderRow);
ORVEL_CONTRACT_TYPE(DomainRow);
ORVEL_CONTRACT_TYPE(ViewRow);
ORVEL_CONTRACT_TYPE(SavedSearchRow);
ORVEL_CONTRACT_TYPE(RuleRow);
ORVEL_CONTRACT_TYPE(KnowledgeEntityRow);
ORVEL_CONTRACT_TYPE(KnowledgeItemRow);
ORVEL_CONTRACT_TYPE(KnowledgeDoc);
ORVEL_CONTRACT_TYPE(StyleRow);
ORVEL_CONTRACT_TYPE(ContactRow);
ORVEL_CONTRACT_TYPE(ClassificationRow);
ORVEL_CONTRACT_TYPE(LanguageFeedbackRow);
ORVEL_CONTRACT_TYPE(AiExtractionRow);
ORVEL_CONTRACT_TYPE(AiClassificationRow);
ORVEL_CONTRACT_TYPE(AiTodoRow);
ORVEL_CONTRACT_TYPE(AiEventRow);
ORVEL_CONTRACT_TYPE(AiTranslationRow);

}  // namespace orvel::runtime::portability
