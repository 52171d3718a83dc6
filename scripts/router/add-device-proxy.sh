#!/bin/sh
# add-device-proxy.sh MAC PORT: redirects the device's TCP into the local
# instance on PORT, replacing any earlier port of that device.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 2 $# "MAC PORT"
need is_mac "$1" "MAC"
need is_port "$2" "port"
have nft || die "nft is not installed"
mac=$(lower "$1")
port=$2

# Each attempt is one transaction. A map element cannot be re-added with
# another value and cannot be deleted when absent, so the replacing form is
# tried first and the plain add second; a concurrent change between the two
# only costs another round.
for attempt in 1 2 3; do
	nft -f - 2>/dev/null <<NFT && exit 0
add element $FL_TABLE proxied_macs { $mac }
delete element $FL_TABLE device_ports { $mac }
add element $FL_TABLE device_ports { $mac : $port }
NFT
	err=$(nft -f - 2>&1 <<NFT) && exit 0
add element $FL_TABLE proxied_macs { $mac }
add element $FL_TABLE device_ports { $mac : $port }
NFT
done
printf '%s\n' "$err" >&2
die "cannot redirect $mac to port $port"
