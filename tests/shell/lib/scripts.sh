# The common start of the router-script tests. Source it from a bash test
# script: S is the scripts' folder, shells the POSIX shells every case runs
# under (exit 77 without one), T a fresh work folder the caller removes, and
# stub DIR NAME BODY a command that appends "NAME args" to $CALLS, then runs
# BODY.
SRC=${FL_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
S=$SRC/scripts/router

shells=()
command -v dash >/dev/null && shells+=("dash")
command -v busybox >/dev/null && shells+=("busybox sh")
((${#shells[@]})) || { echo "no dash or busybox: skipped"; exit 77; }

T=$(mktemp -d)

stub() { # stub DIR NAME BODY
	printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n%s\n' "$2" "$3" >"$1/$2"
	chmod +x "$1/$2"
}
