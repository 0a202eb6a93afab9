// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Clock.h"

#include <limits>

namespace sim {

// Keeps virtual time and runs scheduled actions from a map ordered by due time, then id, so events
// due together fire in scheduling order.
void Clock::Advance(Nanoseconds delta) { AdvanceTo(now_ + delta); }

void Clock::AdvanceTo(Nanoseconds when) {
  while (!events_.empty() && events_.begin()->first.when <= when) {
    // Taken out of the map before it runs, so the action may itself schedule or cancel events.
    auto node = events_.extract(events_.begin());
    if (node.key().when > now_) now_ = node.key().when;
    node.mapped()();
  }
  if (when > now_) now_ = when;
}

Clock::EventId Clock::ScheduleAt(Nanoseconds when, std::function<void()> action) {
  EventId id = next_id_++;
  events_.emplace(Key{when, id}, std::move(action));
  return id;
}

void Clock::Cancel(EventId id) {
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->first.id == id) {
      events_.erase(it);
      return;
    }
  }
}

Nanoseconds Clock::NextEventTime() const {
  return events_.empty() ? std::numeric_limits<Nanoseconds>::max() : events_.begin()->first.when;
}

void Clock::Reset() {
  now_ = 0;
  // next_id_ runs on, so an id from before the reset matches no later event.
  events_.clear();
}

}  // namespace sim
