// Gmail answer records: their strict readers and their conversions.
#include "orvel/google/wire.h"

#include <algorithm>
#include <array>
#include <limits>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/google/client.h"
#include "orvel/google/headers.h"
#include "orvel/kernel/provider_text.h"
#include "orvel/net/oauth.h"
#include "strict_json.h"

namespace orvel::google {
namespace json {

using namespace wire;  // NOLINT: the record readers below are overloads of json::read

bool read(const Node& n, IdRef& r) {
  return Fields(n).required("id", r.id).optional("threadId", r.thread_id).ok();
}
bool read(const Node& n, Profile& r) {
  return Fields(n)
      .required("emailAddress", r.email_address)
      .optional_number_text("historyId", r.history_id)
      .optional("messagesTotal", r.messages_total)
      .ok();
}
bool read(const Node& n, ListMessages& r) {
  return Fields(n)
      .defaulted("messages", r.messages)
      .optional("nextPageToken", r.next_page_token)
      .optional("resultSizeEstimate", r.result_size_estimate)
      .ok();
}
bool read(const Node& n, Thread& r) { return Fields(n).defaulted("messages", r.messages).ok(); }
bool read(const Node& n, Header& r) {
  return Fields(n).defaulted("name", r.name).defaulted("value", r.value).ok();
}
bool read(const Node& n, Payload& r) { return Fields(n).defaulted("headers", r.headers).ok(); }
bool read(const Node& n, Message& r) {
  return Fields(n)
      .required("id", r.id)
      .optional("threadId", r.thread_id)
      .defaulted("labelIds", r.label_ids)
      .optional("snippet", r.snippet)
      .optional_number_text("historyId", r.history_id)
      .optional_number_text("internalDate", r.internal_date)
      .optional("sizeEstimate", r.size_estimate)
      .optional("raw", r.raw)
      .optional("payload", r.payload)
      .ok();
}
bool read(const Node& n, Sent& r) {
  return Fields(n).required("id", r.id).optional("threadId", r.thread_id).ok();
}
bool read(const Node& n, AttachmentBody& r) { return Fields(n).optional("data", r.data).ok(); }
bool read(const Node& n, IdRefWithLabels& r) {
  return Fields(n)
      .required("id", r.id)
      .optional("threadId", r.thread_id)
      .defaulted("labelIds", r.label_ids)
      .ok();
}
bool read(const Node& n, MessageRef& r) { return Fields(n).required("message", r.message).ok(); }
bool read(const Node& n, LabelChange& r) {
  return Fields(n).required("message", r.message).defaulted("labelIds", r.label_ids).ok();
}
bool read(const Node& n, History& r) {
  return Fields(n)
      .optional_number_text("id", r.id)
      .defaulted("messagesAdded", r.messages_added)
      .defaulted("messagesDeleted", r.messages_deleted)
      .defaulted("labelsAdded", r.labels_added)
      .defaulted("labelsRemoved", r.labels_removed)
      .ok();
}
bool read(const Node& n, HistoryList& r) {
  return Fields(n)
      .defaulted("history", r.history)
      .optional("nextPageToken", r.next_page_token)
      .optional_number_text("historyId", r.history_id)
      .ok();
}
bool read(const Node& n, DraftRef& r) {
  return Fields(n).required("id", r.id).optional("message", r.message).ok();
}
bool read(const Node& n, ListDrafts& r) {
  return Fields(n).defaulted("drafts", r.drafts).optional("nextPageToken", r.next_page_token).ok();
}
bool read(const Node& n, Draft& r) {
  return Fields(n).required("id", r.id).optional("message", r.message).ok();
}
bool read(const Node& n, LabelColor& r) {
  return Fields(n).optional("backgroundColor", r.background_color).ok();
}
bool read(const Node& n, Label& r) {
  return Fields(n)
      .required("id", r.id)
      .defaulted("name", r.name)
      .optional("type", r.type)
      .optional("color", r.color)
      .optional("messagesTotal", r.messages_total)
      .ok();
}
bool read(const Node& n, ListLabels& r) { return Fields(n).defaulted("labels", r.labels).ok(); }
bool read(const Node& n, SendAs& r) {
  return Fields(n)
      .required("sendAsEmail", r.send_as_email)
      .optional("displayName", r.display_name)
      .optional("replyToAddress", r.reply_to_address)
      .optional("signature", r.signature)
      .defaulted("isPrimary", r.is_primary)
      .defaulted("isDefault", r.is_default)
      .optional("verificationStatus", r.verification_status)
      .ok();
}
bool read(const Node& n, ListSendAs& r) { return Fields(n).defaulted("sendAs", r.send_as).ok(); }
bool read(const Node& n, FilterAction& r) {
  return Fields(n)
      .defaulted("addLabelIds", r.add_label_ids)
      .defaulted("removeLabelIds", r.remove_label_ids)
      .optional("forward", r.forward)
      .ok();
}

namespace {
// A criteria object kept whole: each value as compact JSON text.
struct Criteria {
  std::map<std::string, std::string>& out;
};
bool read(const Node& n, Criteria& c) {
  nlohmann::json whole;
  if (!json::read(n, whole)) return false;
  c.out.clear();
  for (auto it = whole.begin(); it != whole.end(); ++it) c.out[it.key()] = it.value().dump();
  return true;
}
}  // namespace

bool read(const Node& n, Filter& r) {
  Criteria criteria{r.criteria};
  return Fields(n)
      .optional("id", r.id)
      .defaulted("criteria", criteria)
      .defaulted("action", r.action)
      .ok();
}
bool read(const Node& n, ListFilters& r) { return Fields(n).defaulted("filter", r.filter).ok(); }

}  // namespace json

namespace client {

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

std::expected<nlohmann::json, PError> parse_value(std::string_view body) {
  auto tree = json::parse(body);
  std::optional<nlohmann::json> value;
  if (tree) value = json::to_value(*tree);
  if (!value) return std::unexpected(PError::permanent("unexpected response shape"));
  return std::move(*value);
}

}  // namespace client

namespace wire {
namespace {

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
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return 0;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return 0;
  return -value;
}

}  // namespace

std::expected<kp::RemoteMessage, PError> into_remote(Message message) {
  kp::RemoteMessage out;
  if (message.raw) {
    auto bytes = b64url_decode(*message.raw);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    out.raw = std::make_shared<const std::string>(std::move(*bytes));
  }
  if (message.payload) {
    for (auto& h : message.payload->headers) {
      std::string name = std::move(h.name);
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

std::expected<kp::RemoteDraft, PError> into_remote(Draft draft) {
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
  out.verified = send_as.is_primary || send_as.verification_status == "accepted";
  return out;
}

kp::RemoteLabel into_remote(Label label) {
  kp::RemoteLabel out;
  out.system = label.type == "system";
  out.id = std::move(label.id);
  out.name = std::move(label.name);
  if (label.color) out.color = std::move(label.color->background_color);
  return out;
}

kp::HistoryPage into_page(HistoryList list) {
  using Change = kp::HistoryChange;
  kp::HistoryPage page;
  page.entries.reserve(list.history.size());
  for (auto& h : list.history) {
    kp::HistoryEntry entry;
    entry.history_id = std::move(h.id).value_or("");
    for (auto& a : h.messages_added) {
      entry.changes.push_back(
          Change{Change::Added{std::move(a.message.id), std::move(a.message.thread_id).value_or(""),
                               std::move(a.message.label_ids)}});
    }
    for (auto& d : h.messages_deleted) {
      entry.changes.push_back(Change{Change::Deleted{std::move(d.message.id)}});
    }
    for (auto& l : h.labels_added) {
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
  if (list.next_page_token && !list.next_page_token->empty()) {
    page.next_page_token = std::move(list.next_page_token);
  }
  return page;
}

bool Filter::is_block_filter_for(std::string_view address) const {
  bool from_matches = false;
  for (const auto& [key, json_text] : criteria) {
    if (key == "from") {
      auto value = nlohmann::json::parse(json_text, nullptr, false);
      if (!value.is_string()) return false;
      const auto& from = value.get_ref<const std::string&>();
      from_matches =
          base::ascii_iequals(base::trim_unicode_space(from), base::trim_unicode_space(address));
      if (!from_matches) return false;
    } else if (json_text != "null" && json_text != "false" && json_text != "\"\"") {
      return false;
    }
  }
  if (!from_matches || !action.add_label_ids.empty()) return false;
  if (action.forward && !action.forward->empty()) return false;
  auto removed = action.remove_label_ids;
  std::sort(removed.begin(), removed.end());
  return removed == std::vector<std::string>{"INBOX", "UNREAD"};
}

std::expected<std::string, PError> b64url_decode(std::string_view text) {
  static constexpr auto kTable = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  auto fail = [] { return std::unexpected(PError::permanent("invalid base64 payload")); };
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    symbols.push_back(c);
  }
  std::size_t pad = 0;
  while (!symbols.empty() && symbols.back() == '=') {
    symbols.pop_back();
    ++pad;
  }
  const std::size_t rem = symbols.size() % 4;
  if (rem == 1 || pad > 2) return fail();
  if (pad > 0 && (symbols.size() + pad) % 4 != 0) return fail();
  std::string out;
  out.reserve((symbols.size() + 3) / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : symbols) {
    const int v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) return fail();
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail();
  return out;
}

std::string b64url_encode(std::string_view bytes) { return net::pkce::base64url(bytes); }

}  // namespace wire
}  // namespace orvel::google
