// Carrying out one claimed remote job against the outside world; every answer, error and
// missing service becomes an outcome, and nothing here writes to the database.
#include <map>

#include <nlohmann/json.hpp>

#include "orvel/actions/calendar_screen.h"
#include "orvel/actions/delete_forever.h"
#include "orvel/actions/gmail_filters.h"
#include "orvel/actions/mime.h"
#include "orvel/actions/remote_jobs.h"
#include "orvel/actions/write_job.h"
#include "orvel/contract/type_info.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/kernel/safe_http.h"
#include "stmt.h"

namespace orvel::actions::remote_jobs {
namespace {

namespace kp = kernel::provider;
using kernel::PError;
using Json = nlohmann::json;

// Ceilings that retry_up_to compares with job.attempts: calendar answers stop being retried at 5,
// filter and spam jobs at 8.
constexpr std::int64_t kRsvpRetries = 5;
constexpr std::int64_t kGmailRetries = 8;

// A payload that is no object, a missing key and a non-string value all read as empty text, so a
// malformed payload raises no JSON exception here.
std::string text_of(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

JobOutcome failed(std::string code) { return outcome::Failed{std::move(code)}; }

// Turns a passing failure into a final one once the attempts are used up. With a limit of 5,
// attempts of 4 still gives Retry and 5 gives the failure.
JobOutcome retry_up_to(const Job& job, std::int64_t limit) {
  if (job.attempts < limit) return outcome::Retry{};
  return failed("providerUnavailable");
}

struct Sender {
  std::string address;
  std::optional<std::string> name;
};

// The address and name of the account's default identity win; a column that is null there, or a
// missing default identity, falls back to the account's own values. No account row is an empty
// optional, not an error.
Result<std::optional<Sender>> account_sender(const store::Connection& conn, std::int64_t account) {
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT COALESCE(i.address, a.address), COALESCE(i.name, "
                        "a.sender_name) FROM v_account a\n             LEFT JOIN v_identity "
                        "i ON i.account_id=a.id AND i.is_default=1 WHERE a.id=?1",
                        account));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<Sender>{};
  // Neither the identity nor the account has an address. That is reported as an error, so no
  // message is built with an empty sender.
  if (st.is_null(0)) {
    return std::unexpected(ApiError(contract::error::ErrorCode::kInternal, "database error"));
  }
  return std::optional<Sender>(Sender{st.column_text(0), sqlx::opt_text(st, 1)});
}

// The writable mail provider, or the outcome that stands for its refusal.
std::variant<std::shared_ptr<kp::MailProvider>, JobOutcome> writable(const kernel::Ctx& ctx,
                                                                     const Job& job) {
  auto hub = ctx.get<kernel::ProviderHub>();
  if (!hub) return failed("internal");
  auto mail = hub->writable_mail(job.account_id);
  if (mail) return *mail;
  // Lost sign-in is the one refusal worth waiting for, so the job stays alive as Retry, with no
  // attempt limit applied here. Other refusals end the job as readOnlyAccount.
  if (mail.error().code == contract::error::ErrorCode::kAuthReauthRequired) {
    return JobOutcome(outcome::Retry{});
  }
  return failed("readOnlyAccount");
}

// Posts to the stored URL and sorts the answer by what is known of its effect. Unknown is kept for
// cases where the request may have been acted on, so it is told apart from a plain failure.
asio::awaitable<JobOutcome> one_click(const kernel::Ctx& ctx, const Job& job) {
  auto http = ctx.get<kernel::SafeHttp>();
  if (!http) co_return failed("internal");
  auto posting = http->post_one_click(text_of(*job.payload, "url"));
  auto answer = co_await std::move(posting);
  if (answer) {
    if (*answer >= 200 && *answer <= 299) co_return outcome::Done{};
    // Statuses outside 200-299 and below 500 count as a refusal: 404 fails the job. A 503 falls
    // through to Unknown, since the server may have acted before it answered.
    if (*answer < 500) co_return failed("providerUnavailable");
    co_return outcome::Unknown{};
  }
  using K = kernel::HttpFailureKind;
  switch (answer.error().kind) {
    // The request may already have reached the server, so neither success nor failure can be
    // claimed.
    case K::kTimeout:
    case K::kOutcomeUnknown:
      co_return outcome::Unknown{};
    default:
      co_return failed("permissionDenied");
  }
}

// Sends either an unsubscribe mail or an invitation answer. Both share the provider check, the
// sender lookup and the mapping of the send result; the job kind decides just the headers and the
// body.
asio::awaitable<JobOutcome> by_mail(const kernel::Ctx& ctx, const store::Db& db, const Job& job) {
  auto provider = writable(ctx, job);
  if (auto* out = std::get_if<JobOutcome>(&provider)) co_return *out;
  auto mail = std::get<std::shared_ptr<kp::MailProvider>>(provider);
  auto sender =
      read_job(db, [&](const store::Connection& c) { return account_sender(c, job.account_id); });
  // A failed read and an account that is not there end the same way; the first test must come
  // before the second, which dereferences the result.
  if (!sender || !*sender) co_return failed("notFound");
  const std::int64_t now = ctx.clock().now();
  const Json& p = *job.payload;
  mime::ReplyHeaders headers;
  headers.from = (*sender)->address;
  headers.from_name = (*sender)->name;
  headers.message_id_local = contract::Uuid::v7().to_string();
  headers.date = now;
  Result<std::string> raw;
  if (job.kind == RemoteJobKind::kUnsubscribeMailto) {
    headers.to = text_of(p, "to");
    headers.subject = text_of(p, "subject");
    raw = mime::plain(headers);
    // The body is appended to a successfully built header block. An error from mime::plain stays
    // in raw and is caught by the common check below.
    if (raw) *raw += "\r\n" + mime::body_text(text_of(p, "body")) + "\r\n";
  } else {
    // The prefix is stripped in a loop, so a doubly prefixed organizer also ends up as a bare
    // address. That address serves as both the recipient and the organizer inside the reply.
    std::string organizer = text_of(p, "organizer");
    while (organizer.starts_with("mailto:")) organizer.erase(0, 7);
    const std::string partstat = text_of(p, "partstat");
    // The comparison is case-sensitive and matches the upper-case words that partstat_text writes
    // into the payload. Another value gives the subject word Tentative, while the reply itself
    // carries the payload's text unchanged.
    const std::string word = partstat == "ACCEPTED"   ? "Accepted"
                             : partstat == "DECLINED" ? "Declined"
                                                      : "Tentative";
    headers.to = organizer;
    headers.subject = word + ": " + text_of(p, "summary");
    mime::ItipReply reply;
    reply.uid = text_of(p, "uid");
    reply.summary = text_of(p, "summary");
    reply.organizer = organizer;
    reply.attendee = (*sender)->address;
    reply.partstat = partstat;
    if (p.is_object() && p.contains("sequence")) {
      // A sequence that does not read as an integer becomes 0, and so does a negative one: -2 is
      // raised to 0, 3 stays 3.
      reply.sequence = std::max<std::int64_t>(db::json_i64(p["sequence"]).value_or(0), 0);
    }
    // plan_rsvp stores null when the invitation names no single occurrence, so the key can exist
    // without a string. The field then stays unset.
    if (p.is_object() && p.contains("recurrenceId") && p["recurrenceId"].is_string()) {
      reply.recurrence_id = p["recurrenceId"].get<std::string>();
    }
    reply.dtstamp = now;
    raw = mime::itip_reply(headers, reply);
  }
  if (!raw) co_return failed("validationFailed");
  auto sending = mail->send(std::move(*raw), std::nullopt);
  const kp::SendOutcome sent = co_await std::move(sending);
  // The outcome depends on the position of the alternatives inside SendOutcome's variant.
  // Reordering them, or inserting one, would change these results without a compile error.
  switch (sent.value.index()) {
    case 0:
      co_return outcome::Done{};
    case 1:
      co_return failed("validationFailed");
    case 2:
      co_return outcome::Retry{};
    default:
      co_return outcome::Unknown{};
  }
}

// Answers through the calendar provider, using the calendar and event ids that plan_rsvp stored in
// the payload. No mail is sent on this path.
asio::awaitable<JobOutcome> answer_by_api(const kernel::Ctx& ctx, const Job& job) {
  auto hub = ctx.get<kernel::ProviderHub>();
  if (!hub) co_return failed("internal");
  auto calendar = hub->calendar(job.account_id);
  if (!calendar) co_return failed("authReauthRequired");
  auto partstat = parse_partstat(text_of(*job.payload, "partstat"));
  if (!partstat) co_return failed("validationFailed");
  auto answering = (*calendar)->respond(text_of(*job.payload, "calendar"),
                                        text_of(*job.payload, "event"), *partstat);
  auto answered = co_await std::move(answering);
  if (answered) co_return outcome::Done{};
  const PError& e = answered.error();
  // A needed sign-in waits without an attempt limit, while rate limits and being offline are
  // bounded by kRsvpRetries.
  if (e.is<PError::ReauthRequired>()) co_return outcome::Retry{};
  if (e.is<PError::RateLimited>() || e.is<PError::Offline>())
    co_return retry_up_to(job, kRsvpRetries);
  // After these errors the answer may or may not have been recorded, so the job ends as Unknown
  // instead of being sent again.
  if (e.is<PError::Transient>() || e.is<PError::CursorExpired>()) co_return outcome::Unknown{};
  co_return failed("providerUnavailable");
}

// Shared by creating and deleting a filter. Missing scope, a permanent error and NotFound end the
// job at once; what remains is treated as passing and retried up to kGmailRetries.
JobOutcome filter_error(const Job& job, const PError& e) {
  if (e.is<PError::InsufficientScope>()) return failed("insufficientScope");
  if (const auto* p = std::get_if<PError::Permanent>(&e.value)) {
    // The choice hangs on the exact error text. If the provider's wording changes, a bad address
    // is reported as providerUnavailable.
    return failed(p->text == "invalid filter address" ? "validationFailed" : "providerUnavailable");
  }
  if (e.is<PError::NotFound>()) return failed("providerUnavailable");
  return retry_up_to(job, kGmailRetries);
}

asio::awaitable<JobOutcome> block_filter(const kernel::Ctx& ctx, const store::Db& db,
                                         const Job& job) {
  const std::string from = text_of(*job.payload, "from");
  auto provider = writable(ctx, job);
  if (auto* out = std::get_if<JobOutcome>(&provider)) co_return *out;
  auto mail = std::get<std::shared_ptr<kp::MailProvider>>(provider);
  if (job.kind == RemoteJobKind::kGmailFilterCreate) {
    auto creating = mail->block_filter_create(from);
    auto created = co_await std::move(creating);
    if (!created) co_return filter_error(job, created.error());
    // The created filter's id travels back in the outcome, because this code does not store it
    // itself.
    co_return outcome::FilterCreated{std::move(*created)};
  }
  // Stays empty when the payload has no usable createJob or the lookup fails. The deletion still
  // runs then, with the sender address alone to go by.
  std::optional<std::string> filter;
  const Json& p = *job.payload;
  if (p.is_object() && p.contains("createJob") && p["createJob"].is_number_integer() &&
      p["createJob"].get<std::int64_t>() >= 0) {
    const std::int64_t create = p["createJob"].get<std::int64_t>();
    auto found = read_job(db, [&](const store::Connection& c) {
      return gmail_filters::created_filter_id(c, create);
    });
    if (found) filter = *found;
  }
  auto deleting = mail->block_filter_delete(from, filter);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return filter_error(job, deleted.error());
  co_return outcome::Done{};
}

// Only what is still Spam both here and at Gmail is deleted.
asio::awaitable<JobOutcome> delete_spam(const kernel::Ctx& ctx, const store::Db& db,
                                        const Job& job) {
  // The set to delete is narrowed twice, by the local database and then by Gmail's current labels,
  // before anything is removed. Running the job again therefore repeats both checks.
  auto provider = writable(ctx, job);
  if (auto* out = std::get_if<JobOutcome>(&provider)) co_return *out;
  auto mail = std::get<std::shared_ptr<kp::MailProvider>>(provider);
  auto local = read_job(
      db, [&](const store::Connection& c) { return delete_forever::still_spam(c, *job.payload); });
  if (!local) co_return retry_up_to(job, kGmailRetries);
  std::vector<delete_forever::Pair> doomed;
  if (!local->empty()) {
    std::vector<std::string> ids;
    for (const auto& p : *local) ids.push_back(p.first);
    auto asking =
        mail->get_many(std::move(ids), kp::MessageFormat::kMinimal, kp::Priority::kInteractive);
    auto fetched = co_await std::move(asking);
    if (!fetched) {
      if (fetched.error().is<PError::InsufficientScope>()) co_return failed("insufficientScope");
      co_return retry_up_to(job, kGmailRetries);
    }
    // Entries that came back as something other than a message get no key here, so the loop below
    // leaves them out of the deletion.
    std::map<std::string, bool> spam;
    for (const auto& f : *fetched) {
      if (const auto* m = std::get_if<kp::RemoteMessage>(&f)) {
        spam[m->id] =
            std::find(m->label_ids.begin(), m->label_ids.end(), "SPAM") != m->label_ids.end();
      }
    }
    for (const auto& p : *local) {
      auto it = spam.find(p.first);
      if (it != spam.end() && it->second) doomed.push_back(p);
    }
  }
  // Counts what the job was planned for, not what survived the checks; comparing it with doomed
  // tells a full deletion from a partial one.
  const std::size_t total = delete_forever::remote_ids(*job.payload).size();
  if (doomed.empty()) {
    if (total == 0) co_return outcome::Done{};
    // Something was planned but nothing qualifies any more, so the outcome carries an empty
    // payload in place of the planned one.
    co_return outcome::Payload{delete_forever::payload_of({}).dump()};
  }
  std::vector<std::string> ids;
  for (const auto& p : doomed) ids.push_back(p.first);
  auto deleting = mail->delete_forever(std::move(ids));
  auto deleted = co_await std::move(deleting);
  if (!deleted) {
    const PError& e = deleted.error();
    if (e.is<PError::InsufficientScope>()) co_return failed("insufficientScope");
    if (e.is<PError::NotFound>() || e.is<PError::Permanent>())
      co_return failed("providerUnavailable");
    co_return retry_up_to(job, kGmailRetries);
  }
  // Done means the whole plan was carried out. With 3 planned and 1 still spam on both sides, the
  // outcome instead carries a payload naming that 1 message.
  if (doomed.size() == total) co_return outcome::Done{};
  co_return outcome::Payload{delete_forever::payload_of(doomed).dump()};
}

}  // namespace

// The coroutine owns its copies of ctx and db, and the helpers borrow them by reference until they
// finish. The job is itself a reference, so the caller must keep it alive until the result
// arrives.
asio::awaitable<JobOutcome> execute(kernel::Ctx ctx, std::shared_ptr<store::Db> db,
                                    const Job& job) {
  switch (job.kind) {
    case RemoteJobKind::kUnsubscribePost:
      co_return co_await one_click(ctx, job);
    case RemoteJobKind::kUnsubscribeMailto:
    case RemoteJobKind::kRsvpMail:
      co_return co_await by_mail(ctx, *db, job);
    case RemoteJobKind::kRsvpApi:
      co_return co_await answer_by_api(ctx, job);
    case RemoteJobKind::kGmailFilterCreate:
    case RemoteJobKind::kGmailFilterDelete:
      co_return co_await block_filter(ctx, *db, job);
    case RemoteJobKind::kGmailDeleteForever:
      co_return co_await delete_spam(ctx, *db, job);
    case RemoteJobKind::kEventInsert:
    case RemoteJobKind::kEventDelete:
    case RemoteJobKind::kEventPatch:
      // Moving ctx and db is fine here because nothing in this frame uses them after this call.
      co_return co_await calendar_screen::execute(std::move(ctx), std::move(db), job);
  }
  // Reached when kind holds a value outside the listed enumerators. The switch has no default,
  // which lets the compiler warn about a newly added kind.
  co_return failed("internal");
}

}  // namespace orvel::actions::remote_jobs
