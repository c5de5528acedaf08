// A fake mailbox read from a folder of RFC 5322 files: a Maildir (its cur/ and new/
// folders, flags from the file names) or a folder of one message per file (".eml"). Each
// message keeps its bytes and its Date; replies join their first reference's thread.
//
//   auto loaded = load_maildir(box, "/home/me/Maildir");   // before the server starts
//   if (!loaded) std::cerr << loaded.error();
//   auto written = write_maildir(generated_box, "/tmp/Maildir");
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/testing/fake_google.h"

namespace orvel::testing {

struct LoadedMaildir {
  std::size_t messages = 0;
  std::size_t threads = 0;
  std::size_t skipped = 0;  // files that are not messages (no header block)
};

// Adds every message of `dir` to `box`: labelled SENT when it is from the box's owner, else
// INBOX, with UNREAD unless the Maildir flags say seen and STARRED when they say flagged.
// The internal date is the Date header's (the file's time when there is none or it does
// not read). The error names a folder that cannot be listed.
std::expected<LoadedMaildir, std::string> load_maildir(FakeMailbox& box,
                                                       const std::filesystem::path& dir);

// Writes every message of `box` into `dir` as a Maildir that load_maildir reads back: one
// file a message in cur/, named so that they list in the box's order, flagged seen unless
// the message is UNREAD and flagged when it is STARRED; the bytes are the message's raw text.
// The folders are made when missing. The count written, or an error that names what failed.
std::expected<std::size_t, std::string> write_maildir(const FakeMailbox& box,
                                                      const std::filesystem::path& dir);

// Epoch milliseconds of an RFC 5322 date ("Tue, 1 Jul 2003 10:52:37 +0200"), obsolete zone
// names included; none when it does not read.
std::optional<std::int64_t> rfc5322_date_ms(std::string_view text);

}  // namespace orvel::testing
