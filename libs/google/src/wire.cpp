// Gmail answer records: their descriptions and their conversions.
#include "orvel/google/wire.h"

#include <algorithm>
#include <array>
#include <limits>

#include "answer.h"
#include "orvel/base/ascii.h"
#include "orvel/base/base64.h"
#include "orvel/base/unicode_space.h"
#include "orvel/google/client.h"
#include "orvel/google/headers.h"
#include "orvel/kernel/provider_text.h"

#include <nlohmann/json.hpp>

namespace orvel::google {
namespace wire {

using namespace answer;  // NOLINT: the vocabulary of the descriptions below

// Each description is a function-local static, built on the first call and shared afterwards. A
// field name on the left is the JSON key and must match Gmail's spelling exactly.
ORVEL_CONTRACT_TYPE(IdRef) {
  static const TypeInfo info = answer::record<IdRef>("IdRef")
                                   .field("id", &IdRef::id)
                                   .field("threadId", &IdRef::thread_id, kOptional)
                                   .build();
  return info;
}
// historyId goes through optional_number_text, as the other history ids in these records do, and
// not through the plain description of its member.
ORVEL_CONTRACT_TYPE(Profile) {
  static const TypeInfo info =
      answer::record<Profile>("Profile")
          .field("emailAddress", &Profile::email_address)
          .field_as("historyId", &Profile::history_id, &contract::optional_number_text, kOptional)
          .field("messagesTotal", &Profile::messages_total, kOptional)
          .build();
  return info;
}
ORVEL_CONTRACT_TYPE(ListMessages) {
  static const TypeInfo info =
      answer::record<ListMessages>("ListMessages")
          .field("messages", &ListMessages::messages, kDefaulted)
          .field("nextPageToken", &ListMessages::next_page_token, kOptional)
          .field("resultSizeEstimate", &ListMessages::result_size_estimate, kOptional)
          .build();
  return info;
}
ORVEL_CONTRACT_TYPE(Thread) {
  static const TypeInfo info =
      answer::record<Thread>("Thread").field("messages", &Thread::messages, kDefaulted).build();
  return info;
}
// Both parts are defaulted, so a header with its name or value left out does not by itself cost
// the whole message.
ORVEL_CONTRACT_TYPE(Header) {
  static const TypeInfo info = answer::record<Header>("Header")
                                   .field("name", &Header::name, kDefaulted)
                                   .field("value", &Header::value, kDefaulted)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(Payload) {
  static const TypeInfo info =
      answer::record<Payload>("Payload").field("headers", &Payload::headers, kDefaulted).build();
  return info;
}
// raw and payload are both optional, since an answer may carry either; into_remote takes the
// headers from payload first and from raw otherwise. internalDate is held as text here and becomes
// a number in parse_internal_date.
ORVEL_CONTRACT_TYPE(Message) {
  static const TypeInfo info =
      answer::record<Message>("Message")
          .field("id", &Message::id)
          .field("threadId", &Message::thread_id, kOptional)
          .field("labelIds", &Message::label_ids, kDefaulted)
          .field("snippet", &Message::snippet, kOptional)
          .field_as("historyId", &Message::history_id, &contract::optional_number_text, kOptional)
          .field_as("internalDate", &Message::internal_date, &contract::optional_number_text,
                    kOptional)
          .field("sizeEstimate", &Message::size_estimate, kOptional)
          .field("raw", &Message::raw, kOptional)
          .field("payload", &Message::payload, kOptional)
          .build();
  return info;
}
ORVEL_CONTRACT_TYPE(Sent) {
  static const TypeInfo info = answer::record<Sent>("Sent")
                                   .field("id", &Sent::id)
                                   .field("threadId", &Sent::thread_id, kOptional)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(AttachmentBody) {
  static const TypeInfo info = answer::record<AttachmentBody>("AttachmentBody")
                                   .field("data", &AttachmentBody::data, kOptional)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(IdRefWithLabels) {
  static const TypeInfo info = answer::record<IdRefWithLabels>("IdRefWithLabels")
                                   .field("id", &IdRefWithLabels::id)
                                   .field("threadId", &IdRefWithLabels::thread_id, kOptional)
                                   .field("labelIds", &IdRefWithLabels::label_ids, kDefaulted)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(MessageRef) {
  static const TypeInfo info =
      answer::record<MessageRef>("MessageRef").field("message", &MessageRef::message).build();
  return info;
}
// labelIds beside message are the labels this change added or removed, not the full label set of
// the message.
ORVEL_CONTRACT_TYPE(LabelChange) {
  static const TypeInfo info = answer::record<LabelChange>("LabelChange")
                                   .field("message", &LabelChange::message)
                                   .field("labelIds", &LabelChange::label_ids, kDefaulted)
                                   .build();
  return info;
}
// One history record can carry several kinds of change at once. Each list is defaulted, so the
// kinds that did not occur may be left out; into_page walks all four.
ORVEL_CONTRACT_TYPE(History) {
  static const TypeInfo info =
      answer::record<History>("History")
          .field_as("id", &History::id, &contract::optional_number_text, kOptional)
          .field("messagesAdded", &History::messages_added, kDefaulted)
          .field("messagesDeleted", &History::messages_deleted, kDefaulted)
          .field("labelsAdded", &History::labels_added, kDefaulted)
          .field("labelsRemoved", &History::labels_removed, kDefaulted)
          .build();
  return info;
}
ORVEL_CONTRACT_TYPE(HistoryList) {
  static const TypeInfo info = answer::record<HistoryList>("HistoryList")
                                   .field("history", &HistoryList::history, kDefaulted)
                                   .field("nextPageToken", &HistoryList::next_page_token, kOptional)
                                   .field_as("historyId", &HistoryList::history_id,
                                             &contract::optional_number_text, kOptional)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(DraftRef) {
  static const TypeInfo info = answer::record<DraftRef>("DraftRef")
                                   .field("id", &DraftRef::id)
                                   .field("message", &DraftRef::message, kOptional)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(ListDrafts) {
  static const TypeInfo info = answer::record<ListDrafts>("ListDrafts")
                                   .field("drafts", &ListDrafts::drafts, kDefaulted)
                                   .field("nextPageToken", &ListDrafts::next_page_token, kOptional)
                                   .build();
  return info;
}
// message is optional for reading, but into_remote refuses a draft without one, so the missing
// part is reported there with its own error text.
ORVEL_CONTRACT_TYPE(Draft) {
  static const TypeInfo info = answer::record<Draft>("Draft")
                                   .field("id", &Draft::id)
                                   .field("message", &Draft::message, kOptional)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(LabelColor) {
  static const TypeInfo info =
      answer::record<LabelColor>("LabelColor")
          .field("backgroundColor", &LabelColor::background_color, kOptional)
          .build();
  return info;
}
ORVEL_CONTRACT_TYPE(Label) {
  static const TypeInfo info = answer::record<Label>("Label")
                                   .field("id", &Label::id)
                                   .field("name", &Label::name, kDefaulted)
                                   .field("type", &Label::type, kOptional)
                                   .field("color", &Label::color, kOptional)
                                   .field("messagesTotal", &Label::messages_total, kOptional)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(ListLabels) {
  static const TypeInfo info = answer::record<ListLabels>("ListLabels")
                                   .field("labels", &ListLabels::labels, kDefaulted)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(SendAs) {
  static const TypeInfo info =
      answer::record<SendAs>("SendAs")
          .field("sendAsEmail", &SendAs::send_as_email)
          .field("displayName", &SendAs::display_name, kOptional)
          .field("replyToAddress", &SendAs::reply_to_address, kOptional)
          .field("signature", &SendAs::signature, kOptional)
          .field("isPrimary", &SendAs::is_primary, kDefaulted)
          .field("isDefault", &SendAs::is_default, kDefaulted)
          .field("verificationStatus", &SendAs::verification_status, kOptional)
          .build();
  return info;
}
ORVEL_CONTRACT_TYPE(ListSendAs) {
  static const TypeInfo info = answer::record<ListSendAs>("ListSendAs")
                                   .field("sendAs", &ListSendAs::send_as, kDefaulted)
                                   .build();
  return info;
}
// is_block_filter_for looks at all three members, so an effect added to this record has to be
// considered there as well.
ORVEL_CONTRACT_TYPE(FilterAction) {
  static const TypeInfo info =
      answer::record<FilterAction>("FilterAction")
          .field("addLabelIds", &FilterAction::add_label_ids, kDefaulted)
          .field("removeLabelIds", &FilterAction::remove_label_ids, kDefaulted)
          .field("forward", &FilterAction::forward, kOptional)
          .build();
  return info;
}

namespace {

// Criteria are kept whole, each value as its compact JSON text, so that a filter of any
// shape reads and only the block-filter test looks inside.
const TypeInfo& criteria_text() {
  // Starts from a copy of the map's own description, so whatever is not replaced below stays as it
  // is for an ordinary text map.
  static const TypeInfo info = [] {
    TypeInfo i = contract::type_of<std::map<std::string, std::string>>();
    i.shape = contract::Shape::kAny;
    i.name = "Criteria";
    i.inner = nullptr;
    // The object {"from":"news","hasAttachment":true} is stored as from with the text "news",
    // quotes included, and hasAttachment with the text true. The quotes keep the string "true"
    // apart from the flag true. A value that is not an object is refused before the map is
    // touched.
    i.ops.from_json = [](nlohmann::json&& whole, void* out) {
      if (!whole.is_object()) return false;
      // out must point to a std::map of string to string, the type whose description was copied
      // above; the cast cannot check it.
      auto& map = *static_cast<std::map<std::string, std::string>*>(out);
      map.clear();
      for (auto it = whole.begin(); it != whole.end(); ++it) map[it.key()] = it.value().dump();
      return true;
    };
    // The reverse step: texts stored by from_json came from dump(), so they parse back into the
    // same values. The last argument turns exceptions off in the parser.
    i.ops.to_json = [](const void* in, nlohmann::json& out) {
      out = nlohmann::json::object();
      for (const auto& [key, text] : *static_cast<const std::map<std::string, std::string>*>(in)) {
        out[key] = nlohmann::json::parse(text, nullptr, false);
      }
    };
    return i;
  }();
  return info;
}

}  // namespace

// criteria names its description explicitly, because the ordinary one for a text map would not
// keep values of other kinds as JSON text.
ORVEL_CONTRACT_TYPE(Filter) {
  static const TypeInfo info =
      answer::record<Filter>("Filter")
          .field("id", &Filter::id, kOptional)
          .field_as("criteria", &Filter::criteria, &criteria_text, kDefaulted)
          .field("action", &Filter::action, kDefaulted)
          .build();
  return info;
}
ORVEL_CONTRACT_TYPE(ListFilters) {
  static const TypeInfo info = answer::record<ListFilters>("ListFilters")
                                   .field("filter", &ListFilters::filter, kDefaulted)
                                   .build();
  return info;
}

}  // namespace wire

namespace client {

// Each line emits the parse_json code for one record in this translation unit, and sources that
// see an extern declaration link to it. Records that occur only inside others, such as Header or
// LabelColor, need no line.
template std::expected<wire::Profile, PError> parse_json(std::string_view);
template std::expected<wire::ListMessages, PError> parse_json(std::string_view);
template std::expected<wire::Thread, PError> parse_json(std::string_view);
template std::expected<wire::Message, PError> parse_json(std::string_view);
template std::expected<wire::Sent, PError> parse_json(std::string_view);
template std::expected<wire::AttachmentBody, PError> parse_json(std::string_view);
template std::expected<wire::HistoryList, PError> parse_json(std::string_view);
template std::expected<wire::ListDrafts, PError> parse_json(std::string_view);
template std::expected<wire::Draft, PError> parse_json(std::string_view);
template std::expected<wire::Label, PError> parse_json(std::string_view);
template std::expected<wire::ListLabels, PError> parse_json(std::string_view);
template std::expected<wire::SendAs, PError> parse_json(std::string_view);
template std::expected<wire::ListSendAs, PError> parse_json(std::string_view);
template std::expected<wire::Filter, PError> parse_json(std::string_view);
template std::expected<wire::ListFilters, PError> parse_json(std::string_view);

// For answers without a record type: the value is returned as parsed, and a body that cannot be
// parsed gives a permanent error.
std::expected<nlohmann::json, PError> parse_value(std::string_view body) {
  auto value = contract::parse_json(body);
  if (!value) return std::unexpected(PError::permanent("unexpected response shape"));
  return std::move(*value);
}

}  // namespace client

namespace wire {
namespace {

// Reads an optionally signed decimal text. Missing, empty, malformed and out-of-range text all
// give 0, so a caller cannot tell them from a real 0. A lone sign gives 0 too, through the second
// emptiness test.
std::int64_t parse_internal_date(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view s = *text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulate as a negative number so that the smallest value fits.
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. With value at
    // -922337203685477580, digit 8 gives the limit -922337203685477580 and passes, reaching the
    // smallest int64; digit 9 gives -922337203685477579, so the text is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return 0;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // Without a minus sign, 9223372036854775808 also ends at the smallest value, and its negation
  // does not fit.
  if (value == std::numeric_limits<std::int64_t>::min()) return 0;
  return -value;
}

}  // namespace

// Takes the message by value and moves its parts out. Raw text that does not decode fails the
// whole conversion, while a missing raw leaves out.raw unset. Missing texts become empty and a
// missing size becomes 0, so the result no longer shows which of them were absent.
std::expected<kp::RemoteMessage, PError> into_remote(Message message) {
  kp::RemoteMessage out;
  if (message.raw) {
    auto bytes = b64url_decode(*message.raw);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    out.raw = std::make_shared<const std::string>(std::move(*bytes));
  }
  // The presence of payload decides, not its content: a payload with an empty header list leaves
  // out.headers empty even when raw was decoded.
  if (message.payload) {
    for (auto& h : message.payload->headers) {
      std::string name = std::move(h.name);
      // Names are keyed in lower case, so Received and received share one entry, whose values keep
      // the order in which they came.
      for (char& c : name) c = base::ascii_lower(c);
      out.headers[std::move(name)].push_back(std::move(h.value));
    }
  } else if (out.raw) {
    out.headers = headers::parse_header_block(*out.raw);
  }
  out.internal_date = parse_internal_date(message.internal_date);
  out.snippet = kernel::provider::decode_html_entities(message.snippet.value_or(""));
  out.id = std::move(message.id);
  out.thread_id = std::move(message.thread_id).value_or("");
  out.history_id = std::move(message.history_id).value_or("");
  out.size_estimate = message.size_estimate.value_or(0);
  out.label_ids = std::move(message.label_ids);
  return out;
}

// Unlike a RemoteMessage, the result keeps thread_id optional: a missing thread and an empty one
// both become none. A draft without raw text still converts, with out.raw unset.
std::expected<kp::RemoteDraft, PError> into_remote(Draft draft) {
  // Must come first, since everything below dereferences draft.message.
  if (!draft.message) return std::unexpected(PError::permanent("draft without message"));
  kp::RemoteDraft out;
  out.id = std::move(draft.id);
  out.message_id = draft.message->id;
  if (draft.message->thread_id && !draft.message->thread_id->empty()) {
    out.thread_id = draft.message->thread_id;
  }
  if (draft.message->raw) {
    auto bytes = b64url_decode(*draft.message->raw);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    out.raw = std::make_shared<const std::string>(std::move(*bytes));
  }
  return out;
}

kp::RemoteIdentity into_remote(SendAs send_as) {
  // Treats an empty text as not set, so the identity holds either a non-empty value or none. It
  // moves the text out, so each member can be passed once.
  auto non_empty = [](std::optional<std::string>& v) -> std::optional<std::string> {
    if (v && !v->empty()) return std::move(v);
    return std::nullopt;
  };
  kp::RemoteIdentity out;
  out.address = std::move(send_as.send_as_email);
  out.display_name = non_empty(send_as.display_name);
  out.reply_to = non_empty(send_as.reply_to_address);
  out.signature = non_empty(send_as.signature);
  out.is_default = send_as.is_default;
  // The primary address counts as verified whatever its status says. Any other needs the exact
  // text accepted; a missing status compares unequal and gives false.
  out.verified = send_as.is_primary || send_as.verification_status == "accepted";
  return out;
}

kp::RemoteLabel into_remote(Label label) {
  kp::RemoteLabel out;
  // A label without a type compares unequal and so is not a system label.
  out.system = label.type == "system";
  out.id = std::move(label.id);
  out.name = std::move(label.name);
  // Two levels may be absent, the color object and the background color in it; both cases leave
  // out.color without a value.
  if (label.color) out.color = std::move(label.color->background_color);
  return out;
}

// Flattens the four lists of each record into one list of changes. The records keep their order,
// but within a record the order is fixed: messages added, messages deleted, labels added, labels
// removed. A record without changes still gives an entry, so its history id is not lost.
kp::HistoryPage into_page(HistoryList list) {
  using Change = kp::HistoryChange;
  kp::HistoryPage page;
  page.entries.reserve(list.history.size());
  for (auto& h : list.history) {
    kp::HistoryEntry entry;
    entry.history_id = std::move(h.id).value_or("");
    for (auto& a : h.messages_added) {
      // An added message carries its thread and its labels along; the other three kinds name the
      // message by id alone.
      entry.changes.push_back(
          Change{Change::Added{std::move(a.message.id), std::move(a.message.thread_id).value_or(""),
                               std::move(a.message.label_ids)}});
    }
    for (auto& d : h.messages_deleted) {
      entry.changes.push_back(Change{Change::Deleted{std::move(d.message.id)}});
    }
    for (auto& l : h.labels_added) {
      // The labels come from the change itself, l.label_ids, and not from the message inside it.
      entry.changes.push_back(
          Change{Change::LabelsAdded{std::move(l.message.id), std::move(l.label_ids)}});
    }
    for (auto& l : h.labels_removed) {
      entry.changes.push_back(
          Change{Change::LabelsRemoved{std::move(l.message.id), std::move(l.label_ids)}});
    }
    page.entries.push_back(std::move(entry));
  }
  page.history_id = std::move(list.history_id).value_or("");
  // An empty token counts as no token, so a set next_page_token means that there is text to ask
  // for the next page with.
  if (list.next_page_token && !list.next_page_token->empty()) {
    page.next_page_token = std::move(list.next_page_token);
  }
  return page;
}

// True when the filter does nothing but take mail from this address out of the inbox and mark it
// read. Anything that narrows the match or adds another effect gives false. Without a from
// criterion, from_matches stays false and the filter is refused after the loop.
bool Filter::is_block_filter_for(std::string_view address) const {
  bool from_matches = false;
  for (const auto& [key, json_text] : criteria) {
    if (key == "from") {
      // The stored text is JSON, so the quotes and escapes have to be parsed away before
      // comparing. Exceptions are off, and a text that does not parse is not a string and gives
      // false.
      auto value = nlohmann::json::parse(json_text, nullptr, false);
      if (!value.is_string()) return false;
      const auto& from = value.get_ref<const std::string&>();
      // Outer white space and ASCII case do not count, but the rest must be equal: a from that
      // lists two addresses does not match one of them.
      from_matches =
          base::ascii_iequals(base::trim_unicode_space(from), base::trim_unicode_space(address));
      if (!from_matches) return false;
    } else if (json_text != "null" && json_text != "false" && json_text != "\"\"") {
      // Any other criterion may be present only with a blank value, stored as null, false or an
      // empty quoted string. A size of 0 is stored as 0 and therefore refuses the filter.
      return false;
    }
  }
  // Adding even one label is a further effect, so add_label_ids must be empty. An empty forward
  // text counts as no forwarding.
  if (!from_matches || !action.add_label_ids.empty()) return false;
  if (action.forward && !action.forward->empty()) return false;
  // Sorted as a copy, because the method is const and the labels may come in either order. The
  // list compared against must itself stay in sorted order. A third label or a repeated one makes
  // the lists differ.
  auto removed = action.remove_label_ids;
  std::sort(removed.begin(), removed.end());
  return removed == std::vector<std::string>{"INBOX", "UNREAD"};
}

namespace {

bool is_b64_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The bytes of unpadded or padded symbols with no white space among them; nothing when any
// symbol, white space included, is outside the alphabet or the length cannot be a whole text.
std::optional<std::string> decode_symbols(std::string_view symbols) {
  // Built at compile time and indexed by byte value: a symbol's position in the alphabet, or -1.
  // The alphabet is the URL form, so + and / are refused, as is an = that is not at the end.
  static constexpr auto kTable = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  std::size_t pad = 0;
  while (!symbols.empty() && symbols.back() == '=') {
    symbols.remove_suffix(1);
    ++pad;
  }
  const std::size_t rem = symbols.size() % 4;
  // One symbol left over holds 6 bits, less than a byte, so no whole text ends that way.
  if (rem == 1 || pad > 2) return std::nullopt;
  // Padding may be left out, but when present it must fill the last group: QQ== has 2 + 2 and
  // passes, QQ= has 2 + 1 and fails. Empty input passes and gives an empty string.
  if (pad > 0 && (symbols.size() + pad) % 4 != 0) return std::nullopt;
  auto at = [&](std::size_t i) {
    // The cast to unsigned char matters where char is signed, since a byte above 127 would
    // otherwise index before the table.
    return static_cast<int>(kTable[static_cast<unsigned char>(symbols[i])]);
  };
  const std::size_t groups = symbols.size() / 4;
  // Two leftover symbols give one byte and three give two. Six symbols therefore make 3 + 1 = 4
  // bytes, and the string has its final size before anything is written through o.
  std::string out(groups * 3 + (rem == 0 ? 0 : rem - 1), '\0');
  char* o = out.data();
  // Four symbols give three bytes; a negative entry marks a symbol outside the alphabet.
  for (std::size_t g = 0; g < groups; ++g, o += 3) {
    const int a = at(4 * g), b = at(4 * g + 1), c = at(4 * g + 2), d = at(4 * g + 3);
    // The sign bit survives the OR, so one test covers all four symbols. It must precede the
    // shifts, which expect values from 0 to 63.
    if ((a | b | c | d) < 0) return std::nullopt;
    // QUJD gives 16, 20, 9 and 3, which join to 0x414243, the bytes of ABC.
    const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>((n >> 8) & 0xFF);
    o[2] = static_cast<char>(n & 0xFF);
  }
  if (rem >= 2) {
    const std::size_t i = 4 * groups;
    // With two symbols left, c is 0 and so changes neither the test nor the joined value.
    const int a = at(i), b = at(i + 1), c = rem == 3 ? at(i + 2) : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // The bits past the last whole byte must be zero.
    if (rem == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0) return std::nullopt;
    // Refusing stray bits leaves one spelling for each ending: QQ gives 16 and 16 and decodes to
    // A, while QR would give the same byte but has its lowest bit set.
    const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
    o[0] = static_cast<char>(n >> 16);
    if (rem == 3) o[1] = static_cast<char>((n >> 8) & 0xFF);
  }
  return out;
}

}  // namespace

// White space is tolerated but costs a second pass and a copy. Any other fault gives a permanent
// error.
std::expected<std::string, PError> b64url_decode(std::string_view text) {
  auto fail = [] { return std::unexpected(PError::permanent("invalid base64 payload")); };
  // Gmail sends raw messages without line breaks, so the text is decoded as it is first: white
  // space anywhere in it fails that decoding, and only then is the text read again without it.
  if (auto out = decode_symbols(text)) return std::move(*out);
  // Without white space the second attempt would see the same text, so the first failure is final.
  if (std::none_of(text.begin(), text.end(), is_b64_space)) return fail();
  std::string stripped;
  stripped.reserve(text.size());
  for (char c : text) {
    if (!is_b64_space(c)) stripped.push_back(c);
  }
  // QU, a line break and JD arrive here as QUJD and decode to ABC. Padding is judged after the
  // stripping, so a break between two = signs does no harm.
  if (auto out = decode_symbols(stripped)) return std::move(*out);
  return fail();
}

// Uses the URL alphabet, the one b64url_decode reads; that function takes the text with or without
// padding.
std::string b64url_encode(std::string_view bytes) { return base::base64url(bytes); }

}  // namespace wire
}  // namespace orvel::google
