// Recording on the camera: the sender hands every sample it reads to a
// bounded ring; a writer thread of the recorder takes them from there into
// the blocks of a log (log_format.h) on a storage disk. The sender never
// waits and never allocates here: a full ring drops the record from the
// recording only, and counts it. All file operations go through
// platform/files.h.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "logger/log_store.h"
#include "logger/run_counters.h"
#include "records/log_format.h"
#include "logger/sensors.h"

// 16384 records of 19 bytes: about 1.4 s at 8 + 4 kHz.
constexpr uint32_t kRecorderRingSlots = 16384;
constexpr size_t kRecorderRingBytes = kRecorderRingSlots * kPreciseRecordSize;
// What the writer gathers before one write.
constexpr size_t kRecorderWriteBuffer = 32 * 1024;
// A log entry (one file) grows to about this size, then the next one begins.
constexpr uint64_t kRecorderEntryBytes = 64ull * 1024 * 1024;
// The logs of one disk may take this much in all, unless set otherwise.
constexpr uint64_t kRecorderDefaultLimitBytes = 2048ull * 1024 * 1024;
// The writer thread's name, as ps and /proc show it.
constexpr const char *kWriterThreadName = "brenmar-rec";

struct RecorderConfig {
  std::string disk_path;  // <storage root>/<disk id>
  std::string disk_id;
  int write_interval_seconds = 10;
  int wait_interval_seconds = 300;
  uint64_t limit_bytes = kRecorderDefaultLimitBytes;
  bool rotate = false;
  uint64_t entry_bytes = kRecorderEntryBytes;
  LogHeader header;  // uuid, start time, identity, dividers; entry_index is set per entry
  // Where the writer publishes its counts for the statistics (may be null).
  RunCounters *counters = nullptr;
};

struct Recorder;

// What a recording did so far; any thread may read it.
struct RecorderCounts {
  uint64_t records;  // written to the log
  uint64_t dropped;  // read from the sensors but not in the log
  bool recording;    // a log file is open now
  bool ended;        // the recording is over: stopped at the limit or by a file error
};

// A disk id names a folder of the storage root: a plain name.
bool recorder_disk_id_valid(const char *disk_id);

// Creates the ring and starts the writer thread; null (with the error
// number of the thread creation in *err) when it cannot start.
Recorder *recorder_start(const RecorderConfig &config, int *err);

// Creates the writer thread. Tests point it elsewhere to make creation fail.
using RecorderThreadCreate = int (*)(pthread_t *thread, void *(*entry)(void *), void *arg);
extern RecorderThreadCreate recorder_create_thread;

// Sender thread, for each sample it read: seq counts that sensor's samples
// of the run from 0. Never blocks, never allocates.
void recorder_push(Recorder *recorder, Sensor sensor, uint32_t seq, const MotionSample &sample);

// Main thread, once the sender has been joined: writes what is left, closes
// the log with its end block, ends the writer and frees the recorder.
void recorder_stop(Recorder *recorder);

RecorderCounts recorder_counts(const Recorder *recorder);
