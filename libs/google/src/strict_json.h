// The strict reader of provider answers: the body becomes a small tree that keeps every
// member in order (repeats included) and the form of each number, then each record is
// read from it field by field. A record's own key given twice, a wrong kind, a missing
// required key or a read container nested 128 levels deep fails the whole read; keys the
// record does not have are skipped whatever they hold.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/google/calendar.h"
#include "orvel/google/client.h"
#include "orvel/google/people.h"
#include "orvel/google/wire.h"

namespace orvel::google::json {

struct Member;

struct Node {
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kUnsigned,
    kSigned,
    kFloat,
    kString,
    kArray,
    kObject,
    kTooDeep  // a container below the read depth limit; only skipping may pass it
  };
  Kind kind = Kind::kNull;
  bool flag = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string text;
  std::vector<Node> items;
  // A named record rather than std::pair: a pair needs Node complete, a vector does not.
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Node value;
};

// The whole body as one value followed only by JSON white space; none when it is not
// JSON (syntax, raw control characters, invalid UTF-8, a byte-order mark).
std::optional<Node> parse(std::string_view body);

// The tree as nlohmann JSON (a repeated key keeps its last value); none when it holds a
// container beyond the depth limit.
std::optional<nlohmann::json> to_value(const Node& node);

// ---- value readers: true when the node is of the field's kind ---------------------------

bool read(const Node& node, std::string& out);     // text
bool read(const Node& node, std::uint64_t& out);   // count: an unsigned integer
bool read(const Node& node, std::int64_t& out);    // whole number in the signed range
bool read(const Node& node, bool& out);            // flag
bool read(const Node& node, nlohmann::json& out);  // an object kept whole
bool read(const Node& node, std::map<std::string, std::string>& out);  // text map
// A string, or an unsigned integer written as its decimal digits.
bool read_number_text(const Node& node, std::string& out);

template <class T>
bool read(const Node& node, std::vector<T>& out) {
  if (node.kind != Node::Kind::kArray) return false;
  out.clear();
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    out.emplace_back();
    if (!read(item, out.back())) return false;
  }
  return true;
}

// Reads one record's fields from an object node.
class Fields {
 public:
  explicit Fields(const Node& node) : node_(node), ok_(node.kind == Node::Kind::kObject) {}

  template <class T>
  Fields& required(std::string_view key, T& out) {
    const Node* v = find(key);
    if (ok_ && (!v || v->kind == Node::Kind::kNull || !read(*v, out))) ok_ = false;
    return *this;
  }
  template <class T>
  Fields& optional(std::string_view key, std::optional<T>& out) {
    const Node* v = find(key);
    if (!ok_ || !v || v->kind == Node::Kind::kNull) return *this;
    out.emplace();
    if (!read(*v, *out)) ok_ = false;
    return *this;
  }
  template <class T>
  Fields& defaulted(std::string_view key, T& out) {
    const Node* v = find(key);
    if (ok_ && v && (v->kind == Node::Kind::kNull || !read(*v, out))) ok_ = false;
    return *this;
  }
  Fields& optional_number_text(std::string_view key, std::optional<std::string>& out) {
    const Node* v = find(key);
    if (!ok_ || !v || v->kind == Node::Kind::kNull) return *this;
    out.emplace();
    if (!read_number_text(*v, *out)) ok_ = false;
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  // The member of `key`; a second one fails the record.
  const Node* find(std::string_view key);
  const Node& node_;
  bool ok_;
};

}  // namespace orvel::google::json

namespace orvel::google::client {

// Each answer record's file instantiates this after its readers.
template <class R>
std::expected<R, PError> parse_json(std::string_view body) {
  auto tree = json::parse(body);
  R out{};
  if (!tree || !read(*tree, out)) {
    return std::unexpected(PError::permanent("unexpected response shape"));
  }
  return out;
}

// Each record is read where its readers are; elsewhere, even where this definition is in
// sight (sources built together), the call uses that one instantiation.
extern template std::expected<calendar::CalendarListPage, PError> parse_json(std::string_view);
extern template std::expected<calendar::EventsPage, PError> parse_json(std::string_view);
extern template std::expected<calendar::CalendarEntry, PError> parse_json(std::string_view);
extern template std::expected<calendar::Event, PError> parse_json(std::string_view);
extern template std::expected<people::ConnectionsPage, PError> parse_json(std::string_view);
extern template std::expected<wire::Profile, PError> parse_json(std::string_view);
extern template std::expected<wire::ListMessages, PError> parse_json(std::string_view);
extern template std::expected<wire::Thread, PError> parse_json(std::string_view);
extern template std::expected<wire::Message, PError> parse_json(std::string_view);
extern template std::expected<wire::Sent, PError> parse_json(std::string_view);
extern template std::expected<wire::AttachmentBody, PError> parse_json(std::string_view);
extern template std::expected<wire::HistoryList, PError> parse_json(std::string_view);
extern template std::expected<wire::ListDrafts, PError> parse_json(std::string_view);
extern template std::expected<wire::Draft, PError> parse_json(std::string_view);
extern template std::expected<wire::Label, PError> parse_json(std::string_view);
extern template std::expected<wire::ListLabels, PError> parse_json(std::string_view);
extern template std::expected<wire::SendAs, PError> parse_json(std::string_view);
extern template std::expected<wire::ListSendAs, PError> parse_json(std::string_view);
extern template std::expected<wire::Filter, PError> parse_json(std::string_view);
extern template std::expected<wire::ListFilters, PError> parse_json(std::string_view);

}  // namespace orvel::google::client
