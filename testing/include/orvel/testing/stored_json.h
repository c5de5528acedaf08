// Damaged copies of a stored JSON text, for tests of the readers of stored columns.
//
//   for (const auto& d : orvel::testing::not_json_copies(R"({"done":true})")) {
//     exec("UPDATE setting SET value_json = " + orvel::testing::sql_text(d.text));
//     ...  // d.text must read as a text that is not JSON
//   }
//
// A JSON document parser may take each of these (it passes over a byte-order mark, stops at
// a NUL and has no nesting limit), but none is a JSON text: no reader of a stored column may
// take them for the value they were made from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::testing {

struct DamagedJson {
  const char* what;
  std::string text;
};

// The nesting copy puts a member 200 levels deep into the first object of `text`, so that
// only the depth is wrong; with no object, an element into the array, and a lone scalar is
// wrapped in 200 arrays.
[[nodiscard]] inline std::vector<DamagedJson> not_json_copies(std::string_view text) {
  const std::string sample(text);
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string nested;
  if (auto brace = sample.find('{'); brace != std::string::npos) {
    const bool empty = sample.find_first_not_of(" \t\r\n", brace + 1) == sample.find('}', brace);
    nested = sample.substr(0, brace + 1) + "\"deep\":" + deep + (empty ? "" : ",") +
             sample.substr(brace + 1);
  } else if (sample.starts_with('[')) {
    nested = "[" + deep + (sample == "[]" ? "" : ",") + sample.substr(1);
  } else {
    nested = std::string(200, '[') + sample + std::string(200, ']');
  }
  return {
      {"a byte-order mark before", "\xEF\xBB\xBF" + sample},
      {"a NUL after", sample + std::string(1, '\0')},
      {"200 levels of nesting", nested},
      {"a no-break space after", sample + "\u00A0"},
  };
}

// An SQL expression of `text` as TEXT, byte for byte (a NUL included).
[[nodiscard]] inline std::string sql_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "CAST(X'";
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out + "' AS TEXT)";
}

}  // namespace orvel::testing
