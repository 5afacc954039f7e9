// The recordings' policy: the files named on the command line run to the end;
// the page starts and stops its own in --record-dir.
#pragma once

#include <string>
#include <vector>

#include "tools/recv/receiver.h"

// "a, b, c"
std::string joined(const std::vector<std::string> &names);

// Ends the recordings; false when something written was lost.
bool end_recordings(Receiver &r);

// A start, stop or query from the page.
RecordState page_record(Receiver &r, RecordRequest request);
