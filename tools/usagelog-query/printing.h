// The summary as usagelog-query summary prints it: tables of plain text.
#pragma once

#include <string>

#include "reportreader.h"

namespace usagelog {

std::string SummaryText(const Summary& summary);

}  // namespace usagelog
