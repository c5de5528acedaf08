// orvel-fake-google: the fake Google server as a program, for trying the real sign-in and
// sync paths of a development build without Google. It writes the client file of the one
// client it knows to the path given, prints its base URL on one line, and serves until
// SIGINT or SIGTERM. With --messages it serves a generated mailbox of that many messages
// (short bodies, or with --real-shaped mail shaped like a real mailbox's, about 15 KB each,
// or with --person a person's mailbox of letters of hundreds of words, see MailboxShape);
// with --maildir the messages of a folder of RFC 5322 files (a Maildir, or one ".eml" per
// message), their bytes and dates as they are.
// With --state its grants (the refresh tokens it issued) outlive it: they are read from
// that folder at start and written back at exit, so a client signed in earlier refreshes.
// It tells each request it serves on stderr, one line (method, path, status; for a send the
// recipient and subject), unless --quiet. With --write-maildir it serves nothing: it writes the
// generated mailbox into that folder as a Maildir (which --maildir, or a benchmark, reads
// back) and exits.
//
//   orvel-fake-google /tmp/client.json                     # prints http://127.0.0.1:<port>
//   orvel-fake-google --messages 3000 --seed 7 --state /tmp/fake /tmp/client.json
//   orvel-fake-google --maildir ~/Maildir --owner me@example.org /tmp/client.json
//   orvel-fake-google --messages 20000 --person --write-maildir /tmp/person-maildir
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"
#include "orvel/testing/maildir.h"
#include "orvel/testing/stop_signals.h"

namespace {

struct Options {
  std::string client_file;
  std::optional<orvel::testing::MailboxShape> generated;
  std::string owner = "demo@example.com";
  std::optional<std::filesystem::path> state;
  std::optional<std::filesystem::path> maildir;
  std::optional<std::filesystem::path> write_maildir;
  bool quiet = false;
  bool help = false;
};

constexpr const char* kUsage =
    "usage: orvel-fake-google [--messages N [--seed S] [--real-shaped | --person] | --maildir DIR] "
    "[--owner ADDRESS] [--state DIR] [--quiet] <client file to write>\n"
    "       orvel-fake-google --messages N [--seed S] [--real-shaped | --person] [--owner ADDRESS] "
    "--write-maildir DIR\n";

constexpr const char* kHelp =
    "A loopback stand-in for Google's Gmail, Calendar and People APIs and its sign-in.\n"
    "It writes the OAuth client file of the one client it knows to the path given, prints its\n"
    "base URL (http://127.0.0.1:<port>) on standard output and serves until SIGINT or SIGTERM.\n"
    "\n"
    "  --messages N     serve a generated mailbox of N short messages\n"
    "  --seed S         the generator's seed (default 1)\n"
    "  --real-shaped    generate mail shaped like a real mailbox's (about 15 KB a message)\n"
    "  --person         generate a person's mailbox: letters of 200 to 3,000 words of an\n"
    "                   8,000-word vocabulary, a fifth with HTML, one in twenty with files,\n"
    "                   all from the last 30 days\n"
    "  --write-maildir DIR  write the generated mailbox into DIR as a Maildir and exit\n"
    "  --maildir DIR    serve the messages of a Maildir, or a folder of one .eml per message\n"
    "  --owner ADDRESS  the mailbox's address (default demo@example.com); with --maildir,\n"
    "                   mail from it is Sent\n"
    "  --state DIR      keep the refresh tokens issued in DIR, so a later run honours them\n"
    "  --quiet          do not tell each request\n"
    "  --help           this text\n"
    "\n"
    "Each request served is one line on standard error:\n"
    "  orvel-fake-google: GET /gmail/v1/users/me/profile 200\n"
    "  orvel-fake-google: POST /gmail/v1/users/me/messages/send 200 to <address> "
    "subject <subject>\n";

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
    } else if (arg == "--real-shaped") {
      shape.bodies = orvel::testing::MailboxShape::Bodies::kRealShaped;
    } else if (arg == "--person") {
      shape.bodies = orvel::testing::MailboxShape::Bodies::kPerson;
    } else if (arg == "--write-maildir" && has_value) {
      options.write_maildir = std::filesystem::path(argv[++i]);
    } else if (arg == "--owner" && has_value) {
      options.owner = argv[++i];
    } else if (arg == "--maildir" && has_value) {
      options.maildir = std::filesystem::path(argv[++i]);
    } else if (arg == "--state" && has_value) {
      options.state = std::filesystem::path(argv[++i]);
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    } else if (!arg.starts_with("--") && options.client_file.empty()) {
      options.client_file = arg;
    } else {
      return std::nullopt;
    }
  }
  if (generate && options.maildir) return std::nullopt;
  // Writing a Maildir needs a mailbox to write and serves no client.
  if (options.write_maildir ? !generate || !options.client_file.empty()
                            : options.client_file.empty()) {
    return std::nullopt;
  }
  shape.owner = options.owner;
  if (generate) options.generated = shape;
  return options;
}

bool fill(orvel::testing::FakeMailbox& box, const Options& options) {
  if (options.maildir) {
    box.email = options.owner;
    const auto loaded = orvel::testing::load_maildir(box, *options.maildir);
    if (!loaded) {
      std::fprintf(stderr, "orvel-fake-google: %s\n", loaded.error().c_str());
      return false;
    }
    std::fprintf(stderr, "orvel-fake-google: %zu messages in %zu threads for %s (%zu skipped)\n",
                 loaded->messages, loaded->threads, options.owner.c_str(), loaded->skipped);
    return true;
  }
  if (options.generated) {
    const auto made = orvel::testing::generate_mailbox(box, *options.generated);
    std::fprintf(stderr, "orvel-fake-google: %zu messages in %zu threads for %s\n", made.messages,
                 made.threads, options.owner.c_str());
    return true;
  }
  box.email = options.owner;
  box.add_label({.id = "INBOX", .name = "INBOX", .type = "system"});
  box.add_message({.id = "m1",
                   .thread_id = "t1",
                   .label_ids = {"INBOX"},
                   .raw = orvel::testing::FakeMailbox::make_raw(
                       {{"From", "Ann <ann@example.org>"}, {"Subject", "Welcome"}}, "Hello.")});
  return true;
}

std::filesystem::path grants_file(const std::filesystem::path& state) {
  return state / "grants.json";
}

std::map<std::string, std::string> read_grants(const std::filesystem::path& state) {
  std::ifstream in(grants_file(state));
  const auto grants = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!grants.is_object()) return {};
  std::map<std::string, std::string> out;
  for (const auto& [token, scope] : grants.items()) {
    if (scope.is_string()) out[token] = scope.get<std::string>();
  }
  return out;
}

void write_grants(const std::filesystem::path& state,
                  const std::map<std::string, std::string>& grants) {
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  const auto file = grants_file(state);
  const auto partial = std::filesystem::path(file).concat(".partial");
  std::ofstream(partial) << nlohmann::json(grants).dump();
  std::filesystem::rename(partial, file, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (options && options->help) {
    std::printf("%s\n%s", kUsage, kHelp);
    return 0;
  }
  if (!options) {
    std::fprintf(stderr, "%s(--help tells more)\n", kUsage);
    return 2;
  }
  if (options->write_maildir) {
    orvel::testing::FakeMailbox box;
    const auto made = orvel::testing::generate_mailbox(box, *options->generated);
    const auto written = orvel::testing::write_maildir(box, *options->write_maildir);
    if (!written) {
      std::fprintf(stderr, "orvel-fake-google: %s\n", written.error().c_str());
      return 1;
    }
    std::fprintf(stderr, "orvel-fake-google: wrote %zu messages in %zu threads for %s to %s\n",
                 *written, made.threads, options->owner.c_str(),
                 options->write_maildir->string().c_str());
    return 0;
  }
  const orvel::testing::StopSignals stop;

  orvel::testing::FakeGoogle google;
  bool filled = false;
  google.mailbox([&](orvel::testing::FakeMailbox& box) { filled = fill(box, *options); });
  if (!filled) return 1;
  if (!options->quiet) {
    google.on_served([](const orvel::testing::ServedRequest& served) {
      std::fprintf(stderr, "orvel-fake-google: %s %s %d%s%s\n", served.method.c_str(),
                   served.path.c_str(), served.status, served.note.empty() ? "" : " ",
                   served.note.c_str());
    });
  }
  if (options->state) {
    google.oauth([&](orvel::testing::FakeOAuth& oauth) {
      oauth.granted_refresh = read_grants(*options->state);
    });
  }
  const orvel::testing::FakeOAuth client;
  std::ofstream(options->client_file) << nlohmann::json{{"installed",
                                                         {{"client_id", client.client_id},
                                                          {"client_secret", client.client_secret}}}}
                                             .dump();
  std::printf("%s\n", google.base_url().c_str());
  std::fflush(stdout);
  stop.wait();
  if (options->state) {
    std::map<std::string, std::string> grants;
    google.oauth([&](orvel::testing::FakeOAuth& oauth) { grants = oauth.granted_refresh; });
    write_grants(*options->state, grants);
  }
  return 0;
}
