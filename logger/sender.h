// The sender thread: polls both sensor subscriptions and streams the
// samples as motion datagrams from local UDP port 5000 to port 5000 of the
// target.
#pragma once

#include <glib.h>

struct LoggerState;

constexpr int kMotionPort = 5000;
// Decides which failed sends are written to the log: the first of a run of
// failures, then at most one line a second with the failures since the
// line before, and one line when a send works again. Fed with monotonic
// microseconds; allocation-free, for the sending loop.
class SendFailureReport {
 public:
  enum class Line { none, first, repeat, recovered };

  static constexpr gint64 kIntervalUs = G_USEC_PER_SEC;

  // A failed send at now_us. kRepeat: count() failures in span_us() since
  // the line before.
  Line failed(gint64 now_us);
  // A send that worked at now_us. kRecovered: count() failures in all, over
  // span_us() since the first of them.
  Line sent(gint64 now_us);

  bool failing() const { return failing_; }
  unsigned count() const { return count_; }
  gint64 span_us() const { return span_us_; }

 private:
  bool failing_ = false;
  unsigned total_ = 0;
  unsigned unreported_ = 0;
  gint64 first_us_ = 0;
  gint64 last_line_us_ = 0;
  unsigned count_ = 0;
  gint64 span_us_ = 0;
};

// Thread entry for pthread_create; the argument is the LoggerState. The exit
// value carries the run's integer result (see wait_for_input_and_send).
void *write_data_thread(void *state);

// 0 when the socket cannot be created or bound, -1 when the target is not a
// usable address, otherwise the result of the run's last send: the length of the
// last datagram sent, -1 after a failed send, 0 if none.
// How the set-up went is reported to state->sender_setup before the loop.
int wait_for_input_and_send(LoggerState *state);
