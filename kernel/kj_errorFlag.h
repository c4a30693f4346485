// The resource failure flag, one per thread: the kernel sets it on the thread
// of the request that it had to give up a resource for.
#pragma once

// Reports whether this thread's flag was set, and clears it. The argument is reserved (pass 0).
int kj_errorFlagHack(int reserved);
// Sets this thread's flag: the kernel does so when it gives up on a resource; hosts may too.
void kj_setErrorFlag();
