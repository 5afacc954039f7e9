/*
 * Runs the sensor layer against a simulated camera and checks the requests that reached the
 * devices, the printed text and the configuration word left behind. The largest test is a table:
 * each row holds a list of steps that one loop carries out in order, and the simulator's trace,
 * turned into short texts, must match the expected list line for line. The layer keeps slots and a
 * saved word between calls, so each fixture case begins with start, which resets it. Other tests
 * cover divider bits, refused names, sample reads and record layout, and the last runs the exit
 * handler in a child process.
 */
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logger/sensors.h"
#include "logger/sensors_testing.h"
#include "platform/devices/sim/camsim.h"
#include "tests/unit/camsim_test_support.h"

namespace {

// The cast keeps the low 32 bits, so the text always has eight digits: 0x100 becomes 0x00000100.
// With the 0x and the end mark that takes 11 of the 16 bytes.
std::string hex(int64_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(v));
  return text;
}

// A trace line as a short text, so a case can list what reached the devices.
std::string render(const TraceLine &l) {
  // A negative ret marks a failed request. A failed get leaves out the value, and a failed
  // subscribe leaves out the id, which is otherwise ret itself.
  const std::string req = l.str("req");
  const bool failed = l.num("ret") < 0;
  const std::string fails = failed ? " fails" : "";
  if (req == "open") return "open " + l.str("dev") + fails;
  if (req == "close") return "close " + l.str("dev") + fails;
  if (req == "CAM_GET_SENSOR_CONFIG") return failed ? "get fails" : "get " + hex(l.num("value"));
  if (req == "CAM_SET_SENSOR_CONFIG") return "set " + hex(l.num("value")) + fails;
  if (req == "DC_SUBSCRIBE") {
    return "subscribe " + l.str("name") + (failed ? fails : " -> " + std::to_string(l.num("ret")));
  }
  if (req == "DC_UNSUBSCRIBE")
    return "unsubscribe " + std::to_string(l.num("subscription_id")) + fails;
  if (req == "DC_READ") return "read " + std::to_string(l.num("subscription_id")) + fails;
  // A request this function does not know still yields a line, so it shows up as a difference in
  // the comparison and is not silently dropped.
  return "unexpected " + req;
}

// Keeps the order of the trace and one text per line, which lets a test compare order and number
// of requests along with their content.
std::vector<std::string> rendered(const std::vector<TraceLine> &trace) {
  std::vector<std::string> out;
  for (const auto &l : trace) out.push_back(render(l));
  return out;
}

class Sensors : public testing::Test {
 protected:
  // The layer's slots and saved word outlive a single test, so they are reset on both sides of it.
  // TearDown runs before the fixture's members are destroyed, so sim still exists during the
  // second reset.
  void SetUp() override { sensors_reset_for_testing(); }
  void TearDown() override { sensors_reset_for_testing(); }

  // Starts the simulator with the given word and any further settings, then resets the layer. The
  // reset is needed here as well as in SetUp: a table test calls start once per case but SetUp
  // runs once per test, and without it slots and the saved word would carry over from the case
  // before.
  void start(uint32_t word, const SimEnvironment::Settings &more = {}) {
    SimEnvironment::Settings settings = {{"CAMSIM_CONFIG_WORD", hex(word)}};
    settings.insert(settings.end(), more.begin(), more.end());
    sim.start(settings);
    sensors_reset_for_testing();
  }

  SimEnvironment sim;
};

enum class Op { setup, unsubscribe, unsubscribe_null, cleanup, poke, faults };

// Cannot be mistaken for a subscription id: the cases expect 1 or 2 from a set-up, and a released
// slot holds -1.
constexpr int kNullHandle = INT_MIN;

// One action of a case; the meaning of the fields depends on op. For setup, name is the stream and
// arg the divider; for unsubscribe, arg is the slot; for poke, arg is the new word; for faults,
// name is the fault list.
struct Step {
  Op op;
  const char *name = "";
  // 64 bits wide so that any uint32_t word fits without a narrowing conversion, which the braces
  // in poke would reject.
  int64_t arg = 0;
  int expect = 0;  // setup: the slot's subscription id (or kNullHandle)
};

Step setup(const char *name, int div, int expect_id) { return {Op::setup, name, div, expect_id}; }
Step unsubscribe(int slot) { return {Op::unsubscribe, "", slot}; }
Step unsubscribe_null() { return {Op::unsubscribe_null}; }
Step cleanup() { return {Op::cleanup}; }
Step poke(uint32_t word) { return {Op::poke, "", word}; }
Step faults(const char *list) { return {Op::faults, list}; }

// What a case does and what must be seen afterwards: requests is the complete trace, final_word
// the word the simulated device ends with, and err and out the exact text on the two output
// streams.
struct SetupCase {
  const char *name;
  std::vector<Step> steps;
  std::vector<std::string> requests;
  uint32_t final_word;
  std::string err;
  std::string out;
};

// In this word bits 0 and 1, the gyro and accel switches, are clear. The gyro divider in bits 24
// to 26 holds 5 and the accel divider in bits 27 to 29 holds 4, so a set-up that failed to clear
// the old divider first would show in the result.
constexpr uint32_t W = 0xE5A55A5C;  // sensors off, every other field busy
const std::string kOpenDc = "open /dev/datacache0";
const std::string kOpenCam = "open /dev/cam0";
const std::string kCloseCam = "close /dev/cam0";
const std::string kOpenCamFailed = "open /dev/cam0 failed\nopen: No such device\n";
const std::string kIoctlFailed = "ioctl: Input/output error\n";
const std::string kUnsubscribed = "unsubscribe_and_close\n";

// Covers set-up, restore and the exit handler, including failures at each device request. The
// order matters in the expected lists: the word is written before the subscribe at set-up, and
// written back before the unsubscribe at release.
TEST_F(Sensors, SetUpRestoreAndExitHandlerReachTheDevicesAsExpected) {
  // The first case by numbers: gyro with divider 3 turns the top byte e5 into e3 and sets bit 0,
  // giving 0xe3a55a5d. Accel with divider 6 adds 6 << 3 = 0x30 in place of the old field, so e3
  // becomes f3, and sets bit 1, giving 0xf3a55a5f. Both releases then write the word saved before
  // the first set-up.
  const SetupCase cases[] = {
      {"gyro then accel carry every other bit; both unsubscribes write the saved word",
       {setup("gyro_raw", 3, 1), setup("accel_raw", 6, 2), unsubscribe(0), unsubscribe(1)},
       {kOpenDc, kOpenCam, "get 0xe5a55a5c", "set 0xe3a55a5d", kCloseCam, "subscribe gyro_raw -> 1",
        kOpenCam, "get 0xe3a55a5d", "set 0xf3a55a5f", kCloseCam, "subscribe accel_raw -> 2",
        kOpenCam, "set 0xe5a55a5c", kCloseCam, "unsubscribe 1", kOpenCam, "set 0xe5a55a5c",
        kCloseCam, "unsubscribe 2"},
       W,
       "",
       kUnsubscribed + kUnsubscribed},
      {"composed word equal to the saved one sends no set, whatever the device holds; a "
       "set-up of a held slot releases the old subscription first",
       {poke(0x02a50001), setup("gyro_raw", 2, 1), poke(0x05a50000), setup("gyro_raw", 2, 2)},
       {kOpenDc, kOpenCam, "get 0x02a50001", kCloseCam, "subscribe gyro_raw -> 1", "unsubscribe 1",
        kOpenCam, "get 0x05a50000", kCloseCam, "subscribe gyro_raw -> 2"},
       0x05a50000,
       "eis_dc_setup: gyro_raw still held subscription 1; releasing it\n",
       ""},
      {"data-cache device cannot be opened: null, and the next set-up tries again",
       {faults("open-datacache0"), setup("gyro_raw", 1, kNullHandle),
        setup("accel_raw", 1, kNullHandle)},
       {kOpenDc + " fails", kOpenDc + " fails"},
       W,
       "open /dev/datacache0 failed\nopen: No such device\n"
       "open /dev/datacache0 failed\nopen: No such device\n",
       ""},
      {"control device cannot be opened: subscription still made, nothing to restore",
       {faults("open-cam0"), setup("gyro_raw", 1, 1), unsubscribe(0)},
       {kOpenDc, kOpenCam + " fails", "subscribe gyro_raw -> 1", "unsubscribe 1"},
       W,
       kOpenCamFailed,
       kUnsubscribed},
      {"get fails: nothing saved or written, the restore sends nothing",
       {faults("get-config"), setup("gyro_raw", 1, 1), unsubscribe(0)},
       {kOpenDc, kOpenCam, "get fails", kCloseCam, "subscribe gyro_raw -> 1", "unsubscribe 1"},
       W,
       kIoctlFailed,
       kUnsubscribed},
      {"set fails at set-up: the word stays saved and is written back",
       {faults("set-config"), setup("gyro_raw", 1, 1), faults(""), unsubscribe(0)},
       {kOpenDc, kOpenCam, "get 0xe5a55a5c", "set 0xe1a55a5d fails", kCloseCam,
        "subscribe gyro_raw -> 1", kOpenCam, "set 0xe5a55a5c", kCloseCam, "unsubscribe 1"},
       W,
       kIoctlFailed,
       kUnsubscribed},
      {"restore fails: the flag is cleared anyway and the next set-up saves afresh",
       {setup("gyro_raw", 1, 1), faults("set-config"), unsubscribe(0), faults(""), poke(0x00000100),
        setup("gyro_raw", 2, 2), unsubscribe(0)},
       {kOpenDc, kOpenCam, "get 0xe5a55a5c", "set 0xe1a55a5d", kCloseCam, "subscribe gyro_raw -> 1",
        kOpenCam, "set 0xe5a55a5c fails", kCloseCam, "unsubscribe 1", kOpenCam, "get 0x00000100",
        "set 0x02000101", kCloseCam, "subscribe gyro_raw -> 2", kOpenCam, "set 0x00000100",
        kCloseCam, "unsubscribe 2"},
       0x00000100,
       kIoctlFailed,
       kUnsubscribed + kUnsubscribed},
      {"control device cannot be opened at unsubscribe: the flag stays set",
       {setup("gyro_raw", 1, 1), faults("open-cam0"), unsubscribe(0), faults(""), poke(0x00000100),
        setup("accel_raw", 0, 2), unsubscribe(1)},
       {kOpenDc, kOpenCam, "get 0xe5a55a5c", "set 0xe1a55a5d", kCloseCam, "subscribe gyro_raw -> 1",
        kOpenCam + " fails", "unsubscribe 1", kOpenCam, "get 0x00000100", "set 0x00000102",
        kCloseCam, "subscribe accel_raw -> 2", kOpenCam, "set 0xe5a55a5c", kCloseCam,
        "unsubscribe 2"},
       W,
       kOpenCamFailed,
       kUnsubscribed + kUnsubscribed},
      {"subscribe refused: null, the slot stays free and the word goes back as found",
       {faults("subscribe"), setup("gyro_raw", 1, kNullHandle), cleanup()},
       {kOpenDc, kOpenCam, "get 0xe5a55a5c", "set 0xe1a55a5d", kCloseCam,
        "subscribe gyro_raw fails", kOpenCam, "set 0xe5a55a5c", kCloseCam},
       W,
       "subscribe gyro_raw failed\n" + kIoctlFailed,
       ""},
      {"second stream refused: the word goes back to what the first set up",
       {setup("gyro_raw", 1, 1), faults("subscribe"), setup("accel_raw", 1, kNullHandle),
        faults(""), unsubscribe(0), cleanup()},
       {kOpenDc, kOpenCam, "get 0xe5a55a5c", "set 0xe1a55a5d", kCloseCam, "subscribe gyro_raw -> 1",
        kOpenCam, "get 0xe1a55a5d", "set 0xc9a55a5f", kCloseCam, "subscribe accel_raw fails",
        kOpenCam, "set 0xe1a55a5d", kCloseCam, kOpenCam, "set 0xe5a55a5c", kCloseCam,
        "unsubscribe 1"},
       W,
       "subscribe accel_raw failed\n" + kIoctlFailed,
       kUnsubscribed},
      {"exit handler after a stop writes nothing more",
       {setup("gyro_raw", 1, 1), unsubscribe(0), cleanup()},
       {kOpenDc, kOpenCam, "get 0xe5a55a5c", "set 0xe1a55a5d", kCloseCam, "subscribe gyro_raw -> 1",
        kOpenCam, "set 0xe5a55a5c", kCloseCam, "unsubscribe 1"},
       W,
       "",
       kUnsubscribed},
      {"null handle to unsubscribe",
       {unsubscribe_null()},
       {},
       W,
       "unsubscribe_and_close: NULL handle\n",
       ""},
      {"unsubscribe refused: the slot is free anyway",
       {setup("gyro_raw", 1, 1), faults("unsubscribe"), unsubscribe(0), cleanup()},
       {kOpenDc, kOpenCam, "get 0xe5a55a5c", "set 0xe1a55a5d", kCloseCam, "subscribe gyro_raw -> 1",
        kOpenCam, "set 0xe5a55a5c", kCloseCam, "unsubscribe 1 fails"},
       W,
       "Failed to unsubscribe\n",
       kUnsubscribed},
      {"unsubscribing a free slot writes the word back and sends id -1",
       {setup("gyro_raw", 1, 1), unsubscribe(0), unsubscribe(0)},
       {kOpenDc, kOpenCam, "get 0xe5a55a5c", "set 0xe1a55a5d", kCloseCam, "subscribe gyro_raw -> 1",
        kOpenCam, "set 0xe5a55a5c", kCloseCam, "unsubscribe 1", kOpenCam, "set 0xe5a55a5c",
        kCloseCam, "unsubscribe -1 fails"},
       W,
       "Failed to unsubscribe\n",
       kUnsubscribed + kUnsubscribed},
      {"exit handler releases slot 0 first",
       {setup("accel_raw", 2, 1), setup("gyro_raw", 3, 2), cleanup()},
       {kOpenDc, kOpenCam, "get 0xe5a55a5c", "set 0xd5a55a5e", kCloseCam,
        "subscribe accel_raw -> 1", kOpenCam, "get 0xd5a55a5e", "set 0xd3a55a5f", kCloseCam,
        "subscribe gyro_raw -> 2", kOpenCam, "set 0xe5a55a5c", kCloseCam, "unsubscribe 2", kOpenCam,
        "set 0xe5a55a5c", kCloseCam, "unsubscribe 1"},
       W,
       "",
       kUnsubscribed + kUnsubscribed},
      {"exit handler does nothing without subscriptions and skips free slots",
       {cleanup(), setup("gyro_raw", 1, 1), setup("accel_raw", 1, 2), unsubscribe(0), cleanup()},
       {kOpenDc, kOpenCam, "get 0xe5a55a5c", "set 0xe1a55a5d", kCloseCam, "subscribe gyro_raw -> 1",
        kOpenCam, "get 0xe1a55a5d", "set 0xc9a55a5f", kCloseCam, "subscribe accel_raw -> 2",
        kOpenCam, "set 0xe5a55a5c", kCloseCam, "unsubscribe 1", kOpenCam, "set 0xe5a55a5c",
        kCloseCam, "unsubscribe 2"},
       W,
       "",
       kUnsubscribed + kUnsubscribed},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    start(W);
    // Indexed by slot, 0 for gyro and 1 for accel. An entry is kept after its unsubscribe, which
    // is how a case can release the same handle twice.
    DcHandle *handles[2] = {nullptr, nullptr};
    // Capturing starts after start, so only output of the steps is compared. Each stream can have
    // just one capture at a time, so both are ended below before the next case begins.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (const Step &s : c.steps) {
      switch (s.op) {
        case Op::setup: {
          const int slot = std::string(s.name) == "gyro_raw" ? 0 : 1;
          DcHandle *h = eis_dc_setup(s.name, static_cast<int>(s.arg));
          // The break leaves the switch and not the loop: the remaining steps still run, and
          // handles keeps what it had.
          if (s.expect == kNullHandle) {
            EXPECT_EQ(h, nullptr);
            break;
          }
          // A null here would be dereferenced below. The failure is recorded without ending the
          // test, so the trace comparison still runs and shows how far the set-up got.
          if (h == nullptr) {
            ADD_FAILURE() << "set-up of " << s.name << " returned null";
            break;
          }
          // A second set-up of one stream must return the same handle address, since a slot is
          // reused and not allocated anew.
          if (handles[slot] != nullptr) {
            EXPECT_EQ(h, handles[slot]) << "slot not reused";
          }
          handles[slot] = h;
          EXPECT_EQ(h->subscription_id, s.expect);
          break;
        }
        case Op::unsubscribe:
          // Guards against a set-up that failed earlier in the case, which leaves no handle to
          // release.
          if (handles[s.arg] == nullptr) {
            ADD_FAILURE() << "no handle for slot " << s.arg;
            break;
          }
          unsubscribe_and_close(handles[s.arg]);
          // The handle must stay readable after its release; -1 marks the slot as free. This holds
          // even when the driver refuses the unsubscribe.
          EXPECT_EQ(handles[s.arg]->subscription_id, -1);
          break;
        case Op::unsubscribe_null:
          unsubscribe_and_close(nullptr);
          break;
        case Op::cleanup:
          // Calls the exit handler directly, so its requests land in this case's trace without
          // ending the process.
          dc_cleanup_at_exit();
          break;
        case Op::poke:
          // Changes the word behind the layer's back, so a case can tell a value read from the
          // device from one the layer has saved.
          camsim_set_config_word(static_cast<uint32_t>(s.arg));
          break;
        case Op::faults:
          // A fault list stays in force for later steps too: one open-datacache0 step makes two
          // set-ups fail.
          camsim_set_faults(s.name);
          break;
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rendered(sim.trace()), c.requests);
    // Both sides go through hex so that a mismatch is printed as bit patterns and not as decimal
    // numbers.
    EXPECT_EQ(hex(camsim_config_word()), hex(c.final_word));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, c.out);
  }
}

// The divider is masked with 7 and placed at bit 24 for gyro or bit 27 for accel. So 8 gives 0, 9
// gives 1, and -6 gives 2. For accel, -3 gives 5, and 5 << 3 = 0x28 in the top byte.
TEST_F(Sensors, OnlyTheLowThreeBitsOfTheDividerAreWritten) {
  struct Case {
    const char *name;
    int div;
    uint32_t word;
  };
  const Case cases[] = {
      {"gyro_raw", 8, 0x00a50001},   {"gyro_raw", 9, 0x01a50001},  {"gyro_raw", -1, 0x07a50001},
      {"gyro_raw", -6, 0x02a50001},  {"accel_raw", 8, 0x00a50002}, {"accel_raw", 9, 0x08a50002},
      {"accel_raw", -3, 0x28a50002}, {"accel_raw", 7, 0x38a50002},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.div));
    // Both dividers and both switch bits are zero in this word, so each bit that differs
    // afterwards was put there by the set-up.
    start(0x00a50000);
    ASSERT_NE(eis_dc_setup(c.name, c.div), nullptr);
    EXPECT_EQ(hex(camsim_config_word()), hex(c.word));
  }
}

// A name must match exactly: other letter case, a part of a name, a trailing blank or newline and
// a longer name with a valid beginning are all refused.
TEST_F(Sensors, OtherNamesAreRefusedWithoutTouchingADevice) {
  const char *names[] = {"GYRO_RAW",
                         "Accel_Raw",
                         "gyro",
                         "gyro_raw ",
                         "accel_raw\n",
                         "",
                         "gyro_raw_and_more_than_twenty"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    start(W);
    testing::internal::CaptureStderr();
    EXPECT_EQ(eis_dc_setup(name, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("unsupported dc name ") + name + "\n");
    // The refusal comes before the data-cache device is opened, which is the first request of any
    // accepted set-up.
    EXPECT_TRUE(sim.trace().empty());
  }
}

TEST_F(Sensors, ReadCopiesTheDriverSampleAndLeavesItUntouchedOnFailure) {
  // The replay file gives two samples as sec, usec, x, y, z. The second has the limits of 16 bits
  // in x and y, and a seconds value of 4294967295 that reads back as -1 in a signed 32-bit field.
  start(W,
        {{"CAMSIM_GYRO_REPLAY",
          sim.write_file("gyro.csv", "5,250000,131,-131,0\n4294967295,999999,-32768,32767,1\n")}});
  DcHandle *gyro = eis_dc_setup("gyro_raw", 0);
  ASSERT_NE(gyro, nullptr);

  struct Expected {
    int32_t sec, usec;
    int16_t x, y, z;
  };
  // The driver answers 6 (bytes of sample data); the layer still reports 14.
  for (const Expected &e :
       {Expected{5, 250000, 131, -131, 0}, Expected{-1, 999999, -32768, 32767, 1}}) {
    MotionSample s{};
    // z sits at offset 12 and takes two bytes, so a sample ends at 14. ASSERT stops the test here,
    // as the fields mean nothing after a failed read.
    ASSERT_EQ(dc_read_sample(gyro, &s), 14);
    EXPECT_EQ(s.sec, e.sec);
    EXPECT_EQ(s.usec, e.usec);
    EXPECT_EQ(s.x, e.x);
    EXPECT_EQ(s.y, e.y);
    EXPECT_EQ(s.z, e.z);
  }

  // Five different non-zero values, so a write to any field during a failed read changes the
  // comparison.
  const MotionSample before = {7, 8, 9, 10, 11};
  struct Failure {
    const char *faults;
    int err;
  };
  // The loop above has read both replay rows, so the first case meets EAGAIN with no sample left;
  // the second gets EIO from the read fault.
  for (const Failure &f : {Failure{"", EAGAIN}, Failure{"read", EIO}}) {
    SCOPED_TRACE(f.faults);
    camsim_set_faults(f.faults);
    MotionSample s = before;
    // Cleared first because a successful call need not touch errno, and a value left by the
    // previous case could otherwise pass for this one.
    errno = 0;
    EXPECT_EQ(dc_read_sample(gyro, &s), -1);
    EXPECT_EQ(errno, f.err);
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
  }
}

// These records are exchanged with the driver as raw memory, so a moved field would be misread
// without any error. The fields after the data pointer depend on its size: with 8-byte pointers
// sec is at 16 and usec at 20, with 4-byte pointers at 12 and 16.
TEST(SensorRecords, FieldsSitWhereTheDriverExpectsThem) {
  struct Case {
    const char *field;
    size_t offset, expected;
  };
  const Case cases[] = {
      {"CamConfigRecord.value", offsetof(CamConfigRecord, value), 4},
      {"DcSubscribeRecord.one", offsetof(DcSubscribeRecord, one), 20},
      {"DcSubscribeRecord.zero", offsetof(DcSubscribeRecord, zero), 24},
      {"DcReadRecord.two", offsetof(DcReadRecord, two), 4},
      {"DcReadRecord.data", offsetof(DcReadRecord, data), 8},
      {"DcReadRecord.sec", offsetof(DcReadRecord, sec), 8 + sizeof(void *)},
      {"DcReadRecord.usec", offsetof(DcReadRecord, usec), 12 + sizeof(void *)},
      {"MotionSample.x", offsetof(MotionSample, x), 8},
      {"MotionSample.z", offsetof(MotionSample, z), 12},
  };
  for (const auto &c : cases) EXPECT_EQ(c.offset, c.expected) << c.field;
}

// The exit handler must be registered by the first set-up; that needs a
// process in which nothing has registered it yet, so the child is a fresh one.
TEST(SensorsAtExit, ProcessExitReleasesBothSlotsAndRestoresTheWord) {
  // The threadsafe style starts the test program again for the child instead of only forking,
  // which gives a process where no set-up has run yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char *kDirVar = "SENSORS_TEST_EXIT_DIR";
  // The fresh child runs this test again from the top and finds the folder here.
  const bool child = getenv(kDirVar) != nullptr;
  std::string dir = child ? getenv(kDirVar) : "";
  if (!child) {
    // The name is freed at the end of this block, so it is copied into dir. Setting the variable
    // afterwards hands the folder to the child through the environment.
    g_autofree char *made = g_dir_make_tmp("sensors-exit-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    dir = made;
    setenv(kDirVar, dir.c_str(), 1);
  }
  const std::string trace_path = dir + "/trace.jsonl";
  setenv("CAMSIM_TRACE", trace_path.c_str(), 1);
  setenv("CAMSIM_CONFIG_WORD", "0x00a50000", 1);
  camsim_reset();

  // The statement runs in the child only. It must end with exit, since that runs the registered
  // handlers, whereas _exit would skip them.
  EXPECT_EXIT(
      {
        eis_dc_setup("accel_raw", 1);
        eis_dc_setup("gyro_raw", 1);
        exit(0);
      },
      testing::ExitedWithCode(0), "");

  // Removed again so that later tests in this process do not see these settings.
  unsetenv(kDirVar);
  unsetenv("CAMSIM_TRACE");
  unsetenv("CAMSIM_CONFIG_WORD");
  camsim_reset();
  const std::vector<std::string> lines = rendered(read_trace_file(trace_path));
  // The subtraction below would go before the start of the vector if there were fewer than eight
  // lines, so this has to stop the test.
  ASSERT_GE(lines.size(), 8u);
  // Each release takes four lines, open, set, close and unsubscribe, so the last eight belong to
  // the exit handler. The set-up lines before them are not compared.
  const std::vector<std::string> tail(lines.end() - 8, lines.end());
  // The file goes first because only an empty folder can be removed.
  g_remove(trace_path.c_str());
  g_rmdir(dir.c_str());
  // Accel was set up first and has id 1, yet id 2 is released first: the handler goes by slot, and
  // gyro has slot 0.
  const std::vector<std::string> expected = {kOpenCam,        "set 0x00a50000", kCloseCam,
                                             "unsubscribe 2", kOpenCam,         "set 0x00a50000",
                                             kCloseCam,       "unsubscribe 1"};
  EXPECT_EQ(tail, expected);
}

}  // namespace
