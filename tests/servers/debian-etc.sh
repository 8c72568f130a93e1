#!/usr/bin/env bash
# Runs COMMAND as on a Debian server with the nginx package freshly installed
# and a certificate from certbot, but on a machine not booted with systemd,
# inside a private mount namespace, so nothing reaches this machine's own
# files:
#   /etc              overlaid by a throwaway layer in WORK
#   /etc/nginx        debian-nginx/ (the stock files) with the default site enabled
#   /etc/letsencrypt/live/HOST   the test CA's server certificate
#   /var/log/nginx    an empty tmpfs
#   /run/systemd      hidden (an empty tmpfs), as without systemd
# So deploy/debian/install-site and the certbot hook run for real on /etc,
# with the real nginx -t, up to the step that needs systemd.
#
#   debian-etc.sh WORK CA_DIR HOST COMMAND...
# Root makes the namespace directly; anyone else through a user namespace.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: debian-etc.sh WORK CA_DIR HOST COMMAND..." >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
work=$1 ca=$2 host=$3
shift 3
mkdir -p "$work/upper" "$work/overlay-work"
[ -d /var/log/nginx ] || { echo "debian-etc.sh: /var/log/nginx missing: install nginx (scripts/setup-test)" >&2; exit 2; }

namespace=(unshare --mount --propagation private)
[ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)

# shellcheck disable=SC2016 # expanded by the inner shell
exec "${namespace[@]}" bash -euc '
  work=$1 ca=$2 host=$3 stock=$4; shift 4
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/overlay-work" /etc
  mount -t tmpfs tmpfs /var/log/nginx
  if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
  rm -rf /etc/nginx /etc/letsencrypt
  cp -r "$stock" /etc/nginx
  mkdir -p /etc/nginx/conf.d /etc/nginx/modules-enabled /etc/nginx/sites-enabled /etc/nginx/snippets
  ln -s /etc/nginx/sites-available/default /etc/nginx/sites-enabled/default
  mkdir -p "/etc/letsencrypt/live/$host"
  cp "$ca/server.pem" "/etc/letsencrypt/live/$host/fullchain.pem"
  cp "$ca/server.key" "/etc/letsencrypt/live/$host/privkey.pem"
  exec "$@"
' debian-etc "$work" "$ca" "$host" "$here/debian-nginx" "$@"
