// Enumerator factories for tests, on top of the built-in ones.
//
//   "failCreate"     int p               the create fails: "factory refused: <p>"
//   "failAt"         int first, last, bad
//                                        first..last; moving onto cref bad raises
//                                        "failAt: reached cref <bad>" (the range has
//                                        moved there, so the walk can go on after it)
//   "failInExceptionWords" int first, last, bad
//                                        as failAt, raising "The enumerator threw
//                                        nothing: it raised at cref <bad>": an error
//                                        in the words the server gives an exception
//   "nullCreate"     (none)              the factory returns null without a reason
//   "parentEcho"     (none)              yields the crefs of the client's parent
//                                        unchanged (nothing without a parent)
//   "flagRange"      int first, last     first..last; its first() sets the kernel's
//                                        resource failure flag (kj_setErrorFlag)
//   "raiseBrowse"    (none)              the crefs 1..3; isBrowse() raises
//                                        "raiseBrowse: no browse here"
//   "holdBytes"      int bytes           the crefs 1..3, with `bytes` charged to the
//                                        memory budgets (ko_chargeMemory) for the
//                                        life of the slot; refused, the create fails
//                                        with the budget's text
//
// Factories and enumerators that throw C++ exceptions:
//
//   "throwCreate"    int p               reads p, then throws std::runtime_error("boom")
//   "throwAt"        int first, last, bad
//                                        first..last; moving onto cref bad (first,
//                                        next or skipCref) throws
//                                        std::runtime_error("throwAt: reached cref <bad>")
//                                        after the move, so the walk can go on after it
//   "throwBadAlloc"  int first, last, bad
//                                        the same, throwing std::bad_alloc
//   "throwBrowse"    (none)              the crefs 1..3; isBrowse() throws
//                                        std::logic_error("no browse here")
//   "parentThrowAt"  int bad             yields the crefs of the client's parent;
//                                        moving onto parent cref bad throws
//                                        std::runtime_error("parentThrowAt: reached
//                                        cref <bad>"), after the parent exchange that
//                                        brought it is complete
//
// Host code that never returns:
//
//   "blockForever"   (none)              writes "blockForever: inside" on standard
//                                        error, then blocks for ever in the factory
//   "lockedRead"     int last            1..last; takes a lock of the host (writing
//                                        "lockedRead: waiting for the lock", then
//                                        "lockedRead: locked" on standard error) and
//                                        holds it while it reads `last`
#pragma once

// Registers the built-in, the benchmark and the test factories; safe to call more than once.
void xnt_registerTestEnums();
