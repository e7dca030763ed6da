// Cron schedules in local time: six fields with seconds (second minute hour day-of-month
// month day-of-week; the day of week may be left off), with lists, ranges, steps, month and
// weekday names, "?" for "any", and the descriptors @yearly (@annually), @monthly, @weekly,
// @daily (@midnight), @hourly and "@every <duration>".
//
// As in classic cron, when both day fields are restricted a day matches either of them.
// Times that a daylight-saving change skips are skipped; a time that it repeats fires twice.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "common/base/status.h"

namespace varnu::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `after`, on a whole second; the epoch when there
  // is none within five years.
  virtual TimePoint Next(TimePoint after) const = 0;
};

Result<std::unique_ptr<Schedule>> ParseSchedule(std::string_view spec);

}  // namespace varnu::cron
