/*
 * Fills gaps in what a camera sent live: the missing records are read from the camera's own log
 * over HTTP and published to NATS beside the live ones. Each camera has a plan that decides which
 * range is due. The main loop feeds it live sequence numbers through take(), the publisher's
 * handlers feed it acknowledgements and drops, and the camera's own thread polls the status, scans
 * the stream, requests ranges and publishes the replies. One mutex per camera guards what these
 * callers share and is not held across a request or a scan. tick() hands the log's uuid on to the
 * publisher.
 */
#include "tools/recv/backfill.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/json.h"
#include "records/log_format.h"
#include "tools/recv/io/camera_logs.h"
#include "tools/recv/nats/packed_message.h"
#include "tools/recv/nats/reader.h"
#include "tools/recv/web/camera_logs_card.h"

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kStatusEveryNs = 2'000 * kNsPerMs;
// While the camera names no recording: a run that starts is tagged with its log
// soon, so that a receiver killed early leaves few batches that name none.
constexpr int64_t kStatusUnknownEveryNs = 250 * kNsPerMs;
// The longest a thread sleeps before it looks for a due request again.
constexpr int64_t kIdleNs = 100 * kNsPerMs;
// Pause after a scan of the stream that broke off, counted from its end.
constexpr int64_t kScanRetryNs = 2'000 * kNsPerMs;
// Backfilled bytes held by the publisher at most before the next request.
constexpr size_t kMaxHeldBackfillBytes = size_t{4} << 20;
constexpr size_t kMaxStatusBytes = 64 * 1024;
constexpr double kRequestDeadlineS = 30.0;
// The sender's port: a backfilled record is named as its camera's live ones.
constexpr const char *kDefaultSourcePort = ":5000";

// A monotonic clock, so a step of the wall clock neither fires nor delays a request. The plan
// compares times from here with the one given to take(), which must therefore be of the same
// clock.
int64_t now_ns() { return clock_ns(CLOCK_MONOTONIC); }

// Cuts at the last colon: "ADDRESS:5000" gives "ADDRESS". Without a colon rfind returns npos and
// the whole string is kept.
std::string address_of(const std::string &source) { return source.substr(0, source.rfind(':')); }

}  // namespace

// One camera's state together with the thread that works on it. Fields belong either to the mutex,
// to the thread or to the main loop; a new field needs a place in one of these groups.
struct Backfill::Camera {
  // Members are initialised in the order they are declared, so address must stay declared ahead of
  // source and plan, which are built from it. Options and publisher are held by reference and must
  // outlive the thread.
  Camera(const Options &o, NatsPublisher &p, const std::string &control_url)
      : options(o),
        publisher(p),
        address(url_ipv4_address(control_url)),
        logs_url(logs_url_for(control_url)),
        status_url(status_url_for(control_url)),
        source(address + kDefaultSourcePort),
        plan(address, BackfillSettings{o.backfill_rate}),
        key(NatsIdKey::draw((uint64_t{g_random_int()} << 32) | g_random_int())) {}

  const Options &options;
  NatsPublisher &publisher;
  const std::string address;
  const std::string logs_url, status_url;

  // Taken by the camera's thread, the main loop and the publisher's handlers. It is not recursive:
  // code that holds it must not call publish(), poll_status() or anything else that locks it
  // again.
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;           // under mutex
  std::string source;              // under mutex: "ADDRESS:PORT" as its datagrams name it
  BackfillPlan plan;               // under mutex
  std::string told_uuid;           // under mutex: the uuid the publisher was last given
  // Atomic rather than under the mutex, because poll_status() calls say_compact() with the mutex
  // held and take() calls it without.
  std::atomic<bool> compact_said{false};
  std::thread thread;

  // The thread's own.
  NatsIdKey key;
  NatsPacker packer;
  // One running number per sensor, from 1 in each process. Message ids are made from it and the
  // key, which is drawn at random so that a restarted receiver does not repeat the ids of its
  // predecessor.
  std::array<uint64_t, kSensorCount> next_batch{1, 1};
  int64_t next_status_ns = 0;
  int64_t next_scan_ns = 0;
  std::string scanned_uuid;

  // The main loop's.
  std::vector<std::string> sources_seen;
  // The uuid tick() last passed on. take() sets it to a value no uuid can equal to force the next
  // tick to pass it on again.
  std::string given_uuid;

  // exchange() returns the old value, so just the first caller prints, whichever thread it is on.
  void say_compact() {
    if (!compact_said.exchange(true)) {
      g_printerr(
          "brenmar-recv: --backfill needs the precise record format: camera %s sends compact "
          "records, nothing is backfilled from it\n",
          address.c_str());
    }
  }
  void run();
  void poll_status();
  void scan_stream(const std::string &uuid);
  void fetch(const RangeRequest &request);
  void publish(const RangeRequest &request, const std::vector<PreciseRecord> &records);
};

// Asks the camera which log it is writing and hands the answer to the plan. The request runs
// without the mutex; a failed one leaves the plan's uuid alone and records an error.
void Backfill::Camera::poll_status() {
  HttpLimits limits;
  limits.deadline_s = 5.0;
  limits.max_body = kMaxStatusBytes;
  HttpReply reply;
  std::string body;
  std::string error;
  const bool got = http_get(
      status_url, limits, [](const HttpReply &) { return true; },
      [&](const uint8_t *data, size_t size) {
        body.append(reinterpret_cast<const char *>(data), size);
        return true;
      },
      reply, error);
  std::optional<CameraStatus> status;
  if (got && reply.status == 200) status = parse_camera_status(body);
  uint8_t bytes[16];
  // Uuids are compared as strings elsewhere, for example with what format_uuid() gives for an
  // acknowledged batch, so a spelling that does not survive the round trip is refused. An empty
  // uuid passes: the camera names no recording.
  if (status && !status->uuid.empty() &&
      (!parse_uuid(status->uuid, bytes) || format_uuid(bytes) != status->uuid)) {
    status.reset();
  }
  std::lock_guard lock(mutex);
  if (!status) {
    // Asked again at the next poll: what is known of the log stays.
    plan.note_error(got ? "status.cgi: no status of the camera" : "status.cgi: " + error);
    return;
  }
  plan.note_reachable(now_ns());
  if (status->compact) say_compact();
  plan.note_status(status->uuid, status->compact, now_ns());
}

// Reads back what the stream already holds of this log, so that a restarted receiver need not
// fetch it again. The sets are gathered without the mutex and given to the plan at the end.
void Backfill::Camera::scan_stream(const std::string &uuid) {
  NatsReadSettings settings;
  settings.urls = options.nats.publisher.urls;
  settings.stream = options.nats.publisher.stream;
  settings.prefix = options.nats.publisher.prefix;
  settings.camera = address;
  settings.connect_timeout_ms = options.nats.publisher.connect_timeout_ms;
  settings.api_timeout_ms = options.nats.publisher.api_timeout_ms;
  std::array<uint8_t, 16> want{};
  parse_uuid(uuid, want.data());
  // Per sensor, what the stream holds of the log. A run's first batches may
  // have gone out before it knew the log (its first status came later):
  // they are of the log its next batches name.
  std::array<SeqSet, kSensorCount> stored;
  std::map<uint64_t, std::array<SeqSet, kSensorCount>> untagged;  // by run
  std::string error;
  const bool done = nats_scan_camera(
      settings,
      [&](const NatsDecoded &m) {
        const size_t sensor = sensor_index(m.header.sensor);
        if (!m.header.log_uuid) {
          for (const TimedRecord &r : m.records) {
            if (r.precise) untagged[m.header.run][sensor].add(r.seq, r.seq);
          }
          return;
        }
        // Untagged batches wait under their run until that run names a log. If run 7 sends 0 to 99
        // untagged and then 100 to 149 tagged with the wanted log, all 150 count as stored; if the
        // tag is another log's, 0 to 99 are discarded. What is still untagged at the end is not
        // counted.
        const auto early = untagged.find(m.header.run);
        if (*m.header.log_uuid != want) {
          if (early != untagged.end()) untagged.erase(early);
          return;
        }
        if (early != untagged.end()) {
          for (size_t i = 0; i < kSensorCount; ++i) {
            for (const auto &[lo, hi] : early->second[i].runs()) stored[i].add(lo, hi);
          }
          untagged.erase(early);
        }
        for (const TimedRecord &r : m.records) {
          if (r.precise) stored[sensor].add(r.seq, r.seq);
        }
      },
      error);
  std::lock_guard lock(mutex);
  if (plan.uuid() != uuid) return;  // a new log meanwhile: scanned again
  // Noted even when the scan broke off, since what was read is in the stream either way. Only a
  // complete scan marks the plan as scanned.
  for (size_t i = 0; i < kSensorCount; ++i) plan.note_stored(kSensors[i].sensor, stored[i]);
  if (done) {
    plan.stream_scanned();
    scanned_uuid = uuid;
  } else {
    plan.note_error("reading what the stream holds: " + error);
    next_scan_ns = now_ns() + kScanRetryNs;
  }
}

// Splits the records into batches and queues them under the name of the camera's live source. Must
// be called without the mutex, which it takes to copy that name. An empty list publishes nothing.
void Backfill::Camera::publish(const RangeRequest &request,
                               const std::vector<PreciseRecord> &records) {
  std::array<uint8_t, 16> uuid{};
  parse_uuid(request.uuid, uuid.data());
  std::string name;
  {
    std::lock_guard lock(mutex);
    // A copy, because the main loop may change source at any time. It also keeps one name for all
    // batches of the reply, and the timed records point at it, so it must outlive them.
    name = source;
  }
  const int64_t arrival = now_ns();
  // At least 1, or the loop below would not advance. With 100 per batch, 250 records go out as
  // 100, 100 and 50.
  const size_t per_batch = std::max<size_t>(1, options.nats.publisher.batch_records);
  uint64_t &number = next_batch[sensor_index(request.sensor)];
  std::vector<TimedRecord> timed;
  for (size_t at = 0; at < records.size(); at += per_batch) {
    const size_t n = std::min(per_batch, records.size() - at);
    NatsBatch batch;
    const NatsBatchHeader header{request.sensor, key.run, number, name, true, uuid};
    timed.clear();
    for (size_t i = 0; i < n; ++i) {
      timed.push_back(timed_precise_record(records[at + i], arrival, &name));
    }
    // In the layout the live batches take (records as the log holds them pack whole).
    if (options.nats.publisher.layout != NatsLayout::packed ||
        !packer.pack(header, timed, batch.data)) {
      // A failed pack() may have left bytes behind, so the message is started afresh in the
      // record-by-record layout.
      batch.data.clear();
      if (!nats_begin_message(batch.data, header)) return;
      for (const TimedRecord &r : timed) nats_append_record(batch.data, r);
      nats_end_message(batch.data, n);
    }
    batch.records = n;
    batch.subject = nats_subject(options.nats.publisher.prefix, name, request.sensor);
    batch.id = nats_message_id(key, name, request.sensor, number);
    batch.first_arrival_ns = arrival;
    // Advanced once the id is made and only for a batch that is handed over, so the numbers of a
    // sensor run on without holes.
    ++number;
    publisher.publish_backfill(std::move(batch));
  }
}

// Requests one range and reports exactly one outcome to the plan: applied, log missing or failed.
// The body is capped at the size of the largest valid reply.
void Backfill::Camera::fetch(const RangeRequest &request) {
  g_autofree gchar *query = g_strdup_printf(
      "cmd=records&uuid=%s&sensor=%s&from=%u&to=%u", request.uuid.c_str(),
      sensor_name(request.sensor), request.from, request.to);
  HttpLimits limits;
  limits.deadline_s = kRequestDeadlineS;
  limits.max_body = kRangeReplyHeader + kRangeReplyMaxRecords * kPreciseRecordSize;
  HttpReply reply;
  std::vector<uint8_t> body;
  std::string error;
  const bool got = http_get(
      with_query(logs_url, query), limits, [](const HttpReply &) { return true; },
      [&](const uint8_t *data, size_t size) {
        body.insert(body.end(), data, data + size);
        return true;
      },
      reply, error);
  const int64_t now = now_ns();
  if (got && reply.status == 200) {
    // The reply must parse for the requested range and also be of the requested sensor; otherwise
    // its numbers would be booked against the wrong one.
    if (const auto parsed =
            parse_range_reply(body.data(), body.size(), request.from, request.to);
        parsed && parsed->sensor == request.sensor) {
      std::vector<PreciseRecord> records;
      {
        // The lock ends before publish(), which takes the same mutex and would deadlock inside
        // this block.
        std::lock_guard lock(mutex);
        records = plan.apply(request, *parsed, now);
      }
      publish(request, records);
      return;
    }
    error = "logs.cgi: a reply not of the range layout";
  } else if (got) {
    const std::string text(body.begin(), body.end());
    // This one error means the log is missing, which the plan treats apart from a failure. It must
    // stand at the start of the body, and the space after the number keeps longer codes from
    // matching.
    if (reply.status == 400 && text.find("Error: 2000 ") == 0) {
      std::lock_guard lock(mutex);
      plan.log_missing(request, now);
      return;
    }
    error = "logs.cgi: status " + std::to_string(reply.status) + ": " + text.substr(0, 120);
  }
  std::lock_guard lock(mutex);
  plan.failed(request, error, now);
}

// Each round polls the status if due, then does one scan or one request at most. After work it
// loops at once, as more may be due; it sleeps only when idle. stopping is looked at between
// steps, so a call under way is finished first.
void Backfill::Camera::run() {
  while (true) {
    const int64_t now = now_ns();
    if (now >= next_status_ns) {
      poll_status();
      std::lock_guard lock(mutex);
      next_status_ns = now + (plan.uuid().empty() ? kStatusUnknownEveryNs : kStatusEveryNs);
    }
    std::optional<RangeRequest> request;
    std::string scan;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      // The scan goes ahead of requests, so the plan knows what is stored before it picks a range.
      // After a broken scan the plan is still asked while the retry waits.
      if (!plan.uuid().empty() && !plan.scanned() && now_ns() >= next_scan_ns) {
        // A request is made only while the publisher holds less than the limit. The check comes
        // before the fetch, so one reply can take the backlog past it.
        scan = plan.uuid();
      } else if (publisher.figures().backlog.backfill_bytes < kMaxHeldBackfillBytes) {
        request = plan.next(now_ns());
      }
    }
    if (!scan.empty()) scan_stream(scan);
    if (request) fetch(*request);
    if (!scan.empty() || request) continue;
    std::unique_lock lock(mutex);
    // Wakes for the next status poll or after the idle time, whichever is sooner: with the poll
    // due in 40 ms it sleeps 40 ms, not 100. An overdue poll gives a negative wait, which is
    // raised to 0.
    const int64_t until = std::min(next_status_ns, now_ns() + kIdleNs);
    wake.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(0, until - now_ns())),
                  [this] { return stopping; });
  }
}

// cameras_ is filled first, handlers are set next and threads start last. camera_of() reads
// cameras_ without a lock from several threads, so the list must not change after this. The
// handlers capture this and must not be called once the object is gone.
Backfill::Backfill(const Options &options, NatsPublisher &publisher) {
  for (const std::string &url : options.cameras) {
    cameras_.push_back(std::make_unique<Camera>(options, publisher, url));
  }
  publisher.on_backfill_acked([this](const NatsBatch &batch) {
    // The sequence numbers are recovered from the message bytes. The uuid is passed along with
    // them, because the camera may have begun another log since the batch was sent.
    const std::optional<NatsDecoded> m = nats_decode_message(batch.data.data(), batch.data.size());
    if (!m || !m->header.log_uuid) return;
    Camera *camera = camera_of(m->header.source);
    if (camera == nullptr) return;
    std::vector<uint32_t> seqs;
    for (const TimedRecord &r : m->records) seqs.push_back(r.seq);
    std::lock_guard lock(camera->mutex);
    camera->plan.note_acked(m->header.sensor, format_uuid(m->header.log_uuid->data()), seqs,
                            now_ns());
  });
  publisher.on_live_dropped([this](const NatsBatch &batch) {
    const std::optional<NatsDecoded> m = nats_decode_message(batch.data.data(), batch.data.size());
    if (!m) return;
    Camera *camera = camera_of(m->header.source);
    if (camera == nullptr) return;
    const int64_t now = now_ns();
    std::lock_guard lock(camera->mutex);
    for (const TimedRecord &r : m->records) {
      if (r.precise) camera->plan.note_live_dropped(m->header.sensor, r.seq, now);
    }
  });
  for (const auto &camera : cameras_) {
    Camera *c = camera.get();
    c->thread = std::thread([c] { c->run(); });
  }
}

Backfill::~Backfill() { stop(); }

// All threads are told to stop before the first is joined, so they wind down side by side. The
// flag is set under the mutex so that a thread about to sleep cannot miss the wake-up. A second
// call finds nothing to join.
void Backfill::stop() {
  for (const auto &camera : cameras_) {
    {
      std::lock_guard lock(camera->mutex);
      camera->stopping = true;
    }
    camera->wake.notify_all();
  }
  for (const auto &camera : cameras_) {
    if (camera->thread.joinable()) camera->thread.join();
  }
}

// Matches by address alone, so a camera is found whichever port it sends from. Returns null for a
// sender that is not among the configured cameras.
Backfill::Camera *Backfill::camera_of(const std::string &source) const {
  const std::string address = address_of(source);
  for (const auto &camera : cameras_) {
    if (camera->address == address) return camera.get();
  }
  return nullptr;
}

// Reports the live records to their cameras' plans. Belongs to the main loop, as it uses
// by_source_ and sources_seen without a lock.
void Backfill::take(const std::vector<TimedRecord> &released, int64_t now) {
  Camera *last = nullptr;
  const std::string *last_source = nullptr;
  for (const TimedRecord &r : released) {
    if (r.source == nullptr) continue;
    // Compares pointers, not text: a run of records sharing one source string costs a single
    // lookup. An unknown sender is remembered as null, and its records are skipped.
    if (r.source != last_source) {
      last_source = r.source;
      const auto [it, fresh] = by_source_.try_emplace(*r.source, nullptr);
      if (fresh) {
        it->second = camera_of(*r.source);
        if (it->second != nullptr && std::find(it->second->sources_seen.begin(),
                                               it->second->sources_seen.end(),
                                               *r.source) == it->second->sources_seen.end()) {
          it->second->sources_seen.push_back(*r.source);
          std::lock_guard lock(it->second->mutex);
          // Replaces the default port with the one actually seen, so later backfilled batches
          // carry the live name.
          it->second->source = *r.source;
          it->second->given_uuid = "\n";  // told again on the next tick
        }
      }
      last = it->second;
    }
    if (last == nullptr) continue;
    if (!r.precise) {
      last->say_compact();
      continue;
    }
    std::lock_guard lock(last->mutex);
    last->plan.note_live(sensor_of(r.values), r.seq, now);
  }
}

// Tells the publisher of a changed uuid for each source seen so far; with no log known it passes
// an empty optional. The mutex is released before the publisher is called.
void Backfill::tick() {
  for (const auto &camera : cameras_) {
    std::string uuid;
    {
      std::lock_guard lock(camera->mutex);
      uuid = camera->plan.uuid();
    }
    if (uuid == camera->given_uuid) continue;
    camera->given_uuid = uuid;
    std::optional<std::array<uint8_t, 16>> bytes;
    if (!uuid.empty()) {
      bytes.emplace();
      parse_uuid(uuid, bytes->data());
    }
    for (const std::string &source : camera->sources_seen) {
      camera->publisher.set_log_uuid(source, bytes);
    }
  }
}

// Locks one camera at a time: each entry is consistent in itself, but the entries are not of one
// common instant.
std::vector<BackfillFigures> Backfill::figures() const {
  std::vector<BackfillFigures> out;
  for (const auto &camera : cameras_) {
    std::lock_guard lock(camera->mutex);
    out.push_back(camera->plan.figures());
  }
  return out;
}

std::string Backfill::figures_json() const {
  JsonWriter json;
  json.begin_array();
  for (const BackfillFigures &f : figures()) {
    json.begin_object()
        .string("camera", f.camera)
        .string_or_null("log_uuid", f.uuid)
        .boolean("needs_precise", f.needs_precise);
    for (size_t i = 0; i < kSensorCount; ++i) {
      const BackfillSensorFigures &s = f.sensors[i];
      json.key(kSensors[i].name)
          .begin_object()
          .integer("live", s.live)
          .integer("backfilled", s.backfilled)
          .integer("pending", s.pending)
          .integer("unrecoverable", s.unrecoverable)
          .integer("in_stream_at_start", s.in_stream_at_start)
          .end_object();
    }
    json.integer("requests", f.requests)
        .integer("failures", f.failures)
        .integer("fills", f.fills)
        .fixed("fill_last_s", f.fill_last_s, 3)
        .fixed("fill_max_s", f.fill_max_s, 3)
        .fixed("fill_p50_s", f.fill_latency.quantile_s(0.5), 3)
        .string_or_null("last_error", f.last_error)
        .end_object();
  }
  json.end_array();
  return json.take();
}

// Gives one line per camera, such as "backfill ADDRESS: NAME 120 live, 5 backfilled, 0 pending, 0
// unrecoverable", with a semicolon between sensors.
std::string Backfill::summary_lines() const {
  std::string out;
  for (const BackfillFigures &f : figures()) {
    out += "backfill " + f.camera + ":";
    if (f.needs_precise) out += " needs the precise record format;";
    for (size_t i = 0; i < kSensorCount; ++i) {
      const BackfillSensorFigures &s = f.sensors[i];
      g_autofree gchar *part = g_strdup_printf(
          " %s %" G_GUINT64_FORMAT " live, %" G_GUINT64_FORMAT " backfilled, %" G_GUINT64_FORMAT
          " pending, %" G_GUINT64_FORMAT " unrecoverable%s",
          kSensors[i].name, s.live, s.backfilled, s.pending, s.unrecoverable,
          i + 1 < kSensorCount ? ";" : "");
      out += part;
    }
    // Left out until there is a fill time to report.
    if (f.fill_last_s) {
      g_autofree gchar *part =
          g_strdup_printf("; gap end to fill last %.1f s, max %.1f s", *f.fill_last_s,
                          f.fill_max_s.value_or(0.0));
      out += part;
    }
    out += "\n";
  }
  return out;
}
