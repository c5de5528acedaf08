// settings.get and settings.patch: the effective settings for the caller, and a patch
// journaled as one undoable settingsPatch action through the actions service.
#include <nlohmann/json.hpp>

#include <utility>

#include "log_targets.h"
#include "ops_bodies.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/flows/knowledge.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/meeting.h"
#include "orvel/runtime/services.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/api_error.h"
#include "orvel/store/meta.h"
#include "orvel/store/sqlx.h"
#include "orvel/triage/auto_track.h"
#include "orvel/triage/classify_settings.h"
#include "orvel/triage/db.h"
#include "orvel/triage/requeue.h"
#include "orvel/triage/suggestions.h"
#include "settings/settings.h"
#include "settings/settings_ops.h"
#include "settings/settings_validation.h"

namespace orvel::runtime::ops::bodies {
namespace {

namespace rt = contract::types::runtime;
using kernel::ApiResult;
using kernel::frame::Call;

// Takes the snapshot by value so the value maps can be moved out. The maps keyed by id become
// lists, which come out in ascending id order.
rt::SettingsSnapshot wire_snapshot(settings::SettingsSnapshot snapshot) {
  rt::SettingsSnapshot out;
  out.global = std::move(snapshot.global);
  for (auto& [id, values] : snapshot.accounts) {
    out.accounts.push_back({contract::ids::AccountId(id), std::move(values)});
  }
  for (auto& [id, values] : snapshot.contacts) {
    out.contacts.push_back({contract::ids::ContactId(id), std::move(values)});
  }
  // Narrows from 64 to 32 bits; the catalogue version constant, 1139, fits easily.
  out.catalogue_version = static_cast<std::uint32_t>(snapshot.catalogue_version);
  return out;
}

// The overrides of the accounts the caller may see, and only of `only` when given.
ApiResult<rt::SettingsSnapshot> read_snapshot(const store::Connection& conn,
                                              const kernel::Caller& caller,
                                              std::optional<std::int64_t> only) {
  // An account must pass both tests to be included: with `only` set to 7, a caller who may touch 7
  // and 9 gets the overrides of 7 alone.
  auto snapshot = settings::snapshot(conn, [&](std::int64_t account) {
    if (only && account != *only) return false;
    return kernel::frame::may_touch(caller, kernel::AccountId(account));
  });
  if (!snapshot) return std::unexpected(store::to_api_error(snapshot.error()));
  return wire_snapshot(std::move(*snapshot));
}

ApiResult<rt::SettingsSnapshot> settings_get_body(const store::Connection& conn,
                                                  const Call<RuntimeServices>& call,
                                                  const rt::SettingsGetInput& in) {
  // Judged here, after the services were found, rather than by the frame before them.
  if (in.account_id && !kernel::frame::may_touch(call.caller, *in.account_id)) {
    // An account the caller may not touch is answered as not found, just as settings_patch_body
    // does.
    return std::unexpected(kernel::frame::account_not_found());
  }
  std::optional<std::int64_t> only;
  if (in.account_id) only = in.account_id->value();
  return read_snapshot(conn, call.caller, only);
}

constexpr std::string_view kSettingsLog = "orvel_runtime::settings";

// The state taken before a patch is applied; comparing it with the state afterwards shows what the
// patch switched on or off.
struct Before {
  std::vector<ops::AiOutputState> outputs;
  // Accounts not being removed, with whether auto-track was on.
  std::vector<std::pair<std::int64_t, bool>> tracking;
};

ApiResult<Before> read_before(const store::Connection& conn) {
  Before out;
  // The two halves fail separately: an error here leaves the outputs empty and still lets the
  // tracking be read. An empty half simply gives its follow-up no accounts to work on.
  if (auto outputs = ops::triage_outputs(conn)) out.outputs = std::move(*outputs);
  if (auto accounts = triage::db::all_accounts(conn)) {
    for (std::int64_t account : *accounts) {
      out.tracking.emplace_back(
          account, triage::auto_track::level(conn, account) != triage::auto_track::Level::kOff);
    }
  }
  return out;
}

// Accounts whose auto-track the patch switched on consider their sent mail from now on.
asio::awaitable<void> stamp_auto_track(const store::Db& db,
                                       std::vector<std::pair<std::int64_t, bool>> tracking) {
  if (tracking.empty()) co_return;
  auto writing = kernel::frame::write<bool>(db, [tracking](store::WriteTx& tx) -> ApiResult<bool> {
    for (const auto& [account, was_on] : tracking) {
      // Only a change from off to on is stamped. An account that was already on keeps the start it
      // has, and stamping it again would move that start forward.
      if (was_on) continue;
      // Read inside the write, after the patch was applied, so this is the new level.
      if (triage::auto_track::level(tx.conn(), account) == triage::auto_track::Level::kOff) {
        continue;
      }
      ORVEL_TRY_VOID(triage::auto_track::stamp_since(tx.conn(), account, tx.now()));
    }
    return true;
  });
  // A failure is only logged, because the patch itself has already been written by then.
  if (auto done = co_await std::move(writing); !done) {
    log::warn(kSettingsLog, "auto-track switch-on stamp failed",
              {{"code", contract::error::camel_name(done.error().code)}});
  }
}

// The AI work the patch switched on: the current inbox queued again, the knowledge workflow
// created, knowledge suggestions expired when knowledge went off, and one contact tidy pass.
asio::awaitable<void> switch_on_ai(const store::Db& db, std::shared_ptr<kernel::Jobs> jobs,
                                   std::vector<ops::AiOutputState> before) {
  namespace features = contract::ai_features;
  // The accounts share one write, and an error for one of them ends the loop for the rest. The
  // lambda holds its own copies of the jobs pointer and of the earlier state.
  auto writing = kernel::frame::write<std::int64_t>(
      db, [jobs, before](store::WriteTx& tx) -> ApiResult<std::int64_t> {
        std::int64_t queued = 0;
        bool tidy = false;
        for (const auto& state : before) {
          ORVEL_TRY(auto n,
                    triage::hooks::queue_current_inbox(tx, *jobs, state.account, state.outputs));
          queued += n;
          // Decided by the earlier state alone; the present setting is not read here.
          if (!state.knowledge_auto) {
            ORVEL_TRY_VOID(flows::knowledge::ensure_flow(tx, state.account));
          }
          // Matches only knowledge that was on before and is off now, since the gate is read after
          // the patch.
          if (state.knowledge &&
              !features::enabled(features::AiFeature::kKnowledge,
                                 store::ai_gate::reader(tx.conn(), state.account))) {
            ORVEL_TRY_VOID_MAP(
                triage::suggestions::expire_knowledge(tx.conn(), state.account, tx.now()),
                store::to_api_error);
          }
          if (!state.contact_enrich) {
            ORVEL_TRY(auto due, ops::tidy_due(tx, state.account));
            // tidy_due is called before this line on purpose: it also marks the account, and
            // writing the call after `||` would skip it once an earlier account was due.
            tidy = tidy || due;
          }
        }
        // However many accounts are due, one job covers them. It is queued in the same write that
        // set their marks, so an account is not marked as tidied in one transaction and queued in
        // another.
        if (tidy) {
          ORVEL_TRY_VOID(jobs->enqueue(tx, kernel::JobKind::kContactEnrich, "all", 1, tx.now()));
        }
        // Counts queued inbox messages only; a created flow or a tidy job does not show in the log
        // line below.
        return queued;
      });
  auto queued = co_await std::move(writing);
  if (!queued) {
    log::warn(kSettingsLog, "ai switch-on queue failed",
              {{"code", contract::error::camel_name(queued.error().code)}});
  } else if (*queued > 0) {
    log::info(kSettingsLog, "ai switched on: current inbox queued", {{"messages", *queued}});
  }
}

// The patch and its account are judged before any service is looked up.
asio::awaitable<ApiResult<rt::SettingsPatchOutput>> settings_patch_body(Call<> call,
                                                                        rt::SettingsPatchInput in) {
  ORVEL_CO_TRY_VOID(settings::validate_patch(in));
  const auto* account = std::get_if<rt::scope::Account>(&in.scope);
  // The account pointer is null for other scopes, which skip this check.
  if (account && !kernel::frame::may_touch(call.caller, account->account_id)) {
    co_return std::unexpected(kernel::frame::account_not_found());
  }
  ORVEL_CO_TRY(auto services, call.ctx.service<RuntimeServices>());
  ORVEL_CO_TRY(auto actions, call.ctx.service<kernel::ActionsApi>());

  contract::actions::ActionRequest request;
  // Copies `in` instead of moving it, because `account` points into its scope and is read again
  // just below.
  request.kind = contract::actions::kind::SettingsPatch{in};
  request.target = contract::actions::target::None{};
  if (account) request.account_ids = std::vector<contract::ids::AccountId>{account->account_id};

  // This reference goes into the services object, so `services` must stay in the coroutine frame
  // until the last read is over.
  const store::Db& db = services->db;
  const kernel::Caller caller = call.caller;
  // What the AI produced before, so the follow-ups catch up only on what the patch switched
  // on; a failed read means no follow-up, never a failed patch.
  auto reading_before = kernel::frame::read<Before>(db, &read_before);
  // Must finish before the patch is written, as the former switches cannot be read afterwards.
  Before before = (co_await std::move(reading_before)).value_or(Before{});

  auto applying = kernel::frame::write<contract::actions::ActionResult>(
      db, [actions, caller, request](store::WriteTx& tx) {
        return actions->apply(tx, caller, request);
      });
  // A refused or failed patch returns here, so none of the follow-ups below run for it.
  ORVEL_CO_TRY(auto action, co_await std::move(applying));
  // The reminder follows a switched reminder or notification setting at once.
  if (auto meetings = call.ctx.get<meeting::MeetingReminders>()) meetings->wake();

  co_await stamp_auto_track(db, before.tracking);
  // Without a jobs service the AI follow-up is left out and the patch still succeeds.
  if (auto jobs = call.ctx.get<kernel::Jobs>()) co_await switch_on_ai(db, jobs, before.outputs);

  // Reads again after the follow-ups and without an account limit, so the answer covers the
  // accounts the caller may touch even when the patch was for one.
  auto reading =
      kernel::frame::read<rt::SettingsSnapshot>(db, [caller](const store::Connection& conn) {
        return read_snapshot(conn, caller, std::nullopt);
      });
  ORVEL_CO_TRY(auto snapshot, co_await std::move(reading));
  co_return rt::SettingsPatchOutput{std::move(action), std::move(snapshot)};
}

}  // namespace

}  // namespace orvel::runtime::ops::bodies

namespace orvel::runtime::ops {

// Builds one state per account from the settings in force on this connection. It fails as a whole
// if the account list cannot be read.
kernel::ApiResult<std::vector<AiOutputState>> triage_outputs(const store::Connection& conn) {
  using Sql = store::Sqlx<&store::to_api_error>;
  namespace features = contract::ai_features;
  ORVEL_TRY(auto accounts, Sql::ints(conn, "SELECT id FROM v_account ORDER BY id"));
  std::vector<AiOutputState> out;
  out.reserve(accounts.size());
  for (std::int64_t account : accounts) {
    const auto read = store::ai_gate::reader(conn, account);
    AiOutputState state;
    state.account = account;
    state.outputs = triage::classify::ClassifySettings::load(conn, account).outputs();
    state.knowledge = features::enabled(features::AiFeature::kKnowledge, read);
    // Matters only while knowledge is on: with knowledge on and null here the flag is true, and
    // with knowledge off it is false whatever this value is.
    const auto automatic = store::ai_gate::effective(conn, "ai.knowledgeAuto", account);
    // Anything but a stored false counts as on.
    state.knowledge_auto = state.knowledge && !(automatic.is_boolean() && !automatic.get<bool>());
    state.contact_enrich = features::enabled(features::AiFeature::kContactEnrich, read);
    out.push_back(std::move(state));
  }
  return out;
}

// Answers true at most once per account, because it sets the mark itself. Call it in the
// transaction that also queues the work, or a rollback could part the two.
kernel::ApiResult<bool> tidy_due(store::WriteTx& tx, std::int64_t account) {
  std::optional<kernel::ApiError> failed;
  // A SettingsReader can return only JSON, so an error is put aside in `failed` and null is
  // returned in its place.
  const contract::ai_features::SettingsReader read = [&](std::string_view key) -> nlohmann::json {
    auto value = settings::effective(tx.conn(), key, account);
    if (!value) {
      failed = value.error();
      return nullptr;
    }
    return *value;
  };
  const bool on =
      contract::ai_features::enabled(contract::ai_features::AiFeature::kContactEnrich, read);
  // Must come before `on` is used, since that answer may rest on the null given for a failed read.
  if (failed) return std::unexpected(*failed);
  // No mark is set while the feature is off, so the pass is still due when it is switched on
  // later.
  if (!on) return false;
  // The account id is part of the mark, as in "ai.tidyPass:7", so accounts are tracked apart.
  const std::string key = "ai.tidyPass:" + std::to_string(account);
  ORVEL_TRY_MAP(bool done, store::meta::has(tx.conn(), key), store::to_api_error);
  if (done) return false;
  ORVEL_TRY_VOID_MAP(store::meta::mark(tx.conn(), key), store::to_api_error);
  return true;
}

}  // namespace orvel::runtime::ops

namespace orvel::runtime::ops::bodies {

// Ties the spec to a body that is handed a ready connection and the services.
void settings_get(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &settings_get_body);
}

// This body is a coroutine that gets only the call and the input, and opens its own reads and
// writes so that the follow-ups can run after the patch.
void settings_patch(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &settings_patch_body);
}

}  // namespace orvel::runtime::ops::bodies
