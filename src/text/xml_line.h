// The line of an expat parser's current position, from whichever function the installed expat
// offers: newer releases add a 64-bit one and deprecate the older (CMakeLists.txt finds out
// which, as CURRENCY_EXPAT_LINE64).
//
// Thread-safety: as the parser; call it from the thread that parses.
#pragma once

#include <expat.h>

#include <cstdint>

namespace text {

inline uint64_t XmlLine(XML_Parser parser) {
#if CURRENCY_EXPAT_LINE64
  return XML_GetCurrentLineNumber64(parser);
#else
  return XML_GetCurrentLineNumber(parser);
#endif
}

}  // namespace text
