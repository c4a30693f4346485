// Signals from outside the process (a stop, a reload) taken on a thread of
// their own, as ordinary calls rather than in a handler.
//
// A handler runs on whichever thread the kernel picks, at any instruction of
// it; a program whose threads run host code cannot say what that thread
// holds. ko_watchSignals blocks the signals in the calling thread, so every
// thread started after it inherits the block, and a watch thread takes each
// one with sigwaitinfo and hands it to `onSignal`, in order, one at a time.
#pragma once

#include <functional>
#include <initializer_list>

// Call from main before any other thread starts (a thread started earlier
// still takes these signals, by their old disposition). `onSignal` runs on
// the watch thread for the life of the process; it may call
// ko_stopServices, log, or reopen files. False when the thread cannot start
// (the signals are then left as they were).
bool ko_watchSignals(std::initializer_list<int> signals, std::function<void(int)> onSignal);
