// Shared helpers of the html tests: small visitors that the walk tests and others reuse.
#pragma once

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/html/dom.h"
#include "orvel/html/links.h"

namespace orvel::html::testing {

// A visitor whose decision per element is a function; records open and close calls.
struct ScriptedVisitor : dom::Visitor {
  std::function<dom::OpenResult(std::uint32_t, std::string_view, dom::Attrs&, const dom::Ctx&)>
      on_open;
  std::vector<std::string> log;

  dom::OpenResult open(std::uint32_t index, std::string_view name, dom::Attrs& attrs,
                       const dom::Ctx& ctx) override {
    log.push_back("open " + std::string(name) + " " + std::to_string(index));
    if (on_open) return on_open(index, name, attrs, ctx);
    return {};
  }
  void close(std::uint32_t index, std::string_view name, const dom::Ctx&) override {
    log.push_back("close " + std::string(name) + " " + std::to_string(index));
  }
};

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps everything as it is.
inline std::string keep_all(std::string_view html) {
  ScriptedVisitor visitor;
  return dom::rewrite(html, visitor);
}

// Stand-in domain rules over a handful of suffixes, for link tests that must not depend on
// the public-suffix data of the mail library.
inline const links::DomainRules& test_domain_rules() {
  static const std::vector<std::string> kSuffixes = {
      "com", "net", "org",  "io", "me", "gl", "be", "mp",  "lu",    "ms",
      "to",  "co",  "page", "de", "fr", "it", "es", "gle", "co.uk", "appspot.com"};
  static const auto suffix_of = [](std::string_view raw) -> std::optional<std::string> {
    std::string lower(raw);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string_view host = lower;
    std::string best;
    for (const auto& s : kSuffixes) {
      if ((host == s || (host.size() > s.size() && host.ends_with(s) &&
                         host[host.size() - s.size() - 1] == '.')) &&
          s.size() > best.size()) {
        best = s;
      }
    }
    if (best.empty()) return std::nullopt;
    return best;
  };
  static const links::DomainRules rules{
      [](std::string_view host) -> std::optional<std::string> {
        auto suffix = suffix_of(host);
        if (!suffix || host.size() <= suffix->size()) return std::nullopt;
        std::string_view rest = host.substr(0, host.size() - suffix->size() - 1);
        const std::size_t dot = rest.rfind('.');
        return std::string(dot == std::string_view::npos ? rest : rest.substr(dot + 1)) + "." +
               *suffix;
      },
      [](std::string_view host) -> std::optional<std::string> {
        for (char c : host) {
          if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        }
        return std::string(host);
      },
      [](std::string_view host) { return suffix_of(host).has_value(); },
  };
  return rules;
}

}  // namespace orvel::html::testing
