/*
 * Joins the version text at compile time; the build may define it.
 */
#include "quarn/Version.h"

#ifndef QUARN_VERSION_TEXT
#define QUARN_VERSION_TEXT "0.0.0"
#endif

namespace quarn {

std::string Version::current() { return "quarn v" QUARN_VERSION_TEXT; }

}  // namespace quarn
