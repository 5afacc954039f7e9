#include "tools/recv/nats/batcher.h"

NatsBatcher::NatsBatcher(std::string prefix, uint64_t run, size_t max_records,
                         int64_t max_age_ns)
    : prefix_(std::move(prefix)),
      run_(run),
      max_records_(std::min(std::max<size_t>(max_records, 1), kNatsMaxRecords)),
      max_age_ns_(max_age_ns) {}

void NatsBatcher::add(const TimedRecord &record, int64_t now_ns, std::vector<NatsBatch> &out) {
  if (record.source == nullptr) return;
  const Sensor sensor = sensor_of(record.values);
  Open &o = open_[{*record.source, sensor}];
  if (!o.open) {
    NatsBatchHeader header{sensor, run_, o.next_number, *record.source};
    o.batch = NatsBatch{};
    if (!nats_begin_message(o.batch.data, header)) return;
    o.batch.data.reserve(o.batch.data.size() + max_records_ * kNatsRecordSize);
    o.batch.subject = nats_subject(prefix_, *record.source, sensor);
    o.batch.id = nats_message_id(run_, *record.source, sensor, o.next_number);
    o.batch.first_arrival_ns = record.arrival_ns;
    o.opened_ns = now_ns;
    o.open = true;
  }
  nats_append_record(o.batch.data, record);
  if (++o.batch.records >= max_records_) close(o, out);
}

void NatsBatcher::close(Open &o, std::vector<NatsBatch> &out) {
  nats_end_message(o.batch.data, o.batch.records);
  out.push_back(std::move(o.batch));
  o.batch = NatsBatch{};
  o.open = false;
  ++o.next_number;
}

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
  if (figures_.held_bytes + batch.data.size() > figures_.max_bytes) {
    ++figures_.batches_dropped;
    figures_.records_dropped += batch.records;
    return false;
  }
  ++figures_.batches_in;
  figures_.records_in += batch.records;
  figures_.held_bytes += batch.data.size();
  queue_.push_back(std::move(batch));
  figures_.queued = queue_.size();
  return true;
}

std::optional<NatsBatch> NatsBacklog::pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  NatsBatch batch = std::move(queue_.front());
  queue_.pop_front();
  figures_.queued = queue_.size();
  ++figures_.in_flight;
  return batch;
}

void NatsBacklog::retry(NatsBatch &&batch) {
  std::lock_guard lock(mutex_);
  --figures_.in_flight;
  ++figures_.retries;
  queue_.push_front(std::move(batch));
  figures_.queued = queue_.size();
}

void NatsBacklog::acked(const NatsBatch &batch, bool duplicate) {
  std::lock_guard lock(mutex_);
  --figures_.in_flight;
  figures_.held_bytes -= batch.data.size();
  ++figures_.batches_acked;
  figures_.records_acked += batch.records;
  if (duplicate) ++figures_.batches_duplicate;
}

NatsBacklogFigures NatsBacklog::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

bool NatsBacklog::idle() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() && figures_.in_flight == 0;
}
