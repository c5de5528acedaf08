// Cipher and HMAC contexts kept per connection instead of built for every page.
#pragma once

namespace orvel::store::detail {

// Once per process, after the engine has started and before the store's connections open:
// the cipher layer's OpenSSL glue is replaced by one that keeps its contexts and keys per
// connection and draws random bytes in batches. The same algorithms and the same files.
void install_cipher_contexts();

// Which glue connections opened from now on use: the kept contexts (true) or the cipher
// layer's own (false), so that files written by one are read back by the other. False
// when the kept contexts could not be installed.
bool use_kept_cipher_contexts(bool kept);

}  // namespace orvel::store::detail
