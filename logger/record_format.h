// The layout of the records a run sends: the 17-byte compact record
// (float32 time, scaled values) or the 19-byte precise one (sequence
// number, the driver's sec and usec, raw counts).
#pragma once

enum class RecordFormat : int { compact = 0, precise = 1 };

// "compact" or "precise", exactly; false for anything else.
bool parse_record_format(const char *text, RecordFormat *out);
const char *record_format_name(RecordFormat format);
