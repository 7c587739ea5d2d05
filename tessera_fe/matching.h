// Inclusion and exclusion patterns shared by both programs.
#ifndef TESSERA_FE_MATCHING_H_INCLUDED
#define TESSERA_FE_MATCHING_H_INCLUDED

struct pattern_entry {
  pattern_entry* next;
  int match_count;
  // What the matcher is given: the pattern itself, or for a pattern added
  // without wildcards its escaped form, kept after it in the allocation.
  const char* match_text;
  char pattern[1];  // the text continues in the same allocation
};

// Created by the first add through the caller's pointer; freed by
// orle_cleanup_exclusions. Both lists are newest first.
struct pattern_set {
  pattern_entry* exclusions;
  int exclusion_count;
  pattern_entry* inclusions;
  int inclusion_count;
  int unmatched_count;  // inclusion patterns that have not matched yet
  // Patterns added while this is set match literally: "*", "?", "[", "\\"
  // and the anchors "^" and "$" stand for themselves.
  int literal_patterns;
};

// The add operations store a copy of `pattern` without one trailing "/".
// Allocation failures are fatal; otherwise they return 0.
int orle_exclude(pattern_set** set, const char* pattern);
int orle_include(pattern_set** set, const char* pattern);
// Add every line of `path` ("-" is standard input); failures of the line
// reader are fatal. Return 0.
int orle_exclude_from_file(pattern_set** set, const char* path);
int orle_include_from_file(pattern_set** set, const char* path,
                           int null_separated);
// 1 if `pathname` is filtered out, 0 if it passes. Counts the match on the
// inclusion pattern that selected it. A null set excludes nothing.
int orle_excluded(pattern_set* set, const char* pathname);
// The number of inclusion patterns that never matched (0 for a null set).
int orle_unmatched_inclusions(pattern_set* set);
// The same, after warning "<pattern>: <msg>" for each of them, newest first.
int orle_unmatched_inclusions_warn(pattern_set* set, const char* msg);
// Whether the patterns added from now on have wildcards (the default) or
// match their text literally, as by GNU tar's --no-wildcards. Patterns
// already added keep their kind. Creates the set if needed.
void orle_set_wildcards(pattern_set** set, int wildcards);
// Frees the set and clears the caller's pointer; a null set is fine.
void orle_cleanup_exclusions(pattern_set** set);

#endif  // TESSERA_FE_MATCHING_H_INCLUDED
