// Co-writing sessions: the session table of the process, what a session keeps of what the
// model was shown, and the operations that open, close and read a session.
#include <algorithm>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/assist/assist.h"
#include "orvel/assist/cowrite.h"
#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/base/utf8.h"
#include "orvel/store/db.h"

namespace orvel::assist {
namespace {

constexpr std::string_view kSessionLog = "orvel_assist::cowrite";

// A caller without an account list may act for all accounts. With a list, one equal id is enough,
// so an empty list matches nothing.
bool session_caller_holds(const kernel::Caller& caller, std::int64_t account) {
  if (!caller.accounts) return true;
  return std::any_of(caller.accounts->begin(), caller.accounts->end(),
                     [&](const kernel::AccountId& a) { return a.value() == account; });
}

// "m" followed by a decimal signed 64-bit integer: that message id.
std::optional<std::int64_t> message_key(std::string_view key) {
  // The length test refuses a bare "m" before parsing. "m42" gives 42; "t42" gives nullopt, and
  // prune then looks such a key up in refs instead.
  if (key.size() < 2 || key[0] != 'm') return std::nullopt;
  return base::parse_decimal_i64(key.substr(1));
}

// Copies the integer as it lies in memory: eight bytes, in the byte order of the host.
std::string bytes_of(std::int64_t value) {
  std::string out(sizeof(value), '\0');
  std::memcpy(out.data(), &value, sizeof(value));
  return out;
}

}  // namespace

namespace cowrite {

// Sessions::get answers with this for an unknown id, an idle session and a session of an account
// the caller lacks, so the reply does not tell these cases apart.
ApiError session_not_found() { return error(ErrorCode::kNotFound, "co-writing session not found"); }
ApiError turn_running() { return error(ErrorCode::kConflict, "a turn is running"); }

// Keeps one entry per thread, newest first. With threads 5, 9 in the list, adding 9 again gives 9,
// 5 and the fresh record replaces the old one.
void Session::add_source(CoWriteSource source) {
  std::erase_if(sources, [&](const CoWriteSource& s) { return s.thread_id == source.thread_id; });
  sources.insert(sources.begin(), std::move(source));
}

// Replaces an item of the same key and puts the new one last, so the front of the list is the part
// refreshed longest ago and is what trimming removes first.
void Session::add_evidence(Evidence item) {
  std::erase_if(evidence, [&](const Evidence& e) { return e.key == item.key; });
  evidence.push_back(std::move(item));
  // Recounts after each removal, in UTF-8 characters rather than bytes. If the limit were 100,
  // items of 60, 30 and 50 would total 140; dropping the first leaves 80. The newest item stays
  // even when it alone is over the limit.
  for (;;) {
    std::size_t total = 0;
    for (const auto& e : evidence) total += base::utf8_char_count(e.text);
    if (total <= kEvidenceChars || evidence.size() < 2) return;
    evidence.erase(evidence.begin());
  }
}

// Collects the ids whose readability has to be checked again before a turn; turn passes them to
// turn_read and hands the answer to prune. An id may occur twice, for instance when a thread is
// both a source and part of a ref.
Named Session::named() const {
  Named out;
  for (const auto& s : sources) out.threads.push_back(s.thread_id);
  for (const auto& [key, r] : refs) {
    out.threads.insert(out.threads.end(), r.threads.begin(), r.threads.end());
    out.participants.insert(out.participants.end(), r.participants.begin(), r.participants.end());
  }
  for (const auto& e : evidence) {
    if (auto id = message_key(e.key)) out.messages.push_back(*id);
  }
  return out;
}

void Session::prune(const StillReadable& readable, const std::vector<std::int64_t>& accounts) {
  // True when an account of the previous scope is gone. Going from {1, 2} to {1, 2, 3} is no
  // change here, while {1, 3} is one, because 2 was lost.
  const bool scope_changed =
      std::any_of(scope_accounts.begin(), scope_accounts.end(), [&](std::int64_t a) {
        return std::find(accounts.begin(), accounts.end(), a) == accounts.end();
      });
  std::erase_if(evidence, [&](const Evidence& e) {
    // Evidence for a single message depends on that message alone; the refs and the scope play no
    // part.
    if (auto id = message_key(e.key)) return !readable.messages.contains(*id);
    auto r = refs.find(e.key);
    // Evidence that names no threads or participants has nothing to test, so it stays.
    if (r == refs.end()) return false;
    // After an account has left the scope, evidence with refs goes as a whole, even if each thread
    // and participant it names could still be read.
    if (scope_changed) return true;
    for (auto t : r->second.threads) {
      if (!readable.threads.contains(t)) return true;
    }
    for (auto p : r->second.participants) {
      if (!readable.participants.contains(p)) return true;
    }
    return false;
  });
  // Has to follow the evidence pass: a ref lives as long as evidence with its key does. This also
  // clears refs whose evidence add_evidence trimmed away earlier.
  std::erase_if(refs, [&](const auto& entry) {
    return std::none_of(evidence.begin(), evidence.end(),
                        [&](const Evidence& e) { return e.key == entry.first; });
  });
  std::erase_if(sources,
                [&](const CoWriteSource& s) { return !readable.threads.contains(s.thread_id); });
  // Becomes the base of the next comparison, so it is stored after scope_changed has been worked
  // out from the old value.
  scope_accounts = accounts;
}

// One counter serves all letters, so a number is not reused under another letter: from zero, 't'
// gives "t1" and a following 'c' gives "c2".
std::string Session::next_id(char letter) {
  ++label_counter;
  return std::string(1, letter) + std::to_string(label_counter);
}

}  // namespace cowrite

// ---- the table ----------------------------------------------------------------------------------

Result<contract::Uuid> Sessions::mint(const contract::ids::DraftId& draft, std::int64_t now) {
  std::uint64_t value = 0;
  {
    std::lock_guard lock(mint_mutex_);
    // The counter separates two sessions opened for the same draft at the same time value, whose
    // other inputs to the id would be equal.
    value = ++minted_;
  }
  const auto id = draft.to_string();
  const auto at = bytes_of(now);
  const auto counter = bytes_of(static_cast<std::int64_t>(value));
  return mint_id({"cowrite", id, at, counter});
}

void Sessions::insert(cowrite::Session session, std::int64_t now) {
  std::vector<kernel::CancelToken> evicted;
  {
    std::lock_guard lock(mutex_);
    // A session idle for exactly kIdleMs already counts as expired, the same bound that get
    // applies.
    std::erase_if(slots_, [&](const auto& entry) {
      return base::sat_sub(now, entry.second.last_used) > cowrite::kIdleMs - 1;
    });
    // Makes room for one more, so the table holds at most kMaxSessions after the insert. The least
    // recently used slot goes first.
    while (slots_.size() > cowrite::kMaxSessions - 1) {
      auto oldest = std::min_element(
          slots_.begin(), slots_.end(),
          [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
      // The token is copied out before the erase, which destroys the slot that holds it.
      evicted.push_back(oldest->second.cancel);
      slots_.erase(oldest);
    }
    // The key and account are read before the session is moved into its box below.
    const auto key = session.id.to_string();
    Slot slot;
    slot.account = session.account.id;
    slot.last_used = now;
    // Shared ownership lets a running turn keep using its session after the slot has been evicted
    // or closed.
    slot.session = std::make_shared<cowrite::SessionBox>(std::move(session));
    slots_.insert_or_assign(key, std::move(slot));
  }
  // Runs after mutex_ is released, so callbacks hooked to a token do not run with the table held.
  for (const auto& token : evicted) token.cancel();
}

// Returns shared access and the session's cancel token, but does not lock the session itself; turn
// and insert do that with try_lock.
Result<Sessions::Found> Sessions::get(const kernel::Caller& caller, const contract::Uuid& id,
                                      std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto found = slots_.find(id.to_string());
  if (found == slots_.end()) return std::unexpected(cowrite::session_not_found());
  auto& slot = found->second;
  if (!session_caller_holds(caller, slot.account))
    return std::unexpected(cowrite::session_not_found());
  // Saturated: clocks far apart must read as idle, not wrap into "used just now".
  if (base::sat_sub(now, slot.last_used) > cowrite::kIdleMs - 1) {
    return std::unexpected(cowrite::session_not_found());
  }
  // Reached after all checks have passed, so a refused request does not prolong a session.
  slot.last_used = now;
  return Found{slot.session, slot.cancel};
}

// Returns false alike for an unknown id and for an account the caller does not hold. A turn still
// running keeps its own reference and stops through the token.
bool Sessions::cancel(const kernel::Caller& caller, const contract::Uuid& id) {
  std::lock_guard lock(mutex_);
  auto found = slots_.find(id.to_string());
  if (found == slots_.end() || !session_caller_holds(caller, found->second.account)) return false;
  found->second.cancel.cancel();
  slots_.erase(found);
  return true;
}

// Closes all sessions of one account and returns how many there were. Tokens are gathered under
// the lock and cancelled after it.
std::size_t Sessions::drop_account(std::int64_t account) {
  std::vector<kernel::CancelToken> turns;
  {
    std::lock_guard lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.account == account) {
        turns.push_back(it->second.cancel);
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& turn : turns) turn.cancel();
  return turns.size();
}

std::size_t Sessions::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

// ---- the operations -----------------------------------------------------------------------------

namespace cowrite {

// Reads the draft first, so a failed read or mint leaves the table untouched.
asio::awaitable<Result<CoWriteStartOutput>> start(kernel::frame::Call<Assist> call,
                                                  CoWriteStartInput input) {
  auto db = call.ctx.get<store::Db>();
  if (!db || !call.service) co_return std::unexpected(kernel::Ctx::not_wired());
  const auto now = call.now;
  kernel::frame::ReadFn<StartRead> read = [caller = call.caller,
                                           draft = input.draft_id](const store::Connection& c) {
    return start_read(c, caller, draft);
  };
  ORVEL_CO_TRY(auto loaded, co_await kernel::frame::read<StartRead>(*db, std::move(read)));
  ORVEL_CO_TRY(auto id, call.service->sessions().mint(input.draft_id, now));
  Session session;
  session.thread = loaded.thread;
  session.account = loaded.account;
  session.id = id;
  session.draft = input.draft_id;
  session.last_turn_at = now;
  // Without a thread, or with an empty one, the session starts with no evidence and no sources.
  if (loaded.thread && !loaded.messages.empty()) {
    for (auto& block : thread_blocks(loaded.messages)) session.add_evidence(std::move(block));
    session.add_source(source_of(*loaded.thread, loaded.account.id, loaded.messages));
  }
  // The session becomes reachable here, already filled. It is moved away, so the output below is
  // built from the local values.
  call.service->sessions().insert(std::move(session), now);
  log::info(kSessionLog, "co-writing session opened",
            {{"op", "cowrite.start"}, {"reply", loaded.thread.has_value()}});
  CoWriteStartOutput out;
  out.session_id = id;
  out.draft_id = input.draft_id;
  out.thread_id = loaded.thread;
  co_return out;
}

// Succeeds whether or not a session was closed, so a repeated cancel does no harm; the log line
// appears just when one was.
Result<void> cancel(const kernel::frame::Call<Assist>& call, const CoWriteCancelInput& input) {
  if (!call.service) return std::unexpected(kernel::Ctx::not_wired());
  if (call.service->sessions().cancel(call.caller, input.session_id)) {
    log::info(kSessionLog, "co-writing session closed", {{"op", "cowrite.cancel"}});
  }
  return {};
}

// Looks up a proposal the session already stored and returns a copy; nothing in the session or the
// draft is changed here.
Result<CoWriteProposal> insert(const kernel::frame::Call<Assist>& call,
                               const CoWriteInsertInput& input) {
  if (!call.service) return std::unexpected(kernel::Ctx::not_wired());
  ORVEL_TRY(auto found, call.service->sessions().get(call.caller, input.session_id, call.now));
  // Does not wait: a turn holds this lock for its whole run, and proposals may grow meanwhile.
  if (!found.session->try_lock()) return std::unexpected(turn_running());
  TurnLock held(found.session);
  const auto& proposals = found.session->session().proposals;
  for (const auto& p : proposals) {
    if (p.proposal_id == input.proposal_id) return p;
  }
  return std::unexpected(error(ErrorCode::kNotFound, "proposal not found"));
}

}  // namespace cowrite
}  // namespace orvel::assist
