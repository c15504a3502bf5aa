#!/usr/bin/env bash
# Layers point down: programs/ may include from run/ and codec/, run/ from
# codec/, codec/ from nothing above it; none of them from tests/ or bench/.
# Prints the include graph between the layers, every file-to-file edge that
# crosses one, and fails if an include points up. CI runs it.
#
#   bash scripts/check_layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# "FILE TARGET" for every project include in the three layers.
edges=$(grep -rEo '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][a-z_0-9]+/[^">]+[">]' \
  --include='*.cpp' --include='*.hpp' --include='*.h' codec run programs |
  sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]*["<]/ /; s/[">]$//' | sort)

awk '
  BEGIN { rank["codec"] = 1; rank["run"] = 2; rank["programs"] = 3 }
  {
    from = $1; to = $2
    split(from, f, "/"); split(to, t, "/")
    if (!(t[1] in rank) && t[1] != "tests" && t[1] != "bench") next  # not a project path
    if (f[1] == t[1]) { within[f[1]]++; next }
    pair = f[1] " -> " t[1]
    count[pair]++
    line[pair] = line[pair] "    " from " -> " to "\n"
    if (!(t[1] in rank) || rank[t[1]] > rank[f[1]]) bad[pair] = 1
  }
  END {
    print "include graph between the layers (programs -> run -> codec):"
    n = 0
    for (pair in count) pairs[++n] = pair
    # A fixed order: by layer pair name.
    for (i = 1; i <= n; i++)
      for (j = i + 1; j <= n; j++)
        if (pairs[j] < pairs[i]) { tmp = pairs[i]; pairs[i] = pairs[j]; pairs[j] = tmp }
    for (i = 1; i <= n; i++) {
      p = pairs[i]
      printf "  %-18s %3d include(s)%s\n", p, count[p], (p in bad) ? "   POINTS UP" : ""
      printf "%s", line[p]
    }
    for (l in rank) printf "  within %-11s %3d include(s)\n", l, within[l]
    failed = 0
    for (p in bad) failed = 1
    if (failed) {
      print "layers: an include points up or out of the layers (marked above); " \
            "programs/ may use run/ and codec/, run/ only codec/, codec/ nothing above it" > "/dev/stderr"
      exit 1
    }
    print "layers: every include points down"
  }' <<<"$edges"
