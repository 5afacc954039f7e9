// One line of a simulator replay file: "sec,usec,x,y,z" as decimal integers.
// Pure: no I/O and no allocation, so it can be fed any bytes.
#pragma once

#include <cstdint>
#include <string_view>

struct ReplaySample {
  uint32_t sec;   // any 32-bit value, negative numbers in two's complement
  uint32_t usec;  // likewise; not limited to 0..999999
  int16_t x;
  int16_t y;
  int16_t z;
};

enum class ReplayLine { sample, skip, malformed };

struct ReplayParse {
  ReplayLine kind;
  const char *error;  // what is wrong, when kind is malformed; else null
};

// Blank lines and lines whose first non-blank byte is '#' are skipped.
// Spaces and tabs around fields and one trailing '\r' are allowed.
// `out` is written only for a sample.
ReplayParse parse_replay_line(std::string_view line, ReplaySample *out);
