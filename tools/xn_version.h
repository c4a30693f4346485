// The version texts the host programs print.
#pragma once

#include <string>

// The project's version, "1.0.0".
const char* xn_toolsVersion();
// The enumeration service this build speaks: "qorD-<major>.<minor> XnEnumerator 4".
std::string xn_serviceText();
