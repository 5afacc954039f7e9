// The sensors and the record formats, one row each, shared by the daemon (the
// sender, the sensor layer, the recorder), the receiver and the page (which
// reads the rows as JSON). A new sensor or format is a new row; code that
// must still tell them apart switches over the enum without a default, and
// -Werror=switch makes every such switch a compile error until it handles
// the new row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

enum class Sensor : uint8_t { gyro, accel };
constexpr size_t kSensorCount = 2;

// How a raw count becomes the unit: count / factor or count * factor, in
// single precision with one rounding.
enum class Scaling : uint8_t { divide, multiply };

struct SensorRow {
  Sensor sensor;
  const char *name;       // the receiver's CSV, NATS subjects, the page
  const char *noun;       // in the page's sentences
  const char *stream;     // the data-cache stream that delivers its samples
  uint8_t compact_type;   // the type byte of its compact record
  uint8_t precise_type;   // and of its precise record
  Scaling scaling;
  float factor;
  const char *unit;
  // Its place in the camera's sensor configuration word: an enable bit and a
  // three-bit rate divider at divider_shift.
  uint32_t enable_bit;
  int divider_shift;
};

// In the order the sender reads them and a datagram carries them. The
// precise type bytes are the lower-case letters with bit 7 set: outside
// ASCII, so no case folding or text-minded parser takes them for 'G' or 'A'.
constexpr std::array<SensorRow, kSensorCount> kSensors = {{
    {Sensor::gyro, "gyro", "gyroscope", "gyro_raw", 'G', 0xE7, Scaling::divide, 131.0f, "deg/s",
     1u << 0, 24},
    {Sensor::accel, "accel", "accelerometer", "accel_raw", 'A', 0xE1, Scaling::multiply,
     0.000244140625f, "g", 1u << 1, 27},
}};

constexpr size_t sensor_index(Sensor sensor) { return static_cast<size_t>(sensor); }
constexpr const SensorRow &sensor_row(Sensor sensor) { return kSensors[sensor_index(sensor)]; }
constexpr const char *sensor_name(Sensor sensor) { return sensor_row(sensor).name; }

constexpr std::optional<Sensor> sensor_of_compact_type(uint8_t type) {
  for (const SensorRow &row : kSensors) {
    if (row.compact_type == type) return row.sensor;
  }
  return std::nullopt;
}

constexpr std::optional<Sensor> sensor_of_precise_type(uint8_t type) {
  for (const SensorRow &row : kSensors) {
    if (row.precise_type == type) return row.sensor;
  }
  return std::nullopt;
}

constexpr std::optional<Sensor> sensor_of_name(std::string_view name) {
  for (const SensorRow &row : kSensors) {
    if (name == row.name) return row.sensor;
  }
  return std::nullopt;
}

inline float scale_count(Sensor sensor, int16_t count) {
  const SensorRow &row = sensor_row(sensor);
  switch (row.scaling) {
    case Scaling::divide:
      return static_cast<float>(count) / row.factor;
    case Scaling::multiply:
      return static_cast<float>(count) * row.factor;
  }
  return 0.0f;
}

enum class RecordFormat : int { compact = 0, precise = 1 };
constexpr size_t kRecordFormatCount = 2;

// A datagram carries at most one record of each sensor.
constexpr size_t kMaxRecordsPerDatagram = kSensorCount;

struct RecordFormatRow {
  RecordFormat format;
  const char *name;  // as the control setting and the receiver name it
  // compact: type, float32 time, x, y, z (scaled);
  // precise: type, u32 sequence, i32 sec, i32 usec, i16 x, y, z (raw counts).
  size_t record_size;
};

constexpr std::array<RecordFormatRow, kRecordFormatCount> kRecordFormats = {{
    {RecordFormat::compact, "compact", 17},
    {RecordFormat::precise, "precise", 19},
}};

constexpr const RecordFormatRow &record_format_row(RecordFormat format) {
  return kRecordFormats[static_cast<size_t>(format)];
}
constexpr const char *record_format_name(RecordFormat format) {
  return record_format_row(format).name;
}
constexpr size_t record_size(RecordFormat format) { return record_format_row(format).record_size; }
constexpr size_t datagram_max(RecordFormat format) {
  return kMaxRecordsPerDatagram * record_size(format);
}

constexpr size_t largest_datagram() {
  size_t most = 0;
  for (const RecordFormatRow &row : kRecordFormats) {
    most = row.record_size * kMaxRecordsPerDatagram > most ? row.record_size * kMaxRecordsPerDatagram
                                                          : most;
  }
  return most;
}
constexpr size_t kLargestDatagram = largest_datagram();

// A datagram's length names its format, so no two formats may share one.
constexpr bool datagram_lengths_distinct() {
  for (const RecordFormatRow &a : kRecordFormats) {
    for (const RecordFormatRow &b : kRecordFormats) {
      if (a.format == b.format) continue;
      for (size_t i = 1; i <= kMaxRecordsPerDatagram; ++i) {
        for (size_t k = 1; k <= kMaxRecordsPerDatagram; ++k) {
          if (i * a.record_size == k * b.record_size) return false;
        }
      }
    }
  }
  return true;
}
static_assert(datagram_lengths_distinct(), "two formats would share a datagram length");

// The format whose records a datagram of this length holds, with their count.
struct DatagramShape {
  RecordFormat format;
  size_t count;
};
constexpr std::optional<DatagramShape> datagram_shape(size_t length) {
  for (const RecordFormatRow &row : kRecordFormats) {
    if (length == 0 || length % row.record_size != 0) continue;
    const size_t count = length / row.record_size;
    if (count <= kMaxRecordsPerDatagram) return DatagramShape{row.format, count};
  }
  return std::nullopt;
}

constexpr bool rows_in_enum_order() {
  for (size_t i = 0; i < kSensorCount; ++i) {
    if (sensor_index(kSensors[i].sensor) != i) return false;
  }
  for (size_t i = 0; i < kRecordFormatCount; ++i) {
    if (static_cast<size_t>(kRecordFormats[i].format) != i) return false;
  }
  return true;
}
static_assert(rows_in_enum_order());

// A type byte names one sensor in one format, and a name one sensor.
constexpr bool type_bytes_and_names_distinct() {
  for (const SensorRow &a : kSensors) {
    if (a.compact_type == a.precise_type) return false;
    for (const SensorRow &b : kSensors) {
      if (a.sensor == b.sensor) continue;
      if (a.compact_type == b.compact_type || a.precise_type == b.precise_type ||
          a.compact_type == b.precise_type || std::string_view(a.name) == b.name ||
          std::string_view(a.stream) == b.stream || a.enable_bit == b.enable_bit ||
          a.divider_shift == b.divider_shift) {
        return false;
      }
    }
  }
  return true;
}
static_assert(type_bytes_and_names_distinct(), "two sensors share a type byte, name or place");

// "compact" or "precise", exactly; false for anything else.
inline bool parse_record_format(const char *text, RecordFormat *out) {
  if (text == nullptr) return false;
  const std::string_view name(text);
  for (const RecordFormatRow &row : kRecordFormats) {
    if (name == row.name) {
      *out = row.format;
      return true;
    }
  }
  return false;
}
