// For unit tests only: puts the sensor layer back to its state at process
// start (free slots, data-cache device not open, nothing saved). The exit
// handler, once registered, stays registered.
#pragma once

void sensors_reset_for_testing();
