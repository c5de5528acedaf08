// The deterministic proof checks: who the draft goes to and from which mailbox, what it
// promises (an attachment, a time the calendar is busy), how old the thread is, decisions
// the AI draft left open and sensitive data going outside. Pure functions over the inputs
// and the draft's text blocks.
#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "orvel/assist/availability.h"
#include "orvel/assist/proof.h"
#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/core/addressing.h"
#include "orvel/extract/promised_attachment.h"
#include "orvel/extract/sensitive.h"
#include "orvel/extract/translit_sr.h"

namespace orvel::assist::proof {
namespace {

using Sev = FindingSeverity;

// Matched against lower-cased text, so entries must be lower case. The trailing blank keeps "hi "
// from matching "high" and "sehr geehrte " from matching "sehr geehrter". The array size must
// equal the number of entries: a size too large leaves empty views at the end, and an empty prefix
// matches any text.
constexpr std::array<std::string_view, 38> kGreetings = {
    "dear ",          "hi ",           "hello ",
    "hey ",           "good morning ", "good afternoon ",
    "привет ",        "привет, ",      "здравствуйте ",
    "здравствуйте, ", "добрый день ",  "добрый день, ",
    "дорогой ",       "дорогая ",      "уважаемый ",
    "уважаемая ",     "zdravo ",       "zdravo, ",
    "pozdrav ",       "poštovani ",    "postovani ",
    "poštovana ",     "dragi ",        "draga ",
    "ćao ",           "cao ",          "здраво ",
    "поштовани ",     "поштована ",    "драги ",
    "драга ",         "hallo ",        "hallo, ",
    "liebe ",         "lieber ",       "sehr geehrte ",
    "sehr geehrter ", "guten tag ",
};

// Words that follow a greeting without naming a person. They are compared through name_key, so an
// entry also covers spellings that fold to the same key.
constexpr std::array<std::string_view, 33> kStopWords = {
    "all",        "team",     "everyone", "everybody", "there",   "folks",   "guys",
    "colleagues", "sir",      "madam",    "всем",      "все",     "коллеги", "друзья",
    "команда",    "sve",      "svima",    "kolege",    "сви",     "колеге",  "alle",
    "zusammen",   "kollegen", "herr",     "frau",      "mr",      "mrs",     "ms",
    "dr",         "господин", "госпожа",  "gospodine", "gospođo",
};

// The ASCII test guards the cast to char. Code points from 0x80 to 0xA9 are refused without asking
// the Unicode tables.
bool name_char(char32_t c) {
  return (c < 0x80 && base::ascii_is_alpha(static_cast<char>(c))) ||
         (c > 0xA9 && base::is_unicode_alphabetic(c));
}
// Unlike name_char it takes digits, since the part of an address before the @ often holds them.
bool key_char(char32_t c) {
  if (c < 0x80) return base::ascii_is_alnum(static_cast<char>(c));
  return c > 0xA9 && base::is_unicode_alphanumeric(c);
}
bool token_char(char32_t c) {
  return key_char(c) || c == U'+' || c == U'-' || c == U'.' || c == U'@' || c == U'_';
}

// Splits at the last @ and lower-cases the rest, so domains compare without regard to case; an
// address without @ gives an empty string.
std::string domain_of(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return base::ascii_lower(address.substr(at + 1));
}

// The views point into the draft's own strings, so the draft must outlive the result. An address
// listed in both To and Cc appears twice.
std::vector<std::string_view> all_recipients(const context::DraftRow& d) {
  std::vector<std::string_view> out;
  for (const auto* list : {&d.to, &d.cc, &d.bcc}) {
    for (const auto& r : *list) out.push_back(r.address);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::set<std::string> own_domains(const ProofInputs& in) {
  std::set<std::string> out;
  for (const auto& a : in.own_addresses) out.insert(domain_of(a));
  return out;
}

// An address is internal if it is one of the user's own or shares a domain with one of them. Only
// the argument is lower-cased here, so own_addresses must already be in lower case.
bool external(const ProofInputs& in, const std::set<std::string>& domains,
              std::string_view address) {
  return !contains(in.own_addresses, base::ascii_lower(address)) &&
         !domains.contains(domain_of(address));
}

bool is_reply(const std::string& kind) { return kind == "reply" || kind == "reply_all"; }

F edit_recipients(F f) {
  f.with(FindingActionKind::kEditRecipients, "proof.action.editRecipients");
  return f;
}

// Runs of characters that `keep` accepts, as byte ranges.
template <class Keep>
std::vector<std::string_view> runs_of(std::string_view text, Keep keep) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  // Runs one step past the last byte, where `in` is false, so that a run reaching the end of the
  // text is closed as well. "Ana-Marija K" with name_char gives "Ana", "Marija" and "K". The views
  // point into `text`, which mentioned_domains relies on to recover offsets.
  for (std::size_t i = 0; i <= text.size();) {
    bool in = false;
    std::size_t len = 1;
    if (i < text.size()) {
      const auto c = base::decode_utf8_lossy(text, i);
      in = keep(c.cp);
      len = c.length;
    }
    if (in && start == std::string_view::npos) start = i;
    if (!in && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += len;
  }
  return out;
}

std::vector<std::string> recipient_keys(const context::DraftRow& d) {
  std::vector<std::string> keys;
  for (const auto* list : {&d.to, &d.cc, &d.bcc}) {
    for (const auto& r : *list) {
      if (r.name) {
        for (auto w : runs_of(*r.name, name_char)) keys.push_back(name_key(w));
      }
      std::string_view local = r.address;
      if (auto at = local.find('@'); at != std::string_view::npos) local = local.substr(0, at);
      for (auto w : runs_of(local, key_char)) {
        // Drops one-byte pieces such as the "a" of "a.petrovic": as a key, "a" would let
        // accepted() pass any longer name beginning with that letter.
        if (w.size() > 1) keys.push_back(name_key(w));
      }
    }
  }
  return keys;
}

bool starts_with(std::string_view a, std::string_view b) { return a.substr(0, b.size()) == b; }

// Deliberately lenient, since short forms and inflected names are common. A name passes if it
// equals a key, if either is a prefix of the other, or if it begins with the key's first three
// characters: "kate" passes for the key "katarina" through "kat". Names of two characters get no
// prefix match, so "jo" fails against "joanna".
bool accepted(const std::string& n, const std::vector<std::string>& keys) {
  const auto nc = base::utf8_char_count(n);
  for (const auto& k : keys) {
    if (k == n) return true;
    if (nc > 2 && (starts_with(k, n) || starts_with(n, k))) return true;
    if (base::utf8_char_count(k) > 2 &&
        starts_with(n, k.substr(0, base::utf8_prefix_length(k, 3)))) {
      return true;
    }
  }
  return false;
}

bool skip_content(const TextBlock& b) { return b.in_signature || b.in_blockquote; }
// Quote headers are left out of the time checks only; the attachment check still reads them.
bool skip_time(const TextBlock& b) { return b.in_signature || b.in_blockquote || b.quote_header; }

// Both spans exclude their end, so a meeting that ends at 10:00 does not clash with a promise
// starting at 10:00.
bool overlaps(std::int64_t from, std::int64_t to, const availability::Busy& busy) {
  return busy.from < to && from < busy.to;
}

std::string_view weekday_name(std::uint8_t d) {
  static constexpr std::array<std::string_view, 7> kNames = {"mon", "tue", "wed", "thu",
                                                             "fri", "sat", "sun"};
  // The remainder keeps the index inside the array for any value; 0 is Monday.
  return kNames[d % 7];
}

}  // namespace

// Lower-cases, turns Serbian Cyrillic into Latin and folds the result, so one name written in
// either script gives comparable keys. A key must be compared only with another key, never with
// raw text.
std::string name_key(std::string_view word) {
  namespace sr = extract::stem::translit_sr;
  return sr::fold(sr::to_latin(base::unicode_lower(word, base::IllFormedUtf8::kKeep)));
}

// ---- recipients and mailbox ---------------------------------------------------------------------

std::vector<F> check_recipients(const ProofInputs& in) {
  std::vector<F> out;
  const auto& d = in.draft;
  const auto recipients = all_recipients(d);
  // Does not end the check: a new draft without recipients or subject gets both findings, and a
  // reply to all still reports whom it left out.
  if (recipients.empty()) {
    out.push_back(
        edit_recipients(F::make(ProofCheck::kRecipients, "proof.recipients.none", Sev::kWarning)));
  }
  if (d.kind == "new" && base::trim_unicode_space(d.subject).empty()) {
    out.push_back(F::make(ProofCheck::kRecipients, "proof.recipients.noSubject", Sev::kInfo));
  }
  const auto* ref = is_reply(d.kind) ? in.reference() : nullptr;
  if (ref == nullptr) return out;
  // As a set it reports each address once, even if it stands in both To and Cc. Addresses are
  // compared byte for byte from here on, so draft and thread must spell them in the same case.
  const std::set<std::string> current(recipients.begin(), recipients.end());
  std::set<std::string> participants;
  // Takes in the whole thread, not just the message being answered, so bringing back somebody from
  // an earlier message does not count as adding them.
  for (const auto& m : in.thread) {
    participants.insert(m.from_address);
    participants.insert(m.to.begin(), m.to.end());
    participants.insert(m.cc.begin(), m.cc.end());
  }
  for (const auto& r : current) {
    if (participants.contains(r) || contains(in.own_addresses, r)) continue;
    auto f =
        edit_recipients(F::make(ProofCheck::kRecipients, "proof.recipients.added", Sev::kInfo));
    f.text = r;
    out.push_back(std::move(f));
  }
  // A plain reply is expected to leave people out, so the remaining tests apply to a reply to all
  // only.
  if (d.kind != "reply_all") return out;
  std::set<std::string> expected(ref->to.begin(), ref->to.end());
  expected.insert(ref->cc.begin(), ref->cc.end());
  // The sender is expected back unless the message is the user's own, has no sender address, or
  // came from an address that drops mail. When answering one's own message, its To and Cc are
  // still expected.
  if (!ref->from_me && !ref->from_address.empty() &&
      !core::addressing::drops_mail(ref->from_address)) {
    expected.insert(ref->from_address);
  }
  for (const auto& e : expected) {
    if (current.contains(e) || contains(in.own_addresses, e)) continue;
    auto f =
        edit_recipients(F::make(ProofCheck::kRecipients, "proof.recipients.removed", Sev::kInfo));
    f.text = e;
    out.push_back(std::move(f));
  }
  const auto domains = own_domains(in);
  const auto sender_domain = domain_of(ref->from_address);
  // Gathers outside domains other than the sender's, as writing back to the sender's organisation
  // is the point of the reply. With a sender at a.example and recipients at a.example, c.example
  // and b.example, a single finding carries "b.example, c.example", sorted by the set.
  std::set<std::string> outside;
  for (const auto& r : current) {
    if (!external(in, domains, r)) continue;
    auto dom = domain_of(r);
    if (dom != sender_domain) outside.insert(std::move(dom));
  }
  if (!outside.empty()) {
    std::string joined;
    for (const auto& o : outside) {
      if (!joined.empty()) joined += ", ";
      joined += o;
    }
    auto f = edit_recipients(
        F::make(ProofCheck::kRecipients, "proof.recipients.replyAllExternal", Sev::kWarning));
    f.text = std::move(joined);
    out.push_back(std::move(f));
  }
  return out;
}

// Finds the name after the opening greeting and returns its block and byte range there. "Dear
// Ana," matches the five characters of "dear " and gives the range 5 to 8. No result means there
// is nothing to judge, not that the name is right.
std::optional<GreetingName> greeting_name(const std::vector<TextBlock>& blocks) {
  std::size_t index = 0;
  // Only the first block with visible text outside the signature is examined; a greeting further
  // down is not looked for.
  for (; index < blocks.size(); ++index) {
    if (!blocks[index].in_signature && !base::trim_unicode_space(blocks[index].text).empty()) break;
  }
  if (index == blocks.size()) return std::nullopt;
  const std::string_view text = blocks[index].text;
  const auto lower = base::unicode_lower(text, base::IllFormedUtf8::kKeep);
  const auto greeting = std::find_if(kGreetings.begin(), kGreetings.end(),
                                     [&](std::string_view g) { return starts_with(lower, g); });
  if (greeting == kGreetings.end()) return std::nullopt;
  // The match was made in the lower-cased copy, but the range must fit the original. Lower-casing
  // can change the byte length of a letter, so the greeting's length is carried over in characters
  // and turned into bytes here.
  const auto skip = base::utf8_char_count(*greeting);
  std::size_t pos = base::utf8_prefix_length(text, skip);
  if (base::utf8_char_count(text) < skip) return std::nullopt;
  // Steps over blanks and punctuation between the greeting and the first letter of the name.
  while (pos < text.size()) {
    const auto c = base::decode_utf8_lossy(text, pos);
    if (name_char(c.cp)) break;
    pos += c.length;
  }
  if (pos >= text.size()) return std::nullopt;
  std::size_t end = pos;
  while (end < text.size()) {
    const auto c = base::decode_utf8_lossy(text, end);
    // A hyphen or apostrophe continues the name, so "Ana-Marija" is one word. recipient_keys
    // splits there instead, and accepted() bridges the difference because "ana" is a prefix of
    // "ana-marija".
    if (!name_char(c.cp) && c.cp != U'-' && c.cp != U'\'') break;
    end += c.length;
  }
  const auto key = name_key(text.substr(pos, end - pos));
  if (base::utf8_char_count(key) < 2) return std::nullopt;
  // "Hi team" names nobody. "Dear Mr Smith" ends here too, since the word after the greeting is
  // "mr", so a name behind a title is not checked.
  for (auto stop : kStopWords) {
    if (name_key(stop) == key) return std::nullopt;
  }
  return GreetingName{index, pos, end};
}

std::vector<Mention> mentioned_domains(std::string_view text) {
  std::vector<Mention> out;
  for (auto token : runs_of(text, token_char)) {
    // Valid only because the token is a view into `text`. It is taken before the dots ending a
    // sentence are trimmed, which shortens the token at its end and leaves the start alone.
    const auto start = static_cast<std::size_t>(token.data() - text.data());
    while (!token.empty() && token.back() == '.') token.remove_suffix(1);
    std::string_view candidate;
    if (auto at = token.find('@'); at != std::string_view::npos) {
      candidate = token.substr(at + 1);
    } else if (token.size() >= 4 && starts_with(token, "www.")) {
      candidate = token.substr(4);
    } else {
      continue;
    }
    auto domain = base::ascii_lower(candidate);
    std::vector<std::string_view> labels;
    std::string_view rest = domain;
    while (true) {
      const auto dot = rest.find('.');
      labels.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    const bool ok = labels.size() >= 2 &&
                    std::none_of(labels.begin(), labels.end(), [](auto l) { return l.empty(); }) &&
                    labels.back().size() >= 2;
    if (ok) out.push_back({start, start + token.size(), std::move(domain)});
  }
  return out;
}

// Runs three separate tests: the greeting against the recipients, the From address against the one
// the earlier message was sent to, and the domains in the text against those of the people
// involved. The flag beside a finding marks it as tentative, as in check_attachment; only the From
// test, which compares exact addresses, sets it to false.
std::vector<Candidate> check_right_mailbox(const ProofInputs& in,
                                           const std::vector<TextBlock>& blocks) {
  std::vector<Candidate> out;
  const auto& d = in.draft;
  const auto keys = recipient_keys(d);
  // Without any key every greeting would look wrong, so the test is skipped.
  if (!keys.empty()) {
    if (auto g = greeting_name(blocks)) {
      const auto& block = blocks[g->block];
      const auto n = name_key(std::string_view(block.text).substr(g->start, g->end - g->start));
      if (!accepted(n, keys)) {
        out.emplace_back(edit_recipients(F::at(ProofCheck::kRightMailbox, block, g->start, g->end,
                                               "proof.mailbox.greeting", Sev::kWarning)),
                         true);
      }
    }
  }
  if (const auto* ref = is_reply(d.kind) ? in.reference() : nullptr; ref && in.from_address) {
    std::vector<std::string> sent_to;
    for (const auto* list : {&ref->to, &ref->cc}) {
      for (const auto& a : *list) {
        // Only addresses the user can send from are gathered, To before Cc, because the first one
        // is offered as the new sender.
        if (contains(in.sendable_addresses, a)) sent_to.push_back(a);
      }
    }
    // If the earlier message reached several of the user's addresses, replying from any of them is
    // fine.
    if (!sent_to.empty() && !contains(sent_to, *in.from_address)) {
      auto f = F::make(ProofCheck::kRightMailbox, "proof.mailbox.from", Sev::kWarning);
      f.text = sent_to.front();
      f.with(FindingActionKind::kChangeFrom, "proof.action.changeFrom", sent_to.front());
      out.emplace_back(std::move(f), false);
    }
  }
  auto known = own_domains(in);
  for (auto r : all_recipients(d)) known.insert(domain_of(r));
  auto is_known = [&](const std::string& dom) {
    for (const auto& k : known) {
      if (dom == k) return true;
      // Accepts subdomains, but only at a dot: with "example.org" known, "mail.example.org" passes
      // and "badexample.org" does not. The length test comes first so that the index cannot go
      // below zero. It does not work in reverse: a known subdomain does not make its parent known.
      if (dom.size() > k.size() + 1 && dom.ends_with(k) && dom[dom.size() - k.size() - 1] == '.') {
        return true;
      }
    }
    // Free mail domains say nothing about which organisation is meant, so mentioning one is not
    // reported.
    return core::addressing::is_free_mail_domain(dom);
  };
  for (const auto& block : blocks) {
    if (block.in_signature) continue;
    for (const auto& m : mentioned_domains(block.text)) {
      if (is_known(m.domain)) continue;
      out.emplace_back(F::at(ProofCheck::kRightMailbox, block, m.start, m.end,
                             "proof.mailbox.otherDomain", Sev::kInfo),
                       true);
    }
  }
  return out;
}

F sender_finding(const sender_mailbox::SenderVerdict& verdict) {
  // Stands for every basis other than the two tested below.
  std::string_view key = "proof.senderMailbox.history";
  if (verdict.basis == SenderBasis::kDomain) key = "proof.senderMailbox.domain";
  if (verdict.basis == SenderBasis::kContent) key = "proof.senderMailbox.content";
  auto f = F::make(ProofCheck::kSenderMailbox, key, Sev::kWarning);
  f.text = verdict.address;
  f.with(FindingActionKind::kChangeFrom, "proof.action.changeFrom", verdict.address);
  return f;
}

// ---- content
// --------------------------------------------------------------------------------------

std::vector<Candidate> check_attachment(const ProofInputs& in,
                                        const std::vector<TextBlock>& blocks) {
  std::vector<Candidate> out;
  // A single attachment silences the check, whatever the text promises; the files are not compared
  // with the wording.
  if (in.draft.attachment_count > 0) return out;
  bool definite = false;
  for (const auto& block : blocks) {
    if (skip_content(block)) continue;
    const auto hit = extract::promised_attachment::detect(block.text);
    if (!hit) continue;
    const bool tentative = hit->match_kind == extract::promised_attachment::MatchKind::kWord;
    auto f = F::at(ProofCheck::kMissingAttachment, block, hit->start, hit->end,
                   "proof.attachment.missing", Sev::kWarning);
    f.with(FindingActionKind::kAttach, "proof.action.attach");
    out.emplace_back(std::move(f), tentative);
    // One definite promise is enough, so the search stops there, and the tentative hits gathered
    // before it are erased below. Two tentative blocks followed by a definite one leave a single
    // finding; without the definite one, both tentative findings stay.
    if (!tentative) {
      definite = true;
      break;
    }
  }
  if (definite) std::erase_if(out, [](const Candidate& c) { return c.second; });
  return out;
}

std::vector<F> check_old_thread(const ProofInputs& in) {
  if (!is_reply(in.draft.kind)) return {};
  std::optional<std::int64_t> latest;
  for (const auto& m : in.thread) {
    // Age is measured from the newest message by somebody else, so the user's own later messages
    // do not make the thread look recent. value_or starts the maximum with the first such message.
    if (!m.from_me) latest = std::max(latest.value_or(m.sent_at), m.sent_at);
  }
  if (!latest) return {};
  // Counted wide: a sent time at either end of the 64-bit range would wrap the difference,
  // while the whole days of any difference fit.
  __extension__ using Wide = __int128;
  // Division drops the part day: 13 days and 23 hours count as 13, which stays below a limit of
  // 14.
  const auto days = static_cast<std::int64_t>((Wide{in.now} - *latest) / 86'400'000);
  if (days < in.old_thread_days) return {};
  auto f = F::make(ProofCheck::kOldThread, "proof.oldThread", Sev::kWarning);
  f.text = std::to_string(days);
  return {std::move(f)};
}

// Each marked span whose commitment is not listed as resolved gives a blocking error. Signatures
// and quotes are not skipped, since a mark is an open decision wherever it stands.
std::vector<F> check_commitments(const ProofInputs& in, const std::vector<TextBlock>& blocks) {
  std::vector<F> out;
  auto resolved = [&](const std::string& id) {
    return std::any_of(in.draft.resolved_commitments.begin(), in.draft.resolved_commitments.end(),
                       [&](const std::string& r) { return base::ascii_lower(r) == id; });
  };
  for (const auto& block : blocks) {
    for (const auto& span : block.marked) {
      // Ids are lower-cased on both sides of each comparison, so their spelling in the draft or
      // the store does not matter.
      const auto id = base::ascii_lower(span.commitment_id.to_string());
      if (resolved(id)) continue;
      auto f = F::at(ProofCheck::kUnresolvedCommitments, block, span.start, span.end,
                     "proof.commitment.unresolved", Sev::kError);
      f.blocking = true;
      // Only adds the kind to the finding; a commitment missing from the store is still reported.
      for (const auto& c : in.stored_commitments) {
        if (base::ascii_lower(c.commitment_id) == id) {
          f.text = c.kind;
          break;
        }
      }
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<F> check_sensitive(const ProofInputs& in, const std::vector<TextBlock>& blocks) {
  const auto domains = own_domains(in);
  const auto recipients = all_recipients(in.draft);
  // Sensitive data matters here only when somebody outside would receive it. A draft without
  // recipients also returns at this point, because none_of holds for an empty list.
  if (std::none_of(recipients.begin(), recipients.end(),
                   [&](std::string_view r) { return external(in, domains, r); })) {
    return {};
  }
  using Kind = extract::sensitive::SensitiveKind;
  std::vector<F> out;
  for (const auto& block : blocks) {
    // Quoted text is still scanned, because it goes out with the message.
    if (block.in_signature) continue;
    for (const auto& hit : extract::sensitive::scan(block.text)) {
      // The starting values are those for an IBAN, so its case has nothing to set. API keys and
      // private keys raise the severity to an error; the other kinds stay warnings.
      std::string_view key = "proof.sensitive.iban";
      Sev sev = Sev::kWarning;
      switch (hit.kind) {
        case Kind::kIban:
          break;
        case Kind::kCard:
          key = "proof.sensitive.card";
          break;
        case Kind::kJmbg:
          key = "proof.sensitive.jmbg";
          break;
        case Kind::kPassport:
          key = "proof.sensitive.passport";
          break;
        case Kind::kApiKey:
          key = "proof.sensitive.apiKey";
          sev = Sev::kError;
          break;
        case Kind::kPrivateKey:
          key = "proof.sensitive.privateKey";
          sev = Sev::kError;
          break;
      }
      out.push_back(F::at(ProofCheck::kSensitiveData, block, hit.start, hit.end, key, sev));
    }
  }
  return out;
}

// Reports weekdays that do not fit their date, and offered times that clash with the calendar. The
// two kinds are gathered apart so that all weekday findings come first, whichever blocks they
// stand in.
std::vector<F> check_availability(const ProofInputs& in, const std::vector<TextBlock>& blocks) {
  std::vector<F> weekdays;
  std::vector<F> claims;
  // Compared against the hour before now, so that a synchronisation time far in the past
  // cannot wrap the difference round into "fresh".
  const bool fresh =
      in.busy.synced_at && *in.busy.synced_at >= base::sat_sub(in.now, std::int64_t{3'600'000});
  for (const auto& block : blocks) {
    if (skip_time(block)) continue;
    for (const auto& w :
         availability::weekday_mismatches(block.text, in.now, in.utc_offset_minutes)) {
      auto f = F::at(ProofCheck::kAvailability, block, w.start, w.end, "proof.availability.weekday",
                     Sev::kWarning);
      f.text = std::string(weekday_name(w.weekday));
      weekdays.push_back(std::move(f));
    }
  }
  for (const auto& block : blocks) {
    if (skip_time(block)) continue;
    for (const auto& c : availability::claims(block.text, in.now, in.utc_offset_minutes)) {
      // A clash is reported even from old data, since a known meeting is worth a warning.
      const bool busy = std::any_of(in.busy.busy.begin(), in.busy.busy.end(),
                                    [&](const auto& b) { return overlaps(c.from, c.to, b); });
      if (busy) {
        auto f = F::at(ProofCheck::kAvailability, block, c.start, c.end, "proof.availability.busy",
                       Sev::kWarning);
        f.with(FindingActionKind::kOpenCalendar, "proof.action.openCalendar");
        claims.push_back(std::move(f));
      } else if (!fresh) {
        // No clash in a list older than an hour, or one without a sync time, proves little, so the
        // time is marked as unverified. With a sync 61 minutes ago a seemingly free slot gets this
        // note; with one 59 minutes ago it gets nothing.
        claims.push_back(F::at(ProofCheck::kAvailability, block, c.start, c.end,
                               "proof.availability.stale", Sev::kInfo));
      }
    }
  }
  for (auto& c : claims) weekdays.push_back(std::move(c));
  return weekdays;
}

// Gives the clashing times themselves rather than findings, in order of first appearance, and
// reads the blocks from the draft's document instead of taking them as an argument.
std::vector<std::pair<std::int64_t, std::int64_t>> busy_conflicts(const ProofInputs& in) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  // With nothing busy no clash is possible, so the document need not be split into blocks.
  if (in.busy.busy.empty()) return out;
  for (const auto& block : doctext::blocks(in.draft.doc)) {
    if (skip_time(block)) continue;
    for (const auto& c : availability::claims(block.text, in.now, in.utc_offset_minutes)) {
      // Unlike check_availability, this leaves out times that have already begun; one starting
      // exactly now is dropped too.
      if (c.from <= in.now) continue;
      const bool busy = std::any_of(in.busy.busy.begin(), in.busy.busy.end(),
                                    [&](const auto& b) { return overlaps(c.from, c.to, b); });
      const std::pair pair{c.from, c.to};
      // A time offered twice is listed once. Only identical spans count as the same: 10:00-11:00
      // and 10:00-11:30 are both kept.
      if (busy && std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(pair);
    }
  }
  return out;
}

}  // namespace orvel::assist::proof
