// Shared helpers of the html tests: small visitors that the walk tests and others reuse.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/html/dom.h"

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

// Keeps everything as it is.
inline std::string keep_all(std::string_view html) {
  ScriptedVisitor visitor;
  return dom::rewrite(html, visitor);
}

}  // namespace orvel::html::testing
