// An enumerator that owns the tree it walks: for a factory that composes
// enumerators (a difference of its own range and the client's parent, say)
// and returns the tree to a server that ends only what it is given.
//
//   return xn_cEnumOwner(xn_cEnumSubtract(xn_cEnumDummy(db, 1, 100), parent), parent);
//
// Every operation goes to the root. Its destructor destroys the root's tree
// as xn_krEnum does, inputs first, but leaves `keep` (and what lies beneath
// it) alone: the parent proxy, which belongs to the server.
#pragma once

#include "enum/xn_enum.h"

class xn_EnumOwner : public xn_Enum {
 public:
  // Takes the tree of `root`; `keep` (may be null) is not destroyed.
  xn_EnumOwner(xn_Enum* root, xn_Enum* keep);
  ~xn_EnumOwner() override;
  xn_EnumOwner(const xn_EnumOwner&) = delete;
  xn_EnumOwner& operator=(const xn_EnumOwner&) = delete;

  short first() override { return root_->first(); }
  short next() override { return root_->next(); }
  int cref() override { return root_->cref(); }
  short skipCref(int target) override { return root_->skipCref(target); }
  int fragIndex() override { return root_->fragIndex(); }
  int confIndex() override { return root_->confIndex(); }
  int mapIndex() override { return root_->mapIndex(); }
  short isBrowse() override { return root_->isBrowse(); }
  int size() override { return root_->size(); }
  int index() override { return root_->index(); }
  int* array() override { return root_->array(); }
  int fillCrefs(db_Cref* out, int max) override { return root_->fillCrefs(out, max); }

  xn_Enum* root() const { return root_; }

 private:
  xn_Enum* root_;
  xn_Enum* keep_;
};

// A new owner of `root`'s tree (null root: null).
xn_EnumOwner* xn_cEnumOwner(xn_Enum* root, xn_Enum* keep);
