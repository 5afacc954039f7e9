// The sender thread: polls both sensor subscriptions and streams the
// samples as motion datagrams from local UDP port 5000 to port 5000 of the
// target.
#pragma once

struct LoggerState;

constexpr int kMotionPort = 5000;

// Thread entry for pthread_create; the argument is the LoggerState. The exit
// value carries the run's integer result (see wait_for_input_and_send).
void *write_data_thread(void *state);

// 0 when the socket cannot be created or bound, -1 when the target cannot be
// converted, otherwise the result of the run's last sendto (0 if none).
int wait_for_input_and_send(LoggerState *state);
