// Co-writing records and the step protocol: the tool schema the model answers through, the
// reading and checking of its tool input, and the clean-up of a plain-text body answer.
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/assist/cowrite.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist {

using contract::Presence;
using contract::RecordBuilder;
using contract::TypeInfo;

// The static local is built on the first call and shared afterwards; C++ makes that first build
// thread-safe. The strings are the names used in the contract, separate from the member names
// beside them. The other descriptions below work the same way.
ORVEL_CONTRACT_TYPE(CoWriteSource) {
  static const TypeInfo info = RecordBuilder<CoWriteSource>("CoWriteSource")
                                   .field("threadId", &CoWriteSource::thread_id)
                                   .field("accountId", &CoWriteSource::account_id)
                                   .field("subject", &CoWriteSource::subject)
                                   .field("from", &CoWriteSource::from, Presence::kOptional)
                                   .field("at", &CoWriteSource::at)
                                   .build();
  return info;
}

// The name is optional because the turn code looks one up just for addresses it finds to be known.
ORVEL_CONTRACT_TYPE(CoWriteRecipient) {
  static const TypeInfo info = RecordBuilder<CoWriteRecipient>("CoWriteRecipient")
                                   .field("address", &CoWriteRecipient::address)
                                   .field("name", &CoWriteRecipient::name, Presence::kOptional)
                                   .field("known", &CoWriteRecipient::known)
                                   .build();
  return info;
}

// The subject is absent for a session tied to a thread, and also when the model gave none or a
// blank one.
ORVEL_CONTRACT_TYPE(CoWriteProposal) {
  static const TypeInfo info = RecordBuilder<CoWriteProposal>("CoWriteProposal")
                                   .field("proposalId", &CoWriteProposal::proposal_id)
                                   .field("subject", &CoWriteProposal::subject, Presence::kOptional)
                                   .field("to", &CoWriteProposal::to)
                                   .field("cc", &CoWriteProposal::cc)
                                   .field("bodyMarkdown", &CoWriteProposal::body_markdown)
                                   .build();
  return info;
}

// threadId is absent when the draft belongs to no thread.
ORVEL_CONTRACT_TYPE(CoWriteStartOutput) {
  static const TypeInfo info =
      RecordBuilder<CoWriteStartOutput>("CoWriteStartOutput")
          .field("sessionId", &CoWriteStartOutput::session_id)
          .field("draftId", &CoWriteStartOutput::draft_id)
          .field("threadId", &CoWriteStartOutput::thread_id, Presence::kOptional)
          .field("maxTurns", &CoWriteStartOutput::max_turns)
          .field("budgetMicroUsd", &CoWriteStartOutput::budget_micro_usd)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(CoWriteTurnKind) {
  // kind_name in the turn code spells the same four names for the log, so a new kind has to be
  // added in both places.
  static constexpr std::array<std::string_view, 4> kNames = {"question", "proposal", "note",
                                                             "limit"};
  static const TypeInfo info =
      contract::EnumBuilder<CoWriteTurnKind>("CoWriteTurnKind").values(kNames).build();
  return info;
}

// One record serves all outcomes of a turn. A proposal is set for the proposal kind and options
// are filled for a question; session id, turn number, sources, spend and turns left are copied
// from the session whatever the kind.
ORVEL_CONTRACT_TYPE(CoWriteTurnOutput) {
  static const TypeInfo info =
      RecordBuilder<CoWriteTurnOutput>("CoWriteTurnOutput")
          .field("sessionId", &CoWriteTurnOutput::session_id)
          .field("turn", &CoWriteTurnOutput::turn)
          .field("kind", &CoWriteTurnOutput::kind)
          .field("text", &CoWriteTurnOutput::text)
          .field("options", &CoWriteTurnOutput::options)
          .field("proposal", &CoWriteTurnOutput::proposal, Presence::kOptional)
          .field("sources", &CoWriteTurnOutput::sources)
          .field("spentMicroUsd", &CoWriteTurnOutput::spent_micro_usd)
          .field("turnsLeft", &CoWriteTurnOutput::turns_left)
          .build();
  return info;
}

namespace cowrite_frame {
ORVEL_CONTRACT_TYPE(CoWriteProgress) {
  // Each field call describes the variant opened just before it, so the order of this chain
  // carries meaning. The amount in Spent is the running total of the session, not the cost of one
  // step.
  static const TypeInfo info = contract::UnionBuilder<CoWriteProgress>("CoWriteProgress")
                                   .variant<Thinking>("thinking", "Thinking")
                                   .field("step", &Thinking::step)
                                   .variant<Spent>("spent", "Spent")
                                   .field("microUsd", &Spent::micro_usd)
                                   .variant<Searching>("searching", "Searching")
                                   .field("query", &Searching::query)
                                   .variant<Reading>("reading", "Reading")
                                   .field("source", &Reading::source)
                                   .variant<LookingUp>("lookingUp", "LookingUp")
                                   .field("name", &LookingUp::name)
                                   .unpublished()
                                   .build();
  return info;
}
}  // namespace cowrite_frame

ORVEL_CONTRACT_TYPE(UnformattedPart) {
  static const TypeInfo info = RecordBuilder<UnformattedPart>("UnformattedPart")
                                   .field("part", &UnformattedPart::part)
                                   .field("excerpt", &UnformattedPart::excerpt)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(CoWriteEditOutput) {
  static const TypeInfo info = RecordBuilder<CoWriteEditOutput>("CoWriteEditOutput")
                                   .field("markdown", &CoWriteEditOutput::markdown)
                                   .field("spentMicroUsd", &CoWriteEditOutput::spent_micro_usd)
                                   .field("parts", &CoWriteEditOutput::parts)
                                   .field("unformatted", &CoWriteEditOutput::unformatted)
                                   .build();
  return info;
}

namespace cowrite {
namespace {

using Json = nlohmann::json;

// Blank means empty after trimming Unicode white space, so a string of no-break spaces is blank
// too.
bool step_blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

// A text field: a string, or the step is invalid.
bool text_of(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// One member that is not a string refuses the whole list, as in ["a", 1]. By then out may hold the
// earlier members, which does no harm because decode discards the step.
bool texts_of(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool days_of(const Json& v, std::optional<std::uint32_t>& out) {
  // Tested first because is_number_integer is also true for unsigned values, and reading one above
  // the signed 64-bit maximum as signed would change it.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Keeps the cast lossless: 4294967296 would otherwise become 0.
    if (n > 0xFFFFFFFFULL) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  // Covers integers stored as signed. Negative ones are refused, and a floating-point value such
  // as 7.0 matches neither branch, so it is refused as well.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > 0xFFFFFFFFLL) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  return false;
}

// The fields of each kind in declared order, for the array form.
constexpr std::array<std::array<std::string_view, 5>, 7> kFields = {{
    {"query", "from", "days", "", ""},
    {"thread", "", "", "", ""},
    {"contact", "", "", "", ""},
    {"name", "", "", "", ""},
    {"question", "options", "", "", ""},
    {"body_markdown", "subject", "to", "cc", "note"},
    {"text", "", "", "", ""},
}};
// Row k of kFields belongs to name k here, so both tables must keep the same order. The names are
// also spelled out in decode and in step_schema, and a new action needs all of these places.
constexpr std::array<std::string_view, 7> kActions = {
    "search_mail", "read_thread", "contact_threads", "lookup_contact", "ask", "propose", "answer"};

// Turns a JSON object into a typed step. A missing or unknown action, an absent required field or
// a value of the wrong type gives nullopt; keys the action does not use are ignored. Blank text
// passes here, because parse_output judges it afterwards.
std::optional<Step> decode(const Json& obj) {
  const auto action_it = obj.find("action");
  if (action_it == obj.end() || !action_it->is_string()) return std::nullopt;
  const auto action = action_it->get<std::string>();
  // The pointer leads into obj, so it holds for as long as obj is neither changed nor destroyed.
  auto get = [&](std::string_view key) -> const Json* {
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
  };
  auto required = [&](std::string_view key, std::string& out) {
    const Json* v = get(key);
    return v != nullptr && text_of(*v, out);
  };
  // A null optional field is absent; a null list is not a list. Only the array form can still
  // carry nulls here, as the object form drops them first.
  auto optional_text = [&](std::string_view key, std::optional<std::string>& out) {
    const Json* v = get(key);
    if (v == nullptr || v->is_null()) return true;
    std::string t;
    if (!text_of(*v, t)) return false;
    out = std::move(t);
    return true;
  };
  // An absent list is fine and leaves the vector empty.
  auto list = [&](std::string_view key, std::vector<std::string>& out) {
    const Json* v = get(key);
    return v == nullptr || texts_of(*v, out);
  };
  if (action == "search_mail") {
    step::SearchMail s;
    if (!required("query", s.query) || !optional_text("from", s.from)) return std::nullopt;
    // An absent or null value leaves the search without a day limit; a value that is present but
    // out of range refuses the step instead of being ignored.
    if (const Json* d = get("days"); d != nullptr && !d->is_null() && !days_of(*d, s.days)) {
      return std::nullopt;
    }
    return Step(std::move(s));
  }
  if (action == "read_thread") {
    step::ReadThread s;
    if (!required("thread", s.thread)) return std::nullopt;
    return Step(std::move(s));
  }
  if (action == "contact_threads") {
    step::ContactThreads s;
    if (!required("contact", s.contact)) return std::nullopt;
    return Step(std::move(s));
  }
  if (action == "lookup_contact") {
    step::LookupContact s;
    if (!required("name", s.name)) return std::nullopt;
    return Step(std::move(s));
  }
  if (action == "ask") {
    step::Ask s;
    if (!required("question", s.question) || !list("options", s.options)) return std::nullopt;
    return Step(std::move(s));
  }
  if (action == "propose") {
    step::Propose s;
    if (!required("body_markdown", s.body_markdown) || !optional_text("subject", s.subject) ||
        !list("to", s.to) || !list("cc", s.cc) || !optional_text("note", s.note)) {
      return std::nullopt;
    }
    return Step(std::move(s));
  }
  if (action == "answer") {
    step::Answer s;
    if (!required("text", s.text)) return std::nullopt;
    return Step(std::move(s));
  }
  return std::nullopt;
}

// The array form: the action, then the kind's fields in declared order.
std::optional<Json> from_array(const Json& arr) {
  // Builds the object form from positions. ["propose", "Hi", "Lunch"] becomes action "propose",
  // body_markdown "Hi" and subject "Lunch"; to, cc and note stay absent because the array ended
  // early.
  if (arr.empty() || !arr[0].is_string()) return std::nullopt;
  const auto action = arr[0].get<std::string>();
  for (std::size_t k = 0; k < kActions.size(); ++k) {
    if (kActions[k] != action) continue;
    Json obj = Json::object();
    obj["action"] = action;
    for (std::size_t i = 1; i < arr.size(); ++i) {
      // Refuses surplus members rather than dropping them. ["read_thread", "t1", "x"] fails at i =
      // 2, where the row has an empty name, and a sixth value after "propose" fails the size test.
      if (i - 1 >= kFields[k].size() || kFields[k][i - 1].empty()) return std::nullopt;
      obj[std::string(kFields[k][i - 1])] = arr[i];
    }
    return obj;
  }
  return std::nullopt;
}

}  // namespace

// Built once and returned by reference. The schema is flat: it lists the fields of all actions
// side by side, and the descriptions tell the model which action each belongs to. What an action
// really needs is enforced by decode and parse_output.
const nlohmann::json& step_schema() {
  static const Json schema = [] {
    auto text = [](std::string_view description) {
      Json p = {{"type", "string"}};
      if (!description.empty()) p["description"] = description;
      return p;
    };
    Json props = Json::object();
    props["action"] = {{"type", "string"},
                       {"enum", Json::array({"search_mail", "read_thread", "contact_threads",
                                             "lookup_contact", "ask", "propose", "answer"})}};
    props["body_markdown"] = text(
        "propose: REQUIRED, the complete email body in Markdown (no signature); an empty "
        "string for the other actions");
    props["cc"] = {{"type", "array"}, {"items", {{"type", "string"}}}};
    props["contact"] = text("contact_threads: a name or address");
    props["days"] = {{"type", "integer"},
                     {"description", "search_mail: optional, only the last N days"}};
    props["from"] = text("search_mail: optional sender name or address");
    props["name"] = text("lookup_contact: a person's name");
    props["note"] = text("propose: optional one-line note to the user");
    // The limit of four is not checked when the answer is parsed; the turn loop drops blank
    // options and stops after four, so a longer list is shortened, not refused.
    props["options"] = {{"type", "array"},
                        {"items", {{"type", "string"}}},
                        {"maxItems", 4},
                        {"description", "ask: up to 4 short answers the user can pick"}};
    props["query"] = text("search_mail: words to look for");
    props["question"] = text("ask: one short question to the user");
    props["subject"] = text("propose: subject for a new message");
    props["text"] = text("answer: the reply to the user");
    props["thread"] = text("read_thread: a thread id like t123 from a list");
    props["to"] = {{"type", "array"},
                   {"items", {{"type", "string"}}},
                   {"description", "propose: recipient addresses for a new message"}};
    // The body is required for all actions, so a model that asks a question sends an empty string
    // for it. parse_output drops that blank member before decoding.
    return Json{{"type", "object"},
                {"properties", std::move(props)},
                {"required", Json::array({"action", "body_markdown"})}};
  }();
  return schema;
}

// Works in three stages: bring the input into object form, decode it into a step, then check that
// the step says something. A null pointer, meaning no tool input, is Invalid. BodyMissing is kept
// apart from Invalid because the turn code answers it with a request for the body alone.
ParsedOutput parse_output(const nlohmann::json* input) {
  if (input == nullptr) return Invalid{};
  Json value;
  if (input->is_array()) {
    // The array form is decoded as written: no blank members dropped, no body taken from
    // another field.
    auto obj = from_array(*input);
    if (!obj) return Invalid{};
    value = std::move(*obj);
  } else if (input->is_object()) {
    // A copy, since the input is const and members are removed and added below.
    value = *input;
    for (auto it = value.begin(); it != value.end();) {
      // Blank and null members count as absent, so "subject": "" in a proposal means no subject,
      // and a blank required field fails in decode. Just the top level is cleaned; list members
      // are left alone.
      if (it->is_null() || (it->is_string() && step_blank(it->get_ref<const std::string&>()))) {
        it = value.erase(it);
      } else {
        ++it;
      }
    }
    // Runs after the blanks are gone, so a blank body_markdown also counts as missing. The first
    // of the three keys that is present wins: {"action": "propose", "email": "Hi"} gets the body
    // "Hi".
    if (value.value("action", Json()) == "propose" && !value.contains("body_markdown")) {
      Json body = "";
      for (const char* key : {"body", "email", "text"}) {
        if (value.contains(key)) {
          body = value[key];
          break;
        }
      }
      // Set even when nothing was found. The empty string satisfies decode, and the check below
      // then reports BodyMissing with the other fields intact; without the key the whole step
      // would be Invalid.
      value["body_markdown"] = std::move(body);
    }
  } else {
    return Invalid{};
  }
  // A substitute body that is not a string, such as an object under "body", is refused here.
  auto step = decode(value);
  if (!step) return Invalid{};
  // One overload per kind of step, so a new kind does not compile until it has a check. The blank
  // tests matter most for the array form, whose blank values were not dropped.
  struct Check {
    ParsedOutput operator()(step::Propose& s) const {
      // The fields travel along so that body_retry can reuse the subject, recipients and note.
      if (step_blank(s.body_markdown)) return BodyMissing{std::move(s)};
      return Step(std::move(s));
    }
    ParsedOutput operator()(step::SearchMail& s) const {
      if (step_blank(s.query) && (!s.from || step_blank(*s.from))) return Invalid{};
      return Step(std::move(s));
    }
    ParsedOutput operator()(step::ReadThread& s) const {
      // The label is merely tested here; the step goes on with its original text.
      if (!thread_id(s.thread)) return Invalid{};
      return Step(std::move(s));
    }
    ParsedOutput operator()(step::ContactThreads& s) const {
      if (step_blank(s.contact)) return Invalid{};
      return Step(std::move(s));
    }
    ParsedOutput operator()(step::LookupContact& s) const {
      if (step_blank(s.name)) return Invalid{};
      return Step(std::move(s));
    }
    ParsedOutput operator()(step::Ask& s) const {
      if (step_blank(s.question)) return Invalid{};
      return Step(std::move(s));
    }
    ParsedOutput operator()(step::Answer& s) const {
      if (step_blank(s.text)) return Invalid{};
      return Step(std::move(s));
    }
  };
  return std::visit(Check{}, *step);
}

// Prepares a plain-text answer for use as an email body: trim, unwrap a surrounding code fence,
// refuse what looks like JSON, then clip. It gives nullopt when nothing usable is left, which
// makes body_retry ask again.
std::optional<std::string> usable_body(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = base::trim_unicode_space(*text);
  if (t.empty()) return std::nullopt;
  // Longer openings come first, because "```" is a prefix of the other two. The number is the
  // opening plus three closing backticks, 11 + 3, 5 + 3 and 3 + 3, so the two fences cannot
  // overlap: a text of four backticks starts and ends with "```" but is too short to unwrap.
  constexpr std::array<std::pair<std::string_view, std::size_t>, 3> kOpenings = {
      {{"```markdown", 14}, {"```md", 8}, {"```", 6}}};
  for (const auto& [opening, least] : kOpenings) {
    if (t.size() < opening.size() || !t.starts_with(opening)) continue;
    if (t.size() >= least && t.ends_with("```")) {
      // For "```md", a newline, "Hi", a newline and "```" the size is 12, so 12 - 5 - 3 = 4
      // characters are kept from offset 5 and trimming leaves "Hi".
      t = base::trim_unicode_space(t.substr(opening.size(), t.size() - opening.size() - 3));
      if (t.empty()) return std::nullopt;
    }
    // The first opening that matches decides. Without a closing fence the text stays as it is, and
    // the shorter openings are not tried.
    break;
  }
  // Tested after unwrapping, so an object inside a plain fence is refused as well.
  if (t.starts_with("{")) return std::nullopt;
  return context::clip(t, 20'000);
}

// Takes a snapshot of the session's counters and sources with the reason as text. Turn::outcome
// starts from it too and then replaces the kind and text, so the shared fields are filled in one
// place.
CoWriteTurnOutput limit(const Session& session, std::string_view reason) {
  CoWriteTurnOutput out;
  out.session_id = session.id;
  out.turn = session.turns;
  out.kind = CoWriteTurnKind::kLimit;
  out.text = std::string(reason);
  out.sources = session.sources;
  out.spent_micro_usd = session.spent_micro_usd;
  // The comparison keeps the difference from dropping below zero.
  out.turns_left = session.turns >= kMaxTurns ? 0 : kMaxTurns - session.turns;
  return out;
}

// Builds an error that blames the "text" field for its length, whatever the code. The code decides
// just the retry flag, which is set for rate limiting, offline and an unavailable provider.
ApiError too_long(ErrorCode code, std::string message) {
  ApiError e = error(code, std::move(message));
  e.retryable = code == ErrorCode::kRateLimited || code == ErrorCode::kOffline ||
                code == ErrorCode::kProviderUnavailable;
  contract::error::FieldError field;
  field.field = "text";
  field.reason = "too_long";
  e.details = contract::error::ErrorDetails(
      contract::error::details::Fields{std::vector<contract::error::FieldError>{field}});
  return e;
}

}  // namespace cowrite
}  // namespace orvel::assist
