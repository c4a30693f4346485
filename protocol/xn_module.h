// Internal to the library: not installed with the public headers. Both
// sides use these; they live with the protocol so neither includes the other.
// The module-wide objects, built at library load in this order:
// xn_err, xn_msg, the four tags, the three naming constants (see
// protocol/xn_protocol.h). xn_errText, xn_errKind and xn_fmt belong to one
// request at a time, and requests of different connections may run at once
// on different threads: each thread has its own, built on the thread's first use.
#pragma once

#include "kernel/ku_err.h"
#include "kernel/ku_str.h"
#include "kernel/ku_strFormat.h"

extern const ku_err xn_err;               // severity 0, project 8: the client side's errors
extern const ku_msg xn_msg;               // class 6, project 8: the parallel client's messages
extern const ku_str xn_tagServerError;    // "xnServerError"
extern const ku_str xn_tagProtocolError;  // "xnProtocolError"
extern const ku_str xn_tagTimeoutError;   // "xnTimeoutError"
extern const ku_str xn_tagInitError;      // "xnInitError"

// The server side's pending error text of the request this thread is serving:
// empty when no error is pending.
extern thread_local ku_str xn_errText;
// The kind of that error (ku_errKind::failed when nothing more is known), set
// beside the text: the server tells its failures apart by it, never by words.
extern thread_local ku_errKind xn_errKind;
// Builds the server side's error texts (this thread's).
extern thread_local ku_strFormat xn_fmt;
