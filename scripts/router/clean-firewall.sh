#!/bin/sh
# Removes the gateway's table and its policy routing; succeeds when they are
# already gone.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 0 $# ""
have nft || die "nft is not installed"
nft -f - <<NFT || die "cannot delete table $FL_TABLE"
table $FL_TABLE {}
delete table $FL_TABLE
NFT
! have ip || udp_routing_down
