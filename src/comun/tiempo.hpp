#pragma once
// Time texts: UTC RFC 3339 with whole seconds for documents written to the
// site ("2025-03-07T14:05:09Z").
#include <chrono>
#include <string>

namespace fjdx {

std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace fjdx
