/*
 * Joins the project's version macro and the protocol's own names into printable texts.
 */
#include "tools/xn_version.h"

#include "protocol/xn_protocol.h"
#include "qorxn_version.h"

const char* xn_toolsVersion() { return QORXN_VERSION; }

std::string xn_serviceText() {
  return xn_findServiceName().str() + " " + xn_funcName.str() + " " + xn_funcVersion.str();
}
