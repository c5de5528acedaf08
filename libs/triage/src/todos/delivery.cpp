// Parcel notices close or suppress their to-dos; code-hosting notifications keep only the
// to-dos of mail that asks the owner.
#include <algorithm>
#include <array>
#include <set>

#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/core/gate.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/todos.h"
#include "stmt.h"
#include "text_words.h"

namespace orvel::triage {

namespace {

// Matched as substrings of lower-cased text, so entries must be lower case, and a stem covers its
// endings: "посылк" is found in "посылка" and "посылку".
constexpr std::array<std::string_view, 20> kParcelWords = {
    "parcel",     "package",    "shipment", "order",     "delivery",  "courier", "tracking",
    "посылк",     "отправлени", "заказ",    "доставк",   "курьер",    "paket",   "sendung",
    "bestellung", "lieferung",  "pošiljk",  "porudžbin", "narudžbin", "dostav"};
// One of these rules out any stage. They must be tested before the delivered phrases, because "не
// доставлен" holds "доставлен" and "nicht zugestellt" holds "zugestellt", so a failed attempt
// would otherwise close to-dos.
constexpr std::array<std::string_view, 18> kFailurePhrases = {
    "not delivered",   "undeliverable",    "could not be delivered", "couldn't be delivered",
    "delivery failed", "delivery attempt", "failed delivery",        "returned to sender",
    "не доставлен",    "не вручен",        "не удалось доставить",   "не удалось вручить",
    "возвращ",         "nicht zugestellt", "zustellversuch",         "nije isporučen",
    "nije uručen",     "neuspešn"};
// Reads as the carrier taking the parcel, not the owner: "was picked up by our courier" ends as in
// transit, while "was picked up" alone ends as delivered.
constexpr std::string_view kCarrierPickup = "picked up by";
constexpr std::array<std::string_view, 10> kCollectedPhrases = {
    "has been collected", "was collected",  "you collected", "successfully collected",
    "вы получили",        "получен вами",   "получена вами", "abgeholt",
    "preuzeli ste",       "uspešno preuzet"};
constexpr std::array<std::string_view, 3> kOwnerPickupPhrases = {"has been picked up",
                                                                 "was picked up", "you picked up"};
constexpr std::string_view kOwnerPhrase = "picked up your";
// Such a place outranks a delivered phrase: "has been delivered to a parcel locker" still leaves
// something to fetch, so stage_of answers kReadyForPickup.
constexpr std::array<std::string_view, 11> kPickupLocations = {"to the pickup point",
                                                               "to a pickup point",
                                                               "to the parcel locker",
                                                               "to a parcel locker",
                                                               "в пункт выдачи",
                                                               "в постамат",
                                                               "в отделение",
                                                               "packstation",
                                                               "paketshop",
                                                               "filiale",
                                                               "paketomat"};
constexpr std::string_view kWeakLocation = "pak shop";
constexpr std::array<std::string_view, 21> kDeliveredPhrases = {"has been delivered",
                                                                "was delivered",
                                                                "is delivered",
                                                                "delivered today",
                                                                "successfully delivered",
                                                                "has been collected",
                                                                "was collected",
                                                                "you collected",
                                                                "successfully collected",
                                                                "доставлен",
                                                                "вручен",
                                                                "посылка получена",
                                                                "заказ получен вами",
                                                                "вы получили посылку",
                                                                "вы получили заказ",
                                                                "zugestellt",
                                                                "abgeholt",
                                                                "isporučen",
                                                                "uručen",
                                                                "preuzeli ste",
                                                                "uspešno preuzet"};
constexpr std::array<std::string_view, 22> kReadyPhrases = {"ready for pickup",
                                                            "ready for collection",
                                                            "ready to be picked up",
                                                            "ready to collect",
                                                            "awaiting collection",
                                                            "waiting for you at",
                                                            "pick it up",
                                                            "pick up your",
                                                            "collect your parcel",
                                                            "collect your package",
                                                            "ожидает получения",
                                                            "ожидает вас",
                                                            "готов к выдаче",
                                                            "готово к выдаче",
                                                            "прибыл в пункт выдачи",
                                                            "прибыла в пункт выдачи",
                                                            "zur abholung bereit",
                                                            "abholbereit",
                                                            "abholen",
                                                            "spreman za preuzimanje",
                                                            "spremna za preuzimanje",
                                                            "čeka preuzimanje"};
// Tested last, so a notice that repeats "tracking number" next to "has been delivered" is not
// taken for one in transit.
constexpr std::array<std::string_view, 25> kShippedPhrases = {"has shipped",
                                                              "has been shipped",
                                                              "was shipped",
                                                              "is on its way",
                                                              "on the way",
                                                              "in transit",
                                                              "out for delivery",
                                                              "has been dispatched",
                                                              "was dispatched",
                                                              "handed over to",
                                                              "tracking number",
                                                              "отправлен",
                                                              "в пути",
                                                              "передан в службу доставки",
                                                              "передан в доставку",
                                                              "передан курьеру",
                                                              "трек-номер",
                                                              "versandt",
                                                              "verschickt",
                                                              "unterwegs",
                                                              "sendungsnummer",
                                                              "poslat",
                                                              "poslata",
                                                              "u tranzitu",
                                                              "na putu"};
constexpr std::array<std::string_view, 23> kParcelTaskWords = {
    "parcel",  "package", "delivery",  "shipment", "pick up", "pickup",   "collect",      "courier",
    "locker",  "посылк",  "забрать",   "доставк",  "курьер",  "постамат", "пункт выдачи", "paket",
    "sendung", "abholen", "lieferung", "pošiljk",  "preuzmi", "preuzeti", "dostav"};
constexpr std::string_view kGithubNotificationDomain = "noreply.github.com";
constexpr std::array<std::string_view, 4> kAskingReasons = {"assign", "mention", "team_mention",
                                                            "review_requested"};
constexpr std::array<std::string_view, 5> kCodeHostingPhrases = {
    "because you were assigned", "because you were mentioned", "because your review was requested",
    "because you are on a team that was mentioned", "requested your review"};
constexpr std::size_t kStageChars = 1500;
// Wider than kStageChars, so a parcel number below the part that decides the stage can still link
// the mail to a to-do.
constexpr std::size_t kRelatedChars = 3000;

template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::ranges::any_of(list, [&](std::string_view p) { return text.find(p) != text.npos; });
}

bool holds(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != text.npos;
}

// The cut comes from utf8_prefix_length and not from n as a byte count, since a Cyrillic letter
// takes two bytes and could be split.
std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, base::utf8_prefix_length(text, n)));
}

// The first match wins, and the order carries the meaning: a place to collect from, then
// delivered, ready and shipped. Expects lower-case text in which stage has found no failure
// phrase.
std::optional<delivery::ParcelStage> stage_of(std::string_view text) {
  using delivery::ParcelStage;
  // Says whether a pickup location means that the parcel is still waiting. It turns false once the
  // text shows that the owner has already taken it.
  bool to_collect = true;
  if (holds_any(text, kCollectedPhrases)) {
    to_collect = false;
  } else if (holds_any(text, kOwnerPickupPhrases)) {
    to_collect = holds(text, kCarrierPickup);
  } else {
    // For "you've picked up your parcel at the packstation" this gives false, so the location does
    // not make it ready, and the owner phrase further down ends it as kDelivered.
    to_collect = !(holds(text, kOwnerPhrase) && !holds(text, kCarrierPickup));
  }
  if (holds_any(text, kPickupLocations)) {
    if (to_collect) return ParcelStage::kReadyForPickup;
  } else if (holds(text, kWeakLocation) && to_collect) {
    return ParcelStage::kReadyForPickup;
  }
  if (holds_any(text, kDeliveredPhrases)) return ParcelStage::kDelivered;
  const bool carrier = holds(text, kCarrierPickup);
  if ((holds_any(text, kOwnerPickupPhrases) && !carrier) ||
      (holds(text, kOwnerPhrase) && !carrier)) {
    return ParcelStage::kDelivered;
  }
  if (holds_any(text, kReadyPhrases)) return ParcelStage::kReadyForPickup;
  if (holds_any(text, kShippedPhrases) || carrier) return ParcelStage::kInTransit;
  return std::nullopt;
}

bool shares_token(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::ranges::any_of(
      a, [&](const std::string& t) { return std::ranges::find(b, t) != b.end(); });
}

}  // namespace

namespace delivery {

std::optional<ParcelStage> stage(bool automated, std::string_view subject, std::string_view body) {
  if (!automated) return std::nullopt;
  const std::string low_subject = words::lower(subject);
  // The newline keeps a phrase from forming across the end of the subject and the start of the
  // body.
  const std::string combined = low_subject + "\n" + words::lower(first_chars(body, kStageChars));
  // Both tests cover subject and body together, even if the subject then decides alone: "Your
  // order was delivered" with "returned to sender" in the body gives no stage.
  if (!holds_any(combined, kParcelWords) || holds_any(combined, kFailurePhrases)) {
    return std::nullopt;
  }
  // The subject goes first because a body can mention several stages: under the subject "Your
  // parcel is on its way", the words "pick it up" below do not make it ready.
  if (auto s = stage_of(low_subject)) return s;
  return stage_of(combined);
}

// Reads and writes nothing in the store; the flags ask commit_todos to look at other to-dos. The
// code-hosting test comes first, so a notification that asks nothing of the owner sets no flag,
// whatever its stage.
Kept keep(std::span<const todos::VerdictTodo> todos, bool github, bool asks_owner,
          std::optional<ParcelStage> stage) {
  Kept out;
  if (github && !asks_owner) return out;
  if (!stage) {
    out.todos.assign(todos.begin(), todos.end());
    return out;
  }
  switch (*stage) {
    case ParcelStage::kInTransit:
      break;
    case ParcelStage::kReadyForPickup:
      // Only fetching the parcel remains, so "Rate the seller" is dropped while "Collect the
      // parcel" stays. With check_related set, commit_todos drops that one too if an open to-do
      // already covers it.
      for (const auto& t : todos) {
        if (is_parcel_task(t.text)) out.todos.push_back(t);
      }
      out.check_related = true;
      break;
    case ParcelStage::kDelivered:
      // The list stays empty, since a parcel that has arrived leaves no task of its own; the flag
      // has the older ones closed.
      out.close_related = true;
      break;
  }
  return out;
}

// Serves the fresh to-dos in keep and the stored ones in related_open, so changing the word list
// alters both what is kept and what gets closed.
bool is_parcel_task(std::string_view text) {
  return holds_any(words::lower(text), kParcelTaskWords);
}

// Finds what looks like an order or tracking number: at least five ASCII letters or digits, at
// least three of them digits, with hyphens allowed. "--ab-1234-" gives "AB-1234"; "2024" is too
// short and "order12" has too few digits.
std::vector<std::string> reference_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (auto& piece : words::runs(text, [](char32_t cp) {
         // The range test must come before the cast: the letter б (U+0431) cut down to a char
         // would become 0x31, the digit 1.
         return cp < 0x80 && (base::ascii_is_alnum(static_cast<char>(cp)) || cp == '-');
       })) {
    const auto a = piece.find_first_not_of('-');
    // A run of hyphens alone has no other character to start from; going on would call substr with
    // npos, which throws.
    if (a == std::string::npos) continue;
    std::string token = base::ascii_upper(piece.substr(a, piece.find_last_not_of('-') - a + 1));
    std::size_t alnum = 0;
    std::size_t digits = 0;
    for (char c : token) {
      if (base::ascii_is_alnum(c)) ++alnum;
      if (base::ascii_is_digit(c)) ++digits;
    }
    if (alnum >= 5 && digits >= 3) out.push_back(std::move(token));
  }
  return out;
}

// Reads the reasons of a notification from its recipients, "to" as well as "cc": the local part
// "mention" at the notification domain gives the reason "mention".
Result<std::vector<std::string>> github_cc_reasons(store::WriteTx& tx, std::int64_t message) {
  ORVEL_TRY(auto st, sqlx::query(tx.conn(),
                                 "SELECT lower(p.value_norm) FROM v_message_recipient r JOIN "
                                 "v_participant p ON p.id = r.participant_id\n"
                                 "    WHERE r.message_id = ?1 AND r.role IN ('cc', 'to')",
                                 message));
  std::vector<std::string> out;
  while (true) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    const std::string address = st.column_text(0);
    const auto at = address.rfind('@');
    if (at == std::string::npos) continue;
    const std::string_view domain = std::string_view(address).substr(at + 1);
    // Accepts the domain itself or a subdomain. The length test keeps the index in range, and the
    // dot test rejects a longer name that merely ends in the same letters, such as one starting
    // with "xnoreply".
    if (domain == kGithubNotificationDomain ||
        (domain.size() > kGithubNotificationDomain.size() &&
         domain.ends_with(kGithubNotificationDomain) &&
         domain[domain.size() - kGithubNotificationDomain.size() - 1] == '.')) {
      out.push_back(address.substr(0, at));
    }
  }
  return out;
}

// Either source is enough: if no recipient names an asking reason, or there are no reasons at all,
// the body decides.
bool github_asks_owner(std::span<const std::string> reasons, std::string_view body) {
  for (const auto& r : reasons) {
    if (std::ranges::find(kAskingReasons, r) != kAskingReasons.end()) return true;
  }
  return holds_any(words::lower(body), kCodeHostingPhrases);
}

// Finds open parcel to-dos of the account that this mail may be about, leaving out its own. After
// a delivery they are closed; for a parcel ready to collect, one hit shows that the task already
// exists.
Result<std::vector<std::int64_t>> related_open(store::WriteTx& tx, std::int64_t account,
                                               std::int64_t message, std::string_view subject,
                                               std::string_view body) {
  const auto& conn = tx.conn();
  // Both stay empty if the message has no row. The thread and sender tests then fail, and only a
  // shared number can link.
  std::optional<std::int64_t> conversation;
  std::optional<std::string> domain;
  {
    ORVEL_TRY(auto st,
              sqlx::query(conn,
                          "SELECT m.conversation_id, lower(COALESCE(p.registrable_domain, "
                          "p.domain)) FROM v_message m\n"
                          "    LEFT JOIN v_participant p ON p.id = m.from_participant WHERE "
                          "m.id = ?1",
                          message));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (row) {
      conversation = sqlx::opt_int(st, 0);
      domain = sqlx::opt_text(st, 1);
    }
  }
  const auto tokens =
      reference_tokens(std::string(subject) + " " + first_chars(body, kRelatedChars));
  // To-dos without a message are wanted too. The explicit IS NULL is needed because NULL <> ?2 is
  // not true in SQL, and the LEFT JOINs keep their rows. They have no thread or sender, so only a
  // number in their text can link them.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT t.id, t.text, m.conversation_id, "
                                 "lower(COALESCE(p.registrable_domain, p.domain)), m.subject\n"
                                 "    FROM todo t LEFT JOIN v_message m ON m.id = t.message_id\n"
                                 "    LEFT JOIN v_participant p ON p.id = m.from_participant\n"
                                 "    WHERE t.account_id = ?1 AND t.status = 'open' AND "
                                 "(t.message_id IS NULL OR t.message_id <> ?2)",
                                 account, message));
  std::vector<std::int64_t> out;
  while (true) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    const std::string text = st.column_text(1);
    if (!is_parcel_task(text)) continue;
    const auto their_conversation = sqlx::opt_int(st, 2);
    const auto their_domain = sqlx::opt_text(st, 3);
    // Both sides must be known: two empty optionals compare equal, so without these checks two
    // unknown senders would count as the same one.
    const bool same_thread =
        conversation && their_conversation && *conversation == *their_conversation;
    const bool same_sender = domain && their_domain && *domain == *their_domain;
    // The subject of the to-do's mail counts as well as its text. "Collect parcel AB-1234" is
    // linked by a mail naming "ab-1234", even from another sender and thread.
    const bool same_number =
        shares_token(reference_tokens(text + " " + sqlx::opt_text(st, 4).value_or("")), tokens);
    if (same_thread || same_sender || same_number) out.push_back(st.column_int64(0));
  }
  return out;
}

// Marks what related_open finds as done and returns how many there were. The ids are collected
// before the first update, so no query walks rows that the loop is changing.
Result<std::int64_t> close_related(store::WriteTx& tx, std::int64_t account, std::int64_t message,
                                   std::string_view subject, std::string_view body) {
  ORVEL_TRY(auto ids, related_open(tx, account, message, subject, body));
  for (std::int64_t id : ids) {
    ORVEL_TRY_VOID(sqlx::run(
        tx.conn(), "UPDATE todo SET status = 'done' WHERE id = ?1 AND status = 'open'", id));
    tx.changed_id(contract::enums::Topic::kThread, std::to_string(id));
  }
  if (!ids.empty()) {
    log::info("orvel_diag::ai", "parcel to-dos closed by a delivery notice",
              {{"closed", static_cast<std::int64_t>(ids.size())}});
  }
  return static_cast<std::int64_t>(ids.size());
}

}  // namespace delivery

namespace classify {

// Settles which to-dos of a verdict are stored for the mail. A failed step returns before
// replace_from_verdict; the other paths all reach it, also with an empty list.
Result<void> commit_todos(store::WriteTx& tx, const TodoMail& mail,
                          std::span<const todos::VerdictTodo> todos, bool urgent, std::int64_t now,
                          const core::time::TimeZone& zone) {
  std::vector<todos::VerdictTodo> kept;
  if (mail.review_task) {
    // A review mail gets at most one to-do: the text is the given review task, and the due date
    // comes from the first to-do that is the owner's. If none is, the list stays empty. The parcel
    // and code-hosting rules are not applied.
    for (const auto& t : todos) {
      if (t.owner != contract::types::triage::TodoOwner::kMe) continue;
      kept.push_back({*mail.review_task, t.due, contract::types::triage::TodoOwner::kMe, false});
      break;
    }
    return todos::replace_from_verdict(tx, mail.account, mail.message, kept, urgent, now, zone);
  }
  // A body of nothing but white space holds no phrases to judge, so the snippet stands in for it.
  const std::string body =
      base::trim_unicode_space(mail.body_text).empty() ? mail.snippet : mail.body_text;
  bool asks = false;
  if (mail.github) {
    ORVEL_TRY(auto reasons, delivery::github_cc_reasons(tx, mail.message));
    asks = delivery::github_asks_owner(reasons, body);
  }
  const auto stage = delivery::stage(mail.automated, mail.subject, body);
  delivery::Kept decision = delivery::keep(todos, mail.github, asks, stage);
  kept = std::move(decision.todos);
  const bool bulk = (!mail.outgoing && core::gate::is_noreply_address(mail.sender_address)) ||
                    mail.addressing == "mailing list" || mail.addressing == "automated";
  // An answer to bulk mail is of no use, so tasks to reply are removed. Code-hosting mail is
  // exempt, because keep has let its to-dos through only if it asks the owner for something.
  if (!mail.github && bulk) {
    std::erase_if(kept, [](const todos::VerdictTodo& t) { return todos::is_reply_task(t.text); });
  }
  if (decision.close_related) {
    ORVEL_TRY_VOID(delivery::close_related(tx, mail.account, mail.message, mail.subject, body));
  }
  if (decision.check_related) {
    ORVEL_TRY(auto related,
              delivery::related_open(tx, mail.account, mail.message, mail.subject, body));
    // An open to-do for the parcel makes a second one redundant. By now kept holds parcel tasks
    // only, so no other task is lost.
    if (!related.empty()) kept.clear();
  }
  return todos::replace_from_verdict(tx, mail.account, mail.message, kept, urgent, now, zone);
}

}  // namespace classify

}  // namespace orvel::triage
