// Enumerator factories for tests, on top of the built-in ones.
//
//   "failCreate"     int p               the create fails: "factory refused: <p>"
//   "failAt"         int first, last, bad
//                                        first..last; moving onto cref bad raises
//                                        "failAt: reached cref <bad>" (the range has
//                                        moved there, so the walk can go on after it)
//   "nullCreate"     (none)              the factory returns null without a reason
//   "parentEcho"     (none)              yields the crefs of the client's parent
//                                        unchanged (nothing without a parent)
//   "flagRange"      int first, last     first..last; its first() sets the kernel's
//                                        resource failure flag (kj_setErrorFlag)
#pragma once

// Registers the built-in and the test factories; safe to call more than once.
void xnt_registerTestEnums();
