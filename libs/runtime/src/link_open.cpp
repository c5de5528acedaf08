// Link verdicts and the two link-opening operations.
#include "orvel/runtime/link_open.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "file_workers.h"
#include "ops_bodies.h"
#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/service.h"
#include "orvel/html/linkify.h"
#include "orvel/html/links.h"
#include "orvel/html/render.h"
#include "orvel/kernel/offload.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/mail/lookalike.h"
#include "orvel/mail/mime.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/sqlx.h"

namespace orvel::runtime::shell_ops {
namespace {

using Sql = store::Sqlx<&store::to_api_error>;
// Upper bound on the recipient domains link_source gathers. The LIMIT inside its SQL text repeats
// this number as a literal, so the two have to change together.
constexpr std::size_t kKnownDomainLimit = 5000;

// Covers U+0000 to U+001F, DEL at U+007F, and the C1 range U+0080 to U+009F. The plain space at
// U+0020 is not in it; has_space_or_control catches that through is_unicode_space.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Any white space or control character, read leniently so damaged bytes count as neither.
bool has_space_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = base::decode_utf8_lossy(text, i);
    if (base::is_unicode_space(ch.cp) || is_control(ch.cp)) return true;
    i += ch.length;
  }
  return false;
}

// Turns %XX escapes in a host into bytes and copies everything else unchanged. A cut-off escape, a
// non-hex digit or a result that is not valid UTF-8 yields nullopt, which url_verdict turns into a
// rejected URL. For example, "%65x" becomes "ex", while "%FF" alone fails the UTF-8 check.
std::optional<std::string> percent_decode(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') {
      out.push_back(host[i]);
      continue;
    }
    // Both hex digits must lie inside the host. With "a%4" the percent sign is at index 1 and 1 +
    // 2 equals the size 3, so it is rejected before host[i + 2] is read.
    if (i + 2 >= host.size()) return std::nullopt;
    const int hi = base::ascii_hex_value(host[i + 1]);
    const int lo = base::ascii_hex_value(host[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The WHATWG "ends in a number" test of a host.
bool ends_in_number(std::string_view host) {
  // One closing dot is dropped, so "10.0.0.1." is judged by the label "1" and not by an empty one.
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  // Catches number hosts that inet_pton does not accept. "2130706433" has no dot, so the whole
  // host is the last label and counts as a number.
  if (std::all_of(last.begin(), last.end(), base::ascii_is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), base::ascii_is_hex_digit);
  }
  return false;
}

// Takes a std::string because inet_pton needs a terminated C string. The 16-byte buffer fits the
// larger of the two results, an IPv6 address, and its content is thrown away. IPv6 text must come
// without its brackets, as url_verdict passes it.
bool is_ip(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Host text with non-ASCII characters counts as punycode too, since it is the same kind of
// internationalised name before encoding. Otherwise each dot-separated label is tested for the
// "xn--" prefix in either letter case, so "shop.XN--abc.example" matches on its second label.
bool has_punycode_label(std::string_view host) {
  if (!base::is_ascii(host)) return true;
  std::size_t start = 0;
  // The bound includes host.size() so that the empty label after a closing dot is still a valid
  // substr. After the last label, start becomes size + 1 and the loop ends.
  while (start <= host.size()) {
    auto end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const auto label = host.substr(start, end - start);
    if (label.size() >= 4 && base::ascii_istarts_with(label, "xn--")) return true;
    start = end + 1;
  }
  return false;
}

// Keeps the list free of duplicates while preserving the order in which warnings were first found.
void add_once(std::vector<LinkWarning>& list, LinkWarning warning) {
  if (std::find(list.begin(), list.end(), warning) == list.end()) list.push_back(warning);
}

std::string join(const std::vector<std::string>& parts, std::string_view glue) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += glue;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Splits an http or https URL by hand and returns its lower-cased host with the reasons to warn
// about it. Nullopt means the URL must not be opened at all, and both callers report that as an
// unsupported scheme. An empty reasons list means nothing here calls for a confirmation; lookalike
// and text mismatch checks are made elsewhere.
std::optional<UrlVerdict> url_verdict(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  const bool https = base::ascii_iequals(scheme, "https");
  if (!https && !base::ascii_iequals(scheme, "http")) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?\\#"));
  if (has_space_or_control(authority)) return std::nullopt;

  bool user_info = false;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    user_info = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::optional<std::string_view> port;
  // A bracketed IPv6 host contains colons itself, so it is cut at the closing bracket first.
  // Searching for the last colon would split "[::1]" inside the address.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  std::string decoded(host);
  if (host.find('%') != std::string_view::npos) {
    auto unescaped = percent_decode(host);
    if (!unescaped) return std::nullopt;
    decoded = std::move(*unescaped);
  }
  UrlVerdict verdict;
  verdict.host = base::unicode_lower(decoded, base::IllFormedUtf8::kKeep);
  // The space and control test runs a second time because decoding can bring in characters the raw
  // authority did not show: "a%20b" passes the first test and fails this one.
  if (verdict.host.empty() || has_space_or_control(verdict.host)) return std::nullopt;

  // The address test comes first and excludes the punycode one, so a host gets at most one of
  // these two reasons. Both work on the decoded, lower-cased host, which means escapes cannot hide
  // digits or an "xn--" prefix.
  if (is_ip(verdict.host) || ends_in_number(verdict.host)) {
    verdict.reasons.push_back(LinkWarning::kIpHost);
  } else if (has_punycode_label(verdict.host)) {
    verdict.reasons.push_back(LinkWarning::kPunycode);
  }
  const bool odd_port = port && !port->empty() && *port != (https ? "443" : "80");
  if (user_info || odd_port) verdict.reasons.push_back(LinkWarning::kUntrusted);
  return verdict;
}

// Maps the lookalike signals to warnings: a Punycode signal becomes kPunycode and the other kinds
// become kLookalike. Several signals of one kind collapse into a single warning.
std::vector<LinkWarning> host_reasons(std::string_view host,
                                      const std::vector<std::string>& known_domains) {
  std::vector<LinkWarning> out;
  for (const auto& signal : mail::lookalike::host_signals(host, known_domains).signals) {
    add_once(out, std::holds_alternative<mail::lookalike::Punycode>(signal)
                      ? LinkWarning::kPunycode
                      : LinkWarning::kLookalike);
  }
  return out;
}

// All or nothing: one entry with a missing key or a wrong type discards the whole list, and
// link_source then leaves the stored link unset. Parsing runs with exceptions off, so malformed
// text gives a discarded value that fails the array test; the try block is for the field reads.
std::optional<std::vector<StoredLink>> read_links(std::string_view json) {
  const auto list = nlohmann::json::parse(json, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::vector<StoredLink> out;
  out.reserve(list.size());
  try {
    for (const auto& entry : list) {
      out.push_back({.idx = entry.at("idx").get<std::uint32_t>(),
                     .host = entry.at("host").get<std::string>(),
                     .mismatch = entry.at("mismatch").get<bool>(),
                     .suspicious = entry.at("suspicious").get<bool>()});
      // displayUrl is part of the entry even though opening does not read it.
      (void)entry.at("displayUrl").get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return out;
}

// Gathers in one read what open_link_body needs. An empty optional means the message is absent,
// deleted, or belongs to an account being removed. A filled result can still lack its stored link,
// when the list is null, unreadable or has no entry with this idx, and can lack its raw blob; the
// caller reports those cases separately. The left join keeps a message without a body row in the
// result.
std::expected<std::optional<LinkSource>, kernel::ApiError> link_source(
    const store::Connection& conn, std::int64_t message, std::uint32_t idx) {
  ORVEL_TRY(auto st, Sql::query(conn,
                                "SELECT m.account_id, b.links_json, m.raw_blob_id FROM message m\n"
                                "JOIN account a ON a.id = m.account_id\n"
                                "LEFT JOIN message_body b ON b.message_id = m.id\n"
                                "WHERE m.id = ?1 AND m.deleted_at IS NULL AND a.status != "
                                "'removing'",
                                message));
  ORVEL_TRY(bool row, Sql::step(st));
  if (!row) return std::optional<LinkSource>();
  LinkSource out;
  out.account = st.column_int64(0);
  if (!st.is_null(2)) out.raw_blob = st.column_int64(2);
  if (!st.is_null(1)) {
    if (auto links = read_links(st.column_text(1))) {
      // The entry is matched by its idx field and not by its position in the array.
      const auto found = std::find_if(links->begin(), links->end(),
                                      [idx](const StoredLink& l) { return l.idx == idx; });
      if (found != links->end()) out.stored = *found;
    }
  }
  ORVEL_TRY(auto domains, Sql::query(conn,
                                     "SELECT DISTINCT p.registrable_domain FROM sent_recipient s "
                                     "JOIN participant p ON p.id = s.participant_id\n"
                                     "WHERE s.account_id = ?1 AND p.registrable_domain IS NOT "
                                     "NULL LIMIT 5000",
                                     out.account));
  for (;;) {
    ORVEL_TRY(bool next, Sql::step(domains));
    if (!next || out.known_domains.size() >= kKnownDomainLimit) break;
    out.known_domains.push_back(domains.column_text(0));
  }
  ORVEL_TRY(auto address,
            Sql::one_text(conn, "SELECT address FROM account WHERE id = ?1", out.account));
  if (address) {
    if (const auto at = address->rfind('@'); at != std::string::npos) {
      // The account's own domain counts as known even if the user never wrote to it. It is added
      // after the capped loop, so the list can hold one more than kKnownDomainLimit.
      out.known_domains.push_back(address->substr(at + 1));
    }
  }
  return out;
}

namespace {

// The links of the raw message with their texts, in the order the stored list numbers them.
std::vector<html::links::FoundLink> found_links_of_raw(std::string_view raw, bool text_links) {
  // A message that does not parse gives an empty list, which link_from_raw then sees as an index
  // out of range.
  auto parsed = mail::mime::parse(raw, mail::mime::MimeLimits{67'108'864, 32, 2'000, 3});
  if (!parsed) return {};
  const auto& body = parsed->body;
  // HTML parts take precedence, and text_links has no effect once there is one. The plain parts
  // are then just an extra input to the renderer, left as nullopt when there are none.
  if (!body.htmls.empty()) {
    const std::string markup = join(body.htmls, "\n");
    const std::string text = join(body.texts, "\n\n");
    html::RenderInput input{.html = markup, .key = "m", .text = std::nullopt};
    if (!body.texts.empty()) input.text = text;
    return html::render::render_links(input, html::RenderOptions{});
  }
  if (!text_links || body.texts.empty()) return {};
  const std::string text = join(body.texts, "\n\n");
  std::vector<html::links::FoundLink> found;
  for (const auto& hit : html::linkify::find(text)) {
    // start and end are offsets into the joined text, so a hit from 4 to 24 gives a visible text
    // of 20 bytes.
    found.push_back({hit.href, text.substr(hit.start, hit.end - hit.start)});
  }
  return found;
}

}  // namespace

std::vector<LinkEntry> links_of_raw(std::string_view raw, bool text_links) {
  return html::links::analyse_all(found_links_of_raw(raw, text_links), 0);
}

// Finds the link again in the raw message instead of relying on the stored row. Plain-text links
// are always included, so for a message without HTML idx counts the hits of linkify. An idx past
// the end gives nullopt.
std::optional<LinkEntry> link_from_raw(std::string_view raw, std::uint32_t idx) {
  // Only the clicked link is analysed; its number is its place in the list.
  auto found = found_links_of_raw(raw, true);
  if (idx >= found.size()) return std::nullopt;
  return html::links::analyse(idx, found[idx].href, found[idx].text);
}

}  // namespace orvel::runtime::shell_ops

namespace orvel::runtime::ops::bodies {
namespace {

namespace rt = contract::types::runtime;
namespace outcome = rt::link_outcome;
using kernel::ApiError;
using kernel::ApiResult;
using kernel::ErrorCode;
using kernel::frame::Call;
using shell_ops::LinkWarning;

constexpr std::string_view kShellOps = "orvel_runtime::shell_ops";

// Compares hosts without regard to ASCII letter case.
bool same_host(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ascii_iequals(a, b);
}

// Opens a bare URL with no message behind it, so neither the mismatch test nor the known-domain
// comparison applies. The caller answers NeedsConfirmation by calling again with confirmed set,
// and the verdict is worked out afresh. The refusal is tested first, so confirmed cannot override
// it.
asio::awaitable<ApiResult<rt::OpenLinkOutput>> open_url_body(Call<kernel::ShellHost> call,
                                                             rt::OpenUrlInput in) {
  auto verdict = shell_ops::url_verdict(in.url);
  if (!verdict) co_return outcome::Refused{LinkWarning::kUnsupportedScheme};
  if (!verdict->reasons.empty() && !in.confirmed.value_or(false)) {
    co_return outcome::NeedsConfirmation{verdict->host, verdict->reasons};
  }
  ORVEL_CO_TRY_VOID(call.service->open_url(in.url));
  co_return outcome::Opened{};
}

// Opens link number idx of a stored message. The stored entry shows what was recorded, while the
// target comes from the raw message and must agree with it on the host. Mailto links become a
// draft; web links go through the warnings and then to the shell. Call<> names no service, so the
// compose and shell services are looked up on the branch that needs them.
asio::awaitable<ApiResult<rt::OpenLinkOutput>> open_link_body(Call<> call, rt::OpenLinkInput in) {
  ORVEL_CO_TRY(const store::Db* db, kernel::frame::detail::context_db(call.ctx));
  const std::int64_t message = in.message_id.value();
  auto reading = kernel::frame::read<std::optional<shell_ops::LinkSource>>(
      *db, [message, idx = in.idx](const store::Connection& conn) {
        return shell_ops::link_source(conn, message, idx);
      });
  ORVEL_CO_TRY(auto source, co_await std::move(reading));
  // An account the caller may not touch gets the same answer as a missing message, so the reply
  // does not reveal that the message exists.
  if (!source || !kernel::frame::may_touch(call.caller, kernel::AccountId(source->account))) {
    co_return std::unexpected(ApiError(ErrorCode::kNotFound, "message not found"));
  }
  if (!source->stored) co_return std::unexpected(ApiError(ErrorCode::kNotFound, "link not found"));
  if (!source->raw_blob) {
    co_return std::unexpected(ApiError(ErrorCode::kNotFound, "message body not cached"));
  }
  auto raw_reading = raw_bytes(*db, *source->raw_blob);
  ORVEL_CO_TRY(auto raw, co_await std::move(raw_reading));

  using Found = std::expected<std::optional<shell_ops::LinkEntry>, ApiError>;
  // Parsing and rendering a whole message is heavy work, so it runs on the file workers. The bytes
  // move into the closure, which owns them while the coroutine is suspended. An exception from the
  // parser becomes an ordinary kInternal error.
  auto deriving = kernel::offload(file_workers(), [raw = std::move(raw), idx = in.idx]() -> Found {
    try {
      return shell_ops::link_from_raw(
          std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), idx);
    } catch (const std::exception&) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "link lookup failed"));
    }
  });
  ORVEL_CO_TRY(auto derived, co_await std::move(deriving));
  // If the index no longer leads to the recorded host, the link is refused outright, and confirmed
  // does not change that.
  if (!derived || !same_host(derived->host, source->stored->host)) {
    co_return outcome::Refused{LinkWarning::kUntrusted};
  }

  // Mailto must branch off before url_verdict, which requires "://" and an http scheme and would
  // refuse it.
  if (derived->kind == contract::types::body::LinkKind::kMailto) {
    ORVEL_CO_TRY(auto compose, call.ctx.service<compose::Compose>());
    auto creating = kernel::frame::write<compose::DraftRow>(
        *db, [compose, target = derived->target, account = source->account,
              filter = call.accounts](store::WriteTx& tx) {
          return compose->create_from_mailto(tx, target, account, filter);
        });
    ORVEL_CO_TRY(auto draft, co_await std::move(creating));
    // The wake-up comes after the write has succeeded, so whoever it wakes can find the draft.
    compose->signals().wake();
    co_return outcome::Compose{draft.id};
  }

  auto verdict = shell_ops::url_verdict(derived->target);
  if (!verdict) co_return outcome::Refused{LinkWarning::kUnsupportedScheme};
  std::vector<LinkWarning> reasons = verdict->reasons;
  // Either source is enough to report a mismatch, and it goes to the front so that it leads the
  // list shown to the user.
  if (source->stored->mismatch || derived->mismatch) {
    reasons.insert(reasons.begin(), LinkWarning::kMismatch);
  }
  for (auto reason : shell_ops::host_reasons(verdict->host, source->known_domains)) {
    // url_verdict and host_reasons can both report kPunycode for one host, so repeats are skipped
    // here.
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
      reasons.push_back(reason);
    }
  }
  if (!reasons.empty() && !in.confirmed.value_or(false)) {
    // The host is shown in its Unicode form, while the checks above used the host as written in
    // the URL.
    co_return outcome::NeedsConfirmation{mail::lookalike::to_unicode(verdict->host),
                                         std::move(reasons)};
  }
  ORVEL_CO_TRY(auto shell, call.ctx.service<kernel::ShellHost>());
  ORVEL_CO_TRY_VOID(shell->open_url(derived->target));
  // Logs the message and link numbers but not the target, which keeps the addresses a user opens
  // out of the log.
  log::info(kShellOps, "link opened", {{"message", message}, {"idx", in.idx}});
  co_return outcome::Opened{};
}

}  // namespace

void shell_open_link(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &open_link_body);
}
void shell_open_url(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &open_url_body);
}

}  // namespace orvel::runtime::ops::bodies
