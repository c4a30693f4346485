// The browse marker: yields nothing, tells its consumer to browse the store.
#include "enum/xn_enum.h"

xn_EnumBrowse::xn_EnumBrowse(db_BigDB* db, xn_Enum* parent) : xn_Enum(db, parent, nullptr) {}

xn_EnumBrowse::~xn_EnumBrowse() {}

short xn_EnumBrowse::isBrowse() { return 1; }

xn_EnumBrowse* xn_cEnumBrowse(db_BigDB* db) { return new xn_EnumBrowse(db, nullptr); }
