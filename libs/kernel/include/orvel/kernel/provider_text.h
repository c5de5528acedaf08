// Small text helpers shared by the provider clients, sync and query.
//
//   provider::grants_full_mail("openid, https://mail.google.com/");  // true
//   provider::decode_html_entities("a &lt; b");                      // "a < b"
#pragma once

#include <string>
#include <string_view>

namespace orvel::kernel::provider {

// True when the granted scope text (pieces separated by commas and spaces) holds Google's
// full-mailbox Gmail scope exactly.
bool grants_full_mail(std::string_view scopes);

// Decodes the few character references that providers leave in plain text (snippets):
// &lt; &gt; &amp; &quot; &apos; &nbsp; and numeric references. One pass; anything not
// recognised stays as it is.
std::string decode_html_entities(std::string_view text);

}  // namespace orvel::kernel::provider
