// The process-wide resource failure flag.
#pragma once

// Reports whether the flag was set, and clears it. The argument is reserved (pass 0).
int kj_errorFlagHack(int reserved);
// Sets the flag: the kernel does so when it gives up on a resource; hosts may too.
void kj_setErrorFlag();
