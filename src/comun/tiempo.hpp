#pragma once
// Time texts: UTC RFC 3339 with whole seconds for documents written to the
// site ("2025-03-07T14:05:09Z"), and local time for the logs.
#include <chrono>
#include <string>

namespace fjdx {

std::string rfc3339(std::chrono::system_clock::time_point t);

// The current local time in a strftime format ("%d/%m %H:%M:%S" for the
// activity log, "%Y/%m/%d %H:%M:%S" for the process log).
std::string horaLocal(const char* formato);

}  // namespace fjdx
