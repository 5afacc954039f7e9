// The recordings' policy: the files named on the command line run to the end;
// the page starts and stops its own in --record-dir.
#pragma once

#include <string>
#include <vector>

#include "tools/recv/receiver.h"

// "a, b, c"
std::string joined(const std::vector<std::string> &names);

// Settings of a recording that apply to every one (limits, formats).
RecordingSettings recording_settings(const Options &options);

// Tells once that the recording ended by itself: on standard error, in the
// summary, and on the page (its record state's error).
void notice_recording_end(Receiver &r);

// Ends the recordings; false when something written was lost.
bool end_recordings(Receiver &r);

// A start, stop or query from the page.
RecordState page_record(Receiver &r, RecordRequest request);
