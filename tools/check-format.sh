#!/usr/bin/env bash
# Fails when a C++ source of the project differs from what clang-format makes of it
# (.clang-format at the root). Checks the tracked and the new, not ignored, files; build
# folders (any folder holding a CMakeCache.txt), node_modules and the copied browser
# libraries are never looked at.
# Fix a finding with: clang-format -i <file>
set -euo pipefail
cd "$(dirname "$0")/.."

# Build folders that .gitignore does not name (cmake -B <anywhere>).
mapfile -t builds < <(git ls-files --others --exclude-standard -- '*CMakeCache.txt' | sed 's|CMakeCache.txt$||')

in_build() {
  local b
  for b in "${builds[@]}"; do
    [[ "$1" == "$b"* ]] && return 0
  done
  return 1
}

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
  '*.h' '*.hpp' '*.hh' '*.c' '*.cc' '*.cpp' '*.cxx' | sort -u | while read -r f; do
  [ -f "$f" ] && ! in_build "$f" && echo "$f"
done)

if ((${#files[@]} == 0)); then
  echo "check-format: no C++ sources found" >&2
  exit 1
fi

bad=()
for f in "${files[@]}"; do
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done

if ((${#bad[@]})); then
  echo "check-format: ${#bad[@]} of ${#files[@]} files differ from clang-format (run clang-format -i on them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
