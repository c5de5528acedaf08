/*
 * Reads JSON-RPC text into typed messages and writes them back as compact JSON. Reading decodes
 * the text into an Envelope that records which members were present, then picks the kind of
 * message from that: a method makes a request or a notification, no method makes an answer.
 * Writing goes through small append helpers over an output adapter, so the same code fills one
 * string or a list of parts. Batch splitting stands apart: it returns views into the caller's
 * text, which must outlive them.
 */
#include "orvel/mcp_wire/jsonrpc.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"

namespace orvel::mcp_wire {

namespace {

using contract::TypeInfo;
using nlohmann::json;

// The members of a message, each kept with its presence: JSON-RPC tells an absent id or
// result apart from a null one, which the codec's optional fields do not.
struct Envelope {
  std::optional<AnyValue> jsonrpc;
  std::optional<AnyValue> id;
  std::optional<AnyValue> method;
  std::optional<AnyValue> params;
  std::optional<AnyValue> result;
  std::optional<AnyValue> error;
};

// A member read as whatever JSON it holds, null included; absent leaves it none.
const TypeInfo& present_value() {
  // Starts from the optional's own type info and replaces its shape and conversions, so that a
  // null is stored as a value: "id":null gives a filled optional holding null, a missing id an
  // empty one.
  static const TypeInfo info = [] {
    TypeInfo i = contract::type_of<std::optional<AnyValue>>();
    i.shape = contract::Shape::kAny;
    i.name = "AnyValue";
    i.inner = nullptr;
    i.ops.from_json = [](json&& value, void* out) {
      static_cast<std::optional<AnyValue>*>(out)->emplace(std::move(value));
      return true;
    };
    i.ops.to_json = [](const void* in, json& out) {
      const auto& v = *static_cast<const std::optional<AnyValue>*>(in);
      out = v ? v->json() : json();
    };
    return i;
  }();
  return info;
}

// Members may be missing and may hold any JSON, so decoding leaves absence and wrong types to
// read_message, which knows the legal combinations and can name the rule that was broken.
ORVEL_CONTRACT_TYPE(Envelope) {
  static const TypeInfo info = [] {
    constexpr auto kDefaulted = contract::Presence::kDefaulted;
    contract::RecordBuilder<Envelope> b("JsonRpcMessage", contract::Strictness::kLenient);
    b.objects_only().unpublished();
    b.field_as("jsonrpc", &Envelope::jsonrpc, &present_value, kDefaulted)
        .field_as("id", &Envelope::id, &present_value, kDefaulted)
        .field_as("method", &Envelope::method, &present_value, kDefaulted)
        .field_as("params", &Envelope::params, &present_value, kDefaulted)
        .field_as("result", &Envelope::result, &present_value, kDefaulted)
        .field_as("error", &Envelope::error, &present_value, kDefaulted);
    return b.build();
  }();
  return info;
}

// None stands for any unusable id. Null is not told apart here, so read_message handles the one
// legal null before it calls this.
std::optional<RequestId> read_id(const json& v) {
  if (v.is_string()) return RequestId{v.get<std::string>()};
  if (auto number = contract::json_i64(v)) return RequestId{*number};
  return std::nullopt;
}

std::expected<RpcError, WireError> read_error(const json& v) {
  if (!v.is_object()) return invalid_message("error must be an object");
  RpcError out;
  const auto code = v.find("code");
  if (code == v.end() || !code->is_number_integer())
    return invalid_message("error code must be an integer");
  // The library keeps parsed non-negative integers as unsigned, and get<std::int64_t> would wrap a
  // large one silently: 9223372036854775808 would become -9223372036854775808. The range is
  // therefore tested before the conversion.
  if (code->is_number_unsigned() &&
      code->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return invalid_message("error code out of range");
  }
  out.code = code->get<std::int64_t>();
  const auto message = v.find("message");
  if (message == v.end() || !message->is_string())
    return invalid_message("error message must be a text");
  out.message = message->get<std::string>();
  if (const auto data = v.find("data"); data != v.end()) out.data.emplace(*data);
  return out;
}

}  // namespace

std::expected<Message, WireError> read_message(std::string_view text) {
  auto read = contract::from_outside_text<Envelope>(text);
  if (!read) {
    // Nesting past the limit counts as unreadable text. The other failures, such as a repeated
    // key, are JSON of the wrong shape.
    switch (read.error().kind) {
      case contract::DecodeErrorKind::kSyntax:
      case contract::DecodeErrorKind::kTrailingCharacters:
      case contract::DecodeErrorKind::kRecursionLimit:
        return std::unexpected(WireError{WireErrorKind::kParse, std::move(read.error().message)});
      default:
        return invalid_message(std::move(read.error().message));
    }
  }
  Envelope& e = *read;
  if (!e.jsonrpc || e.jsonrpc->json() != "2.0") return invalid_message("jsonrpc must be \"2.0\"");
  if (e.params && !e.params->json().is_object() && !e.params->json().is_array()) {
    return invalid_message("params must be an object or an array");
  }

  if (e.method) {
    if (!e.method->json().is_string()) return invalid_message("method must be a text");
    if (e.result || e.error) return invalid_message("a request carries no result or error");
    std::string method = e.method->json().get<std::string>();
    // Only a missing id makes a notification. With "id":null the optional is filled, so the
    // message goes on to read_id and is refused.
    if (!e.id) return Notification{.method = std::move(method), .params = std::move(e.params)};
    auto id = read_id(e.id->json());
    if (!id) return invalid_message("id must be an integer or a text");
    return Request{
        .id = std::move(*id), .method = std::move(method), .params = std::move(e.params)};
  }

  if (e.params) return invalid_message("an answer carries no params");
  // Compares presence, not content: "result":null counts as a result, so it makes a complete
  // answer without an error.
  if (e.result.has_value() == e.error.has_value()) {
    return invalid_message("an answer carries exactly one of result and error");
  }
  if (!e.id) return invalid_message("an answer must carry an id");
  Response out;
  if (e.id->json().is_null() && e.error) {
    out.id = std::nullopt;
  } else {
    out.id = read_id(e.id->json());
    if (!out.id) return invalid_message("id must be an integer or a text");
  }
  if (e.result) {
    out.answer = std::move(*e.result);
  } else {
    auto error = read_error(e.error->json());
    if (!error) return std::unexpected(std::move(error.error()));
    out.answer = std::move(*error);
  }
  return out;
}

std::expected<std::optional<std::vector<std::string_view>>, WireError> batch_elements(
    std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  // Text that does not open with "[" gives none without being parsed, so a broken "{" is not
  // reported as an error here.
  if (first == std::string_view::npos || text[first] != '[') return std::nullopt;
  // Checked whole first, so the scan below walks well-formed JSON.
  if (auto parsed = contract::parse_json(text); !parsed) {
    return std::unexpected(WireError{WireErrorKind::kParse, std::move(parsed.error().message)});
  }
  std::vector<std::string_view> out;
  // Trims the white space around an element and keeps a view of it. For white space alone the min
  // drops everything and npos + 1 wraps to 0, so the piece is empty and skipped; in well-formed
  // JSON that means an empty array.
  const auto element = [&](std::size_t from, std::size_t to) {
    auto piece = text.substr(from, to - from);
    piece.remove_prefix(std::min(piece.find_first_not_of(kSpace), piece.size()));
    piece.remove_suffix(piece.size() - (piece.find_last_not_of(kSpace) + 1));
    if (!piece.empty()) out.push_back(piece);
  };
  // Counts the brackets open inside the outer array; elements end only at depth 0 and outside
  // strings. In [1,{"a":[2,3]},"x,y"] the comma after 2 is at depth 2 and the one after x is in a
  // string, so three elements come out.
  int depth = 0;
  bool in_string = false;
  std::size_t start = first + 1;
  for (std::size_t i = first + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (depth > 0 && (c == ']' || c == '}')) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ']')) {
      element(start, i);
      start = i + 1;
      if (c == ']') break;
    }
  }
  return out;
}

namespace {

using Out = nlohmann::detail::output_adapter_t<char>;

void put(const Out& out, std::string_view text) { out->write_characters(text.data(), text.size()); }

// Written straight into `out`, as dump() writes it: a large value (an attachment's Base64)
// is not held a second time as a text of its own.
void append_json(const Out& out, const json& value) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw. The
  // two false flags below turn off pretty printing and ASCII escaping, so valid UTF-8 goes out as
  // it stands.
  nlohmann::detail::serializer<json> writer(out, ' ', json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

void append_text(const Out& out, std::string_view text) {
  append_json(out, json(std::string(text)));
}

void append_id(const Out& out, const RequestId& id) {
  if (const auto* n = std::get_if<std::int64_t>(&id)) {
    put(out, std::to_string(*n));
  } else {
    append_text(out, std::get<std::string>(id));
  }
}

void append_call(const Out& out, std::string_view method, const std::optional<AnyValue>& params) {
  put(out, ",\"method\":");
  append_text(out, method);
  if (params) {
    put(out, ",\"params\":");
    append_json(out, params->json());
  }
}

// The frame is written by hand because a json object sorts its members by name, which would put
// "id" before "jsonrpc".
void write_to(const Out& out, const Message& message) {
  put(out, "{\"jsonrpc\":\"2.0\"");
  if (const auto* r = std::get_if<Request>(&message)) {
    put(out, ",\"id\":");
    append_id(out, r->id);
    append_call(out, r->method, r->params);
  } else if (const auto* n = std::get_if<Notification>(&message)) {
    append_call(out, n->method, n->params);
  } else {
    const auto& a = std::get<Response>(message);
    put(out, ",\"id\":");
    // A missing id is written as null, not left out: read_message refuses an answer without an id
    // member.
    if (a.id) {
      append_id(out, *a.id);
    } else {
      put(out, "null");
    }
    if (const auto* result = std::get_if<AnyValue>(&a.answer)) {
      put(out, ",\"result\":");
      append_json(out, result->json());
    } else {
      const auto& error = std::get<RpcError>(a.answer);
      put(out, ",\"error\":{\"code\":");
      put(out, std::to_string(error.code));
      put(out, ",\"message\":");
      append_text(out, error.message);
      if (error.data) {
        put(out, ",\"data\":");
        append_json(out, error.data->json());
      }
      put(out, "}");
    }
  }
  put(out, "}");
}

// Text kept in parts of a fixed size: a growing text is never copied into a larger buffer.
class PartsOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // Keeps a reference to the caller's list, which must outlive this object. The size must be at
  // least 1: with 0 the loop in write_characters would take no bytes and never end.
  PartsOutput(std::vector<std::string>& parts, std::size_t size) : parts_(parts), size_(size) {}
  void write_character(char c) override { room().push_back(c); }
  void write_characters(const char* s, std::size_t length) override {
    // With a size of 4, "abcdef" becomes "abcd" and "ef", and later text first fills the two bytes
    // left. Cuts fall between bytes, so a UTF-8 character can be split across parts.
    while (length > 0) {
      auto& part = room();
      const auto take = std::min(length, size_ - part.size());
      part.append(s, take);
      s += take;
      length -= take;
    }
  }

 private:
  // The first part grows as it is written (most messages are small); once a part is full,
  // the text is large and the next part takes its whole size at once.
  std::string& room() {
    if (parts_.empty()) {
      parts_.emplace_back();
    } else if (parts_.back().size() >= size_) {
      parts_.emplace_back();
      parts_.back().reserve(size_);
    }
    return parts_.back();
  }
  std::vector<std::string>& parts_;
  std::size_t size_;
};

}  // namespace

std::string id_text(const RequestId& id) {
  std::string out;
  append_id(nlohmann::detail::output_adapter<char>(out), id);
  return out;
}

std::string write_message(const Message& message) {
  std::string out;
  write_to(nlohmann::detail::output_adapter<char>(out), message);
  return out;
}

std::vector<std::string> write_message_parts(const Message& message, std::size_t part_size) {
  std::vector<std::string> parts;
  write_to(std::make_shared<PartsOutput>(parts, std::max<std::size_t>(part_size, 1)), message);
  return parts;
}

std::vector<std::string> write_tool_result_parts(const RequestId& id, json value,
                                                 std::size_t part_size) {
  part_size = std::max<std::size_t>(part_size, 1);
  // The value's compact text, written once: it is the content's text and, as it stands, the
  // structured content.
  std::vector<std::string> text;
  nlohmann::detail::serializer<json>(std::make_shared<PartsOutput>(text, part_size), ' ',
                                     json::error_handler_t::replace)
      .dump(value, false, false, 0);
  // Frees the value before the answer grows; from here on only `text` holds it.
  value = json();
  std::vector<std::string> parts;
  const Out out = std::make_shared<PartsOutput>(parts, part_size);
  put(out, "{\"jsonrpc\":\"2.0\",\"id\":");
  append_id(out, id);
  put(out, ",\"result\":{\"content\":[{\"text\":\"");
  // Compact JSON text holds no raw control character: as a string only its quotes and
  // backslashes need escaping.
  for (const auto& part : text) {
    // `from` marks the start of the run not yet written; runs are copied whole between escapes, so
    // {"a":1} becomes {\"a\":1}. Parts can be escaped one by one because each escape depends on a
    // single byte, and no byte of a multi-byte UTF-8 character equals a quote or a backslash.
    std::size_t from = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i] != '"' && part[i] != '\\') continue;
      put(out, std::string_view(part).substr(from, i - from));
      put(out, part[i] == '"' ? "\\\"" : "\\\\");
      from = i + 1;
    }
    put(out, std::string_view(part).substr(from));
  }
  put(out, "\",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":");
  // Empties the parts as it goes, so it must come after the escaped copy above.
  for (auto& part : text) {
    put(out, part);
    std::string().swap(part);  // released as soon as it is copied
  }
  put(out, "}}");
  return parts;
}

}  // namespace orvel::mcp_wire
