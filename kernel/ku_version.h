// Platform version numbers: kind 0 is the major, kind 1 the minor version.
#pragma once

int ku_gVersionNumber(int kind);
// Replaces one version number for this process (hosts that emulate another
// platform release, and tests). Other kinds are ignored.
void ku_setVersionNumber(int kind, int value);
