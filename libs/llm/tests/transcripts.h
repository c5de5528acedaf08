// Recorded event streams of the three provider formats, as the fake servers send them
// (CR LF and LF line ends both occur in the wild). Used by the decoder's split tests and
// as the fuzz seeds.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace orvel::llm::test {

// Holds sample streams as pairs of a name and the raw bytes, in one table that is built on the
// first call and shared by reference after that. The views point into string literals, which live
// as long as the program, so a test may keep slices of a stream without copying it. The name is
// for failure messages.
inline const std::vector<std::pair<std::string_view, std::string_view>>& transcripts() {
  static const std::vector<std::pair<std::string_view, std::string_view>> kAll = {
      {"anthropic text",
       "event: message_start\n"
       "data: "
       "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"claude-haiku-5-5\","
       "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
       "event: content_block_start\n"
       "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
       "\"text\":\"\"}}\n\n"
       ": keep-alive\n\n"
       "event: content_block_delta\n"
       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
       "\"text\":\"Hel\\u00e9\"}}\n\n"
       "event: content_block_delta\n"
       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
       "\"text\":\"lo \xE2\x9C\x93\"}}\n\n"
       "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
       "event: message_delta\n"
       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
       "\"usage\":{\"output_tokens\":120}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
      {"openai responses",
       "event: response.created\r\n"
       "data: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\"}}\r\n\r\n"
       "event: response.output_text.delta\r\n"
       "data: {\"type\":\"response.output_text.delta\",\"delta\":\"Hi\"}\r\n\r\n"
       "event: response.function_call_arguments.delta\r\n"
       "data: "
       "{\"type\":\"response.function_call_arguments.delta\",\"delta\":\"{\\\"a\\\":\"}\r\n\r\n"
       "event: response.completed\r\n"
       "data: {\"type\":\"response.completed\",\"response\":{\"model\":\"gpt-5-mini\","
       "\"usage\":{\"input_tokens\":1000,\"input_tokens_details\":{\"cached_tokens\":800},"
       "\"output_tokens\":50}}}\r\n\r\n"},
      {"openrouter chat",
       "id: 1\ndata: {\"model\":\"anthropic/claude-haiku-5.5\",\"choices\":[{\"delta\":"
       "{\"content\":\"Hi\"}}]}\n\n"
       ": OPENROUTER PROCESSING\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\" there\\nyou\"},\"finish_reason\":\"stop\"}]}"
       "\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":5}}\r\r"
       "data: [DONE]\n\n"},
  };
  return kAll;
}

}  // namespace orvel::llm::test
