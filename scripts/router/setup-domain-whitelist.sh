#!/bin/sh
# setup-domain-whitelist.sh DOMAIN...: lets the domains' current IPv4 addresses
# bypass the proxies.
. "$(dirname "$0")/lib.sh" || exit 1
whitelist_apply "$@"
