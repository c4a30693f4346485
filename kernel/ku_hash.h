// A chained hash table of ku_hte entries. The table owns what it holds.
#pragma once

#include "kernel/ku_str.h"

class ku_hte {
 public:
  ku_hte() : ku_hashNext(nullptr) {}
  virtual ~ku_hte() {}
  ku_hte* ku_hashNext;  // belongs to the table
};

class ku_strHte : public ku_hte {
 public:
  ku_strHte(ku_str k, int v) : key(std::move(k)), value(v) {}
  ~ku_strHte() override {}
  ku_str key;
  int value;
};

typedef unsigned (*ku_hashFn)(ku_hte const* entry);
typedef int (*ku_compFn)(ku_hte const* a, ku_hte const* b);  // 0 when equal

// For ku_strHte entries: hash and exact (case-sensitive) comparison of the keys.
unsigned ku_strHash(ku_hte const* entry);
int ku_strComp(ku_hte const* a, ku_hte const* b);
constexpr int ku_hashInitSize = 31;

class ku_hash {
 public:
  ku_hash(ku_hashFn hash, ku_compFn compare, int initialSize);
  ~ku_hash();  // deletes the entries
  ku_hash(const ku_hash&) = delete;
  ku_hash& operator=(const ku_hash&) = delete;

  // Adds `entry` and returns null; when an equal key is present, adds nothing
  // and returns the entry already held (the caller keeps `entry`).
  ku_hte* ku_aHash(ku_hte* entry);
  // The entry equal to `probe`, or null.
  ku_hte* ku_iHash(ku_hte const* probe) const;
  int ku_count() const { return count_; }

 private:
  void rehash(int buckets);
  ku_hashFn hash_;
  ku_compFn compare_;
  ku_hte** buckets_;
  int bucketCount_;
  int count_;
};
