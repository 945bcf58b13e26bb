#!/usr/bin/env bash
# Installs the Debian packages of the lists named (build, runtime, test; all
# three when none is named). Skips the package manager when every package is
# already installed.
#   scripts/install-deps.sh [build] [runtime] [test]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$@")
[ ${#lists[@]} -gt 0 ] || lists=(build runtime test)
wanted=()
for list in "${lists[@]}"; do
  file="$here/packages/$list.txt"
  [ -f "$file" ] || { echo "no package list $list" >&2; exit 2; }
  while read -r name; do wanted+=("$name"); done < <(grep -v '^\s*#' "$file" | grep -v '^\s*$')
done
# One query for all of them: a package the query does not report as installed is missing.
# (dpkg-query fails when one of them is unknown to it; what it reports still counts.)
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null | awk '/ install ok installed$/ { print $1 }' || true)
missing=()
for name in "${wanted[@]}"; do
  grep -qxF "$name" <<<"$installed" || missing+=("$name")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "packages: all ${#wanted[@]} installed"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer no without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
# Another install (unattended upgrades on a fresh machine, a second helper)
# may hold the package manager's lock: wait for it up to ten minutes instead
# of failing at once.
lock=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${lock[@]}" update -q
$SUDO apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}"
