// The module-wide objects, built at library load in this order:
// xn_err, xn_msg, the four tags, the three naming constants (see
// protocol/xn_protocol.h), xn_errText, xn_fmt.
#pragma once

#include "kernel/ku_err.h"
#include "kernel/ku_str.h"
#include "kernel/ku_strFormat.h"

extern const ku_err xn_err;  // severity 0, project 8: the client side's errors
extern const ku_msg xn_msg;  // class 6, project 8: the parallel client's messages
extern const ku_str xn_tagServerError;    // "xnServerError"
extern const ku_str xn_tagProtocolError;  // "xnProtocolError"
extern const ku_str xn_tagTimeoutError;   // "xnTimeoutError"
extern const ku_str xn_tagInitError;      // "xnInitError"

// The server side's pending error text: empty when no error is pending.
extern ku_str xn_errText;
// Builds the server side's error texts.
extern ku_strFormat xn_fmt;
