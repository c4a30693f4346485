// Reading a file of secrets (verifiers, keys): only when no one but its owner
// may read or write it, as .pgpass and ssh keys demand.
#pragma once

#include <cstddef>
#include <string>

// Reads the regular file `path` whole into *text. Refused, with the reason in
// *why, when it cannot be opened or read, is not a regular file, is longer
// than `limit` bytes, or its mode gives group or others any access (0600 or
// stricter is required). The mode is checked on the open file, so the file
// read is the file checked.
bool ko_readSecretFile(std::string const& path, size_t limit, std::string* text, std::string* why);
