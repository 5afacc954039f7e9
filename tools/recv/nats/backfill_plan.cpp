/*
 * Tracks sequence numbers as merged intervals, parses the camera's replies and decides which lost
 * range to fetch from a log. note_live opens holes when the sequence jumps; next picks a range out
 * of them, and apply, log_missing or failed must follow each request, because next stays silent
 * until one of them clears busy_. Records that apply returns count as held at once, but their hole
 * closes only after note_acked has reported them. Logs are keyed by uuid and what arrives live
 * goes to the one current_ names, so note_status steers where records are counted. Times are
 * passed in by the caller, in nanoseconds.
 */
#include "tools/recv/nats/backfill_plan.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kReplyMagic[4] = {'B', 'R', 'R', '1'};
// Stands in the reply header for a lowest or highest that is absent; parse_range_reply leaves the
// optional empty then.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Records of one request at least, however low the rate.
constexpr uint64_t kMinRequest = 64;
// A live seq this far below the frontier is a new run's (8 s at 8 kHz), not a late datagram.
constexpr uint64_t kRunRestartDrop = 65536;

// Copies the bytes because p need not be aligned. There is no bounds check here, so the caller
// must have checked the length first.
uint32_t get_u32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);  // the hosts we run on are little-endian
  return v;
}

}  // namespace

// Keeps the runs disjoint and never adjacent, with count_ equal to their total length. With [1,3]
// and [7,9] held, add(4,6) takes in the left run since 3 + 1 >= 4, then the right one since 7 <= 6
// + 1, and stores the single run [1,9].
void SeqSet::add(uint64_t lo, uint64_t hi) {
  if (lo > hi) return;
  auto it = runs_.upper_bound(lo);
  if (it != runs_.begin()) {
    auto before = std::prev(it);
    if (before->second + 1 >= lo) {
      // Already covered whole: leaving before any change keeps count_ right.
      if (before->second >= hi) return;
      lo = before->first;
      count_ -= before->second - before->first + 1;
      hi = std::max(hi, before->second);
      it = runs_.erase(before);
    }
  }
  while (it != runs_.end() && it->first <= hi + 1) {
    hi = std::max(hi, it->second);
    count_ -= it->second - it->first + 1;
    it = runs_.erase(it);
  }
  runs_.emplace(lo, hi);
  count_ += hi - lo + 1;
}

// Takes out each run that overlaps and puts back what sticks out on either side. From [1,9],
// remove(4,6) leaves [1,3] and [7,9], and count_ goes from 9 to 0, 3 and then 6.
void SeqSet::remove(uint64_t lo, uint64_t hi) {
  if (lo > hi) return;
  auto it = runs_.upper_bound(lo);
  // The run that starts at or before lo may reach into the range, so the walk begins one step
  // back; the b < lo test skips it if it does not.
  if (it != runs_.begin()) --it;
  while (it != runs_.end() && it->first <= hi) {
    const uint64_t a = it->first, b = it->second;
    if (b < lo) {
      ++it;
      continue;
    }
    it = runs_.erase(it);
    count_ -= b - a + 1;
    if (a < lo) {
      runs_.emplace(a, lo - 1);
      count_ += lo - a;
    }
    if (b > hi) {
      runs_.emplace(hi + 1, b);
      count_ += b - hi;
      // The runs are disjoint, so one that reaches past hi is the last that can overlap.
      break;
    }
  }
}

bool SeqSet::contains(uint64_t seq) const {
  auto it = runs_.upper_bound(seq);
  return it != runs_.begin() && std::prev(it)->second >= seq;
}

uint64_t SeqSet::count_in(uint64_t lo, uint64_t hi) const {
  if (lo > hi) return 0;
  uint64_t n = 0;
  auto it = runs_.upper_bound(lo);
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first <= hi; ++it) {
    const uint64_t a = std::max(lo, it->first), b = std::min(hi, it->second);
    // The first run looked at may end before lo; without the test the unsigned subtraction would
    // wrap.
    if (a <= b) n += b - a + 1;
  }
  return n;
}

// Walks the runs with at as the lowest number not yet judged. With [3,5] and [8,9] held,
// missing(0,10) gives [0,2], [6,7] and, from the tail after the loop, [10,10].
std::vector<std::pair<uint64_t, uint64_t>> SeqSet::missing(uint64_t lo, uint64_t hi,
                                                           size_t max) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (lo > hi) return out;
  uint64_t at = lo;
  auto it = runs_.upper_bound(lo);
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && at <= hi && out.size() < max; ++it) {
    if (it->second < at) continue;
    if (it->first > at) out.emplace_back(at, std::min(hi, it->first - 1));
    at = it->second + 1;
  }
  if (at <= hi && out.size() < max) out.emplace_back(at, hi);
  return out;
}

std::optional<RangeReply> parse_range_reply(const uint8_t *body, size_t length, uint32_t from,
                                            uint32_t to) {
  // The header length is checked first, as the fixed offsets below are read without further
  // checks.
  if (length < kRangeReplyHeader || std::memcmp(body, kReplyMagic, 4) != 0) return std::nullopt;
  const std::optional<Sensor> sensor = sensor_of_compact_type(body[4]);
  if (!sensor || body[5] > 2) return std::nullopt;
  const uint32_t n = get_u32(body + 16);
  // The count is bounded before it sizes the reserve, and the length must match exactly: a cut
  // body or one with trailing bytes is refused.
  if (n > kRangeReplyMaxRecords || length != kRangeReplyHeader + size_t{n} * kPreciseRecordSize) {
    return std::nullopt;
  }
  RangeReply reply;
  reply.sensor = *sensor;
  reply.state = static_cast<LogState>(body[5]);
  if (const uint32_t v = get_u32(body + 8); v != kNone) reply.lowest = v;
  if (const uint32_t v = get_u32(body + 12); v != kNone) reply.highest = v;
  reply.records.reserve(n);
  const uint8_t precise_type = sensor_row(*sensor).precise_type;
  for (uint32_t i = 0; i < n; ++i) {
    PreciseRecord r;
    const uint8_t *p = body + kRangeReplyHeader + size_t{i} * kPreciseRecordSize;
    // One bad record refuses the whole reply. Equal sequence numbers fail as well, so the records
    // are strictly ascending.
    if (!decode_precise_record(p, &r) || r.type != precise_type || r.seq < from || r.seq > to ||
        (!reply.records.empty() && r.seq <= reply.records.back().seq)) {
      return std::nullopt;
    }
    reply.records.push_back(r);
  }
  return reply;
}

namespace {

// The value after "name": in json (blanks skipped), from where it starts.
std::optional<size_t> value_at(const std::string &json, std::string_view name, size_t from = 0) {
  std::string quoted(1, '"');
  quoted.append(name).push_back('"');
  size_t at = json.find(quoted, from);
  if (at == std::string::npos) return std::nullopt;
  at += quoted.size();
  while (at < json.size() && (json[at] == ' ' || json[at] == ':')) ++at;
  // An index returned here is inside json, which lets the callers read json[at] without a check.
  return at < json.size() ? std::optional<size_t>(at) : std::nullopt;
}

std::optional<std::string> string_at(const std::string &json, size_t at) {
  if (json[at] != '"') return std::nullopt;
  const size_t end = json.find('"', at + 1);
  if (end == std::string::npos) return std::nullopt;
  return json.substr(at + 1, end - at - 1);
}

}  // namespace

std::optional<CameraStatus> parse_camera_status(const std::string &json) {
  const auto recording = value_at(json, "recording");
  const auto format = value_at(json, "record_format");
  if (!recording || !format) return std::nullopt;
  CameraStatus status;
  const auto format_name = string_at(json, *format);
  if (!format_name) return std::nullopt;
  // The format setting says what is sent only while the camera runs: a start
  // may still set precise.
  const auto running = value_at(json, "running");
  // A missing "running" counts as not running, hence not compact.
  status.compact = *format_name == "compact" && running && json.compare(*running, 4, "true") == 0;
  if (json.compare(*recording, 4, "null") == 0) return status;
  if (json[*recording] != '{') return std::nullopt;
  // Searched from the recording object onwards, so a "uuid" earlier in the text is not taken for
  // the recording's.
  const auto uuid_at = value_at(json, "uuid", *recording);
  if (!uuid_at) return std::nullopt;
  const auto uuid = string_at(json, *uuid_at);
  if (!uuid) return std::nullopt;
  status.uuid = *uuid;
  return status;
}

BackfillPlan::BackfillPlan(std::string camera, BackfillSettings settings)
    : camera_(std::move(camera)), settings_(settings) {}

// Finds without creating, unlike logs_[uuid], so a late answer for an unknown uuid does not start
// an empty log.
BackfillPlan::Log *BackfillPlan::log_of(const std::string &uuid) {
  const auto it = logs_.find(uuid);
  return it == logs_.end() ? nullptr : &it->second;
}

void BackfillPlan::note_status(const std::string &uuid, bool compact, int64_t) {
  // Taken before the early returns, since the setting can change while the recording stays the
  // same.
  compact_ = compact;
  // After note_live has seen a restart current_named_ is false, so even an empty uuid gets past
  // this and settles that the new run is not recorded.
  if (current_named_ && uuid == current_) return;
  // The recording ended: what still comes of this run (late datagrams, those
  // released after the stop) is of its log, until the sequence starts again.
  if (uuid.empty() && !current_.empty() && current_named_) return;
  if (current_.empty() && !uuid.empty() && logs_.count(uuid) == 0) {
    // What came live while no recording was known (before the first answer,
    // or since the camera started a run between two) is of this log.
    if (auto early = logs_.extract(""); !early.empty()) {
      early.key() = uuid;
      logs_.insert(std::move(early));
    }
  }
  if (uuid != current_) scanned_ = false;  // a new log: what the stream holds of it is unknown
  status_known_ = true;
  current_named_ = true;
  current_ = uuid;
  if (!uuid.empty()) last_log_ = uuid;
  logs_.try_emplace(current_);
}

void BackfillPlan::note_stored(Sensor sensor, uint32_t seq) {
  Lane &lane = logs_[current_].lanes[sensor_index(sensor)];
  if (!lane.held.contains(seq)) {
    lane.held.add(seq, seq);
    ++lane.stored;
  }
}

// Counts only what is new, so the overlap must be measured before the add: with [5,9] held, the
// run [0,7] adds 8 - 3 = 5 to stored.
void BackfillPlan::note_stored(Sensor sensor, const SeqSet &seqs) {
  Lane &lane = logs_[current_].lanes[sensor_index(sensor)];
  for (const auto &[lo, hi] : seqs.runs()) {
    lane.stored += (hi - lo + 1) - lane.held.count_in(lo, hi);
    lane.held.add(lo, hi);
  }
}

// Only a hole that ends right before lo is extended. Drops of 100, 101 and 102 in turn thus make
// one hole [100,102] with the time of the first, which next and the fill time go by.
void BackfillPlan::open_hole(Lane &lane, uint64_t lo, uint64_t hi, int64_t appeared_ns) {
  if (lo > hi) return;
  // Next to the one before (a dropped batch, record by record): one hole, as old as that.
  if (auto it = lane.holes.lower_bound(lo); it != lane.holes.begin()) {
    Hole &before = std::prev(it)->second;
    if (before.hi + 1 == lo) {
      before.hi = hi;
      return;
    }
  }
  lane.holes[lo] = Hole{hi, appeared_ns, 0};
}

void BackfillPlan::note_live(Sensor sensor, uint32_t seq, int64_t now_ns) {
  Lane *at = &logs_[current_].lanes[sensor_index(sensor)];
  // Widened to 64 bits so the sum cannot wrap. With the frontier at 70000, seq 4463 gives 69999
  // and means a new run, while 4464 gives 70000 and is still a late datagram.
  if (at->frontier && uint64_t{seq} + kRunRestartDrop < *at->frontier) {
    // Far below what came: the camera started a new run, whose log the
    // next status names. What the old log still owes stays owed.
    if (current_.empty()) {
      // A run that was not recorded: kept for its figures under a name no log has.
      if (auto old = logs_.extract(""); !old.empty()) {
        std::string name(1, '-');
        name += std::to_string(++retired_);
        old.key() = std::move(name);
        logs_.insert(std::move(old));
      }
    }
    current_.clear();
    // Until a status names the new run, next must not write off its holes: note_status may yet
    // move them to a uuid.
    current_named_ = false;
    scanned_ = false;
    // Looked up again, as the old pointer still leads to the lane of the run left behind.
    at = &logs_[current_].lanes[sensor_index(sensor)];
  }
  Lane &lane = *at;
  if (!lane.frontier) {
    // Whatever came before this receiver took the camera: owed unless the stream has it.
    open_hole(lane, 0, seq == 0 ? 0 : seq - 1, now_ns);
    // For a first seq of 0 nothing came before; the hole [0,0] opened just above goes away again.
    if (seq == 0) lane.holes.clear();
    lane.frontier = uint64_t{seq} + 1;
  } else if (seq >= *lane.frontier) {
    // With the frontier at 100, seq 103 opens [100,102] and moves the frontier to 104. When seq is
    // the frontier itself the range is empty and open_hole does nothing.
    open_hole(lane, *lane.frontier, uint64_t{seq} - 1, now_ns);
    lane.frontier = uint64_t{seq} + 1;
  }
  if (!lane.held.contains(seq)) {
    lane.held.add(seq, seq);
    // Left in both sets, the number would be counted twice by close_filled and owed.
    lane.unrecoverable.remove(seq, seq);  // late after all
    ++lane.live;
  }
}

void BackfillPlan::note_live_dropped(Sensor sensor, uint32_t seq, int64_t now_ns) {
  Lane &lane = logs_[current_].lanes[sensor_index(sensor)];
  if (!lane.held.contains(seq)) return;
  lane.held.remove(seq, seq);
  if (lane.live > 0) --lane.live;
  // Its own hole, as old as the drop: owed like any other.
  auto it = lane.holes.upper_bound(seq);
  // A hole that already spans seq owes it again merely because it is no longer held.
  if (it != lane.holes.begin() && std::prev(it)->second.hi >= seq) return;
  open_hole(lane, seq, seq, now_ns);
}

// Runs after apply, which raised the unacked counts lowered here. The uuid is that of the log read
// from, which need not be the current one any more.
void BackfillPlan::note_acked(Sensor sensor, const std::string &uuid,
                              const std::vector<uint32_t> &seqs, int64_t now_ns) {
  Log *log = log_of(uuid);
  if (log == nullptr) return;
  Lane &lane = log->lanes[sensor_index(sensor)];
  for (uint32_t seq : seqs) {
    ++lane.backfilled;
    if (lane.unacked > 0) --lane.unacked;
    auto it = lane.holes.upper_bound(seq);
    if (it != lane.holes.begin() && std::prev(it)->second.hi >= seq) {
      Hole &h = std::prev(it)->second;
      if (h.unacked > 0) --h.unacked;
    }
  }
  close_filled(lane, now_ns);
}

// A hole closes when each of its numbers is held or given up and no acknowledgement is
// outstanding. For [10,19], 6 held and 4 unrecoverable make 10, so it closes once unacked is 0.
void BackfillPlan::close_filled(Lane &lane, int64_t now_ns) {
  for (auto it = lane.holes.begin(); it != lane.holes.end();) {
    const uint64_t lo = it->first, hi = it->second.hi;
    const uint64_t covered = lane.held.count_in(lo, hi) + lane.unrecoverable.count_in(lo, hi);
    if (covered < hi - lo + 1 || it->second.unacked > 0) {
      ++it;
      continue;
    }
    // Only a hole that something of the log filled is a fill; one lost whole is not.
    if (lane.unrecoverable.count_in(lo, hi) < hi - lo + 1) {
      const int64_t took = std::max<int64_t>(0, now_ns - it->second.appeared_ns);
      fill_last_s_ = took / 1e9;
      fill_max_s_ = std::max(fill_max_s_.value_or(0.0), *fill_last_s_);
      fill_latency_.add(took, 1);
      ++fills_;
    }
    it = lane.holes.erase(it);
  }
}

// Skips what is held, so apply can pass a whole range after adding the records that came. An
// inverted range marks nothing.
void BackfillPlan::lose(Lane &lane, uint64_t lo, uint64_t hi) {
  for (const auto &[a, b] : lane.held.missing(lo, hi)) {
    lane.unrecoverable.add(a, b);
  }
}

std::optional<RangeRequest> BackfillPlan::next(int64_t now_ns) {
  if (busy_ || compact_ || !status_known_ || now_ns < next_ns_) return std::nullopt;
  // About one second's worth of records at the set rate, within 64 and 65536: a rate of 20000
  // gives 20000.
  const uint64_t cap = std::min<uint64_t>(
      kRangeReplyMaxRecords,
      std::max<uint64_t>(kMinRequest, static_cast<uint64_t>(settings_.rate_records_s)));
  // The oldest settled hole of any log and sensor goes first.
  std::optional<RangeRequest> best;
  int64_t best_age = INT64_MAX;
  for (auto &[uuid, log] : logs_) {
    for (size_t i = 0; i < kSensorCount; ++i) {
      Lane &lane = log.lanes[i];
      for (auto &[lo, hole] : lane.holes) {
        if (hole.appeared_ns > now_ns - settings_.grace_ns) continue;
        if (uuid.empty() || uuid[0] == '-') {
          // No log to ask: the camera does not record this run.
          if ((current_.empty() && current_named_) || uuid[0] == '-') lose(lane, lo, hole.hi);
          continue;
        }
        if (uuid == current_ && !scanned_) continue;  // the stream may have it already
        // On equal age the hole met first stays the choice.
        if (hole.appeared_ns >= best_age) continue;
        for (const auto &[a, b] : lane.held.missing(lo, hole.hi)) {
          // Cuts out what was given up. For the hole [100,199] with [100,119] held and [120,129]
          // unrecoverable, missing gives [120,199] and this leaves [130,199], so the request
          // starts at 130.
          const auto open = lane.unrecoverable.missing(a, b, 1);
          if (open.empty()) continue;
          best_age = hole.appeared_ns;
          const uint64_t from = open.front().first;
          const uint64_t to = std::min<uint64_t>(open.front().second, from + cap - 1);
          best = RangeRequest{kSensors[i].sensor, uuid, static_cast<uint32_t>(from),
                              static_cast<uint32_t>(to)};
          break;
        }
      }
      // Erases holes, so it has to wait until the loop over them is done.
      close_filled(lane, now_ns);
    }
  }
  if (best) {
    busy_ = true;
    ++requests_;
  }
  return best;
}

// Spaces requests by what the last one brought: 5000 records at 20000 per second put the next one
// 0.25 s off. The floor of 1.0 keeps a zero rate from dividing by zero.
void BackfillPlan::schedule_after(uint64_t records, int64_t now_ns) {
  busy_ = false;
  backoff_ns_ = 0;
  const double rate = std::max(1.0, settings_.rate_records_s);
  next_ns_ = now_ns + static_cast<int64_t>(static_cast<double>(records) / rate * 1e9);
}

std::vector<PreciseRecord> BackfillPlan::apply(const RangeRequest &request,
                                               const RangeReply &reply, int64_t now_ns) {
  std::vector<PreciseRecord> out;
  Log *log = log_of(request.uuid);
  if (log == nullptr) {
    schedule_after(0, now_ns);
    return out;
  }
  Lane &lane = log->lanes[sensor_index(request.sensor)];
  for (const PreciseRecord &r : reply.records) {
    // The number may have come live, or been given up, while the request was out; it is not
    // published a second time.
    if (lane.held.contains(r.seq) || lane.unrecoverable.contains(r.seq)) continue;
    // Held from here on, so next does not ask for it again while the acknowledgement is pending.
    lane.held.add(r.seq, r.seq);
    ++lane.unacked;
    auto it = lane.holes.upper_bound(r.seq);
    if (it != lane.holes.begin() && std::prev(it)->second.hi >= r.seq) {
      ++std::prev(it)->second.unacked;
    }
    out.push_back(r);
  }
  // A full reply says nothing past its last record; asked again from there.
  const uint64_t judged_to = reply.records.size() >= kRangeReplyMaxRecords
                                 ? reply.records.back().seq
                                 : request.to;
  const bool closed = reply.state != LogState::recording;
  // Runs after the records were added, so only the gaps are lost. Say 100 to 199 was asked, 100 to
  // 149 and 160 to 179 came and highest is 179: 150 to 159 is lost, and 180 to 199 only if the log
  // is closed.
  if (reply.highest) {
    // Absent below the highest the log holds: never written, never will be.
    lose(lane, request.from, std::min<uint64_t>(judged_to, *reply.highest));
    if (closed) lose(lane, uint64_t{*reply.highest} + 1, judged_to);
  } else if (closed) {
    lose(lane, request.from, judged_to);
  }
  // Not written yet (a recording behind the sender): asked again after the wait.
  close_filled(lane, now_ns);
  // An empty reply counts as one record, so that the same range is not asked for again without any
  // wait.
  schedule_after(std::max<uint64_t>(reply.records.size(), 1), now_ns);
  return out;
}

// Gives up only the range asked for; other holes of that log stay owed until their own requests
// are answered.
void BackfillPlan::log_missing(const RangeRequest &request, int64_t now_ns) {
  if (Log *log = log_of(request.uuid); log != nullptr) {
    Lane &lane = log->lanes[sensor_index(request.sensor)];
    lose(lane, request.from, request.to);
    close_filled(lane, now_ns);
  }
  schedule_after(1, now_ns);
}

// Leaves the holes alone, so the range stays due. With the default settings the waits run 0.5, 1,
// 2, 4, 8, 16 and then 30 s. It clears busy_ itself because schedule_after would reset the
// backoff.
void BackfillPlan::failed(const RangeRequest &, const std::string &error, int64_t now_ns) {
  busy_ = false;
  ++failures_;
  last_error_ = error;
  backoff_ns_ = backoff_ns_ == 0 ? settings_.first_backoff_ns
                                 : std::min(settings_.max_backoff_ns, backoff_ns_ * 2);
  next_ns_ = now_ns + backoff_ns_;
}

void BackfillPlan::note_error(const std::string &error) {
  ++failures_;
  last_error_ = error;
}

void BackfillPlan::note_reachable(int64_t now_ns) {
  // Without a backoff, next_ns_ is the rate limit's wait, which must stand.
  if (backoff_ns_ == 0) return;
  backoff_ns_ = 0;
  next_ns_ = std::min(next_ns_, now_ns);
}

// Records read from a log but not yet acknowledged are held, so they are not owed; figures adds
// them to pending. A hole of 100 with 60 held, 20 of those unacknowledged, and 10 unrecoverable
// owes 30 and has 50 pending.
uint64_t BackfillPlan::owed() const {
  uint64_t n = 0;
  for (const auto &[uuid, log] : logs_) {
    for (const Lane &lane : log.lanes) {
      for (const auto &[lo, hole] : lane.holes) {
        n += (hole.hi - lo + 1) - lane.held.count_in(lo, hole.hi) -
             lane.unrecoverable.count_in(lo, hole.hi);
      }
    }
  }
  return n;
}

BackfillFigures BackfillPlan::figures() const {
  BackfillFigures f;
  f.camera = camera_;
  f.uuid = last_log_;
  f.needs_precise = compact_;
  // Sums over all logs, those of earlier recordings and of unrecorded runs included, while uuid
  // names just the last recording.
  for (const auto &[uuid, log] : logs_) {
    for (size_t i = 0; i < kSensorCount; ++i) {
      const Lane &lane = log.lanes[i];
      BackfillSensorFigures &s = f.sensors[i];
      s.live += lane.live;
      s.backfilled += lane.backfilled;
      s.unrecoverable += lane.unrecoverable.count();
      s.in_stream_at_start += lane.stored;
      s.pending += lane.unacked;
      for (const auto &[lo, hole] : lane.holes) {
        s.pending += (hole.hi - lo + 1) - lane.held.count_in(lo, hole.hi) -
                     lane.unrecoverable.count_in(lo, hole.hi);
      }
    }
  }
  f.requests = requests_;
  f.failures = failures_;
  f.fills = fills_;
  f.fill_last_s = fill_last_s_;
  f.fill_max_s = fill_max_s_;
  f.fill_latency = fill_latency_;
  f.last_error = last_error_;
  return f;
}
