// The module-wide objects, all in this one translation unit so that they are
// built at library load in exactly this order and destroyed in reverse. The
// last two are per thread: a request runs on one thread from start to end, so
// its pending text and formatter are that thread's, built on first use there.
#include "protocol/xn_module.h"

#include "protocol/xn_protocol.h"

const ku_err xn_err(0, 8);
const ku_msg xn_msg(6, 8);
const ku_str xn_tagServerError("xnServerError");
const ku_str xn_tagProtocolError("xnProtocolError");
const ku_str xn_tagTimeoutError("xnTimeoutError");
const ku_str xn_tagInitError("xnInitError");
const ku_str xn_servicePrefix("qorD-");
const ku_str xn_funcName("XnEnumerator");
const ku_str xn_funcVersion("4");
thread_local ku_str xn_errText;
thread_local ku_errKind xn_errKind = ku_errKind::failed;
thread_local ku_strFormat xn_fmt;

namespace {

// The texts that the library's error tags deliver. The server's own text and
// the proxy's pending text pass unchanged, so that what a handler captures is
// exactly what the server sends.
bool xn_registerTagTemplates() {
  ku_setTagTemplate(xn_tagServerError, "%s");
  ku_setTagTemplate(xn_tagProtocolError, "Protocol error between client and server");
  ku_setTagTemplate(xn_tagTimeoutError, "No reply from the server within %d seconds");
  ku_setTagTemplate(xn_tagInitError, "The enumeration has already begun");
  ku_setTagTemplate("xnBadParentCrefs", "%s");
  // What a raise under these tags is, when the raise does not say.
  ku_setTagKind(xn_tagProtocolError, ku_errKind::protocol);
  ku_setTagKind(xn_tagTimeoutError, ku_errKind::timeout);
  ku_setTagKind("xnBadParentCrefs", ku_errKind::protocol);
  return true;
}

[[maybe_unused]] const bool xn_tagTemplatesRegistered = xn_registerTagTemplates();

}  // namespace
