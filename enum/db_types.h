// Record store types that cross this library.
#pragma once

typedef int db_Cref;  // a record reference; all comparisons are signed
class db_BigDB;       // the record store handle; never dereferenced here
