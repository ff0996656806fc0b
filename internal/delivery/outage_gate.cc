/*
 * Closes the gate on a failure and sets the next probe's time from the back-off, which starts over
 * when the gate opens.
 */
#include "internal/delivery/outage_gate.h"

#include <cstdio>

namespace delivery {

bool OutageGate::Failed(common::Clock::TimePoint now, const std::string& error) {
  // Taken before closed_ changes, so a failure while already closed keeps the outage's start,
  // report time and count.
  const bool closing = !closed_;
  if (closing) {
    closed_ = true;
    closed_since_ = now;
    reported_at_ = now;
    attempts_ = 0;
  }
  ++attempts_;
  last_error_ = error;
  probe_at_ = now + backoff_.Next();
  return closing;
}

std::chrono::nanoseconds OutageGate::Opened(common::Clock::TimePoint now) {
  closed_ = false;
  // The next outage starts again from the shortest wait, with other draws.
  backoff_ = Backoff(++seed_, kFirstProbe, kProbeCap);
  return now - closed_since_;
}

bool OutageGate::ReportDue(common::Clock::TimePoint now) {
  // reported_at_ starts at the closing, so an outage under a minute gets no report here.
  if (!closed_ || now - reported_at_ < kReportEvery) return false;
  reported_at_ = now;
  return true;
}

std::string DurationText(std::chrono::nanoseconds duration) {
  double seconds = std::chrono::duration<double>(duration).count();
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else {
    long whole = long(seconds);
    std::snprintf(text, sizeof text, "%ld min %ld s", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace delivery
