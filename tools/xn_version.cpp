#include "tools/xn_version.h"

#include "protocol/xn_protocol.h"

#ifndef QORXN_VERSION
#define QORXN_VERSION "unknown"
#endif

const char* xn_toolsVersion() { return QORXN_VERSION; }

std::string xn_serviceText() {
  return xn_findServiceName().str() + " " + xn_funcName.str() + " " + xn_funcVersion.str();
}
