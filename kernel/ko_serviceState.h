// Internal to the kernel's service code: what the registry (ko_service.cpp)
// shares with the server loop (ko_serverLoop.cpp).
#pragma once

#include "kernel/ko_File.h"
#include "kernel/ko_service.h"
#include "kernel/ku_str.h"

// The socket bound by ko_registerService, or null; it lives as long as the process.
ko_listener* ko_serviceListener();
// The name announced by ko_registerService (empty before).
ku_str ko_announcedServiceName();

enum ko_funcLookup { ko_funcFound, ko_funcUnknown, ko_funcNoSuchVersion };
// The service function registered under name and version (the latest registration wins).
ko_funcLookup ko_findServFunc(ku_str const& name, ku_str const& version, ko_service** found);

// The budgets set in ko_service.h, for the server loop.
long ko_handshakeTimeoutSetting();
int ko_maxConnectionsSetting();
int ko_maxConnectionsPerPeerSetting();
long ko_idleTimeoutSetting();
long ko_requestDeadlineSetting();
