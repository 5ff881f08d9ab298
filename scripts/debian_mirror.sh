# shellcheck shell=bash
# Sourced by scripts/test-on.sh and tests/e2e/realclients.sh: the mirror
# the roots they build with mmdebstrap come from.

# The host's own Debian mirror (deb822 or one-line sources).
host_mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
            /etc/apt/sources.list.d/*.sources 2>/dev/null |
        sed -nE 's#^(URIs:[[:space:]]*|deb[[:space:]]+(\[[^]]*\][[:space:]]+)?)(https?://[^[:space:]]*/debian/?)([[:space:]].*)?$#\3#p' |
        head -n1)
  echo "${uri:-http://deb.debian.org/debian}"
}
