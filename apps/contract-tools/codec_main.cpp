// orvel-codec [--text] TYPE: reads one JSON text of the contract type TYPE from standard
// input and prints what was read, as the value writer's JSON (--text: the text writer's).
// Exit 0 on success; 1 with the reader's message when the input does not read; 2 for an
// unknown type or bad usage.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/contract/catalogue.h"

namespace {

int usage() {
  std::cerr << "usage: orvel-codec [--text] TYPE < input.json\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvel::contract;
  bool text = false;
  std::string_view type_name;
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    if (arg == "--text") {
      text = true;
    } else if (type_name.empty() && !arg.starts_with("-")) {
      type_name = arg;
    } else {
      return usage();
    }
  }
  if (type_name.empty()) return usage();
  const TypeInfo* type = catalogue().find(type_name);
  if (type == nullptr) {
    std::cerr << "unknown type: " << type_name << '\n';
    return 2;
  }
  const std::string input{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};
  DynamicValue value(*type);
  if (auto err = detail::read_text(*type, input, value.get())) {
    std::string message = err->message;
    for (char& c : message) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::cout << message << '\n';
    return 1;
  }
  if (text) {
    std::string out;
    if (auto err = detail::write_text(*type, value.get(), out)) {
      std::cerr << "output encoding failed: " << err->message << '\n';
      return 1;
    }
    std::cout << out << '\n';
    return 0;
  }
  nlohmann::json out;
  if (auto err = detail::write_value(*type, value.get(), out)) {
    std::cerr << "output encoding failed: " << err->message << '\n';
    return 1;
  }
  std::cout << out.dump() << '\n';
  return 0;
}
