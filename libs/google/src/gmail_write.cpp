// Gmail writes: drafts, labels on messages, label creation, block filters, signatures and
// deletions. Each refuses a read-only account before any request.
#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/google/gmail.h"
#include "orvel/google/wire.h"

namespace orvel::google {
namespace {

// Every write below returns this error when `writable_` is false, so a caller sees the same answer
// whichever write it tried.
PError read_only() { return PError::insufficient_scope(); }

// An empty body counts as space only too, because the search then finds nothing and returns npos.
bool is_space_only(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

namespace gmail {

// Returns the trimmed address with its case unchanged, or a permanent error. The one "@" must
// stand inside the text: "a@b" passes, while "@b", "a@", "ab" and "a@b@c" are refused. Both block
// filter calls run an address through this before looking it up, so lookup and creation work with
// the same text.
std::expected<std::string, PError> block_filter_from(std::string_view address) {
  const std::string_view a = base::trim_unicode_space(address);
  auto invalid = [] { return std::unexpected(PError::permanent("invalid filter address")); };
  // The empty test has to come first, since `front()` on an empty view is undefined. The 320 limit
  // counts UTF-8 bytes after trimming, not characters.
  if (a.empty() || a.size() > 320 || a.front() == '-' || base::has_unicode_space(a))
    return invalid();
  std::size_t ats = 0;
  // Works on decoded characters, not bytes. "À" is the bytes C3 80, and a byte-wise test would
  // take the 80 (128) for a control character in the 127 to 159 range and refuse a valid letter.
  for (std::size_t pos = 0; pos < a.size();) {
    const base::Utf8Char c = base::decode_utf8_lossy(a, pos);
    pos += c.length;
    const char32_t cp = c.cp;
    if (cp <= 31 || (cp >= 127 && cp <= 159)) return invalid();
    if (std::u32string_view(U"\"(){}[],:;<>\\").find(cp) != std::u32string_view::npos) {
      return invalid();
    }
    if (cp == '@') ++ats;
  }
  if (ats != 1 || a.front() == '@' || a.back() == '@') return invalid();
  return std::string(a);
}

}  // namespace gmail

// ---- drafts ---------------------------------------------------------------------------

kp::Result<kp::DraftPage> GmailProvider::drafts_list(std::optional<std::string> page_token) {
  // Reads one page of up to 100 drafts. As a read, it needs no `writable_` check.
  std::vector<std::pair<std::string, std::string>> pairs{{"maxResults", "100"}};
  if (page_token) pairs.emplace_back("pageToken", *page_token);
  Call call = Call::get(url("drafts" + client::query(pairs)), ApiMethod::kDraftsList,
                        Priority::kInteractive);
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<wire::ListDrafts>(std::move(call)));
  kp::DraftPage page;
  // Each entry pairs a draft id with its message id, so a draft that came without a message is
  // left out. A page can therefore be short, or even empty, while more pages follow: the end of
  // the list is told by the missing token, not by the count.
  for (auto& d : answer.drafts) {
    if (d.message) page.drafts.emplace_back(std::move(d.id), std::move(d.message->id));
  }
  // An empty token is passed on as no token, so a caller that loops until the token is gone stops
  // here instead of asking for the first page again.
  if (answer.next_page_token && !answer.next_page_token->empty()) {
    page.next_page_token = std::move(answer.next_page_token);
  }
  co_return page;
}

kp::Result<kp::RemoteDraft> GmailProvider::draft_get(std::string draft_id, MessageFormat format) {
  // Indexed by the numeric value of `format`, so the order of these names must follow the order of
  // the MessageFormat enumerators.
  static constexpr std::string_view kFormats[] = {"minimal", "metadata", "raw"};
  Call call = Call::get(url("drafts/" + client::seg(draft_id) +
                            "?format=" + std::string(kFormats[static_cast<int>(format)])),
                        ApiMethod::kDraftsGet, Priority::kInteractive);
  // The format goes on the call as well as into the URL. Both come from the same argument and must
  // stay in step.
  call.format = format;
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<wire::Draft>(std::move(call)));
  co_return wire::into_remote(std::move(answer));
}

// Creates a draft when there is no id and replaces the existing one otherwise. No thread id is
// passed, so the request leaves out "threadId".
kp::Result<kp::RemoteDraft> GmailProvider::draft_upsert(std::optional<std::string> draft_id,
                                                        std::string raw) {
  // Named first: temporaries of a co_await expression are not safe with g++ 12.
  auto upserting = upsert(std::move(draft_id), std::move(raw), std::nullopt);
  co_return co_await std::move(upserting);
}

kp::Result<kp::RemoteDraft> GmailProvider::draft_upsert_in_thread(
    std::optional<std::string> draft_id, std::string raw, std::string thread_id) {
  co_return co_await upsert(std::move(draft_id), std::move(raw), std::move(thread_id));
}

// Shared by both public upserts, which is why the read-only check sits here and not in them. The
// message text travels as `raw`, apart from the JSON, which holds just the ids.
kp::Result<kp::RemoteDraft> GmailProvider::upsert(std::optional<std::string> draft_id,
                                                  std::string raw,
                                                  std::optional<std::string> thread_id) {
  if (!writable_) co_return std::unexpected(read_only());
  nlohmann::json message = nlohmann::json::object();
  if (thread_id) message["threadId"] = *thread_id;
  // The double braces make an object with one key. Without a thread id the JSON is {"message":{}},
  // so the "message" key is present either way.
  nlohmann::json body = {{"message", message}};
  // A stored id that is not UTF-8 goes out replaced; the answer then says what became of it.
  const auto dumped = [&body] {
    // Writes compact JSON. The library's default handler throws on invalid UTF-8; `replace` keeps
    // such an id from ending the coroutine with an exception.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  Call call;
  if (draft_id) {
    // Must be set before `dumped()` runs: the lambda holds `body` by reference and serializes
    // whatever it contains at that moment. The id goes into both the JSON and the path.
    body["id"] = *draft_id;
    call = raw_call(ApiMethod::kDraftsUpdate, MessageFormat::kMinimal, HttpVerb::kPut,
                    "drafts/" + client::seg(*draft_id), raw, dumped(), true);
  } else {
    call = raw_call(ApiMethod::kDraftsCreate, MessageFormat::kMinimal, HttpVerb::kPost, "drafts",
                    raw, dumped(), true);
  }
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<wire::Draft>(std::move(call)));
  co_return wire::into_remote(std::move(answer));
}

// Unlike the filter and message deletions below, this passes a NotFound error on to the caller, so
// deleting the same draft twice is not silently a success.
kp::Result<void> GmailProvider::draft_delete(std::string draft_id) {
  if (!writable_) co_return std::unexpected(read_only());
  Call call = Call::make(HttpVerb::kDelete, url("drafts/" + client::seg(draft_id)),
                         ApiMethod::kDraftsDelete, Priority::kInteractive);
  ORVEL_CO_TRY_VOID(co_await client_->execute(std::move(call)));
  co_return std::expected<void, PError>{};
}

// ---- labels ---------------------------------------------------------------------------

kp::Result<std::map<std::string, std::vector<std::string>>> GmailProvider::modify(
    kp::LabelSet labels, Priority priority) {
  using Map = std::map<std::string, std::vector<std::string>>;
  if (!writable_) co_return std::unexpected(read_only());
  // Checked before the empty case, so 1001 messages with no labels to change is an error and not
  // an empty success. Exactly 1000 messages and 100 labels each way still pass.
  if (labels.message_ids.size() > 1000 || labels.add.size() > 100 || labels.remove.size() > 100) {
    co_return std::unexpected(PError::permanent("label batch exceeds provider limits"));
  }
  // Nothing to change means success without a request.
  if (labels.message_ids.empty() || (labels.add.empty() && labels.remove.empty())) {
    co_return Map{};
  }
  nlohmann::json body = {{"addLabelIds", labels.add}, {"removeLabelIds", labels.remove}};
  // A single message uses the endpoint that answers with the message, so its labels after the
  // change can be returned under its id. The batch request below reuses the same label lists and
  // adds the ids.
  if (labels.message_ids.size() == 1) {
    Call call = Call::make(HttpVerb::kPost,
                           url("messages/" + client::seg(labels.message_ids[0]) + "/modify"),
                           ApiMethod::kMessagesModify, priority);
    call.json(body);
    ORVEL_CO_TRY(auto answer, co_await client_->call_json<wire::Message>(std::move(call)));
    Map out;
    out[std::move(answer.id)] = std::move(answer.label_ids);
    co_return out;
  }
  body["ids"] = labels.message_ids;
  Call call = Call::make(HttpVerb::kPost, url("messages/batchModify"),
                         ApiMethod::kMessagesBatchModify, priority);
  call.json(body);
  ORVEL_CO_TRY_VOID(co_await client_->execute(std::move(call)));
  // An empty map here means the change succeeded but the resulting labels are not known. The
  // caller must not read it as messages left without labels.
  co_return Map{};
}

// Creates the label or returns the one that already has this name. The create is tried first, and
// the full label list is fetched only after a conflict.
kp::Result<kp::RemoteLabel> GmailProvider::create_label(std::string name) {
  if (!writable_) co_return std::unexpected(read_only());
  const std::string trimmed(base::trim_unicode_space(name));
  if (trimmed.empty()) co_return std::unexpected(PError::permanent("empty label name"));
  Call call =
      Call::make(HttpVerb::kPost, url("labels"), ApiMethod::kLabelsCreate, Priority::kInteractive);
  call.json(
      {{"name", trimmed}, {"labelListVisibility", "labelShow"}, {"messageListVisibility", "show"}});
  auto answer = co_await client_->call_json<wire::Label>(std::move(call));
  if (answer) co_return wire::into_remote(std::move(*answer));
  // Only this exact error leads to the lookup; others go back unchanged. The text has to agree
  // with the one the client gives for a conflict, or existing labels would be reported as
  // failures.
  if (answer.error() != PError::permanent("conflict")) co_return std::unexpected(answer.error());
  ORVEL_CO_TRY(auto all, co_await labels());
  for (auto& label : all) {
    // Case is ignored for ASCII letters only: "Work" finds "work", but "É" does not find "é". The
    // label returned keeps its existing spelling, which may differ from the name asked for.
    if (base::ascii_iequals(label.name, trimmed)) co_return std::move(label);
  }
  co_return std::unexpected(PError::permanent("label conflict without a matching label"));
}

// ---- filters --------------------------------------------------------------------------

kp::Result<std::optional<std::string>> GmailProvider::find_block_filter(std::string address) {
  Call call = Call::get(url("settings/filters"), ApiMethod::kFiltersList, Priority::kInteractive);
  // Uses `execute` and parses separately because a blank body is accepted as an account without
  // filters, whereas blank text is not valid JSON.
  ORVEL_CO_TRY(auto answer, co_await client_->execute(std::move(call)));
  if (is_space_only(answer.body)) co_return std::nullopt;
  ORVEL_CO_TRY(auto list, client::parse_json<wire::ListFilters>(answer.body));
  for (const auto& f : list.filter) {
    // The first matching filter decides. If its id is empty the answer is none, so callers never
    // receive an empty id to build a delete path from.
    if (f.id && f.is_block_filter_for(address)) {
      if (f.id->empty()) co_return std::nullopt;
      co_return *f.id;
    }
  }
  co_return std::nullopt;
}

// Can be repeated: a block filter already present for the address is found first and its id
// returned, so no second one is created.
kp::Result<std::string> GmailProvider::block_filter_create(std::string address) {
  if (!writable_) co_return std::unexpected(read_only());
  ORVEL_CO_TRY(auto valid, gmail::block_filter_from(address));
  ORVEL_CO_TRY(auto existing, co_await find_block_filter(valid));
  if (existing) co_return std::move(*existing);
  Call call = Call::make(HttpVerb::kPost, url("settings/filters"), ApiMethod::kFiltersCreate,
                         Priority::kInteractive);
  // The filter takes matching mail out of the inbox and marks it read; it does not delete it. The
  // nested double braces matter: they make "criteria" and "action" objects, while the two label
  // names in single braces become an array.
  call.json(
      {{"criteria", {{"from", valid}}}, {"action", {{"removeLabelIds", {"INBOX", "UNREAD"}}}}});
  auto created = co_await client_->call_json<wire::Filter>(std::move(call));
  if (created) {
    auto& id = created->id;
    if (!id || id->empty()) co_return std::unexpected(PError::permanent("filter without id"));
    co_return std::move(*id);
  }
  // A bad request may mean the filter already exists, for instance when another client added it
  // after the first lookup. The list is therefore read again, and the call fails only if the
  // filter is still not there.
  if (created.error() != PError::permanent("bad request")) {
    co_return std::unexpected(created.error());
  }
  ORVEL_CO_TRY(auto found, co_await find_block_filter(valid));
  if (!found) co_return std::unexpected(PError::permanent("filter refused"));
  co_return std::move(*found);
}

// A given id is used directly and the address is then neither checked nor looked up. With no id,
// or an empty one, the filter is searched for by address.
kp::Result<void> GmailProvider::block_filter_delete(std::string address,
                                                    std::optional<std::string> filter_id) {
  if (!writable_) co_return std::unexpected(read_only());
  std::string id;
  if (filter_id && !filter_id->empty()) {
    id = std::move(*filter_id);
  } else {
    ORVEL_CO_TRY(auto valid, gmail::block_filter_from(address));
    ORVEL_CO_TRY(auto found, co_await find_block_filter(valid));
    // No filter for the address means the wanted state is already reached, so this is a success.
    if (!found) co_return std::expected<void, PError>{};
    id = std::move(*found);
  }
  Call call = Call::make(HttpVerb::kDelete, url("settings/filters/" + client::seg(id)),
                         ApiMethod::kFiltersDelete, Priority::kInteractive);
  auto answer = co_await client_->execute(std::move(call));
  // NotFound counts as done for the same reason: the filter may have been removed elsewhere since
  // its id was stored.
  if (!answer && !answer.error().is<PError::NotFound>()) co_return std::unexpected(answer.error());
  co_return std::expected<void, PError>{};
}

// ---- signatures and deletions ---------------------------------------------------------

kp::Result<void> GmailProvider::signature_update(std::string send_as, std::string signature) {
  if (!writable_) co_return std::unexpected(read_only());
  const std::string address(base::trim_unicode_space(send_as));
  // The address becomes one segment of the URL path, so characters that would end or split that
  // segment are refused along with text that has no "@".
  if (address.empty() || address.find_first_of("#/?") != std::string::npos ||
      address.find('@') == std::string::npos) {
    co_return std::unexpected(PError::permanent("bad send-as address"));
  }
  Call call = Call::make(HttpVerb::kPatch, url("settings/sendAs/" + client::seg(address)),
                         ApiMethod::kSendAsPatch, Priority::kInteractive);
  // Only the signature is sent, and PATCH leaves the other settings of the address alone. An empty
  // signature is sent as it is and so clears the old one.
  call.json({{"signature", signature}});
  // The parsed answer is dropped, but parsing it still makes an unreadable reply a failure.
  ORVEL_CO_TRY_VOID(co_await client_->call_json<wire::SendAs>(std::move(call)));
  co_return std::expected<void, PError>{};
}

// Deletes in runs of at most 1000 ids, one request after another: 2500 ids go out as 1000, 1000
// and 500. An empty list succeeds without a request.
kp::Result<void> GmailProvider::delete_forever(std::vector<std::string> ids) {
  if (!writable_) co_return std::unexpected(read_only());
  for (std::size_t start = 0; start < ids.size(); start += 1000) {
    // The end is clamped to the list: for the last run of 2500 ids, start is 2000 and the end is
    // min(2500, 3000) = 2500.
    const auto end = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + 1000));
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start), end);
    Call call = Call::make(HttpVerb::kPost, url("messages/batchDelete"),
                           ApiMethod::kMessagesBatchDelete, Priority::kInteractive);
    call.json({{"ids", chunk}});
    auto answer = co_await client_->execute(std::move(call));
    // NotFound does not stop the remaining runs. Another error does, and the runs before it stay
    // deleted although the call reports failure.
    if (!answer && !answer.error().is<PError::NotFound>()) {
      co_return std::unexpected(answer.error());
    }
  }
  co_return std::expected<void, PError>{};
}

}  // namespace orvel::google
