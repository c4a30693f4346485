/*
 * Chains entries through their own link field, so an insert allocates no node. The caller's hash
 * and comparison must agree: entries that compare as 0 must hash alike, and a held entry's key
 * must not change, or lookups search the wrong chain.
 */
#include "kernel/ku_hash.h"

#include <cstring>

// The cast is unchecked, so both key functions need entries that really are ku_strHte.
unsigned ku_strHash(ku_hte const* entry) {
  const ku_str& key = static_cast<const ku_strHte*>(entry)->key;
  // FNV-1a
  unsigned h = 2166136261u;
  for (int i = 0; i < key.length(); ++i) {
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended where char is
    // signed.
    h ^= static_cast<unsigned char>(key.c_str()[i]);
    h *= 16777619u;
  }
  return h;
}

int ku_strComp(ku_hte const* a, ku_hte const* b) {
  const ku_str& ka = static_cast<const ku_strHte*>(a)->key;
  const ku_str& kb = static_cast<const ku_strHte*>(b)->key;
  return ka.str().compare(kb.str());
}

ku_hash::ku_hash(ku_hashFn hash, ku_compFn compare, int initialSize)
    : hash_(hash), compare_(compare), buckets_(nullptr), bucketCount_(0), count_(0) {
  bucketCount_ = initialSize > 0 ? initialSize : ku_hashInitSize;
  buckets_ = new ku_hte*[static_cast<size_t>(bucketCount_)]();
}

ku_hash::~ku_hash() {
  for (int b = 0; b < bucketCount_; ++b) {
    ku_hte* e = buckets_[b];
    while (e) {
      ku_hte* next = e->ku_hashNext;
      delete e;
      e = next;
    }
  }
  delete[] buckets_;
}

ku_hte* ku_hash::ku_aHash(ku_hte* entry) {
  if (ku_hte* existing = ku_iHash(entry)) return existing;
  // Growth comes before the bucket is chosen, because it changes the modulus. With 31 buckets, the
  // 63rd entry finds 62 held and grows the table to 63.
  if (count_ >= 2 * bucketCount_) rehash(2 * bucketCount_ + 1);
  unsigned b = hash_(entry) % static_cast<unsigned>(bucketCount_);
  entry->ku_hashNext = buckets_[b];
  buckets_[b] = entry;
  ++count_;
  return nullptr;
}

ku_hte* ku_hash::ku_iHash(ku_hte const* probe) const {
  unsigned b = hash_(probe) % static_cast<unsigned>(bucketCount_);
  for (ku_hte* e = buckets_[b]; e; e = e->ku_hashNext) {
    if (compare_(e, probe) == 0) return e;
  }
  return nullptr;
}

void ku_hash::rehash(int buckets) {
  ku_hte** grown = new ku_hte*[static_cast<size_t>(buckets)]();
  for (int b = 0; b < bucketCount_; ++b) {
    ku_hte* e = buckets_[b];
    while (e) {
      // Saved first, since relinking overwrites the entry's link.
      ku_hte* next = e->ku_hashNext;
      unsigned nb = hash_(e) % static_cast<unsigned>(buckets);
      e->ku_hashNext = grown[nb];
      grown[nb] = e;
      e = next;
    }
  }
  delete[] buckets_;
  buckets_ = grown;
  bucketCount_ = buckets;
}
