// Sorting arrays of fixed-width elements.
#pragma once

typedef int (*ku_sortCompare)(const void* a, const void* b);

// Sorts `count` elements of `width` bytes at `base` into ascending order.
void ku_sort(void* base, int count, int width, ku_sortCompare compare);
// Signed 32-bit ascending order.
int ku_qsortFuncInt32(const void* a, const void* b);
