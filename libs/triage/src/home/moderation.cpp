/*
 * Recognises mail about messages held for a group's moderator and turns it into a
 * ModerationNotice, or into nothing when a check fails. The sender address and DKIM domain are
 * tested first, so the body is parsed only for an accepted group. The body then has one of two
 * shapes: numbered marker blocks listing several held messages, or one message awaiting approval.
 * Both go through the same header-run reader, which finds sender, subject and date by label and
 * otherwise by position. Excerpts are cut to a common budget before the notice is returned, and
 * the notice can then render itself as text.
 */
#include "orvel/triage/moderation.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/core/addressing.h"

namespace orvel::triage::moderation {
namespace {

// Cap on the header lines one run may take; a seventh "Label: value" line stays outside the run
// and can land in the excerpt.
constexpr std::size_t kRunLines = 6;
// Counted in code points rather than bytes, so Cyrillic labels get the same room as Latin ones.
constexpr std::size_t kLabelChars = 24;
// The total budget and the per-message cap work together in fit_excerpts; both count characters.
constexpr std::size_t kExcerptBudget = 3000;
constexpr std::size_t kExcerptMax = 800;
// Messages past this position keep their headers but lose their excerpt, while model_text still
// lists up to kModelHeld of them.
constexpr std::size_t kExcerptHeld = 8;
constexpr std::size_t kApprovalLines = 60;
constexpr std::size_t kModelHeld = 20;

// Entries must be lowercase, because in_table lowers only the label it is given. The label is the
// text before the colon, so entries carry no colon.
constexpr std::array<std::string_view, 9> kFromLabels = {"from", "от", "von", "de",     "da",
                                                         "van",  "od", "од",  "от кого"};
constexpr std::array<std::string_view, 11> kSubjectLabels = {
    "subject", "тема",      "betreff", "asunto",  "objet",  "oggetto",
    "assunto", "onderwerp", "temat",   "predmet", "предмет"};
constexpr std::array<std::string_view, 6> kDateLabels = {"date",  "дата", "datum",
                                                         "fecha", "data", "датум"};

std::string trim(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

// The size test comes first because the subtraction would wrap around for a text shorter than the
// tail.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// ASCII goes through its own test, so the cast to char is done only for values below 0x80.
bool is_letter(char32_t c) {
  return (c < 0x80 && base::ascii_is_alpha(static_cast<char>(c))) ||
         (c >= 0x80 && base::is_unicode_alphabetic(c));
}

template <std::size_t N>
bool in_table(std::string_view label, const std::array<std::string_view, N>& table) {
  // Full Unicode lowering is what lets "Тема" match "тема"; the ASCII comparison alone would miss
  // it. Ill-formed bytes are replaced, so a damaged label simply fails to match.
  const std::string lower = base::unicode_lower(label, base::IllFormedUtf8::kReplace);
  return std::ranges::any_of(table, [&](std::string_view entry) {
    return base::ascii_iequals(label, entry) || lower == entry;
  });
}

// Pieces of `text` between separators: Unicode white space and the extra ASCII characters.
std::vector<std::string_view> split(std::string_view text, std::string_view extra) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto ch = base::decode_utf8_lossy(text, i);
    const bool sep =
        (ch.well_formed && base::is_unicode_space(ch.cp)) ||
        (ch.cp < 0x80 && extra.find(static_cast<char>(ch.cp)) != std::string_view::npos);
    if (sep) {
      // Adjacent separators yield no empty pieces. The pieces are views into the caller's text and
      // must not outlive it.
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + ch.length;
    }
    i += ch.length;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Whether a link in `text` leads to a host the test accepts.
template <class Test>
bool links_to(std::string_view text, Test&& test) {
  for (const auto token : split(text, "\"'()<>")) {
    if (auto host = host_of_link(token); host && test(*host)) return true;
  }
  return false;
}

// Exact comparison: a subdomain of the host does not match. The host must be given in lowercase,
// since host_of_link returns lowercase.
bool links_to_host(std::string_view text, std::string_view host) {
  return links_to(text, [&](const std::string& h) { return h == host; });
}

// Trimmed, trailing dots dropped, ASCII lowercase.
std::string domain_key(std::string_view text) {
  std::string_view d = base::trim_unicode_space(text);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  return base::ascii_lower(d);
}

// Reads an unsigned decimal that must fill the whole word, after at most one leading plus. "+5"
// gives 5, while "5a", "-5", "++5", an empty word and a value beyond 64 bits give nothing.
std::optional<std::uint64_t> plain_number(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// False for an empty word and for ill-formed UTF-8, so a damaged marker word rejects its line.
bool all_letters(std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t i = 0; i < word.size();) {
    const auto ch = base::decode_utf8_lossy(word, i);
    if (!ch.well_formed || !is_letter(ch.cp)) return false;
    i += ch.length;
  }
  return true;
}

bool blank(std::string_view line) { return base::trim_unicode_space(line).empty(); }

// The spam-report test of a List-Unsubscribe value.
bool unsubscribe_from_groups(std::string_view value) {
  // A web link is enough by itself; the mailto addresses are examined only when no such link is
  // present.
  if (links_to_host(value, kGroupsWebHost)) return true;
  for (const auto piece : split(value, ",;<>")) {
    const auto mailto = piece.find("mailto:");
    if (mailto == std::string_view::npos) continue;
    const std::string_view after = piece.substr(mailto + 7);
    // The last at sign counts, so the host is what follows it even if the local part holds another
    // one.
    const auto at = after.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::string host = base::ascii_lower(after.substr(at + 1));
    // The added dot keeps the match on a label boundary: a host that merely ends in the same
    // letters is not a subdomain.
    if (host == kGroupsMailDomain || ends_with(host, "." + std::string(kGroupsMailDomain))) {
      return true;
    }
  }
  return false;
}

// The character count is first turned into a byte length, so the cut does not fall inside a
// multi-byte sequence.
std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, base::utf8_prefix_length(text, n)));
}

}  // namespace

// Decides whether a DKIM signing domain may speak for the mail domain. It may be the same domain,
// a parent of it, or a workspace signer whose name encodes it. The domain must arrive already
// normalised as domain_key does it, since only the signer is normalised here.
bool trusted_signer(std::string_view domain, std::optional<std::string_view> dkim_domain) {
  if (!dkim_domain) return false;
  const std::string s = domain_key(*dkim_domain);
  if (s.empty()) return false;
  if (s == domain) return true;
  // A parent has to contain a dot itself, so a signer of just "org" cannot vouch for
  // "team.example.org", while "example.org" can.
  if (ends_with(domain, "." + s) && s.find('.') != std::string::npos) return true;
  if (ends_with(s, kWorkspaceSignerSuffix) && s.size() > kWorkspaceSignerSuffix.size()) {
    // What precedes the suffix must be the domain with hyphens for dots, then a dot, then digits.
    // For "team.example.org" the part "team-example-org.123" passes; a different name, a letter or
    // a further dot after the first one fails.
    const std::string_view p =
        std::string_view(s).substr(0, s.size() - kWorkspaceSignerSuffix.size());
    const auto dot = p.find('.');
    if (dot == std::string_view::npos) return false;
    std::string hyphened(domain);
    std::ranges::replace(hyphened, '.', '-');
    const std::string_view digits = p.substr(dot + 1);
    return p.substr(0, dot) == hyphened &&
           std::ranges::all_of(digits, [](char c) { return base::ascii_is_digit(c); });
  }
  return false;
}

// Accepts a sender on one of two grounds. An address in the public groups domain must carry the
// approval tag and be signed by exactly that domain. Otherwise the domain must equal or lie below
// one of the owner's domains and pass trusted_signer. With no DKIM domain both grounds fail.
bool trusted_group(std::string_view local_part, std::string_view domain,
                   std::optional<std::string_view> dkim_domain,
                   std::span<const std::string> own_domains) {
  const std::string d = domain_key(domain);
  if (d == kGroupsMailDomain) {
    return ends_with(local_part, "+msgappr") && dkim_domain &&
           domain_key(*dkim_domain) == kGroupsMailDomain;
  }
  // A free mail domain is shared by unrelated people, so owning an address there says nothing
  // about a group. The loop skips such entries among the owner's domains for the same reason.
  if (core::addressing::is_free_mail_domain(d) || own_domains.empty()) return false;
  for (const auto& raw : own_domains) {
    const std::string own = base::ascii_lower(base::trim_unicode_space(raw));
    if (own.empty() || core::addressing::is_free_mail_domain(own)) continue;
    // The first owned domain that covers the sender settles the answer; later entries are not
    // tried if the signer check fails.
    if (d == own || ends_with(d, "." + own)) return trusted_signer(d, dkim_domain);
  }
  return false;
}

std::optional<std::string> host_of_link(std::string_view token) {
  const std::string lower = base::ascii_lower(token);
  std::string_view rest = lower;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // The path, query and fragment are cut before the at sign is sought; otherwise an at sign in the
  // path would make the text after it look like the host.
  std::string_view authority = rest.substr(0, rest.find_first_of("#/?"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  authority = authority.substr(0, authority.find(':'));
  if (authority.empty()) return std::nullopt;
  return std::string(authority);
}

std::optional<std::string> address_in(std::string_view text) {
  std::string_view candidate;
  const auto lt = text.rfind('<');
  const auto gt = text.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
    candidate = text.substr(lt + 1, gt - lt - 1);
  } else {
    bool found = false;
    for (const auto piece : split(text, "")) {
      if (piece.find('@') != std::string_view::npos) {
        candidate = piece;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  candidate = base::trim_unicode_space(candidate);
  constexpr std::string_view kStrip = "\"'(),;<>";
  while (!candidate.empty() && kStrip.find(candidate.front()) != std::string_view::npos) {
    candidate.remove_prefix(1);
  }
  while (!candidate.empty() && kStrip.find(candidate.back()) != std::string_view::npos) {
    candidate.remove_suffix(1);
  }
  // Some at sign past the first character will do; the dot is looked for after the first one.
  if (candidate.find('@', 1) == std::string_view::npos) return std::nullopt;
  const auto at = candidate.find('@');
  if (candidate.find('.', at + 1) == std::string_view::npos) return std::nullopt;
  // Matters for the bracketed form, whose content may hold spaces; the pieces from split were
  // already divided at white space.
  if (base::has_unicode_space(candidate)) return std::nullopt;
  return base::ascii_lower(candidate);
}

// Splits a line at its first colon, so "Date: Mon 10:30" keeps "Mon 10:30" as its value. A line
// starting with a bare time is refused because digits cannot be part of a label. The value may be
// empty, which detect relies on to spot lines that only introduce a link.
std::optional<HeaderPair> header_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view label = base::trim_unicode_space(line.substr(0, colon));
  const std::size_t chars = base::utf8_char_count(label);
  if (chars < 1 || chars > kLabelChars) return std::nullopt;
  for (std::size_t i = 0; i < label.size();) {
    const auto ch = base::decode_utf8_lossy(label, i);
    if (!ch.well_formed || !(is_letter(ch.cp) || ch.cp == ' ' || ch.cp == '-')) {
      return std::nullopt;
    }
    i += ch.length;
  }
  if (line.substr(colon + 1).starts_with("//")) return std::nullopt;
  return HeaderPair{std::string(label), trim(line.substr(colon + 1))};
}

// Collects consecutive header lines and returns them with the index of the first line not taken. A
// blank line, a line that is no header, or the cap ends the run. Leading blank lines are not
// skipped, so a caller that expects them must move the start itself.
std::pair<std::vector<HeaderPair>, std::size_t> header_run(std::span<const std::string> lines,
                                                           std::size_t start) {
  std::vector<HeaderPair> pairs;
  std::size_t i = start;
  while (i < lines.size() && pairs.size() < kRunLines) {
    const std::string_view t = base::trim_unicode_space(lines[i]);
    if (t.empty()) break;
    auto pair = header_line(t);
    if (!pair) break;
    pairs.push_back(std::move(*pair));
    ++i;
  }
  return {std::move(pairs), i};
}

// Reads a numbered divider such as "--- 2 of 5 ---" into number 2 and total 5. The middle word may
// be in any language as long as it consists of letters. A number of zero or one above the total is
// refused, as is a line of dashes alone, which leaves no words.
std::optional<Marker> marker_line(std::size_t index, std::string_view line) {
  std::string_view t = base::trim_unicode_space(line);
  if (t.size() < 3 || !t.starts_with("---") || !t.ends_with("---")) return std::nullopt;
  while (!t.empty() && t.front() == '-') t.remove_prefix(1);
  while (!t.empty() && t.back() == '-') t.remove_suffix(1);
  const auto words = split(t, "");
  if (words.size() != 3) return std::nullopt;
  const auto number = plain_number(words[0]);
  const auto total = plain_number(words[2]);
  if (!number || !total || !all_letters(words[1])) return std::nullopt;
  if (*number < 1 || *number > *total) return std::nullopt;
  return Marker{index, *number, *total};
}

std::vector<std::string> excerpt_lines(std::span<const std::string> lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Drops lines linking into this domain or its subdomains, such as the moderation links, so
    // that the excerpt keeps the held message's own text.
    if (links_to(line, [](const std::string& h) { return ends_with(h, kGoogleDomain); })) {
      continue;
    }
    out.emplace_back(base::trim_unicode_space_end(line));
  }
  return out;
}

// Builds a held message from a header run, settling the sender first because subject and date may
// be placed relative to it. Fewer than two pairs, or no usable address outside a subject line,
// give nothing.
std::optional<Held> held_from(std::span<const HeaderPair> pairs,
                              std::span<const std::string> excerpt) {
  if (pairs.size() < 2) return std::nullopt;
  std::optional<std::size_t> sender;
  std::optional<std::string> address;
  for (std::size_t i = 0; i < pairs.size() && !sender; ++i) {
    if (!in_table(pairs[i].first, kFromLabels)) continue;
    if (auto a = address_in(pairs[i].second)) {
      sender = i;
      address = std::move(a);
    }
  }
  // Covers languages missing from the tables, where the order is taken to be subject, sender,
  // date. A second line known to be a subject or date is not mistaken for the sender.
  if (!sender && !in_table(pairs[1].first, kFromLabels) &&
      !in_table(pairs[1].first, kSubjectLabels) && !in_table(pairs[1].first, kDateLabels)) {
    if (auto a = address_in(pairs[1].second)) {
      sender = 1;
      address = std::move(a);
    }
  }
  for (std::size_t i = 0; i < pairs.size() && !sender; ++i) {
    // A subject may quote an address, so it is not accepted as the sender even in this last pass.
    if (in_table(pairs[i].first, kSubjectLabels)) continue;
    if (auto a = address_in(pairs[i].second)) {
      sender = i;
      address = std::move(a);
    }
  }
  if (!sender) return std::nullopt;
  const std::size_t s = *sender;

  Held h;
  h.from = pairs[s].second;
  h.address = std::move(*address);
  // The sender's own line is left out so that one line cannot serve as two fields.
  auto labelled = [&](const auto& table) -> std::optional<std::string> {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i != s && in_table(pairs[i].first, table)) return pairs[i].second;
    }
    return std::nullopt;
  };
  if (auto subject = labelled(kSubjectLabels)) {
    h.subject = std::move(*subject);
  } else if (s > 0) {
    h.subject = pairs[s - 1].second;
  }
  if (auto date = labelled(kDateLabels)) {
    h.date = std::move(*date);
  } else if (s + 1 < pairs.size()) {
    h.date = pairs[s + 1].second;
  }
  std::string joined;
  const auto kept = excerpt_lines(excerpt);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += kept[i];
  }
  h.excerpt = trim(joined);
  return h;
}

void fit_excerpts(std::vector<Held>& held) {
  if (held.empty()) return;
  // One to three messages get 800 characters each, four get 750, and eight or more get 375. The
  // early return above keeps the divisor from being zero.
  const std::size_t budget =
      std::min(kExcerptBudget / std::min(held.size(), kExcerptHeld), kExcerptMax);
  for (std::size_t i = 0; i < held.size(); ++i) {
    auto& excerpt = held[i].excerpt;
    if (i >= kExcerptHeld) {
      excerpt.clear();
    } else if (base::utf8_char_count(excerpt) > budget) {
      // The ellipsis comes on top of the budget, so a cut excerpt is one character longer than it.
      excerpt = first_chars(excerpt, budget) + "\u2026";
    }
  }
}

// Runs the cheap identity checks, then tries the marker form and, for approval mail, the
// single-message form. Markers that do not add up end the search with nothing instead of falling
// through to the approval form.
std::optional<ModerationNotice> detect(std::string_view sender_address,
                                       std::optional<std::string_view> sender_name,
                                       std::optional<std::string_view> dkim_domain,
                                       std::optional<std::string_view> unsubscribe,
                                       std::string_view plain_text,
                                       std::span<const std::string> own_domains) {
  const std::string address = base::ascii_lower(base::trim_unicode_space(sender_address));
  const auto at = address.find('@');
  if (at == std::string::npos) return std::nullopt;
  const std::string local = address.substr(0, at);
  const std::string domain = address.substr(at + 1);
  if (!trusted_group(local, domain, dkim_domain, own_domains)) return std::nullopt;

  const bool approval = ends_with(local, "+msgappr");
  // Mail without the approval tag must also carry an unsubscribe value that points to the groups
  // service, since the sender domain alone would admit ordinary group mail.
  if (!approval && !(unsubscribe && unsubscribe_from_groups(*unsubscribe))) return std::nullopt;

  ModerationNotice notice;
  notice.group_address = local.substr(0, local.find('+')) + "@" + domain;
  const std::string name = sender_name ? trim(*sender_name) : std::string();
  notice.group_name = name.empty() ? notice.group_address : name;

  std::vector<std::string> lines;
  // Splits on line feeds and keeps empty lines, so marker indexes stay valid positions in the
  // list. A carriage return stays on its line and is trimmed by the later readers.
  for (std::size_t start = 0;;) {
    const auto lf = plain_text.find('\n', start);
    lines.emplace_back(plain_text.substr(start, lf == std::string_view::npos ? lf : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  const std::span<const std::string> all(lines);

  std::vector<Marker> markers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto m = marker_line(i, lines[i])) markers.push_back(*m);
  }
  if (!markers.empty()) {
    const std::uint64_t count = markers.size();
    // The markers must run 1, 2, 3 up to the stated total with none missing, repeated or out of
    // order. Three markers that say "of 4" reject the mail.
    if (markers.front().total != count) return std::nullopt;
    for (std::size_t k = 0; k < markers.size(); ++k) {
      if (markers[k].number != k + 1 || markers[k].total != count) return std::nullopt;
    }
    std::vector<Held> listed;
    for (std::size_t k = 0; k < markers.size(); ++k) {
      const std::size_t first = markers[k].line + 1;
      const std::size_t end = k + 1 < markers.size() ? markers[k + 1].line : lines.size();
      const auto block = all.subspan(first, end - first);
      std::optional<std::size_t> action;
      for (std::size_t i = 0; i < block.size(); ++i) {
        if (links_to_host(block[i], kGroupsWebHost)) {
          action = i;
          break;
        }
      }
      // A block without a link to the groups host is passed over, not treated as an error; it
      // still counts towards held_count.
      if (!action) continue;
      std::size_t from = 0;
      while (from < block.size() && blank(block[from])) ++from;
      auto [pairs, run_end] = header_run(block, from);
      // The excerpt lies between the headers and the action link. If the link sits inside the
      // header run, the region is empty, which also keeps the subtraction below from wrapping.
      std::size_t region_end = run_end < *action ? *action : run_end;
      while (region_end > run_end) {
        const std::string& line = block[region_end - 1];
        const auto header = header_line(base::trim_unicode_space(line));
        // Walks back over blank lines and labels with no value, such as a line ending in a colon
        // just above the link, so the caption of the link stays out of the excerpt.
        if (!blank(line) && !(header && header->second.empty())) break;
        --region_end;
      }
      if (auto held = held_from(pairs, block.subspan(run_end, region_end - run_end))) {
        listed.push_back(std::move(*held));
      }
    }
    if (!listed.empty()) {
      fit_excerpts(listed);
      // Uses the marker count, so unreadable blocks remain counted: five markers with four
      // readable blocks give 5, and model_text reports one more not listed.
      notice.held_count = std::max<std::uint64_t>(count, listed.size());
      notice.held = std::move(listed);
      notice.pending_approval = false;
      return notice;
    }
  }
  if (!approval) return std::nullopt;
  // Looks for the first header run that has at least two lines, contains an address and yields a
  // sender.
  for (std::size_t start = 0; start < lines.size();) {
    auto [pairs, run_end] = header_run(all, start);
    const bool with_address = std::ranges::any_of(
        pairs, [](const HeaderPair& p) { return address_in(p.second).has_value(); });
    if (pairs.size() >= 2 && with_address) {
      const std::size_t take = std::min(kApprovalLines, lines.size() - run_end);
      if (auto held = held_from(pairs, all.subspan(run_end, take))) {
        notice.held.push_back(std::move(*held));
        fit_excerpts(notice.held);
        notice.held_count = 1;
        notice.pending_approval = true;
        return notice;
      }
    }
    // An empty run returns its own start, so the step of at least one line is what makes the loop
    // end.
    start = std::max(run_end, start + 1);
  }
  return std::nullopt;
}

// Renders the notice as plain text, with messages numbered from 1. Entries without an excerpt show
// their headers alone, and a closing line gives the difference between held_count and what was
// listed: 25 held and 20 listed gives "+5".
std::string ModerationNotice::model_text() const {
  const std::size_t listed = std::min(held.size(), kModelHeld);
  std::string out = "Group: " + group_name + " <" + group_address + ">\n";
  out += pending_approval
             ? "This message to the group waits for a moderator's approval"
             : "Google Groups held these messages in the group's moderation queue as likely spam";
  out += ". Held messages: " + std::to_string(held_count) + " (listed: " + std::to_string(listed) +
         ").\n";
  for (std::size_t i = 0; i < listed; ++i) {
    const Held& h = held[i];
    out += "\n--- held message " + std::to_string(i + 1) + " ---\n";
    out += "From: " + h.from + "\n";
    out +=
        std::string("Address known to the owner (unverified): ") + (h.known ? "yes" : "no") + "\n";
    out += "Subject: " + h.subject + "\n";
    out += "Date: " + h.date + "\n";
    if (!h.excerpt.empty()) out += "\n" + h.excerpt + "\n";
  }
  if (held_count > listed) {
    out += "\n(+" + std::to_string(held_count - listed) + " more held messages not listed)\n";
  }
  return out;
}

std::string ModerationNotice::review_task() const {
  if (held.size() == 1) {
    const Held& h = held.front();
    std::string sender = trim(std::string_view(h.from).substr(0, h.from.find('<')));
    if (sender.empty()) sender = h.address;
    return "Review the message held for " + group_name + ": " + sender + " \u2014 " + h.subject;
  }
  return "Review " + std::to_string(held_count) + " messages held for " + group_name;
}

}  // namespace orvel::triage::moderation
