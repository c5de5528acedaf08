// The message content operations. The bodies only decide what the reader sees around the
// lazy body view: the window's image permission, the deferred re-render of an outdated body,
// the source's text form and which window a prefetch replaces.
#include "ops_content.h"

#include <memory>
#include <span>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "fetch/reader_views.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/declare.h"
#include "orvel/contract/operation.h"
#include "orvel/contract/types/sync.h"
#include "orvel/kernel/image_host.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/on_demand.h"
#include "orvel/sync/ops.h"
#include "orvel/sync/ops_records.h"

namespace orvel::sync::ops {

// Serves the reader's message content: the rendered body, the same body with images allowed once,
// the source as text, and the background prefetch. Each operation is a coroutine that takes the
// engine out of its Call, passes the caller's accounts down so that the engine can limit the
// lookup, and maps engine errors to ApiError. The two body operations share lazy::message_body and
// view_json, and differ in how they treat an outdated rendering and a missing image host. Image
// grants and prefetches are both keyed by window_label, so the operations must all use it to meet
// on the same key.
ORVEL_CONTRACT_TYPE(PrefetchBodiesInput) {
  // The static is built on the first call, and the language makes that safe across threads. This
  // input record is declared strict, while the output record below leaves strictness at the
  // builder's default.
  static const contract::TypeInfo info = contract::RecordBuilder<PrefetchBodiesInput>(
                                             "PrefetchBodiesInput", contract::Strictness::kStrict)
                                             .field("messageIds", &PrefetchBodiesInput::message_ids)
                                             .build();
  return info;
}

ORVEL_CONTRACT_TYPE(MessageRawOutput) {
  static const contract::TypeInfo info =
      contract::RecordBuilder<MessageRawOutput>("MessageRawOutput")
          .field("messageId", &MessageRawOutput::message_id)
          .field("text", &MessageRawOutput::text)
          .field("sizeBytes", &MessageRawOutput::size_bytes)
          .field("truncated", &MessageRawOutput::truncated)
          .build();
  return info;
}

namespace {

using contract::types::sync::MessageIdInput;

constexpr std::string_view kContentTarget = "orvel_sync::ops";
constexpr std::string_view kContentMain = "main";

using ContentJson = OpOutcome<nlohmann::json>;

// How many bytes the ill-formed sequence at the start of `rest` takes: its lead byte and the
// continuation bytes that could still have completed it.
std::size_t ill_formed_length(std::string_view rest) {
  // Needs at least one byte in rest. The cast matters because plain char can be signed, and a lead
  // such as 0xE0 would then be negative and match none of the ranges.
  const auto lead = static_cast<unsigned char>(rest[0]);
  std::size_t need = 0;
  // These bounds apply to the next continuation byte. Only the second byte of a sequence can have
  // a narrower range, so the loop resets them to 0x80 to 0xBF after one step.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    // The four special leads narrow the second byte: E0 and F0 to shut out overlong forms, ED to
    // shut out surrogates, and F4 to stay at or below U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  // A byte that cannot start a sequence, such as 0x80 or 0xC0, leaves need at 0 and counts as one.
  // For E2 82 41, need is 3, 82 fits and 41 does not, so the result is 2. For ED A0 80 the A0 is
  // above 0x9F, so the result is 1 and the other two bytes are judged on their own.
  std::size_t taken = 1;
  while (taken < need && taken < rest.size()) {
    const auto next = static_cast<unsigned char>(rest[taken]);
    if (next < low || next > high) break;
    low = 0x80;
    high = 0xBF;
    ++taken;
  }
  return taken;
}

// Alternates between copying the longest valid run and replacing one ill-formed sequence: 61 E2 82
// 62 gives "a", one U+FFFD and "b". The result can outgrow the reserved size, because a single bad
// byte becomes the three bytes of U+FFFD.
std::string replaced_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t good = base::valid_utf8_prefix(bytes.substr(pos));
    out.append(bytes.substr(pos, good));
    pos += good;
    // Without this stop, valid text would gain a U+FFFD at its end and ill_formed_length would
    // read from an empty view.
    if (pos >= bytes.size()) break;
    base::append_utf8(out, 0xFFFD);
    // At least one byte is skipped here, which is what guarantees that the loop ends.
    pos += ill_formed_length(bytes.substr(pos));
  }
  return out;
}

// Used when ensure_raw itself succeeds but reports that there are no raw bytes to read, which is
// kept apart from a message that is not found.
ApiError raw_unreachable() {
  return ApiError(ErrorCode::kOffline, "raw message not cached and provider unreachable", true);
}

ContentJson view_json(const lazy::MessageBodyView& view) {
  // With exceptions switched off, text that does not parse comes back as a discarded value, which
  // the next line turns into an error.
  auto value = nlohmann::json::parse(lazy::to_json_text(view), nullptr, false);
  if (value.is_discarded()) return std::unexpected(contract::output_encoding_failed());
  return value;
}

// Renders the body again after the answer went out; the reader gets the new rendering on its
// next open.
void rerender_later(const asio::any_io_executor& executor,
                    std::shared_ptr<engine::SyncEngine> engine, MessageId id) {
  // post queues the work and does not run it inside this call, so the answer does not wait for the
  // rendering. The handler owns a share of the engine, which keeps it alive until the work has
  // run. A failure can only be logged, as no caller is waiting for it.
  asio::post(executor, [engine = std::move(engine), id] {
    auto done = engine->rerender_body(id);
    if (!done) {
      log::warn(kContentTarget, "deferred body re-render failed",
                {{"message", id.value()},
                 {"code", contract::error::wire_name(api_error_of(done.error()).code)},
                 {"error", api_error_of(done.error()).message}});
    }
  });
}

asio::awaitable<ContentJson> message_body_body(Call call, MessageIdInput in) {
  const auto engine = std::move(call.service);
  // call is a by-value parameter and so lives in the coroutine frame; this reference stays valid
  // across the co_awaits below.
  const kernel::Caller& caller = call.caller;
  auto answer = co_await lazy::message_body(*engine, in.message_id, caller.accounts, false);
  if (!answer) co_return std::unexpected(api_error_of(answer.error()));
  // The false passed above accepts an outdated rendering. It is answered as it is, and a fresh one
  // is queued for later.
  if (answer->stale) {
    rerender_later(co_await asio::this_coro::executor, engine, in.message_id);
  }
  if (!answer->view.unavailable) {
    // Without an image host the view keeps what it came with; the body is still served.
    if (auto host = call.ctx.get<kernel::ImageHost>()) {
      answer->view.images_allowed =
          co_await host->remote_allowed(window_label(caller), in.message_id);
    }
  }
  co_return view_json(answer->view);
}

asio::awaitable<ContentJson> load_images_body(Call call, MessageIdInput in) {
  const auto engine = std::move(call.service);
  const kernel::Caller& caller = call.caller;
  // Rendered again now when outdated, so nothing is left to do in the background.
  auto answer = co_await lazy::message_body(*engine, in.message_id, caller.accounts, true);
  if (!answer) co_return std::unexpected(api_error_of(answer.error()));
  // The body comes first, so a failed fetch leaves no grant behind. A missing image host is an
  // error here, unlike in message_body_body, because the grant is the whole purpose of the call.
  auto host = call.ctx.get<kernel::ImageHost>();
  if (!host) co_return std::unexpected(kernel::Ctx::not_wired());
  host->grant_once(window_label(caller), in.message_id);
  answer->view.images_allowed = true;
  co_return view_json(answer->view);
}

asio::awaitable<OpOutcome<MessageRawOutput>> raw_body(Call call, MessageIdInput in) {
  const auto engine = std::move(call.service);
  ORVEL_CO_TRY(auto row, mapped(engine->message_checked(in.message_id, call.caller.accounts)));
  auto cached = co_await lazy::ensure_raw(*engine, row);
  if (!cached) co_return std::unexpected(api_error_of(cached.error()));
  // Two levels are checked: the outer result says whether the attempt failed, the inner one
  // whether the raw bytes are now stored.
  if (!*cached) co_return std::unexpected(raw_unreachable());
  ORVEL_CO_TRY(auto raw,
               mapped(engine->access().read([&](SyncTx& tx) { return tx.raw(in.message_id); })));
  // The bytes are read in a transaction of their own after the fetch, so they can still be absent
  // at this point.
  if (!raw) co_return std::unexpected(api_error_of(SyncError::not_found()));
  co_return raw_output(in.message_id,
                       std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
}

asio::awaitable<OpOutcome<Empty>> prefetch_body(Call call, PrefetchBodiesInput in) {
  const auto engine = std::move(call.service);
  auto start = lazy::prefetch_start(engine, co_await asio::this_coro::executor);
  // An empty id list is passed on like any other, since that is how a closing reader drops its
  // window's earlier request.
  engine->prefetch_reader_bodies(window_label(call.caller),
                                 std::span<const MessageId>(in.message_ids), call.caller.accounts,
                                 start);
  co_return Empty{};
}

}  // namespace

// substr clamps to the size, so short messages need no special case. For 5,000,000 bytes the text
// comes from the first 4,194,304, size_bytes is 5,000,000 and truncated is true; at exactly the
// limit truncated is false. A character cut in two by the limit ends as one U+FFFD.
MessageRawOutput raw_output(MessageId id, std::string_view raw) {
  return MessageRawOutput{.message_id = id,
                          .text = replaced_utf8(raw.substr(0, kRawTextLimit)),
                          .size_bytes = raw.size(),
                          .truncated = raw.size() > kRawTextLimit};
}

std::string window_label(const kernel::Caller& caller) {
  // Both conditions must hold: a caller of another kind gets "main" even if it carries a window,
  // and so shares grants and prefetches with a window of that name.
  if (caller.kind == kernel::CallerKind::kUi && caller.window) return *caller.window;
  return std::string(kContentMain);
}

void register_content_operations(kernel::Registry& registry) {
  using kernel::frame::add;
  // The two views answer the JSON the view's own writer made.
  add(registry, spec_of(table(), "message.body"), &message_body_body);
  // No account field is named in these calls because the inputs hold message ids; the bodies pass
  // the caller's accounts on themselves.
  add(registry, spec_of(table(), "message.prefetchBodies"), &prefetch_body);
  add(registry, spec_of(table(), "message.loadImages"), &load_images_body);
  add(registry, spec_of(table(), "message.raw"), &raw_body);
}

}  // namespace orvel::sync::ops
