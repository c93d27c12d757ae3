// The usage report of `usagelog-query report --html FILE`: one
// self-contained HTML page (no scripts, no fonts, images or styles from
// elsewhere; a Content-Security-Policy that forbids loading any) with the
// summary's content, the charts drawn as inline SVG:
//   svg#reports-per-day         stacked bars: reports per day by kind
//   svg#top-ui-actions          bars: the most frequent UI actions
//   svg#sessions-per-client     bars: sessions per client
//   svg#severities-over-time    stacked bars: messages per day by severity
// Each bar is a rect of class "bar" with a title giving its numbers; the
// same numbers stand in the tables below each chart. Texts a client sent
// are escaped (PrintableText, then HTML).
#pragma once

#include <string>

#include "reportreader.h"

namespace usagelog {

// `database` is shown in the page's heading; `generated` is the time the
// page is made (microseconds since the epoch).
std::string HtmlReport(const Summary& summary, const std::string& database, std::int64_t generated);

}  // namespace usagelog
