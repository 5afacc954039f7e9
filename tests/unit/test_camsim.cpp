/*
 * Exercises the simulated camera through raw open, ioctl and close requests, and its replay parser
 * and motion generator through direct calls. A device test starts SimEnvironment with CAMSIM_*
 * settings, creates a Client, subscribes to a stream and reads until EAGAIN. Most timing tests
 * step a manual clock, which makes sample counts exact; the others run on the real one. Outcomes
 * are judged by the returned records and errno, by warnings on stderr, and by the trace and stats
 * files. The stats are read only after an unsubscribe or a process exit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "logger/sensors.h"
#include "platform/devices.h"
#include "platform/devices/sim/camsim.h"
#include "platform/devices/sim/camsim_motion.h"
#include "platform/devices/sim/replay_line.h"
#include "tests/unit/camsim_test_support.h"

namespace {

// One millisecond in nanoseconds, the unit of camsim_advance_clock and of the motion functions.
constexpr int64_t kMs = 1000000;

// Outcome of one DC_READ. err is 0 unless ret is negative, and the sample fields count only when
// ret is not negative.
struct Read {
  int ret;
  int err;
  uint32_t sec, usec;
  int16_t x, y, z;
  // sec is widened before the multiplication, because 2592000 s is already 2592000000000 us, far
  // beyond 32 bits.
  int64_t usec_total() const { return int64_t{sec} * 1000000 + usec; }
};

// A client of the simulated devices, speaking the request records directly.
struct Client {
  // Members initialize in this order, so the trace shows the data cache opened first. Client has
  // no destructor that closes them: the trace test expects exactly one close line, from its own
  // dev_close.
  int dc = dev_open("/dev/datacache0", O_RDWR);
  int cam = dev_open("/dev/cam0", O_RDWR);

  int subscribe(const char *name) const {
    DcSubscribeRecord r{};
    // strnlen stops at the field size, so an overlong name is cut rather than written past the
    // field. The zeroed record pads a shorter one.
    memcpy(r.name, name, strnlen(name, sizeof r.name));
    // The record's fixed words are 1 and 0; a subscribe with 2 here is expected to fail with
    // EINVAL.
    r.one = 1;
    return dev_ioctl(dc, DC_SUBSCRIBE, &r);
  }
  int unsubscribe(int32_t id) const { return dev_ioctl(dc, DC_UNSUBSCRIBE, &id); }
  Read read(int id) const {
    uint8_t data[kDcSampleBufferSize] = {};
    DcReadRecord r{id, 2, data, 0, 0};
    errno = 0;
    Read out{};
    out.ret = dev_ioctl(dc, DC_READ, &r);
    // errno is cleared before the request and kept only on failure, so a stale value cannot pass
    // for this read's error.
    out.err = out.ret < 0 ? errno : 0;
    out.sec = r.sec;
    out.usec = r.usec;
    // Each axis is two bytes, low byte first: 0xF8 0xFF combine to 0xFFF8, and the cast makes that
    // -8.
    out.x = static_cast<int16_t>(data[0] | data[1] << 8);
    out.y = static_cast<int16_t>(data[2] | data[3] << 8);
    out.z = static_cast<int16_t>(data[4] | data[5] << 8);
    return out;
  }
  // Every pending sample, until the first read that finds none.
  std::vector<Read> drain(int id) const {
    std::vector<Read> out;
    // The bound keeps a stream that never runs dry from hanging the test. An error other than
    // EAGAIN is reported and also ends the loop.
    for (int guard = 0; guard < 100000; ++guard) {
      Read r = read(id);
      if (r.ret < 0) {
        EXPECT_EQ(r.err, EAGAIN);
        break;
      }
      out.push_back(r);
    }
    return out;
  }
  uint32_t get_word() const {
    CamConfigRecord r{kSensorConfigItem, 0};
    EXPECT_EQ(dev_ioctl(cam, CAM_GET_SENSOR_CONFIG, &r), 0);
    return r.value;
  }
  // item can be overridden so that the refusal test can address one the driver does not accept.
  int set_word(uint32_t word, uint32_t item = kSensorConfigItem) const {
    CamConfigRecord r{item, word};
    return dev_ioctl(cam, CAM_SET_SENSOR_CONFIG, &r);
  }
};

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Polls every 5 ms and gives up after 10 s. The condition is tested before the deadline, so it
// runs at least once.
bool wait_for_trace(const std::function<bool()> &seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!seen()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// gtest builds a new fixture, and with it a new SimEnvironment, for each test. Tests that loop
// over cases call start again for each case to get a fresh simulator.
class Camsim : public testing::Test {
 protected:
  // A clean simulator on a clock that moves only when the test says.
  void start_manual(const SimEnvironment::Settings &settings) {
    sim.start(settings);
    camsim_use_manual_clock();
  }
  SimEnvironment sim;
};

TEST_F(Camsim, StreamsDeliverOnlyWhileTheirEnableBitIsSet) {
  struct Case {
    const char *stream;
    uint32_t word;
    size_t before, after_toggle;  // samples in 10 ms, then in 10 ms with the stream's bit flipped
  };
  // At the default rates of 8000 Hz and 1000 Hz, 10 ms hold 80 gyroscope or 10 accelerometer
  // samples. Bit 0 of the word enables the gyroscope and bit 1 the accelerometer.
  const Case cases[] = {
      {"gyro_raw", 0x00a50001, 80, 0},
      {"gyro_raw", 0x00a50002, 0, 80},
      {"accel_raw", 0x00a50002, 10, 0},
      {"accel_raw", 0x00a50001, 0, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.stream) + " " + hex(c.word));
    start_manual({{"CAMSIM_CONFIG_WORD", hex(c.word)}});
    Client client;
    const int id = client.subscribe(c.stream);
    ASSERT_GT(id, 0);
    camsim_advance_clock(10 * kMs);
    // Draining here also empties the queue, so the count after the toggle covers the second 10 ms
    // alone. A stream switched on late must yield 80 samples, not 160: disabled time is not made
    // up.
    EXPECT_EQ(client.drain(id).size(), c.before);
    const uint32_t bit = std::string(c.stream) == "gyro_raw" ? 1 : 2;
    // XOR flips only this stream's bit: 0x00a50001 becomes 0x00a50000 and stops the gyroscope,
    // while 0x00a50002 becomes 0x00a50003 and starts it.
    ASSERT_EQ(client.set_word(c.word ^ bit), 0);
    camsim_advance_clock(10 * kMs);
    EXPECT_EQ(client.drain(id).size(), c.after_toggle);
  }
}

TEST_F(Camsim, RateIsTheBaseRateOverOnePlusTheDivider) {
  struct Case {
    const char *stream;
    const char *base_hz;  // null: the default
    uint32_t divider;
    size_t per_second;
    int64_t period_us;
  };
  // Counts are whole periods in one second: divider 2 gives 8000 / 3 Hz, a period of 375 us, and
  // 2666 periods end at 999750 us while the next would end after the second.
  const Case cases[] = {
      {"gyro_raw", nullptr, 0, 8000, 125},  {"gyro_raw", nullptr, 1, 4000, 250},
      {"gyro_raw", nullptr, 2, 2666, 375},  {"gyro_raw", nullptr, 7, 1000, 1000},
      {"gyro_raw", "1000", 3, 250, 4000},   {"accel_raw", nullptr, 0, 1000, 1000},
      {"accel_raw", nullptr, 4, 200, 5000}, {"accel_raw", nullptr, 7, 125, 8000},
      {"accel_raw", "400", 1, 200, 5000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.stream) + " div " + std::to_string(c.divider));
    const bool gyro = std::string(c.stream) == "gyro_raw";
    // The gyroscope divider starts at bit 24 and the accelerometer divider at bit 27. Gyroscope
    // divider 7 gives 0x07000001, accelerometer divider 4 gives 0x20000002. The enable bit is set
    // as well, or nothing would be delivered.
    const uint32_t word = gyro ? (1u | c.divider << 24) : (2u | c.divider << 27);
    SimEnvironment::Settings settings = {{"CAMSIM_CONFIG_WORD", hex(word)}};
    if (c.base_hz != nullptr)
      settings.push_back({gyro ? "CAMSIM_GYRO_HZ" : "CAMSIM_ACCEL_HZ", c.base_hz});
    start_manual(settings);
    Client client;
    const int id = client.subscribe(c.stream);
    ASSERT_GT(id, 0);
    std::vector<Read> samples;
    // At 8000 Hz one step makes 400 samples, and the FIFO holds 512. A single advance by the full
    // second would lose most of them.
    for (int step = 0; step < 20; ++step) {  // 50 ms steps stay below the FIFO depth
      camsim_advance_clock(50 * kMs);
      for (const Read &r : client.drain(id)) samples.push_back(r);
    }
    ASSERT_EQ(samples.size(), c.per_second);
    for (size_t i = 1; i < samples.size(); ++i) {
      const int64_t step = samples[i].usec_total() - samples[i - 1].usec_total();
      // The 1 us tolerance allows for timestamps cut to whole microseconds.
      ASSERT_NEAR(step, c.period_us, 1) << "at sample " << i;
    }
  }
}

TEST_F(Camsim, SampleClockStartsAtTheClockStartSetting) {
  struct Case {
    const char *setting;  // null: unset
    uint32_t sec, usec;   // the first gyroscope sample, 125 us after start-up
    bool warns;
  };
  // The first sample is due 125 us after the start value, and fractions of a microsecond are cut:
  // 0.999999999 s plus 125 us is 1.000124999 s, read as 1 s and 124 us. 2147483647 is still
  // accepted and one more is not; nine decimals pass and ten do not. A refused setting warns and
  // leaves the start at 0.
  const Case cases[] = {
      {nullptr, 0, 125, false},
      {"2592000", 2592000, 125, false},
      {"4096.000001", 4096, 126, false},
      {"1700000000.5", 1700000000, 500125, false},
      {"2147483647", 2147483647, 125, false},
      {"0.999999999", 1, 124, false},
      {"2147483648", 0, 125, true},
      {"-1", 0, 125, true},
      {"1e9", 0, 125, true},
      {"12.", 0, 125, true},
      {"1.0000000001", 0, 125, true},
      {"30d", 0, 125, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
    SimEnvironment::Settings settings = {{"CAMSIM_CONFIG_WORD", "0x00a50001"}};
    if (c.setting != nullptr) settings.push_back({"CAMSIM_CLOCK_START", c.setting});
    // The capture spans start, open and subscribe, so the warning is seen whichever of them prints
    // it.
    testing::internal::CaptureStderr();
    start_manual(settings);
    Client client;
    const int id = client.subscribe("gyro_raw");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GT(id, 0);
    EXPECT_EQ(err.find("CAMSIM_CLOCK_START") != std::string::npos, c.warns) << err;
    camsim_advance_clock(kMs);
    const std::vector<Read> samples = client.drain(id);
    // 1 ms at 8000 Hz holds 8 samples, due at 125, 250 and so on up to 1000 us after the start.
    ASSERT_EQ(samples.size(), 8u);
    EXPECT_EQ(samples[0].sec, c.sec);
    EXPECT_EQ(samples[0].usec, c.usec);
    // The clock runs on from there at the stream's rate.
    const int64_t first = samples[0].usec_total();
    // Eight samples span seven periods, 875 us.
    EXPECT_EQ(samples[7].usec_total() - first, 7 * 125);
  }
}

TEST_F(Camsim, RealClockStartsAtTheClockStartAndTheBaseStaysItsZero) {
  // Calls sim.start directly rather than start_manual, so the simulator stays on the real clock.
  sim.start({{"CAMSIM_CONFIG_WORD", "0x00a50001"}, {"CAMSIM_CLOCK_START", "2592000"}});
  Client client;
  const int id = client.subscribe("gyro_raw");
  ASSERT_GT(id, 0);
  std::vector<Read> samples;
  // Samples appear only as real time passes, so this retries after 1 ms pauses and stops at the
  // first batch; the bound turns a dead stream into a failure instead of a hang.
  for (int guard = 0; guard < 1000 && samples.empty(); ++guard) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    samples = client.drain(id);
  }
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples[0].sec, 2592000u);
  EXPECT_LT(samples[0].usec, 500000u);
  // A sample's time plus the stats file's base is when it was due on CLOCK_MONOTONIC.
  ASSERT_EQ(client.unsubscribe(id), 0);
  timespec ts{};
  // Taken after the samples were read, so none of them can have been due later than now.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  // The base marks sample time 0, not the start setting. With a start of 2592000 s, 30 days, it
  // lies 30 days before the simulator's start and is negative on a machine that has been up for
  // less, hence the signed arithmetic.
  const int64_t due = sim.stats().clock_zero_monotonic_ns + samples.back().usec_total() * 1000;
  EXPECT_LE(due, now);
  // A second of slack lets a slow machine pass, while a base that ignored the start setting would
  // be off by 30 days.
  EXPECT_GT(due, now - 1000 * kMs);
}

TEST_F(Camsim, FullFifoDropsTheOldestAndCountsOverruns) {
  start_manual({{"CAMSIM_CONFIG_WORD", "0x00a50001"}});
  Client client;
  const int id = client.subscribe("gyro_raw");
  ASSERT_GT(id, 0);

  // The whole second passes without a device request, so all 8000 samples compete for 512 places.
  camsim_advance_clock(1000 * kMs);  // 8000 samples due
  std::vector<Read> kept = client.drain(id);
  ASSERT_EQ(kept.size(), kCamsimFifoDepth);
  // Sample n, counted from 1, is stamped n * 125 us, so the oldest one kept is number 7489, at
  // 936125 us.
  EXPECT_NEAR(kept.front().usec_total(), (8000 - 511) * 125, 1);  // the newest 512
  EXPECT_NEAR(kept.back().usec_total(), 1000000, 1);

  // Samples are made at the next device request: the get queues 320, and the
  // next 320 find them there and push out the oldest 128 of them.
  camsim_advance_clock(40 * kMs);
  // This get matters for its side effect as well as its value: it makes the first 320 samples
  // before the clock moves again.
  ASSERT_EQ(client.get_word(), 0x00a50001u);
  camsim_advance_clock(40 * kMs);
  kept = client.drain(id);
  ASSERT_EQ(kept.size(), kCamsimFifoDepth);
  // Of the 640 samples since the last drain the first 128 are gone, so number 129 leads, at
  // 1000000 + 16125 us.
  EXPECT_NEAR(kept.front().usec_total(), 1000000 + 129 * 125, 1);
  EXPECT_NEAR(kept.back().usec_total(), 1080000, 1);
  // Even steps throughout show that only the oldest samples were dropped, with no gap where the
  // two batches meet.
  for (size_t i = 1; i < kept.size(); ++i) {
    ASSERT_NEAR(kept[i].usec_total() - kept[i - 1].usec_total(), 125, 1) << "at sample " << i;
  }

  ASSERT_EQ(client.unsubscribe(id), 0);
  const SimStats stats = sim.stats();
  EXPECT_EQ(stats.fifo_depth, static_cast<int64_t>(kCamsimFifoDepth));
  // 8000 + 320 + 320 samples were made and two drains of 512 delivered; the other 7616 are the
  // overruns, 7488 from the first second and 128 from the second round.
  EXPECT_EQ(stats.gyro.produced, 8640);
  EXPECT_EQ(stats.gyro.delivered, 1024);
  EXPECT_EQ(stats.gyro.overruns, 8640 - 1024);
  EXPECT_EQ(stats.accel.produced, 0);
}

TEST_F(Camsim, ReplayDeliversTheFileInOrderOncePerReadThenNothing) {
  // The lines cover a comment, a blank line, a CRLF ending, padding around fields, and a last line
  // with no newline that holds the extreme values.
  const std::string file = sim.write_file("accel.csv",
                                          "# sec,usec,x,y,z\n"
                                          "\n"
                                          "1,2,3,4,5\r\n"
                                          " 6 , 7 , -8 , 9 , -10 \n"
                                          "4294967295,0,-32768,32767,0");
  sim.start({{"CAMSIM_CONFIG_WORD", "0x00a50000"}, {"CAMSIM_ACCEL_REPLAY", file}});
  Client client;
  const int id = client.subscribe("accel_raw");
  ASSERT_GT(id, 0);
  // This early read must not use up a sample either: after the enable bit is set, the first read
  // still has to return the file's first line.
  EXPECT_EQ(client.read(id).err, EAGAIN) << "delivered while the enable bit is clear";
  ASSERT_EQ(client.set_word(0x00a50002), 0);

  struct Expected {
    uint32_t sec, usec;
    int16_t x, y, z;
  };
  const Expected expected[] = {
      {1, 2, 3, 4, 5}, {6, 7, -8, 9, -10}, {4294967295u, 0, -32768, 32767, 0}};
  // The reads follow each other without a pause although the stamps are seconds or more apart, so
  // replay goes by reads and not by the times in the file.
  for (const auto &e : expected) {
    const Read r = client.read(id);
    ASSERT_GE(r.ret, 0);
    EXPECT_EQ(r.sec, e.sec);
    EXPECT_EQ(r.usec, e.usec);
    EXPECT_EQ(r.x, e.x);
    EXPECT_EQ(r.y, e.y);
    EXPECT_EQ(r.z, e.z);
  }
  // Repeated reads past the end show that the file does not start over.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.read(id).err, EAGAIN);
  ASSERT_EQ(client.unsubscribe(id), 0);
  // Reads that end in EAGAIN do not count as delivered.
  EXPECT_EQ(sim.stats().accel.delivered, 3);
}

TEST_F(Camsim, UnusableReplayFileFailsTheSubscribeAndSaysWhere) {
  struct Case {
    const char *name;
    const char *contents;  // null: no file
    std::string message;
  };
  const Case cases[] = {
      {"short line", "1,2,3,4,5\n1,2,3,4\n",
       ":2: malformed replay line (expected five fields sec,usec,x,y,z)\n"},
      {"out of range", "# header\n1,2,3,4,40000\n",
       ":2: malformed replay line (z is not a 16-bit signed integer)\n"},
      {"missing file", nullptr, "camsim: cannot read replay file: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The missing-file case only builds a path and writes nothing there.
    const std::string file =
        c.contents != nullptr ? sim.write_file("gyro.csv", c.contents) : sim.path("absent.csv");
    sim.start({{"CAMSIM_GYRO_REPLAY", file}});
    Client client;
    // Capture starts after the devices are open, because the complaint belongs to the subscribe.
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(client.subscribe("gyro_raw"), -1);
    EXPECT_EQ(errno, EINVAL);
    const std::string err = testing::internal::GetCapturedStderr();
    // For a malformed file the whole message is matched, path and line included; for a missing one
    // only its fixed beginning.
    const std::string expected = c.contents != nullptr ? "camsim: " + file + c.message : c.message;
    EXPECT_NE(err.find(expected), std::string::npos) << err;
  }
}

TEST(ReplayLine, ParsesSamplesSkipsCommentsAndNamesWhatIsWrong) {
  struct Case {
    // A std::string carries its length, so the last case can hold a NUL that a C string would end
    // at.
    std::string line;
    ReplayLine kind;
    ReplaySample sample;  // for samples
  };
  // The two time fields take signed or unsigned 32-bit values and keep the bit pattern, so -1
  // becomes 0xFFFFFFFF; 4294967296 and -2147483649 fit neither form. Axes must fit 16 signed bits,
  // which rules out 32768 and -32769. Spaces may surround a field but not split one, a trailing
  // comma counts as a sixth field, and hexadecimal is refused.
  const Case cases[] = {
      {"1,2,3,4,5", ReplayLine::sample, {1, 2, 3, 4, 5}},
      {" 1 ,\t2, 3 ,4 ,5 \r", ReplayLine::sample, {1, 2, 3, 4, 5}},
      {"-1,-2,-32768,32767,+0", ReplayLine::sample, {0xFFFFFFFF, 0xFFFFFFFE, -32768, 32767, 0}},
      {"4294967295,2147483648,0,0,0", ReplayLine::sample, {0xFFFFFFFF, 0x80000000, 0, 0, 0}},
      {"", ReplayLine::skip, {}},
      {"  \t\r", ReplayLine::skip, {}},
      {"  # sec,usec,x,y,z", ReplayLine::skip, {}},
      {"1,2,3,4", ReplayLine::malformed, {}},
      {"1,2,3,4,5,6", ReplayLine::malformed, {}},
      {"1,2,3,4,5,", ReplayLine::malformed, {}},
      {"1,,3,4,5", ReplayLine::malformed, {}},
      {"sec,usec,x,y,z", ReplayLine::malformed, {}},
      {"1,2,32768,4,5", ReplayLine::malformed, {}},
      {"1,2,3,-32769,5", ReplayLine::malformed, {}},
      {"4294967296,0,0,0,0", ReplayLine::malformed, {}},
      {"-2147483649,0,0,0,0", ReplayLine::malformed, {}},
      {"1 2,3,4,5,6", ReplayLine::malformed, {}},
      {"1,2,3,4,5x", ReplayLine::malformed, {}},
      {"0x10,2,3,4,5", ReplayLine::malformed, {}},
      {"+-1,2,3,4,5", ReplayLine::malformed, {}},
      {std::string("1,2,3,4,5\0", 10), ReplayLine::malformed, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // No expected value is 7, so a field the parser leaves unset shows up as a mismatch.
    ReplaySample out{7, 7, 7, 7, 7};
    const ReplayParse parsed = parse_replay_line(c.line, &out);
    ASSERT_EQ(parsed.kind, c.kind);
    // An error text must come with malformed lines and with no other kind.
    EXPECT_EQ(parsed.error != nullptr, c.kind == ReplayLine::malformed);
    if (c.kind != ReplayLine::sample) continue;
    EXPECT_EQ(out.sec, c.sample.sec);
    EXPECT_EQ(out.usec, c.sample.usec);
    EXPECT_EQ(out.x, c.sample.x);
    EXPECT_EQ(out.y, c.sample.y);
    EXPECT_EQ(out.z, c.sample.z);
  }
}

TEST_F(Camsim, TraceWritesOneJsonObjectPerRequestWithTheRecordFields) {
  start_manual({{"CAMSIM_CONFIG_WORD", "0x00a50000"}});
  {
    Client client;
    CamConfigRecord get{kSensorConfigItem, 0};
    ASSERT_EQ(dev_ioctl(client.cam, CAM_GET_SENSOR_CONFIG, &get), 0);
    ASSERT_EQ(client.set_word(0x00a50001), 0);
    const int id = client.subscribe("gyro_raw");
    ASSERT_GT(id, 0);
    // Empty reads get no trace lines of their own. These three are counted in empty_reads of the
    // next DC_READ line, and the single one further down in that of the unsubscribe.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client.read(id).err, EAGAIN);
    // An eighth of a millisecond is 125 us, exactly one gyroscope period, so one sample becomes
    // due.
    camsim_advance_clock(kMs / 8);
    ASSERT_GE(client.read(id).ret, 0);
    ASSERT_EQ(client.read(id).err, EAGAIN);
    ASSERT_EQ(client.unsubscribe(id), 0);
    ASSERT_EQ(dev_close(client.cam), 0);
  }

  struct Expected {
    const char *req;
    std::vector<std::string> fields;
  };
  // Twelve requests leave eight lines, in request order, since the four empty reads are folded
  // into later lines.
  const Expected expected[] = {
      {"open", {"dev", "flags", "ret"}},
      {"open", {"dev", "flags", "ret"}},
      {"CAM_GET_SENSOR_CONFIG", {"dev", "code", "fd", "id", "value", "ret"}},
      {"CAM_SET_SENSOR_CONFIG", {"dev", "code", "fd", "id", "value", "ret"}},
      {"DC_SUBSCRIBE", {"dev", "code", "fd", "name", "ret"}},
      {"DC_READ",
       {"dev", "code", "fd", "subscription_id", "sec", "usec", "x", "y", "z", "empty_reads",
        "ret"}},
      {"DC_UNSUBSCRIBE", {"dev", "code", "fd", "subscription_id", "empty_reads", "ret"}},
      {"close", {"dev", "fd", "ret"}},
  };
  const std::vector<TraceLine> trace = sim.trace();
  ASSERT_EQ(trace.size(), std::size(expected));
  for (size_t i = 0; i < trace.size(); ++i) {
    const TraceLine &line = trace[i];
    SCOPED_TRACE(expected[i].req);
    EXPECT_EQ(line.str("req"), expected[i].req);
    for (const auto &field : expected[i].fields) EXPECT_TRUE(line.has(field)) << field;
    // Only ioctl lines carry a code; it must match the code that belongs to the request name on
    // the same line.
    if (line.has("code")) {
      EXPECT_EQ(line.num("code"), static_cast<int64_t>(request_code(line.str("req"))));
    }
  }
  EXPECT_EQ(trace[2].num("id"), 0x74);
  EXPECT_EQ(trace[2].num("value"), 0x00a50000);
  EXPECT_EQ(trace[3].num("value"), 0x00a50001);
  EXPECT_EQ(trace[4].str("name"), "gyro_raw");
  EXPECT_EQ(trace[5].num("usec"), 125);
  // The read returns the sample's size: three axes of two bytes.
  EXPECT_EQ(trace[5].num("ret"), 6);
  EXPECT_EQ(trace[5].num("empty_reads"), 3);  // the reads that found nothing
  EXPECT_EQ(trace[6].num("empty_reads"), 1);
}

TEST_F(Camsim, EachFaultFailsItsRequestAsADriverWould) {
  struct Case {
    const char *fault;
    std::function<int(const Client &)> request;
    int err;
  };
  // The unsubscribe and read cases need a working subscribe under their own fault. If it failed,
  // the id would be -1 and the error EINVAL instead of EIO.
  const Case cases[] = {
      {"open-datacache0", [](const Client &) { return dev_open("/dev/datacache0", O_RDWR); },
       ENODEV},
      {"open-cam0", [](const Client &) { return dev_open("/dev/cam0", O_RDWR); }, ENODEV},
      {"get-config",
       [](const Client &c) {
         CamConfigRecord r{kSensorConfigItem, 0};
         return dev_ioctl(c.cam, CAM_GET_SENSOR_CONFIG, &r);
       },
       EIO},
      {"set-config", [](const Client &c) { return c.set_word(0x00a50003); }, EIO},
      {"subscribe", [](const Client &c) { return c.subscribe("gyro_raw"); }, EIO},
      {"unsubscribe", [](const Client &c) { return c.unsubscribe(c.subscribe("gyro_raw")); }, EIO},
      {"read", [](const Client &c) { return c.read(c.subscribe("gyro_raw")).ret; }, EIO},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    // The other faults in the list are unknown names: reported, and ignored.
    sim.start({{"CAMSIM_FAIL", std::string(" ") + c.fault + ",no-such-fault"},
               {"CAMSIM_CONFIG_WORD", "0x00a50000"}});
    testing::internal::CaptureStderr();
    // Under an open fault one of these opens already fails, so errno is cleared afterwards and
    // only the request below is judged.
    Client client;
    errno = 0;
    EXPECT_EQ(c.request(client), -1);
    EXPECT_EQ(errno, c.err);
    // The set-config case tries to store 0x00a50003, so this shows that a failed set leaves the
    // old word in place.
    EXPECT_EQ(camsim_config_word(), 0x00a50000u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown fault 'no-such-fault'"),
              std::string::npos);
  }
}

// A read held by read-hang waits as a blocking driver read does, while the
// rest of the camera answers: the exit path must still reach both devices.
TEST_F(Camsim, HungReadHoldsNothingTheOtherRequestsNeed) {
  sim.start({{"CAMSIM_FAIL", "read-hang"}, {"CAMSIM_CONFIG_WORD", "0x00a50000"}});
  Client client;
  const int id = client.subscribe("gyro_raw");
  ASSERT_GT(id, 0);
  // Polled while the reader thread may still write it, hence atomic. hung is a plain struct and is
  // looked at only after the join.
  std::atomic<bool> returned{false};
  Read hung{};
  std::thread reader([&] {
    hung = client.read(id);
    returned = true;
  });
  // Waits for the trace to show the read as blocked, so the requests below certainly overlap it.
  ASSERT_TRUE(wait_for_trace([&] {
    for (const auto &l : sim.trace()) {
      if (l.str("req") == "DC_READ" && l.has("blocked")) return true;
    }
    return false;
  }));
  // These would hang here if the waiting read held a lock they need. Even unsubscribing the id
  // being read must not wake it.
  EXPECT_EQ(client.set_word(0x00a50001), 0);
  EXPECT_EQ(client.unsubscribe(id), 0);
  EXPECT_EQ(dev_close(client.cam), 0);
  // Gives a read that was wrongly woken time to return before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());

  // Has to come before the join, which would otherwise wait forever; the reset ends the read with
  // EINTR.
  camsim_reset();  // the only way out
  reader.join();
  EXPECT_EQ(hung.ret, -1);
  EXPECT_EQ(hung.err, EINTR);
}

TEST_F(Camsim, RequestsADriverWouldRefuse) {
  struct Case {
    const char *name;
    std::function<int(const Client &)> request;
    int err;
  };
  // The errors tell the causes apart: ENOENT for an unknown device, ENOTTY for a request the
  // device does not know, EINVAL for a known request with bad contents, and EBADF for a closed
  // descriptor.
  const Case cases[] = {
      {"another device", [](const Client &) { return dev_open("/dev/cam1", O_RDWR); }, ENOENT},
      {"get of another item",
       [](const Client &c) {
         CamConfigRecord r{0x75, 0};
         return dev_ioctl(c.cam, CAM_GET_SENSOR_CONFIG, &r);
       },
       EINVAL},
      {"set of another item", [](const Client &c) { return c.set_word(0x00a50003, 0x75); }, EINVAL},
      {"data-cache request on the control device",
       [](const Client &c) {
         int32_t id = 1;
         return dev_ioctl(c.cam, DC_UNSUBSCRIBE, &id);
       },
       ENOTTY},
      {"unknown request code",
       [](const Client &c) {
         CamConfigRecord r{kSensorConfigItem, 0};
         return dev_ioctl(c.cam, _IOR('*', 0xC4, CamConfigRecord), &r);
       },
       ENOTTY},
      {"unknown stream", [](const Client &c) { return c.subscribe("mag_raw"); }, EINVAL},
      {"subscribe with other fixed words",
       [](const Client &c) {
         DcSubscribeRecord r{};
         memcpy(r.name, "gyro_raw", 8);
         r.one = 2;
         return dev_ioctl(c.dc, DC_SUBSCRIBE, &r);
       },
       EINVAL},
      {"read of an id never handed out", [](const Client &c) { return c.read(-1).ret; }, EINVAL},
      {"unsubscribe twice",
       [](const Client &c) {
         const int id = c.subscribe("gyro_raw");
         // Returning 0 makes the case fail if the first unsubscribe does, so its error cannot pass
         // for that of the second.
         if (c.unsubscribe(id) != 0) return 0;
         return c.unsubscribe(id);
       },
       EINVAL},
      {"request on a closed descriptor",
       [](const Client &c) {
         const int fd = dev_open("/dev/datacache0", O_RDWR);
         dev_close(fd);
         // The id comes from the client's open descriptor and is valid, which leaves the closed
         // descriptor as the only thing to refuse.
         int32_t id = c.subscribe("gyro_raw");
         return dev_ioctl(fd, DC_UNSUBSCRIBE, &id);
       },
       EBADF},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim.start({{"CAMSIM_CONFIG_WORD", "0x00a50000"}});
    Client client;
    errno = 0;
    EXPECT_EQ(c.request(client), -1);
    EXPECT_EQ(errno, c.err);
    // Checked after each refusal, so a rejected request must not have touched the word.
    EXPECT_EQ(camsim_config_word(), 0x00a50000u);
  }
}

TEST_F(Camsim, ConfigurationWordStartsFromTheSettingAndKeepsWhatIsSet) {
  struct Case {
    const char *setting;  // null: unset
    uint32_t initial;
    bool warns;
  };
  // Hexadecimal and decimal are both read. 0x1FFFFFFFF needs 33 bits and is refused as a whole,
  // not cut; a refused setting warns and gives the default 0x00a50000.
  const Case cases[] = {
      {nullptr, 0x00a50000, false},
      {"0xC0000004", 0xC0000004, false},
      {"16", 16, false},
      {"0x1FFFFFFFF", 0x00a50000, true},
      {"-1", 0x00a50000, true},
      {"gyro", 0x00a50000, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
    SimEnvironment::Settings settings;
    if (c.setting != nullptr) settings.push_back({"CAMSIM_CONFIG_WORD", c.setting});
    sim.start(settings);
    // Capture begins after start, so the warning has to come from the opens or the first get.
    testing::internal::CaptureStderr();
    Client client;
    CamConfigRecord r{kSensorConfigItem, 0};
    ASSERT_EQ(dev_ioctl(client.cam, CAM_GET_SENSOR_CONFIG, &r), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hex(r.value), hex(c.initial));
    EXPECT_EQ(err.find("CAMSIM_CONFIG_WORD") != std::string::npos, c.warns) << err;
    // Setting all ones and reading them back shows that no bit is masked off.
    ASSERT_EQ(client.set_word(0xFFFFFFFF), 0);
    // Cleared so that the second get must fill the value in itself.
    r.value = 0;
    ASSERT_EQ(dev_ioctl(client.cam, CAM_GET_SENSOR_CONFIG, &r), 0);
    EXPECT_EQ(r.value, 0xFFFFFFFFu);
  }
}

int64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

TEST_F(Camsim, StatsFileIsWrittenAtExitWithTheClockBase) {
  const std::string file = sim.write_file("gyro.csv", "1,0,0,0,0\n2,0,0,0,0\n3,0,0,0,0\n");
  sim.start({{"CAMSIM_CONFIG_WORD", "0x00a50001"}, {"CAMSIM_GYRO_REPLAY", file}});
  // The two wall-clock readings bracket the child's run, and the recorded base has to fall between
  // them.
  const int64_t before = realtime_ns();
  // The block runs in a child process, so the parent learns about it only through its exit code
  // and the stats file.
  EXPECT_EXIT(
      {
        Client client;
        const int id = client.subscribe("gyro_raw");
        client.read(id);
        client.read(id);
        exit(0);  // still subscribed: only the exit hook writes the file
      },
      testing::ExitedWithCode(0), "");
  const int64_t after = realtime_ns();
  const SimStats stats = sim.stats();
  EXPECT_EQ(stats.gyro.delivered, 2);
  // The file holds three lines but only two were read: replay samples count as produced when they
  // are read, not when the file is loaded.
  EXPECT_EQ(stats.gyro.produced, 2);
  EXPECT_GE(stats.clock_zero_realtime_ns, before);
  EXPECT_LE(stats.clock_zero_realtime_ns, after);
  EXPECT_GT(stats.clock_zero_monotonic_ns, 0);
}

TEST(CamsimMotion, LooksLikeACameraOnASwayingMount) {
  double min_norm = 1e9, max_norm = 0;
  int16_t min_pan = 0, max_pan = 0;
  // One minute in 10 ms steps, 6000 points, asked directly from the motion functions with no
  // device or clock involved.
  for (int64_t t = 0; t < 60 * 1000 * kMs; t += 10 * kMs) {
    const CamsimAxes a = camsim_accel_at(t);
    const double norm =
        std::hypot(static_cast<double>(a[0]), static_cast<double>(a[1]), static_cast<double>(a[2]));
    min_norm = std::min(min_norm, norm);
    max_norm = std::max(max_norm, norm);
    const CamsimAxes g = camsim_gyro_at(t);
    // At 131 counts per deg/s the limit is 2620 counts, well inside 16 bits.
    for (int16_t v : g) ASSERT_LT(std::abs(v), 20 * 131) << "faster than 20 deg/s";
    // Axis 1 carries the pan. Both extremes start at 0, so the checks below pass only if it really
    // swings to either side.
    min_pan = std::min(min_pan, g[1]);
    max_pan = std::max(max_pan, g[1]);
  }
  // Gravity, about 4096 counts, with a little noise.
  EXPECT_GT(min_norm, 4096 - 60);
  // The norm ignores direction, so the mount may sway while the total stays between 4036 and 4156
  // counts.
  EXPECT_LT(max_norm, 4096 + 60);
  // The pan swings both ways by more than 10 deg/s.
  EXPECT_LT(min_pan, -10 * 131);
  EXPECT_GT(max_pan, 10 * 131);
}

}  // namespace
