// The body pipeline's display document of real-shaped replies: render, split, mark.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvel/extract/quote_html.h"
#include "orvel/html/dom.h"
#include "orvel/html/quote_wrap.h"
#include "orvel/html/render.h"

namespace orvel::extract {
namespace {

// A file that cannot be opened reads as an empty string, which the test's ASSERT_FALSE catches for
// inputs. Binary mode keeps line ends as stored.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string display(std::string_view html, quote::html::HtmlSplit& split) {
  const html::RenderInput input{html, "m7", std::nullopt};
  const auto body = html::render::render_with(input, [&] {
    auto b = html::render::render_on_current_thread(input, html::RenderOptions{});
    // The split reads the rendered HTML, not the raw input, and its marks are applied to that same
    // string; changing b.html in between would leave them describing another document.
    split = quote::html::split_html(b.html, SplitContext{});
    std::vector<html::quote_wrap::Mark> marks;
    marks.reserve(split.marks.size());
    for (const auto& m : split.marks) marks.push_back({m.element, m.signature, m.wrap});
    html::quote_wrap::Apply apply(marks);
    b.html = html::dom::rewrite(b.html, apply);
    return b;
  });
  return body.html;
}

TEST(DisplayDocumentTest, RepliesOfCommonMailPrograms) {
  for (std::string name : {"gmail", "outlook", "apple", "thunderbird", "yahoo", "plain_markers"}) {
    const auto input = read_file("tests/data/replies/" + name + ".html");
    ASSERT_FALSE(input.empty()) << name;
    quote::html::HtmlSplit split;
    const auto html = display(input, split);
    // The split's results join the HTML, so a changed method or signature fails even when the
    // markup is equal.
    const auto actual = html + "\nbody: " + split.body_text +
                        "\nmethod: " + std::to_string(static_cast<int>(split.method)) +
                        "\nsignature: " + (split.signature ? "yes" : "no") + "\n";
    const auto golden_path = "tests/data/replies/" + name + ".golden";
    // Any value of the variable, even an empty one, rewrites the golden file. The temporary stream
    // closes before the file is read back below.
    if (std::getenv("ORVEL_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path) << actual;
    EXPECT_EQ(actual, read_file(golden_path)) << name;
  }
}

}  // namespace
}  // namespace orvel::extract
