// FakeGoogle: a Gmail / Calendar / People REST peer on 127.0.0.1 for tests. It serves the
// real paths, JSON shapes, uploads and the multipart batch format from a fixture mailbox,
// records every request, and answers with scripted failures (any status with body and
// headers, hangs, a send that is recorded and then never answered, batch parts left out,
// failed or answered for another id, expired history and sync tokens). Its threads are
// named "fake-google".
//
//   FakeGoogle google;
//   google.mailbox([](FakeMailbox& m) {
//     m.add_label({.id = "Label_1", .name = "Work"});
//     m.add_message({.id = "m1", .thread_id = "t1", .label_ids = {"INBOX"},
//                    .raw = "From: a@b.c\r\nSubject: Hi\r\n\r\nbody"});
//   });
//   google.fail("GET /gmail/v1/users/me/profile", {.status = 503});   // next one only
//   client.endpoints = Endpoints::at(google.base_url());
//   google.count("POST /gmail/v1/users/me/messages/send");            // requests seen
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel::testing {

struct FakeAttachment {
  std::string id{};
  std::string data{};  // the bytes; served as base64url
};

struct FakeMessage {
  std::string id{};
  std::string thread_id{};
  std::vector<std::string> label_ids{};
  std::string raw{};  // the RFC 5322 message; metadata headers are read from it
  std::int64_t internal_date = 0;
  std::string snippet{};
  std::vector<FakeAttachment> attachments{};
  std::uint64_t history_id = 0;  // set by the mailbox on every change
};

struct FakeLabel {
  std::string id{};
  std::string name{};
  std::string type = "user";
  std::optional<std::string> color{};
};

// One recorded change of the mailbox, as history.list reports it.
struct FakeHistory {
  std::uint64_t id = 0;
  nlohmann::json record{};  // {"id", "messagesAdded" | "messagesDeleted" | "labelsAdded" | ...}
};

// The fixture mailbox and calendar and contacts of one account. Every change of a message
// gets the next history id and a history record, so sync tests can read deltas.
class FakeMailbox {
 public:
  std::string email = "me@example.com";
  std::vector<FakeLabel> labels{};
  std::map<std::string, FakeMessage> messages{};
  std::map<std::string, std::string> drafts{};  // draft id -> message id
  // drafts.list answers this next-page token on every page (a listing that never ends).
  std::optional<std::string> drafts_repeat_token{};
  // drafts.list pages hold at most this many drafts, whatever maxResults asks (0: as asked).
  std::size_t drafts_page_size = 0;
  std::vector<nlohmann::json> filters{};
  std::vector<nlohmann::json> send_as{};
  std::vector<FakeHistory> history{};
  std::uint64_t next_history_id = 1000;
  // history.list from an id below this answers 404 (the history was trimmed).
  std::uint64_t history_floor = 0;

  // Calendar: calendarList entries, and each calendar's events by event id.
  std::vector<nlohmann::json> calendars{};
  std::map<std::string, std::map<std::string, nlohmann::json>> events{};
  // Sync tokens the server no longer accepts (410).
  std::vector<std::string> expired_sync_tokens{};
  // Events written through put_event and cancel_event carry the event clock at their
  // change; a listing from a sync token lists those changed after the token was issued.
  std::uint64_t event_clock = 0;
  std::map<std::string, std::map<std::string, std::uint64_t>> event_changed{};
  // Contacts: People "Person" objects of the two listings.
  std::vector<nlohmann::json> connections{};
  std::vector<nlohmann::json> other_contacts{};

  void add_label(FakeLabel label);
  FakeMessage& add_message(FakeMessage message);
  void change_labels(const std::string& id, const std::vector<std::string>& add,
                     const std::vector<std::string>& remove);
  void delete_message(const std::string& id);
  // Stores or replaces an event of the calendar (an Events resource with at least "id").
  void put_event(const std::string& calendar, nlohmann::json event);
  // Marks the event cancelled, as Google keeps deleted events for incremental listings.
  void cancel_event(const std::string& calendar, const std::string& id);
  // Drops the history before the current point: older start ids answer 404.
  void expire_history() { history_floor = next_history_id; }
  std::uint64_t current_history_id() const { return next_history_id - 1; }
  // A message fixture whose raw text has the given headers and body.
  static std::string make_raw(const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body = "body");
};

// The sign-in side of the fake: the one OAuth client it knows and what its consent page
// and token endpoint answer. The consent page answers at once with a redirect to the
// client's loopback address (the test's "browser" follows it).
struct FakeOAuth {
  std::string client_id =
      "123456789012-fakefakefakefakefakefakefakefake.apps.googleusercontent.com";
  std::string client_secret = "GOCSPX-fakefakefakefakefakefakefake";
  std::optional<std::string> consent_error{};  // the redirect carries this "error"
  std::optional<std::string> granted_scope{};  // none: the scopes asked for
  bool issue_refresh_token = true;
  bool include_scope = true;
  std::optional<std::uint64_t> expires_in = 3599;
  // Issued refresh tokens that no longer refresh ("invalid_grant").
  std::vector<std::string> revoked{};
  // Every refresh token that refreshes, with its scope: those issued are added, and a
  // restarted server is given those of its earlier run.
  std::map<std::string, std::string> granted_refresh{};
};

struct FakeReply {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string content_type = "application/json";
};

// A scripted answer in place of the normal one.
struct Fault {
  int status = 500;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // Wait this long before answering (a hang when longer than the client's time-out).
  std::chrono::milliseconds hang{0};
  // Do the real work first (the send goes out), then hang instead of answering.
  bool apply_then_hang = false;
};

// What a batch part gets in place of its normal answer.
struct PartFault {
  enum class Kind : std::uint8_t { kStatus, kOmit, kOtherId } kind = Kind::kStatus;
  int status = 500;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string other_id{};  // kOtherId: answer with this message instead
};

struct RecordedRequest {
  std::string method{};
  std::string path{};                          // without query
  std::map<std::string, std::string> query{};  // last value of each key
  std::vector<std::pair<std::string, std::string>> query_pairs{};
  std::map<std::string, std::string> headers{};  // lower-case names
  std::string body{};
  // "GET /gmail/v1/users/me/profile": the key faults and counts match.
  std::string key() const { return method + " " + path; }
};

// One request as the server answered it, for a log of what it served.
struct ServedRequest {
  std::string method;
  std::string path;
  int status = 0;
  std::string note;  // a send: "to <To> subject <Subject>" of the message; else empty
};

class FakeGoogle {
 public:
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  // "http://127.0.0.1:<port>": the base of all three APIs.
  std::string base_url() const;

  // Runs `edit` on the sign-in settings under the server's lock.
  void oauth(const std::function<void(FakeOAuth&)>& edit);
  // The refresh tokens issued so far, oldest first.
  std::vector<std::string> issued_refresh_tokens() const;

  // Runs `edit` on the mailbox under the server's lock.
  void mailbox(const std::function<void(FakeMailbox&)>& edit);
  template <class T>
  T read_mailbox(const std::function<T(const FakeMailbox&)>& read) const {
    std::lock_guard lock(mutex_);
    return read(box_);
  }

  // The next `times` requests whose key ("METHOD /path") starts with `prefix` get the
  // fault. Faults apply in the order they were added.
  void fail(std::string prefix, Fault fault, int times = 1);
  // Drops the faults still waiting for requests whose key starts with `prefix`.
  void clear_faults(const std::string& prefix);
  // The next request whose key starts with `prefix` is held open: recorded, then
  // `while_held` runs (without the server's lock), then it is served as usual.
  void hold(std::string prefix, std::function<void()> while_held);
  // The next `times` batch parts asking for `message_id` get the part fault.
  void fail_part(std::string message_id, PartFault fault, int times = 1);
  // Every get of `message_id`, alone or as a batch part, from now on answers `status`: a
  // message the service keeps refusing.
  void refuse(std::string message_id, int status = 500);

  // `tell` hears each request once it is answered, on the server's thread, outside its lock.
  void on_served(std::function<void(const ServedRequest&)> tell);

  std::vector<RecordedRequest> requests() const;
  // Requests whose key starts with `prefix`.
  int count(const std::string& prefix) const;
  std::vector<RecordedRequest> requests_of(const std::string& prefix) const;

  struct State;

 private:
  std::unique_ptr<State> state_{};
  std::mutex& mutex_;
  FakeMailbox& box_;
};

}  // namespace orvel::testing
