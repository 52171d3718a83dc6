#!/bin/sh
# remove-device-proxy.sh MAC: the device's traffic goes out directly again.
# Succeeds when there was no redirection.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 1 $# "MAC"
need is_mac "$1" "MAC"
have nft || die "nft is not installed"
mac=$(lower "$1")
fw_table_exists || exit 0

# Adding before deleting makes the set deletion safe when absent; the map
# element needs a value to be added, so its absence is the second case.
forget_mac() {
	echo "add element $FL_TABLE proxied_macs { $mac }"
	echo "delete element $FL_TABLE proxied_macs { $mac }"
}
{ forget_mac; echo "delete element $FL_TABLE device_ports { $mac }"; } | nft -f - 2>/dev/null && exit 0
err=$(forget_mac | nft -f - 2>&1) && exit 0
printf '%s\n' "$err" >&2
die "cannot remove the redirection of $mac"
