#pragma once
// Turns a system error code from a socket operation into the program's Error,
// with the kind the user's messages are chosen by and a text that carries the
// usual markers. `que` names the step ("dial tcp 1.2.3.4:80", "read", …).
#include <boost/system/error_code.hpp>

#include <string>

#include "comun/error.hpp"

namespace fjdx {

Error errorDeRed(const boost::system::error_code& ec, const std::string& que);

}  // namespace fjdx
