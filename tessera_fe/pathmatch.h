// Shell-style wildcard matching with path-aware rules for "/" and "./".
#ifndef TESSERA_FE_PATHMATCH_H_INCLUDED
#define TESSERA_FE_PATHMATCH_H_INCLUDED

// The pattern may match starting at any path element.
constexpr int MATCH_FLOAT_START = 1;
// The pattern may match a leading part of the path ending at a "/".
constexpr int MATCH_FLOAT_END = 2;

// 1 when `string` matches `pattern` under `flags`, else 0. A leading "^"
// anchors the start; a trailing "$" anchors the end under MATCH_FLOAT_END.
// Runs of "/", "./" elements and a trailing "/" or "/." are insignificant.
int orle_pathmatch(const char* pattern, const char* string, int flags);

#endif  // TESSERA_FE_PATHMATCH_H_INCLUDED
