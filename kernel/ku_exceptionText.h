// What the exception being handled is, as a text for an error report.
#pragma once

#include "kernel/ku_str.h"

// Call inside a catch block. For a std::exception: its dynamic type, demangled,
// then ": " and what(), the latter left out when it is empty or only repeats
// the type ("std::runtime_error: boom", "std::bad_alloc"). For anything else:
// the demangled type thrown ("int"), or "an exception of unknown type". With
// no exception being handled: "no exception".
ku_str ku_currentExceptionText();
