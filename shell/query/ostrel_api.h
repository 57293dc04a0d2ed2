// OstrelApi: tells other software whether a writer of the suite holds a ready
// disc and whether that disc may be formatted. Plain exported functions.
#pragma once

extern "C" {
// True when a writer with that drive letter (either case) holds a ready disc.
bool OSTRELAPI_DiscPersistent(char letter);
// True when that disc may be formatted.
bool OSTRELAPI_DiscFormatable(char letter);
}
