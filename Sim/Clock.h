// SPDX-License-Identifier: BSD-2-Clause-Patent
// Virtual time for the simulated board.
//
// Nothing in the simulator reads the wall clock. Time moves only when a bus
// access, a service call or a test advances it, and scheduled events (the
// firmware peer's latencies, a status bit that sets late) fire in time order
// as it moves past them.
#ifndef SIM_CLOCK_H_
#define SIM_CLOCK_H_

#include <cstdint>
#include <functional>
#include <map>

namespace sim {

using Nanoseconds = uint64_t;

constexpr Nanoseconds kMicrosecond = 1'000;
constexpr Nanoseconds kMillisecond = 1'000'000;
constexpr Nanoseconds kSecond = 1'000'000'000;

class Clock {
 public:
  using EventId = uint64_t;

  Nanoseconds Now() const { return now_; }

  // Moves time forward by `delta`, firing every event due on the way, each at
  // its own time (an event may schedule further events; they fire too).
  void Advance(Nanoseconds delta);

  // Moves time to `when` if it lies ahead; never moves it back.
  void AdvanceTo(Nanoseconds when);

  // Runs `action` when time reaches `when` (at once on the next advance if it
  // is already past). Returns an id that Cancel accepts.
  EventId ScheduleAt(Nanoseconds when, std::function<void()> action);
  EventId ScheduleIn(Nanoseconds delay, std::function<void()> action) {
    return ScheduleAt(now_ + delay, std::move(action));
  }
  void Cancel(EventId id);

  // Time of the next pending event, or UINT64_MAX when none is pending.
  Nanoseconds NextEventTime() const;

  // Back to time zero with no pending events.
  void Reset();

 private:
  struct Key {
    Nanoseconds when;
    EventId id;
    bool operator<(const Key& other) const { return when != other.when ? when < other.when : id < other.id; }
  };
  Nanoseconds now_ = 0;
  EventId next_id_ = 1;
  std::map<Key, std::function<void()>> events_;
};

}  // namespace sim

#endif
