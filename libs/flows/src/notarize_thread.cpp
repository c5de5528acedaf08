/*
 * Packs a thread's files with a JSON manifest over them, asks a timestamp authority for a token
 * over that manifest, and delivers the package to a folder or an MCP tool. notarize_with_trust
 * runs these steps in order and uses one manifest text for the hash, the token and the packaged
 * file. A missing or rejected token does not stop the delivery; the output flags report it. The
 * action is applied last, and the hook from register_effects checks its kind and thread.
 */
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "orvel/actions/selection.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/flows/export.h"
#include "orvel/flows/notarize.h"
#include "orvel/flows/notarize_tsa.h"
#include "orvel/flows/reads.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/mail/notarize.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"

namespace orvel::flows::notarize {
namespace {

namespace ca = contract::actions;
namespace frame = kernel::frame;
namespace tsa = net::tsa;

constexpr std::string_view kNotarizeLog = "orvel_flows::notarize";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The manifest over the package's files. The contents are lent to the builder and handed
// back, so the package is never held twice.
std::string manifest_text(std::int64_t now, std::int64_t thread, FileSet& set) {
  std::vector<mail::notarize::ExportFile> lent;
  lent.reserve(set.size());
  for (auto& entry : set) lent.push_back({entry.path, std::move(entry.bytes)});
  const auto manifest = mail::notarize::manifest(now, fmt::format("thread:{}", thread), lent);
  // Matched by index, so lent has to keep the order of set. Between the two loops the set's bytes
  // are moved out; an early return there would leave an emptied package.
  for (std::size_t i = 0; i < set.size(); ++i) set[i].bytes = std::move(lent[i].content);
  return manifest.to_json();
}

// The authority's checked answer over the manifest, none when there is none to be had.
asio::awaitable<std::optional<std::string>> request_stamp(const std::string& url,
                                                          const TsaAccess& access,
                                                          std::string manifest) {
  // url and access are references into the caller's frame, which must outlive this coroutine;
  // notarize_with_trust awaits it before either goes away. Failures end in nullopt, never in an
  // error that would stop the notarization.
  auto client = tsa::TsaClient::create(url, access.settings);
  if (!client) {
    log::info(kNotarizeLog, "tsa: request failed", {{"kind", tsa::log_name(client.error())}});
    co_return std::nullopt;
  }
  auto asking = client->timestamp(std::move(manifest));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace

std::string stamp(std::int64_t ms) { return exports::stamp(ms); }

std::string folder_name(std::int64_t thread, std::int64_t ms) {
  return fmt::format("orvel-notarized-{}-{}", thread, stamp(ms));
}

Verdict judge(std::optional<std::string> response, std::string_view manifest,
              const std::optional<tsa::TsaTrust>& trust) {
  if (!response) return {};
  // Without trust settings nothing can be checked, so the token is kept but marked unverified.
  // With them, a token that fails the check is dropped and the verdict equals that of no answer.
  if (!trust)
    return {.token = std::move(response), .timestamp_ok = true, .timestamp_verified = false};
  if (tsa::verify(*response, manifest, *trust)) {
    return {.token = std::move(response), .timestamp_ok = true, .timestamp_verified = true};
  }
  log::warn(kNotarizeLog, "tsa token failed verification; discarded", {});
  return {};
}

// The hook only vets the action: it writes nothing to the transaction or the effect log.
void register_effects(kernel::EffectRegistry& registry) {
  registry.add_hook(
      ca::ActionKindTag::kNotarize, std::string(kRegistrar),
      [](::orvel::store::WriteTx&, const ::orvel::actions::EffectCtx&,
         const ::orvel::actions::ResolvedTarget& target, const ca::ActionKind& kind,
         kernel::EffectLog&) -> Result<void> {
        const auto* notarized = std::get_if<ca::kind::Notarize>(&kind);
        if (notarized == nullptr) {
          return std::unexpected(ApiError(ErrorCode::kInternal, "notarize hook on another kind"));
        }
        // The thread must be among the resolved targets, so an id that did not resolve ends in
        // kNotFound.
        if (std::ranges::find(target.threads, notarized->thread_id) == target.threads.end()) {
          return std::unexpected(ApiError(ErrorCode::kNotFound, "thread not found"));
        }
        return {};
      });
}

// Parameters come by value because the coroutine suspends several times; the shared_ptr keeps the
// service alive meanwhile. An error in gathering, reading the URL, delivery or journaling ends the
// call, while a failed stamp does not.
asio::awaitable<Result<NotarizeOutput>> notarize_with_trust(kernel::Ctx ctx,
                                                            std::shared_ptr<Flows> flows,
                                                            kernel::Caller caller,
                                                            NotarizeInput input, std::int64_t now,
                                                            TsaAccess access) {
  const std::int64_t thread = input.thread_id.value();
  auto gathering = exports::gather_thread_files(ctx, flows->db(), caller, input.thread_id);
  ORVEL_CO_TRY(auto set, co_await std::move(gathering));

  // Built before manifest.json and manifest.tsr join the set, so the manifest lists neither of
  // them.
  std::string manifest = manifest_text(now, thread, set);
  NotarizeOutput out;
  // Taken over the exact bytes later packed as manifest.json, so hashing that file gives the same
  // value.
  out.manifest_sha256 = mail::notarize::hex(mail::notarize::sha256(bytes_of(manifest)));

  auto reading_url = frame::read<std::string>(
      flows->db(), [](const ::orvel::store::Connection& conn) -> Result<std::string> {
        return reads::tsa_url(conn);
      });
  ORVEL_CO_TRY(const auto url, co_await std::move(reading_url));
  // The manifest is copied here, as judge and the package still need the same text afterwards.
  auto stamping = request_stamp(url, access, manifest);
  auto answer = co_await std::move(stamping);
  auto verdict = judge(std::move(answer), manifest, access.trust(url));
  out.timestamp_ok = verdict.timestamp_ok;
  out.timestamp_verified = verdict.timestamp_verified;

  // Counted before the two manifest files are added, so out.files covers the gathered files alone.
  out.files = exports::size_of(set).files;
  set.push_back({"manifest.json", bytes_of(manifest)});
  if (verdict.token) set.push_back({"manifest.tsr", bytes_of(*verdict.token)});

  if (const auto* folder = std::get_if<ExportToFolder>(&input.dest)) {
    auto choosing = exports::choose_export_folder(ctx, folder->path);
    ORVEL_CO_TRY(auto parent, co_await std::move(choosing));
    // The folder name and the manifest share the same now, so their times agree.
    ORVEL_CO_TRY(auto written, write_set(parent, folder_name(thread, now), set));
    out.path = written.string();
  } else {
    const auto& mcp = std::get<ExportToMcp>(input.dest);
    // The set is moved away here and must not be read later. out.path is left unset on this
    // branch.
    auto delivering =
        exports::deliver_export_to_mcp(*flows, caller, mcp.server_id, mcp.tool, std::move(set));
    ORVEL_CO_TRY_VOID(co_await std::move(delivering));
  }

  // Journaled only once the package is out: the journal row is the record of what was sent.
  auto journaling = frame::write<ca::ActionResult>(
      flows->db(), [flows, caller, id = input.thread_id](::orvel::store::WriteTx& tx) {
        // Kind and target carry the same thread id, which the hook's check relies on.
        const ca::ActionRequest request{.kind = ca::kind::Notarize{id},
                                        .target = ca::target::Threads{{id}},
                                        .why = std::nullopt,
                                        .idempotency_key = std::nullopt,
                                        .fan_out = std::nullopt,
                                        .account_ids = std::nullopt};
        return flows->ports().apply_action(tx, caller, request);
      });
  // An error here still reaches the caller, although the package has already been delivered.
  ORVEL_CO_TRY(auto applied, co_await std::move(journaling));
  out.action_id = applied.action_id;

  log::info(kNotarizeLog, "thread notarized",
            {{"thread", thread},
             {"files", std::int64_t{out.files}},
             {"timestamp_ok", out.timestamp_ok},
             {"timestamp_verified", out.timestamp_verified.value_or(false)}});
  co_return out;
}

}  // namespace orvel::flows::notarize
