/*
 * Turns the text of a bridge request into kernel dispatcher calls, and the kernel's results back
 * into reply text. The commands share one order of checks: the body is decoded first, then the
 * stream id, where there is one, is validated, and only then is the runtime looked up. A stream's
 * frames and outcome travel through a ChannelSink, which settles the waiting call. Streams and
 * cancels meet in state.streams under state.streams_mutex; where a job slot's mutex is held
 * together with it, streams_mutex is taken first.
 */
#include "ipc.h"

#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/operation.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/runtime/builder.h"
#include "state.h"

namespace orvel::desktop::ipc {

using contract::Presence;
using contract::RecordBuilder;
using contract::Strictness;
using contract::TypeInfo;

// The argument records of the three commands, read strictly from the request body.
struct OpArgs {
  std::string id;
  std::optional<contract::AnyValue> input;
  // Its presence alone picks the keyed dispatcher call in op; without it the plain call is made.
  std::optional<std::string> idempotency_key;
};
struct StreamArgs {
  std::string id;
  std::optional<contract::AnyValue> input;
  std::string stream_id;
  std::uint64_t channel = 0;
  // Decides what op_stream does: absent asks for a new job under the stream id, present asks to
  // re-attach to the job already known under it.
  std::optional<std::uint64_t> from_seq;
};
struct CancelArgs {
  std::string stream_id;
};
ORVEL_CONTRACT_TYPE(OpArgs) {
  // Built on the first decode and then shared; the language lets one thread initialise a
  // function-local static while others wait.
  static const TypeInfo info =
      RecordBuilder<OpArgs>("OpArgs", Strictness::kStrict)
          .field("id", &OpArgs::id)
          .field("input", &OpArgs::input, Presence::kOptional)
          .field("idempotencyKey", &OpArgs::idempotency_key, Presence::kOptional)
          .build();
  return info;
}
ORVEL_CONTRACT_TYPE(StreamArgs) {
  static const TypeInfo info = RecordBuilder<StreamArgs>("StreamArgs", Strictness::kStrict)
                                   .field("id", &StreamArgs::id)
                                   .field("input", &StreamArgs::input, Presence::kOptional)
                                   .field("streamId", &StreamArgs::stream_id)
                                   .field("channel", &StreamArgs::channel, Presence::kDefaulted)
                                   .field("fromSeq", &StreamArgs::from_seq, Presence::kOptional)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(CancelArgs) {
  static const TypeInfo info = RecordBuilder<CancelArgs>("CancelArgs", Strictness::kStrict)
                                   .field("streamId", &CancelArgs::stream_id)
                                   .build();
  return info;
}

namespace {

constexpr std::string_view kTarget = "orvel_desktop::ipc";

kernel::ApiError refusal(kernel::ErrorCode code, std::string message) {
  return kernel::ApiError(code, std::move(message));
}
// The same answer whether or not a start has failed: the pages learn why from the shell
// itself, when their window is built.
kernel::ApiError not_started() {
  return refusal(kernel::ErrorCode::kInternal, "runtime not started");
}
kernel::ApiError invalid_stream_id() {
  return refusal(kernel::ErrorCode::kValidationFailed, "invalid streamId");
}
kernel::ApiError cancelled() { return refusal(kernel::ErrorCode::kCancelled, "cancelled"); }

// An absent input becomes JSON null, so the dispatcher is handed a value either way.
nlohmann::json input_of(const std::optional<contract::AnyValue>& input) {
  return input ? input->json() : nlohmann::json();
}

}  // namespace

// Null cannot be confused with a built envelope, which is an object. ChannelSink::send relies on
// this and treats null like a closed channel.
nlohmann::json envelope(const kernel::JobId& job, std::uint64_t seq, const nlohmann::json& frame) {
  try {
    nlohmann::json out = nlohmann::json::object();
    out["jobId"] = job.to_string();
    out["seq"] = seq;
    out["frame"] = frame;
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Bytes are compared directly, so the locale plays no part and a multi-byte character is refused.
// "a-1" passes; "a_1" and an id of 65 bytes do not.
bool valid_stream_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string reply_text(const kernel::OpResult& result) {
  if (!result) {
    // The error object keeps its record's key order (code, message, details, retryable, a
    // details union's tag first), which a JSON value would sort.
    if (auto error = contract::to_text(result.error())) {
      return "{\"error\":" + *error + ",\"ok\":false}";
    }
    // A message that is not UTF-8 cannot be written as it stands: its invalid bytes are
    // replaced, and the code, details and flag stay the error's own.
    const auto& e = result.error();
    nlohmann::ordered_json details = nullptr;
    if (e.details) {
      if (auto written = contract::to_text(*e.details)) {
        // Parsed without exceptions: text that does not parse comes back discarded and is sent as
        // null, so the code and message still reach the page.
        details = nlohmann::ordered_json::parse(*written, nullptr, false);
        if (details.is_discarded()) details = nullptr;
      }
    }
    // ordered_json keeps insertion order, so the error's keys come out in the order its record
    // would give them.
    const nlohmann::ordered_json body = {{"error",
                                          {{"code", contract::error::wire_name(e.code)},
                                           {"message", e.message},
                                           {"details", std::move(details)},
                                           {"retryable", e.retryable}}},
                                         {"ok", false}};
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  nlohmann::json body = nlohmann::json::object();
  body["ok"] = true;
  body["value"] = *result;
  // Invalid UTF-8 in a value must not lose the answer.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Decodes the whole body, not just the channel, so a body refused for another field also gives 0.
std::uint64_t channel_of(std::string_view body) {
  auto args = contract::decode_input_text<StreamArgs>(body);
  return args ? args->channel : 0;
}

ChannelSink::ChannelSink(Channel channel, Reply done)
    : channel_(std::move(channel)), done_(std::move(done)) {}

// Does nothing when the call was already settled or disarmed, because done_ is then empty.
// Otherwise a dropped sink would leave the page waiting for ever.
ChannelSink::~ChannelSink() { settle(std::unexpected(cancelled())); }

void ChannelSink::disarm() {
  std::lock_guard lock(mutex_);
  done_ = nullptr;
}

void ChannelSink::settle(const kernel::OpResult& outcome) {
  Reply done;
  {
    std::lock_guard lock(mutex_);
    // Taking the handler out under the lock is what limits it to one call: a second settle, or the
    // destructor, finds it empty. It runs after the lock is released, so it may come back to this
    // sink without deadlocking.
    done = std::exchange(done_, nullptr);
  }
  if (done) done(outcome);
}

bool ChannelSink::send(const kernel::JobId& job, const kernel::StreamItem& item) {
  if (const auto* frame = std::get_if<kernel::StreamFrame>(&item)) {
    const nlohmann::json empty;
    auto wrapped = envelope(job, frame->seq, frame->value ? *frame->value : empty);
    // An envelope that cannot be built, an empty channel function and a channel that reports false
    // all count as a closed channel. The call is then settled as cancelled, and the false result
    // tells the job to drop this sink.
    if (!wrapped.is_null() && channel_ && channel_(wrapped)) return true;
    log::debug(kTarget, "op_stream channel closed; job detached");
    settle(std::unexpected(cancelled()));
    return false;
  }
  if (const auto* done = std::get_if<kernel::StreamDone>(&item)) {
    settle(done->value ? *done->value : nlohmann::json());
    return true;
  }
  // Only the error alternative is left here; std::get would throw if the variant held anything
  // else.
  settle(std::unexpected(std::get<kernel::StreamError>(item).error));
  return true;
}

void op(AppState& state, const asio::any_io_executor& executor, std::string label,
        std::string_view body, Reply reply) {
  // The arguments are the shell's own: read before anything else, as the other two commands do.
  auto args = contract::decode_input_text<OpArgs>(body);
  if (!args) return reply(std::unexpected(args.error()));
  const runtime::Runtime* runtime = state.runtime();
  if (!runtime) return reply(std::unexpected(not_started()));
  kernel::Caller caller = kernel::Caller::ui(std::move(label));
  nlohmann::json input = input_of(args->input);
  // Must come before the co_spawn call, whose captures move the caller, the id and the input away.
  runtime->observe(caller, args->id, input);
  // The closure owns the arguments, and co_spawn keeps it until the coroutine ends, so they
  // outlive the caller's body text and every suspension. The runtime is held by bare pointer and
  // has to outlive the call.
  asio::co_spawn(
      executor,
      [runtime, caller = std::move(caller), args = std::move(*args), input = std::move(input),
       reply = std::move(reply)]() mutable -> asio::awaitable<void> {
        const kernel::Dispatcher& dispatcher = runtime->dispatcher();
        if (!args.idempotency_key) {
          auto calling = dispatcher.call(std::move(args.id), std::move(caller), std::move(input));
          reply(co_await std::move(calling));
          co_return;
        }
        auto calling = dispatcher.call_keyed(std::move(args.id), std::move(caller),
                                             std::move(input), std::move(*args.idempotency_key));
        reply(co_await std::move(calling));
      },
      asio::detached);
}

// Takes one of two routes by whether the stream id is known. A known id with fromSeq re-attaches,
// an unknown id without it starts a job, and the two mixed cases are answered with a conflict. On
// success nothing is answered here: the sink does it when the job ends.
void op_stream(AppState& state, const asio::any_io_executor& executor, std::string label,
               std::string_view body, Channel channel, Reply reply) {
  auto args = contract::decode_input_text<StreamArgs>(body);
  if (!args) return reply(std::unexpected(args.error()));
  if (!valid_stream_id(args->stream_id)) return reply(std::unexpected(invalid_stream_id()));
  const runtime::Runtime* runtime = state.runtime();
  if (!runtime) return reply(std::unexpected(not_started()));
  const kernel::Caller caller = kernel::Caller::ui(std::move(label));
  const kernel::Dispatcher& dispatcher = runtime->dispatcher();

  // The job is known only once started; the outcome handler reads it from here.
  auto job_slot = std::make_shared<std::optional<kernel::JobId>>();
  auto job_mutex = std::make_shared<std::mutex>();
  const std::string stream_id = args->stream_id;
  // A cancelled outcome leaves the mapping, so it is answered at once. Any other goes on
  // from the shell's executor: the kernel passes it holding the job's lock, and a start holds
  // the streams lock while the kernel reads every running job of the caller.
  auto settle = [&state, executor, stream_id, job_slot, job_mutex,
                 reply](const kernel::OpResult& outcome) {
    // Answered without touching streams_mutex, so a cancel issued while this function still holds
    // that lock cannot deadlock on it.
    if (!outcome && outcome.error().code == kernel::ErrorCode::kCancelled) return reply(outcome);
    asio::post(executor, [&state, stream_id, job_slot, job_mutex, reply, outcome] {
      {
        // Waits for a start in progress to finish. A job that ends before its id is stored is
        // therefore removed after the insert, not before it, and leaves no stale entry behind.
        std::lock_guard lock(state.streams_mutex);
        std::optional<kernel::JobId> job;
        {
          std::lock_guard job_lock(*job_mutex);
          job = *job_slot;
        }
        if (job) state.streams.remove_job(stream_id, *job);
      }
      reply(outcome);
    });
  };
  auto sink = std::make_shared<ChannelSink>(std::move(channel), settle);

  // Held from the lookup to the insert on the start route. Two starts with one id cannot both find
  // it free, and op_cancel sees either no job, and notes an early cancel, or the stored one.
  std::unique_lock lock(state.streams_mutex);
  if (auto known = state.streams.job(stream_id)) {
    lock.unlock();
    if (!args->from_seq) {
      // Each refusal disarms the sink before replying; otherwise its destructor would answer the
      // same call again with CANCELLED.
      sink->disarm();
      return reply(
          std::unexpected(refusal(kernel::ErrorCode::kConflict, "streamId already in use")));
    }
    {
      // Filled before attaching, so that an outcome passed on during the attach already knows
      // which job to remove.
      std::lock_guard job_lock(*job_mutex);
      *job_slot = *known;
    }
    auto attached = dispatcher.attach_stream(caller, *known, args->from_seq, sink);
    if (!attached) {
      sink->disarm();
      return reply(std::unexpected(attached.error()));
    }
    // A gap is a successful attach call that cannot replay from the requested point, so it is
    // turned into a refusal here and the page has to start afresh.
    if (attached->kind == kernel::Attach::Kind::kGap) {
      sink->disarm();
      return reply(std::unexpected(
          refusal(kernel::ErrorCode::kConflict, "stream replay gap; restart the stream")));
    }
    return;
  }
  if (args->from_seq) {
    lock.unlock();
    sink->disarm();
    return reply(std::unexpected(
        refusal(kernel::ErrorCode::kConflict, "stream unknown; restart the stream")));
  }
  auto started = dispatcher.start_stream(caller, args->id, input_of(args->input), sink);
  if (!started) {
    lock.unlock();
    sink->disarm();
    return reply(std::unexpected(started.error()));
  }
  {
    std::lock_guard job_lock(*job_mutex);
    *job_slot = *started;
  }
  // Carries out a cancel that reached op_cancel before the job existed; only now is there a job id
  // to cancel.
  if (state.streams.take_cancelled_early(stream_id)) {
    (void)dispatcher.cancel_stream(caller, *started);
  }
  state.streams.insert(stream_id, *started);
}

// An unknown stream id is not an error: the cancel is noted for a start that may still come, and
// the answer is a null success.
void op_cancel(AppState& state, const asio::any_io_executor& executor, std::string label,
               std::string_view body, Reply reply) {
  (void)executor;
  auto args = contract::decode_input_text<CancelArgs>(body);
  if (!args) return reply(std::unexpected(args.error()));
  if (!valid_stream_id(args->stream_id)) return reply(std::unexpected(invalid_stream_id()));
  const runtime::Runtime* runtime = state.runtime();
  if (!runtime) return reply(std::unexpected(not_started()));
  std::optional<kernel::JobId> job;
  {
    // Lookup and note happen under one lock. Released in between, a start could slip through, miss
    // the note and run on uncancelled.
    std::lock_guard lock(state.streams_mutex);
    job = state.streams.job(args->stream_id);
    if (!job) {
      state.streams.cancel_early(args->stream_id);
      return reply(nlohmann::json());
    }
  }
  auto cancelled_job =
      runtime->dispatcher().cancel_stream(kernel::Caller::ui(std::move(label)), *job);
  // A failed cancel leaves the mapping in place, so the stream id can still be cancelled or
  // re-attached.
  if (!cancelled_job) return reply(std::unexpected(cancelled_job.error()));
  {
    std::lock_guard lock(state.streams_mutex);
    state.streams.remove_job(args->stream_id, *job);
  }
  reply(nlohmann::json());
}

std::optional<std::string> request_command(std::string_view uri, std::string_view token) {
  constexpr std::string_view kBase = "orvel-ipc://ipc/";
  if (!uri.starts_with(kBase) || token.empty()) return std::nullopt;
  uri.remove_prefix(kBase.size());
  const auto query = uri.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  const std::string_view command = uri.substr(0, query);
  if (command.empty() || command.find_first_of("/#@:") != std::string_view::npos) {
    return std::nullopt;
  }
  // Comparing the whole remainder refuses extra parameters and fragments: "t=abc&x=1" and
  // "t=abc#x" both differ from "t=abc".
  if (uri.substr(query + 1) != "t=" + std::string(token)) return std::nullopt;
  return std::string(command);
}

}  // namespace orvel::desktop::ipc
