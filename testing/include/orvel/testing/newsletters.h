// Generated newsletters, the shape of most HTML mail: nested layout tables, inline styles,
// tracked links, images, a media block and a footer with an open-tracking pixel. The render
// benchmark and the html tests read the same corpus, so a figure and the output it measures
// come from the same mail.
#pragma once

#include <string>
#include <vector>

namespace orvel::testing {

inline std::string newsletter_story(int n) {
  const std::string id = std::to_string(n);
  return R"(<tr><td class="story" style="padding:16px 24px;font-family:Helvetica,Arial,sans-serif;)"
         R"(font-size:15px;line-height:22px;color:#333333;background-color:#ffffff">)"
         R"(<a href="https://click.example-news.com/ls/click?upn=)" +
         id + R"(&amp;u=https%3A%2F%2Fnews.example.com%2Fstory%2F)" + id +
         R"(" target="_blank" style="color:#1a73e8;text-decoration:none"><img src="https://img.example-news.com/)" +
         id + R"(.jpg" width="552" height="276" alt="Story )" + id +
         R"(" style="display:block;border:0;max-width:100%"></a><h2 style="margin:12px 0 8px;font-size:20px">)"
         R"(Headline number )" +
         id +
         R"( &amp; more</h2><p style="margin:0 0 12px">Lorem ipsum dolor sit amet, consectetur adipiscing )"
         R"(elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim )"
         R"(veniam, quis nostrud exercitation &mdash; <b>ullamco</b> laboris.</p><table role="presentation" )"
         R"(cellpadding="0" cellspacing="0" border="0"><tr><td bgcolor="#1a73e8" style="border-radius:4px">)"
         R"(<a href="https://click.example-news.com/ls/click?upn=b)" +
         id +
         R"(" style="display:inline-block;padding:10px 18px;color:#ffffff;font-weight:bold">Read more</a>)"
         R"(</td></tr></table></td></tr>)";
}

// A newsletter of `stories` stories.
inline std::string newsletter(int stories) {
  std::string html =
      R"(<!DOCTYPE html><html><head><meta name="color-scheme" content="light dark"><style>)"
      R"(@media only screen and (max-width:600px){.story{padding:8px!important}.wrap{width:100%!important}})"
      R"(@media (prefers-color-scheme:dark){.story{background-color:#202124!important;color:#e8eaed!important}})"
      R"(</style></head><body style="margin:0;padding:0;background:#f4f4f4"><center>)"
      R"(<table class="wrap" width="600" align="center" cellpadding="0" cellspacing="0" style="width:600px">)";
  for (int i = 0; i < stories; ++i) html += newsletter_story(i);
  html +=
      R"(<tr><td style="padding:24px;font-size:12px;color:#888888">You are receiving this because you )"
      R"(signed up. <a href="https://example-news.com/unsubscribe?u=1">Unsubscribe</a><!-- footer -->)"
      R"(<img src="https://open.example-news.com/wf/open?upn=1" width="1" height="1" alt="">)"
      R"(</td></tr></table></center></body></html>)";
  return html;
}

// Sixty newsletters of 1 to 60 stories each, the sizes a mailbox mostly holds.
inline std::vector<std::string> newsletter_corpus() {
  std::vector<std::string> out;
  out.reserve(60);
  for (int i = 0; i < 60; ++i) out.push_back(newsletter(1 + (i * 37) % 60));
  return out;
}

}  // namespace orvel::testing
