// streamed.h: JSON text written piece by piece as it goes out, for messages too large to be
// held as a JSON value and again as text (a thread package of hundreds of megabytes handed
// to a tool). Large byte strings go in as bytes and come out as the JSON string of their
// Base64, encoded a part at a time into the caller's buffer; each is released as soon as it
// is written, so a sender holds the bytes and one buffer, never the whole text.
//
//   StreamedJson args;
//   args.text(R"({"files":[{"contentBase64":)");
//   args.base64(std::move(bytes));
//   args.text(R"(,"path":)");
//   args.string(path);
//   args.text("}]}");
//   StreamedJson message = tools_call_text(id, "upload", std::move(args));
//   std::string part;
//   while (message.write_some(part, 1 << 20)) { send(part); part.clear(); }
//   send(part);
//
// The pieces are compact JSON (no white space) with each object's members in the byte order
// of their names, the way a JSON value is written: then the text is exactly what
// write_message(tools_call_request(...)) writes for the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/mcp_wire/jsonrpc.h"

namespace orvel::mcp_wire {

class StreamedJson {
 public:
  // A small value as a whole, written as write_message writes it.
  [[nodiscard]] static StreamedJson of(const AnyValue& value);
  // JSON text written already (a message from write_message).
  [[nodiscard]] static StreamedJson written(std::string json_text);

  // JSON text, written as it stands.
  void text(std::string_view json_text);
  // A JSON string of `value` (text that is not UTF-8 gets replacement characters).
  void string(std::string_view value);
  // A JSON string of the Base64 of `bytes` (standard alphabet, padded, no line breaks).
  void base64(std::string bytes);
  void base64(std::vector<std::uint8_t> bytes);
  // The pieces of `more` after these; nothing of either is written yet.
  void append(StreamedJson more);

  // The length of the whole text, the part written already included.
  [[nodiscard]] std::size_t size() const { return size_; }
  // Whether the value is a JSON object (its text begins with "{").
  [[nodiscard]] bool is_object() const;

  // Appends about `limit` more bytes of the text to `out` (a Base64 part is cut at a whole
  // quartet, so a little less or, for a limit under 4, one quartet more) and releases the
  // pieces written; false once the text is all written.
  bool write_some(std::string& out, std::size_t limit);
  // The rest of the text in one buffer of its exact size, with room for one more byte (the
  // stdio framing's line feed).
  [[nodiscard]] std::string whole() &&;

 private:
  struct Piece {
    std::string data;                  // JSON text, or bytes to encode
    std::vector<std::uint8_t> vector;  // bytes to encode, as they were handed over
    bool bytes = false;                // written as their Base64 (the quotes are text pieces)
  };
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
  std::size_t written_ = 0;  // of the whole text
  std::size_t at_ = 0;       // the piece being written
  std::size_t offset_ = 0;   // into that piece's text or bytes
};

// The tools/call request with these arguments, as write_message writes it.
[[nodiscard]] StreamedJson tools_call_text(const RequestId& id, std::string_view name,
                                           StreamedJson arguments);
// The same in one buffer (see StreamedJson::whole).
[[nodiscard]] std::string write_tools_call(const RequestId& id, std::string_view name,
                                           StreamedJson arguments);

}  // namespace orvel::mcp_wire
