#!/bin/sh
# Compiler launcher of the header check: runs the compile command with -fsyntax-only (no code, no
# debug information: about half the time) and leaves an empty file where the object file would be,
# so that the build tool sees the step done and does it again only when an input changes.
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out="$arg"
  prev="$arg"
done
"$@" -fsyntax-only || exit
if [ -n "$out" ]; then : > "$out"; fi
