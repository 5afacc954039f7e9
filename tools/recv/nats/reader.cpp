/*
 * Brings one camera's stored messages back from a JetStream stream, by a lasting subscription and
 * by a one-off blocking scan. For the subscription, on_message runs on the client library's
 * thread: it decodes, checks, queues under the mutex, then writes notify_fd so that the main loop
 * calls take. take empties the queue and lets a callback held up by a full one go on. Progress
 * flags and counts are atomics, read without the mutex. The scan shares none of this: it pulls
 * messages on its caller's thread and hands over the decoded ones before it returns.
 */
#include "tools/recv/nats/reader.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>

#include <glib.h>
#include <nats/nats.h>

namespace {
// In microseconds, and a floor: an API timeout of 2000 ms would give three attempts 6 s, so 15 s
// applies, while 10000 ms gives 30 s.
constexpr gint64 kSubscribeTimeoutUs = 15 * G_USEC_PER_SEC;
constexpr gulong kSubscribeRetryUs = 250000;
constexpr int kPendingMessages = 65536;
constexpr int kPendingBytes = 256 << 20;
}  // namespace

struct NatsReader::Impl {
  // A copy of its own, because on_message reads the prefix and the start time for as long as the
  // subscription lives.
  NatsReadSettings settings;
  std::atomic<bool> caught_up{false};
  std::atomic<uint64_t> malformed{0};
  std::atomic<uint64_t> handled{0};  // messages the callback has queued or counted
  int notify_fd = -1;
  natsOptions *options = nullptr;
  natsConnection *connection = nullptr;
  jsCtx *js = nullptr;
  natsSubscription *subscription = nullptr;
  mutable std::mutex mutex;
  // Signalled when take empties the queue and when the reader closes, the two things a waiting
  // callback looks for.
  std::condition_variable room;
  std::vector<NatsDecoded> queue;  // under mutex
  // The sum of the queued messages' records, not a count of messages. It is tested before a
  // message is added, so it can pass the limit by one message: at 262143, a batch of 500 still
  // goes in and makes 262643.
  size_t queued_records = 0;       // under mutex
  bool closing = false;            // under mutex
  std::string error;               // under mutex
};

namespace {

void on_message(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) {
  auto *impl = static_cast<NatsReader::Impl *>(closure);
  const auto *data = reinterpret_cast<const uint8_t *>(natsMsg_GetData(msg));
  std::optional<NatsDecoded> decoded =
      nats_decode_message(data, static_cast<size_t>(natsMsg_GetDataLength(msg)));
  // A message that decodes but came on another subject than its content calls for is treated as
  // one that does not decode, and ends up in malformed.
  if (decoded && !nats_subject_matches(natsMsg_GetSubject(msg), impl->settings.prefix, *decoded)) {
    decoded.reset();
  }
  jsMsgMetaData *meta = nullptr;
  // Stays true when the metadata cannot be read, so that such a message does not declare the
  // reader caught up.
  bool pending = true;
  bool before_since = false;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
    pending = meta->NumPending > 0;
    // Strictly earlier: a message stored exactly at the start time is kept.
    before_since = impl->settings.since_unix_ns && meta->Timestamp < *impl->settings.since_unix_ns;
    jsMsgMetaData_Destroy(meta);
  }
  // Freed ahead of the possible wait below, so msg, its data and its subject must not be used from
  // here on.
  natsMsg_Destroy(msg);
  if (before_since) {
    // Not asked for; read only to know that everything was seen.
  } else if (decoded) {
    std::unique_lock lock(impl->mutex);
    if (impl->queued_records >= NatsReader::kMaxQueuedRecords) {
      // The main loop is woken before this thread sleeps, since only its take makes room.
      const uint64_t one = 1;
      if (write(impl->notify_fd, &one, sizeof one) < 0) {
        // The counter is full: the main loop is awake anyway.
      }
      // Waiting releases the mutex, without which take could not empty the queue. Closing ends the
      // wait too, or the destructor would face a callback that never returns.
      impl->room.wait(lock, [impl] {
        return impl->closing || impl->queued_records < NatsReader::kMaxQueuedRecords;
      });
    }
    // The size has to be read before the next line moves the message away.
    impl->queued_records += decoded->records.size();
    impl->queue.push_back(std::move(*decoded));
  } else {
    ++impl->malformed;
  }
  // Counts skipped and malformed messages too, because start compares it with what the consumer
  // delivered. It follows the queueing, so a counted message can already be taken.
  ++impl->handled;
  // Only once the message waits in the queue: the main loop takes it before it ends.
  if (!pending) impl->caught_up = true;
  // Written for skipped messages as well: the last one may have changed nothing but caught_up, and
  // the main loop has to notice.
  const uint64_t one = 1;
  if (write(impl->notify_fd, &one, sizeof one) < 0) {
    // The counter is full: the main loop is awake anyway.
  }
}

}  // namespace

NatsReader::NatsReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Blocks its caller while it connects and subscribes. The callback can already be running on the
// library's thread before this returns.
std::unique_ptr<NatsReader> NatsReader::start(const NatsReadSettings &settings, int notify_fd,
                                              std::string &error) {
  const std::string filter = nats_camera_filter(settings.prefix, settings.camera);
  if (filter.empty()) {
    error = "--source must be a camera's ADDRESS or ADDRESS:PORT";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  // The callback keeps this pointer. It stays valid when the unique_ptr is moved into the reader,
  // as the Impl itself does not move.
  Impl *p = impl.get();
  p->settings = settings;
  p->notify_fd = notify_fd;
  std::vector<const char *> servers;
  for (const std::string &url : settings.urls) servers.push_back(url.c_str());
  // Each step runs only if those before it succeeded, so s ends up holding the first failure.
  natsStatus s = natsOptions_Create(&p->options);
  if (s == NATS_OK) {
    s = natsOptions_SetServers(p->options, servers.data(), static_cast<int>(servers.size()));
  }
  // -1 means no limit on reconnect attempts. This concerns a connection lost later; a failed first
  // connect is reported below.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(p->options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(p->options, 250);
  if (s == NATS_OK) s = natsOptions_SetTimeout(p->options, settings.connect_timeout_ms);
  if (s == NATS_OK) s = natsConnection_Connect(&p->connection, p->options);
  if (s != NATS_OK) {
    error = std::string("cannot connect to NATS: ") + natsStatus_GetText(s);
    if (s == NATS_TIMEOUT || s == NATS_NO_SERVER) {
      error += " (no answer within --nats-connect-timeout, " +
               std::to_string(settings.connect_timeout_ms) + " ms)";
    }
    return nullptr;
  }
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = settings.api_timeout_ms;
  s = natsConnection_JetStream(&p->js, p->connection, &js_options);
  if (s != NATS_OK) {
    error = std::string("NATS JetStream: ") + natsStatus_GetText(s);
    return nullptr;
  }
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = p->settings.stream.c_str();
  // The library then delivers in stream order, recreating its consumer after a gap, and needs no
  // acknowledgements, which is why on_message sends none.
  options.Ordered = true;
  // --since is applied here, to each message's stored time: a consumer that
  // starts at a time (nats-server 2.9) was seen to skip every message after it.
  options.Config.DeliverPolicy = js_DeliverAll;
  // A cluster that is electing a leader (a node just went) answers after a while,
  // and drops what is asked meanwhile: each attempt waits the API timeout, and
  // there is room for three of them.
  const gint64 give_up =
      g_get_monotonic_time() +
      std::max<gint64>(kSubscribeTimeoutUs, 3 * gint64{settings.api_timeout_ms} * 1000);
  while (true) {
    jsErrCode code = static_cast<jsErrCode>(0);
    s = js_Subscribe(&p->subscription, p->js, filter.c_str(), on_message, p, nullptr, &options,
                     &code);
    if (s == NATS_OK) break;
    // Only a missing stream ends the attempts early. The deadline is looked at after a failed
    // attempt, so the last one may run past it.
    if (code == JSStreamNotFoundErr || g_get_monotonic_time() >= give_up) {
      const char *last = nats_GetLastError(nullptr);
      error = std::string("cannot read stream ") + settings.stream + ": " +
              (last != nullptr && *last != '\0' ? last : natsStatus_GetText(s));
      if (s == NATS_TIMEOUT) {
        error += " (no answer within --nats-api-timeout, " +
                 std::to_string(settings.api_timeout_ms) + " ms)";
      }
      return nullptr;
    }
    g_usleep(kSubscribeRetryUs);
  }
  // Bounded too: the callback waits while the queue is full and the server
  // waits for the flow control it answers; what passed this would be dropped
  // by the library, and is reported.
  natsSubscription_SetPendingLimits(p->subscription, kPendingMessages, kPendingBytes);
  jsConsumerInfo *info = nullptr;
  // Nothing stored for the camera: no message will say so. (The stream
  // sequence may have moved past other cameras' messages; the consumer's
  // own count has not.)
  if (natsSubscription_GetConsumerInfo(&info, p->subscription, nullptr, nullptr) == NATS_OK) {
    // With nothing pending, 3 delivered and 2 handled, the flag is left alone: the third message's
    // own callback sets it after queueing. Setting it here would announce the end before that
    // message could be taken.
    if (info->NumPending == 0 && info->Delivered.Consumer == p->handled.load()) {
      p->caught_up = true;
    }
    jsConsumerInfo_Destroy(info);
  }
  return std::unique_ptr<NatsReader>(new NatsReader(std::move(impl)));
}

// closing comes first, under the mutex, so that a callback waiting for room wakes before the
// subscription is taken down. The handles then go in reverse order of their creation.
NatsReader::~NatsReader() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closing = true;
  }
  impl_->room.notify_all();
  if (impl_->subscription != nullptr) {
    natsSubscription_Unsubscribe(impl_->subscription);
    natsSubscription_Destroy(impl_->subscription);
  }
  if (impl_->js != nullptr) jsCtx_Destroy(impl_->js);
  if (impl_->connection != nullptr) {
    natsConnection_Close(impl_->connection);
    natsConnection_Destroy(impl_->connection);
  }
  if (impl_->options != nullptr) natsOptions_Destroy(impl_->options);
  // Gives the library's threads up to 2 s to end before impl_, which the callback points to, is
  // freed.
  nats_CloseAndWait(2000);
}

// Appends to out without clearing it, and does not wait for messages when the queue is empty.
void NatsReader::take(std::vector<NatsDecoded> &out) {
  std::lock_guard lock(impl_->mutex);
  for (NatsDecoded &d : impl_->queue) out.push_back(std::move(d));
  impl_->queue.clear();
  impl_->queued_records = 0;
  impl_->room.notify_all();
}

// Once true it stays true. Read it before calling take: the messages it speaks of are then already
// queued, whereas the other order can miss the last one.
bool NatsReader::caught_up() const { return impl_->caught_up; }
uint64_t NatsReader::malformed() const { return impl_->malformed; }

std::string NatsReader::error() const {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->error.empty()) return impl_->error;
  }
  int64_t dropped = 0;
  // Messages beyond the pending limits are discarded by the library and never reach on_message, so
  // its own count is the only trace of them.
  if (impl_->subscription != nullptr &&
      natsSubscription_GetDropped(impl_->subscription, &dropped) == NATS_OK && dropped > 0) {
    return "the reader fell behind: the library dropped " + std::to_string(dropped) + " messages";
  }
  return "";
}

namespace {

// The scan's connection, released in any case.
struct ScanConnection {
  natsOptions *options = nullptr;
  natsConnection *connection = nullptr;
  jsCtx *js = nullptr;
  natsSubscription *subscription = nullptr;
  // Handles not yet created are null, so a return at any step releases just what exists, the
  // connection after what was made from it.
  ~ScanConnection() {
    if (subscription != nullptr) {
      natsSubscription_Unsubscribe(subscription);
      natsSubscription_Destroy(subscription);
    }
    if (js != nullptr) jsCtx_Destroy(js);
    if (connection != nullptr) {
      natsConnection_Close(connection);
      natsConnection_Destroy(connection);
    }
    if (options != nullptr) natsOptions_Destroy(options);
  }
};

}  // namespace

bool nats_scan_camera(const NatsReadSettings &settings,
                      const std::function<void(const NatsDecoded &)> &each, std::string &error) {
  const std::string filter = nats_camera_filter(settings.prefix, settings.camera);
  if (filter.empty()) {
    error = "no camera address: " + settings.camera;
    return false;
  }
  ScanConnection c;
  std::vector<const char *> servers;
  for (const std::string &url : settings.urls) servers.push_back(url.c_str());
  natsStatus s = natsOptions_Create(&c.options);
  if (s == NATS_OK) {
    s = natsOptions_SetServers(c.options, servers.data(), static_cast<int>(servers.size()));
  }
  if (s == NATS_OK) s = natsOptions_SetTimeout(c.options, settings.connect_timeout_ms);
  if (s == NATS_OK) s = natsConnection_Connect(&c.connection, c.options);
  if (s == NATS_OK) {
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = settings.api_timeout_ms;
    s = natsConnection_JetStream(&c.js, c.connection, &js_options);
  }
  if (s != NATS_OK) {
    error = std::string("cannot connect to NATS: ") + natsStatus_GetText(s);
    return false;
  }
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = settings.stream.c_str();
  options.Ordered = true;
  options.Config.DeliverPolicy = js_DeliverAll;
  jsErrCode code = static_cast<jsErrCode>(0);
  // Tried once, without the retries start makes; a cluster without a leader fails the scan.
  s = js_SubscribeSync(&c.subscription, c.js, filter.c_str(), nullptr, &options, &code);
  // error stays untouched here, since no stream simply means no messages.
  if (code == JSStreamNotFoundErr || s == NATS_NOT_FOUND) return true;
  if (s != NATS_OK) {
    const char *last = nats_GetLastError(nullptr);
    error = std::string("cannot read stream ") + settings.stream + ": " +
            (last != nullptr && *last != '\0' ? last : natsStatus_GetText(s));
    return false;
  }
  jsConsumerInfo *info = nullptr;
  uint64_t left = 0;
  if (natsSubscription_GetConsumerInfo(&info, c.subscription, nullptr, nullptr) == NATS_OK) {
    // Messages may arrive between subscribing and this query: with 100 stored and 30 already
    // delivered, 70 are pending, and all 100 are still to be read.
    left = info->NumPending + info->Delivered.Consumer;
    jsConsumerInfo_Destroy(info);
  }
  uint64_t seen = 0;
  // The count ends the scan even if new messages keep coming. The break on the last one covers the
  // opposite case, where stored messages were removed meanwhile and waiting for the full count
  // would time out.
  while (seen < left) {
    natsMsg *msg = nullptr;
    // The timeout applies to each message, not to the whole scan. On failure, each may already
    // have received the earlier ones.
    s = natsSubscription_NextMsg(&msg, c.subscription, settings.api_timeout_ms);
    if (s != NATS_OK) {
      error = std::string("reading stream ") + settings.stream + ": " + natsStatus_GetText(s);
      return false;
    }
    ++seen;
    const auto *data = reinterpret_cast<const uint8_t *>(natsMsg_GetData(msg));
    std::optional<NatsDecoded> decoded =
        nats_decode_message(data, static_cast<size_t>(natsMsg_GetDataLength(msg)));
    bool last = false;
    jsMsgMetaData *meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
      last = meta->NumPending == 0;
      jsMsgMetaData_Destroy(meta);
    }
    if (decoded && nats_subject_matches(natsMsg_GetSubject(msg), settings.prefix, *decoded)) {
      each(*decoded);
    }
    natsMsg_Destroy(msg);
    if (last) break;
  }
  return true;
}
