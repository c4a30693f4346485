// For tests of the base parent exchange against a peer that scripts it: the
// client enumerators made while this lives offer no parent flow.
#pragma once

#include "client/xn_client.h"

class xnt_BaseParentExchange {
 public:
  xnt_BaseParentExchange() : before_(xn_parentFlowOn()) { xn_setParentFlow(false); }
  ~xnt_BaseParentExchange() { xn_setParentFlow(before_); }
  xnt_BaseParentExchange(const xnt_BaseParentExchange&) = delete;
  xnt_BaseParentExchange& operator=(const xnt_BaseParentExchange&) = delete;

 private:
  bool before_;
};
