// orvel-fake-google: the fake Google server as a program, for trying the real sign-in path
// of a development build without Google. It writes the client file of the one client it
// knows to the path given, prints its base URL on one line, and serves until SIGINT or
// SIGTERM.
//
//   orvel-fake-google /tmp/client.json     # prints http://127.0.0.1:<port>
#include <signal.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "orvel/testing/fake_google.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvel-fake-google <client file to write>\n");
    return 2;
  }
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  orvel::testing::FakeGoogle google;
  google.mailbox([](orvel::testing::FakeMailbox& box) {
    box.email = "demo@example.com";
    box.add_label({.id = "INBOX", .name = "INBOX", .type = "system"});
    box.add_message({.id = "m1",
                     .thread_id = "t1",
                     .label_ids = {"INBOX"},
                     .raw = orvel::testing::FakeMailbox::make_raw(
                         {{"From", "Ann <ann@example.org>"}, {"Subject", "Welcome"}}, "Hello.")});
  });
  const orvel::testing::FakeOAuth client;
  std::ofstream(argv[1]) << nlohmann::json{{"installed",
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
