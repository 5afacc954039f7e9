/*
 * Keeps the state of each sender and takes decoded datagrams into its per-sensor timelines, which
 * append the records they release to a caller's vector. A sender is noted first, gets a place from
 * the budget with its first well-formed datagram, and is retired after a silence, when its figures
 * move to a bounded store. Released records point at the name inside their source, so a retired
 * source is parked and freed only by a later epoch. ReceiverView adds up the figures of one or
 * more states for reporting.
 */
#include "tools/recv/core/sources.h"

#include <algorithm>
#include <functional>

#include <glib.h>

namespace {

// Retired figures kept however small the budget.
constexpr size_t kRetiredKeptMin = 64;

// Shared by the malformed totals of a source, a state and a view.
uint64_t sum(const std::array<uint64_t, kDatagramFaultCount> &counts) {
  uint64_t total = 0;
  for (uint64_t n : counts) total += n;
  return total;
}

// Counts the records from `from` on in released, all of source, and names it in them.
void count_released(std::vector<TimedRecord> &released, size_t from, SourceState &source) {
  for (size_t i = from; i < released.size(); ++i) {
    TimedRecord &r = released[i];
    // A pointer, not a copy: the source must stay at its address for as long as the released
    // records are in use.
    r.source = &source.figures.name;
    const size_t index = sensor_index(sensor_of(r.values));
    source.figures.sensors[index].add(r.t, r.arrival_ns);
    source.figures.latest[index] = r;
  }
}

}  // namespace

// Counts released records, as count_released added them; one still held in a timeline is not in it
// yet.
uint64_t SourceFigures::records() const {
  uint64_t total = 0;
  for (const SensorStats &s : sensors) total += s.count();
  return total;
}

uint64_t SourceFigures::malformed_total() const { return sum(malformed); }

SourceState::SourceState(uint64_t key, std::string name, std::optional<int64_t> clock_base_ns) {
  figures.key = key;
  figures.name = std::move(name);
  // One entry per sensor, both on the same clock base.
  figures.sensors = {SensorStats(clock_base_ns), SensorStats(clock_base_ns)};
}

std::array<SensorAccounting, kSensorCount> SourceState::accounting() const {
  std::array<SensorAccounting, kSensorCount> out{};
  for (size_t i = 0; i < kSensorCount; ++i) {
    const StreamTimeline &s = timelines[i];
    SensorAccounting &a = out[i];
    a.compact = s.compact_records;
    a.precise = s.precise_records;
    // The sequence figures are filled in only once precise records have come; for a purely compact
    // stream they stay at their initial values.
    if (s.precise_records > 0) {
      a.lost = s.sequence.lost();
      a.reordered = s.sequence.reordered();
      a.duplicated = s.sequence.duplicated();
    }
    a.worst_correction_s = s.compact.worst_correction_s();
    a.set_aside = s.compact.set_aside();
  }
  return out;
}

// Sorting by key orders by address, then port: address 1 with port 2 gives 65536 + 2 = 65538. The
// key fills the low 48 bits only.
uint64_t source_key(uint32_t address_host_order, uint16_t port) {
  return (static_cast<uint64_t>(address_host_order) << 16) | port;
}

// Without a budget the state uses its own; a budget passed in must outlive the state, which keeps
// only the pointer.
ReceiverState::ReceiverState(std::optional<int64_t> clock_base_ns, SourceBudget *budget)
    : clock_base_ns_(clock_base_ns), budget_(budget != nullptr ? budget : &own_budget_) {}

// Bit 63 keeps these keys apart from those of source_key, which never reach it.
bool ReceiverState::note_source(const std::string &name) {
  // Names of tests sort as they were written; the key only has to be distinct.
  return note_source(std::hash<std::string>{}(name) | (uint64_t{1} << 63),
                     [&] { return name; });
}

// The budget is asked only when there is a candidate, so no place is taken for nothing. When it
// refuses, the candidate stays and a later datagram can try again.
bool ReceiverState::admit_candidate() {
  if (!has_candidate_ || !budget_->take()) return false;
  has_candidate_ = false;
  SourceState &source = sources.emplace_back(current_key_, candidate_name_, clock_base_ns_);
  by_key_.emplace(current_key_, std::prev(sources.end()));
  if (const auto it = retired.find(current_key_); it != retired.end()) {
    // A camera back after a silence goes on with its figures.
    source.figures = std::move(it->second);
    source.figures.retired = false;
    retired.erase(it);
  }
  current_ = &source;
  return true;
}

const SourceState *ReceiverState::find(const std::string &name) const {
  for (const SourceState &s : sources) {
    if (s.figures.name == name) return &s;
  }
  return nullptr;
}

// Returns how many sources were retired. A silence of exactly silence_ns is enough. The epoch is
// stamped on each retired source for free_retired.
size_t ReceiverState::retire_silent(int64_t now_ns, int64_t silence_ns,
                                    std::vector<TimedRecord> &released, uint64_t epoch) {
  size_t count = 0;
  for (auto it = sources.begin(); it != sources.end();) {
    SourceState &source = *it;
    if (now_ns - source.last_seen_ns < silence_ns) {
      ++it;
      continue;
    }
    const size_t from = released.size();
    // Flushing comes before the figures are copied, so that the last records are counted in them.
    for (StreamTimeline &s : source.timelines) s.finish(released);
    count_released(released, from, source);
    // A copy, not a move: released records still point at the name in the source's own figures.
    SourceFigures figures = source.figures;
    figures.accounting = source.accounting();
    figures.retired = true;
    retired[figures.key] = std::move(figures);
    by_key_.erase(source.figures.key);
    // The current source must not point at one that has left the list. With the candidate cleared,
    // admit_candidate gives false until one is set again.
    if (current_ == &source) {
      current_ = nullptr;
      has_candidate_ = false;
      current_key_ = 0;
    }
    source.retired_epoch = epoch;
    // Taken before the splice, after which the iterator walks retiring_ instead. The splice moves
    // the node without copying it, so pointers into the source stay valid.
    const auto next = std::next(it);
    retiring_.splice(retiring_.end(), sources, it);
    it = next;
    budget_->give_back();
    ++count;
  }
  // The figures kept are bounded like the sources: the longest silent go first.
  while (retired.size() > std::max(budget_->limit(), kRetiredKeptMin)) {
    auto oldest = retired.begin();
    for (auto r = retired.begin(); r != retired.end(); ++r) {
      const auto last = [](const SourceFigures &f) {
        int64_t t = 0;
        for (const SensorStats &s : f.sensors) t = std::max(t, s.last_arrival_ns());
        return t;
      };
      if (last(r->second) < last(oldest->second)) oldest = r;
    }
    // What is dropped goes into the forgotten totals, so that records() does not fall when figures
    // leave.
    ++forgotten_sources;
    forgotten_datagrams += oldest->second.datagrams;
    forgotten_records += oldest->second.records();
    retired.erase(oldest);
  }
  return count;
}

// A source retired in epoch 5 is kept through 6 and freed at 7. The caller must advance the epoch
// only as the users of released records let go of them.
void ReceiverState::free_retired(uint64_t epoch) {
  retiring_.remove_if([&](const SourceState &s) { return s.retired_epoch + 2 <= epoch; });
}

uint64_t ReceiverState::malformed_total() const { return sum(malformed); }

uint64_t ReceiverState::records() const {
  uint64_t total = forgotten_records;
  for (const SourceState &s : sources) total += s.figures.records();
  for (const auto &[key, figures] : retired) total += figures.records();
  return total;
}

// The accounting of a live source is worked out here from its timelines; a retired one carries
// what was stored when it was retired.
std::vector<SourceFigures> ReceiverState::snapshot() const {
  std::vector<SourceFigures> out;
  out.reserve(sources.size() + retired.size());
  for (const SourceState &s : sources) {
    out.push_back(s.figures);
    out.back().accounting = s.accounting();
  }
  for (const auto &[key, figures] : retired) out.push_back(figures);
  return out;
}

// Flushes the timelines at the end of a run; the sources stay in place, with the flushed records
// in their figures.
void receiver_finish(ReceiverState &state, std::vector<TimedRecord> &released) {
  for (SourceState &source : state.sources) {
    const size_t from = released.size();
    for (StreamTimeline &s : source.timelines) s.finish(released);
    count_released(released, from, source);
  }
}

// Works on the sender noted last, so the source must be noted before each call. Returns the
// records taken from this datagram, which can differ from the number released: a timeline may hold
// some back or let go of earlier ones.
size_t receiver_take_datagram(ReceiverState &state, const DecodedDatagram &decoded, size_t length,
                              int64_t arrival_ns, RecordLimit &limit,
                              std::vector<TimedRecord> &released) {
  ++state.datagrams;
  SourceState *source = state.current();
  if (source == nullptr && decoded.fault == DatagramFault::none) {
    // A sender takes a place with its first well-formed datagram, not before.
    if (state.admit_candidate()) source = state.current();
  }
  // A faulty datagram from a sender without a place is counted for the state alone and takes no
  // place.
  if (source == nullptr && decoded.fault != DatagramFault::none) {
    ++state.malformed[fault_index(decoded.fault)];
    g_autofree char *text = g_strdup_printf("%zu bytes from %s: %s", length,
                                            state.candidate_name().c_str(),
                                            datagram_fault_name(decoded.fault));
    state.last_malformed = text;
    return 0;
  }
  // Well-formed, but the sender could not be admitted.
  if (source == nullptr) {
    ++state.refused;
    return 0;
  }
  // Faulty datagrams count as a sign of life too, so they put off the source's retirement.
  source->last_seen_ns = arrival_ns;
  ++source->figures.datagrams;
  if (decoded.fault != DatagramFault::none) {
    ++state.malformed[fault_index(decoded.fault)];
    ++source->figures.malformed[fault_index(decoded.fault)];
    g_autofree char *text = g_strdup_printf("%zu bytes from %s: %s", length,
                                            source->figures.name.c_str(),
                                            datagram_fault_name(decoded.fault));
    state.last_malformed = text;
    return 0;
  }
  const size_t from = released.size();
  size_t taken = 0;
  for (size_t i = 0; i < decoded.count; ++i) {
    // Once the limit is used up, the rest of the datagram is left out.
    if (!limit.take()) break;
    const MotionValues &record = decoded.records[i];
    StreamTimeline &stream = source->timelines[sensor_index(sensor_of(record))];
    if (decoded.format == RecordFormat::precise) {
      stream.add_precise(decoded.precise[i], arrival_ns, released);
    } else {
      stream.add_compact(record, arrival_ns, released);
    }
    ++state.taken;
    ++taken;
  }
  // From the size noted before the loop on, the released records are all this source's.
  count_released(released, from, *source);
  return taken;
}

uint64_t ReceiverView::malformed_total() const { return sum(malformed); }

uint64_t ReceiverView::records() const {
  uint64_t total = forgotten_records;
  for (const SourceFigures &s : sources) total += s.records();
  return total;
}

// Counters add up over the states; the address and start time come from the first state that has
// them, the last malformed text from the latest that has one.
void ReceiverView::add(const ReceiverState &state) {
  if (listen_address.empty()) listen_address = state.listen_address;
  if (started_ns == 0) started_ns = state.started_ns;
  datagrams += state.datagrams;
  for (size_t i = 0; i < kDatagramFaultCount; ++i) malformed[i] += state.malformed[i];
  if (!state.last_malformed.empty()) last_malformed = state.last_malformed;
  refused += state.refused;
  kernel_drops += state.kernel_drops;
  forgotten_sources += state.forgotten_sources;
  forgotten_records += state.forgotten_records;
  std::vector<SourceFigures> more = state.snapshot();
  sources.insert(sources.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
}

// Each source is tagged with its thread's index, so it can still be told after sort_sources. The
// thread's own share is the growth of the totals: from 100 to 140 datagrams is 40.
void ReceiverView::add_thread(const ReceiverState &state) {
  const size_t first = sources.size();
  const uint64_t before = datagrams;
  add(state);
  for (size_t i = first; i < sources.size(); ++i) sources[i].thread = per_thread.size();
  per_thread.push_back({datagrams - before, sources.size() - first});
}

void ReceiverView::sort_sources() {
  std::sort(sources.begin(), sources.end(),
            [](const SourceFigures &a, const SourceFigures &b) { return a.key < b.key; });
}

// For a single state: no per-thread entries are made.
ReceiverView view_of(const ReceiverState &state) {
  ReceiverView view;
  view.add(state);
  view.sort_sources();
  return view;
}
