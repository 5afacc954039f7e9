// The Foxglove connection's pure parts: what a client's text messages ask
// for, and the head of each message data frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/recv/web/foxglove.h"

namespace {

// The length goes along with the pointer, so the parser gets the text's exact extent, and the
// empty text below reaches it as zero bytes.
FoxgloveRequest parse(const std::string &text) {
  return foxglove_parse_request(text.data(), text.size());
}

// One client message and what it must parse to. A malformed row leaves the list empty, and the
// test does not compare it.
struct SubscribeCase {
  const char *text;
  FoxgloveOp op;
  std::vector<std::pair<uint32_t, uint32_t>> subscriptions;  // id, channel
};

// The second row puts channelId before id, so the order of the keys must not matter. It also uses
// 4294967295, the largest value 32 bits hold; a later row goes one past it and must fail.
const SubscribeCase kSubscribeCases[] = {
    {R"({"op":"subscribe","subscriptions":[{"id":0,"channelId":3}]})", FoxgloveOp::subscribe,
     {{0, 3}}},
    {R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":1},{"channelId":2,"id":4294967295}]})",
     FoxgloveOp::subscribe, {{7, 1}, {4294967295u, 2}}},
    {R"({"op":"subscribe","subscriptions":[]})", FoxgloveOp::subscribe, {}},
    // Ids are unsigned 32-bit whole numbers; one bad entry spoils the message.
    {R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1},{"id":-1,"channelId":2}]})",
     FoxgloveOp::malformed, {}},
    {R"({"op":"subscribe","subscriptions":[{"id":4294967296,"channelId":1}]})",
     FoxgloveOp::malformed, {}},
    {R"({"op":"subscribe","subscriptions":[{"id":1.5,"channelId":1}]})", FoxgloveOp::malformed, {}},
    {R"({"op":"subscribe","subscriptions":[{"id":"1","channelId":1}]})", FoxgloveOp::malformed, {}},
    {R"({"op":"subscribe","subscriptions":[{"id":1}]})", FoxgloveOp::malformed, {}},
    {R"({"op":"subscribe","subscriptions":{"id":1,"channelId":1}})", FoxgloveOp::malformed, {}},
    {R"({"op":"subscribe"})", FoxgloveOp::malformed, {}},
};

TEST(FoxgloveRequest, Subscribe) {
  for (const SubscribeCase &c : kSubscribeCases) {
    SCOPED_TRACE(c.text);
    const FoxgloveRequest r = parse(c.text);
    EXPECT_EQ(r.op, c.op);
    // The list means something only for a subscribe, so the other rows end here.
    if (r.op != FoxgloveOp::subscribe) continue;
    // An ASSERT, because the loop below indexes the parsed list by the expected length and would
    // run past the end of a shorter one.
    ASSERT_EQ(r.subscribe.size(), c.subscriptions.size());
    for (size_t i = 0; i < c.subscriptions.size(); ++i) {
      EXPECT_EQ(r.subscribe[i].id, c.subscriptions[i].first);
      EXPECT_EQ(r.subscribe[i].channel, c.subscriptions[i].second);
    }
  }
}

TEST(FoxgloveRequest, UnsubscribeUnknownAndMalformed) {
  // Unsubscribing takes a flat array of subscription ids, not the objects a subscribe carries.
  const FoxgloveRequest un = parse(R"({"op":"unsubscribe","subscriptionIds":[0,5]})");
  EXPECT_EQ(un.op, FoxgloveOp::unsubscribe);
  EXPECT_EQ(un.unsubscribe, (std::vector<uint32_t>{0, 5}));
  EXPECT_EQ(parse(R"({"op":"unsubscribe","subscriptionIds":[0,"5"]})").op, FoxgloveOp::malformed);
  EXPECT_EQ(parse(R"({"op":"unsubscribe","subscriptionIds":5})").op, FoxgloveOp::malformed);

  // A well-formed op the receiver does not handle is unknown rather than malformed, and its name
  // is kept.
  const FoxgloveRequest other = parse(R"({"op":"advertise","channels":[]})");
  EXPECT_EQ(other.op, FoxgloveOp::unknown);
  EXPECT_EQ(other.name, "advertise");

  // Broken JSON and sound JSON of the wrong shape end alike: an array, a null, a bare string, an
  // op that is a number, and an object without an op.
  for (const char *text : {"", "{", "[]", "null", R"({"op":1})", R"({"subscriptions":[]})",
                           R"("subscribe")"}) {
    EXPECT_EQ(parse(text).op, FoxgloveOp::malformed) << text;
  }
}

TEST(FoxgloveFrame, HeadIsOpcodeSubscriptionAndTimeLittleEndian) {
  uint8_t head[kFoxgloveFrameHeader];
  foxglove_frame_header(head, 0x01020304u, 0x1122334455667788ull);
  const uint8_t expected[] = {0x01, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77,
                              0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  // One opcode byte, four of subscription id and eight of time make 13. If the header constant
  // changed, this would stop the build before memcmp read past either array.
  static_assert(sizeof expected == kFoxgloveFrameHeader);
  EXPECT_EQ(std::memcmp(head, expected, sizeof expected), 0);
}

}  // namespace
