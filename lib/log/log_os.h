// What the logger needs from the operating system: one file per system, picked by CMake.
// Both functions may be called from any thread.
#pragma once

#include <ctime>
#include <string_view>

namespace tp::log::os {

// Writes all of `data` to the file descriptor `fd`, retrying after interruptions and short
// writes. Returns false when the output refuses the data.
bool WriteAll(int fd, std::string_view data);

// Breaks `t` down in the local time zone; false when the system cannot.
bool LocalTime(std::time_t t, std::tm* out);

}  // namespace tp::log::os
