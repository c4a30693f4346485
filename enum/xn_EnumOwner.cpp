// The owner of a composed tree.
#include "enum/xn_enumOwner.h"

namespace {

// xn_krEnum's order (inputs first) with one node, and its inputs, spared.
void destroyTreeExcept(xn_Enum* e, xn_Enum* keep) {
  if (e == nullptr || e == keep) return;
  destroyTreeExcept(e->parentEnum, keep);
  destroyTreeExcept(e->secondEnum, keep);
  delete e;
}

}  // namespace

// The links stay null: the owner is one node to whoever walks links, so that
// an xn_krEnum of a tree above it does not reach into what it owns.
xn_EnumOwner::xn_EnumOwner(xn_Enum* root, xn_Enum* keep)
    : xn_Enum(root ? root->database() : nullptr, nullptr, nullptr), root_(root), keep_(keep) {}

xn_EnumOwner::~xn_EnumOwner() { destroyTreeExcept(root_, keep_); }

xn_EnumOwner* xn_cEnumOwner(xn_Enum* root, xn_Enum* keep) {
  return root == nullptr ? nullptr : new xn_EnumOwner(root, keep);
}
