// ku_VecT: a growable vector of pointers with guarded access.
#pragma once

#include <cstddef>

#include "kernel/ku_assert.h"

template <class T>
class ku_VecT {
 public:
  ku_VecT() : used(0), capacity(5), elems(new T[5]) {}
  virtual ~ku_VecT() { delete[] elems; }
  ku_VecT(const ku_VecT&) = delete;
  ku_VecT& operator=(const ku_VecT&) = delete;

  // Element i for reading or writing; fatal unless 0 <= i < used.
  T& ku_at(int i) {
    if (i < 0 || i >= used) ku_errFail("bounds violation");
    return elems[i];
  }
  const T& ku_at(int i) const {
    if (i < 0 || i >= used) ku_errFail("bounds violation");
    return elems[i];
  }
  // Element i for writing, growing as needed; fatal for i < 0.
  T& ku_put(int i) {
    if (i < 0) ku_errFail("bounds violation");
    if (i >= capacity) ku_grow(i);
    if (i >= used) used = i + 1;
    return elems[i];
  }
  // Appends one element at `used`.
  void ku_append(T value) { ku_put(used) = value; }
  int ku_size() const { return used; }

  void ku_grow(int i) {
    int newCapacity = 2 * capacity > i + 5 ? 2 * capacity : i + 5;
    T* grown = new T[static_cast<size_t>(newCapacity)];
    for (int k = 0; k < capacity; ++k) grown[k] = elems[k];
    delete[] elems;
    elems = grown;
    capacity = newCapacity;
  }

  int used;      // one more than the highest index ever written
  int capacity;  // elements allocated
  T* elems;
};
