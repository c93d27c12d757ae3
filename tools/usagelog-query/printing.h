// The summary as usagelog-query summary prints it: tables of plain text,
// or one JSON object (--json). Client names, UI actions and other texts a
// client sent are shown escaped in the tables (PrintableText) and as JSON
// bytes forms in the object.
#pragma once

#include <string>

#include <usagelog/jsonform.h>

#include "reportreader.h"

namespace usagelog {

std::string SummaryText(const Summary& summary);

//   {"since":…|null,"until":…|null,"first":…|null,"last":…|null,"reports":N,
//    "kinds":{"message":N,…},"days":[{"day":"2026-12-22","reports":N,
//    "kinds":{…},"severities":{…}}],"clients":[{"client":bytes,
//    "sessions":N,"reports":N}],"sessions":{"all":N,"open":N,"closed":N,
//    "abandoned":N},"ui_actions":[{"action":bytes,"reports":N}],
//    "licenses":[{"name":…,"reports":N}],"accessories":[…],
//    "severities":{"Debug":N,…}}
// Kinds and severities list every name, also those with no reports.
Json SummaryJson(const Summary& summary);

}  // namespace usagelog
