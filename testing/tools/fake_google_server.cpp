// orvel-fake-google: the fake Google server as a program, for trying the real sign-in and
// sync paths of a development build without Google. It writes the client file of the one
// client it knows to the path given, prints its base URL on one line, and serves until
// SIGINT or SIGTERM. With --messages it serves a generated mailbox of that many messages.
//
//   orvel-fake-google /tmp/client.json                     # prints http://127.0.0.1:<port>
//   orvel-fake-google --messages 3000 --seed 7 /tmp/client.json
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"

namespace {

struct Options {
  std::string client_file;
  std::optional<orvel::testing::MailboxShape> generated;
  std::string owner = "demo@example.com";
};

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  orvel::testing::MailboxShape shape;
  bool generate = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if ((arg == "--messages" || arg == "--seed") && has_value) {
      const auto value = number(argv[++i]);
      if (!value) return std::nullopt;
      if (arg == "--messages") {
        shape.messages = static_cast<std::size_t>(*value);
        generate = true;
      } else {
        shape.seed = *value;
      }
    } else if (arg == "--owner" && has_value) {
      options.owner = argv[++i];
    } else if (!arg.starts_with("--") && options.client_file.empty()) {
      options.client_file = arg;
    } else {
      return std::nullopt;
    }
  }
  if (options.client_file.empty()) return std::nullopt;
  shape.owner = options.owner;
  if (generate) options.generated = shape;
  return options;
}

void fill(orvel::testing::FakeMailbox& box, const Options& options) {
  if (options.generated) {
    const auto made = orvel::testing::generate_mailbox(box, *options.generated);
    std::fprintf(stderr, "orvel-fake-google: %zu messages in %zu threads for %s\n", made.messages,
                 made.threads, options.owner.c_str());
    return;
  }
  box.email = options.owner;
  box.add_label({.id = "INBOX", .name = "INBOX", .type = "system"});
  box.add_message({.id = "m1",
                   .thread_id = "t1",
                   .label_ids = {"INBOX"},
                   .raw = orvel::testing::FakeMailbox::make_raw(
                       {{"From", "Ann <ann@example.org>"}, {"Subject", "Welcome"}}, "Hello.")});
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: orvel-fake-google [--messages N] [--seed S] [--owner ADDRESS] "
                 "<client file to write>\n");
    return 2;
  }
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  orvel::testing::FakeGoogle google;
  google.mailbox([&](orvel::testing::FakeMailbox& box) { fill(box, *options); });
  const orvel::testing::FakeOAuth client;
  std::ofstream(options->client_file) << nlohmann::json{{"installed",
                                                         {{"client_id", client.client_id},
                                                          {"client_secret", client.client_secret}}}}
                                             .dump();
  std::printf("%s\n", google.base_url().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  while (sigwait(&quit, &signal_number) != 0) {
  }
  return 0;
}
