#include "orvel/mcp/protocol.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/contract/codec.h"
#include "orvel/mcp/pipeline.h"
#include "orvel/mcp/server.h"
#include "orvel/mcp/service.h"
#include "orvel/mcp_wire/framing.h"
#include "orvel/mcp_wire/jsonrpc.h"

namespace orvel::mcp::protocol {
namespace {

using nlohmann::json;
namespace wire = mcp_wire;
constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kProtocolTarget = "orvel_mcp::protocol";
// The size of the parts an answer is written in.
constexpr std::size_t kAnswerPart = std::size_t{1} << 20;

// Counts keys per open object; the first repeat stops the parse.
class KeyRepeats : public nlohmann::json_sax<json> {
 public:
  bool repeated = false;

  bool null() override { return true; }
  bool boolean(bool /*v*/) override { return true; }
  bool number_integer(number_integer_t /*v*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*v*/) override { return true; }
  bool number_float(number_float_t /*v*/, const string_t& /*s*/) override { return true; }
  bool string(string_t& /*v*/) override { return true; }
  bool binary(binary_t& /*v*/) override { return true; }
  bool start_object(std::size_t /*n*/) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      repeated = true;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*n*/) override { return keys_.size() < 10'000; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t /*p*/, const std::string& /*t*/,
                   const nlohmann::detail::exception& /*e*/) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

// The session's shared state; every coroutine touching it runs on the session's strand.
struct State {
  explicit State(const asio::any_io_executor& executor)
      : reader_wake(executor), writer_wake(executor) {}
  std::deque<std::vector<std::string>> out;  // each answer's line in parts
  std::size_t in_flight = 0;                 // requests read whose answer is not written or dropped
  bool initialized = false;
  std::map<std::string, kernel::CancelToken> calls;  // by id text
  std::set<std::string> cancelled;
  // One per waiter: re-arming a shared timer would cancel the other waiter's wait.
  asio::steady_timer reader_wake;
  asio::steady_timer writer_wake;

  void changed() {
    reader_wake.cancel();
    writer_wake.cancel();
  }
  void answer(wire::Response response) {
    // Written in parts, so that a large answer (an attachment's Base64) is never copied into
    // an ever larger buffer; the value is moved into the message (a Response handed to the
    // writer as a Message would be copied whole) and goes once it is text.
    wire::Message message = std::move(response);
    auto line = wire::write_message_parts(message, kAnswerPart);
    message = wire::Message{};
    answer_line(std::move(line));
  }
  // An answer written already, in parts.
  void answer_line(std::vector<std::string> line) {
    line.emplace_back("\n");
    out.push_back(std::move(line));
    changed();
  }
  void done_without_answer() {
    --in_flight;
    changed();
  }
};

// Waits for the next change; a cancelled session ends the wait with an exception.
asio::awaitable<void> next_change(asio::steady_timer& wake) {
  wake.expires_at(asio::steady_timer::time_point::max());
  co_await wake.async_wait(kTupled);
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

wire::Response rpc_error(std::optional<wire::RequestId> id, std::int64_t code,
                         std::string message) {
  return wire::Response{std::move(id),
                        wire::RpcError{.code = code, .message = std::move(message), .data = {}}};
}

wire::Response rpc_result(wire::RequestId id, json result) {
  wire::Response out{std::move(id), contract::AnyValue()};
  std::get<contract::AnyValue>(out.answer).json() = std::move(result);
  return out;
}

// The next line without its "\n"; none at the end of input; an empty optional inside
// marks a line past the bound, which has been discarded up to its line feed.
struct Line {
  bool end = false;
  bool oversized = false;
  std::string text;
};

asio::awaitable<Line> read_line(Connection& conn) {
  bool discarding = false;
  std::size_t scanned = 0;
  for (;;) {
    const auto newline = conn.buffer.find('\n', scanned);
    if (newline != std::string::npos) {
      Line line;
      if (discarding) {
        line.oversized = true;
      } else {
        line.text = conn.buffer.substr(0, newline);
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      }
      conn.buffer.erase(0, newline + 1);
      co_return line;
    }
    if (discarding) {
      conn.buffer.clear();
    } else if (conn.buffer.size() > kMaxLine) {
      discarding = true;
      conn.buffer.clear();
    }
    scanned = conn.buffer.size();
    char chunk[Connection::kBufferBytes];
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(chunk, sizeof chunk), kTupled);
    if (ec || n == 0) co_return Line{.end = true, .oversized = false, .text = {}};
    conn.buffer.append(chunk, n);
  }
}

const json* member(const std::optional<contract::AnyValue>& params, std::string_view key) {
  if (!params || !params->json().is_object()) return nullptr;
  const auto& object = params->json();
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

class Handler {
 public:
  Handler(std::shared_ptr<State> st, std::shared_ptr<Session> session, asio::any_io_executor strand)
      : st_(std::move(st)), session_(std::move(session)), strand_(std::move(strand)) {}

  // One line read off the connection; true when it owes the client an answer (queued now or
  // when its call ends).
  bool handle(const std::string& text) {
    auto read = wire::read_message(text);
    bool readable_arguments = true;
    if (!read && read.error().kind == wire::WireErrorKind::kInvalidMessage && repeats_a_key(text)) {
      // A repeated key: the envelope still reads leniently; its arguments do not.
      if (auto lenient = contract::parse_json(text)) {
        read = wire::read_message(lenient->dump(-1, ' ', false, json::error_handler_t::replace));
        readable_arguments = false;
      }
    }
    if (!read) {
      // Text that is not JSON (also past the nesting bound) is a parse error; JSON that is
      // not one message object, a batch among it, an invalid request.
      const bool parse = read.error().kind == wire::WireErrorKind::kParse;
      answer_now(rpc_error(std::nullopt, parse ? wire::kParseError : wire::kInvalidRequest,
                           parse ? "Parse error" : "Invalid Request"));
      return true;
    }
    if (auto* request = std::get_if<wire::Request>(&*read)) {
      if (!readable_arguments && request->method != "tools/call") {
        answer_now(rpc_error(request->id, wire::kInvalidRequest, "Invalid Request"));
        return true;
      }
      if (readable_arguments && request->method == "tools/call") {
        readable_arguments = !repeats_a_key(text);
      }
      serve(std::move(*request), readable_arguments);
      return true;
    }
    if (auto* note = std::get_if<wire::Notification>(&*read)) notice(*note);
    // Answers from the client are not expected: the server asks nothing.
    return false;
  }

 private:
  void answer_now(const wire::Response& response) { st_->answer(response); }

  void serve(wire::Request request, bool readable_arguments) {
    const std::string& method = request.method;
    if (method == "ping") return answer_now(rpc_result(request.id, json::object()));
    if (method == "initialize") {
      const json* version = member(request.params, "protocolVersion");
      st_->initialized = true;
      return answer_now(rpc_result(
          request.id,
          initialize_result(version && version->is_string()
                                ? std::string_view(version->get_ref<const std::string&>())
                                : std::string_view())));
    }
    if (!st_->initialized) {
      return answer_now(rpc_error(request.id, wire::kInvalidRequest, "Server not initialized"));
    }
    if (method == "tools/list") {
      auto tools = session_->list_tools();
      if (!tools) return answer_now(rpc_error(request.id, wire::kInvalidRequest, "client revoked"));
      return answer_now(rpc_result(request.id, json{{"tools", std::move(*tools)}}));
    }
    if (method == "tools/call") return call(std::move(request), readable_arguments);
    answer_now(rpc_error(request.id, wire::kMethodNotFound, method));
  }

  void call(wire::Request request, bool readable_arguments) {
    const json* name = member(request.params, "name");
    if (name == nullptr || !name->is_string()) {
      return answer_now(rpc_error(request.id, wire::kInvalidParams, "Invalid params"));
    }
    ToolCall call;
    call.name = name->get<std::string>();
    call.arguments_readable = readable_arguments;
    if (const json* args = member(request.params, "arguments"); args && !args->is_null()) {
      if (args->is_object()) {
        call.arguments = contract::AnyValue(*args);
      } else {
        call.arguments_readable = false;
      }
    }
    const std::string key = wire::id_text(request.id);
    st_->calls.insert_or_assign(key, call.cancel);
    st_->cancelled.erase(key);
    // The pipeline is never abandoned midway: it journals its row even when the client
    // cancels or leaves, and only its answer is dropped then. The answer follows the row, so
    // a client that saw an answer finds the call in the journal.
    asio::co_spawn(
        strand_,
        [st = st_, session = session_, call = std::move(call), id = std::move(request.id),
         key]() mutable -> asio::awaitable<void> {
          auto calling = call_tool(session, std::move(call));
          auto answer = co_await std::move(calling);
          st->calls.erase(key);
          if (st->cancelled.erase(key) > 0) {
            st->done_without_answer();
            co_return;
          }
          if (answer.is_error) {
            st->answer(rpc_result(id, call_result(std::move(answer.value.json()), true)));
          } else {
            st->answer_line(
                wire::write_tool_result_parts(id, std::move(answer.value.json()), kAnswerPart));
          }
        },
        asio::detached);
  }

  void notice(const wire::Notification& note) {
    if (note.method == "notifications/initialized") {
      log::info(kProtocolTarget, "client initialized", {{"client", session_->client().value()}});
    } else if (note.method == "notifications/cancelled") {
      const json* id = member(note.params, "requestId");
      if (id == nullptr) return;
      std::string key = id->is_string() ? json(id->get<std::string>()).dump() : id->dump();
      const auto found = st_->calls.find(key);
      if (found == st_->calls.end()) return;
      st_->cancelled.insert(key);
      found->second.cancel();
    }
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<Session> session_;
  asio::any_io_executor strand_;
};

asio::awaitable<void> reader(Connection& conn, std::shared_ptr<State> st, Handler& handler) {
  for (;;) {
    while (st->in_flight >= kMaxInFlight) co_await next_change(st->reader_wake);
    auto reading = read_line(conn);
    Line line = co_await std::move(reading);
    if (line.end) break;
    if (line.oversized) {
      ++st->in_flight;
      st->answer(rpc_error(std::nullopt, wire::kParseError, "Parse error"));
      continue;
    }
    if (line.text.find_first_not_of(" \t") == std::string::npos) continue;
    ++st->in_flight;
    // Notifications and stray answers leave nothing to write: their count goes back.
    if (!handler.handle(line.text)) --st->in_flight;
  }
  // The peer may have only half-closed: what is in flight is still answered.
  while (st->in_flight > 0) co_await next_change(st->reader_wake);
}

asio::awaitable<void> writer(Connection& conn, std::shared_ptr<State> st) {
  for (;;) {
    while (st->out.empty()) co_await next_change(st->writer_wake);
    std::vector<std::string> text = std::move(st->out.front());
    st->out.pop_front();
    std::vector<asio::const_buffer> parts;
    parts.reserve(text.size());
    for (const auto& part : text) parts.push_back(asio::buffer(part));
    auto [ec, n] = co_await asio::async_write(conn.socket, parts, kTupled);
    if (ec) co_return;
    --st->in_flight;
    st->changed();
  }
}

}  // namespace

json initialize_result(std::string_view requested) {
  const bool known = std::find(kAcceptedVersions.begin(), kAcceptedVersions.end(), requested) !=
                     kAcceptedVersions.end();
  return {{"capabilities", {{"tools", json::object()}}},
          {"instructions", kInstructions},
          {"protocolVersion", known ? requested : kNewestVersion},
          {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

json call_result(json value, bool is_error) {
  json text = {{"text", value.dump(-1, ' ', false, json::error_handler_t::replace)},
               {"type", "text"}};
  json out = {{"content", json::array({std::move(text)})}, {"isError", is_error}};
  if (!is_error) out["structuredContent"] = std::move(value);
  return out;
}

bool repeats_a_key(std::string_view text) {
  KeyRepeats sax;
  (void)json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, false);
  return sax.repeated;
}

asio::awaitable<void> run(Connection& connection, std::shared_ptr<Session> session,
                          kernel::CancelToken signal) {
  using namespace asio::experimental::awaitable_operators;  // NOLINT
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto st = std::make_shared<State>(strand);
  Handler handler(st, std::move(session), strand);
  // Reading, writing and the session signal: the first to end ends the session.
  auto serving = asio::co_spawn(
      strand,
      [&connection, st, &handler, signal]() -> asio::awaitable<void> {
        co_await (reader(connection, st, handler) || writer(connection, st) || signal.wait());
      },
      asio::use_awaitable);
  try {
    co_await std::move(serving);
  } catch (const std::exception&) {
    // The connection failed or the session ended: nothing further to say on it.
  }
  // Calls still running finish and journal, but their answers have nowhere to go.
  for (auto& [key, token] : st->calls) st->cancelled.insert(key);
}

}  // namespace orvel::mcp::protocol
