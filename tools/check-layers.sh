#!/usr/bin/env bash
# Refuses every include that runs up the layers of the program. The layers, lowest first:
#   plugin-api (the public plug-in headers), platform (the stand-ins of the vendor
#   libraries), core, settings, acquisition, plugins, industrial, web, program (the command
#   line, the console tables, the composition root and the main routine)
# A file may include headers of its own layer and of the layers below it. The stand-ins under platform/ include
# only platform/ headers. The public plug-in headers are installed with the program and
# compiled into plug-ins: they include nothing but the standard library and each other (by
# their file names).
#
# Usage: tools/check-layers.sh [source folder]   (default: the project folder)
# Prints each refused include as "file:line: include (layer -> layer)" and exits with 1
# when there is any; exits with 0 and one summary line otherwise.
set -euo pipefail
top=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$top"

layers="plugin-api platform core settings acquisition plugins industrial web program"
# The public plug-in headers, which include each other by their file names.
public_headers="$(find plugin-api -maxdepth 1 -name '*.h' 2>/dev/null | sort | tr '\n' ' ')"

files=()
for layer in $layers; do
  [ -d "$layer" ] || continue
  while IFS= read -r -d '' file; do
    files+=("$file")
  done < <(find "$layer" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' -o -name '*.in' \) -print0 | sort -z)
done
if [ ${#files[@]} -eq 0 ]; then
  echo "check-layers: no sources found under $top" >&2
  exit 1
fi

refused=$(awk -v layers="$layers" -v public="$public_headers" '
  BEGIN {
    n = split(layers, names, " ")
    for (i = 1; i <= n; ++i) rank[names[i]] = i
    split(public, list, " ")
    for (i in list) isPublic[list[i]] = 1
  }
  FNR == 1 {
    file = FILENAME
    split(file, parts, "/")
    here = parts[1]
  }
  /^[ \t]*#[ \t]*include[ \t]*["<]/ {
    line = $0
    quoted = (line ~ /^[ \t]*#[ \t]*include[ \t]*"/)
    sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", line)
    sub(/[">].*$/, "", line)
    header = line
    split(header, q, "/")
    there = q[1]
    reason = ""
    if (here == "plugin-api") {
      # A public plug-in header: the standard library and the other public headers only.
      if (quoted && !(("plugin-api/" header) in isPublic)) reason = "a public plug-in header includes only the standard library and the other public plug-in headers by their file names"
    } else if (header ~ /(^|\/)\.\.(\/|$)/) {
      reason = "a relative path leaves the folder; name the header from the project folder"
    } else if (here == "platform") {
      if ((there in rank) && there != "platform") reason = "the stand-ins include only platform/ headers"
    } else if ((there in rank) && rank[there] > rank[here]) {
      reason = here " must not use the higher layer " there
    }
    if (reason != "") printf "%s:%d: #include \"%s\" (%s)\n", file, FNR, header, reason
  }
' "${files[@]}")

if [ -n "$refused" ]; then
  echo "check-layers: includes that run up the layers (plugin-api < platform < core < settings < acquisition < plugins < industrial < web < program):" >&2
  echo "$refused" >&2
  echo "check-layers: the lower layer offers an interface or callback list, and the upper one registers at start-up (see program/Subsystems.cpp)." >&2
  exit 1
fi
echo "check-layers: ${#files[@]} files, no include runs up the layers"
