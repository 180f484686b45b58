/*
 * Pins the wire format of a frame in both directions: a 4-byte big-endian header length, a compact
 * JSON header, then raw body bytes. Expected frames are built by hand with frameOf instead of
 * Encode, so an error shared by Encode and Decode cannot cancel itself out. A decoded body is a
 * view into the input, so tests that look at one keep the bytes in a named variable.
 */
#include "proto/frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brevanto::proto {
namespace {

// A frame of a header text as it would arrive: the 4-byte big-endian length, then the bytes.
std::string frameOf(const std::string& header, const std::string& body = "") {
  const auto n = static_cast<uint32_t>(header.size());
  // Highest byte first: a header of 300 bytes is 0x12C and gives 00 00 01 2C. The body is not
  // counted; it runs to the end of the frame.
  std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                  static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
  return out + header + body;
}

TEST(FrameTest, HelloIsExactlyTheLengthAndTheCompactHeader) {
  Header h;
  h.type = "hello";
  h.version = "1.0.0";
  const auto bytes = Encode(h, "");
  ASSERT_TRUE(bytes) << bytes.error().text;
  // 0x19 is 25, the length of the JSON text. The explicit 4 is needed because a plain C string
  // would end at the first zero byte.
  EXPECT_EQ(*bytes, std::string("\x00\x00\x00\x19", 4) + R"({"t":"hello","v":"1.0.0"})");
}

TEST(FrameTest, EncodeWritesTheFieldsInOrderWithSortedHeadersAndLeavesOutEmptyOnes) {
  struct Case {
    const char* name;
    Header header;
    std::string json;
  };
  // Headers are filled by position: type, id, method, path, headers, status, version, so a moved
  // member of Header must be followed here. The request's id is 2^64 - 1, which would lose digits
  // if written through a double.
  const std::vector<Case> cases = {
      {"answer",
       {"res",
        7,
        "",
        "",
        {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
        200,
        ""},
       R"({"t":"res","id":7,"h":{"Cache-Control":"no-store","Content-Type":"application/json"},"s":200})"},
      {"request",
       {"req", 18446744073709551615ULL, "GET", "/api/queue?n=8", {{"X-A", "1"}}, 0, ""},
       R"({"t":"req","id":18446744073709551615,"m":"GET","p":"/api/queue?n=8","h":{"X-A":"1"}})"},
      {"status 0 and no headers", {"res", 3, "", "", {}, 0, ""}, R"({"t":"res","id":3})"},
      {"empty type is still written", {}, R"({"t":""})"},
      {"texts are escaped",
       {"res", 0, "", "", {{"Content-Disposition", "a \"b\"\n"}}, 0, ""},
       R"({"t":"res","h":{"Content-Disposition":"a \"b\"\n"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Encode(c.header, "body");
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(*bytes, frameOf(c.json, "body"));
  }
}

TEST(FrameTest, DecodeReadsWhatEncodeWroteAndTheBodyViewsTheFrame) {
  Header h{"req", 42, "POST", "/api/decide", {{"Content-Type", "application/json"}}, 0, "1.0.0"};
  // Eight characters of JSON, a zero byte and 0xFF make 10; the count keeps the text from ending
  // at the zero.
  const std::string body("{\"id\":1}\0\xff", 10);
  const auto bytes = Encode(h, body);
  ASSERT_TRUE(bytes);
  const auto frame = Decode(*bytes);
  ASSERT_TRUE(frame) << frame.error().text;
  EXPECT_EQ(frame->header, h);
  EXPECT_EQ(frame->body, body);
  // Compares addresses, not contents: a Decode that copied the body would pass the line above and
  // fail here.
  EXPECT_EQ(frame->body.data(), bytes->data() + bytes->size() - body.size());
}

TEST(FrameTest, DecodeAcceptsAnyKeyOrderUnknownKeysNullsAndAnEmptyBody) {
  // The body views the bytes, so they are kept for as long as the frame is looked at.
  const std::string bytes =
      frameOf(R"({"s":204,"x":{"deep":[1,2]},"h":{"B":"2","A":null},"id":9,"t":"res","m":null})");
  // A null member reads as if absent, so the method stays empty, while a null header value keeps
  // its name with an empty text.
  const auto frame = Decode(bytes);
  ASSERT_TRUE(frame) << frame.error().text;
  EXPECT_EQ(frame->header.type, "res");
  EXPECT_EQ(frame->header.id, 9u);
  EXPECT_EQ(frame->header.status, 204);
  EXPECT_EQ(frame->header.method, "");
  EXPECT_EQ(frame->header.headers, (std::map<std::string, std::string>{{"A", ""}, {"B", "2"}}));
  EXPECT_TRUE(frame->body.empty());
}

TEST(FrameTest, EveryMalformedFrameGivesTheSameError) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The 15-byte case announces 16 header bytes but holds 11. For 0xFFFFFFFF, adding the 4 prefix
  // bytes in 32 bits would wrap to 3 and seem to fit. An id of 2^64 or a status of 2^32 must be
  // refused, not cut down to 0.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"three bytes", std::string("\x00\x00\x01", 3)},
      {"length zero", std::string("\x00\x00\x00\x00{}", 6)},
      {"announces more than it holds", std::string("\x00\x00\x00\x10{\"t\":\"res\"}", 15)},
      {"length near 4 GiB", std::string("\xff\xff\xff\xff{}", 6)},
      {"not JSON", frameOf("{t:res}")},
      {"truncated JSON", frameOf(R"({"t":"re)")},
      {"an array", frameOf(R"(["t","res"])")},
      {"a text", frameOf(R"("res")")},
      {"type is a number", frameOf(R"({"t":1})")},
      {"id is a text", frameOf(R"({"t":"req","id":"7"})")},
      {"id is negative", frameOf(R"({"t":"req","id":-7})")},
      {"id has a fraction", frameOf(R"({"t":"req","id":7.5})")},
      {"id beyond 64 bits", frameOf(R"({"t":"req","id":18446744073709551616})")},
      {"status is a text", frameOf(R"({"t":"res","s":"200"})")},
      {"status beyond int", frameOf(R"({"t":"res","s":4294967296})")},
      {"headers are a list", frameOf(R"({"t":"req","h":["a"]})")},
      {"a header value is a number", frameOf(R"({"t":"req","h":{"A":1}})")},
      {"a header value is a list", frameOf(R"({"t":"req","h":{"A":["1","2"]}})")},
      {"path is an object", frameOf(R"({"t":"req","p":{}})")},
      {"not UTF-8", frameOf("{\"t\":\"\xff\"}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = Decode(c.bytes);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().code, Errc::MalformedFrame);
    EXPECT_EQ(frame.error().text, "malformed frame");
  }
}

TEST(FrameTest, ExactlyFourPlusNBytesHasAnEmptyBodyAndTheRestIsTheBody) {
  const std::string header = R"({"t":"req","id":1})";
  const std::string exactBytes = frameOf(header);
  const auto exact = Decode(exactBytes);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->body.empty());
  // A body that itself looks like a frame is only bytes.
  const std::string inner = frameOf(R"({"t":"res"})", "x");
  const std::string nestedBytes = frameOf(header, inner);
  // Only the outer prefix counts: 4 + 18 bytes are consumed and the remaining 16, the inner frame,
  // come back untouched.
  const auto nested = Decode(nestedBytes);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->body, inner);
}

}  // namespace
}  // namespace brevanto::proto
