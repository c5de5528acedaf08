// Content sniffing: signature lengths, the order of tests and the SVG prologue rules.
#include "orvel/net/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::net::sniff {
namespace {

using namespace std::string_literals;

TEST(Sniff, SignaturesTable) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> mime;
  };
  const std::string png = "\x89PNG\r\n\x1a\n"s;
  const Case cases[] = {
      {png, "image/png"},
      {png.substr(0, 7), std::nullopt},
      {"\xff\xd8\xff"s, "image/jpeg"},
      {"GIF87a"s, "image/gif"},
      {"GIF89a..."s, "image/gif"},
      {"GIF87"s, std::nullopt},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {"BM" + std::string(11, '\0'), std::nullopt},
      {"BM" + std::string(12, '\0'), "image/bmp"},
      {"\0\0\1\0"s, "image/x-icon"},
      {"II*\0"s, "image/tiff"},
      {"MM\0*"s, "image/tiff"},
      {"\0\0\0\x1c"
       "ftypavif"s,
       "image/avif"},
      {"\0\0\0\x1c"
       "ftypavis"s,
       "image/avif"},
      {"\0\0\0\x1c"
       "ftypheic"s,
       "image/heic"},
      {"\0\0\0\x1c"
       "ftypmsf1"s,
       "image/heic"},
      {"\0\0\0\x1c"
       "ftypmp42"s,
       std::nullopt},
      {"%PDF-1.7\n"s, "application/pdf"},
      {"%PDF-2.0"s, "application/pdf"},
      {""s, std::nullopt},
      {"<s"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff(c.bytes), c.mime) << c.bytes;
}

TEST(Sniff, SvgPrologueTable) {
  struct Case {
    std::string text;
    bool svg;
  };
  const Case cases[] = {
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", true},
      {"\xef\xbb\xbf  <?xml version='1.0'?>\n<!-- c -->\n<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG "
       "1.1//EN'>\n<SVG width='1'>",
       true},
      {"<svg>", true},
      {"<svg/>", true},
      {"<svg", false},
      {"<svgx>", false},
      {"<svg\xc2\xa0>", false},  // only ASCII white space, "/" or ">" may end the name
      {"<svg\f>", false},        // and of that only tab, line feed, carriage return, space
      {"<svg\v/>", false},
      {" \xef\xbb\xbf<svg>", false},  // a byte-order mark only before everything else
      {"<html><svg></svg></html>", false},
      {"<?xml version='1.0'", false},
      {"<!-- never closed <svg>", false},
      {"<!doctype html><html>", false},
      {std::string(4100, ' ') + "<svg>", false},
      {"  \n\t<svg\t>", true},
      // White space is any Unicode white space, before the root and between the prologue's
      // parts: no-break space, ideographic space, line separator, next line, vertical tab.
      {"\xc2\xa0<svg>", true},
      {"\xe3\x80\x80<svg>", true},
      {"<?xml version='1.0'?>\xe2\x80\xa8<svg>", true},
      {"<!-- c -->\xc2\x85<svg>", true},
      {"\v\f<svg>", true},
      {"\xe2\x80\x8b<svg>", false},  // a zero-width space is no white space
      // The root must end inside the first 4,096 bytes, and a text cut in mid-character is
      // read up to its last whole one.
      {std::string(4091, ' ') + "<svg>", true},
      {std::string(4092, ' ') + "<svg>", false},
      {"<svg>\xff\xfe", true},
      // Past a surrogate, an overlong form or a code point above U+10FFFF nothing is read,
      // so a comment they sit in is never closed.
      {"<!-- \xed\xa0\x80 --><svg>", false},
      {"<!-- \xc0\xaf --><svg>", false},
      {"<!-- \xe0\x80\xaf --><svg>", false},
      {"<!-- \xf4\x90\x80\x80 --><svg>", false},
      {"<!-- \xf4\x8f\xbf\xbf\xe2\x80\x83 --><svg>", true},
      {"<svg\xff>", false},
      {"<!doctype", false},
      {"<!DOCTYPE>\r<svg>", true},
      // A byte-order mark may repeat, and an empty declaration and comment are skipped.
      {"\xef\xbb\xbf\xef\xbb\xbf<svg>", true},
      {"<?xml?><!---->\x0c<svg>", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff(c.text) == std::optional<std::string_view>("image/svg+xml"), c.svg)
        << c.text.substr(0, 60);
  }
}

// The order of tests decides where two signatures overlap, and each container needs its
// full length: an icon header before an ISO media box, eleven bytes of a RIFF file.
TEST(Sniff, OverlapsAndContainerLengths) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> mime;
  };
  const Case cases[] = {
      {"\0\0\1\0ftypheic"s, "image/x-icon"},
      {"RIFF\0\0\0\0WEBP"s, "image/webp"},
      {"RIFF\0\0\0\0WEB"s, std::nullopt},
      {"\0\0\0\0ftypavi"s, std::nullopt},
      {"\0\0\0\0ftypAVIF"s, std::nullopt},
      {"\0\0\0\0ftypmif1"s, "image/heic"},
      {"\0\0\0\0ftypheix"s, "image/heic"},
      {"BM<svg>       "s, "image/bmp"},
      {"%PDF"s, std::nullopt},
      {"%PDF-"s, "application/pdf"},
      {"\xff\xd8"s, std::nullopt},
      {"GIF89a<svg>"s, "image/gif"},
      {"%PDF-<svg>"s, "application/pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff(c.bytes), c.mime) << c.bytes;
}

TEST(Sniff, IsImageOnlyForImageTypes) {
  for (auto type : {"image/png", "image/gif", "image/bmp", "image/jpeg", "image/webp", "image/avif",
                    "image/heic", "image/tiff", "image/x-icon", "image/svg+xml"}) {
    EXPECT_TRUE(is_image(std::string_view(type))) << type;
  }
  EXPECT_FALSE(is_image(std::nullopt));
  EXPECT_FALSE(is_image(std::string_view("application/pdf")));
  EXPECT_FALSE(is_image(std::string_view("IMAGE/PNG")));
  EXPECT_FALSE(is_image(std::string_view("text/html")));
}

}  // namespace
}  // namespace orvel::net::sniff
