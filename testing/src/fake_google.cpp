// The loopback Google peer: routing, the fixture mailbox and the scripted failures.
#include "orvel/testing/fake_google.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <thread>

#include "base64.h"
#include "fake_oauth.h"
#include "orvel/base/ascii.h"
#include "orvel/testing/http_server.h"

namespace orvel::testing {
namespace {

using json = nlohmann::json;

constexpr std::string_view kGmail = "/gmail/v1/users/me/";
constexpr std::string_view kUpload = "/upload/gmail/v1/users/me/";
constexpr std::string_view kCalendar = "/calendar/v3/";
constexpr std::string_view kPeoplePrefix = "/v1/";

std::string unb64url(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-') v = 62;
    if (c == '_') v = 63;
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The header fields of a raw message, unfolded, in order.
std::vector<std::pair<std::string, std::string>> raw_headers(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t nl = raw.find('\n', pos);
    std::string line = raw.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? raw.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back().second += line;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out.emplace_back(line.substr(0, colon), value);
  }
  return out;
}

std::string header_of(const std::string& raw, std::string_view name) {
  for (auto& [k, v] : raw_headers(raw)) {
    if (base::ascii_iequals(k, name)) return v;
  }
  return {};
}

FakeReply reply(int status, const json& body) {
  // Mailbox texts come from message bytes, which need not be UTF-8 (a Latin-1 header); the
  // answer carries them as text with such bytes replaced, as the real service does.
  return {
      status, body.dump(-1, ' ', false, json::error_handler_t::replace), {}, "application/json"};
}

FakeReply error_reply(int status, std::string message, std::string reason = {}) {
  json e = {{"code", status}, {"message", message}};
  if (!reason.empty()) e["errors"] = json::array({{{"reason", reason}, {"message", message}}});
  return reply(status, {{"error", e}});
}

FakeReply not_found() { return error_reply(404, "Requested entity was not found.", "notFound"); }

std::string status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    default:
      return "Status";
  }
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// The pieces of a multipart body between its boundary lines.
std::vector<std::string> multipart_parts(const std::string& body, const std::string& boundary) {
  std::vector<std::string> out;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    const std::size_t start = body.find('\n', pos);
    if (start == std::string::npos) break;
    const std::size_t next = body.find(delimiter, start);
    std::string part =
        body.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1);
    if (part.size() >= 2 && part.compare(part.size() - 2, 2, "\r\n") == 0)
      part.resize(part.size() - 2);
    out.push_back(std::move(part));
    pos = next;
  }
  return out;
}

std::string boundary_of(const std::string& content_type) {
  const std::size_t at = content_type.find("boundary=");
  if (at == std::string::npos) return {};
  std::string b = content_type.substr(at + 9);
  b.erase(std::remove(b.begin(), b.end(), '"'), b.end());
  return b.substr(0, b.find(';'));
}

// Splits "headers CRLF CRLF rest".
std::pair<std::string, std::string> split_head(const std::string& part) {
  std::size_t end = part.find("\r\n\r\n");
  if (end == std::string::npos) return {part, {}};
  return {part.substr(0, end), part.substr(end + 4)};
}

// The query pairs of a request target, in the order sent.
std::vector<std::pair<std::string, std::string>> query_pairs_of(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t qm = target.find('?');
  if (qm == std::string::npos) return out;
  std::size_t pos = qm + 1;
  while (pos <= target.size()) {
    std::size_t amp = target.find('&', pos);
    if (amp == std::string::npos) amp = target.size();
    const std::string pair = target.substr(pos, amp - pos);
    const std::size_t eq = pair.find('=');
    if (!pair.empty()) {
      out.emplace_back(httplib::detail::decode_url(pair.substr(0, eq), true),
                       eq == std::string::npos
                           ? std::string()
                           : httplib::detail::decode_url(pair.substr(eq + 1), true));
    }
    pos = amp + 1;
  }
  return out;
}

}  // namespace

// ---- mailbox --------------------------------------------------------------------------

void FakeMailbox::add_label(FakeLabel label) { labels.push_back(std::move(label)); }

FakeMessage& FakeMailbox::add_message(FakeMessage message) {
  message.history_id = next_history_id++;
  json ref = {{"id", message.id}, {"threadId", message.thread_id}, {"labelIds", message.label_ids}};
  history.push_back({message.history_id,
                     {{"id", std::to_string(message.history_id)},
                      {"messages", json::array({ref})},
                      {"messagesAdded", json::array({{{"message", ref}}})}}});
  auto& stored = messages[message.id];
  stored = std::move(message);
  return stored;
}

void FakeMailbox::change_labels(const std::string& id, const std::vector<std::string>& add,
                                const std::vector<std::string>& remove) {
  auto it = messages.find(id);
  if (it == messages.end()) return;
  auto& labels_of = it->second.label_ids;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  for (const auto& l : add) {
    if (std::find(labels_of.begin(), labels_of.end(), l) == labels_of.end()) {
      labels_of.push_back(l);
      added.push_back(l);
    }
  }
  for (const auto& l : remove) {
    auto at = std::find(labels_of.begin(), labels_of.end(), l);
    if (at != labels_of.end()) {
      labels_of.erase(at);
      removed.push_back(l);
    }
  }
  it->second.history_id = next_history_id++;
  json ref = {{"id", id}, {"threadId", it->second.thread_id}, {"labelIds", labels_of}};
  json record = {{"id", std::to_string(it->second.history_id)}};
  if (!added.empty())
    record["labelsAdded"] = json::array({{{"message", ref}, {"labelIds", added}}});
  if (!removed.empty()) {
    record["labelsRemoved"] = json::array({{{"message", ref}, {"labelIds", removed}}});
  }
  history.push_back({it->second.history_id, record});
}

void FakeMailbox::put_event(const std::string& calendar, json event) {
  const std::string id = event.value("id", "");
  if (!event.contains("status")) event["status"] = "confirmed";
  events[calendar][id] = std::move(event);
  event_changed[calendar][id] = ++event_clock;
}

void FakeMailbox::cancel_event(const std::string& calendar, const std::string& id) {
  events[calendar][id]["id"] = id;
  events[calendar][id]["status"] = "cancelled";
  event_changed[calendar][id] = ++event_clock;
}

void FakeMailbox::delete_message(const std::string& id) {
  auto it = messages.find(id);
  if (it == messages.end()) return;
  const std::uint64_t hid = next_history_id++;
  json ref = {{"id", id}, {"threadId", it->second.thread_id}};
  history.push_back(
      {hid, {{"id", std::to_string(hid)}, {"messagesDeleted", json::array({{{"message", ref}}})}}});
  messages.erase(it);
}

std::string FakeMailbox::make_raw(const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body) {
  std::string raw;
  for (const auto& [k, v] : headers) raw.append(k).append(": ").append(v).append("\r\n");
  return raw + "\r\n" + body;
}

// ---- server ---------------------------------------------------------------------------

struct FakeGoogle::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  FakeMailbox box;
  std::deque<std::pair<std::string, std::pair<Fault, int>>> faults;
  std::deque<std::pair<std::string, std::pair<PartFault, int>>> part_faults;
  std::map<std::string, int> refused;  // message id -> the status of every get of it
  std::deque<std::pair<std::string, std::function<void()>>> holds;
  std::vector<RecordedRequest> log;
  std::function<void(const ServedRequest&)> served;
  std::uint64_t counter = 1;
  // The matches of the last message listing, for its later pages: a large mailbox is listed
  // in hundreds of pages, and filtering it again for each made the server the benchmark's
  // largest cost. Any change of the mailbox gives a new key.
  struct Listing {
    std::string key;
    std::vector<std::pair<std::string, std::string>> hits;  // id, thread id
  };
  Listing listing;
  FakeOAuthState oauth;
  // Last, so that it stops (and its handlers finish) before the state they use goes.
  LoopbackHttpServer server;

  std::string next_id(std::string_view prefix) {
    return std::string(prefix) + std::to_string(counter++);
  }

  std::optional<Fault> take_fault(const std::string& key) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!key.starts_with(it->first)) continue;
      Fault f = it->second.first;
      if (--it->second.second <= 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }
  std::optional<PartFault> take_part_fault(const std::string& id) {
    for (auto it = part_faults.begin(); it != part_faults.end(); ++it) {
      if (it->first != id) continue;
      PartFault f = it->second.first;
      if (--it->second.second <= 0) part_faults.erase(it);
      return f;
    }
    return std::nullopt;
  }
  void sleep(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds ms) {
    wake.wait_for(lock, ms, [&] { return stopping; });
  }

  // The event clock a "sync-<n>-<clock>" token was issued at; none for any other token.
  std::optional<std::uint64_t> event_changes_since(const std::string& token) const;
  // Whether a listing shows the event: with a sync token the events changed since, else the
  // events of the window (cancelled ones only with showDeleted); recurring masters never
  // when the listing expands single events.
  bool listed_event(const RecordedRequest& r, const std::string& calendar, const std::string& id,
                    const json& e, std::optional<std::uint64_t> changes_since) const;

  FakeReply dispatch(const RecordedRequest& r);
  FakeReply gmail(const RecordedRequest& r, std::string_view rest, bool upload);
  FakeReply batch(const RecordedRequest& r);
  FakeReply calendar(const RecordedRequest& r, std::string_view rest);
  FakeReply people(const RecordedRequest& r, std::string_view rest);
  json message_json(const FakeMessage& m, const std::string& format,
                    const std::vector<std::string>& wanted) const;
  std::optional<std::string> raw_of_upload(const RecordedRequest& r, json& meta) const;
  // For a send: "to <To> subject <Subject>" of the message it carries; empty otherwise.
  std::string send_note(const RecordedRequest& r) const;
};

// The search terms the sync steps use: "in:<label>" and "after:" / "before:" with epoch
// seconds (after: inclusive, before: exclusive, on the internal date). Other terms match all.
static bool matches_search(const FakeMessage& msg, const std::string& query) {
  std::istringstream words(query);
  std::string word;
  while (words >> word) {
    const std::size_t colon = word.find(':');
    // A plain word (the small subset of Gmail's search this fake speaks): it must appear,
    // ASCII case ignored, in the message's subject or snippet.
    if (colon == std::string::npos) {
      const std::string needle = base::ascii_lower(word);
      if (base::ascii_lower(header_of(msg.raw, "Subject")).find(needle) == std::string::npos &&
          base::ascii_lower(msg.snippet).find(needle) == std::string::npos) {
        return false;
      }
      continue;
    }
    const std::string key = word.substr(0, colon);
    const std::string value = word.substr(colon + 1);
    if (key == "in") {
      const std::string label = base::ascii_upper(value);
      if (std::find(msg.label_ids.begin(), msg.label_ids.end(), label) == msg.label_ids.end()) {
        return false;
      }
    } else if (key == "after" || key == "before") {
      char* end = nullptr;
      const long long seconds = std::strtoll(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0') continue;
      const std::int64_t at = msg.internal_date;
      if (key == "after" && at < seconds * 1000) return false;
      if (key == "before" && at >= seconds * 1000) return false;
    }
  }
  return true;
}

json FakeGoogle::State::message_json(const FakeMessage& m, const std::string& format,
                                     const std::vector<std::string>& wanted) const {
  json out = {{"id", m.id},
              {"threadId", m.thread_id},
              {"labelIds", m.label_ids},
              {"snippet", m.snippet},
              {"historyId", std::to_string(m.history_id)},
              {"internalDate", std::to_string(m.internal_date)},
              {"sizeEstimate", m.raw.size()}};
  if (format == "raw") {
    out["raw"] = b64url(m.raw);
  } else if (format == "metadata" || format == "full") {
    json headers = json::array();
    for (auto& [k, v] : raw_headers(m.raw)) {
      bool keep = wanted.empty();
      for (const auto& w : wanted) keep = keep || base::ascii_iequals(w, k);
      if (keep) headers.push_back({{"name", k}, {"value", v}});
    }
    out["payload"] = {{"mimeType", "text/plain"}, {"headers", headers}};
  }
  return out;
}

// The message of a send or draft write: "raw" in the JSON, or the message part of an
// upload. `meta` receives the JSON part.
std::optional<std::string> FakeGoogle::State::raw_of_upload(const RecordedRequest& r,
                                                            json& meta) const {
  auto ct = r.headers.count("content-type") ? r.headers.at("content-type") : std::string();
  if (ct.starts_with("multipart/related")) {
    auto parts = multipart_parts(r.body, boundary_of(ct));
    if (parts.size() != 2) return std::nullopt;
    auto [h0, b0] = split_head(parts[0]);
    auto [h1, b1] = split_head(parts[1]);
    meta = json::parse(b0, nullptr, false);
    if (meta.is_discarded() || base::ascii_lower(h1).find("message/rfc822") == std::string::npos) {
      return std::nullopt;
    }
    return b1;
  }
  meta = json::parse(r.body, nullptr, false);
  if (!meta.is_object()) return std::nullopt;
  const json* holder = meta.contains("message") ? &meta["message"] : &meta;
  if (!holder->contains("raw")) return std::nullopt;
  return unb64url((*holder)["raw"].get<std::string>());
}

std::string FakeGoogle::State::send_note(const RecordedRequest& r) const {
  if (r.method != "POST" || !r.path.ends_with("/messages/send")) return {};
  json meta;
  const auto raw = raw_of_upload(r, meta);
  if (!raw) return {};
  return "to " + header_of(*raw, "To") + " subject " + header_of(*raw, "Subject");
}

FakeReply FakeGoogle::State::dispatch(const RecordedRequest& r) {
  std::string_view path = r.path;
  if (auto signed_in = oauth.dispatch(r)) return *signed_in;
  if (path == "/batch/gmail/v1") return batch(r);
  if (path.starts_with(kGmail)) return gmail(r, path.substr(kGmail.size()), false);
  if (path.starts_with(kUpload)) return gmail(r, path.substr(kUpload.size()), true);
  if (path.starts_with(kCalendar)) return calendar(r, path.substr(kCalendar.size()));
  if (path.starts_with(kPeoplePrefix)) return people(r, path.substr(kPeoplePrefix.size()));
  return not_found();
}

FakeReply FakeGoogle::State::gmail(const RecordedRequest& r, std::string_view rest, bool upload) {
  const auto p = split_path(rest);
  const std::string& m = r.method;
  auto q = [&](const std::string& k, const std::string& d = {}) {
    return r.query.count(k) ? r.query.at(k) : d;
  };
  if (m == "GET" && rest == "profile") {
    return reply(200, {{"emailAddress", box.email},
                       {"messagesTotal", box.messages.size()},
                       {"historyId", std::to_string(box.current_history_id())}});
  }
  if (m == "GET" && rest == "messages") {
    const std::string label = q("labelIds");
    const std::string query = q("q");
    const std::string key = label + '\n' + query + '\n' + std::to_string(box.next_history_id) +
                            '\n' + std::to_string(box.messages.size());
    const std::string token = q("pageToken", "0");
    if (token == "0" || listing.key != key) {
      listing = Listing{key, {}};
      for (const auto& [id, msg] : box.messages) {
        if (!label.empty() &&
            std::find(msg.label_ids.begin(), msg.label_ids.end(), label) == msg.label_ids.end()) {
          continue;
        }
        if (query.starts_with("rfc822msgid:")) {
          std::string mid = header_of(msg.raw, "Message-ID");
          mid.erase(std::remove(mid.begin(), mid.end(), '<'), mid.end());
          mid.erase(std::remove(mid.begin(), mid.end(), '>'), mid.end());
          if (mid != query.substr(12)) continue;
        } else if (!matches_search(msg, query)) {
          continue;
        }
        listing.hits.emplace_back(id, msg.thread_id);
      }
    }
    const auto& hits = listing.hits;
    const std::size_t offset = std::stoul(token);
    const std::size_t size = std::stoul(q("maxResults", "100"));
    json list = json::array();
    for (std::size_t k = offset; k < hits.size() && k < offset + size; ++k) {
      list.push_back({{"id", hits[k].first}, {"threadId", hits[k].second}});
    }
    json out = {{"resultSizeEstimate", hits.size()}};
    if (!list.empty()) out["messages"] = list;
    if (offset + size < hits.size()) out["nextPageToken"] = std::to_string(offset + size);
    return reply(200, out);
  }
  if (m == "GET" && p.size() == 2 && p[0] == "messages") {
    if (const auto no = refused.find(p[1]); no != refused.end()) {
      return error_reply(no->second, "The message cannot be served.", "backendError");
    }
    auto it = box.messages.find(p[1]);
    if (it == box.messages.end()) return not_found();
    std::vector<std::string> wanted;
    for (const auto& [k, v] : r.query_pairs) {
      if (k == "metadataHeaders") wanted.push_back(v);
    }
    return reply(200, message_json(it->second, q("format", "full"), wanted));
  }
  if (m == "GET" && p.size() == 4 && p[0] == "messages" && p[2] == "attachments") {
    auto it = box.messages.find(p[1]);
    if (it == box.messages.end()) return not_found();
    for (const auto& a : it->second.attachments) {
      if (a.id == p[3]) return reply(200, {{"size", a.data.size()}, {"data", b64url(a.data)}});
    }
    return not_found();
  }
  if (m == "GET" && p.size() == 2 && p[0] == "threads") {
    json list = json::array();
    for (const auto& [id, msg] : box.messages) {
      if (msg.thread_id == p[1]) list.push_back({{"id", id}, {"threadId", msg.thread_id}});
    }
    if (list.empty()) return not_found();
    return reply(200, {{"id", p[1]}, {"messages", list}});
  }
  if (m == "GET" && rest == "history") {
    const std::uint64_t start = std::stoull(q("startHistoryId", "0"));
    if (start < box.history_floor) return not_found();
    const std::size_t offset = std::stoul(q("pageToken", "0"));
    const std::size_t size = std::stoul(q("maxResults", "100"));
    std::vector<const FakeHistory*> after;
    for (const auto& h : box.history) {
      if (h.id > start) after.push_back(&h);
    }
    json list = json::array();
    for (std::size_t k = offset; k < after.size() && k < offset + size; ++k) {
      list.push_back(after[k]->record);
    }
    json out = {{"historyId", std::to_string(box.current_history_id())}};
    if (!list.empty()) out["history"] = list;
    if (offset + size < after.size()) out["nextPageToken"] = std::to_string(offset + size);
    return reply(200, out);
  }
  if (m == "POST" && p.size() == 3 && p[0] == "messages" && p[2] == "modify") {
    if (!box.messages.count(p[1])) return not_found();
    json body = json::parse(r.body);
    box.change_labels(p[1], body.value("addLabelIds", std::vector<std::string>{}),
                      body.value("removeLabelIds", std::vector<std::string>{}));
    return reply(200, message_json(box.messages[p[1]], "minimal", {}));
  }
  if (m == "POST" && rest == "messages/batchModify") {
    json body = json::parse(r.body);
    // Gmail refuses the whole call when one id is unknown, and changes nothing.
    for (const auto& id : body["ids"]) {
      if (!box.messages.count(id.get<std::string>())) return not_found();
    }
    for (const auto& id : body["ids"]) {
      box.change_labels(id, body.value("addLabelIds", std::vector<std::string>{}),
                        body.value("removeLabelIds", std::vector<std::string>{}));
    }
    return {204, "", {}, ""};
  }
  if (m == "POST" && rest == "messages/batchDelete") {
    json body = json::parse(r.body);
    for (const auto& id : body["ids"]) box.delete_message(id);
    return {204, "", {}, ""};
  }
  if (m == "POST" && rest == "messages/send") {
    json meta;
    auto raw = raw_of_upload(r, meta);
    if (!raw) return error_reply(400, "Invalid message", "invalidArgument");
    std::string thread = meta.value("threadId", "");
    if (!thread.empty()) {
      bool known = false;
      for (const auto& [id, msg] : box.messages) known = known || msg.thread_id == thread;
      if (!known) return not_found();
    } else {
      thread = next_id("thread-");
    }
    auto& sent = box.add_message(
        {.id = next_id("sent-"), .thread_id = thread, .label_ids = {"SENT"}, .raw = *raw});
    return reply(200, {{"id", sent.id}, {"threadId", sent.thread_id}, {"labelIds", {"SENT"}}});
  }
  if (m == "GET" && rest == "drafts") {
    // Pages of maxResults drafts in id order; the page token is the offset. A scripted
    // repeated token is answered on every page (and read as the first page).
    const std::string token = q("pageToken", "0");
    const bool repeated = box.drafts_repeat_token && token == *box.drafts_repeat_token;
    const std::size_t offset = repeated ? 0 : std::stoul(token);
    std::size_t max = std::max<std::size_t>(1, std::stoul(q("maxResults", "100")));
    if (box.drafts_page_size > 0) max = std::min(max, box.drafts_page_size);
    json list = json::array();
    std::size_t i = 0;
    for (const auto& [did, mid] : box.drafts) {
      if (i++ < offset || list.size() >= max) continue;
      list.push_back(
          {{"id", did}, {"message", {{"id", mid}, {"threadId", box.messages[mid].thread_id}}}});
    }
    json out = json::object();
    if (!list.empty()) out["drafts"] = list;
    if (box.drafts_repeat_token) {
      out["nextPageToken"] = *box.drafts_repeat_token;
    } else if (offset + max < box.drafts.size()) {
      out["nextPageToken"] = std::to_string(offset + max);
    }
    return reply(200, out);
  }
  if (p.size() >= 1 && p[0] == "drafts") {
    const bool with_id = p.size() == 2;
    if (with_id && !box.drafts.count(p[1])) return not_found();
    if (m == "GET" && with_id) {
      const auto& msg = box.messages[box.drafts[p[1]]];
      return reply(200, {{"id", p[1]}, {"message", message_json(msg, q("format", "full"), {})}});
    }
    if (m == "DELETE" && with_id) {
      box.delete_message(box.drafts[p[1]]);
      box.drafts.erase(p[1]);
      return {204, "", {}, ""};
    }
    if ((m == "POST" && !with_id) || (m == "PUT" && with_id)) {
      json meta;
      auto raw = raw_of_upload(r, meta);
      if (!raw) return error_reply(400, "Invalid draft", "invalidArgument");
      const std::string did = with_id ? p[1] : next_id("r");
      if (with_id) box.delete_message(box.drafts[did]);
      std::string thread = meta.contains("message") ? meta["message"].value("threadId", "") : "";
      if (thread.empty()) thread = next_id("thread-");
      auto& msg = box.add_message(
          {.id = next_id("draft-msg-"), .thread_id = thread, .label_ids = {"DRAFT"}, .raw = *raw});
      box.drafts[did] = msg.id;
      return reply(200, {{"id", did}, {"message", message_json(msg, "minimal", {})}});
    }
  }
  if (m == "GET" && rest == "labels") {
    json list = json::array();
    for (const auto& l : box.labels) {
      json j = {{"id", l.id}, {"name", l.name}, {"type", l.type}};
      if (l.color) j["color"] = {{"backgroundColor", *l.color}, {"textColor", "#000000"}};
      list.push_back(j);
    }
    return reply(200, {{"labels", list}});
  }
  if (m == "GET" && p.size() == 2 && p[0] == "labels") {
    for (const auto& l : box.labels) {
      if (l.id != p[1]) continue;
      std::size_t total = 0;
      for (const auto& [id, msg] : box.messages) {
        total += std::count(msg.label_ids.begin(), msg.label_ids.end(), l.id);
      }
      return reply(200,
                   {{"id", l.id}, {"name", l.name}, {"type", l.type}, {"messagesTotal", total}});
    }
    return not_found();
  }
  if (m == "POST" && rest == "labels") {
    json body = json::parse(r.body);
    const std::string name = body.value("name", "");
    for (const auto& l : box.labels) {
      if (base::ascii_iequals(l.name, name))
        return error_reply(409, "Label name exists or conflicts");
    }
    FakeLabel label{next_id("Label_"), name, "user", std::nullopt};
    box.labels.push_back(label);
    return reply(200, {{"id", label.id}, {"name", label.name}, {"type", "user"}});
  }
  if (m == "GET" && rest == "settings/sendAs") return reply(200, {{"sendAs", box.send_as}});
  if (m == "PATCH" && p.size() == 3 && p[0] == "settings" && p[1] == "sendAs") {
    for (auto& s : box.send_as) {
      if (s.value("sendAsEmail", "") != p[2]) continue;
      json body = json::parse(r.body);
      for (auto it = body.begin(); it != body.end(); ++it) s[it.key()] = it.value();
      return reply(200, s);
    }
    return not_found();
  }
  if (m == "GET" && rest == "settings/filters") {
    if (box.filters.empty()) return reply(200, json::object());
    return reply(200, {{"filter", box.filters}});
  }
  if (m == "POST" && rest == "settings/filters") {
    json body = json::parse(r.body);
    body["id"] = next_id("filter-");
    box.filters.push_back(body);
    return reply(200, body);
  }
  if (m == "DELETE" && p.size() == 3 && p[0] == "settings" && p[1] == "filters") {
    auto it = std::find_if(box.filters.begin(), box.filters.end(),
                           [&](const json& f) { return f.value("id", "") == p[2]; });
    if (it == box.filters.end()) return not_found();
    box.filters.erase(it);
    return {204, "", {}, ""};
  }
  (void)upload;
  return not_found();
}

FakeReply FakeGoogle::State::batch(const RecordedRequest& r) {
  const std::string ct = r.headers.count("content-type") ? r.headers.at("content-type") : "";
  auto parts = multipart_parts(r.body, boundary_of(ct));
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    auto [mime, request] = split_head(parts[k]);
    std::string content_id = "response-item-" + std::to_string(k);
    if (auto at = mime.find("Content-ID: <"); at != std::string::npos) {
      content_id = "response-" + mime.substr(at + 13, mime.find('>', at) - at - 13);
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    RecordedRequest inner;
    inner.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    inner.path = target.substr(0, target.find('?'));
    inner.query_pairs = query_pairs_of(target);
    for (const auto& [k2, v2] : inner.query_pairs) inner.query[k2] = v2;
    log.push_back(inner);
    const std::string id = inner.path.substr(inner.path.rfind('/') + 1);
    FakeReply answer = dispatch(inner);
    if (auto fault = take_part_fault(id)) {
      if (fault->kind == PartFault::Kind::kOmit) continue;
      if (fault->kind == PartFault::Kind::kStatus) {
        answer = {fault->status, fault->body, fault->headers, "application/json"};
      } else {
        RecordedRequest other = inner;
        other.path = inner.path.substr(0, inner.path.rfind('/') + 1) + fault->other_id;
        answer = dispatch(other);
      }
    }
    out += "--batch_fake\r\nContent-Type: application/http\r\nContent-ID: <" + content_id +
           ">\r\n\r\nHTTP/1.1 " + std::to_string(answer.status) + " " + status_text(answer.status) +
           "\r\nContent-Type: application/json; charset=UTF-8\r\n";
    for (const auto& [hk, hv] : answer.headers)
      out.append(hk).append(": ").append(hv).append("\r\n");
    out += "\r\n" + answer.body + "\r\n";
  }
  out += "--batch_fake--\r\n";
  return {200, out, {}, "multipart/mixed; boundary=batch_fake"};
}

std::optional<std::uint64_t> FakeGoogle::State::event_changes_since(
    const std::string& token) const {
  const auto dash = token.rfind('-');
  if (!token.starts_with("sync-") || dash <= 4) return std::nullopt;
  try {
    return std::stoull(token.substr(dash + 1));
  } catch (...) {
    return std::nullopt;
  }
}

namespace {
// RFC 3339 moments in UTC ("...Z") and dates compare as text; a date starts its day.
std::string event_moment(const json& at) {
  if (!at.is_object()) return {};
  if (at.contains("dateTime")) return at["dateTime"].get<std::string>();
  if (at.contains("date")) return at["date"].get<std::string>() + "T00:00:00Z";
  return {};
}
}  // namespace

bool FakeGoogle::State::listed_event(const RecordedRequest& r, const std::string& calendar,
                                     const std::string& id, const json& e,
                                     std::optional<std::uint64_t> changes_since) const {
  auto q = [&](const std::string& k) { return r.query.count(k) ? r.query.at(k) : std::string(); };
  if (q("singleEvents") == "true" && e.contains("recurrence")) return false;
  if (!q("syncToken").empty()) {
    if (!changes_since) return true;
    const auto cal = box.event_changed.find(calendar);
    if (cal == box.event_changed.end()) return false;
    const auto stamp = cal->second.find(id);
    return stamp != cal->second.end() && stamp->second > *changes_since;
  }
  if (e.value("status", "") == "cancelled" && q("showDeleted") != "true") return false;
  const std::string from = q("timeMin");
  const std::string to = q("timeMax");
  const std::string start = event_moment(e.value("start", json()));
  const std::string end = event_moment(e.value("end", json()));
  if (!to.empty() && !start.empty() && start >= to) return false;
  if (!from.empty() && !end.empty() && end <= from) return false;
  return true;
}

FakeReply FakeGoogle::State::calendar(const RecordedRequest& r, std::string_view rest) {
  const auto p = split_path(rest);
  const std::string& m = r.method;
  auto q = [&](const std::string& k, const std::string& d = {}) {
    return r.query.count(k) ? r.query.at(k) : d;
  };
  if (m == "GET" && rest == "users/me/calendarList") {
    const std::size_t offset = std::stoul(q("pageToken", "0"));
    const std::size_t size = std::stoul(q("maxResults", "250"));
    json items = json::array();
    for (std::size_t k = offset; k < box.calendars.size() && k < offset + size; ++k) {
      items.push_back(box.calendars[k]);
    }
    json out = {{"items", items}};
    if (offset + size < box.calendars.size()) out["nextPageToken"] = std::to_string(offset + size);
    return reply(200, out);
  }
  if (m == "POST" && rest == "freeBusy") {
    json body = json::parse(r.body);
    json calendars = json::object();
    for (const auto& item : body["items"]) {
      const std::string id = item["id"];
      if (!box.events.count(id)) {
        calendars[id] = {{"errors", json::array({{{"domain", "global"}, {"reason", "notFound"}}})}};
        continue;
      }
      json busy = json::array();
      for (const auto& [eid, e] : box.events[id]) {
        if (e.contains("start") && e["start"].contains("dateTime") &&
            e.value("status", "") != "cancelled") {
          busy.push_back({{"start", e["start"]["dateTime"]}, {"end", e["end"]["dateTime"]}});
        }
      }
      calendars[id] = {{"busy", busy}};
    }
    return reply(200, {{"kind", "calendar#freeBusy"}, {"calendars", calendars}});
  }
  if (p.size() < 3 || p[0] != "calendars" || p[2] != "events") return not_found();
  auto& events = box.events[p[1]];
  if (p.size() == 3 && m == "GET") {
    const std::string token = q("syncToken");
    if (!token.empty() && std::find(box.expired_sync_tokens.begin(), box.expired_sync_tokens.end(),
                                    token) != box.expired_sync_tokens.end()) {
      return error_reply(410, "Sync token is no longer valid, a full sync is required.",
                         "fullSyncRequired");
    }
    const std::size_t offset = std::stoul(q("pageToken", "0"));
    const std::size_t size = std::stoul(q("maxResults", "250"));
    const auto changes_since = event_changes_since(token);
    std::vector<const json*> all;
    for (const auto& [id, e] : events) {
      if (listed_event(r, p[1], id, e, changes_since)) all.push_back(&e);
    }
    json items = json::array();
    for (std::size_t k = offset; k < all.size() && k < offset + size; ++k) items.push_back(*all[k]);
    json out = {{"items", items}};
    if (offset + size < all.size()) {
      out["nextPageToken"] = std::to_string(offset + size);
    } else {
      out["nextSyncToken"] =
          "sync-" + std::to_string(counter++) + "-" + std::to_string(box.event_clock);
    }
    return reply(200, out);
  }
  if (p.size() == 3 && m == "POST") {
    json e = json::parse(r.body);
    const std::string id = next_id("ev");
    e["id"] = id;
    e["etag"] = "\"" + std::to_string(counter++) + "\"";
    e["status"] = "confirmed";
    events[id] = e;
    return reply(200, e);
  }
  if (p.size() != 4) return not_found();
  auto it = events.find(p[3]);
  if (it == events.end()) return not_found();
  const std::string if_match = r.headers.count("if-match") ? r.headers.at("if-match") : "";
  if (!if_match.empty() && if_match != it->second.value("etag", "")) {
    return error_reply(412, "Precondition Failed", "conditionNotMet");
  }
  if (m == "GET") return reply(200, it->second);
  if (m == "DELETE") {
    events.erase(it);
    return {204, "", {}, ""};
  }
  if (m == "PATCH") {
    json body = json::parse(r.body);
    if (body.value("attendeesOmitted", false) && body.contains("attendees")) {
      // Only the named guests change; the others stay as they are.
      for (const auto& changed : body["attendees"]) {
        for (auto& a : it->second["attendees"]) {
          if (a.value("email", "") == changed.value("email", "")) a = changed;
        }
      }
      body.erase("attendees");
      body.erase("attendeesOmitted");
    }
    for (auto b = body.begin(); b != body.end(); ++b) {
      if (b.value().is_null()) {
        it->second.erase(b.key());
      } else {
        it->second[b.key()] = b.value();
      }
    }
    it->second["etag"] = "\"" + std::to_string(counter++) + "\"";
    return reply(200, it->second);
  }
  return not_found();
}

FakeReply FakeGoogle::State::people(const RecordedRequest& r, std::string_view rest) {
  const bool other = rest == "otherContacts";
  if (r.method != "GET" || (!other && rest != "people/me/connections")) return not_found();
  const std::string token = r.query.count("syncToken") ? r.query.at("syncToken") : "";
  if (!token.empty() && std::find(box.expired_sync_tokens.begin(), box.expired_sync_tokens.end(),
                                  token) != box.expired_sync_tokens.end()) {
    return error_reply(400, "Sync token is expired.", "EXPIRED_SYNC_TOKEN");
  }
  const auto& list = other ? box.other_contacts : box.connections;
  const std::size_t offset =
      r.query.count("pageToken")
          ? (std::isdigit(static_cast<unsigned char>(r.query.at("pageToken")[0]))
                 ? std::stoul(r.query.at("pageToken"))
                 : 1000000)
          : 0;
  const std::size_t size = r.query.count("pageSize") ? std::stoul(r.query.at("pageSize")) : 100;
  json items = json::array();
  for (std::size_t k = offset; k < list.size() && k < offset + size; ++k) items.push_back(list[k]);
  json out = {{other ? "otherContacts" : "connections", items}};
  if (offset + size < list.size()) {
    out["nextPageToken"] = std::to_string(offset + size);
  } else {
    out["nextSyncToken"] = "people-sync-" + std::to_string(counter++);
  }
  return reply(200, out);
}

FakeGoogle::FakeGoogle()
    : state_(std::make_unique<State>()), mutex_(state_->mutex), box_(state_->box) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.query_pairs = query_pairs_of(req.target);
    for (const auto& [k, v] : r.query_pairs) r.query[k] = v;
    for (const auto& [k, v] : req.headers) r.headers[base::ascii_lower(k)] = v;
    r.body = req.body;
    std::unique_lock lock(state_->mutex);
    state_->log.push_back(r);
    FakeReply answer;
    for (auto it = state_->holds.begin(); it != state_->holds.end(); ++it) {
      if (!r.key().starts_with(it->first)) continue;
      auto while_held = std::move(it->second);
      state_->holds.erase(it);
      lock.unlock();
      while_held();
      lock.lock();
      break;
    }
    if (auto fault = state_->take_fault(r.key())) {
      if (fault->apply_then_hang) {
        state_->dispatch(r);
        state_->sleep(lock, fault->hang);
        res.status = 500;
        return;
      }
      state_->sleep(lock, fault->hang);
      answer = {fault->status, fault->body, fault->headers, "application/json"};
    } else {
      answer = state_->dispatch(r);
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (answer.status != 204) res.set_content(answer.body, answer.content_type);
    if (auto tell = state_->served) {
      const ServedRequest served{r.method, r.path, answer.status, state_->send_note(r)};
      lock.unlock();
      tell(served);
    }
  };
  auto& routes = state_->server.routes();
  routes.Get(".*", handler);
  routes.Post(".*", handler);
  routes.Put(".*", handler);
  routes.Patch(".*", handler);
  routes.Delete(".*", handler);
  routes.set_payload_max_length(64 * 1024 * 1024);
  state_->server.start("fake-google");
}

FakeGoogle::~FakeGoogle() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

std::string FakeGoogle::base_url() const {
  std::string url = state_->server.url("/");
  url.pop_back();
  return url;
}

void FakeGoogle::oauth(const std::function<void(FakeOAuth&)>& edit) {
  std::lock_guard lock(state_->mutex);
  edit(state_->oauth.config);
}

std::vector<std::string> FakeGoogle::issued_refresh_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->oauth.issued;
}

void FakeGoogle::mailbox(const std::function<void(FakeMailbox&)>& edit) {
  std::lock_guard lock(state_->mutex);
  edit(state_->box);
}

void FakeGoogle::on_served(std::function<void(const ServedRequest&)> tell) {
  std::lock_guard lock(state_->mutex);
  state_->served = std::move(tell);
}

void FakeGoogle::fail(std::string prefix, Fault fault, int times) {
  std::lock_guard lock(state_->mutex);
  state_->faults.emplace_back(std::move(prefix), std::make_pair(std::move(fault), times));
}

void FakeGoogle::clear_faults(const std::string& prefix) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->faults, [&](const auto& fault) { return fault.first.starts_with(prefix); });
}

void FakeGoogle::hold(std::string prefix, std::function<void()> while_held) {
  std::lock_guard lock(state_->mutex);
  state_->holds.emplace_back(std::move(prefix), std::move(while_held));
}

void FakeGoogle::fail_part(std::string message_id, PartFault fault, int times) {
  std::lock_guard lock(state_->mutex);
  state_->part_faults.emplace_back(std::move(message_id), std::make_pair(std::move(fault), times));
}

void FakeGoogle::refuse(std::string message_id, int status) {
  std::lock_guard lock(state_->mutex);
  state_->refused[std::move(message_id)] = status;
}

std::vector<RecordedRequest> FakeGoogle::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<RecordedRequest> FakeGoogle::requests_of(const std::string& prefix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.key().starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

int FakeGoogle::count(const std::string& prefix) const {
  return static_cast<int>(requests_of(prefix).size());
}

}  // namespace orvel::testing
