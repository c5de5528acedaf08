// orvel-codec [--text] TYPE: reads one JSON text of the contract type TYPE from standard
// input and prints what was read, as the value writer's JSON (--text: the text writer's).
// Exit 0 on success; 1 with the reader's message when the input does not read, or when
// standard input itself cannot be read; 2 for an unknown type or bad usage.
//
// orvel-codec --batch: answers many such runs in one process. Each line of standard input
// is one run, {"args": [...], "input": "..."}; each answer is one line,
// {"status": n, "stdout": "...", "stderr": "..."}, exactly what the separate run would
// have exited with and printed. Exit 0 once every line is answered; 1 when standard input
// cannot be read.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/contract/catalogue.h"

namespace {

using orvel::contract::DynamicValue;
using orvel::contract::TypeInfo;

int usage(std::ostream& err) {
  err << "usage: orvel-codec [--text] TYPE < input.json\n"
         "       orvel-codec --batch < runs.jsonl\n";
  return 2;
}

int unreadable_input(std::ostream& err) {
  err << "standard input cannot be read\n";
  return 1;
}

// One run: the arguments after the program name and the whole standard input.
int run(const std::vector<std::string>& args, std::string_view input, std::ostream& out,
        std::ostream& err) {
  namespace detail = orvel::contract::detail;
  bool text = false;
  std::string_view type_name;
  for (const std::string& arg : args) {
    if (arg == "--text") {
      text = true;
    } else if (type_name.empty() && !arg.starts_with("-")) {
      type_name = arg;
    } else {
      return usage(err);
    }
  }
  if (type_name.empty()) return usage(err);
  const TypeInfo* type = orvel::contract::catalogue().find(type_name);
  if (type == nullptr) {
    err << "unknown type: " << type_name << '\n';
    return 2;
  }
  DynamicValue value(*type);
  if (auto error = detail::read_text(*type, input, value.get())) {
    std::string message = error->message;
    for (char& c : message) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    out << message << '\n';
    return 1;
  }
  if (text) {
    std::string written;
    if (auto error = detail::write_text(*type, value.get(), written)) {
      err << "output encoding failed: " << error->message << '\n';
      return 1;
    }
    out << written << '\n';
    return 0;
  }
  nlohmann::json written;
  if (auto error = detail::write_value(*type, value.get(), written)) {
    err << "output encoding failed: " << error->message << '\n';
    return 1;
  }
  out << written.dump() << '\n';
  return 0;
}

// The arguments and input of one batch line; none when the line is not such a request.
bool read_request(const std::string& line, std::vector<std::string>& args, std::string& input) {
  const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  if (!request.is_object() || !request.contains("args") || !request.contains("input")) {
    return false;
  }
  const nlohmann::json& list = request.at("args");
  const nlohmann::json& text = request.at("input");
  if (!list.is_array() || !text.is_string()) return false;
  args.clear();
  for (const nlohmann::json& arg : list) {
    if (!arg.is_string()) return false;
    args.push_back(arg.get<std::string>());
  }
  input = text.get<std::string>();
  return true;
}

int run_batch() {
  std::string line;
  std::vector<std::string> args;
  std::string input;
  while (std::getline(std::cin, line)) {
    std::ostringstream out;
    std::ostringstream err;
    int status = 2;
    if (read_request(line, args, input)) {
      status = run(args, input, out, err);
    } else {
      err << "bad batch line: expected {\"args\": [...], \"input\": \"...\"}\n";
    }
    const nlohmann::json answer = {
        {"status", status}, {"stdout", out.str()}, {"stderr", err.str()}};
    // The answer is JSON whatever bytes a message quotes: bad UTF-8 reads as U+FFFD.
    std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  std::cout.flush();
  // A read error ends the lines as the end of the input does: not every run was answered.
  if (std::ferror(stdin)) return unreadable_input(std::cerr);
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (args.size() == 1 && args.front() == "--batch") return run_batch();
  const std::string input{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};
  // Standard input reads through C's stream, which takes a read error for the end.
  if (std::ferror(stdin)) return unreadable_input(std::cerr);
  return run(args, input, std::cout, std::cerr);
}
