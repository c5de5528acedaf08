// The hosted-service link of the language-model layer as the hosted broker sees it: the
// configured origin, whether the stored hosted key belongs to it, whether the service
// offers Gmail, and the Gmail sign-in, which is the computer's sign-in link with the Gmail
// scope added and the Google grant of its reply handed back. Runtime assembly puts it into
// the LateLlmLink once the language-model service exists.
//
//   late_link->set(std::make_shared<LlmGmailLink>(keys, device_ids));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvel/runtime/broker.h"

namespace orvel::llm {
class ProviderKeys;
class NonceSource;
}  // namespace orvel::llm

namespace orvel::runtime {

class LlmGmailLink final : public OrvelGmailLink {
 public:
  LlmGmailLink(std::shared_ptr<llm::ProviderKeys> keys,
               std::shared_ptr<llm::NonceSource> device_ids, std::string service_name = "orvel");

  std::optional<std::string> origin() override;
  bool key_bound() override;
  std::optional<bool> broker_available() override;
  AuthResult<TokenGrant> link_gmail(bool read_only, std::optional<std::string> login_hint,
                                    std::shared_ptr<ShellHost> shell, CancelToken cancel,
                                    std::shared_ptr<AuthProgress> progress) override;

 private:
  std::shared_ptr<llm::ProviderKeys> keys_;
  std::shared_ptr<llm::NonceSource> device_ids_;
  std::string service_;
};

}  // namespace orvel::runtime
