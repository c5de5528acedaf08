#include "orvel/mcp/protocol.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <utility>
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
#include "orvel/kernel/race.h"
#include "orvel/mcp/connection.h"
#include "orvel/mcp/pipeline.h"
#include "orvel/mcp/service.h"
#include "orvel/mcp_wire/framing.h"
#include "orvel/mcp_wire/initialize.h"
#include "orvel/mcp_wire/jsonrpc.h"

namespace orvel::mcp::protocol {
namespace {

using nlohmann::json;
namespace wire = mcp_wire;
constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kProtocolTarget = "orvel_mcp::protocol";
// The size of the parts an answer is written in.
constexpr std::size_t kAnswerPart = std::size_t{1} << 20;

// One answer line in parts, and how many requests read off the connection it settles.
struct OutLine {
  std::vector<std::string> parts;
  std::size_t settles = 1;
};

// The session's shared state; every coroutine touching it runs on the session's strand.
struct State {
  explicit State(const asio::any_io_executor& executor)
      : reader_wake(executor), writer_wake(executor) {}
  std::deque<OutLine> out;
  std::size_t in_flight = 0;  // requests read whose answer is not written or dropped
  bool initialized = false;
  // Whether the revision the session agreed on carries JSON-RPC batches.
  bool batches = false;
  std::function<void()> on_initialized;              // called at the first initialize answer
  std::map<std::string, kernel::CancelToken> calls;  // by id text
  std::set<std::string> cancelled;
  // One per waiter: re-arming a shared timer would cancel the other waiter's wait.
  asio::steady_timer reader_wake;
  asio::steady_timer writer_wake;

  void changed() {
    reader_wake.cancel();
    writer_wake.cancel();
  }
  // An answer written already, in parts, settling `settles` requests.
  void answer_line(std::vector<std::string> line, std::size_t settles = 1) {
    line.emplace_back("\n");
    out.push_back(OutLine{std::move(line), settles});
    changed();
  }
  void done_without_answer(std::size_t settles = 1) {
    in_flight -= settles;
    changed();
  }
};

// Written in parts, so that a large answer (an attachment's Base64) is never copied into an
// ever larger buffer; the value is moved into the message (a Response handed to the writer
// as a Message would be copied whole) and goes once it is text.
std::vector<std::string> answer_parts(wire::Response response) {
  wire::Message message = std::move(response);
  auto line = wire::write_message_parts(message, kAnswerPart);
  message = wire::Message{};
  return line;
}

// Where the answer of one request goes: its own line, or its place in a batch's answer.
class Reply {
 public:
  virtual ~Reply() = default;
  // The answer, written in parts.
  virtual void send(std::vector<std::string> parts) = 0;
  // The request is settled without an answer (its call was cancelled).
  virtual void drop() = 0;
  void send(wire::Response response) { send(answer_parts(std::move(response))); }
};

class LineReply final : public Reply {
 public:
  explicit LineReply(std::shared_ptr<State> st) : st_(std::move(st)) {}
  void send(std::vector<std::string> parts) override { st_->answer_line(std::move(parts)); }
  void drop() override { st_->done_without_answer(); }
  using Reply::send;

 private:
  std::shared_ptr<State> st_;
};

// Collects the answers of a batch's requests and writes them as one array once the last
// is in. The batch counts as one request per element that owes an answer; an answer per
// request that got one goes into the array, and a batch of which none did writes nothing.
class BatchReply final : public Reply {
 public:
  explicit BatchReply(std::shared_ptr<State> st) : st_(std::move(st)) {}
  using Reply::send;
  void send(std::vector<std::string> parts) override {
    answers_.push_back(std::move(parts));
    settle();
  }
  void drop() override { settle(); }
  // Before an element is handled; `owed` after, when it owes an answer.
  void expect() { ++waiting_; }
  void handled(bool owed) {
    if (owed) {
      ++owed_;
    } else {
      --waiting_;
    }
  }
  // After the last element: how many of its requests owe an answer; the answer follows.
  std::size_t seal() {
    sealed_ = true;
    const std::size_t owed = owed_;
    if (waiting_ == 0) finish();
    return owed;
  }

 private:
  void settle() {
    --waiting_;
    if (sealed_ && waiting_ == 0) finish();
  }
  void finish() {
    if (owed_ == 0) return;
    if (answers_.empty()) return st_->done_without_answer(owed_);
    std::vector<std::string> line{"["};
    for (std::size_t i = 0; i < answers_.size(); ++i) {
      if (i > 0) line.emplace_back(",");
      for (auto& part : answers_[i]) line.push_back(std::move(part));
    }
    answers_.clear();
    line.emplace_back("]");
    st_->answer_line(std::move(line), owed_);
  }

  std::shared_ptr<State> st_;
  std::vector<std::vector<std::string>> answers_;
  std::size_t waiting_ = 0;
  std::size_t owed_ = 0;
  bool sealed_ = false;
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

  // One line read off the connection; how many requests it owes an answer (queued now or
  // when their calls end), counted as they are settled.
  std::size_t handle(const std::string& text) {
    if (st_->batches) {
      auto batch = wire::batch_elements(text);
      if (!batch) {
        LineReply(st_).send(rpc_error(std::nullopt, wire::kParseError, "Parse error"));
        return 1;
      }
      if (*batch) return handle_batch(**batch);
    }
    return handle_one(text, std::make_shared<LineReply>(st_)) ? 1 : 0;
  }

 private:
  // A batch: every element is a message of its own, answered together in one array.
  std::size_t handle_batch(const std::vector<std::string_view>& elements) {
    if (elements.empty()) {
      LineReply(st_).send(rpc_error(std::nullopt, wire::kInvalidRequest, "Invalid Request"));
      return 1;
    }
    auto reply = std::make_shared<BatchReply>(st_);
    for (const auto element : elements) {
      reply->expect();
      reply->handled(handle_one(std::string(element), reply));
    }
    return reply->seal();
  }

  // One message; true when it owes an answer.
  bool handle_one(const std::string& text, const std::shared_ptr<Reply>& reply) {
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
      // not one message object, a batch where batches are not spoken, an invalid request.
      const bool parse = read.error().kind == wire::WireErrorKind::kParse;
      reply->send(rpc_error(std::nullopt, parse ? wire::kParseError : wire::kInvalidRequest,
                            parse ? "Parse error" : "Invalid Request"));
      return true;
    }
    if (auto* request = std::get_if<wire::Request>(&*read)) {
      if (!readable_arguments && request->method != "tools/call") {
        reply->send(rpc_error(request->id, wire::kInvalidRequest, "Invalid Request"));
        return true;
      }
      // The envelope reader passes over members it does not know, repeats inside them too.
      if (readable_arguments && request->method == "tools/call") {
        readable_arguments = !repeats_a_key(text);
      }
      serve(std::move(*request), readable_arguments, reply);
      return true;
    }
    if (auto* note = std::get_if<wire::Notification>(&*read)) notice(*note);
    // Answers from the client are not expected: the server asks nothing.
    return false;
  }

  void serve(wire::Request request, bool readable_arguments, const std::shared_ptr<Reply>& reply) {
    const std::string& method = request.method;
    if (method == "ping") return reply->send(rpc_result(request.id, json::object()));
    if (method == "initialize") {
      const json* version = member(request.params, "protocolVersion");
      st_->initialized = true;
      json result = initialize_result(version && version->is_string()
                                          ? std::string_view(version->get_ref<const std::string&>())
                                          : std::string_view());
      st_->batches = wire::carries_batches(result["protocolVersion"].get_ref<const std::string&>());
      reply->send(rpc_result(request.id, std::move(result)));
      if (auto first = std::exchange(st_->on_initialized, nullptr)) first();
      return;
    }
    if (!st_->initialized) {
      return reply->send(rpc_error(request.id, wire::kInvalidRequest, "Server not initialized"));
    }
    if (method == "tools/list") {
      auto tools = session_->list_tools();
      if (!tools)
        return reply->send(rpc_error(request.id, wire::kInvalidRequest, "client revoked"));
      auto listed = list_result(std::move(*tools));
      if (!listed) {
        return reply->send(rpc_error(request.id, wire::kInternalError, "internal error"));
      }
      return reply->send(rpc_result(request.id, std::move(*listed)));
    }
    if (method == "tools/call") return call(std::move(request), readable_arguments, reply);
    reply->send(rpc_error(request.id, wire::kMethodNotFound, method));
  }

  void call(wire::Request request, bool readable_arguments, std::shared_ptr<Reply> reply) {
    const json* name = member(request.params, "name");
    if (name == nullptr || !name->is_string()) {
      return reply->send(rpc_error(request.id, wire::kInvalidParams, "Invalid params"));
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
        [st = st_, session = session_, call = std::move(call), id = std::move(request.id), key,
         reply = std::move(reply)]() mutable -> asio::awaitable<void> {
          auto calling = call_tool(session, std::move(call));
          auto answer = co_await std::move(calling);
          st->calls.erase(key);
          if (st->cancelled.erase(key) > 0) {
            reply->drop();
            co_return;
          }
          if (answer.is_error) {
            reply->send(rpc_result(id, call_result(std::move(answer.value.json()), true)));
          } else {
            reply->send(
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
      st->answer_line(answer_parts(rpc_error(std::nullopt, wire::kParseError, "Parse error")));
      continue;
    }
    if (line.text.find_first_not_of(" \t") == std::string::npos) continue;
    // Notifications and stray answers leave nothing to write; a batch owes one per request.
    st->in_flight += handler.handle(line.text);
  }
  // The peer may have only half-closed: what is in flight is still answered.
  while (st->in_flight > 0) co_await next_change(st->reader_wake);
}

asio::awaitable<void> writer(Connection& conn, std::shared_ptr<State> st) {
  for (;;) {
    while (st->out.empty()) co_await next_change(st->writer_wake);
    OutLine line = std::move(st->out.front());
    st->out.pop_front();
    std::vector<asio::const_buffer> parts;
    parts.reserve(line.parts.size());
    for (const auto& part : line.parts) parts.push_back(asio::buffer(part));
    auto [ec, n] = co_await asio::async_write(conn.socket, parts, kTupled);
    if (ec) co_return;
    st->in_flight -= line.settles;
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

std::optional<json> list_result(json tools) {
  if (!tools.is_array()) return std::nullopt;
  const auto member_is = [](const json& tool, const char* key, bool (json::*is)() const) {
    const auto found = tool.find(key);
    return found == tool.end() || ((*found).*is)();
  };
  for (const auto& tool : tools) {
    if (!tool.is_object()) return std::nullopt;
    const auto name = tool.find("name");
    const auto schema = tool.find("inputSchema");
    if (name == tool.end() || !name->is_string()) return std::nullopt;
    if (schema == tool.end() || !schema->is_object()) return std::nullopt;
    const auto type = schema->find("type");
    if (type == schema->end() || *type != "object") return std::nullopt;
    if (!member_is(tool, "title", &json::is_string) ||
        !member_is(tool, "description", &json::is_string) ||
        !member_is(tool, "annotations", &json::is_object)) {
      return std::nullopt;
    }
  }
  return json{{"tools", std::move(tools)}};
}

json call_result(json value, bool is_error) {
  json text = {{"text", value.dump(-1, ' ', false, json::error_handler_t::replace)},
               {"type", "text"}};
  json out = {{"content", json::array({std::move(text)})}, {"isError", is_error}};
  if (!is_error) out["structuredContent"] = std::move(value);
  return out;
}

bool repeats_a_key(std::string_view text) {
  auto read = contract::from_outside_text<contract::AnyValue>(text);
  return !read && read.error().kind == contract::DecodeErrorKind::kDuplicateField;
}

asio::awaitable<void> run(Connection& connection, std::shared_ptr<Session> session,
                          kernel::CancelToken signal, std::function<void()> initialized) {
  using namespace asio::experimental::awaitable_operators;  // NOLINT
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto st = std::make_shared<State>(strand);
  st->on_initialized = std::move(initialized);
  Handler handler(st, std::move(session), strand);
  // Reading, writing and the session signal: the first to end ends the session.
  auto serving = asio::co_spawn(
      strand,
      [&connection, st, &handler, signal]() -> asio::awaitable<void> {
        co_await kernel::on_strand(reader(connection, st, handler) || writer(connection, st) ||
                                   signal.wait());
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
