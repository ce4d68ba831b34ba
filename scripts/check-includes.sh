#!/usr/bin/env bash
# Module boundaries, from the module map in cmake/modules.txt:
#  - every #include "lib/...", "internal/...", "proto/...", "quillon/..." or
#    "tools/..." in lib/, internal/, cmd/ and tools/ names the file's own
#    module or one the map allows it;
#  - each module's CMake target links exactly the quillon:: targets of the
#    modules the map allows it (nothing hidden, nothing left out).
# Prints every violation and exits 1 if there is one. Run by the build (the
# check_includes target) and by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
map=cmake/modules.txt

files=$(find lib internal cmd tools -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' \) | sort)
cmakes=$(find lib internal cmd tools proto -name CMakeLists.txt | sort)

# shellcheck disable=SC2086
awk -v map="$map" -v cmakes="$cmakes" '
function owner(path,   best, m, d, n, i, dirs) {
  best = ""; n = 0
  for (m in DIRS) {
    split(DIRS[m], dirs, ",")
    for (i in dirs) {
      d = dirs[i]
      if ((index(path, d "/") == 1 || path == d) && length(d) > n) { n = length(d); best = m }
    }
  }
  return best
}
function fail(msg) { print msg > "/dev/stderr"; bad = 1 }
BEGIN {
  while ((getline line < map) > 0) {
    sub(/#.*/, "", line)
    if (split(line, f, /[ \t]+/) < 4 && line !~ /[^ \t]/) continue
    n = split(line, f, /[ \t]+/)
    k = (f[1] == "") ? 1 : 0
    if (n - k < 4) continue
    m = f[1 + k]; DIRS[m] = f[2 + k]; TARGET[m] = f[3 + k]
    if (TARGET[m] != "-") MODULE_OF[TARGET[m]] = m
    for (i = 4 + k; i <= n; i++) if (f[i] != "-" && f[i] != "") ALLOW[m, f[i]] = 1
  }
}
FNR == 1 { mod = owner(FILENAME); if (mod == "") fail(FILENAME ": not in the module map (" map ")") }
/^[ \t]*#[ \t]*include[ \t]*"(lib|internal|proto|quillon|tools)\// {
  match($0, /"[^"]*"/); inc = substr($0, RSTART + 1, RLENGTH - 2)
  to = owner(inc)
  if (to == "") fail(FILENAME ":" FNR ": " inc " is in no module of " map)
  else if (mod != "" && to != mod && !((mod, to) in ALLOW))
    fail(FILENAME ":" FNR ": module " mod " may not include " inc " (module " to "; see " map ")")
}
END {
  # The CMake side: each target, its quillon:: dependencies.
  nc = split(cmakes, cm, "\n")
  for (c = 1; c <= nc; c++) {
    text = ""
    while ((getline line < cm[c]) > 0) { sub(/#.*/, "", line); text = text " " line }
    close(cm[c])
    if (text ~ /if\(TARGET quillon/) fail(cm[c] ": a dependency on a quillon target is conditional")
    while (match(text, /(quillon_add_library|target_link_libraries)\([ \t]*[A-Za-z0-9_-]+/)) {
      head = substr(text, RSTART, RLENGTH); rest = substr(text, RSTART + RLENGTH)
      sub(/.*\([ \t]*/, "", head); t = head
      depth = 1; body = ""
      for (i = 1; i <= length(rest) && depth > 0; i++) {
        ch = substr(rest, i, 1)
        if (ch == "(") depth++
        if (ch == ")") depth--
        if (depth > 0) body = body ch
      }
      text = substr(rest, i)
      if (!(t in MODULE_OF)) continue
      SEEN[t] = 1
      while (match(body, /quillon::[A-Za-z0-9_]+/)) {
        dep = substr(body, RSTART + 9, RLENGTH - 9); body = substr(body, RSTART + RLENGTH)
        LINKS[t, dep] = 1
        if (!(dep in MODULE_OF)) { fail(cm[c] ": " t " links quillon::" dep ", which is in no module of " map); continue }
        if (!((MODULE_OF[t], MODULE_OF[dep]) in ALLOW)) fail(cm[c] ": " t " links quillon::" dep ", which " map " does not allow")
      }
    }
  }
  for (m in TARGET) {
    if (TARGET[m] == "-") continue
    if (!(TARGET[m] in SEEN)) { fail(map ": the target " TARGET[m] " of " m " is not declared"); continue }
    for (key in ALLOW) {
      split(key, p, SUBSEP)
      if (p[1] != m || TARGET[p[2]] == "-") continue
      if (!((TARGET[m], TARGET[p[2]]) in LINKS)) fail(TARGET[m] ": does not link quillon::" TARGET[p[2]] " although " map " lists it")
    }
  }
  if (bad) { print "check-includes: module boundaries violated" > "/dev/stderr"; exit 1 }
  print "check-includes: module boundaries hold"
}
' $files
