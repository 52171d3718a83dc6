#!/bin/sh
# refresh-domain-whitelist.sh DOMAIN...: applies the whitelist again; the
# domains' addresses may have changed since the last run.
. "$(dirname "$0")/lib.sh" || exit 1
whitelist_apply "$@"
