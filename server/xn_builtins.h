// Built-in enumerator factories that a host can offer with one call.
//
// Parameters are written by the client after the create head, as ints
// (4 bytes, big-endian), in the order given:
//
//   "range"             first, last        the crefs first..last, both included
//   "list"              count, then count crefs
//                                          the crefs sorted and freed of repeats;
//                                          count is 0..XN_MAX_LIST_COUNT
//   "rangeMinusParent"  first, last        first..last without the crefs of the
//                                          client's parent (the whole range when
//                                          the client has no parent); the parent
//                                          must be ascending
//   "rangeAndParent"    first, last        the crefs of first..last that the
//                                          client's parent holds (the range
//                                          without a parent)
//   "rangeOrParent"     first, last        the crefs of first..last and those of
//                                          the client's parent, each once (the
//                                          range without a parent)
//   "hintRange"         first, last        first..last, each cref c with the hints
//                                          frag c / 1000, conf c % 1000, map c % 7
//   "browse"            (none)             a browse marker
//
// and, for benchmarks only (xn_registerBenchEnums):
//
//   "busyRange"         first, last, ns    first..last, spending ns nanoseconds of
//                                          CPU on each cref (a server that is the
//                                          bottleneck); ns is 0..XN_MAX_BUSY_NS
//
// A parameter that cannot be read, or a count out of its bounds, fails the
// create with a text that names the factory and the parameter.
#pragma once

// The largest count the "list" factory accepts.
const int XN_MAX_LIST_COUNT = 16 * 1024 * 1024;
// The most CPU time per cref, in nanoseconds, that "busyRange" accepts.
const int XN_MAX_BUSY_NS = 1000000;

// Registers the product factories above under their names; safe to call more than once.
void xn_registerBuiltinEnums();
// Registers the benchmark factory "busyRange"; safe to call more than once.
void xn_registerBenchEnums();
