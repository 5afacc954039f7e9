/*
 * Records go in one at a time and come out as closed messages, one open batch per source and
 * sensor, which the backlog then accounts for until an acknowledgement arrives. A batch moves from
 * NatsBatcher through push, pop and either acked or retry, and each pop must be answered by one of
 * those two, or in_flight never returns to zero. NatsBacklog takes its mutex in these calls, while
 * NatsBatcher has none, so its callers must not overlap. The rest measures acknowledgement waits
 * in a logarithmic histogram and prints the counters as JSON.
 */
#include "tools/recv/nats/batcher.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include <glib.h>

#include "common/json.h"
#include "common/text.h"
#include "tools/recv/nats/publisher.h"

// Stores the step from the previous arrival, the first one from 0, which each() adds up again in
// the same order. Arrivals 1000, 1250, 1240 become the steps 1000, 250, -10; zig-zag keeps the
// negative one short. The subtraction is unsigned because a signed one could overflow, which is
// undefined.
void NatsArrivals::add(int64_t arrival_ns) {
  put_varint(steps_, zigzag(static_cast<int64_t>(static_cast<uint64_t>(arrival_ns) -
                                                 static_cast<uint64_t>(last_))));
  last_ = arrival_ns;
}

// The record limit is forced into 1..kNatsMaxBatchRecords: 0 becomes 1 and 20000 becomes 16384, so
// the count fits the header's 16 bits.
NatsBatcher::NatsBatcher(std::string prefix, uint64_t run, size_t max_records,
                         int64_t max_age_ns, NatsLayout layout)
    : prefix_(std::move(prefix)),
      key_(NatsIdKey::draw(run)),
      max_records_(std::min(std::max<size_t>(max_records, 1), kNatsMaxBatchRecords)),
      max_age_ns_(max_age_ns),
      layout_(layout) {}

void NatsBatcher::add(const TimedRecord &record, int64_t now_ns, std::vector<NatsBatch> &out) {
  if (record.source == nullptr) return;
  const Sensor sensor = sensor_of(record.values);
  Open &o = open_[{*record.source, sensor}];
  if (!o.open) {
    // The batch number and log uuid are fixed when the batch opens, so a later set_log_uuid
    // touches only batches opened after it.
    NatsBatchHeader header{sensor, key_.run, o.next_number, *record.source};
    if (const auto uuid = log_uuids_.find(*record.source); uuid != log_uuids_.end()) {
      header.log_uuid = uuid->second;
    }
    o.batch = NatsBatch{};
    // A source name over 255 bytes does not fit the header: the record is left out, the entry
    // stays closed and its number unused.
    if (!nats_begin_message(o.batch.data, header)) return;
    // A compact stream's batch goes plain from its first record on.
    o.packing = layout_ == NatsLayout::packed && record.precise;
    if (o.packing) {
      o.header = header;
      o.held.reserve(max_records_);
    } else {
      o.batch.data.reserve(o.batch.data.size() + max_records_ * kNatsRecordSize);
    }
    o.batch.subject = nats_subject(prefix_, *record.source, sensor);
    // The id covers the same number as the header, and close() moves that number on, so no two
    // batches of one run, source and sensor share an id.
    o.batch.id = nats_message_id(key_, *record.source, sensor, o.next_number);
    o.batch.first_arrival_ns = record.arrival_ns;
    o.opened_ns = now_ns;
    o.open = true;
  }
  // One record that is not precise rules out the packed layout. The held records must be written
  // first, so that they stay ahead of this one; unpack also clears packing, which sends this
  // record down the plain branch below.
  if (o.packing && !record.precise) unpack(o);
  if (o.packing) {
    o.held.push_back(record);
  } else {
    nats_append_record(o.batch.data, record);
  }
  o.batch.arrivals.add(record.arrival_ns);
  // With a limit of 1 the batch opens and closes within this same call.
  if (++o.batch.records >= max_records_) close(o, out);
}

void NatsBatcher::set_log_uuid(const std::string &source,
                               std::optional<std::array<uint8_t, 16>> uuid) {
  if (uuid) {
    log_uuids_[source] = *uuid;
  } else {
    log_uuids_.erase(source);
  }
}

// Relies on batch.data holding just the plain header, since records are appended straight after
// it. The count in that header is still 0 until nats_end_message.
void NatsBatcher::unpack(Open &o) {
  for (const TimedRecord &r : o.held) nats_append_record(o.batch.data, r);
  o.held.clear();
  o.packing = false;
}

void NatsBatcher::close(Open &o, std::vector<NatsBatch> &out) {
  // A batch that cannot go packed (a record no count makes) goes plain,
  // after the header already written.
  if (o.packing && !packer_.pack(o.header, o.held, o.batch.data)) unpack(o);
  // Tested again on purpose: a failed pack has just cleared packing through unpack, and such a
  // batch needs its count written like any plain one.
  if (!o.packing) nats_end_message(o.batch.data, o.batch.records);
  o.held.clear();
  out.push_back(std::move(o.batch));
  o.batch = NatsBatch{};
  o.open = false;
  // The entry stays in open_ after the close because it carries this number; erasing it would
  // start the source again at 1 and repeat ids.
  ++o.next_number;
}

// Age runs from the now_ns given when the batch opened, not from the record's arrival time. With
// 50 ms, a batch opened at 100 ms stays open at 149 ms and closes at 150 ms.
void NatsBatcher::close_aged(int64_t now_ns, std::vector<NatsBatch> &out) {
  for (auto &[key, o] : open_) {
    if (o.open && now_ns - o.opened_ns >= max_age_ns_) close(o, out);
  }
}

void NatsBatcher::close_all(std::vector<NatsBatch> &out) {
  for (auto &[key, o] : open_) {
    if (o.open) close(o, out);
  }
}

bool NatsBacklog::push(NatsBatch &&batch) {
  std::lock_guard lock(mutex_);
  // Filling the limit exactly is allowed: with 70 of 100 bytes held, a batch of 30 fits and one of
  // 31 is refused.
  if (figures_.held_bytes + batch.data.size() + batch.arrivals.bytes() > figures_.max_bytes) {
    ++figures_.batches_dropped;
    figures_.records_dropped += batch.records;
    return false;
  }
  ++figures_.batches_in;
  figures_.records_in += batch.records;
  // Sizes are added before the move below empties the batch.
  figures_.held_bytes += batch.data.size() + batch.arrivals.bytes();
  batch.ticket = next_ticket_++;
  queue_.push_back(std::move(batch));
  figures_.queued = queue_.size();
  return true;
}

void NatsBacklog::push_backfill(NatsBatch &&batch) {
  std::lock_guard lock(mutex_);
  batch.backfill = true;
  ++figures_.backfill_batches_in;
  figures_.backfill_records_in += batch.records;
  figures_.backfill_bytes += batch.data.size() + batch.arrivals.bytes();
  // Live and backfilled batches draw from one ticket counter, but each queue is sorted by itself,
  // so gaps in its tickets are normal.
  batch.ticket = next_ticket_++;
  backfill_.push_back(std::move(batch));
  figures_.backfill_queued = backfill_.size();
}

std::optional<NatsBatch> NatsBacklog::pop() {
  std::lock_guard lock(mutex_);
  std::deque<NatsBatch> &from = !queue_.empty() ? queue_ : backfill_;
  if (from.empty()) return std::nullopt;
  NatsBatch batch = std::move(from.front());
  from.pop_front();
  figures_.queued = queue_.size();
  figures_.backfill_queued = backfill_.size();
  ++figures_.in_flight;
  // Braces evaluate their values left to right, so the arrivals are measured before they are moved
  // out. The size must equal what push added, because acked subtracts it.
  in_flight_[batch.id] = Flight{batch.ticket, batch.sent_before, batch.records,
                                batch.data.size() + batch.arrivals.bytes(),
                                batch.first_arrival_ns, std::move(batch.arrivals), batch.backfill};
  // The move takes the steps but leaves last_ as it was; clearing makes the object start from 0
  // again.
  batch.arrivals.clear();
  return batch;
}

// The byte figures stay untouched, because the batch has been counted since it was pushed and
// still is.
void NatsBacklog::retry(NatsBatch &&batch) {
  std::lock_guard lock(mutex_);
  --figures_.in_flight;
  ++figures_.retries;
  // The library hands a batch back with its bytes alone.
  if (const auto it = in_flight_.find(batch.id); it != in_flight_.end()) {
    batch.ticket = it->second.ticket;
    batch.backfill = it->second.backfill;
    batch.records = it->second.records;
    batch.first_arrival_ns = it->second.first_arrival_ns;
    batch.arrivals = std::move(it->second.arrivals);
    in_flight_.erase(it);
  }
  // The next pop copies this into the flight record, where acked uses it to tell our own resend
  // from a foreign message.
  batch.sent_before = true;
  std::deque<NatsBatch> &into = batch.backfill ? backfill_ : queue_;
  // Finds the first waiting batch with a later ticket: ticket 5 coming back to a queue of 4, 7, 9
  // goes in before 7.
  const auto place = std::upper_bound(
      into.begin(), into.end(), batch.ticket,
      [](uint64_t ticket, const NatsBatch &queued) { return ticket < queued.ticket; });
  into.insert(place, std::move(batch));
  figures_.queued = queue_.size();
  figures_.backfill_queued = backfill_.size();
}

NatsBatch NatsBacklog::acked(const NatsBatch &batch, bool duplicate) {
  std::lock_guard lock(mutex_);
  --figures_.in_flight;
  bool sent_before = false;
  NatsBatch flown;
  flown.subject = batch.subject;
  flown.id = batch.id;
  flown.records = batch.records;
  // The size in hand serves only if no flight record is found; the recorded one also includes the
  // arrival times.
  size_t held = batch.data.size();
  if (const auto it = in_flight_.find(batch.id); it != in_flight_.end()) {
    sent_before = it->second.sent_before;
    flown.records = it->second.records;
    flown.first_arrival_ns = it->second.first_arrival_ns;
    flown.arrivals = std::move(it->second.arrivals);
    flown.backfill = it->second.backfill;
    held = it->second.held_bytes;
    in_flight_.erase(it);
  }
  if (flown.backfill) {
    // Its ids are as unguessable as live ones: a duplicate is a resend.
    figures_.backfill_bytes -= held;
    ++figures_.backfill_batches_acked;
    figures_.backfill_records_acked += flown.records;
    if (duplicate) ++figures_.batches_duplicate;
    return flown;
  }
  // The bytes are released whether the batch was stored or preempted, since neither will be sent
  // again.
  figures_.held_bytes -= held;
  if (duplicate && !sent_before) {
    // Never sent before, yet stored: not by us.
    ++figures_.batches_preempted;
    figures_.records_preempted += flown.records;
    return flown;
  }
  ++figures_.batches_acked;
  figures_.records_acked += flown.records;
  if (duplicate) ++figures_.batches_duplicate;
  return flown;
}

NatsBacklogFigures NatsBacklog::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

bool NatsBacklog::idle() const {
  std::lock_guard lock(mutex_);
  // A popped batch is in neither queue yet may return through retry, so in_flight has to be
  // checked too.
  return queue_.empty() && backfill_.empty() && figures_.in_flight == 0;
}

std::vector<std::string> nats_split_urls(const std::string &list) {
  std::vector<std::string> urls;
  g_auto(GStrv) items = g_strsplit(list.c_str(), ",", -1);
  for (gchar **item = items; *item != nullptr; ++item) {
    std::string url = std::string(trim_blanks(*item));
    // One empty item voids the whole list, so "a,,b" gives no URLs at all, and callers treat an
    // empty result as bad input.
    if (url.empty()) return {};
    if (url.find("://") == std::string::npos) url = "nats://" + url;
    urls.push_back(url);
  }
  return urls;
}

void LatencyHistogram::add(int64_t ns, uint64_t weight) {
  const double us = std::max(1.0, static_cast<double>(ns) / 1000.0);
  // A hundred buckets per factor of ten: 2 ms is 2000 us, log10 is 3.301, so the index is 330. The
  // floor of 1 us above keeps the logarithm from going negative, and the last bucket takes
  // whatever lies beyond.
  const size_t bucket = std::min(kBuckets - 1, static_cast<size_t>(std::log10(us) * 100.0));
  buckets_[bucket] += weight;
  count_ += weight;
  sum_s_ += static_cast<double>(std::max<int64_t>(ns, 0)) / 1e9 * static_cast<double>(weight);
}

uint64_t LatencyHistogram::count_at_most(double seconds) const {
  // Bucket i ends at 10^((i + 1) / 100) us; the edges given are exact bucket ends.
  const double us = seconds * 1e6;
  uint64_t n = 0;
  // The slight widening absorbs rounding in pow: for 0.001 s, bucket 299 ends at 1000 us and must
  // count even if it computes a hair higher.
  for (size_t i = 0; i < kBuckets && std::pow(10.0, static_cast<double>(i + 1) / 100.0) <=
                                         us * (1.0 + 1e-9);
       ++i) {
    n += buckets_[i];
  }
  return n;
}

std::optional<double> LatencyHistogram::quantile_s(double q) const {
  if (count_ == 0) return std::nullopt;
  const uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // The result is the upper end of the bucket holding that rank, about 2.3 % wide. For q 0.5 of
    // 5 samples the rank is 3. A rank of 0 is raised to 1, or an empty first bucket would already
    // match.
    if (seen >= std::max<uint64_t>(rank, 1)) {
      return std::pow(10.0, static_cast<double>(i + 1) / 100.0) / 1e6;
    }
  }
  return std::nullopt;
}

// Each record counts once with its own wait, all measured to the same now_ns. An empty batch, or
// arrivals later than now_ns, give 0.
int64_t nats_add_ack_waits(const NatsBatch &batch, int64_t now_ns, LatencyHistogram &latency) {
  int64_t longest = 0;
  batch.arrivals.each([&](int64_t arrival) {
    latency.add(now_ns - arrival, 1);
    longest = std::max(longest, now_ns - arrival);
  });
  return longest;
}

std::string nats_figures_json(const NatsPublishFigures &f, const std::string &stream_name) {
  const NatsBacklogFigures &b = f.backlog;
  JsonWriter json;
  json.begin_object()
      .string("stream", stream_name)
      .boolean("connected", f.connected)
      .boolean("stream_ready", f.stream_ready)
      .integer("records_offered", b.records_in + b.records_dropped)
      .integer("records_acked", b.records_acked)
      .integer("records_dropped", b.records_dropped)
      .integer("records_preempted", b.records_preempted)
      .integer("records_unacked", b.records_in - b.records_acked - b.records_preempted)
      .integer("batches_in", b.batches_in)
      .integer("batches_acked", b.batches_acked)
      .integer("batches_duplicate", b.batches_duplicate)
      .integer("batches_preempted", b.batches_preempted)
      .integer("batches_dropped", b.batches_dropped)
      .integer("retries", b.retries)
      .integer("queued", b.queued)
      .integer("in_flight", b.in_flight)
      .integer("held_bytes", b.held_bytes)
      .integer("backlog_bytes", b.max_bytes)
      .integer("reconnects", f.reconnects)
      .fixed("ack_latency_p50_s", f.latency_p50_s, 6)
      .fixed("ack_latency_p99_s", f.latency_p99_s, 6)
      .fixed("ack_latency_max_s", f.latency_max_s, 6)
      .string_or_null("last_error", f.last_error)
      .end_object();
  return json.take();
}
