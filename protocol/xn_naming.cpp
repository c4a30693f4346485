// The service name of the enumeration service and the connection to it.
#include "kernel/ko_service.h"
#include "kernel/ku_version.h"
#include "protocol/xn_extensions.h"
#include "protocol/xn_protocol.h"

// Version numbers 2 and 7, for example, give "qorD-2.7".
ku_str xn_findServiceName() {
  ku_str minor(ku_gVersionNumber(1));
  ku_str dot('.');
  ku_str major(ku_gVersionNumber(0));
  ku_str withMajor(xn_servicePrefix);
  withMajor.append(major);
  ku_str withDot(withMajor);
  withDot.append(dot);
  ku_str name(withDot);
  name.append(minor);
  return name;
}

ko_File* xn_connectToService(ku_str const& server) {
  ku_str serviceName = xn_findServiceName();
  ko_File* stream = ko_connectToService(server, serviceName, xn_funcName, xn_funcVersion);
  xn_connectStep step = xn_currentConnectStep();
  // The step runs only on a connection that was made. Its result replaces the stream, so it may be
  // another stream or null, and the first pointer must not be used afterwards.
  return stream != nullptr && step != nullptr ? step(stream, server) : stream;
}
