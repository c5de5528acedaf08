// orvel-fake-llm: the fake model provider as a program, for trying the AI features of a
// development build without a provider account. It makes a throw-away certificate in the
// folder given, prints its base URL on one line and serves the provider's real wire format
// over TLS until SIGINT or SIGTERM, telling each request on stderr (method, path, status,
// and for a model call the model and what it answered) unless --quiet. orvel reaches it with
// ORVEL_LLM_ORIGIN set to that URL and ORVEL_LLM_CA_FILE to the certificate.
//
//   orvel-fake-llm /tmp/fake-llm                    # prints https://127.0.0.1:<port>
//   orvel-fake-llm --provider openai /tmp/fake-llm  # OpenAI's Responses API and embeddings
//
// Every answer is computed from the request (orvel/testing/fake_llm_answers.h); key checks are
// accepted.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/testing/fake_llm.h"
#include "orvel/testing/fake_llm_answers.h"
#include "orvel/testing/stop_signals.h"
#include "orvel/testing/tls_files.h"

namespace {

using nlohmann::json;
using orvel::testing::FakeAnswer;
using orvel::testing::FakeLlmServer;

struct Options {
  FakeLlmServer::Kind kind = FakeLlmServer::Kind::kAnthropic;
  std::string provider = "anthropic";
  std::filesystem::path folder;
  bool quiet = false;
  bool help = false;
};

constexpr const char* kUsage =
    "usage: orvel-fake-llm [--provider anthropic|openai|openrouter] [--quiet] <folder for its "
    "certificate>\n";

constexpr const char* kHelp =
    "A loopback stand-in for a model provider, speaking its real wire format over TLS.\n"
    "It makes a throw-away certificate (cert.pem) in the folder given, prints its origin\n"
    "(https://127.0.0.1:<port>) on standard output and serves until SIGINT or SIGTERM. orvel\n"
    "talks to it when ORVEL_LLM_ORIGIN names that origin and ORVEL_LLM_CA_FILE the certificate.\n"
    "Every answer is computed from the request: the mail sorting tool gets a verdict that\n"
    "follows the mail (a newsletter or promotion is bullshit with a one-line summary, a\n"
    "notification notifications, a bill or statement paper_trail, a person's mail primary),\n"
    "any other tool the smallest input its schema admits; key checks are accepted.\n"
    "\n"
    "  --provider NAME  anthropic (default), openai (Responses API and embeddings) or\n"
    "                   openrouter\n"
    "  --quiet          do not tell each request\n"
    "  --help           this text\n"
    "\n"
    "Each request served is one line on standard error:\n"
    "  orvel-fake-llm: POST /v1/messages 200 claude-haiku-5-5: tool classify_email primary\n";

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--provider" && i + 1 < argc) {
      options.provider = argv[++i];
      if (options.provider == "anthropic") {
        options.kind = FakeLlmServer::Kind::kAnthropic;
      } else if (options.provider == "openai") {
        options.kind = FakeLlmServer::Kind::kOpenAi;
      } else if (options.provider == "openrouter") {
        options.kind = FakeLlmServer::Kind::kOpenRouter;
      } else {
        return std::nullopt;
      }
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    } else if (!arg.starts_with("--") && options.folder.empty()) {
      options.folder = arg;
    } else {
      return std::nullopt;
    }
  }
  if (options.folder.empty()) return std::nullopt;
  return options;
}

// What the request on this server thread was answered, for its line: the handler computes
// the answer and the line is told once the answer is written, on the same thread.
thread_local std::string answered;

// Each answer as the fake computes it.
FakeAnswer answer_for(const json& body) {
  const std::string model = body.is_object() ? body.value("model", std::string("?")) : "?";
  auto answer = orvel::testing::computed_answer(body);
  answered = model + ": " + (answer.tool ? "tool " + *answer.tool : std::string("text"));
  if (answer.tool && *answer.tool == orvel::testing::kSortingTool) {
    answered += " " + orvel::testing::sorted_category(answer);
  }
  return answer;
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
  const orvel::testing::StopSignals stop;

  std::error_code ec;
  std::filesystem::create_directories(options->folder, ec);
  if (ec) {
    std::fprintf(stderr, "orvel-fake-llm: cannot make %s: %s\n", options->folder.c_str(),
                 ec.message().c_str());
    return 1;
  }
  const auto tls = orvel::testing::make_self_signed_cert(options->folder);
  FakeLlmServer server(options->kind, tls);
  server.respond(answer_for);
  if (!options->quiet) {
    server.on_served([](const std::string& method, const std::string& path, int status) {
      std::fprintf(stderr, "orvel-fake-llm: %s %s %d%s%s\n", method.c_str(), path.c_str(), status,
                   answered.empty() ? "" : " ", answered.c_str());
      answered.clear();
    });
  }
  // The key checks: a model list for Anthropic and OpenAI, an unlimited key for OpenRouter.
  server.reply("/v1/models", 200, {{"data", json::array()}});
  server.reply("/api/v1/key", 200, {{"data", {{"limit_remaining", nullptr}}}});
  std::printf("%s\n", server.origin().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "orvel-fake-llm: %s at %s, certificate %s\n", options->provider.c_str(),
               server.origin().c_str(), tls.cert.c_str());
  stop.wait();
  std::fprintf(stderr, "orvel-fake-llm: stopped after %zu requests\n", server.count());
  return 0;
}
