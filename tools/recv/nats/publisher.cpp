/*
 * Sends closed batches of records to a JetStream stream and keeps each in a backlog until the
 * stream has answered for it. The caller's loop feeds records through the batcher and hands closed
 * batches to the backlog; a worker thread pops them and publishes without waiting; the library's
 * threads bring the answers, which either settle a batch or put it back for a retry. The threads
 * meet in the backlog, a few atomics and two mutexes, one for waking the worker and one for the
 * figures. Start comes first, and finish or the destructor stops the worker before the connection
 * goes.
 */
#include "tools/recv/nats/publisher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <nats/nats.h>

#include "common/clock.h"
#include "common/text.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
// After a refused or unanswered publish, the pause before the next one.
constexpr int64_t kRetryPauseNs = 200 * kNsPerMs;
// The least spacing of stream lookups, and also of the notes on why no connection is made.
constexpr int64_t kStreamRetryNs = 500 * kNsPerMs;
// JetStream drops a second message with the same id inside the stream's duplicate window, so a
// retry of a batch that was stored but whose ack got lost leaves no second copy.
constexpr const char *kMsgIdHeader = "Nats-Msg-Id";

// Monotonic, so that a step of the wall clock neither stretches a pause nor cuts short the
// deadline of finish.
int64_t now_ns() { return clock_ns(CLOCK_MONOTONIC); }

// A batch as the library hands a published message back: its bytes alone;
// the backlog kept the rest.
NatsBatch batch_of(natsMsg *msg) {
  NatsBatch b;
  b.subject = natsMsg_GetSubject(msg);
  const char *id = nullptr;
  // The header value and the data belong to the message, which on_ack destroys right after this
  // call, so both are copied here.
  if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) == NATS_OK && id != nullptr) b.id = id;
  const auto *data = reinterpret_cast<const uint8_t *>(natsMsg_GetData(msg));
  const size_t length = static_cast<size_t>(natsMsg_GetDataLength(msg));
  b.data.assign(data, data + length);
  return b;
}

}  // namespace

struct NatsPublisher::Impl {
  Impl(const NatsSettings &s, uint64_t run)
      : settings(s),
        batcher(s.prefix, run, s.batch_records, s.batch_age_ns, s.layout),
        backlog(s.backlog_bytes) {}

  NatsSettings settings;
  NatsBatcher batcher;  // the main loop's
  NatsBacklog backlog;
  std::vector<NatsBatch> closed;  // the main loop's
  std::function<void(const NatsBatch &)> live_dropped;  // the main loop's
  std::function<void(const NatsBatch &)> backfill_acked;

  // Set up in start and released in ~NatsPublisher in the reverse order, once the worker that uses
  // js has been joined.
  natsOptions *options = nullptr;
  natsConnection *connection = nullptr;
  jsCtx *js = nullptr;
  std::thread thread;

  std::mutex wake_mutex;
  std::condition_variable wake;
  bool stopping = false;        // under wake_mutex
  int64_t stop_deadline_ns = 0;  // under wake_mutex

  std::atomic<bool> connected{false};
  // Once true it stays true: a reconnect does not look the stream up again.
  std::atomic<bool> stream_ready{false};
  std::atomic<uint64_t> reconnects{0};
  // On the now_ns clock: the worker sends nothing before this time. 0 means no pause; a failed
  // send and a failed ack both push it forward.
  std::atomic<int64_t> hold_until_ns{0};
  // A message failed: nothing newer goes out until every message in flight
  // has its answer, so that the retries go first and keep their order.
  std::atomic<bool> settle{false};

  mutable std::mutex figures_mutex;
  LatencyHistogram latency;  // under figures_mutex
  int64_t latency_max_ns = 0;
  std::string last_error;

  void note_error(const std::string &text) {
    std::lock_guard lock(figures_mutex);
    last_error = text;
  }
  // Wakes the worker early. A notify that comes while the worker is busy is lost, which costs at
  // most the 20 ms of its timed wait.
  void poke() {
    std::lock_guard lock(wake_mutex);
    wake.notify_one();
  }

  std::string api_timeout_note() const {
    return " (no answer within --nats-api-timeout, " + std::to_string(settings.api_timeout_ms) +
           " ms)";
  }
  void note_connect_failure();
  void run();
  void ensure_stream();
  bool send(NatsBatch &batch);
};

namespace {

void on_disconnected(natsConnection *, void *closure) {
  static_cast<NatsPublisher::Impl *>(closure)->connected = false;
}

void on_reconnected(natsConnection *, void *closure) {
  auto *impl = static_cast<NatsPublisher::Impl *>(closure);
  impl->connected = true;
  ++impl->reconnects;
  impl->poke();
}

// The late first connection, when start went on without one; it is not counted as a reconnect.
void on_connected(natsConnection *, void *closure) {
  auto *impl = static_cast<NatsPublisher::Impl *>(closure);
  impl->connected = true;
  impl->poke();
}

// On the library's thread: one answer of the stream, or a missing one.
void on_ack(jsCtx *, natsMsg *msg, jsPubAck *ack, jsPubAckErr *error, void *closure) {
  auto *impl = static_cast<NatsPublisher::Impl *>(closure);
  NatsBatch batch = batch_of(msg);
  natsMsg_Destroy(msg);
  if (ack != nullptr) {
    // The library's message has only the bytes, so the backlog's own copy, returned here, tells
    // backfill from live and carries what the wait is computed from.
    const NatsBatch flown = impl->backlog.acked(batch, ack->Duplicate);
    if (flown.backfill) {
      // Not a live record's wait: the backfill counts its own.
      if (impl->backfill_acked) impl->backfill_acked(batch);
      return;
    }
    const int64_t now = now_ns();
    std::lock_guard lock(impl->figures_mutex);
    impl->latency_max_ns =
        std::max(impl->latency_max_ns, nats_add_ack_waits(flown, now, impl->latency));
    return;
  }
  // The server's text if there is one, else the text of the status, with NATS_ERR standing in when
  // no error came at all.
  impl->note_error(error != nullptr && error->ErrText != nullptr
                       ? error->ErrText
                       : natsStatus_GetText(error != nullptr ? error->Err : NATS_ERR));
  impl->backlog.retry(std::move(batch));
  impl->hold_until_ns = now_ns() + kRetryPauseNs;
  impl->settle = true;
  impl->poke();
}

}  // namespace

// Runs on the worker and blocks for the answers. On failure stream_ready stays false, and run
// tries again later. A stream that already exists is taken as it is, its settings not compared
// with ours.
void NatsPublisher::Impl::ensure_stream() {
  jsStreamInfo *info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    stream_ready = true;
    return;
  }
  // Only a definite "not found" may lead to creating the stream; a timeout or another error says
  // nothing about whether it exists.
  if (s != NATS_NOT_FOUND && code != JSStreamNotFoundErr) {
    note_error(std::string("stream ") + settings.stream + ": " + natsStatus_GetText(s) +
               (s == NATS_TIMEOUT ? api_timeout_note() : ""));
    return;
  }
  // The wildcard takes one or more further tokens: with prefix "a" the stream holds "a.b" and
  // "a.b.c", but not "a" itself.
  const std::string subjects = settings.prefix + ".>";
  const char *subject_list[] = {subjects.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = settings.stream.c_str();
  config.Subjects = subject_list;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = settings.replicas;
  // JetStream counts these durations in nanoseconds: 60 s becomes 60000000000.
  config.MaxAge = settings.max_age_s * 1000000000;
  config.MaxBytes = settings.max_bytes;
  config.Duplicates = settings.duplicate_window_s * 1000000000;
  code = static_cast<jsErrCode>(0);
  s = js_AddStream(&info, js, &config, nullptr, &code);
  // The name can be taken between the lookup and this call, for instance by another publisher
  // starting up; the stream is there then, which is all that is needed.
  if (s == NATS_OK || code == JSStreamNameExistErr) {
    if (info != nullptr) jsStreamInfo_Destroy(info);
    stream_ready = true;
    return;
  }
  note_error(std::string("cannot create stream ") + settings.stream + ": " +
             (nats_GetLastError(nullptr) != nullptr ? nats_GetLastError(nullptr)
                                                    : natsStatus_GetText(s)) +
             (s == NATS_TIMEOUT ? api_timeout_note() : ""));
}

// True means handed to the library, not stored: the outcome comes later through on_ack. On false
// the batch has been moved back into the backlog, so the caller must not use it again.
bool NatsPublisher::Impl::send(NatsBatch &batch) {
  natsMsg *msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, batch.subject.c_str(), nullptr,
                                reinterpret_cast<const char *>(batch.data.data()),
                                static_cast<int>(batch.data.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, kMsgIdHeader, batch.id.c_str());
  if (s == NATS_OK) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    // Bounds the wait for the ack, so that a lost one reaches on_ack as an error. Otherwise the
    // batch would stay in flight and settle would never clear.
    options.MaxWait = settings.api_timeout_ms;
    s = js_PublishMsgAsync(js, &msg, &options);
  }
  natsMsg_Destroy(msg);  // none when the library took it
  if (s == NATS_OK) return true;
  note_error(std::string("publish: ") + natsStatus_GetText(s));
  backlog.retry(std::move(batch));
  hold_until_ns = now_ns() + kRetryPauseNs;
  settle = true;
  return false;
}

// Why the cluster is not reached: the library keeps trying on its own
// thread and says nothing unless asked.
void NatsPublisher::Impl::note_connect_failure() {
  const char *text = nullptr;
  const natsStatus s = natsConnection_GetLastError(connection, &text);
  if (s == NATS_OK) return;
  std::string reason = text != nullptr && *text != '\0' ? text : natsStatus_GetText(s);
  if (s == NATS_TIMEOUT || s == NATS_NO_SERVER) {
    reason += " (no answer within --nats-connect-timeout, " +
              std::to_string(settings.connect_timeout_ms) + " ms)";
  }
  note_error("cannot connect: " + reason);
}

void NatsPublisher::Impl::run() {
  int64_t next_stream_try = 0;
  int64_t next_connect_note = 0;
  while (true) {
    {
      std::unique_lock lock(wake_mutex);
      wake.wait_for(lock, std::chrono::milliseconds(20));
      // Checked on each round before any of the continues below, so that a missing connection or
      // stream cannot hold up finish beyond its deadline, apart from a library call already under
      // way.
      if (stopping && (backlog.idle() || now_ns() >= stop_deadline_ns)) return;
    }
    if (!connected) {
      if (const int64_t now = now_ns(); now >= next_connect_note) {
        note_connect_failure();
        next_connect_note = now + kStreamRetryNs;
      }
      continue;
    }
    const int64_t now = now_ns();
    if (!stream_ready) {
      if (now < next_stream_try) continue;
      ensure_stream();
      // Counted from before the lookup, so after one that blocked longer than 500 ms the next may
      // follow at once.
      next_stream_try = now + kStreamRetryNs;
      if (!stream_ready) continue;
    }
    if (now < hold_until_ns) continue;
    // The retries are back in the backlog by the time nothing is in flight; only then does sending
    // resume.
    if (settle) {
      if (backlog.figures().in_flight > 0) continue;
      settle = false;
    }
    // All conditions are read again for each batch, since an answer on the library's thread can
    // set settle or drop the connection midway.
    while (connected && !settle && backlog.figures().in_flight < kNatsMaxInFlight) {
      std::optional<NatsBatch> batch = backlog.pop();
      if (!batch || !send(*batch)) break;
    }
  }
}

NatsPublisher::NatsPublisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<NatsPublisher> NatsPublisher::start(const NatsSettings &settings, uint64_t run,
                                                    std::string &error) {
  if (settings.urls.empty()) {
    error = "--nats needs at least one URL";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(settings, run);
  // One replica per URL given, up to 3: one URL gives 1, five give 3.
  if (impl->settings.replicas == 0) {
    impl->settings.replicas = static_cast<int>(std::min<size_t>(settings.urls.size(), 3));
  }
  Impl *p = impl.get();
  std::vector<const char *> servers;
  for (const std::string &url : settings.urls) servers.push_back(url.c_str());
  natsStatus s = natsOptions_Create(&p->options);
  if (s == NATS_OK) {
    s = natsOptions_SetServers(p->options, servers.data(), static_cast<int>(servers.size()));
  }
  // -1 is no limit: the library goes on reconnecting for as long as the publisher lives, 250 ms
  // apart.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(p->options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(p->options, 250);
  if (s == NATS_OK) s = natsOptions_SetTimeout(p->options, settings.connect_timeout_ms);
  // Lets start succeed while no server answers: connect then returns NATS_NOT_YET_CONNECTED and
  // on_connected follows later. The closure is the Impl itself, whose address stays the same when
  // its unique_ptr moves.
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(p->options, true, on_connected, p);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(p->options, on_disconnected, p);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(p->options, on_reconnected, p);
  if (s != NATS_OK) {
    error = std::string("NATS options: ") + natsStatus_GetText(s);
    return nullptr;
  }
  s = natsConnection_Connect(&p->connection, p->options);
  if (s == NATS_OK) {
    p->connected = true;
  } else if (s != NATS_NOT_YET_CONNECTED) {
    error = std::string("cannot connect to NATS: ") + natsStatus_GetText(s);
    return nullptr;
  }
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = settings.api_timeout_ms;
  // Well above the worker's own limit of kNatsMaxInFlight, so that the library's limit, at which a
  // publish stalls, is not the one that is met.
  js_options.PublishAsync.MaxPending = 4 * kNatsMaxInFlight;
  js_options.PublishAsync.AckHandler = on_ack;
  js_options.PublishAsync.AckHandlerClosure = p;
  s = natsConnection_JetStream(&p->js, p->connection, &js_options);
  if (s != NATS_OK) {
    error = std::string("NATS JetStream: ") + natsStatus_GetText(s);
    return nullptr;
  }
  // Last, because the worker uses js without a lock, and an early return above must leave no
  // running thread behind.
  p->thread = std::thread([p] { p->run(); });
  return std::unique_ptr<NatsPublisher>(new NatsPublisher(std::move(impl)));
}

NatsPublisher::~NatsPublisher() {
  // A deadline of now: the worker stops without waiting for open answers. After an earlier finish
  // the thread is already joined and this does nothing more.
  finish(0);
  if (impl_->js != nullptr) jsCtx_Destroy(impl_->js);
  if (impl_->connection != nullptr) {
    natsConnection_Close(impl_->connection);
    natsConnection_Destroy(impl_->connection);
  }
  if (impl_->options != nullptr) natsOptions_Destroy(impl_->options);
  // The library's threads, and so its callbacks into impl_, end here.
  nats_CloseAndWait(2000);
}

void NatsPublisher::hand_over() {
  for (NatsBatch &b : impl_->closed) {
    // A refused batch is left as it was.
    if (!impl_->backlog.push(std::move(b)) && impl_->live_dropped) impl_->live_dropped(b);
  }
  if (!impl_->closed.empty()) impl_->poke();
  impl_->closed.clear();
}

void NatsPublisher::take(const TimedRecord &record, int64_t now) {
  impl_->batcher.add(record, now, impl_->closed);
  if (!impl_->closed.empty()) hand_over();
}

// Closes batches by age even when no further record comes; without regular calls a quiet source's
// last records would stay in the batcher.
void NatsPublisher::tick(int64_t now) {
  impl_->batcher.close_aged(now, impl_->closed);
  hand_over();
}

// Closes what the batcher still holds, then gives the worker up to timeout_ms to empty the
// backlog. True when nothing is left unanswered. No records should be taken afterwards, as no
// worker is left to send them.
bool NatsPublisher::finish(int64_t timeout_ms) {
  if (impl_->thread.joinable()) {
    impl_->batcher.close_all(impl_->closed);
    hand_over();
    {
      std::lock_guard lock(impl_->wake_mutex);
      impl_->stopping = true;
      impl_->stop_deadline_ns = now_ns() + timeout_ms * kNsPerMs;
      impl_->wake.notify_one();
    }
    impl_->thread.join();
  }
  return impl_->backlog.idle();
}

void NatsPublisher::set_log_uuid(const std::string &source,
                                 std::optional<std::array<uint8_t, 16>> uuid) {
  impl_->batcher.set_log_uuid(source, uuid);
}

// The observer runs inside hand_over, on the thread that calls take, tick or finish.
void NatsPublisher::on_live_dropped(std::function<void(const NatsBatch &)> observer) {
  impl_->live_dropped = std::move(observer);
}

// These batches come ready made and bypass the batcher; their acks go to the backfill observer and
// stay out of the latency figures.
void NatsPublisher::publish_backfill(NatsBatch &&batch) {
  impl_->backlog.push_backfill(std::move(batch));
  impl_->poke();
}

// The observer runs on the library's thread, with figures_mutex not held, so it must guard
// whatever it shares with other threads.
void NatsPublisher::on_backfill_acked(std::function<void(const NatsBatch &)> observer) {
  impl_->backfill_acked = std::move(observer);
}

// Not a snapshot of one instant: the backlog and the atomics are read one by one before the lock,
// which covers only the latencies and the last error.
NatsPublishFigures NatsPublisher::figures() const {
  NatsPublishFigures f;
  f.backlog = impl_->backlog.figures();
  f.connected = impl_->connected;
  f.stream_ready = impl_->stream_ready;
  f.reconnects = impl_->reconnects;
  std::lock_guard lock(impl_->figures_mutex);
  f.latency_p50_s = impl_->latency.quantile_s(0.50);
  f.latency_p99_s = impl_->latency.quantile_s(0.99);
  if (impl_->latency.count() > 0) f.latency_max_s = impl_->latency_max_ns / 1e9;
  for (size_t i = 0; i < kNatsLatencyEdges.size(); ++i) {
    f.latency_at_most[i] = impl_->latency.count_at_most(kNatsLatencyEdges[i]);
  }
  f.latency_count = impl_->latency.count();
  f.latency_sum_s = impl_->latency.sum_s();
  f.last_error = impl_->last_error;
  return f;
}

std::string NatsPublisher::figures_json() const {
  return nats_figures_json(figures(), impl_->settings.stream);
}
