// The live page's pure parts: frames, the per-page flow rule, the relay's
// parameter filter and result texts, and who may use the page.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "tools/recv/web/camera_logs_card.h"
#include "tools/recv/web/frames.h"
#include "tools/recv/web/guard.h"
#include "tools/recv/web/relay.h"
#include "tools/recv/web/server.h"

namespace {

// A record at best time t whose values are t + 1, t + 2, t + 3 (as floats).
TimedRecord sample(uint8_t type, double t) {
  // arrival_ns is not set here, so a test that checks arrivals must fill it in itself.
  TimedRecord r;
  const auto v = static_cast<float>(t);
  // The order is type, compact timestamp, x, y, z. The timestamp and axes are float32 while r.t
  // keeps the full double, so a frame built from the timestamp instead of r.t would show up on a
  // large clock.
  r.values = {type, v, v + 1, v + 2, v + 3};
  r.t = t;
  return r;
}

// Reads four bytes with the lowest first, whatever the host's own byte order. The bytes promote to
// int, so only the top one needs the cast: shifted by 24 it could reach the sign bit. The caller
// must keep at + 3 inside the frame.
uint32_t u32_at(const std::vector<uint8_t> &frame, size_t at) {
  return frame[at] | frame[at + 1] << 8 | frame[at + 2] << 16 | static_cast<uint32_t>(frame[at + 3]) << 24;
}

// The bits are copied rather than read through a cast pointer, which would break the aliasing
// rules and could be misaligned.
float f32_at(const std::vector<uint8_t> &frame, size_t at) {
  const uint32_t bits = u32_at(frame, at);
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The low word comes first. The high word is widened before the shift, because shifting a 32-bit
// value by 32 is undefined.
double f64_at(const std::vector<uint8_t> &frame, size_t at) {
  const uint64_t bits = u32_at(frame, at) | static_cast<uint64_t>(u32_at(frame, at + 4)) << 32;
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The accelerometer sample is added first, yet the gyroscope samples must lead the frame. The
// header words checked are the sequence number, the gyroscope count, the accelerometer count and
// the lost samples.
TEST(FrameBuilder, FramesCarryEachSampleOnceGyroscopeFirst) {
  FrameBuilder builder;
  builder.add(sample(kAccelRecordType, 1.0));
  builder.add(sample(kGyroRecordType, 2.0));
  builder.add(sample(kGyroRecordType, 3.0));
  const std::vector<uint8_t> frame = builder.take(7);
  ASSERT_EQ(frame.size(), kFrameHeaderSize + 3 * kFrameSampleSize);
  EXPECT_EQ(u32_at(frame, 0), 7u);
  EXPECT_EQ(u32_at(frame, 4), 2u);
  EXPECT_EQ(u32_at(frame, 8), 1u);
  EXPECT_EQ(u32_at(frame, 12), 0u);
  EXPECT_EQ(f64_at(frame, 16), 1.0);  // the earliest time in the frame
  // Each sample is its time after the base, then x, y, z. With base 1.0 the gyroscope sample at
  // 2.0 gives 1, 3, 4, 5 and the one at 3.0 gives 2, 4, 5, 6; the accelerometer sample at 1.0
  // gives 0, 2, 3, 4.
  const float want[] = {1, 3, 4, 5, 2, 4, 5, 6, 0, 2, 3, 4};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(f32_at(frame, kFrameHeaderSize + 4 * i), want[i]) << i;
  // Taken samples are not sent again.
  EXPECT_EQ(builder.take(8).size(), kFrameHeaderSize);
}

// Works because the base travels as a double and only the offsets from it as float32. The largest
// offset here is 399 * 125 us = 0.049875 s, where float32 steps by about 4 ns, well inside the
// 1e-7 tolerance.
TEST(FrameBuilder, TimesKeepTheirMicrosecondsOnAMonthOldClock) {
  FrameBuilder builder;
  const double start = 2592000.000125;  // float32 steps by 0.25 s here
  for (int k = 0; k < 400; ++k) builder.add(sample(kGyroRecordType, start + k * 125e-6));
  const std::vector<uint8_t> frame = builder.take(1);
  const double base = f64_at(frame, 16);
  EXPECT_EQ(base, start);
  for (int k = 0; k < 400; ++k) {
    const double t = base + f32_at(frame, kFrameHeaderSize + k * kFrameSampleSize);
    EXPECT_NEAR(t, start + k * 125e-6, 1e-7) << k;
  }
}

// Ten samples too many push out times 0 to 9, so the base becomes 10.0 and the first offset 0. The
// newest sample, at kFrameSamplesMax + 9, ends up at offset kFrameSamplesMax - 1.
TEST(FrameBuilder, AFullRingKeepsTheNewestAndCountsTheRest) {
  FrameBuilder builder;
  for (size_t i = 0; i < kFrameSamplesMax + 10; ++i) {
    builder.add(sample(kGyroRecordType, static_cast<double>(i)));
  }
  const std::vector<uint8_t> frame = builder.take(1);
  EXPECT_EQ(u32_at(frame, 4), kFrameSamplesMax);
  EXPECT_EQ(u32_at(frame, 12), 10u);
  EXPECT_EQ(f64_at(frame, 16), 10.0);
  EXPECT_EQ(f32_at(frame, kFrameHeaderSize), 0.0f);
  // The last kFrameSampleSize bytes are the newest sample, and its time offset is the first field
  // in them.
  EXPECT_EQ(f32_at(frame, frame.size() - kFrameSampleSize),
            static_cast<float>(kFrameSamplesMax - 1));
}

TEST(FrameBuilder, GivesEachTakenSampleArrivalInFrameOrder) {
  FrameBuilder builder;
  // The time of each sample is set equal to its arrival, so the two orders can be compared
  // directly.
  const std::pair<uint8_t, int64_t> added[] = {
      {kAccelRecordType, 100}, {kGyroRecordType, 200}, {kGyroRecordType, 300}};
  for (const auto &[type, arrival] : added) {
    TimedRecord r = sample(type, static_cast<double>(arrival));
    r.arrival_ns = arrival;
    builder.add(r);
  }
  std::vector<int64_t> arrivals = {7, 7, 7, 7};  // what a previous frame left
  builder.take(1, &arrivals);
  // Gyroscope arrivals come first, matching the samples in the frame. The vector is replaced, not
  // appended to: the four old entries are gone, and a take with no samples leaves it empty.
  EXPECT_EQ(arrivals, (std::vector<int64_t>{200, 300, 100}));
  builder.take(2, &arrivals);
  EXPECT_TRUE(arrivals.empty());
}

TEST(LatencyHistogram, PercentilesAreTheStepAboveAndNeverAboveTheLongestWait) {
  LatencyHistogram h;
  // An empty histogram has no percentile at all, which differs from a percentile of zero.
  EXPECT_FALSE(h.percentile_ns(50).has_value());
  h.add(12345);
  // One sample: every percentile is that wait (its step's edge is further up).
  EXPECT_EQ(h.percentile_ns(50), 12345);
  // 12345 falls in the step that ends at 20000, but the answer is capped at the longest wait seen.
  // Percentile 0 still picks the first sample.
  EXPECT_EQ(h.percentile_ns(0), 12345);
  // With 12345 these make 99 waits in the same step, and the next line adds the hundredth in a far
  // one.
  for (int i = 0; i < 98; ++i) h.add(15000);
  h.add(500000);
  ASSERT_EQ(h.count(), 100u);
  // 99 of 100 waits lie in 10-20 us; the 100th is the longest.
  EXPECT_EQ(h.percentile_ns(50), 20000);
  EXPECT_EQ(h.percentile_ns(99), 20000);
  // 99.5 percent of 100 waits rounds up to the hundredth, so this already reaches the longest
  // wait, while 99 percent stops at the ninety-ninth.
  EXPECT_EQ(h.percentile_ns(99.5), 500000);
  EXPECT_EQ(h.percentile_ns(100), 500000);
  EXPECT_EQ(h.max_ns(), 500000);
  EXPECT_EQ(h.over(), 0u);
}

// A step includes its upper edge. Of the two edge waits, the 50th percentile picks the first and
// gives kStepNs; the 100th picks the second, whose own step edge is capped to the longest wait,
// kStepNs + 1.
TEST(LatencyHistogram, StepEdgesLongWaitsAndNegativeOnes) {
  LatencyHistogram edge;
  edge.add(LatencyHistogram::kStepNs);      // the upper edge of the first step
  edge.add(LatencyHistogram::kStepNs + 1);  // the second step
  EXPECT_EQ(edge.percentile_ns(50), LatencyHistogram::kStepNs);
  EXPECT_EQ(edge.percentile_ns(100), LatencyHistogram::kStepNs + 1);

  LatencyHistogram late;
  // The upper edge of the last step, the longest wait that does not count as over.
  const int64_t last = LatencyHistogram::kStepNs * static_cast<int64_t>(LatencyHistogram::kSteps);
  late.add(last);         // the last step still holds it
  late.add(2000000000);   // two seconds: beyond the steps
  late.add(-5);           // counts as no wait
  EXPECT_EQ(late.count(), 3u);
  EXPECT_EQ(late.over(), 1u);
  // Ranks round up among the three waits: 1 percent is the first (the negative one), 60 percent
  // (1.8) the second, and 99 percent (2.97) the third. The third lies beyond the steps and has no
  // edge, so the longest wait is reported.
  EXPECT_EQ(late.percentile_ns(1), LatencyHistogram::kStepNs);  // in the first step
  EXPECT_EQ(late.percentile_ns(60), last);
  EXPECT_EQ(late.percentile_ns(99), 2000000000);
}

TEST(FrameFlow, APageGetsFramesOnlyWhileItKeepsUp) {
  // The limit is the number of frames that may be sent and not yet acknowledged.
  FrameFlow flow(FlowLimits{3});
  // Three frames go out unacknowledged; the fourth and fifth are dropped.
  for (uint32_t seq = 1; seq <= 5; ++seq) EXPECT_EQ(flow.offer(seq, false), seq <= 3) << seq;
  EXPECT_EQ(flow.in_flight(), 3u);
  // An acknowledgement frees every frame up to it.
  flow.acknowledge(2);
  // Only frame 3 is left. The dropped frames 4 and 5 take up no credit, so there is room for frame
  // 6.
  EXPECT_EQ(flow.in_flight(), 1u);
  EXPECT_TRUE(flow.offer(6, false));
  // A full socket drops the frame whatever the credit.
  EXPECT_FALSE(flow.offer(7, true));
  // An acknowledgement of an older frame frees nothing.
  flow.acknowledge(1);
  // Frames 3 and 6 are still out. Sent counts 1, 2, 3 and 6; dropped counts 4, 5 and the 7 that
  // met a full socket.
  EXPECT_EQ(flow.in_flight(), 2u);
  EXPECT_EQ(flow.sent(), 4u);
  EXPECT_EQ(flow.dropped(), 3u);
  // Across the wrap of the sequence numbers.
  FrameFlow wrapping(FlowLimits{2});
  EXPECT_TRUE(wrapping.offer(0xffffffffu, false));
  EXPECT_TRUE(wrapping.offer(0u, false));
  // Frame 0 follows 0xffffffff, so acknowledging it must free both. A plain comparison would take
  // 0 for the older number and leave the other frame in flight for good.
  wrapping.acknowledge(0u);
  EXPECT_EQ(wrapping.in_flight(), 0u);
}

// The page's form reaches the camera exactly, in order and escaped, or is
// refused with a reason: nothing dropped, merged or cut unseen.
TEST(Relay, FormIsForwardedExactlyOrRefusedWithAReason) {
  // A value of exactly the permitted length, to be forwarded; one more digit must be refused.
  const std::string limit(kRelayValueMax, '9');
  // The forwarded order is the relay's own, not that of the body. An escaped %26 must stay
  // escaped, or the camera would read the rest of the value as a second cmd. A plus sign is
  // decoded as a space and sent as %20, and empty pairs are skipped.
  struct Case {
    std::string body;
    std::string form;    // forwarded; empty: refused
    std::string reason;  // part of the reason
  } cases[] = {
      {"target_ip=198.18.0.1&cmd=start&record_format=precise&gyro_rate_div=3%26cmd%3Dstop",
       "cmd=start&target_ip=198.18.0.1&gyro_rate_div=3%26cmd%3Dstop&record_format=precise", ""},
      {"cmd=start&disk_id=sd+card", "cmd=start&disk_id=sd%20card", ""},
      {"storage_rotate=1&storage_limit_mb=8&cmd=start&disk_id=sd0",
       "cmd=start&disk_id=sd0&storage_limit_mb=8&storage_rotate=1", ""},
      {"wait_interval_seconds=" + limit, "wait_interval_seconds=" + limit, ""},
      {"cmd=start&&", "cmd=start", ""},
      {"wait_interval_seconds=" + limit + "9", "", "longer than 64 bytes"},
      {"target_ip=" + std::string(65, '1'), "", "target_ip is longer"},
      {"cmd=stop&cmd=start", "", "cmd given more than once"},
      {"cmd=start&OVHTTP_LISTEN=0.0.0.0:1", "", "no parameter \"OVHTTP_LISTEN\""},
      {"cmd=%ZZ", "", "not URL-encoded"},
      {"", "", "No control.cgi parameter"},
  };
  for (const Case &c : cases) {
    // The starting text shows that a forwarded form replaces what was there rather than being
    // added to it.
    std::string form = "untouched", reason;
    const bool forwarded = relay_form(c.body, form, reason);
    EXPECT_EQ(forwarded, !c.form.empty()) << c.body;
    if (forwarded) {
      EXPECT_EQ(form, c.form) << c.body;
    } else {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << c.body << " -> " << reason;
    }
  }
}

TEST(Relay, ResultTextComesFromTheCodeInTheBody) {
  // The code alone picks the text: words after it are ignored, and 6002 gets its text although the
  // body has none. A body without a whole number after "Error: " gives no text, so 3002x does not
  // count as 3002.
  struct Case {
    const char *body;
    const char *text;
  } cases[] = {
      {"Error: 3002 Disk id is required", "Disk id is required"},
      {"Error: 6002 ", "Error in a provided configuration parameter"},
      {"Error: 7000 Unexpected internal application error", "Unexpected internal application error"},
      {"Error: 1234 made up", "Unexpected error code"},
      {"", ""},
      {"OK", ""},
      {"Error: x", ""},
      {"Error: 3002x", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(relay_result_text(c.body), c.text) << c.body;
}

// Another scheme, a missing host and a bare name are each refused.
TEST(Relay, CameraUrlMustBeHttpWithAHost) {
  std::string reason;
  EXPECT_TRUE(relay_url_valid("http://198.18.0.2:8080/local/brenmar/control.cgi", reason));
  for (const char *url : {"https://camera/control.cgi", "file:///etc/passwd", "http://", "camera"}) {
    EXPECT_FALSE(relay_url_valid(url, reason)) << url;
  }
}

TEST(WebAccess, OnlyAddressedHostsAndThePagesOwnOrigin) {
  // A null host or origin stands for a header the request did not carry. A missing origin is
  // accepted if the host is, but a missing host is refused.
  struct Case {
    const char *host;
    const char *origin;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8000", nullptr, true},
      {"127.0.0.1:8000", "http://127.0.0.1:8000", true},
      {"localhost:8000", "http://localhost:8000", true},
      {"[::1]:8000", nullptr, true},
      {"198.18.0.1", "http://198.18.0.1", true},
      {"127.0.0.1:8000", "http://evil.example", false},
      {"127.0.0.1:8000", "http://127.0.0.1:8001", false},
      {"198.18.0.1", "http://198.18.0.1.evil.example", false},  // begins with its own
      {"198.18.0.1:8000", "http://198.18.0.1:8000.evil.example", false},
      {"127.0.0.1:8000", "null", false},
      {"evil.example:8000", "http://evil.example:8000", false},  // DNS rebinding
      {"evil.example:8000", nullptr, false},
      {nullptr, nullptr, false},
      {"", nullptr, false},
      // Names that only begin with an allowed one, as a rebinding page would send them.
      {"localhost", nullptr, true},
      {"localhost.evil.example", nullptr, false},
      {"localhost.evil.example:8000", "http://localhost.evil.example:8000", false},
      {"localhostevil.example:8000", nullptr, false},
      {"127.0.0.1.evil.example:8000", nullptr, false},
      {"127.0.0.1.nip.io", nullptr, false},
      {"localhost:8000.evil.example", nullptr, false},
      {"127.0.0.1:8000:8000", nullptr, false},
      {"127.0.0.1:", nullptr, false},
      {"[::1]:8000", "http://[::1]:8000", true},
      {"[::1].evil.example", nullptr, false},
      {"[::1]:8000.evil.example", nullptr, false},
      {"[evil.example]:8000", nullptr, false},
      {"[::1", nullptr, false},
  };
  for (const Case &c : cases) {
    // Both checks are needed. A rebound name sends a Host and Origin that agree, so comparing the
    // two would not stop it; the host check does. The origin check in turn refuses a foreign page
    // that calls an allowed host, and the port must match too.
    EXPECT_EQ(web_host_allowed(c.host) && web_origin_allowed(c.origin, c.host), c.allowed)
        << (c.host ? c.host : "(none)") << " " << (c.origin ? c.origin : "(none)");
  }
}

TEST(WebAccess, ListenAddressIsIpv4AndPortWithLoopbackByDefault) {
  std::string address;
  int port = -1;
  std::string reason;
  ASSERT_TRUE(web_listen_address("8000", address, port, reason));
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(port, 8000);
  // Port 0 is valid and is passed on unchanged; on listening, the system then picks a free port.
  ASSERT_TRUE(web_listen_address("198.18.0.1:0", address, port, reason));
  EXPECT_EQ(address, "198.18.0.1");
  EXPECT_EQ(port, 0);
  for (const char *bad : {"", ":", "x", "127.0.0.1:", "127.0.0.1:65536", "localhost:80",
                          "300.0.0.1:80", "127.0.0.1:-1", "127.0.0.1:80x"}) {
    // Names are not resolved, so even localhost is refused. The port must be a whole number up to
    // 65535 with nothing after it.
    EXPECT_FALSE(web_listen_address(bad, address, port, reason)) << bad;
  }
}

}  // namespace

// Only the last path segment is exchanged, and it must be exactly control.cgi; a query or fragment
// is dropped.
TEST(CameraLogsCard, LogsUrlSitsBesideControlCgi) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://198.18.0.2:8080/local/brenmar/control.cgi",
       "http://198.18.0.2:8080/local/brenmar/logs.cgi"},
      {"http://cam/local/brenmar/control.cgi?cmd=stop#x", "http://cam/local/brenmar/logs.cgi"},
      {"http://cam/control.cgi", "http://cam/logs.cgi"},
      // Nothing to put logs.cgi beside: no card.
      {"http://cam/local/brenmar/", ""},
      {"http://cam/local/brenmar/mycontrol.cgi", ""},
      {"http://cam/control.cgi/more", ""},
  };
  for (const auto &[control, logs] : cases) {
    EXPECT_EQ(logs_url_for(control), logs) << control;
    // status.cgi sits in the same place.
    const std::string logs_url = logs;
    const std::string status =
        logs_url.empty() ? "" : logs_url.substr(0, logs_url.size() - 8) + "status.cgi";
    EXPECT_EQ(status_url_for(control), status) << control;
  }
}

TEST(CameraLogsCard, OnlyAUuidTheCameraWouldTakeIsTaken) {
  std::string uuid;
  ASSERT_TRUE(page_log_uuid("a67c0361-a29b-4f19-9046-274a809659f9", uuid));
  EXPECT_EQ(uuid, "a67c0361-a29b-4f19-9046-274a809659f9");
  // The camera names its logs in lower case only.
  for (const char *bad : {"", "A67C0361-A29B-4F19-9046-274A809659F9", "../../etc/passwd", "a67c0361-a29b-4f19-9046-274a809659f",
                          "a67c0361-a29b-4f19-9046-274a809659f9/",
                          "a67c0361a29b-4f19-9046-274a809659f9x", "a67c0361-a29b-4f19-9046-274a8096%2f"}) {
    // One of these has the right 36 characters but lacks a hyphen and ends in x, so checking the
    // length alone would let it through.
    EXPECT_FALSE(page_log_uuid(bad, uuid)) << bad;
  }
}

// Files are listed by their last path component. The error is null on success, and quotes inside
// an error text are escaped so that the answer stays valid JSON.
TEST(CameraLogsCard, FetchAnswerNamesFilesNeverTheirFolder) {
  EXPECT_EQ(log_fetch_json("u", true, {"/srv/rec/u.gcsv", "/srv/rec/u.csv"}, ""),
            R"({"uuid":"u","ok":true,"files":["u.gcsv","u.csv"],"error":null})");
  EXPECT_EQ(log_fetch_json("u", false, {}, "the camera refused it: \"2000\""),
            R"({"uuid":"u","ok":false,"files":[],"error":"the camera refused it: \"2000\""})");
}

// A camera on loopback whose logs.cgi answers with body (or a redirect).
struct FakeLogsCamera {
  // Owned by this object and released in the destructor.
  SoupServer *server = soup_server_new(nullptr, nullptr);
  std::string body;
  // The query of the latest request, empty if it had none.
  std::string query;
  unsigned status = 200;
  std::string url;

  // The handler gets this as its data, so the object must stay where it is for as long as the
  // server lives. Body and status are read at each request, which lets a test change them between
  // calls.
  FakeLogsCamera() {
    soup_server_add_handler(
        server, nullptr,
        [](SoupServer *, SoupServerMessage *msg, const char *, GHashTable *, gpointer data) {
          auto *cam = static_cast<FakeLogsCamera *>(data);
          const char *q = g_uri_get_query(soup_server_message_get_uri(msg));
          cam->query = q != nullptr ? q : "";
          soup_server_message_set_status(msg, cam->status, nullptr);
          if (cam->status == 302) {
            soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                         "Location", "http://192.0.2.1/elsewhere");
          }
          // The body is copied into the response, so the test may change it afterwards.
          soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY,
                                           cam->body.data(), cam->body.size());
        },
        this, nullptr);
    // Port 0 lets the system choose a free port, so the address has to be asked for afterwards.
    EXPECT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr));
    GSList *uris = soup_server_get_uris(server);
    g_autofree char *base = g_uri_to_string(static_cast<GUri *>(uris->data));
    // The list and its addresses belong to the caller. They are freed only after the first one has
    // been turned into text.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    url = std::string(base) + "local/brenmar/logs.cgi";
  }
  ~FakeLogsCamera() { g_object_unref(server); }

  // Makes one request with a fresh relay and waits for its reply. Client and fake server share
  // this thread's main context, so the loop below drives both; a blocking wait without it would
  // hang.
  RelayReply list() {
    CameraRelay relay(url, kLogsListMax);
    RelayReply got;
    bool done = false;
    // The callback writes to locals by reference, which holds because the function does not return
    // before done is set.
    relay.get("cmd=list", [&](const RelayReply &reply) {
      got = reply;
      done = true;
    });
    // The reply can only arrive once the main context runs, so the relay must still be busy here.
    EXPECT_TRUE(relay.busy());
    while (!done) g_main_context_iteration(nullptr, TRUE);
    EXPECT_FALSE(relay.busy());
    return got;
  }
};

TEST(CameraLogsCard, ListIsReadUpToItsCapAndARedirectIsNotFollowed) {
  FakeLogsCamera cam;
  cam.body = R"({"logs":[]})";
  RelayReply reply = cam.list();
  EXPECT_EQ(cam.query, "cmd=list");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, cam.body);
  EXPECT_FALSE(reply.cut);

  // Far past the control relay's limit, the list is still whole up to its own.
  cam.body.assign(kLogsListMax, 'x');
  reply = cam.list();
  EXPECT_EQ(reply.body.size(), kLogsListMax);
  EXPECT_FALSE(reply.cut);
  // One byte past the cap: the size stays at the cap and only the cut flag tells this list from a
  // whole one.
  cam.body += "y";
  reply = cam.list();
  EXPECT_EQ(reply.body.size(), kLogsListMax);
  EXPECT_TRUE(reply.cut);

  // The redirect must come back as the reply itself, with its own status and body, rather than
  // send the relay to the other host.
  cam.status = 302;
  cam.body = "moved";
  reply = cam.list();
  EXPECT_EQ(reply.status, 302u);
  EXPECT_EQ(reply.body, "moved");
}
