// The text scanner the RTSP header readers work on.
#pragma once

#include "varedovuradi/str_parser.h"

namespace Korvex {
namespace StreamApp {

using VarEdovuradi::CStrParser;

}  // namespace StreamApp
}  // namespace Korvex
