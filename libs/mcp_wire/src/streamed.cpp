#include "orvel/mcp_wire/streamed.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/base/base64.h"
#include "orvel/mcp_wire/tools.h"

namespace orvel::mcp_wire {
namespace {

using nlohmann::json;

// As write_message writes a value: compact, invalid UTF-8 replaced.
std::string streamed_dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace

StreamedJson StreamedJson::of(const AnyValue& value) {
  return written(streamed_dump(value.json()));
}

StreamedJson StreamedJson::written(std::string json_text) {
  StreamedJson out;
  out.size_ = json_text.size();
  out.pieces_.push_back({.data = std::move(json_text), .vector = {}, .bytes = false});
  return out;
}

void StreamedJson::text(std::string_view json_text) {
  size_ += json_text.size();
  if (pieces_.empty() || pieces_.back().bytes) pieces_.emplace_back();
  pieces_.back().data += json_text;
}

void StreamedJson::string(std::string_view value) { text(streamed_dump(json(std::string(value)))); }

void StreamedJson::base64(std::string bytes) {
  text("\"");
  size_ += base64_size(bytes.size());
  pieces_.push_back({.data = std::move(bytes), .vector = {}, .bytes = true});
  text("\"");
}

void StreamedJson::base64(std::vector<std::uint8_t> bytes) {
  text("\"");
  size_ += base64_size(bytes.size());
  pieces_.push_back({.data = {}, .vector = std::move(bytes), .bytes = true});
  text("\"");
}

void StreamedJson::append(StreamedJson more) {
  for (auto& piece : more.pieces_) {
    if (piece.bytes) {
      size_ += base64_size(piece.data.size() + piece.vector.size());
      pieces_.push_back(std::move(piece));
    } else {
      text(piece.data);
    }
  }
}

bool StreamedJson::is_object() const {
  return !pieces_.empty() && !pieces_.front().bytes && pieces_.front().data.starts_with('{');
}

bool StreamedJson::write_some(std::string& out, std::size_t limit) {
  std::size_t budget = limit;
  while (at_ < pieces_.size() && budget > 0) {
    auto& piece = pieces_[at_];
    std::size_t done = 0;
    std::size_t total = 0;
    if (!piece.bytes) {
      total = piece.data.size();
      const std::size_t n = std::min(budget, total - offset_);
      out.append(piece.data, offset_, n);
      done = n;
      budget -= n;
    } else {
      // A quartet that does not fit waits for the next call, unless it is the call's first.
      if (budget < 4 && budget < limit) break;
      const std::string_view bytes =
          piece.vector.empty()
              ? std::string_view(piece.data)
              : std::string_view(reinterpret_cast<const char*>(piece.vector.data()),
                                 piece.vector.size());
      total = bytes.size();
      // Whole groups of three bytes, so that no padding falls in the middle of the text.
      const std::size_t cap = std::max<std::size_t>(budget / 4, 1) * 3;
      const std::size_t n = std::min(cap, total - offset_);
      base::append_base64(out, bytes.substr(offset_, n));
      done = n;
      written_ += base64_size(n) - n;  // the text is longer than the bytes read
      budget -= std::min(budget, base64_size(n));
    }
    offset_ += done;
    written_ += done;
    if (offset_ < total) break;
    // Written: the piece's memory goes at once.
    std::string().swap(piece.data);
    std::vector<std::uint8_t>().swap(piece.vector);
    ++at_;
    offset_ = 0;
  }
  return at_ < pieces_.size();
}

std::string StreamedJson::whole() && {
  std::string out;
  out.reserve(size_ - written_ + 1);
  while (write_some(out, std::numeric_limits<std::size_t>::max())) {
  }
  return out;
}

StreamedJson tools_call_text(const RequestId& id, std::string_view name, StreamedJson arguments) {
  // The members as write_message writes them: "jsonrpc", id, method, then params with its
  // members in name order ("arguments" before "name").
  StreamedJson out;
  out.text("{\"jsonrpc\":\"2.0\",\"id\":");
  out.text(id_text(id));
  out.text(",\"method\":");
  out.string(kToolsCallMethod);
  out.text(",\"params\":{\"arguments\":");
  out.append(std::move(arguments));
  out.text(",\"name\":");
  out.string(name);
  out.text("}}");
  return out;
}

std::string write_tools_call(const RequestId& id, std::string_view name, StreamedJson arguments) {
  return tools_call_text(id, name, std::move(arguments)).whole();
}

}  // namespace orvel::mcp_wire
