// The device requests as the compiler lays them out for the target it builds
// for. The camera is 32-bit little-endian MIPS Linux, whose ioctl encoding
// differs from x86's (read is 2 and write 4 in the top three bits), and whose
// 32-bit pointers make DcReadRecord 20 bytes.
#include <gtest/gtest.h>

#include <cstddef>

#include "logger/sensors.h"
#include "tests/unit/camera_requests.h"

namespace {

#if defined(__mips__) && !defined(__mips64) && defined(__MIPSEL__)
#define BRENMAR_TARGET_CAMERA 1
#elif defined(__LP64__) && (defined(__x86_64__) || defined(__aarch64__))
#define BRENMAR_TARGET_LP64_HOST 1
#endif

// On every target: each code decodes to the direction, type, number and
// record size that the driver expects.
TEST(CameraAbi, RequestCodesDecodeToTheirFields) {
  for (const auto &r : kCameraRequests) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(_IOC_DIR(r.code), r.direction);
    EXPECT_EQ(_IOC_TYPE(r.code), r.type);
    EXPECT_EQ(_IOC_NR(r.code), r.number);
    EXPECT_EQ(_IOC_SIZE(r.code), r.record_size);
  }
}

TEST(CameraAbi, RequestCodesOnTheCamera) {
#ifndef BRENMAR_TARGET_CAMERA
  GTEST_SKIP() << "built for the host; the cross build runs this under qemu-mipsel";
#else
  for (const auto &r : kCameraRequests) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.code, r.camera_code) << std::hex << r.code;
  }
  EXPECT_EQ(sizeof(void *), 4u);
  EXPECT_EQ(sizeof(DcReadRecord), 20u);
  EXPECT_EQ(offsetof(DcReadRecord, subscription_id), 0u);
  EXPECT_EQ(offsetof(DcReadRecord, two), 4u);
  EXPECT_EQ(offsetof(DcReadRecord, data), 8u);
  EXPECT_EQ(offsetof(DcReadRecord, sec), 12u);
  EXPECT_EQ(offsetof(DcReadRecord, usec), 16u);
#endif
}

// The host's own encoding, so that the host run checks the macros too.
TEST(CameraAbi, RequestCodesOnAnLp64Host) {
#ifndef BRENMAR_TARGET_LP64_HOST
  GTEST_SKIP() << "not an x86-64 or AArch64 build";
#else
  for (const auto &r : kCameraRequests) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.code, r.lp64_code) << std::hex << r.code;
  }
  EXPECT_EQ(sizeof(DcReadRecord), 24u);
#endif
}

TEST(CameraAbi, RecordLayoutsWithoutGaps) {
  EXPECT_EQ(sizeof(CamConfigRecord), 8u);
  EXPECT_EQ(offsetof(CamConfigRecord, value), 4u);
  EXPECT_EQ(sizeof(DcSubscribeRecord), 28u);
  EXPECT_EQ(offsetof(DcSubscribeRecord, one), 20u);
  EXPECT_EQ(offsetof(DcSubscribeRecord, zero), 24u);
  EXPECT_EQ(sizeof(MotionSample), 14u);
  EXPECT_EQ(offsetof(MotionSample, x), 8u);
  EXPECT_EQ(offsetof(MotionSample, z), 12u);
}

}  // namespace
